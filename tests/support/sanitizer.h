// Whether the test binary is built with a sanitizer (AddressSanitizer or
// ThreadSanitizer), and helpers that size long property and crash loops for
// it: the sanitized builds run many times slower, so their loops take fewer
// steps while still covering every kind of step the normal build takes. The
// normal build takes every step, so the suite as a whole still does.
#pragma once

#include <cstddef>
#include <vector>

namespace kwtest {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// The step count of a loop: `normal` in an ordinary build, `sanitized`
// under a sanitizer.
constexpr int SizedForBuild(int normal, int sanitized) {
    return kSanitized ? sanitized : normal;
}

// How many steps of a sweep a sanitized build takes at most: the first and
// the last kSampleEnds, and an even spread of the others between them.
inline constexpr size_t kSampleEnds = 8;
inline constexpr size_t kSampleSpread = 16;

// Whether a sweep over the steps 0..last takes step k in this build: every
// step in an ordinary build or when there are few; under a sanitizer the
// first and last kSampleEnds steps (where a write path starts and commits)
// and every stride-th between them, the same ones on every run.
constexpr bool TakesStep(size_t k, size_t last) {
    const size_t count = last + 1;
    if (!kSanitized || count <= 2 * kSampleEnds + kSampleSpread)
        return true;
    if (k < kSampleEnds || k + kSampleEnds > last)
        return true;
    const size_t between = count - 2 * kSampleEnds;
    const size_t stride = (between + kSampleSpread - 1) / kSampleSpread;
    return (k - kSampleEnds) % stride == stride / 2;
}

// The steps first..last (both included) a sweep takes in this build (see
// TakesStep), in order.
inline std::vector<size_t> StepsForBuild(size_t first, size_t last) {
    std::vector<size_t> steps;
    for (size_t k = first; k <= last && first <= last; ++k)
        if (TakesStep(k - first, last - first))
            steps.push_back(k);
    return steps;
}

} // namespace kwtest
