// A chunk whose blocks do not add up to its data length, with valid CRCs (a
// faulty writer or a forged file), read through the exported functions: one
// block one byte short or long, an empty block, the last block short, or a
// whole block left out or written twice (every block of the regular size, so
// that only the chunk's end shows it). Read first inside the chunk, across
// it, in order and at random with read hints, on one worker thread, two and
// eight, with and without error correction and a password, every byte a read
// gives with success is the partition's, and the reads that reach the forged
// block fail with 1802.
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

// `lastOnly`: only the chunk's last block is forged, and the bytes before it
// may be given (a chunk walked whole when opened gives none of them).
void ReadEveryWay(const Forged& forged, const std::vector<uint8_t>& raw, bool lastOnly,
                  const char16_t* password) {
    const uint64_t middle = (forged.from + forged.to) / 2;
    {
        Reader first(forged.path, raw, password); // a first read inside the chunk
        const bool given = first.Read(middle, 8192);
        EXPECT_TRUE(lastOnly || !given);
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
                ReadEveryWay(forged, p.raw, f == Forgery::LastBlockShort, set.password);
            }
        }
    }
}

} // namespace
} // namespace kw::partstore::test
