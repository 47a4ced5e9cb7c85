/*
 * Reads, checks, builds and maintains a NetWare partition's hot-fix redirection area. Both the
 * hot-fix header and the mirror header are kept as four sector copies, each with a 16-bit counter,
 * and the newest usable copy is the current one. Create writes the mirror copies, then the new
 * tables, then the hot-fix copies. A RedirectionArea holds the current header in memory and loads
 * its redirect and error tables only when first needed. Changed tables go through WriteTables:
 * they are placed in free blocks, written and flushed, and then the header copies are rewritten to
 * name them. CopyBack, DeleteDataRange and Compact move blocks and entries and end with that
 * write.
 */
#include "engine/netware/nw_redir.h"

#include "engine/core/statemap.h"
#include "engine/disk/partition_info.h"
#include "engine/netware/nw_io.h"
#include "engine/netware/nw_vtable.h"
#include "kwbytes.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

using kwbytes::LoadLe16;
using kwbytes::LoadLe32;
using kwbytes::StoreLe16;
using kwbytes::StoreLe32;

namespace kw::netware {

namespace {

// The header copies must lie inside the area.
constexpr uint32_t kMinimumAreaSectors = kMirrorFirstCopy + 3 * kHeaderCopyStride + 1;

// True when every descriptor present has four nonzero fields, each naming a whole block inside the
// area, and there are enough descriptors to hold 4 bytes per area block. With area 4096 and spb 8,
// that is 512 entries, or 2048 bytes; 4096-byte blocks give a need of 1.
bool DescriptorsFit(const uint8_t* header, uint32_t spb, uint32_t area) {
    const uint64_t bytesPerBlock = uint64_t{spb} * kSectorBytes;
    const uint64_t needed = (uint64_t{area / spb} * 4 + bytesPerBlock - 1) / bytesPerBlock;
    uint32_t present = 0;
    // Descriptors are counted up to the first one whose first field is zero, so a header with none
    // present fails.
    while (present < kMaxRedirectTables &&
           LoadLe32(header + HF_TABLES + present * kDescriptorBytes) != 0) {
        for (uint32_t f = 0; f < 4; ++f) {
            uint32_t s = LoadLe32(header + HF_TABLES + present * kDescriptorBytes + 4 * f);
            if (s == 0 || uint64_t{s} + spb > area)
                return false;
        }
        ++present;
    }
    return present != 0 && present >= needed;
}

// Writes the four copies of a header at first + 0x20 x i, each with its
// counters raised; the first failure ends the loop.
kwRet WriteHeaderCopies(const PartHandle& handle, uint8_t* header, uint32_t first, bool mirror) {
    // The counter is raised once, before any copy is written, so all four copies carry the same
    // new value; NextCounter keeps it off 0.
    StoreLe16(header + HF_COUNTER, NextCounter(LoadLe16(header + HF_COUNTER)));
    if (mirror)
        StoreLe16(header + MF_SECOND_COUNTER,
                  static_cast<uint16_t>(LoadLe16(header + MF_SECOND_COUNTER) + 1));
    // A failed write returns at once, without the flush, and leaves the later copies as they were.
    for (uint32_t i = 0; i < kHeaderCopies; ++i)
        if (kwRet rc = handle.Write(first + kHeaderCopyStride * i, header, 1); rc != KW_OK)
            return rc;
    return handle.Flush();
}

} // namespace

// Wrap-aware order of header counters. 0 is never newer, and any nonzero counter is newer than 0.
// Otherwise the 16-bit difference is read as signed: a=2, b=65535 gives 3, so a is newer; a=65535,
// b=2 gives -3, so it is not. Equal counters give 0, so neither is newer.
bool CounterIsNewer(uint16_t a, uint16_t b) {
    if (a == 0)
        return false;
    if (b == 0)
        return true;
    return static_cast<int16_t>(static_cast<uint16_t>(a - b)) > 0;
}

// Skips 0 on wrap, because CounterIsNewer treats 0 as no copy at all: 65535 is followed by 1.
uint16_t NextCounter(uint16_t counter) {
    uint16_t next = static_cast<uint16_t>(counter + 1);
    return next == 0 ? 1 : next;
}

// The block size must be a power of two, and its complement, log2 and mask bytes must agree with
// it. For spb 8 these are 248, 3 and 7.
bool IsUsableHotfixHeader(const uint8_t* h, uint64_t partitionSectors) {
    if (std::memcmp(h + HF_MAGIC, kHotfixMagic, sizeof kHotfixMagic) != 0)
        return false;
    const uint32_t spb = h[HF_SECTORS_PER_BLOCK];
    if (spb == 0 || !std::has_single_bit(spb) || h[HF_SPB_COMPLEMENT] != uint8_t(256 - spb) ||
        h[HF_SPB_LOG2] != std::countr_zero(spb) || h[HF_SPB_MASK] != spb - 1)
        return false;
    const uint32_t area = LoadLe32(h + HF_AREA_SECTORS);
    if (area < kMinimumAreaSectors || area % spb != 0)
        return false;
    // A partition size of 0 skips the check that area plus data sectors fit in the partition.
    if (partitionSectors != 0 && uint64_t{area} + LoadLe32(h + HF_DATA_SECTORS) > partitionSectors)
        return false;
    return DescriptorsFit(h, spb, area);
}

// Reads all four copies. Only copies that pass the test count: the full hot-fix check, or just the
// mirror magic. The copy with the newest counter is kept, and on equal counters the earlier copy
// stays. A read error returns at once, even when an earlier copy was good, and `found` stays false
// when no copy counts.
kwRet ReadCurrentHeader(const PartHandle& handle, bool hotfix, uint32_t startOffset,
                        uint64_t partitionSectors, uint8_t* out, bool* found) {
    *found = false;
    uint8_t copy[kSectorBytes];
    uint16_t best = 0;
    // Mirror copies sit at a fixed place; startOffset only moves the hot-fix copies.
    const uint32_t first = hotfix ? kHotfixFirstCopy + startOffset : kMirrorFirstCopy;
    for (uint32_t i = 0; i < kHeaderCopies; ++i) {
        if (kwRet rc = handle.Read(first + kHeaderCopyStride * i, copy, 1); rc != KW_OK)
            return rc;
        bool counts = hotfix ? IsUsableHotfixHeader(copy, partitionSectors)
                             : std::memcmp(copy, kMirrorMagic, sizeof kMirrorMagic) == 0;
        uint16_t counter = LoadLe16(copy + HF_COUNTER);
        if (counts && CounterIsNewer(counter, best)) {
            best = counter;
            std::memcpy(out, copy, kSectorBytes);
            *found = true;
        }
    }
    return KW_OK;
}

// Default area size from the partition size in eighths (n), by bands. For 100000 sectors, n is
// 12500, which falls in the third band: ceil(25000/100) is 250 blocks, or 2000 sectors. Below 248
// sectors the result is 0, which Create rejects as too small.
uint32_t DefaultAreaSectors(uint32_t partitionSectors) {
    const uint64_t n = partitionSectors / 8;
    auto up = [](uint64_t a, uint64_t b) { return (a + b - 1) / b; };
    uint64_t blocks = 0;
    if (n < 31)
        blocks = 0;
    else if (n < 1550)
        blocks = 31;
    else if (n < 25600)
        blocks = up(2 * n, 100);
    else if (n < 262144)
        blocks = up(2 * n, 1000) + 460;
    else if (n < 26214400)
        blocks = up(2 * n, 10000) + 932;
    else if (n < 1253500000)
        blocks = up(2 * n, 100000) + 5650;
    else
        blocks = 30720;
    return static_cast<uint32_t>(blocks * 8);
}

// Fills the descriptors the area needs, one block per 4 bytes of table. Field f of descriptor d
// goes at 160 + 256d + 64f. When that block would pass the area's end, the field takes the lowest
// block from 160 up that the descriptors so far do not use. Example: area 304, spb 8 gives 160,
// 224 and 288, then 352 overflows, so the fourth field takes 168.
kwRet LayoutTables(uint8_t* header) {
    const uint32_t spb = header[HF_SECTORS_PER_BLOCK];
    const uint32_t area = LoadLe32(header + HF_AREA_SECTORS);
    const uint64_t bytesPerBlock = uint64_t{spb} * kSectorBytes;
    const uint64_t blocks = (uint64_t{area / spb} * 4 + bytesPerBlock - 1) / bytesPerBlock;
    if (blocks == 0 || blocks > kMaxRedirectTables)
        return ERR_NW_NO_TABLE_ROOM;
    // Unused descriptors are zeroed, because readers stop at the first one with a zero first
    // field.
    std::memset(header + HF_TABLES, 0, kMaxRedirectTables * kDescriptorBytes);
    for (uint32_t d = 0; d < blocks; ++d) {
        for (uint32_t f = 0; f < 4; ++f) {
            uint64_t position = 160 + 256ull * d + 64ull * f;
            if (position + spb > area) {
                position = 160;
                // g only moves on when `position` is not taken in descriptor g; a hit bumps
                // position by one block and checks the same descriptor again.
                for (uint32_t g = 0; g <= d;) {
                    bool taken = false;
                    for (uint32_t k = 0; k < 4; ++k)
                        taken = taken || LoadLe32(header + HF_TABLES + g * kDescriptorBytes +
                                                  4 * k) == position;
                    if (taken)
                        position += spb;
                    else
                        ++g;
                }
                if (position + spb > area)
                    return ERR_NW_NO_TABLE_ROOM;
            }
            StoreLe32(header + HF_TABLES + d * kDescriptorBytes + 4 * f,
                      static_cast<uint32_t>(position));
        }
    }
    return KW_OK;
}

namespace {

// Writes the four forms of the block size that IsUsableHotfixHeader cross-checks. Create allows at
// most 128, so 256 - spb still fits a byte.
void SetBlockSize(uint8_t* header, uint32_t spb) {
    header[HF_SECTORS_PER_BLOCK] = static_cast<uint8_t>(spb);
    header[HF_SPB_COMPLEMENT] = static_cast<uint8_t>(256 - spb);
    header[HF_SPB_LOG2] = static_cast<uint8_t>(std::countr_zero(spb));
    header[HF_SPB_MASK] = static_cast<uint8_t>(spb - 1);
}

// Writes the four copies of a new header, marking in byte 12 the copies
// whose write failed; 1421 when none could be written.
kwRet WriteNewCopies(const PartHandle& handle, uint8_t* header, uint32_t first) {
    // The mask is stored before each write, so each copy records which earlier copies failed; if
    // copy 0 fails, copy 1 carries 1. Write errors are not returned unless all four fail (mask
    // 0xF).
    uint16_t failed = 0;
    for (uint32_t i = 0; i < kHeaderCopies; ++i) {
        StoreLe16(header + HF_FAILED_COPIES, failed);
        if (handle.Write(first + kHeaderCopyStride * i, header, 1) != KW_OK)
            failed = static_cast<uint16_t>(failed | 1u << i);
    }
    if (failed == 0xF)
        return ERR_NW_CANNOT_FORMAT;
    return handle.Flush();
}

// Builds empty redirect and error tables for the header, marks the system blocks in the redirect
// table, and writes both at the area's start.
kwRet WriteNewTables(PARTITION_INFO* pi, const uint8_t* header, uint32_t startOffset) {
    RedirectTable redirects(pi, header);
    ErrorTable errors(pi, header);
    kwRet rc = redirects.Initialise(true);
    if (rc == KW_OK)
        rc = errors.Initialise(true);
    if (rc != KW_OK)
        return rc;
    redirects.MarkSystemBlocks();
    rc = redirects.Write(0, startOffset);
    return rc != KW_OK ? rc : errors.Write(0, startOffset);
}

} // namespace

// Checks the block size (a power of two up to 128) and the area size: the default from
// DefaultAreaSectors when 0 is given, a multiple of spb, and fitting after startOffset. Nothing is
// written until LayoutTables has succeeded. The mirror header is written first, and the hot-fix
// copies come last.
kwRet RedirectionArea::Create(PARTITION_INFO* pi, uint32_t spb, uint32_t areaSectors,
                              uint32_t startOffset) {
    if (spb == 0 || spb > 128 || !std::has_single_bit(spb))
        return ERR_BAD_ARGUMENT;
    const uint32_t area = areaSectors != 0 ? areaSectors : DefaultAreaSectors(pi->NumSects);
    if (area < kMinimumAreaSectors || area % spb != 0 ||
        uint64_t{startOffset} + area > pi->NumSects)
        return ERR_NW_NO_TABLE_ROOM;
    PartHandle handle;
    kwRet rc = handle.Open(pi);
    if (rc != KW_OK)
        return rc;
    // The record's serial is the id when it is set; otherwise a new id is made.
    const uint32_t id = pi->ulSerial != 0 ? pi->ulSerial : nwNewPartitionId(0);
    uint8_t mirror[kSectorBytes] = {};
    std::memcpy(mirror, kMirrorMagic, sizeof kMirrorMagic);
    StoreLe32(mirror + MF_PARTITION_ID, id);
    StoreLe16(mirror + MF_COUNTER, 1);
    SetBlockSize(mirror, spb);
    StoreLe16(mirror + MF_SECOND_COUNTER, 1);
    StoreLe32(mirror + MF_CREATED_MARK, kMirrorCreatedMark);
    StoreLe32(mirror + MF_ID_PLUS_9, id + 9);
    StoreLe32(mirror + MF_MEMBERS, id);
    uint8_t hotfix[kSectorBytes] = {};
    std::memcpy(hotfix, kHotfixMagic, sizeof kHotfixMagic);
    StoreLe32(hotfix + HF_PARTITION_ID, id);
    StoreLe16(hotfix + HF_COUNTER, 1);
    SetBlockSize(hotfix, spb);
    StoreLe32(hotfix + HF_AREA_SECTORS, area);
    // Data sectors are the partition size rounded down to a multiple of 8, less the area, and
    // never below 0. For example, 100005 sectors with an area of 2000 give 100000 - 2000 = 98000.
    StoreLe32(hotfix + HF_DATA_SECTORS, (pi->NumSects & ~7u) - std::min(area, pi->NumSects & ~7u));
    if ((rc = LayoutTables(hotfix)) != KW_OK)
        return rc;
    // The tables are on the disk before any hot-fix header names them.
    if ((rc = WriteNewCopies(handle, mirror, kMirrorFirstCopy + startOffset)) != KW_OK ||
        (rc = WriteNewTables(pi, hotfix, startOffset)) != KW_OK || (rc = handle.Flush()) != KW_OK)
        return rc;
    return WriteNewCopies(handle, hotfix, kHotfixFirstCopy + startOffset);
}

// Nothing is read here; Initialise must succeed before the header fields mean anything.
RedirectionArea::RedirectionArea(PARTITION_INFO* pi, uint32_t startOffset)
    : pi_(pi), startOffset_(startOffset) {}

// Copies only the header and mirror id; the clone loads its own tables on first use.
RedirectionArea* RedirectionArea::Clone() const {
    auto* copy = new RedirectionArea(pi_, startOffset_);
    if (copy != nullptr) {
        std::memcpy(copy->header_, header_, kSectorBytes);
        copy->mirrorId_ = mirrorId_;
    }
    return copy;
}

// The tables are dropped so that the next LoadTables reads them where the new header says.
void RedirectionArea::ReplaceHeader(const uint8_t* header) {
    std::memcpy(header_, header, kSectorBytes);
    delete redirects_;
    delete errors_;
    redirects_ = nullptr;
    errors_ = nullptr;
}

RedirectionArea::~RedirectionArea() {
    delete redirects_;
    delete errors_;
}

// Fails with ERR_NW_BAD_REDIRECT_AREA when no hot-fix copy is usable. The mirror header is
// optional: when it is missing or cannot be read, mirrorId_ is 0.
kwRet RedirectionArea::Initialise() {
    PartHandle handle;
    kwRet rc = handle.Open(pi_);
    if (rc != KW_OK)
        return rc;
    bool found = false;
    rc = ReadCurrentHeader(handle, true, startOffset_, pi_->NumSects, header_, &found);
    if (rc != KW_OK)
        return rc;
    if (!found)
        return ERR_NW_BAD_REDIRECT_AREA;
    uint8_t mirror[kSectorBytes] = {};
    rc = ReadCurrentHeader(handle, false, 0, 0, mirror, &found);
    mirrorId_ = rc == KW_OK && found ? LoadLe32(mirror + MF_PARTITION_ID) : 0;
    return KW_OK;
}

uint32_t RedirectionArea::GetSectorCount() const {
    return LoadLe32(header_ + HF_AREA_SECTORS);
}

// Changes only the header in memory; WriteHotfixHeader puts it on the disk.
void RedirectionArea::SetSectorCount(uint32_t count) {
    StoreLe32(header_ + HF_AREA_SECTORS, count);
}

// Returns the previous record so that a caller can put it back.
PARTITION_INFO* RedirectionArea::SetPartition(PARTITION_INFO* pi) {
    PARTITION_INFO* old = pi_;
    pi_ = pi;
    return old;
}

uint32_t RedirectionArea::PartitionId() const {
    return LoadLe32(header_ + HF_PARTITION_ID);
}

void RedirectionArea::SetPartitionId(uint32_t id) {
    StoreLe32(header_ + HF_PARTITION_ID, id);
}

uint32_t RedirectionArea::DataAreaSectors() const {
    return LoadLe32(header_ + HF_DATA_SECTORS);
}

// Loads both tables or neither. On failure nothing is kept, so the next call tries again.
kwRet RedirectionArea::LoadTables() {
    if (redirects_ != nullptr && errors_ != nullptr)
        return KW_OK;
    auto* r = new RedirectTable(pi_, header_);
    auto* e = new ErrorTable(pi_, header_);
    kwRet rc = r != nullptr && e != nullptr ? KW_OK : ERR_NO_MEMORY;
    if (rc == KW_OK && (rc = r->Initialise(false)) == KW_OK &&
        (rc = e->Initialise(false)) == KW_OK && (rc = r->Read(0, startOffset_)) == KW_OK)
        rc = e->Read(0, startOffset_);
    if (rc != KW_OK) {
        delete r;
        delete e;
        return rc;
    }
    redirects_ = r;
    errors_ = e;
    return KW_OK;
}

// Each table entry stands for the area block at startOffset + i·spb. With flag bit 2 set, every
// entry that is not free is marked; otherwise only system entries are. Ranges are clipped to the
// map.
kwRet RedirectionArea::MarkUsed(STATE_MAP* map, uint32_t flags) {
    if (kwRet rc = LoadTables(); rc != KW_OK)
        return rc;
    const uint32_t spb = GetSectorsPerBlock();
    for (uint32_t i = 0; i < redirects_->Entries(); ++i) {
        uint32_t value = redirects_->Get(i);
        bool used = (flags & 2) ? value != kRedirFree : value == kRedirSystem;
        uint64_t at = uint64_t{startOffset_} + uint64_t{i} * spb;
        if (used && at < map->GetBitCount())
            map->SetRange(static_cast<uint32_t>(at),
                          static_cast<uint32_t>(std::min<uint64_t>(spb, map->GetBitCount() - at)));
    }
    return KW_OK;
}

// An entry's value is its home block as a sector offset past the area. With offset 0, area 2000,
// value 800 and spb 8, sectors 2800 to 2807 are cleared, because their contents live in the area
// instead.
kwRet RedirectionArea::ClearRedirectedHomes(STATE_MAP* map) {
    if (kwRet rc = LoadTables(); rc != KW_OK)
        return rc;
    const uint32_t spb = GetSectorsPerBlock();
    const uint64_t base = uint64_t{startOffset_} + GetSectorCount();
    for (uint32_t i = 0; i < redirects_->Entries(); ++i) {
        uint32_t value = redirects_->Get(i);
        uint64_t home = base + value;
        if (!IsRedirected(value) || home >= map->GetBitCount())
            continue;
        map->ClearRange(static_cast<uint32_t>(home),
                        static_cast<uint32_t>(std::min<uint64_t>(spb, map->GetBitCount() - home)));
    }
    return KW_OK;
}

// Leaves 0 when `sector` lies in no redirected block; the search is linear over the entries.
// Example: base 2000, spb 8, sector 2803 gives data 803, which falls in the block of the entry
// whose value is 800. If that entry is i=5, the result is startOffset + 40 + 3.
kwRet RedirectionArea::RedirectedSector(uint32_t sector, uint32_t* areaSector) {
    *areaSector = 0;
    if (kwRet rc = LoadTables(); rc != KW_OK)
        return rc;
    const uint32_t spb = GetSectorsPerBlock();
    const uint64_t base = uint64_t{startOffset_} + GetSectorCount();
    if (sector < base)
        return KW_OK;
    const uint64_t data = sector - base;
    for (uint32_t i = 0; i < redirects_->Entries(); ++i) {
        uint32_t value = redirects_->Get(i);
        if (IsRedirected(value) && data >= value && data < uint64_t{value} + spb) {
            *areaSector = startOffset_ + i * spb + static_cast<uint32_t>(data - value);
            return KW_OK;
        }
    }
    return KW_OK;
}

// Copies one block inside the area, by entry index, and flushes it. The tables are not changed.
kwRet RedirectionArea::MoveBlock(uint32_t from, uint32_t to) {
    const uint32_t spb = GetSectorsPerBlock();
    uint8_t* buffer = nullptr;
    if (kwGetMemory(spb * kSectorBytes, &buffer) != KW_OK)
        return ERR_NO_MEMORY;
    PartHandle handle;
    kwRet rc = handle.Open(pi_);
    if (rc == KW_OK)
        rc = handle.Read(startOffset_ + from * spb, buffer, spb);
    if (rc == KW_OK)
        rc = handle.Write(startOffset_ + to * spb, buffer, spb);
    if (rc == KW_OK)
        rc = handle.Flush();
    kwFreeMemory(&buffer);
    return rc;
}

// Fills holes in the run of redirected entries from the top: each free entry
// below a redirected one receives it. The block is copied before the tables
// name its new place, so a cut leaves the old entry valid.
kwRet RedirectionArea::Compact() {
    // Uses redirects_ and errors_ without loading them, so the tables must already be loaded, as
    // CopyBack and DeleteDataRange ensure. low is the lowest free entry, and high is one past the
    // highest redirected entry.
    const uint32_t n = redirects_->Entries();
    uint32_t low = 0;
    uint32_t high = n;
    bool moved = false;
    while (true) {
        while (low < n && !redirects_->IsFree(low))
            ++low;
        while (high > 0 && !IsRedirected(redirects_->Get(high - 1)))
            --high;
        // Stops when nothing is redirected or no free entry lies below the top one. For entries
        // [R, free, S, R], block 3 moves to 1; then low becomes 3 and high becomes 2, and the loop
        // ends.
        if (high == 0 || low >= high - 1)
            break;
        const uint32_t top = high - 1;
        if (kwRet rc = MoveBlock(top, low); rc != KW_OK)
            return rc;
        redirects_->Set(low, redirects_->Get(top));
        errors_->Set(low, errors_->Get(top));
        redirects_->Set(top, kRedirFree);
        errors_->Set(top, kRedirFree);
        moved = true;
    }
    // The tables are written once, at the end, and only when a block moved.
    return moved ? WriteTables() : KW_OK;
}

// For each redirected block whose home (its value) lies in first..last and inside the partition,
// the replacement's data is written back to its home. A block whose home cannot be read, or whose
// copy fails, stays redirected. Only with freeEntries is the entry freed, after a flush. The
// tables are then rewritten and compacted.
kwRet RedirectionArea::CopyBack(uint32_t first, uint32_t last, bool freeEntries) {
    if (kwRet rc = LoadTables(); rc != KW_OK)
        return rc;
    const uint32_t spb = GetSectorsPerBlock();
    const uint64_t base = uint64_t{startOffset_} + GetSectorCount();
    uint8_t* home = nullptr;
    uint8_t* block = nullptr;
    if (kwGetMemory(spb * kSectorBytes, &home) != KW_OK ||
        kwGetMemory(spb * kSectorBytes, &block) != KW_OK) {
        kwFreeMemory(&home);
        return ERR_NO_MEMORY;
    }
    PartHandle handle;
    kwRet rc = handle.Open(pi_);
    bool freed = false;
    for (uint32_t i = 0; rc == KW_OK && i < redirects_->Entries(); ++i) {
        uint32_t value = redirects_->Get(i);
        uint64_t sector = base + value;
        // Both bounds are inclusive, and compare data-area offsets, not partition sectors.
        if (!IsRedirected(value) || value < first || value > last || sector + spb > pi_->NumSects)
            continue;
        const auto homeSector = static_cast<uint32_t>(sector);
        if (handle.Read(homeSector, home, spb) != KW_OK ||
            handle.Read(startOffset_ + i * spb, block, spb) != KW_OK ||
            handle.Write(homeSector, block, spb) != KW_OK)
            continue; // the block stays redirected
        if (freeEntries) {
            rc = handle.Flush();
            redirects_->Set(i, kRedirFree);
            errors_->Set(i, kRedirFree);
            freed = true;
        }
    }
    kwFreeMemory(&home);
    kwFreeMemory(&block);
    if (rc != KW_OK || !freed)
        return rc;
    if ((rc = WriteTables()) != KW_OK)
        return rc;
    return Compact();
}

// Both tables are asked, even when the first one changed something. The tables are written, and
// compacted, only when either changed.
kwRet RedirectionArea::DeleteDataRange(uint32_t start, uint32_t count) {
    if (kwRet rc = LoadTables(); rc != KW_OK)
        return rc;
    bool changed = redirects_->DeleteDataRange(start, count);
    changed = errors_->DeleteDataRange(start, count) || changed;
    if (!changed)
        return KW_OK;
    kwRet rc = WriteTables();
    return rc != KW_OK ? rc : Compact();
}

// The error table is shifted first, into its own variable, so the redirect table's call still
// runs; no compaction follows.
kwRet RedirectionArea::InsertDataRange(uint32_t start, uint32_t count) {
    if (kwRet rc = LoadTables(); rc != KW_OK)
        return rc;
    const bool errors = errors_->InsertDataRange(start, count);
    return redirects_->InsertDataRange(start, count) || errors ? WriteTables() : KW_OK;
}

// A table block and its copy are two writes: rewritten in place, a cut
// between them leaves the two different (1429, 1430). The changed tables go
// to free blocks instead, and the header switches to them: the first header
// copy written with the higher counter makes them current, and the blocks
// of the old tables become free.
namespace {

// Whether the block of spb sectors at area sector `at` holds a volume-table
// copy of the origin `origin` (0: none).
bool HoldsVolumeTable(uint32_t at, uint32_t spb, uint32_t origin) {
    // Checks the copies at origin + stride·k for k from 1 to kVolumeTableCopies, not origin
    // itself. An origin of 0 matches nothing.
    for (uint32_t k = 1; origin != 0 && k <= kVolumeTableCopies; ++k) {
        const uint64_t copy = uint64_t{origin} + kVolumeTableStride * k;
        if (copy >= at && copy < uint64_t{at} + spb)
            return true;
    }
    return false;
}

// Stops at the first descriptor with a zero first field, or at kMaxRedirectTables.
uint32_t DescriptorCount(const uint8_t* header) {
    uint32_t n = 0;
    while (n < kMaxRedirectTables && LoadLe32(header + HF_TABLES + n * kDescriptorBytes) != 0)
        ++n;
    return n;
}

// Whether a block of the tables a header names holds a volume-table copy of
// the origin.
bool TablesMeetIn(const uint8_t* header, uint32_t origin) {
    // Looks at every field slot, including slots past the first empty descriptor, and skips zeros.
    const uint32_t spb = header[HF_SECTORS_PER_BLOCK];
    for (uint32_t f = 0; f < kMaxRedirectTables * 4; ++f) {
        const uint32_t s = LoadLe32(header + HF_TABLES + f * 4);
        if (s != 0 && HoldsVolumeTable(s, spb, origin))
            return true;
    }
    return false;
}

// Names in `header` new blocks for as many descriptors as it has, from the
// first block past the volume-table zone up: each free in `now` (the tables
// in memory) and in `stored` (the tables the disk holds, which a cut before
// the header leaves current: a block just given back in memory may still be
// the replacement they name), and holding no volume-table copy of the
// origin `avoid` (0: none). false without room (the header half filled).
bool PlaceTables(const RedirectionAreaTable& now, const RedirectionAreaTable& stored,
                 uint32_t avoid, uint8_t* header) {
    // An entry's index is also its block: entry i is the area block at i·spb. Blocks are handed
    // out in ascending order, one per field. The descriptor count is taken before the fields are
    // cleared, and the two tables must have the same number of entries.
    const uint32_t spb = header[HF_SECTORS_PER_BLOCK];
    const uint32_t descriptors = DescriptorCount(header);
    const uint32_t entries = now.Entries();
    if (spb == 0 || stored.Entries() != entries)
        return false;
    std::memset(header + HF_TABLES, 0, kMaxRedirectTables * kDescriptorBytes);
    uint32_t next = kVolumeTableZone / spb;
    for (uint32_t f = 0; f < descriptors * 4; ++f) {
        while (next < entries && !(now.IsFree(next) && stored.IsFree(next) &&
                                   !HoldsVolumeTable(next * spb, spb, avoid)))
            ++next;
        if (next >= entries)
            return false;
        StoreLe32(header + HF_TABLES + f * 4, next++ * spb);
    }
    return true;
}

// In the tables that follow a switch from the header `was` to `now`: the
// old tables' blocks are free (in the error table too, when given), the new
// ones system blocks.
void SwapTableBlocks(RedirectionAreaTable* r, RedirectionAreaTable* e, const uint8_t* was,
                     const uint8_t* now) {
    // A field's old block is freed only when it lies past the volume-table zone, within the table,
    // and is still marked system. Each nonzero new block is marked system.
    const uint32_t spb = was[HF_SECTORS_PER_BLOCK];
    for (uint32_t f = 0; spb != 0 && f < kMaxRedirectTables * 4; ++f) {
        const uint32_t old = LoadLe32(was + HF_TABLES + f * 4) / spb;
        const uint32_t fresh = LoadLe32(now + HF_TABLES + f * 4) / spb;
        if (old >= kVolumeTableZone / spb && old < r->Entries() && r->Get(old) == kRedirSystem) {
            r->Set(old, kRedirFree);
            if (e != nullptr)
                e->Set(old, kRedirFree);
        }
        if (fresh != 0 && fresh < r->Entries())
            r->Set(fresh, kRedirSystem);
    }
}

} // namespace

bool RedirectionArea::TablesMeet(uint32_t origin) const {
    return TablesMeetIn(header_, origin);
}

// Uses WriteTables with an origin to avoid, which refuses the in-place fallback, so the tables
// never stay on a volume-table copy.
kwRet RedirectionArea::MoveTablesOff(uint32_t origin) {
    if (kwRet rc = LoadTables(); rc != KW_OK)
        return rc;
    return TablesMeet(origin) ? WriteTables(origin) : KW_OK;
}

// Plays MoveTablesOff on the given header and table in memory, changing both as a switch would. It
// returns true when the tables already miss the copies, and false without room.
bool RedirectionArea::PlayMoveTablesOff(uint32_t origin, RedirectionAreaTable* table,
                                        uint8_t* header) const {
    if (!TablesMeetIn(header, origin))
        return true;
    uint8_t next[kSectorBytes];
    std::memcpy(next, header, kSectorBytes);
    if (!PlaceTables(*table, *table, origin, next))
        return false;
    SwapTableBlocks(table, nullptr, header, next);
    std::memcpy(header, next, kSectorBytes);
    return true;
}

// CopyBack of every block, then MoveTablesOff(origin), played in memory: the
// first writes the tables (every entry freed) to blocks free before it, the
// second, where those tables meet the volume-table copies, to blocks free
// once the first is committed (the old tables' blocks and the replacements
// given back among them).
kwRet RedirectionArea::CheckRoomToEmpty(uint32_t origin) {
    // Nothing is written. The redirect table is copied into a fresh one, so the loaded tables stay
    // as they are.
    if (kwRet rc = LoadTables(); rc != KW_OK)
        return rc;
    RedirectTable now(pi_, header_);
    if (kwRet rc = now.Initialise(true); rc != KW_OK)
        return rc;
    bool redirected = false;
    for (uint32_t i = 0; i < now.Entries(); ++i) {
        now.Set(i, redirects_->Get(i));
        redirected = redirected || IsRedirected(now.Get(i));
    }
    uint8_t header[kSectorBytes];
    std::memcpy(header, header_, kSectorBytes);
    if (redirected) {
        uint8_t next[kSectorBytes];
        std::memcpy(next, header, kSectorBytes);
        // The first placement uses the same table as both memory and disk, with nothing to avoid,
        // so it takes blocks that are free before any entry is given back.
        if (!PlaceTables(now, now, 0, next))
            return ERR_NW_NO_TABLE_ROOM;
        for (uint32_t i = 0; i < now.Entries(); ++i)
            if (IsRedirected(now.Get(i)))
                now.Set(i, kRedirFree);
        SwapTableBlocks(&now, nullptr, header, next);
        std::memcpy(header, next, kSectorBytes);
    }
    return PlayMoveTablesOff(origin, &now, header) ? KW_OK : ERR_NW_NO_TABLE_ROOM;
}

// Placement checks the tables in memory and the tables the disk now holds. If both can be placed,
// they are written to new blocks. Without room and with nothing to avoid, they are rewritten where
// they are.
kwRet RedirectionArea::WriteTables(uint32_t avoid) {
    uint8_t header[kSectorBytes];
    std::memcpy(header, header_, kSectorBytes);
    RedirectTable stored(pi_, header_);
    if (stored.Initialise(false) == KW_OK && stored.Read(0, startOffset_) == KW_OK &&
        PlaceTables(*redirects_, stored, avoid, header))
        return WriteTablesAt(header);
    if (avoid != 0)
        return ERR_NW_NO_TABLE_ROOM;
    // No room: in place.
    kwRet rc = redirects_->Write(0, startOffset_);
    return rc != KW_OK ? rc : errors_->Write(0, startOffset_);
}

// Builds tables at the places the new header names, copies every entry into them, and marks the
// old and new table blocks. Both tables are written with one flush, and then the header copies are
// written. On success the new tables replace the loaded ones.
kwRet RedirectionArea::WriteTablesAt(const uint8_t* header) {
    auto* r = new RedirectTable(pi_, header);
    auto* e = new ErrorTable(pi_, header);
    kwRet rc = r != nullptr && e != nullptr ? KW_OK : ERR_NO_MEMORY;
    if (rc == KW_OK && (rc = r->Initialise(true)) == KW_OK)
        rc = e->Initialise(true);
    // A header whose tables would hold a different number of entries is refused before anything is
    // written.
    if (rc == KW_OK && r->Entries() != redirects_->Entries())
        rc = ERR_NW_BAD_REDIRECT_AREA;
    for (uint32_t i = 0; rc == KW_OK && i < r->Entries(); ++i) {
        r->Set(i, redirects_->Get(i));
        e->Set(i, errors_->Get(i));
    }
    if (rc == KW_OK)
        SwapTableBlocks(r, e, header_, header);
    // Both tables whole on the disk (one flush) before a header names them.
    PartHandle handle;
    if (rc == KW_OK && (rc = r->Write(kTableNoFlush, startOffset_)) == KW_OK &&
        (rc = e->Write(kTableNoFlush, startOffset_)) == KW_OK && (rc = handle.Open(pi_)) == KW_OK &&
        (rc = handle.Flush()) == KW_OK) {
        uint8_t old[kSectorBytes];
        std::memcpy(old, header_, kSectorBytes);
        std::memcpy(header_, header, kSectorBytes);
        // The counter comes from the header in use, so WriteHeaderCopies raises it past every copy
        // on the disk: a counter of 7 gives copies of 8.
        StoreLe16(header_ + HF_COUNTER, LoadLe16(old + HF_COUNTER));
        rc = WriteHeaderCopies(handle, header_, kHotfixFirstCopy + startOffset_, false);
        if (rc != KW_OK) {
            // The copies written before the failure may have made the new
            // tables current: the disk says which, and they are read again.
            bool found = false;
            // If no copy can be read as current, the old header in memory stays. The tables are
            // dropped either way, so they are read again from the disk.
            if (ReadCurrentHeader(handle, true, startOffset_, pi_->NumSects, header_, &found) !=
                    KW_OK ||
                !found)
                std::memcpy(header_, old, kSectorBytes);
            delete r;
            delete e;
            delete redirects_;
            delete errors_;
            redirects_ = nullptr;
            errors_ = nullptr;
            return rc;
        }
    }
    if (rc != KW_OK) {
        delete r;
        delete e;
        return rc;
    }
    delete redirects_;
    delete errors_;
    redirects_ = r;
    errors_ = e;
    return KW_OK;
}

// Writes the header in memory, with its counter raised, to all four hot-fix copies.
kwRet RedirectionArea::WriteHotfixHeader() {
    PartHandle handle;
    kwRet rc = handle.Open(pi_);
    return rc != KW_OK ? rc
                       : WriteHeaderCopies(handle, header_, kHotfixFirstCopy + startOffset_, false);
}

// Only the first `length` bytes, at most one sector. The buffer stays zero, with KW_OK, when no
// copy is usable. The area is taken to start at the partition's start.
kwRet nwReadHotfixHeaderBytes(PARTITION_INFO* pi, uint8_t* buffer, uint32_t length) {
    length = std::min(length, kSectorBytes);
    std::memset(buffer, 0, length);
    PartHandle handle;
    kwRet rc = handle.Open(pi);
    if (rc != KW_OK)
        return rc;
    uint8_t header[kSectorBytes];
    bool found = false;
    rc = ReadCurrentHeader(handle, true, 0, pi->NumSects, header, &found);
    if (rc == KW_OK && found)
        std::memcpy(buffer, header, length);
    return rc;
}

// Fills kMirrorHeadBytes bytes, and leaves them zero when no copy carries the mirror magic.
kwRet nwReadMirrorHeaderBytes(PARTITION_INFO* pi, uint8_t* buffer) {
    std::memset(buffer, 0, kMirrorHeadBytes);
    PartHandle handle;
    kwRet rc = handle.Open(pi);
    if (rc != KW_OK)
        return rc;
    uint8_t header[kSectorBytes];
    bool found = false;
    rc = ReadCurrentHeader(handle, false, 0, 0, header, &found);
    if (rc == KW_OK && found)
        std::memcpy(buffer, header, kMirrorHeadBytes);
    return rc;
}

// Needs a current mirror header on the disk. Its first kMirrorHeadBytes bytes are replaced by the
// caller's, and the rest of the sector is kept. The magic is restored, and both counters are
// raised from the bytes as they stand after the overlay.
kwRet nwWriteMirrorHeader(PARTITION_INFO* pi, const uint8_t* header96) {
    PartHandle handle;
    kwRet rc = handle.Open(pi);
    if (rc != KW_OK)
        return rc;
    uint8_t header[kSectorBytes] = {};
    bool found = false;
    if ((rc = ReadCurrentHeader(handle, false, 0, 0, header, &found)) != KW_OK)
        return rc;
    if (!found)
        return ERR_NW_NO_MIRROR_HEADER;
    std::memcpy(header, header96, kMirrorHeadBytes);
    std::memcpy(header, kMirrorMagic, sizeof kMirrorMagic);
    return WriteHeaderCopies(handle, header, kMirrorFirstCopy, true);
}

} // namespace kw::netware
