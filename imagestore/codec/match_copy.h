// Copying an LZ77 match inside an output buffer whole words at a time, for
// the decoders whose output has room to spare behind the match.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Bytes CopyMatchWide may write past the end of the match.
constexpr size_t kMatchCopySlack = 16;

// Copies `length` (at least 1) bytes from `distance` (at least 1) bytes back
// to `to`, as a byte-by-byte copy would: a distance shorter than the length
// repeats the pattern. The `distance` bytes before `to` must be readable, and
// up to kMatchCopySlack - 1 bytes past the match may be overwritten with
// bytes of no meaning.
[[gnu::always_inline]] inline void CopyMatchWide(uint8_t* to, size_t distance, size_t length) {
    const uint8_t* from = to - distance;
    if (length >= 64) {
        // Long runs of one byte and long copies that do not overlap.
        if (distance == 1) {
            std::memset(to, *from, length);
            return;
        }
        if (distance >= length) {
            std::memcpy(to, from, length);
            return;
        }
    }
    size_t i = 0;
    if (distance >= 16) {
        // Every 16 bytes read lie before the 16 written.
        do {
            std::memcpy(to + i, from + i, 16);
            i += 16;
        } while (i < length);
        return;
    }
    if (distance >= 8) {
        do {
            std::memcpy(to + i, from + i, 8);
            i += 8;
        } while (i < length);
        return;
    }
    if (distance == 1) {
        uint64_t pattern = uint64_t(*from) * 0x0101010101010101ull;
        do {
            std::memcpy(to + i, &pattern, 8);
            std::memcpy(to + i + 8, &pattern, 8);
            i += 16;
        } while (i < length);
        return;
    }
    // A short period: the first 8 bytes one by one, then whole words from a
    // whole number of periods back, at least 8 bytes away.
    static constexpr uint8_t kStep[8] = {0, 8, 8, 9, 8, 10, 12, 14};
    for (; i < 8; ++i) {
        to[i] = from[i];
    }
    const size_t step = kStep[distance];
    for (; i < length; i += 8) {
        std::memcpy(to + i, to + i - step, 8);
    }
}
