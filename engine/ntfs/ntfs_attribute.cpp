/*
 * Implements the in-memory side of NTFS_ATTRIBUTE. Open loads a copy of the stream into s_ through
 * the file system. Every change then drops any prepared plan, edits the resident value or the run
 * list, and works allocatedSize out again from the runs. Clusters it takes are marked used at once
 * and listed in taken_; clusters it releases are only listed in freed_, for the storing steps to
 * act on. A value just made non-resident waits in pending_, and every read or write of
 * non-resident data first flushes pending_ and then goes to the file system's stream I/O.
 */
#include "engine/ntfs/ntfs_attribute.h"

#include "engine/core/dbgmgr.h"
#include "engine/ntfs/ntfs_codes.h"
#include "engine/ntfs/ntfs_record_edit.h"
#include "include/kwbytes.h"

#include <algorithm>
#include <cstring>

using namespace kw::ntfs;

namespace {

// Copy unit of MoveClusters in bytes (16 MiB); with 4096-byte clusters it is 4096 clusters.
constexpr uint64_t kMoveChunk = 16u << 20;

uint64_t RunEnd(const std::vector<Run>& runs) {
    // Runs are kept in VCN order, so the end of the last run is the cluster count: a last run at
    // VCN 10 of length 5 gives 15.
    return runs.empty() ? 0 : runs.back().vcn + runs.back().length;
}

} // namespace

kwRet NTFS_ATTRIBUTE::Open(uint64_t record, uint32_t type, Bytes name, bool create,
                           bool nonResident, Bytes value) {
    // All bookkeeping is reset, so nothing taken, freed, pending, planned or stamped under an
    // earlier Open carries over.
    record_ = record;
    type_ = type;
    name_.assign(name.begin(), name.end());
    freed_.clear();
    taken_.clear();
    pending_.clear();
    plan_ = Plan{};
    stamped_ = false;
    kwRet rc = fs_->LoadStream(record, type, name, &s_);
    // A missing attribute with create set becomes a fresh copy: resident and holding value, or
    // non-resident with no runs and zero sizes. It skips the compressed check below.
    if (rc == ERR_ATTRIBUTE_MISSING && create) {
        s_ = NTFS_STREAM{};
        s_.type = type;
        s_.nonResident = nonResident;
        if (!nonResident)
            s_.value.assign(value.begin(), value.end());
        return KW_OK;
    }
    // A loaded stream that is compressed or encrypted is refused as ERR_COMPRESSED.
    if (rc == KW_OK && (s_.flags & (ATTR_FLAG_COMPRESSED | ATTR_FLAG_ENCRYPTED)))
        rc = ERR_COMPRESSED;
    return rc;
}

uint64_t NTFS_ATTRIBUTE::ClusterCount() const {
    return RunEnd(s_.runs);
}

kwRet NTFS_ATTRIBUTE::ReadAttribute(uint64_t offset, void* buffer, size_t count) {
    kwRet rc = writePending();
    // pending_ is flushed first, so a read sees a value that was just moved out of the record.
    return rc == KW_OK ? fs_->ReadStream(s_, offset, buffer, count) : rc;
}

// A value made non-resident reaches its clusters before other bytes do.
kwRet NTFS_ATTRIBUTE::writePending() {
    if (pending_.empty())
        return KW_OK;
    kwRet rc = fs_->WriteStream(s_, 0, pending_.data(), pending_.size());
    if (rc == KW_OK)
        pending_.clear();
    return rc;
}

kwRet NTFS_ATTRIBUTE::WriteAttribute(uint64_t offset, const void* buffer, size_t count) {
    if (!s_.nonResident) {
        // A resident write must cover the whole value exactly. Its size is changed beforehand
        // through ResizeResidentValue or SetSizes.
        if (offset != 0 || count != s_.value.size())
            return ERR_BAD_ARGUMENT;
        if (count > 0)
            std::memcpy(s_.value.data(), buffer, count);
        return KW_OK;
    }
    kwRet rc = writePending();
    return rc == KW_OK ? fs_->WriteStream(s_, offset, buffer, count) : rc;
}

kwRet NTFS_ATTRIBUTE::SetSizes(uint64_t data, uint64_t, uint64_t initialized) {
    dropPlan();
    if (!s_.nonResident) {
        // A resident value is cut or padded with zeros to the data size; the initialised size does
        // not apply.
        s_.value.resize(static_cast<size_t>(data), 0);
        return KW_OK;
    }
    uint64_t allocated = ClusterCount() * fs_->GetGeometry().bytesPerCluster;
    // Data may not outgrow the clusters: three clusters of 4096 bytes hold 12288 bytes, so 12289
    // is refused.
    if (data > allocated)
        return ERR_TOO_FEW_CLUSTERS;
    s_.dataSize = data;
    // All ones means the data size, and the result never exceeds it: data 1000 with initialised
    // 5000 gives 1000. The allocated argument is ignored, since allocatedSize always comes from
    // the runs.
    s_.initializedSize = std::min(initialized == ~uint64_t{0} ? data : initialized, data);
    s_.allocatedSize = allocated;
    return KW_OK;
}

kwRet NTFS_ATTRIBUTE::ResizeResidentValue(Bytes value) {
    dropPlan();
    if (s_.nonResident)
        return ERR_MUST_BE_RESIDENT;
    s_.value.assign(value.begin(), value.end());
    return KW_OK;
}

kwRet NTFS_ATTRIBUTE::AllocateClusters(uint64_t count, bool contiguous) {
    dropPlan();
    if (!s_.nonResident)
        return ERR_MUST_BE_NONRESIDENT;
    std::vector<Run> pieces;
    // The last run is passed along, or nullptr when the list is empty.
    kwRet rc = fs_->AllocateClusters(count, contiguous, s_.runs.empty() ? nullptr : &s_.runs.back(),
                                     &pieces);
    // Pieces are listed in taken_ and appended even when the call fails, so that what was partly
    // obtained can still be given back. allocatedSize is updated only on success.
    taken_.insert(taken_.end(), pieces.begin(), pieces.end());
    for (const Run& p : pieces) {
        Run r = p;
        r.vcn = ClusterCount();
        r.kind = RunKind::Clusters;
        Run& last = s_.runs.empty() ? r : s_.runs.back();
        // A piece that continues the last cluster run on disk extends it: a last run at LCN 100 of
        // length 10 and a piece at LCN 110 become one run. When the list is empty, last only binds
        // to r and is never read.
        if (!s_.runs.empty() && last.kind == RunKind::Clusters && last.lcn + last.length == r.lcn)
            last.length += r.length;
        else
            s_.runs.push_back(r);
    }
    if (rc == KW_OK)
        s_.allocatedSize = ClusterCount() * fs_->GetGeometry().bytesPerCluster;
    return rc;
}

kwRet NTFS_ATTRIBUTE::AppendRun(const Run& run) {
    dropPlan();
    if (!s_.nonResident)
        return ERR_MUST_BE_NONRESIDENT;
    Run r = run;
    r.vcn = ClusterCount();
    if (!s_.runs.empty()) {
        Run& last = s_.runs.back();
        // Runs of another kind merge whenever the kinds match; cluster runs merge only when they
        // are adjacent on disk.
        bool carries =
            last.kind == r.kind && (r.kind != RunKind::Clusters || last.lcn + last.length == r.lcn);
        if (carries) {
            last.length += r.length;
            r.length = 0;
        }
    }
    if (r.length > 0)
        s_.runs.push_back(r);
    // The caller's original run is marked and listed, so its full length counts even when it was
    // merged.
    if (run.kind == RunKind::Clusters) {
        fs_->MarkClusters(run.lcn, run.length, true);
        taken_.push_back(run);
    }
    s_.allocatedSize = ClusterCount() * fs_->GetGeometry().bytesPerCluster;
    return KW_OK;
}

kwRet NTFS_ATTRIBUTE::TruncateAttribute(uint64_t keep) {
    dropPlan();
    if (!s_.nonResident)
        return ERR_MUST_BE_NONRESIDENT;
    while (!s_.runs.empty() && s_.runs.back().vcn + s_.runs.back().length > keep) {
        Run& last = s_.runs.back();
        // Cuts work from the end. With runs at VCN 0 and VCN 5, each of length 5, keep 7 cuts 3
        // clusters off the second run's tail; that tail goes to freed_, and 2 clusters remain.
        uint64_t cut = last.vcn >= keep ? last.length : last.vcn + last.length - keep;
        if (last.kind == RunKind::Clusters) {
            Run gone;
            gone.lcn = last.lcn + last.length - cut;
            gone.length = cut;
            freed_.push_back(gone);
        }
        last.length -= cut;
        if (last.length == 0)
            s_.runs.pop_back();
    }
    uint64_t bytes = ClusterCount() * fs_->GetGeometry().bytesPerCluster;
    s_.allocatedSize = bytes;
    // The data and initialised sizes shrink to fit the clusters that are kept.
    s_.dataSize = std::min(s_.dataSize, bytes);
    s_.initializedSize = std::min(s_.initializedSize, s_.dataSize);
    return KW_OK;
}

kwRet NTFS_ATTRIBUTE::MoveClusters(uint64_t from, uint64_t to, uint64_t count) {
    dropPlan();
    const uint64_t cluster = fs_->GetGeometry().bytesPerCluster;
    // The chunk size is counted in clusters, with at least one cluster when a cluster exceeds
    // kMoveChunk.
    uint64_t chunk = std::max<uint64_t>(1, kMoveChunk / cluster);
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min(chunk, count) * cluster));
    fs_->MarkClusters(to, count, true);
    taken_.push_back(Run{0, count, to, RunKind::Clusters});
    // A target above an overlapping source is copied from the end down.
    bool down = to > from && to < from + count;
    if (down)
        chunk = std::min(chunk, to - from);
    for (uint64_t done = 0; done < count;) {
        uint64_t n = std::min(chunk, count - done);
        uint64_t at = down ? count - done - n : done;
        // Each one-run stream describes raw clusters, so the file system's stream I/O does the
        // disk access.
        NTFS_STREAM src;
        src.nonResident = true;
        src.dataSize = src.initializedSize = src.allocatedSize = n * cluster;
        src.runs.push_back(Run{0, n, from + at, RunKind::Clusters});
        NTFS_STREAM dst = src;
        dst.runs[0].lcn = to + at;
        kwRet rc = fs_->ReadStream(src, 0, buffer.data(), static_cast<size_t>(n * cluster));
        if (rc == KW_OK)
            rc = fs_->WriteStream(dst, 0, buffer.data(), static_cast<size_t>(n * cluster));
        if (rc != KW_OK)
            return rc;
        done += n;
    }
    for (uint64_t c = from; c < from + count; ++c) {
        // Only source clusters outside the target are given back, one run per cluster; in the
        // example above that is 100..103.
        if (c < to || c >= to + count)
            freed_.push_back(Run{0, 1, c, RunKind::Clusters});
    }
    return KW_OK;
}

kwRet NTFS_ATTRIBUTE::MakeNonResident(uint64_t allocatedBytes) {
    dropPlan();
    if (s_.nonResident)
        return ERR_MUST_BE_RESIDENT;
    // The value is moved out first so that a failed allocation can restore it.
    std::vector<uint8_t> value = std::move(s_.value);
    const uint64_t cluster = fs_->GetGeometry().bytesPerCluster;
    uint64_t need = std::max<uint64_t>(allocatedBytes, value.size());
    s_.value.clear();
    s_.nonResident = true;
    s_.runs.clear();
    // The size is rounded up to whole clusters: 5000 bytes with 4096-byte clusters need 2.
    kwRet rc = AllocateClusters((need + cluster - 1) / cluster);
    if (rc != KW_OK) {
        // On failure the clusters are unmarked and the copy turns resident again; taken_ still
        // lists those clusters.
        for (const Run& r : s_.runs)
            fs_->MarkClusters(r.lcn, r.length, false);
        s_.runs.clear();
        s_.nonResident = false;
        s_.value = std::move(value);
        return rc;
    }
    // The value reaches its clusters with the next write, or at Commit.
    if (!value.empty()) {
        // pending_ is padded with zeros to whole clusters: 5000 bytes become 8192.
        pending_.assign((value.size() + cluster - 1) / cluster * cluster, 0);
        std::copy(value.begin(), value.end(), pending_.begin());
    }
    s_.dataSize = s_.initializedSize = value.size();
    s_.allocatedSize = ClusterCount() * cluster;
    return KW_OK;
}

void NTFS_ATTRIBUTE::SetRuns(std::vector<Run> runs) {
    dropPlan();
    // Neither the sizes nor the bitmap follow the new list; both are the caller's to set.
    s_.runs = std::move(runs);
}
