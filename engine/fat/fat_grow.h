// Growing a FAT volume past what its FATs describe, its cluster size, kind,
// reserved sectors and root area kept: the FATs grow into the first
// clusters, so the data start moves up by whole clusters and every cluster
// number goes down by that many (each cluster keeps its sectors); the data
// of the clusters the FATs now cover moves into clusters free in both
// layouts. The sectors the switch overwrites in place are written through a
// redo journal that the entry's new size commits (see
// engine/disk/fat_recovery_journal.h): a cut at any write leaves the old
// volume in its old partition or, after the next disk scan's recovery, the
// new one in the grown partition.
#pragma once

#include "engine/core/kwret.h"
#include "engine/disk/fat_recovery_journal.h"
#include "engine/fat/fat_boot.h"

#include <cstdint>
#include <vector>

class FAT_FILESYSTEM;

namespace kw::fat {

// `b` grown to `totalSectors` with the smallest FATs that describe its
// clusters and keep old clusters on cluster boundaries (the FATs grow by a
// whole number of clusters together). False when the FATs need not grow or
// the kind's cluster count would be passed.
bool LayoutGrown(const FAT_BOOT_RECORD& b, uint32_t totalSectors, FAT_BOOT_RECORD* out);

// The first sector of FAT copy 0 (`clean`, of a FAT of `bits` bits) as a
// protected update leaves it: entry 0 the mark that the copies are apart,
// entry 1 the entry's type.
void MarkFirstFatSector(const uint8_t* clean, uint8_t bits, uint8_t type, uint8_t* out);

// The entries [2, end) of a new FAT of `bits` bits as a journal's records:
// runs counting up by one (a chain in order) or repeating a value, free
// entries left out (the FAT is built on zeros).
void AppendFatRecords(const uint32_t* entries, uint32_t end, uint8_t bits,
                      std::vector<FAT_GROW_RECORD>* out);
// The journal's stamp: the sum of the sectors `j->stamped` names, read
// through `fs`, the reserved entries (`bits` bits each) of the first FAT
// sector at `j->oldFatFirst` left out, as the recovery sums them.
kwRet TakeJournalStamp(FAT_FILESYSTEM* fs, uint8_t bits, FAT_GROW_JOURNAL* j);
// The largest size LayoutGrown reaches from `b`, at most `cap` (0: none).
uint32_t LargestGrown(const FAT_BOOT_RECORD& b, uint32_t cap);

// Whether an initialised volume in a partition with a table entry can grow
// to `newLayout` (from LayoutGrown) with a journal: the whole plan is built,
// nothing written. ERR_FAT_INVALID_PARAMETERS for another layout or no
// entry to commit by; ERR_BAD_SECTOR_IN_FS for a bad cluster the FATs would
// cover; ERR_FAT_INVALID_ENTRIES for a chain or folder that cannot be
// renumbered; ERR_FAT_NO_SPACE when the moved data or the journal find no
// room.
kwRet CheckGrowWithJournal(FAT_FILESYSTEM* fs, const FAT_BOOT_RECORD& newLayout);

// The grow itself (refusals as CheckGrowWithJournal, nothing written then).
// *switched: whether the entry's new size, the commit, was tried.
kwRet GrowWithJournal(FAT_FILESYSTEM* fs, const FAT_BOOT_RECORD& newLayout, bool* switched);

} // namespace kw::fat
