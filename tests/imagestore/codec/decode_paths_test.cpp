// The decoders' word-at-a-time paths against the plain reference decoders:
// matches of every short distance and of lengths around the copy widths,
// outputs that end at the room's end or just before it, history from the
// block before, and damaged blocks (cut short, bits flipped), which must fail
// as the reference fails and never touch a byte past the room.
#include "imagestore/codec/lzs.h"
#include "imagestore/codec/own_method.h"
#include "own_method_writer.h"
#include "reference_decoders.h"
#include "test_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

using codec_test::BlockWriter;

namespace {

constexpr uint8_t kGuard = 0xA5;
constexpr size_t kGuardBytes = 64;

// Distances 1 to 18 (every pattern period and both sides of the 8- and
// 16-byte copies) and a few long ones.
const uint32_t kDistances[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10,  11,  12,
                               13, 14, 15, 16, 17, 18, 31, 32, 33, 127, 128, 2047};
// Lengths around the copy widths and the length codes' steps.
const uint32_t kLengths[] = {2,  3,  4,  5,  6,  7,  8,  9,  15, 16,
                             17, 21, 22, 23, 24, 31, 32, 33, 40, 300};

// An output buffer of `room` bytes followed by guard bytes that must survive.
struct Room {
    explicit Room(size_t room) : bytes(room + kGuardBytes, kGuard), size(room) {}
    bool GuardIntact() const {
        return std::all_of(bytes.begin() + size, bytes.end(),
                           [](uint8_t b) { return b == kGuard; });
    }
    std::vector<uint8_t> bytes;
    size_t size;
};

// ---- LZS ----

// Writes an LZS stream bit by bit.
class LzsWriter {
public:
    void Put(uint32_t value, uint32_t count) {
        for (uint32_t i = count; i-- > 0;) {
            if (bits_ % 8 == 0) {
                bytes_.push_back(0);
            }
            bytes_.back() |= uint8_t((value >> i & 1) << (7 - bits_ % 8));
            ++bits_;
        }
    }
    void Literal(uint8_t b) { Put(b, 9); }
    void Match(uint32_t distance, uint32_t length) {
        if (distance < 128) {
            Put(0x180 | distance, 9);
        } else {
            Put(0x1000 | distance, 13);
        }
        static const uint32_t kCodes[] = {0, 1, 2, 0xC, 0xD, 0xE};
        if (length < 8) {
            Put(kCodes[length - 2], length < 5 ? 2 : 4);
            return;
        }
        Put(0xF, 4);
        for (length -= 8; length >= 15; length -= 15) {
            Put(0xF, 4);
        }
        Put(length, 4);
    }
    std::vector<uint8_t> End() {
        Put(0x180, 9);
        return bytes_;
    }

private:
    std::vector<uint8_t> bytes_;
    size_t bits_ = 0;
};

struct LzsRun {
    uint32_t status;
    uint32_t consumed;
    std::vector<uint8_t> out;
    bool guardIntact;
};

LzsRun RunLzs(const std::vector<uint8_t>& stream, uint32_t room, std::vector<uint8_t>& work) {
    Room out(room);
    uint32_t in = static_cast<uint32_t>(stream.size());
    uint32_t produced = room;
    LzsRun r;
    r.status = LzsDecompress(stream.data(), &in, out.bytes.data(), &produced, work.data(), 0);
    r.consumed = in;
    r.out.assign(out.bytes.begin(), out.bytes.begin() + produced);
    r.guardIntact = out.GuardIntact();
    return r;
}

// Decodes with a fresh history (or `history` decoded first as literals) and
// compares with the reference; a message for the first difference.
std::string CompareLzs(const std::vector<uint8_t>& stream, uint32_t room,
                       const std::vector<uint8_t>& history = {}) {
    std::vector<uint8_t> work(LzsDecompressWorkSize());
    LzsDecompressInit(work.data());
    if (!history.empty()) {
        LzsWriter w;
        for (uint8_t b : history) {
            w.Literal(b);
        }
        RunLzs(w.End(), static_cast<uint32_t>(history.size()), work);
    }
    LzsRun got = RunLzs(stream, room, work);
    auto want = codec_reference::LzsDecode(stream.data(), stream.size(), history, room);
    if (!got.guardIntact) {
        return "wrote past the room";
    }
    if (got.status != want.status) {
        return "status " + std::to_string(got.status) + " want " + std::to_string(want.status);
    }
    if (got.out != want.out) {
        return "output differs";
    }
    if (want.status == kLzsEndMarker && got.consumed != want.consumed) {
        return "consumed " + std::to_string(got.consumed);
    }
    return "";
}

// Cuts a block short at every length near either end and some between, and
// flips single bits in it; each damaged block is compared in the room given
// and in half of it.
template <class Compare>
void CompareDamaged(const std::vector<uint8_t>& packed, size_t room, std::mt19937& rng,
                    Compare compare) {
    const size_t size = packed.size();
    for (size_t cut = 0; cut < size; cut += (cut < 40 || cut + 40 > size) ? 1 : 97) {
        std::vector<uint8_t> part(packed.begin(), packed.begin() + cut);
        EXPECT_EQ(compare(part, room), "") << "cut at " << cut;
    }
    for (int i = 0; i < 200; ++i) {
        auto damaged = packed;
        damaged[rng() % size] ^= uint8_t(1u << (rng() % 8));
        EXPECT_EQ(compare(damaged, room), "") << "flip " << i;
        EXPECT_EQ(compare(damaged, room / 2), "") << "flip " << i << " half room";
    }
}

} // namespace

TEST(LzsDecodePaths, EveryShortDistanceAndLengthAtTheRoomsEnd) {
    std::mt19937 rng(5);
    for (uint32_t distance : kDistances) {
        for (uint32_t length : kLengths) {
            for (uint32_t tail : {0u, 9u}) {
                LzsWriter w;
                const uint32_t prefix = std::max(distance, 24u);
                for (uint32_t i = 0; i < prefix; ++i) {
                    w.Literal(static_cast<uint8_t>(rng()));
                }
                w.Match(distance, length);
                for (uint32_t i = 0; i < tail; ++i) {
                    w.Literal(static_cast<uint8_t>(rng()));
                }
                const auto stream = w.End();
                const uint32_t total = prefix + length + tail;
                // Short of room by one, exact, and around the copy slack.
                for (uint32_t room : {total - 1, total, total + 1, total + 15, total + 16,
                                      total + 17, total + 40}) {
                    EXPECT_EQ(CompareLzs(stream, room), "")
                        << "distance " << distance << " length " << length << " tail " << tail
                        << " room " << room - total;
                }
            }
        }
    }
}

TEST(LzsDecodePaths, MatchesIntoTheBlockBefore) {
    const auto history = codec_test::RandomBytes(40, 6);
    for (uint32_t distance : {1u, 2u, 3u, 7u, 8u, 9u, 15u, 16u, 17u, 40u}) {
        for (uint32_t length : {2u, 3u, 8u, 16u, 17u, 45u}) {
            LzsWriter w;
            w.Match(distance, length);
            for (int i = 0; i < 30; ++i) {
                w.Literal(static_cast<uint8_t>('a' + i % 7));
            }
            w.Match(length + 30, length); // reaching back across both
            const auto stream = w.End();
            EXPECT_EQ(CompareLzs(stream, 4096, history), "")
                << "distance " << distance << " length " << length;
            EXPECT_EQ(CompareLzs(stream, 2 * length + 30, history), "")
                << "distance " << distance << " length " << length << " exact room";
        }
    }
}

TEST(LzsDecodePaths, DamagedBlocksFailAsTheReferenceDoes) {
    std::mt19937 rng(8);
    const std::vector<std::vector<uint8_t>> inputs = {
        codec_test::TextBytes(6000, 1), codec_test::MixedBytes(20000, 2),
        std::vector<uint8_t>(5000, 0), codec_test::RandomBytes(3000, 3)};
    for (const auto& data : inputs) {
        std::vector<uint8_t> cwork(LzsCompressWorkSize());
        LzsCompressInit(cwork.data());
        std::vector<uint8_t> packed(data.size() * 2 + 64);
        uint32_t in = static_cast<uint32_t>(data.size());
        uint32_t size = static_cast<uint32_t>(packed.size());
        ASSERT_EQ(LzsCompress(data.data(), &in, packed.data(), &size, cwork.data(), 0),
                  kLzsEndMarker);
        packed.resize(size);
        CompareDamaged(packed, data.size(), rng,
                       [](const std::vector<uint8_t>& block, size_t room) {
                           return CompareLzs(block, static_cast<uint32_t>(room));
                       });
    }
}

// ---- Own method ----

namespace {

// Codes under which every symbol can be written: lengths 8 and 9 for all (no
// two codes fit one lookup), sixteen literals of 5 bits (two fit one), or
// matches whose codes are longer than a lookup.
std::map<int, int> FlatCode() {
    std::map<int, int> code;
    for (int s = 0; s < 336; ++s) {
        code[s] = s < 176 ? 8 : 9;
    }
    return code;
}
std::map<int, int> ShortLiteralCode() {
    std::map<int, int> code;
    int rest = 0;
    for (int s = 0; s < 336; ++s) {
        code[s] = (s >= 'a' && s < 'a' + 16) ? 5 : (rest++ < 192 ? 9 : 10);
    }
    return code;
}

// Every match and the end longer than the 11-bit lookup (14 and 15 bits).
std::map<int, int> LongMatchCode() {
    std::map<int, int> code;
    for (int s = 0; s < 336; ++s) {
        code[s] = s < 255 ? 8 : s < 302 ? 14 : 15;
    }
    return code;
}

// Starts a block with all main lengths sent as plain pre-code symbols.
BlockWriter StartBlock(const std::map<int, int>& code) {
    BlockWriter w;
    // The pre-code: the lengths used, with code lengths 1, 2, 2 (or 1, 1).
    std::map<int, int> pre;
    for (auto [s, l] : code) {
        pre[l] = 0;
    }
    int given = 0;
    for (auto& [l, preLength] : pre) {
        preLength = given++ == 0 ? 1 : static_cast<int>(pre.size()) - 1;
    }
    w.Header(static_cast<uint32_t>(pre.begin()->first - 1),
             static_cast<uint32_t>(pre.rbegin()->first), pre, code);
    return w;
}

// Writes a match with the symbol the format gives it.
void OwnMatch(BlockWriter& w, uint32_t distance, uint32_t length) {
    if (length <= 5 && distance <= 3) {
        w.Sym(static_cast<int>(256 + (distance - 1) * 3 + length - 3));
        return;
    }
    if (length <= 5) {
        for (uint32_t i = 0; i < 54; i += 3) {
            const uint32_t g = i / 6;
            const uint32_t base = (i % 6) < 3 ? 1u << (g + 2) : 3u << (g + 1);
            if (distance >= base && distance < base + (2u << g)) {
                w.Sym(static_cast<int>(265 + i + length - 3));
                w.Bits(distance - base, g + 1);
                return;
            }
        }
        ADD_FAILURE() << "no symbol for distance " << distance;
        return;
    }
    w.Sym(static_cast<int>(319 + std::min(length, 21u) - 6));
    const uint32_t form = distance <= 32 ? 0 : distance <= 160 ? 1 : distance <= 672 ? 2 : 3;
    static const uint32_t kBits[] = {5, 7, 9, 11}, kBase[] = {1, 33, 161, 673};
    w.Bits(form, 2);
    w.Bits(distance - kBase[form], kBits[form]);
    if (length >= 21) {
        uint32_t rest = length - 21;
        for (uint32_t bits : {4u, 8u, 12u, 16u}) {
            const uint32_t all = (1u << bits) - 1;
            w.Bits(std::min(rest, all), bits);
            if (rest < all) {
                break;
            }
            rest -= all;
        }
    }
}

std::string CompareOwn(const std::vector<uint8_t>& block, size_t room) {
    Room out(room);
    size_t consumed = 0;
    const uint32_t produced =
        OwnMethodDecompress(block.data(), block.size(), out.bytes.data(), room, &consumed);
    const auto want = codec_reference::OwnDecode(block.data(), block.size(), room);
    if (!out.GuardIntact()) {
        return "wrote past the room";
    }
    if (produced != want.produced || consumed != want.consumed) {
        return "produced " + std::to_string(produced) + " consumed " + std::to_string(consumed) +
               ", want " + std::to_string(want.produced) + " " + std::to_string(want.consumed);
    }
    if (!std::equal(want.out.begin(), want.out.begin() + produced, out.bytes.begin())) {
        return "output differs";
    }
    return "";
}

} // namespace

TEST(OwnMethodDecodePaths, EveryShortDistanceAndLengthAtTheRoomsEnd) {
    const uint32_t longLengths[] = {1000, 21 + 15 + 255 + 4095 + 7};
    std::vector<uint32_t> lengths(std::begin(kLengths), std::end(kLengths));
    lengths.insert(lengths.end(), std::begin(longLengths), std::end(longLengths));
    std::vector<uint32_t> distances(std::begin(kDistances), std::end(kDistances));
    distances.push_back(2720);
    std::mt19937 rng(9);
    // Under the short literal code a long lead of literals takes the decoder
    // past the point where it starts pairing them.
    const std::pair<std::map<int, int>, uint32_t> codes[] = {
        {FlatCode(), 0}, {ShortLiteralCode(), 1500}, {LongMatchCode(), 0}};
    for (const auto& [code, lead] : codes) {
        for (uint32_t distance : distances) {
            for (uint32_t length : lengths) {
                if (length < 3 || (length <= 5 && distance > 2047)) {
                    continue;
                }
                for (uint32_t tail : {0u, 9u}) {
                    BlockWriter w = StartBlock(code);
                    const uint32_t prefix = std::max(distance, 24u) + lead;
                    for (uint32_t i = 0; i < prefix; ++i) {
                        w.Sym(static_cast<int>('a' + rng() % 20));
                    }
                    OwnMatch(w, distance, length);
                    for (uint32_t i = 0; i < tail; ++i) {
                        w.Sym(static_cast<int>('a' + rng() % 20));
                    }
                    w.Sym(335);
                    const auto block = w.Done();
                    const size_t total = prefix + length + tail;
                    // The output may come up to 28 bytes before the room's end.
                    for (size_t room :
                         {total + 27, total + 28, total + 29, total + 44, total + 45}) {
                        EXPECT_EQ(CompareOwn(block, room), "")
                            << "distance " << distance << " length " << length << " tail " << tail
                            << " room " << room - total;
                    }
                }
            }
        }
    }
}

TEST(OwnMethodDecodePaths, DamagedBlocksFailAsTheReferenceDoes) {
    std::mt19937 rng(10);
    const std::vector<std::vector<uint8_t>> inputs = {
        codec_test::TextBytes(6000, 1), codec_test::MixedBytes(20000, 2),
        std::vector<uint8_t>(5000, 0), codec_test::RandomBytes(3000, 3)};
    for (const auto& data : inputs) {
        std::vector<uint8_t> packed(data.size() + 4096);
        const size_t size = OwnMethodCompress(data.data(), data.size(), packed.data(),
                                              packed.size(), kOwnMethodParameter);
        ASSERT_NE(size, 0u);
        packed.resize(size);
        const size_t room = data.size() + kOwnMethodOutputSlack;
        ASSERT_EQ(CompareOwn(packed, room), "");
        CompareDamaged(packed, room, rng, CompareOwn);
    }
}
