// The chunks a reader said it reads next (PartStoreHintReads), opened on the
// workers before it asks for them. The caller's thread walks the stretches
// given, in their order, to the chunks that hold them (StoreContainer does:
// it reads their records, never decodes to find them), reads each chunk's
// stored bytes into a free slot and queues it here; a worker (or the reader,
// when it reaches a chunk no worker started) checks, unscrambles and decodes
// it whole into cache pages. The window ahead of the reader is bounded by the
// chunks in flight (one slot per thread) and by the decoded bytes not yet
// taken, so memory does not grow with the plan. A chunk once queued is always
// opened: one a new plan or the reader leaves behind goes to the cache when
// it is done, so that no chunk is read or decoded twice because of a hint.
#pragma once

#include "imagestore/container/chunk_cache.h"
#include "imagestore/container/chunk_unseal.h"
#include "imagestore/container/read_ahead.h"
#include "imagestore/container/volume_files.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kwv {

// What one planned chunk is: its number, the stream bytes
// [from, from + dataLength) it holds, the pages of them (CachedChunk pages) to
// decode and keep, and the block map an earlier opening found (null: none),
// with which only the blocks of those pages are decoded. With a `file`, the
// one who opens the chunk reads its `stored` bytes at `offset` of it (with
// error correction when `ecc`); without, they were read when it was queued.
struct PlannedChunk {
    uint32_t number = 0;
    uint64_t from = 0;
    uint32_t dataLength = 0;
    std::vector<bool> pages;
    KnownBlocks known;
    std::shared_ptr<VolumeFile> file;
    uint64_t offset = 0;
    uint32_t stored = 0;
    bool ecc = false;

    // The bytes the pages to keep take.
    uint64_t KeptBytes() const {
        return uint64_t(std::count(pages.begin(), pages.end(), true)) * CachedChunk::kPageBytes;
    }
};

// Owns the stretches still to walk, the planned chunks of the window and the
// slots they are opened in; jobs run on a worker pool it does not own.
class ReadPlan {
public:
    // How opening one planned chunk went: the checks in the order a chunk
    // loaded on the caller's thread meets them, and its whole data when all
    // of them passed; `generation` is the write generation before its bytes
    // were read.
    struct Opened {
        Unsealed status;
        CachedChunkPtr chunk;
        ChunkBlockMapPtr map;
        uint64_t generation = 0;
    };

    // `slots` chunks at most in flight, `bytesAhead` decoded bytes at most
    // planned and not yet taken (one chunk always); `codec`, `room` and
    // `bufferSize` make each slot as the read-ahead's.
    ReadPlan(uint32_t slots, uint64_t bytesAhead, const SealKeys& keys, uint32_t codec,
             uint32_t room, size_t bufferSize);
    // Waits for the chunks being opened; those no one started are not opened.
    ~ReadPlan();
    ReadPlan(const ReadPlan&) = delete;
    ReadPlan& operator=(const ReadPlan&) = delete;

    // Replaces what is left of the plan by stretches [first, second) of the
    // stream space, to be read in this order: planned chunks these still
    // cover stay in the window, the others leave it (see Finished). Throws
    // std::bad_alloc (the plan is then empty).
    void Replace(std::vector<std::pair<uint64_t, uint64_t>> stretches);
    // The next stream offset whose chunk is to be planned; false at the end.
    bool Next(uint64_t* offset) const;
    // The chunk planned (or passed by) holds the next offset and ends at `end`.
    void Pass(uint64_t end);
    // The chunk holding the next offset cannot be found without decoding: the
    // rest of its stretch is read as before.
    void SkipStretch();
    // Whether chunk `number` was planned since the last Replace.
    bool Seen(uint32_t number) const { return seen_.count(number) != 0; }
    // Clears in `pages` (of chunk `number`) those that a held opening of it
    // keeps; whether any are left, which another opening of it would add.
    bool AddsPages(uint32_t number, std::vector<bool>* pages) const;
    // Whether chunk `number` is in the window, or left it and is not yet
    // handed out (Finished forgets those it hands out).
    bool Holds(uint32_t number) const;
    // Every stretch was walked and every chunk queued was handed out.
    bool Idle() const;
    // The pages (CachedChunk pages) of the chunk holding stream bytes
    // [from, from + dataLength) that the stretches still to walk cover.
    std::vector<bool> WantedPages(uint64_t from, uint32_t dataLength) const;
    // Whether a chunk of `bytes` decoded bytes kept fits the window.
    bool HasRoom(uint64_t bytes) const;
    // A slot for the stored bytes of a chunk read when it is queued; null
    // when every slot is in use or no memory is left for one. (A chunk whose
    // stored bytes its opener reads takes a slot when it is opened.)
    ChunkSlot* FreeSlot();
    // Hands `chunk` to `pool`: its stored bytes in `slot` as `raw` says, or
    // (no slot) to be read by its opener into a slot it takes then. Without
    // memory the slot is free again, and the chunk is read as before.
    void Queue(ChunkSlot* slot, PlannedChunk chunk, const RawChunk& raw, uint64_t generation,
               WorkerPool& pool);
    // The chunks opened since the last call, in plan order, each once: those
    // of the window, and those that left it (which are then forgotten).
    std::vector<Opened> Finished();
    // Takes planned chunk `number` out of the window (or out of those that
    // left it); the ones planned before it leave the window (Finished hands
    // them out when done): waits for it when a worker opens it, opens it on
    // this thread when none started it (unless
    // SetReaderOpensQueuedChunks(false)). False when it is not held, so that
    // a chunk queued is read from its file once whatever the timing.
    bool Take(uint32_t number, Opened* out);
    // As Take, for a chunk a worker started opening; one no worker started
    // is forgotten (false): the reader opens it as any other.
    bool TakeStarted(uint32_t number, Opened* out);

private:
    struct Job;
    using JobPtr = std::shared_ptr<Job>;
    struct Shared;

    // Chunks queued at most, beyond the slots that open them.
    static constexpr size_t kMostQueued = 32;

    static void Open(const std::shared_ptr<Shared>& shared, Job* job);
    static ChunkSlot* TakeSlot(Shared& s, bool wait);
    bool Done(const Job& job) const;
    void Forget(const JobPtr& job);
    // Moves the window's jobs for which `leaves` holds to leaving_.
    template <typename Pred> void Leave(Pred leaves);
    // Waits for `job` (opening it here when allowed and no one started it).
    void Await(const JobPtr& job);

    std::shared_ptr<Shared> shared_; // what the jobs hold on to
    uint64_t bytesAhead_;
    // Stretches still to walk, from the one at `stretch_`.
    std::vector<std::pair<uint64_t, uint64_t>> stretches_;
    size_t stretch_ = 0;
    std::unordered_set<uint32_t> seen_;
    std::deque<JobPtr> window_; // in plan order
    uint64_t windowBytes_ = 0;
    std::vector<JobPtr> leaving_; // out of the window, opened or being opened
};

} // namespace kwv
