// Reading with chunks opened ahead on worker threads gives the same bytes and
// the same codes as reading on the caller's thread alone, on intact and on
// damaged sets, whatever the order of the reads (on, back and forth, round
// several places in turns).
#include "container_test_util.h"
#include "fault_volume.h"

#include "imagestore/container/volume_files.h"
#include "imagestore/container/worker_pool.h"

#include <filesystem>
#include <sched.h>
#include <thread>

namespace kwv::test {
namespace {

constexpr size_t kDataBytes = 3'000'000;
constexpr uint32_t kPiece = 70000;

// The stream every set holds, made once.
const std::vector<uint8_t>& Data() {
    static const std::vector<uint8_t> data = MixedBytes(kDataBytes, 9);
    return data;
}

// The CPUs this thread may run on.
uint32_t AllowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return ::sched_getaffinity(0, sizeof(set), &set) == 0 ? uint32_t(CPU_COUNT(&set)) : 0;
}

const SetCase kCases[] = {
    {"stored", 0, nullptr, 0},
    {"stored_crc", kOptPayloadCrc, nullptr, 0},
    {"lzs", kOptLzs | kOptPayloadCrc, nullptr, 0},
    {"own_method", kOptOwnMethod, nullptr, 0},
    {"scrambled", kOptPayloadCrc, u"secret", 0},
    {"password_own_method", kOptOwnMethod | kOptPayloadCrc, u"secret", 0},
    {"error_correction", kOptErrorCorrection | kOptPayloadCrc | kOptOwnMethod, nullptr, 0},
    {"split", kOptLzs | kOptPayloadCrc, nullptr, 6 * 0x20000},
};

// What one way of reading a set gave: the code of each read, the bytes it
// delivered and the verification's code.
struct Outcome {
    std::vector<int> codes;
    std::vector<uint8_t> bytes;
    int verify = -1;
    bool operator==(const Outcome&) const = default;
};

// Reads stream "d" in pieces at the given offsets (in this order), keeping
// what each read delivered, then verifies the set.
Outcome ReadAs(uint32_t threads, const std::string& path, const std::vector<uint64_t>& offsets,
               const char16_t* password) {
    Threads use(threads);
    RecordingCallback cb;
    cb.password = password ? password : u"";
    Outcome out;
    int err = -1;
    StoreContainer* c = OpenContainerForRead(path.c_str(), &cb, &err);
    if (c == nullptr) {
        out.codes.push_back(err);
        return out;
    }
    StreamReader* r = c->OpenStream("d", &err);
    if (r == nullptr) {
        out.codes.push_back(err);
        c->Release();
        return out;
    }
    // Each read lands at the end of what the reads before it gave.
    out.bytes.reserve(offsets.size() * kPiece);
    for (uint64_t at : offsets) {
        const size_t end = out.bytes.size();
        out.bytes.resize(end + kPiece);
        uint32_t got = 0;
        out.codes.push_back(r->Read(at, out.bytes.data() + end, kPiece, &got));
        out.bytes.resize(end + got);
    }
    r->Release();
    out.verify = c->VerifyAll();
    c->Release();
    return out;
}

std::vector<uint64_t> Sequential() {
    std::vector<uint64_t> at;
    for (uint64_t o = 0; o < kDataBytes; o += kPiece) {
        at.push_back(o);
    }
    return at;
}

// Reading on, jumping back, jumping ahead, reading on again.
std::vector<uint64_t> Seeking() {
    std::vector<uint64_t> at = {0, 70000, 140000, 2'500'000, 2'570'000, 100, 1'000'000};
    for (uint64_t o = 1'070'000; o < 2'000'000; o += 70000) {
        at.push_back(o);
    }
    at.push_back(5);
    at.push_back(2'999'000);
    return at;
}

// Round six regions, each read on from where its last read ended, as a
// reader reads file k of every folder, then file k + 1: the chunk after the
// one a region's last read ended in is opened ahead.
std::vector<uint64_t> RoundTheRegions() {
    constexpr uint64_t kRegion = kDataBytes / 6;
    std::vector<uint64_t> at;
    for (uint64_t o = 0; o < kRegion; o += kPiece) {
        for (uint64_t region = 0; region < 6; ++region) {
            at.push_back(region * kRegion + o);
        }
    }
    return at;
}

std::vector<uint8_t> Expected(const std::vector<uint64_t>& offsets) {
    const std::vector<uint8_t>& data = Data();
    std::vector<uint8_t> out;
    for (uint64_t at : offsets) {
        const size_t n = size_t(std::min<uint64_t>(kPiece, kDataBytes - at));
        out.insert(out.end(), data.begin() + long(at), data.begin() + long(at + n));
    }
    return out;
}

class ContainerThreads : public ::testing::TestWithParam<SetCase> {
protected:
    std::string MakeSet() {
        const SetCase& tc = GetParam();
        const std::string path = dir_.File("set.kwi");
        int err = -1;
        StoreContainer* c = CreateContainer(path.c_str(), tc.password, tc.volumeLimit, 0,
                                            tc.options, nullptr, &err);
        EXPECT_NE(c, nullptr) << err;
        EXPECT_EQ(WriteStream(c, "d", Data()), 0);
        EXPECT_EQ(c->Close(), 0);
        c->Release();
        return path;
    }
    uint32_t StoredChunk() const {
        return (GetParam().options & kOptErrorCorrection) ? 0x46000 : 0x20000;
    }
    TempFolder dir_;
};

TEST_P(ContainerThreads, IntactSetReadsTheSameInAnyOrder) {
    const std::string path = MakeSet();
    for (const auto& offsets : {Sequential(), Seeking(), RoundTheRegions()}) {
        const Outcome one = ReadAs(1, path, offsets, GetParam().password);
        EXPECT_EQ(one.verify, 0);
        EXPECT_TRUE(one.bytes == Expected(offsets));
        for (uint32_t threads : {2u, 8u}) {
            EXPECT_TRUE(ReadAs(threads, path, offsets, GetParam().password) == one) << threads;
        }
    }
}

// A damaged record, a damaged payload, a chunk cut off: each read stops or
// goes on exactly as it does on one thread.
TEST_P(ContainerThreads, DamagedSetGivesTheSameBytesAndCodes) {
    const std::string path = MakeSet();
    const std::vector<uint8_t> good = FileBytes(path);
    const size_t chunk = StoredChunk();
    for (size_t at : {3 * chunk + 60, 4 * chunk + 5000, good.size() - chunk / 2}) {
        std::vector<uint8_t> bad = good;
        if (at >= good.size() - chunk) {
            bad.resize(at);
        } else {
            bad[at] ^= 0x21;
        }
        PutFileBytes(path, bad);
        for (const auto& offsets : {Sequential(), Seeking(), RoundTheRegions()}) {
            const Outcome one = ReadAs(1, path, offsets, GetParam().password);
            EXPECT_TRUE(ReadAs(8, path, offsets, GetParam().password) == one) << at;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sets, ContainerThreads, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Sub-blocks lost on the medium are rebuilt on the workers as on the caller's
// thread, and four lost ones fail the same read with 1811.
TEST(ContainerThreadsRepair, LostSubBlocksRebuildOrFailAlike) {
    TempFolder dir;
    const std::string path = dir.File("ecc.kwi");
    int err = -1;
    StoreContainer* c = CreateContainer(path.c_str(), nullptr, 0, 0,
                                        kOptErrorCorrection | kOptPayloadCrc, nullptr, &err);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(WriteStream(c, "d", Data()), 0);
    ASSERT_EQ(c->Close(), 0);
    c->Release();
    for (const auto& [lost, want] : std::vector<std::pair<std::vector<uint32_t>, int>>{
             {{3, 17, 33}, 0}, {{0, 9, 20, 34}, kStoreShortRead}}) {
        LostSubBlocks losing(lost, 5ull * 0x46000); // of chunk 5
        const Outcome one = ReadAs(1, path, Sequential(), nullptr);
        EXPECT_EQ(one.verify, want);
        if (want == 0) {
            EXPECT_TRUE(one.bytes == Expected(Sequential()));
        }
        EXPECT_TRUE(ReadAs(8, path, Sequential(), nullptr) == one);
    }
}

TEST(StoreThreadSetting, SettingThenEnvironmentThenCores) {
    SetStoreThreads(3);
    EXPECT_EQ(StoreThreads(), 3u);
    SetStoreThreads(0);
    ::setenv("KW_THREADS", "5", 1);
    EXPECT_EQ(StoreThreads(), 5u);
    for (const char* junk : {"0", "-2", "4x", ""}) {
        ::setenv("KW_THREADS", junk, 1);
        EXPECT_GE(StoreThreads(), 1u) << junk;
        EXPECT_EQ(StoreThreads(), std::clamp(AllowedCpus(), 1u, 64u));
    }
    ::unsetenv("KW_THREADS");
}

// A thread pinned to fewer CPUs than the machine has (as taskset pins a
// process) gets one worker per CPU it may run on, not one per core.
TEST(StoreThreadSetting, CountsTheCpusTheThreadMayRunOn) {
    cpu_set_t all;
    ASSERT_EQ(::sched_getaffinity(0, sizeof(all), &all), 0);
    std::vector<int> allowed;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &all)) {
            allowed.push_back(cpu);
        }
    }
    for (const size_t pinned : {size_t(1), size_t(2)}) {
        if (pinned > allowed.size()) {
            continue;
        }
        uint32_t seen = 0;
        std::thread([&] {
            cpu_set_t some;
            CPU_ZERO(&some);
            for (size_t i = 0; i < pinned; ++i) {
                CPU_SET(allowed[i], &some);
            }
            if (::sched_setaffinity(0, sizeof(some), &some) == 0) {
                seen = StoreThreads();
            }
        }).join();
        EXPECT_EQ(seen, pinned);
    }
}

// Readers of one volume file on several threads at once each get the bytes
// at their own offsets, a file opened for reading or for update alike, and
// a write made meanwhile (to bytes no one reads) lands where it was aimed.
TEST(VolumeFileThreads, ReadersAtOnceGetTheirOwnBytes) {
    TempFolder dir;
    const std::string path = dir.File("v.bin");
    const std::vector<uint8_t> data = MixedBytes(1 << 20, 7);
    {
        std::unique_ptr<VolumeFile> f = volfiles::CreateNew(path);
        uint32_t done = 0;
        ASSERT_TRUE(f && f->WriteAt(0, data.data(), uint32_t(data.size()), &done));
        ASSERT_EQ(done, data.size());
    }
    for (const bool update : {false, true}) {
        OpenFailure why = OpenFailure::Other;
        std::unique_ptr<VolumeFile> f =
            update ? volfiles::OpenUpdate(path, &why) : volfiles::OpenRead(path, &why);
        ASSERT_TRUE(f) << int(why);
        const uint32_t kThreads = 4, kPiece = 4096 + 13, kReads = 400;
        std::vector<uint32_t> wrong(kThreads, 0);
        std::vector<std::thread> threads;
        for (uint32_t t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                std::vector<uint8_t> got(kPiece);
                for (uint32_t i = 0; i < kReads; ++i) {
                    // Each thread its own offsets, some running past the end.
                    const uint64_t at = (uint64_t(i) * 7919 + t * 104729) % (data.size() - 100);
                    uint32_t done = 0;
                    const bool ok = f->ReadAt(at, got.data(), kPiece, &done);
                    const uint32_t want = uint32_t(std::min<uint64_t>(kPiece, data.size() - at));
                    // (Past the end, an update file may hold what the writer added.)
                    if (!ok || done < want || (!update && done != want) ||
                        !std::equal(got.begin(), got.begin() + want, data.begin() + at)) {
                        ++wrong[t];
                    }
                }
            });
        }
        uint32_t written = 0;
        const uint8_t mark[4] = {1, 2, 3, 4};
        if (update) {
            for (int i = 0; i < 50; ++i) { // past the end: no reader sees it
                uint32_t done = 0;
                written += f->WriteAt(data.size() + 4 * i, mark, 4, &done) ? done : 0;
            }
        }
        for (std::thread& t : threads) {
            t.join();
        }
        EXPECT_EQ(wrong, std::vector<uint32_t>(kThreads, 0)) << update;
        if (update) {
            EXPECT_EQ(written, 200u);
            uint8_t back[8] = {};
            uint32_t done = 0;
            ASSERT_TRUE(f->ReadAt(data.size() + 196, back, 8, &done));
            EXPECT_EQ(done, 4u);
            EXPECT_TRUE(std::equal(mark, mark + 4, back));
            ASSERT_TRUE(f->SetSize(data.size()));
        }
    }
}

} // namespace
} // namespace kwv::test
