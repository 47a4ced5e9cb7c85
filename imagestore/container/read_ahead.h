// Chunks opened ahead of a sequential reader. The caller's thread reads the
// next chunks' stored bytes into free slots and queues them; workers rebuild,
// check, unscramble and decode them; the reader takes them in chunk order.
// The window of slots is fixed, so memory does not grow with the set.
#pragma once

#include "imagestore/container/chunk_unseal.h"
#include "imagestore/container/codec_adapter.h"
#include "imagestore/container/worker_pool.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace kwv {

// A chunk buffer and the decoders that deliver its data.
struct ChunkSlot {
    std::vector<uint8_t> bytes;
    DecoderPtr stored, set;
};

// A slot with a buffer of `bufferSize` bytes and the decoders for stored
// chunks and for those of `codec` (payload room `room`); null without memory.
std::unique_ptr<ChunkSlot> MakeChunkSlot(size_t bufferSize, uint32_t codec, uint32_t room);

// Whether a reader waiting for a queued chunk that no worker started yet
// opens it itself (the default) or waits for a worker to take it: tests that
// count the work done on each thread set false, so that the count does not
// hang on how soon the workers are scheduled.
void SetReaderOpensQueuedChunks(bool opens);
bool ReaderOpensQueuedChunks();

// Owns the slots, the chunks queued in them and the worker pool.
class ReadAhead {
public:
    // `codec` and `room` make each slot's decoders, `bufferSize` its buffer.
    ReadAhead(uint32_t threads, uint32_t window, const SealKeys& keys, uint32_t codec,
              uint32_t room, size_t bufferSize);
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Slots from now on: more are made as needed; with none queued, those
    // beyond it are freed.
    void SetWindow(uint32_t window);
    bool Holds(uint32_t number) const;
    bool Empty() const { return queue_.empty(); }
    size_t Queued() const { return queue_.size(); }
    // The chunk to queue next when the reader is at `current`.
    uint32_t NextToQueue(uint32_t current) const;
    // A slot to read the next chunk into; null when the window is full or no
    // memory is left for one.
    ChunkSlot* FreeSlot();
    // Hands the chunk read into `slot` to the workers; with `check`, it is
    // only checked, its data not kept (UnsealChunk).
    void Queue(ChunkSlot* slot, uint32_t number, const RawChunk& raw, bool check = false);
    // Hands the chunk to the workers, whose opener reads its `stored` bytes
    // at `offset` of `file` into `slot` (with error correction when `ecc`).
    void QueueRead(ChunkSlot* slot, uint32_t number, std::shared_ptr<VolumeFile> file,
                   uint64_t offset, uint32_t stored, bool ecc, bool check = false);
    // Waits for the first queued chunk (opening it on this thread when no
    // worker started it, unless SetReaderOpensQueuedChunks(false)) and returns its slot, its number
    // and how opening it went; the slot stays the reader's until Release.
    ChunkSlot* Front(uint32_t* number, Unsealed* out);
    // Whether the first queued chunk is opened, without waiting for it.
    bool FrontDone() const;
    void Release();
    // Forgets every queued chunk, after waiting for those being worked on;
    // those not started are not opened.
    void Drop();
    // The workers, which also open the chunks a reader planned (ReadPlan).
    WorkerPool& Pool() { return pool_; }

private:
    // A queued chunk: opened by whoever claims it first, a worker or (when
    // no worker started it yet) the reader, which then need not wait.
    struct Pending {
        ChunkSlot* slot;
        uint32_t number;
        RawChunk raw;
        Unsealed result;
        bool started = false;
        bool done = false;
        // Set: the opener reads the stored bytes first.
        std::shared_ptr<VolumeFile> file;
        uint64_t offset = 0;
        uint32_t stored = 0;
        bool ecc = false;
        bool check = false;
    };
    using PendingPtr = std::shared_ptr<Pending>;
    // Opens the chunk of `p` when nobody claimed it yet.
    void Open(Pending* p);
    void Submit(std::shared_ptr<Pending> p);
    void WaitFront();
    void PopFront();

    SealKeys keys_;
    uint32_t codec_, room_;
    size_t bufferSize_;
    uint32_t window_;
    std::vector<std::unique_ptr<ChunkSlot>> slots_;
    std::vector<ChunkSlot*> free_;
    std::deque<PendingPtr> queue_; // in chunk order
    mutable std::mutex mutex_;
    std::condition_variable finished_;
    WorkerPool pool_; // last: its threads stop before the slots go
};

} // namespace kwv
