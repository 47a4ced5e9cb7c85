// The legal operations of partition records.
#include "engine/disk/legal_ops.h"

#include "engine/core/cmdline.h"
#include "engine/core/globals_mgr.h"
#include "engine/disk/disk_log.h"
#include "engine/disk/fs_kinds.h"
#include "engine/disk/kwlib.h"
#include "engine/disk/part_limits.h"
#include "engine/disk/part_types.h"
#include "engine/disk/sector_buffer.h"
#include "kwbytes.h"

namespace {

using kwbytes::LoadLe16;

// A disk counts as remote here only while the SW_RDBG switch is off. Other tests in this file read
// DISK_REMOTE directly and ignore the switch, so under SW_RDBG a remote disk is neither remote nor
// local to SetKindBits.
bool IsRemote(const DISK_RECORD* disk) {
    return (disk->ulFlags & DISK_REMOTE) != 0 && !kwSwitchSet(SW_RDBG);
}

bool IsFree(const PARTITION_INFO* pi) {
    return pi->ucFsKind == FS_KIND_FREE;
}

bool IsExtendedKind(const PARTITION_INFO* pi) {
    return pi->ucFsKind == FS_KIND_EXTENDED || pi->ucFsKind == FS_KIND_EXTENDED_LINK;
}

bool IsPrimary(const PARTITION_INFO* pi) {
    return (pi->ulFlags & PI_LOGICAL) == 0;
}

// The disk's CHS-addressable sectors; 0 means not known (no limit).
bool BeyondChs(const DISK_RECORD* disk, uint32_t end) {
    // The end is exclusive: with chsSectors 1000, a record ending at 1000 is within and one ending
    // at 1001 is beyond.
    return disk->chsSectors != 0 && end > disk->chsSectors;
}

// Counts the records that fill a master boot record slot: primaries that are neither free space
// nor links and whose entry sits in sector 0. Callers compare it with the four slots.
uint32_t PrimaryEntries(const DISK_RECORD* disk) {
    uint32_t n = 0;
    for (const PARTITION_INFO* p = disk->firstPi; p != nullptr; p = p->next)
        if (IsPrimary(p) && !IsFree(p) && p->ucFsKind != FS_KIND_EXTENDED_LINK &&
            p->ulTableSect == 0)
            ++n;
    return n;
}

// True when a real logical partition (not a link or free space) starts inside the extended
// record's span [start, end).
bool HasLogicalInside(const DISK_RECORD* disk, const PARTITION_INFO* ext) {
    for (const PARTITION_INFO* p = disk->firstPi; p != nullptr; p = p->next)
        if ((p->ulFlags & PI_LOGICAL) != 0 && !IsExtendedKind(p) && !IsFree(p) &&
            p->ulStartSect >= ext->ulStartSect && p->ulStartSect < ext->EndSect())
            return true;
    return false;
}

bool IsActivePrimaryOfFirstDisk(const PARTITION_INFO* pi) {
    DISK_RECORD* first = nullptr;
    kwGetDiskList(&first);
    return pi->disk == first && IsPrimary(pi) && (pi->ulFlags & PI_ACTIVE) != 0;
}

bool HideableType(uint8_t type) {
    const PART_TYPE_ROW* row = PartTypeRow(type);
    return row != nullptr && row->hideable;
}

// Step 1: the bits that the kind, the type and the table position give.
void SetBasicBits(PARTITION_INFO* pi) {
    const DISK_RECORD* disk = pi->disk;
    uint8_t kind = pi->ucFsKind;
    // The op bits, the partner mark and the beyond-CHS mark are cleared first so each computation
    // starts from none; the other record flags stay.
    pi->ulFlags &= ~(LOP_ALL | LOP_COPY_PARTNER | PI_BEYOND_CHS);
    if (disk->chsLimit != 0 && pi->EndSect() > disk->chsLimit)
        pi->ulFlags |= PI_BEYOND_CHS;
    // Set-active is offered only to a primary that is not already active and whose kind may be
    // active at all.
    if (IsPrimary(pi) && (pi->ulFlags & PI_ACTIVE) == 0 && kind != FS_KIND_EXTENDED &&
        kind != FS_KIND_FREE && kind != FS_KIND_DYNAMIC && !kwKindRules(kind).neverActive)
        pi->ulFlags |= LOP_SET_ACTIVE;
    // A hidden type is offered unhide and never hide. A visible hideable type is offered hide
    // unless it is the active primary of the first disk in the list.
    if (IsHiddenType(pi->ucPartType))
        pi->ulFlags |= LOP_UNHIDE;
    else if (!IsActivePrimaryOfFirstDisk(pi) && HideableType(pi->ucPartType))
        pi->ulFlags |= LOP_HIDE;
    // Free space and reserved disk areas are never deletable. An extended partition is deletable
    // only while no logical partition starts inside it.
    bool deletable = kind != FS_KIND_FREE && kind != FS_KIND_RESERVED_DISK &&
                     (kind != FS_KIND_EXTENDED || !HasLogicalInside(disk, pi));
    if (deletable)
        pi->ulFlags |= LOP_DELETE;
    // Modify is withheld from disks flagged DISK_REMOTE even under SW_RDBG. For the raw kind,
    // SetKindBits may add it back on disks that IsRemote calls remote.
    if (kind != FS_KIND_EXTENDED && kind != FS_KIND_FREE && kind != FS_KIND_RESERVED_DISK &&
        kind != FS_KIND_DYNAMIC && (disk->ulFlags & DISK_REMOTE) == 0)
        pi->ulFlags |= LOP_MODIFY;
    if (kind != FS_KIND_RESERVED_DISK && kind != FS_KIND_DYNAMIC)
        pi->ulFlags |= LOP_INFO;
}

const PARTITION_INFO* ExtendedOf(const PARTITION_INFO* pi) {
    const PARTITION_INFO* ext = pi->disk->extendedPi;
    return (pi->ulFlags & PI_LOGICAL) != 0 ? ext : nullptr;
}

// Step 2: false when the record lies beyond what CHS addresses (the
// remaining steps up to the type corrections are skipped then).
bool WithinChs(PARTITION_INFO* pi) {
    const DISK_RECORD* disk = pi->disk;
    // A record ending beyond the bound loses modify but keeps delete. The false return makes
    // ComputeLegalOps skip the kind groups and the copy pairing.
    if (BeyondChs(disk, pi->EndSect())) {
        char name[300];
        if (pi->ucDriveLetter == '*' && pi->volumeLabel[0] == '\0')
            std::snprintf(name, sizeof name, "partition at %lu",
                          static_cast<unsigned long>(pi->ulStartSect));
        else
            std::snprintf(name, sizeof name, "%c:%s", pi->ucDriveLetter, pi->volumeLabel);
        DiskLog(DBG_LEVEL_TRACE, "%s extends beyond bound\n", name);
        pi->ulFlags &= ~LOP_MODIFY;
        return false;
    }
    const PARTITION_INFO* ext = ExtendedOf(pi);
    if (ext != nullptr && BeyondChs(disk, ext->EndSect())) {
        pi->ulFlags &= ~LOP_DELETE;
        return false;
    }
    return true;
}

// Maps the kind's legal group to the op bits it grants, using the remote variant on remote disks.
// A result of 0 grants nothing, and SetKindBits then falls back to its MUP move case.
uint32_t GroupFor(const PARTITION_INFO* pi, bool remote) {
    switch (kwKindRules(pi->ucFsKind).legalGroup) {
    case FS_LEGAL_GROUP::FAT:
        // A sector size that is not a multiple of 512 grants nothing: 520 leaves 8 and fails, 1024
        // passes. A size of 0 is not checked.
        if (pi->usBytesPerSector != 0 && pi->usBytesPerSector % 512 != 0)
            return 0;
        return remote ? LOP_GROUP_REMOTE : LOP_GROUP_FAT;
    case FS_LEGAL_GROUP::FS:
        return remote ? LOP_GROUP_REMOTE : LOP_GROUP_FS;
    case FS_LEGAL_GROUP::SWAP:
        return remote ? LOP_GROUP_REMOTE : LOP_GROUP_SWAP;
    case FS_LEGAL_GROUP::NETWARE:
        if (!kwNetWareSupport())
            return kwIsMupSet() && !remote ? LOP_MOVE : 0;
        return remote ? LOP_GROUP_REMOTE_NETWARE : LOP_GROUP_NETWARE;
    case FS_LEGAL_GROUP::NONE:
        return 0;
    }
    return 0;
}

bool IsFatGroup(const PARTITION_INFO* pi) {
    return kwKindRules(pi->ucFsKind).legalGroup == FS_LEGAL_GROUP::FAT;
}

// Free space: create where a table entry can still take it.
bool CanCreateIn(const PARTITION_INFO* pi) {
    if (BeyondChs(pi->disk, pi->EndSect()))
        return false;
    // Free logical space may always take a new partition. Free primary space may take one only
    // while fewer than four master boot record slots are used.
    return (pi->ulFlags & PI_LOGICAL) != 0 || PrimaryEntries(pi->disk) < 4;
}

// The FAT12/16 bit: a readable boot sector with fewer than 32 sectors per cluster.
kwRet SmallClusterBit(PARTITION_INFO* pi) {
    // Only a failed buffer allocation is an error. A failed read, a missing 0xAA55 signature, or
    // 32 or more sectors per cluster at offset 13 just leaves the bit unset with KW_OK.
    SectorBuffer buffer;
    if (buffer.get() == nullptr)
        return ERR_NO_MEMORY;
    if (phyRead(pi->disk, pi->ulStartSect, buffer.get(), 1) == KW_OK &&
        LoadLe16(buffer.bytes(), 510) == 0xAA55 && buffer.get()[13] < 32)
        pi->ulFlags |= LOP_FAT16_SMALL_CLUSTERS;
    return KW_OK;
}

// Step 3: the groups by kind. False when the computation ends here.
bool SetKindBits(PARTITION_INFO* pi, kwRet* rc) {
    const DISK_RECORD* disk = pi->disk;
    bool remote = IsRemote(disk);
    bool local = (disk->ulFlags & DISK_REMOTE) == 0;
    uint8_t kind = pi->ucFsKind;
    if (kind == FS_KIND_RAW) {
        pi->ulFlags |= remote ? LOP_MODIFY : LOP_GROUP_RAW;
        return true;
    }
    if (kind == FS_KIND_RESERVED_DISK) {
        pi->ulFlags |= LOP_RESTRICTED;
        return true;
    }
    // Dynamic records return false with rc still KW_OK. ComputeLegalOps then ends there and skips
    // the type corrections, the room checks and the final masks.
    if (kind == FS_KIND_DYNAMIC)
        return false;
    // A record whose boot data could not be read gets only the unreadable group. It also gets move
    // when its kind allows that and the disk is local.
    if ((pi->ulFlags & PI_READ_ERROR) != 0) {
        pi->ulFlags |= LOP_GROUP_UNREADABLE;
        if (kwKindRules(kind).movableWhenUnreadable && local)
            pi->ulFlags |= LOP_MOVE;
        return true;
    }
    if (kind == FS_KIND_FREE) {
        if (CanCreateIn(pi))
            pi->ulFlags |= LOP_CREATE;
    } else if (kind == FS_KIND_EXTENDED) {
        if (local)
            pi->ulFlags |= LOP_GROUP_EXTENDED;
    } else if (uint32_t group = GroupFor(pi, remote); group != 0) {
        pi->ulFlags |= group;
        if (kwKindRules(kind).legalGroup == FS_LEGAL_GROUP::NETWARE)
            pi->ulFlags &= ~LOP_SET_ACTIVE;
        // The small-cluster probe reads the disk, so it is skipped on remote disks. Its return
        // code is the only way this step fails.
        if (kwKindRules(kind).smallClusterBit && !remote)
            *rc = SmallClusterBit(pi);
    } else if (kwIsMupSet() && local) {
        pi->ulFlags |= LOP_MOVE;
    }
    return *rc == KW_OK;
}

// A pair is always one free area and one occupied record, possibly on different disks. A movable
// record must fit into the free area, and free primary space needs a spare master boot record
// slot. An extended record, the source itself, a preference disk, or two remote disks never pair.
bool PairsWith(const PARTITION_INFO* source, const PARTITION_INFO* other) {
    if (other == source || IsExtendedKind(other) || (other->disk->ulFlags & DISK_PREFERENCE))
        return false;
    if ((source->disk->ulFlags & DISK_REMOTE) && (other->disk->ulFlags & DISK_REMOTE))
        return false;
    if (IsFree(source)) {
        if (IsFree(other) || !kwIsMovableKind(other))
            return false;
        return FitsInto(other, source, 0);
    }
    if (!IsFree(other))
        return false;
    if (IsPrimary(other) && PrimaryEntries(other->disk) >= 4)
        return false;
    return FitsInto(source, other, 0);
}

// Step 4: marks the copy partners of the record on every disk.
void PairCopies(PARTITION_INFO* pi) {
    if (IsExtendedKind(pi) || (!IsFree(pi) && !kwIsMovableKind(pi)))
        return;
    if ((pi->disk->ulFlags & DISK_PREFERENCE) != 0)
        return;
    if (IsFree(pi) && IsPrimary(pi) && PrimaryEntries(pi->disk) >= 4)
        return;
    DISK_RECORD* first = nullptr;
    kwGetDiskList(&first);
    bool any = false;
    for (DISK_RECORD* d = first; d != nullptr; d = d->next) {
        for (PARTITION_INFO* other = d->firstPi; other != nullptr; other = other->next) {
            // Every record on every disk loses its partner mark first, so the marks left describe
            // this record's pairing alone.
            other->ulFlags &= ~LOP_COPY_PARTNER;
            if (PairsWith(pi, other)) {
                other->ulFlags |= LOP_COPY_PARTNER;
                any = true;
            }
        }
    }
    if (any)
        pi->ulFlags |= LOP_COPY;
}

// Step 5: utility partitions (types 12h and DEh) are not touched.
void UtilityTypes(PARTITION_INFO* pi) {
    if (pi->ucPartType == 0x12 && pi->ucFsKind == FS_KIND_RAW)
        pi->ulFlags &= ~(LOP_SET_ACTIVE | LOP_MODIFY | LOP_RESIZE | LOP_MOVE);
    if (pi->ucPartType == 0x12 || pi->ucPartType == 0xDE)
        pi->ulFlags &= ~(LOP_SET_ACTIVE | LOP_MODIFY | LOP_MOVE | LOP_FS_OPS | LOP_FAT_CHANGE |
                         LOP_FAT16_SMALL_CLUSTERS | LOP_FAT_CONVERT);
}

// Returns the last non-free record before pi in list order that ends at or before pi's start. For
// a logical, logicals and link records count; for a primary, only primaries that are not extended.
const PARTITION_INFO* RecordBefore(const PARTITION_INFO* pi) {
    const PARTITION_INFO* before = nullptr;
    for (const PARTITION_INFO* p = pi->disk->firstPi; p != nullptr && p != pi; p = p->next) {
        if (IsFree(p))
            continue;
        bool counts = (pi->ulFlags & PI_LOGICAL) != 0
                          ? ((p->ulFlags & PI_LOGICAL) != 0 || p->ucFsKind == FS_KIND_EXTENDED_LINK)
                          : IsPrimary(p) && !IsExtendedKind(p);
        if (counts && p->EndSect() <= pi->ulStartSect)
            before = p;
    }
    return before;
}

bool RecordStartsAt(const PARTITION_INFO* pi, uint32_t sector) {
    for (const PARTITION_INFO* p = pi->disk->firstPi; p != nullptr; p = p->next)
        if (p != pi && !IsFree(p) && p->ulStartSect == sector)
            return true;
    return false;
}

// An extended record has no room behind when a logical starts within its first track or it spans
// at most one cylinder. Any other record has none when another record starts at its end or its end
// reaches chsSectors.
bool NoRoomBehind(const PARTITION_INFO* pi) {
    const DISK_RECORD* disk = pi->disk;
    uint32_t track = disk->sectorsPerTrack;
    if (pi->ucFsKind == FS_KIND_EXTENDED) {
        for (const PARTITION_INFO* p = disk->firstPi; p != nullptr; p = p->next)
            if ((p->ulFlags & PI_LOGICAL) && !IsFree(p) && p->ulStartSect >= pi->ulStartSect &&
                p->ulStartSect < pi->ulStartSect + track)
                return true;
        return pi->NumSects <= disk->CylinderSize();
    }
    return RecordStartsAt(pi, pi->EndSect()) || BeyondChs(disk, pi->EndSect() - 1) ||
           (disk->chsSectors != 0 && pi->EndSect() >= disk->chsSectors);
}

// Step 6: a record that can move neither way loses the move bit.
void MoveRoom(PARTITION_INFO* pi) {
    if ((pi->ulFlags & LOP_MOVE) == 0)
        return;
    const DISK_RECORD* disk = pi->disk;
    uint32_t track = disk->sectorsPerTrack;
    uint32_t cylinder = disk->CylinderSize();
    const PARTITION_INFO* before = RecordBefore(pi);
    // Room before is missing when the previous record plus a one-track gap reaches the start, or
    // when the start lies in the first track, the first cylinder (extended) or the first cylinder
    // plus a track (logical). With 63-sector tracks, a record ending at 1000 blocks a start of
    // 1050, since 1063 > 1050.
    bool noRoomBefore = (before != nullptr && before->EndSect() + track > pi->ulStartSect) ||
                        pi->ulStartSect < track ||
                        (pi->ucFsKind == FS_KIND_EXTENDED && pi->ulStartSect < cylinder) ||
                        ((pi->ulFlags & PI_LOGICAL) && pi->ulStartSect < cylinder + track);
    if (noRoomBefore && NoRoomBehind(pi))
        pi->ulFlags &= ~LOP_MOVE;
}

bool LogicalAtLastSector(const PARTITION_INFO* ext) {
    for (const PARTITION_INFO* p = ext->disk->firstPi; p != nullptr; p = p->next)
        if ((p->ulFlags & PI_LOGICAL) && !IsFree(p) && !IsExtendedKind(p) &&
            p->EndSect() == ext->EndSect())
            return true;
    return false;
}

// Whether the kind's own resize limits leave at least one cylinder of play;
// limits that cannot be had leave none.
bool LimitsGivePlay(PARTITION_INFO* pi, uint32_t cylinder) {
    auto limitsOf = kwKindRules(pi->ucFsKind).resizeLimits;
    PARTITION_LIMITS* limits = nullptr;
    kwRet rc = limitsOf != nullptr ? limitsOf(pi, &limits) : ERR_FS_NOT_SUPPORTED;
    // min ≤ max is tested first so that max − min cannot wrap. With a 16065-sector cylinder,
    // limits of 100000 and 110000 leave 10000, which gives no play.
    bool play = rc == KW_OK && limits != nullptr && limits->GetMinSize() <= limits->GetMaxSize() &&
                limits->GetMaxSize() - limits->GetMinSize() >= cylinder;
    delete limits;
    return play;
}

// NetWare partitions: the resize bit stays while the NetWare layer's limits
// leave a cylinder of play. The volume state comes from the NetWare layer
// too: a partition whose volumes all fail the volume test is not offered for
// a copy, and an empty first segment entry clears its state bit.
void NetWareRoom(PARTITION_INFO* pi, uint32_t cylinder) {
    constexpr uint32_t kFirstEntryUsed = 0x10000;
    constexpr uint32_t kVolumesFail = 0x8;
    if (!LimitsGivePlay(pi, cylinder))
        pi->ulFlags &= ~LOP_RESIZE;
    const KW_FS_HOOKS& fs = kwGetFsHooks();
    bool empty = false;
    bool usable = false;
    if (fs.netWareVolumeState == nullptr || fs.netWareVolumeState(pi, &empty, &usable) != KW_OK)
        return;
    if (empty)
        pi->ulFlags2 &= ~kFirstEntryUsed;
    if (!empty && !usable) {
        pi->ulFlags &= ~LOP_COPY;
        pi->ulFlags2 |= kVolumesFail;
    }
}

// Step 7: a record without a cylinder of play between its size limits, and
// nothing to grow into, loses the resize bit. FAT takes its file system's
// minimum (once known), the other kinds the default limits; a kind without
// limits keeps the bit.
void ResizeRoom(PARTITION_INFO* pi) {
    if ((pi->ulFlags & LOP_RESIZE) == 0)
        return;
    uint32_t cylinder = pi->disk->CylinderSize();
    if (kwKindRules(pi->ucFsKind).legalGroup == FS_LEGAL_GROUP::NETWARE && kwNetWareSupport()) {
        NetWareRoom(pi, cylinder);
        return;
    }
    // A FAT kind compares the room left for the record with the measured minimum. A kind without a
    // measure, or one that measured 0, keeps the bit.
    if (IsFatGroup(pi)) {
        // The file system's minimum, measured once and kept in the record.
        if (auto measure = kwKindRules(pi->ucFsKind).fsMinimumSize;
            pi->ulMinSize == 0 && measure != nullptr)
            pi->ulMinSize = measure(pi);
        uint32_t room = pi->ulRoom;
        // room < minimum is tested first so the subtraction cannot wrap. With room 50000, minimum
        // 40000 and a 16065-sector cylinder, the 10000 left is under a cylinder and the bit goes.
        if (pi->ulMinSize != 0 && (room < pi->ulMinSize || room - pi->ulMinSize < cylinder))
            pi->ulFlags &= ~LOP_RESIZE;
        return;
    }
    EN_SIZE_LIMITS limits;
    if (enGetDefaultLimits(pi, &limits) != KW_OK)
        return;
    bool extended = pi->ucFsKind == FS_KIND_EXTENDED;
    bool littlePlay = limits.maximum < limits.minimum || limits.maximum - limits.minimum < cylinder;
    bool blocked = extended ? LogicalAtLastSector(pi) : NoRoomBehind(pi);
    // An extended partition loses resize whenever a logical ends at its last sector, play or not.
    // Other kinds lose it only with little play and no room behind.
    if ((littlePlay || extended) && blocked)
        pi->ulFlags &= ~LOP_RESIZE;
}

} // namespace

bool IsHiddenType(uint8_t type) {
    const PART_TYPE_ROW* row = PartTypeRow(type);
    return row != nullptr && row->hidden;
}

// With hide false the type comes back unchanged, and nothing here unhides. 65h becomes 3Dh, and
// any other hideable type gains bit 10h, so a hideable 0Ch would become 1Ch.
uint8_t HideType(uint8_t type, bool hide) {
    if (!hide)
        return type;
    if (type == 0x65)
        return 0x3D;
    if (HideableType(type))
        return static_cast<uint8_t>(type | 0x10);
    return type;
}

// Checks whether pi, or size sectors of it when size is nonzero, fits into target. A target not on
// a track boundary reserves a track, and a logical target not at the extended start reserves
// another. With 63-sector tracks, a logical target at 1000 (remainder 55) reserves 126, so 5000
// sectors need 5126.
bool FitsInto(const PARTITION_INFO* pi, const PARTITION_INFO* target, uint32_t size) {
    if (pi == nullptr || target == nullptr || target->disk == nullptr)
        return false;
    const DISK_RECORD* disk = target->disk;
    uint64_t need = size != 0 ? size : pi->NumSects;
    uint32_t track = disk->sectorsPerTrack;
    uint64_t reserve = 0;
    if (track != 0 && target->ulStartSect % track != 0)
        reserve += track;
    const PARTITION_INFO* ext = disk->extendedPi;
    if ((target->ulFlags & PI_LOGICAL) != 0 &&
        (ext == nullptr || target->ulStartSect != ext->ulStartSect))
        reserve += track;
    if (reserve + need > target->NumSects)
        return false;
    if (IsFatGroup(pi) && pi->disk == disk && disk->chsLimit != 0 &&
        target->ulStartSect + reserve + need > disk->chsLimit)
        return false;
    return true;
}

// Recomputes every op bit of one record in a fixed order: basic bits, the bound check, kind groups
// and copy pairing, then corrections that only take bits away.
kwRet ComputeLegalOps(PARTITION_INFO* pi) {
    if (pi == nullptr || pi->disk == nullptr)
        return ERR_BAD_POINTER;
    SetBasicBits(pi);
    kwRet rc = KW_OK;
    if (WithinChs(pi)) {
        if (!SetKindBits(pi, &rc))
            return rc;
        PairCopies(pi);
    }
    UtilityTypes(pi);
    MoveRoom(pi);
    ResizeRoom(pi);
    // For types 86h and 87h, the flags are ANDed with a keep mask chosen by DISK_REMOTE, so every
    // bit outside it, record flags included, is cleared.
    if (pi->ucPartType == 0x86 || pi->ucPartType == 0x87)
        pi->ulFlags &= (pi->disk->ulFlags & DISK_REMOTE) ? LOP_KEEP_FT_REMOTE : LOP_KEEP_FT_LOCAL;
    if (pi->ulFlags & PI_BEYOND_DISK) // its sectors do not all exist: only the entry can go
        pi->ulFlags = (pi->ulFlags & ~LOP_ALL) | LOP_DELETE;
    return KW_OK;
}

// Recomputes every record on every disk, carrying on after a failure and returning the first
// error.
kwRet ResetLegalOps() {
    DISK_RECORD* first = nullptr;
    kwGetDiskList(&first);
    kwRet result = KW_OK;
    for (DISK_RECORD* d = first; d != nullptr; d = d->next)
        for (PARTITION_INFO* pi = d->firstPi; pi != nullptr; pi = pi->next)
            if (kwRet rc = ComputeLegalOps(pi); rc != KW_OK && result == KW_OK)
                result = rc;
    return result;
}
