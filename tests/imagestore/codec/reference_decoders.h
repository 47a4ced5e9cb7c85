// Plain decoders of the LZS and own-method block formats, written from the
// formats alone and sharing no code with the library: one bit, one symbol and
// one byte at a time, every read checked. The tests and fuzz targets compare
// the library's decoders against them.
#pragma once

#include "imagestore/codec/lzs.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace codec_reference {

// Bits of a byte span in the order a reader takes them: MSB first within each
// byte, or within each 16-bit little-endian word.
class Bits {
public:
    Bits(const uint8_t* data, size_t size, bool words) : data_(data), size_(size), words_(words) {}

    // `count` bits (up to 32) as a number, most significant first; false
    // (nothing taken) when the input ends first.
    bool Get(uint32_t count, uint32_t* value) {
        if (pos_ + count > 8 * size_) {
            return false;
        }
        uint32_t v = 0;
        for (uint32_t i = 0; i < count; ++i, ++pos_) {
            size_t byte = pos_ / 8;
            if (words_) {
                byte ^= 1; // the word's high byte comes second
            }
            v = v << 1 | (data_[byte] >> (7 - pos_ % 8) & 1);
        }
        *value = v;
        return true;
    }
    size_t Position() const { return pos_; }

private:
    const uint8_t* data_;
    size_t size_;
    bool words_;
    size_t pos_ = 0;
};

struct LzsResult {
    uint32_t status = 0;
    uint32_t consumed = 0; // meaningful when the status is kLzsEndMarker
    std::vector<uint8_t> out;
};

// Reads a length code; false when the input ends. Length groups stop being
// read once the length passes the room (the block cannot fit then anyway).
inline bool LzsLength(Bits& in, uint32_t room, uint32_t* length) {
    uint32_t v = 0;
    if (!in.Get(2, &v)) {
        return false;
    }
    if (v < 3) {
        *length = 2 + v;
        return true;
    }
    if (!in.Get(2, &v)) {
        return false;
    }
    if (v < 3) {
        *length = 5 + v;
        return true;
    }
    *length = 8;
    do {
        if (!in.Get(4, &v)) {
            return false;
        }
        *length += v;
    } while (v == 15 && *length <= room);
    return true;
}

// One LZS block after `history` (the bytes decoded before it), into `room`
// bytes.
inline LzsResult LzsDecode(const uint8_t* source, size_t size, const std::vector<uint8_t>& history,
                           uint32_t room) {
    LzsResult r;
    Bits in(source, size, false);
    auto exhausted = [&r] {
        r.status = kLzsSourceExhausted;
        return r;
    };
    for (;;) {
        uint32_t flag = 0;
        uint32_t v = 0;
        if (!in.Get(1, &flag)) {
            return exhausted();
        }
        if (flag == 0) {
            if (!in.Get(8, &v)) {
                return exhausted();
            }
            if (r.out.size() == room) {
                r.status = kLzsDestinationFull;
                return r;
            }
            r.out.push_back(static_cast<uint8_t>(v));
            continue;
        }
        uint32_t form = 0;
        if (!in.Get(1, &form) || !in.Get(form ? 7 : 11, &v)) {
            return exhausted();
        }
        if (v == 0) {
            r.status = form ? kLzsEndMarker : kLzsInvalidData;
            r.consumed = static_cast<uint32_t>((in.Position() + 7) / 8);
            return r;
        }
        uint32_t length = 0;
        if (!LzsLength(in, room, &length)) {
            return exhausted();
        }
        if (v > r.out.size() + history.size()) {
            r.status = kLzsInvalidData;
            return r;
        }
        if (length > room - r.out.size()) {
            r.status = kLzsDestinationFull;
            return r;
        }
        for (uint32_t i = 0; i < length; ++i) {
            const int64_t from = int64_t(r.out.size()) - v;
            r.out.push_back(from >= 0 ? r.out[from] : history[history.size() + from]);
        }
    }
}

// A canonical code: symbols by (length, symbol), decoded bit by bit.
class Canonical {
public:
    // False when the code is not complete (lengths 1 to 15, 0 unused).
    bool Build(const std::vector<uint8_t>& lengths) {
        uint64_t space = 0;
        for (uint32_t len = 1; len <= 15; ++len) {
            for (uint32_t s = 0; s < lengths.size(); ++s) {
                if (lengths[s] == len) {
                    byLength_[len].push_back(s);
                }
            }
            space += uint64_t(byLength_[len].size()) << (15 - len);
        }
        return space == uint64_t(1) << 15;
    }
    // The next symbol; false when the input ends.
    bool Decode(Bits& in, uint32_t* symbol) const {
        uint32_t code = 0;
        uint32_t first = 0; // the first code of this length
        for (uint32_t len = 1; len <= 15; ++len) {
            uint32_t bit = 0;
            if (!in.Get(1, &bit)) {
                return false;
            }
            code = code << 1 | bit;
            if (code - first < byLength_[len].size()) {
                *symbol = byLength_[len][code - first];
                return true;
            }
            first = (first + uint32_t(byLength_[len].size())) << 1;
        }
        return false;
    }

private:
    std::vector<uint32_t> byLength_[16];
};

struct OwnResult {
    uint32_t produced = 0; // 0 for an invalid block
    size_t consumed = 0;
    std::vector<uint8_t> out;
};

// A pre-code run count: `bits` bits, extended by further `more`-bit values
// while each one is all ones.
inline bool OwnRunCount(Bits& in, uint32_t more, uint32_t* n) {
    if (!in.Get(3, n)) {
        return false;
    }
    uint32_t v = 0;
    if (*n == 7) {
        do {
            if (!in.Get(more, &v)) {
                return false;
            }
            *n += v;
        } while (v == (1u << more) - 1);
    }
    return true;
}

// The pre-code and the 336 main lengths; false when invalid.
inline bool OwnLengths(Bits& in, Canonical& main) {
    uint32_t f = 0, last = 0, v = 0;
    if (!in.Get(3, &f) || !in.Get(5, &last) || f + 1 > last || last > 21) {
        return false;
    }
    std::vector<uint8_t> pre(22, 0);
    bool ok = in.Get(4, &v);
    pre[0] = uint8_t(v);
    for (uint32_t s = f + 1; s <= last && ok; ++s) {
        ok = in.Get(4, &v);
        pre[s] = uint8_t(v);
    }
    for (uint32_t s = 16; s <= 21 && ok && last != 21; ++s) {
        ok = in.Get(4, &v);
        pre[s] = uint8_t(v);
    }
    Canonical preCode;
    if (!ok || !preCode.Build(pre)) {
        return false;
    }
    std::vector<uint8_t> lengths;
    int previous = -1;
    while (lengths.size() < 336) {
        uint32_t sym = 0, n = 0;
        if (!preCode.Decode(in, &sym)) {
            return false;
        }
        int value = sym < 16 ? int(sym) : sym <= 18 ? 0 : previous;
        uint32_t run = 1;
        if (sym == 16 || sym == 19) {
            run = 2;
        } else if (sym == 17 || sym == 20) {
            run = 3;
        } else if (sym == 18 || sym == 21) {
            if (!OwnRunCount(in, sym == 18 ? 7 : 3, &n)) {
                return false;
            }
            run = 4 + n;
        }
        if (value < 0 || run > 336 - lengths.size()) {
            return false;
        }
        lengths.insert(lengths.end(), run, uint8_t(value));
        previous = value;
    }
    return main.Build(lengths);
}

// A match symbol's length and distance; false when the input ends.
inline bool OwnMatch(Bits& in, uint32_t sym, uint32_t* length, uint32_t* distance) {
    uint32_t v = 0;
    if (sym < 265) {
        *length = 3 + (sym - 256) % 3;
        *distance = 1 + (sym - 256) / 3;
        return true;
    }
    if (sym < 319) {
        const uint32_t i = sym - 265, g = i / 6, j = i % 6;
        if (!in.Get(g + 1, &v)) {
            return false;
        }
        *length = 3 + j % 3;
        *distance = (j < 3 ? 1u << (g + 2) : 3u << (g + 1)) + v;
        return true;
    }
    static const uint32_t kBits[] = {5, 7, 9, 11}, kBase[] = {1, 33, 161, 673};
    uint32_t form = 0;
    if (!in.Get(2, &form) || !in.Get(kBits[form], &v)) {
        return false;
    }
    *distance = kBase[form] + v;
    *length = 6 + sym - 319;
    if (*length == 21) {
        for (uint32_t bits : {4u, 8u, 12u, 16u}) {
            if (!in.Get(bits, &v)) {
                return false;
            }
            *length += v;
            if (v != (1u << bits) - 1) {
                break;
            }
        }
    }
    return true;
}

// One own-method block into `room` bytes (the last 28 of which stay unused).
inline OwnResult OwnDecode(const uint8_t* source, size_t available, size_t room) {
    OwnResult bad;
    if (available < 2 || source[0] != 0x81 || source[1] != 0x00) {
        return bad;
    }
    Bits in(source + 2, (available - 2) & ~size_t(1), true);
    Canonical main;
    if (!OwnLengths(in, main)) {
        return bad;
    }
    const size_t limit = room > 28 ? room - 28 : 0;
    OwnResult r;
    for (;;) {
        uint32_t sym = 0, length = 0, distance = 0;
        if (!main.Decode(in, &sym)) {
            return bad;
        }
        if (sym < 256) {
            if (r.out.size() >= limit) {
                return bad;
            }
            r.out.push_back(uint8_t(sym));
            continue;
        }
        if (sym == 335) {
            r.produced = static_cast<uint32_t>(r.out.size());
            r.consumed = 2 + 2 * ((in.Position() + 15) / 16);
            return r;
        }
        if (!OwnMatch(in, sym, &length, &distance) || distance > r.out.size() ||
            length > limit - r.out.size()) {
            return bad;
        }
        for (uint32_t i = 0; i < length; ++i) {
            r.out.push_back(r.out[r.out.size() - distance]);
        }
    }
}

} // namespace codec_reference
