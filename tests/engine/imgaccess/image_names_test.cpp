// Names out of an image whole: an NTFS volume that mkntfs made and ntfs-3g
// filled with names of 1 to 255 UTF-16 units in characters of 1 to 4 bytes
// of UTF-8 (fixtures/make_names_volume.sh), stored into an image; its tree
// as the listing gives it against ntfsls, each file's name as GetFileInfo
// gives it and its bytes against ntfscat. A buffer too small for a name gets
// nothing, never a prefix.
#include "engine/imgaccess/image_access.h"
#include "tests/engine/imgaccess/imgaccess_fixture.h"
#include "tests/engine/ntfs/ntfs_fixture.h"
#include "tests/support/tool_run.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

using namespace kw::imgaccess::test;

namespace {

// A long name as a failure shows it: its first bytes and its length.
std::string Shown(const std::string& name) {
    return name.size() <= 40
               ? name
               : name.substr(0, 40) + "... (" + std::to_string(name.size()) + " bytes)";
}

// The names in one set and not in the other, as Shown shows them.
std::string Difference(const std::set<std::string>& got, const std::set<std::string>& want) {
    std::string text;
    for (const std::string& n : got)
        text += want.count(n) != 0 ? "" : "\n  listed only: " + Shown(n);
    for (const std::string& n : want)
        text += got.count(n) != 0 ? "" : "\n  missing: " + Shown(n);
    return text;
}

// The image of the names volume, every block kept, and the raw volume.
class ImageNames : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new TempFolder;
        raw_ = folder_->File("names.raw");
        ASSERT_EQ(kw::partstore::test::Run("gzip -dc '" + std::string(KW_SOURCE_DIR) +
                                           "/tests/engine/imgaccess/fixtures/names.img.gz' > '" +
                                           raw_ + "'"),
                  0);
        Partition p;
        p.raw = kwv::test::FileBytes(raw_);
        p.fsKind = 4;
        p.partitionType = 0x07;
        p.bitmap.assign((p.Blocks() + 7) / 8, 0xFF);
        image_ = folder_->File("names.kwi");
        ASSERT_EQ(WriteImage(image_, {&p}, ImageOptions().Flags(KW_CREATE_HIGH_COMPRESSION)), 0);
    }
    static void TearDownTestSuite() {
        delete folder_;
        folder_ = nullptr;
    }
    void SetUp() override {
        uint32_t code = 0;
        access_ = static_cast<kw::imgaccess::IMAGE_ACCESS*>(
            CreateImageAccess(image_.c_str(), nullptr, nullptr, &code));
        ASSERT_NE(access_, nullptr) << code;
    }
    void TearDown() override {
        if (access_ != nullptr)
            access_->Release();
    }

    // Every path below `folder` ("/" between names, a folder's ending in
    // "/"), as the listing gives them with buffers of IMGACCESS_NAME_SIZE.
    void Walk(const std::string& shown, std::set<std::string>* paths) {
        const std::string folder = InImage(shown);
        char name[IMGACCESS_NAME_SIZE];
        uint32_t attributes = 0;
        std::vector<std::string> folders;
        IMGACCESS_ITERATOR* it =
            access_->FindFirst(folder.c_str(), name, sizeof name, &attributes, nullptr, nullptr);
        ASSERT_NE(it, nullptr) << Shown(folder);
        for (bool more = true; more;
             more = it->Next(name, sizeof name, &attributes, nullptr, nullptr)) {
            const std::string entry = name;
            if (entry == "." || entry == "..")
                continue;
            const bool dir = (attributes & IMGACCESS_ATTR_DIRECTORY) != 0;
            paths->insert(shown + entry + (dir ? "/" : ""));
            if (dir)
                folders.push_back(shown + entry + "/");
        }
        it->Release();
        EXPECT_EQ(access_->LastListingError(), 0u) << Shown(folder);
        for (const std::string& f : folders)
            Walk(f, paths);
    }

    static std::string InImage(const std::string& path) {
        std::string out = "\\Partition0\\";
        for (char c : path)
            out += c == '/' ? '\\' : c;
        return out;
    }

    static inline TempFolder* folder_ = nullptr;
    static inline std::string raw_, image_;
    kw::imgaccess::IMAGE_ACCESS* access_ = nullptr;
};

size_t LongestName(const std::set<std::string>& paths) {
    size_t longest = 0;
    for (const std::string& p : paths) {
        std::string path = p.back() == '/' ? p.substr(0, p.size() - 1) : p;
        longest = std::max(longest, path.size() - (path.rfind('/') + 1));
    }
    return longest;
}

} // namespace

// The tree, every file's name and bytes: the same as ntfs-3g's tools give
// them, the longest name of 765 bytes included, and the names that share
// their first 259 bytes each with its own bytes.
TEST_F(ImageNames, EveryNameComesOutWholeWithItsOwnFile) {
    std::set<std::string> listed;
    Walk("", &listed);
    const std::set<std::string> expected = kwtest::NtfslsTreeNames(raw_, true);
    EXPECT_TRUE(listed == expected) << Difference(listed, expected);
    EXPECT_EQ(LongestName(listed), 765u);
    int files = 0;
    for (const std::string& path : expected) {
        if (path.back() == '/')
            continue;
        SCOPED_TRACE(Shown(path));
        ++files;
        const std::string inImage = InImage(path);
        char name[IMGACCESS_NAME_SIZE];
        uint64_t size = 0;
        ASSERT_EQ(access_->GetFileInfo(inImage.c_str(), name, sizeof name, nullptr, nullptr, &size),
                  1u);
        EXPECT_TRUE(name == path.substr(path.rfind('/') + 1)) << Shown(name);
        const std::string bytes =
            kwtest::Capture("LC_ALL=C.UTF-8 ntfscat " + kwtest::ShellQuote(raw_) + " " +
                            kwtest::ShellQuote("/" + path) + " 2>/dev/null");
        EXPECT_TRUE(bytes == path + "\n"); // the volume's own file holds its path
        const std::vector<uint8_t> read = ReadWhole(access_, inImage);
        EXPECT_TRUE(std::string(read.begin(), read.end()) == bytes)
            << Shown(std::string(read.begin(), read.end()));
        EXPECT_EQ(size, bytes.size());
    }
    EXPECT_EQ(files, 25);
}

// A buffer with no room for a name gets an empty text, never a prefix: the
// iterator stays on that entry until a buffer with room takes it, and file
// info answers not found; the listing's code says why (1808).
TEST_F(ImageNames, ANameThatDoesNotFitTheBufferIsNotCut) {
    // 140 x 'é', holding 'a' + 129 x 'é', 'a' + 150 x 'é' + ".txt" and 255 x 'ア'.
    std::string longFolder;
    for (int i = 0; i < 140; ++i)
        longFolder += "é";
    const std::string path = "\\Partition0\\" + longFolder + "\\";
    char small[260], large[IMGACCESS_NAME_SIZE];
    IMGACCESS_ITERATOR* it =
        access_->FindFirst(path.c_str(), large, sizeof large, nullptr, nullptr, nullptr);
    ASSERT_NE(it, nullptr);
    std::set<std::string> listed = {large};
    int refused = 0;
    for (;;) {
        std::memset(small, 'x', sizeof small);
        if (it->Next(small, sizeof small, nullptr, nullptr, nullptr)) {
            listed.insert(small);
            continue;
        }
        if (access_->LastListingError() != ERR_IMG_BUFFER_SMALL)
            break; // the end
        ++refused;
        EXPECT_EQ(small[0], '\0');
        ASSERT_TRUE(it->Next(large, sizeof large, nullptr, nullptr, nullptr));
        EXPECT_GE(std::strlen(large), sizeof small);
        listed.insert(large);
    }
    it->Release();
    listed.erase(".");
    listed.erase("..");
    std::set<std::string> expected;
    for (const std::string& p : kwtest::NtfslsTreeNames(raw_))
        if (p.rfind(longFolder + "/", 0) == 0)
            expected.insert(p.substr(longFolder.size() + 1));
    EXPECT_TRUE(listed == expected) << Difference(listed, expected);
    EXPECT_EQ(refused, 2); // 'a' + 129 x 'é' fits in 260 bytes, the other two do not

    const std::string longest = path + *expected.rbegin(); // 255 x 'ア'
    std::memset(small, 'x', sizeof small);
    EXPECT_EQ(access_->GetFileInfo(longest.c_str(), small, sizeof small, nullptr, nullptr, nullptr),
              0u);
    EXPECT_EQ(small[0], '\0');
    EXPECT_EQ(access_->LastListingError(), ERR_IMG_BUFFER_SMALL);
    uint64_t size = 0;
    EXPECT_EQ(access_->GetFileInfo(longest.c_str(), nullptr, 0, nullptr, nullptr, &size), 1u);
    EXPECT_EQ(size, longFolder.size() + 1 + 255 * 3 + 1);
}

// File info of a name finds the entry of that very name where another's
// differs from it in case alone (ntfs-3g keeps both in one folder of the
// committed links volume), and the other entry only when there is none.
TEST(ImageNamesCase, FileInfoFindsTheEntryOfThatVeryName) {
    TempFolder folder;
    const std::string raw = folder.File("links.raw");
    ASSERT_EQ(kw::partstore::test::Run("gzip -dc '" + std::string(KW_SOURCE_DIR) +
                                       "/tests/engine/ntfs/fixtures/links.img.gz' > '" + raw + "'"),
              0);
    Partition p;
    p.raw = kwv::test::FileBytes(raw);
    p.fsKind = 4;
    p.partitionType = 0x07;
    p.bitmap.assign((p.Blocks() + 7) / 8, 0xFF);
    const std::string path = folder.File("links.kwi");
    ASSERT_EQ(WriteImage(path, {&p}), 0);
    uint32_t code = 0;
    IMGACCESS* image = CreateImageAccess(path.c_str(), nullptr, nullptr, &code);
    ASSERT_NE(image, nullptr) << code;
    const std::string upper = "Case.txt", lower = "case.txt";
    for (const std::string& asked : {upper, lower, std::string("CASE.TXT")}) {
        SCOPED_TRACE(asked);
        char name[IMGACCESS_NAME_SIZE];
        uint64_t size = 0;
        ASSERT_EQ(image->GetFileInfo(("\\Partition0\\case\\" + asked).c_str(), name, sizeof name,
                                     nullptr, nullptr, &size),
                  1u);
        const std::string own = asked == "CASE.TXT" ? std::string(name) : asked;
        EXPECT_EQ(name, own);
        EXPECT_EQ(size, kwtest::Capture("ntfscat " + kwtest::ShellQuote(raw) + " /case/" + own +
                                        " 2>/dev/null")
                            .size());
    }
    image->Release();
}
