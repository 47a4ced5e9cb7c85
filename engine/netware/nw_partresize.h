// Resizing a NetWare partition: NETWPART_VOLUME's Resize, ResizeWithLimits,
// ResizeAnchorLeft and ResizeAnchorRight (nw_partresize.cpp), the plan of
// the segments' new sizes and places (PlanSegmentSizes, nw_partplan.cpp),
// and moving a segment's data to a free run (MoveSegment, nw_segmove.cpp).
//
// A resize with the start kept (anchor left) runs, each step safe against a
// cut between any two of its writes:
//   1. every check that can fail before anything is written (CheckResize):
//      the plan lies inside the new data area, the volume-table zone behind
//      a resized redirection area ends at or before the first segment and
//      the area's resize can be made (1481, 1431, 1466), every in-place
//      change keeps what its segment keeps (the segment resize makes no
//      smaller size) and moves it by whole blocks from where the area's
//      resize leaves it (1481), every segment ends inside the new data area
//      where the steps leave it (511), the handle table can take the mirror
//      members (21), and each member, taking the primary's size, start
//      change, data area and plan, its hot-fix area changed by what the
//      primary's changes (so that its data area's start moves alike),
//      passes all of these on its own (511 when it cannot take the size);
//      the limits offer no size that fails them (nwCheckResizeOffer);
//   2. FAT blocks a cut step of an earlier resize left off their planned
//      places (where the volume's check refuses it) go there, in every
//      volume with a segment in the partition (SettleFatPlaces; a settled
//      volume is not written);
//   3. the redirection area takes its new size (nw_redir_resize.h: its
//      tables first leave any block the new volume tables take), or a
//      signature-form partition shrunk takes the hot-fix area of its new
//      size, or the largest smaller one whose zone ends before the first
//      segment (the volume tables behind it first, in that zone, then the
//      area over the old system sectors); with no room for any area before
//      the first segment the shrink is not offered and is refused (1481)
//      before anything is written;
//   4. on a shrink the segments shrink in place or move whole to a free run
//      (the data is copied and flushed before the volume table names the
//      new run); on a grow the last segment is rounded to whole blocks;
//   5. the data-area size and the partition-table entry: on a shrink the
//      data area is cut first, on a grow the entry grows first, so that the
//      data area never claims sectors past the partition;
//   6. the mirror members follow, each resized the same way (a start move
//      the group makes in two steps, each member's first step following
//      the primary's).
// A failed step leaves the steps before it done and the partition sound.
//
// A resize with the end kept (anchor right, nw_partfront.cpp) moves the
// start; the segments keep their sectors on the disk (those in the way of
// a start that moves up are first shrunk where they lie when whole moves do
// not fit, then moved whole to free runs behind the new system zone). The
// new system structures (a new redirection area carrying the old one's
// replacement blocks and mirror member list, or a signature sector, or a
// new hot-fix area for a partition that had none, and the volume tables)
// are built whole where the partition as it is keeps nothing: in the free
// run before it when it grows to the front, in the front it gives up
// (behind the old system zone) when it shrinks. The partition-table entry
// then commits. A new zone that would share sectors with the live one (a
// start moved up by less than the old zone's end, or a growth too short to
// hold the new zone) is reached in two such moves: up past the old zone
// first, then back to the front (a mirror group's, all in two when the
// zone of any member's area asks it, past the zone of the largest). No new
// zone is built on a redirected (bad) home block (1481); the segments must
// find room (511); mirror members follow. Every refusal comes before
// anything is written but the settling of step 2 above, which both kinds
// run first; a cut between the two moves leaves the partition of the first,
// whole.
#pragma once

#include "engine/netware/nw_limits.h"
#include "engine/netware/nw_partvol.h"

namespace kw::netware {

// Engine messages of the resize's progress.
inline constexpr uint32_t kMsgCheckingBadSectors = 414;
inline constexpr uint32_t kMsgResizingMirror = 444;
inline constexpr uint32_t kMsgResizingPrimary = 445;
inline constexpr uint32_t kMsgResizingSegment = 446;

// The most re-plans PlanSegmentSizes makes when gaps it could not close
// remain; a plan that still does not fit then raises the data area.
inline constexpr uint32_t kMaxReplans = 4;

// Whether a segment of the partition lies in the volume-table zone behind
// the origin the limits' redirection area gives it, the start kept (a
// signature-form partition taking a hot-fix area): the plan must move it.
bool nwSegmentInNewZone(const NETWPART_LIMITS* limits);

// Whether a resize with these limits passes every check it makes before
// its first write, this partition's and each mirror member's (nothing is
// written): the limits offer no size that fails them.
kwRet nwCheckResizeOffer(const NETWPART_LIMITS* limits);

// The volume of a segment passes its consistency test (the error manager
// may be null); the volume manager's codes.
kwRet nwCheckSegmentVolume(NetW_Segment* segment, KWERRORMGR* errors);

} // namespace kw::netware
