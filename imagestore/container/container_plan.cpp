// StoreContainer: opening ahead, on the workers, the chunks the reader of the
// open stream said it reads next. The stretches are walked to chunks by the
// places known, the index and the chunks' records read on their own; each
// chunk goes through every check of the read path before it is kept, and the
// reader that reaches one takes it as it takes a cached chunk. Also walking
// on there the chunks the reader left before their walk ended, and opening
// there the chunk after one a reader going round the folders left.
#include "imagestore/container/read_plan.h"
#include "imagestore/container/store_container.h"
#include "imagestore/store_error.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace kwv {

namespace {

// Chunks opened ahead at once, at most: each slot holds a chunk's stored and
// decoded bytes. With three, a walk of an NTFS volume of large files (200
// MiB, 400 files) out of a high image kept the reader waiting for the
// workers; five took a third less time and 59 MiB at the peak, where three
// took 54.
constexpr uint32_t kPlanSlots = 5;

} // namespace

int StoreContainer::PlanReads(std::vector<std::pair<uint64_t, uint64_t>> stretches) {
    if (mode_ != Mode::Read || reader_ == nullptr || threads_ < 2 || !cacheChunks_) {
        return kStoreOk; // read as before
    }
    try {
        if (!MakeReadAhead()) {
            return kStoreNoMemory;
        }
        if (!plan_) {
            // Each slot holds a chunk's stored bytes and its decoded data:
            // a few keep the workers busy, more only take memory.
            plan_ = std::make_unique<ReadPlan>(
                std::min(threads_, kPlanSlots), ChunkCacheBudget() / 2, KeysOf(headerBytes_),
                CodecOf(header_.containerFlags), header_.PayloadRoom(), buffer_.size());
        }
        KeepPlanned(); // what the last plan opened is not thrown away
        plan_->Replace(std::move(stretches));
    } catch (const std::bad_alloc&) {
        plan_.reset();
        return kStoreNoMemory;
    }
    FillPlan();
    return kStoreOk;
}

// Only a record that passes every check a record alone can pass names a
// place: its CRC, the set it belongs to, its number and its place in the
// index. Another volume may need a prompt: its chunks are not looked for.
int StoreContainer::ReadRecordOf(uint32_t number, ChunkRecord* r) {
    const uint32_t first = volumes_.FirstChunk();
    VolumeFile* file = volumes_.File();
    if (file == nullptr || number < first || number - first >= volumes_.Chunks()) {
        return kStoreNotFound;
    }
    const uint32_t k = number - first;
    uint8_t bytes[kRecordSize];
    if (volumes_.Index() == 0 && k == 0 && chunk0Rollback_.size() == header_.storedChunkSize) {
        std::memcpy(bytes, chunk0Rollback_.data(), kRecordSize);
    } else {
        uint32_t done = 0;
        if (!file->ReadAt(uint64_t(k) * header_.storedChunkSize, bytes, kRecordSize, &done) ||
            done != kRecordSize) {
            return kStoreShortRead;
        }
    }
    *r = ChunkRecord::Parse(bytes);
    if (CheckRecord(bytes, *r) != kStoreOk || CheckAgainstHeader(bytes, headerBytes_) != kStoreOk ||
        r->chunkNumber != number || !PlaceFits(*r)) {
        return kStoreInvalid;
    }
    NotePlace(*r); // the reader finds it without searching
    return kStoreOk;
}

bool StoreContainer::Planned(uint32_t number) const {
    return plan_ && plan_->Holds(number);
}

// A chunk the reader holds, the read-ahead or the opening of chunks after
// those left opens, or the plan met before is passed by, and so is one the
// cache and the openings the plan holds (from an earlier plan) hold with
// every page the stretches want of it (it is found there, so that it stays
// as one found again: a reader reading it through does not drop it before
// the stretch that holds it). Of any other chunk only the pages the
// stretches want (and the cache does not hold) are decoded and kept; of one
// opened before (its blocks known) only the blocks of those pages. A stretch
// whose chunk cannot be found is read as before.
void StoreContainer::FillPlan() {
    if (!plan_ || !ahead_) {
        return;
    }
    const ChunkProbe probe = [this](uint32_t c, ChunkRecord* r) { return ReadRecordOf(c, r); };
    uint64_t offset = 0;
    while (plan_->Next(&offset)) {
        ChunkRecord r;
        if (Search(offset, probe, &r) != kStoreOk) {
            plan_->SkipStretch();
            continue;
        }
        const uint32_t n = r.chunkNumber;
        PlannedChunk c;
        if (plan_->Seen(n) || (chunkLoaded_ && chunk_.chunkNumber == n) || ahead_->Holds(n) ||
            (nextAhead_ && nextAhead_->Holds(n)) || !WantedHere(r, &c) ||
            !plan_->AddsPages(n, &c.pages)) {
            plan_->Pass(r.StreamEnd());
            continue;
        }
        if (!plan_->HasRoom(c.KeptBytes())) {
            return; // the window is full
        }
        // Any write from now on outdates what the worker reads.
        const uint64_t generation = volfiles::WriteGeneration();
        const uint32_t k = n - volumes_.FirstChunk();
        ChunkSlot* slot = nullptr;
        RawChunk raw;
        if (!ReadThere(k, &c)) {
            if ((slot = plan_->FreeSlot()) == nullptr) {
                return; // every slot is in use
            }
            raw = ReadChunkBytes(k, slot->bytes.data());
        }
        plan_->Queue(slot, std::move(c), raw, generation, ahead_->Pool());
        plan_->Pass(r.StreamEnd());
    }
}

// The pages of chunk `r` the plan wants and the cache lacks, with the blocks
// known of it, in `c`; false when there are none (or no memory to say), or
// when its blocks were found not to add up (the reader refuses it alone). A
// chunk never opened is decoded whole in any case: it is kept whole while
// the cache has room for it, as one the reader opens.
bool StoreContainer::WantedHere(const ChunkRecord& r, PlannedChunk* c) {
    const KnownBlocks* known = KnownBlocksOf(r.chunkNumber);
    if (known != nullptr && known->refused) {
        return false; // its reader fails on it at once
    }
    try {
        c->pages = plan_->WantedPages(r.streamOffset, r.dataLength);
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (known == nullptr && std::find(c->pages.begin(), c->pages.end(), true) != c->pages.end() &&
        (!cache_ || cache_->HasRoom(r.dataLength))) {
        c->pages.assign(c->pages.size(), true);
    }
    if (const CachedChunkPtr held = cache_ ? cache_->Find(r.chunkNumber) : nullptr) {
        for (size_t i = 0; i < c->pages.size(); ++i) {
            c->pages[i] = c->pages[i] && !held->Holds(i);
        }
    }
    if (std::find(c->pages.begin(), c->pages.end(), true) == c->pages.end()) {
        return false;
    }
    c->number = r.chunkNumber;
    c->from = r.streamOffset;
    c->dataLength = r.dataLength;
    if (known != nullptr) {
        c->known = *known;
    }
    return true;
}

// The stored bytes of chunk `k` of the volume at hand are read by the one
// that opens it, off the reader's thread; false for those of the first chunk
// of a set being written again, read here from what this object holds.
bool StoreContainer::ReadThere(uint32_t k, PlannedChunk* c) {
    const uint32_t stored = header_.storedChunkSize;
    if (volumes_.Index() == 0 && k == 0 && chunk0Rollback_.size() == stored) {
        return false;
    }
    c->file = volumes_.SharedFile();
    c->offset = uint64_t(k) * stored;
    c->stored = stored;
    c->ecc = EccOf(header_.containerFlags) == 1;
    return true;
}

// A chunk that passed every check enters the cache as one the reader wants
// soon, not as one opened ahead that goes first.
void StoreContainer::KeepPlanned() {
    if (plan_) {
        KeepOpened(*plan_);
    }
}

void StoreContainer::KeepOpened(ReadPlan& plan) {
    std::vector<ReadPlan::Opened> done;
    try {
        done = plan.Finished();
    } catch (const std::bad_alloc&) {
        return; // taken from the plan when the reader gets there
    }
    const bool keep = MakeCache();
    for (const ReadPlan::Opened& o : done) {
        if (o.chunk && PlaceFits(o.chunk->record)) {
            NoteBlocks(o.chunk->record, o.map);
            if (keep) {
                cache_->Keep(o.chunk, o.generation);
            }
        }
    }
}

// A planned chunk that did not open soundly is loaded as any other, so that
// it fails the same way; one opened is never decoded again here.
bool StoreContainer::TakePlanned(uint32_t number) {
    if (!plan_ || reopening_ || !cacheChunks_) {
        return false;
    }
    KeepPlanned();
    ReadPlan::Opened opened;
    if (!plan_->Take(number, &opened)) {
        FillPlan(); // slots the workers freed are used again: perhaps for this one
        if (!plan_->Take(number, &opened)) {
            return false;
        }
    }
    const bool sound = UseOpened(number, opened.chunk, opened.map, opened.generation);
    FillPlan(); // the window moves on
    return sound;
}

bool StoreContainer::UseOpened(uint32_t number, CachedChunkPtr chunk, ChunkBlockMapPtr map,
                               uint64_t generation) {
    const bool sound =
        chunk && generation == volfiles::WriteGeneration() && PlaceFits(chunk->record);
    if (sound) {
        NoteBlocks(chunk->record, std::move(map));
        CachedChunkPtr use = chunk;
        if (MakeCache()) {
            cache_->Keep(std::move(chunk), generation);
            // Opened for some pages: with those the cache held of it before.
            // (Not a use: a reader reading it through lets it go.)
            const CachedChunkPtr held = use->gone.empty() ? nullptr : cache_->Peek(number);
            if (held && held->record.headerCrc == use->record.headerCrc &&
                held->record.payloadCrc == use->record.payloadCrc) {
                use = held;
            }
        }
        UseKeptChunk(std::move(use));
    }
    return sound;
}

// A reader going round the folders (file k of every folder, then file k + 1)
// comes back to each folder where its last file ended: when that was less
// than the run of reads that ended there before the end of its chunk, the
// next file reads on into the next chunk. That chunk, never opened, is opened
// on the workers as the reader goes elsewhere, and kept as a chunk sought
// out; otherwise the reader would walk it itself when it comes back. Not
// while the plan of what the reader said it reads next is under way: the
// plan opens that.
bool StoreContainer::RunEndsNearChunkEnd() const {
    const uint64_t length = leftRunEnd_ - leftRunBegin_;
    return leftRunEnd_ >= chunk_.streamOffset && leftRunEnd_ <= chunk_.StreamEnd() &&
           chunk_.StreamEnd() - leftRunEnd_ < length;
}

void StoreContainer::OpenNextAhead(uint32_t number) {
    if (mode_ != Mode::Read || reader_ == nullptr || threads_ < 2 || !cacheChunks_ || verifying_ ||
        (plan_ && !plan_->Idle())) {
        return;
    }
    const uint32_t first = volumes_.FirstChunk();
    if (number < first || number - first >= volumes_.Chunks() || KnownBlocksOf(number) != nullptr ||
        (cache_ && cache_->Holds(number)) || (ahead_ && ahead_->Holds(number)) ||
        (nextAhead_ && nextAhead_->Holds(number))) {
        return;
    }
    ChunkRecord r;
    if (!MakeReadAhead() || ReadRecordOf(number, &r) != kStoreOk) {
        return;
    }
    try {
        if (!nextAhead_) {
            nextAhead_ = std::make_unique<ReadPlan>(
                std::min(threads_, kPlanSlots), ChunkCacheBudget() / 4, KeysOf(headerBytes_),
                CodecOf(header_.containerFlags), header_.PayloadRoom(), buffer_.size());
        }
        PlannedChunk c;
        c.number = number;
        c.from = r.streamOffset;
        c.dataLength = r.dataLength;
        c.pages.assign(
            (uint64_t(r.dataLength) + CachedChunk::kPageBytes - 1) / CachedChunk::kPageBytes, true);
        if (!nextAhead_->HasRoom(c.KeptBytes())) {
            nextAhead_->Replace({}); // those queued go to the cache once opened
        }
        const uint64_t generation = volfiles::WriteGeneration(); // before its bytes are read
        if (ReadThere(number - first, &c)) {
            nextAhead_->Queue(nullptr, std::move(c), RawChunk{}, generation, ahead_->Pool());
        }
    } catch (const std::exception&) {
        return; // read on without
    }
}

// The chunks opened so go to the cache as any chunk the reader sought out.
bool StoreContainer::TakeNextAhead(uint32_t number) {
    if (!nextAhead_ || reopening_ || !cacheChunks_) {
        return false;
    }
    KeepOpened(*nextAhead_);
    ReadPlan::Opened opened;
    return nextAhead_->TakeStarted(number, &opened) &&
           UseOpened(number, opened.chunk, opened.map, opened.generation);
}

} // namespace kwv
