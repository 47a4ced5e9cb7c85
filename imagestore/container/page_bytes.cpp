/*
 * Maps a zeroed, page-rounded buffer as its own private anonymous mapping, asks the system for
 * normal pages and, where available, to fill them at once, and unmaps it on destruction or
 * move-assignment.
 */
#include "imagestore/container/page_bytes.h"

#include <sys/mman.h>
#include <unistd.h>

#include <utility>

namespace kwv {

namespace {

size_t PageSize() {
    // Queried once; if sysconf reports no positive page size, 4096 is assumed.
    static const size_t page = [] {
        const long p = sysconf(_SC_PAGESIZE);
        return p > 0 ? size_t(p) : size_t(4096);
    }();
    return page;
}

} // namespace

size_t PageBytes::Rounded(size_t size) {
    const size_t page = PageSize();
    // With 4096-byte pages: 5000 gives (5000+4095)/4096*4096 = 8192, 4096 stays 4096, and 0 gives
    // 0.
    return (size + page - 1) / page * page;
}

PageBytes::PageBytes(size_t size) {
    const size_t rounded = Rounded(size);
    // A zero request maps nothing, leaving Data() null and Size() 0.
    if (rounded == 0) {
        return;
    }
    void* p = mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // On failure the members keep their defaults, so callers must test Data().
    if (p == MAP_FAILED) {
        return;
    }
    // Advice only: a huge page would hold memory past the buffer's end, and
    // pages taken now cost far less than a fault each later.
    madvise(p, rounded, MADV_NOHUGEPAGE);
#ifdef MADV_POPULATE_WRITE
    madvise(p, rounded, MADV_POPULATE_WRITE);
#endif
    data_ = static_cast<uint8_t*>(p);
    size_ = rounded;
}

PageBytes::~PageBytes() {
    if (data_ != nullptr) {
        munmap(data_, size_);
    }
}

PageBytes::PageBytes(PageBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

PageBytes& PageBytes::operator=(PageBytes&& other) noexcept {
    if (this != &other) {
        if (data_ != nullptr) {
            munmap(data_, size_);
        }
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

} // namespace kwv
