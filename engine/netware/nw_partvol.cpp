/*
 * Treats a NetWare partition as a file system. Init finds its system form (a redirection area,
 * else a signature sector), reads the volume table at the origin that form gives, and checks that
 * the partition's segment list matches the table's entry count. The form chosen there is held in
 * area_ or signature_, and it decides every later origin, partition id and data-area size. While
 * tableMissing_ is set, the used map covers the whole partition, the free count is zero and table
 * writes are refused. GenerateBitmap marks the system sectors, the table copies and each segment's
 * used blocks; WriteVolumeTables rebuilds one table sector from the kept text, the kept header and
 * each segment's entry, then writes it here and to the mirror members.
 */
#include "engine/netware/nw_partvol.h"

#include "engine/core/dbgmgr.h"
#include "engine/disk/pi_find.h"
#include "engine/netware/nw_dir.h"
#include "engine/netware/nw_fat.h"
#include "engine/netware/nw_io.h"
#include "engine/netware/nw_redir.h"
#include "engine/netware/nw_segment.h"
#include "engine/netware/nw_volmgr.h"
#include "engine/netware/nw_volume.h"
#include "engine/netware/nw_vtable.h"
#include "kwbytes.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

using kwbytes::LoadLe32;
using kwbytes::StoreLe32;

namespace kw::netware {

namespace {

// Marks count sectors from first, cut at the map's end; a run starting past the end marks nothing,
// so callers need not clip segment runs to the partition size.
void SetRun(STATE_MAP* map, uint64_t first, uint64_t count) {
    const uint64_t bits = map->GetBitCount();
    if (first >= bits)
        return;
    map->SetRange(static_cast<uint32_t>(first),
                  static_cast<uint32_t>(std::min(count, bits - first)));
}

} // namespace

NETWPART_VOLUME::NETWPART_VOLUME(PARTITION_INFO* pi) : FILESYSTEM(pi) {}

NETWPART_VOLUME::~NETWPART_VOLUME() {
    Uninit();
}

// Resets every field to the unread state; Init calls it first and again on failure, so a failed
// Init leaves no half-read form behind.
kwRet NETWPART_VOLUME::Uninit() {
    delete area_;
    area_ = nullptr;
    signatureForm_ = false;
    std::memset(signature_, 0, sizeof signature_);
    std::memset(tableText_, 0, sizeof tableText_);
    std::memset(tableHeader_, 0, sizeof tableHeader_);
    segmentEntries_ = 0;
    segmentsReattached_ = false;
    tableMissing_ = false;
    return KW_OK;
}

// The redirection area, else the signature sector.
kwRet NETWPART_VOLUME::InitForm() {
    area_ = new RedirectionArea(GetPI());
    if (area_ == nullptr)
        return ERR_NO_MEMORY;
    // Only a bad redirection area falls back to the signature sector; any other failure of the
    // area is returned as it is.
    kwRet rc = area_->Initialise();
    if (rc == KW_OK)
        return KW_OK;
    delete area_;
    area_ = nullptr;
    if (rc != ERR_NW_BAD_REDIRECT_AREA)
        return rc;
    PartHandle handle;
    bool found = false;
    if ((rc = handle.Open(GetPI())) != KW_OK ||
        (rc = nwCheckPartitionSignature(handle, signature_, &found)) != KW_OK)
        return rc;
    // Neither form was found, so the partition is refused with the area's error.
    if (!found)
        return ERR_NW_BAD_REDIRECT_AREA;
    signatureForm_ = true;
    return KW_OK;
}

kwRet NETWPART_VOLUME::Init() {
    Uninit();
    PARTITION_INFO* pi = GetPI();
    // A record made elsewhere than by enumeration (an image's partition)
    // gets its NetWare fields here.
    if (pi->si == nullptr && pi->ulLDABeginSector == 0)
        kwCompleteNetWare(pi);
    kwRet rc = InitForm();
    uint8_t table[kSectorBytes] = {};
    if (rc == KW_OK) {
        PartHandle handle;
        rc = handle.Open(pi);
        // The tables' origin depends on the form InitForm chose, so InitForm must succeed first.
        if (rc == KW_OK)
            rc = nwReadVolumeTables(handle, GetVolumeTableOrigin(), table);
        // A partition whose type and system area say NetWare but none of
        // whose four copies reads: its volumes are there, unnamed. It sets
        // up with no segment, as used whole, and refuses every change.
        if (rc == ERR_NW_NO_VOLUME_TABLE) {
            std::memset(table, 0, sizeof table);
            tableMissing_ = true;
            rc = KW_OK;
        }
    }
    if (rc == KW_OK) {
        // The text is the fixed one rather than the read one, so every rebuilt table carries it;
        // the header bytes are kept from the read copy for BuildTable.
        std::memcpy(tableText_, kVolumeTableText, sizeof tableText_);
        std::memcpy(tableHeader_, table + VT_HEADER_BYTES, sizeof tableHeader_);
        // A table that names entries while the list holds none (and none
        // can be built from it) is refused as well: read as empty, the
        // partition's volumes would count as free space.
        const uint32_t named = LoadLe32(table + VT_ENTRY_COUNT);
        if (pi->si == nullptr && named != 0) {
            NetW_Segment* head = nullptr; // a record that has no list yet
            if (CreateSegmentList(pi, &head) == KW_OK)
                pi->si = head;
        }
        // For example, a table naming 3 entries with a list of 2 segments fails with
        // ERR_NW_SEGMENT_COUNT, and Uninit then clears everything.
        segmentEntries_ = CountSegments(SegmentsOf(pi));
        if (segmentEntries_ != named)
            rc = ERR_NW_SEGMENT_COUNT;
    }
    if (rc != KW_OK)
        Uninit();
    return rc;
}

// The volume tables begin right after the redirection area's last sector; the signature form uses
// a fixed origin.
uint32_t NETWPART_VOLUME::GetVolumeTableOrigin() const {
    if (signatureForm_ || area_ == nullptr)
        return kSignatureOrigin;
    return area_->GetStartSector() + area_->GetSectorCount();
}

uint32_t NETWPART_VOLUME::GetPartitionId() const {
    if (area_ != nullptr)
        return area_->PartitionId();
    return LoadLe32(signature_ + SG_PARTITION_ID);
}

void NETWPART_VOLUME::SetPartitionId(uint32_t id) {
    if (area_ != nullptr)
        area_->SetPartitionId(id);
    else
        StoreLe32(signature_ + SG_PARTITION_ID, id);
}

// A signature size not above the origin gives 0 rather than wrapping below zero.
uint32_t NETWPART_VOLUME::GetDataAreaSectors() const {
    if (area_ != nullptr)
        return area_->DataAreaSectors();
    const uint32_t size = LoadLe32(signature_ + SG_PARTITION_SECTORS);
    return size > kSignatureOrigin ? size - kSignatureOrigin : 0;
}

// Writes the hot-fix header through the area, or else the signature sector at sector 0 followed by
// a flush.
kwRet NETWPART_VOLUME::WritePartitionDefinition() {
    if (area_ != nullptr)
        return area_->WriteHotfixHeader();
    PartHandle handle;
    kwRet rc = handle.Open(GetPI());
    if (rc == KW_OK)
        rc = handle.Write(0, signature_, 1);
    return rc != KW_OK ? rc : handle.Flush();
}

// One segment's sectors: every used block of its volume, or the whole
// segment when its volume cannot be read whole (missing segments, a
// damaged FAT or directory): a copy then takes every sector.
kwRet NETWPART_VOLUME::MarkSegment(STATE_MAP* map, NetW_Segment* s, uint32_t flags) {
    char name[kMaxNameLength + 1];
    GetSegmentVolumeName(s, name);
    DbgPrintf("segment %d of volume %s\r\n", int(s->getMySegmentPosition()), name);
    NWVolume* volume = nullptr;
    // Only running out of memory stops the map; any other open failure falls through to marking
    // the whole segment.
    kwRet rc = nwOpenVolume(&volume, s, GetPI()->ulSerial, false);
    if (rc == ERR_NO_MEMORY)
        return rc;
    NWFat* fat = nullptr;
    NWDir* dir = nullptr;
    // A volume missing some of its segments gets no FAT, so its segment is marked whole below.
    if (rc == KW_OK && volume->AllSegmentsLoaded())
        rc = volume->GetFat(&fat);
    // Without FS_MAP_FILE_DATA, the directory and the FAT chains mark what they use; with it, each
    // block whose FAT link is nonzero marks its spb sectors.
    if (rc == KW_OK && fat != nullptr && (flags & FS_MAP_FILE_DATA) == 0) {
        if ((rc = volume->GetDir(&dir)) == KW_OK && (rc = dir->MarkUsed(map, GetPI())) == KW_OK)
            rc = fat->MarkFatChains(map, GetPI());
    } else if (rc == KW_OK && fat != nullptr) {
        const uint32_t spb = s->GetSectorsPerBlock();
        DbgPrintf("Beginning Block = %d, Ending Block = %d\r\n", int(s->getFirstBlockInSegment()),
                  int(s->getLastBlockInSegment()));
        // Block i lies at the segment start plus i times spb: with spb 8, start 1000 and block 3
        // linked, sectors 1024 to 1031 are marked.
        for (uint32_t i = 0; i < s->getBlocksInSegment(); ++i)
            if (fat->Link(s->getFirstBlockInSegment() + i) != 0)
                SetRun(map, s->GetStartSector() + uint64_t{i} * spb, spb);
    }
    if (rc != KW_OK || fat == nullptr)
        SetRun(map, s->GetStartSector(), s->getSectorsInSegment());
    if (volume != nullptr) {
        volume->ReleaseDir(&dir);
        volume->ReleaseFat(&fat);
        nwReleaseVolume(&volume);
    }
    // Read errors are absorbed once the segment is marked whole, so one damaged volume does not
    // stop the map.
    return rc == ERR_NO_MEMORY ? rc : KW_OK;
}

kwRet NETWPART_VOLUME::GenerateBitmap(STATE_MAP** out, uint32_t flags) {
    if (out == nullptr)
        return ERR_BAD_ARGUMENT;
    // Any map the caller held is freed first, and *out stays null on failure.
    delete *out;
    *out = nullptr;
    PARTITION_INFO* pi = GetPI();
    auto* map = new (std::nothrow) STATE_MAP;
    // One bit per sector of the partition.
    kwRet rc = map != nullptr ? map->Create(pi->NumSects, false) : ERR_NO_MEMORY;
    // A missing table marks the whole partition; otherwise the area marks its own sectors, or the
    // signature form marks its system sectors.
    if (rc == KW_OK && tableMissing_)
        SetRun(map, 0, pi->NumSects); // volumes the table no longer names
    else if (rc == KW_OK && area_ != nullptr)
        rc = area_->MarkUsed(map, 3);
    else if (rc == KW_OK)
        SetRun(map, 0, kSignatureSystemSectors);
    const uint32_t origin = GetVolumeTableOrigin();
    // Copies are counted from 1, each at the origin plus the stride times k, so this loop does not
    // mark the origin sector itself.
    for (uint32_t k = 1; rc == KW_OK && k <= kVolumeTableCopies; ++k)
        SetRun(map, uint64_t{origin} + kVolumeTableStride * k, 1);
    DbgPrintf("\r\n");
    for (NetW_Segment* s = SegmentsOf(pi); rc == KW_OK && s != nullptr; s = s->nextInPartition)
        rc = MarkSegment(map, s, flags);
    // The home sectors of redirected bad blocks are never read.
    if (rc == KW_OK && area_ != nullptr && !tableMissing_ && (flags & FS_MAP_FILE_DATA) != 0)
        rc = area_->ClearRedirectedHomes(map);
    if (rc != KW_OK) {
        delete map;
        return rc;
    }
    // One unit per bit; ulLastUsed and ulMinEnd both take the last set bit.
    map->ulUnitsPerBit = 1;
    map->ulUnitCount = pi->NumSects;
    map->ulLastUsed = map->LastSet();
    map->ulMinEnd = map->ulLastUsed;
    *out = map;
    return KW_OK;
}

kwRet NETWPART_VOLUME::GenerateBitmaps(STATE_MAP** map1, STATE_MAP** map2, uint32_t flags) {
    // map2 is made only with FS_MAP_FILE_DATA, as an empty map of map1's size; a null map2 then
    // fails after map1 is already built and handed out.
    kwRet rc = GenerateBitmap(map1, flags);
    if (rc != KW_OK || (flags & FS_MAP_FILE_DATA) == 0)
        return rc;
    if (map2 == nullptr)
        return ERR_BAD_ARGUMENT;
    delete *map2;
    *map2 = new (std::nothrow) STATE_MAP;
    if (*map2 == nullptr || (*map2)->Create((*map1)->GetBitCount(), false) != KW_OK) {
        delete *map2;
        *map2 = nullptr;
        return ERR_NO_MEMORY;
    }
    return KW_OK;
}

uint32_t NETWPART_VOLUME::CalcFreeSectors() {
    PARTITION_INFO* pi = GetPI();
    DbgPrintf("Calculating free sectors:\n");
    // A missing table reports nothing free.
    if (tableMissing_)
        return 0;
    uint64_t segmentFree = 0;
    uint64_t segmentSpace = 0;
    for (NetW_Segment* s = SegmentsOf(pi); s != nullptr; s = s->nextInPartition) {
        uint32_t free = 0;
        // One segment whose free count cannot be read makes the whole result 0.
        if (GetSegmentFreeSectors(s, &free) != KW_OK)
            return 0;
        segmentFree += free;
        segmentSpace += s->getSectorsInSegment();
    }
    // When there are segments, the volume-table zone counts as taken as well.
    if (SegmentsOf(pi) != nullptr)
        segmentSpace += kVolumeTableZone;
    const uint64_t origin = GetVolumeTableOrigin();
    const uint64_t end = origin + GetDataAreaSectors();
    // The tail is the remainder mod 8 of the sectors past the data area: NumSects 100005 with end
    // 100000 gives 5, and 100010 gives 2.
    const uint64_t tail = pi->NumSects > end ? (pi->NumSects - end) % 8 : 0;
    // Free is the segments' free sectors plus whatever the system area, segments, zone and tail
    // leave, capped at NumSects.
    const uint64_t taken = uint64_t{pi->ulLDABeginSector} + segmentSpace + tail;
    const uint64_t free = segmentFree + (pi->NumSects > taken ? pi->NumSects - taken : 0);
    return static_cast<uint32_t>(std::min<uint64_t>(free, pi->NumSects));
}

void NETWPART_VOLUME::RenumberSegments() {
    int32_t index = 0;
    // Indices run from 0 in list order, and BuildTable uses each one as its entry's slot.
    for (NetW_Segment* s = SegmentsOf(GetPI()); s != nullptr; s = s->nextInPartition)
        s->SetEntryIndex(index++);
    segmentEntries_ = uint32_t(index);
}

void NETWPART_VOLUME::BuildTable(NetW_Segment* head, uint8_t* sector) const {
    std::memset(sector, 0, kSectorBytes);
    std::memcpy(sector + VT_TEXT, tableText_, sizeof tableText_);
    std::memcpy(sector + VT_HEADER_BYTES, tableHeader_, sizeof tableHeader_);
    uint32_t count = 0;
    for (NetW_Segment* s = head; s != nullptr; s = s->nextInPartition) {
        // A segment with an out-of-range index writes no entry but still counts; the stored count
        // is capped at kMaxTableEntries.
        if (s->EntryIndex() >= 0 && s->EntryIndex() < int32_t(kMaxTableEntries))
            std::memcpy(sector + VT_ENTRIES + s->EntryIndex() * kSegmentEntryBytes, s->Entry(),
                        kSegmentEntryBytes);
        ++count;
    }
    StoreLe32(sector + VT_ENTRY_COUNT, std::min(count, kMaxTableEntries));
}

kwRet NETWPART_VOLUME::WriteMirrorMembers() {
    // An empty member list in mirror_ is first filled from the partition's mirror header.
    if (LoadLe32(mirror_ + MF_MEMBERS) == 0)
        if (kwRet rc = nwReadMirrorHeaderBytes(GetPI(), mirror_); rc != KW_OK)
            return rc;
    kwRet first = KW_OK;
    for (uint32_t k = 0; k < kMirrorMembers; ++k) {
        uint32_t id = LoadLe32(mirror_ + MF_MEMBERS + 4 * k);
        PARTITION_INFO* member = nullptr;
        // Zero ids and serials that match no partition are skipped.
        if (id == 0 || !FindPiBySerial(&member, id, nullptr, nullptr) || member == nullptr)
            continue;
        // Each member's tables lie at its own origin.
        PartHandle handle;
        uint32_t origin = 0;
        kwRet rc = handle.Open(member);
        if (rc == KW_OK)
            rc = nwPartitionOrigin(member, handle, &origin);
        // A member whose table no copy carries keeps its damaged copies.
        uint8_t current[kSectorBytes];
        // The content of current is not used further; the rewrite is built from the member's own
        // segment list.
        if (rc == KW_OK)
            rc = nwReadVolumeTables(handle, origin, current);
        handle.Close();
        uint8_t sector[kSectorBytes];
        BuildTable(SegmentsOf(member), sector);
        if (rc == KW_OK)
            rc = nwWriteVolumeTables(member, origin, sector);
        // The first member error is kept, and the remaining members are still written.
        if (first == KW_OK)
            first = rc;
    }
    return first;
}

kwRet NETWPART_VOLUME::WriteVolumeTables(bool includeMirrors) {
    if (tableMissing_)
        return ERR_NW_NO_VOLUME_TABLE; // never over a damaged table
    uint8_t sector[kSectorBytes];
    BuildTable(SegmentsOf(GetPI()), sector);
    // Own tables are written first; members are written only when asked and when the partition is
    // flagged as mirrored, and the own error takes precedence over theirs.
    kwRet rc = nwWriteVolumeTables(GetPI(), GetVolumeTableOrigin(), sector);
    const bool mirrored = (GetPI()->ulFlags2 & (PI2_PART_MIRROR | PI2_HAS_MIRROR)) != 0;
    if (!includeMirrors || !mirrored)
        return rc;
    kwRet members = WriteMirrorMembers();
    return rc != KW_OK ? rc : members;
}

kwRet NETWPART_VOLUME::GetVolumeLabel(char* buffer) {
    if (buffer == nullptr)
        return ERR_BAD_ARGUMENT;
    buffer[0] = '\0';
    size_t used = 0;
    // The budget leaves room for the terminator; segments SYS 0 and VOL1 1 give "SYS(0), VOL1(1)",
    // and buffer must hold kLabelBytes.
    const size_t budget = kLabelBytes - 1;
    for (NetW_Segment* s = SegmentsOf(GetPI()); s != nullptr && used < budget;
         s = s->nextInPartition) {
        char part[32];
        char name[kMaxNameLength + 1];
        GetSegmentVolumeName(s, name);
        std::snprintf(part, sizeof part, "%s%s(%u)", used != 0 ? ", " : "", name,
                      s->getMySegmentPosition());
        // The last part is cut to the budget left, so the label stops mid-name rather than
        // overflowing.
        size_t n = std::min(std::strlen(part), budget - used);
        std::memcpy(buffer + used, part, n);
        used += n;
        buffer[used] = '\0';
    }
    return KW_OK;
}

} // namespace kw::netware
