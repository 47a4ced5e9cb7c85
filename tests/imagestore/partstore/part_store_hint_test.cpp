// A hint of the stretches of a part's data a reader reads next: followed
// while a part stream is open for reading (its chunks decoded on the
// workers), ignored otherwise, and the reads give the part's bytes.
#include "imagestore/codec/chunk_codec.h"
#include "imagestore/container/read_ahead.h"
#include "imagestore/partstore/part_store.h"
#include "imagestore/partstore/part_store_api.h"
#include "tests/imagestore/partstore/partstore_test_util.h"

#include <random>

using namespace kw::partstore::test;

namespace {

int32_t Hint(PART_STORE* store, const KW_STREAM_SPAN* spans, uint32_t count) {
    return static_cast<kw::partstore::PartStore*>(store)->HintReads(spans, count);
}

TEST(PartStoreHint, FollowedWhileAPartStreamIsReadElseIgnored) {
    kwv::test::Threads threads(4);
    kwv::SetReaderOpensQueuedChunks(false); // the reader waits for the workers
    struct Restore {
        ~Restore() { kwv::SetReaderOpensQueuedChunks(true); }
    } restore;
    TempFolder folder;
    const std::string image = folder.File("disk.kwi");
    Partition p;
    p.raw = MixedBytes(6u << 20, 3);
    MarkBlocks(p, true);
    int32_t error = -1;
    PART_STORE* store = kw::partstore::CreateImage(image.c_str(), nullptr, 0,
                                                   KW_CREATE_HIGH_COMPRESSION, nullptr, error);
    ASSERT_NE(store, nullptr) << error;
    uint32_t index = 0;
    ASSERT_EQ(StorePart(store, p, "part", &index), 0);
    const KW_STREAM_SPAN some[] = {{0, 4096}, {1u << 20, 70000}};
    EXPECT_EQ(Hint(store, some, 2), 0); // write mode
    ASSERT_EQ(store->Commit(), 0);
    store->Release();

    store = kw::partstore::OpenForReading(image.c_str(), nullptr, error);
    ASSERT_NE(store, nullptr) << error;
    EXPECT_EQ(Hint(store, some, 2), 0); // no stream open
    ASSERT_EQ(store->SelectPart(0), 0);
    uint64_t length = 0;
    ASSERT_EQ(store->OpenUdata(&length), 0);
    ASSERT_EQ(length, p.raw.size());
    std::mt19937 random(5);
    std::vector<KW_STREAM_SPAN> spans;
    for (int i = 0; i < 30; ++i) {
        const uint64_t n = 1 + random() % 150000;
        spans.push_back({random() % (length - n), n});
    }
    spans.push_back({length - 10, 1000}); // runs past the end: clipped
    const ChunkDecodeCounts here = GetThreadChunkDecodeCounts();
    EXPECT_EQ(Hint(store, spans.data(), uint32_t(spans.size())), 0);
    for (const KW_STREAM_SPAN& s : spans) {
        const uint32_t n = uint32_t(std::min<uint64_t>(s.length, length - s.offset));
        std::vector<uint8_t> got(n);
        uint32_t done = 0;
        store->SetPosition(s.offset);
        ASSERT_EQ(store->Read(got.data(), n, &done), 0);
        ASSERT_EQ(done, n);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), p.raw.begin() + long(s.offset))) << s.offset;
    }
    EXPECT_EQ(GetThreadChunkDecodeCounts().blocks, here.blocks);
    ASSERT_EQ(store->ClosePartStream(), 0);
    EXPECT_EQ(Hint(store, some, 2), 0); // the stream is closed
    store->Release();
}

} // namespace
