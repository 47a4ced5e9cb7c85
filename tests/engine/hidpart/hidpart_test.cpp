// The hidden-partition provider over a disk image: FAT16, NTFS, logical
// FAT32 and FAT12, whose FAT12 partition a faked loop device has mounted. Listings and bytes are
// checked against mtools and The Sleuth Kit; every refused write leaves the
// image's bytes as they were.
#include "engine/core/progress.h"
#include "engine/disk/kwlib.h"
#include "engine/hidpart/hidpart.h"
#include "engine/imgaccess/partition_copy.h"
#include "include/filetime.h"
#include "kwvaults.h"
#include "platform/disk/disk_driver.h"
#include "platform/disk/file_disk_source.h"
#include "tests/engine/disk/disk_fixture.h"
#include "tests/engine/fs_modules_env.h"
#include "tests/engine/hidpart/hidden_parts_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

namespace {

using namespace kwtest::hidpart;

// Each case pairs a path with whether HidPartParsePath claims it and, when it does, the disk,
// partition and rest it must yield. The "disk" and "part" words match in any letter case, and a
// path that ends at the partition number gets "\" as its rest. A zero, a missing number, trailing
// text after the number or a number past 4294967295 makes the parser refuse the path.
TEST(HidPartPath, GrammarAndNumbersThatDoNotFit) {
    struct Case {
        const char* path;
        bool claimed;
        uint32_t disk, part;
        const char* rest;
    } cases[] = {
        {"\\\\.\\dIsK2.pArT10\\A\\B.TXT", true, 2, 10, "\\A\\B.TXT"},
        {"\\\\.\\disk1.part1", true, 1, 1, "\\"},
        {"\\\\.\\disk1.part1\\", true, 1, 1, "\\"},
        {"\\\\.\\disk4294967295.part1", true, 4294967295u, 1, "\\"},
        // Past 32 bits: never read as the number modulo 2^32 (disk 1).
        {"\\\\.\\disk4294967297.part1", false, 0, 0, ""},
        {"\\\\.\\disk1.part4294967297", false, 0, 0, ""},
        {"\\\\.\\disk0.part1", false, 0, 0, ""},
        {"\\\\.\\disk1.part0", false, 0, 0, ""},
        {"\\\\.\\disk1.part", false, 0, 0, ""},
        {"\\\\.\\disk1.part1x", false, 0, 0, ""},
        {"\\\\.\\disk.part1", false, 0, 0, ""},
        {"C:\\disk1.part1", false, 0, 0, ""},
    };
    for (const Case& c : cases) {
        kw::hidpart::HIDPART_PATH p;
        // ASSERT stops the test at the first wrong claim, because the fields of a path the parser
        // refuses carry nothing to compare.
        ASSERT_EQ(kw::hidpart::HidPartParsePath(c.path, &p), c.claimed) << c.path;
        // The zeros and empty rest in the refused cases are never compared against the parsed
        // fields.
        if (c.claimed) {
            EXPECT_EQ(p.disk, c.disk) << c.path;
            EXPECT_EQ(p.part, c.part) << c.path;
            EXPECT_EQ(p.rest, c.rest) << c.path;
        }
    }
}

TEST_F(HiddenParts, OffersTheUnmountedFatAndNtfsPartitionsWithTheirLabels) {
    // Open(true) opens the disk writable: the media state reads MEDIA_READY after it and
    // MEDIA_WRITE_PROTECT after Open(false).
    Open(true);
    std::vector<std::string> names;
    std::string name;
    // The loop stops at the first index GetVolumeName refuses, so names holds the served volumes
    // in index order, and their number must equal GetVolumeCount.
    for (uint32_t i = 0; hp_.GetVolumeName(i, &name); ++i)
        names.push_back(name);
    // .part4 is the mounted FAT12.
    EXPECT_EQ(names, (std::vector<std::string>{"\\\\.\\disk1.part1", "\\\\.\\disk1.part2",
                                               "\\\\.\\disk1.part3"}));
    EXPECT_EQ(hp_.GetVolumeCount(), 3u);
    std::string label;
    EXPECT_TRUE(hp_.GetVolumeLabel("\\\\.\\disk1.part1", &label));
    EXPECT_EQ(label, "KWFAT16");
    EXPECT_TRUE(hp_.GetVolumeLabel("\\\\.\\disk1.part2", &label));
    EXPECT_EQ(label, "KWNTFS");
    // The mounted partition is the drive letters': nothing of it is served.
    EXPECT_EQ(hp_.FindFirst("\\\\.\\disk1.part4\\*", nullptr), nullptr);
    EXPECT_FALSE(hp_.GetFileInfo("\\\\.\\disk1.part4", nullptr));
    // A partition number past the table and a second disk are refused the same way as the mounted
    // partition.
    EXPECT_EQ(hp_.FindFirst("\\\\.\\disk1.part9\\*", nullptr), nullptr);
    EXPECT_EQ(hp_.FindFirst("\\\\.\\disk2.part1\\*", nullptr), nullptr);
}

TEST_F(HiddenParts, ListingsAndBytesEqualTheTools) {
    Open(true);
    // p is the fixture's partition index counted from 0, while the path counts from 1: index 0 is
    // .part1 (FAT16) and index 2 is .part3 (FAT32).
    for (int p : {0, 2}) {
        std::string root = "\\\\.\\disk1.part" + std::to_string(p == 0 ? 1 : 3);
        EXPECT_EQ(Listed(root + "\\*"), Mdir(p, "/")) << root;
        EXPECT_EQ(Listed(root + "\\Sub\\*"), Mdir(p, "/Sub")) << root;
        EXPECT_TRUE(ReadAll(root + "\\HELLO.TXT") == Bytes(dir_ / "hello.txt")) << root;
        std::string got = ReadAll(root + "\\Sub\\A long name.bin");
        EXPECT_TRUE(got == Bytes(dir_ / "big.bin")) << root << " " << got.size();
        kw::vfs::VFS_ENTRY info;
        ASSERT_TRUE(hp_.GetFileInfo(root + "\\Sub\\A long name.bin", &info));
        EXPECT_EQ(info.size, 70000u);
        EXPECT_EQ(info.attributes & kw::vfs::ATTR_DIRECTORY, 0u);
        ASSERT_TRUE(hp_.GetFileInfo(root + "\\Sub", &info));
        EXPECT_NE(info.attributes & kw::vfs::ATTR_DIRECTORY, 0u);
        // A name that is not on the volume gets no info.
        EXPECT_FALSE(hp_.GetFileInfo(root + "\\NOPE.TXT", &info));
    }
    // NTFS against fls (the user's files; the metadata files start with "$").
    std::istringstream fls(
        kwtest::Capture("fls -o " + std::to_string(disk_.parts[1].start) + " '" + img_ + "'"));
    std::set<std::string> expected;
    for (std::string line; std::getline(fls, line);) {
        // fls prints "type address:" then a tab, then the name, so the name starts one past the
        // tab; a line without a tab gives npos + 1 = 0, which keeps the whole line.
        std::string name = line.substr(line.find('\t') + 1);
        if (!name.empty() && name[0] != '$')
            expected.insert(name);
    }
    std::set<std::string> listed;
    // Names starting with '$' are dropped on both sides, so the two sets compare only the user's
    // files.
    for (const std::string& n : Listed("\\\\.\\disk1.part2\\*"))
        if (n[0] != '$')
            listed.insert(n);
    EXPECT_EQ(listed, expected);
    std::string got = ReadAll("\\\\.\\disk1.part2\\big.bin");
    EXPECT_TRUE(got == Bytes(dir_ / "big.bin")) << got.size();
}

TEST_F(HiddenParts, WritesToAWritableFatPartitionPassTheChecker) {
    Open(true);
    const std::string root = "\\\\.\\disk1.part1";
    uint32_t state = 0;
    ASSERT_TRUE(hp_.GetMediaState(root, &state));
    EXPECT_EQ(state, kw::vfs::MEDIA_READY);
    ASSERT_TRUE(hp_.CreateDirectory(root + "\\New"));
    kw::vfs::FILEHANDLE* h = hp_.CreateFile(root + "\\New\\DATA.BIN");
    ASSERT_NE(h, nullptr);
    // 100000 bytes, then "tail" further down, so the file must read back as 100004 bytes, checked
    // against mcopy's copy below.
    const std::string data = Pattern(100000, 5);
    size_t done = 0;
    EXPECT_TRUE(h->Write(data.data(), data.size(), &done));
    EXPECT_EQ(done, data.size());
    // A position the file cannot carry fails and moves nothing: the next
    // write goes on where the last one ended.
    EXPECT_FALSE(h->SetPosition(uint64_t{1} << 32));
    uint64_t at = 0;
    EXPECT_TRUE(h->GetPosition(&at));
    // The refused SetPosition left the position at the end of the first write, 100000.
    EXPECT_EQ(at, data.size());
    EXPECT_TRUE(h->Write("tail", 4, &done));
    // The time a restore gives the file stays (local time, as FAT keeps it).
    std::tm when{};
    // tm_year counts from 1900 and tm_mon from 0, so this is 2001-02-03 04:05:06 local time, the
    // time mdir must print below. tm_isdst = -1 lets mktime decide whether daylight saving
    // applies.
    when.tm_year = 101, when.tm_mon = 1, when.tm_mday = 3, when.tm_hour = 4, when.tm_min = 5;
    when.tm_sec = 6, when.tm_isdst = -1;
    const uint64_t fileTime = kwtime::FromUnix(std::mktime(&when));
    EXPECT_TRUE(h->SetTime(fileTime));
    h->Release();
    // CreateFile refuses a name that already exists rather than opening it.
    EXPECT_EQ(hp_.CreateFile(root + "\\New\\DATA.BIN"), nullptr); // it exists
    // A move to another partition is refused, so the rename on the next line still finds the file.
    EXPECT_FALSE(hp_.MoveFile(root + "\\New\\DATA.BIN", "\\\\.\\disk1.part3\\DATA.BIN"));
    // The time set through the handle must survive the rename: the info read under the new name
    // carries fileTime.
    ASSERT_TRUE(hp_.MoveFile(root + "\\New\\DATA.BIN", root + "\\New\\Renamed data.bin"));
    kw::vfs::VFS_ENTRY info;
    ASSERT_TRUE(hp_.GetFileInfo(root + "\\New\\Renamed data.bin", &info));
    EXPECT_EQ(info.time, fileTime);
    // The library is closed before fsck.fat and mtools read the image, then opened again to delete
    // the file.
    kwLibClose();
    EXPECT_TRUE(Fsck(0));
    EXPECT_NE(kwtest::Capture("mdir -i " + Vol(0) + " ::/New").find("2001-02-03   4:05"),
              std::string::npos);
    EXPECT_TRUE(kwtest::Run("mcopy -n -i " + Vol(0) + " '::/New/Renamed data.bin' " +
                            (dir_ / "back.bin").string()));
    EXPECT_TRUE(Bytes(dir_ / "back.bin") == data + "tail");
    Open(true);
    EXPECT_TRUE(hp_.DeleteFile(root + "\\New\\Renamed data.bin"));
    EXPECT_FALSE(hp_.GetFileInfo(root + "\\New\\Renamed data.bin", nullptr));
    kwLibClose();
    EXPECT_TRUE(Fsck(0));
}

TEST_F(HiddenParts, NothingIsWrittenToAReadOnlyDiskOrAMountedPartition) {
    const std::string before = Bytes(disk_.image);
    // OpenFile may still succeed for reading. Its Write must then fail and report 0 bytes done:
    // done starts at 1, so a stale count would show.
    auto tryWrites = [this](const std::string& root) {
        EXPECT_EQ(hp_.CreateFile(root + "\\NEW.TXT"), nullptr) << root;
        EXPECT_FALSE(hp_.CreateDirectory(root + "\\NEWDIR")) << root;
        EXPECT_FALSE(hp_.DeleteFile(root + "\\HELLO.TXT")) << root;
        EXPECT_FALSE(hp_.MoveFile(root + "\\HELLO.TXT", root + "\\MOVED.TXT")) << root;
        EXPECT_FALSE(hp_.ReplaceFile(root + "\\HELLO.TXT", root + "\\Sub\\X.TXT")) << root;
        kw::vfs::FILEHANDLE* h = hp_.OpenFile(root + "\\HELLO.TXT");
        if (h != nullptr) {
            size_t done = 1;
            EXPECT_FALSE(h->Write("x", 1, &done)) << root;
            EXPECT_EQ(done, 0u);
            EXPECT_FALSE(h->SetSize(0)) << root;
            h->Release();
        }
    };
    // Read-only open: all three served partitions refuse every write, NTFS included.
    Open(false);
    uint32_t state = 0;
    ASSERT_TRUE(hp_.GetMediaState("\\\\.\\disk1.part1", &state));
    EXPECT_EQ(state, kw::vfs::MEDIA_WRITE_PROTECT);
    tryWrites("\\\\.\\disk1.part1");
    tryWrites("\\\\.\\disk1.part2"); // NTFS
    tryWrites("\\\\.\\disk1.part3");
    kwLibClose();
    // Even with the disk writable, the mounted .part4 refuses every write.
    Open(true);
    tryWrites("\\\\.\\disk1.part4"); // mounted
    kwLibClose();
    // One byte-for-byte compare of the whole image proves that none of the refused calls wrote
    // anything.
    EXPECT_TRUE(Bytes(disk_.image) == before);
}

// Each served partition copied into a new image holds what its file system
// uses: the volume rebuilt from the image's blocks alone passes fsck.fat (or
// lists as the original under fls) and its files read as the originals.
TEST_F(HiddenParts, CopiedIntoAnImageTheVolumeRebuildsWithEveryFile) {
    Open(false);
    struct Case {
        int part;
        const char* label;
    } cases[] = {{0, "KWFAT16"}, {1, "KWNTFS"}, {2, "KWFAT32"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string image = (dir_ / (std::string(c.label) + ".kwi")).string();
        int32_t error = 0;
        PART_STORE* store = PartStoreCreateNew(image.c_str(), nullptr, 0, 0, 0, nullptr, &error);
        ASSERT_NE(store, nullptr) << error;
        // HidPartFindPartition counts partitions from 1, hence c.part + 1.
        PARTITION_INFO* pi = kw::hidpart::HidPartFindPartition(1, uint32_t(c.part + 1));
        ASSERT_EQ(CopyLivePartition(store, pi), KW_OK);
        ASSERT_EQ(store->Commit(), 0);
        store->Release();
        std::string name;
        const fs::path vol = dir_ / "rebuilt.vol";
        std::ofstream(vol, std::ios::binary) << Rebuilt(image, &name);
        EXPECT_EQ(name, c.label);
        // The rebuilt volume spans the whole partition: its sector count times 512 bytes.
        EXPECT_EQ(fs::file_size(vol), uint64_t{disk_.parts[c.part].count} * 512);
        const fs::path back = dir_ / "back.bin";
        // NTFS is checked with fls and icat instead of fsck.fat and mcopy; continue skips the FAT
        // checks.
        if (c.part == 1) {
            const std::string flsRebuilt = kwtest::Capture("fls -r '" + vol.string() + "'");
            EXPECT_EQ(flsRebuilt,
                      kwtest::Capture("fls -r -o " + std::to_string(disk_.parts[1].start) + " '" +
                                      img_ + "'"));
            // "r/r 64-128-2:<tab>big.bin": the address between the space and ':'.
            const size_t start = flsRebuilt.rfind(' ', flsRebuilt.find("\tbig.bin")) + 1;
            // The address runs from just past the last space before "\tbig.bin" up to the next
            // ':'; that address is what icat takes.
            const std::string inode = flsRebuilt.substr(start, flsRebuilt.find(':', start) - start);
            EXPECT_TRUE(kwtest::Capture("icat '" + vol.string() + "' " + inode) ==
                        Bytes(dir_ / "big.bin"));
            continue;
        }
        EXPECT_TRUE(kwtest::Run("fsck.fat -n '" + vol.string() + "'"));
        const std::string m = "mcopy -n -i '" + vol.string() + "' ";
        EXPECT_TRUE(kwtest::Run(m + "'::/Sub/A long name.bin' " + back.string()));
        EXPECT_TRUE(Bytes(back) == Bytes(dir_ / "big.bin"));
        EXPECT_TRUE(kwtest::Run(m + "::/HELLO.TXT " + back.string()));
        EXPECT_TRUE(Bytes(back) == Bytes(dir_ / "hello.txt"));
    }
    // A cancelled copy takes its part back out.
    int32_t error = 0;
    const std::string image = (dir_ / "cancelled.kwi").string();
    PART_STORE* store = PartStoreCreateNew(image.c_str(), nullptr, 0, 0, 0, nullptr, &error);
    ASSERT_NE(store, nullptr);
    // A cancel requested before the copy starts must make it return ERR_USER_CANCEL. The request
    // is then cleared at once, so nothing after it sees a cancel.
    PROGRESS_INFO::RequestCancel();
    EXPECT_EQ(CopyLivePartition(store, kw::hidpart::HidPartFindPartition(1, 1)), ERR_USER_CANCEL);
    PROGRESS_INFO::ClearCancelRequest();
    // The cancelled copy leaves the store with no parts.
    EXPECT_EQ(store->GetPartCount(), 0u);
    store->Release();
}

// The number a tool prints right after `label` (digits, spaces and commas
// skipped up to the number), 0 when it prints none.
uint64_t NumberAfter(const std::string& text, const std::string& label) {
    size_t at = text.find(label);
    if (at == std::string::npos)
        return 0;
    // Anything between the label and the first digit is skipped. If no digit follows, at is npos
    // and the loop never runs, so the result is 0.
    at = text.find_first_of("0123456789", at + label.size());
    uint64_t n = 0;
    // The loop reads digits and commas up to the first other character and skips the commas:
    // "Cluster Size: 4,096 bytes" gives 4096.
    for (; at < text.size() &&
           (std::isdigit(static_cast<unsigned char>(text[at])) || text[at] == ',');
         ++at)
        if (text[at] != ',')
            n = n * 10 + uint64_t(text[at] - '0');
    return n;
}

// Total: the bytes of the file system's clusters, as fsck.fat and ntfsinfo
// count them (not the partition's size); free: as mdir and ntfsinfo give it.
TEST_F(HiddenParts, DiskSpaceIsWhatTheFileSystemHolds) {
    Open(true);
    // Both values start at 7, so a call that leaves them alone shows: the refused call for .part4
    // at the end must keep 7 + 7 = 14.
    uint64_t total = 7, free = 7;
    for (int p : {0, 2}) {
        SCOPED_TRACE(p);
        ASSERT_TRUE(
            hp_.GetDiskSpace("\\\\.\\disk1.part" + std::to_string(p == 0 ? 1 : 3), &total, &free));
        // Copy(p) writes the partition's bytes to part.vol for fsck.fat to read.
        ASSERT_TRUE(Copy(p));
        const std::string fsck =
            kwtest::Capture("fsck.fat -n -v '" + (dir_ / "part.vol").string() + "'");
        EXPECT_EQ(total, NumberAfter(fsck, "data clusters ("));
        // Total must be strictly below the partition's size, because it counts only the data
        // clusters.
        EXPECT_LT(total, uint64_t{disk_.parts[p].count} * 512);
        const std::string mdir = kwtest::Capture("mdir -i " + Vol(p) + " ::/");
        // line is the newline just before mdir's " bytes free" line. The digits between that
        // newline and the phrase are gathered with every separator dropped, so "  1 234 567 bytes
        // free" becomes "1234567".
        const size_t line = mdir.rfind('\n', mdir.find(" bytes free"));
        std::string digits;
        for (size_t i = line + 1; i < mdir.find(" bytes free"); ++i)
            if (std::isdigit(static_cast<unsigned char>(mdir[i])))
                digits += mdir[i];
        EXPECT_EQ(std::to_string(free), digits);
    }
    ASSERT_TRUE(hp_.GetDiskSpace("\\\\.\\disk1.part2", &total, &free));
    ASSERT_TRUE(Copy(1));
    const std::string info =
        kwtest::Capture("ntfsinfo -m '" + (dir_ / "part.vol").string() + "' 2>/dev/null");
    const uint64_t cluster = NumberAfter(info, "Cluster Size:");
    // On NTFS the total is the cluster size times the volume's clusters, and the free space is the
    // cluster size times the free clusters.
    EXPECT_EQ(total, cluster * NumberAfter(info, "Volume Size in Clusters:"));
    EXPECT_EQ(free, cluster * NumberAfter(info, "Free Clusters:"));
    total = free = 7;
    // The mounted partition gives no space figures and leaves both outputs untouched.
    EXPECT_FALSE(hp_.GetDiskSpace("\\\\.\\disk1.part4", &total, &free));
    EXPECT_EQ(total + free, 14u);
}

} // namespace
