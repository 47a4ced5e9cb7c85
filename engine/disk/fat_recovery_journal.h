// The redo journal of a FAT volume that grows past what its FATs describe.
// The bigger FATs cover sectors the volume's first clusters use now, so the
// switch overwrites, in place, sectors the old volume needs (boot sector,
// FATs, fixed root, folders whose entries are renumbered). Before that,
// everything the switch writes is put into a journal in sectors no structure
// of the old volume or of the new one uses (clusters free in both, and the
// grown tail): a header in the partition's last sector names a body of
// sector runs (their new bytes) and the new FAT in records of runs of
// entries, with checksums over both. The journal is on disk, then the entry
// takes type 3Ch, and the entry's new size is the commit: the next disk
// scan's recovery finds the header at the entry's last sector and replays it
// (every write is of fixed bytes, so a replay may be cut and run again),
// takes the header off and gives the entry its type. Before the commit the
// header lies past the entry's end and is never read.
#pragma once

#include "engine/core/kwret.h"
#include "engine/disk/partition_info.h"

#include <cstdint>
#include <span>
#include <vector>

// Sectors [target, target + count) of the partition take the next `count`
// sectors of the journal's run data.
struct FAT_GROW_RUN {
    uint32_t target = 0;
    uint32_t count = 0;
};

// FAT entries [first, first + count) take value, value + step, ... (in the
// on-disk form of the FAT's kind).
struct FAT_GROW_RECORD {
    uint32_t first = 0;
    uint32_t count = 0;
    uint32_t value = 0;
    uint32_t step = 0;
};

// One journal, as built by the grow and as read back by the recovery.
struct FAT_GROW_JOURNAL {
    uint32_t partStart = 0;  // absolute sector of the partition
    uint32_t newSectors = 0; // the entry's size that commits the journal
    uint32_t oldSectors = 0;
    uint32_t bodyStart = 0; // partition-relative
    uint32_t fatFirst = 0;  // partition-relative first sector of FAT copy 0
    uint32_t sectorsPerFat = 0;
    uint32_t fatEntries = 0;
    uint8_t fatBits = 0;
    uint8_t fatCount = 0;
    uint8_t newType = 0; // the entry's type once the journal is applied
    uint64_t oldBootSum = 0;
    uint64_t newBootSum = 0;
    std::vector<FAT_GROW_RUN> runs;
    std::vector<uint8_t> runData; // 512 bytes for each sector the runs name
    std::vector<FAT_GROW_RECORD> fat;

    uint32_t RunTableSectors() const;
    uint32_t RecordSectors() const;
    uint32_t BodySectors() const;
    // The body (run table, run data, FAT records) and the header sector
    // that names it, with their checksums.
    std::vector<uint8_t> EncodeBody() const;
    void EncodeHeader(std::span<const uint8_t> body, uint8_t* sector) const;
    // Why the journal cannot be applied inside its partition, or null: runs
    // or FATs past the new size or over the journal itself (a replay cut part
    // way must find it again), records out of order or past the FAT.
    const char* Fault() const;
};

// Checksum of the journal (64-bit FNV-1a); `sum` carries it on over bytes
// that follow those it was taken of.
inline constexpr uint64_t kFatJournalSumStart = 0xcbf29ce484222325ull;
uint64_t FatJournalSum(std::span<const uint8_t> bytes, uint64_t sum = kFatJournalSumStart);

// The journal at the last sector of the partition [start, start + count),
// when a sound one names that partition at that size (*found).
kwRet kwReadFatGrowJournal(DISK_RECORD* disk, uint32_t start, uint32_t count,
                           FAT_GROW_JOURNAL* journal, bool* found);

// Writes every run and every FAT copy, then flushes. Idempotent.
kwRet kwApplyFatGrowJournal(DISK_RECORD* disk, const FAT_GROW_JOURNAL& journal);

// Takes the header off (the partition's last sector zeroed) and flushes.
kwRet kwEndFatGrowJournal(DISK_RECORD* disk, const FAT_GROW_JOURNAL& journal);
