// Names that hold '\' on a volume ntfs-3g filled (fixtures/backslash.img.gz):
// '\' separates the names of an engine path, so no path reaches such a
// name. It is listed, and every read, write and delete through it is
// refused with 520 and a message naming it; the file its path would name
// instead (a/b.txt for a\b.txt) is never reached. Every file's bytes are
// compared with ntfscat after each command.
#include "engine/core/kwret.h"
#include "engine/fs/filesystem.h"
#include "engine/fs/volume_path.h"
#include "kwjson.h"
#include "tests/engine/fs_modules_env.h"
#include "tests/engine/ntfs/ntfs_fixture.h"
#include "tests/engine/ntfs/ntfs_write_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

namespace fs = std::filesystem;
using kwtest::NtfsCat;

namespace {

// Every file of the volume (ntfscat's paths) with the bytes ntfs-3g wrote.
const std::map<std::string, std::string> kBackslashFiles = {
    {"a/b.txt", "inner a/b.txt\n"},
    {"a\\b.txt", "root name a\\b.txt\n"},
    {"\\start.txt", "root name \\start.txt\n"},
    {"start.txt", "plain start.txt\n"},
    {"end\\", "root name end\\\n"},
    {"end/inside.txt", "inside end\n"},
    {"a\\\\b.txt", "doubled a\\\\b.txt\n"},
    {"c:\\d.txt", "root name c:\\d.txt\n"},
    {"c:/d.txt", "inner c:/d.txt\n"},
    {"x\\y/inner.txt", "in folder x\\y\n"},
    {"x/y/inner.txt", "in x/y\n"},
    {"keep/b.txt", "in keep, b.txt\n"},
    {"keep/a\\b.txt", "in keep, name a\\b.txt\n"},
};

// The paths through a name that holds '\' (kwfs's form, '/' between
// names), with the name that no path reaches: at the start, at the end,
// doubled, beside ':', in a folder, and a folder's name.
struct Unreachable {
    const char* path;
    const char* name;
};
const Unreachable kUnreachable[] = {
    {"a\\b.txt", "a\\b.txt"},     {"\\start.txt", "\\start.txt"}, {"end\\", "end\\"},
    {"a\\\\b.txt", "a\\\\b.txt"}, {"c:\\d.txt", "c:\\d.txt"},     {"keep/a\\b.txt", "a\\b.txt"},
    {"x\\y/inner.txt", "x\\y"},
};

// What differs from kBackslashFiles as ntfscat reads the files ("" for nothing).
std::string Differences(const fs::path& image) {
    std::string out;
    for (const auto& [path, bytes] : kBackslashFiles) {
        const std::string read = NtfsCat(image, path);
        if (read != bytes)
            out += path + ": \"" + read + "\"\n";
    }
    return out;
}

// The row kwfs ls prints for `path` ("" when none).
std::string RowOf(const std::string& listing, const std::string& path) {
    std::istringstream in(listing);
    const std::string key = "{\"path\": " + kwjson::Quote(path) + ",";
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key, 0) == 0)
            return line;
    return "";
}

TEST(NtfsBackslashNames, TheJoinRefusesANameNoPathReaches) {
    struct Case {
        const char* folder;
        const char* name;
        const char* joined; // null: refused
    };
    const Case cases[] = {
        {"\\", "a.txt", "\\a.txt"},  {"", "a.txt", "\\a.txt"},
        {"\\d", "x:y", "\\d\\x:y"},  {"\\Partition0\\d\\", "e", "\\Partition0\\d\\e"},
        {"\\", "a\\b.txt", nullptr}, {"\\d", "\\lead", nullptr},
        {"\\d", "trail\\", nullptr}, {"\\", "", nullptr},
        {"\\", ".", nullptr},        {"\\", "..", nullptr},
    };
    for (const Case& c : cases) {
        std::string out = "untouched";
        const kwRet rc = kw::fs::JoinVolumePath(c.folder, c.name, &out);
        EXPECT_EQ(rc, c.joined != nullptr ? KW_OK : ERR_NAME_NOT_REACHABLE) << c.name;
        EXPECT_EQ(out, c.joined != nullptr ? c.joined : "untouched") << c.name;
    }
    const std::string message = kw::fs::UnreachableNameMessage("a\\b.txt");
    EXPECT_EQ(message.rfind("\"a\\b.txt\": The name holds a '\\'", 0), 0u) << message;
}

// A listing shows every name; those no path reaches carry 520 in place of a
// digest (a folder's files are not walked), and stderr names them. Reads,
// puts and deletes through them are refused with 520 and the name; no other
// file changes, and the files their paths would name keep their bytes.
TEST(NtfsBackslashNames, ListedButNeverReachedNorAnotherFileInItsPlace) {
    kwtest::TempDir dir;
    fs::path image = kwtest::UnpackNtfsFixture(dir, "backslash");
    const std::string source = "'part:" + image.string() + "'";
    ASSERT_EQ(Differences(image), "");
    kwtest::KwfsResult ls = kwtest::Kwfs("ls --hash " + source);
    EXPECT_EQ(ls.status, 3) << ls.err;
    for (const char* path :
         {"a\\b.txt", "\\start.txt", "end\\", "a\\\\b.txt", "c:\\d.txt", "keep/a\\b.txt", "x\\y"}) {
        const std::string row = RowOf(ls.out, path);
        EXPECT_NE(row.find("\"error\": 520"), std::string::npos) << path << ": " << row;
        EXPECT_EQ(row.find("sha256"), std::string::npos) << row;
    }
    EXPECT_EQ(RowOf(ls.out, "x\\y/inner.txt"), "") << "a folder no path reaches is not walked";
    EXPECT_NE(RowOf(ls.out, "a/b.txt").find("sha256"), std::string::npos) << ls.out;
    EXPECT_NE(ls.err.find("\"x\\y\": "), std::string::npos) << ls.err;
    kwtest::WriteWhole(dir / "in", "new bytes\n");
    for (const Unreachable& u : kUnreachable) {
        for (const std::string command : {"cat", "put", "rm"}) {
            std::string args = command + " " + source + " " + kwtest::ShellQuote(u.path);
            if (command == "put")
                args += " < " + kwtest::Quote(dir / "in");
            kwtest::KwfsResult r = kwtest::Kwfs(args);
            EXPECT_EQ(r.status, 1) << args;
            EXPECT_EQ(r.out, "") << args;
            EXPECT_NE(r.err.find("\"" + std::string(u.name) + "\": "), std::string::npos)
                << args << ": " << r.err;
            EXPECT_NE(r.err.find("error 520"), std::string::npos) << r.err;
        }
        EXPECT_EQ(Differences(image), "") << u.path;
    }
    // The files beside them stay reachable as themselves.
    EXPECT_EQ(kwtest::Kwfs("cat " + source + " 'a/b.txt'").out, kBackslashFiles.at("a/b.txt"));
    EXPECT_EQ(kwtest::Kwfs("put " + source + " 'keep/b.txt' < " + kwtest::Quote(dir / "in")).status,
              0);
    EXPECT_EQ(NtfsCat(image, "keep/b.txt"), "new bytes\n");
    EXPECT_EQ(NtfsCat(image, "keep/a\\b.txt"), kBackslashFiles.at("keep/a\\b.txt"));
    EXPECT_EQ(kwtest::NtfsToolProblems(image), "");
}

// The engine's tree search passes names no path reaches: a search of the
// whole tree finds each reachable file once, as itself, and no path that
// names another file (a\b.txt of the root giving \a\b.txt once more).
TEST(NtfsBackslashNames, TheTreeSearchPassesNamesNoPathReaches) {
    kwtest::TempDir dir;
    fs::path image = kwtest::UnpackNtfsFixture(dir, "backslash");
    kwtest::NtfsWriteVolume v(image);
    ASSERT_EQ(v.Status(), KW_OK);
    DIRLIST found;
    ASSERT_EQ(v->FileMatch("\\*.TXT", SEARCH_SUBDIRECTORIES, &found), KW_OK);
    std::vector<std::string> paths;
    for (uint32_t i = 0; i < found.GetCount(); ++i)
        paths.push_back(found.Entry(i)->name);
    std::sort(paths.begin(), paths.end());
    const std::vector<std::string> reachable = {"\\a\\b.txt",        "\\c:\\d.txt",
                                                "\\end\\inside.txt", "\\keep\\b.txt",
                                                "\\start.txt",       "\\x\\y\\inner.txt"};
    EXPECT_EQ(paths, reachable);
}

} // namespace
