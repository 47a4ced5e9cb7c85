/*
 * Tests the disk library against in-memory disks instead of real devices. PatternDisk serves
 * sectors whose first bytes name the sector, keeps writes in a map and carries a one-entry MBR.
 * FaultySectorSource wraps it to fail chosen reads or writes and to count writes. DiskLibTest
 * hands such sources to the library through SetDiskProviderForTests and opens it with kwLibOpen.
 * TearDown closes the library and resets the read hook, the provider and gCommandLine, so each
 * test starts closed. Free tests check geometry, time and error conversions and the launch path
 * without opening any disk.
 */
#include "engine/core/cmdline.h"
#include "engine/core/codepage.h"
#include "engine/core/nttime.h"
#include "engine/disk/kwlib.h"
#include "include/filetime.h"
#include "platform/disk/disk_driver.h"
#include "platform/disk/fault_disk_source.h"
#include "platform/drives/drive_table.h"
#include "tests/engine/disk/disk_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <vector>

using kw::plat::DiskScan;
using kw::plat::FaultySectorSource;
using kwtest::kCyl;

namespace {

// Four cylinders of kCyl sectors. The one partition covers cylinders 1 and 2, leaving cylinder 0
// before it and cylinder 3 after it.
constexpr uint32_t kDiskSectors = 4 * kCyl;
constexpr uint32_t kPartStart = kCyl;
constexpr uint32_t kPartSectors = 2 * kCyl;

// A disk whose sector s starts with its number and the byte s x 13, with an
// MBR holding one partition of an unknown type (so nothing is read to
// classify it). Written sectors are kept aside; the disk never grows.
class PatternDisk : public kw::plat::SectorSource {
public:
    // Sector 0 is seeded into written_ so reads return this MBR instead of a pattern; the entry
    // sits at byte 446 and 55h AAh closes the sector. Type 0x7F is the default; tests that want
    // the partition classified pass 0x06.
    explicit PatternDisk(bool writable = true, uint8_t type = 0x7F) : writable_(writable) {
        std::vector<uint8_t> mbr(512, 0);
        std::vector<uint8_t> e = kwtest::MakeEntry(type, kPartStart, kPartSectors, kPartStart);
        std::copy(e.begin(), e.end(), mbr.begin() + 446);
        mbr[510] = 0x55;
        mbr[511] = 0xAA;
        written_[0] = mbr;
    }
    // The number is copied in host byte order, and byte 4 is the low byte of s * 13. For example,
    // sector 5 gives tag 5 and byte 65. The rest stays zero, and SectorTag reads the tag back.
    static std::vector<uint8_t> Pattern(uint32_t s) {
        std::vector<uint8_t> b(512, 0);
        std::memcpy(b.data(), &s, 4);
        b[4] = static_cast<uint8_t>(s * 13);
        return b;
    }
    // Puts an entry into the table sector at `sector` (made when missing).
    void PutEntry(uint32_t sector, int index, const std::vector<uint8_t>& entry) {
        std::vector<uint8_t>& t = written_[sector];
        if (t.empty()) {
            t.assign(512, 0);
            t[510] = 0x55;
            t[511] = 0xAA;
        }
        std::copy(entry.begin(), entry.end(), t.begin() + 446 + 16 * index);
    }
    std::string Name() const override { return "pattern"; }
    uint64_t SectorCount() const override { return kDiskSectors; }
    bool Writable() const override { return writable_; }
    // A run that does not fit inside the disk is refused whole before any byte is copied. Each
    // sector comes from written_ when it is stored there and from Pattern otherwise, so earlier
    // writes show in later reads.
    kw::plat::DiskIoResult Read(uint64_t sector, void* buffer, uint32_t count) override {
        if (!kw::plat::RunInside(sector, count, kDiskSectors))
            return {kw::plat::DiskIoStatus::OutOfRange, 0};
        auto* out = static_cast<uint8_t*>(buffer);
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t s = static_cast<uint32_t>(sector + i);
            auto it = written_.find(s);
            std::vector<uint8_t> b = it != written_.end() ? it->second : Pattern(s);
            std::memcpy(out + size_t{i} * 512, b.data(), 512);
        }
        return {};
    }
    // The read-only check comes first, so a read-only disk reports ReadOnly even for an
    // out-of-range run. A stored sector replaces any earlier copy, and the range check keeps the
    // map inside the disk.
    kw::plat::DiskIoResult Write(uint64_t sector, const void* buffer, uint32_t count) override {
        if (!writable_)
            return {kw::plat::DiskIoStatus::ReadOnly, 30};
        if (!kw::plat::RunInside(sector, count, kDiskSectors))
            return {kw::plat::DiskIoStatus::OutOfRange, 0};
        const auto* in = static_cast<const uint8_t*>(buffer);
        for (uint32_t i = 0; i < count; ++i)
            written_[static_cast<uint32_t>(sector + i)].assign(in + size_t{i} * 512,
                                                               in + size_t{i + 1} * 512);
        return {};
    }

private:
    bool writable_;
    // Keyed by sector number. Holds the seeded MBR, the tables made by PutEntry and every sector
    // written since.
    std::map<uint32_t, std::vector<uint8_t>> written_;
};

// Opens the disk library over the given sources and closes it at the end.
class DiskLibTest : public ::testing::Test {
protected:
    // Closes the library first, then switches the read hook off, clears it, the provider and
    // gCommandLine, so nothing carries into the next test.
    void TearDown() override {
        kwLibClose();
        kwSetUseKwiPhyRead(0);
        kwSetKwiPhyRead(nullptr);
        kw::plat::SetDiskProviderForTests(nullptr);
        delete gCommandLine;
        gCommandLine = nullptr;
    }

    // Each call to the provider hands out fresh sources made by make().
    void Open(std::function<DiskScan()> make) {
        kw::plat::SetDiskProviderForTests(std::move(make));
        ASSERT_EQ(kwLibOpen(), KW_OK);
    }

    // count and writable are captured by value, so every provider call builds new disks.
    void OpenPatternDisks(int count, bool writable = true) {
        Open([=] {
            DiskScan scan;
            for (int i = 0; i < count; ++i)
                scan.disks.push_back(std::make_unique<PatternDisk>(writable));
            return scan;
        });
    }

    // One memory disk behind a fault injector, kept for the test to arm.
    FaultySectorSource* OpenFaultyDisk(bool writable = true) {
        FaultySectorSource* faulty = nullptr;
        Open([&faulty, writable] {
            DiskScan scan;
            auto f = std::make_unique<FaultySectorSource>(std::make_unique<PatternDisk>(writable));
            faulty = f.get();
            scan.disks.push_back(std::move(f));
            return scan;
        });
        return faulty;
    }

    // Follows next n times from the head of the list and returns nullptr when the list is shorter.
    static DISK_RECORD* Disk(int n = 0) {
        DISK_RECORD* d = nullptr;
        kwGetDiskList(&d);
        while (d != nullptr && n-- > 0)
            d = d->next;
        return d;
    }

    static PARTITION_INFO* Partition(int disk = 0) { return Disk(disk)->firstPi; }

    // Creates the command line on first use; TearDown deletes it.
    static void SetSwitch(uint32_t mask) {
        if (gCommandLine == nullptr)
            gCommandLine = new COMMAND_LINE;
        gCommandLine->Imply(mask);
    }

    // Reads back the sector number that Pattern or HookReturnsSevens put in the first four bytes.
    static uint32_t SectorTag(const uint8_t* sector) {
        uint32_t v;
        std::memcpy(&v, sector, 4);
        return v;
    }
};

} // namespace

// Only disk 0 carries DISK_FIRST_BOOT_DISK. 4 * kCyl sectors at 255 heads of 63 sectors make 4
// cylinders, and the partition without a letter shows '*'.
TEST_F(DiskLibTest, BuildsOneRecordPerDiskWithSaneGeometry) {
    OpenPatternDisks(2);
    DISK_RECORD* d0 = Disk(0);
    DISK_RECORD* d1 = Disk(1);
    ASSERT_NE(d1, nullptr);
    EXPECT_EQ(d1->next, nullptr);
    EXPECT_EQ(d0->diskNumber, 0);
    EXPECT_EQ(d1->diskNumber, 1);
    EXPECT_TRUE(d0->ulFlags & DISK_FIRST_BOOT_DISK);
    EXPECT_FALSE(d1->ulFlags & DISK_FIRST_BOOT_DISK);
    EXPECT_EQ(d0->heads, 255);
    EXPECT_EQ(d0->sectorsPerTrack, 63);
    EXPECT_EQ(d0->cylinders, 4u);
    EXPECT_EQ(d0->totalSectors, kDiskSectors);
    PARTITION_INFO* pi = Partition();
    ASSERT_NE(pi, nullptr);
    EXPECT_EQ(pi->ulStartSect, kPartStart);
    EXPECT_EQ(pi->NumSects, kPartSectors);
    EXPECT_EQ(pi->ucDriveLetter, '*');
}

// The table grows as handles are taken, each the lowest free one, up to
// its limit; a closed handle is free again and names nothing.
TEST_F(DiskLibTest, HandleTableGrowsUpToItsLimit) {
    OpenPatternDisks(1);
    PARTITION_INFO* pi = Partition();
    ASSERT_EQ(kwLogHandlesInUse(), 0u);
    constexpr kwhandle kMany = 100;
    std::vector<kwhandle> h(kMany);
    for (kwhandle i = 0; i < kMany; ++i) {
        ASSERT_EQ(kwLogOpen(pi, &h[i]), KW_OK);
        EXPECT_EQ(h[i], i); // lowest free slot
    }
    EXPECT_EQ(kwLogHandlesInUse(), kMany);
    EXPECT_EQ(kwLogFreeHandles(), KW_HANDLE_LIMIT - kMany);
    // kMany was never handed out and 0xFFFFFFFF lies past the table, so both closes are refused.
    // Closing 3 twice fails the second time, and a closed slot no longer maps to a partition.
    EXPECT_EQ(kwLogClose(kMany), ERR_BAD_ARGUMENT);
    EXPECT_EQ(kwLogClose(0xFFFFFFFF), ERR_BAD_ARGUMENT);
    EXPECT_EQ(kwLogClose(3), KW_OK);
    EXPECT_EQ(kwLogClose(3), ERR_BAD_ARGUMENT);
    PARTITION_INFO* got = nullptr;
    EXPECT_EQ(kwLogGetPi(3, &got), ERR_BAD_HANDLE);
    EXPECT_EQ(kwLogGetPi(kMany - 1, &got), KW_OK);
    EXPECT_EQ(got, pi);
    // The next open takes slot 3, the lowest free one, not slot kMany.
    kwhandle extra;
    EXPECT_EQ(kwLogOpen(pi, &extra), KW_OK);
    EXPECT_EQ(extra, 3u);
    // At the limit a further handle is refused until one closes.
    kwLogSetHandleLimit(kMany);
    EXPECT_EQ(kwLogFreeHandles(), 0u);
    EXPECT_EQ(kwLogOpen(pi, &extra), ERR_BAD_HANDLE);
    EXPECT_EQ(kwLogClose(50), KW_OK);
    EXPECT_EQ(kwLogOpen(pi, &extra), KW_OK);
    EXPECT_EQ(extra, 50u);
    // Once the limit is set to 0, opening works again and takes slot kMany.
    kwLogSetHandleLimit(0);
    EXPECT_EQ(kwLogOpen(pi, &extra), KW_OK);
    EXPECT_EQ(extra, kMany);
    EXPECT_EQ(kwLogOpen(nullptr, &extra), ERR_BAD_ARGUMENT);
    // Clearing PI_OPENABLE makes the open fail even though slot 0 was just freed.
    pi->ulFlags &= ~PI_OPENABLE;
    kwLogClose(0);
    EXPECT_EQ(kwLogOpen(pi, &extra), ERR_BAD_ARGUMENT);
    // Slots 1 through kMany are now the open ones: 3 and 50 were reopened, kMany was added and 0
    // was closed. Closing them all empties the table.
    for (kwhandle i = 1; i <= kMany; ++i)
        EXPECT_EQ(kwLogClose(i), KW_OK);
    EXPECT_EQ(kwLogHandlesInUse(), 0u);
}

TEST_F(DiskLibTest, PartitionRelativeAccessIsRangeChecked) {
    OpenPatternDisks(1);
    kwhandle h;
    ASSERT_EQ(kwLogOpen(Partition(), &h), KW_OK);
    std::vector<uint8_t> buf(4 * 512);
    struct Case {
        uint32_t sector, count;
        kwRet rc;
    } cases[] = {
        {0, 1, KW_OK},
        {kPartSectors - 4, 4, KW_OK}, // ends exactly at the partition's end
        {kPartSectors - 3, 4, ERR_OUT_OF_RANGE},
        {kPartSectors, 1, ERR_OUT_OF_RANGE},
        {0xFFFFFFFF, 2, ERR_OUT_OF_RANGE}, // would wrap in 32 bits
    };
    for (const Case& c : cases) {
        // Writes go through the same range check, so each case expects the same code for both
        // calls.
        EXPECT_EQ(kwLogRead(h, c.sector, buf.data(), c.count), c.rc) << c.sector;
        EXPECT_EQ(kwLogWrite(h, c.sector, buf.data(), c.count), c.rc) << c.sector;
    }
    // Partition sector kPartSectors - 4 reads disk sector kPartStart + kPartSectors - 4, so the
    // handle adds the partition's start.
    ASSERT_EQ(kwLogRead(h, kPartSectors - 4, buf.data(), 4), KW_OK);
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(SectorTag(&buf[i * 512]), kPartStart + kPartSectors - 4 + i);
    // Handles 7 and 8 were never opened.
    EXPECT_EQ(kwLogRead(7, 0, buf.data(), 1), ERR_BAD_HANDLE);
    EXPECT_EQ(kwLogWrite(8, 0, buf.data(), 1), ERR_BAD_HANDLE);
}

// Unlocking before locking is refused. A lock runs a write test that leaves WritesSeen at 0, and a
// second lock is refused. After unlocking, sector 0 still matches the MBR of a fresh PatternDisk,
// and the partition's first sector still holds its pattern.
TEST_F(DiskLibTest, LocksAreCountedAndTheWriteTestChangesNothing) {
    FaultySectorSource* disk = OpenFaultyDisk();
    kwhandle h;
    ASSERT_EQ(kwLogOpen(Partition(), &h), KW_OK);
    EXPECT_EQ(kwLogUnlock(h, 0), ERR_ALREADY_UNLOCKED);
    EXPECT_EQ(kwLogLock(h), KW_OK);
    EXPECT_EQ(disk->WritesSeen(), 0u); // the write test writes nothing, not even sector 0
    EXPECT_EQ(kwLogLock(h), ERR_ALREADY_LOCKED);
    EXPECT_EQ(kwLogUnlock(h, 0), KW_OK);
    EXPECT_EQ(kwLogUnlock(h, 0), ERR_ALREADY_UNLOCKED);
    EXPECT_EQ(kwLogLock(9), ERR_BAD_HANDLE);
    EXPECT_EQ(kwLogUnlock(9, 0), ERR_BAD_HANDLE);
    std::vector<uint8_t> buf(512);
    ASSERT_EQ(phyRead(Disk(), 0, buf.data(), 1), KW_OK);
    std::vector<uint8_t> fresh(512);
    PatternDisk().Read(0, fresh.data(), 1);
    EXPECT_EQ(buf, fresh);
    ASSERT_EQ(phyRead(Disk(), kPartStart, buf.data(), 1), KW_OK);
    EXPECT_EQ(buf, PatternDisk::Pattern(kPartStart));
}

// A read fault on the partition's first sector makes the lock fail. PI_LOCKED is then clear and
// nothing was written, so the failed attempt leaves the partition unlocked.
TEST_F(DiskLibTest, FailedWriteTestReleasesTheLock) {
    FaultySectorSource* disk = OpenFaultyDisk();
    disk->FailReadAt(kPartStart);
    kwhandle h;
    ASSERT_EQ(kwLogOpen(Partition(), &h), KW_OK);
    EXPECT_NE(kwLogLock(h), KW_OK);
    EXPECT_FALSE(Partition()->ulFlags & PI_LOCKED);
    EXPECT_EQ(disk->WritesSeen(), 0u);
}

// On a read-only disk the lock still succeeds without any write, but writes through the handle
// fail with ERR_WRITE_FAULT.
TEST_F(DiskLibTest, ReadOnlyDiskLocksWithoutWriting) {
    FaultySectorSource* disk = OpenFaultyDisk(false);
    kwhandle h;
    ASSERT_EQ(kwLogOpen(Partition(), &h), KW_OK);
    EXPECT_EQ(kwLogLock(h), KW_OK);
    EXPECT_EQ(disk->WritesSeen(), 0u);
    std::vector<uint8_t> buf(512);
    EXPECT_EQ(kwLogWrite(h, 0, buf.data(), 1), ERR_WRITE_FAULT);
}

TEST_F(DiskLibTest, QuarantineOfALetteredVolumeKeepsOnlyTheLogicalLock) {
    // Static so that the capture-free lambda can set it and still convert to the hook's function
    // type.
    static uint32_t recorded = 0;
    KW_RESTART_HOOKS hooks;
    hooks.recordUnsafe = [](uint16_t, uint32_t start) { recorded = start; };
    kwSetRestartHooks(hooks);
    OpenPatternDisks(1);
    PARTITION_INFO* pi = Partition();
    pi->ucDriveLetter = 'E';
    kwhandle h;
    ASSERT_EQ(kwLogOpen(pi, &h), KW_OK);
    ASSERT_EQ(kwLogLock(h), KW_OK);
    // Unlocking with 1 on a partition with letter 'E' sets PI_QUARANTINED and reports the
    // partition's start to recordUnsafe. Locking again still succeeds and sets PI_LOCKED.
    EXPECT_EQ(kwLogUnlock(h, 1), KW_OK);
    EXPECT_TRUE(pi->ulFlags & PI_QUARANTINED);
    EXPECT_EQ(recorded, kPartStart);
    EXPECT_EQ(kwLogLock(h), KW_OK);
    EXPECT_TRUE(pi->ulFlags & PI_LOCKED);
    // Clears the hooks so later tests do not call into this test's lambda.
    kwSetRestartHooks(KW_RESTART_HOOKS{});
}

namespace {

// Fills all count sectors with 7, then puts the sector number in the first four bytes of the first
// sector only. For example, sector 5 with count 2 gives tag 5, and byte 600, inside the second
// sector, is 7.
kwRet HookReturnsSevens(uint32_t sector, void* buffer, uint32_t count) {
    auto* b = static_cast<uint8_t*>(buffer);
    std::memset(b, 7, size_t{count} * 512);
    std::memcpy(b, &sector, 4);
    return KW_OK;
}

} // namespace

TEST_F(DiskLibTest, ReadHookServesTheImageDiskOnly) {
    OpenPatternDisks(2);
    std::vector<uint8_t> buf(2 * 512);
    DISK_RECORD* image = kwGetImageDisk();
    // Reads of the image disk fail until use of the hook is switched on and a hook function is
    // set.
    EXPECT_EQ(phyRead(image, 5, buf.data(), 1), ERR_READ_FAULT); // no image open
    kwSetUseKwiPhyRead(1);
    EXPECT_EQ(phyRead(image, 5, buf.data(), 1), ERR_READ_FAULT); // no hook function
    kwSetKwiPhyRead(HookReturnsSevens);
    ASSERT_EQ(phyRead(image, 5, buf.data(), 2), KW_OK);
    EXPECT_EQ(SectorTag(buf.data()), 5u);
    EXPECT_EQ(buf[600], 7);
    for (int d = 0; d < 2; ++d) {
        ASSERT_EQ(phyRead(Disk(d), 5, buf.data(), 1), KW_OK);
        EXPECT_EQ(SectorTag(buf.data()), 5u);
        EXPECT_EQ(buf[4], static_cast<uint8_t>(5 * 13)); // the disk's bytes, not the hook's
    }
    // Writes to the image disk are refused. The image record stands alone, with nonzero geometry.
    EXPECT_EQ(phyWrite(image, 0, buf.data(), 1), ERR_WRITE_FAULT);
    EXPECT_FALSE(image->next);
    EXPECT_EQ(image->heads, 255);
    EXPECT_GT(image->cylinders, 0u);
    EXPECT_GT(image->totalSectors, 0u);
}

TEST_F(DiskLibTest, ImagePartitionsAreClassifiedThroughTheHookAndLockLogically) {
    // The hook is set and enabled before CreatePi, because classifying the partition reads its
    // first sector through it.
    kwSetKwiPhyRead(HookReturnsSevens);
    kwSetUseKwiPhyRead(1);
    PARTITION_INFO* pi = nullptr;
    ASSERT_EQ(CreatePi(kwGetImageDisk(), 0, nullptr, false, 63, 1000, 0x06, 0, 0, 0, &pi), KW_OK);
    EXPECT_EQ(pi->ucFsKind, FS_KIND_RAW); // the hook's sector has no boot signature
    EXPECT_TRUE(pi->ulFlags & PI_NOT_LINKED);
    kwhandle h;
    ASSERT_EQ(kwLogOpen(pi, &h), KW_OK);
    EXPECT_EQ(kwLogLock(h), KW_OK);
    EXPECT_EQ(kwLogUnlock(h, 0), KW_OK);
    DeletePi(&pi);
    std::vector<uint8_t> buf(512);
    EXPECT_EQ(kwLogRead(h, 0, buf.data(), 1), ERR_BAD_HANDLE); // freed record, closed slot
}

// count spans two and a half requests and the fault lies in the second, so the whole read reports
// ERR_READ_FAULT. A partition read of sectors 2 and 3 covers kPartStart + 3 and fails too.
TEST_F(DiskLibTest, ReadFaultsReachTheCallerAndIreZeroesTheRest) {
    FaultySectorSource* disk = OpenFaultyDisk();
    const uint32_t count = KW_MAX_REQUEST_SECTORS * 5 / 2;
    disk->FailReadAt(KW_MAX_REQUEST_SECTORS + 100); // inside the second request
    std::vector<uint8_t> buf(size_t{count} * 512, 0xEE);
    EXPECT_EQ(phyRead(Disk(), 0, buf.data(), count), ERR_READ_FAULT);
    kwhandle h;
    ASSERT_EQ(kwLogOpen(Partition(), &h), KW_OK);
    disk->FailReadAt(kPartStart + 3);
    EXPECT_EQ(kwLogRead(h, 2, buf.data(), 2), ERR_READ_FAULT);

    // With SW_IRE the same read succeeds. The buffer is refilled with EEh first, so the zeros seen
    // later prove the library wrote them.
    SetSwitch(SW_IRE);
    std::fill(buf.begin(), buf.end(), 0xEE);
    ASSERT_EQ(phyRead(Disk(), 0, buf.data(), count), KW_OK);
    EXPECT_EQ(SectorTag(&buf[size_t{KW_MAX_REQUEST_SECTORS - 1} * 512]),
              KW_MAX_REQUEST_SECTORS - 1); // the first request keeps its data
    // Every 4099th byte from the second request on must be zero; the odd step samples many offsets
    // within sectors.
    for (size_t i = size_t{KW_MAX_REQUEST_SECTORS} * 512; i < buf.size(); i += 4099)
        ASSERT_EQ(buf[i], 0) << i;
}

// FailWriteNumber(1) fails one write: the first write to sector 10 fails and the retry succeeds.
// Sector kDiskSectors is one past the end, so both directions fail there, and the readback shows
// the retry stored 5Ah.
TEST_F(DiskLibTest, WriteFaultsAndWritesPastTheEnd) {
    FaultySectorSource* disk = OpenFaultyDisk();
    std::vector<uint8_t> buf(512, 0x5A);
    disk->FailWriteNumber(1);
    EXPECT_EQ(phyWrite(Disk(), 10, buf.data(), 1), ERR_WRITE_FAULT);
    EXPECT_EQ(phyWrite(Disk(), 10, buf.data(), 1), KW_OK);
    EXPECT_EQ(phyWrite(Disk(), kDiskSectors, buf.data(), 1), ERR_WRITE_FAULT);
    EXPECT_EQ(phyRead(Disk(), kDiskSectors, buf.data(), 1), ERR_READ_FAULT);
    ASSERT_EQ(phyRead(Disk(), 10, buf.data(), 1), KW_OK);
    EXPECT_EQ(buf[0], 0x5A);
}

TEST_F(DiskLibTest, ClosingTheLibraryClosesHandlesOfFreedRecords) {
    // Static so that the capture-free hook can return it. While changes are reported, kwLibClose
    // returns ERR_RESTART_PENDING.
    static bool pending = true;
    KW_RESTART_HOOKS hooks;
    hooks.hasChanges = [] { return pending; };
    kwSetRestartHooks(hooks);
    OpenPatternDisks(2);
    kwhandle h0, h1;
    ASSERT_EQ(kwLogOpen(Partition(0), &h0), KW_OK);
    ASSERT_EQ(kwLogOpen(Partition(1), &h1), KW_OK);
    // Removing disk 1's record also closes h1.
    EXPECT_EQ(RemoveDiskRecord(Disk(1)), KW_OK);
    std::vector<uint8_t> buf(512);
    EXPECT_EQ(kwLogRead(h1, 0, buf.data(), 1), ERR_BAD_HANDLE);
    EXPECT_EQ(kwLibClose(), ERR_RESTART_PENDING); // handles would stay, but their records go
    // Even with a restart pending, the close freed disk 0's record and closed its handle.
    EXPECT_EQ(kwLogRead(h0, 0, buf.data(), 1), ERR_BAD_HANDLE);
    kwSetRestartHooks(KW_RESTART_HOOKS{});
    // Disk(0) is now nullptr, so RemoveDiskRecord gets a null record and reports ERR_BAD_POINTER.
    EXPECT_EQ(RemoveDiskRecord(Disk(0)), ERR_BAD_POINTER);
}

TEST_F(DiskLibTest, FailedOpenLeavesNoDisksAndReopenDoesNotDuplicate) {
    // The provider is installed without opening, so each pass of the loop runs kwLibOpen itself.
    kw::plat::SetDiskProviderForTests([] {
        DiskScan scan;
        for (int i = 0; i < 3; ++i)
            scan.disks.push_back(std::make_unique<PatternDisk>(true, 0x06));
        return scan;
    });
    int failures = 0;
    // The n-th allocation fails, for n from 1 to 39, and injection is switched off right after
    // each open. A failed open must leave no disk list, and at least one n must reach a real
    // allocation.
    for (uint32_t n = 1; n < 40; ++n) {
        kwInjectAllocFailure(n);
        kwRet rc = kwLibOpen();
        kwInjectAllocFailure(0);
        if (rc != KW_OK) {
            ++failures;
            EXPECT_EQ(Disk(), nullptr) << n;
        }
        kwLibClose();
    }
    EXPECT_GT(failures, 0);
    // Two opens in a row still give exactly three disks, so reopening does not add records.
    ASSERT_EQ(kwLibOpen(), KW_OK);
    ASSERT_EQ(kwLibOpen(), KW_OK);
    EXPECT_NE(Disk(2), nullptr);
    EXPECT_EQ(Disk(3), nullptr);
}

// The first /USG number picks the disk counting from 1, so 2 changes Disk(1) to 1000 cylinders, 64
// heads and 32 sectors per track.
TEST_F(DiskLibTest, UsgChangesOnlyTheNamedDisk) {
    gCommandLine = new COMMAND_LINE;
    gCommandLine->Accept(SW_USG);
    const char* argv[] = {"prog", "/USG=2,1000,64,32"};
    char* msg = gCommandLine->Parse(2, argv);
    ASSERT_EQ(msg, nullptr);
    OpenPatternDisks(2);
    EXPECT_EQ(Disk(0)->cylinders, 4u);
    EXPECT_EQ(Disk(1)->cylinders, 1000u);
    EXPECT_EQ(Disk(1)->heads, 64);
    EXPECT_EQ(Disk(1)->sectorsPerTrack, 32);
    EXPECT_EQ(Disk(1)->chsHeads, 255); // conversions keep the driver's values
    EXPECT_EQ(Disk(1)->biosCylinders, 4u);
}

// Zero heads and sectors are not applied, while the cylinder count is.
TEST_F(DiskLibTest, UsgWithZeroHeadsOrSectorsIsIgnored) {
    gCommandLine = new COMMAND_LINE;
    gCommandLine->Accept(SW_USG);
    const char* argv[] = {"prog", "/USG=1,1000,0,0"};
    ASSERT_EQ(gCommandLine->Parse(2, argv), nullptr);
    OpenPatternDisks(1);
    EXPECT_EQ(Disk(0)->cylinders, 1000u);
    EXPECT_NE(Disk(0)->heads, 0);
    EXPECT_NE(Disk(0)->sectorsPerTrack, 0);
}

// 65535 heads and sectors are cut to 255 and 63. chsLimit becomes 1024 cylinders of kCyl, and
// totalSectors becomes 1000 * kCyl, far above the 4 * kCyl of the source, yet the partition list
// stays.
TEST_F(DiskLibTest, UsgHeadsAndSectorsAreCutToWhatChsHolds) {
    gCommandLine = new COMMAND_LINE;
    gCommandLine->Accept(SW_USG);
    const char* argv[] = {"prog", "/USG=1,1000,65535,65535"};
    ASSERT_EQ(gCommandLine->Parse(2, argv), nullptr);
    OpenPatternDisks(1);
    DISK_RECORD* d = Disk(0);
    EXPECT_EQ(d->heads, 255);
    EXPECT_EQ(d->sectorsPerTrack, 63);
    EXPECT_EQ(d->cylinders, 1000u);
    EXPECT_EQ(d->chsLimit, 1024u * kCyl);
    EXPECT_EQ(d->totalSectors, 1000u * kCyl);
    EXPECT_NE(Partition(), nullptr); // the disk keeps its partitions
}

// 2880 sectors is less than one 255 x 63 cylinder. The geometry is chosen so that cylinders x
// heads x sectors per track equals 2880 exactly, with each value within CHS limits.
TEST_F(DiskLibTest, DiskSmallerThanACylinderKeepsItsRealSize) {
    kwtest::TempDir dir;
    std::filesystem::path image = dir / "floppy.img";
    kwtest::MakeSparse(image, 2880 * 512); // a 1.44 MB image without a partition table
    Open([image] { return kw::plat::ScanDiskImages(image.string()); });
    DISK_RECORD* d = Disk(0);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->totalSectors, 2880u);
    EXPECT_LE(d->heads, 255);
    EXPECT_LE(d->sectorsPerTrack, 63);
    EXPECT_EQ(uint64_t{d->cylinders} * d->heads * d->sectorsPerTrack, 2880u);
    ASSERT_NE(d->firstPi, nullptr); // one free run over the whole disk
    EXPECT_EQ(d->firstPi->ucFsKind, FS_KIND_FREE);
    EXPECT_EQ(d->firstPi->NumSects, 2880u);
}

TEST(DiskGeometry, CylinderRoundingAndChs) {
    DISK_RECORD d;
    d.heads = d.chsHeads = 255;
    d.sectorsPerTrack = d.chsSectorsPerTrack = 63;
    uint32_t c, h, s;
    LbaToChs(0, &d, &c, &h, &s);
    EXPECT_EQ(c, 0u);
    EXPECT_EQ(h, 0u);
    EXPECT_EQ(s, 1u);
    // One cylinder leaves a remainder of 68: head 68 / 63 = 1, sector 68 % 63 + 1 = 6.
    LbaToChs(kCyl + 63 + 5, &d, &c, &h, &s);
    EXPECT_EQ(c, 1u);
    EXPECT_EQ(h, 1u);
    EXPECT_EQ(s, 6u);
    // With third argument 0, kCyl + 1 rounds down to kCyl; with 1 it rounds up to 2 * kCyl; with 2
    // it goes to the nearer cylinder. A value already on a whole cylinder stays as it is.
    EXPECT_EQ(RoundToCylinder(&d, 2 * kCyl, 1), 2 * kCyl);
    EXPECT_EQ(RoundToCylinder(&d, kCyl + 1, 0), kCyl);
    EXPECT_EQ(RoundToCylinder(&d, kCyl + 1, 1), 2 * kCyl);
    EXPECT_EQ(RoundToCylinder(&d, kCyl + kCyl / 2, 2), 2 * kCyl); // exactly half rounds up
    EXPECT_EQ(RoundToCylinder(&d, kCyl + kCyl / 2 - 1, 2), kCyl);
    // Rounding up from 0xFFFFFFFF would pass 32 bits, so the result is the last cylinder start
    // below it.
    EXPECT_EQ(RoundToCylinder(&d, 0xFFFFFFFF, 1), 0xFFFFFFFF - 0xFFFFFFFF % kCyl);
}

TEST(DiskUtilities, HostErrorsAndDates) {
    EXPECT_EQ(OsErrorToKwRet(0), KW_OK);
    EXPECT_EQ(OsErrorToKwRet(5), 10005u);
    EXPECT_EQ(OsErrorToKwRet(31), 51u);
    EXPECT_EQ(OsErrorToKwRet(87), 702u);
    EXPECT_EQ(OsErrorToKwRet(167), ERR_CANNOT_LOCK);
    // UTC fixes the local-time conversion, so the date and time below do not depend on the
    // machine.
    setenv("TZ", "UTC", 1);
    tzset();
    KW_DATE date;
    KW_TIME time;
    ASSERT_EQ(FileTimeToKwDate(1780000000u, &date), KW_OK); // May 2026
    // year counts from 1980: 2026 - 1980 = 46.
    EXPECT_EQ(date.year, 46);
    EXPECT_EQ(date.month, 5);
    EXPECT_EQ(date.dayOfWeek, 0);
    ASSERT_EQ(FileTimeToKwTime(1780000000u, &time), KW_OK);
    EXPECT_EQ(time.hour, 20); // 1780000000 is 2026-05-28 20:26:40 UTC
    EXPECT_EQ(time.minute, 26);
    EXPECT_EQ(time.second, 40); // a whole second never reads back one early
    // Zero and 100 seconds lie before 1980 and are refused, as is a null output.
    EXPECT_EQ(FileTimeToKwDate(0, &date), ERR_BAD_ARGUMENT);
    EXPECT_EQ(FileTimeToKwDate(100, &date), ERR_BAD_ARGUMENT); // before 1980
    EXPECT_EQ(FileTimeToKwTime(1780000000u, nullptr), ERR_BAD_ARGUMENT);
    EXPECT_EQ(SecondsToNtTime(0), 0x019DB1DED538EF35ull);
    PARTITION_INFO pi;
    pi.ucFsKind = FS_KIND_NETWARE;
    EXPECT_FALSE(kwIsMovableKind(&pi));
    pi.ucFsKind = FS_KIND_RAW;
    EXPECT_TRUE(kwIsMovableKind(&pi));
    // NetWare becomes movable only once the MUP switch is implied, which needs a command line; RAW
    // is movable either way.
    gCommandLine = new COMMAND_LINE;
    kwImplyMup();
    pi.ucFsKind = FS_KIND_NETWARE;
    EXPECT_TRUE(kwIsMupSet());
    EXPECT_TRUE(kwIsMovableKind(&pi));
    delete gCommandLine;
    gCommandLine = nullptr;
    EXPECT_EQ(kwGetOsKind(), KW_OS_DOS71);
    // Only upper-case letters count, so lower case and the '*' shown for a partition without a
    // letter are refused.
    EXPECT_TRUE(IsDriveLetter('C'));
    EXPECT_FALSE(IsDriveLetter('c'));
    EXPECT_FALSE(IsDriveLetter('*'));
}

// The DOS form of a file time over the whole DOS range, which runs past the
// 32-bit seconds of 2106: its last even second is 2107-12-31 23:59:58.
TEST(DiskUtilities, FileTimesTakeTheDosFormToItsLastSecond) {
    setenv("TZ", "UTC", 1);
    tzset();
    struct Case {
        int64_t unixSeconds;
        long nanoseconds;
        bool shown;
        // These fields default to 0, so the refused cases list only the seconds, the fraction and
        // false.
        int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0; // years since 1980
    } cases[] = {
        {4354819198, 0, true, 127, 12, 31, 23, 59, 58},         // 2107-12-31 23:59:58
        {4354819199, 400000000, true, 127, 12, 31, 23, 59, 58}, // ...59.4: even second
        {4354819199, 600000000, false},                         // rounds into 2108
        {4354819200, 0, false},                                 // 2108-01-01
        {4294967296, 0, true, 126, 2, 7, 6, 28, 16},            // 2^32 seconds
        {981173107, 0, true, 21, 2, 3, 4, 5, 6},                // odd second: one less
        {981173106, 123456700, true, 21, 2, 3, 4, 5, 6},        // a fraction
        {315532800, 0, true, 0, 1, 1, 0, 0, 0},                 // 1980-01-01
        {315532799, 0, false},                                  // 1979-12-31 23:59:59
        {0, 0, false},                                          // 1970
        {-1, 0, false},                                         // before 1970
    };
    for (const Case& c : cases) {
        KW_DATE date;
        KW_TIME time;
        // 4354819199.4 rounds to second 59 and drops to the even 58, while .6 rounds up to
        // 2108-01-01 and is refused. 2^32 seconds still converts, so the seconds are not cut to 32
        // bits.
        const kwRet rc =
            FileTimeToKwDateTime(kwtime::FromUnix(c.unixSeconds, c.nanoseconds), &date, &time);
        ASSERT_EQ(rc, c.shown ? KW_OK : ERR_BAD_ARGUMENT) << c.unixSeconds;
        if (!c.shown)
            continue;
        EXPECT_EQ(std::vector<int>(
                      {date.year, date.month, date.day, time.hour, time.minute, time.second}),
                  std::vector<int>({c.year, c.month, c.day, c.hour, c.minute, c.second}))
            << c.unixSeconds;
    }
    // TZ is removed afterwards so later tests use the machine's zone.
    unsetenv("TZ");
    tzset();
}

TEST_F(DiskLibTest, DynamicLoopingAndOddTablesFailOnlyTheirDisk) {
    using kwtest::MakeEntry;
    // Disk 0's only entry is type 0x42. Disk 1's extended entry leads to sector 3 * kCyl, whose
    // second entry points back to its own table. Disk 2 adds a partition starting at cylinder
    // 1023.
    Open([] {
        DiskScan scan;
        auto dynamic = std::make_unique<PatternDisk>();
        dynamic->PutEntry(0, 0, MakeEntry(0x42, 63, kCyl, 63));
        auto looping = std::make_unique<PatternDisk>();
        looping->PutEntry(0, 1, MakeEntry(0x05, 3 * kCyl, kCyl, 3 * kCyl));
        looping->PutEntry(3 * kCyl, 1, MakeEntry(0x05, 0, kCyl, 3 * kCyl)); // links to itself
        auto pastChs = std::make_unique<PatternDisk>();
        pastChs->PutEntry(0, 1, MakeEntry(0x7F, 1023 * kCyl, 2 * kCyl, 1023 * kCyl));
        scan.disks.push_back(std::move(dynamic));
        scan.disks.push_back(std::move(looping));
        scan.disks.push_back(std::move(pastChs));
        return scan;
    });
    PARTITION_INFO* dyn = Partition(0);
    ASSERT_NE(dyn, nullptr);
    EXPECT_EQ(dyn->next, nullptr);
    EXPECT_EQ(dyn->ucPartType, 0x42);
    EXPECT_EQ(dyn->ucFsKind, FS_KIND_DYNAMIC);
    EXPECT_TRUE(Disk(0)->ulFlags & DISK_DYNAMIC);

    PARTITION_INFO* reserved = Partition(1);
    ASSERT_NE(reserved, nullptr);
    EXPECT_EQ(reserved->next, nullptr);
    EXPECT_EQ(reserved->ucFsKind, FS_KIND_RESERVED_DISK);
    // On a reserved disk ulTableSect carries the error code instead of a sector, and one record
    // spans the whole disk.
    EXPECT_EQ(reserved->ulTableSect, ERR_BAD_PARTITION_TABLE);
    EXPECT_EQ(reserved->NumSects, kDiskSectors);
    EXPECT_TRUE(Disk(1)->ulFlags & DISK_RESERVED);

    PARTITION_INFO* far = Partition(2)->next;
    while (far != nullptr && far->ucFsKind == FS_KIND_FREE) // the free cylinder before it
        far = far->next;
    ASSERT_NE(far, nullptr);
    // The partition at cylinder 1023 is flagged PI_BEYOND_CHS, while the first partition at
    // kPartStart is not.
    EXPECT_EQ(far->ulStartSect, 1023 * kCyl);
    EXPECT_TRUE(far->ulFlags & PI_BEYOND_CHS);
    EXPECT_FALSE(Partition(2)->ulFlags & PI_BEYOND_CHS);
}

TEST_F(DiskLibTest, DiskWithoutTableIsOneFreeRun) {
    Open([] {
        DiskScan scan;
        auto blank = std::make_unique<PatternDisk>();
        std::vector<uint8_t> zero(512, 0);
        // Zeroing sector 0 replaces the seeded MBR and drops its signature, so the disk has no
        // table.
        blank->Write(0, zero.data(), 1);
        scan.disks.push_back(std::move(blank));
        return scan;
    });
    PARTITION_INFO* pi = Partition();
    ASSERT_NE(pi, nullptr);
    EXPECT_EQ(pi->next, nullptr);
    EXPECT_EQ(pi->ucFsKind, FS_KIND_FREE);
    // A free run without a table has no table sector and no entry index; all kDiskSectors are free
    // and none are used.
    EXPECT_EQ(pi->ulTableSect, PI_NO_TABLE_SECTOR);
    EXPECT_EQ(pi->ucEntryIndex, PI_NO_ENTRY);
    EXPECT_EQ(pi->ulFreeSects, kDiskSectors);
    EXPECT_EQ(pi->ulUsedSects, 0u);
}

TEST(DiskUtilities, LaunchPathIsTheProgramFolderAsADrivePath) {
    char buf[4096];
    // Returns the length written. The path has a letter and a colon and ends with a backslash.
    uint32_t n = kwGetLaunchPath(buf, sizeof buf);
    ASSERT_GT(n, 2u);
    EXPECT_EQ(std::strlen(buf), n);
    EXPECT_EQ(buf[1], ':');
    EXPECT_EQ(buf[n - 1], '\\');
    std::string host;
    // Mapping the drive path back to the host finds the test binary, so the path names the
    // program's folder.
    ASSERT_TRUE(kw::drives::DriveTable::Process().ToHost(buf, &host));
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(host) / "test_engine_disk"));
    // A three-byte buffer is too small: the call returns 0 and leaves an empty string.
    char tiny[3];
    EXPECT_EQ(kwGetLaunchPath(tiny, sizeof tiny), 0u);
    EXPECT_STREQ(tiny, "");
}

TEST_F(DiskLibTest, DiskOverlaysAreFlaggedAndADamagedOneReservesOnlyItsDisk) {
    Open([] {
        DiskScan scan;
        auto ez = std::make_unique<PatternDisk>();
        // Disk 0 gets a type 0x55 entry plus a marker string at byte 200 of sector 2 with byte 90
        // set, which earns both EZ flags.
        ez->PutEntry(0, 1, kwtest::MakeEntry(0x55, 3 * kCyl, kCyl, 3 * kCyl));
        std::vector<uint8_t> s2 = PatternDisk::Pattern(2);
        std::memcpy(&s2[200], "AERMH", 5);
        s2[90] = 1;
        ez->Write(2, s2.data(), 1);
        // Disk 1 has the same type 0x55 entry but no marker in sector 2, so only it is reserved,
        // with ERR_EZ_DRIVE_CORRUPT.
        auto broken = std::make_unique<PatternDisk>();
        broken->PutEntry(0, 1, kwtest::MakeEntry(0x55, 3 * kCyl, kCyl, 3 * kCyl));
        auto dm = std::make_unique<PatternDisk>();
        std::vector<uint8_t> mbr(512);
        dm->Read(0, mbr.data(), 1);
        // Bytes 2 and 3 read little-endian as 0x0100 = 256. Together with the type 0x54 entry, the
        // AAh 55h written there gives DISK_DM_INSTALLED and DISK_DM_TYPE_54.
        mbr[2] = 0x00;
        mbr[3] = 0x01; // the marker at offset 256
        mbr[256] = 0xAA;
        mbr[257] = 0x55;
        dm->Write(0, mbr.data(), 1);
        dm->PutEntry(0, 1, kwtest::MakeEntry(0x54, 3 * kCyl, kCyl, 3 * kCyl));
        scan.disks.push_back(std::move(ez));
        scan.disks.push_back(std::move(broken));
        scan.disks.push_back(std::move(dm));
        // A plain fourth disk gets none of the overlay flags, so the damage on disk 1 does not
        // spread to it.
        scan.disks.push_back(std::make_unique<PatternDisk>());
        return scan;
    });
    EXPECT_EQ(Disk(0)->ulFlags & (DISK_EZ_DRIVE | DISK_EZ_BOOT), DISK_EZ_DRIVE | DISK_EZ_BOOT);
    EXPECT_TRUE(Disk(1)->ulFlags & DISK_RESERVED);
    EXPECT_EQ(Partition(1)->ulTableSect, ERR_EZ_DRIVE_CORRUPT);
    EXPECT_EQ(Disk(2)->ulFlags & (DISK_DM_INSTALLED | DISK_DM_TYPE_54),
              DISK_DM_INSTALLED | DISK_DM_TYPE_54);
    EXPECT_EQ(Disk(3)->ulFlags & (DISK_EZ_DRIVE | DISK_DM_INSTALLED | DISK_RESERVED), 0u);
}

TEST_F(DiskLibTest, FatLabelsAreConvertedFromTheDosCodePage) {
    // Loads the built-in code page tables so the label can be turned into UTF-8; they are freed at
    // the end.
    ASSERT_TRUE(cpLoadBuiltinTables(CPKIND_UTF8));
    Open([] {
        DiskScan scan;
        auto disk = std::make_unique<PatternDisk>(true, 0x06);
        std::vector<uint8_t> boot(512, 0);
        // 0x29 at byte 38 marks the extended FAT boot fields, which hold the 11-byte label at byte
        // 43 and the type text at byte 54.
        boot[38] = 0x29;
        std::memcpy(&boot[43], "K\x8E         ", 11); // 8Eh is A with diaeresis in CP850
        std::memcpy(&boot[54], "FAT16   ", 8);
        boot[510] = 0x55;
        boot[511] = 0xAA;
        disk->Write(kPartStart, boot.data(), 1);
        scan.disks.push_back(std::move(disk));
        return scan;
    });
    EXPECT_EQ(Partition()->ucFsKind, FS_KIND_FAT);
    // 8Eh becomes the two UTF-8 bytes C3h 84h, and the ten trailing spaces of the label are
    // dropped.
    EXPECT_STREQ(Partition()->volumeLabel, "K\xC3\x84");
    cpFreeTables();
}
