/*
 * Keeps a FAT in memory as blocks of FAT_ENTRIES_PER_BLOCK entries and moves it to and from disk.
 * ReadFat decodes each block's 12-, 16- or 32-bit entries into 28-bit values, and storeBlock
 * stores them as no storage, a run list or an array, filling the used and chain-head maps on the
 * way. GetNextCluster reads either stored form. SetNextCluster turns a block into an array before
 * any change and keeps the per-block counters and the three maps in step. WriteFat,
 * WriteFatInSteps and WriteFatAs encode blocks back. ReadFat or InitEmpty must succeed first,
 * since most calls check loaded_.
 */
#include "engine/fat/fat_blocks.h"

#include "engine/core/dbgmgr.h"
#include "engine/fat/fat_boot.h"
#include "include/kwbytes.h"

#include <cstring>
#include <memory>
#include <new>

namespace {

// FORM_FREE is 0, the default form of a Block, so a freshly made block has no storage and reads as
// all free.
enum : uint16_t { FORM_FREE = 0, FORM_RUNS = 1, FORM_ARRAY = 2 };

// Values from here up are bad or end of chain; kept as 28-bit values.
constexpr uint32_t kHighValues = 0x0FFFFFF7;
// Stored values keep only 28 bits. Narrower special values are widened into the same range by
// Decode, so one threshold serves every width: FAT16 0xFFF7 + 0x0FFF0000 = 0x0FFFFFF7 =
// kHighValues.
constexpr uint32_t kValueMask = 0x0FFFFFFF;
// A batch of FAT reads or writes.
constexpr uint32_t kBatchSectors = 960;
// A run list is kept while it takes at most half the bytes of an array.
constexpr uint32_t kMaxRuns = FAT_ENTRIES_PER_BLOCK * 4 / 2 / 8;

// Sector stride of one full block of each width. It serves as the stride both on disk and inside
// the batch buffers, and 960 divides by 8, 4 and 3, so a batch always holds whole blocks.
uint32_t SectorsPerBlock(uint8_t kind) {
    return kind == FAT_KIND_32 ? 8 : kind == FAT_KIND_16 ? 4 : 3;
}

// FAT12 packs two entries into three bytes and rounds up a half byte: 3 entries give (9 + 1) / 2 =
// 5 bytes.
uint32_t BytesForEntries(uint8_t kind, uint32_t entries) {
    return kind == FAT_KIND_32   ? entries * 4
           : kind == FAT_KIND_16 ? entries * 2
                                 : (entries * 3 + 1) / 2;
}

void Decode(uint8_t kind, const uint8_t* raw, uint32_t entries, uint32_t* values) {
    for (uint32_t j = 0; j < entries; ++j) {
        uint32_t v;
        if (kind == FAT_KIND_32) {
            v = kwbytes::LoadLe32(raw + 4 * j) & kValueMask;
        } else if (kind == FAT_KIND_16) {
            v = kwbytes::LoadLe16(raw + 2 * j);
            if (v >= 0xFFF7)
                v += 0x0FFF0000;
        } else {
            // Entry j starts at byte j * 3 / 2. An even entry takes the low 12 bits of the
            // little-endian word there, and an odd one the high 12. Example j = 1: at = 1, w =
            // raw[1] | raw[2] << 8, v = w >> 4.
            uint32_t at = j * 3 / 2;
            uint32_t w = raw[at] | (at + 1 < (entries * 3 + 1) / 2 ? raw[at + 1] << 8 : 0);
            v = (j & 1) ? w >> 4 : w & 0xFFF;
            if (v >= 0xFF7)
                v += 0x0FFFF000;
        }
        values[j] = v;
    }
}

// Widths are narrowed by truncation, so widened specials return to their own width: 0x0FFFFFF7
// becomes 0xFFF7 or 0xFF7.
void Encode(uint8_t kind, const uint32_t* values, uint32_t entries, uint8_t* raw) {
    for (uint32_t j = 0; j < entries; ++j) {
        uint32_t v = values[j];
        if (kind == FAT_KIND_32) {
            kwbytes::StoreLe32(raw + 4 * j, v & kValueMask);
        } else if (kind == FAT_KIND_16) {
            kwbytes::StoreLe16(raw + 2 * j, static_cast<uint16_t>(v));
        } else {
            // For FAT12 each write keeps the nibble owned by the neighbouring entry, so raw must
            // already hold valid bytes (zeros or the disk image) before encoding.
            uint32_t at = j * 3 / 2;
            v &= 0xFFF;
            if (j & 1) {
                raw[at] = static_cast<uint8_t>((raw[at] & 0x0F) | (v << 4));
                raw[at + 1] = static_cast<uint8_t>(v >> 4);
            } else {
                raw[at] = static_cast<uint8_t>(v);
                raw[at + 1] = static_cast<uint8_t>((raw[at + 1] & 0xF0) | (v >> 8));
            }
        }
    }
}

// Runs of the values: free runs, or values rising by one. 0 when there are
// more than kMaxRuns.
uint32_t BuildRuns(const uint32_t* values, uint32_t entries, uint32_t* runs) {
    // Runs are stored as pairs {start | length << 16, first value}. Both fields fit 16 bits
    // because a block has at most 1024 entries.
    uint32_t count = 0;
    for (uint32_t j = 0; j < entries;) {
        uint32_t k = j + 1;
        if (values[j] == 0) {
            while (k < entries && values[k] == 0)
                ++k;
        } else {
            // A rising run stops before any value reaching kHighValues, so a special value always
            // forms a run of length 1. Example: 5,6,7,0,0,EOC gives {0|3<<16,5}, {3|2<<16,0},
            // {5|1<<16,EOC}.
            while (k < entries && values[k] == values[k - 1] + 1 && values[k] < kHighValues)
                ++k;
        }
        // The limit is checked before storing, so the caller's buffer of 2 * kMaxRuns words (256
        // runs, half an array's bytes) is never overrun. A 0 return tells storeBlock to keep an
        // array instead.
        if (count == kMaxRuns)
            return 0;
        runs[2 * count] = j | ((k - j) << 16);
        runs[2 * count + 1] = values[j];
        ++count;
        j = k;
    }
    return count;
}

} // namespace

// The block count rounds up: 2500 entries give 3 blocks, the last holding 452. No blocks exist
// until ReadFat or InitEmpty.
FAT_BLOCKS::FAT_BLOCKS(uint8_t kind, uint32_t entryCount)
    : kind_(kind), entryCount_(entryCount),
      blockCount_((entryCount + FAT_ENTRIES_PER_BLOCK - 1) / FAT_ENTRIES_PER_BLOCK) {}

FAT_BLOCKS::~FAT_BLOCKS() {
    if (blocks_ != nullptr) {
        for (uint32_t i = 0; i < blockCount_; ++i)
            delete[] blocks_[i].data;
    }
    delete[] blocks_;
}

// Only the last block can be partial. Its sector count is rounded up from its own bytes, so reads
// and writes stop at the table's end.
uint32_t FAT_BLOCKS::sectorsOfBlock(uint32_t index) const {
    uint32_t entries = index + 1 < blockCount_ ? FAT_ENTRIES_PER_BLOCK
                                               : entryCount_ - index * FAT_ENTRIES_PER_BLOCK;
    return (BytesForEntries(kind_, entries) + FAT_SECTOR_SIZE - 1) / FAT_SECTOR_SIZE;
}

uint32_t FAT_BLOCKS::entriesOfBlock(uint32_t index) const {
    return index + 1 < blockCount_ ? FAT_ENTRIES_PER_BLOCK
                                   : entryCount_ - index * FAT_ENTRIES_PER_BLOCK;
}

// The chain heads the values show: a free entry is no head, and a cluster an
// entry points to is none either.
void FAT_BLOCKS::noteLinks(uint32_t first, const uint32_t* values, uint32_t entries) {
    for (uint32_t j = 0; j < entries; ++j) {
        uint32_t v = values[j];
        if (v == 0 || v == (FAT_BAD & kValueMask)) // free and bad clusters head nothing
            chainHead_.ClearBit(first + j);
        else if (v >= 2 && v < kHighValues && v < entryCount_)
            chainHead_.ClearBit(v);
    }
}

kwRet FAT_BLOCKS::storeBlock(uint32_t index, const uint32_t* values, uint32_t entries) {
    // Any earlier storage is released and the block reset, which also clears its changed flag.
    Block& b = blocks_[index];
    delete[] b.data;
    b = Block{};
    b.entries = static_cast<uint16_t>(entries);
    uint32_t first = index * FAT_ENTRIES_PER_BLOCK;
    for (uint32_t j = 0; j < entries; ++j) {
        if (values[j] != 0) {
            ++b.used;
            // Bits are only set here, so this relies on freshBlocks having created inUse_ fresh.
            inUse_.SetBit(first + j);
        }
        if (values[j] == (FAT_BAD & kValueMask))
            ++b.bad;
    }
    noteLinks(first, values, entries);
    // A block with no used entries keeps FORM_FREE and allocates nothing.
    if (b.used == 0)
        return KW_OK;
    uint32_t runs[2 * kMaxRuns];
    uint32_t runCount = BuildRuns(values, entries, runs);
    // A run list takes two words per run; an array takes one word per entry of this block.
    uint32_t words = runCount != 0 ? 2 * runCount : entries;
    b.data = new (std::nothrow) uint32_t[words];
    if (b.data == nullptr)
        return ERR_NO_MEMORY;
    b.form = runCount != 0 ? FORM_RUNS : FORM_ARRAY;
    b.runs = static_cast<uint16_t>(runCount);
    std::memcpy(b.data, runCount != 0 ? runs : values, words * 4);
    return KW_OK;
}

// values must hold b.entries words. Free blocks and free runs come out as zeros, and a run with
// first value v fills v, v+1, and so on.
void FAT_BLOCKS::unpack(const Block& b, uint32_t* values) const {
    if (b.form == FORM_ARRAY) {
        std::memcpy(values, b.data, b.entries * 4u);
        return;
    }
    std::memset(values, 0, b.entries * 4u);
    for (uint32_t r = 0; b.form == FORM_RUNS && r < b.runs; ++r) {
        uint32_t start = b.data[2 * r] & 0xFFFF, count = b.data[2 * r] >> 16;
        uint32_t v = b.data[2 * r + 1];
        for (uint32_t k = 0; v != 0 && k < count; ++k)
            values[start + k] = v + k;
    }
}

kwRet FAT_BLOCKS::ReadFat(kwhandle handle, uint32_t firstSector) {
    kwRet rc = freshBlocks();
    if (rc != KW_OK)
        return rc;
    // One batch buffer serves the whole read, and the values buffer is reused for every block.
    std::unique_ptr<uint8_t[]> raw(new (std::nothrow) uint8_t[kBatchSectors * FAT_SECTOR_SIZE]);
    std::unique_ptr<uint32_t[]> values(new (std::nothrow) uint32_t[FAT_ENTRIES_PER_BLOCK]);
    if (!raw || !values)
        return ERR_NO_MEMORY;
    // perBatch is the number of whole blocks per read: 120 for FAT32, 240 for FAT16, 320 for
    // FAT12.
    uint32_t spb = SectorsPerBlock(kind_), perBatch = kBatchSectors / spb;
    DbgPrintf("Reading FAT - %lu blocks at %lu\n", static_cast<unsigned long>(blockCount_),
              static_cast<unsigned long>(firstSector));
    for (uint32_t first = 0; first < blockCount_; first += perBatch) {
        uint32_t count = blockCount_ - first < perBatch ? blockCount_ - first : perBatch;
        // Every block but the last spans exactly spb sectors, so only the batch's final block
        // needs its own count. The same fact places block `first` at firstSector + first * spb.
        uint32_t sectors = (count - 1) * spb + sectorsOfBlock(first + count - 1);
        std::memset(raw.get(), 0, sectors * FAT_SECTOR_SIZE);
        rc = kwLogRead(handle, firstSector + first * spb, raw.get(), sectors);
        if (rc != KW_OK)
            return rc;
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t index = first + i;
            uint32_t entries = entriesOfBlock(index);
            Decode(kind_, raw.get() + i * spb * FAT_SECTOR_SIZE, entries, values.get());
            rc = storeBlock(index, values.get(), entries);
            if (rc != KW_OK)
                return rc;
        }
    }
    // loaded_ is set only after every block is stored; any error returns with it still false, as
    // freshBlocks left it.
    loaded_ = true;
    return KW_OK;
}

uint32_t FAT_BLOCKS::GetNextCluster(uint32_t cluster) const {
    // Unloaded tables and out-of-range clusters read as 0, the same as a free entry.
    if (!loaded_ || cluster >= entryCount_)
        return 0;
    const Block& b = blocks_[cluster / FAT_ENTRIES_PER_BLOCK];
    uint32_t j = cluster % FAT_ENTRIES_PER_BLOCK, v = 0;
    if (b.form == FORM_ARRAY) {
        v = b.data[j];
    } else if (b.form == FORM_RUNS) {
        // This finds the last run starting at or before j. Runs are in ascending start order and
        // run 0 starts at 0, so lo is always valid. Example: starts 0,3,5 and j = 4 give lo = 1.
        uint32_t lo = 0, hi = b.runs;
        while (hi - lo > 1) {
            uint32_t mid = (lo + hi) / 2;
            if ((b.data[2 * mid] & 0xFFFF) <= j)
                lo = mid;
            else
                hi = mid;
        }
        uint32_t start = b.data[2 * lo] & 0xFFFF, first = b.data[2 * lo + 1];
        // A free run yields 0; otherwise the value rises by one per entry from the run's first
        // value.
        v = first == 0 ? 0 : first + (j - start);
    }
    // 28-bit specials are widened back to the header's constants: 0x0FFFFFF7 | 0xF0000000 =
    // FAT_BAD, and 0x0FFFFFFF gives FAT_EOC_MARK.
    return v >= kHighValues ? v | 0xF0000000 : v;
}

// Free and run-list blocks both become a full-size array, unpacked from the old form. On
// allocation failure the block is left untouched.
kwRet FAT_BLOCKS::expand(Block& b) {
    if (b.form == FORM_ARRAY)
        return KW_OK;
    auto* array = new (std::nothrow) uint32_t[FAT_ENTRIES_PER_BLOCK];
    if (array == nullptr)
        return ERR_NO_MEMORY;
    unpack(b, array);
    delete[] b.data;
    b.data = array;
    b.form = FORM_ARRAY;
    b.runs = 0;
    return KW_OK;
}

kwRet FAT_BLOCKS::SetNextCluster(uint32_t cluster, uint32_t value) {
    return SetNextCluster(cluster, value, false);
}

kwRet FAT_BLOCKS::SetNextCluster(uint32_t cluster, uint32_t value, bool chainHead) {
    if (!loaded_ || cluster >= entryCount_)
        return ERR_BAD_ARGUMENT;
    // Values from FAT_BAD up are cut to 28 bits so they match what Decode stores: FAT_EOC becomes
    // 0x0FFFFFF8.
    value = value >= FAT_BAD ? value & kValueMask : value;
    Block& b = blocks_[cluster / FAT_ENTRIES_PER_BLOCK];
    uint32_t j = cluster % FAT_ENTRIES_PER_BLOCK;
    // The old value passes through GetNextCluster's widening and is narrowed the same way, so the
    // comparison is like for like.
    uint32_t old = GetNextCluster(cluster);
    old = old >= FAT_BAD ? old & kValueMask : old;
    // An unchanged value leaves the block in its compact form and its changed flag as it was.
    if (old != value) {
        kwRet rc = expand(b);
        if (rc != KW_OK)
            return rc;
        b.data[j] = value;
        b.changed = true;
        // Example: old 0 and new 7 raise used by one; old 7 and new 0 lower it by one.
        b.used = static_cast<uint16_t>(b.used + (old == 0) - (value == 0));
        b.bad = static_cast<uint16_t>(b.bad + (value == (FAT_BAD & kValueMask)) -
                                      (old == (FAT_BAD & kValueMask)));
        // A block whose last used entry is freed drops its storage and reads as free again.
        if (b.used == 0) {
            delete[] b.data;
            b.data = nullptr;
            b.form = FORM_FREE;
        }
        // A cluster that loses the entry pointing to it heads what is left.
        // Entries 0 and 1 hold the media byte (or a protected update's marks
        // and saved type): they point at no cluster.
        if (cluster >= 2 && old >= 2 && old < kHighValues && old < entryCount_ && inUse_.IsSet(old))
            chainHead_.SetBit(old);
    }
    // Entries 0 and 1 change only the stored value; the maps keep the state createMaps gave them.
    if (cluster < 2)
        return KW_OK;
    // Freeing a cluster clears both of its bits. Whatever it pointed to was made a head above.
    if (value == 0) {
        inUse_.ClearBit(cluster);
        chainHead_.ClearBit(cluster);
        return KW_OK;
    }
    inUse_.SetBit(cluster);
    // The new target now has a predecessor, so it stops being a head.
    if (value >= 2 && value < kHighValues && value < entryCount_)
        chainHead_.ClearBit(value);
    if (value == (FAT_BAD & kValueMask))
        chainHead_.ClearBit(cluster);
    else if (chainHead)
        chainHead_.SetBit(cluster);
    return KW_OK;
}

uint32_t FAT_BLOCKS::FindNextFree(uint32_t from) const {
    // Entries 0 and 1 are never handed out. The loop below alternates between the two maps until a
    // cluster is both clear in inUse_ and not reserved.
    uint32_t c = inUse_.FindNextClear(from < 2 ? 2 : from);
    while (c != STATE_MAP_NONE && reserved_.IsSet(c))
        c = inUse_.FindNextClear(reserved_.FindNextClear(c));
    return c;
}

uint32_t FAT_BLOCKS::FindNextUsed(uint32_t from) const {
    return inUse_.FindNextSet(from < 2 ? 2 : from);
}

// The range 2 .. entryCount_ - 1 is cut again in CutRange, which returns 0 for tables of two or
// fewer entries.
uint32_t FAT_BLOCKS::CountFreeClusters() const {
    return CountFreeClusters(2, entryCount_ - 1);
}

uint32_t FAT_BLOCKS::CountUsedClusters() const {
    return CountUsedClusters(2, entryCount_ - 1);
}

bool FAT_BLOCKS::IsChanged() const {
    for (uint32_t i = 0; loaded_ && i < blockCount_; ++i) {
        if (blocks_[i].changed)
            return true;
    }
    return false;
}

// Every block header counts, a free block adds nothing more, and a run list adds 8 bytes per run.
uint64_t FAT_BLOCKS::BytesHeld() const {
    uint64_t bytes = uint64_t{blockCount_} * sizeof(Block);
    for (uint32_t i = 0; loaded_ && i < blockCount_; ++i) {
        const Block& b = blocks_[i];
        bytes += b.form == FORM_ARRAY ? FAT_ENTRIES_PER_BLOCK * 4u : b.runs * 8u;
    }
    return bytes;
}

// The buffer is zeroed first, so FAT12 nibble merges start from zeros and the tail of a partial
// last sector is written as zeros. All blocks then go out in one write.
kwRet FAT_BLOCKS::writeBlocks(kwhandle handle, uint32_t firstSector, uint32_t first, uint32_t count,
                              uint8_t* buffer) {
    uint32_t spb = SectorsPerBlock(kind_);
    uint32_t sectors = (count - 1) * spb + sectorsOfBlock(first + count - 1);
    std::memset(buffer, 0, sectors * FAT_SECTOR_SIZE);
    uint32_t values[FAT_ENTRIES_PER_BLOCK];
    for (uint32_t i = 0; i < count; ++i) {
        const Block& b = blocks_[first + i];
        unpack(b, values);
        Encode(kind_, values, b.entries, buffer + i * spb * FAT_SECTOR_SIZE);
    }
    return kwLogWrite(handle, firstSector + first * spb, buffer, sectors);
}

kwRet FAT_BLOCKS::WriteFat(kwhandle handle, uint32_t firstSector, bool all, bool clearChanged) {
    if (!loaded_)
        return ERR_FAT_NOT_LOADED;
    uint32_t perBatch = kBatchSectors / SectorsPerBlock(kind_);
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kBatchSectors * FAT_SECTOR_SIZE]);
    if (!buffer)
        return ERR_NO_MEMORY;
    // Consecutive blocks to be written are grouped, up to perBatch per write. An unchanged block
    // ends a group: changed blocks 0, 1 and 3 give writes {0,1} and {3}.
    for (uint32_t i = 0; i < blockCount_;) {
        if (!all && !blocks_[i].changed) {
            ++i;
            continue;
        }
        uint32_t count = 1;
        while (i + count < blockCount_ && count < perBatch && (all || blocks_[i + count].changed))
            ++count;
        kwRet rc = writeBlocks(handle, firstSector, i, count, buffer.get());
        if (rc != KW_OK)
            return rc;
        i += count;
    }
    // With clearChanged false, a caller can write the same changes to another copy before
    // forgetting them. An error returns early with the flags intact.
    for (uint32_t i = 0; clearChanged && i < blockCount_; ++i)
        blocks_[i].changed = false;
    return KW_OK;
}

namespace {

// 0 when unchanged, else the step an entry's change goes in: 1 a free
// cluster taken, 2 a link changed, 3 a cluster freed.
int StepOf(uint32_t onDisk, uint32_t wanted) {
    if (onDisk == wanted)
        return 0;
    // Examples: disk 0, wanted 9 gives 1; disk 9, wanted 12 gives 2; disk 9, wanted 0 gives 3. A
    // change between a link and a special value also counts as 2.
    return onDisk == 0 ? 1 : wanted == 0 ? 3 : 2;
}

} // namespace

kwRet FAT_BLOCKS::writeBlockStep(kwhandle handle, uint32_t firstSector, uint32_t index, int step,
                                 uint8_t* raw, uint32_t* values, bool* wrote, bool* later) {
    const uint32_t spb = SectorsPerBlock(kind_), sectors = sectorsOfBlock(index);
    const uint32_t entries = entriesOfBlock(index), at = firstSector + index * spb;
    // raw holds two block images: the new one in the first half and the disk's in the second.
    uint8_t* disk = raw + spb * FAT_SECTOR_SIZE;
    kwRet rc = kwLogRead(handle, at, disk, sectors);
    if (rc != KW_OK)
        return rc;
    uint32_t wanted[FAT_ENTRIES_PER_BLOCK];
    unpack(blocks_[index], wanted);
    Decode(kind_, disk, entries, values);
    for (uint32_t j = 0; j < entries; ++j) {
        const int s = StepOf(values[j], wanted[j]);
        // Entries from this step or earlier are applied. Those already written in an earlier pass
        // now match the disk and give 0, so the pending work is always recomputed from what is on
        // the disk.
        if (s != 0 && s <= step)
            values[j] = wanted[j];
        *later = *later || s > step;
    }
    // The new image starts as a copy of the disk bytes, so FAT12 nibble merges and bytes past the
    // block's entries keep their disk contents.
    std::memcpy(raw, disk, sectors * FAT_SECTOR_SIZE);
    Encode(kind_, values, entries, raw);
    // Only sectors that differ from the disk are written, one sector per write.
    for (uint32_t i = 0; i < sectors && rc == KW_OK; ++i) {
        const uint32_t off = i * FAT_SECTOR_SIZE;
        if (std::memcmp(raw + off, disk + off, FAT_SECTOR_SIZE) == 0)
            continue;
        rc = kwLogWrite(handle, at + i, raw + off, 1);
        *wrote = true;
    }
    return rc;
}

kwRet FAT_BLOCKS::WriteFatInSteps(kwhandle handle, uint32_t firstSector,
                                  const std::function<kwRet()>& flush) {
    if (!loaded_)
        return ERR_FAT_NOT_LOADED;
    const uint32_t spb = SectorsPerBlock(kind_);
    std::unique_ptr<uint8_t[]> raw(new (std::nothrow) uint8_t[2 * spb * FAT_SECTOR_SIZE]);
    std::unique_ptr<uint32_t[]> values(new (std::nothrow) uint32_t[FAT_ENTRIES_PER_BLOCK]);
    if (!raw || !values)
        return ERR_NO_MEMORY;
    // later starts true only to enter step 1. Each pass then sets it when any entry still waits
    // for a later step, so the loop can end early.
    bool later = true;
    for (int step = 1; step <= 3 && later; ++step) {
        bool wrote = false;
        later = false;
        for (uint32_t i = 0; i < blockCount_; ++i) {
            if (!blocks_[i].changed)
                continue;
            kwRet rc = writeBlockStep(handle, firstSector, i, step, raw.get(), values.get(), &wrote,
                                      &later);
            if (rc != KW_OK)
                return rc;
        }
        // flush runs between steps only when this step wrote something and a later step remains.
        if (wrote && later) {
            kwRet rc = flush();
            if (rc != KW_OK)
                return rc;
        }
    }
    // Changed flags are cleared only after every step succeeds. An error leaves them set, so a
    // retry sorts the entries from the disk again.
    for (uint32_t i = 0; i < blockCount_; ++i)
        blocks_[i].changed = false;
    return KW_OK;
}

// Every block free and without storage, the maps as for an empty table.
kwRet FAT_BLOCKS::freshBlocks() {
    for (uint32_t i = 0; blocks_ != nullptr && i < blockCount_; ++i)
        delete[] blocks_[i].data;
    delete[] blocks_;
    // loaded_ drops before the allocation, so a failure leaves an unloaded table. New blocks are
    // free with an entry count of 0 until the caller fills it.
    loaded_ = false;
    blocks_ = new (std::nothrow) Block[blockCount_];
    return blocks_ == nullptr ? ERR_NO_MEMORY : createMaps();
}

kwRet FAT_BLOCKS::createMaps() {
    if (inUse_.Create(entryCount_, false) != KW_OK ||
        chainHead_.Create(entryCount_, true) != KW_OK ||
        reserved_.Create(entryCount_, false) != KW_OK)
        return ERR_NO_MEMORY;
    // Entries 0 and 1 count as used, so the free search and free counts skip them, and they are
    // never heads.
    inUse_.SetRange(0, 2);
    chainHead_.ClearRange(0, 2);
    return KW_OK;
}

kwRet FAT_BLOCKS::InitEmpty() {
    kwRet rc = freshBlocks();
    if (rc != KW_OK)
        return rc;
    for (uint32_t i = 0; i < blockCount_; ++i)
        blocks_[i].entries = static_cast<uint16_t>(entriesOfBlock(i));
    // With no used cluster there can be no head, so the bits createMaps set are all cleared.
    chainHead_.ClearRange(0, entryCount_);
    loaded_ = true;
    return KW_OK;
}

// Example: 4085 FAT12 entries take (12255 + 1) / 2 = 6128 bytes, rounded up to whole sectors.
uint32_t FAT_BLOCKS::SectorsNeeded() const {
    return (BytesForEntries(kind_, entryCount_) + FAT_SECTOR_SIZE - 1) / FAT_SECTOR_SIZE;
}

kwRet FAT_BLOCKS::WriteFatAs(kwhandle handle, uint8_t kind, uint32_t firstSector,
                             uint32_t sectorsToFill) {
    if (kind != FAT_KIND_12 && kind != FAT_KIND_16 && kind != FAT_KIND_32)
        return ERR_BAD_ARGUMENT;
    // The new width stays even when the write below fails.
    kind_ = kind;
    kwRet rc = WriteFat(handle, firstSector, true, true);
    uint32_t own = SectorsNeeded();
    if (rc != KW_OK || sectorsToFill <= own)
        return rc;
    // The trailing area is zeroed so no stale entries remain past the new table. Example: own 100
    // and sectorsToFill 2000 give writes of 960 and 940 sectors.
    std::unique_ptr<uint8_t[]> zeros(new (std::nothrow) uint8_t[kBatchSectors * FAT_SECTOR_SIZE]());
    if (!zeros)
        return ERR_NO_MEMORY;
    for (uint32_t at = own; rc == KW_OK && at < sectorsToFill;) {
        uint32_t n = sectorsToFill - at < kBatchSectors ? sectorsToFill - at : kBatchSectors;
        rc = kwLogWrite(handle, firstSector + at, zeros.get(), n);
        at += n;
    }
    return rc;
}

// The cluster of `block` (its first entry is `base`) that points to
// `cluster`, or 0.
uint32_t FAT_BLOCKS::findIn(const Block& b, uint32_t base, uint32_t cluster) const {
    // An array is scanned directly; entries 0 and 1 are skipped because their values are not
    // links.
    if (b.form == FORM_ARRAY) {
        for (uint32_t j = 0; j < b.entries; ++j)
            if (b.data[j] == cluster && base + j >= 2)
                return base + j;
    } else if (b.form == FORM_RUNS) {
        for (uint32_t r = 0; r < b.runs; ++r) {
            uint32_t start = b.data[2 * r] & 0xFFFF, count = b.data[2 * r] >> 16;
            uint32_t v = b.data[2 * r + 1];
            // A run with first value v covers values v .. v + count - 1, so cluster sits at offset
            // cluster - v. Testing cluster >= v first keeps the subtraction from wrapping.
            // Example: start 10, count 4, v 50, cluster 52 gives base + 12.
            if (v != 0 && v < kHighValues && cluster >= v && cluster - v < count &&
                base + start + (cluster - v) >= 2)
                return base + start + (cluster - v);
        }
    }
    return 0;
}

uint32_t FAT_BLOCKS::FindPreviousCluster(uint32_t cluster) {
    if (!loaded_ || cluster < 2 || cluster >= entryCount_)
        return 0;
    // A free cluster, a known head or a bad cluster cannot have a predecessor, so the scan is
    // skipped. The move map searches anyway.
    if (!searchUnused_ && (inUse_.IsClear(cluster) || chainHead_.IsSet(cluster) ||
                           GetNextCluster(cluster) == FAT_BAD))
        return 0;
    uint32_t own = cluster / FAT_ENTRIES_PER_BLOCK;
    // The block of the last hit first, then down from the cluster's own
    // block (chains mostly run upward), then up.
    uint32_t order[2] = {lastSearch_ < blockCount_ ? lastSearch_ : own, own};
    for (uint32_t i : order) {
        if (uint32_t p = findIn(blocks_[i], i * FAT_ENTRIES_PER_BLOCK, cluster)) {
            lastSearch_ = i;
            return p;
        }
    }
    // The search goes outward, own - 1, own + 1, own - 2 and so on; blockCount_ - 1 steps reach
    // every block.
    for (uint32_t step = 1; step < blockCount_; ++step) {
        for (uint32_t i : {own - step, own + step}) {
            if (i >= blockCount_) // below 0 wraps past the end
                continue;
            if (uint32_t p = findIn(blocks_[i], i * FAT_ENTRIES_PER_BLOCK, cluster)) {
                lastSearch_ = i;
                return p;
            }
        }
    }
    // A fruitless search marks the cluster as a head, so the next call for it returns at the
    // shortcut above.
    if (!searchUnused_)
        chainHead_.SetBit(cluster);
    return 0;
}

uint32_t FAT_BLOCKS::FindNextChainHead(uint32_t from) const {
    return chainHead_.FindNextSet(from < 2 ? 2 : from);
}

uint32_t FAT_BLOCKS::FindNextBad(uint32_t from) const {
    if (!loaded_)
        return STATE_MAP_NONE;
    for (uint32_t c = from < 2 ? 2 : from; c < entryCount_;) {
        uint32_t i = c / FAT_ENTRIES_PER_BLOCK;
        // The per-block bad counter lets blocks without bad entries be skipped: from 5000 in a
        // clean block 4 the search jumps to 5120.
        if (blocks_[i].bad == 0) { // skipped whole
            c = (i + 1) * FAT_ENTRIES_PER_BLOCK;
            continue;
        }
        if (GetNextCluster(c) == FAT_BAD)
            return c;
        ++c;
    }
    return STATE_MAP_NONE;
}

void FAT_BLOCKS::ReserveClusters(uint32_t first, uint32_t last) {
    if (first > last) {
        DbgPrintf("ReserveClusters - Range start is greater than range end\n");
        return;
    }
    // The range is clipped to the table's end: first 10, last far past the end and 100 entries
    // give SetRange(10, 90). A start past the end does nothing.
    if (first < entryCount_)
        reserved_.SetRange(first, (last < entryCount_ ? last : entryCount_ - 1) - first + 1);
}

void FAT_BLOCKS::FreeReservedClusters(uint32_t first, uint32_t last) {
    if (first > last) {
        DbgPrintf("FreeReservedClusters - Range start is greater than range end\n");
        return;
    }
    if (first < entryCount_)
        reserved_.ClearRange(first, (last < entryCount_ ? last : entryCount_ - 1) - first + 1);
}

namespace {

// [first, last] cut to the data clusters of a table of `entries`; false
// when nothing is left.
bool CutRange(const char* what, uint32_t entries, uint32_t* first, uint32_t* last) {
    // Example: 0 .. 5000 on a table of 4000 entries becomes 2 .. 3999. Tables of two or fewer
    // entries count nothing.
    if (*first < 2) {
        DbgPrintf("%s Warning - Including the first 2 clusters\n", what);
        *first = 2;
    }
    if (*last >= entries) {
        DbgPrintf("%s Warning - Trying to count beyond the last cluster\n", what);
        *last = entries - 1;
    }
    return entries > 2 && *first <= *last;
}

} // namespace

uint32_t FAT_BLOCKS::CountFreeClusters(uint32_t first, uint32_t last) const {
    if (!CutRange("CountFreeClusters", entryCount_, &first, &last))
        return 0;
    uint32_t clear = inUse_.CountClear(first, last, entryCount_);
    uint32_t reservedFree = 0;
    // Reserved clusters that are clear in inUse_ are subtracted, so they are not counted free,
    // matching FindNextFree.
    for (uint32_t c = reserved_.FindNextSet(first); c != STATE_MAP_NONE && c <= last;
         c = reserved_.FindNextSet(c + 1))
        reservedFree += inUse_.IsClear(c);
    return clear - reservedFree;
}

uint32_t FAT_BLOCKS::CountUsedClusters(uint32_t first, uint32_t last) const {
    if (!CutRange("CountUsedClusters", entryCount_, &first, &last))
        return 0;
    return inUse_.CountSet(first, last, entryCount_);
}

uint32_t FAT_BLOCKS::CountReservedClusters(uint32_t first, uint32_t last) const {
    if (!CutRange("CountReservedClusters", entryCount_, &first, &last))
        return 0;
    return reserved_.CountSet(first, last, entryCount_);
}

uint32_t FAT_BLOCKS::CountBadClusters(uint32_t first, uint32_t last) const {
    if (!CutRange("CountBadClusters", entryCount_, &first, &last))
        return 0;
    uint32_t n = 0;
    // Each bad cluster at or after first is visited until one lies past last.
    for (uint32_t c = FindNextBad(first); c != STATE_MAP_NONE && c <= last; c = FindNextBad(c + 1))
        ++n;
    return n;
}

uint32_t FAT_BLOCKS::CountChains() const {
    return entryCount_ > 2 ? chainHead_.CountSet(2, entryCount_ - 1, entryCount_) : 0;
}

kwRet FAT_BLOCKS::AppendEntries(uint32_t count) {
    if (!loaded_)
        return ERR_FAT_NOT_LOADED;
    if (count == 0)
        return KW_OK;
    // The limit is kValueMask + 1, so every entry number still fits the 28 bits the values keep.
    if (uint64_t{entryCount_} + count > 0x10000000ull)
        return ERR_BAD_ARGUMENT;
    uint32_t entries = entryCount_ + count;
    uint32_t blocks = (entries + FAT_ENTRIES_PER_BLOCK - 1) / FAT_ENTRIES_PER_BLOCK;
    auto* grown = new (std::nothrow) Block[blocks];
    if (grown == nullptr)
        return ERR_NO_MEMORY;
    for (STATE_MAP* m : {&inUse_, &chainHead_, &reserved_}) {
        if (m->Grow(count) != KW_OK) {
            delete[] grown;
            return ERR_NO_MEMORY;
        }
        // The new bits are cleared, so the new entries are free, unreserved and not heads.
        m->ClearRange(entryCount_, count);
    }
    // Block copies are shallow: the data pointers pass to the new array, and deleting the old
    // array frees no storage since Block has no destructor.
    for (uint32_t i = 0; i < blockCount_; ++i)
        grown[i] = blocks_[i];
    delete[] blocks_;
    blocks_ = grown;
    Block& tail = blocks_[blockCount_ - 1];
    uint32_t oldBlocks = blockCount_;
    entryCount_ = entries;
    blockCount_ = blocks;
    // The last block gains free entries: an array is made whole (its new
    // entries zero), a run list gets a free run at its end.
    kwRet rc = KW_OK;
    // A run list becomes an array before the entry count changes, because unpack fills only the
    // old entry count.
    if (tail.form == FORM_RUNS)
        rc = expand(tail);
    if (rc == KW_OK && tail.form == FORM_ARRAY)
        std::memset(tail.data + tail.entries, 0, (FAT_ENTRIES_PER_BLOCK - tail.entries) * 4u);
    tail.entries = static_cast<uint16_t>(entriesOfBlock(oldBlocks - 1));
    // The added blocks stay FORM_FREE with no storage and need only their entry counts.
    for (uint32_t i = oldBlocks; i < blockCount_; ++i)
        blocks_[i].entries = static_cast<uint16_t>(entriesOfBlock(i));
    return rc;
}

// The move map is always 32-bit wide so any cluster number fits a target. searchUnused_ lets
// FindSource search targets the map itself does not use, and InitEmpty's result shows only through
// IsLoaded.
MOVE_MAP::MOVE_MAP(uint32_t entryCount) : FAT_BLOCKS(FAT_KIND_32, entryCount) {
    searchUnused_ = true;
    InitEmpty();
}
