// Files that other indexes than their folders' name: a reparse point in
// $Extend\$Reparse ($R, by tag and file reference) and an object id in
// $Extend\$ObjId ($O, by the id). Deleting or replacing such a file takes
// its entry out of that index before the record is freed. The indexes are
// read with The Sleuth Kit (fls, icat) and a walk of our own over the root's
// bytes that shares nothing with the engine.
#include "tests/engine/ntfs/ntfs_fixture.h"
#include "tests/engine/ntfs/ntfs_write_fixture.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

namespace fs = std::filesystem;

namespace {

uint64_t Le(const std::string& b, size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | static_cast<uint8_t>(b[at + i]);
    return v;
}

// The record numbers the entries of a view index's root name (icat of the
// $INDEX_ROOT fls lists under `label`, as "$Reparse:$R"); `referenceAt` is
// where in an entry the file reference lies. {~0} when the index cannot be
// read or holds buffers beyond its root.
std::set<uint64_t> ViewRootRecords(const fs::path& image, const std::string& label,
                                   size_t referenceAt, bool fromData) {
    const std::string listed =
        kwtest::Capture("fls -r '" + image.string() + "' | grep -F '" + label + "'");
    const size_t colon = listed.find(":\t");
    const size_t space = colon == std::string::npos ? colon : listed.rfind(' ', colon);
    if (space == std::string::npos)
        return {~uint64_t{0}};
    const std::string address = listed.substr(space + 1, colon - space - 1);
    const std::string root = kwtest::Capture("icat '" + image.string() + "' " + address);
    std::set<uint64_t> records;
    if (root.size() < 32 || (Le(root, 28, 1) & 1) != 0)
        return {~uint64_t{0}};
    for (size_t at = 16 + Le(root, 16, 4); at + 16 <= root.size();) {
        const size_t length = Le(root, at + 8, 2);
        if ((Le(root, at + 12, 2) & 2) != 0 || length < 16 || at + length > root.size())
            break;
        const size_t where = fromData ? at + Le(root, at, 2) : at + referenceAt;
        records.insert(Le(root, where, 6));
        at += length;
    }
    return records;
}

// The record of a root file or folder as fls lists it; -1 if not found.
long RecordOf(const fs::path& image, const std::string& name) {
    std::istringstream in(kwtest::Capture("fls '" + image.string() + "'"));
    static const std::regex row(R"(^\S+ ([0-9]+)-[0-9]+-[0-9]+:\t(.*)$)");
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_match(line, m, row) && m[2] == name)
            return std::stol(m[1]);
    }
    return -1;
}

std::set<uint64_t> Reparse(const fs::path& image) {
    return ViewRootRecords(image, "$Reparse:$R", 16 + 4, false);
}

std::set<uint64_t> ObjectIds(const fs::path& image) {
    return ViewRootRecords(image, "$ObjId:$O", 0, true);
}

// kwfs rm of a symbolic link, a junction and a file with an object id, and
// a put over a symbolic link: each entry leaves its index, the others stay,
// and the tools accept the volume.
TEST(NtfsIdIndexes, DeletedAndReplacedFilesLeaveTheirIndexes) {
    kwtest::TempDir dir;
    fs::path image = kwtest::UnpackNtfsFixture(dir, "colon");
    const std::string source = "'part:" + image.string() + "'";
    const long symlink = RecordOf(image, "symlink");
    const long junction = RecordOf(image, "junction");
    const long objid = RecordOf(image, "objid.txt");
    ASSERT_GT(symlink, 0);
    ASSERT_GT(junction, 0);
    ASSERT_GT(objid, 0);
    ASSERT_EQ(Reparse(image), (std::set<uint64_t>{uint64_t(symlink), uint64_t(junction)}));
    ASSERT_EQ(ObjectIds(image), (std::set<uint64_t>{uint64_t(objid)}));

    kwtest::WriteWhole(dir / "in", "plain bytes now\n");
    kwtest::KwfsResult r =
        kwtest::Kwfs("put " + source + " symlink < " + kwtest::Quote(dir / "in"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(kwtest::NtfsCat(image, "symlink"), "plain bytes now\n");
    EXPECT_EQ(Reparse(image), (std::set<uint64_t>{uint64_t(junction)}));
    for (const char* name : {"junction", "objid.txt"}) {
        r = kwtest::Kwfs("rm " + source + " '" + name + "'");
        ASSERT_EQ(r.status, 0) << name << ": " << r.err;
    }
    EXPECT_EQ(Reparse(image), std::set<uint64_t>{});
    EXPECT_EQ(ObjectIds(image), std::set<uint64_t>{});
    EXPECT_EQ(kwtest::NtfsToolProblems(image), "");
    EXPECT_EQ(kwtest::NtfsCat(image, "target.txt"), "a link target\n");
}

} // namespace
