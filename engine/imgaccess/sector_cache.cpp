/*
 * Keeps recently read 512-byte sectors in one buffer of capacity_ slots, allocated on the first
 * insert. A hash map finds a sector's slot, and the slots form a doubly linked use list through
 * previous_ and next_, with newest_ at its head and oldest_ at its tail. Get and Put move a slot
 * to the head, while PutOld adds a new sector at the tail so that it leaves first. Slots are
 * handed out in order 0, 1, 2 until all are used; after that the tail slot is reused.
 */
#include "engine/imgaccess/sector_cache.h"

#include "engine/core/kwmemory.h"
#include "engine/imgaccess/udata_map.h"

#include <cstring>
#include <exception>

namespace kw::imgaccess {

SECTOR_CACHE::~SECTOR_CACHE() {
    kwFreeMemory(&data_);
}

bool SECTOR_CACHE::Allocate() {
    if (data_ != nullptr)
        return true;
    // The upper limit keeps capacity_ * kSectorBytes from wrapping past UINT32_MAX when the buffer
    // size is computed.
    if (capacity_ == 0 || capacity_ > UINT32_MAX / kSectorBytes)
        return false;
    try {
        sectors_.assign(capacity_, 0);
        previous_.assign(capacity_, kNone);
        next_.assign(capacity_, kNone);
        // where_ never holds more than capacity_ sectors, so once reserved it does not rehash as
        // sectors come and go.
        where_.reserve(capacity_);
    } catch (const std::exception&) {
        return false;
    }
    // A failed buffer allocation leaves data_ null, so the next insert tries to allocate again.
    return kwGetMemory(capacity_ * kSectorBytes, &data_) == KW_OK;
}

void SECTOR_CACHE::Unlink(uint32_t slot) {
    const uint32_t before = previous_[slot], after = next_[slot];
    (before != kNone ? next_[before] : newest_) = after;
    (after != kNone ? previous_[after] : oldest_) = before;
}

void SECTOR_CACHE::LinkFront(uint32_t slot) {
    previous_[slot] = kNone;
    next_[slot] = newest_;
    (newest_ != kNone ? previous_[newest_] : oldest_) = slot;
    newest_ = slot;
}

void SECTOR_CACHE::LinkBack(uint32_t slot) {
    next_[slot] = kNone;
    previous_[slot] = oldest_;
    (oldest_ != kNone ? next_[oldest_] : newest_) = slot;
    oldest_ = slot;
}

void SECTOR_CACHE::Clear() {
    where_.clear();
    newest_ = oldest_ = kNone;
    // Buffers and arrays stay allocated; used_ = 0 hands the slots out again from 0, and their old
    // contents are overwritten.
    used_ = 0;
}

bool SECTOR_CACHE::Get(uint32_t sector, uint8_t* out) {
    const auto found = where_.find(sector);
    if (found == where_.end())
        return false;
    const uint32_t slot = found->second;
    std::memcpy(out, data_ + size_t{slot} * kSectorBytes, kSectorBytes);
    Unlink(slot);
    LinkFront(slot);
    return true;
}

uint32_t SECTOR_CACHE::SlotFor(uint32_t sector) {
    uint32_t slot = kNone;
    const auto at = where_.find(sector);
    if (at != where_.end()) {
        slot = at->second;
        Unlink(slot);
        return slot;
    }
    if (used_ < capacity_) {
        slot = used_++;
    } else {
        slot = oldest_;
        Unlink(slot);
        // The evicted sector's mapping is erased before its slot is reused, so the map never
        // points two sectors at one slot.
        where_.erase(sectors_[slot]);
    }
    try {
        where_.emplace(sector, slot);
    } catch (const std::exception&) {
        Clear(); // the map and the slots would disagree
        return kNone;
    }
    return slot;
}

void SECTOR_CACHE::Put(uint32_t sector, const uint8_t* data) {
    Insert(sector, data, true);
}

void SECTOR_CACHE::PutOld(uint32_t sector, const uint8_t* data) {
    if (where_.count(sector) == 0)
        Insert(sector, data, false);
}

void SECTOR_CACHE::Insert(uint32_t sector, const uint8_t* data, bool newest) {
    if (!Allocate())
        return; // no cache: reads go to the image every time
    const uint32_t slot = SlotFor(sector);
    if (slot == kNone)
        return;
    if (newest)
        LinkFront(slot);
    else
        LinkBack(slot);
    sectors_[slot] = sector;
    std::memcpy(data_ + size_t{slot} * kSectorBytes, data, kSectorBytes);
}

} // namespace kw::imgaccess
