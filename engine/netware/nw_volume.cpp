/*
 * Implements NWVolume, a volume built from the values of one segment entry, with its segment chain
 * gathered by Load. The FAT and directory objects are made by their first Get call and shared by
 * use counts, and the last Release deletes them. Block I/O maps each volume block through its
 * segment to a sector of that segment's partition. The setters change the volume's values, and
 * WriteSegmentEntries copies them into every segment entry and writes each partition's volume
 * tables once. Check tests the segments, then the directory and the FAT, against a map of used
 * blocks.
 */
#include "engine/netware/nw_volume.h"

#include "engine/core/dbgmgr.h"
#include "engine/core/statemap.h"
#include "engine/netware/nw_check.h"
#include "engine/netware/nw_dir.h"
#include "engine/netware/nw_fat.h"
#include "engine/netware/nw_io.h"
#include "engine/netware/nw_partvol.h"
#include "engine/netware/nw_redio.h"
#include "engine/netware/nw_segment.h"
#include "engine/netware/nw_volmgr.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace kw::netware {

namespace {

// Valid block shifts are 3 to 7, which gives 8 to 128 sectors per block.
constexpr uint32_t kMinShift = 3;
constexpr uint32_t kMaxShift = 7;

} // namespace

NWVolume::NWVolume(const NetW_Segment* s, uint32_t partitionId)
    : shift_(s->getBlockShift()), partitionId_(partitionId), flags_(s->Byte(SE_FLAGS)) {
    TakeEntryValues(s);
    GetSegmentVolumeName(s, name_);
    // address_ starts zeroed and only sizeof-1 bytes are copied, so the text always ends in a
    // zero.
    std::strncpy(address_, DiskAddressOf(s->GetPartition()), sizeof address_ - 1);
    // Block arithmetic uses the shift only once Load has checked it.
    if (shift_ < kMinShift || shift_ > kMaxShift) {
        // A shift out of range is replaced by the minimum so that SectorsPerBlock stays defined.
        // The block count is zeroed, and Load refuses the volume through badShift_.
        shift_ = kMinShift;
        blocks_ = 0;
        badShift_ = true;
    }
}

NWVolume::~NWVolume() {
    // Set before the segments are detached, so the ForgetSegment calls this causes do not delete
    // the volume a second time.
    destroying = true;
    DetachVolumeSegments(&segments_);
    delete fatObject_;
    delete dirObject_;
    nwForgetVolume(this);
}

kwRet NWVolume::Load() {
    if (badShift_)
        return ERR_NW_BLOCK_SHIFT;
    kwRet rc = CollectVolumeSegments(this, &segments_);
    if (rc != KW_OK)
        return rc;
    // Gathering can succeed without attaching anything; a volume with no counted segment is
    // refused.
    return loaded_ == 0 ? ERR_NW_SEGMENT_NOT_FOUND : KW_OK;
}

void NWVolume::ForgetSegment(NetW_Segment* segment) {
    // Only the head pointer is moved here. A segment further along the chain is not unlinked by
    // this method.
    if (segments_ == segment)
        segments_ = segment->nextInVolume;
    if (loaded_ != 0)
        --loaded_;
    // The volume deletes itself with its last counted segment unless it is being destroyed or
    // nwVolumeReferences still reports users. The caller must not use it afterwards.
    if (loaded_ == 0 && !destroying && nwVolumeReferences(this) == 0)
        delete this;
}

kwRet NWVolume::GetFat(NWFat** fat) {
    *fat = nullptr;
    if (fatObject_ == nullptr) {
        auto* made = new NWFat(this);
        kwRet rc = made != nullptr ? made->Initialise() : ERR_NO_MEMORY;
        // An allocation failure from Initialise is reported under the FAT's own memory code.
        if (rc == ERR_NO_MEMORY) {
            DbgPrintf("Error allocating memory for FAT\r\n");
            rc = ERR_NW_FAT_MEMORY;
        }
        if (rc == KW_OK)
            rc = made->Read();
        // On any failure the new object is deleted and fatObject_ stays null, so the next GetFat
        // tries again.
        if (rc != KW_OK) {
            delete made;
            return rc;
        }
        fatObject_ = made;
        fatUses_ = 0;
    }
    ++fatUses_;
    *fat = fatObject_;
    return KW_OK;
}

void NWVolume::ReleaseFat(NWFat** fat) {
    // A null pointer, a pointer to another FAT or a release without a matching Get is ignored.
    // Only a counted release clears the caller's pointer.
    if (*fat == nullptr || *fat != fatObject_ || fatUses_ == 0)
        return;
    *fat = nullptr;
    if (--fatUses_ == 0) {
        delete fatObject_;
        fatObject_ = nullptr;
    }
}

kwRet NWVolume::GetDir(NWDir** dir) {
    *dir = nullptr;
    // The directory is shared the same way as the FAT: made and read by its first user, and
    // deleted by its last release.
    if (dirObject_ == nullptr) {
        auto* made = new NWDir(this);
        kwRet rc = made != nullptr ? made->Read(0, 0) : ERR_NO_MEMORY;
        if (rc != KW_OK) {
            delete made;
            return rc;
        }
        dirObject_ = made;
        dirUses_ = 0;
    }
    ++dirUses_;
    *dir = dirObject_;
    return KW_OK;
}

void NWVolume::ReleaseDir(NWDir** dir) {
    if (*dir == nullptr || *dir != dirObject_ || dirUses_ == 0)
        return;
    *dir = nullptr;
    if (--dirUses_ == 0) {
        delete dirObject_;
        dirObject_ = nullptr;
    }
}

// The search is linear along the chain. The last block is compared in 64 bits, so its value is not
// cut to 32 bits.
NetW_Segment* NWVolume::FindSegment(uint32_t block) const {
    for (NetW_Segment* s = segments_; s != nullptr; s = s->nextInVolume)
        if (block >= s->getFirstBlockInSegment() && int64_t{block} <= s->getLastBlockInSegment())
            return s;
    return nullptr;
}

namespace {

kwRet TransferBlock(const NWVolume* v, uint32_t block, void* in, const void* out) {
    NetW_Segment* s = v->FindSegment(block);
    if (s == nullptr)
        return ERR_NW_INVALID_BLOCK;
    const uint32_t spb = v->SectorsPerBlock();
    // Example: with shift 3 (8 sectors per block), a segment whose first block is 100 and start
    // sector is 2048 puts block 103 at sector (103-100)*8+2048 = 2072.
    const uint32_t sector = (block - s->getFirstBlockInSegment()) * spb + s->GetStartSector();
    // A non-null `in` selects a read; otherwise `out` is written.
    return in != nullptr ? nwReadRedirected(s->GetPartition(), sector, in, spb)
                         : nwWriteRedirected(s->GetPartition(), sector, out, spb);
}

} // namespace

kwRet NWVolume::ReadBlock(uint32_t block, void* buffer) const {
    return TransferBlock(this, block, buffer, nullptr);
}

kwRet NWVolume::WriteBlock(uint32_t block, const void* buffer) const {
    return TransferBlock(this, block, nullptr, buffer);
}

kwRet NWVolume::MarkChain(STATE_MAP* map, uint32_t first, PARTITION_INFO* pi) {
    NWFat* fat = nullptr;
    kwRet rc = GetFat(&fat);
    if (rc != KW_OK)
        return rc;
    const uint32_t bits = map->GetBitCount();
    const uint32_t spb = SectorsPerBlock();
    uint32_t b = first;
    // At most one step per FAT entry, so a chain that loops still ends. The walk also stops at a
    // link past the table or one with the suballocation bit set.
    for (uint32_t steps = 0; rc == KW_OK && steps < fat->getNumEntries() &&
                             b < fat->getNumEntries() && (b & kSuballocBit) == 0;
         ++steps) {
        if (pi == nullptr) {
            map->SetBit(b);
        } else if (NetW_Segment* s = FindSegment(b); s == nullptr) {
            rc = ERR_NW_INVALID_BLOCK;
        } else if (s->GetPartition() == pi) {
            uint64_t at = uint64_t{b - s->getFirstBlockInSegment()} * spb + s->GetStartSector();
            // Sectors past the map are clipped. Example: at = 990, 8 sectors per block and 995
            // bits set only 5 bits.
            if (at < bits)
                map->SetRange(static_cast<uint32_t>(at),
                              static_cast<uint32_t>(std::min<uint64_t>(spb, bits - at)));
        }
        b = fat->Link(b);
    }
    // The FAT is released on every path, including after an error in the walk.
    ReleaseFat(&fat);
    return rc;
}

kwRet NWVolume::SetFirstFatBlock(uint32_t block) {
    fat_ = block;
    if (mirrorFollowsPrimary)
        mirrorFat_ = block;
    return WriteSegmentEntries();
}

kwRet NWVolume::SetFirstMirrorFatBlock(uint32_t block) {
    if (mirrorFollowsPrimary)
        return KW_OK;
    mirrorFat_ = block;
    return WriteSegmentEntries();
}

kwRet NWVolume::SetSystemBlocks(const uint32_t blocks[4], const NetW_Segment* placed) {
    fat_ = blocks[0];
    // While the mirror follows the primary, blocks[1] is ignored.
    mirrorFat_ = mirrorFollowsPrimary ? blocks[0] : blocks[1];
    dir_ = blocks[2];
    mirrorDir_ = blocks[3];
    return WriteSegmentEntries(placed);
}

void NWVolume::TakeEntryValues(const NetW_Segment* s) {
    sync_ = s->Field(SE_SYNC);
    fat_ = s->Field(SE_FAT);
    mirrorFat_ = s->Field(SE_MIRROR_FAT);
    dir_ = s->Field(SE_DIRECTORY);
    mirrorDir_ = s->Field(SE_MIRROR_DIRECTORY);
    blocks_ = s->Field(SE_VOLUME_BLOCKS);
    segmentCount_ = s->Byte(SE_SEGMENT_COUNT);
}

void NWVolume::GetSystemBlocks(uint32_t blocks[4]) const {
    blocks[0] = fat_;
    blocks[1] = mirrorFat_;
    blocks[2] = dir_;
    blocks[3] = mirrorDir_;
}

kwRet NWVolume::WriteSegmentEntries(const NetW_Segment* placed) {
    uint32_t first = 0;
    uint8_t position = 0;
    // Every entry gets the same sync value, one higher than before. Readers let a higher sync
    // value win when table copies differ.
    ++sync_;
    for (NetW_Segment* s = segments_; s != nullptr; s = s->nextInVolume, ++position) {
        s->SetField(SE_SYNC, sync_);
        s->SetByte(SE_SEGMENT_COUNT, static_cast<uint8_t>(loaded_));
        s->SetField(SE_VOLUME_BLOCKS, blocks_);
        s->SetField(SE_FAT, fat_);
        s->SetField(SE_MIRROR_FAT, mirrorFat_);
        s->SetField(SE_DIRECTORY, dir_);
        s->SetField(SE_MIRROR_DIRECTORY, mirrorDir_);
        // First blocks are running sums along the chain. Example: segments of 100 and 50 blocks
        // get first blocks 0 and 100 and positions 0 and 1.
        s->SetField(SE_FIRST_BLOCK, first);
        s->SetByte(SE_POSITION, position);
        first += s->getBlocksInSegment();
    }
    // Each partition's table once, flushed before the next; the partition
    // of the segment that changed place first (see CollectVolumeSegments
    // for what a cut between two leaves).
    const PARTITION_INFO* home = placed != nullptr ? placed->GetPartition() : nullptr;
    auto write = [](PARTITION_INFO* pi) {
        NETWPART_VOLUME fs(pi);
        kwRet rc = fs.Init();
        return rc != KW_OK ? rc : fs.WriteVolumeTables(false);
    };
    // The partition of the changed segment is written before the others.
    if (home != nullptr)
        if (kwRet rc = write(placed->GetPartition()); rc != KW_OK)
            return rc;
    for (NetW_Segment* s = segments_; s != nullptr; s = s->nextInVolume) {
        // A partition is skipped when it was written first, or when an earlier segment in the
        // chain lies on it, so each table is written once.
        bool written = s->GetPartition() == home;
        for (NetW_Segment* t = segments_; t != s && !written; t = t->nextInVolume)
            written = t->GetPartition() == s->GetPartition();
        if (written)
            continue;
        // The first failure stops the loop. The entries in memory already hold the new values, and
        // partitions not yet reached keep their old tables.
        if (kwRet rc = write(s->GetPartition()); rc != KW_OK)
            return rc;
    }
    return KW_OK;
}

bool NWVolume::SpansPartitions() const {
    // An empty chain never enters the loop and gives false.
    for (NetW_Segment* s = segments_; s != nullptr; s = s->nextInVolume)
        if (s->GetPartition() != segments_->GetPartition())
            return true;
    return false;
}

namespace {

// The values every segment repeats for the volume; the first that differs.
kwRet SegmentMismatch(const NWVolume* v, const NetW_Segment* s) {
    if (s->Field(SE_SYNC) != v->SyncValue())
        return ERR_NW_SYNC_VALUE;
    if (s->Field(SE_VOLUME_BLOCKS) != v->BlocksInVolume())
        return ERR_NW_BLOCK_COUNT;
    return KW_OK;
}

kwRet SystemBlockMismatch(const NWVolume* v, const NetW_Segment* s) {
    if (s->Field(SE_FAT) != v->FirstFatBlock())
        return ERR_NW_FIRST_FAT;
    if (s->Field(SE_MIRROR_FAT) != v->FirstMirrorFatBlock())
        return ERR_NW_FIRST_MIRROR_FAT;
    if (s->Field(SE_DIRECTORY) != v->FirstDirBlock())
        return ERR_NW_FIRST_DIR;
    if (s->Field(SE_MIRROR_DIRECTORY) != v->FirstMirrorDirBlock())
        return ERR_NW_FIRST_MIRROR_DIR;
    return KW_OK;
}

} // namespace

// The segment steps of the check; false when it ends.
bool NWVolume::CheckSegments(CheckReport& report, uint64_t* sum) {
    // Each segment must start where the blocks of the segments before it end, and the next segment
    // must start where it ends.
    uint64_t expectedFirst = 0;
    for (NetW_Segment* s = segments_; s != nullptr; s = s->nextInVolume) {
        if (kwRet code = SegmentMismatch(this, s); code != KW_OK) {
            report.Add(code, kClassLostData);
            return false;
        }
        const uint64_t next = uint64_t{s->getFirstBlockInSegment()} + s->getBlocksInSegment();
        bool joins =
            s->getFirstBlockInSegment() == expectedFirst &&
            (s->nextInVolume == nullptr || s->nextInVolume->getFirstBlockInSegment() == next);
        // A gap or overlap is reported, and the check goes on as long as report.Add returns true.
        if (!joins && !report.Add(ERR_NW_FIRST_BLOCK, kClassLostData))
            return false;
        if (kwRet code = SystemBlockMismatch(this, s); code != KW_OK) {
            report.Add(code, kClassLostData);
            return false;
        }
        if (kwRet code = CheckSegmentEntry(s, nullptr); code != KW_OK) {
            report.Add(code, kClassStructure);
            return false;
        }
        expectedFirst = next;
        *sum += s->getBlocksInSegment();
    }
    return true;
}

kwRet NWVolume::Check(KWERRORMGR* errors) {
    CheckReport report(errors);
    // Without every segment loaded, the block numbers cannot be checked, so the check ends after
    // one report.
    if (!AllSegmentsLoaded()) {
        report.Add(ERR_NW_MISSING_SEGMENTS, kClassLostData);
        return report.Result();
    }
    uint64_t sum = 0;
    if (!CheckSegments(report, &sum))
        return report.Result();
    // The FAT and directory are sized by the volume's block count: when the
    // segments do not add up to it, the check ends here (a damaged count
    // must not size a map past what the partitions hold).
    if (sum != blocks_) {
        report.Add(ERR_NW_VOLUME_BLOCKS, kClassLostData);
        return report.Result();
    }
    STATE_MAP map;
    if (map.Create(blocks_, false) != KW_OK)
        return ERR_NO_MEMORY;
    // The four system blocks are marked as used before the directory and FAT checks fill in the
    // rest of the map.
    for (uint32_t b : {fat_, mirrorFat_, dir_, mirrorDir_})
        map.SetBit(b);
    NWFat* fat = nullptr;
    NWDir* dir = nullptr;
    kwRet rc = GetFat(&fat);
    if (rc == KW_OK)
        rc = GetDir(&dir);
    // The directory check runs first and marks blocks in the shared map; the FAT check then runs
    // on that map.
    if (rc == KW_OK)
        rc = dir->Check(errors, &map, fat);
    if (rc == KW_OK)
        rc = fat->Check(errors, &map);
    ReleaseDir(&dir);
    ReleaseFat(&fat);
    kwRet found = report.Result();
    // Problems already reported take precedence over an error returned by a call.
    return found != KW_OK ? found : rc;
}

} // namespace kw::netware
