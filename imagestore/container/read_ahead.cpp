/*
 * Keeps a bounded window of chunk slots ahead of a sequential reader. FreeSlot hands out a
 * recycled slot or makes a new one while the window allows. Queue and QueueRead wrap the slot in a
 * shared Pending entry, append it to the ordered queue and give the pool a job. Whichever claims
 * the entry first under the mutex, a worker or the reader, reads and unseals it. Front waits for
 * the first entry without removing it, and Release frees its slot for reuse.
 */
#include "imagestore/container/read_ahead.h"

#include "imagestore/container/volume_files.h"

#include <atomic>
#include <exception>

namespace kwv {

namespace {

// Defaults to true: a waiting reader opens a queued chunk that no worker has started.
std::atomic<bool> gReaderOpens{true};

} // namespace

void SetReaderOpensQueuedChunks(bool opens) {
    gReaderOpens.store(opens);
}

bool ReaderOpensQueuedChunks() {
    return gReaderOpens.load();
}

// The decoder for stored chunks is always made, and the one for `codec` only when it is not
// kCodecNone; a missing decoder or a thrown exception, such as from the resize, yields null.
std::unique_ptr<ChunkSlot> MakeChunkSlot(size_t bufferSize, uint32_t codec, uint32_t room) {
    try {
        auto slot = std::make_unique<ChunkSlot>();
        slot->bytes.resize(bufferSize);
        slot->stored = MakeChunkDecoder(kCodecNone, room);
        if (codec != kCodecNone) {
            slot->set = MakeChunkDecoder(codec, room);
        }
        if (!slot->stored || (codec != kCodecNone && !slot->set)) {
            return nullptr;
        }
        return slot;
    } catch (const std::exception&) {
        return nullptr;
    }
}

ReadAhead::ReadAhead(uint32_t threads, uint32_t window, const SealKeys& keys, uint32_t codec,
                     uint32_t room, size_t bufferSize)
    : keys_(keys), codec_(codec), room_(room), bufferSize_(bufferSize), window_(window),
      pool_(threads) {}

ReadAhead::~ReadAhead() {
    Drop();
}

void ReadAhead::SetWindow(uint32_t window) {
    window_ = window;
    // Shrinking waits until nothing is queued, since queued entries point into slots_; growing
    // needs nothing here, as FreeSlot makes slots on demand up to window_.
    if (!queue_.empty() || slots_.size() <= window_) {
        return;
    }
    slots_.resize(window_); // every slot is free: none is queued
    free_.clear();
    for (const std::unique_ptr<ChunkSlot>& s : slots_) {
        free_.push_back(s.get()); // reserved for more: cannot throw
    }
}

bool ReadAhead::Holds(uint32_t number) const {
    for (const PendingPtr& p : queue_) {
        if (p->number == number) {
            return true;
        }
    }
    return false;
}

uint32_t ReadAhead::NextToQueue(uint32_t current) const {
    // E.g. a queue holding 7 and 8 gives 9; an empty queue with the reader at 5 gives 6.
    return queue_.empty() ? current + 1 : queue_.back()->number + 1;
}

ChunkSlot* ReadAhead::FreeSlot() {
    if (!free_.empty()) {
        ChunkSlot* s = free_.back();
        free_.pop_back();
        return s;
    }
    if (slots_.size() >= window_) {
        return nullptr;
    }
    try {
        std::unique_ptr<ChunkSlot> s = MakeChunkSlot(bufferSize_, codec_, room_);
        if (!s) {
            return nullptr;
        }
        slots_.push_back(std::move(s));
        // Keeping free_'s capacity at least the slot count means later push_backs of returned
        // slots never reallocate, which the reserved, cannot-throw steps rely on.
        free_.reserve(slots_.size());
    } catch (const std::exception&) {
        return nullptr; // read on without this slot
    }
    return slots_.back().get();
}

void ReadAhead::Queue(ChunkSlot* slot, uint32_t number, const RawChunk& raw, bool check) {
    PendingPtr p;
    try {
        p = std::make_shared<Pending>(
            Pending{slot, number, raw, {}, false, false, nullptr, 0, 0, false, check});
    } catch (const std::exception&) {
        free_.push_back(slot); // reserved: cannot throw
        return;
    }
    Submit(std::move(p));
}

void ReadAhead::QueueRead(ChunkSlot* slot, uint32_t number, std::shared_ptr<VolumeFile> file,
                          uint64_t offset, uint32_t stored, bool ecc, bool check) {
    PendingPtr p;
    try {
        p = std::make_shared<Pending>(
            Pending{slot, number, {}, {}, false, false, nullptr, 0, 0, ecc, check});
    } catch (const std::exception&) {
        free_.push_back(slot); // reserved: cannot throw
        return;
    }
    p->file = std::move(file);
    p->offset = offset;
    p->stored = stored;
    Submit(std::move(p));
}

void ReadAhead::Submit(PendingPtr p) {
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(p);
    } catch (const std::exception&) {
        free_.push_back(p->slot); // reserved: cannot throw
        return;
    }
    // The job holds the chunk's entry, not its slot: the reader may have
    // opened it, taken it and reused the slot before the job runs.
    pool_.Submit([this, p] { Open(p.get()); });
}

void ReadAhead::Open(Pending* p) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // started is tested and set under the mutex, so only one of a worker and the reader opens
        // each entry; the other returns and waits on done.
        if (p->started) {
            return;
        }
        p->started = true;
    }
    if (p->file) {
        p->raw = ReadStoredChunk(*p->file, p->offset, p->stored, p->ecc, p->slot->bytes.data());
        p->file.reset();
    }
    // Runs without the lock, so several workers can open their chunks at once.
    Unsealed u = UnsealChunk(keys_, p->raw, p->number, p->slot->bytes.data(), p->slot->stored.get(),
                             p->slot->set.get(), nullptr, p->check);
    std::lock_guard<std::mutex> lock(mutex_);
    p->result = u;
    p->done = true;
    finished_.notify_all();
}

void ReadAhead::WaitFront() {
    // With no worker threads nobody else would open the entry, so the reader opens it even when
    // the flag is false.
    if (ReaderOpensQueuedChunks() || pool_.Size() == 0) {
        Open(queue_.front().get());
    }
    std::unique_lock<std::mutex> lock(mutex_);
    finished_.wait(lock, [this] { return queue_.front()->done; });
}

void ReadAhead::PopFront() {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        Pending& p = *queue_.front();
        // An entry never started is marked done, so a worker job that runs later returns at the
        // started test and never writes into the slot being freed.
        if (!p.started) {
            p.started = true; // thrown away unopened
            p.done = true;
        }
        finished_.wait(lock, [&p] { return p.done; });
    }
    free_.push_back(queue_.front()->slot);
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.pop_front();
}

// The queue must not be empty, as front() is used without a check.
ChunkSlot* ReadAhead::Front(uint32_t* number, Unsealed* out) {
    WaitFront();
    *number = queue_.front()->number;
    *out = queue_.front()->result;
    return queue_.front()->slot;
}

bool ReadAhead::FrontDone() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !queue_.empty() && queue_.front()->done;
}

void ReadAhead::Release() {
    PopFront();
}

void ReadAhead::Drop() {
    while (!queue_.empty()) {
        PopFront();
    }
}

} // namespace kwv
