// The fixture of the rewrite tests: volumes made by mkfs.fat inside a
// partitioned disk and filled by mtools, run on by the engine, then judged by
// fsck.fat and by every file's hash read back with mcopy.
#pragma once

#include "engine/core/rebootmgr.h"
#include "engine/core/sectlist.h"
#include "engine/core/ui_bridge.h"
#include "engine/core/ui_interface.h"
#include "engine/disk/kwlib.h"
#include "engine/disk/partition_info.h"
#include "engine/fat/fat_filesystem.h"
#include "engine/fat/fat_migrate.h"
#include "engine/fat/fat_rewrite.h"
#include "engine/fat/fat_root_ops.h"
#include "engine/fs/filesystem.h"
#include "include/kwbytes.h"
#include "platform/disk/disk_driver.h"
#include "platform/disk/fault_disk_source.h"
#include "platform/disk/file_disk_source.h"
#include "tests/engine/disk/disk_fixture.h"
#include "tests/engine/fat/fat_fixture.h"
#include "tests/support/mbr_writer.h"
#include "tests/support/tool_run.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>

namespace fatrewrite {

namespace fs = std::filesystem;
using namespace kw::fat;

// Partition offsets shared by the fixture's methods. The partition starts at sector 2048, and kAt
// is mtools' "@@" image offset, 2048 * 512 = 1048576 bytes, so every mtools call works inside the
// partition and not on the whole disk.
inline constexpr uint32_t kStart = 2048;
// This is the partition length in 512-byte sectors. MakeVolume hands mkfs.fat half of it, 40000,
// because mkfs.fat counts 1 KiB blocks, so the volume fills all 80000 sectors.
inline constexpr uint32_t kSectors = 80000;
inline const std::string kAt = "@@" + std::to_string(uint64_t{kStart} * 512);

struct RewriteCase {
    const char* name;
    int bits;        // mkfs.fat's kind
    int spc;         // and cluster size
    uint32_t newSpc; // the rewrite's
    bool toFat32;
    // Rewrite falls back to pi->NumSects when this is 0, so only resize cases set it.
    uint32_t newTotal = 0;  // 0: the partition's size
    // This is compared with TypeByte, which prints the byte in decimal, so 0x0C would be written
    // "12".
    const char* type = "6"; // the partition type afterwards
};

class FatRewrite : public ::testing::TestWithParam<RewriteCase> {
protected:
    // The reboot manager and UI go in before the bridge is built. TearDown takes them out in the
    // reverse order, so the bridge never outlives the UI it was built over.
    void SetUp() override {
        gRebootManager = &reboots_;
        kwSetUIInterface(&ui_);
        bridge_.emplace();
    }
    void TearDown() override {
        // The filesystem and library close first, while the test disk provider and UI are still
        // installed.
        Close();
        kw::plat::SetDiskProviderForTests(nullptr);
        bridge_.reset();
        kwSetUIInterface(nullptr);
        gRebootManager = nullptr;
        unsetenv("KW_DISKS");
    }
    std::string Mtools(const std::string& args) const {
        // With empty args this yields just the environment prefix, which MakeVolume passes to
        // MtoolsFill.
        return "LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1 " + args;
    }
    void Must(const std::string& cmd) const { ASSERT_TRUE(kwtest::Run(cmd)) << cmd; }
    void WriteHost(const fs::path& p, const std::string& bytes) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
        // The key is the path relative to host_ with '/' separators, which ExpectFiles joins to
        // the copy-out folder. host_ must be set before the first call.
        files_[fs::relative(p, host_).generic_string()] = p;
    }
    // A disk with one FAT partition; a padding file first, deleted after the
    // tree is in, leaves the clusters the new system area needs free.
    void MakeVolume(int bits, int spc) {
        image_ = dir_ / "disk.img";
        kwtest::MakeSparse(image_, uint64_t{6} * kwtest::kCyl * 512);
        Must("printf 'label: dos\\nstart=" + std::to_string(kStart) +
             ", size=" + std::to_string(kSectors) + ", type=" + (bits == 32 ? "c" : "6") +
             "\\n' | sfdisk -q '" + image_.string() + "' >/dev/null 2>&1");
        Must("mkfs.fat -F " + std::to_string(bits) + " -s " + std::to_string(spc) +
             " --offset=" + std::to_string(kStart) + " -n REWRITE '" + image_.string() + "' " +
             std::to_string(kSectors / 2) + " >/dev/null 2>&1");
        host_ = dir_ / "host";
        fs::create_directories(host_);
        // PAD.BIN is written outside host_, so it never enters files_ and is not expected back.
        std::ofstream(dir_ / "PAD.BIN", std::ios::binary) << std::string(1536 * 1024, 'p');
        Must(Mtools("mcopy -i '" + image_.string() + kAt + "' '" + (dir_ / "PAD.BIN").string() +
                    "' ::/"));
        WriteHost(host_ / "README.TXT", "read me\n");
        WriteHost(host_ / "A long file name, with commas.text", std::string(3000, 'x'));
        WriteHost(host_ / "one.bin", "1");
        std::string big;
        for (int i = 0; i < 30000; ++i)
            big += std::to_string(i * 7919) + "\n";
        WriteHost(host_ / "Docs" / "Old Letters" / "big file.log", big);
        WriteHost(host_ / "Docs" / "empty.bin", "");
        // This gives "deep/level 0/.../level 5", six nested folders under deep.
        std::string deep = "deep";
        for (int i = 0; i < 6; ++i)
            deep += "/level " + std::to_string(i);
        WriteHost(host_ / deep / "bottom.txt", "bottom\n");
        // Sizes run from 100 bytes (i = 0) to 100 + 39 * 37 = 1543 bytes (i = 39), with contents
        // cycling through 'a'..'z'.
        for (int i = 0; i < 40; ++i) // a folder of several clusters
            WriteHost(host_ / "many" / ("file number " + std::to_string(i) + ".txt"),
                      std::string(100 + i * 37, static_cast<char>('a' + i % 26)));
        // rootFiles_ is 0 unless a test sets it before calling MakeVolume. File i holds 200 + 50i
        // bytes.
        for (int i = 0; i < rootFiles_; ++i)
            WriteHost(host_ / RootFileName(i), std::string(200 + i * 50, 'r'));
        ASSERT_TRUE(kwtest::MtoolsFill(kwtest::Quote(image_) + kAt, host_,
                                       kwtest::EntriesByName(host_), Mtools("")));
        Must(Mtools("mdel -i '" + image_.string() + kAt + "' ::/PAD.BIN"));
    }
    bool FsckClean(std::string* report = nullptr) const {
        std::string part = (dir_ / "part.img").string();
        // Only the partition's bytes are copied out, because fsck.fat reads the whole file it is
        // given as the volume.
        kwtest::CopyRange(image_, uint64_t{kStart} * 512, uint64_t{kSectors} * 512, part);
        // The shell appends the exit code to the output, so one captured string carries both the
        // report and the status.
        std::string out = kwtest::Capture("fsck.fat -n '" + part + "' 2>&1; echo status=$?");
        if (report != nullptr)
            *report = out;
        return out.find("status=0") != std::string::npos;
    }
    // Every host file reads back through mcopy with the same bytes (the
    // whole tree copied out at once).
    void ExpectFiles() const {
        fs::path out = dir_ / "out";
        // Clearing out first means copies left by an earlier call cannot satisfy these checks.
        fs::remove_all(out);
        fs::create_directories(out);
        ASSERT_TRUE(kwtest::Run(Mtools("mcopy -s -n -i '" + image_.string() + kAt + "' '::/*' '" +
                                       out.string() + "/'")));
        auto bytes = [](const fs::path& p) {
            std::ifstream in(p, std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), {});
        };
        for (const auto& [name, host] : files_) {
            EXPECT_TRUE(fs::exists(out / name)) << name;
            EXPECT_TRUE(bytes(out / name) == bytes(host)) << name;
        }
    }
    // This finds the partition by its start sector, opens it shared and keeps both pointers. It
    // returns null if the open fails, if the filesystem is not FAT, or if Init fails; an fs_ that
    // was opened stays set for Close.
    PARTITION_INFO* OpenVolume() {
        DISK_RECORD* d = nullptr;
        kwGetDiskList(&d);
        for (PARTITION_INFO* pi = d != nullptr ? d->firstPi : nullptr; pi != nullptr; pi = pi->next)
            if (pi->ulStartSect == kStart) {
                if (OpenFileSystem(pi, &fs_, FS_OPEN_SHARED, 0) != KW_OK)
                    return nullptr;
                fat_ = dynamic_cast<FAT_FILESYSTEM*>(fs_);
                return fat_ != nullptr && fat_->Init() == KW_OK ? pi : nullptr;
            }
        return nullptr;
    }
    // Close is called both by RunOnVolume and by TearDown; the null check lets the second call
    // skip CloseFileSystem.
    void Close() {
        if (fs_ != nullptr)
            CloseFileSystem(&fs_);
        fat_ = nullptr;
        kwLibClose();
    }
    // Runs `op` on the volume opened on a disk that fails its failWrite-th
    // write (0: none); the library counts the writes.
    kwRet RunOnVolume(const std::function<kwRet(FAT_FILESYSTEM*, PARTITION_INFO*)>& op,
                      uint64_t failWrite, uint64_t* writes) {
        kw::plat::FaultySectorSource* faulty = nullptr;
        // The provider runs inside kwLibOpen's scan. It hands the library a file source wrapped to
        // fail one numbered write, and keeps a raw pointer to that wrapper for counting.
        kw::plat::SetDiskProviderForTests([&] {
            int err = 0;
            auto file = kw::plat::FileSectorSource::Open(
                image_.string(), kw::plat::DiskFileKind::ImageFile, true, &err);
            auto f = std::make_unique<kw::plat::FaultySectorSource>(std::move(file));
            f->FailWriteNumber(failWrite);
            faulty = f.get();
            kw::plat::DiskScan scan;
            scan.disks.push_back(std::move(f));
            return scan;
        });
        kwRet rc = kwLibOpen();
        PARTITION_INFO* pi = rc == KW_OK ? OpenVolume() : nullptr;
        if (pi == nullptr)
            rc = ERR_NOT_OPEN;
        // The count is taken after the open, so *writes covers only op's writes. For example, 3
        // writes during the open and 10 during op give 10.
        uint64_t before = faulty->WritesSeen();
        if (rc == KW_OK)
            rc = op(fat_, pi);
        if (writes != nullptr)
            *writes = faulty->WritesSeen() - before;
        Close();
        // Clearing the provider makes the next RunOnVolume build a fresh source, and lets Rescan
        // find the image through KW_DISKS.
        kw::plat::SetDiskProviderForTests(nullptr);
        return rc;
    }
    // Rewrites the volume for the case's layout.
    kwRet Rewrite(const RewriteCase& c, uint64_t failWrite, uint64_t* writes) {
        return RunOnVolume(
            [&](FAT_FILESYSTEM* fat, PARTITION_INFO* pi) {
                FAT_BOOT_RECORD layout;
                // If LayoutAfter fails, its code is returned and RewriteCriticalArea never runs.
                kwRet rc = LayoutAfter(fat, c.newTotal != 0 ? c.newTotal : pi->NumSects, c.newSpc,
                                       c.toFat32, 512, &layout);
                return rc == KW_OK ? RewriteCriticalArea(fat, layout, bad_) : rc;
            },
            failWrite, writes);
    }
    // The next disk scan: the recovery of a 3Ch entry runs here.
    void Rescan() {
        // The provider is cleared by now, so the scan finds the image through KW_DISKS, which
        // TearDown unsets.
        setenv("KW_DISKS", image_.c_str(), 1);
        ASSERT_EQ(kwLibOpen(), KW_OK);
        kwLibClose();
    }
    // Offset 446 is the first MBR partition entry and +4 is its type byte; it is returned as a
    // decimal string.
    std::string TypeByte() const { return std::to_string(kwtest::ReadAt(image_, 446 + 4, 1)[0]); }

    static std::string RootFileName(int i) {
        return "Root file number " + std::to_string(i) + ".txt";
    }

    kwtest::TempDir dir_;
    fs::path image_, host_;
    int rootFiles_ = 0; // files with long names in the root, from MakeVolume
    std::map<std::string, fs::path> files_;
    // While this is null, the rewrite is given no bad sectors.
    const SECT_LIST* bad_ = nullptr; // sectors the rewrite marks bad
    FILESYSTEM* fs_ = nullptr;
    FAT_FILESYSTEM* fat_ = nullptr;
    REBOOT_MANAGER reboots_;
    kwtest::YesUI ui_;
    // This is optional so it can be built in SetUp and destroyed in TearDown at the points where
    // the UI is set.
    std::optional<UIBridgeThunk> bridge_;
};

} // namespace fatrewrite
