#include "imagestore/container/write_behind.h"

#include "imagestore/container/chunk_seal.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <utility>

namespace kwv {

namespace {

// About 4 MB of input per segment: each segment's short last chunk costs a
// few per cent of the image at most.
constexpr uint64_t kDefaultSegmentBytes = 32 * 131000;
std::atomic<uint32_t> g_segmentChunks{0};
std::atomic<size_t> g_writeBudget{0};

size_t Budget() {
    const size_t set = g_writeBudget.load();
    return set != 0 ? set : kWriteBudget;
}

} // namespace

uint64_t SegmentBytes(uint32_t room) {
    const uint64_t set = g_segmentChunks.load();
    const uint64_t chunks = set != 0 ? set : kDefaultSegmentBytes / std::max<uint32_t>(room, 1);
    return std::max<uint64_t>(chunks, 2) * room;
}

uint64_t FirstSegmentBytes(uint32_t room) {
    const uint64_t whole = SegmentBytes(room);
    return g_segmentChunks.load() >= kOneStreamSegmentChunks
               ? whole
               : std::min<uint64_t>(whole, 2ull * room);
}

void SetSegmentChunksForTests(uint32_t chunks) {
    g_segmentChunks.store(chunks);
}

void SetWriteBudgetForTests(size_t bytes) {
    g_writeBudget.store(bytes);
}

WriteBehind::WriteBehind(uint32_t threads, const SealKeys& keys, uint32_t codec, uint32_t room,
                         size_t bufferSize, size_t segmentBytes)
    : keys_(keys), codec_(codec), room_(room), bufferSize_(bufferSize), segmentBytes_(segmentBytes),
      inputLimit_(size_t(threads) + 1), segmentLimit_(2 * size_t(threads) + 2),
      poolBytes_(PageBytes::Rounded(bufferSize)),
      poolLimit_(std::max<size_t>(Budget() / poolBytes_, 1)),
      inputBuffers_((segmentBytes + poolBytes_ - 1) / poolBytes_), pool_(threads) {}

WriteBehind::~WriteBehind() {
    while (!queue_.empty()) {
        Front(true);
        PopFront();
    }
}

bool WriteBehind::Queued() {
    std::lock_guard<std::mutex> lock(mutex_);
    return !queue_.empty();
}

PoolBuffer WriteBehind::MakeBuffer() {
    try {
        auto b = std::make_unique<PageBytes>(poolBytes_);
        return b->Data() != nullptr ? std::move(b) : nullptr;
    } catch (const std::exception&) {
        return nullptr;
    }
}

// A buffer back in the pool, or freed while the pool holds more than the
// budget.
void WriteBehind::GiveBackLocked(PoolBuffer b) {
    if (!b) {
        return;
    }
    if (made_ <= poolLimit_) {
        try {
            spare_.push_back(std::move(b));
            return;
        } catch (const std::exception&) {
        }
    }
    --made_;
}

void WriteBehind::GiveBackLocked(SealedChunk& c) {
    if (c.pages) {
        GiveBackLocked(std::move(c.pages));
    } else if (c.bytes != nullptr) {
        --made_;
        std::vector<uint8_t>().swap(c.owned);
    }
    c.bytes = nullptr;
}

// A free segment for the caller to gather into, when the limits allow.
bool WriteBehind::TakeSegmentLocked() {
    if (current_ != nullptr) {
        return true;
    }
    if (inputsInUse_ >= inputLimit_ ||
        (freeSegments_.empty() && segments_.size() >= segmentLimit_)) {
        return false;
    }
    try {
        freeSegments_.reserve(segmentLimit_);
        if (freeSegments_.empty()) {
            segments_.push_back(std::make_unique<WriteSegment>());
            freeSegments_.push_back(segments_.back().get());
        }
        freeSegments_.back()->input.reserve(inputBuffers_);
    } catch (const std::exception&) {
        return false;
    }
    current_ = freeSegments_.back();
    freeSegments_.pop_back();
    current_->filled = 0;
    ++inputsInUse_;
    return true;
}

// Gives the segment being gathered a buffer more: a spare one, or a new one
// within the budget, or past it when nothing is queued (nothing else would
// ever give one back). *added false: none now.
int WriteBehind::AddInputLocked(std::unique_lock<std::mutex>& lock, bool* added) {
    *added = false;
    WriteSegment* s = current_;
    if (!spare_.empty()) {
        s->input.push_back(std::move(spare_.back())); // reserved: never past a segment
        spare_.pop_back();
        *added = true;
        return kStoreOk;
    }
    if (made_ >= poolLimit_ && !queue_.empty()) {
        return kStoreOk;
    }
    ++made_;
    lock.unlock();
    PoolBuffer b = MakeBuffer();
    lock.lock();
    if (!b) {
        --made_;
        return kStoreNoMemory;
    }
    s->input.push_back(std::move(b));
    *added = true;
    return kStoreOk;
}

int WriteBehind::AwaitRoom(WriteSegment** oldest) {
    *oldest = nullptr;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (TakeSegmentLocked()) {
            if (current_->filled < current_->input.size() * poolBytes_) {
                return kStoreOk;
            }
            bool added = false;
            if (int err = AddInputLocked(lock, &added); err != kStoreOk || added) {
                return err;
            }
        }
        if (queue_.empty()) {
            return kStoreNoMemory;
        }
        WriteSegment* front = queue_.front();
        if (front->done || front->sealed > front->next) {
            *oldest = front;
            return kStoreOk;
        }
        changed_.wait(lock);
    }
}

size_t WriteBehind::Gather(const uint8_t* data, size_t length) {
    WriteSegment* s = current_;
    const size_t at = s->filled % poolBytes_;
    uint8_t* to = s->input[s->filled / poolBytes_]->Data() + at;
    length = std::min({length, poolBytes_ - at, segmentBytes_ - s->filled});
    if (data != nullptr) {
        std::memcpy(to, data, length);
    } else {
        std::memset(to, 0, length);
    }
    s->filled += length;
    return length;
}

void WriteBehind::Forget() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (current_ != nullptr) {
        for (PoolBuffer& b : current_->input) {
            GiveBackLocked(std::move(b));
        }
        current_->input.clear();
        current_->filled = 0;
        freeSegments_.push_back(current_);
        current_ = nullptr;
        --inputsInUse_;
        changed_.notify_all();
    }
}

void WriteBehind::HandOff(uint64_t start, bool keepOpen) {
    WriteSegment* s = current_;
    s->start = start;
    s->keepOpen = keepOpen;
    s->next = 0;
    s->sealed = 0;
    s->status = kStoreOk;
    s->done = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        current_ = nullptr;
        queue_.push_back(s); // never past the segment limit: reserved below it
    }
    pool_.Submit([this, s] { Encode(s); });
}

std::unique_ptr<WriteBehind::Encoders> WriteBehind::TakeEncoders() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!spareEncoders_.empty()) {
            auto e = std::move(spareEncoders_.back());
            spareEncoders_.pop_back();
            return e;
        }
    }
    try {
        auto e = std::make_unique<Encoders>();
        e->stored = MakeChunkEncoder(kCodecNone, room_);
        if (codec_ != kCodecNone) {
            e->set = MakeChunkEncoder(codec_, room_);
        }
        if (!e->stored || (codec_ != kCodecNone && !e->set)) {
            return nullptr;
        }
        return e;
    } catch (const std::exception&) {
        return nullptr;
    }
}

void WriteBehind::Encode(WriteSegment* s) {
    std::unique_ptr<Encoders> e = TakeEncoders();
    if (e) {
        EncodeWith(s, *e);
    } else {
        s->status = kStoreNoMemory;
    }
    if (e && s->keepOpen && s->status == kStoreOk) {
        s->open = std::move(e);
    }
    Finished(s, std::move(e));
}

// The input goes back at once; the chunks wait for the caller to store them.
void WriteBehind::Finished(WriteSegment* s, std::unique_ptr<Encoders> e) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (PoolBuffer& b : s->input) {
        GiveBackLocked(std::move(b));
    }
    s->input.clear();
    --inputsInUse_;
    s->done = true;
    if (e) {
        try {
            spareEncoders_.push_back(std::move(e));
        } catch (const std::exception&) {
            // Made again when next needed.
        }
    }
    changed_.notify_all();
}

bool WriteBehind::OldestUnfinished(const WriteSegment* s) const {
    for (const WriteSegment* q : queue_) {
        if (!q->done) {
            return q == s;
        }
    }
    return false;
}

// A chunk buffer for `s`: a spare one, a new one within the budget, a new
// one past it for the oldest segment still being encoded (or off the
// workers: a segment encoded on the caller's thread has nobody to wait for),
// else the first one given back. A segment kept open takes vectors.
SealedChunk* WriteBehind::TakeChunk(WriteSegment* s) {
    std::unique_ptr<SealedChunk> c;
    try {
        c = std::make_unique<SealedChunk>();
    } catch (const std::exception&) {
        return nullptr;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] {
        return (!s->keepOpen && !spare_.empty()) || made_ < poolLimit_ || OldestUnfinished(s) ||
               !WorkerPool::OnWorkerThread();
    });
    if (!s->keepOpen && !spare_.empty()) {
        c->pages = std::move(spare_.back());
        spare_.pop_back();
    } else {
        ++made_;
        lock.unlock();
        try {
            if (s->keepOpen) {
                c->owned.resize(bufferSize_);
            } else {
                c->pages = MakeBuffer();
            }
        } catch (const std::exception&) {
        }
        lock.lock();
        if (!c->pages && c->owned.empty()) {
            --made_;
            return nullptr;
        }
    }
    c->bytes = c->pages ? c->pages->Data() : c->owned.data();
    try {
        s->chunks.push_back(std::move(c));
    } catch (const std::exception&) {
        GiveBackLocked(*c);
        return nullptr;
    }
    return s->chunks.back().get();
}

// A chunk of `s` is sealed: the caller may store it, and the input buffers
// wholly before offset `passed` go back to the pool (*given: those gone).
void WriteBehind::ChunkSealed(WriteSegment* s, size_t passed, size_t* given) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (; *given < passed / poolBytes_; ++*given) {
        GiveBackLocked(std::move(s->input[*given]));
    }
    ++s->sealed;
    changed_.notify_all();
}

// Fills and seals the segment's chunks, each from a fresh encoder start,
// each taking as much as the encoder takes, from one input buffer after the
// other. An encoder keeps nothing of its source past a chunk's end, so the
// buffers it has passed can go then.
void WriteBehind::EncodeWith(WriteSegment* s, const Encoders& encoders) {
    size_t at = 0; // bytes of input encoded
    size_t given = 0;
    uint64_t offset = s->start;
    ::ChunkEncoder* e = encoders.set ? encoders.set.get() : encoders.stored.get();
    while (at < s->filled) {
        SealedChunk* c = TakeChunk(s);
        if (c == nullptr) {
            s->status = kStoreNoMemory;
            return;
        }
        ChunkRecord r = FreshRecord(keys_.headerBytes, 0, offset);
        r.chunkFlags = encoders.set ? kChunkCompressed : 0;
        e->Begin(c->bytes + kRecordSize, room_);
        while (at < s->filled) {
            const size_t within = at % poolBytes_;
            const size_t span = std::min(poolBytes_ - within, s->filled - at);
            const uint32_t n = e->Put(s->input[at / poolBytes_]->Data() + within, uint32_t(span));
            if (n == 0) {
                break; // the chunk is full
            }
            at += n;
        }
        if (at == s->filled && s->keepOpen) {
            c->record = r; // lengths and seal come when the caller closes it
            return;
        }
        r.dataLength = e->GetInputCount();
        r.storedLength = e->Finish();
        if (r.dataLength == 0) {
            s->status = kStoreInvalid; // an empty chunk that takes nothing
            return;
        }
        SealPayload(c->bytes, r, keys_);
        c->record = r;
        c->stamped = false;
        offset += r.dataLength;
        ChunkSealed(s, at, &given);
    }
}

WriteSegment* WriteBehind::Front(bool wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (queue_.empty()) {
        return nullptr;
    }
    if (wait) {
        changed_.wait(lock, [this] { return queue_.front()->done; });
    }
    WriteSegment* s = queue_.front();
    return s->done || s->sealed > s->next ? s : nullptr;
}

SealedChunk* WriteBehind::NextSealed(WriteSegment* s, bool* done) {
    std::lock_guard<std::mutex> lock(mutex_);
    *done = s->done;
    return s->next < s->sealed ? s->chunks[s->next].get() : nullptr;
}

void WriteBehind::Stored(WriteSegment* s) {
    std::lock_guard<std::mutex> lock(mutex_);
    GiveBackLocked(*s->chunks[s->next++]);
    changed_.notify_all();
}

// What is left of the segment's chunks (a segment's open last one, adopted
// by the caller, or those of a segment that failed) goes back.
void WriteBehind::PopFront() {
    std::lock_guard<std::mutex> lock(mutex_);
    WriteSegment* s = queue_.front();
    queue_.pop_front();
    for (auto& c : s->chunks) {
        GiveBackLocked(*c);
    }
    s->chunks.clear();
    s->filled = 0;
    if (s->open) {
        try {
            spareEncoders_.push_back(std::move(s->open));
        } catch (const std::exception&) {
            s->open.reset();
        }
    }
    freeSegments_.push_back(s); // reserved: never more than were made
    changed_.notify_all();
}

} // namespace kwv
