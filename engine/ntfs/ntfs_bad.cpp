// NTFS_FILESYSTEM: the bad clusters of $BadClus:$Bad. The attribute spans
// the whole volume: each bad cluster is a one-cluster run at the VCN of its
// own number, the gaps between them sparse. A cluster that becomes bad is
// marked used in $Bitmap (flushed) before $Bad names it; one that stops
// being bad is marked free only after $Bad no longer names it.
#include "engine/core/dbgmgr.h"
#include "engine/core/sectlist.h"
#include "engine/disk/partition_info.h"
#include "engine/ntfs/ntfs_attribute.h"
#include "engine/ntfs/ntfs_codes.h"
#include "engine/ntfs/ntfs_filesystem.h"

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
