// Browsing a FAT or NTFS volume out of an image as the editor and kwfs do:
// listing every folder and reading every file, through the engine's file
// systems, in tree order and across folders (file k of every folder in turn).
// Side by side in one run, for a FAT16 volume of 64 MiB holding 3,039 small
// files and a FAT32 volume of 300 MiB holding 3,165 entries (mkfs.fat and
// mcopy), an NTFS volume of 200 MiB holding 400 files (mkntfs and ntfscp) and
// the NTFS tree fixture of the NTFS tests (24 MiB, nested folders, a folder
// of 5,000 files; made through ntfs-3g):
//   raw      the raw volume file, read through the disk library (the peer)
//   low      an image of low compression, through image access
//   high     an image of high compression, through image access
//   older    (FAT only) an image of the older format stored with its own
//            method (code 203), through image access and its piece cache
// Each iteration opens the source afresh. The image rows also give, per walk,
// the reads the partition access handed to the image, the MiB they asked for,
// and the MiB its sector cache and its pieces read on served instead; the
// MiB of chunk data decoded in all and on the reader's own thread (the rest
// was decoded ahead by the image's workers), and the MiB copied into the
// image's cache of decoded chunks; the hints sent and the MiB that finding
// the files to hint read from the image; the engine releases that asked the
// kernel whether their pointer could be read and written (probes).
//
// KW_BENCH_BROWSE_SCALE divides the volumes and their files (default 1);
// KW_BENCH_KEEP=1 keeps the volumes and images in the temporary folder (for
// kwfs ls --hash from outside, to see the memory a whole walk takes);
// KW_BENCH_FOLDER=DIR makes them in DIR, or takes those a run made there
// before, and keeps them (for profiling the walks alone).
#include "bench/imgaccess/raw_images.h"
#include "engine/core/codepage.h"
#include "engine/core/kwmemory.h"
#include "engine/fs/file_base.h"
#include "engine/fs/filesystem.h"
#include "engine/host/fs_modules.h"
#include "engine/imgaccess/image_access.h"
#include "engine/imgaccess/imgaccess.h"
#include "imagestore/codec/chunk_codec.h"
#include "imagestore/container/chunk_cache.h"
#include "kwvaults.h"
#include "tests/imagestore/legacy/legacy_writer.h"
#include "tests/support/mtools_fill.h"
#include "tests/tools/kwfs/kwfs_source.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using kw::bench::RawVolume;

constexpr uint32_t kSectorsPerBlock = 8;
constexpr uint32_t kPiece = 1u << 20;

struct VolumeShape {
    const char* name;
    int fatBits; // 0: NTFS
    uint32_t mib;
    uint32_t files;
    uint32_t folders;
    uint64_t fileBytes; // all files together
};
const VolumeShape kShapes[] = {
    {"FAT16 64 MiB", 16, 64, 3039, 24, 36u << 20},
    {"FAT32 300 MiB", 32, 300, 3100, 65, 220u << 20},
    {"NTFS 200 MiB", 0, 200, 400, 1, 120u << 20},
    {"NTFS tree 24 MiB", 0, 24, 0, 0, 0}, // the committed fixture
};
constexpr int kShapeCount = 4;
const char* const kSources[] = {"raw", "low", "high", "older"};

uint32_t Scale() {
    const char* env = std::getenv("KW_BENCH_BROWSE_SCALE");
    const long s = env != nullptr ? std::strtol(env, nullptr, 10) : 1;
    return s > 0 ? uint32_t(s) : 1;
}

const char* ChosenFolder() {
    const char* env = std::getenv("KW_BENCH_FOLDER");
    return env != nullptr && *env != '\0' ? env : nullptr;
}

const fs::path& Folder() {
    static const fs::path folder = [] {
        fs::path f = ChosenFolder() != nullptr ? fs::path(ChosenFolder())
                                               : fs::temp_directory_path() /
                                                     ("kwbench-browse-" + std::to_string(getpid()));
        fs::create_directories(f);
        return f;
    }();
    return folder;
}

// Files of text, records and noise, of sizes around the mean, in folders.
// No byte is 0: a file's block must never look unused to the store.
void WriteFiles(const fs::path& dir, const VolumeShape& shape, uint32_t scale) {
    std::mt19937 rng(shape.fatBits);
    const uint32_t files = shape.files / scale;
    const uint64_t mean = shape.fileBytes / scale / files;
    for (uint32_t n = 0; n < files; ++n) {
        const fs::path folder = dir / ("dir" + std::to_string(n % shape.folders));
        fs::create_directories(folder);
        const size_t size = size_t(rng() % (2 * mean)) + 1;
        std::string bytes(size, '\0');
        for (size_t i = 0; i < size; ++i) {
            bytes[i] = n % 3 == 0   ? char('a' + (i * 7 + i / 13) % 26)
                       : n % 3 == 1 ? char(i % 64 < 8 ? i / 64 : ' ')
                                    : char(rng());
            bytes[i] = bytes[i] == 0 ? 1 : bytes[i];
        }
        std::ofstream(folder / ("file" + std::to_string(n) + ".txt"), std::ios::binary) << bytes;
    }
}

// The used blocks of the volume as an older-format partition.
kw::legacy::testing::LegacyPartition OlderPartition(const RawVolume& v, int fatBits) {
    kw::legacy::testing::LegacyPartition p;
    p.code = 203;
    p.sectorsPerBlock = v.sectorsPerBlock;
    p.blockCount = v.blocks;
    p.usedBlocks = v.used;
    p.totalSectors = uint32_t(v.bytes.size() / kw::bench::kSectorBytes);
    p.bitmap = v.bitmap;
    p.fileSystemKind = 1;
    p.partitionType = fatBits == 32 ? 0x0C : 0x06;
    p.data.reserve(size_t(v.used) * v.BlockBytes());
    for (uint32_t b = 0; b < v.blocks; ++b) {
        if (v.Used(b)) {
            const char* from = v.bytes.data() + size_t(b) * v.BlockBytes();
            p.data.insert(p.data.end(), from, from + v.BlockBytes());
        }
    }
    return p;
}

// The raw volume and its three images, made once per shape.
struct Fixture {
    std::string raw;
    std::string images[4]; // [0] unused
};

// The command that makes the raw volume `raw` and fills it from `files`.
std::string MakeVolume(const VolumeShape& shape, const fs::path& files, const std::string& raw,
                       uint32_t scale) {
    const std::string size = std::to_string(shape.mib * 1024 / scale);
    if (shape.fatBits != 0) // filled after, in name order (MakeFilled)
        return "mkfs.fat -C -F " + std::to_string(shape.fatBits) + " " + raw + " " + size +
               " >/dev/null";
    if (shape.files == 0)
        return "zcat " KW_SOURCE_DIR "/tests/engine/ntfs/fixtures/tree.img.gz > " + raw;
    std::string cmd = "truncate -s " + size + "K " + raw + " && mkntfs -F -Q -q -c 4096 " + raw;
    for (const std::string& e : kwtest::EntriesByName(files)) // in name order
        if (e.back() != '/')
            cmd += " && ntfscp -q " + raw + " " + (files / e).string() + " " +
                   fs::path(e).filename().string();
    return "(" + cmd + ") >/dev/null 2>&1";
}

const Fixture& GetFixture(int shapeIndex) {
    static Fixture made[kShapeCount];
    Fixture& x = made[shapeIndex];
    if (!x.raw.empty())
        return x;
    enInstallFsModules();             // image access opens partitions through the rows
    cpLoadBuiltinTables(CPKIND_UTF8); // names as kwfs gives them
    const VolumeShape& shape = kShapes[shapeIndex];
    const uint32_t scale = Scale();
    const fs::path dir = Folder() / ("shape" + std::to_string(shapeIndex));
    x.raw = (dir / "volume.raw").string();
    if (ChosenFolder() != nullptr && fs::exists(dir / "done")) { // made by an earlier run
        for (int i = 1; i <= (shape.fatBits != 0 ? 3 : 2); ++i)
            x.images[i] = (dir / (std::string(kSources[i]) + ".kwi")).string();
        return x;
    }
    fs::create_directories(dir / "files");
    if (shape.files != 0)
        WriteFiles(dir / "files", shape, scale);
    const std::string cmd = MakeVolume(shape, dir / "files", x.raw, scale);
    if (std::system(cmd.c_str()) != 0 ||
        (shape.fatBits != 0 &&
         !kwtest::MtoolsFill(x.raw, dir / "files", kwtest::EntriesByName(dir / "files"))))
        std::abort();
    fs::remove_all(dir / "files");
    const RawVolume volume = kw::bench::ReadRawVolume(x.raw, kSectorsPerBlock);
    const uint32_t fsKind = shape.fatBits == 32 ? 15 : shape.fatBits == 0 ? 4 : 1;
    const uint32_t type = shape.fatBits == 32 ? 0x0C : shape.fatBits == 0 ? 0x07 : 0x06;
    const uint32_t flags[] = {0, KW_CREATE_LOW_COMPRESSION, KW_CREATE_HIGH_COMPRESSION};
    for (int i = 1; i <= 2; ++i) {
        x.images[i] = (dir / (std::string(kSources[i]) + ".kwi")).string();
        if (kw::bench::StoreRaw(volume, x.images[i], flags[i], fsKind, type) != 0)
            std::abort();
    }
    if (shape.fatBits != 0) { // the older format's reader is for FAT here
        x.images[3] = (dir / "older.kwi").string();
        kw::legacy::testing::writeLegacyImage(x.images[3], kw::legacy::testing::LegacyImage{},
                                              {OlderPartition(volume, shape.fatBits)});
    }
    std::ofstream(dir / "done") << "made\n";
    return x;
}

// The raw side: the engine's FAT file system over the volume file.
void ListRawFiles(FILESYSTEM* fs, const std::string& path, std::vector<std::string>& files) {
    DIRLIST list;
    list.SetWantTimes(true);
    if (fs->ListDirectory(&list, path.empty() ? "\\" : path.c_str(), LIST_LONG_NAMES) != KW_OK)
        std::abort();
    for (uint32_t i = 0; i < list.GetCount(); ++i) {
        const DIRLIST_ENTRY* e = list.Entry(i);
        if (std::strcmp(e->name, ".") == 0 || std::strcmp(e->name, "..") == 0)
            continue;
        const std::string child = path + "\\" + e->name;
        if (e->attributes & DIR_ATTR_DIRECTORY)
            ListRawFiles(fs, child, files);
        else
            files.push_back(child);
    }
}

uint64_t ReadRawFile(FILESYSTEM* fs, const std::string& path, std::vector<uint8_t>& buffer) {
    FILE_BASE* file = nullptr;
    if (kwFileOpen(&file, path.c_str(), FILE_MODE_READ | FILE_MODE_BINARY, fs->GetPI(), nullptr,
                   0) != KW_OK)
        std::abort();
    uint64_t total = 0;
    for (;;) {
        uint32_t done = 0;
        const kwRet rc = kwFileRead(file, buffer.data(), uint32_t(buffer.size()), &done);
        if (rc != KW_OK && rc != ERR_FILE_SHORT_READ)
            std::abort();
        total += done;
        if (done == 0 || rc == ERR_FILE_SHORT_READ)
            break;
    }
    kwFileClose(file, 0, nullptr);
    return total;
}

// Tree order: folder by folder. Across folders: the first file of every
// folder, then the second of every folder, and so on, as a selection of
// files restored by name or type reads them.
// The sparse file of the NTFS tree is left out on both sides: the engine's
// NTFS reads no sparse file (722, from the raw volume and images alike).
std::vector<std::string> InOrder(std::vector<std::string> files, bool acrossFolders) {
    std::erase_if(files, [](const std::string& f) { return f.ends_with("\\sparse.bin"); });
    if (!acrossFolders)
        return files;
    std::map<std::string, std::vector<std::string>> byFolder;
    for (std::string& f : files)
        byFolder[f.substr(0, f.rfind('\\'))].push_back(std::move(f));
    std::vector<std::string> out;
    for (size_t k = 0; out.size() < files.size(); ++k)
        for (const auto& [folder, names] : byFolder)
            if (k < names.size())
                out.push_back(names[k]);
    return out;
}

uint64_t BrowseRaw(const Fixture& f, bool acrossFolders, std::vector<uint8_t>& buffer) {
    KwfsSource source;
    FILESYSTEM* fs = nullptr;
    if (source.Open("part:" + f.raw) != KW_OK ||
        OpenFileSystem(source.Partition(), &fs, FS_OPEN_SHARED, 0) != KW_OK || fs->Init() != KW_OK)
        std::abort();
    std::vector<std::string> files;
    ListRawFiles(fs, "", files);
    uint64_t bytes = 0;
    for (const std::string& file : InOrder(std::move(files), acrossFolders))
        bytes += ReadRawFile(fs, file, buffer);
    CloseFileSystem(&fs);
    return bytes;
}

// What the partition access of a walk asked of the image, summed over the
// walks of a row.
struct Work {
    uint64_t walks = 0;
    kw::imgaccess::READ_COUNTS counts;
    uint64_t decoded = 0;     // chunk bytes decoded
    uint64_t decodedHere = 0; // of them, on the reader's thread
    uint64_t copied = 0;      // bytes copied into the cache of decoded chunks
    uint64_t probes = 0;      // engine releases that asked the kernel about the pointer
};

uint64_t BrowseImage(const std::string& image, bool acrossFolders, std::vector<uint8_t>& buffer,
                     Work* work) {
    uint32_t code = 0;
    const ChunkDecodeCounts all = GetChunkDecodeCounts(), here = GetThreadChunkDecodeCounts();
    const uint64_t copied = kwv::GetKeptChunkCopyBytes();
    const uint64_t probes = kwPointerProbesMade();
    IMGACCESS* access = CreateImageAccess(image.c_str(), nullptr, nullptr, &code);
    if (access == nullptr)
        std::abort();
    std::vector<std::string> files;
    kw::bench::ListFiles(access, "\\Partition0", files);
    uint64_t bytes = 0;
    for (const std::string& file : InOrder(std::move(files), acrossFolders))
        bytes += kw::bench::ReadFile(access, file, buffer);
    if (const auto* part = static_cast<kw::imgaccess::IMAGE_ACCESS*>(access)->Access(0)) {
        const kw::imgaccess::READ_COUNTS& c = part->Counts();
        ++work->walks;
        work->counts.storeReads += c.storeReads;
        work->counts.storeSectors += c.storeSectors;
        work->counts.cachedSectors += c.cachedSectors;
        work->counts.readOnSectors += c.readOnSectors;
        work->counts.hints += c.hints;
        work->counts.hintStoreSectors += c.hintStoreSectors;
    }
    access->Release(); // its workers are done with the image
    work->decoded += GetChunkDecodeCounts().bytes - all.bytes;
    work->decodedHere += GetThreadChunkDecodeCounts().bytes - here.bytes;
    work->copied += kwv::GetKeptChunkCopyBytes() - copied;
    work->probes += kwPointerProbesMade() - probes;
    return bytes;
}

void BM_ListAndReadEveryFile(benchmark::State& state) {
    const int shape = int(state.range(0));
    const bool across = state.range(1) != 0;
    const int source = int(state.range(2));
    const Fixture& f = GetFixture(shape);
    std::vector<uint8_t> buffer(kPiece);
    uint64_t bytes = 0;
    Work work;
    for (auto _ : state)
        bytes += source == 0 ? BrowseRaw(f, across, buffer)
                             : BrowseImage(f.images[source], across, buffer, &work);
    if (bytes == 0)
        state.SkipWithError("nothing read");
    if (work.walks != 0) { // per walk: reads handed to the image, MiB asked, MiB served here
        const double walks = double(work.walks), mib = 2048.0 * walks;
        state.counters["reads"] = double(work.counts.storeReads) / walks;
        state.counters["asked_MiB"] = double(work.counts.storeSectors) / mib;
        state.counters["cached_MiB"] = double(work.counts.cachedSectors) / mib;
        state.counters["read_on_MiB"] = double(work.counts.readOnSectors) / mib;
        state.counters["decoded_MiB"] = double(work.decoded) / (1048576.0 * walks);
        state.counters["reader_MiB"] = double(work.decodedHere) / (1048576.0 * walks);
        state.counters["copied_MiB"] = double(work.copied) / (1048576.0 * walks);
        state.counters["probes"] = double(work.probes) / walks;
        state.counters["hints"] = double(work.counts.hints) / walks;
        state.counters["hint_read_MiB"] = double(work.counts.hintStoreSectors) / mib;
    }
    state.SetBytesProcessed(int64_t(bytes));
    state.SetLabel(std::string(kShapes[shape].name) + (across ? ", across folders, " : ", ") +
                   kSources[source]);
}
// Each volume and order: the four sources one after the other.
BENCHMARK(BM_ListAndReadEveryFile)
    ->Apply([](benchmark::internal::Benchmark* b) {
        for (int shape = 0; shape < kShapeCount; ++shape)
            for (int across = 0; across < 2; ++across)
                for (int source = 0; source < (kShapes[shape].fatBits != 0 ? 4 : 3); ++source)
                    b->Args({shape, across, source});
    })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    const char* keep = std::getenv("KW_BENCH_KEEP");
    const bool kept = (keep != nullptr && *keep == '1') || ChosenFolder() != nullptr;
    return kw::bench::RunThenRemove(argc, argv, kept ? "" : Folder().string());
}
