// Files written onto hidden partitions as a restore writes them: a
// temporary copy in the destination folder, synced, then moved onto its
// name (over the file there when it replaces one). Every result is judged by
// the tools (mcopy and fsck.fat, ntfscat, ntfsfix and ntfsresize), and the
// whole write path is cut after every write of the disk.
#include "include/filetime.h"
#include "platform/vfs/vfs.h"
#include "tests/engine/fs_modules_env.h"
#include "tests/engine/hidpart/hidden_parts_fixture.h"
#include "tests/engine/hidpart/next_scan.h"
#include "tests/support/ntfs_tool_times.h"
#include "tests/support/sanitizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace {

using namespace kwtest::hidpart;
using kw::vfs::FILEHANDLE;

constexpr uint64_t kTime = 126000000001234567ULL; // in 2000, with a fraction NTFS keeps

// One partition of the standard disk as a test addresses it.
struct Target {
    int part;
    const char* root;
    bool ntfs;
};
const Target kTargets[] = {{0, "\\\\.\\disk1.part1", false},
                           {1, "\\\\.\\disk1.part2", true},
                           {2, "\\\\.\\disk1.part3", false}};

class HiddenWrites : public HiddenParts {
protected:
    // Writes `data` to folder\name as a restore does; false when a step
    // fails (the temporary copy is then deleted, as the restore does).
    bool PutLikeRestore(const std::string& folder, const std::string& name, const std::string& data,
                        bool replace) {
        const std::string temp = folder + "\\~" + name + ".0badf00d.kwpart";
        FILEHANDLE* h = hp_.CreateFile(temp);
        if (h == nullptr)
            return false;
        bool ok = true;
        for (size_t at = 0; ok && at < data.size(); at += 65536) {
            const size_t n = std::min<size_t>(65536, data.size() - at);
            size_t done = 0;
            ok = h->Write(data.data() + at, n, &done) && done == n;
        }
        ok = ok && h->SetTime(kTime) && h->Sync();
        h->Release();
        const std::string dest = folder + "\\" + name;
        ok = ok && (replace ? hp_.ReplaceFile(temp, dest) : hp_.MoveFile(temp, dest));
        if (!ok)
            hp_.DeleteFile(temp);
        return ok;
    }

    void CutRestores(const Target& t, bool cleanup);

    // The partition's bytes as a volume file.
    fs::path Volume(const Target& t) {
        EXPECT_TRUE(Copy(t.part));
        return dir_ / "part.vol";
    }
};

std::string Quoted(const fs::path& p) {
    return "'" + p.string() + "'";
}

// "" when ntfsfix -n accepts the volume, else what it printed.
std::string NtfsfixProblems(const fs::path& vol) {
    std::string out;
    return kwtest::RunCapturingAll("ntfsfix -n " + Quoted(vol), &out) ? "" : out + "exit: failed\n";
}

// "" when ntfsfix -n and ntfsresize -i -f (the cluster accounting against
// $Bitmap) both accept the volume.
std::string NtfsToolProblems(const fs::path& vol) {
    std::string out;
    const bool clean = kwtest::RunCapturingAll("ntfsresize -i -f " + Quoted(vol), &out) &&
                       out.find("accounting") == std::string::npos;
    return NtfsfixProblems(vol) + (clean ? "" : out);
}

std::string NtfsCat(const fs::path& vol, const std::string& path) {
    std::string out;
    return kwtest::RunCapturing("ntfscat " + Quoted(vol) + " '" + path + "'", &out) ? out
                                                                                    : "<missing>";
}

// A file's bytes on a volume file, read by mcopy or ntfscat ("<missing>").
std::string ToolRead(const fs::path& vol, bool ntfs, const std::string& path) {
    if (ntfs)
        return NtfsCat(vol, path);
    const fs::path out = vol.parent_path() / "read.bin";
    fs::remove(out);
    if (!kwtest::Run("mcopy -n -i '" + vol.string() + "' '::" + path + "' '" + out.string() + "'"))
        return "<missing>";
    return Bytes(out);
}

// Every name on the volume, with its folder, as the tools list them.
std::string ToolListing(const fs::path& vol, bool ntfs) {
    return ntfs ? kwtest::Capture("ntfsls -a -R '" + vol.string() + "'")
                : kwtest::Capture("mdir -/ -b -i '" + vol.string() + "' ::/");
}

// "" when fsck.fat -n finds nothing at all, else what it printed.
std::string FsckProblems(const fs::path& vol) {
    std::string out;
    return kwtest::RunCapturingAll("fsck.fat -n '" + vol.string() + "'", &out)
               ? ""
               : out + "exit: failed\n";
}

// New files in a new folder tree, a file replaced, a file replaced twice
// (a restore over an earlier one) and a copy that failed: each partition
// reads as written with the tools, passes their checks and keeps no
// temporary copy; the files not written keep their bytes.
TEST_F(HiddenWrites, NewReplacedAndFailedFilesAsTheToolsReadThem) {
    Open(true);
    std::map<int, std::map<std::string, std::string>> expected; // part -> path -> bytes
    for (const Target& t : kTargets) {
        SCOPED_TRACE(t.root);
        const std::string root = t.root;
        ASSERT_TRUE(hp_.CreateDirectory(root + "\\Tree"));
        ASSERT_TRUE(hp_.CreateDirectory(root + "\\Tree\\Deeper"));
        auto& files = expected[t.part];
        files["/Tree/New file.bin"] = Pattern(150000, 3);
        files["/Tree/Deeper/D.TXT"] = Pattern(700, 4);
        const std::string replaced = t.ntfs ? "/big.bin" : "/HELLO.TXT";
        files[replaced] = Pattern(9000, 5);
        ASSERT_TRUE(
            PutLikeRestore(root + "\\Tree", "New file.bin", files["/Tree/New file.bin"], false));
        ASSERT_TRUE(PutLikeRestore(root + "\\Tree\\Deeper", "D.TXT", Pattern(5000, 6), false));
        // The name is taken: a move refuses, a replace goes over it, twice.
        EXPECT_FALSE(PutLikeRestore(root + "\\Tree\\Deeper", "D.TXT", Pattern(10, 7), false));
        ASSERT_TRUE(PutLikeRestore(root + "\\Tree\\Deeper", "D.TXT", Pattern(90000, 8), true));
        ASSERT_TRUE(
            PutLikeRestore(root + "\\Tree\\Deeper", "D.TXT", files["/Tree/Deeper/D.TXT"], true));
        ASSERT_TRUE(PutLikeRestore(root, replaced.substr(1), files[replaced], true));
        // A replace onto a folder is refused and changes nothing.
        EXPECT_FALSE(PutLikeRestore(root, "Tree", Pattern(10, 9), true));
        // A copy that fails half-way leaves nothing once deleted.
        FILEHANDLE* h = hp_.CreateFile(root + "\\Tree\\~lost.0123abcd.kwpart");
        ASSERT_NE(h, nullptr);
        size_t done = 0;
        const std::string part = Pattern(80000, 10);
        EXPECT_TRUE(h->Write(part.data(), part.size(), &done));
        h->Release();
        EXPECT_TRUE(hp_.DeleteFile(root + "\\Tree\\~lost.0123abcd.kwpart"));
        EXPECT_FALSE(hp_.GetFileInfo(root + "\\Tree\\~lost.0123abcd.kwpart", nullptr));
    }
    kwLibClose();
    for (const Target& t : kTargets) {
        SCOPED_TRACE(t.root);
        const fs::path vol = Volume(t);
        if (t.ntfs) {
            EXPECT_EQ(NtfsToolProblems(vol), "");
            EXPECT_TRUE(NtfsCat(vol, "/big.bin") == expected[t.part]["/big.bin"]);
        } else {
            EXPECT_TRUE(kwtest::Run("fsck.fat -n '" + vol.string() + "'"));
            EXPECT_TRUE(ToolRead(vol, false, "/Sub/A long name.bin") == Bytes(dir_ / "big.bin"));
        }
        for (const auto& [path, bytes] : expected[t.part])
            EXPECT_TRUE(ToolRead(vol, t.ntfs, path) == bytes) << path;
        EXPECT_EQ(ToolListing(vol, t.ntfs).find(".kwpart"), std::string::npos);
    }
}

// Names with ':' on the NTFS partition (ntfscp makes them as ntfs-3g does):
// a path below the partition's root is the path inside the volume whole, so
// a read, a replace, a move and a delete reach the name as spelt or are
// refused, and no file that a cut at the ':' would name changes.
TEST_F(HiddenWrites, NamesWithAColonReachNoOtherFile) {
    const std::map<std::string, std::string> put = {
        {"a:b.txt", "colon name\n"}, {"b.txt", "plain b\n"}, {"c2.txt", "plain c2\n"}};
    ASSERT_TRUE(Copy(1));
    for (const auto& [name, bytes] : put) {
        WriteText(dir_ / "in", bytes);
        ASSERT_TRUE(kwtest::Run("ntfscp -q '" + (dir_ / "part.vol").string() + "' '" +
                                (dir_ / "in").string() + "' '" + name + "'"));
    }
    kwtest::Splice(disk_.image, disk_.parts[1].start, dir_ / "part.vol");
    Open(true);
    const std::string root = "\\\\.\\disk1.part2";
    EXPECT_EQ(ReadAll(root + "\\a:b.txt"), "colon name\n");
    // A restore's temporary copy of a name with ':' is refused: nothing lands.
    EXPECT_FALSE(PutLikeRestore(root, "a:b.txt", Pattern(3000, 1), true));
    EXPECT_FALSE(PutLikeRestore(root, "x:c2.txt", Pattern(3000, 2), false));
    EXPECT_FALSE(hp_.DeleteFile(root + "\\q:b.txt"));
    // A copy under a plain name replaces the name with ':' itself.
    const std::string fresh = Pattern(5000, 3);
    FILEHANDLE* h = hp_.CreateFile(root + "\\~fresh.0badf00d.kwpart");
    ASSERT_NE(h, nullptr);
    size_t done = 0;
    EXPECT_TRUE(h->Write(fresh.data(), fresh.size(), &done) && h->Sync());
    h->Release();
    EXPECT_FALSE(hp_.MoveFile(root + "\\~fresh.0badf00d.kwpart", root + "\\z:c2.txt"));
    EXPECT_TRUE(hp_.ReplaceFile(root + "\\~fresh.0badf00d.kwpart", root + "\\a:b.txt"));
    kwLibClose();
    const fs::path vol = Volume(kTargets[1]);
    EXPECT_EQ(NtfsToolProblems(vol), "");
    EXPECT_TRUE(NtfsCat(vol, "/a:b.txt") == fresh);
    EXPECT_EQ(NtfsCat(vol, "/b.txt"), put.at("b.txt"));
    EXPECT_EQ(NtfsCat(vol, "/c2.txt"), put.at("c2.txt"));
    EXPECT_TRUE(NtfsCat(vol, "/big.bin") == Bytes(dir_ / "big.bin"));
    const std::string listing = ToolListing(vol, true);
    EXPECT_EQ(listing.find(".kwpart"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("z:c2.txt"), std::string::npos) << listing;
}

// Folders whose path inside the NTFS partition is 250 to 300 UTF-16 units
// long (two names, each within NTFS's 255), made through the namespace as
// the restore makes them: each is made, and ntfsinfo finds it. Names of
// two-byte characters make paths of twice as many bytes.
TEST_F(HiddenWrites, LongFolderPathsAreMade) {
    Open(true);
    kw::vfs::VFS_NAMESPACE ns;
    kw::hidpart::InstallHidPartExtender(ns);
    const std::string root = "\\\\.\\disk1.part2";
    struct Case {
        size_t units; // of "\first\second"
        const char* unit;
    };
    const Case cases[] = {{250, "a"}, {257, "b"}, {258, "c"},        {270, "d"},       {285, "e"},
                          {286, "f"}, {300, "g"}, {258, "\xC3\xA9"}, {300, "\xC3\xA8"}};
    std::vector<std::string> made;
    for (const Case& c : cases) {
        std::string first, second;
        for (size_t i = 0; i < 150; ++i)
            first += c.unit;
        for (size_t i = 0; i < c.units - 152; ++i)
            second += c.unit;
        EXPECT_TRUE(ns.CreateDirectory(root + "\\" + first)) << c.units << c.unit;
        EXPECT_TRUE(ns.CreateDirectory(root + "\\" + first + "\\" + second)) << c.units << c.unit;
        made.push_back("/" + first + "/" + second);
    }
    kw::hidpart::RemoveHidPartExtender(ns);
    kwLibClose();
    const fs::path vol = Volume(kTargets[1]);
    EXPECT_EQ(NtfsToolProblems(vol), "");
    for (const std::string& path : made)
        EXPECT_TRUE(
            kwtest::Run("ntfsinfo -F '" + path + "' '" + vol.string() + "' >/dev/null 2>&1"))
            << path.size();
}

// A .KWI file on FAT grows in 8 MiB steps where they fit, so that it lies in
// one run while another file grows beside it; a handle reports what was
// written, and the file ends at that size. Where a step does not fit, the
// file grows as far as it needs.
TEST_F(HiddenWrites, ImageFilesOnFatGrowInStepsAndEndAtTheirSize) {
    Open(true);
    struct Case {
        const Target& t;
        size_t pieces;
    } cases[] = {{kTargets[2], 24}, {kTargets[0], 6}}; // FAT32 holds a step, FAT16 does not
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t.root);
        const std::string root = c.t.root;
        FILEHANDLE* image = hp_.CreateFile(root + "\\BACKUP.KWI");
        FILEHANDLE* other = hp_.CreateFile(root + "\\OTHER.BIN");
        ASSERT_TRUE(image != nullptr && other != nullptr);
        std::string written;
        for (size_t i = 0; i < c.pieces; ++i) {
            const std::string piece = Pattern(40000 + i, unsigned(i));
            size_t done = 0;
            ASSERT_TRUE(image->Write(piece.data(), piece.size(), &done));
            ASSERT_TRUE(other->Write(piece.data(), piece.size(), &done));
            written += piece;
            uint64_t size = 0;
            ASSERT_TRUE(image->GetSize(&size));
            ASSERT_EQ(size, written.size());
        }
        // Read back through the handle: nothing past what was written.
        ASSERT_TRUE(image->SetPosition(written.size() - 10));
        char tail[64];
        size_t got = 0;
        EXPECT_TRUE(image->Read(tail, sizeof tail, &got));
        EXPECT_EQ(got, 10u);
        EXPECT_TRUE(image->Sync());
        image->Release();
        other->Release();
        kwLibClose();
        const fs::path vol = Volume(c.t);
        EXPECT_TRUE(kwtest::Run("fsck.fat -n '" + vol.string() + "'"));
        EXPECT_TRUE(ToolRead(vol, false, "/BACKUP.KWI") == written);
        EXPECT_TRUE(ToolRead(vol, false, "/OTHER.BIN") == written);
        if (c.t.part == 2) {
            // istat's sectors of the image file run on without a gap.
            const std::string fls = kwtest::Capture("fls '" + vol.string() + "'");
            const size_t name = fls.find("\tBACKUP.KWI");
            ASSERT_NE(name, std::string::npos);
            const size_t start = fls.rfind(' ', name) + 1;
            const std::string inode = fls.substr(start, fls.find(':', start) - start);
            std::istringstream sectors(kwtest::Capture("istat '" + vol.string() + "' " + inode +
                                                       " | sed -n '/^Sectors:/,$p' | tail -n +2"));
            uint64_t last = 0, gaps = 0, count = 0;
            for (uint64_t s; sectors >> s; ++count) {
                gaps += count > 0 && s != last + 1;
                last = s;
            }
            EXPECT_GE(count * 512, written.size());
            EXPECT_EQ(gaps, 0u);
        }
        Open(true);
    }
}

// The restore's write path cut after every write of the disk, and with the
// writes between two flushes in any order, for a new file and a replaced
// one: in every state (on FAT once the next start's disk scan has run) the
// name holds the old file or the new one, every other file keeps its bytes,
// and the tools find nothing wrong (on FAT not even clusters no file uses);
// no name points at freed space (the tools would read freed bytes or fail).
// With `cleanup`, the same holds once the next restore has deleted the
// temporary copy a cut left.
void HiddenWrites::CutRestores(const Target& t, bool cleanup) {
    {
        SCOPED_TRACE(t.root);
        const std::string root = t.root;
        const std::string replaced = t.ntfs ? "/big.bin" : "/HELLO.TXT";
        const std::string kept = t.ntfs ? "/KEEP.BIN" : "/Sub/A long name.bin";
        Open(true);
        ASSERT_TRUE(PutLikeRestore(root, "KEEP.BIN", Bytes(dir_ / "big.bin"), false));
        kwLibClose();
        const fs::path oldVol = Volume(t);
        const std::string oldReplaced = ToolRead(oldVol, t.ntfs, replaced);
        const kwtest::NtfsTimes oldTimes =
            t.ntfs ? kwtest::NtfsToolTimes(oldVol, replaced) : kwtest::NtfsTimes{};
        const std::string base = Bytes(disk_.image);
        const std::string fresh = Pattern(30000, 21), over = Pattern(12000, 22);
        std::vector<kwtest::DiskEvent> log;
        Open(true, &log);
        ASSERT_TRUE(PutLikeRestore(root, "FRESH.BIN", fresh, false));
        ASSERT_TRUE(PutLikeRestore(root, replaced.substr(1), over, true));
        kwLibClose();
        const kwtest::FixturePart& part = disk_.parts[t.part];
        const uint64_t first = uint64_t{part.start} * 512, end = first + uint64_t{part.count} * 512;
        // Beyond the partition only its table entry (type 3Ch while a FAT
        // change holds clusters no entry names yet).
        const uint64_t table = part.logical ? part.start - 63 : 0;
        for (const kwtest::DiskEvent& e : log)
            ASSERT_TRUE(e.flush || (e.sector * 512 >= first && e.sector * 512 < end) ||
                        (!t.ntfs && e.sector == table));
        const size_t writes = size_t(std::count_if(
            log.begin(), log.end(), [](const kwtest::DiskEvent& e) { return !e.flush; }));
        const size_t step = size_t(kwtest::SizedForBuild(1, 3));
        const fs::path vol = dir_ / "cut.vol";
        // The state a volume is in: the tools' checks, the old file or the
        // new one under each name.
        auto judge = [&](const fs::path& v, bool whole) {
            if (t.ntfs)
                ASSERT_EQ(NtfsfixProblems(v), "");
            else
                ASSERT_EQ(FsckProblems(v), "");
            const std::string now = ToolRead(v, t.ntfs, replaced);
            ASSERT_TRUE(now == oldReplaced || now == over) << now.size();
            const std::string added = ToolRead(v, t.ntfs, "/FRESH.BIN");
            ASSERT_TRUE(added == "<missing>" || added == fresh) << added.size();
            if (t.ntfs) {
                // Each file under its name carries its own times: the old
                // file its old ones, a new one those the restore gave it.
                // Until the old record is freed it keeps the name in its
                // own attributes, which ifind (istat's 100-ns part) may
                // take; the second is ntfsinfo's, through the index.
                auto second = [](uint64_t time) { return time / kwtime::kTicksPerSecond; };
                const uint64_t modified = kwtest::NtfsToolTimes(v, replaced).modified;
                EXPECT_EQ(second(modified), second(now == over ? kTime : oldTimes.modified));
                if (added == fresh) {
                    EXPECT_EQ(second(kwtest::NtfsToolTimes(v, "/FRESH.BIN").modified),
                              second(kTime));
                }
            }
            if (whole) {
                EXPECT_TRUE(now == over && added == fresh);
                if (t.ntfs) {
                    EXPECT_EQ(kwtest::NtfsToolTimes(v, replaced).modified, kTime);
                }
                EXPECT_EQ(t.ntfs ? NtfsToolProblems(v)
                                 : kwtest::Capture("fsck.fat -n '" + v.string() +
                                                   "' >/dev/null || echo bad"),
                          "");
            }
        };
        // A FAT state as the next start leaves it: the disk scanned (a
        // change cut under type 3Ch recovered, every question answered Yes).
        ScanHost yes;
        auto volumeOf = [&](const std::string& state) {
            if (t.ntfs) {
                kwtest::WriteChanged(vol, state.substr(first, end - first));
                return vol;
            }
            kwtest::WriteChanged(disk_.image, state);
            Open(true);
            kwLibClose();
            EXPECT_EQ(kwtest::ReadAt(disk_.image, table * 512 + 446 + 4, 1)[0] == 0x3C, false);
            return Volume(t);
        };
        kwtest::ForEachCutState(base, log, [&](const std::string& state, size_t k) {
            if (k % step != 0 && k != writes)
                return;
            SCOPED_TRACE("cut after write " + std::to_string(k) + " of " + std::to_string(writes));
            judge(volumeOf(state), k == writes);
            if (!cleanup || ToolListing(vol, t.ntfs).find(".kwpart") == std::string::npos)
                return;
            // The next restore into the folder deletes the temporary copy:
            // nothing else may go with it.
            SCOPED_TRACE("after the leftover is deleted");
            {
                std::fstream image(disk_.image, std::ios::binary | std::ios::in | std::ios::out);
                image.seekp(std::streamoff(first));
                image << state.substr(first, end - first);
            }
            Open(true);
            std::vector<std::string> leftovers;
            kw::vfs::VFS_ENTRY e;
            kw::vfs::FILEITERATOR* it = hp_.FindFirst(root + "\\*", &e);
            for (bool more = it != nullptr; more; more = it->FindNext(&e))
                if (e.name.find(".kwpart") != std::string::npos)
                    leftovers.push_back(e.name);
            if (it != nullptr)
                it->Release();
            for (const std::string& name : leftovers)
                EXPECT_TRUE(hp_.DeleteFile(root + "\\" + name)) << name;
            kwLibClose();
            const fs::path cleaned = Volume(t);
            judge(cleaned, false);
            EXPECT_EQ(ToolListing(cleaned, t.ntfs).find(".kwpart"), std::string::npos);
        });
        // Both flush between their steps: the writes between two flushes in
        // any order a disk may apply them leave the old file or the new.
        size_t offered = 0;
        kwtest::ForEachReorderedCutState(base, log, [&](const std::string& state) {
            if (offered++ % step != 0)
                return;
            SCOPED_TRACE("reordered state " + std::to_string(offered));
            judge(volumeOf(state), false);
        });
        kwtest::WriteChanged(disk_.image, base);
    }
}

TEST_F(HiddenWrites, RestoresCutAtEveryWriteLeaveTheOldFileOrTheNew) {
    CutRestores(kTargets[0], false);
    CutRestores(kTargets[1], false);
}

TEST_F(HiddenWrites, TheLeftoverOfACutRestoreGoesAloneOnFat) {
    CutRestores(kTargets[0], true);
}

// A replace cut after the new file took the old one's name beside its own:
// deleting the temporary copy removes that one name only, never the old
// file's entry.
TEST_F(HiddenWrites, TheLeftoverOfACutRestoreGoesAloneOnNtfs) {
    CutRestores(kTargets[1], true);
}

} // namespace

namespace {

// Random restores (new files and replacements of every size from empty to
// several clusters, under short, long and mixed-case names) and deletes on
// FAT16 and NTFS against a model: after each step the checker passes and
// every file reads as the model holds it.
TEST_F(HiddenWrites, RandomRestoresAndDeletesAgainstAModel) {
    const char* names[] = {"A.TXT",
                           "b.bin",
                           "Mixed Case Name.dat",
                           "~NOT.A.kwpart.TXT",
                           "a rather long name that needs many long-name pieces.bin",
                           "Z",
                           "DATA.KWI",
                           "x y z"};
    const size_t sizes[] = {0, 1, 300, 700, 4096, 5000, 70000};
    const int steps = kwtest::SizedForBuild(24, 8);
    for (const Target& t : {kTargets[0], kTargets[1]}) {
        SCOPED_TRACE(t.root);
        std::map<std::string, std::string> model;
        uint32_t seed = 12345;
        auto next = [&seed](uint32_t n) {
            seed = seed * 1103515245u + 12345u;
            return (seed >> 16) % n;
        };
        for (int step = 0; step < steps; ++step) {
            const std::string name = names[next(std::size(names))];
            SCOPED_TRACE("step " + std::to_string(step) + ": " + name);
            Open(true);
            if (model.count(name) != 0 && next(4) == 0) {
                ASSERT_TRUE(hp_.DeleteFile(std::string(t.root) + "\\" + name));
                model.erase(name);
            } else {
                const std::string data = Pattern(sizes[next(std::size(sizes))], seed);
                ASSERT_TRUE(PutLikeRestore(t.root, name, data, model.count(name) != 0));
                model[name] = data;
            }
            kwLibClose();
            const fs::path vol = Volume(t);
            if (t.ntfs)
                ASSERT_EQ(NtfsToolProblems(vol), "");
            else
                ASSERT_TRUE(kwtest::Run("fsck.fat -n '" + vol.string() + "'"));
            for (const auto& [file, bytes] : model)
                ASSERT_TRUE(ToolRead(vol, t.ntfs, "/" + file) == bytes) << file;
            ASSERT_EQ(ToolListing(vol, t.ntfs).find(".0badf00d.kwpart"), std::string::npos);
        }
    }
}

} // namespace

namespace {

// A FAT root with room for a copy's short name but not for the long name it
// is moved onto: the move fails, the copy keeps its name and its clusters
// until its delete frees them, and the volume passes the checker.
TEST_F(HiddenWrites, AMoveWithoutRoomForTheNameLeavesTheCopyWhole) {
    std::string files;
    for (int i = 0; i < 504; ++i) { // 512 root entries: label, Sub, HELLO.TXT, these, 5 free
        const fs::path f = dir_ / "fill" / ("F" + std::to_string(i));
        WriteText(f, "");
        files += " '" + f.string() + "'";
    }
    ASSERT_TRUE(kwtest::Run("mcopy -i " + Vol(0) + files + " ::/"));
    Open(true);
    const std::string root = kTargets[0].root, temp = root + "\\~x.0badf00d.kwpart";
    const std::string name(60, 'n'); // six entries; the copy's name takes three
    FILEHANDLE* h = hp_.CreateFile(temp);
    ASSERT_NE(h, nullptr);
    size_t done = 0;
    const std::string data = Pattern(9000, 1);
    EXPECT_TRUE(h->Write(data.data(), data.size(), &done));
    h->Release();
    EXPECT_FALSE(hp_.MoveFile(temp, root + "\\" + name));
    EXPECT_TRUE(ReadAll(temp) == data);
    EXPECT_TRUE(hp_.DeleteFile(temp));
    kwLibClose();
    const fs::path vol = Volume(kTargets[0]);
    EXPECT_TRUE(kwtest::Run("fsck.fat -n '" + vol.string() + "'"));
    EXPECT_EQ(ToolListing(vol, false).find(".kwpart"), std::string::npos);
    EXPECT_EQ(ToolRead(vol, false, "/" + name), "<missing>");
    EXPECT_TRUE(ToolRead(vol, false, "/HELLO.TXT") == Bytes(dir_ / "hello.txt"));
}

} // namespace

namespace {

// Moves the provider refuses write nothing: onto a taken name without
// replace, over a folder, a folder itself, out of the partition, and on NTFS
// a replace across folders.
TEST_F(HiddenWrites, RefusedMovesWriteNothing) {
    Open(true);
    for (const Target& t : kTargets) {
        const std::string root = t.root;
        ASSERT_TRUE(hp_.CreateDirectory(root + "\\Dir"));
        ASSERT_TRUE(PutLikeRestore(root, "ONE.BIN", Pattern(3000, 1), false));
        ASSERT_TRUE(PutLikeRestore(root + "\\Dir", "TWO.BIN", Pattern(5000, 2), false));
    }
    kwLibClose();
    std::vector<kwtest::DiskEvent> log;
    Open(true, &log);
    for (const Target& t : kTargets) {
        SCOPED_TRACE(t.root);
        const std::string root = t.root;
        EXPECT_FALSE(hp_.MoveFile(root + "\\ONE.BIN", root + "\\Dir\\TWO.BIN"));
        EXPECT_FALSE(hp_.ReplaceFile(root + "\\ONE.BIN", root + "\\Dir"));
        EXPECT_FALSE(hp_.ReplaceFile(root + "\\Dir", root + "\\ONE.BIN"));
        EXPECT_FALSE(hp_.ReplaceFile(root + "\\ONE.BIN", "\\\\.\\disk1.part9\\ONE.BIN"));
        EXPECT_FALSE(hp_.ReplaceFile(root + "\\ONE.BIN", root + "\\ONE.BIN"));
        if (t.ntfs) {
            EXPECT_FALSE(hp_.ReplaceFile(root + "\\ONE.BIN", root + "\\Dir\\TWO.BIN"));
        }
    }
    kwLibClose();
    EXPECT_EQ(
        std::count_if(log.begin(), log.end(), [](const kwtest::DiskEvent& e) { return !e.flush; }),
        0);
}

} // namespace
