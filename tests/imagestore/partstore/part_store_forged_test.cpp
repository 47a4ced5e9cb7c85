// A chunk whose blocks do not add up to its data length, with valid CRCs (a
// faulty writer or a forged file), read through the exported functions: one
// block one byte short or long, an empty block, the last block short, or a
// whole block left out or written twice (every block of the regular size, so
// that only the chunk's end shows it). Read first inside the chunk, across
// it, in order and at random with read hints, on one worker thread, two and
// eight, with and without error correction and a password, every byte a read
// gives with success is the partition's, and the reads that reach the forged
// chunk fail with 1802, wherever in the chunk they fall.
#include "imagestore/codec/error_correction.h"
#include "imagestore/container/chunk_record.h"
#include "imagestore/store_error.h"
#include "include/kwbytes.h"
#include "tests/imagestore/codec/forged_chunk.h"
#include "tests/imagestore/codec/test_data.h"
#include "tests/imagestore/partstore/partstore_test_util.h"
#include "tests/support/sanitizer.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>

namespace kw::partstore::test {
namespace {

using codec_test::Forgery;

constexpr uint32_t kRecordBytes = 96;
constexpr char16_t kPassword[] = u"forger";

struct Forged {
    std::string path;
    uint64_t from = 0; // the forged chunk's data in the part's data stream
    uint64_t to = 0;
};

// Writes `p` into a new image with the codec of `flags`.
std::string WriteImage(const TempFolder& folder, const std::string& name, const Partition& p,
                       uint32_t flags, const char16_t* password) {
    const std::string path = folder.File(name);
    int32_t error = -1;
    PART_STORE* store = PartStoreCreateNew(path.c_str(), password, 0, 0, flags, nullptr, &error);
    EXPECT_NE(store, nullptr) << error;
    uint32_t index = 0;
    EXPECT_EQ(StorePart(store, p, "forged", &index), 0);
    EXPECT_EQ(store->Commit(), 0);
    store->Release();
    return path;
}

// A copy of `image` with its chunk `number` written again as `f` says and
// its CRCs (and check bytes) made valid again; where the chunk's data lies in
// `raw`.
Forged Forge(const TempFolder& folder, const std::string& image, uint32_t number,
             ChunkCodecMode mode, Forgery f, const std::vector<uint8_t>& raw) {
    std::vector<uint8_t> bytes = FileBytes(image);
    Forged out;
    const uint32_t stored = kwbytes::LoadLe32(bytes.data() + 28);
    const bool ecc = stored == kwv::kEccStoredSize;
    uint8_t* chunk = bytes.data() + size_t(number) * stored;
    EXPECT_LE(size_t(number + 1) * stored, bytes.size());
    EXPECT_EQ(kwbytes::LoadLe32(chunk + 52) & 1, 1u); // compressed
    const uint32_t room = kwbytes::LoadLe32(chunk + 32) - kRecordBytes;
    const uint32_t length = kwbytes::LoadLe32(chunk + 64);
    ChunkDecoder* decoder = CreateCompressedChunkDecoder(mode, room);
    std::vector<uint8_t> data(length);
    EXPECT_TRUE(decoder->Begin(chunk + kRecordBytes, room, length, kwbytes::LoadLe32(chunk + 72)));
    EXPECT_EQ(decoder->Get(0, data.data(), length), length);
    decoder->Release();
    std::vector<uint8_t> payload;
    EXPECT_TRUE(codec_test::ForgeChunk(mode, data.data(), length, room, f, &payload))
        << codec_test::ForgeryName(f) << " mode " << int(mode) << " room " << room << " length "
        << length;
    std::copy(payload.begin(), payload.end(), chunk + kRecordBytes);
    kwbytes::StoreLe32(chunk + 72, kRawStartNone);
    kwbytes::StoreLe32(chunk + 88, kwv::Crc32(chunk, 88));
    kwbytes::StoreLe32(chunk + 92, kwv::Crc32(chunk + kRecordBytes, room));
    if (ecc) {
        EccEncodeChunk(chunk);
    }
    const auto at = std::search(raw.begin(), raw.end(), data.begin(), data.end());
    EXPECT_NE(at, raw.end());
    out.from = uint64_t(at - raw.begin());
    out.to = out.from + length;
    out.path = folder.File("forged-" + std::to_string(int(mode)) + std::to_string(int(f)) +
                           (ecc ? "e" : "") + ".kwi");
    PutFileBytes(out.path, bytes);
    return out;
}

// Reads of one store: each gives the partition's bytes or fails with 1802.
class Reader {
public:
    Reader(const std::string& path, const std::vector<uint8_t>& raw, const char16_t* password)
        : raw_(raw) {
        callback_.password = password != nullptr ? password : u"";
        int32_t error = -1;
        store_ = PartStoreOpenReadOnly(path.c_str(), &callback_, &error);
        EXPECT_NE(store_, nullptr) << error;
        EXPECT_EQ(store_->SelectPart(0), 0);
        uint64_t length = 0;
        EXPECT_EQ(store_->OpenUdata(&length), 0);
        EXPECT_EQ(length, raw.size());
    }
    ~Reader() { store_->Release(); }
    void Hint(const std::vector<KW_STREAM_SPAN>& spans) {
        EXPECT_EQ(PartStoreHintReads(store_, spans.data(), uint32_t(spans.size())), 0);
    }
    // True when the read gave the bytes, false when it failed with 1802.
    bool Read(uint64_t at, uint32_t n) {
        n = uint32_t(std::min<uint64_t>(n, raw_.size() - at));
        std::vector<uint8_t> got(n);
        uint32_t done = 0;
        store_->SetPosition(at);
        const int32_t error = store_->Read(got.data(), n, &done);
        if (error != 0) {
            EXPECT_EQ(error, kwv::kStoreInvalid) << at;
            ++refused;
            return false;
        }
        EXPECT_EQ(done, n) << at;
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + done, raw_.begin() + long(at)))
            << "wrong bytes given at " << at;
        return true;
    }
    uint32_t refused = 0;

private:
    const std::vector<uint8_t>& raw_;
    kwv::test::RecordingCallback callback_;
    PART_STORE* store_ = nullptr;
};

struct ThreadSetting {
    explicit ThreadSetting(uint32_t n) { setenv("KW_THREADS", std::to_string(n).c_str(), 1); }
    ~ThreadSetting() { unsetenv("KW_THREADS"); }
};

void ReadEveryWay(const Forged& forged, const std::vector<uint8_t>& raw, const char16_t* password) {
    const uint64_t middle = (forged.from + forged.to) / 2;
    {
        Reader first(forged.path, raw, password); // a first read inside the chunk
        EXPECT_FALSE(first.Read(middle, 8192));
    }
    {
        Reader across(forged.path, raw, password); // from the chunk before to the one after
        EXPECT_FALSE(across.Read(forged.from - 5000, uint32_t(forged.to - forged.from + 10000)));
        EXPECT_TRUE(across.Read(forged.from - 5000, 4096));
    }
    {
        Reader inOrder(forged.path, raw, password);
        for (uint64_t at = 0; at < raw.size(); at += 4096) {
            inOrder.Read(at, 4096);
        }
        EXPECT_GT(inOrder.refused, 0u);
    }
    Reader hinted(forged.path, raw, password);
    std::mt19937 random(7);
    std::vector<KW_STREAM_SPAN> spans;
    const int reads = kwtest::SizedForBuild(300, 60);
    for (int i = 0; i < reads; ++i) {
        // Half of them in or around the forged chunk.
        const uint64_t n = 1 + random() % 20000;
        const uint64_t at = i % 2 == 0 ? random() % (raw.size() - n)
                                       : forged.from - 20000 + random() % (forged.to - forged.from);
        spans.push_back({at, n});
    }
    for (size_t i = 0; i < spans.size(); ++i) {
        if (i % 30 == 0) {
            hinted.Hint(std::vector<KW_STREAM_SPAN>(spans.begin() + long(i), spans.end()));
        }
        hinted.Read(spans[i].offset, uint32_t(spans[i].length));
    }
    EXPECT_FALSE(hinted.Read(forged.to - 100, 200)); // the chunk's last bytes
    EXPECT_GT(hinted.refused, 0u);
}

TEST(PartStoreForgedChunks, AChunkWhoseBlocksDoNotAddUpGivesNoShiftedByte) {
    TempFolder folder;
    Partition p;
    p.raw = codec_test::TextBytes(4u << 20, 17);
    p.fsKind = 1;
    p.partitionType = 0x06;
    MarkBlocks(p, true);
    const std::vector<Forgery> oneByteOff = {Forgery::BlockShort,   Forgery::BlockLong,
                                             Forgery::EmptyBlock,   Forgery::LastBlockShort,
                                             Forgery::BlockLeftOut, Forgery::BlockTwice};
    const std::vector<Forgery> wholeBlock = {Forgery::BlockLeftOut, Forgery::BlockTwice};
    const struct {
        const char* name;
        uint32_t flags;
        ChunkCodecMode mode;
        const char16_t* password;
        uint32_t chunk; // the chunk forged, well inside the partition's data
        const std::vector<Forgery>& forgeries;
    } sets[] = {
        {"own method", KW_CREATE_HIGH_COMPRESSION, ChunkCodecMode::OwnMethod, nullptr, 5,
         oneByteOff},
        {"LZS", KW_CREATE_LOW_COMPRESSION, ChunkCodecMode::Lzs, nullptr, 5, oneByteOff},
        {"own method, error correction", KW_CREATE_HIGH_COMPRESSION | KW_CREATE_ERROR_CORRECTION,
         ChunkCodecMode::OwnMethod, nullptr, 2, wholeBlock},
        {"own method, password", KW_CREATE_HIGH_COMPRESSION, ChunkCodecMode::OwnMethod, kPassword,
         5, wholeBlock},
    };
    for (const auto& set : sets) {
        const std::string image = WriteImage(folder, std::string("sound ") + set.name + ".kwi", p,
                                             set.flags, set.password);
        for (Forgery f : set.forgeries) {
            if (f == Forgery::EmptyBlock && set.mode == ChunkCodecMode::OwnMethod) {
                continue; // the own method says no empty block
            }
            const Forged forged = Forge(folder, image, set.chunk, set.mode, f, p.raw);
            kwv::test::RecordingCallback callback;
            callback.password = set.password != nullptr ? set.password : u"";
            EXPECT_EQ(PartStoreVerify(forged.path.c_str(), &callback), kwv::kStoreInvalid);
            for (uint32_t threads : {1u, 2u, 8u}) {
                SCOPED_TRACE(std::string(codec_test::ForgeryName(f)) + ", " + set.name +
                             ", threads " + std::to_string(threads));
                ThreadSetting setting(threads);
                ReadEveryWay(forged, p.raw, set.password);
            }
        }
    }
}

} // namespace
} // namespace kw::partstore::test

// Every block of an own-method chunk in turn left out, written twice or with
// another block put before it, as a forger who knows the format writes it:
// the blocks and the raw part behind it moved, the raw start, both CRCs and
// the check bytes made good. Whichever block it is, no byte of such a chunk
// is given out, on any number of threads: a read that reaches one fails with
// 1802 and every other read gives the partition's bytes. So do the check of
// the whole set and a restore of the part (which leaves no file).
namespace kw::partstore::test {
namespace {

using codec_test::PayloadBlock;

// Data the own method about halves: text with random bytes between, and now
// and then a run of random bytes no block shrinks, so that the chunk holding
// it stores the rest of its data raw.
std::vector<uint8_t> HalvingBytes(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> out;
    out.reserve(size);
    while (out.size() < size) {
        const auto text = codec_test::TextBytes(120 + random() % 200, random());
        out.insert(out.end(), text.begin(), text.end());
        const size_t noise = random() % 2000 == 0 ? 60000 : 40 + random() % 60;
        for (size_t i = 0; i < noise; ++i) {
            out.push_back(uint8_t(random()));
        }
    }
    out.resize(size);
    return out;
}

// A chunk of a one-volume image file, as the file holds it.
struct StoredChunk {
    size_t at = 0; // in the file
    uint32_t room = 0;
    uint32_t dataLength = 0;
    uint32_t rawStart = 0;
    uint64_t streamOffset = 0;
    std::vector<uint8_t> payload; // unscrambled
    std::vector<PayloadBlock> blocks;
};

// The word a password scrambles payloads with: 0 unless the set's
// protection kind (`flags`) is 2.
uint32_t ScrambleWord(const char16_t* password, uint32_t flags) {
    if ((flags >> 20 & 0xF) != 2) {
        return 0;
    }
    std::vector<uint8_t> text;
    for (size_t i = 0; password != nullptr && password[i] != 0; ++i) {
        text.push_back(uint8_t(password[i]));
        text.push_back(uint8_t(password[i] >> 8));
    }
    return password == nullptr ? 0 : kwv::Crc32(text.data(), text.size()) ^ 0x5A17C3E9u;
}

// XORs the payload words with the password's key (no-op without one).
void Scramble(uint8_t* chunk, uint32_t key, uint32_t dataSize) {
    for (uint32_t i = kRecordBytes; key != 0 && i + 4 <= dataSize; i += 4) {
        kwbytes::StoreLe32(chunk + i, kwbytes::LoadLe32(chunk + i) ^ key);
    }
}

StoredChunk ReadStoredChunk(const std::vector<uint8_t>& bytes, size_t at, ChunkCodecMode mode,
                            uint32_t key) {
    StoredChunk c;
    const uint8_t* r = bytes.data() + at;
    c.at = at;
    c.room = kwbytes::LoadLe32(r + 32) - kRecordBytes;
    c.dataLength = kwbytes::LoadLe32(r + 64);
    c.rawStart = kwbytes::LoadLe32(r + 72);
    c.streamOffset = kwbytes::LoadLe64(r + 56);
    std::vector<uint8_t> chunk(r, r + kRecordBytes + c.room);
    Scramble(chunk.data(), key, kRecordBytes + c.room);
    c.payload.assign(chunk.begin() + kRecordBytes, chunk.end());
    if ((kwbytes::LoadLe32(r + 52) & 1) != 0) {
        c.blocks =
            codec_test::SplitBlocks(mode, c.payload.data(), c.room, c.dataLength, c.rawStart);
    }
    return c;
}

// Where the data of stream-space offset 0 would lie in the part's data:
// found by the bytes of a chunk well inside it.
int64_t DataOrigin(const StoredChunk& c, ChunkCodecMode mode, const std::vector<uint8_t>& raw) {
    ChunkDecoder* decoder = CreateCompressedChunkDecoder(mode, c.room);
    std::vector<uint8_t> data(c.dataLength);
    EXPECT_TRUE(decoder->Begin(c.payload.data(), c.room, c.dataLength, c.rawStart));
    EXPECT_EQ(decoder->Get(0, data.data(), c.dataLength), c.dataLength);
    decoder->Release();
    const std::boyer_moore_horspool_searcher needle(data.begin(), data.begin() + 4096);
    const auto found = std::search(raw.begin(), raw.end(), needle);
    EXPECT_NE(found, raw.end());
    const uint64_t at = uint64_t(found - raw.begin());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), raw.begin() + long(at)));
    return int64_t(c.streamOffset) - int64_t(at);
}

struct ForgedBlocks {
    std::string path;
    std::vector<std::pair<uint64_t, uint64_t>> ranges; // forged chunks' data in the part
    uint32_t withRaw = 0;                              // forged chunks with a raw part
};

// A copy of `image` with block forgeries in every other chunk of several
// blocks: for each shape, block 0 of one chunk, block 1 of the next and so
// on up to a chunk's last block (`everyIndex`), or else the first, a middle
// and the last block of three chunks.
ForgedBlocks ForgeBlocks(const TempFolder& folder, const std::string& image, const char* name,
                         const std::vector<uint8_t>& raw, const char16_t* password,
                         bool everyIndex) {
    constexpr ChunkCodecMode kMode = ChunkCodecMode::OwnMethod;
    std::vector<uint8_t> bytes = FileBytes(image);
    const uint32_t stored = kwbytes::LoadLe32(bytes.data() + 28);
    const bool ecc = stored == kwv::kEccStoredSize;
    const uint32_t key = ScrambleWord(password, kwbytes::LoadLe32(bytes.data() + 20));
    std::vector<StoredChunk> chunks;
    for (size_t at = stored; at + stored <= bytes.size(); at += stored) {
        chunks.push_back(ReadStoredChunk(bytes, at, kMode, key));
    }
    const int64_t origin = DataOrigin(chunks.at(2), kMode, raw);
    ForgedBlocks out;
    const Forgery shapes[] = {Forgery::BlockLeftOut, Forgery::BlockTwice, Forgery::BlockInserted};
    size_t next = 0;
    for (Forgery f : shapes) {
        for (uint32_t step = 0;; ++step) {
            // The next chunk of three blocks or more, a sound one before it.
            while (next < chunks.size() && chunks[next].blocks.size() < 3) {
                ++next;
            }
            if (next >= chunks.size()) {
                ADD_FAILURE() << "too few chunks to forge " << codec_test::ForgeryName(f);
                return out;
            }
            StoredChunk& c = chunks[next];
            next += 2;
            const uint32_t last = uint32_t(c.blocks.size()) - 1;
            const uint32_t index = everyIndex  ? std::min(step, last)
                                   : step == 0 ? 0
                                   : step == 1 ? last / 2
                                               : last;
            std::vector<uint8_t> payload;
            uint32_t rawStart = 0;
            EXPECT_TRUE(codec_test::MoveBlock(kMode, c.payload, c.room, c.dataLength, c.rawStart,
                                              index, f, &payload, &rawStart))
                << codec_test::ForgeryName(f) << " block " << index;
            uint8_t* r = bytes.data() + c.at;
            std::copy(payload.begin(), payload.end(), r + kRecordBytes);
            Scramble(r, key, kRecordBytes + c.room);
            kwbytes::StoreLe32(r + 72, rawStart);
            kwbytes::StoreLe32(r + 88, kwv::Crc32(r, 88));
            kwbytes::StoreLe32(r + 92, kwv::Crc32(r + kRecordBytes, c.room));
            if (ecc) {
                EccEncodeChunk(r);
            }
            const int64_t from = int64_t(c.streamOffset) - origin;
            EXPECT_TRUE(from >= 0 && uint64_t(from) + c.dataLength <= raw.size());
            out.ranges.emplace_back(uint64_t(from), uint64_t(from) + c.dataLength);
            out.withRaw += c.rawStart != kRawStartNone;
            if (index == last || (!everyIndex && step == 2)) {
                break;
            }
        }
    }
    out.path = folder.File(std::string("blocks ") + name + ".kwi");
    PutFileBytes(out.path, bytes);
    return out;
}

bool Touches(const ForgedBlocks& forged, uint64_t at, uint64_t n) {
    return std::any_of(forged.ranges.begin(), forged.ranges.end(),
                       [&](const auto& r) { return at < r.second && at + n > r.first; });
}

// Reads of a forged image on the threads set: first 8 KiB at each forged
// chunk's start on a store opened afresh, then in order and at random (with
// read hints) on one store; each read gives the part's bytes or fails with
// 1802, as it reaches a forged chunk or not.
void ReadForgedBlocks(const ForgedBlocks& forged, const std::vector<uint8_t>& raw,
                      const char16_t* password) {
    const auto expect = [&](Reader& reader, uint64_t at, uint64_t n) {
        n = std::min<uint64_t>(n, raw.size() - at);
        EXPECT_EQ(reader.Read(at, uint32_t(n)), !Touches(forged, at, n)) << at << " +" << n;
    };
    for (const auto& range : forged.ranges) {
        Reader fresh(forged.path, raw, password);
        expect(fresh, range.first, 8192);
    }
    Reader reader(forged.path, raw, password);
    std::mt19937 random(11);
    for (uint64_t at = 0; at < raw.size();) {
        const uint64_t n = 1 + random() % 70000;
        expect(reader, at, n);
        at += n;
    }
    std::vector<KW_STREAM_SPAN> spans;
    for (int i = 0; i < kwtest::SizedForBuild(300, 60); ++i) {
        const uint64_t n = 1 + random() % 30000;
        spans.push_back({random() % (raw.size() - n), n});
    }
    for (size_t i = 0; i < spans.size(); ++i) {
        if (i % 40 == 0) {
            reader.Hint(std::vector<KW_STREAM_SPAN>(spans.begin() + long(i), spans.end()));
        }
        expect(reader, spans[i].offset, spans[i].length);
    }
}

TEST(PartStoreForgedChunks, NoByteOfAChunkIsGivenBeforeAllItsBlocksAddUp) {
    TempFolder folder;
    Partition p;
    p.raw = HalvingBytes(10u << 20, 23);
    p.fsKind = 1;
    p.partitionType = 0x06;
    MarkBlocks(p, true);
    const struct {
        const char* name;
        uint32_t flags;
        const char16_t* password;
        bool everyIndex;
    } sets[] = {
        {"own method", KW_CREATE_HIGH_COMPRESSION, nullptr, true},
        {"own method, error correction", KW_CREATE_HIGH_COMPRESSION | KW_CREATE_ERROR_CORRECTION,
         nullptr, false},
        {"own method, password", KW_CREATE_HIGH_COMPRESSION, kPassword, false},
    };
    for (const auto& set : sets) {
        SCOPED_TRACE(set.name);
        const std::string image = WriteImage(folder, std::string("sound ") + set.name + ".kwi", p,
                                             set.flags, set.password);
        const ForgedBlocks forged =
            ForgeBlocks(folder, image, set.name, p.raw, set.password, set.everyIndex);
        EXPECT_GT(forged.withRaw, 0u);
        kwv::test::RecordingCallback callback;
        callback.password = set.password != nullptr ? set.password : u"";
        EXPECT_EQ(PartStoreVerify(forged.path.c_str(), &callback), kwv::kStoreInvalid);
        for (uint32_t threads : {1u, 2u, 4u, 8u}) {
            SCOPED_TRACE("threads " + std::to_string(threads));
            ThreadSetting setting(threads);
            ReadForgedBlocks(forged, p.raw, set.password);
            int32_t error = -1;
            PART_STORE* store = PartStoreOpenReadOnly(forged.path.c_str(), &callback, &error);
            ASSERT_NE(store, nullptr) << error;
            const std::string target = folder.File("restored.raw");
            EXPECT_EQ(PartStoreRestorePart(store, 0, target.c_str()), kwv::kStoreInvalid);
            EXPECT_FALSE(std::filesystem::exists(target));
            store->Release();
        }
    }
}

} // namespace
} // namespace kw::partstore::test
