// FAT_FILESYSTEM: set-up, boot-sector fields, FAT write-back, chains and the
// used-sector maps.
#include "engine/fat/fat_filesystem.h"

#include "engine/core/dbgmgr.h"
#include "include/kwbytes.h"

#include <cstring>
#include <new>

using kwbytes::LoadLe32;
using kwbytes::StoreLe32;

FAT_FILESYSTEM::FAT_FILESYSTEM(PARTITION_INFO* pi) : FILESYSTEM(pi) {}

// Uninit nulls every pointer it frees, so it can run again, as Init and loadFat do on their
// failure paths.
FAT_FILESYSTEM::~FAT_FILESYSTEM() {
    Uninit();
}

kwRet FAT_FILESYSTEM::Uninit() {
    initialised_ = false;
    folders_.Drop();
    DropDirBlocks();
    SetMoveMap(nullptr);
    delete fat_;
    fat_ = nullptr;
    seen_.Free();
    delete[] sector_;
    sector_ = nullptr;
    return KW_OK;
}

// The boot sector is sector 0 of the partition.
kwRet FAT_FILESYSTEM::readBootSector(uint8_t* sector) {
    return ReadSectors(0, sector, 1);
}

kwRet FAT_FILESYSTEM::Init() {
    // Any earlier state is dropped first, so Init also serves as a reload.
    Uninit();
    PARTITION_INFO* pi = GetPI();
    if (pi == nullptr || GetHandle() == FS_NO_HANDLE)
        return ERR_BAD_HANDLE;
    // sector_ is a one-sector scratch buffer that Read later uses for partial sectors.
    sector_ = new (std::nothrow) uint8_t[FAT_SECTOR_SIZE];
    if (sector_ == nullptr)
        return ERR_NO_MEMORY;
    kwRet rc = readBootSector(sector_);
    // Parse is given the partition's sector count so the boot record's geometry can be checked
    // against it.
    if (rc == KW_OK)
        rc = boot_.Parse(std::span<const uint8_t>(sector_, FAT_SECTOR_SIZE), pi->NumSects);
    if (rc != KW_OK) {
        DbgPrintf("FAT_FILESYSTEM::Init: boot sector refused (kwRet == %lu)\n",
                  static_cast<unsigned long>(rc));
        Uninit();
        return rc;
    }
    return loadFat();
}

// The FAT of the parsed boot record, from its active copy.
kwRet FAT_FILESYSTEM::loadFat() {
    // One entry per cluster number up to the last, so clusters index directly (0 and 1 included).
    uint32_t entries = boot_.LastCluster() + 1;
    fat_ = new FAT_BLOCKS(boot_.fatKind, entries);
    // seen_ holds one bit per cluster, used by ChainToRuns to spot loops.
    if (fat_ == nullptr || seen_.Create(entries, false) != KW_OK) {
        Uninit();
        return ERR_NO_MEMORY;
    }
    // The active copy starts activeFat copies past the first FAT sector: first sector 32, 1000
    // sectors per FAT and activeFat 1 give 1032.
    kwRet rc =
        fat_->ReadFat(GetHandle(), boot_.FirstFatSector() + boot_.activeFat * boot_.sectorsPerFat);
    if (rc != KW_OK) {
        Uninit();
        return rc;
    }
    diskReadOnly_ = !kwDiskWritable(GetPI()->disk);
    // These flags start clear on each load, whatever an earlier session left.
    damaged_ = false;
    chainsChecked_ = false;
    fsInfoStale_ = false;
    initialised_ = true;
    return KW_OK;
}

kwRet FAT_FILESYSTEM::InitFull() {
    return initialised_ ? KW_OK : Init();
}

// Reads the disk afresh rather than boot_, so it also works before Init; FAT32 is told by a zero
// 16-bit sectors-per-FAT field, and a failed read gives 0.
uint32_t FAT_FILESYSTEM::GetSerialNumber() {
    uint8_t sector[FAT_SECTOR_SIZE];
    if (readBootSector(sector) != KW_OK)
        return 0;
    bool fat32 = kwbytes::LoadLe16(sector + FBO_SECTORS_PER_FAT_16) == 0;
    return LoadLe32(sector + (fat32 ? FBO_SERIAL_32 : FBO_SERIAL_16));
}

// Patches the serial into the boot sector in place (every other byte, the
// label and the media byte among them, is kept), and into the FAT32 backup
// copy.
kwRet FAT_FILESYSTEM::writeBootFields() {
    kwRet rc = mayChange();
    if (rc != KW_OK)
        return rc;
    uint8_t sector[FAT_SECTOR_SIZE];
    rc = readBootSector(sector);
    if (rc != KW_OK)
        return rc;
    bool fat32 = boot_.IsFat32();
    StoreLe32(sector + (fat32 ? FBO_SERIAL_32 : FBO_SERIAL_16), boot_.serial);
    // The FAT32 backup is written first, and only when it lies inside the reserved area; then
    // sector 0; then a flush.
    if (fat32 && boot_.backupBootSector != 0 && boot_.backupBootSector < boot_.reservedSectors)
        rc = WriteSectors(boot_.backupBootSector, sector, 1);
    if (rc == KW_OK)
        rc = WriteSectors(0, sector, 1);
    return rc == KW_OK ? flushDisk() : rc;
}

kwRet FAT_FILESYSTEM::SetSerialNumber(uint32_t serial) {
    if (!initialised_)
        return ERR_NOT_OPEN;
    // Serial 0 asks for one made from the current date (high 16 bits) and time (low 16), XORed
    // with a fixed pattern; a result of 0 becomes 1, so the stored serial is never 0.
    if (serial == 0) {
        KW_DATE d;
        KW_TIME t;
        kwGetDate(&d);
        kwGetTime(&t);
        serial = (uint32_t{FatEncodeDate(d)} << 16 | FatEncodeTime(t)) ^ 0x5A5A0000u;
        serial = serial != 0 ? serial : 1;
    }
    uint32_t old = boot_.serial;
    boot_.serial = serial;
    kwRet rc = writeBootFields();
    if (rc != KW_OK) {
        // boot_ is put back so it keeps matching the disk after a failed write.
        boot_.serial = old;
        return rc;
    }
    // Partition info takes the new serial only once the disk has it.
    GetPI()->ulSerial = serial;
    return KW_OK;
}

kwRet FAT_FILESYSTEM::GetVolumeLabel(char* buffer) {
    if (buffer == nullptr)
        return ERR_BAD_ARGUMENT;
    buffer[0] = '\0';
    if (!initialised_)
        return ERR_NOT_OPEN;
    FAT_DIRECTORY root;
    // If the root cannot be loaded, rc skips the loop and the label comes from the boot sector.
    kwRet rc = LoadDirectory(0, &root, false);
    const uint8_t* found = nullptr;
    for (uint32_t i = 0; rc == KW_OK && i < root.EntryCount() && found == nullptr; ++i) {
        const uint8_t* e = root.Entry(i);
        // A first byte of 0 marks the end of the directory.
        if (e[0] == 0)
            break;
        // Only attribute 0x08 (volume), or 0x08 with archive, counts as the label; a long-name
        // piece has more bits set and is passed over.
        if (e[0] != FAT_DELETED && (e[FDE_ATTR] == 0x08 || e[FDE_ATTR] == 0x28))
            found = e;
    }
    uint8_t sector[FAT_SECTOR_SIZE];
    if (found == nullptr) {
        rc = readBootSector(sector);
        if (rc != KW_OK)
            return rc;
        found = sector + (boot_.IsFat32() ? FBO_LABEL_32 : FBO_LABEL_16);
    }
    std::memcpy(buffer, found, 11);
    buffer[11] = '\0';
    // Trailing spaces are cut, and a label of "NO NAME" is reported as empty.
    for (int i = 10; i >= 0 && buffer[i] == ' '; --i)
        buffer[i] = '\0';
    if (std::strcmp(buffer, "NO NAME") == 0)
        buffer[0] = '\0';
    return KW_OK;
}

kwRet FAT_FILESYSTEM::GetBadSectors(SECT_LIST* list) {
    if (list == nullptr)
        return ERR_BAD_ARGUMENT;
    if (!initialised_)
        return ERR_NOT_OPEN;
    // Every data cluster marked FAT_BAD adds all its sectors to the list.
    for (uint32_t c = 2; c <= boot_.LastCluster(); ++c) {
        if (fat_->GetNextCluster(c) != FAT_BAD)
            continue;
        kwRet rc = list->AddRange(boot_.ClusterToSector(c), boot_.sectorsPerCluster);
        if (rc != KW_OK)
            return rc;
    }
    return KW_OK;
}

kwRet FAT_FILESYSTEM::updateFsInfo() {
    uint32_t at = boot_.fsInfoSector;
    // FSInfo is skipped when its sector is 0 or outside the reserved area.
    if (at == 0 || at >= boot_.reservedSectors)
        return KW_OK;
    uint8_t sector[FAT_SECTOR_SIZE];
    kwRet rc = ReadSectors(at, sector, 1);
    // With a wrong signature this returns rc, which is KW_OK after a good read, and nothing is
    // written.
    if (rc != KW_OK || LoadLe32(sector + FSI_LEAD_SIGNATURE) != FSI_LEAD_VALUE ||
        LoadLe32(sector + FSI_STRUCT_SIGNATURE) != FSI_STRUCT_VALUE)
        return rc;
    StoreLe32(sector + FSI_FREE_COUNT, fat_->CountFreeClusters());
    uint32_t next = fat_->FindNextFree(2);
    // With no free cluster, the next-free hint is set to 0xFFFFFFFF.
    StoreLe32(sector + FSI_NEXT_FREE, next == STATE_MAP_NONE ? 0xFFFFFFFF : next);
    return WriteSectors(at, sector, 1);
}

kwRet FAT_FILESYSTEM::flushDisk() {
    return phyFlush(GetPI()->disk);
}

// Writes the changed FAT blocks to every copy, the last copy first, so the
// first copy (the one read back) changes last; FSInfo only when asked (its
// free count is a hint, written once at the end of a change).
kwRet FAT_FILESYSTEM::writeFat(bool withFsInfo) {
    if (IsReadOnly())
        return damaged_ ? ERR_FAT_INVALID_ENTRIES : ERR_WRITE_PROTECTED;
    if (fat_->IsChanged()) {
        // With mirroring, copies are written from the last down to copy 0, the trusted one;
        // without it, only the active copy is written, once, as trusted.
        uint32_t copies = boot_.mirroring ? boot_.fatCount : 1;
        for (uint32_t i = copies; i-- > 0;) {
            uint32_t copy = boot_.mirroring ? i : boot_.activeFat;
            kwRet rc = writeFatCopy(copy, i == 0);
            if (rc != KW_OK)
                return rc;
        }
        // FSInfo exists only on FAT32, so only there does a FAT change make it stale.
        fsInfoStale_ = boot_.IsFat32();
    }
    if (!withFsInfo || !fsInfoStale_)
        return KW_OK;
    kwRet rc = updateFsInfo();
    // On failure FSInfo stays stale, so a later call with withFsInfo tries again.
    fsInfoStale_ = rc != KW_OK;
    return rc;
}

// The copy read back (`trusted`) takes the changes in steps (see
// FAT_BLOCKS::WriteFatInSteps): written at once, a cut could leave a link
// from a file's chain to a cluster whose own entry still reads free there,
// which neither a reader nor the next scan could follow. Every other copy
// is written first and at once.
kwRet FAT_FILESYSTEM::writeFatCopy(uint32_t copy, bool trusted) {
    uint32_t first = boot_.FirstFatSector() + copy * boot_.sectorsPerFat;
    if (!trusted)
        return fat_->WriteFat(GetHandle(), first, false, false);
    // The trusted copy is flushed to disk after each step.
    return fat_->WriteFatInSteps(GetHandle(), first, [this] { return flushDisk(); });
}

kwRet FAT_FILESYSTEM::FlushFat() {
    kwRet rc = writeFat(true);
    // A flush follows only a successful write.
    return rc == KW_OK ? flushDisk() : rc;
}

kwRet FAT_FILESYSTEM::ChainToRuns(uint32_t first, uint32_t want, SECTOR_RUN** runs, uint32_t* got) {
    *runs = nullptr;
    *got = 0;
    SECTOR_RUN* last = nullptr;
    kwRet rc = KW_OK;
    uint32_t cluster = first;
    // Gathers clusters until want is reached or the chain ends, so *got may be smaller than want.
    while (*got < want) {
        // A free, bad or reserved value, or a cluster already visited in this walk, marks the
        // volume damaged and fails the whole call.
        if (!boot_.IsDataCluster(cluster) || seen_.IsSet(cluster)) {
            DbgPrintf("\r\nError getting next cluster %lu for %lu",
                      static_cast<unsigned long>(cluster), static_cast<unsigned long>(first));
            damaged_ = true; // a chain through a free cluster, or one that meets itself
            rc = ERR_FILE_READ;
            break;
        }
        seen_.SetBit(cluster);
        uint32_t sector = boot_.ClusterToSector(cluster);
        // Adjacent clusters merge into one run: with 4 sectors per cluster, a cluster at 1004
        // after a run at 1000+4 makes it 1000+8.
        if (last != nullptr && last->firstSector + last->sectorCount == sector) {
            last->sectorCount += boot_.sectorsPerCluster;
        } else {
            auto* run = new SECTOR_RUN;
            if (run == nullptr) {
                rc = ERR_NO_MEMORY;
                break;
            }
            run->firstSector = sector;
            run->sectorCount = boot_.sectorsPerCluster;
            run->previous = last;
            (last != nullptr ? last->next : *runs) = run;
            last = run;
        }
        ++*got;
        uint32_t next = fat_->GetNextCluster(cluster);
        if (next >= FAT_EOC)
            break;
        cluster = next;
    }
    // The loop marks are cleared for every cluster that made it into a run, so the next walk
    // starts from clear bits.
    for (SECTOR_RUN* r = *runs; r != nullptr; r = r->next)
        for (uint32_t s = 0; s < r->sectorCount; s += boot_.sectorsPerCluster)
            seen_.ClearBit(boot_.SectorToCluster(r->firstSector + s));
    // On error nothing is handed back: the list is freed and the count zeroed.
    if (rc != KW_OK) {
        FreeSectorRuns(*runs);
        *runs = nullptr;
        *got = 0;
    }
    return rc;
}

SECTOR_RUN* FAT_FILESYSTEM::ListClusters(const char* path) {
    FAT_FILE_HANDLE* handle = nullptr;
    if (OpenFile(path, &handle, 0) != KW_OK)
        return nullptr;
    // A directory asks for clusterCount, that is its whole chain; a file asks for its size rounded
    // up to clusters (5000 bytes at 2048 per cluster gives 3).
    uint32_t want = handle->IsDirectory() ? boot_.clusterCount
                                          : (handle->GetSize() + boot_.BytesPerCluster() - 1) /
                                                boot_.BytesPerCluster();
    SECTOR_RUN* runs = nullptr;
    uint32_t got = 0;
    // An empty file, a failed open or a broken chain yields null; any list returned is the
    // caller's to free.
    if (handle->FirstCluster() != 0)
        ChainToRuns(handle->FirstCluster(), want, &runs, &got);
    delete handle;
    return runs;
}

uint16_t FatEncodeDate(const KW_DATE& d) {
    uint32_t year = d.year >= 1980 ? d.year - 1980u : 0u;
    // Day in bits 0-4, month in 5-8, years since 1980 from bit 9; years before 1980 become 0 and
    // offsets over 127 are clamped to 127.
    return static_cast<uint16_t>(d.day + d.month * 32u + (year > 127 ? 127 : year) * 512u);
}

uint16_t FatEncodeTime(const KW_TIME& t) {
    // Seconds are halved to fit 5 bits: 13:45:31 gives 15 + 45*32 + 13*2048 = 28079.
    return static_cast<uint16_t>(t.second / 2u + t.minute * 32u + t.hour * 2048u);
}

void FatDecodeDate(uint16_t w, KW_DATE* d) {
    *d = KW_DATE{};
    d->day = static_cast<uint8_t>(w & 31);
    d->month = static_cast<uint8_t>((w >> 5) & 15);
    // The year keeps the stored offset from 1980 (bits 9-15) as it is.
    d->year = static_cast<uint16_t>(w >> 9);
}

void FatDecodeTime(uint16_t w, KW_TIME* t) {
    *t = KW_TIME{};
    t->hour = static_cast<uint8_t>(w >> 11);
    t->minute = static_cast<uint8_t>((w >> 5) & 63);
    // Seconds come back doubled, so an odd second returns as the even one below it.
    t->second = static_cast<uint8_t>((w & 31) * 2);
}
