#include "engine/imgaccess/part_access.h"

#include "engine/core/kwmemory.h"
#include "engine/disk/kwlib.h"
#include "engine/disk/partition_info.h"
#include "include/filetime.h"

#include <cstring>
#include <ctime>
#include <new>

namespace kw::imgaccess {

namespace {

KWIPART_ACCESS* gCurrent = nullptr;
CURRENT_PART_SCOPE* gInnermost = nullptr; // the guards open now, innermost first

// Largest run handed to the store in one read.
constexpr uint32_t kMaxRunSectors = 0x10000;
// Sectors a partition access keeps of what its file system read to find its
// way: the folders, tables and file records that opening every file of a
// volume goes back to (1 MiB).
constexpr uint32_t kMetadataSectors = 2048;
// Larger reads are tables the file systems keep themselves (a FAT, a bitmap).
constexpr uint32_t kMetadataRunSectors = 128;
// What a partition access reads on past a file when the reader jumps about,
// and how many such pieces it keeps (2.5 MiB).
constexpr uint32_t kReadOnBytes = 32u << 10;
constexpr uint32_t kReadOnPieces = 80;
// File data hinted past the file opened, when the reader goes through a
// folder in order, and the files it may take (each costs the look-up of
// its sectors).
constexpr uint64_t kHintWindow = 16u << 20;
constexpr uint32_t kHintFiles = 128;
// A file is hinted alone from this size on.
constexpr uint64_t kHintAlone = 1u << 20;

} // namespace

KWIPART_ACCESS* GetCurrentPartAccess() {
    return gCurrent;
}

CURRENT_PART_SCOPE::CURRENT_PART_SCOPE(KWIPART_ACCESS* access)
    : previous_(gCurrent), outer_(gInnermost) {
    gCurrent = access;
    gInnermost = this;
}

CURRENT_PART_SCOPE::~CURRENT_PART_SCOPE() {
    gCurrent = previous_;
    gInnermost = outer_;
}

void CURRENT_PART_SCOPE::Forget(const KWIPART_ACCESS* access) {
    if (gCurrent == access)
        gCurrent = nullptr;
    for (CURRENT_PART_SCOPE* guard = gInnermost; guard != nullptr; guard = guard->outer_) {
        if (guard->previous_ == access)
            guard->previous_ = nullptr;
    }
}

KWIPART_ACCESS::KWIPART_ACCESS(SHARED_PART_STORE* store, uint32_t part)
    : store_(store), part_(part), cache_(kMetadataSectors) {
    store_->AddRef();
}

KWIPART_ACCESS::~KWIPART_ACCESS() {
    CloseAll();
    CURRENT_PART_SCOPE::Forget(this);
    store_->Release();
}

KWI_ACCESS::KWI_ACCESS(SHARED_PART_STORE* store, uint32_t part)
    : KWIPART_ACCESS(store, part), readOn_(kReadOnBytes, kReadOnPieces),
      hints_(kHintWindow, kHintFiles, kHintAlone) {}

KWI_ACCESS::~KWI_ACCESS() {
    CloseAll(); // the file system reads through this object: close it first
}

KWIPART_ACCESS* CreatePartAccess(SHARED_PART_STORE* store, uint32_t part, kwRet* code) {
    KWIPART_ACCESS* access = new (std::nothrow) KWI_ACCESS(store, part);
    *code = access != nullptr ? KW_OK : ERR_PART_ACCESS_NO_MEMORY;
    return access;
}

kwRet KWIPART_ACCESS::MakePartitionRecord(uint32_t totalSectors, uint32_t type, uint32_t kind) {
    auto* pi = new PARTITION_INFO;
    if (pi == nullptr)
        return ERR_NO_MEMORY;
    pi->disk = kwGetImageDisk();
    pi->ulFlags = PI_OPENABLE | PI_LOCKED | PI_QUARANTINED | PI_NOT_LINKED;
    pi->ulStartSect = 0;
    pi->NumSects = pi->ulUsedSects = pi->ulRoom = pi->ulBootTotal = totalSectors;
    pi->ucPartType = static_cast<uint8_t>(type);
    pi->ucFsKind = static_cast<uint8_t>(kind);
    pi->ucDriveLetter = '*';
    pi->usBytesPerSector = kSectorBytes;
    pi->usSectorFactor = 1;
    pi_ = pi;
    return KW_OK;
}

bool KWIPART_ACCESS::ServeFromCache(uint32_t* sector, uint8_t** out, uint32_t* count) {
    // The sectors that listings and opens left in the cache, from the first on.
    while (*count > 0 && cache_.Count() != 0 && cache_.Get(*sector, *out)) {
        ++counts_.cachedSectors;
        ++*sector;
        *out += kSectorBytes;
        --*count;
    }
    return *count == 0;
}

void KWIPART_ACCESS::KeepMetadata(uint32_t sector, const uint8_t* data, uint32_t count) {
    if (readingData_ || count > kMetadataRunSectors)
        return;
    for (uint32_t i = 0; i < count; ++i) {
        if (readingAside_)
            cache_.PutOld(sector + i, data + size_t{i} * kSectorBytes);
        else
            cache_.Put(sector + i, data + size_t{i} * kSectorBytes);
    }
}

kwRet KWI_ACCESS::Open(const char*) {
    const uint32_t blocks = store_->GetBlockCount();
    const uint32_t sectorsPerBlock = store_->GetSectorsPerBlock();
    // Every offset below counts in 512-byte sectors, as the disk library does.
    if (blocks == 0 || sectorsPerBlock == 0 || store_->GetBytesPerSector() != kSectorBytes ||
        sectorsPerBlock > UINT32_MAX / kSectorBytes)
        return ERR_IMG_INVALID;
    kwRet rc = MakePartitionRecord(store_->GetTotalSectors(), store_->GetPartitionType(),
                                   store_->GetFileSystemKind());
    if (rc != KW_OK)
        return rc;
    blocks_ = blocks;
    sectorsPerBlock_ = sectorsPerBlock;
    storedLimit_ = store_->GetBlockLimit();
    native_ = store_->IsNativeImage() != 0;
    readOnAllowed_ = store_->GetVolumeCount() <= 1;
    return KW_OK;
}

kwRet KWI_ACCESS::BuildUsedMap() {
    if (map_.IsBuilt())
        return KW_OK;
    if (!native_)
        return ERR_ILLEGAL_OPERATION; // an older-format part reads straight through only
    const uint32_t bytes = static_cast<uint32_t>((uint64_t{blocks_} + 7) / 8);
    uint8_t* bitmap = nullptr;
    kwRet rc = bytes == 0 ? ERR_IMG_INVALID : kwGetMemory(bytes, &bitmap);
    if (rc == KW_OK)
        rc = static_cast<kwRet>(store_->ReadPartBitmap(part_, bitmap, bytes));
    if (rc == KW_OK)
        rc = map_.Build(blocks_, sectorsPerBlock_, storedLimit_, {bitmap, bytes});
    kwFreeMemory(&bitmap);
    return rc;
}

kwRet KWI_ACCESS::ReadStored(uint32_t sector, uint8_t* out, uint32_t count) {
    uint64_t offset = 0;
    kwRet rc = map_.Locate(sector, count, &offset);
    if (rc != KW_OK)
        return rc;
    const uint64_t begin = offset;
    if (readingData_ && watch_ != nullptr)
        watch_->DataRead(offset, uint64_t{count} * kSectorBytes);
    if (readingData_)
        TakeReadOn(&sector, &out, &count, &offset);
    while (count > 0) {
        const uint32_t n = count < kMaxRunSectors ? count : kMaxRunSectors;
        ++counts_.storeReads;
        counts_.storeSectors += n;
        rc = static_cast<kwRet>(store_->ReadPartData(part_, offset, out, n * kSectorBytes));
        if (rc != KW_OK)
            return rc;
        KeepMetadata(sector, out, n);
        offset += uint64_t{n} * kSectorBytes;
        out += size_t{n} * kSectorBytes;
        sector += n;
        count -= n;
    }
    if (readingData_)
        ReadOn(begin, offset);
    return KW_OK;
}

void KWI_ACCESS::TakeReadOn(uint32_t* sector, uint8_t** out, uint32_t* count, uint64_t* offset) {
    while (*count > 0) {
        const uint32_t n = readOn_.Take(*offset, *out, *count * kSectorBytes) / kSectorBytes;
        if (n == 0)
            return;
        counts_.readOnSectors += n;
        *offset += uint64_t{n} * kSectorBytes;
        *out += size_t{n} * kSectorBytes;
        *sector += n;
        *count -= n;
    }
}

void KWI_ACCESS::ReadOn(uint64_t begin, uint64_t end) {
    if (!readOnAllowed_ || hints_.HoldsFilesAhead() || !readOn_.WantsReadOn(begin, end))
        return;
    if (streamEnd_ == 0)
        streamEnd_ = map_.DataOffset(uint64_t{map_.BlockLimit()} + 1);
    if (end >= streamEnd_)
        return;
    const uint64_t left = streamEnd_ - end;
    const uint32_t n = left < readOn_.PieceBytes() ? uint32_t(left) : readOn_.PieceBytes();
    uint8_t* piece = readOn_.Prepare(end);
    if (piece == nullptr)
        return;
    ++counts_.storeReads;
    counts_.storeSectors += n / kSectorBytes;
    if (store_->ReadPartData(part_, end, piece, n) == KW_OK)
        readOn_.Keep(n); // a piece that cannot be read is left to the read that needs it
}

kwRet KWI_ACCESS::ReadSectors(uint32_t sector, void* buffer, uint32_t count) {
    if (buffer == nullptr)
        return ERR_BAD_ARGUMENT;
    if (count == 0)
        return KW_OK;
    kwRet rc = BuildUsedMap();
    if (rc != KW_OK)
        return rc;
    auto* out = static_cast<uint8_t*>(buffer);
    return ServeFromCache(&sector, &out, &count) ? KW_OK : ReadStored(sector, out, count);
}

uint64_t DosDateToFileTime(uint32_t yearsSince1980, uint32_t month, uint32_t day, uint32_t hour,
                           uint32_t minute, uint32_t second) {
    if (yearsSince1980 > 127 || month > 12 || day > 31 || hour > 23 || minute > 59 || second > 59)
        return 0;
    KW_DATE date;
    date.year = static_cast<uint16_t>(yearsSince1980);
    date.month = static_cast<uint8_t>(month);
    date.day = static_cast<uint8_t>(day);
    KW_TIME time;
    time.hour = static_cast<uint8_t>(hour);
    time.minute = static_cast<uint8_t>(minute);
    time.second = static_cast<uint8_t>(second);
    return KwDateTimeToFileTime(date, time);
}

} // namespace kw::imgaccess

namespace kw::imgaccess {

void KWIPART_ACCESS::NoteImageError(kwRet rc) {
    imageError_ = rc;
    if (rc == ERR_IMG_OPEN && missingFile_.empty())
        missingFile_ = MissingFile();
}

} // namespace kw::imgaccess

kwRet kwiPhyRead(uint32_t sector, void* buffer, uint32_t count) {
    kw::imgaccess::KWIPART_ACCESS* access = kw::imgaccess::GetCurrentPartAccess();
    if (access == nullptr)
        return ERR_IMG_NOT_OPEN;
    const kwRet rc = access->ReadSectors(sector, buffer, count);
    if (rc >= ERR_IMG_NOT_OPEN && rc <= ERR_IMG_SPAN_EXTENSION)
        access->NoteImageError(rc);
    return rc;
}
