// A cache of partition sectors: the sectors a file system reads to find its
// way (folders, tables, file records, index blocks) are kept so that listing
// a folder again, and opening the files it lists one after the other, need
// not go back to the compressed image. Least recently used sectors leave
// first.
#pragma once

#include "engine/core/kwret.h"

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace kw::imgaccess {

inline constexpr uint32_t kCacheSectors = 256;

// Owns `capacity` sector buffers (allocated on the first Put), their numbers
// and their use order. Every operation is constant time.
class SECTOR_CACHE {
public:
    explicit SECTOR_CACHE(uint32_t capacity = kCacheSectors) : capacity_(capacity) {}
    ~SECTOR_CACHE();
    SECTOR_CACHE(const SECTOR_CACHE&) = delete;
    SECTOR_CACHE& operator=(const SECTOR_CACHE&) = delete;

    // Copies the cached sector into out (512 bytes) and makes it the most
    // recently used one; false when it is not cached.
    bool Get(uint32_t sector, uint8_t* out);
    // Caches a sector, replacing the least recently used one when all slots
    // are taken. A sector already cached is refreshed. Without memory for
    // the cache nothing is kept.
    void Put(uint32_t sector, const uint8_t* data);
    // Caches a sector not cached yet as the least recently used one: it is
    // the first to leave unless it is used, so that sectors read by the way
    // never push out more than one that was used.
    void PutOld(uint32_t sector, const uint8_t* data);
    void Clear();
    uint32_t Count() const { return used_; }
    uint32_t Capacity() const { return capacity_; }

private:
    static constexpr uint32_t kNone = UINT32_MAX;
    bool Allocate();
    void Unlink(uint32_t slot);
    void LinkFront(uint32_t slot);
    void LinkBack(uint32_t slot);
    // The slot for a sector, unlinked: its own, a free one or the oldest's
    // (kNone without memory for the map).
    uint32_t SlotFor(uint32_t sector);
    void Insert(uint32_t sector, const uint8_t* data, bool newest);

    const uint32_t capacity_;
    uint8_t* data_ = nullptr;
    std::vector<uint32_t> sectors_;                // sector held by each slot
    std::vector<uint32_t> previous_;               // use order: towards the most recent
    std::vector<uint32_t> next_;                   // use order: towards the least recent
    std::unordered_map<uint32_t, uint32_t> where_; // sector -> slot
    uint32_t newest_ = kNone;
    uint32_t oldest_ = kNone;
    uint32_t used_ = 0;
};

} // namespace kw::imgaccess
