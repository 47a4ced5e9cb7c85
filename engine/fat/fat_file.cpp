// FAT_FILESYSTEM: opening files by path and reading them.
#include "engine/core/dbgmgr.h"
#include "engine/fat/fat_filesystem.h"
#include "include/kwbytes.h"

#include <algorithm>
#include <cstring>

// A handle with no filesystem skips DropHold; the cached run list is freed either way.
FAT_FILE_HANDLE::~FAT_FILE_HANDLE() {
    if (fs != nullptr)
        fs->DropHold(this);
    FreeSectorRuns(runs);
}

// The size lives in the handle's own copy of the 32-byte entry (little-endian at byte 28); SetSize
// changes only that copy.
uint32_t FAT_FILE_HANDLE::GetSize() const {
    return kwbytes::LoadLe32(entry + FDE_SIZE);
}

void FAT_FILE_HANDLE::SetSize(uint32_t size) {
    kwbytes::StoreLe32(entry + FDE_SIZE, size);
}

// The high half counts only when the filesystem's boot record says FAT32. For example, low 0x0005
// and high 0x0001 give 0x10005 on FAT32 but 5 otherwise, and a handle with no filesystem always
// gets the low half.
uint32_t FAT_FILE_HANDLE::FirstCluster() const {
    const FAT_BOOT_RECORD* b = fs != nullptr ? fs->GetBootRecord() : nullptr;
    uint32_t low = kwbytes::LoadLe16(entry + FDE_CLUSTER_LOW);
    if (b != nullptr && b->IsFat32())
        low |= uint32_t{kwbytes::LoadLe16(entry + FDE_CLUSTER_HIGH)} << 16;
    return low;
}

// On FAT12/16 only the low half is written and the high bytes keep whatever they held.
void FAT_FILE_HANDLE::SetFirstCluster(uint32_t cluster) {
    const FAT_BOOT_RECORD* b = fs != nullptr ? fs->GetBootRecord() : nullptr;
    kwbytes::StoreLe16(entry + FDE_CLUSTER_LOW, static_cast<uint16_t>(cluster));
    if (b != nullptr && b->IsFat32())
        kwbytes::StoreLe16(entry + FDE_CLUSTER_HIGH, static_cast<uint16_t>(cluster >> 16));
}

kwRet FAT_FILE_HANDLE::Seek(uint32_t newPosition) {
    return fs == nullptr ? ERR_BAD_ARGUMENT : fs->SeekCluster(this, newPosition);
}

// *handle is cleared first, so the caller sees null on any failure. The handle keeps a copy of the
// entry and where it lies (parent cluster, sector, index, first long-name piece).
kwRet FAT_FILESYSTEM::OpenFile(const char* path, FAT_FILE_HANDLE** handle, uint8_t attribute) {
    if (handle == nullptr || path == nullptr)
        return ERR_BAD_ARGUMENT;
    *handle = nullptr;
    FAT_FOUND found;
    kwRet rc = FindPath(path, attribute, &found);
    if (rc != KW_OK)
        return rc;
    auto* h = new FAT_FILE_HANDLE;
    if (h == nullptr)
        return ERR_NO_MEMORY;
    h->fs = this;
    std::memcpy(h->entry, found.entry, FAT_DIR_ENTRY_SIZE);
    h->parentCluster = found.parentCluster;
    h->entrySector = found.entrySector;
    h->entryIndex = found.entryIndex;
    h->firstPieceIndex = found.firstPieceIndex;
    h->isRoot = found.isRoot;
    // The FAT32 root has no start of its own in an entry, so it takes the boot record's root
    // cluster; a FAT12/16 root keeps cluster 0, which Read refuses.
    if (found.isRoot && boot_.IsFat32())
        h->SetFirstCluster(boot_.rootCluster);
    *handle = h;
    return KW_OK;
}

// Runs covering at least `clusters` clusters of the file (or all it has).
// Runs already built are extended from their last cluster, so a file
// written piece by piece walks its chain once.
kwRet FAT_FILESYSTEM::ensureRuns(FAT_FILE_HANDLE* h, uint32_t clusters) {
    if (h->runs != nullptr && h->runClusters >= clusters)
        return KW_OK;
    // An empty file (start 0) gets no runs; Read then reports any nonzero read as a short chain.
    if (h->FirstCluster() == 0 || clusters == 0)
        return KW_OK;
    if (h->runs == nullptr)
        return ChainToRuns(h->FirstCluster(), clusters, &h->runs, &h->runClusters);
    SECTOR_RUN* tail = h->runs;
    while (tail->next != nullptr)
        tail = tail->next;
    // The tail run's last sectorsPerCluster sectors are its last cluster, e.g. a run at 1000 of 16
    // sectors with 4 per cluster ends in the cluster at sector 1012.
    uint32_t last =
        boot_.SectorToCluster(tail->firstSector + tail->sectorCount - boot_.sectorsPerCluster);
    uint32_t next = fat_->GetNextCluster(last);
    // runClusters stays below the request here; callers compare it themselves.
    if (next >= FAT_EOC)
        return KW_OK; // the chain ends here
    SECTOR_RUN* more = nullptr;
    uint32_t got = 0;
    kwRet rc = ChainToRuns(next, clusters - h->runClusters, &more, &got);
    if (rc != KW_OK)
        return rc;
    // A new first run that starts right after the tail is folded into it (tail 1000+16, new run at
    // 1016), so contiguous runs stay single.
    if (more != nullptr && tail->firstSector + tail->sectorCount == more->firstSector) {
        tail->sectorCount += more->sectorCount;
        SECTOR_RUN* rest = more->next;
        more->next = nullptr;
        FreeSectorRuns(more);
        more = rest;
    }
    tail->next = more;
    if (more != nullptr)
        more->previous = tail;
    h->runClusters += got;
    return KW_OK;
}

kwRet FAT_FILESYSTEM::SeekCluster(FAT_FILE_HANDLE* h, uint32_t newPosition) {
    if (h == nullptr)
        return ERR_BAD_ARGUMENT;
    // A file may sit exactly at its size but not beyond; directories carry no size and are not
    // checked.
    if (h->IsFile() && newPosition > h->GetSize())
        return ERR_DATA_ERROR;
    h->position = newPosition;
    return KW_OK;
}

kwRet FAT_FILESYSTEM::Read(FAT_FILE_HANDLE* h, void* buffer, uint32_t count) {
    if (h == nullptr || buffer == nullptr)
        return ERR_BAD_ARGUMENT;
    if (!initialised_)
        return ERR_NOT_OPEN;
    // Summed in 64 bits so that position plus count cannot wrap.
    uint64_t end = uint64_t{h->position} + count;
    if (h->IsFile() && end > h->GetSize()) {
        DbgPrintf("FAT_FILESYSTEM::Read: Read past end of file.  Pos=%lu, Bytes=%lu, Size=%lu.\n",
                  static_cast<unsigned long>(h->position), static_cast<unsigned long>(count),
                  static_cast<unsigned long>(h->GetSize()));
        return ERR_OUT_OF_RANGE;
    }
    uint32_t bpc = boot_.BytesPerCluster();
    // Clusters needed to reach end, rounded up: 2048-byte clusters and end 5000 give 3.
    uint32_t clusters = static_cast<uint32_t>((end + bpc - 1) / bpc);
    // A directory at cluster 0 is the fixed root, which lies outside the cluster chains.
    if (h->IsDirectory() && h->FirstCluster() == 0)
        return ERR_NOT_SUPPORTED;
    kwRet rc = ensureRuns(h, clusters);
    if (rc != KW_OK)
        return rc;
    // The chain is shorter than the size or request: a file reports ERR_FILE_TELL, a directory
    // ERR_OUT_OF_RANGE.
    if (h->runClusters < clusters)
        return h->IsFile() ? ERR_FILE_TELL : ERR_OUT_OF_RANGE;
    auto* out = static_cast<uint8_t*>(buffer);
    // skip is used up run by run: with a 4096-byte first run and position 5000, the first run is
    // passed and reading starts 904 bytes in, at sector 1 offset 392 of the second.
    uint64_t skip = h->position;
    for (SECTOR_RUN* r = h->runs; r != nullptr && count > 0; r = r->next) {
        uint64_t runBytes = uint64_t{r->sectorCount} * FAT_SECTOR_SIZE;
        if (skip >= runBytes) {
            skip -= runBytes;
            continue;
        }
        uint32_t sector = r->firstSector + static_cast<uint32_t>(skip / FAT_SECTOR_SIZE);
        uint32_t offset = static_cast<uint32_t>(skip % FAT_SECTOR_SIZE);
        uint32_t left = r->sectorCount - static_cast<uint32_t>(skip / FAT_SECTOR_SIZE);
        skip = 0;
        while (count > 0 && left > 0) {
            // Whole sectors go straight into the caller's buffer only when aligned; a partial head
            // or tail goes through sector_. For example, count 1300 at offset 0 reads 2 sectors
            // directly, then 276 bytes via sector_.
            uint32_t whole = offset == 0 ? std::min(count / FAT_SECTOR_SIZE, left) : 0;
            uint32_t done;
            if (whole > 0) {
                rc = ReadSectors(sector, out, whole);
                done = whole * FAT_SECTOR_SIZE;
                sector += whole;
                left -= whole;
            } else {
                rc = ReadSectors(sector, sector_, 1);
                done = std::min(count, FAT_SECTOR_SIZE - offset);
                if (rc == KW_OK)
                    std::memcpy(out, sector_ + offset, done);
                // After the first partial sector, every later read starts aligned.
                offset = 0;
                ++sector;
                --left;
            }
            // An error returns before position moves, so position counts only bytes delivered.
            if (rc != KW_OK)
                return rc;
            out += done;
            count -= done;
            h->position += done;
        }
    }
    // The runs ran out before count did.
    return count == 0 ? KW_OK : ERR_FILE_TELL;
}
