// NETWPART_LIMITS and NETWSI_LIMITS: a NetWare partition's size range and
// the split of a chosen size into redirection area, LDA and trailing sectors.
#include "engine/netware/nw_limits.h"

#include "engine/core/dbgmgr.h"
#include "engine/core/engine_util.h"
#include "engine/disk/partition_info.h"
#include "engine/disk/pi_chain.h"
#include "engine/disk/pi_find.h"
#include "engine/fs/filesystem.h"
#include "engine/netware/nw_partopen.h"
#include "engine/netware/nw_partresize.h"
#include "engine/netware/nw_partvol.h"
#include "engine/netware/nw_redir.h"
#include "engine/netware/nw_redir_resize.h"
#include "engine/netware/nw_segment.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace kw::netware {

namespace {

// Raises of a size whose plan slides a segment too far, at most.
constexpr uint32_t kMaxSlideRaises = 16;
// The smallest hot-fix area a signature-form partition takes (its tables
// behind the header copies).
constexpr uint32_t kLeastNewArea = 200;
// Units of 8 sectors the end-kept minimum moves up past sizes that fail,
// at most.
constexpr uint32_t kMaxMinimumRaises = 64;
// Free blocks a segment needs to slide within its own sectors: the blocks
// its new FAT places need and the directory stand-ins.
constexpr uint32_t kSlideRoomBlocks = 4;

uint32_t RoundDown(uint32_t value, uint32_t unit) {
    return unit != 0 ? value - value % unit : value;
}

uint32_t AlignUp(const PARTITION_INFO* pi, uint32_t value) {
    if (pi->ulCylSize == 0)
        return value;
    return AlignToBoundary(pi->ulSectsToNextCyl, pi->ulCylSize, value, 0);
}

// The least size of a partition as it holds its volumes: the volume-table
// origin and zone, and every segment at its minimum size.
kwRet OwnMinimum(NETWPART_VOLUME* volume, uint64_t* minimum) {
    *minimum = uint64_t{volume->GetVolumeTableOrigin()} + kVolumeTableZone;
    for (NetW_Segment* s = SegmentsOf(volume->GetPI()); s != nullptr; s = s->nextInPartition) {
        uint32_t least = 0;
        if (kwRet rc = GetSegmentMinimumSize(s, &least); rc != KW_OK)
            return rc;
        *minimum += least;
    }
    return KW_OK;
}

} // namespace

NETWSI_LIMITS::NETWSI_LIMITS(NetW_Segment* s) : segment(s) {
    KW_ASSERT(segment != nullptr);
    oldSize = lowestSize = highestSize = newSize = s->getSectorsInSegment();
    oldStart = lowestStart = highestStart = newStart = s->getStartingDiskSector();
}

void NETWSI_LIMITS::SetSize(uint32_t size) {
    auto clamp = [this](uint32_t v) {
        return std::clamp(v, lowestSize, std::max(lowestSize, highestSize));
    };
    const uint32_t unit = segment->GetSectorsPerBlock();
    uint64_t v = clamp(size);
    if (unit != 0) {
        const uint32_t r = static_cast<uint32_t>(v % unit);
        v -= r;
        if (r >= unit / 2)
            v += unit;
    }
    newSize = clamp(static_cast<uint32_t>(std::min<uint64_t>(v, UINT32_MAX)));
    if (!(flags & START_STAYS) && oldSize > newSize)
        highestStart += oldSize - newSize;
}

void NETWSI_LIMITS::SetStart(uint32_t low, int64_t shift) {
    const uint32_t unit = std::max(1u, segment->GetSectorsPerBlock());
    const int64_t from = int64_t{oldStart} + shift - low;
    const int64_t residue = ((from % unit) + unit) % unit;
    const int64_t start = int64_t{low} + residue;
    newStart = static_cast<uint32_t>(
        std::clamp<int64_t>(start, lowestStart, std::max(lowestStart, highestStart)));
}

NETWPART_LIMITS::~NETWPART_LIMITS() {
    DeleteSegmentLimits();
    delete firstStep_;
}

void NETWPART_LIMITS::SetFirstStep(NETWPART_LIMITS* step) {
    delete firstStep_;
    firstStep_ = step;
}

void NETWPART_LIMITS::SetSegmentLimits(int32_t iMySegPos, NETWSI_LIMITS* limits) {
    KW_ASSERT(iMySegPos >= 0 && iMySegPos < NW_MAX_VOL_SEGMENTS);
    delete segments_[iMySegPos];
    segments_[iMySegPos] = limits;
}

NETWSI_LIMITS* NETWPART_LIMITS::GetSegmentLimits(int32_t iMySegPos) const {
    KW_ASSERT(iMySegPos >= 0 && iMySegPos < NW_MAX_VOL_SEGMENTS);
    return segments_[iMySegPos];
}

void NETWPART_LIMITS::DeleteSegmentLimits() {
    for (NETWSI_LIMITS*& s : segments_) {
        delete s;
        s = nullptr;
    }
}

kwRet NETWPART_LIMITS::Init(NETWPART_VOLUME* volume) {
    PARTITION_INFO* pi = volume->GetPI();
    // A damaged volume table offers no size: the volumes it no longer names
    // would be cut through.
    if (kwRet rc = volume->CheckTableSound(); rc != KW_OK)
        return rc;
    // Nor does a primary whose members cannot follow it.
    if (kwRet rc = nwMembersSetUp(pi); rc != KW_OK)
        return rc;
    uint32_t maximum = pi->ulRoom != 0 ? pi->ulRoom : pi->NumSects;
    uint64_t minimum = 0;
    if (kwRet rc = OwnMinimum(volume, &minimum); rc != KW_OK)
        return rc;
    if (IsMirrored(pi)) {
        kwRet rc = ForEachMirrorMember(pi, [&](PARTITION_INFO* member) {
            const uint32_t most = member->ulRoom != 0 ? member->ulRoom : member->NumSects;
            maximum = std::min(maximum, most);
            if (most - std::min(most, member->NumSects) < member->ulCylSize)
                maximum = std::min(maximum, member->NumSects);
            // Every member takes the size: none is made smaller than its own
            // volume tables and segments hold.
            OpenPartitionVolume other(member);
            uint64_t least = 0;
            kwRet code = other.Result();
            if (code == KW_OK && (code = OwnMinimum(other.Get(), &least)) == KW_OK)
                minimum = std::max(minimum, least);
            return code;
        });
        if (rc != KW_OK)
            return rc;
    }
    PARTITION_LIMITS::Init(pi, pi->NumSects, pi->NumSects, pi->NumSects);
    oldRedirSize_ = redirSize_ = volume->Area() != nullptr ? volume->Area()->GetSectorCount() : 0;
    // A signature-form partition shrunk takes a hot-fix area in place of its
    // 32 system sectors: the minimum holds it.
    if (oldRedirSize_ == 0 && minimum < pi->NumSects) {
        const uint64_t base = minimum;
        for (uint32_t round = 0; round < 2; ++round) {
            const uint32_t area = NewAreaSize(static_cast<uint32_t>(minimum));
            minimum = std::max(minimum, base + std::max(area, kSignatureOrigin) - kSignatureOrigin);
        }
    }
    // Aligned once; never above the partition's own size, which it can
    // always keep (on the grid a partition smaller than the first boundary
    // past what it holds is offered no shrink).
    uint32_t low = AlignUp(pi, static_cast<uint32_t>(std::min<uint64_t>(minimum, UINT32_MAX)));
    if (minimum <= pi->NumSects)
        low = std::min(low, pi->NumSects);
    const uint32_t high = std::max(low, AlignUp(pi, maximum));
    PARTITION_LIMITS::Init(pi, low, high, pi->NumSects);
    oldLdaSize_ = ldaSize_ = RoundDown(volume->GetDataAreaSectors(), 8);
    const uint64_t used = uint64_t{volume->GetVolumeTableOrigin()} + volume->GetDataAreaSectors();
    trailing_ = pi->NumSects > used ? static_cast<uint32_t>(pi->NumSects - used) : 0;
    return KW_OK;
}

void NETWPART_LIMITS::AnchorEnd() {
    const uint32_t keepMinimum = minimum_;
    PARTITION_LIMITS::AnchorEnd();
    minimum_ = keepMinimum;
    maximum_ = start_ - std::min(start_, lowestStart_) + oldSize_;
    if (!following_)
        RaiseEndKeptMinimum();
}

// With the end kept, the lowest size whose start move the resize makes:
// the deeper the cut, the less room behind the new system zone for the
// segments in its way (the partition's own size at worst).
void NETWPART_LIMITS::RaiseEndKeptMinimum() {
    if (Partition() == nullptr || minimum_ >= oldSize_)
        return;
    const uint32_t keepLda = ldaSize_, keepRedir = redirSize_, keepSize = newSize_;
    uint32_t low = minimum_, high = oldSize_;
    if (!MovesStart(low)) {
        while (high - low > 8) {
            const uint32_t middle = low + (high - low) / 2;
            (MovesStart(middle) ? high : low) = middle;
        }
        minimum_ = std::min(oldSize_, AlignUp(Partition(), high));
    }
    // Off the cylinder grid, the sizes just above the lowest may still fail
    // by the low bits of the split (a signature-form partition takes a
    // 200-sector area for a data area off the 8-sector grid, which the
    // segments at their smallest leave no room for): the minimum moves up
    // past every size of a unit that fails.
    for (uint32_t round = 0; Partition()->ulCylSize == 0 && round < kMaxMinimumRaises; ++round) {
        uint32_t failing = 0;
        for (uint32_t k = 0; k < 8 && minimum_ + k < oldSize_; ++k)
            if (!KeepsSize(minimum_ + k))
                failing = k + 1;
        if (failing == 0)
            break;
        minimum_ += failing;
    }
    StoreSize(keepSize);
    ldaSize_ = keepLda;
    redirSize_ = keepRedir;
    DeleteSegmentLimits();
}

// The size splits as it is asked (not taken up) and the resize makes its
// start move.
bool NETWPART_LIMITS::KeepsSize(uint32_t size) {
    return MovesStart(size) && newSize_ == size;
}

// The size splits and the resize's own checks take the start move it makes.
bool NETWPART_LIMITS::MovesStart(uint32_t size) {
    if (Split(size, false) != KW_OK)
        return false;
    if (newSize_ == oldSize_)
        return true;
    OpenPartitionVolume volume(Partition());
    return volume.Result() == KW_OK && volume->CheckStartMove(this) == KW_OK;
}

void NETWPART_LIMITS::SetMoveLimits(uint32_t left, uint32_t right) {
    PARTITION_LIMITS::SetMoveLimits(left, right);
    PARTITION_INFO* pi = Partition();
    if (pi == nullptr || !IsMirrored(pi))
        return;
    uint32_t leftMost = left;
    ForEachMirrorMember(pi, [&](PARTITION_INFO* member) {
        EN_MOVE_INFO info;
        if (enGetMoveInfo(member, &info) == KW_OK)
            leftMost = std::min(leftMost, info.left);
        return KW_OK;
    });
    const uint32_t lowest = newStart_ - std::min(newStart_, leftMost);
    lowestStart_ = pi->ulCylSize != 0
                       ? AlignToBoundaryEnd(pi->ulSectsToNextCyl, pi->ulCylSize, lowest, 0)
                       : lowest;
    if (mode_ == ANCHOR_END)
        AnchorEnd();
}

void NETWPART_LIMITS::SetSize(uint32_t size, bool align) {
    const uint32_t oldLda = ldaSize_, oldRedir = redirSize_;
    result_ = Split(size, align);
    // With the end kept, a start move the resize cannot make (its new
    // system zone would lie on a redirected, bad block) is no change.
    if (result_ == KW_OK && mode_ == ANCHOR_END && newSize_ != oldSize_ && !MovesStart(newSize_))
        result_ = Split(oldSize_, false);
    // Nor is a size offered whose resize a check would refuse (this
    // partition's or a mirror member's): it is refused here, before any
    // write, as a size the partition cannot take (511). A secondary member
    // is resized only by its primary, which asks it; the steps of a start
    // move made in two are asked by the move's own checks.
    const bool secondary = (Partition()->ulFlags2 & PI2_PART_MIRROR) != 0;
    if (result_ == KW_OK && newSize_ != oldSize_ && !secondary && !stepOfMove_)
        result_ = nwCheckResizeOffer(this);
    // A size asked that the split or a check refuses is one the partition
    // cannot take; no internal fault.
    if (result_ == ERR_NW_SEGMENT_LIMITS || result_ == ERR_NW_PART_LIMITS)
        result_ = ERR_NO_ROOM_TO_RESIZE;
    if (result_ != KW_OK) {
        StoreSize(oldSize_);
        ldaSize_ = oldLda;
        redirSize_ = oldRedir;
        DeleteSegmentLimits();
    }
}

bool NETWPART_LIMITS::FirstSegment(uint32_t* sectorsPerBlock) const {
    const NetW_Segment* first = SegmentsOf(Partition());
    if (first == nullptr)
        return false;
    *sectorsPerBlock = std::max(1u, first->GetSectorsPerBlock());
    return true;
}

namespace {

// The least a hot-fix area can shrink to: its system blocks and replacement
// blocks, and the new tables (four copies of each table block), which go to
// free blocks while the old ones stay in use until the switch.
uint64_t LeastAreaSectors(RedirectionArea* area) {
    RedirectTable* table = area->Redirects();
    const uint64_t bytesPerBlock = uint64_t{area->GetSectorsPerBlock()} * kSectorBytes;
    const uint64_t tableBlocks = 4 * ((uint64_t{table->Entries()} * 4 + bytesPerBlock - 1) /
                                      std::max<uint64_t>(bytesPerBlock, 1));
    return (uint64_t{table->SystemBlocks()} + table->RedirectedBlocks() + tableBlocks) *
           area->GetSectorsPerBlock();
}

} // namespace

// The hot-fix areas of a mirror group's other members, read for a split.
struct NETWPART_LIMITS::MemberAreas {
    std::unique_ptr<RedirectionArea> area[kMirrorMembers];
    int64_t apart[kMirrorMembers] = {}; // its size less the primary's
    uint64_t least[kMirrorMembers] = {};
    uint32_t count = 0;

    // The least new size of the primary's area (whole 8-sector units) with
    // which every member's, moved by the difference of their sizes, holds
    // what it must.
    uint64_t Floor() const {
        int64_t floor = 0;
        for (uint32_t i = 0; i < count; ++i)
            floor = std::max(floor, int64_t(least[i]) - apart[i]);
        return (uint64_t(floor) + 7) / 8 * 8;
    }
    // ... and its new volume tables meet neither its old ones nor one of its
    // replacement blocks.
    bool Clash(uint32_t h) const {
        for (uint32_t i = 0; i < count; ++i)
            if (nwNewTablesClash(area[i]->Redirects(), area[i]->GetSectorsPerBlock(),
                                 area[i]->GetSectorCount(),
                                 static_cast<uint32_t>(int64_t{h} + apart[i])))
                return true;
        return false;
    }
    // The sectors the largest area exceeds the primary's by (0 when none
    // does): every member's data area is that much shorter than the
    // primary's would be.
    uint32_t Extra() const {
        int64_t most = 0;
        for (uint32_t i = 0; i < count; ++i)
            most = std::max(most, apart[i]);
        return static_cast<uint32_t>(most);
    }
};

// A mirror primary's group, read when the split asks its members.
kwRet NETWPART_LIMITS::ReadMemberAreas(MemberAreas* members) const {
    PARTITION_INFO* pi = Partition();
    if ((pi->ulFlags2 & PI2_HAS_MIRROR) == 0 || oldRedirSize_ == 0)
        return KW_OK;
    return ForEachMirrorMember(pi, [&](PARTITION_INFO* member) {
        if (members->count >= kMirrorMembers)
            return KW_OK;
        std::unique_ptr<RedirectionArea> area(new RedirectionArea(member));
        if (area == nullptr)
            return ERR_NO_MEMORY;
        kwRet rc = area->Initialise();
        if (rc == KW_OK)
            rc = area->LoadTables();
        if (rc != KW_OK)
            return rc;
        const uint32_t i = members->count++;
        members->apart[i] = int64_t{area->GetSectorCount()} - int64_t{oldRedirSize_};
        members->least[i] =
            std::min<uint64_t>(LeastAreaSectors(area.get()), RoundDown(area->GetSectorCount(), 8));
        members->area[i] = std::move(area);
        return KW_OK;
    });
}

// The new area size: the old one, or on a shrink the default for the new
// size, never below the entries in use + 1 block nor above the old size;
// then moved so that the data area stays on the segments' block grid. A
// mirror group's members move their data areas' starts alike: each area
// changes by the primary's change, so the primary's takes a size every
// member's can follow (what each holds, its volume tables clear of its old
// ones), and `extra` is what the largest exceeds the primary's by.
kwRet NETWPART_LIMITS::AreaSize(uint32_t newSize, uint32_t* area, uint32_t* extra) const {
    PARTITION_INFO* pi = Partition();
    KW_ASSERT(!((pi->ulFlags2 & PI2_PART_MIRROR) && (pi->ulFlags2 & PI2_HAS_MIRROR)));
    *extra = 0;
    if (oldRedirSize_ == 0 && mode_ == ANCHOR_START && newSize < oldSize_) {
        *area = NewAreaSize(newSize);
        return KW_OK;
    }
    uint32_t h = RoundDown(oldRedirSize_, 8);
    if (newSize < oldSize_)
        h = std::min(DefaultAreaSectors(newSize), h);
    RedirectionArea current(pi);
    MemberAreas members;
    if (oldRedirSize_ != 0) {
        kwRet rc = current.Initialise();
        if (rc == KW_OK)
            rc = current.LoadTables();
        if (rc == KW_OK)
            rc = ReadMemberAreas(&members);
        if (rc != KW_OK)
            return rc;
        h = static_cast<uint32_t>(
            std::max<uint64_t>({h, LeastAreaSectors(&current), members.Floor()}));
        h = std::min(h, RoundDown(oldRedirSize_, 8));
        *extra = members.Extra();
    }
    uint32_t unit = 0;
    if (mode_ == ANCHOR_START && h != 0 && FirstSegment(&unit)) {
        h = StartKeptArea(h, unit, &current, members);
    } else if (mode_ == ANCHOR_END && FirstSegment(&unit)) {
        const uint32_t t = trailing_ % 8;
        const uint32_t a = (newSize - t) % 8;
        if (oldRedirSize_ == 0 && a != 0)
            h = 200;
        h += a;
    }
    *area = h;
    return KW_OK;
}

// With the start kept: the data area's start moves by a whole number of
// segment blocks (`unit`), and the volume tables of the new origin share no
// sector with those of the old one nor lie on a replacement block (a
// member's neither): the area keeps a block or more of what it would give.
uint32_t NETWPART_LIMITS::StartKeptArea(uint32_t h, uint32_t unit, RedirectionArea* current,
                                        const MemberAreas& members) const {
    if (h <= oldRedirSize_)
        h += (oldRedirSize_ - h) % unit;
    else
        h += (unit - (h - oldRedirSize_) % unit) % unit;
    if (h > oldRedirSize_)
        h = oldRedirSize_;
    auto clash = [&](uint32_t v) {
        return nwNewTablesClash(current->Redirects(), current->GetSectorsPerBlock(), oldRedirSize_,
                                v) ||
               members.Clash(v);
    };
    while (h < oldRedirSize_ && clash(h))
        h = std::min(oldRedirSize_, h + std::max(8u, unit));
    return h;
}

// A signature-form partition shrunk with its start kept takes the default
// area of its new size, its data area kept on the segments' block grid.
// The area is made over the old system sectors while the segments keep
// their sectors: the volume-table zone behind it should end at or before
// the first segment. Where the default area's zone would reach it, the
// largest smaller area whose zone does not (at least kLeastNewArea sectors)
// is taken; where none fits, the default one, and the plan moves the
// segments in its zone's way behind it (the resize does that before it
// makes the area).
uint32_t NETWPART_LIMITS::NewAreaSize(uint32_t newSize) const {
    uint32_t h = DefaultAreaSectors(newSize);
    uint32_t unit = 0;
    if (h == 0 || !FirstSegment(&unit))
        return h;
    h += (unit - (h - kSignatureOrigin) % unit) % unit;
    const uint64_t first = FirstSegmentSector();
    if (uint64_t{h} + kVolumeTableZone <= first)
        return h;
    for (uint64_t c = std::min<uint64_t>(h, first - std::min<uint64_t>(first, kVolumeTableZone));
         c >= kLeastNewArea; --c)
        if (c % 8 == 0 && (c - kSignatureOrigin) % unit == 0)
            return static_cast<uint32_t>(c);
    return h;
}

// The partition sector of the first segment (in the signature form).
uint64_t NETWPART_LIMITS::FirstSegmentSector() const {
    uint64_t first = UINT64_MAX;
    uint32_t guard = 0;
    for (const NetW_Segment* s = SegmentsOf(Partition()); s != nullptr && guard++ < 8;
         s = s->nextInPartition)
        first = std::min<uint64_t>(first, uint64_t{kSignatureOrigin} + s->getStartingDiskSector());
    return first;
}

uint32_t NETWPART_LIMITS::TrailingFor(uint32_t newSize, uint32_t area) const {
    if (mode_ == ANCHOR_END)
        return newSize > oldSize_ ? trailing_ : trailing_ % 8;
    return newSize > area ? (newSize - area) % 8 : 0;
}

// A size whose plan slides a segment farther than the segment can make
// room for is taken up until no slide lacks room (511 above the maximum).
kwRet NETWPART_LIMITS::Split(uint32_t size, bool align) {
    kwRet rc = SplitOnce(size, align);
    for (uint32_t round = 0; rc == KW_OK && round < kMaxSlideRaises; ++round) {
        uint32_t lacking = 0;
        if ((rc = SlideShortfall(&lacking)) != KW_OK || lacking == 0)
            return rc;
        const uint64_t raised = uint64_t{newSize_} + (lacking + 7) / 8 * 8;
        if (raised > maximum_)
            return ERR_NO_ROOM_TO_RESIZE;
        rc = SplitOnce(AlignUp(Partition(), static_cast<uint32_t>(raised)), false);
    }
    return rc == KW_OK ? ERR_NO_ROOM_TO_RESIZE : rc;
}

// A segment whose start moves within its own sectors (its run overlaps the
// old one) takes what it gives up at one end into its own free blocks: it
// cannot slide farther than it has free sectors. The sectors the worst
// slide of the plan lacks, 0 when every one fits.
kwRet NETWPART_LIMITS::SlideShortfall(uint32_t* lacking) const {
    *lacking = 0;
    const int64_t shift = OriginMove();
    for (const NETWSI_LIMITS* s : segments_) {
        if (s == nullptr || s->disposition != NETWSI_LIMITS::IN_PLACE_START)
            continue;
        const int64_t from = int64_t{s->oldStart} + shift;
        const uint64_t slide = static_cast<uint64_t>(std::abs(from - int64_t{s->newStart}));
        uint32_t free = 0;
        if (kwRet rc = GetSegmentFreeSectors(s->segment, &free); rc != KW_OK)
            return rc;
        if (slide > free && free < kSlideRoomBlocks * s->segment->GetSectorsPerBlock())
            *lacking = std::max(
                *lacking, static_cast<uint32_t>(std::min<uint64_t>(slide - free, UINT32_MAX)));
    }
    return KW_OK;
}

kwRet NETWPART_LIMITS::SplitOnce(uint32_t size, bool align) {
    if (Partition() == nullptr)
        return ERR_BAD_ARGUMENT;
    PARTITION_LIMITS::SetSize(size, align);
    uint32_t h = 0;
    if (kwRet rc = AreaSize(newSize_, &h, &extra_); rc != KW_OK)
        return rc;
    const uint32_t area = h != 0 ? h : kSignatureOrigin;
    const uint32_t trailing = TrailingFor(newSize_, area);
    if (uint64_t{area} + trailing + extra_ > newSize_)
        return ERR_NW_PART_LIMITS;
    uint32_t blocks = (newSize_ - trailing - area - extra_) / 8;
    redirSize_ = h;
    // With the start kept the segments keep their partition sectors while
    // the origin moves with the area: the data area's end comes nearer (and
    // the segments must be planned) as soon as it ends before the old one's
    // in those sectors, though it may hold more sectors than before.
    const int64_t oldEnd = int64_t{oldLdaSize_} + (mode_ == ANCHOR_END ? 0 : OriginMove());
    if (int64_t{blocks} * 8 < oldEnd || (mode_ != ANCHOR_END && nwSegmentInNewZone(this))) {
        if (kwRet rc = RaiseForSegments(&blocks, area); rc != KW_OK)
            return rc;
        ldaSize_ = blocks * 8;
        return PlanSegments(area);
    }
    ldaSize_ = blocks * 8;
    DeleteSegmentLimits(); // the plan of a size asked before does not hold
    return KW_OK;
}

// The segments' plan for the new data area; a plan that needs more of it
// takes the size up by what it misses, on the cylinder grid (511 above the
// maximum size).
kwRet NETWPART_LIMITS::PlanSegments(uint32_t area) {
    const uint32_t planned = ldaSize_;
    OpenPartitionVolume volume(Partition());
    kwRet rc = volume.Result();
    if (rc == KW_OK)
        rc = volume->PlanSegmentSizes(this, 0);
    if (rc != KW_OK || ldaSize_ <= planned)
        return rc;
    const uint64_t raised = uint64_t{newSize_} + (ldaSize_ - planned);
    if (raised > maximum_)
        return ERR_NO_ROOM_TO_RESIZE;
    const uint32_t size = std::min(maximum_, AlignUp(Partition(), static_cast<uint32_t>(raised)));
    if (uint64_t{area} + TrailingFor(size, area) + extra_ + ldaSize_ > size)
        return ERR_NO_ROOM_TO_RESIZE;
    StoreSize(size);
    return KW_OK;
}

// A shrink the segments cannot follow takes the size up by what they need
// more, on the cylinder grid; 511 above the maximum size.
kwRet NETWPART_LIMITS::RaiseForSegments(uint32_t* ldaBlocks, uint32_t area) {
    uint32_t needed = 0;
    if (kwRet rc = nwNeededLdaSectors(Partition(), &needed); rc != KW_OK)
        return rc;
    const uint32_t neededBlocks = (needed + 7) / 8;
    if (neededBlocks <= *ldaBlocks)
        return KW_OK;
    const uint64_t raised = uint64_t{newSize_} + uint64_t{neededBlocks - *ldaBlocks} * 8;
    if (raised > maximum_)
        return ERR_NO_ROOM_TO_RESIZE;
    const uint32_t size = std::min(maximum_, AlignUp(Partition(), static_cast<uint32_t>(raised)));
    StoreSize(size);
    const uint32_t trailing = TrailingFor(size, area);
    *ldaBlocks = (size - trailing - area - extra_) / 8;
    return KW_OK;
}

void NETWPART_LIMITS::SetRedirectionSize(uint32_t sectors) {
    const bool dropInPlace = sectors == 0 && oldRedirSize_ != 0 && redirSize_ > kSignatureOrigin &&
                             Partition() != nullptr && GetNewStart() == Partition()->ulStartSect;
    if (dropInPlace) {
        const uint32_t gain = redirSize_ - kSignatureOrigin;
        ldaSize_ += gain;
        for (NETWSI_LIMITS* s : segments_)
            if (s != nullptr)
                s->newStart += gain;
    }
    redirSize_ = sectors;
}

void NETWPART_LIMITS::TakeSplit(const NETWPART_LIMITS& primary) {
    ldaSize_ = primary.ldaSize_;
    redirSize_ = primary.redirSize_;
}

kwRet NETWPART_LIMITS::FollowGroup(const NETWPART_LIMITS& primary) {
    following_ = true;
    if (kwRet rc = nwAnchorLike(this, primary.GetMode()); rc != KW_OK)
        return rc;
    const uint32_t size = primary.GetSize();
    if (size > maximum_)
        return ERR_NO_ROOM_TO_RESIZE;
    StoreSize(size);
    const int64_t move = int64_t{primary.GetNewStart()} - primary.Partition()->ulStartSect;
    if (int64_t{newStart_} - Partition()->ulStartSect != move)
        return ERR_NO_ROOM_TO_RESIZE;
    ldaSize_ = primary.ldaSize_;
    redirSize_ = primary.redirSize_;
    if (primary.redirSize_ != 0 && oldRedirSize_ != 0) {
        const int64_t h = int64_t{primary.redirSize_} + oldRedirSize_ - primary.oldRedirSize_;
        if (h <= 0 || h > UINT32_MAX)
            return ERR_NO_ROOM_TO_RESIZE;
        redirSize_ = static_cast<uint32_t>(h);
    }
    result_ = KW_OK;
    return KW_OK;
}

kwRet NETWPART_LIMITS::Validate() const {
    const PARTITION_INFO* pi = Partition();
    if (pi == nullptr || uint64_t{redirSize_} + ldaSize_ > newSize_)
        return ERR_NW_PART_LIMITS;
    const DISK_RECORD* disk = pi->disk;
    const uint64_t diskSectors =
        disk != nullptr ? uint64_t{disk->cylinders} * disk->CylinderSize() : 0;
    if (diskSectors != 0 && uint64_t{newStart_} + newSize_ > diskSectors)
        return ERR_NW_PART_LIMITS;
    const uint64_t ldaEnd =
        mode_ == ANCHOR_END ? uint64_t{oldLdaSize_} + trailing_ : uint64_t{ldaSize_};
    // With the start kept, plans count from the origin behind the new area;
    // a neighbour without a plan keeps its sectors, so its start in that
    // numbering moves by the change of the area's size.
    const int64_t originMove = mode_ == ANCHOR_END ? 0 : OriginMove();
    auto kept = [originMove](uint64_t oldStart) {
        return uint64_t(std::max<int64_t>(0, int64_t(oldStart) + originMove));
    };
    for (int32_t i = 0; i < NW_MAX_VOL_SEGMENTS; ++i) {
        const NETWSI_LIMITS* s = segments_[i];
        if (s == nullptr)
            continue;
        const NetW_Segment* seg = s->segment;
        // A plan names a segment of this partition at its own entry index.
        if (seg->GetPartition() != pi || seg->EntryIndex() != i)
            return ERR_NW_SEGMENT_LIMITS;
        uint64_t before = kVolumeTableZone;
        if (i > 0 && segments_[i - 1] != nullptr)
            before = uint64_t{segments_[i - 1]->newStart} + segments_[i - 1]->newSize;
        else if (seg->previousInPartition != nullptr)
            before = kept(seg->previousInPartition->getStartingDiskSector()) +
                     seg->previousInPartition->getSectorsInSegment();
        uint64_t next = ldaEnd;
        if (i + 1 < NW_MAX_VOL_SEGMENTS && segments_[i + 1] != nullptr)
            next = segments_[i + 1]->newStart;
        else if (seg->nextInPartition != nullptr)
            next = kept(seg->nextInPartition->getStartingDiskSector());
        const uint64_t end = uint64_t{s->newStart} + s->newSize;
        if (s->newStart < before || next <= s->newStart || next < end)
            return ERR_NW_SEGMENT_LIMITS;
    }
    return KW_OK;
}

kwRet nwAnchorLike(NETWPART_LIMITS* limits, uint32_t mode) {
    if (mode != PARTITION_LIMITS::ANCHOR_END) {
        limits->AnchorStart();
        return KW_OK;
    }
    // The start moves within the free run before the partition.
    EN_MOVE_INFO room;
    if (kwRet rc = enGetMoveInfo(limits->Partition(), &room); rc != KW_OK)
        return rc;
    limits->SetMoveLimits(room.left, room.right);
    limits->AnchorEnd();
    return KW_OK;
}

kwRet nwNeededLdaSectors(PARTITION_INFO* pi, uint32_t* sectors) {
    uint64_t position = kVolumeTableZone;
    for (NetW_Segment* s = SegmentsOf(pi); s != nullptr; s = s->nextInPartition) {
        uint32_t least = 0;
        if (kwRet rc = GetSegmentMinimumSize(s, &least); rc != KW_OK)
            return rc;
        const uint32_t unit = std::max(1u, s->GetSectorsPerBlock());
        const uint64_t start = s->getStartingDiskSector();
        // The lowest start from here on that keeps the segment's block grid.
        const uint64_t shift = start >= position ? (start - position) % unit
                                                 : (unit - (position - start) % unit) % unit;
        position += shift + (uint64_t{least} + unit - 1) / unit * unit;
    }
    *sectors = static_cast<uint32_t>(std::min<uint64_t>(position, UINT32_MAX));
    return KW_OK;
}

kwRet nwGetResizeLimits(PARTITION_INFO* pi, PARTITION_LIMITS** out) {
    *out = nullptr;
    OpenPartitionVolume volume(pi);
    if (volume.Result() != KW_OK)
        return volume.Result();
    auto* limits = new NETWPART_LIMITS;
    if (limits == nullptr)
        return ERR_NO_MEMORY;
    if (kwRet rc = limits->Init(volume.Get()); rc != KW_OK) {
        delete limits;
        return rc;
    }
    *out = limits;
    return KW_OK;
}

kwRet nwMembersSetUp(PARTITION_INFO* pi) {
    // Members are secondaries; a group whose headers name each other as
    // primaries is walked one level deep.
    static int depth = 0;
    if (pi == nullptr || (pi->ulFlags2 & PI2_HAS_MIRROR) == 0 || depth > 0)
        return KW_OK;
    ++depth;
    kwRet rc = ForEachMirrorMember(pi, [](PARTITION_INFO* member) {
        PARTITION_LIMITS* limits = nullptr;
        kwRet code = nwGetResizeLimits(member, &limits);
        delete limits;
        return code;
    });
    --depth;
    return rc;
}

kwRet nwCheckGroupChange(PARTITION_INFO* pi) {
    if (kwRet rc = nwCheckMemberChange(pi); rc != KW_OK)
        return rc;
    if (pi == nullptr || (pi->ulFlags2 & PI2_HAS_MIRROR) == 0 || FollowingPrimary::Active())
        return KW_OK;
    kwRet rc =
        ForEachMirrorMember(pi, [](PARTITION_INFO* member) { return nwCheckWritable(member); });
    return rc != KW_OK ? rc : nwMembersSetUp(pi);
}

} // namespace kw::netware
