#include "imagestore/container/read_plan.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>

namespace kwv {

// A planned chunk: its slot, how opening it went and who claimed it. The
// flags and the result are guarded by the shared mutex. The reader copies
// the data out of the slot's decoder (`collected`), so that the memory the
// cache holds comes from the reader's thread, as without a plan, and frees
// the slot; a slot whose chunk the reader forgot while a worker opened it
// is freed by the worker.
struct ReadPlan::Job {
    ChunkSlot* slot = nullptr;
    uint32_t number = 0;
    uint32_t dataLength = 0;
    RawChunk raw;
    Opened result;
    bool started = false;
    bool done = false;
    bool forgotten = false;
    bool collected = false;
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
    std::mutex mutex;
    std::condition_variable finished;
};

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
    DropWindow();
}

void ReadPlan::Replace(std::vector<std::pair<uint64_t, uint64_t>> stretches) {
    DropWindow();
    seen_.clear();
    stretches_.clear();
    stretch_ = 0;
    stretches_ = std::move(stretches);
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

bool ReadPlan::Holds(uint32_t number) const {
    return std::any_of(window_.begin(), window_.end(),
                       [number](const JobPtr& j) { return j->number == number; });
}

bool ReadPlan::HasRoom(uint64_t dataLength) const {
    return window_.empty() || windowBytes_ + dataLength <= bytesAhead_;
}

ChunkSlot* ReadPlan::FreeSlot() {
    Shared& s = *shared_;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.free.empty()) {
        ChunkSlot* slot = s.free.back();
        s.free.pop_back();
        return slot;
    }
    if (s.slots.size() >= s.maxSlots) {
        return nullptr;
    }
    try {
        auto slot = std::make_unique<ChunkSlot>();
        slot->bytes.resize(s.bufferSize);
        slot->stored = MakeChunkDecoder(kCodecNone, s.room);
        if (s.codec != kCodecNone) {
            slot->set = MakeChunkDecoder(s.codec, s.room);
        }
        if (!slot->stored || (s.codec != kCodecNone && !slot->set)) {
            return nullptr;
        }
        s.slots.push_back(std::move(slot)); // reserved: cannot throw
    } catch (const std::exception&) {
        return nullptr; // plan on without this slot
    }
    return s.slots.back().get();
}

void ReadPlan::Queue(ChunkSlot* slot, uint32_t number, uint32_t dataLength, const RawChunk& raw,
                     uint64_t generation, WorkerPool& pool) {
    JobPtr job;
    try {
        job = std::make_shared<Job>();
        job->slot = slot;
        job->number = number;
        job->dataLength = dataLength;
        job->raw = raw;
        job->result.generation = generation;
        window_.push_back(job);
        seen_.insert(number);
    } catch (const std::exception&) {
        if (job && !window_.empty() && window_.back() == job) {
            window_.pop_back();
        }
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->free.push_back(slot); // reserved: cannot throw
        return;
    }
    windowBytes_ += dataLength;
    std::shared_ptr<Shared> shared = shared_;
    pool.Submit([shared, job] { Open(shared, job.get()); });
}

// Opens the chunk of `job` unless someone claimed it already; its slot is
// free again once its data is copied out of the slot's decoder.
void ReadPlan::Open(const std::shared_ptr<Shared>& shared, Job* job) {
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        if (job->started) {
            return;
        }
        job->started = true;
    }
    ChunkSlot* slot = job->slot;
    const Unsealed u = UnsealChunk(shared->keys, job->raw, job->number, slot->bytes.data(),
                                   slot->stored.get(), slot->set.get());
    std::lock_guard<std::mutex> lock(shared->mutex);
    job->result.status = u;
    job->done = true;
    if (job->forgotten) {
        shared->free.push_back(slot); // reserved: cannot throw
    }
    shared->finished.notify_all();
}

// On the reader's thread, the job done: its data out of the slot's decoder
// when it opened soundly, and the slot free again.
const ReadPlan::Opened& ReadPlan::Collect(Job& job) {
    if (job.collected) {
        return job.result;
    }
    Unsealed& u = job.result.status;
    if (u.readStatus == kStoreOk && u.recordOk && u.tailStatus == kStoreOk && u.decoder) {
        job.result.chunk = CachedChunk::Decode(u.record, u.decoder);
        job.result.map = u.decoder->BlockMap();
    }
    u.decoder = nullptr; // the slot's, reused from now on
    job.collected = true;
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->free.push_back(job.slot); // reserved: cannot throw
    return job.result;
}

std::vector<ReadPlan::Opened> ReadPlan::Finished() {
    std::vector<Opened> out;
    for (const JobPtr& job : window_) {
        if (!job->handedOut && Done(*job)) {
            out.push_back(Collect(*job));
            job->handedOut = true;
        }
    }
    return out;
}

bool ReadPlan::Done(const Job& job) const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return job.done;
}

// A job no one started is not opened; one being opened frees its slot
// when it is done.
void ReadPlan::Forget(const JobPtr& job) {
    if (job->collected) {
        return;
    }
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (!job->started) {
        job->started = job->done = true;
    }
    if (job->done) {
        job->collected = true;
        shared_->free.push_back(job->slot); // reserved: cannot throw
    } else {
        job->forgotten = true;
    }
}

void ReadPlan::DropWindow() {
    for (const JobPtr& job : window_) {
        Forget(job);
    }
    window_.clear();
    windowBytes_ = 0;
}

bool ReadPlan::Take(uint32_t number, Opened* out) {
    const auto it = std::find_if(window_.begin(), window_.end(),
                                 [number](const JobPtr& j) { return j->number == number; });
    if (it == window_.end()) {
        return false;
    }
    for (auto before = window_.begin(); before != it; ++before) {
        Forget(*before);
        windowBytes_ -= (*before)->dataLength;
    }
    const JobPtr job = *it;
    window_.erase(window_.begin(), it + 1);
    windowBytes_ -= job->dataLength;
    if (ReaderOpensQueuedChunks()) {
        Open(shared_, job.get());
    }
    {
        std::unique_lock<std::mutex> lock(shared_->mutex);
        shared_->finished.wait(lock, [&job] { return job->done; });
    }
    *out = Collect(*job);
    return true;
}

} // namespace kwv
