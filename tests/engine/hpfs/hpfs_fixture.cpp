// Writes an HPFS volume from its structures and reads one back.
#include "tests/engine/hpfs/hpfs_fixture.h"

#include "engine/disk/kwlib.h"
#include "include/kwbytes.h"
#include "platform/disk/disk_driver.h"
#include "platform/disk/fault_disk_source.h"
#include "platform/disk/file_disk_source.h"

#include <cstring>

namespace kwtest {
namespace {

// The sector is widened to size_t before it is multiplied by 512, so large sector numbers cannot
// overflow 32 bits.
void Put32(std::vector<uint8_t>& v, uint32_t sector, uint32_t offset, uint32_t value) {
    kwbytes::StoreLe32(v.data() + size_t{sector} * 512 + offset, value);
}

// A read that would pass the end yields 0, so truncated images read as zeros, and the chain walk
// in ReadHpfsVolume stops at a 0 block.
uint32_t Get32(std::string_view v, size_t at) {
    return at + 4 <= v.size() ? kwbytes::LoadLe32(reinterpret_cast<const uint8_t*>(&v[at])) : 0;
}

// The count goes at superblock offset 20 and the first block at 32; each block holds 511 entries
// in words 1 to 511, and word 0 links to the next. With 600 bad sectors, entries 0 to 510 go in
// block 28, then 511 to 599 go in block 32 at offsets 4 to 356.
void PutBadList(std::vector<uint8_t>& v, const std::vector<uint32_t>& bad) {
    Put32(v, 16, 20, uint32_t(bad.size()));
    Put32(v, 16, 32, kHpfsBadList);
    uint32_t block = kHpfsBadList;
    for (size_t i = 0; i < bad.size(); ++i) {
        if (i != 0 && i % 511 == 0) {
            uint32_t next = kHpfsBadList + 4 * uint32_t(i / 511);
            Put32(v, block, 0, next);
            block = next;
        }
        Put32(v, block, uint32_t(4 * (i % 511 + 1)), bad[i]);
    }
}

} // namespace

std::vector<uint8_t> MakeHpfsVolume(const HpfsLayout& l) {
    std::vector<uint8_t> v(size_t{l.sectors} * 512, 0);
    // Bands round up, so 40000 sectors give 3 bands.
    const uint32_t bands = (l.sectors + 16383) / 16384;
    // Geometry, hidden sectors, total, serial and label go at the boot-sector byte offsets that
    // ReadHpfsVolume reads back.
    kwbytes::StoreLe16(v.data() + 24, l.sectorsPerTrack);
    kwbytes::StoreLe16(v.data() + 26, l.heads);
    Put32(v, 0, 28, l.hidden);
    v[38] = 0x29;
    Put32(v, 0, 32, l.sectors);
    Put32(v, 0, 39, l.serial);
    std::memcpy(v.data() + 43, l.label, 11);
    std::memcpy(v.data() + 54, "HPFS    ", 8);
    v[510] = 0x55;
    v[511] = 0xAA;
    Put32(v, 16, 0, HPFS_SUPER_MAGIC1);
    Put32(v, 16, 4, HPFS_SUPER_MAGIC2);
    Put32(v, 16, 16, l.sectors);
    // The superblock points at the bitmap list (sector 20), the bad list (set by PutBadList) and
    // the directory-band bitmap.
    Put32(v, 16, 24, kHpfsListSector);
    Put32(v, 16, 48, 400);
    Put32(v, 16, 60, kHpfsDirBandBitmap);
    Put32(v, 17, 0, 0xF9911849);
    Put32(v, 17, 4, 0xFA5229C5);
    // Word b of the list sector points at band b's bitmap, which starts at sector 64 + 4b; each
    // bitmap is 4 sectors, or 2048 bytes, holding 16384 bits.
    for (uint32_t b = 0; b < bands; ++b)
        Put32(v, kHpfsListSector, 4 * b, kHpfsFirstBitmap + 4 * b);
    PutBadList(v, l.badSectors);
    // Free everywhere, then the used sectors cleared.
    uint8_t* bitmaps = v.data() + size_t{kHpfsFirstBitmap} * 512;
    // A set bit means free, so every bit starts out free.
    std::memset(bitmaps, 0xFF, size_t{bands} * 2048);
    // Sectors at or past l.sectors are skipped, so runs past the end mark nothing.
    auto use = [&](uint32_t first, uint32_t count) {
        for (uint32_t s = first; s < first + count && s < l.sectors; ++s)
            bitmaps[s / 16384 * 2048 + s % 16384 / 8] &= uint8_t(~(1u << (s % 8)));
    };
    // This covers the reserved sectors up to the end of the last bitmap: sectors 0 to 75 with 3
    // bands.
    use(0, kHpfsFirstBitmap + 4 * bands);
    for (const auto& [first, count] : l.usedRuns)
        use(first, count);
    for (uint32_t s : l.badSectors)
        use(s, 1);
    // Bits past the volume's end: in use, as no sector stands behind them.
    for (uint32_t s = l.sectors; s < bands * 16384; ++s)
        bitmaps[s / 16384 * 2048 + s % 16384 / 8] &= uint8_t(~(1u << (s % 8)));
    return v;
}

HpfsImage ReadHpfsVolume(std::string_view v) {
    HpfsImage img;
    // Truncating the 32-bit load keeps the low two bytes, which are the 16-bit fields at 24 and
    // 26.
    img.sectorsPerTrack = uint16_t(Get32(v, 24));
    img.heads = uint16_t(Get32(v, 26));
    img.hidden = Get32(v, 28);
    img.serial = Get32(v, 39);
    img.label = std::string(v.substr(43, 11));
    const uint32_t total = Get32(v, 16 * 512 + 16);
    uint32_t left = Get32(v, 16 * 512 + 20);
    img.firstBadBlock = Get32(v, 16 * 512 + 32);
    // The walk ends when the count runs out, a link is 0, or 64 blocks have been taken, so a
    // looping chain still terminates.
    for (uint32_t block = img.firstBadBlock; left > 0 && block != 0 && img.badBlocks.size() < 64;
         block = Get32(v, size_t{block} * 512)) {
        img.badBlocks.push_back(block);
        for (uint32_t i = 1; i <= 511 && left > 0; ++i, --left)
            img.bad.push_back(Get32(v, size_t{block} * 512 + 4 * i));
    }
    img.used.resize(total);
    for (uint32_t s = 0; s < total; ++s) {
        // Each sector looks up its band's bitmap through the list sector; a bit that falls outside
        // the image counts as used.
        uint32_t bitmap = Get32(v, kHpfsListSector * 512 + 4 * (s / 16384));
        size_t at = size_t{bitmap} * 512 + s % 16384 / 8;
        img.used[s] = at >= v.size() || !((uint8_t(v[at]) >> (s % 8)) & 1);
    }
    return img;
}

HpfsWriteVolume::HpfsWriteVolume(const std::filesystem::path& image, uint32_t start,
                                 uint32_t sectors, std::vector<DiskEvent>* log, bool logical,
                                 uint32_t table, size_t failWrite, size_t failFlush) {
    std::string path = image.string();
    // With no flush to fail, the image is served through the shared helper; otherwise a provider
    // wraps the file source in a source whose flush fails.
    if (failFlush == SIZE_MAX) {
        ServeImageFileAsTheDisk(path, log, failWrite);
    } else {
        kw::plat::SetDiskProviderForTests([path, failFlush] {
            int err = 0;
            kw::plat::DiskScan scan;
            auto faulty =
                std::make_unique<kw::plat::FaultySectorSource>(kw::plat::FileSectorSource::Open(
                    path, kw::plat::DiskFileKind::ImageFile, true, &err));
            faulty->FailFlushNumber(failFlush + 1);
            scan.disks.push_back(std::move(faulty));
            return scan;
        });
    }
    // On any failure here, fs_ stays null, so operator-> hands tests a null volume.
    if (kwLibOpen() != KW_OK)
        return;
    DISK_RECORD* disk = nullptr;
    kwGetDiskList(&disk);
    if (disk == nullptr ||
        CreatePi(disk, 0, nullptr, false, start, sectors, 0x07, table, 0, 0, &pi_) != KW_OK)
        return;
    // Both settings go on pi_ before the filesystem is built on it.
    pi_->ucFsKind = FS_KIND_HPFS;
    if (logical)
        pi_->ulFlags |= PI_LOGICAL;
    fs_ = new HPFS_FILESYSTEM(pi_);
}

// Teardown reverses setup: the filesystem goes first, then the partition it uses, then the
// library; the provider is cleared last so later tests see no test disk.
HpfsWriteVolume::~HpfsWriteVolume() {
    delete fs_;
    DeletePi(&pi_);
    kwLibClose();
    kw::plat::SetDiskProviderForTests(nullptr);
}

} // namespace kwtest
