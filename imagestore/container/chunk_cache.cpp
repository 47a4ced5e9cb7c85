#include "imagestore/container/chunk_cache.h"

#include "imagestore/container/volume_files.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <iterator>
#include <new>

namespace kwv {

namespace {

std::atomic<uint64_t> gBudgetForTests{0};
std::atomic<uint64_t> gCopiedBytes{0};

bool AllZeros(const uint8_t* p, uint32_t n) {
    return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0);
}

// The pages of every cache of the process. A page let go goes back here for
// any thread to reuse, so that a worker decoding ahead takes the pages the
// reader let go instead of growing a heap of its own, and no page is faulted
// in afresh; only beyond the turnover of a walk are pages given back to the
// heap.
class PagePool {
public:
    static PagePool& Get() {
        static PagePool* const pool = new PagePool; // outlives every page
        return *pool;
    }
    // A page that is not cleared; throws std::bad_alloc when there is none.
    uint8_t* Take() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!free_.empty()) {
                uint8_t* page = free_.back();
                free_.pop_back();
                return page;
            }
        }
        return new uint8_t[CachedChunk::kPageBytes];
    }
    void Give(uint8_t* page) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (free_.size() < kKeptFree) {
                free_.push_back(page); // reserved: cannot throw
                return;
            }
        }
        delete[] page;
    }

private:
    // Pages kept for reuse at most: the turnover of a walk; a cache let go
    // gives the rest back to the heap, for what the next set opened needs.
    static constexpr size_t kKeptFree = 256;

    PagePool() { free_.reserve(kKeptFree); }

    std::mutex mutex_;
    std::vector<uint8_t*> free_;
};

// A page of memory that is not cleared; throws when there is none.
std::shared_ptr<uint8_t[]> NewPage() {
    // Should making the shared pointer throw, it gives the page back itself.
    return std::shared_ptr<uint8_t[]>(PagePool::Get().Take(),
                                      [](uint8_t* p) { PagePool::Get().Give(p); });
}

// Bits of the sectors of page `page` of a chunk of `length` bytes.
uint64_t FullMask(uint32_t length, size_t page) {
    const uint64_t left = length - uint64_t(page) * CachedChunk::kPageBytes;
    const uint64_t sectors =
        (std::min<uint64_t>(left, CachedChunk::kPageBytes) + CachedChunk::kSectorBytes - 1) /
        CachedChunk::kSectorBytes;
    return sectors >= 64 ? ~uint64_t(0) : (uint64_t(1) << sectors) - 1;
}

} // namespace

bool TakenSectors::Mark(uint32_t length, uint32_t from, uint32_t to) {
    to = std::min(to, length);
    if (from >= to) {
        return true;
    }
    const uint32_t sector = CachedChunk::kSectorBytes;
    try {
        masks.resize((uint64_t(length) + CachedChunk::kPageBytes - 1) / CachedChunk::kPageBytes, 0);
        const auto set = [this](uint64_t s) {
            const uint64_t bit = uint64_t(1) << (s % 64);
            again = again || (masks[s / 64] & bit) != 0;
            masks[s / 64] |= bit;
        };
        // A sector taken in part: its bytes count until they fill it.
        const auto part = [&](uint32_t s, uint32_t bytes) {
            const uint32_t size = std::min<uint64_t>(sector, length - uint64_t(s) * sector);
            uint32_t& got = parts[s];
            got += bytes;
            if (got >= size) {
                parts.erase(s);
                set(s);
            }
        };
        uint32_t s = from / sector;
        if (from % sector != 0 ||
            to - from < std::min<uint64_t>(sector, length - uint64_t(s) * sector)) {
            const uint32_t end = std::min<uint64_t>(uint64_t(s + 1) * sector, to);
            part(s, end - from);
            from = end;
            ++s;
        }
        for (; from < to && (to - from >= sector || to == length); from += sector, ++s) {
            set(s);
        }
        if (from < to) {
            part(s, to - from);
        }
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

bool TakenSectors::PageTaken(uint32_t length, size_t page) const {
    return page < masks.size() && masks[page] == FullMask(length, page);
}

void TakenSectors::Clear() {
    masks.clear();
    parts.clear();
    again = false;
}

uint64_t GetKeptChunkCopyBytes() {
    return gCopiedBytes.load(std::memory_order_relaxed);
}

void SetChunkCacheBudgetForTests(uint64_t bytes) {
    gBudgetForTests.store(bytes);
}

uint64_t ChunkCacheBudget() {
    const uint64_t set = gBudgetForTests.load();
    return set != 0 ? set : ChunkCache::kDefaultBudget;
}

std::shared_ptr<CachedChunk> CachedChunk::Decode(const ChunkRecord& record, ::ChunkDecoder* decoder,
                                                 const TakenSectors* taken,
                                                 const std::vector<bool>* wanted) {
    try {
        auto kept = std::make_shared<CachedChunk>();
        kept->record = record;
        const uint32_t length = record.dataLength;
        kept->pages.resize((uint64_t(length) + kPageBytes - 1) / kPageBytes);
        // Each page is decoded into memory that is not cleared first; a page
        // of zeros gives its memory to the next one. Data the decoder holds
        // whole is read in place: only pages that are not all zeros are
        // copied.
        const uint8_t* held = decoder->HeldData();
        std::shared_ptr<uint8_t[]> page;
        for (size_t i = 0; i < kept->pages.size(); ++i) {
            const uint32_t at = uint32_t(i * kPageBytes);
            const uint32_t n = std::min(kPageBytes, length - at);
            if ((taken != nullptr && taken->PageTaken(length, i)) ||
                (wanted != nullptr && (i >= wanted->size() || !(*wanted)[i]))) {
                kept->gone.resize(kept->pages.size(), false);
                kept->gone[i] = true;
                continue;
            }
            if (held != nullptr && AllZeros(held + at, n)) {
                continue;
            }
            if (!page) {
                page = NewPage();
            }
            if (held != nullptr) {
                std::memcpy(page.get(), held + at, n);
            } else if (decoder->Get(at, page.get(), n) != n) {
                return nullptr;
            }
            gCopiedBytes.fetch_add(n, std::memory_order_relaxed);
            if (held != nullptr || !AllZeros(page.get(), n)) {
                kept->pages[i] = std::move(page);
            }
        }
        const bool allGone = !kept->gone.empty() && std::find(kept->gone.begin(), kept->gone.end(),
                                                              false) == kept->gone.end();
        return allGone ? nullptr : kept;
    } catch (const std::exception&) {
        return nullptr;
    }
}

std::shared_ptr<CachedChunk> CachedChunk::FromBytes(const ChunkRecord& record,
                                                    const uint8_t* bytes) {
    auto kept = std::make_shared<CachedChunk>();
    kept->record = record;
    const uint32_t length = record.dataLength;
    kept->pages.resize((uint64_t(length) + kPageBytes - 1) / kPageBytes);
    for (size_t i = 0; i < kept->pages.size(); ++i) {
        const uint32_t at = uint32_t(i * kPageBytes);
        const uint32_t n = std::min(kPageBytes, length - at);
        if (!AllZeros(bytes + at, n)) {
            kept->pages[i] = NewPage();
            std::memcpy(kept->pages[i].get(), bytes + at, n);
            gCopiedBytes.fetch_add(n, std::memory_order_relaxed);
        }
    }
    return kept;
}

std::shared_ptr<CachedChunk> CachedChunk::Without(const std::vector<bool>& drop) const {
    try {
        auto less = std::make_shared<CachedChunk>(*this);
        less->gone.resize(pages.size(), false);
        for (size_t i = 0; i < pages.size() && i < drop.size(); ++i) {
            if (drop[i]) {
                less->pages[i].reset();
                less->gone[i] = true;
            }
        }
        return less;
    } catch (const std::exception&) {
        return nullptr;
    }
}

std::shared_ptr<CachedChunk> CachedChunk::With(const CachedChunk& more) const {
    if (gone.empty() || more.pages.size() != pages.size() ||
        more.record.chunkNumber != record.chunkNumber ||
        more.record.headerCrc != record.headerCrc || more.record.payloadCrc != record.payloadCrc) {
        return nullptr;
    }
    try {
        std::shared_ptr<CachedChunk> both;
        for (size_t i = 0; i < pages.size(); ++i) {
            if (gone[i] && more.Holds(i)) {
                if (!both) {
                    both = std::make_shared<CachedChunk>(*this);
                }
                both->pages[i] = more.pages[i];
                both->gone[i] = false;
            }
        }
        if (both && std::find(both->gone.begin(), both->gone.end(), true) == both->gone.end()) {
            both->gone.clear();
        }
        return both;
    } catch (const std::exception&) {
        return nullptr;
    }
}

bool CachedChunk::HasAll(uint32_t offset, uint32_t length) const {
    if (gone.empty() || length == 0) {
        return true;
    }
    const size_t last = (uint64_t(offset) + length - 1) / kPageBytes;
    for (size_t i = offset / kPageBytes; i <= last && i < gone.size(); ++i) {
        if (gone[i]) {
            return false;
        }
    }
    return true;
}

void CachedChunk::CopyOut(uint32_t offset, uint8_t* out, uint32_t length) const {
    while (length > 0) {
        const size_t i = offset / kPageBytes;
        const uint32_t in = offset % kPageBytes;
        const uint32_t n = std::min(length, kPageBytes - in);
        if (pages[i]) {
            std::memcpy(out, pages[i].get() + in, n);
        } else {
            std::memset(out, 0, n);
        }
        offset += n;
        out += n;
        length -= n;
    }
}

uint64_t CachedChunk::Bytes() const {
    uint64_t held = 0;
    for (const auto& p : pages) {
        held += p ? kPageBytes : 0;
    }
    return held + pages.size() * sizeof(pages[0]) + sizeof(CachedChunk);
}

void ChunkCache::DropWhenOutdated() {
    const uint64_t now = volfiles::WriteGeneration();
    if (now == generation_) {
        return;
    }
    order_.clear();
    where_.clear();
    passed_.clear();
    used_.clear();
    taken_.clear();
    strippable_.clear();
    bytes_ = 0;
    generation_ = now;
}

CachedChunkPtr ChunkCache::Find(uint32_t number) {
    std::lock_guard<std::mutex> lock(mutex_);
    DropWhenOutdated();
    const auto it = where_.find(number);
    if (it == where_.end()) {
        return nullptr;
    }
    order_.splice(order_.begin(), order_, it->second);
    passed_.erase(number);
    try {
        used_.insert(number);
    } catch (const std::exception&) {
        // it only loses its second chance
    }
    return *it->second;
}

void ChunkCache::ReadPast(uint32_t number, bool wholly) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = where_.find(number);
    if (it == where_.end() || generation_ != volfiles::WriteGeneration()) {
        return;
    }
    if (wholly && used_.count(number) == 0) {
        Drop(it->second); // read once, start to end: nothing comes back to it
        return;
    }
    try {
        passed_.insert(number);
    } catch (const std::exception&) {
        return;
    }
    order_.splice(order_.end(), order_, it->second);
}

bool ChunkCache::Holds(uint32_t number) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return where_.count(number) != 0 && generation_ == volfiles::WriteGeneration();
}

CachedChunkPtr ChunkCache::Peek(uint32_t number) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = where_.find(number);
    return it == where_.end() || generation_ != volfiles::WriteGeneration() ? nullptr : *it->second;
}

bool ChunkCache::Admits(uint32_t number, bool soughtOut) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (met_.count(number) != 0) {
        return true;
    }
    try {
        met_.insert(number);
        metOrder_.push_back(number);
    } catch (const std::exception&) {
        met_.erase(number);
        return soughtOut;
    }
    if (metOrder_.size() > kRemembered) {
        met_.erase(metOrder_.front());
        metOrder_.pop_front();
    }
    return soughtOut;
}

void ChunkCache::Keep(CachedChunkPtr chunk, uint64_t generation, bool ahead, TakenSectors taken) {
    if (!chunk) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    DropWhenOutdated();
    if (generation != generation_) {
        return;
    }
    const uint32_t number = chunk->record.chunkNumber;
    if (const auto held = where_.find(number); held != where_.end()) {
        // Held, perhaps without the pages read or opened for some pages only:
        // it gains those this one holds, keeping what readers took of it.
        CachedChunkPtr both = (*held->second)->With(*chunk);
        if (!both || both->Bytes() > budget_ / 4) {
            return;
        }
        if (const auto marks = taken_.find(number); marks != taken_.end()) {
            taken = std::move(marks->second);
        }
        Drop(held->second);
        chunk = std::move(both);
        ahead = false;
    }
    const uint64_t size = chunk->Bytes();
    if (size > budget_ / 4) {
        return;
    }
    // Room first, so that a chunk entering as the least recently used one
    // is not the one dropped for it.
    MakeRoom(size);
    try {
        const auto at = ahead ? order_.end() : order_.begin();
        const auto placed = order_.insert(at, chunk);
        try {
            where_[number] = placed;
            if (!taken.masks.empty() || !taken.parts.empty()) {
                const bool strippable = !taken.masks.empty() && !taken.again;
                taken_[number] = std::move(taken);
                if (strippable) {
                    strippable_.insert(number);
                }
            }
        } catch (const std::exception&) {
            where_.erase(number);
            order_.erase(placed);
            return;
        }
    } catch (const std::exception&) {
        return;
    }
    bytes_ += size;
}

// Drops a chunk read past, else a chunk of the less recently used half,
// picked by a pseudo-random walk: a reader going round more chunks than the
// cache holds (file k of every folder in turn) still finds most of them,
// where dropping the least recently used one would drop each just before it
// is needed again. A chunk found again since it entered or since its last
// pick gets a second chance (the volume's tables, found again and again
// between files read once).
void ChunkCache::DropOne() {
    if (passed_.count(order_.back()->record.chunkNumber) != 0) {
        Drop(std::prev(order_.end()));
        return;
    }
    std::list<CachedChunkPtr>::iterator victim;
    for (int pick = 0; pick < 8; ++pick) {
        seed_ ^= seed_ << 13;
        seed_ ^= seed_ >> 7;
        seed_ ^= seed_ << 17;
        const size_t half = order_.size() / 2;
        const size_t back = half == 0 ? 0 : size_t(seed_ % half);
        victim = std::prev(order_.end(), ptrdiff_t(back) + 1);
        if (used_.erase((*victim)->record.chunkNumber) == 0) {
            break;
        }
        order_.splice(order_.begin(), order_, victim);
    }
    Drop(victim);
}

void ChunkCache::Drop(std::list<CachedChunkPtr>::iterator victim) {
    bytes_ -= (*victim)->Bytes();
    where_.erase((*victim)->record.chunkNumber);
    passed_.erase((*victim)->record.chunkNumber);
    used_.erase((*victim)->record.chunkNumber);
    taken_.erase((*victim)->record.chunkNumber);
    strippable_.erase((*victim)->record.chunkNumber);
    order_.erase(victim);
}

void ChunkCache::Taken(uint32_t number, uint32_t from, uint32_t to) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = where_.find(number);
    if (it == where_.end() || generation_ != volfiles::WriteGeneration()) {
        return;
    }
    try {
        TakenSectors& taken = taken_[number];
        if (!taken.Mark((*it->second)->record.dataLength, from, to) || taken.again) {
            strippable_.erase(number);
        } else if (!taken.masks.empty()) {
            strippable_.insert(number);
        }
    } catch (const std::exception&) {
        // the pages stay until the chunk goes
    }
}

// Lets go of the pages of chunk `number` whose every sector was taken (the
// whole entry when nothing else is left); false when that frees nothing.
bool ChunkCache::Strip(uint32_t number) {
    strippable_.erase(number);
    const auto it = where_.find(number);
    const auto marks = taken_.find(number);
    if (it == where_.end() || marks == taken_.end()) {
        return false;
    }
    const CachedChunk& chunk = **it->second;
    const uint32_t length = chunk.record.dataLength;
    std::vector<bool> drop;
    bool dropsAny = false, allTaken = true;
    try {
        drop.resize(chunk.pages.size(), false);
    } catch (const std::exception&) {
        return false;
    }
    for (size_t i = 0; i < chunk.pages.size(); ++i) {
        const bool whole = marks->second.PageTaken(length, i);
        allTaken = allTaken && whole;
        if (whole && chunk.pages[i]) {
            drop[i] = dropsAny = true;
        }
    }
    if (allTaken) {
        Drop(it->second);
        return true;
    }
    CachedChunkPtr less = dropsAny ? chunk.Without(drop) : nullptr;
    if (!less) {
        return false;
    }
    bytes_ -= chunk.Bytes();
    bytes_ += less->Bytes();
    *it->second = std::move(less);
    return true;
}

// Room for `bytes` more: the pages readers took go first, then whole chunks.
void ChunkCache::MakeRoom(uint64_t bytes) {
    while (bytes_ + bytes > budget_ && !strippable_.empty()) {
        Strip(*strippable_.begin());
    }
    while (bytes_ + bytes > budget_ && !order_.empty()) {
        DropOne();
    }
}

void ChunkCache::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    order_.clear();
    where_.clear();
    passed_.clear();
    used_.clear();
    taken_.clear();
    strippable_.clear();
    bytes_ = 0;
}

bool ChunkCache::HasRoom(uint64_t bytes) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_ + bytes <= budget_;
}

uint64_t ChunkCache::Bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
}

size_t ChunkCache::Count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return order_.size();
}

} // namespace kwv
