// Names that hold ':' on a volume ntfs-3g filled (fixtures/colon.img.gz): a
// path is the path inside the volume as a whole, so such a name is read and
// written as itself, and no other file is ever reached through it. Every
// file's bytes are compared with ntfscat after each command.
#include "engine/fs/file_base.h"
#include "tests/engine/fs_modules_env.h"
#include "tests/engine/ntfs/ntfs_fixture.h"
#include "tests/engine/ntfs/ntfs_write_fixture.h"

#include <gtest/gtest.h>

#include <map>

namespace fs = std::filesystem;
using kwtest::NtfsCat;

namespace {

// Every file of the colon volume with the bytes ntfs-3g wrote.
const std::map<std::string, std::string> kFiles = {
    {"d/a:b.txt", "the real d/a:b.txt\n"},
    {"b.txt", "root b.txt\n"},
    {"report.txt", "important root report\n"},
    {"other/report.txt", "sub report\n"},
    {"x:y/inner.txt", "inside x:y\n"},
    {"y", "y, a root file\n"},
    {"tail:", "ends in a colon\n"},
    {"tail", "tail without the colon\n"},
    {"two/first.txt", "two names, 25 bytes.....\n"},
    {"two/second.txt", "two names, 25 bytes.....\n"},
    {"target.txt", "a link target\n"},
    {"objid.txt", "with an object id\n"},
};

// What differs from `expected` as ntfscat reads the files ("" for nothing).
std::string Differences(const fs::path& image, const std::map<std::string, std::string>& expected) {
    std::string out;
    for (const auto& [path, bytes] : expected) {
        const std::string read = NtfsCat(image, path);
        if (read != bytes)
            out += path + ": \"" + read + "\"\n";
    }
    return out;
}

std::string Source(const fs::path& image) {
    return "'part:" + image.string() + "'";
}

// Reads give each name's own bytes: in a folder's name, in a file's name and
// at its end.
TEST(NtfsColonNames, ReadsGiveTheNamedFilesOwnBytes) {
    kwtest::TempDir dir;
    fs::path image = kwtest::UnpackNtfsFixture(dir, "colon");
    const std::pair<const char*, const char*> cases[] = {
        {"d/a:b.txt", "d/a:b.txt"},
        {"x:y/inner.txt", "x:y/inner.txt"},
        {"tail:", "tail:"},
    };
    for (const auto& [path, file] : cases) {
        kwtest::KwfsResult r = kwtest::Kwfs("cat " + Source(image) + " '" + path + "'");
        EXPECT_EQ(r.status, 0) << path << ": " << r.err;
        EXPECT_EQ(r.out, kFiles.at(file)) << path;
    }
    for (const char* missing : {"docs/draft:report.txt", "docs/a:other/report.txt", "d:b.txt"})
        EXPECT_NE(kwtest::Kwfs("cat " + Source(image) + " '" + missing + "'").status, 0) << missing;
    EXPECT_EQ(Differences(image, kFiles), "");
}

// A put of a missing name with ':' is refused, one over an existing name
// with ':' replaces that file alone; no other file changes either way.
TEST(NtfsColonNames, PutsReachNoOtherFile) {
    kwtest::TempDir dir;
    fs::path image = kwtest::UnpackNtfsFixture(dir, "colon");
    kwtest::WriteWhole(dir / "in", "new bytes\n");
    std::map<std::string, std::string> expected = kFiles;
    for (const char* path : {"docs/draft:report.txt", "docs/a:other/report.txt", "d/x:tail"}) {
        kwtest::KwfsResult r =
            kwtest::Kwfs("put " + Source(image) + " '" + path + "' < " + kwtest::Quote(dir / "in"));
        EXPECT_NE(r.status, 0) << path;
        EXPECT_EQ(Differences(image, expected), "") << path;
    }
    for (const char* path : {"d/a:b.txt", "tail:", "x:y/inner.txt"}) {
        kwtest::KwfsResult r =
            kwtest::Kwfs("put " + Source(image) + " '" + path + "' < " + kwtest::Quote(dir / "in"));
        EXPECT_EQ(r.status, 0) << path << ": " << r.err;
        expected[path] = "new bytes\n";
        EXPECT_EQ(Differences(image, expected), "") << path;
    }
    EXPECT_EQ(kwtest::NtfsToolProblems(image), "");
}

// The file object's paths, with and without a drive prefix: reads reach the
// name as spelt, a rename or replace onto a name with ':' reaches that name
// or is refused, never the file a cut at the ':' would name.
TEST(NtfsColonNames, FileObjectsTakeThePathAfterTheDrivePrefixWhole) {
    kwtest::TempDir dir;
    fs::path image = kwtest::UnpackNtfsFixture(dir, "colon");
    {
        kwtest::NtfsWriteVolume v(image);
        ASSERT_EQ(v.Status(), KW_OK);
        const std::pair<const char*, const char*> reads[] = {
            {"C:\\d\\a:b.txt", "d/a:b.txt"},
            {"\\d\\a:b.txt", "d/a:b.txt"},
            {"c:\\x:y\\inner.txt", "x:y/inner.txt"},
            {"\\tail:", "tail:"},
        };
        for (const auto& [path, file] : reads) {
            FILE_BASE* f = nullptr;
            ASSERT_EQ(kwFileOpen(&f, path, FILE_MODE_READ | FILE_MODE_BINARY, v.Pi(), nullptr, 0),
                      KW_OK)
                << path;
            std::string bytes(64, '\0');
            uint32_t done = 0;
            EXPECT_EQ(kwFileRead(f, bytes.data(), 64, &done), ERR_FILE_SHORT_READ) << path;
            EXPECT_EQ(bytes.substr(0, done), kFiles.at(file)) << path;
            EXPECT_EQ(kwFileClose(f, 0, nullptr), KW_OK);
        }
        FILE_BASE* f = nullptr;
        EXPECT_NE(kwFileOpen(&f, "C:\\docs\\draft:report.txt",
                             FILE_MODE_CREATE_NEW | FILE_MODE_BINARY, v.Pi(), nullptr, 0),
                  KW_OK);
        ASSERT_EQ(kwFileOpen(&f, "C:\\y", FILE_MODE_NO_OPEN, v.Pi(), nullptr, 0), KW_OK);
        EXPECT_NE(f->Rename("C:\\docs\\a:other\\report.txt"), KW_OK);
        EXPECT_NE(f->Rename("\\docs\\a:new.txt"), KW_OK);
        EXPECT_EQ(kwFileClose(f, 0, nullptr), KW_OK);
    }
    EXPECT_EQ(Differences(image, kFiles), "");
    EXPECT_EQ(kwtest::NtfsToolProblems(image), "");
}

} // namespace
