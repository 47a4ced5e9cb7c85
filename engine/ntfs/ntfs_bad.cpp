// NTFS_FILESYSTEM: the bad clusters of $BadClus:$Bad. The attribute spans
// the whole volume: each bad cluster is a one-cluster run at the VCN of its
// own number, the gaps between them sparse. A cluster that becomes bad is
// marked used in $Bitmap (flushed) before $Bad names it; one that stops
// being bad is marked free only after $Bad no longer names it.
//
// PrepareBadSectors checks, before this volume is copied sector for sector
// onto a target partition, that no cluster holding data would land on a bad
// sector of the target; it writes nothing.
#include "engine/core/dbgmgr.h"
#include "engine/core/sectlist.h"
#include "engine/disk/partition_info.h"
#include "engine/ntfs/ntfs_attribute.h"
#include "engine/ntfs/ntfs_codes.h"
#include "engine/ntfs/ntfs_filesystem.h"

#include <memory>
#include <vector>

using namespace kw::ntfs;

namespace {

constexpr uint64_t kBadClusRecord = 8;
const uint8_t kBad[8] = {'$', 0, 'B', 0, 'a', 0, 'd', 0};

} // namespace

kwRet NTFS_FILESYSTEM::badClusters(std::set<uint64_t>* out) {
    out->clear();
    NTFS_STREAM bad;
    kwRet rc = LoadStream(kBadClusRecord, ATTR_DATA, Bytes(kBad, 8), &bad);
    for (const Run& r : bad.runs) {
        for (uint64_t c = 0; rc == KW_OK && r.kind == RunKind::Clusters && c < r.length; ++c)
            out->insert(r.lcn + c);
    }
    return rc;
}

kwRet NTFS_FILESYSTEM::AddBadClusters(const std::set<uint64_t>& bad) {
    kwRet rc = CheckWritable();
    NTFS_ATTRIBUTE attribute(this);
    std::set<uint64_t> old;
    if (rc == KW_OK)
        rc = attribute.Open(kBadClusRecord, ATTR_DATA, Bytes(kBad, 8));
    if (rc == KW_OK)
        rc = badClusters(&old);
    if (rc != KW_OK)
        return rc;
    const uint64_t total = attribute.Stream().allocatedSize / geometry_.bytesPerCluster;
    if (!bad.empty() && *bad.rbegin() >= std::min(total, geometry_.clusterCount)) {
        DbgPrintf("NTFS_FILESYSTEM::AddBadClusters: size of $BAD in error\n");
        return ERR_TOO_MANY_BAD_SECTORS;
    }
    std::vector<Run> runs;
    uint64_t vcn = 0;
    for (uint64_t c : bad) {
        if (old.count(c) == 0 && ClusterUsed(c))
            return ERR_BAD_SECTOR_IN_AREA; // a file's cluster: not taken from it
        if (c > vcn)
            runs.push_back(Run{vcn, c - vcn, 0, RunKind::Sparse});
        if (!runs.empty() && runs.back().kind == RunKind::Clusters &&
            runs.back().lcn + runs.back().length == c)
            ++runs.back().length;
        else
            runs.push_back(Run{c, 1, c, RunKind::Clusters});
        vcn = c + 1;
    }
    if (vcn < total)
        runs.push_back(Run{vcn, total - vcn, 0, RunKind::Sparse});
    attribute.SetRuns(runs);
    for (uint64_t c : bad)
        MarkClusters(c, 1, true);
    rc = WriteVolumeBitmap();
    if (rc == KW_OK)
        rc = FlushVolume();
    if (rc == KW_OK)
        rc = attribute.Store();
    if (rc == KW_OK)
        rc = FlushVolume();
    for (uint64_t c : old) {
        if (rc == KW_OK && bad.count(c) == 0)
            MarkClusters(c, 1, false);
    }
    if (rc == KW_OK)
        rc = WriteVolumeBitmap();
    if (rc == KW_OK)
        rc = FlushVolume();
    return rc == KW_OK ? KW_OK : dropWriteState(rc);
}

kwRet NTFS_FILESYSTEM::AddBadSectors(SECT_LIST* list) {
    if (list == nullptr)
        return ERR_BAD_ARGUMENT;
    std::set<uint64_t> bad;
    kwRet rc = badClusters(&bad);
    for (uint32_t i = 0; rc == KW_OK && i < list->GetCount(); ++i)
        bad.insert(list->GetAt(i) / geometry_.sectorsPerCluster);
    return rc == KW_OK ? AddBadClusters(bad) : rc;
}

kwRet NTFS_FILESYSTEM::ClearBadSectors() {
    return AddBadClusters({});
}

// The list holds sectors of the disk: those in this partition count.
kwRet NTFS_FILESYSTEM::SetBadSectors(SECT_LIST* list) {
    if (list == nullptr)
        return ERR_BAD_ARGUMENT;
    const PARTITION_INFO* pi = GetPI();
    std::set<uint64_t> bad;
    for (uint32_t i = 0; i < list->GetCount(); ++i) {
        uint32_t s = list->GetAt(i);
        if (s >= pi->ulStartSect && s - pi->ulStartSect < pi->NumSects)
            bad.insert((s - pi->ulStartSect) / geometry_.sectorsPerCluster);
    }
    return AddBadClusters(bad);
}

// The volume's own bad clusters that lie inside the target join the list
// as sectors of the disk (a copy onto an overlapping area meets them too).
// Then every listed sector inside the target, counted from the target's
// start, must fall on a cluster the used map leaves free: the bad clusters
// are left out of the map (they hold nothing to copy), every other cluster
// $Bitmap marks is in it. The map is the caller's, as GenerateBitmap's is;
// on a refusal none is handed out.
kwRet NTFS_FILESYSTEM::PrepareBadSectors(STATE_MAP** map, SECT_LIST* list, PARTITION_INFO* target) {
    if (map == nullptr || list == nullptr || target == nullptr)
        return ERR_BAD_ARGUMENT;
    if (!open_)
        return ERR_VOLUME_NOT_OPEN;
    const PARTITION_INFO* pi = GetPI();
    const uint64_t spc = geometry_.sectorsPerCluster;
    const uint64_t first = target->ulStartSect, end = first + target->NumSects;
    auto inTarget = [&](uint64_t s) { return s >= first && s < end && s <= UINT32_MAX; };
    std::set<uint64_t> bad;
    kwRet rc = target->disk != nullptr && target->disk == pi->disk ? badClusters(&bad) : KW_OK;
    if (rc == ERR_ATTRIBUTE_MISSING)
        rc = KW_OK;
    bool added = false;
    for (auto c = bad.begin(); rc == KW_OK && c != bad.end(); ++c) {
        for (uint64_t s = pi->ulStartSect + *c * spc;
             rc == KW_OK && s < pi->ulStartSect + (*c + 1) * spc; ++s) {
            if (inTarget(s)) {
                rc = list->Add(static_cast<uint32_t>(s));
                added = true;
            }
        }
    }
    if (rc != KW_OK)
        return rc;
    if (added)
        list->Sort();
    STATE_MAP* made = nullptr;
    rc = GenerateBitmap(&made, FS_MAP_METADATA | FS_MAP_FILE_DATA);
    std::unique_ptr<STATE_MAP> owned(made);
    for (uint32_t i = 0; rc == KW_OK && i < list->GetCount(); ++i) {
        const uint32_t s = list->GetAt(i);
        if (!inTarget(s))
            continue;
        const uint64_t cluster = (s - first) / spc;
        if (cluster < owned->GetBitCount() && owned->IsSet(static_cast<uint32_t>(cluster))) {
            DbgPrintf(
                "NTFS_FILESYSTEM::PrepareBadSectors: sector %lu lies under cluster %lu in use\n",
                static_cast<unsigned long>(s), static_cast<unsigned long>(cluster));
            rc = ERR_BAD_SECTOR_IN_AREA;
        }
    }
    if (rc != KW_OK)
        return rc;
    delete *map;
    *map = owned.release();
    return KW_OK;
}
