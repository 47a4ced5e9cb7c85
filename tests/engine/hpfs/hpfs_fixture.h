// HPFS volumes for the tests, written from the volume's own structures (no
// Debian tool makes one): boot sector, superblock, spare block, a bitmap
// list with the band bitmaps, the directory-band bitmap and the bad-sector
// list (always a first block, further blocks at sectors 32, 36, ... as the
// list needs them). Sectors 0 to 63 and every bitmap are in use; the rest is
// free but for the runs asked for and the bad sectors (in use, as HPFS keeps
// them). A reader of the same byte positions judges what the engine wrote.
#pragma once

#include "engine/disk/partition_info.h"
#include "engine/hpfs/hpfs_filesystem.h"
#include "tests/support/recording_disk.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kwtest {

struct HpfsLayout {
    uint32_t sectors = 40000;
    std::vector<std::pair<uint32_t, uint32_t>> usedRuns; // first, count
    std::vector<uint32_t> badSectors;                    // at most 4 x 511
    uint32_t serial = 0x1234ABCD;
    const char* label = "KWHPFS     "; // 11 characters
    uint16_t heads = 16, sectorsPerTrack = 63;
    uint32_t hidden = 0;
};

inline constexpr uint32_t kHpfsListSector = 20;
inline constexpr uint32_t kHpfsDirBandBitmap = 24;
inline constexpr uint32_t kHpfsBadList = 28;
inline constexpr uint32_t kHpfsFirstBitmap = 64;

std::vector<uint8_t> MakeHpfsVolume(const HpfsLayout& layout);

// What the reader finds at the layout's byte positions.
struct HpfsImage {
    uint32_t serial = 0, hidden = 0;
    uint16_t heads = 0, sectorsPerTrack = 0;
    std::string label;
    uint32_t firstBadBlock = 0;
    std::vector<uint32_t> badBlocks; // the chain as the count reaches it
    std::vector<uint32_t> bad;       // the valid entries, in list order
    std::vector<bool> used;          // per sector, from the band bitmaps
};
HpfsImage ReadHpfsVolume(std::string_view bytes);

// The volume file as the only disk, writable, its volume `start` sectors in
// as a partition (a logical one whose table lies at `table` when asked);
// with a log every write and flush is recorded there; the write numbered
// failWrite (0 = the first) fails, and the flush numbered failFlush.
class HpfsWriteVolume {
public:
    HpfsWriteVolume(const std::filesystem::path& image, uint32_t start, uint32_t sectors,
                    std::vector<DiskEvent>* log = nullptr, bool logical = false, uint32_t table = 0,
                    size_t failWrite = SIZE_MAX, size_t failFlush = SIZE_MAX);
    ~HpfsWriteVolume();
    HpfsWriteVolume(const HpfsWriteVolume&) = delete;
    HpfsWriteVolume& operator=(const HpfsWriteVolume&) = delete;
    HPFS_FILESYSTEM* operator->() const { return fs_; }
    PARTITION_INFO* Pi() const { return pi_; }

private:
    PARTITION_INFO* pi_ = nullptr;
    HPFS_FILESYSTEM* fs_ = nullptr;
};

} // namespace kwtest
