// Laying a FAT volume out afresh in its own partition with its system area
// where mkfs.fat lays it, over the old one: another cluster size, FAT kind
// or root size for a volume with no room for a new system area past its old
// one (a nearly full volume, or a FAT32 whose FATs end past what the
// reserved-sector field reaches). The data stays where it is: every used
// cluster must already lie where the new layout covers it (the caller
// empties the rest first, and aligns the clusters for larger ones). The
// new FAT, the folders renumbered and copied, the new root, FSInfo and the
// boot sectors are written through the redo journal of a grow (see
// engine/disk/fat_recovery_journal.h) of the partition's own size: body in
// sectors free in both layouts at the partition's end, the first FAT marked
// and the entry at 3Ch, then its header in the partition's last sector, the
// commit; the journal is replayed and the entry takes its new type. A cut
// before the commit leaves the old volume (the next disk scan gives the
// entry its type back), one after it the new volume once that scan has
// replayed the journal.
#pragma once

#include "engine/core/kwret.h"
#include "engine/core/sectlist.h"
#include "engine/fat/fat_boot.h"

#include <cstdint>

class FAT_FILESYSTEM;

namespace kw::fat {

// Whether a volume can be laid out afresh through a journal: 512-byte
// sectors, in a partition with a table entry on a disk.
bool CanRelayoutWithJournal(FAT_FILESYSTEM* fs);

// The layout of `totalSectors` with the system area where mkfs.fat lays it
// (1 reserved sector, FAT32 32) and the old clusters, shifted by
// `alignShift` of them, on new cluster boundaries. Codes as BuildBootRecord.
kwRet LayoutHome(FAT_FILESYSTEM* fs, uint32_t totalSectors, uint32_t sectorsPerCluster, bool fat32,
                 uint32_t rootEntries, uint32_t alignShift, FAT_BOOT_RECORD* out);

// What the size of a relayout's journal depends on, measured once.
struct RELAYOUT_ROOM {
    uint32_t sectorsPerFat = 0;     // of the volume now
    uint32_t sectorsPerCluster = 1; // of the volume now
    uint64_t folders = 0;           // the root included
    uint64_t folderSectors = 0;     // sectors of folders up to their end mark
    uint64_t breaks = 0;            // FAT entries in use that do not link to the next cluster
    bool ok = false;
};
RELAYOUT_ROOM MeasureRelayoutRoom(FAT_FILESYSTEM* fs);

// Sectors a journal of a relayout takes at most, at any cluster size: its
// body and header (the sectors of zeros of the new folders and root cost
// no data).
uint64_t RelayoutJournalSectors(const RELAYOUT_ROOM& room);

// The relayout: the journal lies in [journalFrom, the partition's end),
// which must be free in the old volume and becomes free clusters (or no
// clusters) in the new one. Codes as PlanRewrite; ERR_FAT_INVALID_PARAMETERS
// for a volume CanRelayoutWithJournal refuses; ERR_FAT_NO_SPACE when the
// journal does not fit its room; nothing is written then. *switched: whether
// the commit was tried. The volume is read again at the end.
kwRet RelayoutWithJournal(FAT_FILESYSTEM* fs, const FAT_BOOT_RECORD& newLayout,
                          const SECT_LIST* badSectors, uint32_t journalFrom, bool* switched);

} // namespace kw::fat
