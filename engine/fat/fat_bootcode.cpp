#include "engine/fat/fat_bootcode.h"

#include "engine/core/dbgmgr.h"
#include "engine/disk/kwlib.h"
#include "engine/fat/fat_bootcode_images.h"
#include "engine/fat/fat_filesystem.h"
#include "engine/fat/fat_layout.h"
#include "include/kwbytes.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr char kNtldr[] = "NTLDR      ";
constexpr char kIoSys[] = "IO      SYS";
constexpr uint32_t kNameLength = 11;
constexpr const char* kBackupFile = "\\BOOTSECT.F16";
constexpr uint8_t kBackupAttributes = 0x27;

constexpr uint32_t kImageSector = 512;

// Puts `count` sectors of a built-in image (512-byte sectors) over the
// buffer's sectors of bps bytes; a larger sector's tail is cleared. The
// sector FSInfo is kept in is passed over.
void PutImage(const uint8_t* image, uint32_t count, uint8_t* boot, uint32_t bps, uint32_t fsInfo) {
    uint32_t take = bps < kImageSector ? bps : kImageSector;
    for (uint32_t s = 0; s < count; ++s) {
        if (s != 0 && s == fsInfo)
            continue;
        std::memcpy(boot + s * bps, image + s * kImageSector, take);
        std::memset(boot + s * bps + take, 0, bps - take);
    }
}

uint32_t SectorBytes(FAT_FILESYSTEM* fs) {
    const FAT_BOOT_RECORD* boot = fs->GetBootRecord();
    return boot != nullptr ? boot->bytesPerSector : FAT_SECTOR_SIZE;
}

bool IsFat32(FAT_FILESYSTEM* fs) {
    const FAT_BOOT_RECORD* boot = fs->GetBootRecord();
    return boot != nullptr && boot->IsFat32();
}

// Owns an open file of the volume until it goes.
struct OpenedFile {
    FAT_FILE_HANDLE* handle = nullptr;
    ~OpenedFile() { delete handle; }
};

kwRet OpenBackupFile(FAT_FILESYSTEM* fs, OpenedFile* file) {
    kwRet rc = fs->OpenFile(kBackupFile, &file->handle, 0);
    if (rc != KW_OK)
        DbgPrintf("Unable to create or open backup boot sector file\r\n");
    return rc;
}

// The NTLDR code's third part, in a sector of the volume's size.
kwRet WriteExtraCode(FAT_FILESYSTEM* fs, uint32_t bps) {
    std::vector<uint8_t> sector(bps, 0);
    PutImage(kw::fat::FAT32_NTLDR_EXTRA, 1, sector.data(), bps, 0);
    return fs->WriteSectors(FAT32_NTLDR_EXTRA_SECTOR, sector.data(), 1);
}

} // namespace

// Where a FAT32 volume keeps its backup boot sectors; 0 for none (FAT12/16,
// a field of 0 or FFFFh, or no room in the reserved area).
uint32_t BackupBootStart(const FAT_BOOT_RECORD& boot) {
    uint32_t at = boot.backupBootSector;
    if (!boot.IsFat32() || at == 0 || at == 0xFFFF || at >= boot.reservedSectors)
        return 0;
    return at;
}

// Whether boot sector s (of 0..2) is written at `copy` (0: the boot
// sectors, else the backup's start). FSInfo keeps its sector, and the
// backup's second sector is the backup FSInfo; a backup area that ends
// early (a layout may keep only the boot sector and FSInfo there) takes
// what fits.
bool WritesBootSector(const FAT_BOOT_RECORD& boot, uint32_t copy, uint32_t s) {
    if (copy == 0)
        return s == 0 || s != boot.fsInfoSector;
    return s != 1 && copy + s < boot.reservedSectors && copy + s != boot.fsInfoSector;
}

bool FreeReservedSector(const FAT_BOOT_RECORD& boot, uint32_t sector) {
    bool inBackup = boot.backupBootSector != 0 && boot.backupBootSector != 0xFFFF &&
                    sector >= boot.backupBootSector && sector < boot.backupBootSector + 3u;
    return boot.IsFat32() && sector != 0 && sector < boot.reservedSectors &&
           sector != boot.fsInfoSector && !inBackup;
}

int FindInBuffer(const uint8_t* buffer, std::size_t length, const void* pattern,
                 std::size_t patternLength) {
    if (buffer == nullptr || pattern == nullptr || patternLength > length)
        return 0;
    for (std::size_t at = 0; at < length - patternLength; ++at)
        if (std::memcmp(buffer + at, pattern, patternLength) == 0)
            return 1;
    return 0;
}

int NamesNtldr(FAT_FILESYSTEM* fs, const uint8_t* buffer) {
    return FindInBuffer(buffer, SectorBytes(fs), kNtldr, kNameLength);
}

int NamesIoSys(FAT_FILESYSTEM* fs, const uint8_t* buffer) {
    return FindInBuffer(buffer, SectorBytes(fs), kIoSys, kNameLength);
}

namespace {

// The code for the loader `boot` names, for a volume of the kind `fat32`
// gives, over `out`: one sector (FAT12/16: the saved "\BOOTSECT.F16" when
// useBackup finds one that names the same loader, else the built-in image)
// or three (FAT32, the sector `fsInfo` passed over). A sector that names
// neither loader keeps its code (*put false), unless the kind changed: code
// written for the other kind would run into the new parameter block, or
// read its fields where this kind keeps others, so it takes the code that
// looks for IO.SYS (and says so when that is missing), or the saved
// FAT12/16 sector whatever it names. `out` may be `boot`.
kwRet PutCode(FAT_FILESYSTEM* fs, const uint8_t* boot, bool useBackup, bool kindChanged, bool fat32,
              uint32_t fsInfo, uint8_t* out, bool* put, bool* ntldr) {
    bool ioSys = NamesIoSys(fs, boot) != 0;
    bool unnamed = !ioSys && NamesNtldr(fs, boot) == 0;
    *put = !unnamed || kindChanged;
    *ntldr = !ioSys && !unnamed;
    if (!*put)
        return KW_OK;
    ioSys = ioSys || unnamed;
    uint32_t bps = SectorBytes(fs);
    if (fat32) {
        PutImage(ioSys ? kw::fat::FAT32_IOSYS_BOOT : kw::fat::FAT32_NTLDR_BOOT, 3, out, bps,
                 fsInfo);
        return KW_OK;
    }
    std::vector<uint8_t> saved;
    if (useBackup) {
        saved.assign(bps, 0);
        // A copy shorter than a sector (its write cut off) is none.
        kwRet rc = ReadBootSectorFile(fs, saved.data());
        if (rc != KW_OK && rc != ERR_FILE_NOT_FOUND && rc != ERR_OUT_OF_RANGE)
            return rc;
        bool same =
            unnamed || (ioSys ? NamesIoSys(fs, saved.data()) : NamesNtldr(fs, saved.data()));
        if (rc != KW_OK || !same)
            saved.clear();
    }
    if (!saved.empty())
        std::memcpy(out, saved.data(), bps);
    else
        PutImage(ioSys ? kw::fat::FAT16_IOSYS_BOOT : kw::fat::FAT16_NTLDR_BOOT, 1, out, bps, 0);
    return KW_OK;
}

// The code adds the hidden sectors to every sector it reads: they are the
// partition's start, or it cannot find its loader through an MBR.
void PutHiddenSectors(FAT_FILESYSTEM* fs, uint8_t* boot) {
    uint32_t hidden = 0;
    if (fs->HiddenSectorsOfPartition(&hidden))
        kwbytes::StoreLe32(boot + FBO_HIDDEN_SECTORS, hidden);
}

// The engine's FAT32 code for a loader whose sector 0 the sector holds
// (jump and code; the parameter block is the volume's), or null.
const uint8_t* EngineFat32Code(const uint8_t* sector) {
    for (const uint8_t* image : {kw::fat::FAT32_IOSYS_BOOT, kw::fat::FAT32_NTLDR_BOOT})
        if (std::memcmp(sector, image, 3) == 0 &&
            std::memcmp(sector + 90, image + 90, kImageSector - 90) == 0)
            return image;
    return nullptr;
}

// Writes `bytes` (one sector) at `sector` unless it holds them already.
kwRet WriteWhereDiffers(FAT_FILESYSTEM* fs, uint32_t sector, const uint8_t* bytes, uint32_t bps) {
    std::vector<uint8_t> now(bps);
    kwRet rc = fs->ReadSectors(sector, now.data(), 1);
    if (rc != KW_OK || std::memcmp(now.data(), bytes, bps) == 0)
        return rc;
    return fs->WriteSectors(sector, bytes, 1);
}

} // namespace

kwRet ApplyBootCodeTemplate(FAT_FILESYSTEM* fs, uint8_t* boot, bool useBackup, bool kindChanged) {
    if (fs == nullptr || boot == nullptr || fs->GetBootRecord() == nullptr)
        return ERR_BAD_ARGUMENT;
    // A change of kind keeps the volume's OEM name, as it keeps its serial.
    uint8_t oem[8];
    std::memcpy(oem, boot + 3, sizeof oem);
    bool put = false, ntldr = false;
    kwRet rc = PutCode(fs, boot, useBackup, kindChanged, IsFat32(fs),
                       fs->GetBootRecord()->fsInfoSector, boot, &put, &ntldr);
    if (rc != KW_OK || !put)
        return rc;
    if (kindChanged)
        std::memcpy(boot + 3, oem, sizeof oem);
    rc = fs->BuildBootSector(boot);
    if (rc == KW_OK)
        PutHiddenSectors(fs, boot);
    return rc;
}

kwRet BuildKindBootSectors(FAT_FILESYSTEM* fs, const FAT_BOOT_RECORD& layout,
                           KIND_BOOT_SECTORS* out) {
    if (fs == nullptr || out == nullptr || fs->GetBootRecord() == nullptr)
        return ERR_BAD_ARGUMENT;
    const uint32_t bps = SectorBytes(fs), count = layout.IsFat32() ? 3 : 1;
    std::vector<uint8_t> old(bps), params(bps), code(size_t{count} * bps, 0);
    kwRet rc = fs->ReadSectors(0, old.data(), 1);
    if (rc != KW_OK)
        return rc;
    // The new parameter block over the old sector (serial, label, OEM name
    // and geometry kept), then the new kind's code around it.
    params = old;
    kw::fat::StoreBootRecord(layout, params.data());
    bool put = false, ntldr = false;
    rc = PutCode(fs, old.data(), true, true, layout.IsFat32(), layout.fsInfoSector, code.data(),
                 &put, &ntldr);
    if (rc != KW_OK)
        return rc;
    const size_t end = layout.IsFat32() ? 90 : 62;
    std::memcpy(code.data() + 3, params.data() + 3, end - 3);
    PutHiddenSectors(fs, code.data());
    out->boot.assign(code.begin(), code.begin() + bps);
    out->second.clear();
    out->extra.clear();
    if (layout.IsFat32())
        out->second.assign(code.begin() + 2 * bps, code.end());
    if (layout.IsFat32() && ntldr) {
        out->extra.assign(bps, 0);
        PutImage(kw::fat::FAT32_NTLDR_EXTRA, 1, out->extra.data(), bps, 0);
    }
    return KW_OK;
}

kwRet CompleteBootCode(FAT_FILESYSTEM* fs) {
    if (fs == nullptr || fs->GetBootRecord() == nullptr)
        return ERR_BAD_ARGUMENT;
    const FAT_BOOT_RECORD& b = *fs->GetBootRecord();
    const uint32_t bps = b.bytesPerSector;
    std::vector<uint8_t> boot(bps), second(bps, 0), extra(bps, 0);
    kwRet rc = fs->ReadSectors(0, boot.data(), 1);
    const uint8_t* image = rc == KW_OK && b.IsFat32() ? EngineFat32Code(boot.data()) : nullptr;
    if (image == nullptr)
        return rc;
    PutImage(image + 2 * kImageSector, 1, second.data(), bps, 0);
    PutImage(kw::fat::FAT32_NTLDR_EXTRA, 1, extra.data(), bps, 0);
    const uint32_t backup = BackupBootStart(b);
    if (backup != 0)
        rc = WriteWhereDiffers(fs, backup, boot.data(), bps);
    if (rc == KW_OK && backup != 0 && WritesBootSector(b, backup, 2))
        rc = WriteWhereDiffers(fs, backup + 2, second.data(), bps);
    if (rc == KW_OK && FreeReservedSector(b, 2))
        rc = WriteWhereDiffers(fs, 2, second.data(), bps);
    if (rc == KW_OK && image == kw::fat::FAT32_NTLDR_BOOT &&
        FreeReservedSector(b, FAT32_NTLDR_EXTRA_SECTOR))
        rc = WriteWhereDiffers(fs, FAT32_NTLDR_EXTRA_SECTOR, extra.data(), bps);
    return rc;
}

kwRet RewriteBootCode(FAT_FILESYSTEM* fs, bool kindChanged) {
    if (fs == nullptr || fs->GetBootRecord() == nullptr)
        return ERR_BAD_ARGUMENT;
    const FAT_BOOT_RECORD& boot = *fs->GetBootRecord();
    uint32_t bps = boot.bytesPerSector, count = boot.IsFat32() ? 3 : 1;
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[count * bps]);
    if (buffer == nullptr)
        return ERR_NO_MEMORY;
    kwRet rc = fs->ReadSectors(0, buffer.get(), count);
    if (rc == KW_OK)
        rc = ApplyBootCodeTemplate(fs, buffer.get(), true, kindChanged);
    // Sector by sector, the FSInfo sector passed over: its counts stay. A
    // FAT32 volume's backup boot sectors take the same code (so that a start
    // from the backup finds the same loader, and the backup is the boot
    // sector it backs up). The boot sector goes last, once the backup and
    // the code's later sectors are on the disk: a cut before it leaves the
    // old code, which needs none of them, and never new code that runs into
    // sectors it does not find.
    uint32_t backup = BackupBootStart(boot);
    bool before = false; // sectors written before the boot sector
    auto writeCopy = [&](uint32_t copy, uint32_t from) {
        for (uint32_t s = from; s < count && rc == KW_OK; ++s)
            if (WritesBootSector(boot, copy, s)) {
                rc = fs->WriteSectors(copy + s, buffer.get() + s * bps, 1);
                before = true;
            }
    };
    if (backup != 0)
        writeCopy(backup, 0);
    writeCopy(0, 1);
    if (rc == KW_OK && boot.IsFat32() && NamesNtldr(fs, buffer.get()) &&
        FreeReservedSector(boot, FAT32_NTLDR_EXTRA_SECTOR)) {
        rc = WriteExtraCode(fs, bps);
        before = true;
    }
    PARTITION_INFO* pi = fs->GetPI();
    if (rc == KW_OK && before && pi != nullptr)
        rc = phyFlush(pi->disk);
    if (rc == KW_OK)
        rc = fs->WriteSectors(0, buffer.get(), 1);
    if (pi == nullptr)
        return rc;
    return rc == KW_OK ? phyFlush(fs->GetPI()->disk) : rc;
}

kwRet SaveBootSectorFile(FAT_FILESYSTEM* fs, const uint8_t* sector) {
    fs->FileCreate(kBackupFile, kBackupAttributes); // an existing file stays
    OpenedFile file;
    kwRet rc = OpenBackupFile(fs, &file);
    if (rc != KW_OK)
        return rc;
    rc = fs->Write(file.handle, sector, SectorBytes(fs));
    if (rc == KW_OK)
        rc = fs->CommitFile(file.handle);
    return rc;
}

kwRet ReadBootSectorFile(FAT_FILESYSTEM* fs, uint8_t* sector) {
    OpenedFile file;
    kwRet rc = OpenBackupFile(fs, &file);
    if (rc != KW_OK)
        return rc;
    return fs->Read(file.handle, sector, SectorBytes(fs));
}

kwRet BackupBootSector(FAT_FILESYSTEM* fs) {
    if (fs == nullptr || fs->GetBootRecord() == nullptr)
        return ERR_BAD_ARGUMENT;
    std::vector<uint8_t> sector(SectorBytes(fs));
    kwRet rc = fs->ReadSectors(0, sector.data(), 1);
    return rc != KW_OK ? rc : SaveBootSectorFile(fs, sector.data());
}

kwRet UpdateBootSectorFiles(FAT_FILESYSTEM* fs) {
    if (fs == nullptr || fs->GetBootRecord() == nullptr)
        return ERR_BAD_ARGUMENT;
    static const char* const kFat16Files[] = {"\\os2\\system\\boot.os2", "\\os2\\system\\boot.dos",
                                              "\\$win_nt$.~bt\\bootsect.dat", "\\bootsect.dos",
                                              "\\bootsect.w40"};
    static const char* const kFat32Files[] = {"\\$win_nt$.~bt\\bootsect.dat", "\\bootsect.dos",
                                              "\\bootsect.w40"};
    const FAT_BOOT_RECORD& boot = *fs->GetBootRecord();
    // One buffer of the volume's sector size: what is read is what is written.
    std::vector<uint8_t> sector(boot.bytesPerSector);
    auto each = [&](const char* path) -> kwRet {
        OpenedFile file;
        kwRet rc = fs->OpenFile(path, &file.handle, 0);
        if (rc == ERR_FILE_NOT_FOUND || rc == ERR_PATH_NOT_FOUND)
            return KW_OK;
        if (rc == KW_OK)
            rc = fs->Read(file.handle, sector.data(), boot.bytesPerSector);
        if (rc == ERR_OUT_OF_RANGE)
            return KW_OK; // shorter than a sector: not a boot-sector copy
        if (rc == KW_OK)
            rc = fs->BuildBootSector(sector.data());
        if (rc == KW_OK)
            rc = fs->WriteSectors(boot.ClusterToSector(file.handle->FirstCluster()), sector.data(),
                                  1);
        return rc;
    };
    if (boot.IsFat32()) {
        for (const char* path : kFat32Files)
            if (kwRet rc = each(path); rc != KW_OK)
                return rc;
    } else {
        for (const char* path : kFat16Files)
            if (kwRet rc = each(path); rc != KW_OK)
                return rc;
    }
    return KW_OK;
}

kwRet FAT_FILESYSTEM::BuildBootSector(uint8_t* buffer) {
    if (buffer == nullptr || !initialised_)
        return ERR_BAD_ARGUMENT;
    std::vector<uint8_t> current(boot_.bytesPerSector);
    kwRet rc = ReadSectors(0, current.data(), 1);
    if (rc != KW_OK)
        return rc;
    // The parameter block (and FAT32's extended one) as the volume has it.
    std::size_t end = boot_.IsFat32() ? 90 : 62;
    std::memcpy(buffer + 11, current.data() + 11, end - 11);
    return KW_OK;
}
