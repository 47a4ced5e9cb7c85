/*
 * Implements the in-memory redirection-area tables. The constructor sizes a table from the hot-fix
 * header's descriptors, Initialise obtains its memory, and Read and Write move it between memory
 * and the descriptors' table blocks through Transfer. Every entry access goes through Get and Set,
 * which are bounded by the entry count; marking system blocks, copying and shifting data ranges
 * are all built on them. RedirectTable overrides Set so that any change marks its counts stale,
 * and Count recomputes them only when a count is next asked for.
 */
#include "engine/netware/nw_redtab.h"

#include "engine/netware/nw_io.h"
#include "engine/netware/nw_layout.h"
#include "kwbytes.h"

#include <algorithm>
#include <cstring>

using kwbytes::LoadLe32;
using kwbytes::StoreLe32;

namespace kw::netware {

namespace {

// Blocks 0-19 less the ones the header copies already mark by sector.
constexpr uint32_t kSystemIndexes[] = {0, 1, 2, 3, 5, 6, 7, 9, 10, 11, 13, 14, 15, 17, 18, 19};

} // namespace

RedirectionAreaTable::RedirectionAreaTable(PARTITION_INFO* pi, const uint8_t* header) : pi_(pi) {
    std::memcpy(tables_, header + HF_TABLES, sizeof tables_);
    sectorsPerBlock_ = header[HF_SECTORS_PER_BLOCK];
    // With zero sectors per block, the entry count and table size stay 0, so Get reports every
    // index as a system block and Set does nothing.
    if (sectorsPerBlock_ == 0)
        return;
    entries_ = LoadLe32(header + HF_AREA_SECTORS) / sectorsPerBlock_;
    const uint64_t bytesPerBlock = uint64_t{sectorsPerBlock_} * kSectorBytes;
    // This is a ceiling division. For example, 1000 entries need 4000 bytes, which is one block if
    // a block were 4096 bytes and two if it were 2048.
    const uint64_t needed = (uint64_t{entries_} * 4 + bytesPerBlock - 1) / bytesPerBlock;
    // The table also covers every descriptor's block, even when the entries need fewer, so
    // Transfer moves each named block whole.
    const uint64_t blocks = std::max<uint64_t>(needed, Descriptors());
    // The header is checked before a table is made; a table never holds more
    // blocks than the header can name.
    tableBytes_ =
        static_cast<uint32_t>(std::min<uint64_t>(blocks, kMaxRedirectTables) * bytesPerBlock);
    // The entry count is clamped to the allocated bytes, so Get and Set can never index past the
    // memory.
    entries_ = std::min<uint32_t>(entries_, tableBytes_ / 4);
}

RedirectionAreaTable::~RedirectionAreaTable() {
    if (table_ != nullptr)
        kwFreeMemory(&table_);
}

kwRet RedirectionAreaTable::Initialise(bool empty) {
    // At least 4 bytes are allocated so an empty table still owns memory. Memory already held is
    // kept, and is only zeroed when empty is asked for.
    if (table_ == nullptr && kwGetMemory(std::max<uint32_t>(tableBytes_, 4), &table_) != KW_OK)
        return ERR_NO_MEMORY;
    if (empty)
        std::memset(table_, 0, std::max<uint32_t>(tableBytes_, 4));
    return KW_OK;
}

uint32_t RedirectionAreaTable::DescriptorField(uint32_t descriptor, uint32_t field) const {
    return LoadLe32(tables_ + descriptor * kDescriptorBytes + field);
}

uint32_t RedirectionAreaTable::Descriptors() const {
    uint32_t n = 0;
    // Counting stops at the first descriptor whose redirect field is zero, or at
    // kMaxRedirectTables.
    while (n < kMaxRedirectTables && DescriptorField(n, TD_REDIRECT) != 0)
        ++n;
    return n;
}

uint32_t RedirectionAreaTable::Get(uint32_t index) const {
    // An index past the entries, or a table without memory, reads as a system block, so callers
    // never pick it.
    return index < entries_ && table_ != nullptr ? LoadLe32(table_ + 4 * index) : kRedirSystem;
}

void RedirectionAreaTable::Set(uint32_t index, uint32_t value) {
    if (index < entries_ && table_ != nullptr)
        StoreLe32(table_ + 4 * index, value);
}

uint32_t RedirectionAreaTable::MarkSystemSector(uint32_t sector) {
    uint32_t index = sector / sectorsPerBlock_;
    Set(index, kRedirSystem);
    return index;
}

void RedirectionAreaTable::MarkSystemIndex(uint32_t index) {
    Set(index, kRedirSystem);
}

void RedirectionAreaTable::MarkSystemBlocks() {
    for (uint32_t i = 0; i < kHeaderCopies; ++i) {
        MarkSystemSector(kHotfixFirstCopy + kHeaderCopyStride * i);
        MarkSystemSector(kMirrorFirstCopy + kHeaderCopyStride * i);
    }
    for (uint32_t d = 0; d < Descriptors(); ++d)
        for (uint32_t f = 0; f < 4; ++f)
            MarkSystemSector(DescriptorField(d, 4 * f));
    for (uint32_t index : kSystemIndexes)
        MarkSystemIndex(index);
}

void RedirectionAreaTable::MarkSystemEntries(uint32_t* remap) const {
    for (uint32_t index : kSystemIndexes)
        if (index < entries_)
            remap[index] = kRedirReserved;
}

void RedirectionAreaTable::CopyFrom(const RedirectionAreaTable& other) {
    const uint32_t n = std::min(entries_, other.entries_);
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t value = other.Get(i);
        // Only entries that are free here take the other table's value; entries already set are
        // kept.
        if (IsRedirected(value) && IsFree(i))
            Set(i, value);
    }
}

// One table block per descriptor, each bytes-per-block long. Reads: without
// kTableCopyOnly the primary, falling back to the copy unless
// kTablePrimaryOnly; writes: the primary unless kTableCopyOnly, the copy
// unless kTablePrimaryOnly (a failed copy is reported at the end).
kwRet RedirectionAreaTable::Transfer(bool write, uint32_t flags, uint32_t startOffset) {
    if (table_ == nullptr)
        return ERR_NO_MEMORY;
    PartHandle handle;
    kwRet rc = handle.Open(pi_);
    if (rc != KW_OK)
        return rc;
    const uint32_t bytesPerBlock = sectorsPerBlock_ * kSectorBytes;
    kwRet copyFailure = KW_OK;
    // A descriptor whose block would run past tableBytes_ ends the loop.
    for (uint32_t d = 0; d < Descriptors() && (d + 1) * bytesPerBlock <= tableBytes_; ++d) {
        uint8_t* at = table_ + d * bytesPerBlock;
        const uint32_t primary = PrimarySector(d) + startOffset;
        const uint32_t copy = CopySector(d) + startOffset;
        if (!write) {
            // With kTableCopyOnly the primary read counts as failed, which sends the read to the
            // copy.
            rc = (flags & kTableCopyOnly) ? ERR_READ_FAULT
                                          : handle.Read(primary, at, sectorsPerBlock_);
            if (rc != KW_OK && (flags & kTablePrimaryOnly) == 0)
                rc = handle.Read(copy, at, sectorsPerBlock_);
            if (rc != KW_OK)
                return rc;
            continue;
        }
        if ((flags & kTableCopyOnly) == 0 &&
            (rc = handle.Write(primary, at, sectorsPerBlock_)) != KW_OK)
            return rc;
        if ((flags & kTablePrimaryOnly) == 0 &&
            (rc = handle.Write(copy, at, sectorsPerBlock_)) != KW_OK) {
            // In copy-only mode the copy is the only write, so its failure is returned at once.
            // Otherwise the first copy failure is remembered and the primaries keep being written.
            if (flags & kTableCopyOnly)
                return rc;
            if (copyFailure == KW_OK)
                copyFailure = rc;
        }
    }
    // The flush happens only when no copy failed and the caller did not take it over with
    // kTableNoFlush.
    if (write && copyFailure == KW_OK && (flags & kTableNoFlush) == 0)
        copyFailure = handle.Flush();
    return copyFailure;
}

kwRet RedirectionAreaTable::Read(uint32_t flags, uint32_t startOffset) {
    return Transfer(false, flags, startOffset);
}

kwRet RedirectionAreaTable::Write(uint32_t flags, uint32_t startOffset) {
    return Transfer(true, flags, startOffset);
}

kwRet RedirectionAreaTable::CompareWithCopy(bool* identical) {
    *identical = false;
    if (table_ == nullptr)
        return ERR_NO_MEMORY;
    uint8_t* scratch = nullptr;
    if (kwGetMemory(std::max<uint32_t>(tableBytes_, 4), &scratch) != KW_OK)
        return ERR_NO_MEMORY;
    // Read overwrites memory with the copy, so memory is saved first and restored on every
    // outcome.
    std::memcpy(scratch, table_, tableBytes_);
    kwRet rc = Read(kTableCopyOnly, 0);
    *identical = rc == KW_OK && std::memcmp(scratch, table_, tableBytes_) == 0;
    std::memcpy(table_, scratch, tableBytes_);
    kwFreeMemory(&scratch);
    return rc;
}

bool RedirectionAreaTable::DeleteDataRange(uint32_t start, uint32_t count) {
    bool changed = false;
    for (uint32_t i = 0; i < entries_; ++i) {
        uint32_t value = Get(i);
        if (!IsRedirected(value) || value < start)
            continue;
        // For example, with start 100 and count 10, the value 105 becomes 0 (freed), 115 becomes
        // 105, and 99 is untouched.
        Set(i, value - start < count ? 0 : value - count);
        changed = true;
    }
    return changed;
}

bool RedirectionAreaTable::InsertDataRange(uint32_t start, uint32_t count) {
    bool changed = false;
    for (uint32_t i = 0; i < entries_; ++i) {
        uint32_t value = Get(i);
        if (IsRedirected(value) && value >= start) {
            // For example, with start 100 and count 10, the value 100 becomes 110.
            Set(i, value + count);
            changed = true;
        }
    }
    return changed;
}

void RedirectTable::Set(uint32_t index, uint32_t value) {
    RedirectionAreaTable::Set(index, value);
    // The counts are recomputed on the next query.
    stale_ = true;
}

void RedirectTable::Count() {
    if (!stale_)
        return;
    system_ = redirected_ = free_ = 0;
    for (uint32_t i = 0; i < Entries(); ++i) {
        uint32_t value = Get(i);
        if (value == kRedirSystem)
            ++system_;
        else if (value == kRedirFree || value == kRedirReserved)
            ++free_;
        else
            ++redirected_;
    }
    stale_ = false;
}

uint32_t RedirectTable::SystemBlocks() {
    Count();
    return system_;
}

uint32_t RedirectTable::RedirectedBlocks() {
    Count();
    return redirected_;
}

uint32_t RedirectTable::FreeBlocks() {
    Count();
    return free_;
}

} // namespace kw::netware
