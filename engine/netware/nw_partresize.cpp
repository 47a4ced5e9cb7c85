// NETWPART_VOLUME: resizing the partition (see nw_partresize.h).
#include "engine/netware/nw_partresize.h"

#include "engine/core/dbgmgr.h"
#include "engine/core/kwerror.h"
#include "engine/core/progress.h"
#include "engine/disk/part_limits.h"
#include "engine/disk/pt_write.h"
#include "engine/netware/nw_io.h"
#include "engine/netware/nw_partopen.h"
#include "engine/netware/nw_redir.h"
#include "engine/netware/nw_redir_resize.h"
#include "engine/netware/nw_redtab.h"
#include "engine/netware/nw_segment.h"
#include "engine/netware/nw_segresize.h"
#include "engine/netware/nw_volmgr.h"
#include "engine/netware/nw_volume.h"
#include "engine/netware/nw_vtable.h"
#include "kwbytes.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace kw::netware {

namespace {

// Sectors per block of an area a signature-form partition takes (4 KB).
constexpr uint32_t kDefaultBlockSectors = 8;

// The lowest partition sector of the partition's segments (UINT32_MAX
// without any).
uint32_t FirstSegmentSector(const PARTITION_INFO* pi) {
    uint32_t first = UINT32_MAX;
    uint32_t guard = 0;
    for (const NetW_Segment* s = SegmentsOf(pi); s != nullptr && guard++ < kMaxTableEntries;
         s = s->nextInPartition)
        first = std::min(first, s->GetStartSector());
    return first;
}

// Before anything is written: the volume-table zone behind the origin the
// new redirection area gives must end at or before the first segment. The
// area keeps its start, and the segments keep their partition sectors while
// it is resized (they move only afterwards).
// (A resize that moves the start builds its area elsewhere: its own checks.)
kwRet CheckAreaFits(const NETWPART_LIMITS* limits) {
    const uint32_t oldArea = limits->GetOldRedirectionSize();
    const uint32_t newArea = limits->GetRedirectionSize();
    // A signature-form partition shrunk with its start kept takes a hot-fix
    // area; where none fits before its first segment it is not shrunk.
    if (oldArea == 0 && newArea == 0 && limits->GetMode() == PARTITION_LIMITS::ANCHOR_START &&
        limits->GetSize() < limits->Partition()->NumSects &&
        DefaultAreaSectors(limits->GetSize()) != 0)
        return ERR_NW_SEGMENT_LIMITS;
    if (newArea == oldArea || limits->GetMode() != PARTITION_LIMITS::ANCHOR_START)
        return KW_OK;
    const PARTITION_INFO* pi = limits->Partition();
    // A signature-form partition taking an area: every segment in the way of
    // the new volume-table zone is planned out of it (moved first).
    if (oldArea == 0) {
        uint32_t guard = 0;
        for (const NetW_Segment* s = SegmentsOf(pi); s != nullptr && guard++ < kMaxTableEntries;
             s = s->nextInPartition) {
            const int32_t i = s->EntryIndex();
            const NETWSI_LIMITS* plan =
                i >= 0 && i < NW_MAX_VOL_SEGMENTS ? limits->GetSegmentLimits(i) : nullptr;
            if (s->GetStartSector() < uint64_t{newArea} + kVolumeTableZone &&
                (plan == nullptr || plan->disposition == NETWSI_LIMITS::KEEP ||
                 plan->newStart < kVolumeTableZone))
                return ERR_NW_SEGMENT_LIMITS;
        }
        return KW_OK;
    }
    const uint64_t areaStart = oldArea != 0 ? pi->ulLDABeginSector - oldArea : 0;
    const uint64_t origin = areaStart + (newArea != 0 ? newArea : kSignatureOrigin);
    return origin + kVolumeTableZone <= FirstSegmentSector(pi) ? KW_OK : ERR_NW_SEGMENT_LIMITS;
}

// A hot-fix area dropped while the start stays where it is (the start kept,
// or the end kept at the same size): the data area takes the area's place.
bool DropsAreaInPlace(const NETWPART_LIMITS* limits) {
    return limits->GetOldRedirectionSize() != 0 && limits->GetRedirectionSize() == 0 &&
           limits->GetNewStart() == limits->Partition()->ulStartSect;
}

// Every segment ends inside the new data area where the steps of a resize
// with its start where it is leave it: what a shrink cuts off holds no
// segment (511). A segment the plan changes lies at its planned start with
// its planned size; one it leaves keeps its sectors (its start counted from
// the new origin) cut to whole blocks. Made before the first write, and
// again after the segment steps as the invariant they keep.
kwRet CheckSegmentsFit(const NETWPART_LIMITS* limits, int64_t originMove) {
    uint32_t guard = 0;
    for (NetW_Segment* s = SegmentsOf(limits->Partition());
         s != nullptr && guard++ < kMaxTableEntries; s = s->nextInPartition) {
        const int32_t i = s->EntryIndex();
        const NETWSI_LIMITS* plan =
            i >= 0 && i < NW_MAX_VOL_SEGMENTS ? limits->GetSegmentLimits(i) : nullptr;
        const uint32_t spb = std::max(1u, s->GetSectorsPerBlock());
        int64_t end = int64_t{s->getStartingDiskSector()} + originMove +
                      (s->getSectorsInSegment() / spb * spb);
        if (plan != nullptr && plan->segment == s && plan->disposition != NETWSI_LIMITS::KEEP)
            end = int64_t{plan->newStart} + plan->newSize;
        if (end > int64_t{limits->getLDASize()})
            return ERR_NO_ROOM_TO_RESIZE;
    }
    return KW_OK;
}

// Every in-place change of the plan keeps at least what its segment must
// keep (its used blocks, one more at position 0 of its volume): the segment
// resize makes no smaller size, so a plan below it would end larger than
// planned, after writes (1481 before any).
kwRet CheckPlanKeeps(const NETWPART_LIMITS* limits) {
    for (int32_t i = 0; i < NW_MAX_VOL_SEGMENTS; ++i) {
        const NETWSI_LIMITS* plan = limits->GetSegmentLimits(i);
        if (plan == nullptr || plan->disposition == NETWSI_LIMITS::KEEP ||
            plan->disposition == NETWSI_LIMITS::MOVE)
            continue;
        NetW_Segment* s = plan->segment;
        if (plan->newSize < s->getSectorsInSegment() && plan->newSize < GetSegmentKeepSectors(s))
            return ERR_NW_SEGMENT_LIMITS;
    }
    return KW_OK;
}

// Every in-place change of the plan is one the segment resize makes: its
// start moves by whole blocks from where the area's resize leaves it, and
// its size keeps its sectors past whole blocks (1481 otherwise, before
// anything is written; a mirror member whose area lies off the primary's
// block grid cannot follow a plan that slides its segments).
kwRet CheckPlanSteps(const NETWPART_LIMITS* limits) {
    const int64_t move =
        limits->GetMode() == PARTITION_LIMITS::ANCHOR_END ? 0 : limits->OriginMove();
    for (int32_t i = 0; i < NW_MAX_VOL_SEGMENTS; ++i) {
        const NETWSI_LIMITS* plan = limits->GetSegmentLimits(i);
        if (plan == nullptr || plan->disposition == NETWSI_LIMITS::KEEP ||
            plan->disposition == NETWSI_LIMITS::MOVE)
            continue;
        const NetW_Segment* s = plan->segment;
        const int64_t spb = std::max(1u, s->GetSectorsPerBlock());
        const int64_t start = int64_t{s->getStartingDiskSector()} + move;
        if ((int64_t{plan->newStart} - start) % spb != 0 ||
            plan->newSize % spb != s->getSectorsInSegment() % spb)
            return ERR_NW_SEGMENT_LIMITS;
    }
    return KW_OK;
}

// The limits of every other member of a mirror group, owned.
struct MemberLimits {
    PARTITION_INFO* member[kMirrorMembers] = {};
    NETWPART_LIMITS* limits[kMirrorMembers] = {};
    uint32_t count = 0;
    ~MemberLimits() {
        for (uint32_t i = 0; i < count; ++i)
            delete limits[i];
    }
};

// A member's limits set up like the primary's (FollowGroup): anchored the
// same way, the same size, start change and data area, its area changed
// alike, and the same segment plan (by entry index), which names the same
// sectors of its data area as of the primary's.
kwRet FollowLimits(const NETWPART_LIMITS* primary, PARTITION_INFO* member,
                   std::unique_ptr<NETWPART_LIMITS>* out) {
    PARTITION_LIMITS* base = nullptr;
    kwRet rc = nwGetResizeLimits(member, &base);
    out->reset(static_cast<NETWPART_LIMITS*>(base));
    if (rc != KW_OK || (rc = (*out)->FollowGroup(*primary)) != KW_OK)
        return rc;
    for (int32_t i = 0; i < NW_MAX_VOL_SEGMENTS; ++i) {
        const NETWSI_LIMITS* plan = primary->GetSegmentLimits(i);
        NETWSI_LIMITS* copy = nullptr;
        if (plan != nullptr) {
            NetW_Segment* s = FindSegmentByIndex(SegmentsOf(member), i);
            if (s == nullptr)
                return ERR_NW_SEGMENT_LIMITS;
            copy = new NETWSI_LIMITS(s);
            if (copy == nullptr)
                return ERR_NO_MEMORY;
            copy->newSize = plan->newSize;
            copy->newStart = plan->newStart;
            copy->disposition = plan->disposition;
        }
        (*out)->SetSegmentLimits(i, copy);
    }
    return KW_OK;
}

// A member following its primary, every check of its own resize made
// before the primary writes. A start move the primary makes in two steps
// the member makes in two, its first step following the primary's
// (`primaryFirst`), so that each step and the end are alike.
kwRet FollowPrimary(const NETWPART_LIMITS* primary, const NETWPART_LIMITS* primaryFirst,
                    PARTITION_INFO* member, NETWPART_LIMITS** out) {
    if (kwRet rc = nwCheckWritable(member); rc != KW_OK)
        return rc;
    std::unique_ptr<NETWPART_LIMITS> limits, first;
    kwRet rc = FollowLimits(primary, member, &limits);
    if (rc == KW_OK && primaryFirst != nullptr &&
        (rc = FollowLimits(primaryFirst, member, &first)) == KW_OK)
        limits->SetFirstStep(first.release());
    *out = limits.release();
    if (rc != KW_OK)
        return rc;
    OpenPartitionVolume volume(member);
    if ((rc = volume.Result()) != KW_OK)
        return rc;
    return volume->CheckResize(*out);
}

// The limits of every other member of the primary's group (`volume`),
// each checked; the primary's first step when it moves its start in two.
kwRet PrepareMembers(const NETWPART_VOLUME* volume, const NETWPART_LIMITS* primary,
                     MemberLimits* members) {
    std::unique_ptr<NETWPART_LIMITS> first;
    kwRet rc = nwCheckNestingRoom(1);
    if (rc == KW_OK && volume->NeedsTwoSteps(primary))
        rc = volume->FirstStepLimits(primary, &first);
    if (rc != KW_OK)
        return rc;
    return ForEachMirrorMember(primary->Partition(), [&](PARTITION_INFO* member) {
        if (members->count >= kMirrorMembers)
            return KW_OK;
        const uint32_t at = members->count++;
        members->member[at] = member;
        return FollowPrimary(primary, first.get(), member, &members->limits[at]);
    });
}

} // namespace

kwRet nwCheckResizeOffer(const NETWPART_LIMITS* limits) {
    PARTITION_INFO* pi = limits->Partition();
    OpenPartitionVolume volume(pi);
    kwRet rc = volume.Result();
    if (rc == KW_OK)
        rc = volume->CheckResize(limits);
    if (rc != KW_OK || (pi->ulFlags2 & PI2_HAS_MIRROR) == 0)
        return rc;
    const FollowingPrimary following;
    MemberLimits members;
    return PrepareMembers(volume.Get(), limits, &members);
}

kwRet nwCheckSegmentVolume(NetW_Segment* s, KWERRORMGR* errors) {
    NWVolume* volume = nullptr;
    kwRet rc = nwOpenVolume(&volume, s, s->GetPartition()->ulSerial, false);
    if (rc != KW_OK)
        return rc;
    rc = volume->Check(errors);
    const kwRet released = nwReleaseVolume(&volume);
    return rc != KW_OK ? rc : released;
}

kwRet NETWPART_VOLUME::GetResizeLimits(NETWPART_LIMITS* limits) {
    return limits != nullptr ? limits->Init(this) : ERR_BAD_ARGUMENT;
}

namespace {

// The size the slot makes of a size asked, on the cylinder grid (off it, the
// size asked): a shrink never ends larger than asked, a growth never smaller
// than the present size. 511 for a shrink the limits cannot make (below
// their minimum, or taken up past the size asked), 719 for a growth past
// their maximum; 0 (*size the present one) for no change.
kwRet SlotSize(const NETWPART_LIMITS* limits, uint32_t asked, uint32_t* size) {
    const PARTITION_INFO* pi = limits->Partition();
    const uint32_t present = pi->NumSects;
    *size = present;
    if (asked == present)
        return KW_OK;
    const bool grid = pi->ulCylSize != 0;
    if (asked < present) {
        const uint32_t down = grid ? enGetCylinderBoundary(pi, asked, EN_ALIGN_DOWN) : asked;
        if (down > asked || down < limits->GetMinSize())
            return ERR_NO_ROOM_TO_RESIZE;
        *size = down;
        return KW_OK;
    }
    if (asked > limits->GetMaxSize())
        return ERR_RESIZE_TOO_LARGE;
    const uint32_t up = grid ? enGetCylinderBoundary(pi, asked, EN_ALIGN_UP) : asked;
    *size = up <= limits->GetMaxSize() && up >= asked ? up : asked;
    return KW_OK;
}

} // namespace

kwRet NETWPART_VOLUME::Resize(uint32_t, uint32_t newSize, void* sourceRuns, void* destinationRuns) {
    if (sourceRuns != nullptr || destinationRuns != nullptr)
        return ERR_NOT_SUPPORTED;
    std::unique_ptr<NETWPART_LIMITS> limits(new NETWPART_LIMITS);
    if (limits == nullptr)
        return ERR_NO_MEMORY;
    kwRet rc = GetResizeLimits(limits.get());
    uint32_t size = 0;
    if (rc == KW_OK)
        rc = SlotSize(limits.get(), newSize, &size);
    if (rc != KW_OK || size == GetPI()->NumSects)
        return rc;
    limits->SetSize(size, false);
    if ((rc = limits->GetResult()) != KW_OK)
        return rc;
    // A size the limits took up (a shrink) or kept is not the size asked.
    const uint32_t made = limits->GetSize();
    if (newSize < GetPI()->NumSects ? made > newSize || made >= GetPI()->NumSects
                                    : made <= GetPI()->NumSects)
        return ERR_NO_ROOM_TO_RESIZE;
    return ResizeWithLimits(limits.get(), false, gErrorMgr);
}

// A step of an earlier resize cut after its commit may have left FAT blocks
// of a volume off their planned places (where the volume's check refuses
// it): every volume with a segment here has them put home before anything
// else changes. A settled volume is not written.
kwRet NETWPART_VOLUME::SettleVolumes() {
    uint32_t guard = 0;
    for (NetW_Segment* s = SegmentsOf(GetPI()); s != nullptr && guard++ < kMaxTableEntries;
         s = s->nextInPartition)
        if (kwRet rc = SettleSegmentFat(s); rc != KW_OK)
            return rc;
    return KW_OK;
}

// Every check of this partition's part of a resize that can fail, made
// before its first write (a mirror primary's members make theirs through
// FollowPrimary before the primary writes).
kwRet NETWPART_VOLUME::CheckResize(const NETWPART_LIMITS* limits) {
    if (limits == nullptr || limits->Partition() != GetPI())
        return ERR_BAD_ARGUMENT;
    kwRet rc = limits->GetResult();
    if (rc == KW_OK)
        rc = CheckTableSound();
    if (rc == KW_OK)
        rc = nwCheckWritable(GetPI());
    if (rc == KW_OK)
        rc = nwCheckMemberChange(GetPI());
    if (rc == KW_OK)
        rc = limits->Validate();
    if (rc == KW_OK)
        rc = CheckPlanSteps(limits);
    if (rc == KW_OK)
        rc = CheckAreaFits(limits);
    if (rc != KW_OK)
        return rc;
    if (DropsAreaInPlace(limits))
        rc = CheckDropInPlace();
    else if (limits->GetMode() == PARTITION_LIMITS::ANCHOR_END)
        return CheckStartMove(limits);
    else if (area_ != nullptr && limits->GetRedirectionSize() != area_->GetSectorCount())
        rc = nwCheckResizeRedirectionArea(this, limits->GetRedirectionSize());
    if (rc == KW_OK)
        rc = CheckPlanKeeps(limits);
    return rc != KW_OK ? rc : CheckSegmentsFit(limits, limits->OriginMove());
}

kwRet NETWPART_VOLUME::ResizeWithLimits(NETWPART_LIMITS* limits, bool test, KWERRORMGR* errors) {
    kwRet rc = CheckResize(limits);
    if (rc == ERR_BAD_ARGUMENT)
        return rc;
    const bool inPlaceDrop = DropsAreaInPlace(limits);
    const bool primary = (GetPI()->ulFlags2 & PI2_HAS_MIRROR) != 0;
    // The members this primary resizes follow it.
    std::unique_ptr<FollowingPrimary> following(primary ? new FollowingPrimary : nullptr);
    MemberLimits members;
    // Every member is checked before the primary writes anything.
    if (rc == KW_OK && primary)
        rc = PrepareMembers(this, limits, &members);
    if (rc != KW_OK)
        return rc;
    std::unique_ptr<Progress> outer(primary ? new Progress : nullptr);
    std::unique_ptr<Progress> inner;
    if (primary) {
        outer->SetRange(1, 50);
        inner.reset(new Progress);
        inner->SetTextId(kMsgResizingPrimary);
    }
    rc = SettleVolumes();
    // An area dropped with the start where it is changes what a start
    // kept does, whichever end the caller anchored.
    if (rc == KW_OK && (limits->GetMode() == PARTITION_LIMITS::ANCHOR_START || inPlaceDrop))
        rc = ResizeAnchorLeft(limits, test, errors);
    else if (rc == KW_OK && limits->GetMode() == PARTITION_LIMITS::ANCHOR_END)
        rc = ResizeAnchorRight(limits, test, errors);
    if (rc != KW_OK || !primary)
        return rc;
    inner->Done();
    inner.reset(); // levels go in nested order: the old one before the new
    outer->SetRange(51, 100);
    inner.reset(new Progress);
    inner->SetTextId(kMsgResizingMirror);
    for (uint32_t i = 0; i < members.count && rc == KW_OK; ++i) {
        if ((rc = nwCheckNestingRoom(1)) != KW_OK)
            break;
        OpenPartitionVolume member(members.member[i]);
        rc = member.Result();
        if (rc == KW_OK)
            rc = member->ResizeWithLimits(members.limits[i], test, errors);
    }
    return rc;
}

// The last segment of the list (the one nearest the data area's end) is
// cut to whole blocks: its tail is no block of the volume.
kwRet NETWPART_VOLUME::RoundLastSegment() {
    NetW_Segment* last = nullptr;
    uint32_t guard = 0;
    for (NetW_Segment* s = SegmentsOf(GetPI()); s != nullptr && guard++ < kMaxTableEntries;
         s = s->nextInPartition)
        last = s;
    if (last == nullptr)
        return KW_OK;
    const uint32_t spb = last->GetSectorsPerBlock();
    const uint32_t size = last->getSectorsInSegment();
    if (size % spb == 0)
        return KW_OK;
    last->SetSectorCount(size - size % spb);
    return WriteVolumeTables(true);
}

kwRet NETWPART_VOLUME::ApplySegmentPlan(NETWPART_LIMITS* limits, int32_t index, bool test,
                                        KWERRORMGR* errors) {
    NETWSI_LIMITS* plan = limits->GetSegmentLimits(index);
    NetW_Segment* s = plan->segment;
    // A cut step of an earlier resize may have left FAT blocks off their
    // places; the check below would refuse the volume for it.
    kwRet rc = SettleSegmentFat(s);
    if (rc != KW_OK)
        return rc;
    if (plan->disposition == NETWSI_LIMITS::MOVE) {
        FreeSpace target(GetPI(), GetPI()->ulLDABeginSector + plan->newStart, plan->newSize);
        rc = MoveSegment(s, &target, test, false);
    } else if (plan->disposition != NETWSI_LIMITS::KEEP) {
        const uint32_t mode = plan->disposition == NETWSI_LIMITS::IN_PLACE_START
                                  ? kSegmentStartStays
                                  : kSegmentEndStays;
        rc = ResizeSegment(s, plan->newStart, plan->newSize, mode, kMsgResizingSegment, test);
    }
    return rc != KW_OK ? rc : nwCheckSegmentVolume(s, errors);
}

// The planned segments, in list order (the plans are taken first: a move
// renumbers the entries).
kwRet NETWPART_VOLUME::ShrinkSegments(NETWPART_LIMITS* limits, bool test, KWERRORMGR* errors) {
    int32_t order[NW_MAX_VOL_SEGMENTS];
    uint32_t count = 0;
    uint64_t sumOld = 0, sumNew = 0, sumUsed = 0;
    for (NetW_Segment* s = SegmentsOf(GetPI()); s != nullptr && count < NW_MAX_VOL_SEGMENTS;
         s = s->nextInPartition) {
        const uint32_t spb = s->GetSectorsPerBlock();
        if (s->getSectorsInSegment() % spb != 0) {
            s->SetSectorCount(s->getSectorsInSegment() / spb * spb);
            if (kwRet rc = WriteVolumeTables(true); rc != KW_OK)
                return rc;
        }
        const int32_t index = s->EntryIndex();
        const NETWSI_LIMITS* plan =
            index >= 0 && index < NW_MAX_VOL_SEGMENTS ? limits->GetSegmentLimits(index) : nullptr;
        if (plan == nullptr || plan->segment != s)
            continue;
        order[count++] = index;
        sumOld += plan->oldSize;
        sumNew += plan->newSize;
        sumUsed += GetSegmentUsedSectors(s);
    }
    Progress progress;
    uint64_t share = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const NETWSI_LIMITS* plan = limits->GetSegmentLimits(order[i]);
        const uint64_t before = share;
        if (sumOld != sumNew && plan->oldSize > plan->newSize)
            share += (plan->oldSize - plan->newSize) * 100 / (sumOld - sumNew);
        else if (sumOld == sumNew && sumUsed != 0)
            share += GetSegmentUsedSectors(plan->segment) * 100 / sumUsed;
        progress.SetRange(std::max<uint32_t>(1, uint32_t(before)),
                          std::max<uint32_t>(1, uint32_t(std::min<uint64_t>(share, 100))));
        if (kwRet rc = ApplySegmentPlan(limits, order[i], test, errors); rc != KW_OK)
            return rc;
        progress.Update(100);
    }
    return KW_OK;
}

// The data area's new size in the partition's definition: the hot-fix
// header's data sectors, or the signature sector's partition size.
kwRet NETWPART_VOLUME::WriteDataAreaSize(NETWPART_LIMITS* limits) {
    if (area_ != nullptr) {
        uint8_t header[kSectorBytes];
        std::memcpy(header, area_->Header(), kSectorBytes);
        kwbytes::StoreLe32(header + HF_DATA_SECTORS, limits->getLDASize());
        area_->ReplaceHeader(header);
    } else {
        kwbytes::StoreLe32(signature_ + SG_PARTITION_SECTORS, limits->GetSize());
    }
    kwRet rc = WritePartitionDefinition();
    return rc != KW_OK ? rc : phyFlush(GetPI()->disk);
}

kwRet NETWPART_VOLUME::ResizeAnchorLeft(NETWPART_LIMITS* limits, bool test, KWERRORMGR* errors) {
    std::unique_ptr<Progress> progress(new Progress);
    if (progress == nullptr)
        return ERR_NO_MEMORY;
    PARTITION_INFO* pi = GetPI();
    kwRet rc = KW_OK;
    const uint32_t newArea = limits->GetRedirectionSize();
    if (area_ != nullptr && newArea == 0)
        rc = DropAreaInPlace();
    else if (area_ != nullptr && newArea != area_->GetSectorCount())
        rc = nwResizeRedirectionArea(this, newArea);
    else if (area_ == nullptr && newArea != 0 && (rc = ClearNewZone(limits, test, errors)) == KW_OK)
        rc = CreateArea(limits);
    // Planned segments change whenever there are plans: a data area that
    // gains the area's sectors at its front may still end before a segment.
    bool shrinking = limits->getLDABlocks() < limits->getOldLDASize() / 8;
    for (int32_t i = 0; i < NW_MAX_VOL_SEGMENTS; ++i)
        shrinking = shrinking || limits->GetSegmentLimits(i) != nullptr;
    if (rc == KW_OK)
        rc = shrinking ? ShrinkSegments(limits, test, errors) : RoundLastSegment();
    if (rc == KW_OK)
        rc = CheckSegmentsFit(limits, 0);
    if (rc == KW_OK)
        rc = ResizeDefinition(limits);
    if (rc == KW_OK)
        rc = phyFlush(pi->disk);
    progress->Done();
    return rc;
}

// Before a signature-form partition takes a hot-fix area: the segments
// whose plan moves them toward the end (those in the way of the new
// volume-table zone, and any they push) are changed first, the last first,
// each step committed on its own; the plans count from the origin the area
// gives, the segments are changed where they lie now. Those plans are then
// done (kept).
kwRet NETWPART_VOLUME::ClearNewZone(NETWPART_LIMITS* limits, bool test, KWERRORMGR* errors) {
    const int64_t shift = limits->OriginMove(); // new numbering less the present one
    int32_t order[NW_MAX_VOL_SEGMENTS];
    uint32_t count = 0;
    for (NetW_Segment* s = SegmentsOf(GetPI()); s != nullptr && count < NW_MAX_VOL_SEGMENTS;
         s = s->nextInPartition) {
        const int32_t i = s->EntryIndex();
        NETWSI_LIMITS* plan =
            i >= 0 && i < NW_MAX_VOL_SEGMENTS ? limits->GetSegmentLimits(i) : nullptr;
        if (plan != nullptr && plan->segment == s && plan->disposition != NETWSI_LIMITS::KEEP &&
            int64_t{plan->newStart} - shift > int64_t{s->getStartingDiskSector()})
            order[count++] = i;
    }
    for (uint32_t k = count; k-- > 0;) {
        NETWSI_LIMITS* plan = limits->GetSegmentLimits(order[k]);
        const uint32_t planned = plan->newStart;
        plan->newStart = static_cast<uint32_t>(int64_t{planned} - shift);
        const kwRet rc = ApplySegmentPlan(limits, order[k], test, errors);
        plan->newStart = planned;
        if (rc != KW_OK)
            return rc;
        plan->disposition = NETWSI_LIMITS::KEEP;
    }
    return KW_OK;
}

// A signature-form partition takes the hot-fix area its new size asks for
// before anything else changes. The area lies over sectors 0 onward, where
// the volume tables at sectors 64-160 are the ones read until a hot-fix
// header names the area: so the volume tables behind the new area go
// first, to the zone between it and the first segment (free: the limits and
// CheckAreaFits keep it so), and are flushed; then the area is created: its
// mirror headers and tables (one of the old table copies at most is
// overwritten, three stay readable), flushed, and its hot-fix headers, the
// first of which makes the new form current. A cut leaves the old form or
// the new one.
kwRet NETWPART_VOLUME::CreateArea(NETWPART_LIMITS* limits) {
    PARTITION_INFO* pi = GetPI();
    const uint32_t h = limits->GetRedirectionSize();
    const int64_t change = int64_t{kSignatureOrigin} - int64_t{h};
    kwRet rc = ShiftSegmentStarts(change);
    if (rc != KW_OK)
        return rc;
    uint8_t table[kSectorBytes];
    BuildTable(SegmentsOf(pi), table);
    // The volume tables are flushed (nwWriteVolumeTables ends with a flush)
    // before the area's headers name the new form.
    rc = nwWriteVolumeTables(pi, h, table);
    if (rc == KW_OK)
        rc = RedirectionArea::Create(pi, kDefaultBlockSectors, h, 0);
    // A failed header write may still have made the new form current: the
    // disk says which.
    std::unique_ptr<RedirectionArea> fresh(new RedirectionArea(pi));
    if (fresh == nullptr)
        return ERR_NO_MEMORY;
    if (fresh->Initialise() != KW_OK || fresh->GetSectorCount() != h) {
        ShiftSegmentStarts(-change);
        return rc != KW_OK ? rc : ERR_NW_BAD_REDIRECT_AREA;
    }
    delete area_;
    area_ = fresh.release();
    signatureForm_ = false;
    pi->ulLDABeginSector = h;
    return rc;
}

// Before anything is written, a drop in place: never from a mirror group
// (its group lives in the area, 1489); an area at the partition's start
// (1462 otherwise, an area object left mid-move); every replacement block's
// home inside the data area (1481); and free blocks for the tables each time
// the drop writes them, as it takes them (the copy-back and, where the
// tables then lie on a block the signature form's volume tables take, the
// move off it; 1466).
kwRet NETWPART_VOLUME::CheckDropInPlace() {
    if (area_ == nullptr)
        return ERR_NW_BAD_REDIRECT_AREA;
    if (IsMirrored(GetPI()))
        return ERR_NW_MIRROR_KEEPS_AREA;
    if (area_->GetStartSector() != 0)
        return ERR_NW_REGION_INVALID;
    if (kwRet rc = area_->LoadTables(); rc != KW_OK)
        return rc;
    const RedirectTable* table = area_->Redirects();
    const uint32_t spb = area_->GetSectorsPerBlock();
    const uint64_t data = area_->DataAreaSectors();
    const uint64_t origin = area_->GetSectorCount();
    for (uint32_t i = 0; i < table->Entries(); ++i) {
        const uint32_t value = table->Get(i);
        if (IsRedirected(value) &&
            (uint64_t{value} + spb > data || origin + value + spb > GetPI()->NumSects))
            return ERR_NW_SEGMENT_LIMITS;
    }
    return area_->CheckRoomToEmpty(kSignatureOrigin);
}

// The hot-fix area dropped with the partition's start where it is: the
// signature form's origin (sector 32) lies inside the area, its volume
// tables (sectors 64, 96, 128 and 160) on the area's header copies 1-3 and,
// as laid out, on its first table block. The order:
//  1. every replacement block's data goes home and its entry is freed (the
//     tables written to free blocks and flushed, then named by the header):
//     while the area is current its homes are read through it;
//  2. the tables leave the blocks the volume tables take (written and
//     flushed, then named by the header, flushed), and header copy 0 is
//     made the current header;
//  3. the signature sector (sector 0, a system block of the area no one
//     reads) and the volume tables at origin 32 are written and flushed:
//     header copy 0 (sector 32) still names the area, and every other
//     structure it names lies elsewhere;
//  4. header copy 0 is cleared and flushed: the commit, after which no
//     hot-fix header is left and the signature form is current. The mirror
//     headers, read by nothing in that form, are cleared after it.
// A cut before step 4 leaves the area (with fewer redirections), after it
// the signature form; the data of every block is the same in both.
kwRet NETWPART_VOLUME::DropAreaInPlace() {
    PARTITION_INFO* pi = GetPI();
    kwRet rc = area_->CopyBack(0, UINT32_MAX, true);
    if (rc == KW_OK && (rc = area_->LoadTables()) == KW_OK)
        for (uint32_t i = 0; i < area_->Redirects()->Entries(); ++i)
            if (IsRedirected(area_->Redirects()->Get(i)))
                return ERR_WRITE_FAULT; // a block that could not go home
    if (rc == KW_OK)
        rc = area_->MoveTablesOff(kSignatureOrigin);
    if (rc == KW_OK)
        rc = MakeFirstHeaderCopyCurrent();
    if (rc != KW_OK)
        return rc;
    uint8_t signature[kSectorBytes] = {};
    std::memcpy(signature + SG_SIGNATURE, kPartitionSignature, sizeof kPartitionSignature);
    kwbytes::StoreLe32(signature + SG_PARTITION_SECTORS, pi->NumSects);
    kwbytes::StoreLe32(signature + SG_PARTITION_ID, area_->PartitionId());
    const int64_t change = int64_t{area_->GetSectorCount()} - kSignatureOrigin;
    if ((rc = ShiftSegmentStarts(change)) != KW_OK)
        return rc;
    uint8_t table[kSectorBytes];
    BuildTable(SegmentsOf(pi), table);
    PartHandle handle;
    if ((rc = handle.Open(pi)) == KW_OK && (rc = handle.Write(0, signature, 1)) == KW_OK)
        rc = nwWriteVolumeTables(pi, kSignatureOrigin, table);
    if (rc == KW_OK)
        rc = SwitchToSignatureForm(signature);
    if (rc != KW_OK)
        ShiftSegmentStarts(-change); // the area stays current
    return rc;
}

// Header copy 0 is the one left when the volume tables take the others'
// sectors: when it is not the current header (a write of it failed once,
// or an older one), every copy is written again (flushed) first.
kwRet NETWPART_VOLUME::MakeFirstHeaderCopyCurrent() {
    uint8_t first[kSectorBytes];
    PartHandle handle;
    kwRet rc = handle.Open(GetPI());
    if (rc == KW_OK)
        rc = handle.Read(kHotfixFirstCopy, first, 1);
    if (rc == KW_OK && std::memcmp(first, area_->Header(), kSectorBytes) != 0)
        rc = area_->WriteHotfixHeader();
    return rc;
}

// The commit of a drop in place (see above), then the object follows.
kwRet NETWPART_VOLUME::SwitchToSignatureForm(const uint8_t* signature) {
    PARTITION_INFO* pi = GetPI();
    const uint8_t cleared[kSectorBytes] = {};
    PartHandle handle;
    kwRet rc = handle.Open(pi);
    if (rc == KW_OK && (rc = handle.Write(kHotfixFirstCopy, cleared, 1)) == KW_OK)
        rc = handle.Flush();
    if (rc != KW_OK)
        return rc;
    // Committed: the object follows the disk, and what follows only tidies
    // (a failed write there is still answered).
    std::memcpy(signature_, signature, kSectorBytes);
    delete area_;
    area_ = nullptr;
    signatureForm_ = true;
    pi->ulLDABeginSector = kSignatureOrigin;
    for (uint32_t k = 0; k < kHeaderCopies && rc == KW_OK; ++k)
        rc = handle.Write(kMirrorFirstCopy + kHeaderCopyStride * k, cleared, 1);
    return rc;
}

// The data-area size and the partition-table entry, in the order that never
// lets the data area claim sectors past the partition: cut before the
// partition shrinks, grown after it grows. Redirections of data sectors cut
// off go last.
kwRet NETWPART_VOLUME::ResizeDefinition(NETWPART_LIMITS* limits) {
    PARTITION_INFO* pi = GetPI();
    const uint32_t oldData = GetDataAreaSectors();
    const uint32_t size = limits->GetSize();
    kwRet rc = KW_OK;
    if (size < pi->NumSects) {
        if ((rc = WriteDataAreaSize(limits)) == KW_OK)
            rc = ResizePartition(pi, size);
    } else {
        if (size != pi->NumSects)
            rc = ResizePartition(pi, size);
        if (rc == KW_OK && (rc = phyFlush(pi->disk)) == KW_OK)
            rc = WriteDataAreaSize(limits);
    }
    if (rc == KW_OK && area_ != nullptr && limits->getLDASize() < oldData)
        rc = area_->DeleteDataRange(limits->getLDASize(), oldData - limits->getLDASize());
    return rc;
}

kwRet NETWPART_VOLUME::ShiftSegmentStarts(int64_t change) {
    uint32_t guard = 0;
    for (NetW_Segment* s = SegmentsOf(GetPI()); s != nullptr && guard++ < kMaxTableEntries;
         s = s->nextInPartition) {
        const int64_t start = int64_t{s->getStartingDiskSector()} + change;
        if (start < 0 || start > UINT32_MAX)
            return ERR_NW_SEGMENT_LIMITS;
    }
    guard = 0;
    for (NetW_Segment* s = SegmentsOf(GetPI()); s != nullptr && guard++ < kMaxTableEntries;
         s = s->nextInPartition)
        s->SetField(SE_START, static_cast<uint32_t>(int64_t{s->getStartingDiskSector()} + change));
    return KW_OK;
}

} // namespace kw::netware
