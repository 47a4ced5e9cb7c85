// The HPFS volume's bitmaps and bad-sector list, for the used-sector map.
#include "engine/hpfs/hpfs_filesystem.h"

#include "engine/core/engine_util.h"
#include "engine/disk/kwlib.h"
#include "engine/disk/partition_info.h"
#include "engine/hpfs/hpfs_bitmaps.h"
#include "include/kwbytes.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace {

// Each 4-sector list block holds 512 little-endian bitmap sector numbers, one per band, so
// forEachBand takes block band / 512 and word band % 512 within it.
constexpr uint32_t kBandsPerListBlock = 512;
// Returned by findFreeRun when every band was walked without reaching the asked run.
constexpr kwRet kNoFreeRun = 1046;
// Byte offsets into the boot sector, written through editBootSector and read by GetSerialNumber
// and the label readers (11 bytes at the label offset).
constexpr uint32_t kHiddenOffset = 28;
constexpr uint32_t kSerialOffset = 39;
constexpr uint32_t kLabelOffset = 43;

} // namespace

// The superblock at sector 16 and the spare block after it are read, then both signature words
// checked; loaded_ keeps the first failure, and Init and every method that tests it return that
// failure, so nothing is mapped from an unread or foreign volume.
HPFS_FILESYSTEM::HPFS_FILESYSTEM(PARTITION_INFO* pi) : FILESYSTEM(pi) {
    loaded_ = ReadSectors(kSuperblockSector, super_.data(), 1);
    if (loaded_ == KW_OK)
        loaded_ = ReadSectors(kSuperblockSector + 1, spare_.data(), 1);
    if (loaded_ == KW_OK && (kwbytes::LoadLe32(super_.data()) != HPFS_SUPER_MAGIC1 ||
                             kwbytes::LoadLe32(super_.data() + 4) != HPFS_SUPER_MAGIC2))
        loaded_ = ERR_HPFS_INIT;
}

uint32_t HPFS_FILESYSTEM::TotalSectors() const {
    // The volume's own count is capped at the partition: 100000 in the superblock on a
    // 90000-sector partition gives 90000, so no walk reads past the partition.
    uint32_t total = kwbytes::LoadLe32(super_.data() + 16);
    return total < GetPI()->NumSects ? total : GetPI()->NumSects;
}

template <class Use> kwRet HPFS_FILESYSTEM::forEachBand(Use use) {
    // Rounded up so a last, partial band is walked too.
    const uint32_t bands =
        (TotalSectors() + kw::hpfs::kSectorsPerBand - 1) / kw::hpfs::kSectorsPerBand;
    const uint32_t listSector = kwbytes::LoadLe32(super_.data() + 24);
    std::vector<uint8_t> list(kBlockSectors * 512);
    for (uint32_t band = 0; band < bands; ++band) {
        // One list block is read per 512 bands, at listSector plus four sectors per block already
        // passed.
        if (band % kBandsPerListBlock == 0) {
            kwRet rc = ReadSectors(listSector + band / kBandsPerListBlock * kBlockSectors,
                                   list.data(), kBlockSectors);
            if (rc != KW_OK)
                return rc;
        }
        kwRet rc = use(band, kwbytes::LoadLe32(list.data() + 4 * (band % kBandsPerListBlock)));
        // Any result but KW_OK from use ends the walk and is returned as is, which findFreeRun
        // uses to stop early.
        if (rc != KW_OK)
            return rc;
    }
    return KW_OK;
}

kwRet HPFS_FILESYSTEM::GenerateBitmap(STATE_MAP** map, uint32_t /*flags*/) {
    if (map == nullptr)
        return ERR_BAD_POINTER;
    if (loaded_ != KW_OK)
        return loaded_;
    // The flags are not used. On any failure the new map is deleted and *map left as it was; only
    // success deletes the old map and puts the new one in its place.
    auto* made = new (std::nothrow) STATE_MAP;
    const uint32_t total = TotalSectors();
    if (made == nullptr || made->Create(total, false) != KW_OK) {
        delete made;
        return ERR_NO_MEMORY;
    }
    std::vector<uint8_t> bits(kw::hpfs::kBandBitmapBytes);
    kwRet rc = forEachBand([&](uint32_t band, uint32_t sector) {
        kwRet read = ReadSectors(sector, bits.data(), kBlockSectors);
        if (read != KW_OK)
            return read;
        const uint32_t base = band * kw::hpfs::kSectorsPerBand;
        for (uint32_t k = 0; k < bits.size() && base + 8 * k < total; ++k) {
            // A byte of FFh is eight free sectors, none to set.
            if (bits[k] == 0xFF)
                continue;
            for (uint32_t n = 0; n < 8; ++n) {
                if (!((bits[k] >> n) & 1))
                    made->SetBit(base + 8 * k + n); // past the total: ignored
            }
        }
        return KW_OK;
    });
    SECT_LIST bad;
    if (rc == KW_OK)
        rc = GetBadSectors(&bad);
    if (rc != KW_OK) {
        delete made;
        return rc;
    }
    for (uint32_t i = 0; i < bad.GetCount(); ++i)
        made->ClearBit(bad.GetAt(i)); // bad sectors are not copied
    made->ulUnitsPerBit = 1;
    made->ulUnitCount = total;
    // Bits are sectors one to one; the last and minimum end both take the highest used sector left
    // after the bad ones were cleared.
    made->ulLastUsed = made->LastSet();
    made->ulMinEnd = made->ulLastUsed;
    delete *map;
    *map = made;
    return KW_OK;
}

kwRet HPFS_FILESYSTEM::MarkSectors(uint32_t first, uint32_t count, bool used) {
    if (loaded_ != KW_OK)
        return loaded_;
    const uint32_t total = TotalSectors();
    if (first >= total)
        return kBeyondVolume;
    // A count past the volume is cut: first = total - 2 with count 10 marks 2 sectors. No flush
    // happens here; callers flush.
    if (count > total - first)
        count = total - first;
    const uint32_t end = first + count;
    std::vector<uint8_t> bits(kw::hpfs::kBandBitmapBytes);
    return forEachBand([&](uint32_t band, uint32_t sector) {
        const uint32_t base = band * kw::hpfs::kSectorsPerBand;
        const uint32_t top = base + kw::hpfs::kSectorsPerBand;
        // Only bands overlapping [first, end) are read and written; the rest are passed over.
        if (top <= first || base >= end)
            return KW_OK;
        kwRet rc = ReadSectors(sector, bits.data(), kBlockSectors);
        // Starts at the later of first and the band's base, and stops at the band's top or end,
        // whichever comes first.
        for (uint32_t s = first > base ? first : base; rc == KW_OK && s < end && s < top; ++s) {
            uint8_t& byte = bits[(s - base) / 8];
            const uint8_t bit = uint8_t(1u << ((s - base) % 8));
            // Bitmaps hold a set bit for free, so marking used clears it.
            byte = used ? uint8_t(byte & ~bit) : uint8_t(byte | bit); // set: free
        }
        return rc == KW_OK ? WriteSectors(sector, bits.data(), kBlockSectors) : rc;
    });
}

kwRet HPFS_FILESYSTEM::markEach(std::vector<uint32_t> sectors, bool used) {
    if (loaded_ != KW_OK)
        return loaded_;
    const uint32_t total = TotalSectors();
    // The vector is a copy, sorted here so one iterator can take each band's sectors in a single
    // pass; sectors at or above the total are dropped. A duplicate only sets the same bit twice.
    std::sort(sectors.begin(), sectors.end());
    sectors.erase(std::lower_bound(sectors.begin(), sectors.end(), total), sectors.end());
    std::vector<uint8_t> bits(kw::hpfs::kBandBitmapBytes);
    auto next = sectors.begin();
    return forEachBand([&](uint32_t band, uint32_t sector) {
        const uint32_t base = band * kw::hpfs::kSectorsPerBand;
        // Bands come in order and earlier sectors were consumed, so *next is never below base and
        // the unsigned difference tells whether it lies in this band.
        if (next == sectors.end() || *next - base >= kw::hpfs::kSectorsPerBand)
            return KW_OK;
        kwRet rc = ReadSectors(sector, bits.data(), kBlockSectors);
        for (; next != sectors.end() && *next - base < kw::hpfs::kSectorsPerBand; ++next) {
            uint8_t& byte = bits[(*next - base) / 8];
            const uint8_t bit = uint8_t(1u << ((*next - base) % 8));
            byte = used ? uint8_t(byte & ~bit) : uint8_t(byte | bit);
        }
        return rc == KW_OK ? WriteSectors(sector, bits.data(), kBlockSectors) : rc;
    });
}

kwRet HPFS_FILESYSTEM::FindFreeRun(uint32_t* first, uint32_t count) {
    if (first == nullptr)
        return ERR_BAD_POINTER;
    // No sectors are set aside for the public search.
    return findFreeRun(count, {}, first);
}

// Runs are counted across bytes and bands; a byte of 00h breaks one at once.
kwRet HPFS_FILESYSTEM::findFreeRun(uint32_t count, const std::vector<uint32_t>& taken,
                                   uint32_t* first) {
    if (loaded_ != KW_OK)
        return loaded_;
    if (count == 0)
        return ERR_BAD_ARGUMENT;
    // Sorted for the binary search in the band loop.
    std::vector<uint32_t> avoid = taken;
    std::sort(avoid.begin(), avoid.end());
    const uint32_t total = TotalSectors();
    std::vector<uint8_t> bits(kw::hpfs::kBandBitmapBytes);
    // Kept outside the callback so a run carries across a band boundary.
    uint32_t run = 0;
    // A sentinel no real result takes, returned from the callback to end forEachBand once a run is
    // found.
    constexpr kwRet kFound = -1;
    kwRet rc = forEachBand([&](uint32_t band, uint32_t sector) {
        kwRet read = ReadSectors(sector, bits.data(), kBlockSectors);
        if (read != KW_OK)
            return read;
        const uint32_t base = band * kw::hpfs::kSectorsPerBand;
        for (uint32_t s = base; s < total && s - base < kw::hpfs::kSectorsPerBand; ++s) {
            const uint8_t byte = bits[(s - base) / 8];
            // At a byte boundary, a zero byte is eight used sectors: the run resets and s jumps to
            // the next byte (7 here, 1 from the loop).
            if (byte == 0 && (s - base) % 8 == 0) {
                run = 0;
                s += 7;
                continue;
            }
            const bool free = ((byte >> ((s - base) % 8)) & 1) != 0 &&
                              !std::binary_search(avoid.begin(), avoid.end(), s);
            run = free ? run + 1 : 0;
            // For count 4 with sectors 10 to 13 free, run reaches 4 at s = 13, so first = 13 + 1 -
            // 4 = 10.
            if (run == count) {
                *first = s + 1 - count;
                return kFound;
            }
        }
        return KW_OK;
    });
    return rc == kFound ? KW_OK : rc == KW_OK ? kNoFreeRun : rc;
}

kwRet HPFS_FILESYSTEM::flush() {
    // Flushes the partition's whole disk, not only this volume.
    return phyFlush(GetPI()->disk);
}

// Reads the boot sector, puts the bytes at offset and writes it back,
// flushed; a field that holds them already is not written, nor is the boot
// sector of a volume whose superblock is not HPFS.
kwRet HPFS_FILESYSTEM::editBootSector(uint32_t offset, const uint8_t* bytes, uint32_t size) {
    if (loaded_ != KW_OK)
        return loaded_; // not known to be HPFS: its boot sector is not ours to edit
    uint8_t boot[512];
    kwRet rc = ReadSectors(0, boot, 1);
    if (rc != KW_OK || std::memcmp(boot + offset, bytes, size) == 0)
        return rc;
    std::memcpy(boot + offset, bytes, size);
    rc = WriteSectors(0, boot, 1);
    return rc == KW_OK ? flush() : rc;
}

// The partition's start for a primary; for a logical its distance from the
// boot record of its table, which is what the sectors before it hold.
kwRet HPFS_FILESYSTEM::UpdateHiddenSectors() {
    const PARTITION_INFO* pi = GetPI();
    if (pi->ucEntryIndex == PI_NO_ENTRY)
        return KW_OK;
    uint8_t field[4];
    kwbytes::StoreLe32(field, (pi->ulFlags & PI_LOGICAL) ? pi->ulStartSect - pi->ulTableSect
                                                         : pi->ulStartSect);
    return editBootSector(kHiddenOffset, field, 4);
}

kwRet HPFS_FILESYSTEM::SetSerialNumber(uint32_t serial) {
    // A zero serial asks for a generated one; the partition record takes it only after the boot
    // sector write and flush succeed.
    if (serial == 0)
        serial = GenerateSerialNumber();
    uint8_t field[4];
    kwbytes::StoreLe32(field, serial);
    kwRet rc = editBootSector(kSerialOffset, field, 4);
    if (rc == KW_OK)
        GetPI()->ulSerial = serial;
    return rc;
}

kwRet HPFS_FILESYSTEM::SetGeometry(uint16_t heads, uint16_t sectorsPerTrack) {
    // Heads 1 to 256 and sectors per track 1 to 63; the two 16-bit fields are adjacent, sectors
    // per track first, and go in one edit.
    if (heads == 0 || heads > 256 || sectorsPerTrack == 0 || sectorsPerTrack > 63)
        return ERR_BAD_ARGUMENT;
    uint8_t fields[4];
    kwbytes::StoreLe16(fields, sectorsPerTrack);
    kwbytes::StoreLe16(fields + 2, heads);
    return editBootSector(24, fields, 4);
}

uint32_t HPFS_FILESYSTEM::GetSerialNumber() {
    uint8_t boot[512];
    // loaded_ is not checked; a failed read gives 0, which cannot be told from a stored 0.
    return ReadSectors(0, boot, 1) == KW_OK ? kwbytes::LoadLe32(boot + kSerialOffset) : 0;
}

kwRet HPFS_FILESYSTEM::GetVolumeLabel(char* buffer) {
    if (buffer == nullptr)
        return ERR_BAD_POINTER;
    // Emptied first so a failed read leaves an empty string; the buffer must hold 12 bytes, and
    // the 11 label bytes are copied raw with their padding.
    buffer[0] = '\0';
    uint8_t boot[512];
    kwRet rc = ReadSectors(0, boot, 1);
    if (rc != KW_OK)
        return rc;
    std::memcpy(buffer, boot + kLabelOffset, 11);
    buffer[11] = '\0';
    return KW_OK;
}

kwRet hpfsGetVolumeLabel(PARTITION_INFO* pi, char* buffer) {
    if (pi == nullptr || buffer == nullptr)
        return ERR_BAD_POINTER;
    buffer[0] = '\0';
    kwhandle handle = 0;
    kwRet rc = kwLogOpen(pi, &handle);
    if (rc != KW_OK)
        return rc;
    uint8_t boot[512];
    rc = kwLogRead(handle, 0, boot, 1);
    // The handle is closed before the read result is checked, so it is closed on both paths.
    kwLogClose(handle);
    if (rc != KW_OK)
        return rc;
    std::memcpy(buffer, boot + kLabelOffset, 11);
    buffer[11] = '\0';
    return KW_OK;
}
