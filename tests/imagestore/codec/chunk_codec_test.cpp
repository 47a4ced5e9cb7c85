#include "forged_chunk.h"
#include "imagestore/codec/chunk_codec.h"
#include "imagestore/codec/lzs.h"
#include "imagestore/codec/own_method.h"
#include "test_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kRoom = 0x20000 - 96; // payload room of a plain chunk

enum class Kind { Stored, Lzs, Own };

struct EncoderDeleter {
    void operator()(ChunkEncoder* e) const { e->Release(); }
};
struct DecoderDeleter {
    void operator()(ChunkDecoder* d) const { d->Release(); }
};
using EncoderPtr = std::unique_ptr<ChunkEncoder, EncoderDeleter>;
using DecoderPtr = std::unique_ptr<ChunkDecoder, DecoderDeleter>;

EncoderPtr MakeEncoder(Kind kind) {
    switch (kind) {
    case Kind::Stored:
        return EncoderPtr(CreateStoredChunkEncoder());
    case Kind::Lzs:
        return EncoderPtr(CreateLzsChunkEncoder(kRoom));
    default:
        return EncoderPtr(CreateOwnMethodChunkEncoder());
    }
}

DecoderPtr MakeDecoder(Kind kind) {
    switch (kind) {
    case Kind::Stored:
        return DecoderPtr(CreateStoredChunkDecoder());
    case Kind::Lzs:
        return DecoderPtr(CreateCompressedChunkDecoder(ChunkCodecMode::Lzs, kRoom));
    default:
        return DecoderPtr(CreateCompressedChunkDecoder(ChunkCodecMode::OwnMethod, kRoom));
    }
}

// One written chunk: its payload and what its record would hold.
struct Chunk {
    std::vector<uint8_t> payload;
    uint32_t dataLength;
    uint32_t rawStart;
};

// Writes `data` into as many chunks as it needs, offering it in pieces of
// varying size as the container's callers do.
std::vector<Chunk> Encode(Kind kind, const std::vector<uint8_t>& data, uint32_t seed) {
    EncoderPtr enc = MakeEncoder(kind);
    EXPECT_NE(enc, nullptr);
    std::mt19937 rng(seed);
    std::vector<Chunk> chunks;
    size_t at = 0;
    do {
        Chunk c;
        c.payload.assign(kRoom, 0xAB);
        enc->Begin(c.payload.data(), kRoom);
        while (at < data.size()) {
            uint32_t piece = static_cast<uint32_t>(
                std::min<size_t>(data.size() - at, rng() % 3 == 0 ? 200000 : rng() % 9000));
            uint32_t took = enc->Put(data.data() + at, piece);
            at += took;
            if (took == 0 && piece != 0) {
                break;
            }
        }
        c.rawStart = enc->Finish();
        c.dataLength = enc->GetInputCount();
        chunks.push_back(std::move(c));
    } while (at < data.size());
    return chunks;
}

std::vector<uint8_t> Decode(Kind kind, const std::vector<Chunk>& chunks) {
    DecoderPtr dec = MakeDecoder(kind);
    EXPECT_NE(dec, nullptr);
    std::vector<uint8_t> out;
    for (const Chunk& c : chunks) {
        EXPECT_TRUE(dec->Begin(c.payload.data(), kRoom, c.dataLength, c.rawStart));
        std::vector<uint8_t> part(c.dataLength + 10);
        // Two reads: the second continues in the window of the first.
        uint32_t half = c.dataLength / 2;
        uint32_t got = dec->Get(0, part.data(), half);
        got += dec->Get(half, part.data() + half, c.dataLength + 10);
        EXPECT_EQ(got, c.dataLength);
        out.insert(out.end(), part.begin(), part.begin() + got);
    }
    return out;
}

} // namespace

TEST(ChunkCodecs, RoundTripTheInputTable) {
    for (Kind kind : {Kind::Stored, Kind::Lzs, Kind::Own}) {
        for (const auto& input : codec_test::RoundTripInputs()) {
            auto chunks = Encode(kind, input.data, 5);
            EXPECT_TRUE(Decode(kind, chunks) == input.data)
                << input.name << " codec " << static_cast<int>(kind);
            for (const Chunk& c : chunks) {
                if (kind == Kind::Stored) {
                    EXPECT_EQ(c.rawStart, 0u);
                }
            }
        }
    }
}

// FNV-1a over every chunk's payload, data length and raw start.
uint64_t Digest(const std::vector<Chunk>& chunks) {
    uint64_t h = 14695981039346656037ull;
    auto add = [&h](uint8_t b) { h = (h ^ b) * 1099511628211ull; };
    for (const Chunk& c : chunks) {
        for (uint8_t b : c.payload) {
            add(b);
        }
        for (uint32_t v : {c.dataLength, c.rawStart}) {
            for (int i = 0; i < 4; ++i) {
                add(static_cast<uint8_t>(v >> (8 * i)));
            }
        }
    }
    return h;
}

// Noise over alphabets of 8 to 256 bytes, 4 KiB of each in turn: short
// matches among many near candidates of the same hash that do not match, as
// in executables, so that the match finder's quick tests of the first
// candidates decide most positions both ways.
std::vector<uint8_t> SmallAlphabetNoise(size_t size, uint32_t seed) {
    static const uint32_t alphabets[] = {8, 16, 32, 64, 256};
    std::mt19937 rng(seed);
    std::vector<uint8_t> out(size);
    for (size_t i = 0; i < size; ++i) {
        out[i] = static_cast<uint8_t>(rng() % alphabets[(i / 4096) % 5]);
    }
    return out;
}

// Images written before stay what a new copy of the same data writes: both
// compressors give the bytes they gave when these digests were taken,
// whatever their match finding does inside. Mixed data has zeros, noise
// (chunks that end raw), text and short patterns, and chunks whose blocks
// pass 64 KiB.
TEST(ChunkCodecs, CompressedChunksKeepTheirBytes) {
    const auto mixed = codec_test::MixedBytes(3 << 20, 4);
    const auto text = codec_test::TextBytes(300000, 3);
    const auto alphabets = SmallAlphabetNoise(1 << 20, 9);
    struct Case {
        Kind kind;
        const std::vector<uint8_t>* data;
        uint64_t digest;
    } cases[] = {
        {Kind::Lzs, &mixed, 0xd893f32db837563cull},
        {Kind::Lzs, &text, 0x5b7432582b326573ull},
        {Kind::Own, &mixed, 0x067a7bba237fda10ull},
        {Kind::Own, &text, 0xae80bd12da348144ull},
        {Kind::Lzs, &alphabets, 0x909828b9aa08eb91ull},
        {Kind::Own, &alphabets, 0x39de5698722e3988ull},
    };
    for (const Case& c : cases) {
        auto chunks = Encode(c.kind, *c.data, 12);
        EXPECT_EQ(Digest(chunks), c.digest)
            << "codec " << static_cast<int>(c.kind) << " size " << c.data->size() << std::hex
            << " digest 0x" << Digest(chunks);
    }
}

TEST(ChunkCodecs, CompressedChunksHoldMoreThanTheirRoom) {
    auto zeros = std::vector<uint8_t>(1 << 20, 0);
    for (Kind kind : {Kind::Lzs, Kind::Own}) {
        auto chunks = Encode(kind, zeros, 6);
        EXPECT_GT(chunks[0].dataLength, kRoom) << static_cast<int>(kind);
        EXPECT_EQ(chunks[0].rawStart, kRawStartNone);
        EXPECT_TRUE(Decode(kind, chunks) == zeros);
    }
}

TEST(ChunkCodecs, ShortFirstBlockIsStoredRaw) {
    auto text = codec_test::TextBytes(4095, 7);
    for (Kind kind : {Kind::Lzs, Kind::Own}) {
        EncoderPtr enc = MakeEncoder(kind);
        std::vector<uint8_t> payload(kRoom, 0xAB);
        enc->Begin(payload.data(), kRoom);
        EXPECT_EQ(enc->Put(text.data(), 4095), 4095u);
        EXPECT_EQ(enc->Finish(), 0u);
        EXPECT_TRUE(std::equal(text.begin(), text.end(), payload.begin()));
        EXPECT_EQ(payload[4095], 0);
        EXPECT_EQ(payload[kRoom - 1], 0);
    }
}

TEST(ChunkCodecs, RawStartIsWhereTheFirstNonShrinkingBlockBegan) {
    // One own-method block of text, then noise: the text stays compressed.
    auto data = codec_test::TextBytes(kOwnMethodBlockLimit, 8);
    auto noise = codec_test::RandomBytes(30000, 9);
    data.insert(data.end(), noise.begin(), noise.end());
    std::vector<uint8_t> packed(kOwnMethodBlockLimit);
    size_t textSize = OwnMethodCompress(data.data(), kOwnMethodBlockLimit, packed.data(),
                                        packed.size(), kOwnMethodParameter);
    ASSERT_GT(textSize, 0u);

    auto chunks = Encode(Kind::Own, data, 10);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].rawStart, textSize);
    EXPECT_TRUE(std::equal(noise.begin(), noise.end(), chunks[0].payload.begin() + textSize));
    EXPECT_TRUE(Decode(Kind::Own, chunks) == data);

    // LZS stages small pieces into one block: noise alone does not shrink.
    auto lzsChunks = Encode(Kind::Lzs, noise, 10);
    EXPECT_EQ(lzsChunks[0].rawStart, 0u);
    EXPECT_TRUE(Decode(Kind::Lzs, lzsChunks) == noise);
}

TEST(ChunkCodecs, RandomAccessAndSkippingReads) {
    auto data = codec_test::MixedBytes(400000, 11);
    for (Kind kind : {Kind::Lzs, Kind::Own}) {
        auto chunks = Encode(kind, data, 12);
        const Chunk& c = chunks[0];
        DecoderPtr dec = MakeDecoder(kind);
        ASSERT_TRUE(dec->Begin(c.payload.data(), kRoom, c.dataLength, c.rawStart));
        std::mt19937 rng(13);
        std::vector<uint8_t> buf(5000);
        for (int i = 0; i < 200; ++i) {
            // Backwards reads restart at the chunk's first block.
            uint32_t off = rng() % c.dataLength;
            uint32_t len = rng() % 5000;
            uint32_t got = dec->Get(off, i % 5 == 0 ? nullptr : buf.data(), len);
            ASSERT_EQ(got, std::min(len, c.dataLength - off));
            if (i % 5 != 0) {
                ASSERT_TRUE(std::equal(buf.begin(), buf.begin() + got, data.begin() + off));
            }
        }
        EXPECT_EQ(dec->Get(c.dataLength, buf.data(), 10), 0u);
    }
}

uint64_t BlocksDecoded() {
    return GetChunkDecodeCounts().blocks;
}

// A chunk begun again with the map its first walk found decodes nothing when
// begun, and each read decodes only the block that holds it (none for the
// raw part), whichever way the reads go; every byte comes out as written.
TEST(ChunkCodecs, AChunkBegunWithItsMapDecodesOnlyTheBlocksAReadNeeds) {
    auto data = codec_test::TextBytes(600000, 31);
    const auto noise = codec_test::RandomBytes(20000, 32);
    data.insert(data.begin() + 300000, noise.begin(), noise.end());
    for (Kind kind : {Kind::Lzs, Kind::Own}) {
        SCOPED_TRACE(static_cast<int>(kind));
        const Chunk c = Encode(kind, data, 33)[0];
        DecoderPtr walker = MakeDecoder(kind);
        ASSERT_TRUE(walker->Begin(c.payload.data(), kRoom, c.dataLength, c.rawStart));
        const ChunkBlockMapPtr map = walker->BlockMap();
        ASSERT_NE(map, nullptr);
        ASSERT_GE(map->blocks.size(), 3u);
        EXPECT_EQ(map->blocks[0].input, 0u);
        EXPECT_EQ(map->blocks[0].output, 0u);

        DecoderPtr dec = MakeDecoder(kind);
        const uint64_t before = BlocksDecoded();
        ASSERT_TRUE(dec->BeginMapped(c.payload.data(), kRoom, c.dataLength, c.rawStart, map));
        EXPECT_FALSE(dec->HoldsAll());
        EXPECT_EQ(BlocksDecoded(), before);
        std::vector<uint8_t> buf(100);
        for (size_t i = map->blocks.size(); i-- > 0;) {
            const ChunkBlockMap::Block& b = map->blocks[i];
            const bool raw = c.rawStart != kRawStartNone && b.input == c.rawStart;
            const uint64_t was = BlocksDecoded();
            const uint32_t at = b.output + 10;
            ASSERT_EQ(dec->Get(at, buf.data(), 100), std::min(100u, c.dataLength - at)) << i;
            EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 100, data.begin() + at)) << i;
            EXPECT_EQ(BlocksDecoded() - was, raw ? 0u : 1u) << i;
        }
        std::mt19937 rng(34);
        for (int i = 0; i < 100; ++i) {
            const uint32_t off = rng() % c.dataLength;
            const uint32_t len = rng() % 70000;
            std::vector<uint8_t> got(len);
            ASSERT_EQ(dec->Get(off, got.data(), len), std::min(len, c.dataLength - off));
            ASSERT_TRUE(std::equal(got.begin(), got.begin() + std::min(len, c.dataLength - off),
                                   data.begin() + off))
                << off;
        }
    }
}

// A chunk begun for a check decodes every block once and keeps none of its
// data: a count of its bytes decodes nothing more, a read of them decodes
// them again, and a payload whose blocks do not add up is refused at once,
// as Begin refuses it.
TEST(ChunkCodecs, AChunkBegunForACheckIsWalkedWholeAndKeepsNothing) {
    auto data = codec_test::TextBytes(600000, 51);
    const auto noise = codec_test::RandomBytes(20000, 52);
    data.insert(data.begin() + 300000, noise.begin(), noise.end());
    for (Kind kind : {Kind::Lzs, Kind::Own}) {
        SCOPED_TRACE(static_cast<int>(kind));
        const Chunk c = Encode(kind, data, 53)[0];
        DecoderPtr walker = MakeDecoder(kind);
        ASSERT_TRUE(walker->Begin(c.payload.data(), kRoom, c.dataLength, c.rawStart));
        const ChunkBlockMapPtr map = walker->BlockMap();
        ASSERT_NE(map, nullptr);
        const size_t decodedBlocks = map->blocks.size() - (c.rawStart != kRawStartNone ? 1 : 0);

        DecoderPtr dec = MakeDecoder(kind);
        const uint64_t before = BlocksDecoded();
        ASSERT_TRUE(dec->BeginChecked(c.payload.data(), kRoom, c.dataLength, c.rawStart));
        EXPECT_EQ(BlocksDecoded() - before, decodedBlocks);
        EXPECT_FALSE(dec->HoldsAll());
        EXPECT_EQ(dec->Get(0, nullptr, c.dataLength), c.dataLength);
        EXPECT_EQ(BlocksDecoded() - before, decodedBlocks);
        std::vector<uint8_t> all(c.dataLength);
        ASSERT_EQ(dec->Get(0, all.data(), c.dataLength), c.dataLength);
        EXPECT_TRUE(std::equal(all.begin(), all.end(), data.begin()));

        Chunk damaged = c;
        for (uint32_t i = map->blocks[2].input + 20; i < map->blocks[2].input + 120; ++i)
            damaged.payload[i] ^= 0x5A;
        EXPECT_FALSE(dec->BeginChecked(damaged.payload.data(), kRoom, c.dataLength, c.rawStart));
        EXPECT_EQ(dec->Get(0, nullptr, 100), 0u);
    }
}

// An LZS block may refer back into the block before it (our compressor never
// does, other writers may): a read of such a block decodes from the last
// block that refers to nothing before it, and gets the bytes right.
namespace {

// The block map the walk of an LZS chunk finds; null when the chunk is refused
// or has one block.
ChunkBlockMapPtr WalkedLzsMap(const std::vector<uint8_t>& payload, uint32_t length) {
    DecoderPtr walker = MakeDecoder(Kind::Lzs);
    if (!walker->Begin(payload.data(), kRoom, length, kRawStartNone)) {
        return nullptr;
    }
    return walker->BlockMap();
}

} // namespace

TEST(ChunkCodecs, AnLzsBlockThatRefersBackIsDecodedFromTheBlockBeforeIt) {
    const auto first = codec_test::TextBytes(5000, 41);
    const auto third = codec_test::TextBytes(5000, 42);
    std::vector<uint8_t> payload;
    std::vector<uint8_t> work(kLzsCompressWorkSize);
    for (const auto* text : {&first, &third}) {
        std::vector<uint8_t> out(8000);
        uint32_t in = uint32_t(text->size());
        uint32_t n = uint32_t(out.size());
        LzsCompressInit(work.data());
        ASSERT_EQ(LzsCompress(text->data(), &in, out.data(), &n, work.data(), 0), kLzsEndMarker);
        payload.insert(payload.end(), out.begin(), out.begin() + n);
        if (text == &first) {
            // A match of 4 bytes from 8 back, then the end marker.
            payload.insert(payload.end(), {0xC4, 0x58, 0x00});
        }
    }
    payload.resize(kRoom, 0);
    std::vector<uint8_t> data = first;
    data.insert(data.end(), first.end() - 8, first.end() - 4);
    data.insert(data.end(), third.begin(), third.end());
    const uint32_t length = uint32_t(data.size());

    const ChunkBlockMapPtr map = WalkedLzsMap(payload, length);
    ASSERT_NE(map, nullptr);
    ASSERT_EQ(map->blocks.size(), 3u);
    EXPECT_TRUE(map->blocks[0].fresh);
    EXPECT_FALSE(map->blocks[1].fresh);
    EXPECT_TRUE(map->blocks[2].fresh);

    DecoderPtr dec = MakeDecoder(Kind::Lzs);
    ASSERT_TRUE(dec->BeginMapped(payload.data(), kRoom, length, kRawStartNone, map));
    uint8_t got[4] = {};
    uint64_t was = BlocksDecoded();
    ASSERT_EQ(dec->Get(5000, got, 4), 4u);
    EXPECT_TRUE(std::equal(got, got + 4, first.end() - 8));
    EXPECT_EQ(BlocksDecoded() - was, 2u);
    was = BlocksDecoded();
    ASSERT_EQ(dec->Get(5004 + 100, got, 4), 4u);
    EXPECT_TRUE(std::equal(got, got + 4, third.begin() + 100));
    EXPECT_EQ(BlocksDecoded() - was, 1u);
}

// A block that reaches back past the block before it into the one before
// that: a mapped read of it starts from the first block, not the second.
TEST(ChunkCodecs, AnLzsBlockReachingPastTheBlockBeforeStartsFurtherBack) {
    const auto first = codec_test::TextBytes(5000, 43);
    std::vector<uint8_t> payload(8000);
    std::vector<uint8_t> work(kLzsCompressWorkSize);
    uint32_t in = uint32_t(first.size());
    uint32_t n = uint32_t(payload.size());
    LzsCompressInit(work.data());
    ASSERT_EQ(LzsCompress(first.data(), &in, payload.data(), &n, work.data(), 0), kLzsEndMarker);
    payload.resize(n);
    // The literal 'Z'; then a match of 3 bytes from 3 back.
    payload.insert(payload.end(), {0x2D, 0x60, 0x00, 0xC1, 0xB8, 0x00});
    payload.resize(kRoom, 0);
    std::vector<uint8_t> data = first;
    data.insert(data.end(), {'Z', first[4998], first[4999], 'Z'});
    const uint32_t length = uint32_t(data.size());

    const ChunkBlockMapPtr map = WalkedLzsMap(payload, length);
    ASSERT_NE(map, nullptr);
    ASSERT_EQ(map->blocks.size(), 3u);
    EXPECT_FALSE(map->blocks[1].fresh);
    EXPECT_FALSE(map->blocks[2].fresh);

    DecoderPtr dec = MakeDecoder(Kind::Lzs);
    ASSERT_TRUE(dec->BeginMapped(payload.data(), kRoom, length, kRawStartNone, map));
    uint8_t got[3] = {};
    ASSERT_EQ(dec->Get(5001, got, 3), 3u);
    EXPECT_TRUE(std::equal(got, got + 3, data.begin() + 5001));
}

TEST(ChunkCodecs, DamagedPayloadIsRefusedWhenBegun) {
    auto data = codec_test::TextBytes(300000, 14);
    for (Kind kind : {Kind::Lzs, Kind::Own}) {
        auto chunks = Encode(kind, data, 15);
        Chunk c = chunks[0];
        for (size_t i = 100; i < 200; ++i) {
            c.payload[i] ^= 0x5A;
        }
        // The blocks no longer add up to the data length: the chunk is
        // refused as it is begun and gives no data at all.
        DecoderPtr dec = MakeDecoder(kind);
        EXPECT_FALSE(dec->Begin(c.payload.data(), kRoom, c.dataLength, c.rawStart));
        std::vector<uint8_t> out(c.dataLength);
        EXPECT_EQ(dec->Get(0, out.data(), c.dataLength), 0u);
        // A room larger than the decoder was made for is refused.
        EXPECT_FALSE(dec->Begin(c.payload.data(), kRoom + 1, c.dataLength, c.rawStart));
        EXPECT_EQ(dec->Get(0, out.data(), 10), 0u);
    }
}

// A block that ends short or long, an empty one, or a block left out,
// written twice or with another block put before it shifts every byte behind
// it, with valid CRCs. Whichever block it is (the first, any in the middle,
// the last), the chunk is refused as it is begun or checked and gives no
// byte: only where its blocks end does it show that they do not add up. So
// it is for blocks written again in regular sizes, and for the blocks and
// raw part an encoder wrote, moved.
TEST(ChunkCodecs, AChunkWhoseBlocksDoNotAddUpGivesNoByteWhicheverBlockIsForged) {
    using codec_test::Forgery;
    const auto text = codec_test::TextBytes(300000, 61);
    auto mixed = codec_test::TextBytes(700000, 62);
    const auto noise = codec_test::RandomBytes(60000, 63);
    mixed.insert(mixed.begin() + 200000, noise.begin(), noise.end());
    const Forgery shapes[] = {Forgery::BlockShort,     Forgery::BlockLong,    Forgery::EmptyBlock,
                              Forgery::LastBlockShort, Forgery::BlockLeftOut, Forgery::BlockTwice,
                              Forgery::BlockInserted};
    const Forgery moved[] = {Forgery::BlockLeftOut, Forgery::BlockTwice, Forgery::BlockInserted};
    uint32_t forged = 0;
    for (Kind kind : {Kind::Lzs, Kind::Own}) {
        const ChunkCodecMode mode =
            kind == Kind::Lzs ? ChunkCodecMode::Lzs : ChunkCodecMode::OwnMethod;
        DecoderPtr dec = MakeDecoder(kind);
        const auto refused = [&](const std::vector<uint8_t>& payload, uint32_t length,
                                 uint32_t rawStart) {
            ++forged;
            std::vector<uint8_t> got(length);
            EXPECT_FALSE(dec->BeginChecked(payload.data(), kRoom, length, rawStart));
            EXPECT_EQ(dec->Get(0, got.data(), length), 0u);
            EXPECT_FALSE(dec->Begin(payload.data(), kRoom, length, rawStart));
            for (uint32_t at : {0u, 100u, length / 2, length - 1}) {
                EXPECT_EQ(dec->Get(at, got.data(), length - at), 0u) << at;
            }
        };
        for (Forgery f : shapes) {
            for (uint32_t index = 0;; ++index) {
                SCOPED_TRACE(std::string(codec_test::ForgeryName(f)) + ", block " +
                             std::to_string(index) + (kind == Kind::Lzs ? ", LZS" : ", own"));
                std::vector<uint8_t> payload;
                if (!codec_test::ForgeChunk(mode, text.data(), uint32_t(text.size()), kRoom, f,
                                            &payload, index)) {
                    // Past the last block (the own method says no empty block).
                    EXPECT_TRUE(index >= 3 || (kind == Kind::Own && f == Forgery::EmptyBlock));
                    break;
                }
                refused(payload, uint32_t(text.size()), kRawStartNone);
                if (f == Forgery::LastBlockShort) {
                    break;
                }
            }
        }
        // Chunks as the encoder wrote them, with a raw part after the noise
        // and without.
        for (const Chunk& c : Encode(kind, mixed, 64)) {
            const size_t blocks =
                codec_test::SplitBlocks(mode, c.payload.data(), kRoom, c.dataLength, c.rawStart)
                    .size();
            for (Forgery f : moved) {
                for (uint32_t index = 0; index < blocks; ++index) {
                    SCOPED_TRACE(std::string(codec_test::ForgeryName(f)) + ", block " +
                                 std::to_string(index) + (kind == Kind::Lzs ? ", LZS" : ", own") +
                                 (c.rawStart != kRawStartNone ? ", raw part" : ""));
                    std::vector<uint8_t> payload;
                    uint32_t rawStart = 0;
                    ASSERT_TRUE(codec_test::MoveBlock(mode, c.payload, kRoom, c.dataLength,
                                                      c.rawStart, index, f, &payload, &rawStart));
                    refused(payload, c.dataLength, rawStart);
                }
            }
        }
    }
    EXPECT_GT(forged, 100u);
}

TEST(ChunkCodecs, ReferenceCounting) {
    ChunkEncoder* enc = CreateOwnMethodChunkEncoder();
    ASSERT_NE(enc, nullptr);
    EXPECT_EQ(enc->AddRef(), 2u);
    EXPECT_EQ(enc->Release(), 1u);
    EXPECT_EQ(enc->Release(), 0u);
}
