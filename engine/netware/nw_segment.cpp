/*
 * Keeps the segment entries of NetWare volume tables in memory and uses them for several jobs: it
 * reads them from a partition's table sector, links each segment into a per-partition list and a
 * per-volume chain ordered by segment position, scores rival entries to choose one per position,
 * catches up entries left one sync value behind, and works out free and minimum sizes from the
 * volume's FAT. Each NetW_Segment holds its own copy of its table entry and sits in two doubly
 * linked lists. The partition list's head is kept in the partition record's si field, and every
 * function that may change the head writes it back there. CreateSegmentList fills the partition
 * lists that CollectVolumeSegments later searches. Free and minimum sizes are cached per segment
 * and are recomputed only while usageStale is set.
 */
#include "engine/netware/nw_segment.h"

#include "engine/core/dbgmgr.h"
#include "engine/core/statemap.h"
#include "engine/disk/kwlib.h"
#include "engine/netware/nw_check.h"
#include "engine/netware/nw_fat.h"
#include "engine/netware/nw_io.h"
#include "engine/netware/nw_redio.h"
#include "engine/netware/nw_volmgr.h"
#include "engine/netware/nw_volume.h"
#include "engine/netware/nw_vtable.h"
#include "kwbytes.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

using kwbytes::LoadLe32;
using kwbytes::StoreLe32;

namespace kw::netware {

namespace {

// The address text returned for every partition, compared against the volume's disk address when
// segments are matched to volumes.
constexpr const char* kLocalAddress = "000.000.000.000";
// Accepted block shifts run from 3 to 7, so a block holds 8 to 128 sectors (GetSectorsPerBlock is
// 1 << shift).
constexpr uint32_t kMaxShift = 7;
constexpr uint32_t kMinShift = 3;
// The upper bound CheckSegmentEntry puts on an entry's segment-count byte and on its position.
constexpr uint32_t kMaxSegmentsField = 32;

// A segment belongs to a volume only when the name in its entry and its partition's disk address
// both match the volume's exactly, case included.
bool SameIdentity(const NetW_Segment* s, const NWVolume* v) {
    char name[kMaxNameLength + 1];
    GetSegmentVolumeName(s, name);
    return std::strcmp(name, v->Name()) == 0 &&
           std::strcmp(DiskAddressOf(s->GetPartition()), v->DiskAddress()) == 0;
}

// The neighbour tests of a scored pair: +1 for the same partition type,
// -1 when the blocks do not continue or the two overlap in one partition.
int32_t PairScore(const NetW_Segment* before, const NetW_Segment* after) {
    // The continuity test applies only to consecutive positions: if before starts at block 0 with
    // 100 blocks, after must start at block 100.
    if (before->getMySegmentPosition() + 1 == after->getMySegmentPosition() &&
        uint64_t{before->getFirstBlockInSegment()} + before->getBlocksInSegment() !=
            after->getFirstBlockInSegment())
        return -1;
    const PARTITION_INFO* a = before->GetPartition();
    const PARTITION_INFO* b = after->GetPartition();
    // The overlap test applies only within one partition and only when before has the lower table
    // index: with before at sector 1000 and 500 sectors, an after starting at sector 1200 fails.
    if (a->ulSerial == b->ulSerial && before->EntryIndex() < after->EntryIndex() &&
        after->getStartingDiskSector() <
            uint64_t{before->getStartingDiskSector()} + before->getSectorsInSegment())
        return -1;
    // When both neighbour tests pass, a matching partition type scores 1 and any other type scores
    // 0.
    return a->ucPartType == b->ucPartType ? 1 : 0;
}

} // namespace

const char* DiskAddressOf(const PARTITION_INFO*) {
    // The engine's disks are all local: their address text is the local one.
    return kLocalAddress;
}

// The entry is copied, so later changes to the table buffer do not reach the segment; the minimum
// size starts as the whole segment until usage is computed.
NetW_Segment::NetW_Segment(PARTITION_INFO* pi, const uint8_t* entry, int32_t entryIndex)
    : pi_(pi), entryIndex_(entryIndex) {
    std::memcpy(entry_, entry, kSegmentEntryBytes);
    minimumSectors = Field(SE_SECTORS);
}

NetW_Segment::~NetW_Segment() {
    if (volume_ != nullptr) {
        // Kept in a local because RemoveVolumeSegment clears the segment's volume pointer, and
        // ForgetSegment still needs it afterwards.
        NWVolume* volume = volume_;
        RemoveVolumeSegment(this, volume->Chain(), false);
        volume->ForgetSegment(this);
    }
    // Skipped when DeleteSegmentList has already cleared the partition; otherwise the possibly
    // changed head is written back to si.
    if (pi_ != nullptr && pi_->si != nullptr) {
        auto* head = static_cast<NetW_Segment*>(pi_->si);
        RemovePartitionSegment(this, &head);
        pi_->si = head;
    }
}

// Entry fields are 32-bit little-endian values at a byte offset in the copied entry.
uint32_t NetW_Segment::Field(size_t at) const {
    return LoadLe32(entry_ + at);
}

void NetW_Segment::SetField(size_t at, uint32_t value) {
    StoreLe32(entry_ + at, value);
}

// The stored start is relative to the partition's ulLDABeginSector: a stored 64 with a beginning
// of 2048 gives 2112.
uint32_t NetW_Segment::GetStartSector() const {
    return getStartingDiskSector() + pi_->ulLDABeginSector;
}

void NetW_Segment::SetStartSector(uint32_t sector) {
    // This is the inverse of GetStartSector; a sector at or below the partition's beginning is
    // stored as 0 instead of wrapping.
    SetField(SE_START, sector > pi_->ulLDABeginSector ? sector - pi_->ulLDABeginSector : 0);
}

void NetW_Segment::SetSectorCount(uint32_t count) {
    SetField(SE_SECTORS, count);
    // A new size makes the cached free and minimum values old, so the next query recomputes them.
    usageStale = true;
}

uint32_t NetW_Segment::GetSectorsPerBlock() const {
    // The shift is capped at 31 so that the shift of an unchecked entry stays within 32 bits.
    return 1u << std::min<uint32_t>(getBlockShift(), 31);
}

uint32_t NetW_Segment::getBlocksInSegment() const {
    // Sectors that do not fill a whole block are left out: with shift 3, both 1000 and 1003
    // sectors give 125 blocks.
    return getBlockShift() > 31 ? 0 : getSectorsInSegment() >> getBlockShift();
}

int64_t NetW_Segment::getLastBlockInSegment() const {
    // The result is signed, so a segment with no blocks that starts at block 0 gives -1, and loops
    // up to last run zero times.
    return int64_t{getFirstBlockInSegment()} + getBlocksInSegment() - 1;
}

// Both the end and the start must fall inside NumSects; the sums are computed in 64 bits so they
// cannot wrap.
bool NetW_Segment::LiesInPartition() const {
    return uint64_t{GetStartSector()} + getSectorsInSegment() <= pi_->NumSects &&
           getStartingDiskSector() + uint64_t{pi_->ulLDABeginSector} < pi_->NumSects;
}

// Only the pointer is swapped, with no list change; the old partition is returned to the caller.
PARTITION_INFO* NetW_Segment::SetPartition(PARTITION_INFO* pi) {
    PARTITION_INFO* old = pi_;
    pi_ = pi;
    return old;
}

// Map bits are sectors counted from the segment's start. Until every segment is loaded, the whole
// segment is marked used; after that, each block with a nonzero FAT link is marked, so with 8
// sectors per block, used block 3 sets bits 24 to 31, clipped to the map's size.
kwRet NetW_Segment::MarkUsed(STATE_MAP* map, uint32_t /*flags*/) {
    NWVolume* volume = nullptr;
    kwRet rc = nwOpenVolume(&volume, this, pi_->ulSerial, false);
    if (rc != KW_OK)
        return rc;
    const uint32_t spb = GetSectorsPerBlock();
    const uint32_t bits = map->GetBitCount();
    if (!volume->AllSegmentsLoaded()) {
        map->SetRange(0, std::min(getSectorsInSegment(), bits));
    } else {
        NWFat* fat = nullptr;
        if ((rc = volume->GetFat(&fat)) == KW_OK) {
            for (uint32_t i = 0; i < getBlocksInSegment(); ++i) {
                uint64_t at = uint64_t{i} * spb;
                if (fat->Link(getFirstBlockInSegment() + i) != 0 && at < bits)
                    map->SetRange(static_cast<uint32_t>(at),
                                  static_cast<uint32_t>(std::min<uint64_t>(spb, bits - at)));
            }
            volume->ReleaseFat(&fat);
        }
    }
    kwRet released = nwReleaseVolume(&volume);
    // An earlier failure takes precedence over the result of releasing the volume.
    return rc != KW_OK ? rc : released;
}

// The list must start empty. Entries are read from the partition's volume table sector and
// appended in table order, which is not necessarily start-sector order.
kwRet CreateSegmentList(PARTITION_INFO* pi, NetW_Segment** head) {
    if (*head != nullptr)
        return ERR_BAD_ARGUMENT;
    nwRedirectionMayHaveChanged(); // a disk (re)opened: its records are new
    PartHandle handle;
    kwRet rc = handle.Open(pi);
    if (rc != KW_OK)
        return rc;
    uint8_t table[kSectorBytes];
    if ((rc = nwReadPartitionVolumeTable(pi, handle, table)) != KW_OK)
        return rc;
    // A sector holds 8 entries: a table that names more is refused whole.
    const uint32_t count = LoadLe32(table + VT_ENTRY_COUNT);
    if (count > kMaxTableEntries)
        return ERR_NW_SEGMENT_COUNT;
    NetW_Segment* tail = nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        // Entries lie back to back from VT_ENTRIES, and each segment's index is its slot in the
        // table.
        auto* s = new NetW_Segment(pi, table + VT_ENTRIES + i * kSegmentEntryBytes, int32_t(i));
        if (s == nullptr) {
            DeleteSegmentList(head);
            return ERR_NO_MEMORY;
        }
        s->previousInPartition = tail;
        (tail != nullptr ? tail->nextInPartition : *head) = s;
        tail = s;
    }
    return KW_OK;
}

// The redirection cache is dropped first, and segments are then taken off from the head one at a
// time.
void DeleteSegmentList(NetW_Segment** head) {
    nwDropRedirectionCache();
    while (*head != nullptr) {
        NetW_Segment* s = *head;
        *head = s->nextInPartition;
        s->nextInPartition = s->previousInPartition = nullptr;
        // The new head's back link is cleared, so the remaining list stays consistent while the
        // loop runs.
        if (*head != nullptr)
            (*head)->previousInPartition = nullptr;
        // The record no longer lists it: its destructor leaves the list alone.
        PARTITION_INFO* pi = s->SetPartition(nullptr);
        // A segment still chained in a volume is unlinked from that chain by its destructor.
        delete s;
        (void)pi;
    }
}

// Only the partition pointers change; stored starts stay relative to the old beginning.
void SetSegmentListPartition(NetW_Segment* head, PARTITION_INFO* pi) {
    for (NetW_Segment* s = head; s != nullptr; s = s->nextInPartition)
        s->SetPartition(pi);
}

// A linear search by table slot that returns null when no segment has that index.
NetW_Segment* FindSegmentByIndex(NetW_Segment* head, int32_t index) {
    for (NetW_Segment* s = head; s != nullptr; s = s->nextInPartition)
        if (s->EntryIndex() == index)
            return s;
    return nullptr;
}

uint32_t CountSegments(const NetW_Segment* head) {
    uint32_t n = 0;
    for (; head != nullptr; head = head->nextInPartition)
        ++n;
    return n;
}

// The index must be a valid table slot. The list is kept sorted by starting sector, and a segment
// with an equal start goes after the existing ones.
kwRet InsertPartitionSegment(NetW_Segment* segment, NetW_Segment** head) {
    if (segment->EntryIndex() < 0 || segment->EntryIndex() >= int32_t(kMaxTableEntries))
        return ERR_NW_SEGMENT_COUNT;
    segment->nextInPartition = segment->previousInPartition = nullptr;
    if (*head == nullptr) {
        *head = segment;
        return KW_OK;
    }
    NetW_Segment* at = *head;
    NetW_Segment* last = nullptr;
    while (at != nullptr && at->getStartingDiskSector() <= segment->getStartingDiskSector()) {
        last = at;
        at = at->nextInPartition;
    }
    // A segment appended at the tail is not checked against the last segment for overlap.
    if (at == nullptr) {
        last->nextInPartition = segment;
        segment->previousInPartition = last;
        return KW_OK;
    }
    // The overlap test runs against the following segment only: a new segment at sector 100 with
    // 50 sectors is refused when the next one starts at 140, and it is left unlinked.
    if (at->getStartingDiskSector() <
        uint64_t{segment->getStartingDiskSector()} + segment->getSectorsInSegment())
        return ERR_NW_SEGMENT_START;
    segment->nextInPartition = at;
    segment->previousInPartition = at->previousInPartition;
    (at->previousInPartition != nullptr ? at->previousInPartition->nextInPartition : *head) =
        segment;
    at->previousInPartition = segment;
    return KW_OK;
}

// Nothing happens unless the segment is found in this list, so a segment that belongs to another
// list cannot rewrite this head.
void RemovePartitionSegment(NetW_Segment* segment, NetW_Segment** head) {
    bool listed = false;
    for (NetW_Segment* s = *head; s != nullptr && !listed; s = s->nextInPartition)
        listed = s == segment;
    if (!listed)
        return;
    if (segment->previousInPartition != nullptr)
        segment->previousInPartition->nextInPartition = segment->nextInPartition;
    else
        *head = segment->nextInPartition;
    if (segment->nextInPartition != nullptr)
        segment->nextInPartition->previousInPartition = segment->previousInPartition;
    segment->nextInPartition = segment->previousInPartition = nullptr;
}

// A score of -1 rejects the segment; otherwise a higher score is a better fit. In a home-partition
// entry whose fields all match, with both neighbour pairs scoring 1, the total is 10 + 1 + 1 + 4 +
// 2 = 18.
int32_t ScoreSegmentFit(const NetW_Segment* s, const NetW_Segment* previous,
                        const NetW_Segment* next, const NWVolume* v) {
    // A segment that reaches outside its partition belongs to nothing.
    if (!s->LiesInPartition())
        return -1;
    int32_t score = 0;
    // Each neighbour pair that exists is tested, a missing neighbour adds nothing, and any failing
    // pair rejects the segment.
    for (auto [before, after] : {std::pair{previous, s}, std::pair{s, next}}) {
        if (before == nullptr || after == nullptr)
            continue;
        int32_t pair = PairScore(before, after);
        if (pair < 0)
            return -1;
        score += pair;
    }
    if (s->Field(SE_SYNC) == v->SyncValue())
        ++score;
    if (s->Byte(SE_SEGMENT_COUNT) == v->SegmentCount())
        ++score;
    // These are hard limits: the position must be below the volume's count and the volume size
    // must match. With 1000 volume blocks, first block 900 with 101 blocks passes (1001) and 102
    // blocks fails.
    if (s->getMySegmentPosition() >= v->SegmentCount() ||
        s->Field(SE_VOLUME_BLOCKS) != v->BlocksInVolume() ||
        uint64_t{s->getFirstBlockInSegment()} + s->getBlocksInSegment() >
            v->BlocksInVolume() + 1ull)
        return -1;
    score += s->Field(SE_FAT) == v->FirstFatBlock();
    score += s->Field(SE_MIRROR_FAT) == v->FirstMirrorFatBlock();
    score += s->Field(SE_DIRECTORY) == v->FirstDirBlock();
    score += s->Field(SE_MIRROR_DIRECTORY) == v->FirstMirrorDirBlock();
    if (s->GetPartition()->ulSerial == v->PartitionId())
        score += 10;
    // A mirror partition's entry loses a point once mirrorChecked is set, so at an otherwise equal
    // score it loses to the other copy.
    if ((s->GetPartition()->ulFlags2 & PI2_PART_MIRROR) && v->mirrorChecked)
        score -= 1;
    return score;
}

// With detach false, the caller is left to call ForgetSegment; the chain head moves on if this
// segment was the head.
void RemoveVolumeSegment(NetW_Segment* segment, NetW_Segment** chain, bool detach) {
    if (*chain == segment)
        *chain = segment->nextInVolume;
    if (segment->previousInVolume != nullptr)
        segment->previousInVolume->nextInVolume = segment->nextInVolume;
    if (segment->nextInVolume != nullptr)
        segment->nextInVolume->previousInVolume = segment->previousInVolume;
    segment->nextInVolume = segment->previousInVolume = nullptr;
    NWVolume* volume = segment->Volume();
    segment->SetVolume(nullptr);
    if (detach && volume != nullptr)
        volume->ForgetSegment(segment);
}

// The head is removed until the chain is empty, and each segment removed is also forgotten by its
// volume.
void DetachVolumeSegments(NetW_Segment** chain) {
    while (*chain != nullptr)
        RemoveVolumeSegment(*chain, chain, true);
}

namespace {

// at must already be in the chain; when at was the head, segment becomes the new head.
void LinkBefore(NetW_Segment* segment, NetW_Segment* at, NetW_Segment** chain) {
    segment->nextInVolume = at;
    segment->previousInVolume = at->previousInVolume;
    (at->previousInVolume != nullptr ? at->previousInVolume->nextInVolume : *chain) = segment;
    at->previousInVolume = segment;
}

// countIt is false when a segment replaces a rival, so the volume does not count the same position
// twice.
void Attach(NetW_Segment* segment, bool countIt, NWVolume* volume) {
    segment->SetVolume(volume);
    if (countIt)
        volume->CountSegment();
}

} // namespace

// The chain is sorted by segment position with at most one segment per position. A newcomer is
// scored against the neighbours it would sit between and is dropped silently when its score is
// negative.
void InsertVolumeSegment(NetW_Segment** chain, NetW_Segment* s, bool countIt, NWVolume* v) {
    if (s->Volume() != nullptr)
        return; // already in a chain
    if (*chain == nullptr) {
        if (ScoreSegmentFit(s, nullptr, nullptr, v) >= 0) {
            *chain = s;
            Attach(s, countIt, v);
        }
        return;
    }
    NetW_Segment* at = *chain;
    for (; at != nullptr; at = at->nextInVolume) {
        // Rivals are scored against the same neighbours, and the newcomer must score strictly
        // higher, so on a tie the segment inserted first stays.
        if (at->getMySegmentPosition() == s->getMySegmentPosition()) {
            int32_t present = ScoreSegmentFit(at, at->previousInVolume, at->nextInVolume, v);
            int32_t newcomer = ScoreSegmentFit(s, at->previousInVolume, at->nextInVolume, v);
            if (newcomer <= present)
                return;
            // The rival is removed without being forgotten, and the recursive insert does not
            // count again, because the position is already counted.
            RemoveVolumeSegment(at, chain, false);
            InsertVolumeSegment(chain, s, false, v);
            return;
        }
        if (at->getMySegmentPosition() > s->getMySegmentPosition()) {
            if (ScoreSegmentFit(s, at->previousInVolume, at, v) >= 0) {
                LinkBefore(s, at, chain);
                Attach(s, countIt, v);
            }
            return;
        }
        // The loop stops on the tail, so at still points at the last segment for the append below.
        if (at->nextInVolume == nullptr)
            break;
    }
    // Reached only when every position already in the chain is smaller than the new one.
    if (ScoreSegmentFit(s, at, nullptr, v) >= 0) {
        at->nextInVolume = s;
        s->previousInVolume = at;
        Attach(s, countIt, v);
    }
}

namespace {

// Calls fn(segment) for each segment of the volume's name and disk on every
// NetWare partition.
template <class Fn> void ForEachNamedSegment(DISK_RECORD* first, const NWVolume* v, Fn fn) {
    for (DISK_RECORD* d = first; d != nullptr; d = d->next)
        for (PARTITION_INFO* pi = d->firstPi; pi != nullptr; pi = pi->next)
            if (pi->ucFsKind == FS_KIND_NETWARE)
                for (NetW_Segment* s = SegmentsOf(pi); s != nullptr; s = s->nextInPartition)
                    if (SameIdentity(s, v))
                        fn(s);
}

// Where the segments of the newest entries put each position: its blocks
// from the entries of sync value `newest` or, where none holds it, from
// those one behind; false when a position is held by no such entry, by two
// of one sync value with different sizes, or the blocks do not add up to the
// volume's.
bool PlaceNewest(DISK_RECORD* first, const NWVolume* v, const NetW_Segment* model,
                 uint32_t firsts[kMaxVolumeSegments], uint8_t held[kMaxVolumeSegments]) {
    const uint32_t newest = model->Field(SE_SYNC);
    const uint32_t count = model->Byte(SE_SEGMENT_COUNT);
    uint32_t blocks[kMaxVolumeSegments] = {};
    bool clear = count != 0 && count <= kMaxVolumeSegments;
    ForEachNamedSegment(first, v, [&](NetW_Segment* s) {
        const uint32_t p = s->getMySegmentPosition();
        const uint32_t sync = s->Field(SE_SYNC);
        // For newest 7, sync 7 ranks 2, sync 6 ranks 1, and any other value ranks 0 and is
        // ignored.
        const uint8_t rank = sync == newest ? 2 : sync == newest - 1 ? 1 : 0;
        // Once clear is false, every later entry is ignored; an entry ranked below what its
        // position already holds is also skipped.
        if (!clear || p >= count || rank == 0 || rank < held[p])
            return;
        // A higher rank replaces the held entry outright; an equal rank must have the same block
        // count, so a second newest entry with 120 blocks against 100 fails the placement.
        clear = rank > held[p] || blocks[p] == s->getBlocksInSegment();
        held[p] = rank;
        blocks[p] = s->getBlocksInSegment();
    });
    uint64_t total = 0;
    // First blocks are running sums: sizes 100, 200 and 50 give firsts 0, 100 and 300, and the
    // total of 350 must equal the model's volume size.
    for (uint32_t p = 0; clear && p < count; ++p) {
        clear = held[p] != 0;
        firsts[p] = uint32_t(total);
        total += blocks[p];
    }
    return clear && total == model->Field(SE_VOLUME_BLOCKS);
}

// A write of a volume's entries raises their sync value by one and goes to
// one partition after another, the one whose segment changed place first
// (NWVolume::WriteSegmentEntries), each flushed. A cut between two leaves
// the later partitions' entries one behind while every block the newer ones
// name is on the disk. Such an entry, at a position no newer entry holds,
// takes the newer entries' values in memory (its own start and size stay,
// its first block follows the blocks before it) when that places every
// position as the newer entries do: the volume reads as the write left it,
// and its next write puts the entries on the disk. Nothing else changes.
void CatchUpLaggingEntries(DISK_RECORD* first, NWVolume* v) {
    // The model is the entry with the highest sync value; on equal values, the one found first is
    // kept.
    const NetW_Segment* model = nullptr;
    ForEachNamedSegment(first, v, [&](NetW_Segment* s) {
        if (model == nullptr || s->Field(SE_SYNC) > model->Field(SE_SYNC))
            model = s;
    });
    uint32_t firsts[kMaxVolumeSegments] = {};
    uint8_t held[kMaxVolumeSegments] = {};
    // The block shift must match the volume's, because firsts count blocks of that size.
    if (model == nullptr || model->getBlockShift() != v->BlockShift() ||
        !PlaceNewest(first, v, model, firsts, held))
        return;
    const uint32_t newest = model->Field(SE_SYNC);
    bool agree = true;
    bool behind = false;
    // An entry one behind at a position only such entries hold.
    auto lags = [&](const NetW_Segment* s) {
        const uint32_t p = s->getMySegmentPosition();
        return s->Field(SE_SYNC) == newest - 1 && p < kMaxVolumeSegments && held[p] == 1;
    };
    // Every newest entry must already start where the running sums place it, and at least one
    // lagging entry must exist before anything changes.
    ForEachNamedSegment(first, v, [&](NetW_Segment* s) {
        const uint32_t p = s->getMySegmentPosition();
        if (s->Field(SE_SYNC) == newest)
            agree = agree && p < kMaxVolumeSegments && s->getFirstBlockInSegment() == firsts[p];
        behind = behind || lags(s);
    });
    if (!agree || !behind)
        return;
    ForEachNamedSegment(first, v, [&](NetW_Segment* s) {
        const uint32_t p = s->getMySegmentPosition();
        if (!lags(s))
            return;
        // SE_START and SE_SECTORS are not in the list, so the lagging segment keeps its place on
        // the disk.
        for (size_t at :
             {SE_SYNC, SE_VOLUME_BLOCKS, SE_FAT, SE_MIRROR_FAT, SE_DIRECTORY, SE_MIRROR_DIRECTORY})
            s->SetField(at, model->Field(at));
        s->SetByte(SE_SEGMENT_COUNT, model->Byte(SE_SEGMENT_COUNT));
        s->SetField(SE_FIRST_BLOCK, firsts[p]);
        DbgPrintf("Segment %u of a volume takes the values of its newer entries\r\n", p);
    });
    // The volume takes the model's values only when its own sync value differs.
    if (v->SyncValue() != newest)
        v->TakeEntryValues(model);
}

} // namespace

// The chain must start empty. Lagging entries are caught up first, so they are scored with their
// newer values.
kwRet CollectVolumeSegments(NWVolume* volume, NetW_Segment** chain) {
    if (*chain != nullptr)
        return ERR_BAD_ARGUMENT;
    DISK_RECORD* first = nullptr;
    kwRet rc = kwGetDiskList(&first);
    if (rc != KW_OK)
        return rc;
    CatchUpLaggingEntries(first, volume);
    PARTITION_INFO* home = nullptr;
    for (DISK_RECORD* d = first; d != nullptr && home == nullptr; d = d->next)
        for (PARTITION_INFO* pi = d->firstPi; pi != nullptr && home == nullptr; pi = pi->next)
            if (pi->ucFsKind == FS_KIND_NETWARE && pi->ulSerial == volume->PartitionId() &&
                std::strcmp(DiskAddressOf(pi), volume->DiskAddress()) == 0)
                home = pi;
    if (home == nullptr)
        return ERR_NW_PRIMARY_NOT_FOUND;
    // The home partition's segments go in first, and since a tie keeps the earlier segment, they
    // win ties with copies found elsewhere.
    for (NetW_Segment* s = SegmentsOf(home); s != nullptr; s = s->nextInPartition)
        if (SameIdentity(s, volume))
            InsertVolumeSegment(chain, s, true, volume);
    for (DISK_RECORD* d = first; d != nullptr; d = d->next)
        for (PARTITION_INFO* pi = d->firstPi; pi != nullptr; pi = pi->next)
            if (pi->ucFsKind == FS_KIND_NETWARE && pi != home)
                for (NetW_Segment* s = SegmentsOf(pi); s != nullptr; s = s->nextInPartition)
                    if (SameIdentity(s, volume))
                        InsertVolumeSegment(chain, s, true, volume);
    return KW_OK;
}

// The block shift, the segment count and the position are checked in that order; the first failure
// is logged when an error manager is given and is otherwise returned as is.
kwRet CheckSegmentEntry(const NetW_Segment* s, KWERRORMGR* errors) {
    kwRet code = KW_OK;
    if (s->getBlockShift() < kMinShift || s->getBlockShift() > kMaxShift)
        code = ERR_NW_BLOCK_SHIFT;
    else if (s->Byte(SE_SEGMENT_COUNT) > kMaxSegmentsField)
        code = ERR_NW_SEGMENTS_COUNT;
    else if (s->getMySegmentPosition() >= kMaxSegmentsField)
        code = ERR_NW_SEGMENT_POSITION;
    if (code == KW_OK)
        return KW_OK;
    return errors != nullptr ? LogEngineError(errors, code, kClassStructure) : code;
}

namespace {

// Rounds up, so 10 divided by 4 gives 3; b must not be zero.
uint32_t CeilDiv(uint64_t a, uint64_t b) {
    return static_cast<uint32_t>((a + b - 1) / b);
}

// Free blocks and the smallest size from the volume's FAT.
void ComputeUsage(NetW_Segment* s, NWVolume* volume, NWFat* fat) {
    const uint32_t spb = s->GetSectorsPerBlock();
    const uint32_t first = s->getFirstBlockInSegment();
    const uint32_t blocks = s->getBlocksInSegment();
    uint32_t freeBlocks = 0;
    for (uint32_t i = 0; i < blocks; ++i)
        freeBlocks += fat->Link(first + i) == 0;
    uint32_t fatBlocks = 0;
    uint32_t b = volume->FirstFatBlock();
    // The walk follows the FAT chain from the volume's first FAT block and counts links at or
    // after this segment's first block. It stops at the chain end, at a link outside the FAT, past
    // this segment's last block, or after as many steps as the FAT has entries, which ends a
    // looping chain.
    for (uint32_t steps = 0;
         b != kChainEnd && b < fat->getNumEntries() && int64_t{b} <= s->getLastBlockInSegment() &&
         steps < fat->getNumEntries();
         ++steps, b = fat->Link(b))
        fatBlocks += b >= first;
    fatBlocks *= 2;
    // Sectors left over after the last whole block count as free: 10 free blocks of 8 sectors in a
    // segment of 1003 sectors give 83.
    uint64_t freeSectors = uint64_t{freeBlocks} * spb + s->getSectorsInSegment() % spb;
    uint64_t taken = uint64_t{fatBlocks} * spb + freeSectors;
    uint64_t size = s->getSectorsInSegment();
    // With 1000 sectors, 8 per block, 83 free and 2 FAT blocks, taken is 16 + 83 = 99, and the
    // data needs ceil(901 / 8) = 113 blocks. With 128 entries per FAT block, needed is 113 + 2 + 2
    // = 117, capped at the segment's blocks.
    uint32_t dataBlocks = size > taken ? CeilDiv(size - taken, spb) : 0;
    uint64_t needed = uint64_t{dataBlocks} + 2ull * CeilDiv(dataBlocks, fat->EntriesPerBlock()) + 2;
    needed = std::min<uint64_t>(needed, blocks);
    uint64_t reach = 0;
    if (needed != 0) {
        uint64_t highest = fat->HighestPlannedFatBlock(s, static_cast<uint32_t>(needed));
        // When the planned highest FAT block lies before the segment, it is placed 512 >> shift
        // blocks past the first block instead, 64 blocks at shift 3.
        if (highest < first)
            highest = first + (512u >> s->getBlockShift());
        // Reach counts the blocks from the segment's first block through the highest planned FAT
        // block, inclusive.
        reach = highest - first + 1;
    }
    s->freeSectors = static_cast<uint32_t>(std::min<uint64_t>(freeSectors, size));
    // The minimum is what the FAT needs, never below what a shrink of the
    // segment keeps (its used blocks, and one more at position 0 of its
    // volume: GetSegmentKeepSectors), so that a plan made of minimums is
    // what the segment resize makes; and never more than the segment has.
    const uint64_t used = size - std::min(freeSectors, size);
    const uint64_t keep = used + (s->getMySegmentPosition() == 0 ? spb : 0);
    // Continuing the example above at position 0: used is 917 and keep is 925, against 117 * 8 =
    // 936 needed, so the minimum is min(936, 1000) = 936 sectors.
    s->minimumSectors = static_cast<uint32_t>(
        std::min<uint64_t>(std::max(uint64_t{spb} * std::max(needed, reach), keep), size));
}

// The stale flag is cleared even when opening the volume or reading its FAT fails, so the old
// values are returned until the size changes again.
kwRet RefreshUsage(NetW_Segment* s) {
    if (!s->usageStale)
        return KW_OK;
    NWVolume* volume = nullptr;
    kwRet rc = nwOpenVolume(&volume, s, s->GetPartition()->ulSerial, false);
    if (rc == KW_OK) {
        NWFat* fat = nullptr;
        rc = volume->GetFat(&fat);
        if (rc == KW_OK) {
            ComputeUsage(s, volume, fat);
            volume->ReleaseFat(&fat);
        }
        kwRet released = nwReleaseVolume(&volume);
        if (rc == KW_OK)
            rc = released;
    }
    s->usageStale = false;
    return rc;
}

} // namespace

// The output is set to zero first and stays zero when the refresh fails.
kwRet GetSegmentFreeSectors(NetW_Segment* s, uint32_t* sectors) {
    *sectors = 0;
    kwRet rc = RefreshUsage(s);
    if (rc == KW_OK)
        *sectors = s->freeSectors;
    return rc;
}

// The output defaults to the whole segment, so a failed refresh reports no room to shrink.
kwRet GetSegmentMinimumSize(NetW_Segment* s, uint32_t* sectors) {
    *sectors = s->getSectorsInSegment();
    kwRet rc = RefreshUsage(s);
    if (rc == KW_OK)
        *sectors = s->minimumSectors;
    return rc;
}

// When the free count cannot be had, the whole segment counts as used.
uint32_t GetSegmentUsedSectors(NetW_Segment* s) {
    uint32_t free = 0;
    if (GetSegmentFreeSectors(s, &free) != KW_OK)
        return s->getSectorsInSegment();
    return s->getSectorsInSegment() - std::min(free, s->getSectorsInSegment());
}

// out must hold kMaxNameLength + 1 bytes; the stored length is capped at kMaxNameLength.
void GetSegmentVolumeName(const NetW_Segment* s, char* out) {
    uint32_t n = std::min<uint32_t>(s->Byte(SE_NAME_LENGTH), kMaxNameLength);
    std::memcpy(out, s->Entry() + SE_NAME, n);
    out[n] = '\0';
}

// A longer name is cut to kMaxNameLength, and the whole name field is zeroed first so no old
// characters remain after it.
void SetSegmentVolumeName(NetW_Segment* s, const char* text) {
    size_t n = std::min<size_t>(std::strlen(text), kMaxNameLength);
    std::memset(s->MutableEntry() + SE_NAME, 0, kMaxNameLength);
    std::memcpy(s->MutableEntry() + SE_NAME, text, n);
    s->SetByte(SE_NAME_LENGTH, static_cast<uint8_t>(n));
}

void GetSegmentDisplayName(const NetW_Segment* s, char* out) {
    char name[kMaxNameLength + 1];
    GetSegmentVolumeName(s, name);
    // At most 24 bytes are written including the terminator; a longer name is cut short by
    // snprintf.
    std::snprintf(out, 24, "%s(%u)", name, s->getMySegmentPosition());
}

// The region is checked before anything changes. The segment then leaves its source list, its
// start is stored relative to the destination's beginning, and on an overlap it stays unlinked
// with the destination already set as its partition.
kwRet MoveSegmentToPartition(NetW_Segment* s, PARTITION_INFO* destination,
                             const Region* freeRegion) {
    if (kwRet rc = freeRegion->checkIntegrity(nullptr); rc != KW_OK)
        return rc;
    PARTITION_INFO* source = s->GetPartition();
    if (source != nullptr) {
        NetW_Segment* head = SegmentsOf(source);
        RemovePartitionSegment(s, &head);
        source->si = head;
    }
    s->SetPartition(destination);
    uint32_t start = freeRegion->GetStartSector();
    s->SetField(SE_START,
                start > destination->ulLDABeginSector ? start - destination->ulLDABeginSector : 0);
    NetW_Segment* head = SegmentsOf(destination);
    kwRet rc = InsertPartitionSegment(s, &head);
    destination->si = head;
    return rc;
}

kwRet CopySegmentToPartition(const NetW_Segment* s, PARTITION_INFO* destination,
                             const Region* freeRegion) {
    if (kwRet rc = freeRegion->checkIntegrity(nullptr); rc != KW_OK)
        return rc;
    // The copy's index is the number of destination segments that start at or before the free
    // region.
    int32_t index = 0;
    for (NetW_Segment* at = SegmentsOf(destination);
         at != nullptr && at->GetStartSector() <= freeRegion->GetStartSector();
         at = at->nextInPartition)
        ++index;
    auto* copy = new NetW_Segment(destination, s->Entry(), index);
    if (copy == nullptr)
        return ERR_NO_MEMORY;
    copy->SetStartSector(freeRegion->GetStartSector());
    NetW_Segment* head = SegmentsOf(destination);
    kwRet rc = InsertPartitionSegment(copy, &head);
    destination->si = head;
    // On failure the partition is cleared before delete, so the copy's destructor does not touch
    // the destination list.
    if (rc != KW_OK) {
        copy->SetPartition(nullptr);
        delete copy;
    }
    return rc;
}

} // namespace kw::netware
