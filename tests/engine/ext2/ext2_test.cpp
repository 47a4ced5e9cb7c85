// ext2 volumes made by mke2fs -d, read through the engine's libext2fs
// channel and checked against dumpe2fs, debugfs and e2fsck.
#include "engine/core/dbgmgr.h"
#include "engine/disk/partition_info.h"
#include "engine/ext2/ext2_channel.h"
#include "engine/ext2/ext2_filesystem.h"
#include "engine/host/estimate.h"
#include "platform/disk/disk_driver.h"
#include "tests/engine/disk/disk_fixture.h"
#include "tests/engine/fs_modules_env.h"
#include "tests/engine/volume_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

namespace fs = std::filesystem;
using kwtest::Capture;

namespace {

// Single quotes keep a path with spaces as one word in the shell commands built below.
std::string Quote(const fs::path& p) {
    return "'" + p.string() + "'";
}

using Ext2 = kwtest::VolumeFile<EXT2_FILESYSTEM>;
// The features the engine reads: no extended attributes, resize inode or
// hashed folders.
constexpr const char* kPlainExt2 = "-t ext2 -O ^ext_attr,^resize_inode,^dir_index";

// A host tree: a random file, a nested small one, a sparse file, an empty one.
fs::path MakeTree(const kwtest::TempDir& dir) {
    fs::path src = dir / "src";
    fs::create_directories(src / "sub" / "deeper");
    // 150000 bytes is more than 12 direct blocks hold at either block size (12288 bytes at 1 KiB,
    // 49152 at 4 KiB), so this file also gets indirect blocks.
    EXPECT_TRUE(kwtest::Run("head -c 150000 /dev/urandom > " + Quote(src / "a.bin")));
    std::ofstream(src / "sub" / "deeper" / "b.txt") << "hello\n";
    std::ofstream(src / "empty");
    fs::path sparse = src / "sparse";
    // The sparse file keeps 5000 data bytes, then a hole up to 300000, then the four bytes of
    // "tail", so data sits at both ends of a 300004-byte file.
    EXPECT_TRUE(kwtest::Run("head -c 5000 /dev/urandom > " + Quote(sparse) +
                            " && truncate -s 300000 " + Quote(sparse) + " && printf tail >> " +
                            Quote(sparse)));
    return src;
}

fs::path MakeExt2(const kwtest::TempDir& dir, const fs::path& src, const std::string& options,
                  uint32_t blockSize, uint32_t kib, const std::string& name = "v.img") {
    fs::path file = dir / name;
    // mke2fs -d fills the new volume from the host tree, and the trailing "k" gives the size in
    // KiB; the label is checked by the tests that open the volume.
    std::string cmd = "mke2fs -q -F " + options + " -b " + std::to_string(blockSize) +
                      " -L kwlabel -d " + Quote(src) + " " + Quote(file) + " " +
                      std::to_string(kib) + "k >/dev/null 2>&1";
    EXPECT_TRUE(kwtest::Run(cmd)) << cmd;
    return file;
}

// Used blocks as dumpe2fs's block bitmap has them: every block from the
// first data block not listed free, plus block 0.
std::vector<bool> DumpUsed(const fs::path& file, uint32_t blocks) {
    std::string text = Capture("dumpe2fs " + Quote(file) + " 2>/dev/null");
    std::smatch m;
    // Without a "First block" line the scan starts from block 0.
    uint32_t first = std::regex_search(text, m, std::regex("First block: +(\\d+)"))
                         ? uint32_t(std::stoul(m[1]))
                         : 0;
    std::vector<bool> used(blocks, false);
    for (uint32_t b = first; b < blocks; ++b)
        used[b] = true;
    used[0] = true;
    std::regex freeLine("\n +Free blocks: ([^\n]*)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), freeLine);
         it != std::sregex_iterator(); ++it) {
        std::stringstream ranges((*it)[1]);
        std::string range;
        while (std::getline(ranges, range, ',')) {
            unsigned long a = 0, b = 0;
            // sscanf returns 1 for a single block such as "57", which becomes the range 57-57, and
            // 2 for a range such as "100-200".
            if (std::sscanf(range.c_str(), " %lu-%lu", &a, &b) == 1)
                b = a;
            // x < blocks keeps a listed range from writing past the map's bit count.
            for (unsigned long x = a; x <= b && x < blocks; ++x)
                used[x] = false;
        }
    }
    return used;
}

std::string Sha(const fs::path& p) {
    // sha256sum reading stdin prints the digest and then " -", so the first 64 characters are the
    // hex digest alone.
    return Capture("sha256sum < " + Quote(p)).substr(0, 64);
}

struct VolumeCase {
    uint32_t blockSize;
    uint32_t kib;
};

class Ext2Volumes : public ::testing::TestWithParam<VolumeCase> {};

TEST_P(Ext2Volumes, TheMapIsTheBlockBitmapAndAnImageOfItRestoresWhole) {
    kwtest::TempDir dir;
    fs::path src = MakeTree(dir);
    fs::path file = MakeExt2(dir, src, kPlainExt2, GetParam().blockSize, GetParam().kib);
    // The image's hash is taken before the open so a write by a read-only open shows up as a
    // different hash.
    const std::string before = Sha(file);
    // The raw bytes are read before the engine touches the file; the restore check below zeroes
    // their unmapped blocks.
    std::vector<uint8_t> raw = kwtest::ReadAt(file, 0, fs::file_size(file));
    STATE_MAP* map = nullptr;
    {
        Ext2 v(file, FS_KIND_EXT2, 0x83);
        ASSERT_NE(v.get(), nullptr);
        ASSERT_EQ(v->Init(), KW_OK);
        EXPECT_FALSE(v->IsWritable());
        // For example, 1024-byte blocks give 2 sectors per block and 4096-byte blocks give 8.
        EXPECT_EQ(v->SectorsPerBlock(), GetParam().blockSize / 512);
        // Sixteen bytes of ext2 volume name plus the terminator.
        char label[17];
        ASSERT_EQ(v->GetVolumeLabel(label), KW_OK);
        EXPECT_STREQ(label, "kwlabel");
        ASSERT_EQ(v->GenerateBitmap(&map, FS_MAP_METADATA | FS_MAP_FILE_DATA), KW_OK);
        EXPECT_EQ(map->ulUnitsPerBit, GetParam().blockSize / 512);
        ASSERT_EQ(v->Uninit(), KW_OK);
        // The estimate runs after Uninit and works from the partition info alone; for example,
        // 1000 free blocks of 1 KiB must come out as 2000 free sectors.
        EXPECT_EQ(EstimateUsedSectors(v.Pi()), KW_OK);
        std::string h = Capture("dumpe2fs -h " + Quote(file) + " 2>/dev/null");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(h, m, std::regex("Free blocks: +(\\d+)")));
        EXPECT_EQ(v.Pi()->ulFreeSects, std::stoul(m[1]) * (GetParam().blockSize / 512));
    }
    EXPECT_EQ(Sha(file), before) << "a read-only open wrote to the volume";
    // The map outlives the volume object and has one bit per block, so it lines up with dumpe2fs's
    // bitmap block for block.
    std::vector<bool> want = DumpUsed(file, map->GetBitCount());
    for (uint32_t b = 0; b < map->GetBitCount(); ++b)
        ASSERT_EQ(map->IsSet(b), want[b]) << "block " << b;
    uint32_t last = uint32_t(want.size()) - 1;
    // ulLastUsed must be the highest block that dumpe2fs shows in use.
    while (last > 0 && !want[last])
        --last;
    EXPECT_EQ(map->ulLastUsed, last);

    // What an image made with the map restores: the used blocks, zeros
    // elsewhere.
    const size_t blockBytes = GetParam().blockSize;
    // Blocks the map leaves clear are zeroed in the raw copy, as an image restore would leave
    // them.
    for (uint32_t b = 0; b < map->GetBitCount(); ++b) {
        if (!map->IsSet(b))
            std::fill_n(raw.begin() + long(b * blockBytes), blockBytes, 0);
    }
    delete map;
    fs::path restored = dir / "restored.img";
    kwtest::MakeSparse(restored, raw.size());
    kwtest::WriteAt(restored, 0, raw);
    // e2fsck -fn forces a full check without changing anything; echo appends the exit code to the
    // captured text, so status=0 means the restored volume is consistent.
    std::string report = Capture("e2fsck -fn " + Quote(restored) + " 2>&1; echo status=$?");
    EXPECT_NE(report.find("status=0"), std::string::npos) << report;
    fs::path out = dir / "out";
    fs::create_directories(out);
    // rdump copies the whole tree out of the restored image so that each file's bytes can be
    // compared with its source.
    ASSERT_TRUE(kwtest::Run("debugfs -R " + Quote("rdump / " + out.string()) + " " +
                            Quote(restored) + " >/dev/null 2>&1"));
    for (const char* name : {"a.bin", "sub/deeper/b.txt", "empty", "sparse"})
        EXPECT_EQ(Sha(out / name), Sha(src / name)) << name;
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, Ext2Volumes,
                         ::testing::Values(VolumeCase{1024, 8192}, VolumeCase{4096, 16384}));

TEST(Ext2, RefusedVolumesSay510AndMapEverySector) {
    kwtest::TempDir dir;
    fs::path src = MakeTree(dir);
    // The refusal met by the used-sector estimate is written to the debug log
    // at its default level, with the code and its text.
    gDbgMgr = new DbgMgr;
    DBG_OPTIONS options;
    options.debugPath = (dir / "debug.txt").string();
    ASSERT_EQ(gDbgMgr->Init(options), KW_OK);
    const std::pair<const char*, std::string> kinds[] = {
        {"ext2 with extended attributes", "-t ext2"},
        {"ext3", "-t ext3"},
        {"ext4", "-t ext4"},
    };
    for (const auto& [what, options] : kinds) {
        SCOPED_TRACE(what);
        fs::path file = MakeExt2(dir, src, options, 1024, 8192, std::string(what) + ".img");
        const std::string before = Sha(file);
        Ext2 v(file, FS_KIND_EXT2, 0x83);
        // Init refuses these features, yet GenerateBitmap still succeeds below with one bit per
        // sector, every bit set, so the whole volume is copied.
        EXPECT_EQ(v->Init(), ERR_FS_VERSION);
        STATE_MAP* map = nullptr;
        ASSERT_EQ(v->GenerateBitmap(&map, FS_MAP_METADATA | FS_MAP_FILE_DATA), KW_OK);
        EXPECT_EQ(map->GetBitCount(), v.Pi()->NumSects);
        EXPECT_EQ(map->CountSet(0, map->GetBitCount() - 1, ~0u), v.Pi()->NumSects);
        delete map;
        char label[17];
        // The label is still read from a volume whose Init was refused.
        EXPECT_EQ(v->GetVolumeLabel(label), KW_OK);
        EXPECT_STREQ(label, "kwlabel");
        EXPECT_EQ(EstimateUsedSectors(v.Pi()), ERR_FS_VERSION);
        // The failed estimate also leaves PI_READ_ERROR set on the partition.
        EXPECT_NE(v.Pi()->ulFlags & PI_READ_ERROR, 0u);
        EXPECT_EQ(Sha(file), before);
    }
    // The manager is shut down before the log file is read, and the global is reset to null so
    // nothing after this test sees the deleted object.
    gDbgMgr->Uninit();
    delete gDbgMgr;
    gDbgMgr = nullptr;
    std::ifstream in(dir / "debug.txt");
    std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // ext2 with extended attributes: ext_attr and resize_inode and dir_index
    // (compat 0x38), and for ext3 the journal too.
    EXPECT_NE(log.find("refused (kwRet == 510): The version of the file system is not supported."),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("features not read: compat 00000038, incompat 00000000, ro_compat 00000000"),
              std::string::npos)
        << log;
}

TEST(Ext2, AVolumeLongerThanItsPartitionIsRefusedAndCopiedWhole) {
    kwtest::TempDir dir;
    fs::path file = MakeExt2(dir, MakeTree(dir), kPlainExt2, 1024, 8192);
    // The superblock still describes 8192 KiB while the file now holds 6000 KiB.
    fs::resize_file(file, 6000 * 1024);
    Ext2 v(file, FS_KIND_EXT2, 0x83);
    EXPECT_EQ(v->Init(), 1116);
    STATE_MAP* map = nullptr;
    ASSERT_EQ(v->GenerateBitmap(&map, 0), KW_OK);
    // With Init refused, every sector of the 6000 KiB is mapped: 6000 * 2 = 12000 sectors.
    EXPECT_EQ(map->CountSet(0, map->GetBitCount() - 1, ~0u), 12000u);
    delete map;
}

TEST(Ext2, AFilesRunsAreDebugfsBlocksWithHolesSkipped) {
    kwtest::TempDir dir;
    fs::path src = MakeTree(dir);
    fs::path file = MakeExt2(dir, src, kPlainExt2, 1024, 8192);
    Ext2 v(file, FS_KIND_EXT2, 0x83);
    ASSERT_EQ(v->Init(), KW_OK);
    // Engine paths use backslashes and are turned into slashes for debugfs.
    for (const char* name : {"sparse", "sub\\deeper\\b.txt", "a.bin"}) {
        SCOPED_TRACE(name);
        std::string posix = name;
        std::replace(posix.begin(), posix.end(), '\\', '/');
        std::stringstream listed(Capture("debugfs -R " + Quote("blocks /" + posix) + " " +
                                         Quote(file) + " 2>/dev/null"));
        std::vector<uint32_t> want;
        for (uint32_t b = 0; listed >> b;)
            want.push_back(b * 2);
        std::vector<uint32_t> got;
        SECTOR_RUN* runs = v->ListClusters((std::string("\\") + name).c_str());
        for (SECTOR_RUN* r = runs; r != nullptr; r = r->next) {
            // Each run covers exactly one block, 2 sectors, and holes in the sparse file give no
            // run.
            EXPECT_EQ(r->sectorCount, 2u);
            got.push_back(r->firstSector);
        }
        FreeSectorRuns(runs);
        // debugfs also lists the indirect blocks, after the data.
        ASSERT_LE(got.size(), want.size());
        want.resize(got.size());
        EXPECT_EQ(got, want);
    }
    // A missing path and a folder both give no runs.
    EXPECT_EQ(v->ListClusters("\\missing"), nullptr);
    EXPECT_EQ(v->ListClusters("\\sub"), nullptr);
}

TEST(Ext2, BadBlocksGoToTheBadBlockInodeAndLeaveACleanVolume) {
    kwtest::TempDir dir;
    fs::path src = MakeTree(dir);
    fs::path file = MakeExt2(dir, src, kPlainExt2, 1024, 8192);
    {
        Ext2 v(file, FS_KIND_EXT2, 0x83);
        ASSERT_EQ(v->Init(), KW_OK);
        SECT_LIST list; // blocks 7000 and 7001 (sectors 14000 to 14003), free
        for (uint32_t s : {14000u, 14001u, 14003u})
            ASSERT_EQ(list.Add(s), KW_OK);
        ASSERT_EQ(v->SetBadSectors(&list), KW_OK);
        // Writing the bad-block change makes the volume writable.
        EXPECT_TRUE(v->IsWritable());
        ASSERT_EQ(v->Uninit(), KW_OK);
    }
    std::string report = Capture("e2fsck -fn " + Quote(file) + " 2>&1; echo status=$?");
    EXPECT_NE(report.find("status=0"), std::string::npos) << report;
    std::string bad = Capture("dumpe2fs -b " + Quote(file) + " 2>/dev/null");
    // dumpe2fs -b prints the volume's bad-block list, one block per line.
    EXPECT_EQ(bad, "7000\n7001\n");
    Ext2 v(file, FS_KIND_EXT2, 0x83);
    ASSERT_EQ(v->Init(), KW_OK);
    SECT_LIST got;
    ASSERT_EQ(v->GetBadSectors(&got), KW_OK);
    // All four sectors of blocks 7000 and 7001 come back, 14000 through 14003, including 14002.
    EXPECT_EQ(got.GetCount(), 4u);
    STATE_MAP* map = nullptr;
    ASSERT_EQ(v->GenerateBitmap(&map, 0), KW_OK);
    // With no flags the map leaves the bad blocks clear.
    EXPECT_FALSE(map->IsSet(7000));
    EXPECT_FALSE(map->IsSet(7001));
    delete map;
    ASSERT_EQ(v->ClearBadSectors(), KW_OK);
    ASSERT_EQ(v->Uninit(), KW_OK);
    // After ClearBadSectors the bad-block list is empty and the volume must still pass e2fsck.
    EXPECT_EQ(Capture("dumpe2fs -b " + Quote(file) + " 2>/dev/null"), "");
    report = Capture("e2fsck -fn " + Quote(file) + " 2>&1; echo status=$?");
    EXPECT_NE(report.find("status=0"), std::string::npos) << report;
}

// The bad-block change written back with each of its writes, then each of
// its flushes, failing in turn: the failure is answered (by the change or
// by Uninit, which writes the volume back), never 0.
TEST(Ext2, AFailedWriteOrFlushOfTheBadBlockWriteBackIsAnswered) {
    kwtest::TempDir dir;
    const fs::path file = MakeExt2(dir, MakeTree(dir), kPlainExt2, 1024, 8192);
    const fs::path pristine = dir / "pristine.img";
    fs::copy_file(file, pristine);
    struct Seen {
        uint64_t writes = 0, flushes = 0;
    };
    // Each run starts from the pristine copy and makes write number failWrite and flush number
    // failFlush fail; 0 fails none of them.
    auto run = [&](uint64_t failWrite, uint64_t failFlush, Seen* seen) {
        fs::copy_file(pristine, file, fs::copy_options::overwrite_existing);
        kw::plat::FaultySectorSource* faulty = nullptr;
        kwtest::ProvideFailingImage(file, failWrite, &faulty);
        kwRet rc = KW_OK;
        {
            Ext2 v(file, FS_KIND_EXT2, 0x83);
            faulty->FailFlushNumber(failFlush);
            SECT_LIST list;
            for (uint32_t s : {14000u, 14001u, 14003u})
                EXPECT_EQ(list.Add(s), KW_OK);
            rc = v->Init();
            if (rc == KW_OK)
                rc = v->SetBadSectors(&list);
            if (rc == KW_OK)
                rc = v->Uninit();
            if (seen != nullptr)
                *seen = {faulty->WritesSeen(), faulty->FlushesSeen()};
        }
        // The failing provider is removed so later runs and tests read the plain file.
        kw::plat::SetDiskProviderForTests(nullptr);
        return rc;
    };
    Seen all;
    // A run with no failure counts the writes and flushes; those counts bound the two loops below.
    ASSERT_EQ(run(0, 0, &all), KW_OK);
    EXPECT_EQ(Capture("dumpe2fs -b " + Quote(file) + " 2>/dev/null"), "7000\n7001\n");
    ASSERT_GT(all.writes, 0u);
    ASSERT_GT(all.flushes, 0u); // the write-back reaches the disk
    for (uint64_t k = 1; k <= all.writes; ++k)
        EXPECT_NE(run(k, 0, nullptr), KW_OK) << "write " << k << " failed"; // the library's code
    for (uint64_t k = 1; k <= all.flushes; ++k)
        EXPECT_EQ(run(0, k, nullptr), ERR_WRITE_FAULT) << "flush " << k << " failed";
}

TEST(Ext2, TheDiskLayerReadsTheLabelThroughTheRow) {
    kwtest::TempDir dir;
    fs::path file = MakeExt2(dir, MakeTree(dir), "-t ext4", 1024, 8192);
    Ext2 v(file, FS_KIND_EXT2, 0x83);
    // The label is cleared first, so SetFsKind must read it again from the volume itself.
    v.Pi()->volumeLabel[0] = '\0';
    ASSERT_EQ(SetFsKind(v.Pi()), KW_OK);
    // An ext4 volume is still given FS_KIND_EXT2 at the disk layer, even though Init refuses ext4.
    EXPECT_EQ(v.Pi()->ucFsKind, FS_KIND_EXT2);
    EXPECT_STREQ(v.Pi()->volumeLabel, "kwlabel");
}

TEST(Ext2, ErrorCodesAndTheChannelsLimits) {
    const std::pair<long, kwRet> codes[] = {
        {0, 0},
        {1811, 1811},
        {EXT2_ET_BASE + 1, 1102},
        {EXT2_ET_BASE + 67, ERR_FS_VERSION},
        {EXT2_ET_BASE + 70, ERR_NO_MEMORY},
        {EXT2_ET_BASE + 80, 1101},
        {EXT2_ET_BASE + 81, 7},
        {EXT2_ET_BASE + 16, ERR_EXT2_MISC},
        {EXT2_ET_BASE + 200, ERR_EXT2_MISC},
    };
    // Codes outside the library's range, such as 0 and 1811, pass through unchanged; codes inside
    // it without their own engine code become ERR_EXT2_MISC.
    for (const auto& [code, engine] : codes)
        EXPECT_EQ(MapExt2Error(code), engine) << code;

    kwtest::TempDir dir;
    fs::path file = MakeExt2(dir, MakeTree(dir), kPlainExt2, 1024, 8192);
    Ext2 v(file, FS_KIND_EXT2, 0x83);
    io_manager manager = kw::ext2::KwIoManager();
    EXPECT_STREQ(manager->name, "Kw I/O Manager");
    io_channel channel = nullptr;
    // This name is refused with EXT2_ET_BAD_DEVICE_NAME.
    EXPECT_EQ(manager->open("kw-ext2-0", 0, &channel), EXT2_ET_BAD_DEVICE_NAME);
    kw::ext2::ChannelName name(v.get());
    // The generated name holds no "0x" text.
    EXPECT_EQ(std::string(name.c_str()).find("0x"), std::string::npos);
    ASSERT_EQ(manager->open(name.c_str(), 0, &channel), 0);
    std::vector<uint8_t> buffer(2048);
    // A negative count is a byte count in libext2fs; 1025 bytes are refused while 1024 are
    // accepted.
    EXPECT_EQ(manager->read_blk64(channel, 1, -1025, buffer.data()), EXT2_ET_INVALID_ARGUMENT);
    EXPECT_EQ(manager->write_blk64(channel, 1, -1025, buffer.data()), EXT2_ET_INVALID_ARGUMENT);
    ASSERT_EQ(manager->read_blk64(channel, 1, -1024, buffer.data()), 0);
    // Bytes 56 and 57 of the superblock hold the ext2 magic number, little-endian.
    EXPECT_EQ(buffer[56] | buffer[57] << 8, 0xEF53); // the superblock
    // A block far past the end fails, and the buffer is left zeroed rather than holding the
    // superblock bytes from before.
    EXPECT_NE(manager->read_blk64(channel, 1u << 30, 1, buffer.data()), 0);
    EXPECT_EQ(buffer[0], 0); // a failed read leaves zeros
    EXPECT_EQ(manager->close(channel), 0);
}

} // namespace
