// Rewriting a FAT volume's critical area (boot sector, FATs, root) for a new
// layout: another cluster size, FAT kind or data start, with the data left
// where it is. The chains are translated (CHAIN_MIGRATION) and every
// directory is written afresh, with its entries in the new numbering, into
// clusters that are free in the old layout; the root moves between the fixed
// FAT12/16 area and a FAT32 cluster chain as the new kind needs, packed
// (deleted entries dropped) when the new fixed root is smaller than the old
// one or a FAT32 root goes into a fixed area (a chain counts as 0 root
// entries, so a root going into FAT32 is packed too).
//
// Crash safety: the new layout's system area (reserved sectors, FATs, fixed
// root, FSInfo and backup boot sector) must lie past the old one, or wholly
// in the old one's reserved sectors clear of its FSInfo and backup boot
// sector (laid "home", as mkfs.fat lays it, once an earlier rewrite left
// that room: the reserved area then shrinks back instead of growing with
// each rewrite), and every other new structure lies in clusters the old
// layout does not use (nor its system area, which a home layout's data
// area covers), so
// nothing the old volume needs is touched until the boot sector is written:
// an interruption before it leaves the old volume whole, one after it the
// new one. A change of kind switches to the new kind's boot code in that
// same write (see SwitchBootSectors), so every state starts the volume the
// boot sector describes, once the next scan has completed a FAT32 code's
// later sectors where they lie over the old FAT. When the partition's type
// changes with the kind, or such code follows the switch, the entry has
// type 3Ch and the new FATs carry the recovery's marks from before that
// write until after it, and the recovery at the next disk scan completes
// the code and gives the type back. (An interruption right after the 3Ch
// write, or right after the marks are taken off, leaves a whole volume
// under an entry of type 3Ch without marks, to which that recovery gives
// the type of its kind.)
#pragma once

#include "engine/core/kwret.h"
#include "engine/core/sectlist.h"
#include "engine/fat/fat_boot.h"
#include "engine/fat/fat_dir.h"
#include "engine/fat/fat_layout.h"
#include "engine/fat/fat_migrate.h"

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

class FAT_FILESYSTEM;
struct PARTITION_INFO;

namespace kw::fat {

// Everything a rewrite writes, built in memory first.
struct REWRITE_PLAN {
    FAT_BOOT_RECORD layout; // the new boot record (FAT32: with its root cluster)
    std::unique_ptr<CHAIN_MIGRATION> chains;
    // Partition sector -> its new 512 bytes: directory copies, the new fixed
    // root area, FSInfo and the backup boot sector.
    std::map<uint32_t, std::vector<uint8_t>> sectors;
    // Set by the caller: the plan is written through a journal once the
    // switch is committed (RelayoutWithJournal), so the new system area may
    // cover the old one and the folder copies may take the old folders'
    // clusters; new clusters from sector `keepFreeFrom` on (0: none) stay
    // free for the journal.
    bool inPlace = false;
    uint32_t keepFreeFrom = 0;
};

// The layout plan of a system area laid home, where mkfs.fat lays it
// (reserved sectors 32 on FAT32, else 1), for `old`'s sector size and FAT
// count; the data start keeps old clusters on new cluster boundaries,
// `alignShift` old clusters later.
FAT_LAYOUT_PLAN HomeLayoutPlan(const FAT_BOOT_RECORD& old, uint32_t totalSectors,
                               uint32_t sectorsPerCluster, bool fat32, uint32_t rootEntries,
                               uint32_t alignShift);

// A new layout for an initialised volume whose system area lies where
// mkfs.fat would lay it when that is home (see above), else past the
// old one and the folders right behind it (right after the old one when
// the reserved-sector field cannot reach past those): `totalSectors` sectors,
// `sectorsPerCluster`, FAT32 or not, and (FAT12/16) at least `rootEntries`
// root entries; the data start keeps old clusters on new cluster
// boundaries (with `alignShift` old clusters, the new grid starts that many
// old clusters later). Codes as BuildBootRecord; ERR_FAT_INVALID_PARAMETERS
// when the reserved area would not fit its 16-bit field.
kwRet LayoutAfter(FAT_FILESYSTEM* fs, uint32_t totalSectors, uint32_t sectorsPerCluster, bool fat32,
                  uint32_t rootEntries, FAT_BOOT_RECORD* out, uint32_t alignShift = 0);

// Where a new system area laid past the old one begins (FAT32 puts FSInfo
// and the backup boot sector there first): after the old system area and
// the folders right behind it. *folderSectors (may be null): the sectors of
// the folders in clusters, which the rewrite copies while the old ones stay.
kwRet AwayStart(FAT_FILESYSTEM* fs, uint64_t* start, uint64_t* folderSectors = nullptr);

// Gives every file entry of `dirs` (the volume's directories held in
// memory) its new starting cluster, in the new kind's form, and translates
// the file's chain into the new FAT; empty files and entries that are no
// files are left. Folders are not translated here: the rewrite copies them
// into clusters of their own. The first chain that cannot be translated
// ends it with its code (see CHAIN_MIGRATION::MigrateChain) and the log
// line "MigrateDirs: Unable to migrate file" with the entry's name; the
// user's cancel (checked every 100 files) ends it with 7.
kwRet MigrateDirs(CHAIN_MIGRATION& chains, const std::vector<FAT_DIRECTORY*>& dirs);

// Builds the plan for rewriting an initialised volume with `newLayout`,
// with the partition-relative sectors of `badSectors` (may be null) marked
// bad in the new FAT. Nothing is written. ERR_FAT_INVALID_PARAMETERS when the new system area
// reaches into the old one or the sector sizes differ; ERR_FAT_INVALID_ENTRIES
// when a chain cannot be translated (see CHAIN_MIGRATION), the tree is
// damaged, or a live cluster lies in the new system area; for a listed bad
// sector ERR_BAD_SECTOR_IN_FS in the new system area, ERR_BAD_ARGUMENT past
// the new last cluster, ERR_FAT_BAD_CLUSTER_IN_USE under data or a folder;
// ERR_FAT_STATIC_ROOT_TOO_SMALL when the root's entries do not fit a new
// fixed root; ERR_FAT_NO_SPACE when no free clusters are left for the
// directory copies; ERR_FAT_BAD_CLUSTER_IN_USE as CHAIN_MIGRATION::Start.
kwRet PlanRewrite(FAT_FILESYSTEM* fs, const FAT_BOOT_RECORD& newLayout, REWRITE_PLAN* plan,
                  const SECT_LIST* badSectors = nullptr);

// The boot sector a rewrite of the volume for `layout` switches with: the
// old one with the new parameter block, or on a change of kind the new
// kind's code around it (BuildKindBootSectors), whose later sectors then
// go into `later` by the sector each takes (FAT32: sector 2, its copy
// beside the backup boot sector where the backup area has room, and
// NTLDR's sector 12, where free). Every state before the switch starts the
// old volume; the switch is one write of sector 0; the later sectors that
// lie over the old system area are written after it, while the marks lead
// a cut to the recovery that completes them (CompleteBootCode).
kwRet SwitchBootSectors(FAT_FILESYSTEM* fs, const FAT_BOOT_RECORD& layout,
                        std::vector<uint8_t>* boot,
                        std::map<uint32_t, std::vector<uint8_t>>* later);

// Whether a partition ends past its disk's BIOS-addressable limit and is
// no logical partition (its FAT type then takes the LBA form).
bool PastBiosLimit(const PARTITION_INFO* pi);

// Rewrites an initialised, writable volume for `newLayout` (see above), with
// the sectors of `badSectors` (may be null) marked bad, and reads it again. Codes as PlanRewrite
// (nothing written then); a read or write failure is returned at once, and what was written so far
// leaves the old or the new volume, with marks the recovery clears. *switched (may be null) tells
// whether the boot sector's write was tried: until then the old volume is whole and in use.
kwRet RewriteCriticalArea(FAT_FILESYSTEM* fs, const FAT_BOOT_RECORD& newLayout,
                          const SECT_LIST* badSectors = nullptr, bool* switched = nullptr);

// Gives an initialised, writable volume the size of `newLayout`, a layout
// LayoutInPlace made from the volume's own (its system area and clusters
// where they are; the clusters past a smaller end must be free already):
// the FAT entries a grown volume gains are made free (bad marks kept), a
// FAT32 volume's free count is set unknown, its backup boot sector written,
// then the boot sector switches in one write and the free count is set.
// Every cut leaves the old or the new volume. ERR_FAT_INVALID_PARAMETERS
// for a layout that is not the volume's own resized; *switched as
// RewriteCriticalArea.
kwRet SwitchInPlace(FAT_FILESYSTEM* fs, const FAT_BOOT_RECORD& newLayout, bool* switched = nullptr);

} // namespace kw::fat
