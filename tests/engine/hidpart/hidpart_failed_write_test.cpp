// Writes that fail: on a hidden FAT32 partition (mkfs.fat, filled by mtools)
// and a hidden NTFS one (mkntfs, ntfscp), each change of the provider runs
// once with every write it makes failing in turn (the disk answers EIO to
// that one write; the others pass), then a later change is made in the
// same session (with the volume held open by a reader, and without). The
// failed change must answer false, and after the next disk scan (which
// completes an interrupted FAT change) the tools (fsck.fat -n, ntfsfix -n,
// ntfsresize -i) find nothing wrong, and mtools or ntfscat read the volume
// as it was before the change or as the change leaves it (or as a cut there
// leaves it, where a row says so), with the later change and no other file
// lost. The same with one flush of the disk failing. The image library,
// writing through the provider, answers success only for an image that
// verifies.
#include "engine/disk/kwlib.h"
#include "engine/hidpart/hidpart.h"
#include "engine/imgaccess/partition_copy.h"
#include "kwvaults.h"
#include "platform/disk/disk_driver.h"
#include "platform/disk/fault_disk_source.h"
#include "platform/disk/file_disk_source.h"
#include "platform/disk/host_mounts.h"
#include "tests/engine/disk/disk_fixture.h"
#include "tests/engine/fs_modules_env.h"
#include "tests/engine/hidpart/next_scan.h"
#include "tests/support/recording_disk.h"
#include "tests/support/sanitizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

// Named apart: the sources of this program build as one unit.
namespace failed_writes {

namespace fs = std::filesystem;
using kw::vfs::FILEHANDLE;
using kwtest::kCyl;

std::string Q(const std::string& s) {
    return kwtest::ShellQuote(s);
}

std::string Pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
    return s;
}

// One partition of the disk: its place in the table, its provider root and
// its kind.
struct Target {
    int part;
    const char* root;
    bool ntfs;
};
const Target kTargets[] = {{0, "\\\\.\\disk1.part1", true}, {1, "\\\\.\\disk1.part2", false}};

const std::string kOld = "\\dir\\Old file with a long name.txt";
// On FAT, after ".", "..", keep.txt and kOld (8 entries) it takes seven,
// so that a new name in \dir (three entries) begins in the folder's first
// sector and ends in its second.
const std::string kFiller = "::/dir/" + std::string(70, 'f');
const std::string kOldBytes = Pattern(5000, 1);

// An MBR disk of a one-cylinder NTFS partition and a five-cylinder FAT32
// one, both holding \dir\keep.txt, \dir\<kOld>, \top.txt and an empty
// \empty. Each run restores the disk from a copy in memory (the sectors
// its writes reached), opens it behind a source that fails a chosen write,
// and closes it again.
class FailedWrites : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("MTOOLS_SKIP_CHECK", "1", 1);
        image_ = dir_ / "disk.img";
        parts_ = {{0x07, kCyl, kCyl}, {0x0C, 2 * kCyl, 5 * kCyl}};
        kwtest::MakeSparse(image_, uint64_t{7} * kCyl * 512);
        kwtest::WriteLayout(image_, parts_, 0, 0);
        view_.sysRoot = (dir_ / "sys").string();
        view_.devRoot = (dir_ / "dev").string();
        view_.mountInfo = "22 1 259:3 / / rw - ext4 /dev/p3 rw\n";
        kw::plat::SetHostViewForTests([this] { return view_; });
        ASSERT_NO_FATAL_FAILURE(Fill());
        std::ifstream in(image_, std::ios::binary);
        clean_.assign(std::istreambuf_iterator<char>(in), {});
        written_.clear();
    }
    void TearDown() override {
        kwLibClose();
        kw::plat::SetDiskProviderForTests(nullptr);
        kw::plat::SetHostViewForTests(nullptr);
    }

    void Fill() {
        const fs::path ntfs = dir_ / "ntfs.vol", keep = dir_ / "keep", old = dir_ / "old",
                       top = dir_ / "top";
        std::ofstream(keep, std::ios::binary) << "kept\n";
        std::ofstream(old, std::ios::binary) << kOldBytes;
        std::ofstream(top, std::ios::binary) << Pattern(3000, 2);
        kwtest::MakeSparse(ntfs, uint64_t{parts_[0].count} * 512);
        ASSERT_TRUE(kwtest::Run("mkntfs -F -Q -q -c 4096 -p " + std::to_string(parts_[0].start) +
                                " -H 255 -S 63 " + Q(ntfs.string())));
        ASSERT_TRUE(
            kwtest::Run("ntfscp -q " + Q(ntfs.string()) + " " + Q(top.string()) + " top.txt"));
        kwtest::Splice(image_, parts_[0].start, ntfs);
        fs::remove(ntfs);
        const std::string vol =
            Q(image_.string() + "@@" + std::to_string(uint64_t{parts_[1].start} * 512));
        ASSERT_TRUE(kwtest::Run("mkfs.fat --offset " + std::to_string(parts_[1].start) +
                                " -F 32 -s 1 " + Q(image_.string()) + " " +
                                std::to_string(parts_[1].count / 2)));
        ASSERT_TRUE(kwtest::Run("mmd -i " + vol + " ::/dir ::/empty") &&
                    kwtest::Run("mcopy -i " + vol + " " + Q(keep.string()) + " ::/dir/keep.txt") &&
                    kwtest::Run("mcopy -i " + vol + " " + Q(old.string()) + " " +
                                Q("::/dir/Old file with a long name.txt")) &&
                    kwtest::Run("mcopy -i " + vol + " " + Q(top.string()) + " ::/top.txt") &&
                    kwtest::Run("mcopy -i " + vol + " " + Q(keep.string()) + " " + Q(kFiller)));
        // NTFS folders and the files in them through the provider (ntfs-3g
        // makes no folder without a mount); the tools judge them below.
        Open(0);
        const std::string root = kTargets[0].root;
        ASSERT_TRUE(hp_.CreateDirectory(root + "\\dir") && hp_.CreateDirectory(root + "\\empty"));
        ASSERT_TRUE(Put(root + "\\dir\\keep.txt", "kept\n") && Put(root + kOld, kOldBytes));
        Close();
        for (const Target& t : kTargets)
            ASSERT_EQ(Problems(t, Volume(t)), "") << t.root;
    }

    // The library opened on the disk; its write number k from now fails
    // (0: none).
    void Open(uint64_t k) {
        const fs::path image = image_;
        kw::plat::SetDiskProviderForTests([this, image, k] {
            int err = 0;
            std::unique_ptr<kw::plat::SectorSource> disk = kw::plat::FileSectorSource::Open(
                image.string(), kw::plat::DiskFileKind::ImageFile, true, &err);
            disk = std::make_unique<kwtest::RecordingSource>(std::move(disk), &written_);
            auto faulty = std::make_unique<kw::plat::FaultySectorSource>(std::move(disk));
            faulty->FailWriteNumber(k);
            faulty_ = faulty.get();
            kw::plat::DiskScan scan;
            scan.disks.push_back(std::move(faulty));
            return scan;
        });
        ASSERT_EQ(kwLibOpen(), KW_OK);
    }
    void Close() {
        kwLibClose();
        kw::plat::SetDiskProviderForTests(nullptr);
        faulty_ = nullptr;
    }
    // The disk as it was after Fill, from the sectors written since.
    void Restore() {
        std::fstream io(image_, std::ios::binary | std::ios::in | std::ios::out);
        for (const kwtest::DiskEvent& e : written_)
            if (!e.flush) {
                io.seekp(std::streamoff(e.sector * 512));
                io.write(clean_.data() + e.sector * 512, std::streamsize(e.bytes.size()));
            }
        written_.clear();
    }

    bool Put(const std::string& path, const std::string& bytes) {
        FILEHANDLE* h = hp_.CreateFile(path);
        if (h == nullptr)
            return false;
        size_t done = 0;
        bool ok = h->Write(bytes.data(), bytes.size(), &done) && done == bytes.size() && h->Sync();
        h->Release();
        return ok;
    }

    // The partition as a volume file.
    fs::path Volume(const Target& t) {
        const fs::path vol = dir_ / "part.vol";
        kwtest::CopyRange(image_, uint64_t{parts_[t.part].start} * 512,
                          uint64_t{parts_[t.part].count} * 512, vol);
        return vol;
    }
    // What the tools find wrong with the partition ("" for nothing).
    // Clusters $Bitmap marks used that no file uses are no fault here: a
    // change frees its clusters after the records that used them, and a
    // failure between leaves them marked, as a cut there does.
    std::string Problems(const Target& t, const fs::path& volume) {
        const std::string vol = Q(volume.string());
        std::string out;
        if (!t.ntfs)
            return kwtest::RunCapturingAll("fsck.fat -n " + vol, &out) ? "" : out;
        const bool fixed = kwtest::RunCapturingAll("ntfsfix -n " + vol, &out);
        std::string resize, line, wrong;
        kwtest::RunCapturingAll("ntfsresize -i -f " + vol, &resize);
        std::istringstream lines(resize);
        while (std::getline(lines, line))
            if (line.starts_with("Cluster accounting failed") &&
                !line.ends_with("extra cluster in $Bitmap"))
                wrong += line + "\n";
        return (fixed ? "" : out) + wrong;
    }
    // Every path of the partition as the tools list it, folders ending in
    // '/', each file with its size and a hash of its bytes as the tools
    // read them.
    std::set<std::string> Contents(const Target& t, const fs::path& vol) {
        std::istringstream in(
            t.ntfs ? kwtest::Capture("LC_ALL=C.UTF-8 ntfsls -R -F " + Q(vol.string()))
                   : kwtest::Capture("LC_ALL=C.UTF-8 mdir -/ -b -i " + Q(vol.string()) + " ::/"));
        std::set<std::string> out;
        std::string line, folder = "/";
        while (std::getline(in, line)) {
            if (line.empty() || line.ends_with("./") || line.ends_with("../"))
                continue;
            if (t.ntfs && line.back() == ':' && line[0] == '/') {
                folder = line.substr(0, line.size() - 1);
                continue;
            }
            const std::string path = t.ntfs ? folder + line : line.substr(2);
            if (t.ntfs && path.find("/$") != std::string::npos)
                continue;
            out.insert(path.back() == '/' ? path : path + " " + ToolBytes(t, vol, path));
        }
        return out;
    }
    std::string ToolBytes(const Target& t, const fs::path& vol, const std::string& path) {
        std::string bytes;
        const fs::path copy = dir_ / "read.bin";
        fs::remove(copy);
        const bool read =
            t.ntfs ? kwtest::RunCapturing("ntfscat " + Q(vol.string()) + " " + Q(path), &bytes)
                   : kwtest::Run("LC_ALL=C.UTF-8 mcopy -n -i " + Q(vol.string()) + " " +
                                 Q("::" + path) + " " + Q(copy.string()));
        if (!t.ntfs && read) {
            std::ifstream f(copy, std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(f), {});
        }
        return read ? std::to_string(bytes.size()) + " " +
                          std::to_string(std::hash<std::string>{}(bytes))
                    : "<unreadable>";
    }

    // Whether the image at `path` of the volume, read out by the tools,
    // verifies.
    bool ImageVerifies(const Target& t, const fs::path& vol, const std::string& path) {
        const fs::path out = dir_ / "out.kwi";
        fs::remove(out);
        std::string bytes;
        bool read = true;
        if (t.ntfs) {
            read = kwtest::RunCapturing("ntfscat " + Q(vol.string()) + " " + Q(path), &bytes);
            std::ofstream(out, std::ios::binary) << bytes;
        } else {
            read = kwtest::Run("mcopy -n -i " + Q(vol.string()) + " " + Q("::" + path) + " " +
                               Q(out.string()));
        }
        return read && PartStoreVerify(out.string().c_str(), nullptr) == 0;
    }

    kwtest::TempDir dir_;
    fs::path image_;
    std::vector<kwtest::FixturePart> parts_;
    kw::plat::HostView view_;
    kwtest::hidpart::ScanHost scanHost_; // the scan's recovery answered Yes
    std::string clean_;
    std::vector<kwtest::DiskEvent> written_;
    kw::plat::FaultySectorSource* faulty_ = nullptr;
    kw::hidpart::HIDPART_FILESYSEXTENDER hp_;
};

using State = std::set<std::string>;
using Provider = kw::hidpart::HIDPART_FILESYSEXTENDER;

bool WriteAt(Provider& hp, const std::string& path, bool create, uint64_t at,
             const std::string& bytes) {
    FILEHANDLE* h = create ? hp.CreateFile(path) : hp.OpenFile(path);
    if (h == nullptr)
        return false;
    size_t done = 0;
    // The write's answer is left aside: the caller asks for the file to be
    // kept whatever it was, and the Sync answers false after a failed write.
    if (h->SetPosition(at))
        h->Write(bytes.data(), bytes.size(), &done);
    const bool synced = h->Sync();
    h->Release();
    return synced;
}

bool Resize(Provider& hp, const std::string& path, uint64_t size) {
    FILEHANDLE* h = hp.OpenFile(path);
    if (h == nullptr)
        return false;
    h->SetSize(size);
    const bool synced = h->Sync(); // false after a failed SetSize
    h->Release();
    return synced;
}

// The old state with the new file of the rows that make one, empty.
State WithEmptyFile(const State& before) {
    State out = before;
    out.insert("/dir/A new file.bin 0 " + std::to_string(std::hash<std::string>{}("")));
    return out;
}

// The new state with the old name of kOld as well.
State WithOldName(const State& before, const State& after) {
    State out = after;
    for (const std::string& line : before)
        if (line.starts_with("/dir/Old file"))
            out.insert(line);
    return out;
}

// One change: its answer on the partition whose root is given, and the
// states besides the old and the new one that a failure may leave, as a
// cut there leaves them (on NTFS or on both).
struct Row {
    const char* name;
    std::function<bool(Provider&, const std::string& root)> change;
    std::function<std::vector<State>(const State& before, const State& after)> between;
    bool ntfsOnly = false;
    // CreateDirectoryTree answers true when every level is there, even one
    // whose making answered false.
    bool trueWhenMade = false;
    // The bytes of kOld, written in place, may be part old and part new.
    bool inPlace = false;
};

// The state with the bytes of kOld left out (its size kept).
State WithoutOldBytes(State s) {
    State out;
    for (const std::string& line : s)
        out.insert(line.starts_with("/dir/Old file") ? line.substr(0, line.rfind(' ')) : line);
    return out;
}
const Row kRows[] = {
    // A new file is named before its data takes clusters: the file of
    // CreateFile, empty, stays when the write fails.
    {"create",
     [](Provider& hp, const std::string& root) {
         return WriteAt(hp, root + "\\dir\\A new file.bin", true, 0, Pattern(9000, 3));
     },
     [](const State& before, const State&) { return std::vector<State>{WithEmptyFile(before)}; }},
    {"grow",
     [](Provider& hp, const std::string& root) {
         return WriteAt(hp, root + kOld, false, kOldBytes.size(), Pattern(9000, 4));
     },
     nullptr},
    // Into the clusters the file has.
    {"overwrite",
     [](Provider& hp, const std::string& root) {
         return WriteAt(hp, root + kOld, false, 1000, Pattern(3000, 6));
     },
     nullptr, false, false, true},
    {"truncate", [](Provider& hp, const std::string& root) { return Resize(hp, root + kOld, 700); },
     nullptr},
    {"extend", [](Provider& hp, const std::string& root) { return Resize(hp, root + kOld, 20000); },
     nullptr},
    // NTFS keeps these bytes in the file's record.
    {"extend small",
     [](Provider& hp, const std::string& root) {
         return Resize(hp, root + "\\dir\\keep.txt", 300);
     },
     nullptr},
    {"create small",
     [](Provider& hp, const std::string& root) {
         return WriteAt(hp, root + "\\dir\\A new file.bin", true, 0, Pattern(300, 7));
     },
     [](const State& before, const State&) { return std::vector<State>{WithEmptyFile(before)}; }},
    {"create sized",
     [](Provider& hp, const std::string& root) {
         FILEHANDLE* h = hp.CreateFile(root + "\\dir\\A new file.bin");
         if (h == nullptr)
             return false;
         h->SetSize(20000);
         const bool synced = h->Sync();
         h->Release();
         return synced;
     },
     [](const State& before, const State&) { return std::vector<State>{WithEmptyFile(before)}; }},
    // NTFS names the file at its new place before the old name goes.
    {"move",
     [](Provider& hp, const std::string& root) {
         return hp.MoveFile(root + kOld, root + "\\Moved with another long name.txt");
     },
     [](const State& before, const State& after) {
         return std::vector<State>{WithOldName(before, after)};
     },
     true},
    {"replace",
     [](Provider& hp, const std::string& root) {
         return hp.ReplaceFile(root + kOld, root + "\\dir\\keep.txt");
     },
     [](const State& before, const State& after) {
         return std::vector<State>{WithOldName(before, after)};
     },
     true},
    {"delete", [](Provider& hp, const std::string& root) { return hp.DeleteFile(root + kOld); },
     nullptr},
    {"mkdir",
     [](Provider& hp, const std::string& root) {
         return hp.CreateDirectory(root + "\\A new folder");
     },
     nullptr},
    {"rmdir",
     [](Provider& hp, const std::string& root) { return hp.RemoveDirectory(root + "\\empty"); },
     nullptr},
    {"tree",
     [](Provider& hp, const std::string& root) {
         kw::vfs::VFS_NAMESPACE ns;
         ns.AddExtender(&hp);
         const bool ok = ns.CreateDirectoryTree(root + "\\dir\\t1\\t2\\t3");
         ns.RemoveExtender(&hp);
         return ok;
     },
     nullptr, false, true},
};

// Each change, with each of its writes failing in turn (a sample of them
// under a sanitizer): see the head of the file.
TEST_F(FailedWrites, AChangeWhoseWriteFailsAnswersFalseAndLeavesTheOldOrTheNewVolume) {
    for (const Target& t : kTargets) {
        SCOPED_TRACE(t.root);
        const State before = Contents(t, Volume(t));
        for (const Row& row : kRows) {
            SCOPED_TRACE(row.name);
            Open(0);
            const uint64_t base = faulty_->WritesSeen(), flushed = faulty_->FlushesSeen();
            EXPECT_TRUE(row.change(hp_, t.root));
            const uint64_t writes = faulty_->WritesSeen() - base;
            const uint64_t flushes = faulty_->FlushesSeen() - flushed;
            Close();
            const fs::path made = Volume(t);
            ASSERT_EQ(Problems(t, made), "");
            const State after = Contents(t, made);
            EXPECT_NE(after, before);
            Restore();
            std::vector<State> allowed{before, after};
            if (row.between && (t.ntfs || !row.ntfsOnly))
                for (const State& s : row.between(before, after))
                    allowed.push_back(s);
            // Each then with the folder a later change makes, unless it is
            // refused (a FAT volume with two names on one chain takes no
            // change before the next scan keeps one).
            std::vector<State> allowedThen = allowed;
            for (State& s : allowedThen)
                s.insert("/Made after/");
            // The change with its failure armed by `arm`, then the later
            // change; judged after the next scan.
            auto failOnce = [&](const std::function<void()>& arm, bool held) {
                Open(0);
                FILEHANDLE* reader =
                    held ? hp_.OpenFileReadOnly(t.root + std::string("\\top.txt")) : nullptr;
                arm();
                const bool answer = row.change(hp_, t.root);
                const bool then = hp_.CreateDirectory(t.root + std::string("\\Made after"));
                if (reader != nullptr)
                    reader->Release();
                Close();
                Open(0); // the next scan
                Close();
                const fs::path vol = Volume(t);
                const std::string problems = Problems(t, vol);
                const State now = Contents(t, vol);
                const std::vector<State>& states = then ? allowedThen : allowed;
                const bool known =
                    std::find(states.begin(), states.end(), now) != states.end() ||
                    (row.inPlace && std::any_of(states.begin(), states.end(), [&](auto& s) {
                         return WithoutOldBytes(s) == WithoutOldBytes(now);
                     }));
                EXPECT_TRUE(!answer || (row.trueWhenMade && now == states[1]));
                EXPECT_EQ(problems, "");
                EXPECT_TRUE(known) << ::testing::PrintToString(now);
                Restore();
            };
            for (size_t k : kwtest::StepsForBuild(1, writes)) {
                for (const bool held : {false, true}) {
                    // Each write is failed in one of the two ways, the
                    // ways taken in turn (both under no sanitizer for the
                    // last write, the one a change ends with).
                    if (held != (k % 2 == 0) && (kwtest::kSanitized || k != writes))
                        continue;
                    SCOPED_TRACE("write " + std::to_string(k) + " of " + std::to_string(writes) +
                                 (held ? ", the volume held open" : ""));
                    failOnce([&] { faulty_->FailWriteNumber(faulty_->WritesSeen() + k); }, held);
                }
            }
            // A flush of the disk failing: every third and the last, to
            // keep the cost down (the last alone under a sanitizer).
            for (size_t j : kwtest::StepsForBuild(1, flushes)) {
                if (j != flushes && (kwtest::kSanitized || j % 3 != 1))
                    continue;
                SCOPED_TRACE("flush " + std::to_string(j) + " of " + std::to_string(flushes));
                failOnce([&] { faulty_->FailFlushNumber(faulty_->FlushesSeen() + j); }, false);
            }
            std::string key = std::string(t.ntfs ? "ntfs_" : "fat32_") + row.name;
            std::replace(key.begin(), key.end(), ' ', '_');
            RecordProperty(key + "_writes", std::to_string(writes));
            RecordProperty(key + "_flushes", std::to_string(flushes));
        }
    }
}

// An image the library writes into each partition (a copy of the other),
// with one write of the disk failing: the first ones, the last ones (its
// commit) and an even spread between. The library answers success only
// for an image that verifies as the tools read it (it makes a call whose
// write failed again, and leaves its rollback file where removing it
// fails, after the commit); otherwise it answers the failure. The volume is
// sound with every other file as it was.
TEST_F(FailedWrites, TheLibraryAnswersSuccessOnlyForAWholeImage) {
    ASSERT_EQ(PartStoreUseProvider(&hp_, 1), 0);
    for (const Target& t : kTargets) {
        SCOPED_TRACE(t.root);
        const std::string path = std::string(t.root) + "\\dir\\copy.kwi";
        auto save = [&] {
            int32_t error = 0;
            PART_STORE* store = PartStoreCreateNew(path.c_str(), nullptr, 0, 0, 0, nullptr, &error);
            if (store == nullptr)
                return false;
            PARTITION_INFO* other = kw::hidpart::HidPartFindPartition(1, 2 - t.part);
            const bool ok = CopyLivePartition(store, other) == KW_OK && store->Commit() == 0;
            store->Release();
            return ok;
        };
        const State before = Contents(t, Volume(t));
        Open(0);
        const uint64_t base = faulty_->WritesSeen();
        ASSERT_TRUE(save());
        const uint64_t writes = faulty_->WritesSeen() - base;
        Close();
        ASSERT_TRUE(ImageVerifies(t, Volume(t), "/dir/copy.kwi"));
        Restore();
        std::set<uint64_t> ks;
        for (uint64_t k = 1; k <= 8 && k <= writes; ++k)
            ks.insert({k, writes + 1 - k});
        for (uint64_t i = 1; i < 16; ++i)
            ks.insert(writes * i / 16);
        size_t answeredDone = 0;
        for (uint64_t k : ks) {
            if (!kwtest::TakesStep(std::distance(ks.begin(), ks.find(k)), ks.size() - 1))
                continue;
            SCOPED_TRACE("write " + std::to_string(k) + " of " + std::to_string(writes));
            Open(0);
            faulty_->FailWriteNumber(faulty_->WritesSeen() + k);
            const bool answer = save();
            Close();
            Open(0); // the next scan
            Close();
            const fs::path vol = Volume(t);
            const std::string problems = Problems(t, vol);
            State now = Contents(t, vol);
            std::erase_if(now, [](const std::string& line) {
                return line.starts_with("/dir/copy.kwi ") || line.starts_with("/dir/copy.kwi~");
            });
            const bool whole = !answer || ImageVerifies(t, vol, "/dir/copy.kwi");
            EXPECT_TRUE(whole) << "a failed image answered done";
            EXPECT_EQ(problems, "");
            EXPECT_TRUE(now == before) << ::testing::PrintToString(now);
            answeredDone += answer;
            Restore();
        }
        const std::string key = t.ntfs ? "ntfs_image" : "fat32_image";
        RecordProperty(key + "_writes", std::to_string(writes));
        RecordProperty(key + "_failed", std::to_string(ks.size()));
        RecordProperty(key + "_answered_done", std::to_string(answeredDone));
    }
    PartStoreUseProvider(&hp_, 0);
}

} // namespace failed_writes
