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
        if (bits_ <= 48 && CanRefillAll()) {
            RefillAll();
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
    // True while the four words from the next one on lie inside the input.
    [[gnu::always_inline]] bool CanRefillAll() const { return pos_ + 4 <= words_; }
    // Fills the buffer to 48 to 63 bits without a branch; needs CanRefillAll
    // and fewer than 64 bits held. The bits below those counted are the
    // input's next bits, so that the next load ORs the same bits onto them.
    [[gnu::always_inline]] void RefillAll() {
        buffer_ |= LoadWords(data_ + 2 * pos_) >> bits_;
        pos_ += (63 - bits_) >> 4;
        bits_ |= 48;
    }
    // The next `count` bits (at most 32) without taking them; needs Refill.
    uint32_t Peek(uint32_t count) const { return static_cast<uint32_t>(buffer_ >> (64 - count)); }
    // The `count` bits (0 to 32) that follow the next `skip` bits.
    [[gnu::always_inline]] uint32_t PeekAfter(uint32_t skip, uint32_t count) const {
        return static_cast<uint32_t>(((buffer_ << skip) >> 1) >> (63 - count));
    }
    void Skip(uint32_t count) {
        buffer_ <<= count;
        bits_ -= count;
    }
    // The next `count` bits (0 to 32) when the buffer is known to hold them.
    [[gnu::always_inline]] uint32_t TakeHeld(uint32_t count) {
        uint32_t v = PeekAfter(0, count);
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
    // Four words in one load, the first one in the top 16 bits.
    [[gnu::always_inline]] static uint64_t LoadWords(const uint8_t* at) {
        uint64_t x;
        std::memcpy(&x, at, 8);
        x = __builtin_bswap64(x); // b0 b1 b2 ... from the top
        return ((x >> 8) & 0x00FF00FF00FF00FFull) | ((x & 0x00FF00FF00FF00FFull) << 8);
    }

    const uint8_t* data_;
    size_t words_;
    size_t pos_ = 0;
    uint64_t buffer_ = 0;
    uint32_t bits_ = 0;
    uint32_t padding_ = 0;
};

// Lookup entries. Bits 0-4 hold the bits to take (0 for a code longer than
// the lookup); the kind bits say what the rest holds:
// - kLiteral: the literal in bits 8-15 and its code's length in bits 24-27;
//   with kPair a second literal, whose code follows within the same lookup,
//   in bits 16-23 and both codes' bits to take;
// - kMatch: a match whose distance bits follow the code (and, for a long
//   match, its 2-bit distance form): their count in bits 8-11, the bits
//   before them in bits 12-15, the length (21: extended) in bits 16-20 and
//   the distance base in bits 21-31; the bits to take include them all;
// - neither: the symbol in bits 8-16 (the end, a long match whose form is
//   not in the lookup, or any pre-code symbol).
namespace entry {
constexpr uint32_t kTakeMask = 0x1F;
constexpr uint32_t kLiteral = 1u << 5;
constexpr uint32_t kPair = 1u << 6;
constexpr uint32_t kMatch = 1u << 7;

constexpr uint32_t Symbol(uint32_t symbol, uint32_t take) {
    return symbol << 8 | take;
}
constexpr uint32_t Literal(uint32_t byte, uint32_t length) {
    return byte << 8 | length << 24 | kLiteral | length;
}
// A match of `length` whose `extraBits` distance bits follow `before` bits.
constexpr uint32_t Match(uint32_t length, uint32_t base, uint32_t extraBits, uint32_t before) {
    return base << 21 | length << 16 | before << 12 | extraBits << 8 | kMatch |
           (before + extraBits);
}
} // namespace entry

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

// Entries of the pre-code: every symbol as itself.
struct PreEntries {
    static uint32_t Make(uint32_t symbol, uint32_t length) { return entry::Symbol(symbol, length); }
    static void Fill(uint32_t* to, uint32_t span, uint32_t symbol, uint32_t length) {
        std::fill_n(to, span, Make(symbol, length));
    }
};

// Entries of the main code: literals and matches with their distance bits
// found in the lookup, where a long match's distance form fits it too.
struct MainEntries {
    static uint32_t Make(uint32_t symbol, uint32_t length) {
        if (symbol < kFirstShortMatch) {
            return entry::Literal(symbol, length);
        }
        if (symbol < kFirstLongMatch) {
            const MatchForm form = kMatchForms.form[symbol - kFirstShortMatch];
            return entry::Match(form.length, form.base, form.extraBits, length);
        }
        return entry::Symbol(symbol, length);
    }
    static void Fill(uint32_t* to, uint32_t span, uint32_t symbol, uint32_t length) {
        if (symbol < kFirstLongMatch || symbol == kEndSymbol || span < 4) {
            std::fill_n(to, span, Make(symbol, length));
            return;
        }
        // A quarter of the span for each distance form.
        for (uint32_t form = 0; form < 4; ++form) {
            std::fill_n(to + form * span / 4, span / 4,
                        entry::Match(symbol - kFirstLongMatch + 6, kLongDistanceBase[form],
                                     kLongDistanceBits[form], length + 2));
        }
    }
};

// A canonical decoding table: a direct lookup of kFastBits bits, longer codes
// by walking the lengths. Owns fixed-size arrays only.
template <uint32_t kSymbols, uint32_t kFastBits, class Entries> class HuffmanDecoder {
public:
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

    // Makes the entries of literals whose code is followed within the same
    // lookup by a second literal's whole code hold both (see entry), when
    // the code says that one lookup in 16 or more would find two literals.
    void PairLiterals(const uint8_t* lengths) {
        constexpr uint32_t kMask = (1u << kFastBits) - 1;
        uint32_t entries[kFastBits + 1] = {}; // of literals, by code length
        for (uint32_t s = 0; s < 256; ++s) {
            if (lengths[s] != 0 && lengths[s] <= kFastBits) {
                entries[lengths[s]] += 1u << (kFastBits - lengths[s]);
            }
        }
        uint64_t pairs = 0; // lookups finding two literals, in 2^-kFastBits
        uint32_t shortest = kFastBits + 1;
        for (uint32_t first = 1; first < kFastBits; ++first) {
            shortest = entries[first] != 0 ? std::min(shortest, first) : shortest;
            for (uint32_t second = 1; first + second <= kFastBits; ++second) {
                pairs += uint64_t(entries[first]) * entries[second];
            }
        }
        if (pairs * 16 < uint64_t(1) << (2 * kFastBits)) {
            return;
        }
        for (uint32_t index = 0; index <= kMask; ++index) {
            const uint32_t first = fast_[index];
            const uint32_t length = first >> 24 & 0xF;
            if ((first & entry::kLiteral) == 0 || length + shortest > kFastBits) {
                continue;
            }
            // The rest of the bits, as far as they are known; an entry
            // already made a pair still starts with its own literal.
            const uint32_t second = fast_[(index << length) & kMask];
            const uint32_t secondLength = second >> 24 & 0xF;
            if ((second & entry::kLiteral) != 0 && secondLength <= kFastBits - length) {
                fast_[index] = (first & 0x0F00FFE0u) | (second & 0xFF00) << 8 | entry::kPair |
                               (length + secondLength);
            }
        }
    }

    // The next code's entry; a code longer than the lookup is found by the
    // canonical ranges. The reader must hold at least 15 bits.
    [[gnu::always_inline]] uint32_t Lookup(const WordBitReader& in) const {
        const uint32_t found = fast_[in.Peek(kFastBits)];
        return (found & entry::kTakeMask) != 0 ? found : Slow(in.Peek(kMaxCodeLength));
    }

    // Decodes one symbol of a code whose entries are symbols; the reader must
    // hold at least 15 bits.
    [[gnu::always_inline]] uint32_t Decode(WordBitReader& in) const {
        const uint32_t found = Lookup(in);
        in.Skip(found & entry::kTakeMask);
        return found >> 8 & 0x1FF;
    }

private:
    // A code longer than kFastBits, by the canonical ranges, from the next
    // 15 bits. Takes no reader, so that the caller's reader stays in
    // registers.
    [[gnu::noinline]] uint32_t Slow(uint32_t bits) const {
        for (uint32_t len = kFastBits + 1; len <= kMaxCodeLength; ++len) {
            uint32_t delta = (bits >> (kMaxCodeLength - len)) - first_[len];
            if (delta < count_[len]) {
                return Entries::Make(sorted_[offset_[len] + delta], len);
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
                Entries::Fill(fast_ + filled, span, sorted_[offset_[len] + k], len);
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

using PreDecoder = HuffmanDecoder<kPreSymbols, 7, PreEntries>;
using MainDecoder = HuffmanDecoder<kMainSymbols, 11, MainEntries>;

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

// The length of a long match of length 21 and more, from its extension.
[[gnu::always_inline]] inline uint32_t ReadLongLength(WordBitReader& in) {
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

// Decodes a long match's distance form, distance and length (the symbol is
// 319 to 334); the reader holds at least the 13 bits of a distance.
[[gnu::always_inline]] inline void ReadLongMatch(WordBitReader& in, uint32_t sym, uint32_t* length,
                                                 uint32_t* distance) {
    uint32_t form = in.TakeHeld(2);
    *distance = kLongDistanceBase[form] + in.TakeHeld(kLongDistanceBits[form]);
    *length = sym - kFirstLongMatch + 6;
    if (*length == 21) {
        *length = ReadLongLength(in);
    }
}

// Literals after which a block has shown enough of them for pairing them to
// pay: a block of mostly matches, or a short one such as a few long matches
// over zeros, decodes sooner without.
constexpr uint32_t kLiteralsBeforePairs = 640;

// What one symbol left to do.
enum class Step { kOn, kEnd, kFail };

// Writes the literals or copies the match of one lookup entry and takes its
// bits. The reader holds at least 32 bits; when it held 48, it holds at
// least 15 after (it is refilled after a long length's extension and after
// a long match read bit by bit), enough to look up the next entry. Two
// literals of one entry are refused together when only the first would fit:
// any failure fails the whole block.
[[gnu::always_inline]] inline Step DecodeSymbol(uint32_t found, WordBitReader& in, uint8_t* dest,
                                                size_t limit, size_t& produced) {
    const uint32_t take = found & entry::kTakeMask;
    if ((found & entry::kLiteral) != 0) {
        // One or two literals; both bytes are written, the second one past
        // the output when there is one only (the margin holds it).
        const size_t count = (found & entry::kPair) != 0 ? 2 : 1;
        if (limit - produced < count) {
            return Step::kFail;
        }
        const uint16_t bytes = static_cast<uint16_t>(found >> 8);
        std::memcpy(dest + produced, &bytes, 2);
        produced += count;
        in.Skip(take);
        return Step::kOn;
    }
    uint32_t length = 0;
    uint32_t distance = 0;
    if ((found & entry::kMatch) != 0) {
        distance = (found >> 21) + in.PeekAfter(found >> 12 & 0xF, found >> 8 & 0xF);
        length = found >> 16 & 0x1F;
        in.Skip(take);
        if (length == 21) {
            length = ReadLongLength(in);
            in.Refill();
        }
    } else {
        const uint32_t sym = found >> 8 & 0x1FF;
        in.Skip(take);
        if (sym == kEndSymbol) {
            return Step::kEnd;
        }
        ReadLongMatch(in, sym, &length, &distance);
        in.Refill();
    }
    if (distance > produced || length > limit - produced) {
        return Step::kFail;
    }
    CopyMatchWide(dest + produced, distance, length);
    produced += length;
    return Step::kOn;
}

// Decodes symbols while the input has four words left: the buffer is topped
// up after every symbol without a branch, and the next symbol's entry is
// looked up before that, from the bits already held. When counted, stops
// too once `literals` lookups of literals were decoded. kOn when it stopped
// for either reason.
template <bool kCounted>
[[gnu::always_inline]] inline Step DecodeWhileHeld(WordBitReader& in, const MainDecoder& main,
                                                   uint8_t* dest, size_t limit, size_t& produced,
                                                   uint32_t& literals) {
    if (!in.CanRefillAll()) {
        return Step::kOn;
    }
    in.RefillAll();
    uint32_t found = main.Lookup(in);
    for (;;) {
        const Step step = DecodeSymbol(found, in, dest, limit, produced);
        if (step != Step::kOn || !in.CanRefillAll() ||
            (kCounted && (found & entry::kLiteral) != 0 && --literals == 0)) {
            return step;
        }
        found = main.Lookup(in);
        in.RefillAll();
    }
}

// The symbols of a block up to its end symbol. The reader and the output are
// worked on as local copies, so that their state stays in registers. Near
// the input's end the buffer is refilled only when it may hold less than a
// code and a match's extra bits (an overrun of the input, once it happens,
// is seen at the next refill or the end).
bool DecodeSymbols(WordBitReader& reader, MainDecoder& main, const uint8_t* lengths,
                   Output& output) {
    WordBitReader in = reader;
    uint8_t* const dest = output.dest;
    const size_t limit = output.limit;
    size_t produced = output.produced;
    uint32_t literals = kLiteralsBeforePairs;
    Step step = DecodeWhileHeld<true>(in, main, dest, limit, produced, literals);
    if (step == Step::kOn && literals == 0) {
        main.PairLiterals(lengths);
        step = DecodeWhileHeld<false>(in, main, dest, limit, produced, literals);
    }
    while (step == Step::kOn) {
        if (in.Bits() < 32) {
            in.Refill();
            if (in.Overrun()) {
                return false;
            }
        }
        step = DecodeSymbol(main.Lookup(in), in, dest, limit, produced);
    }
    if (step == Step::kFail) {
        return false;
    }
    reader = in;
    output.produced = produced;
    return !in.Overrun();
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
