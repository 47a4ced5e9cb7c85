#include "imagestore/container/read_plan.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>

namespace kwv {

// A planned chunk: its slot (from when it is opened, unless its stored bytes
// were read when it was queued), how opening it went and who claimed it. The
// flags and the result are guarded by the shared mutex. Whoever opens it
// copies its data out of the slot's decoder into cache pages (which come
// from a pool any thread reuses, not from the opening thread's heap) and
// frees the slot.
struct ReadPlan::Job {
    ChunkSlot* slot = nullptr;
    PlannedChunk chunk;
    uint64_t bytes = 0; // of the pages kept
    RawChunk raw;
    Opened result;
    bool started = false;
    bool done = false;
    bool handedOut = false;
};

// What outlives the plan while a worker still opens one of its chunks: the
// slots, the free ones and what the jobs are opened with.
struct ReadPlan::Shared {
    SealKeys keys;
    uint32_t codec = 0, room = 0;
    size_t bufferSize = 0;
    uint32_t maxSlots = 0;
    std::vector<std::unique_ptr<ChunkSlot>> slots;
    std::vector<ChunkSlot*> free;
    uint32_t making = 0; // slots being made
    std::mutex mutex;
    std::condition_variable finished; // a job is done, a slot is free again
};

// A free slot, or a new one while fewer than the most are made; else, when
// `wait`, the next one freed. Null when none is to be had: without `wait`,
// or without memory for a new one.
ChunkSlot* ReadPlan::TakeSlot(Shared& s, bool wait) {
    std::unique_lock<std::mutex> lock(s.mutex);
    for (;;) {
        if (!s.free.empty()) {
            ChunkSlot* slot = s.free.back();
            s.free.pop_back();
            return slot;
        }
        if (s.slots.size() + s.making < s.maxSlots) {
            ++s.making;
            lock.unlock();
            std::unique_ptr<ChunkSlot> made = MakeChunkSlot(s.bufferSize, s.codec, s.room);
            lock.lock();
            --s.making;
            if (!made) {
                s.finished.notify_all(); // a waiter may make one after all
                return nullptr;          // open on without this slot
            }
            s.slots.push_back(std::move(made)); // reserved: cannot throw
            return s.slots.back().get();
        }
        if (!wait) {
            return nullptr;
        }
        s.finished.wait(lock); // one in use, or being made, is freed soon
    }
}

ReadPlan::ReadPlan(uint32_t slots, uint64_t bytesAhead, const SealKeys& keys, uint32_t codec,
                   uint32_t room, size_t bufferSize)
    : shared_(std::make_shared<Shared>()), bytesAhead_(bytesAhead) {
    shared_->keys = keys;
    shared_->codec = codec;
    shared_->room = room;
    shared_->bufferSize = bufferSize;
    shared_->maxSlots = std::max<uint32_t>(slots, 1);
    shared_->slots.reserve(shared_->maxSlots);
    shared_->free.reserve(shared_->maxSlots);
}

ReadPlan::~ReadPlan() {
    for (const JobPtr& job : window_) {
        Forget(job);
    }
    for (const JobPtr& job : leaving_) {
        Forget(job);
    }
}

void ReadPlan::Replace(std::vector<std::pair<uint64_t, uint64_t>> stretches) {
    stretches_.clear();
    stretch_ = 0;
    seen_.clear();
    try {
        Leave([&stretches](const Job& job) {
            return std::none_of(stretches.begin(), stretches.end(), [&job](const auto& s) {
                return s.first < job.chunk.from + job.chunk.dataLength && job.chunk.from < s.second;
            });
        });
    } catch (const std::exception&) {
        for (const JobPtr& job : window_) {
            Forget(job);
        }
        window_.clear();
        windowBytes_ = 0;
        seen_.clear();
        throw;
    }
    stretches_ = std::move(stretches);
}

// Throws std::bad_alloc before anything moved.
template <typename Pred> void ReadPlan::Leave(Pred leaves) {
    leaving_.reserve(leaving_.size() + window_.size());
    // Moving a job cannot throw; the partition works in place without memory.
    const auto out = std::stable_partition(window_.begin(), window_.end(),
                                           [&leaves](const JobPtr& j) { return !leaves(*j); });
    for (auto it = out; it != window_.end(); ++it) {
        windowBytes_ -= (*it)->bytes;
        leaving_.push_back(std::move(*it)); // reserved: cannot throw
    }
    window_.erase(out, window_.end());
}

bool ReadPlan::Next(uint64_t* offset) const {
    if (stretch_ >= stretches_.size()) {
        return false;
    }
    *offset = stretches_[stretch_].first;
    return true;
}

void ReadPlan::Pass(uint64_t end) {
    auto& [from, to] = stretches_[stretch_];
    from = std::max(from, end);
    if (from >= to) {
        ++stretch_;
    }
}

void ReadPlan::SkipStretch() {
    ++stretch_;
}

bool ReadPlan::Idle() const {
    return stretch_ >= stretches_.size() && window_.empty() && leaving_.empty();
}

bool ReadPlan::Holds(uint32_t number) const {
    const auto is = [number](const JobPtr& j) { return j->chunk.number == number; };
    return std::any_of(window_.begin(), window_.end(), is) ||
           std::any_of(leaving_.begin(), leaving_.end(), is);
}

bool ReadPlan::AddsPages(uint32_t number, std::vector<bool>* pages) const {
    const auto clear = [number, pages](const JobPtr& j) {
        if (j->chunk.number != number) {
            return;
        }
        const std::vector<bool>& held = j->chunk.pages;
        for (size_t i = 0; i < pages->size(); ++i) {
            (*pages)[i] = (*pages)[i] && !(i < held.size() && held[i]);
        }
    };
    std::for_each(window_.begin(), window_.end(), clear);
    std::for_each(leaving_.begin(), leaving_.end(), clear);
    return std::find(pages->begin(), pages->end(), true) != pages->end();
}

std::vector<bool> ReadPlan::WantedPages(uint64_t from, uint32_t dataLength) const {
    const uint64_t page = CachedChunk::kPageBytes;
    std::vector<bool> wanted((dataLength + page - 1) / page, false);
    const uint64_t end = from + dataLength;
    for (size_t i = stretch_; i < stretches_.size(); ++i) {
        const uint64_t a = std::max(stretches_[i].first, from);
        const uint64_t b = std::min(stretches_[i].second, end);
        for (uint64_t p = a < b ? (a - from) / page : 0; a < b && p <= (b - 1 - from) / page; ++p) {
            wanted[p] = true;
        }
    }
    return wanted;
}

bool ReadPlan::HasRoom(uint64_t bytes) const {
    return window_.empty() || (windowBytes_ + bytes <= bytesAhead_ && window_.size() < kMostQueued);
}

ChunkSlot* ReadPlan::FreeSlot() {
    return TakeSlot(*shared_, false);
}

void ReadPlan::Queue(ChunkSlot* slot, PlannedChunk chunk, const RawChunk& raw, uint64_t generation,
                     WorkerPool& pool) {
    JobPtr job;
    try {
        job = std::make_shared<Job>();
        job->slot = slot;
        job->bytes = chunk.KeptBytes();
        job->chunk = std::move(chunk);
        job->raw = raw;
        job->result.generation = generation;
        seen_.insert(job->chunk.number);
        window_.push_back(job);
    } catch (const std::exception&) {
        if (job && !window_.empty() && window_.back() == job) {
            window_.pop_back();
        }
        if (slot != nullptr) {
            std::lock_guard<std::mutex> lock(shared_->mutex);
            shared_->free.push_back(slot); // reserved: cannot throw
            shared_->finished.notify_all();
        }
        return;
    }
    windowBytes_ += job->bytes;
    std::shared_ptr<Shared> shared = shared_;
    pool.Submit([shared, job] { Open(shared, job.get()); });
}

// Opens the chunk of `job` unless someone claimed it already: its data goes
// into cache pages when every check passed, and its slot is free again.
void ReadPlan::Open(const std::shared_ptr<Shared>& shared, Job* job) {
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        if (job->started) {
            return;
        }
        job->started = true;
    }
    ChunkSlot* slot = job->slot != nullptr ? job->slot : TakeSlot(*shared, true);
    if (slot == nullptr) { // no memory: the reader opens it as any other
        std::lock_guard<std::mutex> lock(shared->mutex);
        job->result.status.readStatus = kStoreNoMemory;
        job->done = true;
        shared->finished.notify_all();
        return;
    }
    PlannedChunk& c = job->chunk;
    if (c.file) {
        job->raw = ReadStoredChunk(*c.file, c.offset, c.stored, c.ecc, slot->bytes.data());
        c.file.reset();
    }
    Unsealed u = UnsealChunk(shared->keys, job->raw, c.number, slot->bytes.data(),
                             slot->stored.get(), slot->set.get(), c.known.map ? &c.known : nullptr);
    Opened& result = job->result;
    if (u.readStatus == kStoreOk && u.recordOk && u.tailStatus == kStoreOk && u.decoder) {
        result.chunk = CachedChunk::Decode(u.record, u.decoder, nullptr, &c.pages);
        result.map = u.decoder->BlockMap();
    }
    u.decoder = nullptr; // the slot's, reused from now on
    std::lock_guard<std::mutex> lock(shared->mutex);
    result.status = u;
    job->done = true;
    shared->free.push_back(slot); // reserved: cannot throw
    shared->finished.notify_all();
}

std::vector<ReadPlan::Opened> ReadPlan::Finished() {
    std::vector<Opened> out;
    for (const JobPtr& job : window_) {
        if (!job->handedOut && Done(*job)) {
            out.push_back(job->result);
            job->handedOut = true;
        }
    }
    for (auto it = leaving_.begin(); it != leaving_.end();) {
        if ((*it)->handedOut || Done(**it)) {
            if (!(*it)->handedOut) {
                out.push_back((*it)->result);
            }
            it = leaving_.erase(it);
        } else {
            ++it;
        }
    }
    return out;
}

bool ReadPlan::Done(const Job& job) const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return job.done;
}

// A job no one started is not opened and frees its slot; one being opened
// frees it when it is done.
void ReadPlan::Forget(const JobPtr& job) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (!job->started) {
        job->started = job->done = true;
        if (job->slot != nullptr) {
            shared_->free.push_back(job->slot); // reserved: cannot throw
            shared_->finished.notify_all();
        }
    }
}

bool ReadPlan::Take(uint32_t number, Opened* out) {
    const auto is = [number](const JobPtr& j) { return j->chunk.number == number; };
    const auto it = std::find_if(window_.begin(), window_.end(), is);
    if (it == window_.end()) {
        const auto left = std::find_if(leaving_.begin(), leaving_.end(), is);
        if (left == leaving_.end() || (*left)->handedOut) {
            return false;
        }
        const JobPtr job = *left;
        leaving_.erase(left);
        Await(job);
        *out = job->result;
        return true;
    }
    const JobPtr job = *it;
    const size_t before = size_t(it - window_.begin());
    try {
        leaving_.reserve(leaving_.size() + before);
        for (size_t i = 0; i < before; ++i) {
            leaving_.push_back(window_[i]); // reserved: cannot throw
        }
    } catch (const std::exception&) {
        for (size_t i = 0; i < before; ++i) {
            Forget(window_[i]); // no memory to keep track of them
        }
    }
    for (size_t i = 0; i <= before; ++i) {
        windowBytes_ -= window_.front()->bytes;
        window_.pop_front();
    }
    Await(job);
    *out = job->result;
    return true;
}

bool ReadPlan::TakeStarted(uint32_t number, Opened* out) {
    const auto is = [number](const JobPtr& j) { return j->chunk.number == number; };
    JobPtr job;
    if (const auto it = std::find_if(window_.begin(), window_.end(), is); it != window_.end()) {
        job = *it;
        windowBytes_ -= job->bytes;
        window_.erase(it);
    } else if (const auto left = std::find_if(leaving_.begin(), leaving_.end(), is);
               left != leaving_.end() && !(*left)->handedOut) {
        job = *left;
        leaving_.erase(left);
    } else {
        return false;
    }
    std::unique_lock<std::mutex> lock(shared_->mutex);
    if (!job->started && ReaderOpensQueuedChunks()) {
        job->started = job->done = true;
        if (job->slot != nullptr) {
            shared_->free.push_back(job->slot); // reserved: cannot throw
            shared_->finished.notify_all();
        }
        return false;
    }
    shared_->finished.wait(lock, [&job] { return job->done; });
    *out = job->result;
    return true;
}

void ReadPlan::Await(const JobPtr& job) {
    if (ReaderOpensQueuedChunks()) {
        Open(shared_, job.get());
    }
    std::unique_lock<std::mutex> lock(shared_->mutex);
    shared_->finished.wait(lock, [&job] { return job->done; });
}

} // namespace kwv
