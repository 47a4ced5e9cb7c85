// The cache of decoded chunks: its bound and order, its invalidation by any
// write to a volume file, a reader that comes back to chunks, the check of
// a whole set that never takes a chunk from it, and several threads at once.
#include "container_test_util.h"
#include "counting_volume.h"
#include "imagestore/container/chunk_cache.h"
#include "imagestore/container/read_ahead.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

namespace kwv::test {
namespace {

// A chunk of `bytes` bytes of value number + 1.
CachedChunkPtr Chunk(uint32_t number, uint32_t bytes) {
    ChunkRecord r;
    r.chunkNumber = number;
    r.dataLength = bytes;
    const std::vector<uint8_t> data(bytes, uint8_t(number + 1));
    return CachedChunk::FromBytes(r, data.data());
}

uint8_t LastByte(const CachedChunkPtr& c) {
    uint8_t b = 0;
    c->CopyOut(c->record.dataLength - 1, &b, 1);
    return b;
}

// Over its budget the cache drops a chunk of its less recently used half.
TEST(ChunkCache, KeepsTheMoreRecentlyUsedChunksWithinItsBudget) {
    const uint64_t each = Chunk(0, 1000)->Bytes();
    ChunkCache cache(4 * each);
    const uint64_t now = volfiles::WriteGeneration();
    for (uint32_t n = 0; n < 4; ++n)
        cache.Keep(Chunk(n, 1000), now);
    EXPECT_EQ(cache.Count(), 4u);
    ASSERT_NE(cache.Find(0), nullptr); // from the oldest to the newest: 1, 2, 3, 0
    cache.Keep(Chunk(4, 1000), now);
    for (uint32_t n : {0u, 3u, 4u}) {
        CachedChunkPtr c = cache.Find(n);
        ASSERT_NE(c, nullptr) << n;
        EXPECT_EQ(LastByte(c), n + 1);
    }
    EXPECT_EQ((cache.Find(1) != nullptr) + (cache.Find(2) != nullptr), 1);
    EXPECT_EQ(cache.Bytes(), 4 * each);
    cache.Keep(Chunk(9, CachedChunk::kPageBytes + 1), now); // more than a quarter of the budget
    EXPECT_EQ(cache.Find(9), nullptr);
    EXPECT_EQ(cache.Count(), 4u);
}

TEST(ChunkCache, AnyWriteToAVolumeFileEmptiesIt) {
    TempFolder dir;
    ChunkCache cache(1 << 20);
    const uint64_t before = volfiles::WriteGeneration();
    cache.Keep(Chunk(1, 100), before);
    ASSERT_NE(cache.Find(1), nullptr);
    {
        std::unique_ptr<VolumeFile> f = volfiles::CreateNew(dir.File("other.kwi"));
        ASSERT_NE(f, nullptr);
        uint32_t done = 0;
        ASSERT_TRUE(f->WriteAt(0, "x", 1, &done));
    }
    EXPECT_EQ(cache.Find(1), nullptr);
    EXPECT_EQ(cache.Count(), 0u);
    // A chunk read before the write is not kept after it.
    cache.Keep(Chunk(2, 100), before);
    EXPECT_EQ(cache.Find(2), nullptr);
    cache.Keep(Chunk(2, 100), volfiles::WriteGeneration());
    EXPECT_NE(cache.Find(2), nullptr);
}

// A reader going back and forth between two chunks reads each once; after a
// write to any volume file it reads the chunk from its file again. The check
// of the whole set reads every chunk from the files, cached or not.
TEST(ChunkCache, AReaderComingBackReadsEachChunkOnceUntilAWrite) {
    Threads one(1); // no chunks read ahead
    TempFolder dir;
    const std::string path = dir.File("c.kwi");
    const auto data = MixedBytes(6 * 0x20000, 5);
    int err = -1;
    StoreContainer* w =
        CreateContainer(path.c_str(), nullptr, 0, 0, kOptLzs | kOptPayloadCrc, nullptr, &err);
    ASSERT_NE(w, nullptr) << err;
    ASSERT_EQ(WriteStream(w, "s", data), 0);
    ASSERT_EQ(w->Close(), 0);
    w->Release();

    ChunkReadCounter count;
    StoreContainer* c = OpenContainerForRead(path.c_str(), nullptr, &err);
    ASSERT_NE(c, nullptr) << err;
    StreamReader* r = c->OpenStream("s", &err);
    ASSERT_NE(r, nullptr) << err;
    const uint64_t far = data.size() - 1000;
    uint8_t got[16];
    uint32_t n = 0;
    const uint32_t opened = count.reads;
    for (int turn = 0; turn < 50; ++turn) {
        for (uint64_t at : {uint64_t(10), far}) {
            ASSERT_EQ(r->Read(at, got, sizeof got, &n), 0);
            ASSERT_TRUE(std::equal(got, got + sizeof got, data.begin() + at)) << at;
        }
    }
    EXPECT_LE(count.reads - opened, 2u);
    {
        std::unique_ptr<VolumeFile> f = volfiles::CreateNew(dir.File("other.kwi"));
        uint32_t done = 0;
        ASSERT_TRUE(f != nullptr && f->WriteAt(0, "x", 1, &done));
    }
    const uint32_t beforeWrite = count.reads;
    ASSERT_EQ(r->Read(10, got, sizeof got, &n), 0);
    ASSERT_EQ(r->Read(far, got, sizeof got, &n), 0);
    EXPECT_EQ(count.reads - beforeWrite, 2u);
    r->Release();
    const uint32_t beforeCheck = count.reads;
    EXPECT_EQ(c->VerifyAll(), 0);
    // Every chunk of the set, from its file.
    EXPECT_EQ(count.reads - beforeCheck, std::filesystem::file_size(path) / 0x20000);
    c->Release();
}

// A chunk is held in pages, a page of zeros taking no memory: a chunk of free
// space that decodes to megabytes of zeros costs next to nothing, and its
// bytes come back as they were on every side of a page boundary.
TEST(ChunkCache, PagesOfZerosTakeNoMemory) {
    const uint32_t page = CachedChunk::kPageBytes;
    struct Case {
        const char* name;
        uint32_t length;
        std::vector<uint32_t> nonZero; // offsets of bytes that are not 0
        uint64_t pagesHeld;
    } cases[] = {
        {"zeros", 4u << 20, {}, 0},
        {"zeros with one byte", 4u << 20, {3 * page + 7}, 1},
        {"bytes at page ends", 5 * page + 100, {page - 1, page, 5 * page + 99}, 3},
        {"shorter than a page", 1000, {999}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> data(c.length, 0);
        for (uint32_t at : c.nonZero)
            data[at] = uint8_t(at % 251 + 1);
        ChunkRecord r;
        r.dataLength = c.length;
        const CachedChunkPtr chunk = CachedChunk::FromBytes(r, data.data());
        EXPECT_LE(chunk->Bytes(), c.pagesHeld * page + c.length / page * 8 + 4096);
        EXPECT_GE(chunk->Bytes(), c.pagesHeld * page);
        std::vector<uint8_t> back(c.length, 0xEE);
        chunk->CopyOut(0, back.data(), c.length);
        EXPECT_EQ(back, data);
        for (uint32_t at : c.nonZero) {
            uint8_t three[3] = {};
            const uint32_t from = at == 0 ? 0 : at - 1;
            const uint32_t n = std::min<uint32_t>(3, c.length - from);
            chunk->CopyOut(from, three, n);
            EXPECT_TRUE(std::equal(three, three + n, data.begin() + from)) << at;
        }
    }
}

// When room is needed, the pages every byte of which a reader took go
// first, in whatever pieces they were taken (sectors split between reads
// too), and a chunk taken whole goes; until then nothing goes. A chunk some
// sector of which was taken twice is read again and again: its pages stay.
// A reader holding the entry from before keeps its bytes.
TEST(ChunkCache, PagesTakenGoFirstWhenRoomIsNeeded) {
    const uint32_t page = CachedChunk::kPageBytes;
    const uint64_t whole = Chunk(0, 4 * page + 1000)->Bytes();
    ChunkCache cache(4 * whole + 8192); // and no more than that
    const uint64_t now = volfiles::WriteGeneration();
    for (uint32_t n : {0u, 10u, 11u, 12u})
        cache.Keep(Chunk(n, 4 * page + 1000), now);
    const CachedChunkPtr before = cache.Find(0);
    const auto holds = [&](uint32_t at) { return cache.Find(0)->HasAll(at, 1); };

    cache.Taken(0, 100, page + 100); // page 0 in two pieces
    cache.Taken(0, 0, 100);
    cache.Taken(0, page + 100, page + 700); // page 1 in pieces splitting sectors
    cache.Taken(0, page + 700, 2 * page);
    cache.Taken(0, 2 * page + 1, 3 * page); // page 2 but its first byte
    cache.Taken(12, 0, 4 * page + 1000);
    cache.Taken(12, 0, 512); // again
    EXPECT_EQ(cache.Bytes(), 4 * whole);
    EXPECT_TRUE(cache.Find(0)->HasAll(0, 4 * page + 1000));

    cache.Keep(Chunk(1, 2 * page), now); // room for it: pages 0 and 1 go
    for (uint32_t n : {1u, 10u, 11u, 12u})
        ASSERT_NE(cache.Find(n), nullptr) << n;
    EXPECT_FALSE(holds(0));
    EXPECT_FALSE(holds(2 * page - 1));
    EXPECT_TRUE(holds(2 * page) && holds(4 * page + 999));
    EXPECT_FALSE(cache.Find(0)->HasAll(page, 2 * page)); // a range over a page let go

    cache.Taken(0, 2 * page, 2 * page + 1);
    cache.Taken(0, 3 * page, 4 * page + 1000); // the last page is short
    cache.Keep(Chunk(2, 2 * page), now);
    EXPECT_EQ(cache.Find(0), nullptr);
    EXPECT_NE(cache.Find(1), nullptr);
    EXPECT_NE(cache.Find(2), nullptr);
    EXPECT_TRUE(cache.Find(12)->HasAll(0, 4 * page + 1000));
    std::vector<uint8_t> back(4 * page + 1000);
    before->CopyOut(0, back.data(), uint32_t(back.size()));
    EXPECT_EQ(back, std::vector<uint8_t>(back.size(), 1));
}

// A chunk kept for some of its pages gains those of a later keeping of the
// same chunk (with what readers took of it), never another chunk's: one
// whose record differs, or one of another set opened under the same number.
TEST(ChunkCache, AChunkKeptInPartsGainsThePagesOfEachKeeping) {
    const uint32_t page = CachedChunk::kPageBytes;
    const uint32_t length = 4 * page;
    const CachedChunkPtr whole = Chunk(5, length);
    const auto only = [&](std::vector<bool> keep) -> CachedChunkPtr {
        std::vector<bool> drop(keep.size());
        for (size_t i = 0; i < keep.size(); ++i)
            drop[i] = !keep[i];
        return whole->Without(drop);
    };
    ChunkCache cache(20 * page);
    const uint64_t now = volfiles::WriteGeneration();
    cache.Keep(only({true, false, false, true}), now);
    cache.Taken(5, 0, page); // page 0 read through
    const uint64_t half = cache.Bytes();
    cache.Keep(only({false, true, false, false}), now);
    CachedChunkPtr held = cache.Find(5);
    ASSERT_NE(held, nullptr);
    EXPECT_TRUE(held->HasAll(0, 2 * page));
    EXPECT_FALSE(held->HasAll(2 * page, 1));
    EXPECT_TRUE(held->HasAll(3 * page, page));
    EXPECT_EQ(cache.Bytes(), half + page);
    std::vector<uint8_t> back(2 * page);
    held->CopyOut(0, back.data(), 2 * page);
    EXPECT_EQ(back, std::vector<uint8_t>(2 * page, 6));

    ChunkRecord other = whole->record;
    other.payloadCrc ^= 1; // the same number, other bytes
    const std::vector<uint8_t> sevens(length, 7);
    cache.Keep(CachedChunk::FromBytes(other, sevens.data()), now);
    EXPECT_FALSE(cache.Find(5)->HasAll(2 * page, 1));
    cache.Keep(whole, now);
    EXPECT_TRUE(cache.Find(5)->HasAll(0, length));
    EXPECT_EQ(cache.Count(), 1u);

    for (uint32_t n = 6; n < 10; ++n) // room for the last: page 0, taken, goes first
        cache.Keep(Chunk(n, length), now);
    EXPECT_EQ(cache.Count(), 5u);
    ASSERT_NE(cache.Find(5), nullptr);
    EXPECT_FALSE(cache.Find(5)->HasAll(0, 1));
    EXPECT_TRUE(cache.Find(5)->HasAll(page, 3 * page));
}

// The budget the caches of sets opened from now on get, for a test.
struct CacheBudget {
    explicit CacheBudget(uint64_t bytes) { SetChunkCacheBudgetForTests(bytes); }
    ~CacheBudget() { SetChunkCacheBudgetForTests(0); }
};

// A reader of the whole stream from start to end, with chunks opened ahead:
// every chunk is read from its file once and none is left in the cache.
TEST(ChunkCache, ASequentialReaderReadsEachChunkOnceAndKeepsNone) {
    Threads four(4);
    TempFolder dir;
    const auto data = MixedBytes(40 * 0x20000, 3);
    const std::string path = WriteSet(dir, data, kOptLzs | kOptPayloadCrc);
    ChunkReadCounter count;
    int err = -1;
    StoreContainer* c = OpenContainerForRead(path.c_str(), nullptr, &err);
    ASSERT_NE(c, nullptr) << err;
    const uint32_t opened = count.reads;
    std::vector<uint8_t> back;
    ASSERT_EQ(ReadStream(c, "s", &back), 0);
    EXPECT_EQ(back, data);
    EXPECT_EQ(count.reads - opened, count.chunks.size() - 1); // chunk 0 read when opening
    EXPECT_EQ(c->CachedBytes(), 0u);
    c->Release();
}

// Files read head first and tails later, each read jumping elsewhere: the
// cache keeps what the heads left of each chunk before what they took, so
// that every tail comes from it though whole chunks would not fit. A head
// read again is read from its file again, right.
TEST(ChunkCache, WhatReadsLeaveOfAChunkIsKeptAndWhatTheyTookIsNot) {
    Threads one(1); // no chunks read ahead
    CacheBudget budget(3u << 20);
    TempFolder dir;
    const auto data = MixedBytes(4u << 20, 6);
    const std::string path = WriteSet(dir, data, kOptPayloadCrc | kOptNoDirectoryCopy);
    ChunkReadCounter count;
    OpenedStream s(path);
    ASSERT_NE(s.r, nullptr);
    std::vector<uint8_t> got(256u << 10);
    const auto readAt = [&](uint64_t at, uint32_t n) {
        uint32_t done = 0;
        ASSERT_EQ(s.r->Read(at, got.data(), n, &done), 0);
        ASSERT_EQ(done, n);
        ASSERT_TRUE(std::equal(got.begin(), got.begin() + n, data.begin() + long(at))) << at;
    };
    const uint32_t window = 256u << 10, head = 192u << 10;
    const uint64_t windows = data.size() / window;
    for (uint64_t k = windows; k-- > 0;) // the last first: none reads on
        readAt(k * window, head);
    const uint32_t afterHeads = count.reads;
    for (uint64_t k = windows; k-- > 0;)
        readAt(k * window + head, window - head);
    EXPECT_EQ(count.reads, afterHeads);
    readAt(5 * window, head);
    EXPECT_GT(count.reads, afterHeads);
}

// Three chunks that decode to 4 MiB each (zeros and a few bytes) read in
// turns, with one of the other chunks of such zeros between the turns (a
// file system going round its table, its folder and the data of files):
// every chunk is read from its file once, and of what the cache keeps only
// the pages that are not all zeros are copied (not megabytes of zeros).
TEST(ChunkCache, ChunksOfZerosReadInTurnsAreReadOnceAndNotCopied) {
    Threads one(1); // no chunks read ahead
    TempFolder dir;
    std::vector<uint8_t> data(48u << 20, 0);
    for (size_t at = 0; at < data.size(); at += 1u << 20)
        data[at] = uint8_t(at >> 20) + 1;
    const std::string path = WriteSet(dir, data, kOptLzs | kOptPayloadCrc);
    ChunkReadCounter count;
    const uint64_t copied = GetKeptChunkCopyBytes();
    OpenedStream s(path);
    ASSERT_NE(s.r, nullptr);
    StreamReader* r = s.r;
    const uint64_t hot[] = {0, 20u << 20, 40u << 20};
    uint8_t got[64];
    uint32_t n = 0;
    for (int turn = 0; turn < 40; ++turn) {
        for (uint64_t at : hot) {
            ASSERT_EQ(r->Read(at, got, sizeof got, &n), 0);
            ASSERT_TRUE(std::equal(got, got + sizeof got, data.begin() + at)) << at;
        }
        const uint64_t cold = (uint64_t(turn % 11) * 4 + 2) << 20;
        ASSERT_EQ(r->Read(cold, got, sizeof got, &n), 0);
        ASSERT_TRUE(std::equal(got, got + sizeof got, data.begin() + cold)) << cold;
    }
    EXPECT_EQ(count.reads, count.chunks.size());
    EXPECT_LT(s.c->CachedBytes(), 4u << 20);
    EXPECT_LE(GetKeptChunkCopyBytes() - copied,
              (data.size() / (1u << 20) + count.chunks.size()) * CachedChunk::kPageBytes);
}

// Files read across folders: the next piece of each of four regions of the
// stream in turn, each region read on from where it stopped. Chunks opened
// ahead of a region the reader leaves are kept for its return: every chunk
// is read from its file once.
TEST(ChunkCache, ReadingAcrossRegionsThrowsNoReadAheadAway) {
    Threads four(4);
    TempFolder dir;
    const auto data = MixedBytes(48 * 0x20000, 9);
    const std::string path = WriteSet(dir, data, kOptLzs | kOptPayloadCrc);
    ChunkReadCounter count;
    int err = -1;
    StoreContainer* c = OpenContainerForRead(path.c_str(), nullptr, &err);
    ASSERT_NE(c, nullptr) << err;
    StreamReader* r = c->OpenStream("s", &err);
    ASSERT_NE(r, nullptr) << err;
    const uint64_t region = data.size() / 4;
    std::vector<uint8_t> got(70000);
    for (uint64_t done = 0; done < region; done += got.size()) {
        for (uint64_t k = 0; k < 4; ++k) {
            const uint64_t at = k * region + done;
            const uint32_t want = uint32_t(std::min<uint64_t>(got.size(), region - done));
            uint32_t n = 0;
            ASSERT_EQ(r->Read(at, got.data(), want, &n), 0);
            ASSERT_EQ(n, want);
            ASSERT_TRUE(std::equal(got.begin(), got.begin() + want, data.begin() + at)) << at;
        }
    }
    EXPECT_EQ(count.reads, count.chunks.size());
    r->Release();
    c->Release();
}

// Text that compresses several times over: a chunk holds many blocks.
std::vector<uint8_t> Text(size_t n) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = uint8_t(i % 61 == 60 ? '\n' : 'a' + (i / 3 + i / 4099) % 26);
    return out;
}

// Reads of a few sectors at places all over a set whose chunks the cache
// cannot hold: once a chunk was opened, opening it again decodes only the
// block that holds the read (two when the read crosses into the next).
TEST(ChunkCache, ReadsOfPiecesOfChunksNotKeptDecodeOnlyTheirBlocks) {
    Threads one(1); // no chunks read ahead
    CacheBudget budget(1u << 20);
    const auto data = Text(6u << 20);
    for (uint32_t codec : {kOptLzs, kOptOwnMethod}) {
        SCOPED_TRACE(codec);
        TempFolder dir;
        const std::string path = WriteSet(dir, data, codec | kOptPayloadCrc);
        int err = -1;
        StoreContainer* c = OpenContainerForRead(path.c_str(), nullptr, &err);
        ASSERT_NE(c, nullptr) << err;
        StreamReader* r = c->OpenStream("s", &err);
        ASSERT_NE(r, nullptr) << err;
        std::vector<uint8_t> got(2048);
        uint32_t n = 0;
        const auto readAt = [&](uint64_t at) {
            ASSERT_EQ(r->Read(at, got.data(), uint32_t(got.size()), &n), 0);
            ASSERT_TRUE(std::equal(got.begin(), got.end(), data.begin() + at)) << at;
        };
        const uint64_t step = 97 * 1024 + 512;
        for (uint64_t at = 0; at + got.size() <= data.size(); at += step)
            readAt(at); // every chunk opened once
        const uint64_t before = GetChunkDecodeCounts().blocks;
        std::mt19937 rng(7);
        const uint32_t reads = 300;
        for (uint32_t i = 0; i < reads; ++i)
            readAt(rng() % (data.size() - got.size()));
        EXPECT_LE(GetChunkDecodeCounts().blocks - before, 2u * reads);
        EXPECT_LE(c->CachedBytes(), 1u << 20);
        r->Release();
        c->Release();
    }
}

// Readers on several threads finding, keeping and dropping chunks of one
// cache (run under ThreadSanitizer with the store's tests).
TEST(ChunkCache, SeveralThreadsShareOneCache) {
    const uint64_t each = Chunk(0, 1000)->Bytes();
    ChunkCache cache(64 * each);
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 4; ++t) {
        threads.emplace_back([&cache, t] {
            for (uint32_t i = 0; i < 2000; ++i) {
                const uint32_t number = (i * 7 + t) % 100;
                CachedChunkPtr c = cache.Find(number);
                if (c)
                    EXPECT_EQ(LastByte(c), uint8_t(number + 1));
                else
                    cache.Keep(Chunk(number, 1000), volfiles::WriteGeneration());
                if (i % 500 == 0)
                    cache.Clear();
            }
        });
    }
    for (std::thread& th : threads)
        th.join();
    EXPECT_LE(cache.Bytes(), 64 * each);
}

// Large reads at places far apart (files of a volume read one after the
// other, none reading on from the last): the chunks after the first that a
// read spans are opened on the workers while the caller decodes the first,
// and little is decoded that one thread alone would not decode.
struct Decoded {
    uint64_t all = 0, here = 0; // bytes, on every thread and on the caller's
};

Decoded ReadFarApart(const std::string& path, const std::vector<uint8_t>& data, uint32_t threads) {
    Threads use(threads);
    // The reader waits for the workers rather than opening a queued chunk
    // itself when none started it yet: what each thread decodes then does
    // not hang on how soon the workers run.
    SetReaderOpensQueuedChunks(false);
    struct Restore {
        ~Restore() { SetReaderOpensQueuedChunks(true); }
    } restore;
    int err = -1;
    StoreContainer* c = OpenContainerForRead(path.c_str(), nullptr, &err);
    EXPECT_NE(c, nullptr) << err;
    StreamReader* r = c != nullptr ? c->OpenStream("s", &err) : nullptr;
    EXPECT_NE(r, nullptr) << err;
    const ChunkDecodeCounts all = GetChunkDecodeCounts(), here = GetThreadChunkDecodeCounts();
    std::vector<uint8_t> got(3u << 20);
    for (uint64_t k = 4; r != nullptr && k-- > 0;) { // from the end backwards
        const uint64_t at = k * 2 * got.size() + 1000;
        uint32_t n = 0;
        EXPECT_EQ(r->Read(at, got.data(), uint32_t(got.size()), &n), 0);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin() + long(at))) << at;
    }
    const Decoded d{GetChunkDecodeCounts().bytes - all.bytes,
                    GetThreadChunkDecodeCounts().bytes - here.bytes};
    if (r != nullptr)
        r->Release();
    if (c != nullptr)
        c->Release();
    return d;
}

TEST(ChunkCache, ChunksOneReadSpansAreOpenedOnTheWorkers) {
    const auto data = Text(24u << 20);
    for (uint32_t codec : {kOptLzs, kOptOwnMethod}) {
        SCOPED_TRACE(codec);
        TempFolder dir;
        const std::string path = WriteSet(dir, data, codec | kOptPayloadCrc);
        const Decoded alone = ReadFarApart(path, data, 1);
        const Decoded four = ReadFarApart(path, data, 4);
        EXPECT_EQ(alone.here, alone.all);
        // The chunks a read spans are counted by the first one's length: at
        // most one more than it needs, and kept for a later read.
        EXPECT_LE(four.all, alone.all + alone.all / 4);
        EXPECT_LT(four.here, four.all / 2);
    }
}

// Small reads far apart in chunks never opened (the first file of every
// folder), then what follows each (the next file of every folder): the
// reader walks each chunk it opens whole before it gives a byte of it (only
// the walk's end shows that the blocks add up), and the cache keeps what the
// reads left, so that the reads coming back decode nothing more on the
// reader's thread than one thread alone would, and nothing is decoded twice.
Decoded ReadHeadsThenWhatFollows(const std::string& path, const std::vector<uint8_t>& data,
                                 uint32_t threads, uint64_t* hereComingBack) {
    Threads use(threads);
    SetReaderOpensQueuedChunks(false); // see ReadFarApart
    struct Restore {
        ~Restore() { SetReaderOpensQueuedChunks(true); }
    } restore;
    OpenedStream s(path);
    EXPECT_NE(s.r, nullptr);
    const ChunkDecodeCounts all = GetChunkDecodeCounts(), here = GetThreadChunkDecodeCounts();
    const uint64_t regions = 12, region = data.size() / regions;
    std::vector<uint8_t> got(8192);
    const auto readAt = [&](uint64_t at, uint32_t n) {
        uint32_t done = 0;
        EXPECT_EQ(s.r->Read(at, got.data(), n, &done), 0);
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + n, data.begin() + long(at))) << at;
    };
    // Heads at places all through their chunks.
    const auto head = [region](uint64_t k) { return k * region + 5000 + k % 4 * (region / 9); };
    for (uint64_t k = 0; s.r != nullptr && k < regions; ++k)
        readAt(head(k), 4096);
    const uint64_t hereAfterHeads = GetThreadChunkDecodeCounts().bytes;
    for (uint64_t k = 0; s.r != nullptr && k < regions; ++k)
        readAt(head(k) + 4096, 8192);
    *hereComingBack = GetThreadChunkDecodeCounts().bytes - hereAfterHeads;
    return {GetChunkDecodeCounts().bytes - all.bytes,
            GetThreadChunkDecodeCounts().bytes - here.bytes};
}

TEST(ChunkCache, ChunksLeftMidwayAreKeptAndDecodedOnce) {
    const auto data = Text(24u << 20);
    for (uint32_t codec : {kOptLzs, kOptOwnMethod}) {
        SCOPED_TRACE(codec);
        TempFolder dir;
        const std::string path = WriteSet(dir, data, codec | kOptPayloadCrc);
        uint64_t aloneBack = 0, fourBack = 0;
        const Decoded alone = ReadHeadsThenWhatFollows(path, data, 1, &aloneBack);
        const Decoded four = ReadHeadsThenWhatFollows(path, data, 4, &fourBack);
        // Only what follows a head in the next chunk is decoded coming back.
        EXPECT_LE(fourBack, aloneBack);
        EXPECT_EQ(four.all, alone.all);
        // Every chunk a head opens is walked on the reader's thread, as one
        // thread alone walks it: no byte of a chunk is given before its
        // blocks are known to add up.
        EXPECT_LE(four.here, alone.here);
    }
}

// A volume-file filter whose reads of a whole chunk each wait (up to a
// bound) until `wanted` of them are under way at once, and that records the
// most that ever were and how many were made on the thread that made it.
class OverlapCounter {
public:
    explicit OverlapCounter(uint32_t wanted) : wanted_(wanted) {
        volfiles::SetFileFilterForTests([this](std::unique_ptr<VolumeFile> f, const std::string&) {
            return std::unique_ptr<VolumeFile>(new File(std::move(f), this));
        });
    }
    ~OverlapCounter() { volfiles::SetFileFilterForTests(nullptr); }
    uint32_t Most() {
        std::lock_guard<std::mutex> lock(mutex_);
        return most_;
    }
    uint32_t ReadsHere() {
        std::lock_guard<std::mutex> lock(mutex_);
        return here_;
    }

private:
    class File final : public ForwardingFile {
    public:
        File(std::unique_ptr<VolumeFile> inner, OverlapCounter* counter)
            : ForwardingFile(std::move(inner)), counter_(counter) {}
        bool ReadAt(uint64_t offset, void* buffer, uint32_t length, uint32_t* done) override {
            if (length == 0x20000) {
                counter_->Enter();
            }
            const bool ok = inner_->ReadAt(offset, buffer, length, done);
            if (length == 0x20000) {
                counter_->Leave();
            }
            return ok;
        }

    private:
        OverlapCounter* counter_;
    };
    void Enter() {
        std::unique_lock<std::mutex> lock(mutex_);
        most_ = std::max(most_, ++now_);
        here_ += std::this_thread::get_id() == owner_;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::milliseconds(300), [this] { return now_ >= wanted_; });
    }
    void Leave() {
        std::lock_guard<std::mutex> lock(mutex_);
        --now_;
    }

    const uint32_t wanted_;
    std::mutex mutex_;
    std::condition_variable changed_;
    uint32_t now_ = 0, most_ = 0, here_ = 0;
    const std::thread::id owner_ = std::this_thread::get_id();
};

// The check of a whole set opens its chunks on every worker at once, each
// worker reading the chunk's stored bytes itself, where a reader keeps at
// most two chunks opened ahead; and the reader goes on reading as before.
TEST(ChunkCache, TheCheckOfAWholeSetOpensChunksOnEveryWorker) {
    const auto data = Text(24u << 20);
    TempFolder dir;
    const std::string path = WriteSet(dir, data, kOptOwnMethod | kOptPayloadCrc);
    Threads four(4);
    SetReaderOpensQueuedChunks(false); // only the workers open queued chunks
    struct Restore {
        ~Restore() { SetReaderOpensQueuedChunks(true); }
    } restore;
    OverlapCounter overlap(4);
    OpenedStream s(path);
    ASSERT_NE(s.r, nullptr);
    const uint32_t before = overlap.ReadsHere();
    ASSERT_EQ(s.c->VerifyAll(), 0);
    EXPECT_GE(overlap.Most(), 4u);
    // The reader's thread reads the first chunks only, before the workers
    // take over.
    EXPECT_LE(overlap.ReadsHere() - before, 4u);
    std::vector<uint8_t> got(1u << 20);
    uint32_t n = 0;
    ASSERT_EQ(s.r->Read(0, got.data(), uint32_t(got.size()), &n), 0);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
}

} // namespace
} // namespace kwv::test
