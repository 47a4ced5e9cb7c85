// Image access: reading every file of a FAT32 partition out of an image
// (stored, low and high compression) through IMGACCESS, beside the image
// library's own sequential read of the partition's data and beside mcopy -s
// of the raw partition; and copying the partition between two images beside
// writing the same blocks into a new image at the same compression.
//
// KW_BENCH_MIB sets the partition's size (default 1024).
#include "bench/imgaccess/raw_images.h"
#include "engine/host/fs_modules.h"
#include "engine/imgaccess/imgaccess.h"
#include "engine/imgaccess/partition_copy.h"
#include "kwvaults.h"
#include "tests/support/mtools_fill.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

using kw::bench::kSectorBytes;
// A block is eight 512-byte sectors, or 4096 bytes. ReadRawVolume gets the same count, so
// usedBlocks times kBlockBytes is the byte size of the data the copy benchmarks report.
constexpr uint32_t kSectorsPerBlock = 8;
constexpr uint32_t kBlockBytes = kSectorBytes * kSectorsPerBlock;
constexpr uint32_t kPiece = 1u << 20;
// kFlags and kNames share an index, the benchmark argument 0 to 2 from DenseRange, and the images
// are pushed in the same order, so images[i] was made with kFlags[i]; index 0 passes no
// compression flag.
const uint32_t kFlags[] = {0, KW_CREATE_LOW_COMPRESSION, KW_CREATE_HIGH_COMPRESSION};
const char* const kNames[] = {"stored", "low", "high"};

// Files of text, records and noise, in a few folders.
void WriteFiles(const fs::path& dir, uint64_t total) {
    // The fixed seed gives the same files, sizes and noise on every run, so results stay
    // comparable.
    std::mt19937 rng(7);
    uint64_t written = 0;
    // The loop stops once the running total reaches `total`, so the last file can overshoot it by
    // up to about 3 MiB.
    for (int n = 0; written < total; ++n) {
        // Files go into seven folders in turn, dir0 to dir6, so file7 lands back in dir0.
        const fs::path folder = dir / ("dir" + std::to_string(n % 7));
        fs::create_directories(folder);
        const size_t size = 16 * 1024 + rng() % (3 * 1024 * 1024);
        std::string bytes(size, '\0');
        // The kind follows n % 3. Kind 0 is a repeating letter pattern. Kind 1 is 64-byte records
        // whose first 8 bytes hold the record number cut to a char, with zeros after them. Kind 2
        // is random bytes that hardly compress.
        for (size_t i = 0; i < size; ++i)
            bytes[i] = n % 3 == 0   ? char('a' + (i * 7 + i / 13) % 26)
                       : n % 3 == 1 ? char(i % 64 < 8 ? i / 64 : 0)
                                    : char(rng());
        std::ofstream(folder / ("file" + std::to_string(n) + ".bin"), std::ios::binary) << bytes;
        written += size;
    }
}

// The fixture: a raw FAT32 volume and the three images holding it.
struct Fixture {
    fs::path dir;
    fs::path raw;
    uint64_t fileBytes = 0;
    std::vector<std::string> images;
    uint32_t usedBlocks = 0;
};

const Fixture& GetFixture() {
    // Built by the static initializer on the first call and shared by every benchmark after it, so
    // the costly setup is paid once and outside any timing.
    static Fixture f = [] {
        Fixture x;
        enInstallFsModules(); // image access opens partitions through the rows
        const char* env = std::getenv("KW_BENCH_MIB");
        // An unset variable gives 1024; a value strtoull cannot parse gives 0.
        const uint64_t mib = env != nullptr ? std::strtoull(env, nullptr, 10) : 1024;
        x.dir = fs::temp_directory_path() / ("kwbench-img-" + std::to_string(getpid()));
        fs::create_directories(x.dir / "files");
        // The files fill three quarters of the volume: at 1024 MiB, that is 768 MiB of files.
        WriteFiles(x.dir / "files", mib * 1024 * 1024 * 3 / 4);
        // fileBytes is the size of the files alone, the figure the mcopy benchmark reports as its
        // bytes processed.
        for (const auto& e : fs::recursive_directory_iterator(x.dir / "files"))
            x.fileBytes += e.is_regular_file() ? e.file_size() : 0;
        x.raw = x.dir / "fat32.raw";
        // mkfs.fat takes the size in KiB, hence mib times 1024.
        const std::string cmd = "mkfs.fat -C -F 32 " + x.raw.string() + " " +
                                std::to_string(mib * 1024) + " >/dev/null";
        if (std::system(cmd.c_str()) != 0 ||
            !kwtest::MtoolsFill(x.raw, x.dir / "files", kwtest::EntriesByName(x.dir / "files")))
            std::abort();
        fs::remove_all(x.dir / "files");
        const kw::bench::RawVolume volume = kw::bench::ReadRawVolume(x.raw, kSectorsPerBlock);
        x.usedBlocks = volume.used;
        for (size_t i = 0; i < 3; ++i) {
            x.images.push_back((x.dir / (std::string(kNames[i]) + ".kwi")).string());
            if (kw::bench::StoreRaw(volume, x.images.back(), kFlags[i], 15, 0x0C) != 0)
                std::abort();
        }
        return x;
    }();
    return f;
}

// Its destructor runs at program exit and removes the fixture folder by rebuilding its name from
// the process id. It never calls GetFixture, so it builds nothing when no benchmark ran; the error
// code keeps a failed removal from throwing.
struct Cleanup {
    ~Cleanup() {
        std::error_code ec;
        fs::remove_all(fs::temp_directory_path() / ("kwbench-img-" + std::to_string(getpid())), ec);
    }
} gCleanup;

// Each iteration opens the image afresh, walks every folder under the partition and reads each
// file whole, so opening and listing are timed along with the reads.
void BM_ReadAllFilesThroughImageAccess(benchmark::State& state) {
    const Fixture& f = GetFixture();
    std::vector<uint8_t> buffer(kPiece);
    uint64_t bytes = 0;
    for (auto _ : state) {
        uint32_t code = 0;
        IMGACCESS* image =
            CreateImageAccess(f.images[state.range(0)].c_str(), nullptr, nullptr, &code);
        if (image == nullptr)
            std::abort();
        bytes += kw::bench::ReadTree(image, "\\Partition0", buffer);
        // bytes sums all iterations so far, so it is 0 only when no walk has read anything yet.
        if (bytes == 0)
            std::abort(); // nothing listed: the partition could not be read
        image->Release();
    }
    state.SetBytesProcessed(int64_t(bytes));
    state.SetLabel(kNames[state.range(0)]);
}

// Reads the first part's data stream straight through the image library, with no file system
// involved, as the baseline for the image-access walk.
void BM_LibrarySequentialRead(benchmark::State& state) {
    const Fixture& f = GetFixture();
    std::vector<uint8_t> buffer(kPiece);
    uint64_t bytes = 0;
    for (auto _ : state) {
        int32_t error = 0;
        PART_STORE* store =
            PartStoreOpenReadOnly(f.images[state.range(0)].c_str(), nullptr, &error);
        uint64_t length = 0;
        if (store == nullptr || store->SelectPart(0) != 0 || store->OpenUdata(&length) != 0)
            std::abort();
        for (uint64_t left = length; left > 0;) {
            uint32_t got = 0;
            // The last piece is the remainder, so a 2.5 MiB stream is read as 1, 1 and 0.5 MiB; a
            // short read aborts.
            const uint32_t n = uint32_t(std::min<uint64_t>(left, buffer.size()));
            if (store->Read(buffer.data(), n, &got) != 0 || got != n)
                std::abort();
            left -= n;
        }
        bytes += length;
        store->Release();
    }
    state.SetBytesProcessed(int64_t(bytes));
    state.SetLabel(kNames[state.range(0)]);
}

// Copies every file out of the raw volume with mtools, the same content read without any image;
// the output folder is emptied first so each run writes every file anew.
void BM_McopyOfRawPartition(benchmark::State& state) {
    const Fixture& f = GetFixture();
    const fs::path out = f.dir / "mcopy-out";
    for (auto _ : state) {
        fs::remove_all(out);
        fs::create_directories(out);
        const std::string cmd = "mcopy -s -n -i " + f.raw.string() + " ::/ " + out.string();
        if (std::system(cmd.c_str()) != 0)
            std::abort();
    }
    fs::remove_all(out);
    state.SetBytesProcessed(int64_t(state.iterations() * f.fileBytes));
}

// Every run reads the stored image and writes a new one at the compression chosen by the argument,
// so only the target's compression differs between runs.
void BM_CopyPartitionBetweenImages(benchmark::State& state) {
    const Fixture& f = GetFixture();
    const std::string target = (f.dir / "copy.kwi").string();
    for (auto _ : state) {
        int32_t error = 0;
        PART_STORE* from = PartStoreOpenReadOnly(f.images[0].c_str(), nullptr, &error);
        PART_STORE* to = PartStoreCreateNew(target.c_str(), nullptr, 0, 0, kFlags[state.range(0)],
                                            nullptr, &error);
        // The copy lands in the image only after Commit. The target is deleted in each iteration,
        // so the next one creates it anew.
        if (from == nullptr || to == nullptr || CopyPartition(to, from, 1, 0) != 0 ||
            to->Commit() != 0)
            std::abort();
        to->Release();
        from->Release();
        fs::remove(target);
    }
    // Reported as the bytes of the used blocks, the data the copy moves.
    state.SetBytesProcessed(int64_t(state.iterations() * uint64_t(f.usedBlocks) * kBlockBytes));
    state.SetLabel(kNames[state.range(0)]);
}

// The peer of the copy: as many blocks written into a new image at the same
// compression, from memory (the partition's first 64 MiB of data, cycled).
void BM_DestinationWrite(benchmark::State& state) {
    const Fixture& f = GetFixture();
    const std::string target = (f.dir / "write.kwi").string();
    const uint64_t total = uint64_t(f.usedBlocks) * kBlockBytes;
    std::vector<uint8_t> sample(std::min<uint64_t>(total, 64u << 20));
    int32_t error = 0;
    PART_STORE* from = PartStoreOpenReadOnly(f.images[0].c_str(), nullptr, &error);
    uint32_t got = 0;
    if (from == nullptr || from->SelectPart(0) != 0 || from->OpenUdata(nullptr) != 0 ||
        from->Read(sample.data(), uint32_t(sample.size()), &got) != 0 || got != sample.size())
        std::abort();
    from->Release();
    // Every bit is set for usedBlocks blocks; for 10 blocks that is 2 bytes, 0xFF and 0x03.
    std::vector<uint8_t> bitmap((f.usedBlocks + 7) / 8, 0);
    for (uint32_t b = 0; b < f.usedBlocks; ++b)
        bitmap[b / 8] |= uint8_t(1u << (b % 8));
    for (auto _ : state) {
        PART_STORE* to = PartStoreCreateNew(target.c_str(), nullptr, 0, 0, kFlags[state.range(0)],
                                            nullptr, &error);
        // The steps follow StoreRaw's order: add the part, set its geometry, write the block
        // bitmap and then the data, close the part and commit.
        uint32_t index = 0;
        if (to == nullptr || to->AddPart(&index) != 0)
            std::abort();
        to->SetBytesPerSector(kSectorBytes);
        to->SetSectorsPerBlock(kSectorsPerBlock);
        to->SetTotalSectors(f.usedBlocks * kSectorsPerBlock);
        to->SetBlockCount(f.usedBlocks);
        to->SetUsedBlockCount(f.usedBlocks);
        to->CreateUbmap(); // every block stored: a part the writer keeps
        to->Write(bitmap.data(), uint32_t(bitmap.size()));
        to->CreateUdata();
        for (uint64_t at = 0; at < total;) {
            const uint64_t in = at % sample.size();
            // A write never runs past the end of the sample. With a 64 MiB sample and `at` at 63.5
            // MiB, n is 0.5 MiB and the next write starts again at the sample's start.
            const uint32_t n =
                uint32_t(std::min<uint64_t>({kPiece, total - at, sample.size() - in}));
            to->Write(sample.data() + in, n);
            at += n;
        }
        to->ClosePart();
        to->Commit();
        to->Release();
        fs::remove(target);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * total));
    state.SetLabel(kNames[state.range(0)]);
}

} // namespace

// The argument 0 to 2 picks both the image and its label: stored, low or high.
BENCHMARK(BM_ReadAllFilesThroughImageAccess)
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_LibrarySequentialRead)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_McopyOfRawPartition)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CopyPartitionBetweenImages)
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_DestinationWrite)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
