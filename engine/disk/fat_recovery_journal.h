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
//
// A journal is replayed only over the volume it was written for: it carries
// a stamp, a checksum of every sector of the old volume its bytes were taken
// from (boot sector, FAT, folders, the data that moves), so any later change
// of the volume breaks it. A replay first marks the header as begun (after
// which the volume is partly new and the stamp no longer holds). A copy of
// the header lies in the first sector past the old end, where the recovery
// of a grow cut before its commit finds it and takes both off: a grow rolled
// back leaves no journal.
//
// A volume laid out afresh in its own partition (RelayoutWithJournal, a
// cluster-size change) writes a journal of the partition's own size: its
// old size equals its new one, it has no copy, and the write of its header
// (the entry at 3Ch already) is the commit.
#pragma once

#include "engine/core/kwret.h"
#include "engine/disk/partition_info.h"

#include <cstdint>
#include <span>
#include <vector>

// Sectors [target, target + count) of the partition take the next `count`
// sectors of the journal's run data, or (zeros) are zeroed, with no data.
struct FAT_GROW_RUN {
    uint32_t target = 0;
    uint32_t count = 0;
    bool zeros = false;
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
    uint32_t oldSectors = 0; // the header's copy lies at this sector (none: newSectors)
    uint32_t bodyStart = 0;  // partition-relative
    uint32_t fatFirst = 0;   // partition-relative first sector of FAT copy 0
    uint32_t sectorsPerFat = 0;
    uint32_t fatEntries = 0;
    uint32_t oldFatFirst = 0; // its reserved entries (the marks, of the old kind) are not stamped
    uint8_t fatBits = 0;      // of the new volume (a grow's old one alike)
    uint8_t fatCount = 0;
    uint8_t newType = 0; // the entry's type once the journal is applied
    bool replaying = false;
    uint64_t oldBootSum = 0;
    uint64_t newBootSum = 0;
    uint64_t bodySum = 0;
    uint64_t stamp = 0;
    std::vector<FAT_GROW_RUN> runs;    // the first writes the boot sector
    std::vector<FAT_GROW_RUN> stamped; // sectors of the old volume the stamp covers
    // 512 bytes for each sector the runs name; a journal read back leaves
    // it empty and its replay reads the bytes from the body on disk.
    std::vector<uint8_t> runData;
    uint32_t dataSectors = 0;
    std::vector<FAT_GROW_RECORD> fat;

    uint32_t RunTableSectors() const;
    uint32_t StampTableSectors() const;
    uint32_t RecordSectors() const;
    uint32_t BodySectors() const;
    uint32_t DataStart() const { return bodyStart + RunTableSectors() + StampTableSectors(); }
    // The body (run table, stamp table, run data, FAT records); bodySum and
    // dataSectors are set from it.
    std::vector<uint8_t> EncodeBody();
    // The header sector, with its checksum.
    void EncodeHeader(uint8_t* sector) const;
    // Why the journal cannot be applied inside its partition, or null: runs
    // or FATs past the new size or over the journal itself or its header's
    // copy (a replay cut part way must find it again), records out of order
    // or past the FAT, stamped sectors past the old size.
    const char* Fault() const;
};

// Checksum of the journal (64-bit FNV-1a); `sum` carries it on over bytes
// that follow those it was taken of.
inline constexpr uint64_t kFatJournalSumStart = 0xcbf29ce484222325ull;
uint64_t FatJournalSum(std::span<const uint8_t> bytes, uint64_t sum = kFatJournalSumStart);

// The journal at the last sector of the partition [start, start + count),
// when a sound one names that partition at that size (*found). Its header
// is checked against the partition before any of its body is read, what it
// holds in memory is bounded (its run data stays on disk), and every run
// and FAT record is checked against the layout its own new boot sector
// describes: its runs write that layout's system area and the clusters of
// the folders its new volume holds (walked from its root through its own
// FAT and the bytes it writes), nothing else, and leave none of those
// folders to the bytes the old volume keeps there (a journal of the
// partition's own size, a relayout, writes every one of them whole); *why
// then says why a journal found there is refused.
kwRet kwReadFatGrowJournal(DISK_RECORD* disk, uint32_t start, uint32_t count,
                           FAT_GROW_JOURNAL* journal, bool* found, const char** why = nullptr);

// Whether the old volume's sectors still sum to the journal's stamp (the
// reserved entries of its first FAT sector left out, of the FAT kind its boot
// sector gives).
kwRet kwFatGrowJournalStampHolds(DISK_RECORD* disk, const FAT_GROW_JOURNAL& journal, bool* holds);

// Writes every run and every FAT copy, then flushes. Idempotent.
kwRet kwApplyFatGrowJournal(DISK_RECORD* disk, const FAT_GROW_JOURNAL& journal);

// The replay: the header marked as begun (flushed), the journal applied,
// its header taken off.
kwRet kwReplayFatGrowJournal(DISK_RECORD* disk, FAT_GROW_JOURNAL& journal);

// Takes the header off (the partition's last sector zeroed), and its copy
// past the old end where that still holds it, and flushes.
kwRet kwEndFatGrowJournal(DISK_RECORD* disk, const FAT_GROW_JOURNAL& journal);

// A grow of the partition [start, start + count) cut before its commit, or
// rolled back: the header's copy in the sector past the partition's end
// names the header; both are zeroed and flushed where they still hold this
// journal (*dropped). Nothing is written otherwise.
kwRet kwDropUncommittedFatGrowJournal(DISK_RECORD* disk, uint32_t start, uint32_t count,
                                      bool* dropped);
