// NTFS_FILESYSTEM: the boot-sector fields other parts of the engine keep in
// step with the partition: the serial number, the disk geometry and the
// hidden sectors. Each change is written to sector 0 and then to the backup
// at the volume's end (writeBootCopies), flushed between; a field that
// holds the value already writes nothing.
#include "engine/core/engine_util.h"
#include "engine/disk/partition_info.h"
#include "engine/ntfs/ntfs_codes.h"
#include "engine/ntfs/ntfs_filesystem.h"
#include "include/kwbytes.h"

#include <cstring>

namespace {

constexpr uint32_t kSectorsPerTrack = 0x18;
constexpr uint32_t kHeads = 0x1A;
constexpr uint32_t kHiddenSectors = 0x1C;
constexpr uint32_t kSerial = 0x48;

} // namespace

// The boot sector as read, changed by `change`; written when it differs.
kwRet NTFS_FILESYSTEM::changeBootSector(const std::function<void(uint8_t*)>& change) {
    if (!open_)
        return kw::ntfs::ERR_VOLUME_NOT_OPEN;
    uint8_t boot[512], changed[512];
    kwRet rc = ReadSectors(0, boot, 1);
    if (rc != KW_OK)
        return rc;
    std::memcpy(changed, boot, sizeof changed);
    change(changed);
    if (std::memcmp(boot, changed, sizeof boot) == 0)
        return KW_OK;
    rc = CheckWritable();
    return rc == KW_OK ? writeBootCopies(changed, true) : rc;
}

kwRet NTFS_FILESYSTEM::SetSerialNumber(uint32_t serial) {
    if (serial == 0)
        serial = GenerateSerialNumber();
    kwRet rc = changeBootSector([&](uint8_t* b) { kwbytes::StoreLe64(b + kSerial, serial); });
    if (rc == KW_OK) {
        geometry_.serial = serial;
        GetPI()->ulSerial = serial;
    }
    return rc;
}

kwRet NTFS_FILESYSTEM::SetGeometry(uint16_t heads, uint16_t sectorsPerTrack) {
    return changeBootSector([&](uint8_t* b) {
        kwbytes::StoreLe16(b + kHeads, heads);
        kwbytes::StoreLe16(b + kSectorsPerTrack, sectorsPerTrack);
    });
}

// Sectors before the volume: for a logical partition those from its table,
// else its start sector. A partition outside any table keeps the field.
kwRet NTFS_FILESYSTEM::UpdateHiddenSectors() {
    PARTITION_INFO* pi = GetPI();
    if (pi->ucEntryIndex == PI_NO_ENTRY)
        return KW_OK;
    const uint32_t hidden =
        (pi->ulFlags & PI_LOGICAL) ? pi->ulStartSect - pi->ulTableSect : pi->ulStartSect;
    return changeBootSector([&](uint8_t* b) { kwbytes::StoreLe32(b + kHiddenSectors, hidden); });
}
