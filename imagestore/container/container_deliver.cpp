// StoreContainer: a stretch of the stream space decoded on the workers and
// handed to a sink there, chunk by chunk, so that what is done with the bytes
// (a restore writes each chunk's share of a partition) is spread over the
// workers as the decoding is. The caller's thread walks the chunks' records
// in order, selects their volumes (with any prompt), reads the stored bytes a
// worker cannot read (the first chunk of a set written again) and reports
// progress; a worker reads a chunk's stored bytes, checks and decodes it and
// hands its bytes on.
#include "imagestore/container/read_ahead.h"
#include "imagestore/container/store_container.h"
#include "imagestore/container/worker_pool.h"
#include "imagestore/store_error.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace kwv {

namespace {

// Decoded bytes handed to the sink at a time.
constexpr uint32_t kPieceBytes = 256u << 10;
constexpr uint32_t kNone = 0xFFFFFFFFu;

} // namespace

// One chunk for a worker: where its stored bytes lie (without a file they
// are in the slot already, as `raw` says), the record its place was checked
// with, and the stretch of the stream to deliver.
struct DeliveryJob {
    uint32_t number = 0;
    ChunkRecord expected;
    std::shared_ptr<VolumeFile> file;
    uint64_t offset = 0;
    uint32_t stored = 0;
    bool ecc = false;
    RawChunk raw;
    uint64_t from = 0, to = 0;
};

// A chunk buffer with its decoders, and a piece of decoded bytes.
struct DeliverySlot {
    std::unique_ptr<ChunkSlot> chunk;
    std::vector<uint8_t> piece;
};

// What the workers share with the caller's thread: the free slots, the
// chunks under way, the first failure in stream order, the bytes delivered.
struct DeliveryState {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<DeliverySlot*> free;
    uint32_t busy = 0;
    uint32_t failedChunk = kNone;
    int failure = kStoreOk;
    uint64_t delivered = 0;

    void Finish(DeliverySlot* slot, uint32_t number, int err, uint64_t bytes) {
        std::lock_guard<std::mutex> lock(mutex);
        free.push_back(slot); // reserved for every slot: cannot throw
        --busy;
        delivered += bytes;
        if (err != kStoreOk && number < failedChunk) {
            failedChunk = number;
            failure = err;
        }
        changed.notify_all();
    }
};

namespace {

// Opens one chunk as a read does and hands the bytes of the job's stretch
// to the sink; *bytes counts those handed on.
int DeliverChunk(const SealKeys& keys, DeliveryJob& job, DeliverySlot& slot,
                 const StoreContainer::SpaceSink& sink, uint64_t* bytes) {
    uint8_t* buf = slot.chunk->bytes.data();
    if (job.file) {
        job.raw = ReadStoredChunk(*job.file, job.offset, job.stored, job.ecc, buf);
        job.file.reset();
    }
    const Unsealed u = UnsealChunk(keys, job.raw, job.number, buf, slot.chunk->stored.get(),
                                   slot.chunk->set.get());
    if (u.readStatus != kStoreOk) {
        return u.readStatus;
    }
    // The record must be the one whose place was checked.
    const ChunkRecord& r = u.record;
    if (!u.recordOk || r.headerCrc != job.expected.headerCrc ||
        r.streamOffset != job.expected.streamOffset || r.dataLength != job.expected.dataLength) {
        return kStoreInvalid;
    }
    if (u.tailStatus != kStoreOk) {
        return u.tailStatus;
    }
    const uint64_t end = std::min(job.to, r.StreamEnd());
    for (uint64_t at = std::max(job.from, r.streamOffset); at < end;) {
        const auto n = uint32_t(std::min<uint64_t>(slot.piece.size(), end - at));
        if (u.decoder->Get(uint32_t(at - r.streamOffset), slot.piece.data(), n) != n) {
            return kStoreInvalid;
        }
        if (const int err = sink(at, slot.piece.data(), n); err != kStoreOk) {
            return err;
        }
        at += n;
        *bytes += n;
    }
    return kStoreOk;
}

} // namespace

int StoreContainer::RecordToDeliver(uint32_t number, const ChunkRecord* before, ChunkRecord* r) {
    if (number >= chunkCount_) {
        return kStoreNotFound;
    }
    int err = volumes_.SelectHolding(number);
    if (err != kStoreOk) {
        return err;
    }
    if (ReadRecordOf(number, r) != kStoreOk) {
        // Read as a read reads it: rebuilt when the set has check bytes, and
        // failing with the code a read gives.
        if ((err = LoadChunk(number)) != kStoreOk) {
            return err;
        }
        *r = chunk_;
    }
    if (before != nullptr && r->streamOffset != before->StreamEnd()) {
        return kStoreInvalid;
    }
    return kStoreOk;
}

int StoreContainer::DeliverSpace(uint64_t from, uint64_t to, const SpaceSink& sink, bool onCaller) {
    if (mode_ != Mode::Read) {
        return kStoreWrongMode;
    }
    if (to < from || to > streamLength_) {
        return kStoreInvalid;
    }
    if (callback_ != nullptr) {
        callback_->ProgressBegin();
    }
    const int err = from == to ? kStoreOk : DeliverChunks(from, to, sink, onCaller);
    if (callback_ != nullptr) {
        callback_->ProgressEnd();
    }
    return err;
}

int StoreContainer::DeliverChunks(uint64_t from, uint64_t to, const SpaceSink& sink,
                                  bool onCaller) {
    ChunkRecord r;
    const ChunkProbe probe = [this](uint32_t c, ChunkRecord* rec) {
        return RecordToDeliver(c, nullptr, rec);
    };
    if (const int err = Search(from, probe, &r); err != kStoreOk) {
        return err;
    }
    // One slot more than the workers: the next chunk is queued while they
    // are busy. With one thread, or for a sink that stays on this thread,
    // the chunks are opened on this one.
    const uint32_t workers = threads_ >= 2 && !onCaller ? threads_ : 0;
    const SealKeys keys = KeysOf(headerBytes_);
    DeliveryState state;
    std::vector<DeliverySlot> slots;
    try {
        slots.resize(workers + 1);
        state.free.reserve(slots.size());
        for (DeliverySlot& s : slots) {
            s.chunk = MakeChunkSlot(buffer_.size(), CodecOf(header_.containerFlags),
                                    header_.PayloadRoom());
            if (!s.chunk) {
                return kStoreNoMemory;
            }
            s.piece.resize(kPieceBytes);
            state.free.push_back(&s);
        }
    } catch (const std::bad_alloc&) {
        return kStoreNoMemory;
    }
    WorkerPool pool(workers); // after the slots: its threads stop first
    int err = kStoreOk;
    uint32_t stoppedAt = kNone; // the chunk whose record failed here
    for (;;) {
        DeliverySlot* slot = nullptr;
        uint64_t delivered = 0;
        {
            std::unique_lock<std::mutex> lock(state.mutex);
            state.changed.wait(lock,
                               [&] { return !state.free.empty() || state.failure != kStoreOk; });
            if (state.failure != kStoreOk) {
                break;
            }
            slot = state.free.back();
            state.free.pop_back();
            ++state.busy;
            delivered = state.delivered;
        }
        if (callback_ != nullptr &&
            (callback_->ProgressStep(uint32_t((to - from) >> 8), uint32_t(delivered >> 8)) &
             0xFF) == 0) {
            state.Finish(slot, kNone, kStoreOk, 0);
            err = kStoreCancelled;
            break;
        }
        if (err = QueueDelivery(r, from, to, slot, &state, keys, sink, pool); err != kStoreOk) {
            stoppedAt = r.chunkNumber;
            break;
        }
        if (r.StreamEnd() >= to) {
            break;
        }
        ChunkRecord next;
        if (err = RecordToDeliver(r.chunkNumber + 1, &r, &next); err != kStoreOk) {
            stoppedAt = r.chunkNumber + 1;
            break;
        }
        r = next;
    }
    std::unique_lock<std::mutex> lock(state.mutex);
    state.changed.wait(lock, [&] { return state.busy == 0; });
    if (state.failure != kStoreOk && state.failedChunk < stoppedAt) {
        return state.failure;
    }
    if (err == kStoreOk && callback_ != nullptr) {
        callback_->ProgressStep(uint32_t((to - from) >> 8), uint32_t((to - from) >> 8));
    }
    return err;
}

// Hands chunk `r` to a worker, in `slot`: its stored bytes are read there,
// but for the first chunk of a set written again, read here from what this
// object holds.
int StoreContainer::QueueDelivery(const ChunkRecord& r, uint64_t from, uint64_t to,
                                  DeliverySlot* slot, DeliveryState* state, const SealKeys& keys,
                                  const SpaceSink& sink, WorkerPool& pool) {
    DeliveryJob job;
    job.number = r.chunkNumber;
    job.expected = r;
    job.from = from;
    job.to = to;
    if (const int err = volumes_.SelectHolding(r.chunkNumber); err != kStoreOk) {
        state->Finish(slot, kNone, kStoreOk, 0);
        return err;
    }
    const uint32_t k = r.chunkNumber - volumes_.FirstChunk();
    const uint32_t stored = header_.storedChunkSize;
    if (volumes_.Index() == 0 && k == 0 && chunk0Rollback_.size() == stored) {
        job.raw = ReadChunkBytes(k, slot->chunk->bytes.data());
    } else {
        job.file = volumes_.SharedFile();
        job.offset = uint64_t(k) * stored;
        job.stored = stored;
        job.ecc = EccOf(header_.containerFlags) == 1;
    }
    pool.Submit([state, slot, &keys, &sink, job]() mutable {
        uint64_t bytes = 0;
        int err = kStoreOk;
        try {
            err = DeliverChunk(keys, job, *slot, sink, &bytes);
        } catch (const std::exception&) {
            err = kStoreNoMemory;
        }
        state->Finish(slot, job.number, err, bytes);
    });
    return kStoreOk;
}

} // namespace kwv
