// Decompressor of the own method: one block per call.
#include "imagestore/codec/match_copy.h"
#include "imagestore/codec/own_method.h"
#include "imagestore/codec/own_method_format.h"
#include "include/kwbytes.h"

#include <algorithm>
#include <cstring>

using namespace own_method;

namespace {

// Reads a stream of 16-bit little-endian words from the most significant bit
// on. Past the end it delivers zero bits and remembers that it did.
class WordBitReader {
public:
    WordBitReader(const uint8_t* data, size_t words) : data_(data), words_(words) {}

    // Fills the buffer to more than 48 bits.
    [[gnu::always_inline]] void Refill() {
        if (bits_ <= 48 && pos_ + 4 <= words_) {
            RefillFast();
            return;
        }
        while (bits_ <= 48) {
            uint64_t word = 0;
            if (pos_ < words_) {
                word = kwbytes::LoadLe16(data_ + 2 * pos_);
            } else {
                padding_ += 16;
            }
            ++pos_;
            buffer_ |= word << (48 - bits_);
            bits_ += 16;
        }
    }
    // The next `count` bits (at most 32) without taking them; needs Refill.
    uint32_t Peek(uint32_t count) const { return static_cast<uint32_t>(buffer_ >> (64 - count)); }
    void Skip(uint32_t count) {
        buffer_ <<= count;
        bits_ -= count;
    }
    // The next `count` bits (0 to 32) when the buffer is known to hold them.
    [[gnu::always_inline]] uint32_t TakeHeld(uint32_t count) {
        uint32_t v = static_cast<uint32_t>((buffer_ >> 1) >> (63 - count));
        Skip(count);
        return v;
    }
    [[gnu::always_inline]] uint32_t Take(uint32_t count) {
        if (bits_ < count) {
            Refill();
        }
        uint32_t v = Peek(count);
        Skip(count);
        return v;
    }
    uint32_t Bits() const { return bits_; }
    // True once a bit beyond the input has been taken; once true it stays
    // true (a refill past the end adds as many zero bits as it counts).
    bool Overrun() const { return padding_ > bits_; }
    // Input words up to the one holding the last bit taken.
    size_t WordsUsed() const { return pos_ - bits_ / 16; }

private:
    // Four words in one load; takes as many whole words as the buffer holds.
    [[gnu::always_inline]] void RefillFast() {
        uint64_t x;
        std::memcpy(&x, data_ + 2 * pos_, 8);
        x = __builtin_bswap64(x); // b0 b1 b2 ... from the top
        x = ((x >> 8) & 0x00FF00FF00FF00FFull) | ((x & 0x00FF00FF00FF00FFull) << 8);
        uint32_t take = (64 - bits_) / 16;
        uint32_t filled = bits_ + 16 * take;
        x >>= bits_;
        if (filled < 64) {
            x &= ~((uint64_t(1) << (64 - filled)) - 1);
        }
        buffer_ |= x;
        bits_ = filled;
        pos_ += take;
    }

    const uint8_t* data_;
    size_t words_;
    size_t pos_ = 0;
    uint64_t buffer_ = 0;
    uint32_t bits_ = 0;
    uint32_t padding_ = 0;
};

// A canonical decoding table: a direct lookup of kFastBits bits, longer codes
// by walking the lengths. Owns fixed-size arrays only.
//
// Lookup entry: the symbol in bits 0-8, kLiterals set when it is a literal,
// the code's length in bits 18-21 and the bits to take in bits 24-28 (both 0
// for a code longer than kFastBits). After PairLiterals, an entry whose
// literal is followed within the same bits by a second literal's whole code
// holds that literal in bits 8-15, kPair, and both codes' length as the bits
// to take.
template <uint32_t kSymbols, uint32_t kFastBits> class HuffmanDecoder {
public:
    static constexpr uint32_t kSymbolMask = 0x1FF;
    static constexpr uint32_t kLiterals = 1u << 16;
    static constexpr uint32_t kPair = 1u << 17;
    static constexpr uint32_t kLengthShift = 18;
    static constexpr uint32_t kTakeShift = 24;

    // An entry for a symbol whose code is `length` bits long.
    static constexpr uint32_t Entry(uint32_t symbol, uint32_t length) {
        return symbol | (symbol < 256 ? kLiterals : 0) | length << kLengthShift |
               length << kTakeShift;
    }

    // False when the code is not complete.
    bool Build(const uint8_t* lengths) {
        uint32_t count[kMaxCodeLength + 1] = {};
        for (uint32_t s = 0; s < kSymbols; ++s) {
            ++count[lengths[s]];
        }
        uint32_t space = 0;
        for (uint32_t len = 1; len <= kMaxCodeLength; ++len) {
            space += count[len] << (kMaxCodeLength - len);
        }
        if (space != 1u << kMaxCodeLength) {
            return false;
        }
        uint32_t code = 0;
        uint32_t index = 0;
        for (uint32_t len = 1; len <= kMaxCodeLength; ++len) {
            first_[len] = code;
            count_[len] = count[len];
            offset_[len] = index;
            index += count[len];
            code = (code + count[len]) << 1;
        }
        uint32_t next[kMaxCodeLength + 1];
        std::memcpy(next, offset_, sizeof next);
        for (uint32_t s = 0; s < kSymbols; ++s) {
            if (lengths[s] != 0) {
                sorted_[next[lengths[s]]++] = static_cast<uint16_t>(s);
            }
        }
        FillFastTable();
        return true;
    }

    // Marks the entries that hold two literals (see the class comment).
    void PairLiterals(const uint8_t* lengths) {
        constexpr uint32_t kMask = (1u << kFastBits) - 1;
        uint32_t shortest = kMaxCodeLength + 1; // of a literal's code
        for (uint32_t s = 0; s < 256; ++s) {
            if (lengths[s] != 0 && lengths[s] < shortest) {
                shortest = lengths[s];
            }
        }
        for (uint32_t index = 0; index <= kMask; ++index) {
            const uint32_t entry = fast_[index];
            const uint32_t length = (entry >> kLengthShift) & 0xF;
            if ((entry & kLiterals) == 0 || length == 0 || length + shortest > kFastBits) {
                continue;
            }
            // The rest of the bits, as far as they are known.
            const uint32_t second = fast_[(index << length) & kMask];
            const uint32_t secondLength = (second >> kLengthShift) & 0xF;
            if ((second & kLiterals) != 0 && secondLength != 0 &&
                secondLength <= kFastBits - length) {
                fast_[index] = (entry & ~(0x1Fu << kTakeShift)) | (second & 0xFF) << 8 | kPair |
                               (length + secondLength) << kTakeShift;
            }
        }
    }

    // Looks up the next code's entry and takes its bits: the first symbol's
    // only, or both of a pair's. The reader must hold at least 15 bits.
    [[gnu::always_inline]] uint32_t Next(WordBitReader& in) const {
        const uint32_t entry = fast_[in.Peek(kFastBits)];
        const uint32_t take = entry >> kTakeShift;
        if (take != 0) {
            in.Skip(take);
            return entry;
        }
        const uint32_t slow = Slow(in.Peek(kMaxCodeLength));
        in.Skip(slow >> kTakeShift);
        return slow;
    }

    // Decodes one symbol; the reader must hold at least 15 bits.
    [[gnu::always_inline]] uint32_t Decode(WordBitReader& in) const {
        return Next(in) & kSymbolMask;
    }

private:
    // A code longer than kFastBits, by the canonical ranges, from the next
    // 15 bits: its symbol and length as in a lookup entry. Takes no reader,
    // so that the caller's reader stays in registers.
    [[gnu::noinline]] uint32_t Slow(uint32_t bits) const {
        for (uint32_t len = kFastBits + 1; len <= kMaxCodeLength; ++len) {
            uint32_t delta = (bits >> (kMaxCodeLength - len)) - first_[len];
            if (delta < count_[len]) {
                return Entry(sorted_[offset_[len] + delta], len);
            }
        }
        return 0; // not reached for a complete code
    }

    // The codes of a complete canonical code, shortest first, fill the table
    // from its start without a gap; the entries behind them begin longer
    // codes and are cleared.
    void FillFastTable() {
        uint32_t filled = 0;
        for (uint32_t len = 1; len <= kFastBits; ++len) {
            const uint32_t span = 1u << (kFastBits - len);
            for (uint32_t k = 0; k < count_[len]; ++k) {
                const uint32_t entry = Entry(sorted_[offset_[len] + k], len);
                std::fill_n(fast_ + filled, span, entry);
                filled += span;
            }
        }
        std::memset(fast_ + filled, 0, sizeof(fast_[0]) * ((1u << kFastBits) - filled));
    }

    uint32_t fast_[1u << kFastBits];
    uint32_t first_[kMaxCodeLength + 1] = {};
    uint32_t count_[kMaxCodeLength + 1] = {};
    uint32_t offset_[kMaxCodeLength + 1] = {};
    uint16_t sorted_[kSymbols];
};

using PreDecoder = HuffmanDecoder<kPreSymbols, 7>;
using MainDecoder = HuffmanDecoder<kMainSymbols, 11>;

// Reads the pre-code header and lengths; false when the header is invalid.
bool ReadPreCode(WordBitReader& in, PreDecoder& pre) {
    uint8_t lengths[kPreSymbols] = {};
    uint32_t f = in.Take(3);
    uint32_t last = in.Take(5);
    if (f + 1 > last || last >= kPreSymbols) {
        return false;
    }
    lengths[0] = static_cast<uint8_t>(in.Take(4));
    for (uint32_t s = f + 1; s <= last; ++s) {
        lengths[s] = static_cast<uint8_t>(in.Take(4));
    }
    if (last != kRepeatRun) {
        for (uint32_t s = kTwoZeros; s <= kRepeatRun; ++s) {
            lengths[s] = static_cast<uint8_t>(in.Take(4));
        }
    }
    return !in.Overrun() && pre.Build(lengths);
}

// A run count: `base` plus `bits` bits; at the all-ones value further values
// of `moreBits` are added for as long as each is all ones.
uint32_t ReadRunCount(WordBitReader& in, uint32_t base, uint32_t moreBits) {
    uint32_t n = in.Take(3);
    if (n == 7) {
        uint32_t v;
        do {
            v = in.Take(moreBits);
            n += v;
        } while (v == (1u << moreBits) - 1 && n <= kMainSymbols && !in.Overrun());
    }
    return base + n;
}

// Decodes the 336 main code lengths; false on a run past the end.
bool ReadMainLengths(WordBitReader& in, const PreDecoder& pre, uint8_t* lengths) {
    uint32_t i = 0;
    int previous = -1;
    while (i < kMainSymbols) {
        in.Refill();
        if (in.Overrun()) {
            return false;
        }
        uint32_t sym = pre.Decode(in);
        uint32_t run = 1;
        int value = static_cast<int>(sym);
        if (sym >= kTwoZeros) {
            bool zeros = sym <= kZeroRun;
            value = zeros ? 0 : previous;
            run = sym == kTwoZeros       ? 2
                  : sym == kThreeZeros   ? 3
                  : sym == kZeroRun      ? ReadRunCount(in, 4, 7)
                  : sym == kRepeatTwice  ? 2
                  : sym == kRepeatThrice ? 3
                                         : ReadRunCount(in, 4, 3);
        }
        if (value < 0 || run > kMainSymbols - i) {
            return false;
        }
        std::memset(lengths + i, value, run);
        i += run;
        previous = value;
    }
    return true;
}

// Output side of a block: bytes produced and the limit they must stay under.
struct Output {
    uint8_t* dest;
    size_t produced;
    size_t limit;
};

// The output margin leaves room for the words a wide copy writes past a match.
static_assert(kMatchCopySlack <= kOwnMethodOutputMargin);

uint32_t ReadLongLength(WordBitReader& in) {
    uint32_t length = 21;
    static constexpr uint8_t kExtensionBits[] = {4, 8, 12, 16};
    for (uint8_t bits : kExtensionBits) {
        uint32_t v = in.Take(bits);
        length += v;
        if (v != (1u << bits) - 1) {
            break;
        }
    }
    return length;
}

// Length, distance base and extra distance bits of the short and group match
// symbols (256 to 318), indexed by symbol - 256.
struct MatchForm {
    uint8_t length;
    uint8_t extraBits;
    uint16_t base;
};
struct MatchForms {
    MatchForm form[kFirstLongMatch - kFirstShortMatch];
    constexpr MatchForms() : form() {
        for (uint32_t i = 0; i < kFirstGroupMatch - kFirstShortMatch; ++i) {
            form[i] = {uint8_t(3 + i % 3), 0, uint16_t(1 + i / 3)};
        }
        for (uint32_t i = 0; i < kFirstLongMatch - kFirstGroupMatch; ++i) {
            form[kFirstGroupMatch - kFirstShortMatch + i] = {
                uint8_t(3 + (i % 6) % 3), uint8_t(GroupExtraBits(i)), uint16_t(GroupBase(i))};
        }
    }
};
constexpr MatchForms kMatchForms;

// Decodes a match symbol's length and distance (the symbol is 256 to 334);
// the reader holds at least the 13 bits of a distance.
[[gnu::always_inline]] inline void ReadMatch(WordBitReader& in, uint32_t sym, uint32_t* length,
                                             uint32_t* distance) {
    if (sym < kFirstLongMatch) {
        const MatchForm form = kMatchForms.form[sym - kFirstShortMatch];
        *length = form.length;
        *distance = form.base + in.TakeHeld(form.extraBits);
        return;
    }
    uint32_t form = in.TakeHeld(2);
    *distance = kLongDistanceBase[form] + in.TakeHeld(kLongDistanceBits[form]);
    *length = sym - kFirstLongMatch + 6;
    if (*length == 21) {
        *length = ReadLongLength(in);
    }
}

// Refills of the symbol loop (one per 17 to 32 bits) after which a block is
// long enough for pairing its literals to pay: a short block, such as one of
// a few long matches over zeros, decodes sooner without.
constexpr uint32_t kRefillsBeforePairs = 256;

// The symbols of a block up to its end symbol. The reader and the output are
// worked on as local copies, so that their state stays in registers; the
// buffer is refilled only when it may hold less than a code and a match's
// extra bits (an overrun of the input, once it happens, is seen at the next
// refill or the end). Any failure fails the whole block, so two literals of
// one lookup are refused together when only the first would fit.
bool DecodeSymbols(WordBitReader& reader, MainDecoder& main, const uint8_t* lengths,
                   Output& output) {
    WordBitReader in = reader;
    uint8_t* const dest = output.dest;
    const size_t limit = output.limit;
    size_t produced = output.produced;
    uint32_t refillsBeforePairs = kRefillsBeforePairs;
    for (;;) {
        if (in.Bits() < 32) {
            in.Refill();
            if (in.Overrun()) {
                return false;
            }
            if (--refillsBeforePairs == 0) {
                main.PairLiterals(lengths);
            }
        }
        const uint32_t entry = main.Next(in);
        if ((entry & MainDecoder::kLiterals) != 0) {
            // One or two literals; both bytes are written, the second one
            // past the output when there is one only (the margin holds it).
            const size_t count = (entry & MainDecoder::kPair) != 0 ? 2 : 1;
            if (limit - produced < count) {
                return false;
            }
            const uint16_t bytes = static_cast<uint16_t>(entry);
            std::memcpy(dest + produced, &bytes, 2);
            produced += count;
            continue;
        }
        const uint32_t sym = entry & MainDecoder::kSymbolMask;
        if (sym == kEndSymbol) {
            reader = in;
            output.produced = produced;
            return !in.Overrun();
        }
        uint32_t length = 0;
        uint32_t distance = 0;
        ReadMatch(in, sym, &length, &distance);
        if (distance > produced || length > limit - produced) {
            return false;
        }
        CopyMatchWide(dest + produced, distance, length);
        produced += length;
    }
}

// Working storage of one decompression call.
struct DecodeTables {
    PreDecoder pre;
    MainDecoder main;
    uint8_t lengths[kMainSymbols];
};

} // namespace

uint32_t OwnMethodDecompress(const uint8_t* source, size_t available, uint8_t* dest, size_t room,
                             size_t* consumed) {
    if (consumed != nullptr) {
        *consumed = 0;
    }
    if (source == nullptr || available < 2 || source[0] != (kBlockMagic & 0xFF) ||
        source[1] != (kBlockMagic >> 8)) {
        return 0;
    }
    WordBitReader in(source + 2, (available - 2) / 2);
    DecodeTables tables;
    in.Refill();
    if (!ReadPreCode(in, tables.pre) || !ReadMainLengths(in, tables.pre, tables.lengths) ||
        !tables.main.Build(tables.lengths)) {
        return 0;
    }
    Output out{dest, 0, room > kOwnMethodOutputMargin ? room - kOwnMethodOutputMargin : 0};
    if (!DecodeSymbols(in, tables.main, tables.lengths, out)) {
        return 0;
    }
    if (consumed != nullptr) {
        *consumed = 2 + 2 * in.WordsUsed();
    }
    return static_cast<uint32_t>(out.produced);
}
