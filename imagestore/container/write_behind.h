// Segments of a set being written, compressed and sealed on worker threads
// while the caller writes on. The stream space is cut into segments of a
// fixed size; each segment is encoded from a fresh chunk by the chunk
// encoders' own rules, so its chunks depend on its bytes alone, whichever
// thread encodes it. Workers seal what does not depend on a chunk's number;
// the caller's thread numbers and stores the chunks in order, so files and
// callbacks are only ever touched there.
//
// Memory is one budget of bytes shared by the segments' inputs and the
// sealed chunks waiting to be stored, so that it stays the same whatever the
// partition's size. Both are held in buffers of one size (a chunk's), taken
// from one pool: a segment's input is gathered into buffers one after the
// other, and the buffers its encoding has passed go back to the pool as each
// chunk is sealed, for the caller to gather into or a worker to seal a chunk
// in, without a page fault. The oldest segment's chunks are stored as soon
// as they are sealed, and the oldest segment may take buffers past the
// budget, so that nothing waiting behind it ever stops it; the others wait
// for buffers. Segments with input number one per worker and one more.
#pragma once

#include "imagestore/container/chunk_record.h"
#include "imagestore/container/chunk_unseal.h"
#include "imagestore/container/codec_adapter.h"
#include "imagestore/container/page_bytes.h"
#include "imagestore/container/worker_pool.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace kwv {

// The bytes of one segment of a set whose chunks have `room` bytes of
// payload: a whole number of chunks' room, at least two, about 4 MB unless
// set otherwise. The setting, in chunks' room, is for tests and benchmarks
// (0 goes back to the default).
uint64_t SegmentBytes(uint32_t room);
void SetSegmentChunksForTests(uint32_t chunks);
// The bytes the inputs and the sealed chunks of a set being written may hold
// together, for tests and benchmarks (0: the default, kWriteBudget).
void SetWriteBudgetForTests(size_t bytes);
constexpr size_t kWriteBudget = 40u << 20;
// A setting that leaves one stream of chunks, cut only where the caller asks.
constexpr uint32_t kOneStreamSegmentChunks = 1u << 30;
// The first segment of a session is short (two chunks' room, or the whole
// segment when that is smaller): the caller's thread encodes it itself while
// the workers have nothing to do yet.
uint64_t FirstSegmentBytes(uint32_t room);

using PoolBuffer = std::unique_ptr<PageBytes>;

// A chunk a worker filled and sealed, waiting for its number. Its buffer is
// one of the pool; the chunks of a segment kept open are in vectors instead,
// since the last of them becomes the buffer the caller's thread fills on.
struct SealedChunk {
    PoolBuffer pages;
    std::vector<uint8_t> owned;
    uint8_t* bytes = nullptr; // the one of the two in use
    ChunkRecord record;
    bool stamped = false; // numbered (a store of it may have failed since)
};

// The encoders a worker fills a segment's chunks with.
struct SegmentEncoders {
    EncoderPtr stored, set;
};

// One segment: where it starts, its input while it is gathered and encoded,
// and its sealed chunks until they are stored. A segment handed off to be
// kept open leaves its last chunk unsealed, with the encoders that fill it,
// for the caller's thread to go on with. While a worker encodes it, its
// chunks, `sealed` and `done` change under the write's lock only.
struct WriteSegment {
    std::vector<PoolBuffer> input; // buffers before the encoding's place are gone
    size_t filled = 0;
    uint64_t start = 0; // stream offset of its first byte
    std::vector<std::unique_ptr<SealedChunk>> chunks;
    size_t sealed = 0; // chunks sealed, ready to be stored
    size_t next = 0;   // the first chunk not yet stored (the caller's)
    int status = kStoreOk;
    bool done = false; // encoded
    bool keepOpen = false;
    std::unique_ptr<SegmentEncoders> open; // of the open last chunk
};

// Owns the segments, their inputs, the chunk buffers and the worker pool.
class WriteBehind {
public:
    // `codec` and `room` make the encoders, `bufferSize` the chunk buffers,
    // `segmentBytes` the inputs.
    WriteBehind(uint32_t threads, const SealKeys& keys, uint32_t codec, uint32_t room,
                size_t bufferSize, size_t segmentBytes);
    ~WriteBehind();
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;

    // Bytes gathered for the segment being written.
    size_t Filled() const { return current_ ? current_->filled : 0; }
    // Returns with room to gather bytes (a segment being gathered, or a
    // segment and an input free within the budget), or, when there is none,
    // once the oldest segment has sealed chunks to store or is encoded;
    // *oldest is then that segment (else null). kStoreNoMemory when nothing
    // is queued and no room can be made.
    int AwaitRoom(WriteSegment** oldest);
    // Gathers up to the end of the segment or of its last buffer (a null
    // source gives zeros); the bytes taken. Needs room (AwaitRoom with no
    // oldest).
    size_t Gather(const uint8_t* data, size_t length);
    // Hands the gathered segment, which starts at stream offset `start`, to
    // the workers; with `keepOpen` its last chunk stays open.
    void HandOff(uint64_t start, bool keepOpen = false);
    // Drops the bytes gathered for the segment being written.
    void Forget();
    bool Queued();
    const SealKeys& Keys() const { return keys_; }
    // The oldest segment handed off when it has sealed chunks not yet stored
    // or is encoded (with `wait`, once it is encoded); null otherwise.
    WriteSegment* Front(bool wait);
    // Chunk `s->next` of the oldest segment once it is sealed, else null;
    // *done tells whether the segment is encoded (its chunks all sealed).
    SealedChunk* NextSealed(WriteSegment* s, bool* done);
    // Chunk `s->next` is stored: its buffer is freed or kept for another,
    // and `s->next` moves on.
    void Stored(WriteSegment* s);
    // Frees the oldest segment and its chunks once they are stored.
    void PopFront();

private:
    using Encoders = SegmentEncoders;
    bool TakeSegmentLocked();
    int AddInputLocked(std::unique_lock<std::mutex>& lock, bool* added);
    PoolBuffer MakeBuffer();
    void GiveBackLocked(SealedChunk& c);
    void GiveBackLocked(PoolBuffer b);
    void Encode(WriteSegment* s);
    void EncodeWith(WriteSegment* s, const Encoders& e);
    std::unique_ptr<Encoders> TakeEncoders();
    SealedChunk* TakeChunk(WriteSegment* s);
    void ChunkSealed(WriteSegment* s, size_t passed, size_t* given);
    bool OldestUnfinished(const WriteSegment* s) const;
    void Finished(WriteSegment* s, std::unique_ptr<Encoders> e);

    SealKeys keys_;
    uint32_t codec_, room_;
    size_t bufferSize_, segmentBytes_;
    size_t inputLimit_, segmentLimit_;
    size_t poolBytes_;    // one buffer: a chunk's, in whole pages
    size_t poolLimit_;    // buffers within the budget
    size_t inputBuffers_; // buffers of a whole segment's input

    std::mutex mutex_;
    std::condition_variable changed_; // a segment finished, or chunks came back
    std::vector<std::unique_ptr<WriteSegment>> segments_;
    std::vector<WriteSegment*> freeSegments_;
    size_t inputsInUse_ = 0;        // segments holding input
    std::vector<PoolBuffer> spare_; // buffers of the pool not in use
    size_t made_ = 0;               // buffers that exist (the vectors of chunks kept open too)
    std::vector<std::unique_ptr<Encoders>> spareEncoders_;
    WriteSegment* current_ = nullptr;
    std::deque<WriteSegment*> queue_; // in stream order
    WorkerPool pool_;                 // last: its threads stop before the rest goes
};

} // namespace kwv
