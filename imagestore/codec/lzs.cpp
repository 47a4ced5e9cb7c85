// LZS compressor and decompressor (ANSI X3.241 stream format).
#include "imagestore/codec/lzs.h"

#include "imagestore/codec/byte_order.h"
#include "imagestore/codec/match_copy.h"
#include "include/kwbytes.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint32_t kMaxOffset = 2047;
constexpr uint32_t kHistorySize = 2048;

// Decompressor work area: word 0 the history length, word 2 reserved for the
// caller, the history (oldest byte first) from byte 32.
constexpr size_t kHistoryLengthAt = 0;
constexpr size_t kHistoryAt = 32;
static_assert(kHistoryAt + kHistorySize <= kLzsDecompressWorkSize);

// Compressor work area: 2,048 hash heads (the newest position of each hash)
// and 2,048 links (16-bit distance back to the previous position of the same
// hash; 0, or a distance beyond reach, for none), indexed by position mod
// 2,048. The heads are cleared at the start of every block.
constexpr uint32_t kHashBits = 11;
constexpr uint32_t kHeads = 1u << kHashBits;
// Head value of an empty table: beyond reach of every position.
constexpr uint32_t kNoHead = 0x80000000u;
constexpr uint32_t kMaxChain = 8;
constexpr uint32_t kGoodLength = 32;
static_assert(kHeads * 4 + kHistorySize * 2 <= kLzsCompressWorkSize);

// Reads bits from the most significant bit of each byte on.
class BitReader {
public:
    BitReader(const uint8_t* data, uint32_t size) : data_(data), size_(size) {}

    // Takes `count` bits (1 to 32); false when the input ends first.
    [[gnu::always_inline]] bool Take(uint32_t count, uint32_t* value) {
        if (bits_ < count) {
            Refill();
            if (bits_ < count) {
                return false;
            }
        }
        *value = static_cast<uint32_t>(buffer_ >> (64 - count));
        buffer_ <<= count;
        bits_ -= count;
        return true;
    }
    // Drops the rest of the current byte.
    void Align() {
        uint32_t drop = bits_ & 7;
        buffer_ <<= drop;
        bits_ -= drop;
    }
    // Bytes used so far (a partly used byte counts).
    uint32_t Consumed() const { return pos_ - bits_ / 8; }

    // Makes at least 9 bits available when the input holds them; the next
    // `count` (at most 9) without taking them.
    [[gnu::always_inline]] bool Peek(uint32_t count, uint32_t* value) {
        if (bits_ < count) {
            Refill();
            if (bits_ < count) {
                return false;
            }
        }
        *value = static_cast<uint32_t>(buffer_ >> (64 - count));
        return true;
    }
    [[gnu::always_inline]] void Skip(uint32_t count) {
        buffer_ <<= count;
        bits_ -= count;
    }

    // The next `count` bits taken without a refill; the caller knows they are held.
    [[gnu::always_inline]] uint32_t TakeHeld(uint32_t count) {
        uint32_t v = static_cast<uint32_t>(buffer_ >> (64 - count));
        Skip(count);
        return v;
    }
    [[gnu::always_inline]] uint32_t PeekHeld(uint32_t count) const {
        return static_cast<uint32_t>(buffer_ >> (64 - count));
    }

    // Whether RefillWide may load: eight input bytes left at the position.
    [[gnu::always_inline]] bool HasMargin() const { return pos_ + 8 <= size_; }
    // Makes at least 56 bits available without a branch; needs HasMargin.
    // The bits below the count are the true next bits of the input, so a
    // later refill that ORs them in again changes nothing.
    [[gnu::always_inline]] void RefillWide() {
        uint64_t x;
        std::memcpy(&x, data_ + pos_, 8);
        buffer_ |= __builtin_bswap64(x) >> bits_;
        pos_ += (63 - bits_) >> 3;
        bits_ |= 56;
    }

private:
    // Never fills all 64 bits, so that RefillWide can shift by the count.
    [[gnu::always_inline]] void Refill() {
        if (pos_ + 8 <= size_) {
            // Whole bytes from one big-endian load, as many as the buffer takes.
            uint64_t x;
            std::memcpy(&x, data_ + pos_, 8);
            x = __builtin_bswap64(x);
            const uint32_t take = (63 - bits_) / 8;
            buffer_ |= (x >> bits_) & (~uint64_t(0) << (64 - bits_ - 8 * take));
            bits_ += 8 * take;
            pos_ += take;
            return;
        }
        while (bits_ < 56 && pos_ < size_) {
            buffer_ |= uint64_t(data_[pos_++]) << (56 - bits_);
            bits_ += 8;
        }
    }

    const uint8_t* data_;
    uint32_t size_;
    uint32_t pos_ = 0;
    uint64_t buffer_ = 0;
    uint32_t bits_ = 0;
};

// Adds the 4-bit groups of a length of 8 and more to `length`: each group of
// 15 is followed by another, until the length passes `limit` (it cannot fit
// then anyway); false when the input ends.
inline bool ReadLengthGroups(BitReader& in, uint32_t limit, uint32_t* length) {
    uint32_t group = 0;
    do {
        if (!in.Take(4, &group)) {
            return false;
        }
        *length += group;
    } while (group == 15 && *length <= limit);
    return true;
}

// Reads a match length (2 and more); false when the input ends.
[[gnu::always_inline]] inline bool ReadLength(BitReader& in, uint32_t limit, uint32_t* length) {
    uint32_t v = 0;
    if (!in.Take(2, &v)) {
        return false;
    }
    if (v < 3) {
        *length = 2 + v;
        return true;
    }
    if (!in.Take(2, &v)) {
        return false;
    }
    if (v < 3) {
        *length = 5 + v;
        return true;
    }
    *length = 8;
    return ReadLengthGroups(in, limit, length);
}

// Where a decoding call stands.
struct DecodeState {
    uint8_t* dest;
    uint32_t room;
    uint32_t produced = 0;
    const uint8_t* history;
    uint32_t historyLength;
    uint32_t reach = 0; // farthest a match reached before the block's start
};

// Copies a match that is known to lie within the history and the output.
void CopyMatch(DecodeState& s, uint32_t offset, uint32_t length) {
    uint8_t* out = s.dest + s.produced;
    if (offset <= s.produced) {
        const uint8_t* from = out - offset;
        if (offset >= length) {
            std::memcpy(out, from, length);
        } else {
            for (uint32_t i = 0; i < length; ++i) {
                out[i] = from[i];
            }
        }
    } else {
        // The match starts in the history kept from earlier blocks.
        const uint8_t* historyEnd = s.history + s.historyLength;
        for (uint32_t i = 0; i < length; ++i) {
            int64_t from = int64_t(s.produced) + i - offset;
            out[i] = from < 0 ? historyEnd[from] : s.dest[from];
        }
    }
    s.produced += length;
}

// Output room DecodeWide keeps free: a match copied whole words at a time
// with its slack, or three literals.
constexpr uint32_t kWideRoom = kMatchCopySlack;

// Decodes items while the input has eight bytes to spare and the output
// kWideRoom bytes: one refill gives at least 56 bits, enough for three
// literals, or two and the fixed part of a match (17 bits); only a long
// match's length groups are read with checks. Matches inside this block's output that
// leave kMatchCopySlack bytes of room are copied whole words at a time.
// Returns true with the block's status when it ended here, false at an item
// boundary when the careful loop must go on.
[[gnu::always_inline]] inline bool DecodeWide(BitReader& in, DecodeState& s, uint32_t* status) {
    uint8_t* const dest = s.dest;
    const uint32_t room = s.room;
    uint32_t produced = s.produced;
    struct WriteBack {
        DecodeState& to;
        const uint32_t& produced;
        ~WriteBack() { to.produced = produced; }
    } writeBack{s, produced};
    while (in.HasMargin() && room - produced >= kWideRoom) {
        in.RefillWide();
        uint32_t v = in.PeekHeld(9);
        if (v < 256) {
            dest[produced++] = static_cast<uint8_t>(v);
            in.Skip(9);
            if ((v = in.PeekHeld(9)) < 256) {
                dest[produced++] = static_cast<uint8_t>(v);
                in.Skip(9);
                if ((v = in.PeekHeld(9)) < 256) {
                    dest[produced++] = static_cast<uint8_t>(v);
                    in.Skip(9);
                    continue;
                }
            }
            // A match follows, with the bits it needs still held.
        }
        in.Skip(1);
        const uint32_t form = in.TakeHeld(1);
        const uint32_t offset = in.TakeHeld(form ? 7 : 11);
        if (offset == 0) {
            *status = form ? kLzsEndMarker : kLzsInvalidData;
            return true;
        }
        uint32_t length = in.PeekHeld(4);
        if (length < 12) {
            length = 2 + (length >> 2);
            in.Skip(2);
        } else if (length < 15) {
            length -= 7;
            in.Skip(4);
        } else {
            in.Skip(4);
            length = 8;
            if (!ReadLengthGroups(in, room, &length)) {
                *status = kLzsSourceExhausted;
                return true;
            }
        }
        if (offset > produced + s.historyLength) {
            *status = kLzsInvalidData;
            return true;
        }
        if (offset > produced) {
            s.reach = std::max(s.reach, offset - produced);
        }
        if (length > room - produced) {
            *status = kLzsDestinationFull;
            return true;
        }
        if (offset <= produced && uint64_t(length) + kMatchCopySlack <= room - produced) {
            CopyMatchWide(dest + produced, offset, length);
            produced += length;
        } else {
            s.produced = produced;
            CopyMatch(s, offset, length);
            produced = s.produced;
        }
    }
    return false;
}

// Works on a local copy of the reader, so that its state stays in registers.
uint32_t DecodeItems(BitReader& reader, DecodeState& s) {
    BitReader in = reader;
    struct WriteBack {
        BitReader& to;
        const BitReader& from;
        ~WriteBack() { to = from; }
    } writeBack{reader, in};
    uint32_t status = 0;
    if (DecodeWide(in, s, &status)) {
        return status;
    }
    for (;;) {
        uint32_t flag = 0;
        uint32_t v = 0;
        if (in.Peek(9, &v) && v < 256) {
            // A literal: a 0 bit and its 8 bits.
            if (s.produced == s.room) {
                return kLzsDestinationFull;
            }
            in.Skip(9);
            s.dest[s.produced++] = static_cast<uint8_t>(v);
            continue;
        }
        if (!in.Take(1, &flag)) {
            return kLzsSourceExhausted;
        }
        if (flag == 0) {
            if (!in.Take(8, &v)) {
                return kLzsSourceExhausted;
            }
            if (s.produced == s.room) {
                return kLzsDestinationFull;
            }
            s.dest[s.produced++] = static_cast<uint8_t>(v);
            continue;
        }
        uint32_t form = 0;
        if (!in.Take(1, &form) || !in.Take(form ? 7 : 11, &v)) {
            return kLzsSourceExhausted;
        }
        if (v == 0) {
            if (form) {
                return kLzsEndMarker;
            }
            return kLzsInvalidData;
        }
        uint32_t length = 0;
        if (!ReadLength(in, s.room, &length)) {
            return kLzsSourceExhausted;
        }
        if (v > s.produced + s.historyLength) {
            return kLzsInvalidData;
        }
        if (v > s.produced) {
            s.reach = std::max(s.reach, v - s.produced);
        }
        if (length > s.room - s.produced) {
            return kLzsDestinationFull;
        }
        CopyMatch(s, v, length);
    }
}

// Keeps the last kHistorySize bytes of history + output in the work area.
void UpdateHistory(uint8_t* work, const uint8_t* out, uint32_t produced) {
    if (produced == 0) {
        return;
    }
    uint8_t* history = work + kHistoryAt;
    uint32_t length = std::min(kwbytes::LoadLe32(work + kHistoryLengthAt), kHistorySize);
    if (produced >= kHistorySize) {
        std::memcpy(history, out + produced - kHistorySize, kHistorySize);
        length = kHistorySize;
    } else {
        uint32_t keep = std::min(length, kHistorySize - produced);
        std::memmove(history, history + length - keep, keep);
        std::memcpy(history + keep, out, produced);
        length = keep + produced;
    }
    kwbytes::StoreLe32(work + kHistoryLengthAt, length);
}

// Writes bits from the most significant end, refusing to pass the room.
class BitWriter {
public:
    BitWriter(uint8_t* dest, uint32_t room) : dest_(dest), room_(room) {}

    // `count` is at most 32.
    [[gnu::always_inline]] void Put(uint32_t value, uint32_t count) {
        buffer_ = (buffer_ << count) | value;
        bits_ += count;
        if (bits_ >= 32) {
            if (room_ - pos_ >= 4) {
                // Four whole bytes at once, most significant first.
                bits_ -= 32;
                const uint32_t word = __builtin_bswap32(static_cast<uint32_t>(buffer_ >> bits_));
                std::memcpy(dest_ + pos_, &word, 4);
                pos_ += 4;
            } else {
                Flush();
            }
        }
    }
    // Writes out everything, the last byte padded with zero bits.
    void Finish() {
        uint32_t pad = (8 - (bits_ & 7)) & 7;
        buffer_ <<= pad;
        bits_ += pad;
        Flush();
    }
    bool Overflowed() const { return overflow_; }
    uint32_t Size() const { return pos_; }

private:
    // Writes out the whole bytes held.
    void Flush() {
        while (bits_ >= 8) {
            if (pos_ == room_) {
                overflow_ = true;
                bits_ = 0;
                return;
            }
            bits_ -= 8;
            dest_[pos_++] = static_cast<uint8_t>(buffer_ >> bits_);
        }
    }

    uint8_t* dest_;
    uint32_t room_;
    uint32_t pos_ = 0;
    uint64_t buffer_ = 0;
    uint32_t bits_ = 0;
    bool overflow_ = false;
};

void PutLength(BitWriter& out, uint32_t length) {
    static constexpr uint8_t kShortCodes[] = {0, 1, 2, 0xC, 0xD, 0xE};
    if (length < 5) {
        out.Put(kShortCodes[length - 2], 2);
        return;
    }
    if (length < 8) {
        out.Put(kShortCodes[length - 2], 4);
        return;
    }
    out.Put(0xF, 4);
    uint32_t rest = length - 8;
    while (rest >= 15) {
        out.Put(0xF, 4);
        rest -= 15;
    }
    out.Put(rest, 4);
}

void PutMatch(BitWriter& out, uint32_t offset, uint32_t length) {
    if (offset < 128) {
        out.Put(0x180 | offset, 9);
    } else {
        out.Put(0x1000 | offset, 13);
    }
    PutLength(out, length);
}

inline uint32_t Hash3(const uint8_t* p) {
    uint32_t v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
    return (v * 2654435761u) >> (32 - kHashBits);
}
// Hash3 of the low three bytes of a little-endian word.
inline uint32_t Hash3Of(uint32_t word) {
    return ((word & 0xFFFFFF) * 2654435761u) >> (32 - kHashBits);
}

// The hash chains of one block, over the caller's work area.
class MatchFinder {
public:
    MatchFinder(void* work, const uint8_t* data, uint32_t size)
        : heads_(static_cast<uint32_t*>(work)),
          links_(reinterpret_cast<uint16_t*>(heads_ + kHeads)), data_(data), size_(size) {
        // Links need no clearing: the walk reads only those of positions
        // within reach, which this block inserted.
        std::fill(heads_, heads_ + kHeads, kNoHead);
    }

    // Inserts `pos` (which has 3 bytes).
    void Insert(uint32_t pos) {
        Link(pos, size_ - pos >= 4 ? Hash3Of(kwbytes::LoadLe32(data_ + pos)) : Hash3(data_ + pos));
    }

    // Inserts `pos` and returns its longest earlier match (length 0 when none).
    uint32_t InsertAndFind(uint32_t pos, uint32_t* offset) {
        if (size_ - pos >= 8) {
            return InsertAndFindWide(pos, offset);
        }
        const uint32_t step = Reach(Link(pos, Hash3(data_ + pos)));
        uint32_t candidate = pos - (step != 0 ? step : 0x10000);
        uint32_t limit = size_ - pos;
        uint32_t best = 0;
        for (uint32_t depth = 0; depth < kMaxChain; ++depth) {
            uint32_t back = pos - candidate;
            if (back > kMaxOffset) {
                break;
            }
            const uint8_t* from = data_ + candidate;
            if (from[best] == data_[pos + best]) {
                uint32_t length = CommonPrefix(from, data_ + pos, limit);
                if (length > best) {
                    best = length;
                    *offset = back;
                    if (length >= kGoodLength || length == limit) {
                        break;
                    }
                }
            }
            candidate = Next(candidate);
        }
        return best >= 3 ? best : 0;
    }

private:
    // As InsertAndFind, with eight bytes at `pos`: the first eight bytes of
    // every candidate are compared in one word.
    [[gnu::always_inline]] uint32_t InsertAndFindWide(uint32_t pos, uint32_t* offset) {
        const uint8_t* here = data_ + pos;
        const uint64_t word = LoadWord64(here);
        const uint32_t step = LinkNear(pos, Hash3Of(static_cast<uint32_t>(word)));
        // Most positions of data that does not compress, and of executables,
        // have at most two candidates within reach, neither with the same
        // first 3 bytes: found with one branch however many of the two there
        // are (a missing one is read at `pos` itself and counted as failing),
        // where a branch on each would be what such data makes
        // unpredictable. A candidate shorter than 3 bytes never makes the
        // match, so passing over it changes nothing.
        const uint32_t first = pos - step;
        const uint64_t diff = (LoadWord64(data_ + first) ^ word) | uint64_t(step == 0);
        const uint32_t firstLink = links_[first & (kHistorySize - 1)];
        const uint32_t secondBack = step + Hop(firstLink);
        const bool hasSecond = secondBack <= kMaxOffset;
        const uint32_t second = hasSecond ? pos - secondBack : pos;
        const uint64_t diff2 = (LoadWord64(data_ + second) ^ word) | uint64_t(!hasSecond);
        const uint32_t secondLink = links_[second & (kHistorySize - 1)];
        const bool hasThird = hasSecond & (secondBack + Hop(secondLink) <= kMaxOffset);
        if (((diff & 0xFFFFFF) != 0) & ((diff2 & 0xFFFFFF) != 0) & !hasThird) {
            return 0;
        }
        // A link of 0 reads as 0x10000 back: out of reach, so that the walk
        // ends on the one test of the distance.
        uint32_t candidate = first;
        uint32_t best = 0;
        uint32_t distance = 0;
        for (uint32_t depth = 0; depth < kMaxChain; ++depth) {
            const uint32_t back = pos - candidate;
            if (back > kMaxOffset) {
                break;
            }
            const uint8_t* from = data_ + candidate;
            const uint64_t diff = LoadWord64(from) ^ word;
            const uint32_t length = diff != 0
                                        ? static_cast<uint32_t>(__builtin_ctzll(diff) >> 3)
                                        : 8 + CommonPrefix(from + 8, here + 8, size_ - pos - 8);
            // Taken without a branch: which candidate is longer is what the
            // data makes unpredictable.
            const bool longer = length > best;
            best = longer ? length : best;
            distance = longer ? back : distance;
            if (best >= kGoodLength || best == size_ - pos) {
                break;
            }
            candidate = Next(candidate);
        }
        *offset = distance;
        return best >= 3 ? best : 0;
    }

    // The distance a link leads back: one out of reach when it is 0.
    static uint32_t Hop(uint32_t link) { return link != 0 ? link : 0x10000; }
    // The candidate the link of `candidate` leads to.
    uint32_t Next(uint32_t candidate) const {
        return candidate - Hop(links_[candidate & (kHistorySize - 1)]);
    }

    // A distance as Link and the links give it when within reach, else 0.
    static uint32_t Reach(uint32_t back) { return back - 1 < kMaxOffset ? back : 0; }

    // Makes `pos` the head of its hash and links it to the previous head;
    // returns the distance back to that (beyond reach when there is none).
    // The link is stored as it is, beyond reach or not (0 beyond 16 bits):
    // the walk tests every distance anyway.
    uint32_t Link(uint32_t pos, uint32_t hash) {
        const uint32_t back = pos - heads_[hash];
        links_[pos & (kHistorySize - 1)] = static_cast<uint16_t>(back > 0xFFFF ? 0 : back);
        heads_[hash] = pos;
        return back;
    }

    // Link for a position searched from: its link is 0 unless within reach,
    // so that data that does not compress mostly finds a 0 behind a
    // candidate. Returns the distance within reach, else 0. Without a
    // branch: whether there is one is what such data makes unpredictable.
    uint32_t LinkNear(uint32_t pos, uint32_t hash) {
        const uint32_t back = pos - heads_[hash];
        const uint32_t step = back & (0u - uint32_t(back - 1 < kMaxOffset));
        links_[pos & (kHistorySize - 1)] = static_cast<uint16_t>(step);
        heads_[hash] = pos;
        return step;
    }

    uint32_t* heads_;
    uint16_t* links_;
    const uint8_t* data_;
    uint32_t size_;
};

} // namespace

uint32_t LzsCompressWorkSize() {
    return kLzsCompressWorkSize;
}

void LzsCompressInit(void* work) {
    std::memset(work, 0, kLzsCompressWorkSize);
}

uint32_t LzsCompress(const uint8_t* source, uint32_t* sourceCount, uint8_t* dest,
                     uint32_t* destCount, void* work, uint32_t) {
    uint32_t size = *sourceCount;
    BitWriter out(dest, *destCount);
    MatchFinder finder(work, source, size);
    uint32_t pos = 0;
    while (pos + 2 < size && !out.Overflowed()) {
        uint32_t offset = 0;
        uint32_t length = finder.InsertAndFind(pos, &offset);
        if (length == 0) {
            out.Put(source[pos++], 9);
            continue;
        }
        PutMatch(out, offset, length);
        // Positions inside a long match are mostly repeats of what the chains
        // already hold: only its last ones are inserted.
        uint32_t end = pos + length;
        pos = length > kGoodLength ? end - 2 : pos + 1;
        for (; pos < end && pos + 2 < size; ++pos) {
            finder.Insert(pos);
        }
        pos = end;
    }
    for (; pos < size; ++pos) {
        out.Put(source[pos], 9);
    }
    out.Put(0x180, 9);
    out.Finish();
    if (out.Overflowed()) {
        *destCount = 0;
        return kLzsDestinationFull;
    }
    *destCount = out.Size();
    return kLzsEndMarker;
}

uint32_t LzsDecompressWorkSize() {
    return kLzsDecompressWorkSize;
}

void LzsDecompressInit(void* work) {
    uint8_t* area = static_cast<uint8_t*>(work);
    std::memset(area, 0, kLzsDecompressWorkSize);
}

uint32_t LzsDecompress(const uint8_t* source, uint32_t* sourceCount, uint8_t* dest,
                       uint32_t* destCount, void* work, uint32_t) {
    uint8_t* area = static_cast<uint8_t*>(work);
    BitReader in(source, *sourceCount);
    // The work area may come from a saved copy: never trust its length.
    uint32_t historyLength = std::min(kwbytes::LoadLe32(area + kHistoryLengthAt), kHistorySize);
    DecodeState state{dest, *destCount, 0, area + kHistoryAt, historyLength};
    uint32_t status = DecodeItems(in, state);
    if (status == kLzsEndMarker) {
        in.Align();
    }
    *sourceCount = in.Consumed();
    *destCount = state.produced;
    UpdateHistory(area, dest, state.produced);
    kwbytes::StoreLe32(area + kLzsReachAt, state.reach);
    return status;
}
