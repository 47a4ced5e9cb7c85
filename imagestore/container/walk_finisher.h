// Chunks the reader left before their blocks were walked to the end: a chunk
// opened on the reader's thread for a read is walked only as far as the read
// asks (ChunkDecoder::BeginLazy), and a worker walks the rest once the reader
// goes elsewhere, so that the chunk's block map is known and what the cache
// keeps of it is decoded off the reader's thread. The reader swaps its chunk
// buffer and decoders for those of a free slot and hands the chunk over; it
// takes the outcomes back on its own thread (the block maps are its own).
//
// Owns a few slots (a chunk buffer and its decoders each) and the chunks
// handed over until the reader takes them; jobs run on a worker pool it does
// not own. On destruction it waits for the walks under way; those no worker
// started are dropped.
#pragma once

#include "imagestore/container/chunk_cache.h"
#include "imagestore/container/read_ahead.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace kwv {

class WalkFinisher {
public:
    // A chunk handed over: its record, whether the cache is to keep it (and
    // whole, or without the pages the reads `taken`), as a chunk read on past
    // (`ahead`), and the write generation its bytes were read at.
    struct Left {
        ChunkRecord record;
        bool keep = false;
        bool whole = false;
        bool ahead = false;
        TakenSectors taken;
        uint64_t generation = 0;
    };
    // How the walk ended: sound or not, the block map it found (null for a
    // chunk of one block), and the chunk decoded for the cache when it is to
    // keep it (null without memory).
    struct Done {
        Left left;
        bool sound = false;
        ChunkBlockMapPtr map;
        CachedChunkPtr chunk;
    };

    WalkFinisher(uint32_t slots, uint32_t codec, uint32_t room, size_t bufferSize);
    ~WalkFinisher();
    WalkFinisher(const WalkFinisher&) = delete;
    WalkFinisher& operator=(const WalkFinisher&) = delete;

    // A slot to swap the reader's chunk buffer and decoders into, after the
    // oldest walk ends when every slot is in use; null when no memory is
    // left for one.
    ChunkSlot* FreeSlot();
    // Hands over the chunk in `slot`, its walking decoder being slot->set.
    // Without memory to queue it, it is walked on this thread.
    void Hand(ChunkSlot* slot, Left left, WorkerPool& pool);
    // Whether chunk `number` was handed over and not yet taken back.
    bool Holds(uint32_t number) const;
    // Waits for chunk `number` (walking it here when no worker started it,
    // unless SetReaderOpensQueuedChunks(false)); false when it is not held.
    bool Take(uint32_t number, Done* out);
    // The chunks whose walk ended, each once; their slots are free again.
    std::vector<Done> Finished();

private:
    struct Job {
        ChunkSlot* slot = nullptr;
        Done done;
        bool started = false;
        bool finished = false;
    };
    using JobPtr = std::shared_ptr<Job>;
    // What the jobs hold on to, so that one run late finds its chunk dropped.
    struct Shared {
        std::mutex mutex;
        std::condition_variable ended;
    };

    // Walks the chunk of `job` when nobody claimed it yet.
    static void Run(Shared& shared, Job& job);
    ChunkSlot* Wait(const JobPtr& job);
    void Free(const JobPtr& job);

    uint32_t most_;
    uint32_t codec_, room_;
    size_t bufferSize_;
    std::vector<std::unique_ptr<ChunkSlot>> slots_;
    std::vector<ChunkSlot*> free_;
    std::vector<JobPtr> jobs_; // handed over, in order
    std::shared_ptr<Shared> shared_;
};

} // namespace kwv
