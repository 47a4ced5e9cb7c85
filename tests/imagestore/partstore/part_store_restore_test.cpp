// A part written out as its partition (PartStoreRestorePart): the same bytes
// whatever the number of threads, a FAT volume that fsck.fat and mtools read
// as they read the original, zero pages left out only where the target reads
// them as zeros anyway, and a restore that fails (a chunk that does not read
// or check, a disk without room for the target, a flush or a rename that
// fails, a cancel) reports its code and leaves the target as it was.
#include "imagestore/container/read_ahead.h"
#include "imagestore/container/volume_files.h"
#include "imagestore/partstore/part_store.h"
#include "imagestore/partstore/part_store_api.h"
#include "platform/vfs/vfs.h"
#include "tests/imagestore/container/forwarding_volume.h"
#include "tests/imagestore/partstore/partstore_test_util.h"
#include "tests/platform/vfs/fake_extender.h"
#include "tests/support/sanitizer.h"

#include <algorithm>
#include <cstring>
#include <utility>

using namespace kw::partstore::test;

namespace {

constexpr uint32_t kStoredChunk = 0x20000; // stored chunk size without check bytes

int32_t Restore(PART_STORE* store, uint32_t index, const std::string& path) {
    return static_cast<kw::partstore::PartStore*>(store)->RestorePart(index, path.c_str());
}

// 4 MiB of mixed bytes with unused blocks (zeros, not stored) spread over it
// and a run of them in the middle.
Partition Mixed() {
    Partition p;
    p.raw = MixedBytes(4u << 20, 9);
    const uint32_t bytes = p.BlockBytes();
    for (uint32_t b = 0; b < p.Blocks(); ++b) {
        if (b % 9 == 4 || (b >= 300 && b < 340)) {
            std::memset(p.raw.data() + size_t(b) * bytes, 0, bytes);
        }
    }
    MarkBlocks(p, false);
    return p;
}

// 2 MiB and a bit of 512-byte blocks, all of them stored, with runs of zeros
// over whole pages, parts of pages and pages cut by a block's edge, and a
// last page that the partition's end cuts short.
Partition ZeroRuns() {
    Partition p;
    p.sectorsPerBlock = 1;
    p.raw = MixedBytes((2u << 20) + 1536, 5);
    const std::pair<size_t, size_t> runs[] = {
        {0, 4096},       {8192 + 512, 8192},       {40000, 3000},     {65536, 3 * 65536},
        {308200, 20000}, {(1u << 20) - 512, 1024}, {(2u << 20), 1536}};
    for (const auto& [at, length] : runs) {
        std::memset(p.raw.data() + at, 0, length);
    }
    MarkBlocks(p, true);
    return p;
}

// The bytes of the 4 KiB pages of `raw` that hold a byte other than zero.
uint64_t NonZeroPageBytes(const std::vector<uint8_t>& raw) {
    uint64_t n = 0;
    for (size_t at = 0; at < raw.size(); at += 4096) {
        const size_t length = std::min<size_t>(4096, raw.size() - at);
        n += std::any_of(raw.begin() + at, raw.begin() + at + length, [](uint8_t b) { return b; })
                 ? length
                 : 0;
    }
    return n;
}

// The files of a folder: a restore leaves no side file behind.
std::vector<std::string> FilesIn(const TempFolder& folder) {
    return kwv::volfiles::ListFiles(folder.Path());
}

TEST(PartStoreRestore, ThePartitionComesOutTheSameOnAnyThreadCount) {
    TempFolder folder;
    const Partition fat = MakeFat(folder, 8, false);
    const Partition mixed = Mixed();
    const Partition zeros = ZeroRuns();
    struct Case {
        uint32_t flags;
        uint64_t volumeLimit; // 0: one volume
    };
    const Case cases[] = {{KW_CREATE_HIGH_COMPRESSION, 0},
                          {KW_CREATE_LOW_COMPRESSION, 0},
                          {0, 0},
                          {KW_CREATE_HIGH_COMPRESSION, 1u << 20}};
    for (const Case& c : cases) {
        const std::string image = folder.File("disk.kwi");
        kw::partstore::DeleteImageSet(image.c_str(), nullptr);
        StoreImage(image, c.flags, c.volumeLimit, {&fat, &mixed, &zeros});
        for (const uint32_t threads : {1u, 2u, 8u}) {
            // Under a sanitizer the other images on 8 threads only.
            if (kwtest::kSanitized && &c != &cases[0] && threads != 8) {
                continue;
            }
            SCOPED_TRACE("flags " + std::to_string(c.flags) + " limit " +
                         std::to_string(c.volumeLimit) + ", " + std::to_string(threads) +
                         " threads");
            kwv::test::Threads use(threads);
            int32_t error = -1;
            PART_STORE* store = kw::partstore::OpenForReading(image.c_str(), nullptr, error);
            ASSERT_NE(store, nullptr) << error;
            const std::string out = folder.File("out.raw");
            PutFileBytes(out, std::vector<uint8_t>(9u << 20, 0xA5)); // longer, not zero
            EXPECT_EQ(Restore(store, 1, out), 0);
            EXPECT_TRUE(FileBytes(out) == mixed.raw);
            EXPECT_EQ(Restore(store, 0, folder.File("fat.out")), 0);
            EXPECT_TRUE(FileBytes(folder.File("fat.out")) == fat.raw);
            EXPECT_EQ(Restore(store, 2, out), 0);
            EXPECT_TRUE(FileBytes(out) == zeros.raw);
            store->Release();
        }
    }
    // What the tools make of the restored volume.
    const std::string restored = folder.File("fat.out");
    EXPECT_EQ(kw::partstore::test::Run("fsck.fat -n " + restored + " >/dev/null"), 0);
    EXPECT_EQ(kw::partstore::test::Run("mcopy -n -i " + restored + " ::/NOTES.TXT " +
                                       folder.File("notes.back")),
              0);
    EXPECT_TRUE(FileBytes(folder.File("notes.back")) == FileBytes(folder.File("notes.txt")));
    for (const std::string& name : FilesIn(folder)) {
        EXPECT_EQ(name.find(".kwr"), std::string::npos) << name;
    }
}

// The code a reader of the part's data stream meets first.
int32_t ReadingCode(const std::string& image) {
    int32_t error = -1;
    PART_STORE* store = kw::partstore::OpenForReading(image.c_str(), nullptr, error);
    uint64_t length = 0;
    EXPECT_EQ(store->SelectPart(0), 0);
    EXPECT_EQ(store->OpenUdata(&length), 0);
    std::vector<uint8_t> piece(1u << 20);
    for (uint64_t done = 0; done < length && error == 0;) {
        uint32_t got = 0;
        error = store->Read(piece.data(), uint32_t(piece.size()), &got);
        done += got;
    }
    store->Release();
    return error;
}

TEST(PartStoreRestore, AChunkThatFailsFailsTheRestoreWithItsCode) {
    TempFolder folder;
    const Partition mixed = Mixed();
    const std::string image = folder.File("disk.kwi");
    const std::string out = folder.File("out.raw");
    const std::vector<uint8_t> old(1000, 0x5A);
    constexpr uint32_t kBad = 12; // a chunk in the middle of the part's data
    for (const bool unreadable : {false, true}) {
        kw::partstore::DeleteImageSet(image.c_str(), nullptr);
        StoreImage(image, 0, 0, {&mixed});
        if (unreadable) {
            kwv::volfiles::SetFileFilterForTests(
                [](std::unique_ptr<kwv::VolumeFile> f, const std::string&) {
                    return std::unique_ptr<kwv::VolumeFile>(new kwv::test::UnreadableRange(
                        std::move(f), kBad * kStoredChunk, (kBad + 1) * kStoredChunk));
                });
        } else {
            std::vector<uint8_t> bytes = FileBytes(image);
            bytes[kBad * kStoredChunk + 4096] ^= 0x10; // its payload CRC fails
            PutFileBytes(image, bytes);
        }
        const int32_t code = ReadingCode(image);
        EXPECT_EQ(code, unreadable ? kwv::kStoreShortRead : kwv::kStoreInvalid);
        for (const uint32_t threads : {1u, 8u}) {
            SCOPED_TRACE(std::string(unreadable ? "unreadable" : "damaged") + ", " +
                         std::to_string(threads) + " threads");
            kwv::test::Threads use(threads);
            PutFileBytes(out, old);
            int32_t error = -1;
            PART_STORE* store = kw::partstore::OpenForReading(image.c_str(), nullptr, error);
            ASSERT_NE(store, nullptr) << error;
            EXPECT_EQ(Restore(store, 0, out), code);
            store->Release();
            EXPECT_EQ(FileBytes(out), old);
            EXPECT_EQ(FilesIn(folder).size(), 2u); // the image and the target
        }
        kwv::volfiles::SetFileFilterForTests(nullptr);
    }
}

// The target on a drive whose disk fills up, or whose flush or rename fails.
TEST(PartStoreRestore, ATargetThatCannotBeMadeWholeIsLeftAsItWas) {
    TempFolder images, drive;
    const Partition mixed = Mixed();
    const std::string image = images.File("disk.kwi");
    StoreImage(image, KW_CREATE_HIGH_COMPRESSION, 0, {&mixed});
    kw::test::FakeRemovableExtender fake('R', drive.Path());
    kw::vfs::vfsAddExtender(&fake);
    const std::vector<uint8_t> old(3000, 0x3C);
    PutFileBytes(drive.File("out.raw"), old);
    struct Case {
        const char* what;
        uint64_t room;
        bool flushFails, replaceFails;
        int32_t code;
    };
    const Case cases[] = {{"disk full", 1u << 20, false, false, kwv::kStoreNoRoom},
                          {"flush fails", UINT64_MAX, true, false, kwv::kStoreMediaFailure},
                          {"rename fails", UINT64_MAX, false, true, kwv::kStoreMediaFailure},
                          {"whole", UINT64_MAX, false, false, kwv::kStoreOk}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kwv::test::Threads use(4);
        fake.SetWriteRoom(c.room);
        fake.SetFlushFails(c.flushFails);
        fake.SetReplaceFails(c.replaceFails);
        int32_t error = -1;
        PART_STORE* store = kw::partstore::OpenForReading(image.c_str(), nullptr, error);
        ASSERT_NE(store, nullptr) << error;
        EXPECT_EQ(Restore(store, 0, "R:\\out.raw"), c.code);
        store->Release();
        if (c.room != UINT64_MAX) {
            EXPECT_EQ(fake.WriteRoom(), c.room) << "the full disk is met before any write";
        }
        EXPECT_TRUE(FileBytes(drive.File("out.raw")) == (c.code == 0 ? mixed.raw : old));
        EXPECT_EQ(FilesIn(drive), std::vector<std::string>{"out.raw"});
    }
    kw::vfs::vfsRemoveExtender(&fake);
}

// A target that grows with zeros (a host file) is given only its pages that
// hold a byte other than zero; one that keeps old bytes where it grows (a
// device) is given every byte. Both read back as the partition.
TEST(PartStoreRestore, ZeroPagesAreLeftOutOnlyWhereTheTargetGrowsWithZeros) {
    TempFolder images, drive;
    const Partition zeros = ZeroRuns();
    const std::string image = images.File("disk.kwi");
    StoreImage(image, KW_CREATE_LOW_COMPRESSION, 0, {&zeros});
    kw::test::FakeRemovableExtender fake('R', drive.Path());
    kw::vfs::vfsAddExtender(&fake);
    constexpr uint64_t kRoom = 1ull << 40;
    for (const bool keepsOldBytes : {false, true}) {
        for (const uint32_t threads : {1u, 8u}) {
            SCOPED_TRACE(std::string(keepsOldBytes ? "keeps old bytes" : "grows with zeros") +
                         ", " + std::to_string(threads) + " threads");
            kwv::test::Threads use(threads);
            fake.SetKeepsOldBytes(keepsOldBytes);
            fake.SetWriteRoom(kRoom);
            int32_t error = -1;
            PART_STORE* store = kw::partstore::OpenForReading(image.c_str(), nullptr, error);
            ASSERT_NE(store, nullptr) << error;
            EXPECT_EQ(Restore(store, 0, "R:\\out.raw"), 0);
            store->Release();
            const uint64_t written = kRoom - fake.WriteRoom();
            if (keepsOldBytes) {
                EXPECT_EQ(written, zeros.raw.size());
            } else {
                EXPECT_LE(written, NonZeroPageBytes(zeros.raw));
            }
            EXPECT_TRUE(FileBytes(drive.File("out.raw")) == zeros.raw);
        }
    }
    fake.SetKeepsOldBytes(false);
    kw::vfs::vfsRemoveExtender(&fake);
}

// A target that a program's provider serves is used on the calling thread
// only, whatever the number of threads, whether its files offer positioned
// writes or not: the provider counts every call made on another thread.
TEST(PartStoreRestore, AProvidersTargetIsUsedOnTheCallingThreadOnly) {
    TempFolder images, drive;
    const Partition mixed = Mixed();
    const std::string image = images.File("disk.kwi");
    StoreImage(image, KW_CREATE_HIGH_COMPRESSION, 0, {&mixed});
    kw::test::FakeRemovableExtender fake('R', drive.Path());
    kw::vfs::vfsAddExtender(&fake);
    for (const bool positioned : {false, true}) {
        for (const uint32_t threads : {1u, 8u}) {
            SCOPED_TRACE(std::string(positioned ? "positioned writes" : "no positioned writes") +
                         ", " + std::to_string(threads) + " threads");
            kwv::test::Threads use(threads);
            fake.SetWritesAtPosition(positioned);
            fake.offThread = 0;
            int32_t error = -1;
            PART_STORE* store = kw::partstore::OpenForReading(image.c_str(), nullptr, error);
            ASSERT_NE(store, nullptr) << error;
            EXPECT_EQ(Restore(store, 0, "R:\\out.raw"), 0);
            store->Release();
            EXPECT_EQ(fake.offThread, 0);
            EXPECT_TRUE(FileBytes(drive.File("out.raw")) == mixed.raw);
        }
    }
    kw::vfs::vfsRemoveExtender(&fake);
}

TEST(PartStoreRestore, ACancelLeavesTheTargetAsItWas) {
    TempFolder folder;
    const Partition mixed = Mixed();
    const std::string image = folder.File("disk.kwi");
    StoreImage(image, KW_CREATE_LOW_COMPRESSION, 0, {&mixed});
    const std::string out = folder.File("out.raw");
    const std::vector<uint8_t> old(100, 1);
    PutFileBytes(out, old);
    kwv::test::Threads use(4);
    RecordingCallback cb;
    cb.cancelProgressAfter = 3;
    int32_t error = -1;
    PART_STORE* store = kw::partstore::OpenForReading(image.c_str(), &cb, error);
    ASSERT_NE(store, nullptr) << error;
    EXPECT_EQ(Restore(store, 0, out), kwv::kStoreCancelled);
    EXPECT_EQ(Restore(store, 5, out), kwv::kStoreNoSuchStream); // no such part
    store->Release();
    EXPECT_EQ(FileBytes(out), old);
    EXPECT_EQ(FilesIn(folder).size(), 2u);
}

} // namespace
