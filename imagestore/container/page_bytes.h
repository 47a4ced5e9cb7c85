// PageBytes: a buffer of its own anonymous mapping, on normal pages, its
// pages taken from the system at once (one call rather than a page fault
// each) and given back whole when it goes, where a heap could keep freed
// blocks. A writer that counts the buffers it holds can then trust the count.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kwv {

class PageBytes {
public:
    PageBytes() = default;
    // `size` bytes, rounded up to whole pages, zeros; Data() is null when
    // the system has no room.
    explicit PageBytes(size_t size);
    ~PageBytes();
    PageBytes(PageBytes&& other) noexcept;
    PageBytes& operator=(PageBytes&& other) noexcept;
    PageBytes(const PageBytes&) = delete;
    PageBytes& operator=(const PageBytes&) = delete;

    uint8_t* Data() const { return data_; }
    // The size of the mapping: the size asked for, rounded up to pages.
    size_t Size() const { return size_; }
    static size_t Rounded(size_t size);

private:
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

} // namespace kwv
