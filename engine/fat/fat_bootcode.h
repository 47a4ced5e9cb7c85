// The boot code of FAT volumes: the built-in boot sectors for the loaders
// IO.SYS and NTLDR, putting them in place with the volume's own parameters,
// the boot-sector backup file "\BOOTSECT.F16", and the copies of the boot
// sector that other boot loaders keep as files.
#pragma once

#include "engine/core/kwret.h"
#include "engine/fat/fat_boot.h"

#include <cstddef>
#include <cstdint>
#include <vector>

class FAT_FILESYSTEM;

// 1 when the pattern occurs at a start from 0 up to, not including,
// length - patternLength; else 0.
int FindInBuffer(const uint8_t* buffer, std::size_t length, const void* pattern,
                 std::size_t patternLength);
// Whether the first bytes-per-sector bytes of the buffer name the loader.
int NamesNtldr(FAT_FILESYSTEM* fs, const uint8_t* buffer);
int NamesIoSys(FAT_FILESYSTEM* fs, const uint8_t* buffer);

// Puts the built-in boot code for the loader the buffer names over it (one
// sector for FAT12/16, sectors 0-2 for FAT32, where the sector that holds
// FSInfo keeps what it has) and then the volume's parameters. For FAT12/16
// with useBackup, a "\BOOTSECT.F16" that names the same loader is the code
// taken instead. A buffer that names neither loader is left alone (0),
// unless the volume's kind changed (FAT12/16 to FAT32 or back), since code
// of the other kind cannot run on it: then it takes the code that looks for
// IO.SYS, or (FAT12/16) the saved "\BOOTSECT.F16" whatever it names.
kwRet ApplyBootCodeTemplate(FAT_FILESYSTEM* fs, uint8_t* boot, bool useBackup,
                            bool kindChanged = false);
// Rewrites the volume's boot code in place (FAT32 with NTLDR: also the extra
// code in reserved sector 12 when that sector is free); `kindChanged` as
// above.
kwRet RewriteBootCode(FAT_FILESYSTEM* fs, bool kindChanged = false);

// The boot sectors a volume takes when its kind changes (FAT12/16 to FAT32
// or back) to `layout`: sector 0 with the new kind's code (chosen as
// ApplyBootCodeTemplate chooses it for a change of kind, from the loader
// the current boot sector names) around the layout's parameter block (the
// old serial, label, OEM name and geometry kept, the partition's start as
// hidden sectors); for FAT32 also the code's second part (sector 2) and,
// for NTLDR, its third (FAT32_NTLDR_EXTRA_SECTOR). Nothing is written: the
// rewrite puts them on the disk with its switch (sector 0 last, in one
// write, so that every state before it starts the old volume).
struct KIND_BOOT_SECTORS {
    std::vector<uint8_t> boot;
    std::vector<uint8_t> second; // FAT32: reserved sector 2; else empty
    std::vector<uint8_t> extra;  // FAT32 naming NTLDR: the third part; else empty
};
kwRet BuildKindBootSectors(FAT_FILESYSTEM* fs, const FAT_BOOT_RECORD& layout,
                           KIND_BOOT_SECTORS* out);

// A FAT32 volume whose sector 0 holds the engine's code: the sectors that
// code reads after it (sector 2, and sector 12 for NTLDR, where free) and
// the backup boot sectors take what it needs, where they differ (a change
// of kind cut after its switch, before the later sectors were written over
// the old volume's FAT). Sector 0 is left; any other volume is left alone.
// The caller flushes before it takes off the marks that brought it here.
kwRet CompleteBootCode(FAT_FILESYSTEM* fs);

// Whether a reserved sector of a FAT32 volume holds nothing the volume
// needs (not the boot sector, FSInfo or the backup boot sectors).
bool FreeReservedSector(const FAT_BOOT_RECORD& boot, uint32_t sector);

// Where a FAT32 volume keeps its backup boot sectors; 0 for none (FAT12/16,
// a field of 0 or FFFFh, or no room in the reserved area).
uint32_t BackupBootStart(const FAT_BOOT_RECORD& boot);

// Whether boot sector s (of 0..2) is written at `copy` (0: the boot
// sectors, else the backup's start): FSInfo keeps its sector, the backup's
// second sector is the backup FSInfo, and a backup area that ends early
// takes what fits.
bool WritesBootSector(const FAT_BOOT_RECORD& boot, uint32_t copy, uint32_t s);

// Saves the boot sector to "\BOOTSECT.F16" in the root (created with
// attributes 27h when missing).
kwRet BackupBootSector(FAT_FILESYSTEM* fs);
kwRet SaveBootSectorFile(FAT_FILESYSTEM* fs, const uint8_t* sector);
kwRet ReadBootSectorFile(FAT_FILESYSTEM* fs, uint8_t* sector);
// Puts the volume's current parameters into the boot-sector copies that
// other loaders keep (boot.os2, boot.dos, bootsect.dat, bootsect.dos,
// bootsect.w40); missing or short files are passed over.
kwRet UpdateBootSectorFiles(FAT_FILESYSTEM* fs);

// The FAT32 reserved sector that holds the NTLDR code's second part.
inline constexpr uint32_t FAT32_NTLDR_EXTRA_SECTOR = 12;
