// RECORD_CACHE: the file records an NTFS volume keeps decoded, by number,
// the one used longest ago leaving first. It owns its entries; a record it
// hands out is shared, never copied. Finding, adding and replacing a record
// cost the same however many are kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>
#include <utility>

namespace kw::ntfs {

template <class Value> class RECORD_CACHE {
public:
    explicit RECORD_CACHE(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

    // The record kept for `number` (now the last used), or a default value.
    Value Find(uint64_t number) {
        auto it = where_.find(number);
        if (it == where_.end())
            return Value{};
        order_.splice(order_.begin(), order_, it->second);
        return it->second->second;
    }
    // Keeps `value` for `number` as the last used, replacing what was kept
    // for it; the one used longest ago leaves when the cache is full.
    void Put(uint64_t number, Value value) {
        auto it = where_.find(number);
        if (it != where_.end()) {
            it->second->second = std::move(value);
            order_.splice(order_.begin(), order_, it->second);
            return;
        }
        if (where_.size() >= capacity_) { // the oldest entry's node is used again
            auto oldest = std::prev(order_.end());
            where_.erase(oldest->first);
            oldest->first = number;
            oldest->second = std::move(value);
            order_.splice(order_.begin(), order_, oldest);
        } else {
            order_.emplace_front(number, std::move(value));
        }
        where_.emplace(number, order_.begin());
    }
    // Replaces the record kept for `number`, if any, leaving its place in
    // the order alone; false when none is kept.
    bool Replace(uint64_t number, Value value) {
        auto it = where_.find(number);
        if (it == where_.end())
            return false;
        it->second->second = std::move(value);
        return true;
    }
    bool Holds(uint64_t number) const { return where_.count(number) != 0; }
    size_t Size() const { return where_.size(); }
    void Clear() {
        where_.clear();
        order_.clear();
    }

private:
    using ENTRIES = std::list<std::pair<uint64_t, Value>>;
    size_t capacity_;
    ENTRIES order_; // the last used first
    std::unordered_map<uint64_t, typename ENTRIES::iterator> where_;
};

} // namespace kw::ntfs
