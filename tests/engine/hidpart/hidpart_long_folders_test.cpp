// Folders with long names on hidden NTFS and FAT32 partitions: every length
// from 200 to the 255 UTF-16 units both allow, of ASCII, two- and
// three-byte characters, at depth 1 and 5, made through the provider; each
// takes a folder, a small and a 3 MB file, a rename and a delete inside it.
// kwfs reads, writes and deletes in them, and the image library writes an
// image into them. ntfs-3g's tools (ntfsls, ntfscat, ntfsfix) and mtools
// with fsck.fat judge every result. A close whose writes fail is reported
// as a failure where the caller can learn it: the provider's Sync and the
// library's Commit.
#include "engine/disk/kwlib.h"
#include "engine/hidpart/hidpart.h"
#include "engine/imgaccess/partition_copy.h"
#include "kwvaults.h"
#include "platform/disk/disk_driver.h"
#include "platform/disk/fault_disk_source.h"
#include "tests/engine/disk/disk_fixture.h"
#include "tests/engine/fs_modules_env.h"
#include "tests/engine/hidpart/next_scan.h"
#include "tests/support/sanitizer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

// Named apart: the sources of this program build as one unit.
namespace long_folders {

namespace fs = std::filesystem;
using kw::vfs::FILEHANDLE;
using kwtest::kCyl;

const size_t kLengths[] = {200, 231, 232, 255};
// One-, two- and three-byte UTF-8, each one UTF-16 unit.
const char* const kUnits[] = {"a", "\xC3\xA9", "\xE3\x81\x82"};
constexpr size_t kBig = 3 << 20;

std::string LongName(char first, size_t units, const char* unit) {
    std::string out(1, first);
    for (size_t i = 1; i < units; ++i)
        out += unit;
    return out;
}

std::string Pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
    return s;
}

std::string Q(const std::string& s) {
    return kwtest::ShellQuote(s);
}

// A path of the provider ('\') as the tools spell it ('/').
std::string Slashed(std::string path) {
    for (char& c : path)
        c = c == '\\' ? '/' : c;
    return path;
}

// One partition of the disk: its provider root and its kind.
struct Target {
    int part; // in disk_.parts
    const char* root;
    bool ntfs;
};
const Target kTargets[] = {{0, "\\\\.\\disk1.part1", true}, {1, "\\\\.\\disk1.part2", false}};

// An MBR disk of a 6-cylinder NTFS partition (mkntfs, 4 KiB clusters) and a
// 6-cylinder FAT32 one, behind a source that fails a chosen write.
class LongFolders : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("MTOOLS_SKIP_CHECK", "1", 1);
        image_ = dir_ / "disk.img";
        parts_ = {{0x07, kCyl, 6 * kCyl}, {0x0C, 7 * kCyl, 6 * kCyl}};
        kwtest::MakeSparse(image_, uint64_t{13} * kCyl * 512);
        kwtest::WriteLayout(image_, parts_, 0, 0);
        const fs::path ntfs = dir_ / "ntfs.vol";
        kwtest::MakeSparse(ntfs, uint64_t{parts_[0].count} * 512);
        ASSERT_TRUE(kwtest::Run("mkntfs -F -Q -q -c 4096 -p " + std::to_string(parts_[0].start) +
                                " -H 255 -S 63 " + Q(ntfs.string())));
        kwtest::Splice(image_, parts_[0].start, ntfs);
        fs::remove(ntfs);
        ASSERT_TRUE(kwtest::Run("mkfs.fat --offset " + std::to_string(parts_[1].start) +
                                " -F 32 -s 1 " + Q(image_.string()) + " " +
                                std::to_string(parts_[1].count / 2)));
        view_.sysRoot = (dir_ / "sys").string();
        view_.devRoot = (dir_ / "dev").string();
        view_.mountInfo = "22 1 259:3 / / rw - ext4 /dev/p3 rw\n";
        kw::plat::SetHostViewForTests([this] { return view_; });
        kwtest::ProvideFailingImage(image_, 0, &faulty_);
        ASSERT_EQ(kwLibOpen(), KW_OK);
    }
    void TearDown() override {
        kwLibClose();
        kw::plat::SetDiskProviderForTests(nullptr);
        kw::plat::SetHostViewForTests(nullptr);
    }

    // The next write of the disk fails (once).
    void FailNextWrite() { faulty_->FailWriteNumber(faulty_->WritesSeen() + 1); }

    // A new file through the provider; false when a step fails.
    bool Put(const std::string& path, const std::string& bytes) {
        FILEHANDLE* h = hp_.CreateFile(path);
        if (h == nullptr)
            return false;
        size_t done = 0;
        bool ok = h->Write(bytes.data(), bytes.size(), &done) && done == bytes.size() && h->Sync();
        h->Release();
        return ok;
    }
    std::string Read(const std::string& path) {
        FILEHANDLE* h = hp_.OpenFileReadOnly(path);
        if (h == nullptr)
            return "<missing>";
        std::string out(kBig + 1, '\0');
        size_t done = 0;
        const bool ok = h->Read(out.data(), out.size(), &done);
        h->Release();
        out.resize(done);
        return ok ? out : "<unreadable>";
    }

    // The partition as a volume file (the disk closed first).
    fs::path Volume(const Target& t) {
        const fs::path vol = dir_ / "part.vol";
        kwtest::CopyRange(image_, uint64_t{parts_[t.part].start} * 512,
                          uint64_t{parts_[t.part].count} * 512, vol);
        return vol;
    }
    // A file's bytes as ntfscat or mcopy read them ("<missing>").
    std::string ToolRead(const fs::path& vol, const Target& t, const std::string& path) {
        std::string out;
        if (t.ntfs)
            return kwtest::RunCapturing("ntfscat " + Q(vol.string()) + " " + Q(path), &out)
                       ? out
                       : "<missing>";
        const fs::path copy = dir_ / "read.bin";
        fs::remove(copy);
        if (!kwtest::Run("LC_ALL=C.UTF-8 mcopy -n -i " + Q(vol.string()) + " " + Q("::" + path) +
                         " " + Q(copy.string())))
            return "<missing>";
        std::ifstream in(copy, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Every path below the root, folders ending in '/', as ntfsls -R -F or
    // mdir -/ list them.
    std::set<std::string> ToolTree(const fs::path& vol, const Target& t) {
        std::istringstream in(
            t.ntfs ? kwtest::Capture("LC_ALL=C.UTF-8 ntfsls -R -F " + Q(vol.string()))
                   : kwtest::Capture("LC_ALL=C.UTF-8 mdir -/ -b -i " + Q(vol.string()) + " ::/"));
        std::set<std::string> out;
        std::string line, folder = "/";
        while (std::getline(in, line)) {
            if (line.empty() || line == "./" || line == "../" || line.ends_with("/./") ||
                line.ends_with("/../"))
                continue;
            if (t.ntfs && line.back() == ':' && line[0] == '/') {
                folder = line.substr(0, line.size() - 1); // "/a/b/:" -> "/a/b/"
                continue;
            }
            out.insert(t.ntfs ? folder + line : line.substr(2)); // mdir: "::/a/b"
        }
        return out;
    }
    // What the tools find wrong with the volume ("" for nothing).
    std::string ToolProblems(const fs::path& vol, const Target& t) {
        std::string out;
        if (!t.ntfs)
            return kwtest::RunCapturingAll("fsck.fat -n " + Q(vol.string()), &out) ? "" : out;
        const bool fixed = kwtest::RunCapturingAll("ntfsfix -n " + Q(vol.string()), &out);
        std::string resize;
        kwtest::RunCapturingAll("ntfsresize -i -f " + Q(vol.string()), &resize);
        return (fixed ? "" : out) + (resize.find("accounting") == std::string::npos ? "" : resize);
    }

    kwtest::TempDir dir_;
    fs::path image_;
    std::vector<kwtest::FixturePart> parts_;
    kw::plat::HostView view_;
    kw::plat::FaultySectorSource* faulty_ = nullptr;
    kw::hidpart::HIDPART_FILESYSEXTENDER hp_;
};

// What a partition is expected to hold: paths below the root (folders
// ending in '/') and the bytes of some files.
struct Expected {
    std::set<std::string> tree;
    std::map<std::string, std::string> bytes;
};

// Every name of the table, at depth 1 and below four 255-unit folders of
// its kind of character at depth 5, on NTFS and FAT32: each takes a folder,
// a small file (renamed), a file deleted, and at depth 5 a 3 MB file.
class LongFolderTable : public LongFolders {
protected:
    void MakeTable(const Target& t, Expected& e) {
        SCOPED_TRACE(t.root);
        for (const char* unit : kUnits) {
            std::string chain = t.root;
            for (char level = 'A'; level < 'E'; ++level) {
                chain += "\\" + LongName(level, 255, unit);
                ASSERT_TRUE(hp_.CreateDirectory(chain));
                e.tree.insert(Slashed(chain.substr(strlen(t.root))) + "/");
            }
            for (size_t units : kLengths) {
                const std::string name = LongName('F', units, unit);
                MakeOne(std::string(t.root) + "\\" + name, strlen(t.root), false, e);
                MakeOne(chain + "\\" + name, strlen(t.root), true, e);
            }
        }
    }
    void MakeOne(const std::string& folder, size_t rootLength, bool big, Expected& e) {
        SCOPED_TRACE(folder.size());
        const std::string shown = Slashed(folder.substr(rootLength));
        const std::string small = Pattern(700, unsigned(folder.size()));
        ASSERT_TRUE(hp_.CreateDirectory(folder));
        ASSERT_TRUE(hp_.CreateDirectory(folder + "\\sub"));
        ASSERT_TRUE(Put(folder + "\\small.txt", small));
        ASSERT_TRUE(Put(folder + "\\gone.txt", "going"));
        ASSERT_TRUE(hp_.MoveFile(folder + "\\small.txt", folder + "\\renamed.txt"));
        ASSERT_TRUE(hp_.DeleteFile(folder + "\\gone.txt"));
        EXPECT_EQ(Read(folder + "\\renamed.txt"), small);
        for (const char* name : {"/", "/sub/", "/renamed.txt"})
            e.tree.insert(shown + name);
        e.bytes[shown + "/renamed.txt"] = small;
        if (big) {
            const std::string bytes = Pattern(kBig, unsigned(folder.size()));
            ASSERT_TRUE(Put(folder + "\\big.bin", bytes));
            EXPECT_TRUE(Read(folder + "\\big.bin") == bytes);
            e.tree.insert(shown + "/big.bin");
            e.bytes[shown + "/big.bin"] = bytes;
        }
    }
    void ExpectAsTheToolsRead(const Target& t, const Expected& e) {
        SCOPED_TRACE(t.root);
        const fs::path vol = Volume(t);
        EXPECT_EQ(ToolProblems(vol, t), "");
        const std::set<std::string> tree = ToolTree(vol, t);
        EXPECT_TRUE(tree == e.tree) << tree.size() << " listed, " << e.tree.size() << " made";
        for (const auto& [path, bytes] : e.bytes)
            EXPECT_TRUE(ToolRead(vol, t, path) == bytes) << path.size();
    }
};

// Then kwfs on the same disk: a file put into each 232- and 255-unit folder
// at depth 5 (its bytes read back by kwfs cat and by the tools), the renamed
// file there taken away.
TEST_F(LongFolderTable, EveryLongNameTakesFilesAndFoldersThroughTheProviderAndKwfs) {
    std::map<int, Expected> expected;
    for (const Target& t : kTargets)
        MakeTable(t, expected[t.part]);
    kwLibClose();
    const std::string put = Pattern(20000, 9);
    std::ofstream(dir_ / "in", std::ios::binary) << put;
    for (const Target& t : kTargets) {
        SCOPED_TRACE(t.root);
        Expected& e = expected[t.part];
        const std::string source = Q("disk:" + image_.string() + ":" + std::to_string(t.part + 1));
        std::vector<std::string> folders;
        for (const char* unit : kUnits) {
            for (size_t units : {232, 255}) {
                std::string folder;
                for (char level = 'A'; level < 'E'; ++level)
                    folder += LongName(level, 255, unit) + "/";
                folders.push_back(folder + LongName('F', units, unit));
            }
        }
        for (const std::string& folder : folders) {
            std::string out;
            EXPECT_TRUE(kwtest::RunCapturingAll(std::string(KW_KWFS) + " put " + source + " " +
                                                    Q(folder + "/put.bin") + " < " +
                                                    Q((dir_ / "in").string()),
                                                &out))
                << out;
            EXPECT_TRUE(kwtest::RunCapturing(std::string(KW_KWFS) + " cat " + source + " " +
                                                 Q(folder + "/put.bin"),
                                             &out) &&
                        out == put);
            EXPECT_TRUE(kwtest::RunCapturingAll(
                std::string(KW_KWFS) + " rm " + source + " " + Q(folder + "/renamed.txt"), &out))
                << out;
            e.tree.insert("/" + folder + "/put.bin");
            e.bytes["/" + folder + "/put.bin"] = put;
            e.tree.erase("/" + folder + "/renamed.txt");
            e.bytes.erase("/" + folder + "/renamed.txt");
        }
        ExpectAsTheToolsRead(t, e);
    }
}

// The library's view of its file layer: the provider, whose handles can be
// made to fail the first write of their first Flush (the close's work).
class FailingCloseProvider : public kw::hidpart::HIDPART_FILESYSEXTENDER {
public:
    explicit FailingCloseProvider(kw::plat::FaultySectorSource** faulty) : faulty_(faulty) {}
    kw::vfs::FILEHANDLE* CreateFile(const std::string& path) override;
    bool failClose = false;

private:
    kw::plat::FaultySectorSource** faulty_;
};

// A handle that arms the disk's failure at its first Flush or Sync.
class ArmingHandle final : public FILEHANDLE {
public:
    ArmingHandle(FILEHANDLE* inner, kw::plat::FaultySectorSource* faulty)
        : inner_(inner), faulty_(faulty) {}
    uint32_t AddRef() override { return ++refs_; }
    uint32_t Release() override {
        const uint32_t left = --refs_;
        if (left == 0) {
            inner_->Release();
            delete this;
        }
        return left;
    }
    void* Reserved2(const char* name) override { return inner_->Reserved2(name); }
    bool GetSize(uint64_t* size) override { return inner_->GetSize(size); }
    bool SetSize(uint64_t size) override { return inner_->SetSize(size); }
    bool GetPosition(uint64_t* at) override { return inner_->GetPosition(at); }
    bool SetPosition(uint64_t at) override { return inner_->SetPosition(at); }
    bool Read(void* b, size_t n, size_t* done) override { return inner_->Read(b, n, done); }
    bool Write(const void* b, size_t n, size_t* done) override { return inner_->Write(b, n, done); }
    uint64_t GetTime() override { return inner_->GetTime(); }
    bool SetTime(uint64_t time) override { return inner_->SetTime(time); }
    bool SetTimes(const kwtime::FILE_TIMES& times) override { return inner_->SetTimes(times); }
    bool Flush() override { return Arm() && inner_->Flush(); }
    bool Sync() override { return Arm() && inner_->Sync(); }

private:
    bool Arm() {
        if (!armed_)
            faulty_->FailWriteNumber(faulty_->WritesSeen() + 1);
        armed_ = true;
        return true;
    }
    FILEHANDLE* inner_;
    kw::plat::FaultySectorSource* faulty_;
    bool armed_ = false;
    uint32_t refs_ = 1;
};

kw::vfs::FILEHANDLE* FailingCloseProvider::CreateFile(const std::string& path) {
    FILEHANDLE* h = HIDPART_FILESYSEXTENDER::CreateFile(path);
    if (h == nullptr || !failClose || !path.ends_with(".kwi"))
        return h;
    return new ArmingHandle(h, *faulty_);
}

// The image library writes a copy of the other partition into a 255-unit
// folder at depth 5 of each kind of character, on NTFS and on FAT32 (through
// the provider it is given): each image, read out by ntfscat or mcopy,
// verifies. Then one more whose close fails (the disk fails the first write
// of the volume file's first Flush): Commit says so, and no image is left.
TEST_F(LongFolders, TheLibraryWritesImagesIntoLongFoldersOrSaysItCouldNot) {
    FailingCloseProvider provider(&faulty_);
    ASSERT_EQ(PartStoreUseProvider(&provider, 1), 0);
    std::map<int, std::vector<std::string>> images;
    for (const Target& t : kTargets) {
        for (const char* unit : kUnits) {
            std::string folder = t.root;
            for (char level = 'A'; level <= 'E'; ++level) {
                folder += "\\" + LongName(level, 255, unit);
                ASSERT_TRUE(hp_.CreateDirectory(folder));
            }
            const std::string path = folder + "\\backup.kwi";
            int32_t error = 0;
            PART_STORE* store = PartStoreCreateNew(path.c_str(), nullptr, 0, 0, 0, nullptr, &error);
            ASSERT_NE(store, nullptr) << error;
            EXPECT_EQ(CopyLivePartition(store, kw::hidpart::HidPartFindPartition(1, 2 - t.part)),
                      KW_OK);
            EXPECT_EQ(store->Commit(), 0);
            store->Release();
            images[t.part].push_back(Slashed(path.substr(strlen(t.root))));
        }
        provider.failClose = true;
        const std::string lost = std::string(t.root) + "\\" + LongName('L', 255, "\xC3\xA9");
        ASSERT_TRUE(hp_.CreateDirectory(lost));
        int32_t error = 0;
        PART_STORE* store =
            PartStoreCreateNew((lost + "\\lost.kwi").c_str(), nullptr, 0, 0, 0, nullptr, &error);
        ASSERT_NE(store, nullptr) << error;
        EXPECT_EQ(CopyLivePartition(store, kw::hidpart::HidPartFindPartition(1, 2 - t.part)),
                  KW_OK);
        EXPECT_NE(store->Commit(), 0);
        store->Release();
        provider.failClose = false;
        EXPECT_FALSE(hp_.GetFileInfo(lost + "\\lost.kwi", nullptr));
    }
    PartStoreUseProvider(&provider, 0);
    kwLibClose();
    for (const Target& t : kTargets) {
        SCOPED_TRACE(t.root);
        const fs::path vol = Volume(t);
        EXPECT_EQ(ToolProblems(vol, t), "");
        for (const std::string& path : images[t.part]) {
            const fs::path out = dir_ / "out.kwi";
            std::ofstream(out, std::ios::binary) << ToolRead(vol, t, path);
            EXPECT_EQ(PartStoreVerify(out.string().c_str(), nullptr), 0) << path.size();
        }
        const std::set<std::string> tree = ToolTree(vol, t);
        EXPECT_EQ(
            std::count_if(tree.begin(), tree.end(),
                          [](const std::string& p) { return p.find("lost") != std::string::npos; }),
            0);
    }
}

// A file whose close fails (the disk fails the first write its Sync makes):
// Sync says so, and after the next scan (which frees the clusters a FAT file
// took without its entry) the tools find the volume sound, without the file
// on NTFS (a new file is named at its close) and on FAT32 with the file
// whole, without it, or as its creation left it, empty (its close stores
// nothing once a write of it failed).
TEST_F(LongFolders, AFailedCloseIsReportedBySync) {
    std::map<int, std::string> paths;
    const std::string bytes = Pattern(kBig, 3);
    for (const Target& t : kTargets) {
        std::string folder = std::string(t.root) + "\\" + LongName('F', 255, "\xE3\x81\x82");
        ASSERT_TRUE(hp_.CreateDirectory(folder));
        FILEHANDLE* h = hp_.CreateFile(folder + "\\file.bin");
        ASSERT_NE(h, nullptr);
        size_t done = 0;
        EXPECT_TRUE(h->Write(bytes.data(), bytes.size(), &done));
        FailNextWrite();
        EXPECT_FALSE(h->Sync());
        h->Release();
        paths[t.part] = Slashed(folder.substr(strlen(t.root))) + "/file.bin";
    }
    kwLibClose();
    kwtest::hidpart::NextScan();
    for (const Target& t : kTargets) {
        SCOPED_TRACE(t.root);
        const fs::path vol = Volume(t);
        EXPECT_EQ(ToolProblems(vol, t), "");
        const std::string now = ToolRead(vol, t, paths[t.part]);
        EXPECT_TRUE(now == "<missing>" || (!t.ntfs && (now == bytes || now.empty()))) << now.size();
    }
}

// Names past the 255 UTF-16 units NTFS and FAT hold (of ASCII, three-byte
// and four-byte characters, 256 units each) are refused before anything is
// written, through the provider (a file, a folder, a move) and through
// kwfs, which names the name, its length and the limit; names of 255 units
// are made (on NTFS one of 127 four-byte characters and one more; mtools
// reads no such name on FAT). A tree whose last level is such a name takes
// the levels it made away again.
TEST_F(LongFolders, NamesPastTheLimitAreRefusedWithTheirReason) {
    const std::string tooLong[] = {LongName('x', 256, "x"), LongName('x', 256, "\xE3\x81\x82"),
                                   LongName('\xF0', 129, "\xF0\x9F\x98\x80").substr(1)};
    auto longest = [](const Target& t) {
        return t.ntfs ? LongName('y', 128, "\xF0\x9F\x98\x80") : LongName('y', 255, "\xC3\xA9");
    };
    kw::vfs::VFS_NAMESPACE ns;
    ns.AddExtender(&hp_);
    for (const Target& t : kTargets) {
        SCOPED_TRACE(t.root);
        const std::string root = t.root;
        ASSERT_TRUE(Put(root + "\\keep.txt", "kept"));
        const uint64_t writes = faulty_->WritesSeen();
        for (const std::string& name : tooLong) {
            EXPECT_EQ(hp_.CreateFile(root + "\\" + name), nullptr);
            EXPECT_FALSE(hp_.CreateDirectory(root + "\\" + name));
            EXPECT_FALSE(hp_.MoveFile(root + "\\keep.txt", root + "\\" + name));
        }
        EXPECT_EQ(faulty_->WritesSeen(), writes);
        EXPECT_TRUE(Put(root + "\\" + longest(t), "longest"));
        std::vector<std::string> left{"stale"};
        EXPECT_FALSE(ns.CreateDirectoryTree(root + "\\T1\\T2\\" + tooLong[1], &left));
        EXPECT_TRUE(left.empty());
        EXPECT_FALSE(hp_.GetFileInfo(root + "\\T1", nullptr));
    }
    ns.RemoveExtender(&hp_);
    kwLibClose();
    const fs::path before = dir_ / "before.img";
    kwtest::CopyRange(image_, 0, fs::file_size(image_), before);
    std::ofstream(dir_ / "in", std::ios::binary) << "bytes";
    for (const Target& t : kTargets) {
        SCOPED_TRACE(t.root);
        const std::string source = Q("disk:" + image_.string() + ":" + std::to_string(t.part + 1));
        for (const std::string& name : tooLong) {
            std::string err;
            EXPECT_FALSE(kwtest::RunCapturingAll(std::string(KW_KWFS) + " put " + source + " " +
                                                     Q("keep/" + name) + " < " +
                                                     Q((dir_ / "in").string()),
                                                 &err));
            EXPECT_NE(err.find("\"" + name +
                               "\" (256 units): The name is too long: a name on "
                               "NTFS or FAT holds at most 255 UTF-16 units"),
                      std::string::npos)
                << err;
            EXPECT_NE(err.find("error 521"), std::string::npos) << err;
        }
    }
    EXPECT_TRUE(kwtest::Run("cmp -s " + Q(before.string()) + " " + Q(image_.string())));
    for (const Target& t : kTargets) {
        SCOPED_TRACE(t.root);
        const fs::path vol = Volume(t);
        EXPECT_EQ(ToolProblems(vol, t), "");
        const std::set<std::string> tree = ToolTree(vol, t);
        EXPECT_EQ(tree, (std::set<std::string>{"/keep.txt", "/" + longest(t)}));
        EXPECT_EQ(ToolRead(vol, t, "/" + longest(t)), "longest");
    }
}

} // namespace long_folders
