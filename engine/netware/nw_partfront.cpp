// NETWPART_VOLUME::ResizeAnchorRight: the partition keeps its end and its
// start moves. The segments keep their sectors on the disk (those in the
// way of a start that moves up are first shrunk where they lie if they
// must, then moved whole to free runs behind the new system zone); the
// partition's new system structures (the redirection area with its headers,
// tables and the old one's replacement blocks, or the signature sector, and
// the volume tables at the new origin) are built whole in sectors the
// partition as it is does not use: the free run before it, or the front it
// gives up. They are flushed, and the partition-table entry that names the
// new start is the commit point: a cut before it leaves the partition as it
// was, a cut after it the new one. A move that drops the hot-fix area
// first writes each replacement block's data to its home (read through the
// area until the commit, so unseen). A new zone that would meet the live
// one is reached in two such moves (MoveStartInTwoSteps).
#include "engine/core/progress.h"
#include "engine/disk/pt_write.h"
#include "engine/netware/nw_io.h"
#include "engine/netware/nw_partopen.h"
#include "engine/netware/nw_partresize.h"
#include "engine/netware/nw_redir.h"
#include "engine/netware/nw_segment.h"
#include "engine/netware/nw_segresize.h"
#include "engine/netware/nw_vtable.h"
#include "kwbytes.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace kw::netware {

namespace {

// The partition record as it was, put back when the move does not commit.
struct SavedRecord {
    explicit SavedRecord(PARTITION_INFO* pi)
        : pi(pi), start(pi->ulStartSect), sectors(pi->NumSects), room(pi->ulRoom),
          origin(pi->ulLDABeginSector) {}
    void Restore() const {
        pi->ulStartSect = start;
        pi->NumSects = sectors;
        pi->ulRoom = room;
        pi->ulLDABeginSector = origin;
    }
    PARTITION_INFO* pi;
    uint32_t start, sectors, room, origin;
};

// The new area's replacement blocks for every block the old one had
// redirected, each named by its data sector of the new data area (`change`
// sectors on); both areas are read and written at their start offsets into
// the partition as it is addressed now. A home before the new data area is
// dropped (the checks keep live data out of it).
kwRet CarryRedirections(RedirectionArea* oldArea, RedirectionArea* newArea, int64_t change) {
    if (kwRet rc = oldArea->LoadTables(); rc != KW_OK)
        return rc;
    if (kwRet rc = newArea->LoadTables(); rc != KW_OK)
        return rc;
    RedirectTable* from = oldArea->Redirects();
    RedirectTable* to = newArea->Redirects();
    const uint32_t spb = oldArea->GetSectorsPerBlock();
    if (spb != newArea->GetSectorsPerBlock())
        return ERR_BAD_ARGUMENT;
    std::unique_ptr<uint8_t[]> block(new uint8_t[size_t{spb} * kSectorBytes]);
    PartHandle handle;
    kwRet rc = handle.Open(oldArea->GetPartition());
    uint32_t next = 0;
    bool moved = false;
    for (uint32_t i = 0; rc == KW_OK && i < from->Entries(); ++i) {
        const uint32_t value = from->Get(i);
        if (!IsRedirected(value) || int64_t{value} + change < 0)
            continue;
        while (next < to->Entries() && !to->IsFree(next))
            ++next;
        if (next >= to->Entries())
            return ERR_NW_NO_ROOM_TO_RESIZE_REDIR;
        rc = handle.Read(oldArea->GetStartSector() + i * spb, block.get(), spb);
        if (rc == KW_OK)
            rc = handle.Write(newArea->GetStartSector() + next * spb, block.get(), spb);
        const uint32_t error = oldArea->Errors()->Get(i);
        to->Set(next, static_cast<uint32_t>(value + change));
        newArea->Errors()->Set(next, IsRedirected(error) && int64_t{error} + change >= 0
                                         ? uint32_t(error + change)
                                         : error);
        moved = true;
    }
    const uint32_t offset = newArea->GetStartSector();
    if (rc == KW_OK && moved && (rc = to->Write(0, offset)) == KW_OK)
        rc = newArea->Errors()->Write(0, offset);
    return rc;
}

// Every block the area has redirected, its replacement block's data
// written to its home in the data area (as the partition is addressed now),
// flushed: the area can then go. While the area is current the homes are
// read through it, so these writes change nothing a reader sees. Homes
// before partition sector `from` lie in a front the partition gives up
// (behind no segment by then, CheckFrontCut): they are left.
kwRet CopyHome(RedirectionArea* area, uint64_t from) {
    if (kwRet rc = area->LoadTables(); rc != KW_OK)
        return rc;
    const RedirectTable* table = area->Redirects();
    const uint32_t spb = area->GetSectorsPerBlock();
    const uint64_t origin = uint64_t{area->GetStartSector()} + area->GetSectorCount();
    std::unique_ptr<uint8_t[]> block(new uint8_t[size_t{spb} * kSectorBytes]);
    PartHandle handle;
    kwRet rc = handle.Open(area->GetPartition());
    for (uint32_t i = 0; rc == KW_OK && i < table->Entries(); ++i) {
        const uint32_t value = table->Get(i);
        if (!IsRedirected(value) || origin + value < from)
            continue;
        rc = handle.Read(area->GetStartSector() + i * spb, block.get(), spb);
        if (rc == KW_OK)
            rc = handle.Write(origin + value, block.get(), spb);
    }
    return rc != KW_OK ? rc : handle.Flush();
}

// Every redirected home lies whole in the data area (checked before a
// dropped area gives its blocks home).
kwRet CheckHomes(RedirectionArea* area) {
    if (kwRet rc = area->LoadTables(); rc != KW_OK)
        return rc;
    const RedirectTable* table = area->Redirects();
    for (uint32_t i = 0; i < table->Entries(); ++i) {
        const uint32_t value = table->Get(i);
        if (IsRedirected(value) &&
            uint64_t{value} + area->GetSectorsPerBlock() > area->DataAreaSectors())
            return ERR_NW_SEGMENT_LIMITS;
    }
    return KW_OK;
}

// The signature sector of a partition of `sectors` sectors with the id
// `id`, written at `offset`, and the origin sector behind it cleared (a
// stale hot-fix header there would be read before the signature).
kwRet WriteSignature(PARTITION_INFO* pi, uint8_t* sector, uint32_t sectors, uint32_t offset) {
    kwbytes::StoreLe32(sector + SG_PARTITION_SECTORS, sectors);
    PartHandle handle;
    kwRet rc = handle.Open(pi);
    if (rc == KW_OK)
        rc = handle.Write(offset, sector, 1);
    const uint8_t zero[kSectorBytes] = {};
    if (rc == KW_OK)
        rc = handle.Write(offset + kSignatureOrigin, zero, 1);
    return rc;
}

// A mirror group's header of the old area (its member list) in the new area
// `offset` sectors in, newer than the one its creation wrote.
kwRet CarryMirrorHeader(PARTITION_INFO* pi, const uint8_t* old, uint32_t offset) {
    uint8_t header[kSectorBytes] = {};
    std::memcpy(header, old, kMirrorHeadBytes);
    kwbytes::StoreLe16(header + MF_COUNTER, NextCounter(1));
    kwbytes::StoreLe16(header + MF_FAILED_COPIES, 0);
    PartHandle handle;
    kwRet rc = handle.Open(pi);
    for (uint32_t i = 0; rc == KW_OK && i < kHeaderCopies; ++i)
        rc = handle.Write(offset + kMirrorFirstCopy + kHeaderCopyStride * i, header, 1);
    return rc;
}

// A run of partition sectors [start, end).
struct Run {
    uint64_t start, end;
};

bool IsFree(const Run* runs, uint32_t count, uint64_t start, uint64_t end) {
    for (uint32_t i = 0; i < count; ++i)
        if (start < runs[i].end && runs[i].start < end)
            return false;
    return true;
}

// Free runs at or behind zoneEnd, before ldaEnd, for every segment that
// starts before zoneEnd: the lowest that touches no segment where it lies
// now (its own run included: it stays live until its copy is done) and no
// run given out before. Segment i of the list counts with sizes[i] sectors
// (what it keeps after a shrink). 511 when one does not fit.
kwRet PlaceSegments(const PARTITION_INFO* pi, uint64_t zoneEnd, uint64_t ldaEnd,
                    const uint32_t* sizes, FrontSteps* steps) {
    Run runs[2 * kMaxTableEntries];
    uint32_t n = 0;
    for (NetW_Segment* s = SegmentsOf(pi); s != nullptr && n < kMaxTableEntries;
         s = s->nextInPartition, ++n)
        runs[n] = {s->GetStartSector(), uint64_t{s->GetStartSector()} + sizes[n]};
    steps->count = 0;
    uint32_t i = 0;
    for (NetW_Segment* s = SegmentsOf(pi); s != nullptr && i < kMaxTableEntries;
         s = s->nextInPartition, ++i) {
        if (s->GetStartSector() >= zoneEnd)
            continue;
        const uint64_t size = sizes[i];
        uint64_t best = UINT64_MAX;
        for (uint32_t k = 0; k <= n; ++k) {
            const uint64_t at = k < n ? std::max(runs[k].end, zoneEnd) : zoneEnd;
            if (at < best && at + size <= ldaEnd && IsFree(runs, n, at, at + size))
                best = at;
        }
        if (best == UINT64_MAX)
            return ERR_NO_ROOM_TO_RESIZE;
        steps->moving[steps->count] = s;
        steps->targets[steps->count++] = static_cast<uint32_t>(best);
        runs[n++] = {best, best + size};
    }
    return KW_OK;
}

} // namespace

// The new area's size: the limits' split, on the area's block grid (the
// split may carry the low bits that keep the data area in whole 8-sector
// units; the data area then starts those sectors earlier).
uint32_t NETWPART_VOLUME::FrontAreaSize(const NETWPART_LIMITS* limits) const {
    const uint32_t spb = area_ != nullptr ? area_->GetSectorsPerBlock() : 8;
    const uint32_t h = limits->GetRedirectionSize();
    return spb != 0 ? h - h % spb : h;
}

// The checks of a move to the front, before anything is written: the new
// system zone lies in the free run before the partition, the segments keep
// their sectors inside the new data area, and nothing else is asked. A
// data area that does not shrink changes no segment, so a segment plan the
// limits carry is left unused there, as with the start kept. (A start that
// moves up carries out the segment plan of its limits: CheckFrontCut.) A
// hot-fix area dropped where the start stays is made in place, not here
// (1481 when asked here); a mirror member keeps its area (1489).
kwRet NETWPART_VOLUME::CheckFrontGrowth(const NETWPART_LIMITS* limits, int64_t* change) {
    const PARTITION_INFO* pi = GetPI();
    const uint32_t newStart = limits->GetNewStart();
    const uint32_t newArea = FrontAreaSize(limits);
    // An area dropped: only when the start moves (its replacement blocks go
    // home first, and the signature sector is built with the new system zone
    // where nothing lives), and never from a mirror group's member, whose
    // group lives in the area.
    if (area_ != nullptr && newArea == 0 && IsMirrored(pi))
        return ERR_NW_MIRROR_KEEPS_AREA;
    if (area_ != nullptr && newArea == 0 && newStart == pi->ulStartSect)
        return ERR_NW_SEGMENT_LIMITS;
    if (area_ != nullptr && newArea == 0)
        if (kwRet rc = CheckHomes(area_); rc != KW_OK)
            return rc;
    if (newStart >= pi->ulStartSect)
        return KW_OK;
    const uint32_t growth = pi->ulStartSect - newStart;
    const uint64_t newOrigin = newArea != 0 ? newArea : kSignatureOrigin;
    if (newOrigin + kVolumeTableZone > growth)
        return ERR_NW_SEGMENT_LIMITS;
    *change = int64_t{growth} + GetVolumeTableOrigin() - int64_t(newOrigin);
    uint32_t guard = 0;
    for (const NetW_Segment* s = SegmentsOf(pi); s != nullptr && guard++ < kMaxTableEntries;
         s = s->nextInPartition)
        if (s->getStartingDiskSector() + *change + s->getSectorsInSegment() > limits->getLDASize())
            return ERR_NW_SEGMENT_LIMITS;
    return KW_OK;
}

// The checks of a start that moves up, before anything is written: the
// front given up holds the old system zone whole (the new one is built
// behind it while the old one is live), no redirected (bad) home lies in
// the new zone, the segments in the new zone have free runs behind it, as
// they are or shrunk (511), and every segment ends inside the new data
// area.
kwRet NETWPART_VOLUME::CheckFrontCut(const NETWPART_LIMITS* limits, int64_t* change,
                                     FrontSteps* steps) {
    const PARTITION_INFO* pi = GetPI();
    const uint64_t cut = limits->GetNewStart() - pi->ulStartSect;
    const uint64_t oldOrigin = GetVolumeTableOrigin();
    uint64_t zoneEnd = 0, ldaEnd = 0;
    if (kwRet rc = FrontZone(limits, &zoneEnd, &ldaEnd); rc != KW_OK)
        return rc;
    const uint64_t newOrigin = zoneEnd - kVolumeTableZone;
    if (area_ != nullptr) {
        if (kwRet rc = area_->LoadTables(); rc != KW_OK)
            return rc;
        const RedirectTable* table = area_->Redirects();
        for (uint32_t i = 0; i < table->Entries(); ++i) {
            const uint64_t home = oldOrigin + table->Get(i);
            if (IsRedirected(table->Get(i)) && home + area_->GetSectorsPerBlock() > cut &&
                home < zoneEnd)
                return ERR_NW_SEGMENT_LIMITS;
        }
    }
    uint32_t guard = 0;
    for (const NetW_Segment* s = SegmentsOf(pi); s != nullptr && guard++ < kMaxTableEntries;
         s = s->nextInPartition)
        if (uint64_t{s->GetStartSector()} + s->getSectorsInSegment() > ldaEnd)
            return ERR_NW_SEGMENT_LIMITS;
    *change = int64_t(oldOrigin) - int64_t(newOrigin);
    for (int32_t i = 0; i < NW_MAX_VOL_SEGMENTS; ++i)
        if (limits->GetSegmentLimits(i) != nullptr)
            return StepsFromPlan(limits, zoneEnd, ldaEnd, steps);
    return PlanFrontSegments(zoneEnd, ldaEnd, steps);
}

// The new system zone of a start that moves up, in partition sectors as
// they are now: its end, and the end of the new data area as far as the
// old one reaches. The front given up must hold the old zone whole (1481).
kwRet NETWPART_VOLUME::FrontZone(const NETWPART_LIMITS* limits, uint64_t* zoneEnd,
                                 uint64_t* ldaEnd) const {
    const PARTITION_INFO* pi = GetPI();
    const uint64_t cut = limits->GetNewStart() - pi->ulStartSect;
    const uint64_t oldOrigin = GetVolumeTableOrigin();
    const uint32_t newArea = FrontAreaSize(limits);
    const uint64_t newOrigin = cut + (newArea != 0 ? newArea : kSignatureOrigin);
    if (limits->GetNewStart() <= pi->ulStartSect || cut < oldOrigin + kVolumeTableZone)
        return ERR_NW_SEGMENT_LIMITS;
    *zoneEnd = newOrigin + kVolumeTableZone;
    *ldaEnd = std::min(oldOrigin + GetDataAreaSectors(), newOrigin + limits->getLDASize());
    return KW_OK;
}

namespace {

bool Overlap(const Run& a, const Run& b) {
    return a.start < b.end && b.start < a.end;
}

// The runs of a partition's segments: where they lie now, after the
// in-place changes of a plan, and at its end.
struct PlanRuns {
    Run now[kMaxTableEntries], after[kMaxTableEntries], last[kMaxTableEntries];
    bool moves[kMaxTableEntries] = {};
    uint32_t n = 0;
};

// Every segment ends whole between the new zone and the end of the new data
// area, apart from every other; an in-place change keeps part of its own
// run and takes no sector another segment holds now; a move goes to a run
// apart from its own and from every segment after the in-place changes.
bool PlanRunsSound(const PlanRuns& r, uint64_t zoneEnd, uint64_t ldaEnd) {
    for (uint32_t i = 0; i < r.n; ++i) {
        const Run& end = r.last[i];
        if (end.start < zoneEnd || end.end > ldaEnd || end.start >= end.end)
            return false;
        const bool inPlace = r.after[i].start != r.now[i].start || r.after[i].end != r.now[i].end;
        if (inPlace && !Overlap(r.after[i], r.now[i]))
            return false;
        if (r.moves[i] && Overlap(end, r.now[i]))
            return false;
        for (uint32_t j = 0; j < r.n; ++j) {
            if (j == i)
                continue;
            if (Overlap(end, r.last[j]) || (inPlace && Overlap(r.after[i], r.now[j])) ||
                (r.moves[i] && Overlap(end, r.after[j])))
                return false;
        }
    }
    return true;
}

} // namespace

// The segment plan of the limits (a caller's, or PlanFront's) as the steps
// of the move: in-place changes (dispositions 1 and 2: the start and size
// planned) first, then the moves whole (disposition 3). A plan whose runs
// are not sound (PlanRunsSound), or whose move does not keep the size, is
// refused (1481) before anything is written.
kwRet NETWPART_VOLUME::StepsFromPlan(const NETWPART_LIMITS* limits, uint64_t zoneEnd,
                                     uint64_t ldaEnd, FrontSteps* steps) const {
    const uint64_t origin = GetVolumeTableOrigin();
    PlanRuns r;
    *steps = FrontSteps{};
    for (NetW_Segment* s = SegmentsOf(GetPI()); s != nullptr && r.n < kMaxTableEntries;
         s = s->nextInPartition, ++r.n) {
        const uint64_t start = s->GetStartSector(), size = s->getSectorsInSegment();
        r.now[r.n] = r.after[r.n] = r.last[r.n] = {start, start + size};
        const int32_t index = s->EntryIndex();
        const NETWSI_LIMITS* plan =
            index >= 0 && index < NW_MAX_VOL_SEGMENTS ? limits->GetSegmentLimits(index) : nullptr;
        if (plan == nullptr || plan->segment != s || plan->disposition == NETWSI_LIMITS::KEEP)
            continue;
        const uint64_t to = origin + plan->newStart;
        const uint64_t spb = std::max(1u, s->GetSectorsPerBlock());
        if (plan->disposition == NETWSI_LIMITS::MOVE) {
            if (plan->newSize != size - size % spb)
                return ERR_NW_SEGMENT_LIMITS;
            r.last[r.n] = {to, to + size};
            r.moves[r.n] = true;
            steps->moving[steps->count] = s;
            steps->targets[steps->count++] = static_cast<uint32_t>(to);
        } else {
            r.after[r.n] = r.last[r.n] = {to, to + plan->newSize};
            steps->shrink[steps->shrinks] = s;
            steps->shrinkStart[steps->shrinks] = plan->newStart;
            steps->shrinkTo[steps->shrinks++] = plan->newSize;
        }
    }
    return PlanRunsSound(r, zoneEnd, ldaEnd) ? KW_OK : ERR_NW_SEGMENT_LIMITS;
}

// The segment plan of a shrink that moves the start up: the steps the
// engine would take (PlanFrontSegments), each segment shrunk in place with
// its start kept (disposition 2) or moved whole behind the new zone
// (disposition 3). A segment that must be both shrunk and moved has no one
// disposition: then no plan is set, and the resize places the segments
// itself, as it does for a move in two steps. Nothing is planned for a
// size the move cannot make (its checks refuse it).
kwRet NETWPART_VOLUME::PlanFront(NETWPART_LIMITS* limits) {
    limits->DeleteSegmentLimits();
    uint64_t zoneEnd = 0, ldaEnd = 0;
    FrontSteps steps;
    if (NeedsTwoSteps(limits) || FrontZone(limits, &zoneEnd, &ldaEnd) != KW_OK ||
        PlanFrontSegments(zoneEnd, ldaEnd, &steps) != KW_OK)
        return KW_OK;
    for (uint32_t i = 0; i < steps.shrinks; ++i)
        for (uint32_t k = 0; k < steps.count; ++k)
            if (steps.shrink[i] == steps.moving[k])
                return KW_OK;
    const uint32_t origin = GetVolumeTableOrigin();
    auto store = [&](NetW_Segment* s, uint32_t start, uint32_t size, uint32_t disposition) {
        auto* plan = new NETWSI_LIMITS(s);
        if (plan == nullptr)
            return ERR_NO_MEMORY;
        plan->newStart = start;
        plan->newSize = size;
        plan->disposition = disposition;
        limits->SetSegmentLimits(s->EntryIndex(), plan);
        return KW_OK;
    };
    kwRet rc = KW_OK;
    for (uint32_t i = 0; rc == KW_OK && i < steps.shrinks; ++i)
        rc = store(steps.shrink[i], steps.shrinkStart[i], steps.shrinkTo[i],
                   NETWSI_LIMITS::IN_PLACE_END);
    for (uint32_t k = 0; rc == KW_OK && k < steps.count; ++k) {
        NetW_Segment* s = steps.moving[k];
        const uint32_t spb = std::max(1u, s->GetSectorsPerBlock());
        rc = store(s, steps.targets[k] - origin,
                   s->getSectorsInSegment() - s->getSectorsInSegment() % spb, NETWSI_LIMITS::MOVE);
    }
    // A plan the neighbour checks would refuse is left to the resize.
    if (rc != KW_OK || limits->Validate() != KW_OK)
        limits->DeleteSegmentLimits();
    return rc;
}

namespace {

// Steps of the share a shrink keeps of a segment's free sectors.
constexpr uint32_t kShareSteps = 256;

// The segments of a partition with their sizes as they are and as small as
// they can be (whole blocks less).
struct FrontSegments {
    NetW_Segment* list[kMaxTableEntries] = {};
    uint32_t least[kMaxTableEntries] = {};
    uint32_t n = 0;
};

// The shrinks of one try: the segments of the tier (tier 1: those that
// start before zoneEnd; tier 2: all) keep `share` / kShareSteps of what they
// can give up (whole blocks taken from their ends); then the places.
kwRet TryFront(const PARTITION_INFO* pi, const FrontSegments& f, uint32_t tier, uint32_t share,
               uint64_t zoneEnd, uint64_t ldaEnd, FrontSteps* steps) {
    uint32_t sizes[kMaxTableEntries] = {};
    steps->shrinks = 0;
    for (uint32_t i = 0; i < f.n; ++i) {
        NetW_Segment* s = f.list[i];
        const uint32_t size = s->getSectorsInSegment();
        sizes[i] = size;
        if (tier == 2 || (tier == 1 && s->GetStartSector() < zoneEnd)) {
            const uint64_t take = uint64_t{size - f.least[i]} * (kShareSteps - share) / kShareSteps;
            const uint32_t spb = std::max(1u, s->GetSectorsPerBlock());
            sizes[i] = size - static_cast<uint32_t>(take - take % spb);
        }
        if (sizes[i] < size) {
            steps->shrink[steps->shrinks] = s;
            steps->shrinkStart[steps->shrinks] = s->getStartingDiskSector();
            steps->shrinkTo[steps->shrinks++] = sizes[i];
        }
    }
    return PlaceSegments(pi, zoneEnd, ldaEnd, sizes, steps);
}

} // namespace

// Where the segments in the way of the new zone go: whole as they are when
// the free runs behind it take them; else with those in the way shrunk
// first (start kept), each giving up the same share of what it can, no
// more than the places need; else with every segment shrunk so, the ones
// behind the zone giving up their free ends. 511 when none fits.
kwRet NETWPART_VOLUME::PlanFrontSegments(uint64_t zoneEnd, uint64_t ldaEnd, FrontSteps* steps) {
    const PARTITION_INFO* pi = GetPI();
    FrontSegments f;
    for (NetW_Segment* s = SegmentsOf(pi); s != nullptr && f.n < kMaxTableEntries;
         s = s->nextInPartition, ++f.n) {
        f.list[f.n] = s;
        const uint32_t spb = std::max(1u, s->GetSectorsPerBlock());
        uint32_t minimum = 0;
        if (kwRet rc = GetSegmentMinimumSize(s, &minimum); rc != KW_OK)
            return rc;
        f.least[f.n] = std::min(s->getSectorsInSegment(), (minimum + spb - 1) / spb * spb);
    }
    kwRet rc = TryFront(pi, f, 0, kShareSteps, zoneEnd, ldaEnd, steps);
    for (uint32_t tier = 1; tier <= 2 && rc == ERR_NO_ROOM_TO_RESIZE; ++tier) {
        if ((rc = TryFront(pi, f, tier, 0, zoneEnd, ldaEnd, steps)) != KW_OK)
            continue;
        // The largest share kept that still places every segment.
        uint32_t low = 0, high = kShareSteps;
        while (high - low > 1) {
            const uint32_t middle = (low + high) / 2;
            (TryFront(pi, f, tier, middle, zoneEnd, ldaEnd, steps) == KW_OK ? low : high) = middle;
        }
        rc = TryFront(pi, f, tier, low, zoneEnd, ldaEnd, steps);
    }
    return rc;
}

// The new system structures, `offset` sectors into the partition as it is
// addressed now (the old area at its own start offset).
kwRet NETWPART_VOLUME::BuildFront(const NETWPART_LIMITS* limits, int64_t change, uint32_t offset,
                                  const uint8_t* mirror, RedirectionArea** built) {
    PARTITION_INFO* pi = GetPI();
    const uint32_t newArea = FrontAreaSize(limits);
    kwRet rc = KW_OK;
    if (newArea == 0) {
        // A hot-fix area dropped gives its blocks home and its id to a new
        // signature sector.
        if (area_ != nullptr) {
            std::memset(signature_, 0, kSectorBytes);
            std::memcpy(signature_ + SG_SIGNATURE, kPartitionSignature, sizeof kPartitionSignature);
            kwbytes::StoreLe32(signature_ + SG_PARTITION_ID, area_->PartitionId());
            rc = CopyHome(area_, offset);
        }
        uint8_t sector[kSectorBytes];
        std::memcpy(sector, signature_, kSectorBytes);
        if (rc == KW_OK)
            rc = WriteSignature(pi, sector, limits->GetSize(), offset);
    } else {
        const uint32_t spb = area_ != nullptr ? area_->GetSectorsPerBlock() : 8;
        rc = RedirectionArea::Create(pi, spb, newArea, offset);
        auto* fresh = new RedirectionArea(pi, offset);
        *built = fresh;
        if (rc == KW_OK && fresh == nullptr)
            rc = ERR_NO_MEMORY;
        if (rc == KW_OK)
            rc = fresh->Initialise();
        if (rc == KW_OK && mirror != nullptr)
            rc = CarryMirrorHeader(pi, mirror, offset);
        if (rc == KW_OK && area_ != nullptr)
            rc = CarryRedirections(area_, fresh, change);
        if (rc == KW_OK) {
            uint8_t header[kSectorBytes];
            std::memcpy(header, fresh->Header(), kSectorBytes);
            kwbytes::StoreLe32(header + HF_DATA_SECTORS, limits->getLDASize());
            fresh->ReplaceHeader(header);
            rc = fresh->WriteHotfixHeader();
        }
    }
    if (rc != KW_OK)
        return rc;
    uint8_t table[kSectorBytes];
    BuildTable(SegmentsOf(pi), table);
    rc = nwWriteVolumeTables(pi, offset + (newArea != 0 ? newArea : kSignatureOrigin), table);
    return rc != KW_OK ? rc : phyFlush(pi->disk);
}

// Switches the record to the new start and size, builds the new system
// structures and writes the partition-table entry (the commit); on a
// failure before the entry is written the record, the segments and the area
// object are as before, after it (its flush) they follow the disk.
kwRet NETWPART_VOLUME::CommitFront(const NETWPART_LIMITS* limits, int64_t change,
                                   const uint8_t* mirror) {
    PARTITION_INFO* pi = GetPI();
    const bool grows = limits->GetNewStart() < pi->ulStartSect;
    const uint32_t offset = grows ? 0 : limits->GetNewStart() - pi->ulStartSect;
    const SavedRecord saved(pi);
    auto takeNewRecord = [&] {
        pi->ulStartSect = limits->GetNewStart();
        pi->NumSects = limits->GetSize();
        pi->ulRoom = std::max(pi->ulRoom, limits->GetMaxSize());
    };
    // Growing, the old area lies behind the new start from now on.
    if (grows) {
        takeNewRecord();
        if (area_ != nullptr)
            area_->SetStartSector(saved.start - pi->ulStartSect);
    }
    // The tables at the new origin name the segments' sectors from there.
    kwRet rc = ShiftSegmentStarts(change);
    const bool shifted = rc == KW_OK;
    RedirectionArea* built = nullptr;
    if (rc == KW_OK)
        rc = BuildFront(limits, change, offset, mirror, &built);
    bool committed = false;
    if (rc == KW_OK) {
        takeNewRecord();
        rc = ResizePartition(pi, limits->GetSize());
        committed = rc == KW_OK;
    }
    if (rc == KW_OK)
        rc = phyFlush(pi->disk);
    if (rc != KW_OK && !committed) {
        if (shifted)
            ShiftSegmentStarts(-change);
        saved.Restore();
        if (area_ != nullptr)
            area_->SetStartSector(0);
        delete built;
        return rc;
    }
    delete area_;
    area_ = built;
    if (area_ != nullptr)
        area_->SetStartSector(0);
    signatureForm_ = area_ == nullptr;
    if (signatureForm_)
        kwbytes::StoreLe32(signature_ + SG_PARTITION_SECTORS, limits->GetSize());
    pi->ulLDABeginSector = GetVolumeTableOrigin();
    return rc;
}

kwRet NETWPART_VOLUME::CheckStartMove(const NETWPART_LIMITS* limits, int64_t* change,
                                      FrontSteps* steps) {
    *steps = FrontSteps{};
    kwRet rc = CheckFrontGrowth(limits, change);
    if (rc == KW_OK && limits->GetNewStart() > GetPI()->ulStartSect)
        rc = CheckFrontCut(limits, change, steps);
    return rc;
}

kwRet NETWPART_VOLUME::CheckStartMove(const NETWPART_LIMITS* limits) {
    if (NeedsTwoSteps(limits))
        return CheckTwoSteps(limits);
    int64_t change = 0;
    FrontSteps steps;
    return CheckStartMove(limits, &change, &steps);
}

// The new system zone would share sectors with the live one: a start that
// moves up by less than the old zone's end, or a growth to the front too
// short to hold the new zone. (A growth that drops the hot-fix area is made
// in one step or not at all.) A mirror primary's members move alike: the
// zone of the largest area counts, and a member follows the primary's first
// step.
bool NETWPART_VOLUME::NeedsTwoSteps(const NETWPART_LIMITS* limits) const {
    const PARTITION_INFO* pi = GetPI();
    const uint32_t newStart = limits->GetNewStart();
    if (limits->FirstStep() != nullptr)
        return true;
    const uint64_t extra = limits->GroupExtra();
    if (newStart > pi->ulStartSect)
        return newStart - pi->ulStartSect < GetVolumeTableOrigin() + extra + kVolumeTableZone;
    const uint32_t newArea = FrontAreaSize(limits);
    if (newStart == pi->ulStartSect || (area_ != nullptr && newArea == 0))
        return false;
    const uint64_t newOrigin = newArea != 0 ? newArea : kSignatureOrigin;
    return newOrigin + extra + kVolumeTableZone > pi->ulStartSect - newStart;
}

namespace {

// The most sectors of a system area the two steps of a start move may
// build (the largest of the area as it is, the one asked for, and the 200
// sectors of a new one, with the low bits the split may add to each
// step's): the second step's zone then fits the front the first gives up.
uint64_t TwoStepAreaBound(const RedirectionArea* area, uint32_t asked) {
    return std::max<uint64_t>({area != nullptr ? area->GetSectorCount() : 0, asked, 200}) + 16;
}

// The end of the first redirected home in [from, to) of the partition as it
// is addressed now (0 when there is none).
uint64_t HomeIn(RedirectionArea* area, uint64_t origin, uint64_t from, uint64_t to) {
    if (area == nullptr || area->LoadTables() != KW_OK)
        return 0;
    const RedirectTable* table = area->Redirects();
    const uint32_t spb = area->GetSectorsPerBlock();
    for (uint32_t i = 0; i < table->Entries(); ++i) {
        const uint64_t home = origin + table->Get(i);
        if (IsRedirected(table->Get(i)) && home + spb > from && home < to)
            return home + spb;
    }
    return 0;
}

} // namespace

// The size of the first of two steps that make a start move whose new
// system zone would meet the live one: the start first moves up past the
// old zone, far enough that the second step, a growth back to the front,
// has room for its own zone before the partition of the first. Neither
// step's zone may lie on a redirected (bad) home block (1481).
kwRet NETWPART_VOLUME::TwoStepStart(const NETWPART_LIMITS* limits, uint32_t* size) const {
    const PARTITION_INFO* pi = GetPI();
    const int64_t move = int64_t{limits->GetNewStart()} - int64_t{pi->ulStartSect};
    // A mirror primary's first step makes room for its largest member's.
    const uint64_t extra = limits->GroupExtra();
    const uint64_t bound =
        TwoStepAreaBound(area_, FrontAreaSize(limits)) + extra + kVolumeTableZone;
    const uint64_t origin = GetVolumeTableOrigin();
    // The final zone, as far as it lies in the partition as it is.
    const int64_t zoneEnd = move + int64_t(bound);
    if (zoneEnd > 0 &&
        HomeIn(area_, origin, uint64_t(std::max<int64_t>(move, 0)), uint64_t(zoneEnd)) != 0)
        return ERR_NW_SEGMENT_LIMITS;
    int64_t cut =
        std::max<int64_t>(int64_t(origin + extra + kVolumeTableZone), move + int64_t(bound));
    cut = (cut + 7) / 8 * 8;
    for (uint32_t round = 0; round < 2 * kMaxTableEntries; ++round) {
        const uint64_t past = HomeIn(area_, origin, uint64_t(cut), uint64_t(cut) + bound);
        if (past == 0)
            break;
        cut = int64_t((past + 7) / 8 * 8);
    }
    if (cut >= int64_t{pi->NumSects})
        return ERR_NO_ROOM_TO_RESIZE;
    *size = pi->NumSects - uint32_t(cut);
    return KW_OK;
}

namespace {

// Limits with the end kept at `size` for a step of a start move: its own
// split, and the start it asks must be the one planned. A growth back to
// the front takes the run the first step gave up (the disk's free-space
// records still end where the partition began).
kwRet StepLimits(PARTITION_INFO* pi, uint32_t size, uint32_t start,
                 std::unique_ptr<NETWPART_LIMITS>* out) {
    PARTITION_LIMITS* base = nullptr;
    kwRet rc = nwGetResizeLimits(pi, &base);
    out->reset(static_cast<NETWPART_LIMITS*>(base));
    if (rc == KW_OK)
        (*out)->SetStepOfMove();
    if (rc == KW_OK && start < pi->ulStartSect) {
        (*out)->PARTITION_LIMITS::SetMoveLimits(pi->ulStartSect - start, 0);
        (*out)->AnchorEnd();
    } else if (rc == KW_OK) {
        rc = nwAnchorLike(out->get(), PARTITION_LIMITS::ANCHOR_END);
    }
    if (rc != KW_OK)
        return rc;
    (*out)->SetSize(size, false);
    if ((rc = (*out)->GetResult()) != KW_OK)
        return rc;
    return (*out)->GetSize() == size && (*out)->GetNewStart() == start ? KW_OK
                                                                       : ERR_NW_SEGMENT_LIMITS;
}

// A segment plan on a start that moves up: the two steps of a move made in
// two plan their segments each for itself, so a plan a caller hands in for
// the whole move cannot be carried through them (1481, before any write).
bool CarriesShrinkPlan(const NETWPART_LIMITS* limits) {
    if (limits->GetNewStart() <= limits->Partition()->ulStartSect)
        return false;
    for (int32_t i = 0; i < NW_MAX_VOL_SEGMENTS; ++i)
        if (limits->GetSegmentLimits(i) != nullptr)
            return true;
    return false;
}

// Two-step start moves are planned one level deep: a step is one move
// (and asks no mirror member: the members follow with their own).
struct TwoStepDepth {
    TwoStepDepth() { ++depth; }
    ~TwoStepDepth() { --depth; }
    static inline int depth = 0;
};

} // namespace

// The first step of a two-step start move is one the limits take as it is
// (a mirror member's, the one that follows the primary's: a move in one).
kwRet NETWPART_VOLUME::CheckTwoSteps(const NETWPART_LIMITS* limits) {
    if (TwoStepDepth::depth > 0 || CarriesShrinkPlan(limits))
        return ERR_NW_SEGMENT_LIMITS;
    const TwoStepDepth nested;
    if (const NETWPART_LIMITS* first = limits->FirstStep(); first != nullptr)
        return NeedsTwoSteps(first) ? ERR_NW_SEGMENT_LIMITS : CheckStartMove(first);
    std::unique_ptr<NETWPART_LIMITS> step;
    return FirstStepLimits(limits, &step);
}

kwRet NETWPART_VOLUME::FirstStepLimits(const NETWPART_LIMITS* limits,
                                       std::unique_ptr<NETWPART_LIMITS>* step) const {
    uint32_t size = 0;
    PARTITION_INFO* pi = GetPI();
    if (kwRet rc = TwoStepStart(limits, &size); rc != KW_OK)
        return rc;
    return StepLimits(pi, size, pi->ulStartSect + (pi->NumSects - size), step);
}

// The start moves up past the old system zone (a move made in one step),
// then back to the start asked (a growth to the front, in one step). A cut
// between the two leaves the partition of the first step, sound and whole;
// the resize asked again makes the rest.
kwRet NETWPART_VOLUME::MoveStartInTwoSteps(const NETWPART_LIMITS* limits, bool test,
                                           KWERRORMGR* errors) {
    if (TwoStepDepth::depth > 0 || CarriesShrinkPlan(limits))
        return ERR_NW_SEGMENT_LIMITS;
    const TwoStepDepth nested;
    PARTITION_INFO* pi = GetPI();
    // A mirror member follows the primary's first step.
    const NETWPART_LIMITS* first = limits->FirstStep();
    std::unique_ptr<NETWPART_LIMITS> own;
    if (first == nullptr) {
        if (kwRet rc = FirstStepLimits(limits, &own); rc != KW_OK)
            return rc;
        first = own.get();
    }
    if (kwRet rc = MoveStartOnce(first, test, errors); rc != KW_OK)
        return rc;
    std::unique_ptr<NETWPART_LIMITS> step;
    if (kwRet rc = StepLimits(pi, limits->GetSize(), limits->GetNewStart(), &step); rc != KW_OK)
        return rc;
    // The partition ends split as asked (a mirror group's members alike),
    // whatever area the first step left.
    step->TakeSplit(*limits);
    return MoveStartOnce(step.get(), test, errors);
}

kwRet NETWPART_VOLUME::ResizeAnchorRight(NETWPART_LIMITS* limits, bool test, KWERRORMGR* errors) {
    PARTITION_INFO* pi = GetPI();
    if (limits->GetNewStart() == pi->ulStartSect && limits->GetSize() == pi->NumSects)
        return KW_OK;
    return NeedsTwoSteps(limits) ? MoveStartInTwoSteps(limits, test, errors)
                                 : MoveStartOnce(limits, test, errors);
}

// One move of the start: segments shrunk, then moved out of the new zone's
// way, then the new system structures built and the entry committed.
kwRet NETWPART_VOLUME::MoveStartOnce(const NETWPART_LIMITS* limits, bool test, KWERRORMGR* errors) {
    PARTITION_INFO* pi = GetPI();
    int64_t change = 0;
    FrontSteps steps;
    kwRet rc = CheckStartMove(limits, &change, &steps);
    if (rc != KW_OK)
        return rc;
    std::unique_ptr<Progress> progress(new Progress);
    if (progress == nullptr)
        return ERR_NO_MEMORY;
    // Segments that must give up their free ends first, start kept.
    for (uint32_t i = 0; i < steps.shrinks; ++i) {
        NetW_Segment* s = steps.shrink[i];
        const uint32_t mode = steps.shrinkStart[i] == s->getStartingDiskSector()
                                  ? kSegmentStartStays
                                  : kSegmentEndStays;
        if ((rc = ResizeSegment(s, steps.shrinkStart[i], steps.shrinkTo[i], mode,
                                kMsgResizingSegment, test)) != KW_OK ||
            (rc = nwCheckSegmentVolume(s, errors)) != KW_OK)
            return rc;
    }
    // Segments in the way of the new system zone go next, each move whole.
    for (uint32_t i = 0; i < steps.count; ++i) {
        FreeSpace target(pi, steps.targets[i], steps.moving[i]->getSectorsInSegment());
        if ((rc = MoveSegment(steps.moving[i], &target, test, false)) != KW_OK ||
            (rc = nwCheckSegmentVolume(steps.moving[i], errors)) != KW_OK)
            return rc;
    }
    // A mirror group's member list goes with the area.
    uint8_t mirror[kMirrorHeadBytes] = {};
    const bool mirrored = area_ != nullptr && IsMirrored(pi);
    if (mirrored && (rc = nwReadMirrorHeaderBytes(pi, mirror)) != KW_OK)
        return rc;
    if ((rc = CommitFront(limits, change, mirrored ? mirror : nullptr)) != KW_OK)
        return rc;
    return progress->Done();
}

} // namespace kw::netware
