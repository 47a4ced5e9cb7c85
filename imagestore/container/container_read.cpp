// StoreContainer: opening a set, loading and checking chunks, locating stream
// offsets and reading the stream space.
#include "imagestore/container/store_container.h"

#include "imagestore/container/read_ahead.h"
#include "imagestore/container/volume_names.h"
#include "imagestore/store_error.h"
#include "imagestore/store_log.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>

namespace kwv {

namespace {

// Where `offset` lies between two known chunk positions, as a chunk number.
uint32_t Interpolate(uint32_t lo, uint32_t hi, uint64_t loOff, uint64_t hiEnd, uint64_t offset) {
    if (hiEnd <= loOff || offset < loOff) {
        return lo;
    }
    const unsigned __int128 span = (unsigned __int128)(offset - loOff) * (hi - lo + 1u);
    return lo + uint32_t(std::min<unsigned __int128>(span / (hiEnd - loOff), hi - lo));
}

} // namespace

bool StoreContainer::Covers(uint64_t offset) const {
    return chunkLoaded_ && offset >= chunk_.streamOffset && offset < chunk_.StreamEnd();
}

RawChunk StoreContainer::ReadChunkBytes(uint32_t k, uint8_t* buf) {
    const uint32_t stored = header_.storedChunkSize;
    if (volumes_.Index() == 0 && k == 0 && chunk0Rollback_.size() == stored) {
        std::memcpy(buf, chunk0Rollback_.data(), stored);
        return RawChunk{};
    }
    return ReadStoredChunk(*volumes_.File(), uint64_t(k) * stored, stored,
                           EccOf(header_.containerFlags) == 1, buf);
}

void StoreContainer::Scramble(uint8_t* chunk) const {
    ScramblePayload(chunk, header_.passwordCrc, header_.dataSize);
}

int StoreContainer::AcceptChunk(const Unsealed& u) {
    if (u.readStatus != kStoreOk) {
        return u.readStatus;
    }
    if (!u.recordOk || !PlaceFits(u.record)) {
        return kStoreInvalid;
    }
    if (u.tailStatus != kStoreOk) {
        if (u.blocksRefused) {
            NoteRefused(u.record);
        }
        return u.tailStatus;
    }
    decoder_ = u.decoder;
    chunk_ = u.record;
    chunkLoaded_ = true;
    neighbour_ = u.record;
    haveNeighbour_ = true;
    NotePlace(u.record);
    return kStoreOk;
}

void StoreContainer::NotePlace(const ChunkRecord& r) {
    if (mode_ != Mode::Read || r.dataLength == 0) {
        return;
    }
    try {
        if (places_.size() >= kMaxPlaces) {
            places_.clear();
        }
        places_[r.streamOffset] = {r.chunkNumber, r.StreamEnd()};
    } catch (const std::exception&) {
        places_.clear();
    }
}

// None while the whole set is checked: every chunk is then walked whole.
const KnownBlocks* StoreContainer::KnownBlocksOf(uint32_t number) const {
    if (!cacheChunks_) {
        return nullptr;
    }
    const auto it = blockMaps_.find(number);
    return it == blockMaps_.end() ? nullptr : &it->second;
}

void StoreContainer::NoteBlocks(const ChunkRecord& r, const ::ChunkDecoder* decoder) {
    NoteBlocks(r, mode_ == Mode::Read ? decoder->BlockMap() : nullptr);
}

void StoreContainer::NoteBlocks(const ChunkRecord& r, ChunkBlockMapPtr map) {
    if (map != nullptr) {
        Remember(r, KnownBlocks{r.headerCrc, r.payloadCrc, std::move(map), false});
    }
}

void StoreContainer::NoteRefused(const ChunkRecord& r) {
    Remember(r, KnownBlocks{r.headerCrc, r.payloadCrc, nullptr, true});
}

// A refusal counts as one block against the bound.
void StoreContainer::Remember(const ChunkRecord& r, KnownBlocks known) {
    if (mode_ != Mode::Read) {
        return;
    }
    const auto weight = [](const KnownBlocks& k) { return k.map ? k.map->blocks.size() : 1; };
    try {
        const auto old = blockMaps_.find(r.chunkNumber);
        if (old != blockMaps_.end()) {
            mappedBlocks_ -= weight(old->second);
            blockMaps_.erase(old);
        }
        const size_t blocks = weight(known);
        if (mappedBlocks_ + blocks > kMaxMappedBlocks) {
            blockMaps_.clear(); // start over: maps are found again as chunks are opened
            mappedBlocks_ = 0;
        }
        blockMaps_[r.chunkNumber] = std::move(known);
        mappedBlocks_ += blocks;
    } catch (const std::exception&) {
        blockMaps_.clear();
        mappedBlocks_ = 0;
    }
}

uint32_t StoreContainer::KnownPlace(uint64_t offset, uint32_t* lo, uint32_t* hi, uint64_t* loOff,
                                    uint64_t* hiEnd) const {
    uint32_t l = *lo, h = *hi;
    uint64_t lOff = *loOff, hEnd = *hiEnd;
    auto after = places_.upper_bound(offset);
    if (after != places_.end() && after->second.first > 0 && after->second.first - 1 < h) {
        h = after->second.first - 1;
        hEnd = after->first;
    }
    if (after != places_.begin()) {
        const auto& [start, where] = *std::prev(after);
        if (offset < where.second) {
            return where.first;
        }
        if (where.first + 1 > l) {
            l = where.first + 1;
            lOff = where.second;
        }
    }
    if (l <= h) { // places that disagree narrow nothing
        *lo = l;
        *hi = h;
        *loOff = lOff;
        *hiEnd = hEnd;
    }
    return kNoChunk;
}

// A chunk lies where the chunk index and the last chunk loaded say it must:
// a forged or miswritten stream offset or length would give shifted data.
bool StoreContainer::PlaceFits(const ChunkRecord& r) const {
    ChunkIndex::Bounds b;
    if (index_.BoundsOf(r.chunkNumber, indexedChunks_, &b) &&
        (r.streamOffset < b.start || r.StreamEnd() > b.end ||
         (b.startsGroup && r.streamOffset != b.start) || (b.endsGroup && r.StreamEnd() != b.end))) {
        return false;
    }
    if (!haveNeighbour_) {
        return true;
    }
    const ChunkRecord& n = neighbour_;
    if (r.chunkNumber == n.chunkNumber) {
        return r.streamOffset == n.streamOffset && r.dataLength == n.dataLength;
    }
    if (r.chunkNumber == n.chunkNumber + 1) {
        return r.streamOffset == n.StreamEnd();
    }
    if (r.chunkNumber + 1 == n.chunkNumber) {
        return r.StreamEnd() == n.streamOffset;
    }
    return r.chunkNumber > n.chunkNumber ? r.streamOffset >= n.StreamEnd()
                                         : r.StreamEnd() <= n.streamOffset;
}

// Reading on from the last chunk opened takes the next chunks from the
// read-ahead and queues those after them; any other chunk is opened on the
// caller's thread. Either way the chunk goes through the same checks in the
// same order. Chunks opened ahead that the reader passes by go to the cache.
int StoreContainer::LoadChunk(uint32_t number) {
    if (chunkLoaded_ && chunk_.chunkNumber == number) {
        return kStoreOk;
    }
    const bool onward = haveNeighbour_ && number == neighbour_.chunkNumber + 1;
    const bool hit = ahead_ && ahead_->Holds(number);
    // A chunk queued ahead may wait there while the reader is elsewhere:
    // taking it is reading on only from right before it.
    const bool readingOn = onward || (hit && haveNeighbour_ && number > neighbour_.chunkNumber &&
                                      number - neighbour_.chunkNumber <= AheadWindow());
    const bool leftBeforeNext = chunkLoaded_ && !readingOn && RunEndsNearChunkEnd();
    const uint32_t left = chunk_.chunkNumber;
    KeepLeftChunk(readingOn);
    if (leftBeforeNext && left + 1 != number) {
        OpenNextAhead(left + 1);
    }
    if (readingOn && cache_ && haveNeighbour_) {
        cache_->ReadPast(neighbour_.chunkNumber, readFrom_ == 0);
    }
    onwardRun_ = readingOn ? onwardRun_ + 1 : 0;
    readFrom_ = kNoChunk;
    chunkLoaded_ = false;
    cached_.reset();
    if (TakePlanned(number) || TakeNextAhead(number) || TakeCachedChunk(number)) {
        return kStoreOk;
    }
    uint64_t generation = volfiles::WriteGeneration();
    KeepReadAhead(hit ? number : kNoChunk, hit);
    int err = kStoreOk;
    bool spanQueued = false;
    if (hit) {
        Unsealed opened;
        uint32_t front = 0;
        ChunkSlot* slot = ahead_->Front(&front, &opened);
        std::swap(buffer_, slot->bytes);
        storedDecoder_.swap(slot->stored);
        setDecoder_.swap(slot->set);
        ahead_->Release();
        generation = aheadGeneration_;
        err = AcceptChunk(opened);
    } else {
        if (err = volumes_.SelectHolding(number); err != kStoreOk) {
            return err;
        }
        const RawChunk raw = ReadChunkBytes(number - volumes_.FirstChunk(), buffer_.data());
        spanQueued = raw.status == kStoreOk && !raw.rebuild && OpenSpanAhead(number);
        err = AcceptChunk(UnsealChunk(KeysOf(headerBytes_), raw, number, buffer_.data(),
                                      storedDecoder_.get(), setDecoder_.get(),
                                      KnownBlocksOf(number), verifying_));
    }
    if (err == kStoreOk) {
        NoteBlocks(chunk_, decoder_);
        loadedGeneration_ = generation;
        // A chunk the read asked for is sought out, though opened ahead.
        KeepLoadedChunk(!readingOn || (hit && spanLast_ != kNoChunk && number <= spanLast_));
    }
    // A chunk queued for the span of one read leads to more only when the
    // reader goes on reading on.
    if (err == kStoreOk && !spanQueued && (hit || onward) && onwardRun_ >= kAheadAfter) {
        ReadOnAhead(number, hit);
    }
    return err;
}

// A cached chunk passed every check when it was opened; its place is
// checked again against the chunk loaded before it, as an opened one is.
bool StoreContainer::TakeCachedChunk(uint32_t number) {
    if (!cacheChunks_ || !cache_ || reopening_) {
        return false;
    }
    CachedChunkPtr found = cache_->Find(number);
    if (!found || !PlaceFits(found->record)) {
        return false;
    }
    UseKeptChunk(std::move(found));
    return true;
}

void StoreContainer::UseKeptChunk(CachedChunkPtr kept) {
    chunk_ = kept->record;
    chunkLoaded_ = true;
    NotePlace(kept->record);
    neighbour_ = kept->record;
    haveNeighbour_ = true;
    cached_ = std::move(kept);
}

bool StoreContainer::MakeCache() {
    if (!cacheChunks_ || mode_ != Mode::Read) {
        return false;
    }
    try {
        if (!cache_) {
            cache_ = std::make_unique<ChunkCache>(ChunkCacheBudget());
        }
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

// The decoder serves the reads; what they leave unread of an admitted chunk
// is kept when the reader leaves it (KeepLeftChunk).
void StoreContainer::KeepLoadedChunk(bool soughtOut) {
    keepOnLeave_ = !reopening_ && MakeCache() && KeepsWhole(chunk_, decoder_) &&
                   cache_->Admits(chunk_.chunkNumber, soughtOut);
}

// A chunk decoded piece by piece is decoded whole to be kept only while the
// cache has room for it: once the cache is full, its map makes the next
// opening as cheap as the pieces read, where keeping it would cost a whole
// decode and push out another chunk.
bool StoreContainer::KeepsWhole(const ChunkRecord& r, const ::ChunkDecoder* decoder) const {
    return decoder->HoldsAll() || cache_->HasRoom(r.dataLength);
}

// The loaded chunk is kept as the reader leaves it, before its buffer is used
// again, its pages the reads took marked as such: for a reader that goes
// elsewhere, whether the cache admitted the chunk or not (the next file of a
// folder read in turns comes back to it); for one reading on, only an
// admitted chunk it did not read from its start, as the first to go. A
// sequential reader keeps nothing.
void StoreContainer::KeepLeftChunk(bool readingOn) {
    const bool admitted = keepOnLeave_;
    keepOnLeave_ = false;
    TakenSectors taken;
    std::swap(taken, loadedTaken_);
    if (!chunkLoaded_ || cached_ || (readingOn && (!admitted || readFrom_ == 0)) || !MakeCache() ||
        !KeepsWhole(chunk_, decoder_) || cache_->Holds(chunk_.chunkNumber)) {
        return;
    }
    // Without the pages taken when they would push something out or cost
    // decoding their blocks again.
    const bool whole = decoder_->HoldsAll() && cache_->HasRoom(chunk_.dataLength);
    CachedChunkPtr left = CachedChunk::Decode(chunk_, decoder_, whole ? nullptr : &taken);
    cache_->Keep(std::move(left), loadedGeneration_, readingOn, std::move(taken));
}

// What a read took of the loaded chunk: marked in the cache's entry when it
// holds the chunk, else kept for when the reader leaves the chunk.
void StoreContainer::NoteTaken(uint32_t from, uint32_t to) {
    if (cache_) {
        cache_->Taken(chunk_.chunkNumber, from, to);
    }
    if (!cached_ && !loadedTaken_.Mark(chunk_.dataLength, from, to)) {
        loadedTaken_.Clear(); // no memory: the pages read are kept as well
    }
}

// The queued chunks before `upTo` (all of them for kNoChunk), each kept as
// a loaded chunk would be when it passed every check: its decoding is not
// thrown away. Unless `wait`, it stops at a chunk still being opened: a
// reader that went elsewhere does not wait for the workers, and the chunks
// stay queued until it takes one or reads on somewhere else.
void StoreContainer::KeepReadAhead(uint32_t upTo, bool wait) {
    if (!ahead_) {
        return;
    }
    const bool keep = MakeCache();
    while (!ahead_->Empty() && (wait || ahead_->FrontDone())) {
        Unsealed opened;
        uint32_t front = 0;
        ahead_->Front(&front, &opened);
        if (front == upTo) {
            return;
        }
        const bool sound = opened.readStatus == kStoreOk && opened.recordOk &&
                           opened.tailStatus == kStoreOk && PlaceFits(opened.record);
        if (sound) {
            NoteBlocks(opened.record, opened.decoder);
        }
        if (keep && sound) {
            cache_->Keep(CachedChunk::Decode(opened.record, opened.decoder), aheadGeneration_,
                         true);
        }
        ahead_->Release();
    }
}

// The read asks for bytes past this chunk's end (as its record says; the
// record is checked when the chunk is opened, and each chunk queued goes
// through every check): the chunks after it that the read spans, as many as
// the window holds, by this chunk's data length. Chunks queued for another
// place are kept first, as the reader is now here.
bool StoreContainer::OpenSpanAhead(uint32_t number) {
    if (readEnd_ == 0 || threads_ < 2 || mode_ != Mode::Read || volumes_.File() == nullptr) {
        return false;
    }
    const ChunkRecord r = ChunkRecord::Parse(buffer_.data());
    if (r.chunkNumber != number || r.dataLength == 0 || r.StreamEnd() >= readEnd_ ||
        !MakeReadAhead()) {
        return false;
    }
    if (!ahead_->Empty() && ahead_->NextToQueue(number) != number + 1) {
        KeepReadAhead(kNoChunk, true);
    }
    const uint64_t beyond = readEnd_ - r.StreamEnd();
    const uint32_t window = AheadWindow();
    const uint32_t wanted =
        uint32_t(std::min<uint64_t>((beyond + r.dataLength - 1) / r.dataLength, window));
    aheadDepth_ = std::max(aheadDepth_, wanted);
    if (ahead_->Empty()) {
        aheadGeneration_ = volfiles::WriteGeneration();
    }
    const uint32_t first = volumes_.FirstChunk();
    const uint32_t end =
        std::min<uint64_t>(first + volumes_.Chunks(), uint64_t(number) + 1 + wanted);
    bool queued = false;
    // Only chunks never opened: on this thread, they would be walked whole as
    // well, where a chunk opened before decodes only the blocks read. Nor
    // chunks the plan opens.
    for (uint32_t next = ahead_->NextToQueue(number);
         next < end && !(cache_ && cache_->Holds(next)) && KnownBlocksOf(next) == nullptr &&
         !Planned(next);
         ++next) {
        ChunkSlot* slot = ahead_->FreeSlot();
        if (slot == nullptr) {
            break;
        }
        QueueAhead(slot, next, next - first);
        spanLast_ = next;
        queued = true;
    }
    return queued || !ahead_->Empty();
}

bool StoreContainer::MakeReadAhead() {
    if (ahead_) {
        return true;
    }
    try {
        ahead_ = std::make_unique<ReadAhead>(threads_, AheadWindow(), KeysOf(headerBytes_),
                                             CodecOf(header_.containerFlags), header_.PayloadRoom(),
                                             buffer_.size());
    } catch (const std::exception&) {
        return false; // read on without
    }
    return true;
}

// The read-ahead grows with the chunks the reader takes from it: one chunk
// once a reader read on kAheadAfter times in a row (a file of a chunk or two
// asks for none), twice as many each time it takes one.
void StoreContainer::ReadOnAhead(uint32_t number, bool hit) {
    if (threads_ < 2 || mode_ != Mode::Read || volumes_.File() == nullptr) {
        return;
    }
    const uint32_t window = AheadWindow();
    if (!MakeReadAhead()) {
        return;
    }
    if (!hit) {
        KeepReadAhead(kNoChunk, true); // chunks queued for another place
    }
    aheadDepth_ = hit ? std::min(2 * aheadDepth_, window) : 1;
    if (ahead_->Empty()) {
        aheadGeneration_ = volfiles::WriteGeneration();
    }
    // Only chunks of the volume at hand: another volume may need a prompt.
    // A chunk the cache holds ends the run: it is not opened twice.
    const uint32_t first = volumes_.FirstChunk();
    const uint32_t end = first + volumes_.Chunks();
    // A reader that did not start this read where its last one ended reads
    // on only within this read: chunks past its end are not opened for it.
    const uint64_t stop = readsOn_ || readEnd_ == 0 ? UINT64_MAX : readEnd_;
    for (uint32_t next = ahead_->NextToQueue(number);
         next < end && ahead_->Queued() < aheadDepth_ && !(cache_ && cache_->Holds(next)) &&
         !Planned(next) &&
         chunk_.StreamEnd() + uint64_t(next - number - 1) * chunk_.dataLength < stop;
         ++next) {
        ChunkSlot* slot = ahead_->FreeSlot();
        if (slot == nullptr) {
            break;
        }
        QueueAhead(slot, next, next - first);
    }
}

// Chunk `k` of the volume at hand is read by the one who opens it, off the
// reader's thread, but for the first chunk of a set being written again,
// read here from what this object holds.
void StoreContainer::QueueAhead(ChunkSlot* slot, uint32_t number, uint32_t k) {
    const uint32_t stored = header_.storedChunkSize;
    if (volumes_.Index() == 0 && k == 0 && chunk0Rollback_.size() == stored) {
        ahead_->Queue(slot, number, ReadChunkBytes(k, slot->bytes.data()), verifying_);
        return;
    }
    ahead_->QueueRead(slot, number, volumes_.SharedFile(), uint64_t(k) * stored, stored,
                      EccOf(header_.containerFlags) == 1, verifying_);
}

void StoreContainer::DropReadAhead() {
    if (ahead_) {
        ahead_->Drop();
    }
}

uint32_t StoreContainer::FirstGuess(uint64_t offset, uint32_t lo, uint32_t hi, uint64_t loOff,
                                    uint64_t hiEnd) const {
    const uint64_t room = header_.dataSize - kRecordSize;
    // Reading on: the next chunk, when it probably holds the offset.
    if (chunkLoaded_ && offset >= chunk_.StreamEnd() &&
        offset - chunk_.StreamEnd() < std::max<uint64_t>(chunk_.dataLength, room)) {
        return lo;
    }
    uint32_t first = 0;
    uint64_t groupStart = 0;
    if (index_.Find(offset, &first, &groupStart) && offset >= groupStart) {
        // Within the group: its chunks hold at least `room` bytes each, and
        // compressed ones more; the group's end tells how much more.
        const uint32_t size = index_.GroupSize();
        ChunkIndex::Bounds b;
        if (index_.BoundsOf(first, indexedChunks_, &b) && b.end > offset && size > 0) {
            return std::min(Interpolate(first, first + size - 1, groupStart, b.end, offset), hi);
        }
        return uint32_t(std::min<uint64_t>(first + (offset - groupStart) / room, hi));
    }
    return chunkLoaded_ ? lo : Interpolate(lo, hi, loOff, hiEnd, offset);
}

int StoreContainer::Locate(uint64_t offset) {
    ChunkRecord found;
    return Search(
        offset,
        [this](uint32_t c, ChunkRecord* r) {
            const int err = LoadChunk(c);
            *r = chunk_;
            return err;
        },
        &found);
}

int StoreContainer::Search(uint64_t offset, const ChunkProbe& probe, ChunkRecord* found) {
    if (Covers(offset)) {
        *found = chunk_;
        return kStoreOk;
    }
    if (chunkCount_ == 0) {
        return kStoreNotFound;
    }
    uint32_t lo = 0, hi = chunkCount_ - 1;
    uint64_t loOff = 0, hiEnd = streamLength_;
    // What the loaded chunk tells about the range, then the index's estimate.
    if (chunkLoaded_ && offset >= chunk_.StreamEnd()) {
        lo = chunk_.chunkNumber + 1;
        loOff = chunk_.StreamEnd();
    } else if (chunkLoaded_ && chunk_.chunkNumber > 0) {
        hi = chunk_.chunkNumber - 1;
        hiEnd = chunk_.streamOffset;
    }
    const uint32_t known = KnownPlace(offset, &lo, &hi, &loOff, &hiEnd);
    uint32_t guess = known != kNoChunk ? known : FirstGuess(offset, lo, hi, loOff, hiEnd);
    for (uint32_t step = 0; step < 200 && lo <= hi; ++step) {
        const uint32_t c = std::clamp(guess, lo, hi);
        ChunkRecord& r = *found;
        if (int err = probe(c, &r); err != kStoreOk) {
            return err;
        }
        if (offset >= r.streamOffset && offset < r.StreamEnd()) {
            return kStoreOk;
        }
        if (offset < r.streamOffset) {
            if (c == 0) {
                break;
            }
            hi = c - 1;
            hiEnd = r.streamOffset;
        } else {
            lo = c + 1;
            loOff = r.StreamEnd();
        }
        // Alternate estimates with halving, so that the search always ends.
        guess = (step % 2) ? lo + (hi - lo) / 2 : Interpolate(lo, hi, loOff, hiEnd, offset);
    }
    return kStoreNotFound;
}

// The loaded chunk came from the cache without pages the read needs (taken
// by an earlier read and let go): it is opened from its file again, and not
// kept, as the cache holds what the readers have not taken yet. It stays the
// chunk the reader is at.
int StoreContainer::ReopenLoadedChunk() {
    const uint32_t number = chunk_.chunkNumber;
    const uint32_t run = onwardRun_, from = readFrom_;
    chunkLoaded_ = false;
    cached_.reset();
    reopening_ = true;
    const int err = LoadChunk(number);
    reopening_ = false;
    onwardRun_ = run;
    readFrom_ = from;
    return err;
}

int StoreContainer::ReadSpace(uint64_t offset, uint8_t* buffer, uint64_t length, uint64_t* done) {
    if (done != nullptr) {
        *done = 0;
    }
    if (mode_ != Mode::Read) {
        return kStoreWrongMode;
    }
    if (length > streamLength_ || offset > streamLength_ - length) {
        return kStoreInvalid;
    }
    // Chunks opened on this thread know how far the read goes.
    struct Span {
        StoreContainer& c;
        ~Span() {
            c.readEnd_ = 0;
            c.spanLast_ = kNoChunk;
        }
    } span{*this};
    readsOn_ = offset == lastReadEnd_;
    leftRunBegin_ = runBegin_;
    leftRunEnd_ = lastReadEnd_;
    if (!readsOn_) {
        runBegin_ = offset;
    }
    lastReadEnd_ = readEnd_ = offset + length;
    while (length > 0) {
        if (int err = Locate(offset); err != kStoreOk) {
            return err;
        }
        const uint64_t n = std::min(length, chunk_.StreamEnd() - offset);
        const uint32_t at = uint32_t(offset - chunk_.streamOffset);
        readFrom_ = std::min(readFrom_, at);
        if (cached_ && !cached_->HasAll(at, uint32_t(n))) {
            if (int err = ReopenLoadedChunk(); err != kStoreOk) {
                return err;
            }
        }
        uint32_t got = 0;
        if (cached_) {
            got = uint32_t(n);
            if (buffer != nullptr) {
                cached_->CopyOut(at, buffer, got);
            }
        } else {
            got = decoder_->Get(at, buffer, uint32_t(n));
        }
        if (got == 0 || got > n) {
            return kStoreInvalid;
        }
        if (buffer != nullptr) {
            NoteTaken(at, at + got);
        }
        offset += got;
        length -= got;
        if (buffer != nullptr) {
            buffer += got;
        }
        if (done != nullptr) {
            *done += got;
        }
    }
    return kStoreOk;
}

int StoreContainer::FindLastChunk(uint64_t* directoryAt) {
    for (uint32_t round = 0;; ++round) {
        if (round > 0) {
            // The directory is not on the media at hand.
            if (!volumes_.Removable(path_)) {
                // A write that stopped midway: go back to the set as it was.
                return FindEarlierDirectory(chunkCount_ - 1, directoryAt);
            }
            if (callback_ == nullptr) {
                return kStoreNotFound;
            }
            if ((callback_->AskLastMedia(path_.c_str()) & 0xFF) == 0) {
                return kStoreCancelled;
            }
        }
        // A later volume without a whole chunk holds nothing, as a partial
        // chunk at the end of a volume does not count.
        const auto members = volumes_.ListMembers(header_.creationTime);
        uint32_t last = 0;
        for (auto it = members.rbegin(); it != members.rend(); ++it) {
            if (it->first == 0 || volumes_.HoldsWholeChunk(it->second)) {
                last = it->first;
                break;
            }
        }
        if (int err = volumes_.Select(last); err != kStoreOk) {
            return err;
        }
        volumes_.SetCount(last + 1);
        if (int err = LoadChunk(volumes_.FirstChunk() + volumes_.Chunks() - 1); err != kStoreOk) {
            return err;
        }
        chunkCount_ = chunk_.chunkNumber + 1;
        streamLength_ = chunk_.StreamEnd();
        if (chunk_.chunkFlags & kChunkHasDirectory) {
            return chunk_.DirectoryAt(directoryAt) ? kStoreOk : kStoreInvalid;
        }
    }
}

int StoreContainer::FindEarlierDirectory(uint32_t last, uint64_t* directoryAt) {
    for (uint32_t c = last; c-- > 0;) {
        const int err = LoadChunk(c);
        if (err == kStoreInvalid || err == kStoreShortRead) {
            continue; // a chunk the stopped write left damaged
        }
        if (err != kStoreOk) {
            return kStoreInvalid;
        }
        if (chunk_.chunkFlags & kChunkHasDirectory) {
            chunkCount_ = c + 1;
            streamLength_ = chunk_.StreamEnd();
            volumes_.SetCount(volumes_.Index() + 1);
            recovered_ = true;
            // What lies after this directory is not seen: the log says so.
            StoreLog("%s: chunks %u to %u carry no directory (a write that stopped or a missing "
                     "volume); the set is read as of its directory in chunk %u: %u chunks in %u "
                     "volumes",
                     path_.c_str(), c + 1, last, c, chunkCount_, volumes_.Count());
            return chunk_.DirectoryAt(directoryAt) ? kStoreOk : kStoreInvalid;
        }
    }
    return kStoreInvalid;
}

int StoreContainer::ReadDirectory(uint64_t at, bool countsKnown, DirectoryRecord* dir) {
    uint8_t rec[kDirectoryRecordSize];
    if (int err = ReadSpace(at, rec, sizeof rec); err != kStoreOk) {
        return err;
    }
    *dir = DirectoryRecord::Parse(rec);
    if (!dir->Valid()) {
        return kStoreInvalid;
    }
    if (!countsKnown) {
        if (dir->volumeCount > kMaxReadVolumes) {
            return kStoreInvalid;
        }
        volumes_.SetCount(std::max<uint32_t>(dir->volumeCount, 1));
        chunkCount_ = dir->chunkCount;
        streamLength_ = dir->streamLength;
    }
    reservedSize_ = dir->reservedSize;
    std::vector<uint8_t> bytes;
    try {
        bytes.resize(std::max(kIndexBytes, kStreamTableMax));
    } catch (const std::bad_alloc&) {
        return kStoreNoMemory;
    }
    if (dir->indexEntries > kIndexEntries || dir->volumeEntries > kVolumeEntries) {
        return kStoreInvalid; // tables longer than any writer makes
    }
    const uint64_t indexAt = at + dir->indexOffset;
    if (dir->indexEntries <= kIndexEntries) {
        if (int err = ReadSpace(indexAt, bytes.data(), 8 * dir->indexEntries); err != kStoreOk) {
            return err;
        }
        index_.Parse(bytes.data(), dir->indexEntries, dir->groupSize);
        indexedChunks_ = dir->chunkCount; // the chunks finished before the directory
    }
    if (dir->volumeEntries <= kVolumeEntries) {
        const uint64_t tableAt = indexAt + 8 * uint64_t(dir->indexEntries);
        if (int err = ReadSpace(tableAt, bytes.data(), 4 * dir->volumeEntries); err != kStoreOk) {
            return err;
        }
        VolumeTable committed;
        committed.Parse(bytes.data(), dir->volumeEntries);
        volumes_.TakeCommitted(committed);
    }
    if (dir->tableLength > kStreamTableMax) {
        return kStoreTableFull;
    }
    if (int err = ReadSpace(at + dir->tableOffset, bytes.data(), dir->tableLength);
        err != kStoreOk) {
        return err;
    }
    if (int err = table_.Parse(bytes.data(), dir->tableLength); err != kStoreOk) {
        return err;
    }
    table_.MarkDamage(streamLength_);
    return kStoreOk;
}

int StoreContainer::CompleteIndex(uint32_t fromChunk) {
    for (uint32_t c = fromChunk; c < chunkCount_; ++c) {
        if (int err = LoadChunk(c); err != kStoreOk) {
            return err;
        }
        index_.Record(c, chunk_.StreamEnd());
    }
    return kStoreOk;
}

int StoreContainer::Open(bool append) {
    int err = kStoreOk;
    // Only a reader keeps decoded chunks: an append works in the chunk
    // buffer itself.
    cacheChunks_ = !append;
    LoadRollback();
    if (!append && volumes_.Removable(path_) && !volfiles::Exists(path_)) {
        // The medium at hand may hold a later volume with the directory.
        const auto members = volumes_.ListMembers(0, true);
        err = volumes_.Select(members.empty() ? 0 : members.back().first);
    } else {
        err = volumes_.Select(0);
    }
    if (err == kStoreOk && !haveHeader_) {
        err = kStoreNoHeader;
    }
    if (err == kStoreOk) {
        err = CheckHeaderOptions(header_);
    }
    if (err == kStoreOk && append) {
        if (header_.containerFlags & kFlagClosed) {
            err = kStoreCannotOpen;
        } else if (header_.writerVersion >= 2) {
            err = kStoreUnsupported;
        }
    }
    if (err == kStoreOk && append) {
        err = volumes_.LockSet();
    }
    if (err == kStoreOk) {
        err = ReadSetUp(append);
    }
    if (err != kStoreOk) {
        volumes_.Close();
        volumes_.Unlock();
        mode_ = Mode::None;
        chunkLoaded_ = false;
    }
    return err;
}

} // namespace kwv
