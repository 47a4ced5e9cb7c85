// A part written out as the partition it was taken from
// (PartStoreRestorePart): every used block at its place in a file of the
// partition's size, written by the worker that decoded it (on the calling
// thread for a file that a program's provider serves, which is used on that
// thread only). The file is built under a side name and renamed over the
// target only once it is whole and flushed, so that a restore that fails or
// is cut leaves the target as it was.
#include "imagestore/container/store_container.h"
#include "imagestore/container/stream_objects.h"
#include "imagestore/container/volume_files.h"
#include "imagestore/partstore/part_store.h"
#include "imagestore/partstore/restore_target.h"
#include "imagestore/partstore/shield.h"
#include "imagestore/store_error.h"
#include "imagestore/store_log.h"
#include "platform/vfs/vfs.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace kw::partstore {

namespace {

constexpr uint32_t kBitmapPiece = 65536;

// Where the used blocks of a part lie: the runs of consecutive used blocks in
// block order, each with the number of used blocks before it (its first
// block's place in the data stream, in blocks).
class BlockRuns {
public:
    struct Run {
        uint64_t firstUsed;
        uint64_t firstBlock;
        uint64_t count;
    };

    // Adds the blocks of `n` bitmap bytes, the first holding block `first`,
    // up to block `blocks` (bits past it are not blocks).
    void Add(const uint8_t* bytes, uint32_t n, uint64_t first, uint64_t blocks) {
        for (uint64_t b = first; b < std::min(first + 8 * uint64_t(n), blocks); ++b) {
            if ((bytes[(b - first) / 8] >> (b % 8) & 1) == 0) {
                continue;
            }
            if (!runs_.empty() && runs_.back().firstBlock + runs_.back().count == b) {
                ++runs_.back().count;
            } else {
                runs_.push_back({used_, b, 1});
            }
            ++used_;
        }
    }
    uint64_t Used() const { return used_; }
    const std::vector<Run>& Runs() const { return runs_; }
    // The run holding used block `u` (below Used()).
    const Run& Holding(uint64_t u) const {
        const auto after =
            std::upper_bound(runs_.begin(), runs_.end(), u,
                             [](uint64_t v, const Run& r) { return v < r.firstUsed; });
        return *std::prev(after);
    }

private:
    std::vector<Run> runs_;
    uint64_t used_ = 0;
};

// The current part's used-block runs from its bitmap, which must have one
// bit per block with exactly the used count set.
int32_t ReadBlockRuns(PART_STORE& store, BlockRuns& runs) {
    const uint64_t blocks = store.GetBlockCount();
    uint64_t length = 0;
    int32_t error = store.OpenUbmap(&length);
    if (error != kwv::kStoreOk) {
        return error == kwv::kStoreNoSuchStream ? int32_t(kwv::kStoreInvalid) : error;
    }
    if (length != (blocks + 7) / 8) {
        return kwv::kStoreInvalid;
    }
    std::vector<uint8_t> piece(size_t(std::min<uint64_t>(length, kBitmapPiece)));
    for (uint64_t done = 0; done < length; done += piece.size()) {
        const auto n = uint32_t(std::min<uint64_t>(piece.size(), length - done));
        uint32_t got = 0;
        if ((error = store.Read(piece.data(), n, &got)) != kwv::kStoreOk) {
            return error;
        }
        if (got != n) {
            return kwv::kStoreShortRead;
        }
        runs.Add(piece.data(), n, 8 * done, blocks);
    }
    return runs.Used() == store.GetUsedBlockCount() ? kwv::kStoreOk : kwv::kStoreInvalid;
}

// What a restore writes in each region of the file (RestoreTarget::Create): the
// used blocks, cut at the partition's end.
std::vector<uint64_t> RegionBytes(const BlockRuns& runs, uint64_t blockBytes, uint64_t size) {
    std::vector<uint64_t> bytes((size + RestoreTarget::kRegionBytes - 1) /
                                RestoreTarget::kRegionBytes);
    for (const BlockRuns::Run& run : runs.Runs()) {
        uint64_t at = run.firstBlock * blockBytes;
        const uint64_t end = std::min(size, (run.firstBlock + run.count) * blockBytes);
        while (at < end) {
            const uint64_t r = at / RestoreTarget::kRegionBytes;
            const uint64_t n = std::min(end, (r + 1) * RestoreTarget::kRegionBytes) - at;
            bytes[r] += n;
            at += n;
        }
    }
    return bytes;
}

// Puts bytes of a part's data stream where their blocks lie in the
// partition: a block past the partition's end (the last one may be cut by
// it) gives only the bytes inside it. Safe on several threads at once.
struct BlockPlacer {
    const BlockRuns& runs;
    uint64_t blockBytes, size, start;
    RestoreTarget& target;

    int operator()(uint64_t offset, const uint8_t* data, uint32_t n) const {
        for (uint64_t u = offset - start; n > 0;) {
            const BlockRuns::Run& run = runs.Holding(u / blockBytes);
            const uint64_t inRun = u - run.firstUsed * blockBytes;
            const auto take = uint32_t(std::min<uint64_t>(n, run.count * blockBytes - inRun));
            const uint64_t at = run.firstBlock * blockBytes + inRun;
            const auto inside = uint32_t(at < size ? std::min<uint64_t>(take, size - at) : 0);
            if (const int err = inside == 0 ? kwv::kStoreOk : target.WriteAt(at, data, inside);
                err != kwv::kStoreOk) {
                return err;
            }
            u += take;
            data += take;
            n -= take;
        }
        return kwv::kStoreOk;
    }
};

} // namespace

int32_t PartStore::RestorePart(uint32_t index, const char* path) {
    if (path == nullptr || *path == 0) {
        return kwv::kStoreBadArgument;
    }
    const int32_t error = Shield([&] { return RestoreSelected(index, path); });
    CloseStream();
    if (error != kwv::kStoreOk && error != kwv::kStoreCancelled) {
        kwv::StoreLog("%s: part %u not restored to %s: error %d", path_.c_str(), index, path,
                      int(error));
    }
    return error;
}

int32_t PartStore::RestoreSelected(uint32_t index, const char* path) {
    int32_t error = SelectPart(index); // read mode only
    if (error != kwv::kStoreOk) {
        return error;
    }
    const uint64_t blockBytes = uint64_t(GetSectorsPerBlock()) * GetBytesPerSector();
    const uint64_t size = uint64_t(GetTotalSectors()) * GetBytesPerSector();
    BlockRuns runs;
    if (blockBytes == 0) {
        return kwv::kStoreInvalid;
    }
    if ((error = ReadBlockRuns(*this, runs)) != kwv::kStoreOk) {
        return error;
    }
    uint64_t length = 0;
    if ((error = OpenUdata(&length)) != kwv::kStoreOk) {
        return error == kwv::kStoreNoSuchStream ? int32_t(kwv::kStoreInvalid) : error;
    }
    if (length != runs.Used() * blockBytes) {
        return kwv::kStoreInvalid;
    }
    const bool callerOnly = kwv::volfiles::ServedByProvider(path);
    RestoreTarget target(path, callerOnly);
    if ((error = target.Create(size, RegionBytes(runs, blockBytes, size))) != kwv::kStoreOk) {
        return error;
    }
    const uint64_t start = reader_->Start();
    const BlockPlacer place{runs, blockBytes, size, start, target};
    if ((error = container_->DeliverSpace(start, start + length, place, callerOnly)) !=
        kwv::kStoreOk) {
        return error;
    }
    return target.Keep();
}

} // namespace kw::partstore
