// A reader that says which stretches of its stream it reads next: their
// chunks are opened on the workers before it asks, each once, and every read
// gives what it gives without the hint (the same bytes, the same failures).
#include "container_test_util.h"
#include "counting_volume.h"
#include "imagestore/container/chunk_cache.h"
#include "imagestore/container/read_ahead.h"

#include <random>

namespace kwv::test {
namespace {

constexpr uint32_t kChunkBytes = 0x20000;

// Text that compresses many times over and noise that is stored as it is, in
// turns: chunks of very different data lengths.
std::vector<uint8_t> TextAndNoise(size_t n) {
    std::vector<uint8_t> out(n);
    uint32_t x = 12345;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        out[i] =
            (i / (320u << 10)) % 2 == 0 ? uint8_t('a' + (i / 3 + i / 4099) % 26) : uint8_t(x >> 16);
    }
    return out;
}

struct Span {
    uint64_t at, length;
};

// `count` stretches at places all over a stream of `size` bytes, in no order,
// some within one chunk, some across two.
std::vector<Span> Scattered(uint64_t size, uint32_t count, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<Span> spans;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t length = 1 + random() % (200u << 10);
        spans.push_back({random() % (size - length), length});
    }
    return spans;
}

// What each read gave: its error, and its bytes when it succeeded.
using Outcome = std::vector<std::pair<int, std::vector<uint8_t>>>;

// Reads each stretch in turn, in pieces as a file system reads a file's runs.
Outcome ReadSpans(StreamReader* r, const std::vector<Span>& spans) {
    Outcome out;
    for (const Span& s : spans) {
        std::vector<uint8_t> got(s.length);
        int err = 0;
        for (uint64_t done = 0; done < s.length && err == 0;) {
            const uint32_t n = uint32_t(std::min<uint64_t>(48u << 10, s.length - done));
            uint32_t read = 0;
            err = r->Read(s.at + done, got.data() + done, n, &read);
            done += read;
        }
        out.emplace_back(err, err == 0 ? got : std::vector<uint8_t>{});
    }
    return out;
}

// Every stretch read gave the stream's bytes.
void ExpectReadWell(const Outcome& got, const std::vector<Span>& read,
                    const std::vector<uint8_t>& data) {
    ASSERT_EQ(got.size(), read.size());
    for (size_t i = 0; i < read.size(); ++i) {
        ASSERT_EQ(got[i].first, 0) << i;
        EXPECT_TRUE(
            std::equal(got[i].second.begin(), got[i].second.end(), data.begin() + long(read[i].at)))
            << i;
    }
}

int Hint(StreamReader* r, const std::vector<Span>& spans) {
    std::vector<std::pair<uint64_t, uint64_t>> v;
    for (const Span& s : spans)
        v.emplace_back(s.at, s.length);
    return r->HintReads(v);
}

// The reader waits for the workers rather than opening a queued chunk itself
// when none started it yet, so that what each thread decodes does not hang
// on how soon the workers run; four threads, a cache budget.
struct Workers {
    Threads threads{4};
    explicit Workers(uint64_t budget = 0) {
        SetReaderOpensQueuedChunks(false);
        SetChunkCacheBudgetForTests(budget);
    }
    ~Workers() {
        SetReaderOpensQueuedChunks(true);
        SetChunkCacheBudgetForTests(0);
    }
};

// The most times one chunk was read from its file since `before`.
uint32_t MostReadsOfOneChunk(const ChunkReadCounter& now, const ChunkReadCounter::Times& before) {
    uint32_t most = 0;
    for (const auto& [chunk, times] : now.times) {
        const auto was = before.find(chunk);
        most = std::max(most, times - (was == before.end() ? 0 : was->second));
    }
    return most;
}

struct PlanCase {
    const char* name;
    uint32_t options;
    const char16_t* password;
    uint64_t budget; // 0: the default
};

void PrintTo(const PlanCase& c, std::ostream* os) {
    *os << c.name;
}

class ReadPlanCases : public ::testing::TestWithParam<PlanCase> {};

// Every chunk the stretches lie in is read from its file once and decoded on
// a worker: the reader's thread reads and decodes none of them.
TEST_P(ReadPlanCases, HintedChunksAreOpenedOnceOnTheWorkers) {
    const PlanCase& tc = GetParam();
    const auto data = TextAndNoise(10u << 20);
    TempFolder dir;
    const std::string path = WriteSet(dir, data, tc.options, tc.password);
    const std::vector<Span> spans = Scattered(data.size(), 40, 7);
    Outcome plain;
    {
        Threads one(1);
        OpenedStream o(path, tc.password);
        plain = ReadSpans(o.r, spans);
    }
    Workers workers(tc.budget);
    ChunkReadCounter count;
    OpenedStream o(path, tc.password);
    const auto before = count.times;
    const uint32_t readHere = count.readsHere;
    const ChunkDecodeCounts all = GetChunkDecodeCounts(), here = GetThreadChunkDecodeCounts();
    ASSERT_EQ(Hint(o.r, spans), 0);
    const Outcome hinted = ReadSpans(o.r, spans);
    ASSERT_EQ(hinted.size(), plain.size());
    for (size_t i = 0; i < spans.size(); ++i) {
        EXPECT_EQ(hinted[i].first, 0) << i;
        EXPECT_TRUE(hinted[i] == plain[i]) << i;
        EXPECT_TRUE(std::equal(hinted[i].second.begin(), hinted[i].second.end(),
                               data.begin() + long(spans[i].at)))
            << i;
    }
    EXPECT_EQ(MostReadsOfOneChunk(count, before), 1u);
    EXPECT_GT(count.times.size() - before.size(), 8u); // more chunks than workers
    EXPECT_EQ(count.readsHere, readHere);
    EXPECT_EQ(GetThreadChunkDecodeCounts().bytes - here.bytes, 0u);
    EXPECT_GT(GetChunkDecodeCounts().bytes - all.bytes, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Sets, ReadPlanCases,
    ::testing::Values(PlanCase{"lzs", kOptLzs | kOptPayloadCrc, nullptr, 0},
                      PlanCase{"own_method", kOptOwnMethod | kOptPayloadCrc, nullptr, 0},
                      PlanCase{"own_method_no_crc", kOptOwnMethod, nullptr, 0},
                      PlanCase{"password", kOptOwnMethod | kOptPayloadCrc, u"secret", 0},
                      PlanCase{"small_cache", kOptOwnMethod | kOptPayloadCrc, nullptr, 12u << 20}),
    [](const auto& info) { return std::string(info.param.name); });

// A reader that reads the stretches it hinted through, each once, from
// start to end (a walk of files stored in order) leaves nothing behind in
// the cache: the chunks the workers opened for it go as it reads past them.
TEST(ReadPlan, ReadingHintedStretchesThroughKeepsNothing) {
    const auto data = TextAndNoise(10u << 20);
    TempFolder dir;
    const std::string path = WriteSet(dir, data, kOptOwnMethod | kOptPayloadCrc);
    Workers workers;
    OpenedStream o(path);
    std::vector<Span> files; // files of 100 KiB one after the other
    for (uint64_t at = 0; at + (100u << 10) <= data.size(); at += 100u << 10)
        files.push_back({at, 100u << 10});
    ASSERT_EQ(Hint(o.r, files), 0);
    ExpectReadWell(ReadSpans(o.r, files), files, data);
    EXPECT_LT(o.c->CachedBytes(), 1u << 20);
}

// Chunks read once before (their blocks known) and let go by a small cache:
// a hint of a few pieces of them has the workers decode only the blocks of
// the pages hinted, the reader's thread none.
TEST(ReadPlan, AChunkOpenedBeforeIsDecodedOnlyWhereHinted) {
    const auto data = TextAndNoise(10u << 20);
    TempFolder dir;
    const std::string path = WriteSet(dir, data, kOptOwnMethod | kOptPayloadCrc);
    Workers workers(1u << 20);
    OpenedStream o(path);
    ASSERT_EQ(ReadSpans(o.r, {{0, data.size()}})[0].first, 0); // every chunk opened once
    std::vector<Span> pieces; // 4 KiB in the middle of each text stretch
    for (uint64_t at = 160u << 10; at + 4096 < data.size(); at += 640u << 10)
        pieces.push_back({at, 4096});
    const ChunkDecodeCounts all = GetChunkDecodeCounts(), here = GetThreadChunkDecodeCounts();
    ASSERT_EQ(Hint(o.r, pieces), 0);
    ExpectReadWell(ReadSpans(o.r, pieces), pieces, data);
    EXPECT_EQ(GetThreadChunkDecodeCounts().bytes - here.bytes, 0u);
    const uint64_t decoded = GetChunkDecodeCounts().bytes - all.bytes;
    EXPECT_GT(decoded, 0u);
    EXPECT_LT(decoded, pieces.size() * (128u << 10)); // a few blocks each, not chunks
}

// A hint that wants other pages of chunks the last hint still holds (the
// next files of a folder lie in them too) has those pages opened as well:
// reading the first pieces of every chunk, then the others, the reader's
// thread decodes nothing. (The chunks were read through once before: their
// blocks are known, and only the pages hinted are opened.)
TEST(ReadPlan, ANewHintAddsPagesToTheChunksTheLastOneHolds) {
    const auto data = TextAndNoise(10u << 20);
    TempFolder dir;
    const std::string path = WriteSet(dir, data, kOptOwnMethod | kOptPayloadCrc);
    Workers workers;
    OpenedStream o(path);
    ASSERT_EQ(ReadSpans(o.r, {{0, data.size()}})[0].first, 0);
    std::vector<Span> first, both; // two pieces of each text stretch, pages apart
    for (uint64_t at = 160u << 10; at + 4096 < data.size(); at += 640u << 10)
        first.push_back({at, 4096});
    both = first;
    for (const Span& s : first)
        both.push_back({s.at - (96u << 10), 4096});
    const ChunkDecodeCounts here = GetThreadChunkDecodeCounts();
    ASSERT_EQ(Hint(o.r, first), 0);
    ASSERT_EQ(Hint(o.r, both), 0);
    ExpectReadWell(ReadSpans(o.r, both), both, data);
    EXPECT_EQ(GetThreadChunkDecodeCounts().bytes - here.bytes, 0u);
}

// A new hint that still holds what the window opens (the engine sends one as
// each file is opened) keeps it: reading the last hint's stretches reads each
// chunk from its file once. One that holds none of it lets the window's
// chunks enter the cache, where a hint back to them finds them; a chunk a
// worker finishes while the hint turns back may still be opened once more.
TEST(ReadPlan, ANewHintOpensNoChunkAgain) {
    const auto data = TextAndNoise(10u << 20);
    TempFolder dir;
    const std::string path = WriteSet(dir, data, kOptOwnMethod | kOptPayloadCrc);
    const std::vector<Span> first = Scattered(data.size(), 30, 31);
    const std::vector<Span> rest(first.begin() + 4, first.end());
    const std::vector<Span> elsewhere = Scattered(data.size(), 6, 32);
    const struct {
        const char* name;
        std::vector<std::vector<Span>> hints;
        size_t mostReads;
    } turns[] = {{"the rest of the first", {first, rest}, 1},
                 {"elsewhere, then the first again", {first, elsewhere, first}, 2}};
    for (const auto& [name, hints, mostReads] : turns) {
        SCOPED_TRACE(name);
        Workers workers;
        ChunkReadCounter count;
        OpenedStream o(path);
        const auto before = count.times;
        for (const std::vector<Span>& hint : hints)
            ASSERT_EQ(Hint(o.r, hint), 0);
        const std::vector<Span>& read = hints.back();
        const Outcome got = ReadSpans(o.r, read);
        ExpectReadWell(got, read, data);
        EXPECT_LE(MostReadsOfOneChunk(count, before), mostReads);
    }
}

// Reads elsewhere between the planned ones, then a new hint before the first
// is read through: the same bytes, and no chunk read more than twice.
TEST(ReadPlan, ReadsElsewhereAndANewHintReadTheSameBytes) {
    const auto data = TextAndNoise(10u << 20);
    TempFolder dir;
    const std::string path = WriteSet(dir, data, kOptOwnMethod | kOptPayloadCrc);
    const std::vector<Span> first = Scattered(data.size(), 24, 11);
    std::vector<Span> elsewhere = Scattered(data.size(), 6, 12);
    std::vector<Span> second = Scattered(data.size(), 24, 13);
    second.insert(second.begin(), first.begin() + 16, first.end()); // some of what is left
    Workers workers;
    ChunkReadCounter count;
    OpenedStream o(path);
    const auto before = count.times;
    std::vector<Span> read;
    ASSERT_EQ(Hint(o.r, first), 0);
    Outcome got = ReadSpans(o.r, {first.begin(), first.begin() + 8});
    read.insert(read.end(), first.begin(), first.begin() + 8);
    for (const std::vector<Span>* spans : {&elsewhere, &second}) {
        if (spans == &second) {
            ASSERT_EQ(Hint(o.r, second), 0);
        }
        const Outcome more = ReadSpans(o.r, *spans);
        got.insert(got.end(), more.begin(), more.end());
        read.insert(read.end(), spans->begin(), spans->end());
    }
    ExpectReadWell(got, read, data);
    EXPECT_LE(MostReadsOfOneChunk(count, before), 2u);
}

// A chunk of the plan whose payload is damaged fails to read as it does
// without the hint; the stretches around it read.
TEST(ReadPlan, ADamagedChunkFailsAsWithoutTheHint) {
    const auto data = TextAndNoise(10u << 20);
    TempFolder dir;
    const std::string path = WriteSet(dir, data, kOptOwnMethod | kOptPayloadCrc);
    std::vector<uint8_t> file = FileBytes(path);
    // A chunk of the stream in the middle of the file, and where it lies in it.
    uint32_t k = uint32_t(file.size() / kChunkBytes / 2);
    ChunkRecord rec = ChunkRecord::Parse(&file[size_t(k) * kChunkBytes]);
    for (; rec.dataLength == 0 || rec.streamOffset >= data.size(); --k)
        rec = ChunkRecord::Parse(&file[size_t(k - 1) * kChunkBytes]);
    file[size_t(k) * kChunkBytes + 5000] ^= 0x5A;
    PutFileBytes(path, file);
    std::vector<Span> spans = Scattered(data.size(), 20, 21);
    spans.insert(spans.begin() + 5, Span{rec.streamOffset + 10, 100});
    Outcome plain;
    {
        Threads one(1);
        OpenedStream o(path);
        plain = ReadSpans(o.r, spans);
    }
    Workers workers;
    OpenedStream o(path);
    ASSERT_EQ(Hint(o.r, spans), 0);
    const Outcome hinted = ReadSpans(o.r, spans);
    EXPECT_EQ(plain[5].first, kStoreInvalid);
    for (size_t i = 0; i < spans.size(); ++i)
        EXPECT_TRUE(hinted[i] == plain[i]) << i << ": " << hinted[i].first << " " << plain[i].first;
}

// Stretches past the stream's end are left out; one thread, or no reader,
// plans nothing; a hint after the reader went plans nothing either.
TEST(ReadPlan, HintsThatCannotBeFollowedAreIgnored) {
    const auto data = TextAndNoise(2u << 20);
    TempFolder dir;
    const std::string path = WriteSet(dir, data, kOptOwnMethod | kOptPayloadCrc);
    const std::vector<Span> spans = {{data.size() - 100, 1000}, {data.size() + 5, 10}, {0, 0}};
    for (uint32_t threads : {1u, 4u}) {
        Threads use(threads);
        OpenedStream o(path);
        EXPECT_EQ(Hint(o.r, spans), 0);
        const Outcome got = ReadSpans(o.r, {{data.size() - 100, 100}});
        EXPECT_TRUE(std::equal(got[0].second.begin(), got[0].second.end(), data.end() - 100));
        EXPECT_EQ(o.c->PlanReads({{0, 1000}}), 0);
        o.r->Release();
        o.r = nullptr;
        EXPECT_EQ(o.c->PlanReads({{0, 1000}}), 0);
    }
}

} // namespace
} // namespace kwv::test
