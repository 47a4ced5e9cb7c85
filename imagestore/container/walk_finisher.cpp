/*
 * Finishes the block walks of chunk decoders on a WorkerPool, keeping a bounded number of
 * ChunkSlots and handing back each walk's outcome (block map and, when asked, the decoded chunk).
 * FreeSlot gives a slot, Hand queues a Job for it, and Run, on a worker or inline, finishes the
 * walk. Take waits for one chunk's job and Finished collects every ended one; both return the slot
 * through Free. The started and finished flags and the `ended` condition live in Shared under its
 * mutex. Each worker holds Shared through a shared_ptr, and `started` lets only one caller run a
 * job.
 */
#include "imagestore/container/walk_finisher.h"

#include <algorithm>
#include <exception>

namespace kwv {

WalkFinisher::WalkFinisher(uint32_t slots, uint32_t codec, uint32_t room, size_t bufferSize)
    : most_(slots), codec_(codec), room_(room), bufferSize_(bufferSize),
      shared_(std::make_shared<Shared>()) {}

WalkFinisher::~WalkFinisher() {
    // Unstarted jobs are marked finished so a worker's later Run returns at once. Running ones are
    // waited for because they use slots owned by slots_.
    std::unique_lock<std::mutex> lock(shared_->mutex);
    for (const JobPtr& job : jobs_) {
        if (!job->started) {
            job->started = true; // dropped unwalked
            job->finished = true;
        }
        shared_->ended.wait(lock, [&job] { return job->finished; });
    }
}

ChunkSlot* WalkFinisher::FreeSlot() {
    if (!free_.empty()) {
        ChunkSlot* s = free_.back();
        free_.pop_back();
        return s;
    }
    // At the limit, the slot is taken from the oldest job still holding one, blocking until that
    // walk ends. Without such a job the result is nullptr.
    if (slots_.size() >= most_) {
        // The oldest walk that still holds its slot (one waited for before
        // gave its slot up and waits to be taken back).
        const auto holder = std::find_if(jobs_.begin(), jobs_.end(),
                                         [](const JobPtr& j) { return j->slot != nullptr; });
        return holder == jobs_.end() ? nullptr : Wait(*holder);
    }
    try {
        std::unique_ptr<ChunkSlot> s = MakeChunkSlot(bufferSize_, codec_, room_);
        if (!s || !s->set) {
            return nullptr;
        }
        slots_.push_back(std::move(s));
        // Reserving free_ to the slot count is what keeps the later push_backs into free_ from
        // throwing.
        free_.reserve(slots_.size());
    } catch (const std::exception&) {
        return nullptr;
    }
    return slots_.back().get();
}

void WalkFinisher::Hand(ChunkSlot* slot, Left left, WorkerPool& pool) {
    JobPtr job;
    try {
        job = std::make_shared<Job>();
    } catch (const std::exception&) {
        // With no memory for a job, the walk runs on the caller's thread. Its outcome is dropped
        // with `here`, and only the slot is returned.
        Job here;
        here.slot = slot;
        here.done.left = std::move(left);
        Run(*shared_, here);
        free_.push_back(slot); // reserved: cannot throw
        return;
    }
    job->slot = slot;
    job->done.left = std::move(left);
    try {
        jobs_.push_back(job);
    } catch (const std::exception&) {
        Run(*shared_, *job);   // its outcome is lost: the chunk is not kept
        free_.push_back(slot); // reserved: cannot throw
        return;
    }
    // The lambda copies shared_, so Shared outlives the finisher for as long as the worker needs
    // it.
    pool.Submit([shared = shared_, job] { Run(*shared, *job); });
}

void WalkFinisher::Run(Shared& shared, Job& job) {
    {
        std::lock_guard<std::mutex> lock(shared.mutex);
        // Whoever claims the job first runs it; any later caller returns at once. The walk itself
        // runs outside the lock.
        if (job.started) {
            return;
        }
        job.started = true;
    }
    ::ChunkDecoder* decoder = job.slot->set.get();
    Done& d = job.done;
    d.sound = decoder->FinishWalk();
    if (d.sound) {
        d.map = decoder->BlockMap();
        if (d.left.keep) {
            d.chunk =
                CachedChunk::Decode(d.left.record, decoder, d.left.whole ? nullptr : &d.left.taken);
        }
    }
    std::lock_guard<std::mutex> lock(shared.mutex);
    job.finished = true;
    shared.ended.notify_all();
}

bool WalkFinisher::Holds(uint32_t number) const {
    // Queued jobs match whether or not they have finished.
    return std::any_of(jobs_.begin(), jobs_.end(), [number](const JobPtr& j) {
        return j->done.left.record.chunkNumber == number;
    });
}

// Every slot is in use: the oldest walk, the soonest to end, is waited for
// and its slot taken (the reader gets its outcome with the next Finished).
ChunkSlot* WalkFinisher::Wait(const JobPtr& job) {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    shared_->ended.wait(lock, [&job] { return job->finished; });
    ChunkSlot* slot = job->slot;
    // Clearing the slot keeps Free from returning it twice and makes FreeSlot pass over this job.
    job->slot = nullptr;
    return slot;
}

void WalkFinisher::Free(const JobPtr& job) {
    if (job->slot != nullptr) {
        free_.push_back(job->slot);
    }
    jobs_.erase(std::find(jobs_.begin(), jobs_.end(), job));
}

bool WalkFinisher::Take(uint32_t number, Done* out) {
    const auto it = std::find_if(jobs_.begin(), jobs_.end(), [number](const JobPtr& j) {
        return j->done.left.record.chunkNumber == number;
    });
    if (it == jobs_.end()) {
        return false;
    }
    const JobPtr job = *it;
    // The reader may run a job no worker has started yet, rather than wait for the pool.
    if (ReaderOpensQueuedChunks()) {
        Run(*shared_, *job);
    }
    {
        std::unique_lock<std::mutex> lock(shared_->mutex);
        shared_->ended.wait(lock, [&job] { return job->finished; });
    }
    *out = std::move(job->done);
    Free(job);
    return true;
}

std::vector<WalkFinisher::Done> WalkFinisher::Finished() {
    std::vector<Done> out;
    std::vector<JobPtr> ended;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        for (const JobPtr& job : jobs_) {
            if (job->finished) {
                ended.push_back(job);
            }
        }
    }
    // The finished jobs are copied first and then moved outside the lock, since no worker touches
    // a finished job again. The slot is freed even when the outcome cannot be kept.
    for (const JobPtr& job : ended) {
        try {
            out.push_back(std::move(job->done));
        } catch (const std::exception&) {
            // no memory: the chunk is not kept, and its map is found again
        }
        Free(job);
    }
    return out;
}

} // namespace kwv
