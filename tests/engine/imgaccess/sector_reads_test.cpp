// What a partition access hands to the image while files are opened and
// read: the sectors a file system reads to find a file (folder clusters,
// file records, index blocks) are read from the image once, however often
// the files are opened and in whatever order, and a file's data never
// pushes them out. Counted by the access itself (reads and sectors asked of
// the image), over a volume made and filled by mkfs.fat and mtools and one
// filled through ntfs-3g.
#include "engine/imgaccess/image_access.h"
#include "tests/engine/imgaccess/imgaccess_fixture.h"
#include "tests/support/mtools_fill.h"
#include "tests/support/sanitizer.h"
#include "tests/support/tool_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

using namespace kw::imgaccess;
using namespace kw::imgaccess::test;

namespace {

using Files = FILE_BYTES; // image path -> bytes

std::vector<uint8_t> FileBytesOf(uint32_t n) {
    std::vector<uint8_t> bytes = kwv::test::MixedBytes(200 + 211 * size_t(n % 17), n + 3);
    for (uint8_t& b : bytes)
        b = b == 0 ? 1 : b; // no block of a file may look unused
    return bytes;
}

// The volume file `raw` as a partition with every block stored.
Partition WholeVolume(const std::string& raw, uint32_t fsKind, uint32_t partitionType) {
    Partition part;
    part.raw = kwtest::ReadAt(raw, 0, std::filesystem::file_size(raw));
    part.fsKind = fsKind;
    part.partitionType = partitionType;
    part.bitmap.assign((part.Blocks() + 7) / 8, 0);
    for (uint32_t b = 0; b < part.Blocks(); ++b)
        part.bitmap[b / 8] |= uint8_t(1u << (b % 8));
    return part;
}

// 60 folders of 20 files (5 under a sanitizer) with long names (four entries
// each): more folder sectors than a small cache holds, read round the
// folders.
Partition Fat32Folders(const TempFolder& folder, Files* files) {
    const std::string tree = folder.File("tree");
    const uint32_t count = kwtest::SizedForBuild(1200, 300);
    std::vector<std::vector<std::string>> inFolder(60); // copied folder by folder
    for (uint32_t n = 0; n < count; ++n) {
        const std::string sub = "Folder number " + std::to_string(n % 60);
        const std::string name = "a file with a long name number " + std::to_string(n) + ".txt";
        std::filesystem::create_directories(tree + "/" + sub);
        std::vector<uint8_t> bytes = FileBytesOf(n);
        kwv::test::PutFileBytes(tree + "/" + sub + "/" + name, bytes);
        (*files)["\\Partition0\\" + sub + "\\" + name] = std::move(bytes);
        inFolder[n % 60].push_back(sub + "/" + name);
    }
    std::vector<std::string> entries;
    for (const std::vector<std::string>& names : inFolder)
        entries.insert(entries.end(), names.begin(), names.end());
    const std::string raw = folder.File("fat32.raw");
    EXPECT_EQ(kw::partstore::test::Run("mkfs.fat -C -F 32 -s 1 " + raw + " 40960 >/dev/null"), 0);
    EXPECT_TRUE(kwtest::MtoolsFill(raw, tree, entries));
    return WholeVolume(raw, 15, 0x0C);
}

// 600 files (300 under a sanitizer) of the 5,000 in one folder of the NTFS
// tree volume (made through ntfs-3g): more file records than the NTFS reader
// keeps itself, found through an index of several levels.
Partition NtfsManyFiles(const TempFolder& folder, Files* files) {
    const std::string raw = folder.File("tree.raw");
    EXPECT_EQ(kw::partstore::test::Run(
                  "gzip -dc " KW_SOURCE_DIR "/tests/engine/ntfs/fixtures/tree.img.gz > " + raw),
              0);
    const uint32_t last = 10000 + kwtest::SizedForBuild(600, 300);
    for (uint32_t n = 10000; n < last; ++n) {
        const std::string text = std::to_string(n);
        (*files)["\\Partition0\\Many\\F" + text + ".TXT"].assign(text.begin(), text.end());
    }
    return WholeVolume(raw, 4, 0x07);
}

} // namespace

TEST(SectorReads, OpeningEveryFileAgainReadsNothingFromTheImage) {
    struct Case {
        const char* name;
        Partition (*make)(const TempFolder&, Files*);
    };
    for (const Case& c :
         {Case{"FAT32 folders", Fat32Folders}, Case{"NTFS, many files", NtfsManyFiles}}) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        Files files;
        const Partition part = c.make(folder, &files);
        const std::string path = folder.File("volume.kwi");
        ASSERT_EQ(WriteImage(path, {&part}, ImageOptions()), 0);
        uint32_t code = 0;
        IMGACCESS* image = CreateImageAccess(path.c_str(), nullptr, nullptr, &code);
        ASSERT_NE(image, nullptr) << code;
        const std::vector<std::string> order = AcrossFolders(files);
        for (const std::string& file : order)
            EXPECT_EQ(ReadWhole(image, file), files[file]) << file;
        const KWIPART_ACCESS* access = static_cast<IMAGE_ACCESS*>(image)->Access(0);
        ASSERT_NE(access, nullptr);
        const READ_COUNTS before = access->Counts();
        for (const std::string& file : order) {
            IMGACCESS_FILEHANDLE* handle = image->OpenFile(file.c_str());
            ASSERT_NE(handle, nullptr) << file;
            handle->Release();
        }
        EXPECT_EQ(access->Counts().storeReads, before.storeReads);
        EXPECT_GT(access->Counts().cachedSectors, before.cachedSectors);
        const std::string& last = order.back();
        EXPECT_EQ(ReadWhole(image, last), files[last]);
        image->Release();
    }
}
