// Throughput of the container against plain file I/O on the same disk, in the
// same run: writing a 1 GiB stream into a stored container against a plain
// write loop (each run ends when the file system has the data on disk), and reading it back with
// every chunk check against a plain read loop plus CRC-32 over the same bytes. Also reports the
// growth of the process's peak memory while the container runs, and the
// CRC-32 alone: zlib's against the container's. Reads of a few sectors at
// places all over a compressed set (a file system going round its tables
// and files) against the same reads of a plain file, with the bytes the
// chunk decoders produced per read. A walk reading every stretch of a
// compressed set once in scattered order (the files of a volume), with and
// without telling the set the stretches first, against the same reads of a
// plain file, with the most memory the process held during the walk.
#include "imagestore/codec/chunk_codec.h"
#include "imagestore/container/store_container.h"
#include "imagestore/container/stream_objects.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <malloc.h>
#include <random>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

using namespace kwv;

namespace {

constexpr uint64_t kTotal = 1ull << 30;
constexpr size_t kPiece = 1 << 20;

// Mixed data: runs, text-like bytes and noise, one piece reused.
const std::vector<uint8_t>& Piece() {
    static const std::vector<uint8_t> piece = [] {
        std::vector<uint8_t> p(kPiece);
        uint32_t x = 12345;
        for (size_t i = 0; i < p.size(); ++i) {
            x = x * 1103515245u + 12345u;
            const size_t region = (i / 4096) % 3;
            p[i] = region == 0 ? 0 : region == 1 ? uint8_t('a' + i % 26) : uint8_t(x >> 16);
        }
        return p;
    }();
    return piece;
}

std::string Folder() {
    static const std::string folder = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "kwbench-XXXXXX").string();
        return std::string(mkdtemp(pattern.data()));
    }();
    return folder;
}

// Heap bytes in use now, in KiB.
double HeapKib() {
    return double(mallinfo2().uordblks) / 1024.0;
}

// Puts everything written so far on the disk (the folder's file system).
void SyncDisk() {
    const int fd = ::open(Folder().c_str(), O_RDONLY | O_DIRECTORY);
    ::syncfs(fd);
    ::close(fd);
}

long PeakRssKib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

void PlainWrite(benchmark::State& state) {
    const std::string path = Folder() + "/plain.bin";
    for (auto _ : state) {
        state.PauseTiming();
        ::unlink(path.c_str()); // as the container run deletes its set untimed
        state.ResumeTiming();
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        for (uint64_t done = 0; done < kTotal; done += kPiece) {
            if (::write(fd, Piece().data(), kPiece) != ssize_t(kPiece)) {
                state.SkipWithError("write failed");
            }
        }
        ::close(fd);
        SyncDisk();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kTotal));
}

// state.range(0): the container options (payload CRCs or none).
void ContainerWrite(benchmark::State& state) {
    const std::string path = Folder() + "/set.kwi";
    const uint32_t options = uint32_t(state.range(0));
    const long before = PeakRssKib();
    const double heapBefore = HeapKib();
    double heap = 0;
    for (auto _ : state) {
        state.PauseTiming();
        DeleteContainerSet(path.c_str(), nullptr);
        state.ResumeTiming();
        int err = 0;
        StoreContainer* c = CreateContainer(path.c_str(), nullptr, 0, 0, options, nullptr, &err);
        StreamWriter* w = c->CreateStream("data", 0, 0, &err);
        for (uint64_t done = 0; done < kTotal; done += kPiece) {
            if (w->Write(done, Piece().data(), kPiece) != 0) {
                state.SkipWithError("container write failed");
            }
            if (done == kTotal / 2) {
                heap = HeapKib() - heapBefore;
            }
        }
        w->Release();
        c->Close();
        c->Release();
        SyncDisk();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kTotal));
    state.counters["peak_rss_growth_kib"] = double(PeakRssKib() - before);
    state.counters["heap_held_kib"] = heap;
}

void PlainReadCrc(benchmark::State& state) {
    const std::string path = Folder() + "/plain.bin";
    std::vector<uint8_t> buffer(kPiece);
    for (auto _ : state) {
        int fd = ::open(path.c_str(), O_RDONLY);
        uLong crc = crc32(0L, nullptr, 0);
        ssize_t n = 0;
        while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) {
            crc = crc32(crc, buffer.data(), uInt(n));
        }
        ::close(fd);
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kTotal));
}

void ContainerRead(benchmark::State& state) {
    const std::string path = Folder() + "/set.kwi";
    std::vector<uint8_t> buffer(kPiece);
    const long before = PeakRssKib();
    const double heapBefore = HeapKib();
    double heap = 0;
    for (auto _ : state) {
        int err = 0;
        StoreContainer* c = OpenContainerForRead(path.c_str(), nullptr, &err);
        StreamReader* r = c->OpenStream("data", &err);
        uint32_t got = 0;
        for (uint64_t done = 0; done < kTotal; done += kPiece) {
            if (r->Read(done, buffer.data(), kPiece, &got) != 0 || got != kPiece) {
                state.SkipWithError("container read failed");
            }
            if (done == kTotal / 2) {
                heap = HeapKib() - heapBefore;
            }
        }
        r->Release();
        c->Release();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kTotal));
    state.counters["peak_rss_growth_kib"] = double(PeakRssKib() - before);
    state.counters["heap_held_kib"] = heap;
}

constexpr uint64_t kScatterTotal = 64ull << 20;
constexpr uint32_t kScatterRead = 4096;
constexpr int kScatterReads = 2000;

// The offsets of the scattered reads, the same in every run.
const std::vector<uint64_t>& ScatterOffsets() {
    static const std::vector<uint64_t> offsets = [] {
        std::mt19937_64 rng(5);
        std::vector<uint64_t> o(kScatterReads);
        for (uint64_t& at : o)
            at = rng() % (kScatterTotal - kScatterRead) / 512 * 512;
        return o;
    }();
    return offsets;
}

// The 64 MiB of the scattered reads as a plain file and as a set of
// `options`, written once.
std::string ScatterFile(uint32_t options) {
    const std::string path = Folder() + "/scatter" + std::to_string(options) + ".kwi";
    if (std::filesystem::exists(path))
        return path;
    int err = 0;
    StoreContainer* c = options == 0
                            ? nullptr
                            : CreateContainer(path.c_str(), nullptr, 0, 0, options, nullptr, &err);
    StreamWriter* w = c != nullptr ? c->CreateStream("data", 0, 0, &err) : nullptr;
    const int fd = options == 0 ? ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644) : -1;
    for (uint64_t done = 0; done < kScatterTotal; done += kPiece) {
        if (w != nullptr)
            w->Write(done, Piece().data(), kPiece);
        else if (::write(fd, Piece().data(), kPiece) != ssize_t(kPiece))
            std::abort();
    }
    if (fd >= 0)
        ::close(fd);
    if (w != nullptr) {
        w->Release();
        c->Close();
        c->Release();
    }
    return path;
}

// The stream "data" of the set at `path`, open for reading; r is null when
// it cannot be opened.
struct DataStream {
    StoreContainer* c = nullptr;
    StreamReader* r = nullptr;
    explicit DataStream(const std::string& path) {
        int err = 0;
        c = OpenContainerForRead(path.c_str(), nullptr, &err);
        r = c != nullptr ? c->OpenStream("data", &err) : nullptr;
    }
    ~DataStream() {
        if (r != nullptr)
            r->Release();
        if (c != nullptr)
            c->Release();
    }
};

// state.range(0): 0 the plain file (the peer), else the set's options.
void ScatteredRead(benchmark::State& state) {
    const uint32_t options = uint32_t(state.range(0));
    const std::string path = ScatterFile(options);
    std::vector<uint8_t> buffer(kScatterRead);
    const uint64_t decodedBefore = GetChunkDecodeCounts().bytes;
    for (auto _ : state) {
        uint32_t got = 0;
        if (options == 0) {
            const int fd = ::open(path.c_str(), O_RDONLY);
            for (uint64_t at : ScatterOffsets())
                got += uint32_t(::pread(fd, buffer.data(), kScatterRead, off_t(at)));
            ::close(fd);
        } else {
            const DataStream data(path);
            StreamReader* r = data.r;
            if (r == nullptr) {
                state.SkipWithError("cannot open the set");
                break;
            }
            for (uint64_t at : ScatterOffsets()) {
                uint32_t n = 0;
                r->Read(at, buffer.data(), kScatterRead, &n);
                got += n;
            }
        }
        if (got != uint64_t(kScatterRead) * kScatterReads)
            state.SkipWithError("short read");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kScatterRead * kScatterReads);
    state.counters["decoded_per_read"] =
        double(GetChunkDecodeCounts().bytes - decodedBefore) /
        double(std::max<int64_t>(1, int64_t(state.iterations()) * kScatterReads));
}

// The stretches of the walk: the 64 MiB cut into pieces of 16 to 384 KiB
// (a file of one to three chunks), in scattered order, the same in every run.
const std::vector<std::pair<uint64_t, uint64_t>>& WalkStretches() {
    static const std::vector<std::pair<uint64_t, uint64_t>> stretches = [] {
        std::mt19937_64 rng(9);
        std::vector<std::pair<uint64_t, uint64_t>> s;
        for (uint64_t at = 0; at < kScatterTotal;) {
            const uint64_t n = std::min<uint64_t>((16 + rng() % 369) << 10, kScatterTotal - at);
            s.emplace_back(at, n);
            at += n;
        }
        std::shuffle(s.begin(), s.end(), rng);
        return s;
    }();
    return stretches;
}

// The memory the process holds now, in KiB.
long RssKib() {
    long kib = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        long pages = 0, resident = 0;
        if (std::fscanf(f, "%ld %ld", &pages, &resident) == 2)
            kib = resident * (::sysconf(_SC_PAGESIZE) / 1024);
        std::fclose(f);
    }
    return kib;
}

// Reads every stretch of the walk in 64 KiB pieces through `read`; the
// most memory held, sampled every 16 stretches.
template <typename Read> uint64_t Walk(Read read, long* mostKib) {
    std::vector<uint8_t> buffer(64u << 10);
    uint64_t got = 0;
    size_t i = 0;
    for (const auto& [at, length] : WalkStretches()) {
        for (uint64_t done = 0; done < length; done += buffer.size())
            got += read(at + done, buffer.data(), std::min<uint64_t>(buffer.size(), length - done));
        if (i++ % 16 == 0)
            *mostKib = std::max(*mostKib, RssKib());
    }
    return got;
}

// state.range(0): 0 the plain file (the peer), else the set's options;
// state.range(1): 1 to hint the stretches first.
void HintedWalk(benchmark::State& state) {
    const uint32_t options = uint32_t(state.range(0));
    const std::string path = ScatterFile(options);
    long mostKib = 0;
    const long before = RssKib();
    for (auto _ : state) {
        uint64_t got = 0;
        if (options == 0) {
            const int fd = ::open(path.c_str(), O_RDONLY);
            got = Walk(
                [fd](uint64_t at, uint8_t* b, uint64_t n) {
                    return uint64_t(std::max<ssize_t>(0, ::pread(fd, b, n, off_t(at))));
                },
                &mostKib);
            ::close(fd);
        } else {
            const DataStream data(path);
            StreamReader* r = data.r;
            if (r == nullptr) {
                state.SkipWithError("cannot open the set");
                break;
            }
            if (state.range(1) != 0)
                r->HintReads(WalkStretches());
            got = Walk(
                [r](uint64_t at, uint8_t* b, uint64_t n) {
                    uint32_t done = 0;
                    r->Read(at, b, uint32_t(n), &done);
                    return uint64_t(done);
                },
                &mostKib);
        }
        if (got != kScatterTotal)
            state.SkipWithError("short read");
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kScatterTotal));
    state.counters["rss_most_mib"] = double(mostKib) / 1024.0;
    state.counters["rss_growth_mib"] = double(mostKib - before) / 1024.0;
}

// CRC-32 alone over 1 GiB in memory: zlib's crc32 (arg 0) against the
// container's folding CRC (arg 1).
void Crc32Only(benchmark::State& state) {
    const bool ours = state.range(0) != 0;
    for (auto _ : state) {
        uint32_t crc = 0;
        for (uint64_t done = 0; done < kTotal; done += kPiece) {
            crc ^= ours ? Crc32(Piece().data(), kPiece)
                        : uint32_t(crc32(0L, Piece().data(), uInt(kPiece)));
        }
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kTotal));
}

} // namespace

BENCHMARK(Crc32Only)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(PlainWrite)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(ContainerWrite)
    ->Arg(0)
    ->Arg(kOptPayloadCrc) // the set read back below
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK(PlainReadCrc)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(ContainerRead)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(ScatteredRead)
    ->Arg(0) // the plain file
    ->Arg(kOptPayloadCrc | kOptLzs)
    ->Arg(kOptPayloadCrc | kOptOwnMethod)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(HintedWalk)
    ->Args({0, 0}) // the plain file
    ->Args({kOptPayloadCrc | kOptLzs, 0})
    ->Args({kOptPayloadCrc | kOptLzs, 1})
    ->Args({kOptPayloadCrc | kOptOwnMethod, 0})
    ->Args({kOptPayloadCrc | kOptOwnMethod, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(Folder());
    return 0;
}
