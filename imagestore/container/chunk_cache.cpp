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

bool AllZeros(const uint8_t* p, uint32_t n) {
    return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0);
}

} // namespace

void SetChunkCacheBudgetForTests(uint64_t bytes) {
    gBudgetForTests.store(bytes);
}

uint64_t ChunkCacheBudget() {
    const uint64_t set = gBudgetForTests.load();
    return set != 0 ? set : ChunkCache::kDefaultBudget;
}

std::shared_ptr<CachedChunk> CachedChunk::Decode(const ChunkRecord& record,
                                                 ::ChunkDecoder* decoder) {
    try {
        auto kept = std::make_shared<CachedChunk>();
        kept->record = record;
        const uint32_t length = record.dataLength;
        kept->pages.resize((uint64_t(length) + kPageBytes - 1) / kPageBytes);
        // Each page is decoded into memory that is not cleared first; a page
        // of zeros gives its memory to the next one.
        std::unique_ptr<uint8_t[]> page;
        for (size_t i = 0; i < kept->pages.size(); ++i) {
            const uint32_t at = uint32_t(i * kPageBytes);
            const uint32_t n = std::min(kPageBytes, length - at);
            if (!page) {
                page.reset(new uint8_t[kPageBytes]);
            }
            if (decoder->Get(at, page.get(), n) != n) {
                return nullptr;
            }
            if (!AllZeros(page.get(), n)) {
                kept->pages[i] = std::move(page);
            }
        }
        return kept;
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
            kept->pages[i].reset(new uint8_t[kPageBytes]);
            std::memcpy(kept->pages[i].get(), bytes + at, n);
        }
    }
    return kept;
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

void ChunkCache::Keep(CachedChunkPtr chunk, uint64_t generation, bool ahead) {
    if (!chunk) {
        return;
    }
    const uint64_t size = chunk->Bytes();
    if (size > budget_ / 4) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    DropWhenOutdated();
    if (generation != generation_) {
        return;
    }
    const uint32_t number = chunk->record.chunkNumber;
    if (where_.count(number) != 0) {
        return;
    }
    // Room first, so that a chunk entering as the least recently used one
    // is not the one dropped for it.
    while (bytes_ + size > budget_ && !order_.empty()) {
        DropOne();
    }
    try {
        const auto at = ahead ? order_.end() : order_.begin();
        const auto placed = order_.insert(at, chunk);
        try {
            where_[number] = placed;
        } catch (const std::exception&) {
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
    order_.erase(victim);
}

void ChunkCache::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    order_.clear();
    where_.clear();
    passed_.clear();
    used_.clear();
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
