// HPFS_FILESYSTEM: what the engine knows of an HPFS volume without reading
// its folders: the superblock (checked by its signature), the spare block,
// the free-space bitmap of every band (a set bit is a free sector) and the
// bad-sector list, so that only used sectors are copied and bad sectors can
// be listed, cleared and checked before a copy; and the boot-sector fields
// the engine edits (serial, geometry, hidden sectors). A volume whose
// superblock cannot be read or is not HPFS fails: it is never mapped empty.
#pragma once

#include "engine/fs/filesystem.h"

#include <array>
#include <cstdint>
#include <vector>

inline constexpr uint32_t HPFS_SUPER_MAGIC1 = 0xF995E849;
inline constexpr uint32_t HPFS_SUPER_MAGIC2 = 0xFA53E9C5;

class HPFS_FILESYSTEM : public FILESYSTEM {
public:
    explicit HPFS_FILESYSTEM(PARTITION_INFO* pi);
    ~HPFS_FILESYSTEM() override = default;

    // The result of reading the superblock and spare block.
    kwRet Init() override { return loaded_; }
    kwRet GenerateBitmap(STATE_MAP** map, uint32_t flags) override;
    // Bad sectors, partition-relative: listed (and marked in use) once each;
    // every sector is checked against the volume (967) and every new list
    // block found before the first write.
    kwRet AddBadSectors(SECT_LIST* list) override;
    // Frees every listed sector and every list block but the first.
    kwRet ClearBadSectors() override;
    // Replaces the list with the given absolute sectors (those outside the
    // volume left out), at one write of the superblock.
    kwRet SetBadSectors(SECT_LIST* list) override;
    // The used map, or 122 when a listed destination sector (absolute) lies
    // under used data; on the same disk the volume's own bad sectors in the
    // area the two positions share are listed too.
    kwRet PrepareBadSectors(STATE_MAP** map, SECT_LIST* list, PARTITION_INFO* target) override;
    kwRet UpdateHiddenSectors() override;
    kwRet GetBadSectors(SECT_LIST* list) override;
    uint32_t GetSerialNumber() override;
    kwRet SetSerialNumber(uint32_t serial) override;
    kwRet GetVolumeLabel(char* buffer) override;
    kwRet SetGeometry(uint16_t heads, uint16_t sectorsPerTrack) override;

    // Sectors of the volume: the superblock's total, cut at the partition.
    uint32_t TotalSectors() const;
    // Marks count sectors from first in use (or free) in the band bitmaps;
    // 967 when first is at or above the total, a count past it is cut.
    kwRet MarkSectors(uint32_t first, uint32_t count, bool used);
    kwRet MarkUsed(uint32_t first, uint32_t count) { return MarkSectors(first, count, true); }
    kwRet MarkFree(uint32_t first, uint32_t count) { return MarkSectors(first, count, false); }
    // The first run of count free sectors, across bytes and bands; 1046
    // when there is none.
    kwRet FindFreeRun(uint32_t* first, uint32_t count);
    // The listed bad sectors as absolute sectors within [first, last].
    kwRet GetBadSectorsInRange(SECT_LIST* list, uint32_t first, uint32_t last);

private:
    static constexpr uint32_t kSuperblockSector = 16;
    static constexpr uint32_t kBlockSectors = 4; // a list block or a band bitmap
    static constexpr kwRet kBeyondVolume = 967;

    // Walks the bands: use(band, bitmap sector) for each, in order.
    template <class Use> kwRet forEachBand(Use use);
    // The first run of count free sectors none of which is in `taken`.
    kwRet findFreeRun(uint32_t count, const std::vector<uint32_t>& taken, uint32_t* first);
    // Marks each listed sector (any order, those past the total left out),
    // one read and one write per band touched.
    kwRet markEach(std::vector<uint32_t> sectors, bool used);
    // The chain as the superblock's count reaches it: its blocks in order
    // and its entries.
    kwRet readChain(std::vector<uint32_t>* blocks, std::vector<uint32_t>* entries);
    kwRet writeEntries(const std::vector<uint32_t>& adds, uint32_t last, uint32_t fill,
                       const std::vector<uint32_t>& avoid, uint32_t record, uint32_t tail,
                       std::vector<uint32_t>* chain);
    // Gives back the blocks linked past the count and cuts the link.
    kwRet reclaimDetached(const std::vector<uint32_t>& blocks,
                          const std::vector<uint32_t>& entries);
    kwRet writeSuperblock(const std::array<uint8_t, 512>& super);
    kwRet editBootSector(uint32_t offset, const uint8_t* bytes, uint32_t size);
    kwRet flush();

    kwRet loaded_ = KW_OK;
    std::array<uint8_t, 512> super_ = {};
    std::array<uint8_t, 512> spare_ = {};
};

// The label of the partition's HPFS volume (11 characters and an end) read
// from its boot sector without opening a file system; 6 for a null argument.
kwRet hpfsGetVolumeLabel(PARTITION_INFO* pi, char* buffer);
