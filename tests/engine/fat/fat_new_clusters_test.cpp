// The FAT write paths that take clusters or let them go (a new file, a file
// that grows, a replace onto an existing name, a new folder, a folder that
// needs another cluster, a delete and a shrink) or give a chain another
// name (a rename, a move onto a free name or over a file), cut after every
// write and with the writes between two flushes in any order, on a
// partition of a disk: once the next disk scan has run, fsck.fat -n finds
// nothing at all (no cluster in use that no entry reaches, no chain longer
// than its file) and every file holds its old bytes or its new ones; a
// moved file stands under exactly one of its names, with all its bytes.
// The volumes are made and filled by mkfs.fat and mtools and read back by
// mtools.
#include "engine/fat/fat_filesystem.h"
#include "engine/fs/file_base.h"
#include "include/kwbytes.h"
#include "tests/engine/fat/fat_fixture.h"
#include "tests/support/recording_disk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using kwtest::Bytes;
using kwtest::Quote;

namespace {

// Writes `bytes` through the engine's file layer as a restore does: opened
// in `mode`, written in pieces of 4 KiB, closed.
kwRet PutFile(PARTITION_INFO* pi, const char* path, const std::string& bytes, uint32_t mode) {
    FILE_BASE* f = nullptr;
    kwRet rc = kwFileOpen(&f, path, mode | FILE_MODE_BINARY, pi, nullptr, 0);
    for (size_t at = 0; rc == KW_OK && at < bytes.size(); at += 4096) {
        uint32_t n = static_cast<uint32_t>(std::min<size_t>(4096, bytes.size() - at));
        uint32_t done = 0;
        rc = kwFileWrite(f, bytes.data() + at, n, &done);
    }
    kwRet closed = f != nullptr ? kwFileClose(f, 0, nullptr) : KW_OK;
    return rc != KW_OK ? rc : closed;
}

kwRet ShrinkFile(PARTITION_INFO* pi, const char* path, uint32_t size) {
    FILE_BASE* f = nullptr;
    kwRet rc = kwFileOpen(&f, path, FILE_MODE_READWRITE | FILE_MODE_BINARY, pi, nullptr, 0);
    if (rc == KW_OK)
        rc = kwFileSetSize(f, size, 0);
    kwRet closed = f != nullptr ? kwFileClose(f, 0, nullptr) : KW_OK;
    return rc != KW_OK ? rc : closed;
}

// sha256 of each text, as sha256sum gives it.
std::string Sha(const kwtest::TempDir& dir, const std::string& bytes) {
    fs::path file = dir / "sha.in";
    kwtest::WriteHost(file, bytes);
    std::string out = kwtest::Capture("sha256sum " + Quote(file));
    return out.substr(0, 64);
}

// The files of a volume by path ("./A.BIN") with their sha256.
std::map<std::string, std::string> Files(const kwtest::TempDir& dir, const fs::path& image) {
    std::map<std::string, std::string> files;
    std::istringstream in(kwtest::TreeHashes(dir, image));
    std::string line;
    while (std::getline(in, line))
        if (line.size() > 66)
            files[line.substr(66)] = line.substr(0, 64);
    return files;
}

// The writes a case makes (each kind's own FAT and folder code takes the
// new file, the growth and the full folder; the other paths share it).
enum : unsigned {
    kNew = 1,
    kGrow = 2,
    kReplace = 4,
    kFolder = 8,
    kFull = 16,
    kFree = 32,
    kRename = 64,
    // Replaces whose moved file lies in another folder's sectors than the
    // name it takes (from a folder onto a name in the root, and from the
    // root onto a name in a folder listed after it): a reordered state can
    // hold the name's new entry without the moved entry's removal, which
    // the scan cannot tell from a rename cut half way.
    kReplaceAcross = 256,
    // Aged: CUT.BIN takes a hole left near the start, then goes on past a
    // filler of 1 MiB, where the free space begins; a chain's link and the
    // clusters it takes or lets go lie 2,000 clusters apart, in FAT sectors
    // written apart.
    kAged = 128,
    // Files the tools wrote moved onto free names: in the root (a long
    // name) and into the full folder (which grows for it).
    kMoveFree = 512,
    // A file the tools wrote moved over another one in the root.
    kMoveOver = 1024,
};

// A file moved by FileMoveOnto: its paths before and after, its bytes, and
// the bytes of the file it replaces (empty: onto a free name).
struct MovedFile {
    const char* from;
    const char* to;
    std::string bytes;
    std::string over;
    std::string sha = {}; // of the bytes
};

struct NewClustersCase {
    const char* name;
    int bits;
    uint32_t kib;
    uint8_t type;
    int fats;
    unsigned writes;
};

class FatNewClusters : public ::testing::TestWithParam<NewClustersCase> {};

TEST_P(FatNewClusters, EveryCutLeavesOldOrNewAndNothingForTheChecker) {
    const NewClustersCase& c = GetParam();
    kwtest::TempDir dir;
    fs::path volume = kwtest::MakeFatVolume(dir, "vol.img", c.bits, c.kib, 1, c.fats);
    const std::string grown = Bytes(3000, 1), replaced = Bytes(9000, 2), gone = Bytes(7000, 3),
                      cut = Bytes(12000, 4), kept = Bytes(5000, 5);
    const std::pair<const char*, const std::string*> seeded[] = {
        {"GROW.BIN", &grown}, {"OLD.BIN", &replaced}, {"GONE.BIN", &gone},
        {"CUT.BIN", &cut},    {"KEEP.BIN", &kept},
    };
    const std::string filler = Bytes(1 << 20, 11);
    for (const auto& [name, bytes] : seeded) {
        if ((c.writes & kAged) && std::string(name) == "CUT.BIN") {
            kwtest::WriteHost(dir / "in", Bytes(1024, 12));
            kwtest::Mcopy(volume, dir / "in", "HOLE.BIN");
            kwtest::WriteHost(dir / "in", filler);
            kwtest::Mcopy(volume, dir / "in", "FILLER.BIN");
            ASSERT_TRUE(
                kwtest::Run("MTOOLS_SKIP_CHECK=1 mdel -i " + Quote(volume) + " ::HOLE.BIN"));
        }
        kwtest::WriteHost(dir / "in", *bytes);
        kwtest::Mcopy(volume, dir / "in", name);
    }
    // A folder whose one cluster is full (16 entries with "." and ".."):
    // the next name needs another cluster.
    ASSERT_TRUE(kwtest::Run("MTOOLS_SKIP_CHECK=1 mmd -i " + Quote(volume) + " ::FULL"));
    for (int i = 0; i < 14; ++i) {
        kwtest::WriteHost(dir / "in", Bytes(100, 10 + i));
        kwtest::Mcopy(volume, dir / "in", "FULL/F" + std::to_string(i) + ".BIN");
    }
    std::vector<MovedFile> moves;
    if (c.writes & kMoveFree) {
        moves.push_back({"MOVE1.BIN", "Moved in the root.bin", Bytes(5000, 21), ""});
        moves.push_back({"MOVE2.BIN", "FULL/Moved into a folder.bin", Bytes(9000, 22), ""});
    }
    if (c.writes & kMoveOver)
        moves.push_back({"SRC2.BIN", "OLD2.BIN", Bytes(7000, 23), Bytes(3000, 24)});
    for (const MovedFile& m : moves) {
        kwtest::WriteHost(dir / "in", m.bytes);
        kwtest::Mcopy(volume, dir / "in", m.from);
        if (!m.over.empty()) {
            kwtest::WriteHost(dir / "in", m.over);
            kwtest::Mcopy(volume, dir / "in", m.to);
        }
    }
    const std::string dest = Bytes(4000, 14);
    if (c.writes & kReplaceAcross) {
        ASSERT_TRUE(kwtest::Run("MTOOLS_SKIP_CHECK=1 mmd -i " + Quote(volume) + " ::OTHER"));
        kwtest::WriteHost(dir / "in", dest);
        kwtest::Mcopy(volume, dir / "in", "OTHER/DEST.BIN");
    }
    const std::map<std::string, std::string> before = Files(dir, volume);
    ASSERT_EQ(before.size(),
              ((c.writes & kAged) ? 20u : 19u) + ((c.writes & kReplaceAcross) ? 1 : 0) +
                  ((c.writes & kMoveFree) ? 2 : 0) + ((c.writes & kMoveOver) ? 2 : 0));

    const std::string fresh = Bytes(30000, 6), more = Bytes(20000, 7), over = Bytes(12000, 8),
                      inner = Bytes(5000, 9), added = Bytes(3000, 10);
    kwtest::FatPartitionDisk disk;
    fs::path image = dir / "disk.img";
    disk.Make(volume, image, c.type);
    const std::string base = kwtest::ReadHost(image);
    std::vector<kwtest::DiskEvent> log;
    FAT_FILESYSTEM* fat = disk.Open(&log);
    ASSERT_NE(fat, nullptr);
    PARTITION_INFO* pi = fat->GetPI();
    if (c.writes & kNew) {
        EXPECT_EQ(PutFile(pi, "\\NEW.BIN", fresh, FILE_MODE_CREATE_ALWAYS), KW_OK);
    }
    if (c.writes & kGrow) {
        EXPECT_EQ(PutFile(pi, "\\GROW.BIN", more, FILE_MODE_OPEN_APPEND), KW_OK);
    }
    if (c.writes & kReplace) {
        EXPECT_EQ(PutFile(pi, "\\SIDE.TMP", over, FILE_MODE_CREATE_ALWAYS), KW_OK);
        EXPECT_EQ(fat->FileMoveOnto("\\SIDE.TMP", "\\OLD.BIN", true), KW_OK);
    }
    const std::string across = Bytes(6000, 13), into = Bytes(7000, 15);
    if (c.writes & kReplaceAcross) {
        EXPECT_EQ(PutFile(pi, "\\FULL\\SIDE2.TMP", across, FILE_MODE_CREATE_ALWAYS), KW_OK);
        EXPECT_EQ(fat->FileMoveOnto("\\FULL\\SIDE2.TMP", "\\OLD.BIN", true), KW_OK);
        EXPECT_EQ(PutFile(pi, "\\SIDE3.TMP", into, FILE_MODE_CREATE_ALWAYS), KW_OK);
        EXPECT_EQ(fat->FileMoveOnto("\\SIDE3.TMP", "\\OTHER\\DEST.BIN", true), KW_OK);
    }
    if (c.writes & kFolder) {
        EXPECT_EQ(fat->MkDir("\\NEWDIR"), KW_OK);
        EXPECT_EQ(PutFile(pi, "\\NEWDIR\\IN.BIN", inner, FILE_MODE_CREATE_ALWAYS), KW_OK);
    }
    if (c.writes & kFull) {
        EXPECT_EQ(PutFile(pi, "\\FULL\\An added long name.bin", added, FILE_MODE_CREATE_ALWAYS),
                  KW_OK);
    }
    if (c.writes & kFree) {
        EXPECT_EQ(fat->FileDelete("\\GONE.BIN", 0), KW_OK);
        EXPECT_EQ(ShrinkFile(pi, "\\CUT.BIN", 1000), KW_OK);
    }
    for (const MovedFile& m : moves) {
        auto path = [](std::string p) {
            std::replace(p.begin(), p.end(), '/', '\\');
            return "\\" + p;
        };
        EXPECT_EQ(fat->FileMoveOnto(path(m.from).c_str(), path(m.to).c_str(), !m.over.empty()),
                  KW_OK)
            << m.from;
    }
    if (c.writes & kRename) {
        EXPECT_EQ(fat->FileRename("\\KEEP.BIN", "\\Kept under a long name.bin", 0), KW_OK);
        EXPECT_EQ(fat->FileRename("\\FULL", "\\Full folder renamed", FAT_ATTR_DIRECTORY), KW_OK);
    }
    disk.Close();

    // What each path may hold: its old bytes or its new ones; a new file
    // may also stand empty (named before it is written) or be missing.
    const std::string empty = Sha(dir, "");
    std::map<std::string, std::set<std::string>> allowed;
    for (const auto& [path, sha] : before)
        allowed[path] = {sha};
    allowed["./NEW.BIN"] = {"", empty, Sha(dir, fresh)};
    allowed["./GROW.BIN"].insert(Sha(dir, grown + more));
    allowed["./OLD.BIN"].insert(Sha(dir, over));
    allowed["./SIDE.TMP"] = {"", empty, Sha(dir, over)};
    allowed["./NEWDIR/IN.BIN"] = {"", empty, Sha(dir, inner)};
    allowed["./FULL/An added long name.bin"] = {"", empty, Sha(dir, added)};
    allowed["./GONE.BIN"].insert("");
    allowed["./CUT.BIN"].insert(Sha(dir, cut.substr(0, 1000)));
    // A renamed file or folder stands under its old name or its new one,
    // never both (two names on one chain).
    const std::pair<std::string, std::string> renamed[] = {
        {"./KEEP.BIN", "./Kept under a long name.bin"}, {"./FULL/", "./Full folder renamed/"}};
    if (c.writes & kReplaceAcross) {
        allowed["./OLD.BIN"].insert(Sha(dir, across));
        allowed["./FULL/SIDE2.TMP"] = {"", empty, Sha(dir, across)};
        allowed["./OTHER/DEST.BIN"].insert(Sha(dir, into));
        allowed["./SIDE3.TMP"] = {"", empty, Sha(dir, into)};
    }
    for (MovedFile& m : moves) {
        m.sha = Sha(dir, m.bytes);
        allowed["./" + std::string(m.from)] = {"", Sha(dir, m.bytes)};
        allowed["./" + std::string(m.to)] = {m.over.empty() ? "" : Sha(dir, m.over),
                                             Sha(dir, m.bytes)};
    }
    if (c.writes & kRename) {
        allowed["./Kept under a long name.bin"] = {"", Sha(dir, kept)};
        allowed["./KEEP.BIN"].insert("");
        std::map<std::string, std::set<std::string>> moved;
        for (auto& [path, shas] : allowed) {
            if (path.rfind("./FULL/", 0) != 0)
                continue;
            moved["./Full folder renamed/" + path.substr(7)] = shas;
            moved["./Full folder renamed/" + path.substr(7)].insert("");
            shas.insert("");
        }
        allowed.insert(moved.begin(), moved.end());
    }

    fs::path state = dir / "cut.img", part = dir / "part.img";
    disk.Extract(image, part);
    const std::map<std::string, std::string> expected = Files(dir, part);
    const std::pair<unsigned, std::pair<const char*, std::string>> done[] = {
        {kNew, {"./NEW.BIN", fresh}},
        {kGrow, {"./GROW.BIN", grown + more}},
        {kReplace, {"./OLD.BIN", over}},
        {kFolder, {"./NEWDIR/IN.BIN", inner}},
        {kFull, {"./FULL/An added long name.bin", added}},
        {kFree, {"./CUT.BIN", cut.substr(0, 1000)}},
        {kReplaceAcross, {"./OLD.BIN", across}},
        {kReplaceAcross, {"./OTHER/DEST.BIN", into}},
    };
    for (const MovedFile& m : moves) {
        auto it = expected.find("./" + std::string(m.to));
        if ((c.writes & kRename) && std::string(m.to).rfind("FULL/", 0) == 0)
            it = expected.find("./Full folder renamed/" + std::string(m.to).substr(5));
        EXPECT_TRUE(it != expected.end() && it->second == Sha(dir, m.bytes)) << m.to;
    }
    for (const auto& [write, file] : done) {
        if (c.writes & write) {
            std::string path = file.first;
            if ((c.writes & kRename) && path.rfind("./FULL/", 0) == 0)
                path = "./Full folder renamed/" + path.substr(7);
            auto it = expected.find(path);
            EXPECT_TRUE(it != expected.end() && it->second == Sha(dir, file.second)) << file.first;
        }
    }
    bool last = false;
    auto check = [&] {
        kwtest::FatPartitionDisk::Rescan(state);
        EXPECT_EQ(kwtest::FatPartitionDisk::EntryType(state), c.type);
        disk.Extract(state, part);
        std::string report;
        EXPECT_TRUE(kwtest::FsckClean(part, &report)) << report;
        std::map<std::string, std::string> now = Files(dir, part);
        for (const auto& [path, shas] : allowed) {
            auto it = now.find(path);
            std::string sha = it != now.end() ? it->second : "";
            EXPECT_TRUE(shas.count(sha) != 0) << path << (sha.empty() ? " missing" : " changed");
        }
        for (const auto& [path, sha] : now)
            EXPECT_TRUE(allowed.count(path) != 0) << path << " was never written";
        for (const auto& [from, to] : renamed) {
            auto under = [&](const std::string& name) {
                auto it = now.lower_bound(name);
                return it != now.end() && it->first.rfind(name, 0) == 0;
            };
            EXPECT_FALSE(under(from) && under(to)) << from << " and " << to << " both stand";
        }
        // A moved file's bytes stand under exactly one of its names.
        for (const MovedFile& m : moves) {
            std::vector<std::string> names = {"./" + std::string(m.from), "./" + std::string(m.to)};
            if ((c.writes & kRename) && std::string(m.to).rfind("FULL/", 0) == 0)
                names.push_back("./Full folder renamed/" + std::string(m.to).substr(5));
            size_t holding = 0;
            for (const std::string& name : names)
                holding += now.count(name) != 0 && now.at(name) == m.sha ? 1 : 0;
            EXPECT_EQ(holding, 1u) << m.from << " moved to " << m.to;
        }
        last = now == expected;
    };
    size_t writes = kwtest::ForEachCutImage(base, log, state, check);
    EXPECT_TRUE(last) << "the last state is not the new volume";
    size_t states = kwtest::ForEachReorderedCutImage(base, log, state, check);
    EXPECT_GT(writes, 20u);
    RecordProperty("writes", std::to_string(writes));
    RecordProperty("reordered", std::to_string(states));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, FatNewClusters,
    ::testing::Values(NewClustersCase{"fat12", 12, 1440, 0x01, 2, 63},
                      NewClustersCase{"fat16", 16, 8000, 0x06, 2, 63},
                      NewClustersCase{"fat32", 32, 34000, 0x0B, 2, kNew | kGrow | kFull},
                      NewClustersCase{"fat16OneFat", 16, 8000, 0x06, 1, kNew | kFree},
                      NewClustersCase{"fat12Aged", 12, 1440, 0x01, 2,
                                      kGrow | kFree | kAged | kMoveFree | kMoveOver},
                      NewClustersCase{"fat16AgedHidden", 16, 8000, 0x16, 2,
                                      kGrow | kFull | kFree | kRename | kReplaceAcross | kAged |
                                          kMoveFree | kMoveOver},
                      NewClustersCase{"fat32OneFatAged", 32, 34000, 0x1C, 1,
                                      kGrow | kFull | kFree | kAged | kMoveFree | kMoveOver}),
    [](const auto& info) { return std::string(info.param.name); });

// A name whose entries straddle two root sectors, in a root of 32 entries
// whose one free run of three does (the label, 12 files and MOVE.BIN
// before it, 15 files after): moved onto (cut between writing the new name
// and taking off the old one) and created (an empty file, which takes no
// cluster). The pieces lie in the sector before their short entry. In every
// state the scan leaves one of a moved file's two names and takes every
// piece of the other with it, and pieces whose entry a cut kept off the
// disk (fsck.fat finds no orphaned piece); the moved file's bytes stand
// under exactly one name.
TEST(FatNameCuts, PiecesInTheSectorBeforeTheirEntryGoWithIt) {
    kwtest::TempDir dir;
    fs::path volume = dir / "vol.img";
    ASSERT_TRUE(kwtest::Run("mkfs.fat -C -F 16 -s 1 -r 32 -n KWTEST " + Quote(volume) +
                            " 8000 >/dev/null"));
    const std::string bytes = Bytes(6000, 29);
    auto put = [&](const std::string& name, const std::string& content) {
        kwtest::WriteHost(dir / "in", content);
        kwtest::Mcopy(volume, dir / "in", name);
    };
    for (int i = 10; i < 22; ++i)
        put("A" + std::to_string(i) + ".BIN", Bytes(100, i));
    put("MOVE.BIN", bytes);
    for (int i = 0; i < 3; ++i)
        put("HOLE" + std::to_string(i) + ".BIN", "");
    for (int i = 30; i < 45; ++i)
        put("B" + std::to_string(i) + ".BIN", Bytes(100, i));
    ASSERT_TRUE(kwtest::Run("MTOOLS_SKIP_CHECK=1 mdel -i " + Quote(volume) +
                            " ::HOLE0.BIN ::HOLE1.BIN ::HOLE2.BIN"));
    const std::vector<uint8_t> head = kwtest::ReadAt(volume, 0, 512);
    const uint32_t root = kwbytes::LoadLe16(&head[14]) + head[16] * kwbytes::LoadLe16(&head[22]);
    const std::vector<uint8_t> entries = kwtest::ReadAt(volume, uint64_t{root} * 512, 1024);
    for (uint32_t i = 0; i < 32; ++i)
        ASSERT_EQ(entries[i * 32] == 0xE5, i >= 14 && i < 17) << i;

    const std::string sha = Sha(dir, bytes), empty = Sha(dir, "");
    for (bool move : {true, false}) {
        SCOPED_TRACE(move ? "moved" : "created");
        const std::string name = move ? "Moved across a sector.bin" : "Made across a sector.bin";
        kwtest::FatPartitionDisk disk;
        fs::path image = dir / "disk.img";
        disk.Make(volume, image, 0x06);
        const std::string base = kwtest::ReadHost(image);
        std::vector<kwtest::DiskEvent> log;
        FAT_FILESYSTEM* fat = disk.Open(&log);
        ASSERT_NE(fat, nullptr);
        const std::string path = "\\" + name;
        EXPECT_EQ(move ? fat->FileMoveOnto("\\MOVE.BIN", path.c_str(), false)
                       : fat->FileCreate(path.c_str(), FAT_ATTR_ARCHIVE),
                  KW_OK);
        disk.Close();
        fs::path state = dir / "cut.img", part = dir / "part.img";
        auto check = [&] {
            kwtest::FatPartitionDisk::Rescan(state);
            disk.Extract(state, part);
            std::string report;
            EXPECT_TRUE(kwtest::FsckClean(part, &report)) << report;
            std::map<std::string, std::string> now = Files(dir, part);
            const bool made = !move && now.count("./" + name) != 0;
            EXPECT_EQ(now.size(), made ? 29u : 28u);
            EXPECT_TRUE(!made || now.at("./" + name) == empty);
            size_t holding = 0;
            for (const std::string& at : {std::string("./MOVE.BIN"), "./" + name})
                holding += now.count(at) != 0 && now.at(at) == sha ? 1 : 0;
            EXPECT_EQ(holding, 1u);
        };
        EXPECT_GT(kwtest::ForEachCutImage(base, log, state, check), 3u);
        kwtest::ForEachReorderedCutImage(base, log, state, check);
    }
}

} // namespace
