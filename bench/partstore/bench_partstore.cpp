// Storing a FAT partition filled with a mix of files as a part (low and high
// compression) beside zlib's deflate at levels 1 and 6 of the same raw bytes,
// and verifying the image beside reading its data back. Memory is the peak
// resident size while each benchmark runs.
//
// KW_BENCH_MIB sets the partition's size (default 1024).
#include "bench/partstore/part_setup.h"
#include "kwvaults.h"
#include "tests/support/mtools_fill.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kSectorBytes = 512;
constexpr uint32_t kSectorsPerBlock = 8;
constexpr uint32_t kBlockBytes = kSectorBytes * kSectorsPerBlock;
// 256 blocks of 4096 bytes make 1 MiB, the piece size for reading the raw file, for the deflate
// input and for read-back.
constexpr uint32_t kPieceBlocks = 256; // 1 MiB read and written at a time

// Peak resident size since the last reset, in MiB.
double PeakRssMiB() {
    // VmHWM is given in kB, so dividing by 1024 gives MiB; 0 comes back when the line is missing.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stod(line.substr(6)) / 1024.0;
        }
    }
    return 0;
}

void ResetPeakRss() {
    // Writing 5 to clear_refs resets the kernel's peak resident size to the current one, so VmHWM
    // afterwards covers only what follows.
    std::ofstream("/proc/self/clear_refs") << "5";
}

// Fills a folder with files of several kinds: text, records, zeros, noise.
void WriteMixedFiles(const fs::path& dir, uint64_t total) {
    // Seed 42 fixes the files' sizes and content from run to run.
    std::mt19937 rng(42);
    const char* words[] = {"partition", "image", "volume", "cluster", "sector", "the",
                           "of",        "and",   "data",   "file",    "table",  "boot"};
    uint64_t written = 0;
    for (int n = 0; written < total; ++n) {
        // Sizes run from 64 KiB to 64 KiB plus 4 MiB, less one byte.
        const size_t size = 64 * 1024 + rng() % (4 * 1024 * 1024);
        std::string bytes(size, '\0');
        // The four kinds come in turn by n % 4, so each makes about a quarter of the files.
        switch (n % 4) {
        case 0: // text
            for (size_t i = 0; i < size;) {
                const char* w = words[rng() % 12];
                // A word is cut short when the file ends inside it.
                for (; *w && i < size; ++w) {
                    bytes[i++] = *w;
                }
                if (i < size) {
                    bytes[i++] = rng() % 9 == 0 ? '\n' : ' ';
                }
            }
            break;
        case 1: // records with counters
            for (size_t i = 0; i < size; ++i) {
                // Each 64-byte record starts with 8 bytes taken from the record number i / 64,
                // shifted right by 8 times i % 4 bits; the other 56 bytes hold their own offset in
                // the record.
                bytes[i] = char(i % 64 < 8 ? (i / 64) >> (8 * (i % 4)) : i % 64);
            }
            break;
        case 2: // mostly zeros
            // Every 97th byte is random and the rest stay zero.
            for (size_t i = 0; i < size; i += 97) {
                bytes[i] = char(rng());
            }
            break;
        default: // noise, as in already compressed files
            for (auto& c : bytes) {
                c = char(rng());
            }
        }
        std::ofstream(dir / ("F" + std::to_string(n) + ".BIN"), std::ios::binary)
            .write(bytes.data(), std::streamsize(size));
        written += size;
    }
}

// The shared fixture: a FAT partition file and the images made from it.
struct Fixture {
    fs::path dir;
    std::string raw;
    uint64_t rawBytes = 0;
    std::vector<uint8_t> bitmap;
    // blocks is the raw size in whole 4096-byte blocks, and used is the count of bits set in
    // bitmap.
    uint32_t blocks = 0;
    uint32_t used = 0;

    Fixture() {
        const char* mibText = std::getenv("KW_BENCH_MIB");
        const uint64_t mib = mibText != nullptr ? std::strtoull(mibText, nullptr, 10) : 1024;
        // mkdtemp replaces the X's with a unique name and creates the folder.
        char pattern[] = "/tmp/kwbench-XXXXXX";
        dir = mkdtemp(pattern);
        raw = (dir / "fat.raw").string();
        fs::create_directory(dir / "files");
        // The files fill 85 percent of the partition: at 1024 MiB, that is 912680550 bytes.
        WriteMixedFiles(dir / "files", mib * 1024 * 1024 * 85 / 100);
        const std::string cmd =
            "mkfs.fat -F 32 -C " + raw + " " + std::to_string(mib * 1024) + " >/dev/null";
        // The folder's own entry comes first and then each of its files, all relative to dir,
        // which is the root MtoolsFill is given.
        std::vector<std::string> entries{"files/"};
        for (const std::string& e : kwtest::EntriesByName(dir / "files"))
            entries.push_back("files/" + e);
        const bool made = std::system(cmd.c_str()) == 0 && kwtest::MtoolsFill(raw, dir, entries);
        // The source files are removed whether or not the fill worked, so only fat.raw is left.
        fs::remove_all(dir / "files");
        if (!made) {
            std::fprintf(stderr, "cannot make the FAT partition\n");
            std::exit(1);
        }
        rawBytes = fs::file_size(raw);
        // A tail shorter than a block is left out of the part.
        blocks = uint32_t(rawBytes / kBlockBytes);
        MarkUsedBlocks();
    }
    // Removes the partition and every image made in the folder.
    ~Fixture() { fs::remove_all(dir); }

    // A block is stored when it holds a non-zero byte.
    void MarkUsedBlocks() {
        bitmap.assign((blocks + 7) / 8, 0);
        std::vector<uint8_t> block(kBlockBytes);
        const int fd = open(raw.c_str(), O_RDONLY);
        // The break stops at a block's first non-zero byte, so used counts each block once.
        for (uint32_t b = 0; b < blocks; ++b) {
            (void)!pread(fd, block.data(), kBlockBytes, off_t(b) * kBlockBytes);
            for (const uint8_t byte : block) {
                if (byte != 0) {
                    bitmap[b / 8] |= uint8_t(1u << (b % 8));
                    ++used;
                    break;
                }
            }
        }
        close(fd);
    }
    bool Used(uint32_t b) const { return bitmap[b / 8] >> (b % 8) & 1; }

    // The file name carries the numeric flags value, so each compression has an image of its own.
    std::string Image(uint32_t flags) const {
        return (dir / ("part" + std::to_string(flags) + ".kwi")).string();
    }

    // Sums every file in the folder with that stem, whatever its extension, so an image made of
    // several files is counted whole.
    uint64_t ImageBytes(uint32_t flags) const {
        uint64_t total = 0;
        for (const auto& entry : fs::directory_iterator(dir)) {
            if (entry.path().stem() == "part" + std::to_string(flags)) {
                total += entry.file_size();
            }
        }
        return total;
    }

    // Stores the partition as one part, reading it a piece at a time.
    int32_t Store(uint32_t flags) const {
        int32_t error = 0;
        // Any earlier image with these flags is deleted first, so each store starts from nothing.
        PartStoreDelete(Image(flags).c_str(), nullptr);
        PART_STORE* store =
            PartStoreCreateNew(Image(flags).c_str(), nullptr, 0, 0, flags, nullptr, &error);
        if (store == nullptr) {
            return error;
        }
        // Data is written only when BeginPart succeeded. Commit and Release run either way, and an
        // earlier error is returned ahead of the commit's result.
        error = BeginPart(store, kSectorBytes, kSectorsPerBlock, blocks, used, bitmap);
        error = error != 0 ? error : WriteUsedBlocks(store);
        const int32_t committed = store->Commit();
        store->Release();
        return error != 0 ? error : committed;
    }

    int32_t WriteUsedBlocks(PART_STORE* store) const {
        std::vector<uint8_t> piece(size_t(kPieceBlocks) * kBlockBytes);
        const int fd = open(raw.c_str(), O_RDONLY);
        int32_t error = 0;
        // Reads 256 blocks at a time, so 1000 blocks are read as 256, 256, 256 and 232.
        for (uint32_t first = 0; first < blocks && error == 0; first += kPieceBlocks) {
            const uint32_t count = std::min(kPieceBlocks, blocks - first);
            (void)!pread(fd, piece.data(), size_t(count) * kBlockBytes, off_t(first) * kBlockBytes);
            for (uint32_t i = 0; i < count && error == 0; ++i) {
                // Only blocks marked used are written, in block order, matching the bitmap
                // BeginPart was given.
                if (Used(first + i)) {
                    error = store->Write(piece.data() + size_t(i) * kBlockBytes, kBlockBytes);
                }
            }
        }
        close(fd);
        return error;
    }
};

// Built on the first benchmark's call and destroyed at exit, when its destructor removes the
// folder.
Fixture& Shared() {
    static Fixture fixture;
    return fixture;
}

void StoreBench(benchmark::State& state) {
    Fixture& f = Shared();
    const auto flags = uint32_t(state.range(0));
    // Reset before the loop so peak_rss_MiB covers only this benchmark's iterations.
    ResetPeakRss();
    for (auto _ : state) {
        if (const int32_t error = f.Store(flags); error != 0) {
            state.SkipWithError(("store failed: " + std::to_string(error)).c_str());
        }
    }
    // Throughput counts the whole raw partition, even though only the used blocks are stored.
    state.SetBytesProcessed(int64_t(state.iterations() * f.rawBytes));
    // Image bytes over partition bytes, so 0.4 means the image is 40 percent of the partition's
    // size.
    state.counters["ratio"] = double(f.ImageBytes(flags)) / double(f.rawBytes);
    state.counters["peak_rss_MiB"] = PeakRssMiB();
}

// deflate of the whole raw partition, streamed a piece at a time.
void ZlibBench(benchmark::State& state) {
    Fixture& f = Shared();
    const int level = int(state.range(0));
    std::vector<uint8_t> in(size_t(kPieceBlocks) * kBlockBytes);
    // The output buffer holds a piece plus 1024 bytes; the drain loop below handles any output
    // beyond that.
    std::vector<uint8_t> out(in.size() + 1024);
    uint64_t produced = 0;
    ResetPeakRss();
    for (auto _ : state) {
        z_stream z{};
        deflateInit(&z, level);
        produced = 0;
        const int fd = open(f.raw.c_str(), O_RDONLY);
        // The raw file is fed in a piece at a time, with Z_FINISH on the last piece; a 2.5 MiB
        // partition gets Z_NO_FLUSH at 0 and 1 MiB and Z_FINISH at 2 MiB.
        for (uint64_t at = 0; at < f.rawBytes; at += in.size()) {
            const auto n = uint32_t(pread(fd, in.data(), in.size(), off_t(at)));
            z.next_in = in.data();
            z.avail_in = n;
            const int flush = at + n >= f.rawBytes ? Z_FINISH : Z_NO_FLUSH;
            // deflate is called again while it fills the whole output buffer, since a full buffer
            // may leave output pending. The buffer is reused, so only the byte count is kept.
            do {
                z.next_out = out.data();
                z.avail_out = uInt(out.size());
                deflate(&z, flush);
                produced += out.size() - z.avail_out;
            } while (z.avail_out == 0);
        }
        close(fd);
        deflateEnd(&z);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * f.rawBytes));
    state.counters["ratio"] = double(produced) / double(f.rawBytes);
    state.counters["peak_rss_MiB"] = PeakRssMiB();
}

// Stores the image when it is missing, so verify and read-back can run on their own; an image left
// by an earlier store benchmark is reused.
void EnsureImage(benchmark::State& state, uint32_t flags) {
    Fixture& f = Shared();
    if (!fs::exists(f.Image(flags)) && f.Store(flags) != 0) {
        state.SkipWithError("store failed");
    }
}

void VerifyBench(benchmark::State& state) {
    Fixture& f = Shared();
    const auto flags = uint32_t(state.range(0));
    EnsureImage(state, flags);
    ResetPeakRss();
    for (auto _ : state) {
        if (const int32_t error = PartStoreVerify(f.Image(flags).c_str(), nullptr); error != 0) {
            state.SkipWithError(("verify failed: " + std::to_string(error)).c_str());
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations() * f.rawBytes));
    state.counters["peak_rss_MiB"] = PeakRssMiB();
}

// Reading the part's data back: decompressing the image alone.
void ReadBackBench(benchmark::State& state) {
    Fixture& f = Shared();
    const auto flags = uint32_t(state.range(0));
    EnsureImage(state, flags);
    std::vector<uint8_t> buffer(size_t(kPieceBlocks) * kBlockBytes);
    ResetPeakRss();
    for (auto _ : state) {
        int32_t error = 0;
        PART_STORE* store = PartStoreOpenReadOnly(f.Image(flags).c_str(), nullptr, &error);
        uint64_t length = 0;
        uint32_t got = 0;
        if (store == nullptr || store->SelectPart(0) != 0 || store->OpenUdata(&length) != 0) {
            state.SkipWithError("open failed");
            break;
        }
        // The loop advances by each read's count; a read of 0 bytes before the end counts as a
        // failure and stops the loop.
        for (uint64_t done = 0; done < length; done += got) {
            if (store->Read(buffer.data(), uint32_t(buffer.size()), &got) != 0 || got == 0) {
                state.SkipWithError("read failed");
                break;
            }
        }
        store->Release();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * f.rawBytes));
    state.counters["peak_rss_MiB"] = PeakRssMiB();
}

} // namespace

// Store and deflate rows alternate at one iteration each, with the argument being the create flags
// or the zlib level. Verify and read-back take two iterations on the images the stores left.
BENCHMARK(StoreBench)
    ->Name("store/low")
    ->Arg(KW_CREATE_LOW_COMPRESSION)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(ZlibBench)->Name("zlib/level1")->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(StoreBench)
    ->Name("store/high")
    ->Arg(KW_CREATE_HIGH_COMPRESSION)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(ZlibBench)->Name("zlib/level6")->Arg(6)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(VerifyBench)
    ->Name("verify/low")
    ->Arg(KW_CREATE_LOW_COMPRESSION)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(ReadBackBench)
    ->Name("readback/low")
    ->Arg(KW_CREATE_LOW_COMPRESSION)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(VerifyBench)
    ->Name("verify/high")
    ->Arg(KW_CREATE_HIGH_COMPRESSION)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(ReadBackBench)
    ->Name("readback/high")
    ->Arg(KW_CREATE_HIGH_COMPRESSION)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
