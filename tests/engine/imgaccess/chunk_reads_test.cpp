// How often the image library reads a chunk while files are restored out of
// a compressed image: every chunk read from a volume file is counted by a
// wrapper around the library's volume files. The FAT layer reads its table,
// its folders and the files in turns; each chunk must be read and decoded
// about once, not once per turn, whatever the order of the files.
//
// This program links the image library statically (its entry points and all),
// so that the wrapper sees the files the image access opens.
#include "imagestore/codec/chunk_codec.h"
#include "imagestore/container/read_ahead.h"
#include "kwvaults.h"
#include "tests/engine/imgaccess/imgaccess_fixture.h"
#include "tests/imagestore/container/counting_volume.h"
#include "tests/support/mtools_fill.h"
#include "tests/support/sanitizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>

using namespace kw::imgaccess;
using namespace kw::imgaccess::test;

namespace {

constexpr uint32_t kChunkBytes = 0x20000; // stored chunk size without error correction

using Files = std::vector<std::pair<std::string, std::vector<uint8_t>>>; // "D0/F0.TXT" -> bytes

// A FAT16 volume of `kib` KiB made by mkfs.fat and filled by mcopy with the
// files folder by folder, as a copy of a tree lays them: the folders in the
// order their first files come, each folder's files in their order; the
// path of the raw volume.
std::string FatVolumeOf(const TempFolder& folder, const std::string& name, const Files& files,
                        uint32_t kib) {
    const std::string tree = folder.File(name + ".tree");
    std::vector<std::string> folders;
    std::map<std::string, std::vector<std::string>> inFolder;
    for (const auto& [path, bytes] : files) {
        const std::string sub = path.substr(0, path.rfind('/'));
        std::filesystem::create_directories(tree + "/" + sub);
        kwv::test::PutFileBytes(tree + "/" + path, bytes);
        if (inFolder[sub].empty())
            folders.push_back(sub);
        inFolder[sub].push_back(path);
    }
    std::vector<std::string> entries;
    for (const std::string& sub : folders)
        entries.insert(entries.end(), inFolder[sub].begin(), inFolder[sub].end());
    const std::string raw = folder.File(name + ".raw");
    EXPECT_EQ(kw::partstore::test::Run("mkfs.fat -C -F 16 " + raw + " " + std::to_string(kib) +
                                       " >/dev/null"),
              0);
    EXPECT_TRUE(kwtest::MtoolsFill(raw, tree, entries));
    return raw;
}

// The reader waits for the workers to open the chunks queued for them, for
// the life of this object, where it would open one no worker started.
struct ReaderWaitsForWorkers {
    ReaderWaitsForWorkers() { kwv::SetReaderOpensQueuedChunks(false); }
    ~ReaderWaitsForWorkers() { kwv::SetReaderOpensQueuedChunks(true); }
};

// The files of folders D0 ... D<folders - 1> as the image lists them (where
// mcopy put them).
std::vector<std::vector<std::string>> ListedFolders(IMGACCESS* image, uint32_t folders) {
    std::vector<std::vector<std::string>> listed(folders);
    for (uint32_t f = 0; f < folders; ++f) {
        const std::string sub = "D" + std::to_string(f);
        char name[260];
        IMGACCESS_ITERATOR* it = image->FindFirst(("\\Partition0\\" + sub).c_str(), name,
                                                  sizeof name, nullptr, nullptr, nullptr);
        for (bool more = it != nullptr; more;
             more = it->Next(name, sizeof name, nullptr, nullptr, nullptr)) {
            if (name[0] != '.')
                listed[f].push_back(sub + "/" + name);
        }
        if (it != nullptr)
            it->Release();
    }
    return listed;
}

// Reads file k of every folder, then file k + 1 of every folder, and so on,
// checking each against `files`; the number of files read.
size_t ReadRoundTheFolders(IMGACCESS* image, const std::vector<std::vector<std::string>>& listed,
                           const Files& files) {
    std::map<std::string, const std::vector<uint8_t>*> byName;
    for (const auto& [name, bytes] : files)
        byName[name] = &bytes;
    size_t read = 0;
    for (size_t k = 0; read < files.size(); ++k) {
        size_t round = 0;
        for (const std::vector<std::string>& names : listed) {
            if (k >= names.size())
                continue;
            ++round;
            EXPECT_EQ(byName.count(names[k]), 1u) << names[k];
            if (byName.count(names[k]) == 0)
                return read;
            std::string inside = "\\Partition0\\" + names[k];
            std::replace(inside.begin(), inside.end(), '/', '\\');
            EXPECT_EQ(ReadWhole(image, inside), *byName[names[k]]) << names[k];
            ++read;
        }
        if (round == 0)
            break;
    }
    return read;
}

} // namespace

// 120 small files in four folders of a FAT16 volume, in an image of low and
// of high compression: each read back whole, in an order that goes from
// folder to folder, reads each chunk of the set about once.
TEST(ChunkReads, SmallFilesReadEachChunkAboutOnce) {
    TempFolder folder;
    Files files;
    for (int n = 0; n < 120; ++n) {
        std::vector<uint8_t> bytes = kwv::test::MixedBytes(700 + 97 * size_t(n), uint32_t(n + 1));
        for (uint8_t& b : bytes)
            b = b == 0 ? 1 : b; // no block of a file may look unused
        files.emplace_back("D" + std::to_string(n % 4) + "/F" + std::to_string(n) + ".TXT",
                           std::move(bytes));
    }
    const Partition part = FatPartitionOf(FatVolumeOf(folder, "small", files, 16384), 16, false);
    for (uint32_t flags : {KW_CREATE_LOW_COMPRESSION, KW_CREATE_HIGH_COMPRESSION}) {
        SCOPED_TRACE(flags);
        const std::string path = folder.File("small" + std::to_string(flags) + ".kwi");
        ASSERT_EQ(WriteImage(path, {&part}, ImageOptions().Flags(flags)), 0);
        const uint64_t setChunks = std::filesystem::file_size(path) / kChunkBytes;
        kwv::test::ChunkReadCounter count;
        uint32_t code = 0;
        IMGACCESS* image = CreateImageAccess(path.c_str(), nullptr, nullptr, &code);
        ASSERT_NE(image, nullptr) << code;
        // Folder by folder in turn: D0, D1, D2, D3, D0, ...
        for (const auto& [name, bytes] : files) {
            std::string inside = "\\Partition0\\" + name;
            std::replace(inside.begin(), inside.end(), '/', '\\');
            EXPECT_EQ(ReadWhole(image, inside), bytes) << name;
        }
        image->Release();
        EXPECT_LE(count.chunks.size(), setChunks);
        EXPECT_LE(count.reads, 2 * count.chunks.size())
            << count.reads << " chunk reads of " << count.chunks.size() << " chunks";
    }
}

// Eight folders of a FAT16 volume, each holding two files of noise, so that
// mcopy puts each folder's clusters between file data, in a chunk of its
// own. A browser lists the root, then each folder: the folders' chunks are
// decoded by the image's workers, hinted when the root is listed, not by the
// reader as it lists them (it used to decode 1.3 of 2.1 MB itself); and
// reading every file after reads no chunk twice (it used to read each of the
// ten twice, and decode 5.5 MB in all where 3 MB now do).
TEST(ChunkReads, ListingATreeLeavesTheFoldersChunksToTheWorkers) {
    const ReaderWaitsForWorkers waits;
    TempFolder folder;
    Files files;
    for (int n = 0; n < 16; ++n) {
        std::vector<uint8_t> bytes = kwv::test::MixedBytes(180000 + 1000 * size_t(n), uint32_t(n));
        for (uint8_t& b : bytes)
            b = b == 0 ? 1 : b; // no block of a file may look unused
        files.emplace_back("D" + std::to_string(n / 2) + "/F" + std::to_string(n) + ".BIN",
                           std::move(bytes));
    }
    const Partition part = FatPartitionOf(FatVolumeOf(folder, "tree", files, 16384), 16, false);
    const std::string path = folder.File("tree.kwi");
    ASSERT_EQ(WriteImage(path, {&part}, ImageOptions().Flags(KW_CREATE_HIGH_COMPRESSION)), 0);
    kwv::test::ChunkReadCounter count;
    uint32_t code = 0;
    IMGACCESS* image = CreateImageAccess(path.c_str(), nullptr, nullptr, &code);
    ASSERT_NE(image, nullptr) << code;
    const ChunkDecodeCounts all = GetChunkDecodeCounts(), here = GetThreadChunkDecodeCounts();
    std::vector<std::string> folders, listed;
    char name[260];
    uint32_t attributes = 0;
    IMGACCESS_ITERATOR* root =
        image->FindFirst("\\Partition0", name, sizeof name, &attributes, nullptr, nullptr);
    for (bool more = root != nullptr; more;
         more = root->Next(name, sizeof name, &attributes, nullptr, nullptr)) {
        if (name[0] != '.' && (attributes & IMGACCESS_ATTR_DIRECTORY) != 0)
            folders.push_back(name);
    }
    if (root != nullptr)
        root->Release();
    ASSERT_EQ(folders.size(), 8u);
    for (const std::string& sub : folders) {
        IMGACCESS_ITERATOR* it = image->FindFirst(("\\Partition0\\" + sub).c_str(), name,
                                                  sizeof name, nullptr, nullptr, nullptr);
        for (bool more = it != nullptr; more;
             more = it->Next(name, sizeof name, nullptr, nullptr, nullptr)) {
            if (name[0] != '.')
                listed.push_back(sub + "/" + name);
        }
        if (it != nullptr)
            it->Release();
    }
    const uint64_t decoded = GetChunkDecodeCounts().bytes - all.bytes;
    const uint64_t decodedHere = GetThreadChunkDecodeCounts().bytes - here.bytes;
    ASSERT_EQ(listed.size(), files.size());
    // The root's own chunk (with the boot sector and the table) at most.
    EXPECT_LE(decodedHere * 4, decoded)
        << decodedHere << " of " << decoded << " bytes decoded here";
    for (const auto& [file, bytes] : files) {
        std::string inside = "\\Partition0\\" + file;
        std::replace(inside.begin(), inside.end(), '/', '\\');
        EXPECT_EQ(ReadWhole(image, inside), bytes) << file;
    }
    image->Release();
    EXPECT_EQ(count.reads, count.chunks.size())
        << count.reads << " chunk reads of " << count.chunks.size() << " chunks";
}

// An NTFS volume made by mkntfs and filled by ntfscp, every block of it
// stored (its free space decodes to chunks of megabytes of zeros), in an
// image of high compression: reading every file reads the master file
// table, the root's index and the file's data in turns, and reads each
// chunk of the set at most twice.
TEST(ChunkReads, NtfsWithEveryBlockStoredReadsEachChunkAtMostTwice) {
    TempFolder folder;
    const std::string raw = folder.File("ntfs.raw");
    std::string script = "truncate -s 48M " + raw + " && mkntfs -F -Q -q -c 4096 " + raw;
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
    for (int n = 0; n < 60; ++n) {
        const std::string name = "file" + std::to_string(n) + ".bin";
        std::vector<uint8_t> bytes =
            kwv::test::MixedBytes(3000 + 7919 * size_t(n % 13) * (n % 3 + 1), uint32_t(n + 7));
        kwv::test::PutFileBytes(folder.File(name), bytes);
        script += " && ntfscp -q " + raw + " " + folder.File(name) + " " + name;
        files.emplace_back(name, std::move(bytes));
    }
    ASSERT_EQ(kw::partstore::test::Run("(" + script + ") >/dev/null 2>&1"), 0);
    Partition part = FatPartitionOf(raw, 32, true);
    part.fsKind = 4; // NTFS
    part.partitionType = 0x07;
    const std::string path = folder.File("ntfs.kwi");
    ASSERT_EQ(WriteImage(path, {&part}, ImageOptions().Flags(KW_CREATE_HIGH_COMPRESSION)), 0);
    kwv::test::ChunkReadCounter count;
    uint32_t code = 0;
    IMGACCESS* image = CreateImageAccess(path.c_str(), nullptr, nullptr, &code);
    ASSERT_NE(image, nullptr) << code;
    for (int turn = 0; turn < 2; ++turn) {
        for (const auto& [name, bytes] : files)
            EXPECT_EQ(ReadWhole(image, "\\Partition0\\" + name), bytes) << name;
    }
    image->Release();
    EXPECT_LE(count.reads, 2 * count.chunks.size())
        << count.reads << " chunk reads of " << count.chunks.size() << " chunks";
}

// 3,000 files of text, spaces and noise (1 to 24 KiB) in 24 folders of a
// FAT16 volume, in an image of high compression: a round of the folders
// touches more decoded chunks than the image's cache holds. Reading file k of
// every folder, then file k + 1 of every folder, finds most next files in
// what was read on past the one before them, instead of decoding their chunk
// again.
TEST(ChunkReads, FilesReadRoundTheFoldersDoNotDecodeTheirChunksAgain) {
    TempFolder folder;
    // Under a sanitizer a volume of fewer files, read the same way, that the
    // image's cache holds whole.
    constexpr uint32_t kFolders = 24, kFiles = kwtest::SizedForBuild(3000, 480);
    Files files;
    std::mt19937 rng(16);
    for (uint32_t n = 0; n < kFiles; ++n) {
        std::vector<uint8_t> bytes(rng() % (24 << 10) + 1);
        for (size_t i = 0; i < bytes.size(); ++i) {
            const uint32_t r = rng();
            bytes[i] = n % 3 == 0   ? uint8_t('a' + (i * 7 + i / 13) % 26)
                       : n % 3 == 1 ? uint8_t(i % 64 < 8 ? i / 64 + 1 : ' ')
                                    : uint8_t(r % 255 + 1);
        }
        files.emplace_back("D" + std::to_string(n % kFolders) + "/F" + std::to_string(n) + ".TXT",
                           std::move(bytes));
    }
    const Partition part = FatPartitionOf(
        FatVolumeOf(folder, "round", files, kwtest::SizedForBuild(65536, 16384)), 16, false);
    const std::string path = folder.File("round.kwi");
    ASSERT_EQ(WriteImage(path, {&part}, ImageOptions().Flags(KW_CREATE_HIGH_COMPRESSION)), 0);
    kwv::test::ChunkReadCounter count;
    uint32_t code = 0;
    IMGACCESS* image = CreateImageAccess(path.c_str(), nullptr, nullptr, &code);
    ASSERT_NE(image, nullptr) << code;
    EXPECT_EQ(ReadRoundTheFolders(image, ListedFolders(image, kFolders), files), files.size());
    image->Release();
    // (The few chunks of the small volume leave no room for a tight bound.)
    EXPECT_LE(count.reads * 4, count.chunks.size() * kwtest::SizedForBuild(5, 8))
        << count.reads << " chunk reads of " << count.chunks.size() << " chunks";
}

// Files of 40 to 120 KiB in twelve folders, read round the folders out of an
// image of high compression: the next file of a folder often begins in the
// chunk after the one its last file ended in, which no one opened yet. The
// workers open that chunk while the reader is in the other folders, so the
// reader opens (and decodes whole) few chunks itself: about the chunk each
// folder's first file lies in, which nothing hinted.
TEST(ChunkReads, RoundTheFoldersTheWorkersOpenTheChunkEachFolderReadsOnInto) {
    const ReaderWaitsForWorkers waits;
    TempFolder folder;
    // Under a sanitizer as well: with fewer rounds, the first file of each
    // folder (which the reader finds in a chunk no one opened) counts for more.
    constexpr uint32_t kFolders = 12, kFiles = 360;
    Files files;
    std::mt19937 rng(7);
    for (uint32_t n = 0; n < kFiles; ++n) {
        std::vector<uint8_t> bytes = kwv::test::MixedBytes((40u << 10) + rng() % (80u << 10), n);
        for (uint8_t& b : bytes)
            b = b == 0 ? 1 : b; // no block of a file may look unused
        files.emplace_back("D" + std::to_string(n % kFolders) + "/F" + std::to_string(n) + ".BIN",
                           std::move(bytes));
    }
    const Partition part = FatPartitionOf(FatVolumeOf(folder, "next", files, 65536), 16, false);
    const std::string path = folder.File("next.kwi");
    ASSERT_EQ(WriteImage(path, {&part}, ImageOptions().Flags(KW_CREATE_HIGH_COMPRESSION)), 0);
    kwv::test::ChunkReadCounter count;
    uint32_t code = 0;
    IMGACCESS* image = CreateImageAccess(path.c_str(), nullptr, nullptr, &code);
    ASSERT_NE(image, nullptr) << code;
    const std::vector<std::vector<std::string>> listed = ListedFolders(image, kFolders);
    const uint64_t here = GetThreadChunkDecodeCounts().bytes;
    const uint32_t openedBefore = count.readsHere, readBefore = count.reads;
    EXPECT_EQ(ReadRoundTheFolders(image, listed, files), files.size());
    const uint64_t decodedHere = GetThreadChunkDecodeCounts().bytes - here;
    const uint32_t openedHere = count.readsHere - openedBefore;
    image->Release();
    uint64_t bytes = 0;
    for (const auto& file : files)
        bytes += file.second.size();
    // A chunk the reader opens itself it decodes whole before it gives a
    // byte of it (only then are its blocks known to add up): what is
    // counted is the chunks it opens, about one a folder of the 68 read.
    EXPECT_LE(openedHere, kFolders + 4)
        << openedHere << " of " << count.reads - readBefore << " chunks opened here, "
        << decodedHere << " of " << bytes << " bytes decoded here";
}
