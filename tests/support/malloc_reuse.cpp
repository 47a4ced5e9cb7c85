// Linked into every test program: the crash tests copy whole disk images of
// many megabytes for every state they check, and glibc's malloc would hand
// each such block back to the system when it is freed and take it again,
// zeroed page by page, for the next one (half of those tests' time). These
// settings keep freed blocks for reuse. Sanitizer builds bring their own
// allocator, which ignores them.
#include <malloc.h>

namespace {

[[maybe_unused]] const bool kReuseLargeBlocks = [] {
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    return true;
}();

} // namespace
