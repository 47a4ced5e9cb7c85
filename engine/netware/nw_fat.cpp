/*
 * Holds a NetWare volume's FAT in memory as one little-endian byte table of 8-byte entries (value,
 * link), sized from the volume's segments. Read and Write move it by walking the primary and
 * mirror FAT chains, whose own entries sit in the table being filled or written. Initialise has to
 * run first. Every accessor treats an index at or past the entry count as a free entry. The checks
 * walk each chain head with a bit map of visited blocks, compare each segment's FAT blocks with
 * the placement rule through PlanFatBlocks, and compare the mirror on disk with the table.
 */
#include "engine/netware/nw_fat.h"

#include "engine/core/dbgmgr.h"
#include "engine/core/statemap.h"
#include "engine/netware/nw_check.h"
#include "engine/netware/nw_segment.h"
#include "engine/netware/nw_volume.h"
#include "kwbytes.h"

#include <algorithm>
#include <cstring>

using kwbytes::LoadLe32;
using kwbytes::StoreLe32;

namespace kw::netware {

namespace {

// PlanFatPlaces over the volume's segments as they are; one segment's block
// count may be replaced by a planned one.
template <class Fn>
void PlanFatBlocks(const NWVolume* v, const NetW_Segment* replace, uint32_t replaceBlocks, Fn fn) {
    // Takes up to kMaxVolumeSegments segments in volume order into plain arrays for PlanFatPlaces;
    // segments[] lets the callback get a segment back from its index.
    uint32_t firsts[kMaxVolumeSegments];
    uint32_t blocks[kMaxVolumeSegments];
    const NetW_Segment* segments[kMaxVolumeSegments];
    uint32_t n = 0;
    for (const NetW_Segment* s = v->FirstSegment(); s != nullptr && n < kMaxVolumeSegments;
         s = s->nextInVolume, ++n) {
        segments[n] = s;
        firsts[n] = s->getFirstBlockInSegment();
        // Substituting the planned count lets HighestPlannedFatBlock ask where the FAT would sit
        // if one segment had another size; replace is nullptr for the layout as it is.
        blocks[n] = s == replace ? replaceBlocks : s->getBlocksInSegment();
    }
    PlanFatPlaces(
        v->BlockShift(), firsts, blocks, n,
        [&](uint32_t i, uint32_t k, uint64_t p, uint64_t m) { fn(segments[i], k, p, m); });
}

} // namespace

NWFat::NWFat(NWVolume* volume) : volume_(volume) {}

NWFat::~NWFat() {
    if (table_ != nullptr)
        kwFreeMemory(&table_);
}

uint32_t NWFat::EntriesPerBlock() const {
    // Shift 0 gives 64 entries per FAT block, shift 3 gives 512.
    return 64u << volume_->BlockShift();
}

kwRet NWFat::Initialise() {
    return InitialiseFor(volume_->BlocksInVolume());
}

kwRet NWFat::InitialiseFor(uint32_t capacity) {
    // Summed in 64 bits, so many large segments cannot wrap the total.
    uint64_t segmentBlocks = 0;
    for (NetW_Segment* s = volume_->FirstSegment(); s != nullptr; s = s->nextInVolume)
        segmentBlocks += s->getBlocksInSegment();
    const uint32_t blocks = volume_->BlocksInVolume();
    if (blocks > segmentBlocks || capacity < blocks)
        return ERR_NW_FAT_SIZE; // the table would describe blocks no segment holds
    // Rounded up: a capacity of 1000 with 256 entries per FAT block needs 4 FAT blocks, and their
    // bytes set the table's size.
    const uint64_t n = (uint64_t{capacity} + EntriesPerBlock() - 1) / EntriesPerBlock();
    const uint64_t bytes = n * volume_->BytesPerBlock();
    if (bytes > 0x7FFFFFFF)
        return ERR_NO_MEMORY;
    // fatBlocks_ counts only the present blocks, not the capacity, so Read and Write move only
    // those; the spare bytes are room for InsertEntries.
    fatBlocks_ =
        static_cast<uint32_t>((uint64_t{blocks} + EntriesPerBlock() - 1) / EntriesPerBlock());
    // At least one entry's bytes, so even a capacity of zero gets memory.
    tableBytes_ = static_cast<uint32_t>(std::max<uint64_t>(bytes, kFatEntryBytes));
    if (kwGetMemory(tableBytes_, &table_) != KW_OK)
        return ERR_NO_MEMORY;
    // Zero bytes are free entries (value and link 0), so the tail past entries_ starts free.
    std::memset(table_, 0, tableBytes_);
    entries_ = blocks;
    return KW_OK;
}

uint32_t NWFat::Value(uint32_t index) const {
    // The value sits at byte 0 and the link at byte 4 of an entry; an index past the entries reads
    // as 0, which makes it look free.
    return index < entries_ ? LoadLe32(table_ + uint64_t{index} * kFatEntryBytes) : 0;
}

uint32_t NWFat::Link(uint32_t index) const {
    return index < entries_ ? LoadLe32(table_ + uint64_t{index} * kFatEntryBytes + 4) : 0;
}

void NWFat::SetEntry(uint32_t index, uint32_t value, uint32_t link) {
    // Writes past the entries are dropped without an error.
    if (index >= entries_)
        return;
    StoreLe32(table_ + uint64_t{index} * kFatEntryBytes, value);
    StoreLe32(table_ + uint64_t{index} * kFatEntryBytes + 4, link);
}

kwRet NWFat::Read() {
    const uint32_t blocks = volume_->BlocksInVolume();
    const uint32_t bpb = volume_->BytesPerBlock();
    // The table must hold fatBlocks_ whole blocks, since FAT block i is read to offset i times the
    // block size.
    if (table_ == nullptr || uint64_t{fatBlocks_} * bpb > tableBytes_)
        return ERR_NW_FAT_SIZE;
    const bool usePrimary = copies_ != FatCopies::Mirror;
    const bool useMirror = copies_ != FatCopies::Primary;
    if (usePrimary && volume_->FirstFatBlock() >= blocks)
        return ERR_NW_FIRST_FAT;
    if (useMirror && volume_->FirstMirrorFatBlock() >= blocks)
        return ERR_NW_FIRST_MIRROR_FAT;
    uint32_t current[2] = {volume_->FirstFatBlock(), volume_->FirstMirrorFatBlock()};
    // The loop ends on the chain of the copy in use, which is the primary when both are.
    const int followed = usePrimary ? 0 : 1;
    uint32_t i = 0;
    for (; i < fatBlocks_ && current[followed] != kChainEnd; ++i) {
        DbgPrintf("Reading FAT block %d\r\n", int(current[0]));
        uint8_t* at = table_ + uint64_t{i} * bpb;
        // Without the primary, rc starts failed so the mirror read below runs; with both copies,
        // the mirror block replaces a primary block that failed to read, in the same buffer.
        kwRet rc = usePrimary ? volume_->ReadBlock(current[0], at) : ERR_READ_FAULT;
        if ((!usePrimary || rc != KW_OK) && useMirror)
            rc = volume_->ReadBlock(current[1], at);
        if (rc == ERR_NW_INVALID_BLOCK)
            return ERR_FAT_INVALID_ENTRIES;
        if (rc != KW_OK)
            return rc;
        // Each chain's block must lie in the volume, and its entry's value must equal i, its
        // position in the chain; that entry comes from the table as filled so far.
        for (int c = 0; c < 2; ++c) {
            if ((c == 0 && !usePrimary) || (c == 1 && !useMirror))
                continue;
            if (current[c] >= blocks || Value(current[c]) != i)
                return ERR_NW_FAT_CHAIN;
            current[c] = Link(current[c]);
        }
    }
    // A chain shorter than fatBlocks_ fails here, and so does one that goes on past it.
    if (i != fatBlocks_ || current[followed] != kChainEnd)
        return ERR_FAT_INVALID_ENTRIES;
    // The resize window starts as the whole table.
    firstIndex_ = 0;
    lastIndex_ = entries_ != 0 ? entries_ - 1 : 0;
    return KW_OK;
}

kwRet NWFat::Write() {
    const bool usePrimary = copies_ != FatCopies::Mirror;
    const bool useMirror = copies_ != FatCopies::Primary;
    uint32_t current[2] = {volume_->FirstFatBlock(), volume_->FirstMirrorFatBlock()};
    // A copy not in use starts out failed, so it is never written.
    kwRet failed[2] = {usePrimary ? KW_OK : ERR_NOT_SUPPORTED,
                       useMirror ? KW_OK : ERR_NOT_SUPPORTED};
    const int followed = usePrimary ? 0 : 1;
    uint32_t i = 0;
    for (; i < fatBlocks_ && current[followed] != kChainEnd; ++i) {
        DbgPrintf("Writing FAT block %d\r\n", int(current[0]));
        for (int c = 0; c < 2; ++c) {
            if (failed[c] != KW_OK)
                continue;
            kwRet rc = WriteTableBlock(i, current[c]);
            // After its first failure, a copy is skipped for the rest of the chain.
            failed[c] = rc == ERR_NW_INVALID_BLOCK ? ERR_FAT_INVALID_ENTRIES : rc;
        }
        // With both copies in use, the write fails only when both have failed, so one copy failing
        // alone still returns KW_OK.
        if (failed[0] != KW_OK && failed[1] != KW_OK)
            return usePrimary ? failed[0] : failed[1];
        // Both chains advance even when one is skipped; a link outside the table becomes the chain
        // end.
        for (uint32_t& b : current)
            b = b < entries_ ? Link(b) : kChainEnd;
    }
    if (i != fatBlocks_ || current[followed] != kChainEnd)
        return ERR_FAT_INVALID_ENTRIES;
    return KW_OK;
}

kwRet NWFat::CheckChains(KWERRORMGR* errors, STATE_MAP* given) {
    CheckReport report(errors);
    // Without a caller's map, a zeroed map of its own records the blocks already seen, so each
    // block is walked once across all chains.
    STATE_MAP own;
    STATE_MAP* map = given;
    if (map == nullptr) {
        if (own.Create(entries_, false) != KW_OK)
            return ERR_NO_MEMORY;
        map = &own;
    }
    for (uint32_t e = 0; e < entries_; ++e) {
        if (!IsChainHead(e))
            continue;
        uint32_t previous = e;
        uint32_t b = e;
        // At most entries_ + 1 steps; a chain looping back meets a bit it set itself and stops as
        // a cross-link.
        for (uint32_t steps = 0; steps <= entries_; ++steps) {
            if (b >= entries_) {
                DbgPrintf("FAT link out of range: FAT[0x%08x].Link = 0x%08x\t", previous,
                          Link(previous));
                DbgPrintf("Blocks in volume = 0x%08x\r\n", entries_);
                // When Add returns false, the check stops with the report's result; the same
                // pattern repeats below.
                if (!report.Add(ERR_FAT_INVALID_ENTRIES, kClassStructure))
                    return report.Result();
                break;
            }
            // With a caller's map, a chain head is expected to be set there already: a set head is
            // not taken as a cross-link, and a clear one is a lost chain that is still walked.
            if (given != nullptr && Value(b) == 0) {
                if (map->IsClear(b)) {
                    DbgPrintf("A lost FAT chain was found, starting with #%ld\r\n", long(b));
                    if (!report.Add(ERR_FAT_LOST_CLUSTERS, kClassLostData))
                        return report.Result();
                }
            } else if (map->IsSet(b)) {
                DbgPrintf("Block #%ld is cross-linked in chain starting at %ld \r\n", long(b),
                          long(e));
                if (!report.Add(ERR_CROSS_LINKED, kClassCrossLink))
                    return report.Result();
                break; // the rest of the walk is the other chain's
            }
            const uint32_t link = Link(b);
            // A suballocation link (bit 31) ends the chain just as the chain end does.
            const bool ends = link == kChainEnd || (link & kSuballocBit) != 0;
            // Values are positions and must rise along the chain: FAT[10].Value = 3 linking to an
            // entry whose Value is 3 or less is out of sequence. A link past the table is left to
            // the range check of the next step.
            if (!ends && link < entries_ && Value(link) <= Value(b)) {
                DbgPrintf("FAT value out of sequence: FAT[0x%08x].Value = 0x%08x\t", b, Value(b));
                DbgPrintf("FAT[0x%08x].Value = 0x%08x\t", link, Value(link));
                if (!report.Add(ERR_FAT_INVALID_ENTRIES, kClassStructure))
                    return report.Result();
                // The bad block is still marked, so a later chain reaching it reports a
                // cross-link.
                map->SetBit(b);
                break;
            }
            map->SetBit(b);
            if (ends)
                break;
            previous = b;
            b = link;
        }
    }
    return report.Result();
}

uint32_t NWFat::PlannedFatBlocks(const NetW_Segment* segment) const {
    uint32_t count = 0;
    PlanFatBlocks(volume_, nullptr, 0, [&](const NetW_Segment* s, uint32_t, uint64_t, uint64_t) {
        // Counts the plan's FAT blocks that fall to this segment; with 256 entries per FAT block,
        // a lone segment of 1000 blocks carries 4 (covered 0, 256, 512, 768).
        count += s == segment;
    });
    return count;
}

uint32_t NWFat::HighestPlannedFatBlock(const NetW_Segment* segment, uint32_t blocks) const {
    uint64_t highest = 0;
    // Only the FAT blocks the plan puts in this segment bound its size:
    // those of later segments lie past its end whatever its size.
    PlanFatBlocks(volume_, segment, blocks,
                  [&](const NetW_Segment* s, uint32_t, uint64_t p, uint64_t m) {
                      if (s == segment)
                          highest = std::max({highest, p, m});
                  });
    // Clamped to 32 bits; the result is 0 when the plan puts nothing in the segment.
    return static_cast<uint32_t>(std::min<uint64_t>(highest, 0xFFFFFFFF));
}

uint32_t NWFat::ChainBlocksIn(uint32_t first, const NetW_Segment* segment) const {
    uint32_t count = 0;
    uint32_t b = first;
    // Bounded by entries_ steps and stopped by a link outside the table, so a looping chain still
    // ends.
    for (uint32_t steps = 0; b < entries_ && steps < entries_; ++steps, b = Link(b))
        count += b >= segment->getFirstBlockInSegment() &&
                 int64_t{b} <= segment->getLastBlockInSegment();
    return count;
}

bool NWFat::FatBlocksWherePlanned() const {
    for (const NetW_Segment* s = volume_->FirstSegment(); s != nullptr; s = s->nextInVolume) {
        // A segment passes only when the primary chain and the mirror chain each hold exactly the
        // planned number of blocks there.
        const uint32_t planned = PlannedFatBlocks(s);
        if (ChainBlocksIn(volume_->FirstFatBlock(), s) != planned ||
            ChainBlocksIn(volume_->FirstMirrorFatBlock(), s) != planned)
            return false;
    }
    return true;
}

bool NWFat::PlannedPlaces(uint32_t* const places[2], uint32_t n) const {
    uint32_t k = 0;
    bool inside = true;
    PlanFatBlocks(volume_, nullptr, 0, [&](const NetW_Segment*, uint32_t, uint64_t p, uint64_t m) {
        // Once one place falls outside the table, inside stays false.
        inside = inside && p < entries_ && m < entries_;
        // Places past n are counted but not stored, so the arrays need only n slots.
        if (inside && k < n) {
            places[0][k] = uint32_t(p);
            places[1][k] = uint32_t(m);
        }
        ++k;
    });
    // Also fails when the plan gives more or fewer blocks than n.
    return inside && k == n;
}

kwRet NWFat::CheckSegments(KWERRORMGR* errors) {
    CheckReport report(errors);
    // Only the primary chain is compared with the plan; each segment that differs adds one report.
    for (NetW_Segment* s = volume_->FirstSegment(); s != nullptr; s = s->nextInVolume)
        if (ChainBlocksIn(volume_->FirstFatBlock(), s) != PlannedFatBlocks(s) &&
            !report.Add(ERR_NW_FAT_BLOCKS, kClassStructure))
            break;
    return report.Result();
}

kwRet NWFat::CompareMirror(KWERRORMGR* errors) {
    CheckReport report(errors);
    const uint32_t bpb = volume_->BytesPerBlock();
    uint8_t* block = nullptr;
    if (kwGetMemory(bpb, &block) != KW_OK) {
        DbgPrintf("Error allocating memory for FAT mirror\r\n");
        return ERR_NO_MEMORY;
    }
    // The mirror chain is read from disk block by block and compared with the table's bytes in
    // memory, which Read may have taken from either copy.
    uint32_t b = volume_->FirstMirrorFatBlock();
    for (uint32_t i = 0; i < fatBlocks_; ++i) {
        // A link outside the table or a failed read is reported once and ends the comparison.
        if (b >= entries_ || volume_->ReadBlock(b, block) != KW_OK) {
            report.Add(ERR_FAT_COPIES_DIFFER, kClassStructure);
            break;
        }
        if (std::memcmp(block, table_ + uint64_t{i} * bpb, bpb) != 0 &&
            !report.Add(ERR_FAT_COPIES_DIFFER, kClassStructure))
            break;
        b = Link(b);
    }
    kwFreeMemory(&block);
    return report.Result();
}

kwRet NWFat::Check(KWERRORMGR* errors, STATE_MAP* map) {
    // All three checks run even after a failure, so every finding reaches the list; the first
    // result that is not KW_OK is returned.
    kwRet first = CheckChains(errors, map);
    kwRet rc = CheckSegments(errors);
    if (first == KW_OK)
        first = rc;
    rc = CompareMirror(errors);
    return first != KW_OK ? first : rc;
}

kwRet NWFat::MarkFatChains(STATE_MAP* map, PARTITION_INFO* pi) {
    // The mirror chain is marked only when marking the primary succeeds.
    kwRet rc = volume_->MarkChain(map, volume_->FirstFatBlock(), pi);
    return rc != KW_OK ? rc : volume_->MarkChain(map, volume_->FirstMirrorFatBlock(), pi);
}

} // namespace kw::netware
