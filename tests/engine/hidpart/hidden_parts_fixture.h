// The standard disk for the hidden-partition provider's tests: FAT16, NTFS,
// logical FAT32 and FAT12, whose FAT12 partition a faked loop device has
// mounted, with files mtools and ntfscp put there; and the tools that judge it.
#pragma once

#include "engine/disk/kwlib.h"
#include "engine/hidpart/hidpart.h"
#include "kwvaults.h"
#include "platform/disk/disk_driver.h"
#include "platform/disk/file_disk_source.h"
#include "tests/engine/disk/disk_fixture.h"
#include "tests/support/recording_disk.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

namespace kwtest::hidpart {

using kwtest::kCyl;
namespace fs = std::filesystem;

// A file's bytes, read in one piece (the disk image is 64 MiB).
inline std::string Bytes(const fs::path& file) {
    std::error_code error;
    std::string out(fs::file_size(file, error), '\0');
    std::ifstream in(file, std::ios::binary);
    in.read(out.data(), std::streamsize(out.size()));
    out.resize(size_t(in.gcount()));
    return out;
}

inline void WriteText(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

inline std::string Pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
    return s;
}

// The standard disk with files in its FAT16, NTFS and FAT32 partitions, and a
// fake sysfs in which loop device 7:0 backs the image and its sixth
// partition (the FAT12 one) is mounted.
class HiddenParts : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("MTOOLS_SKIP_CHECK", "1", 1);
        BuildDisk();
        WriteText(dir_ / "hello.txt", "hello from a hidden partition\n");
        std::ofstream(dir_ / "big.bin", std::ios::binary) << Pattern(70000, 1);
        for (int p : {0, 2}) {
            std::string at = Vol(p);
            ASSERT_TRUE(kwtest::Run("mmd -i " + at + " ::/Sub") &&
                        kwtest::Run("mcopy -i " + at + " " + (dir_ / "hello.txt").string() +
                                    " ::/HELLO.TXT") &&
                        kwtest::Run("mcopy -i " + at + " " + (dir_ / "big.bin").string() +
                                    " '::/Sub/A long name.bin'"));
        }
        fs::path ntfs = dir_ / "ntfs.vol";
        ASSERT_TRUE(kwtest::Run("ntfscp -q '" + ntfs.string() + "' '" +
                                (dir_ / "big.bin").string() + "' big.bin"));
        kwtest::Splice(disk_.image, disk_.parts[1].start, ntfs);
        FakeLoopMount();
    }
    void TearDown() override {
        kwLibClose();
        kw::plat::SetDiskProviderForTests(nullptr);
        kw::plat::SetHostViewForTests(nullptr);
    }

    std::string Vol(int part) const {
        return "'" + img_ + "@@" + std::to_string(uint64_t{disk_.parts[part].start} * 512) + "'";
    }
    // FAT16 (06), NTFS (07), and in the extended partition FAT32 (0B) and
    // FAT12 (01); 8 cylinders, sparse.
    void BuildDisk() {
        disk_.image = dir_ / "disk.img";
        const uint32_t e = disk_.extendedStart;
        disk_.parts = {{0x06, 63, kCyl - 63, false, true},
                       {0x07, kCyl, kCyl},
                       {0x0B, e + 63, 5 * kCyl - 63, true},
                       {0x01, e + 5 * kCyl + 63, kCyl - 63, true}};
        kwtest::MakeSparse(disk_.image, uint64_t{disk_.totalSectors} * 512);
        kwtest::WriteLayout(disk_.image, disk_.parts, e, disk_.totalSectors);
        img_ = disk_.image.string();
        auto mkfs = [this](int p, const std::string& how) {
            return kwtest::Run("mkfs.fat --offset " + std::to_string(disk_.parts[p].start) + " " +
                               how + " '" + img_ + "' " + std::to_string(disk_.parts[p].count / 2));
        };
        fs::path ntfs = dir_ / "ntfs.vol";
        kwtest::MakeSparse(ntfs, uint64_t{disk_.parts[1].count} * 512);
        ASSERT_TRUE(mkfs(0, "-F 16 -s 2 -n KWFAT16") && mkfs(2, "-F 32 -s 1 -n KWFAT32") &&
                    mkfs(3, "-F 12 -n KWFAT12") &&
                    kwtest::Run("mkntfs -F -Q -q -L KWNTFS -p " +
                                std::to_string(disk_.parts[1].start) + " -H 255 -S 63 '" +
                                ntfs.string() + "'"));
    }
    void FakeLoopMount() {
        fs::path loop = dir_ / "sys/block/loop0";
        WriteText(loop / "loop/backing_file", img_ + "\n");
        WriteText(loop / "loop/offset", "0");
        WriteText(loop / "size", std::to_string(disk_.totalSectors));
        WriteText(loop / "dev", "7:0");
        const kwtest::FixturePart& fat12 = disk_.parts[3];
        fs::path p = loop / "loop0p6";
        WriteText(p / "partition", "6");
        WriteText(p / "start", std::to_string(fat12.start));
        WriteText(p / "size", std::to_string(fat12.count));
        WriteText(p / "dev", "7:6");
        view_.sysRoot = (dir_ / "sys").string();
        view_.devRoot = (dir_ / "dev").string();
        view_.mountInfo = "22 1 259:3 / / rw - ext4 /dev/p3 rw\n"
                          "36 22 7:6 / /mnt/stick rw - vfat /dev/loop0p6 rw\n";
        kw::plat::SetHostViewForTests([this] { return view_; });
    }
    // Opens the disk library on the image, writable or not; with a log,
    // every write and flush of the disk is recorded there.
    void Open(bool writable, std::vector<DiskEvent>* log = nullptr) {
        std::string path = img_;
        kw::plat::SetDiskProviderForTests([path, writable, log] {
            kw::plat::DiskScan scan;
            int err = 0;
            std::unique_ptr<kw::plat::SectorSource> disk = kw::plat::FileSectorSource::Open(
                path, kw::plat::DiskFileKind::ImageFile, writable, &err);
            if (log != nullptr)
                disk = std::make_unique<RecordingSource>(std::move(disk), log);
            scan.disks.push_back(std::move(disk));
            return scan;
        });
        ASSERT_EQ(kwLibOpen(), KW_OK);
    }

    std::set<std::string> Listed(const std::string& path) {
        std::set<std::string> names;
        kw::vfs::VFS_ENTRY e;
        kw::vfs::FILEITERATOR* it = hp_.FindFirst(path, &e);
        for (bool more = it != nullptr; more; more = it->FindNext(&e))
            names.insert(e.name);
        if (it != nullptr)
            it->Release();
        return names;
    }
    std::string ReadAll(const std::string& path) {
        kw::vfs::FILEHANDLE* h = hp_.OpenFileReadOnly(path);
        if (h == nullptr)
            return "open failed";
        std::string out(1 << 20, '\0');
        size_t done = 0;
        bool ok = h->Read(out.data(), out.size(), &done);
        h->Release();
        out.resize(done);
        return ok ? out : "read failed";
    }
    // A copy of the partition in part.vol.
    bool Copy(int part) {
        const kwtest::FixturePart& p = disk_.parts[part];
        kwtest::CopyRange(img_, uint64_t{p.start} * 512, uint64_t{p.count} * 512,
                          dir_ / "part.vol");
        return true;
    }
    // fsck.fat -n on a copy of the partition.
    bool Fsck(int part) {
        return Copy(part) && kwtest::Run("fsck.fat -n '" + (dir_ / "part.vol").string() + "'");
    }
    // mdir's names of a folder (without "." and "..").
    std::set<std::string> Mdir(int part, const std::string& folder) {
        std::istringstream lines(
            kwtest::Capture("mdir -b -i " + Vol(part) + " '::" + folder + "'"));
        std::set<std::string> names;
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty() && line.back() == '/')
                line.pop_back();
            std::string name = line.substr(line.find_last_of('/') + 1);
            if (name != "." && name != ".." && !name.empty())
                names.insert(name);
        }
        return names;
    }

    // The volume the first part of an image stands for, read with the
    // library's streams alone: each stored block at its place, zeros
    // elsewhere, cut to the part's sectors.
    std::string Rebuilt(const std::string& image, std::string* name) {
        int32_t error = 0;
        PART_STORE* s = PartStoreOpenReadOnly(image.c_str(), nullptr, &error);
        if (s == nullptr || s->SelectPart(0) != 0)
            return "no part";
        const uint32_t spb = s->GetSectorsPerBlock(), blocks = s->GetBlockCount();
        std::string bitmap((blocks + 7) / 8, '\0'), out(uint64_t{blocks} * spb * 512, '\0');
        uint64_t size = 0;
        uint32_t got = 0;
        s->OpenUbmap(&size);
        s->Read(bitmap.data(), uint32_t(bitmap.size()), &got);
        s->ClosePartStream();
        s->OpenUdata(&size);
        for (uint32_t b = 0; b < blocks; ++b)
            if (bitmap[b / 8] & (1 << (b % 8)))
                s->Read(out.data() + uint64_t{b} * spb * 512, spb * 512, &got);
        s->ClosePartStream();
        out.resize(uint64_t{s->GetTotalSectors()} * 512);
        char text[256] = {};
        s->GetPartName(text, sizeof text);
        *name = text;
        s->Release();
        return out;
    }

    kwtest::TempDir dir_;
    kwtest::StandardDisk disk_;
    std::string img_;
    kw::plat::HostView view_;
    kw::hidpart::HIDPART_FILESYSEXTENDER hp_;
};

} // namespace kwtest::hidpart
