// The pieces read on past a file's data, without any image: what they serve,
// when they go, and when reading on stops paying and pauses.
#include "engine/imgaccess/read_on.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace kw::imgaccess;

namespace {

constexpr uint32_t kPiece = 4096;

// A piece at offset whose byte i is (offset + i) % 251.
void MakePiece(READ_ON_PIECES& pieces, uint64_t offset, uint32_t length = kPiece) {
    uint8_t* bytes = pieces.Prepare(offset);
    ASSERT_NE(bytes, nullptr);
    for (uint32_t i = 0; i < length; ++i)
        bytes[i] = uint8_t((offset + i) % 251);
    pieces.Keep(length);
}

bool Serves(READ_ON_PIECES& pieces, uint64_t offset, uint32_t length) {
    std::vector<uint8_t> out(length);
    if (pieces.Take(offset, out.data(), length) != length)
        return false;
    for (uint32_t i = 0; i < length; ++i) {
        if (out[i] != uint8_t((offset + i) % 251))
            return false;
    }
    return true;
}

} // namespace

TEST(ReadOnPieces, ServeFromAnywhereInsideAndGoWhenReadToTheirEnd) {
    READ_ON_PIECES pieces(kPiece, 4);
    MakePiece(pieces, 10 * kPiece, 3 * 512); // cut short by the end of the stream
    uint8_t out[kPiece];
    EXPECT_EQ(pieces.Take(10 * kPiece - 512, out, 512), 0u); // before it
    EXPECT_TRUE(Serves(pieces, 10 * kPiece + 512, 512));     // from inside
    EXPECT_TRUE(Serves(pieces, 10 * kPiece, 512));           // the start, later
    // A read longer than what is left gets what is left, and the piece goes.
    EXPECT_EQ(pieces.Take(10 * kPiece + 1024, out, kPiece), 512u);
    EXPECT_EQ(pieces.Held(), 0u);
    EXPECT_EQ(pieces.Take(10 * kPiece, out, 512), 0u);
}

TEST(ReadOnPieces, TheLeastRecentlyUsedPieceIsGivenUpForANewOne) {
    READ_ON_PIECES pieces(kPiece, 3);
    for (uint64_t p : {1, 2, 3})
        MakePiece(pieces, p * 10 * kPiece);
    EXPECT_TRUE(Serves(pieces, 10 * kPiece, 512)); // piece 1 is used: 2 is the oldest
    MakePiece(pieces, 40 * kPiece);
    EXPECT_EQ(pieces.Held(), 3u);
    uint8_t out[512];
    EXPECT_EQ(pieces.Take(20 * kPiece, out, 512), 0u);
    EXPECT_TRUE(Serves(pieces, 10 * kPiece + 512, 512));
    EXPECT_TRUE(Serves(pieces, 30 * kPiece, 512));
    EXPECT_TRUE(Serves(pieces, 40 * kPiece, 512));
}

TEST(ReadOnPieces, OnlyAReaderThatJumpedReadsOnAndOnlyWhereNoPieceHolds) {
    READ_ON_PIECES pieces(kPiece, 4);
    EXPECT_TRUE(pieces.WantsReadOn(0, 8192));      // the first read
    EXPECT_FALSE(pieces.WantsReadOn(8192, 16384)); // reads on by itself
    EXPECT_TRUE(pieces.WantsReadOn(65536, 70000)); // jumped
    MakePiece(pieces, 90000);
    EXPECT_FALSE(pieces.WantsReadOn(0, 90000 + 512)); // a piece holds the end
}

// Pieces given up unused (a reader going round more places than there are
// pieces, or in no order) stop the reading on; used ones keep it going.
TEST(ReadOnPieces, ReadingOnPausesWhenItsPiecesGoUnused) {
    const auto jumps = [](READ_ON_PIECES& pieces, uint32_t n, uint64_t base) {
        uint32_t wanted = 0;
        for (uint32_t k = 0; k < n; ++k) {
            const uint64_t end = base + uint64_t{k} * 100 * kPiece + kPiece;
            if (pieces.WantsReadOn(end - kPiece, end)) {
                ++wanted;
                MakePiece(pieces, end);
            }
        }
        return wanted;
    };
    READ_ON_PIECES unused(kPiece, 8);
    const uint32_t first = jumps(unused, 200, 0);
    EXPECT_LT(first, 200u);                      // stopped on the way
    EXPECT_EQ(jumps(unused, 500, 1u << 30), 0u); // and stays stopped a while
    EXPECT_EQ(unused.Held(), 0u);                // its pieces given back

    READ_ON_PIECES used(kPiece, 8);
    for (uint32_t k = 0; k < 300; ++k) {
        const uint64_t end = uint64_t{k} * 100 * kPiece + kPiece;
        ASSERT_TRUE(used.WantsReadOn(end - kPiece, end)) << k;
        MakePiece(used, end);
        ASSERT_TRUE(Serves(used, end, 512)) << k; // the next file of the place
    }
}
