// Resizes of volumes in the shapes that users bring: large FAT32 volumes as
// mkfs.fat makes them (sparse files), nearly full volumes, partitions off
// the cylinder grid; every size and cluster size the limits offer must be
// reached, and each refusal leaves the disk byte for byte as it was.
#include "engine/fat/fat_grow.h"
#include "tests/engine/fat/fat_resize_fixture.h"

using namespace fatresize;

namespace {

// The kinds and cluster sizes (bytes) other than the volume's own that the
// limits give a range.
std::vector<std::pair<uint8_t, uint32_t>> OtherOffers(const FAT_LIMITS& limits,
                                                      const FAT_BOOT_RECORD& b) {
    std::vector<std::pair<uint8_t, uint32_t>> offers;
    for (uint8_t kind : {FAT_KIND_16, FAT_KIND_32})
        for (uint32_t bytes = 512; bytes <= 32768; bytes *= 2) {
            uint32_t lo = 0, hi = 0;
            bool own = (kind == FAT_KIND_32) == b.IsFat32() && bytes == b.BytesPerCluster();
            if (!own && limits.RangeAt(kind, bytes, &lo, &hi))
                offers.emplace_back(kind, bytes);
        }
    return offers;
}

// A disk whose one FAT32 partition (start 2048, `sectors` long, room for as
// much again behind it) mkfs.fat formats in place with `spc`-sector
// clusters; a few files and folders copied in by mtools.
class LargeFat32 : public FatResize {
protected:
    void MakeLarge(uint32_t sectors, int spc) {
        image_ = dir_ / "disk.img";
        fs::remove(image_);
        kwtest::MakeSparse(image_, (uint64_t{start_} + 2 * uint64_t{sectors} + 4096) * 512);
        ASSERT_TRUE(kwtest::Run("printf 'label: dos\\nstart=" + std::to_string(start_) +
                                ", size=" + std::to_string(sectors) + ", type=c\\n' | sfdisk -q " +
                                kwtest::Quote(image_)));
        Must("mkfs.fat -F 32 -S 512 -s " + std::to_string(spc) + " -n KWTEST --offset " +
             std::to_string(start_) + " " + kwtest::Quote(image_) + " " +
             std::to_string(sectors / 2));
        std::string at = kwtest::Quote(image_) + "@@" + std::to_string(uint64_t{start_} * 512);
        fs::path host = dir_ / "host";
        for (int i = 0; i < 12; ++i)
            Put(host / "Some Folder" / ("file " + std::to_string(i) + ".bin"),
                kwtest::Bytes(900 + i * 7000, i));
        Put(host / "README.TXT", "read me\n");
        ASSERT_TRUE(kwtest::MtoolsFill(at, host, kwtest::EntriesByName(host), kEnv));
        fs::path part = Partition(image_);
        before_ = Contents(part);
        listing_ = kwtest::MdirListing(part);
        label_ = Label(part);
    }
};

// A 16.7 GiB FAT32 of 4 KiB clusters (a FAT of some 34,000 sectors for 4.4
// million clusters) grows to the largest size offered, changes to smaller
// and to larger clusters and shrinks to the smallest size offered.
TEST_F(LargeFat32, SixteenGiBVolumeFromMkfsTakesWhatItsLimitsOffer) {
    if (kwtest::kSanitized)
        GTEST_SKIP() << "a 16 GiB volume is for the optimised build";
    MakeLarge(35022438, 8);
    OpenDisk(nullptr);
    uint32_t low = 0, high = 0;
    ASSERT_TRUE(OfferedOffGrid(&low, &high));
    EXPECT_GT(high, 35022438u);
    EXPECT_LT(low, 35022438u);
    RecordProperty("offered", std::to_string(low) + ".." + std::to_string(high));
    ASSERT_EQ(fat_->Resize(0, high, nullptr, nullptr), KW_OK);
    CloseDisk();
    EXPECT_EQ(EntrySectors(image_), high);
    ExpectWhole(image_);
    // Every other cluster size and kind the limits offer (none where no
    // fresh layout fits the reserved-sector field) is reached.
    std::string changes;
    OpenDisk(nullptr);
    FAT_LIMITS offered;
    Limits(&offered);
    auto offers = OtherOffers(offered, *fat_->GetBootRecord());
    CloseDisk();
    for (auto [kind, bytes] : offers) {
        SCOPED_TRACE("FAT" + std::to_string(kind) + ", " + std::to_string(bytes));
        changes += std::to_string(bytes) + " ";
        // A change from FAT16 to FAT32 keeps the FAT16 boot sector aside.
        if (kind == FAT_KIND_32 && !BootOf(Partition(image_)).IsFat32())
            AllowBackupOf(kwtest::ReadHost(Partition(image_)).substr(0, 512));
        OpenDisk(nullptr);
        FAT_LIMITS limits;
        Limits(&limits);
        limits.SetFatType(kind);
        limits.SetClusterSize(bytes);
        ASSERT_EQ(ChangeClusterSize(fat_, &limits, 0), KW_OK);
        CloseDisk();
        EXPECT_EQ(BootOf(Partition(image_)).BytesPerCluster(), bytes);
        ExpectWhole(image_);
    }
    RecordProperty("clusterChanges", changes);
    OpenDisk(nullptr);
    ASSERT_TRUE(OfferedOffGrid(&low, &high));
    ASSERT_EQ(fat_->Resize(0, low, nullptr, nullptr), KW_OK);
    CloseDisk();
    EXPECT_EQ(EntrySectors(image_), low);
    ExpectWhole(image_);
}

// A FAT32 whose FATs end past what the reserved-sector field reaches (two
// FATs of some 34,300 sectors for 4.4 million clusters): no new system area
// fits past the old one, so other cluster sizes are laid out home through
// a journal. The smallest and the largest FAT32 cluster size offered are
// reached (the smallest only under the sanitizers), each on a fresh volume.
TEST_F(LargeFat32, FatsPastTheReservedFieldTakeOtherClusterSizes) {
    MakeLarge(4400000, 1);
    OpenDisk(nullptr);
    const FAT_BOOT_RECORD& b = *fat_->GetBootRecord();
    ASSERT_GT(b.FirstDataSector(), 0xFFFFu);
    FAT_LIMITS offered;
    Limits(&offered);
    std::vector<uint32_t> sizes;
    for (auto [kind, bytes] : OtherOffers(offered, b))
        if (kind == FAT_KIND_32)
            sizes.push_back(bytes);
    CloseDisk();
    ASSERT_FALSE(sizes.empty());
    if (sizes.size() > 1)
        sizes.erase(sizes.begin() + 1, sizes.end() - (kwtest::kSanitized ? sizes.size() - 1 : 1));
    for (uint32_t bytes : sizes) {
        SCOPED_TRACE(std::to_string(bytes));
        MakeLarge(4400000, 1);
        OpenDisk(nullptr);
        FAT_LIMITS limits;
        Limits(&limits);
        limits.SetClusterSize(bytes);
        ASSERT_EQ(limits.GetClusterSize(), bytes);
        ASSERT_EQ(ChangeClusterSize(fat_, &limits, 0), KW_OK);
        CloseDisk();
        EXPECT_EQ(BootOf(Partition(image_)).BytesPerCluster(), bytes);
        ExpectWhole(image_);
    }
}

// Nearly full volumes (99.5% of the clusters hold data) in partitions that
// end off the cylinder grid, as sfdisk makes them: every size the limits
// offer is reached (the ends, the volume's own size, sizes between), and a
// size one sector past either end is refused with the disk byte for byte as
// it was.
TEST_F(FatResize, NearlyFullVolumesReachEveryOfferedSize) {
    std::mt19937 rng(20261212);
    std::string changes;
    for (Volume v : {Volume{16, 30000, 1}, Volume{32, 80000, 1}, Volume{12, 14000, 4}}) {
        SCOPED_TRACE("FAT" + std::to_string(v.bits));
        MakeDisk(v, 0);
        FillTo(995);
        const std::string full = kwtest::ReadHost(image_);
        OpenDisk(nullptr);
        uint32_t low = 0, high = 0;
        ASSERT_TRUE(OfferedOffGrid(&low, &high));
        FAT_LIMITS offered;
        Limits(&offered);
        auto offers = OtherOffers(offered, *fat_->GetBootRecord());
        CloseDisk();
        RecordProperty("offered" + std::to_string(v.bits),
                       std::to_string(low) + ".." + std::to_string(high));
        EXPECT_GT(high, v.sectors) << "a nearly full volume grows";
        std::vector<uint32_t> sizes = {low, high, v.sectors};
        for (int i = 0; i < kwtest::SizedForBuild(3, 0); ++i)
            sizes.push_back(std::uniform_int_distribution<uint32_t>(low, high)(rng));
        for (uint32_t size : sizes) {
            SCOPED_TRACE(std::to_string(v.sectors) + " -> " + std::to_string(size) + " of " +
                         std::to_string(low) + ".." + std::to_string(high));
            Restore(full);
            OpenDisk(nullptr);
            ASSERT_TRUE(OfferedOffGrid(&low, &high));
            ASSERT_EQ(fat_->Resize(0, size, nullptr, nullptr), KW_OK);
            CloseDisk();
            EXPECT_EQ(EntrySectors(image_), size);
            ExpectWhole(image_);
        }
        // Every other cluster size and kind the limits offer.
        for (auto [kind, bytes] : offers) {
            SCOPED_TRACE("to FAT" + std::to_string(kind) + ", " + std::to_string(bytes));
            changes += std::to_string(v.bits) + ">" + std::to_string(kind) + "/" +
                       std::to_string(bytes) + " ";
            Restore(full);
            OpenDisk(nullptr);
            FAT_LIMITS limits;
            ASSERT_TRUE(OfferedOffGrid(&low, &high));
            Limits(&limits);
            limits.SetFatType(kind);
            limits.SetClusterSize(bytes);
            ASSERT_EQ(ChangeClusterSize(fat_, &limits, 0), KW_OK);
            CloseDisk();
            ExpectWhole(image_);
        }
        for (uint32_t size : {low - 1, high + 1}) {
            SCOPED_TRACE("refused " + std::to_string(size));
            Restore(full);
            OpenDisk(nullptr);
            ASSERT_TRUE(OfferedOffGrid(&low, &high));
            EXPECT_NE(fat_->Resize(0, size, nullptr, nullptr), KW_OK);
            CloseDisk();
            EXPECT_TRUE(kwtest::ReadHost(image_) == full);
        }
    }
    RecordProperty("clusterChanges", changes);
}

// Nearly full volumes of a checked type in partitions sfdisk laid off the
// cylinder grid, the grid left in place: the limits, asked without
// alignment, offer only sizes whose end the partition table takes (on the
// grid; the volume's own size aside), and every grid size they offer is
// reached.
TEST_F(FatResize, NearlyFullVolumesOnTheGridReachEveryOfferedSize) {
    for (Volume v : {Volume{12, 6000, 2}, Volume{16, 14000, 1}}) {
        SCOPED_TRACE("FAT" + std::to_string(v.bits));
        MakeDisk(v, 0);
        FillTo(995);
        const std::string full = kwtest::ReadHost(image_);
        OpenDisk(nullptr);
        ASSERT_NE(pi_->ulFlags & PI_CHECKED_TYPE, 0u);
        const uint32_t cylinder = pi_->ulCylSize, toNext = pi_->ulSectsToNextCyl;
        ASSERT_GT(cylinder, 1u);
        const uint32_t own = fat_->GetBootRecord()->totalSectors;
        FAT_LIMITS limits;
        Limits(&limits);
        const FAT_BOOT_RECORD& b = *fat_->GetBootRecord();
        uint32_t low = 0, high = 0;
        std::vector<uint32_t> sizes;
        if (limits.RangeAt(b.fatKind, b.BytesPerCluster(), &low, &high)) {
            low = std::max(low, limits.GetMinSize());
            high = std::min(high, limits.GetMaxSize());
            auto onGrid = [&](uint32_t s) { return s >= toNext && (s - toNext) % cylinder == 0; };
            for (uint32_t s : {low, high})
                EXPECT_TRUE(onGrid(s) || s == own || low > high) << s << " is off the grid";
            for (uint64_t s = toNext; s <= high && sizes.size() < 4; s += cylinder)
                if (s >= low && s != own && s != v.sectors)
                    sizes.push_back(static_cast<uint32_t>(s));
        }
        CloseDisk();
        RecordProperty("offered" + std::to_string(v.bits),
                       std::to_string(low) + ".." + std::to_string(high));
        for (uint32_t size : sizes) {
            SCOPED_TRACE(std::to_string(size) + " of " + std::to_string(low) + ".." +
                         std::to_string(high));
            Restore(full);
            OpenDisk(nullptr);
            ASSERT_EQ(fat_->Resize(0, size, nullptr, nullptr), KW_OK);
            CloseDisk();
            EXPECT_EQ(EntrySectors(image_), size);
            ExpectWhole(image_);
        }
    }
}

// A grow the FATs describe keeps the system area where it is and changes
// the size alone: cut after any write (and with the writes between flushes
// reordered), scanned again, the volume is whole.
TEST_F(FatResize, GrowInPlaceCutAtAnyWrite) {
    for (Volume v : {Volume{16, 30082, 1}, Volume{32, 80000, 1}}) {
        SCOPED_TRACE("FAT" + std::to_string(v.bits));
        MakeDisk(v);
        OpenDisk(nullptr);
        FAT_BOOT_RECORD old = *fat_->GetBootRecord();
        uint32_t size = LargestInPlace(old);
        ASSERT_GT(size, v.sectors);
        CloseDisk();
        CutEverywhere(
            [&] {
                TakeAwayTheGrid();
                return fat_->Resize(0, size, nullptr, nullptr);
            },
            true, false);
        EXPECT_EQ(EntrySectors(image_), size);
        FAT_BOOT_RECORD now = BootOf(Partition(image_));
        EXPECT_EQ(now.totalSectors, size);
        EXPECT_EQ(now.reservedSectors, old.reservedSectors);
        EXPECT_EQ(now.sectorsPerFat, old.sectorsPerFat);
        EXPECT_GT(now.clusterCount, old.clusterCount);
        ExpectWhole(image_);
    }
}

// The FAT entries a grow in place gains are made free before the volume
// counts them (mkfs.fat leaves them zero; another tool may not), where a
// bad mark stays: the grown volume passes fsck.fat with every file.
TEST_F(FatResize, GrowInPlaceFreesTheEntriesItGains) {
    MakeDisk({16, 30082, 1});
    FAT_BOOT_RECORD old = BootOf(Partition(image_));
    uint32_t size = LargestInPlace(old);
    ASSERT_GT(size, old.totalSectors);
    uint32_t stray = old.LastCluster() + 1, bad = old.LastCluster() + 2;
    for (uint32_t copy = 0; copy < old.fatCount; ++copy) {
        uint64_t fat = (uint64_t{start_} + old.reservedSectors + copy * old.sectorsPerFat) * 512;
        kwtest::WriteAt(image_, fat + stray * 2, {0x34, 0x12});
        kwtest::WriteAt(image_, fat + bad * 2, {0xF7, 0xFF});
    }
    OpenDisk(nullptr);
    TakeAwayTheGrid();
    ASSERT_EQ(fat_->Resize(0, size, nullptr, nullptr), KW_OK);
    CloseDisk();
    ExpectWhole(image_);
    fs::path part = Partition(image_);
    FAT_BOOT_RECORD now = BootOf(part);
    EXPECT_EQ(now.reservedSectors, old.reservedSectors);
    EXPECT_EQ(now.sectorsPerFat, old.sectorsPerFat);
    for (uint32_t copy = 0; copy < old.fatCount; ++copy) {
        uint64_t fat = (old.reservedSectors + copy * old.sectorsPerFat) * 512ull;
        EXPECT_EQ(kwbytes::LoadLe16(kwtest::ReadAt(part, fat + stray * 2, 2).data()), 0u);
        EXPECT_EQ(kwbytes::LoadLe16(kwtest::ReadAt(part, fat + bad * 2, 2).data()), 0xFFF7u);
    }
}

// A nearly full volume whose last clusters hold a file shrinks in place (no
// fresh layout has room): the file moves into clusters freed lower down
// under the marks of a move, then the size alone changes. Cut after any
// write and scanned again, the volume is whole.
TEST_F(FatResize, ShrinkInPlaceCutAtAnyWrite) {
    MakeDisk({16, 30000, 1}, 0);
    FillTo(995);
    std::string vol = kwtest::Quote(image_) + "@@" + std::to_string(uint64_t{start_} * 512);
    fs::path last = dir_ / "LAST.BIN";
    kwtest::WriteHost(last, kwtest::Bytes(60 * 512, 3));
    Must("mcopy -i " + vol + " " + kwtest::Quote(last) + " ::/");
    Must("mdel -i " + vol + " '::/big fragmented.dat'");
    before_ = Contents(Partition(image_));
    listing_ = kwtest::MdirListing(Partition(image_));
    OpenDisk(nullptr);
    FAT_BOOT_RECORD old = *fat_->GetBootRecord();
    uint32_t low = 0, high = 0;
    ASSERT_TRUE(OfferedOffGrid(&low, &high));
    ASSERT_LT(low + 60, old.totalSectors);
    CloseDisk();
    CutEverywhere([&] {
        TakeAwayTheGrid();
        return fat_->Resize(0, low, nullptr, nullptr);
    });
    EXPECT_EQ(EntrySectors(image_), low);
    FAT_BOOT_RECORD now = BootOf(Partition(image_));
    EXPECT_EQ(now.reservedSectors, old.reservedSectors);
    EXPECT_EQ(now.sectorsPerFat, old.sectorsPerFat);
    ExpectWhole(image_);
}

} // namespace

namespace {

// A nearly full volume grows past what its FATs describe: the bigger FATs
// take the first clusters (their data moves) through a journal that the
// entry's new size commits. Cut after any write (and, for FAT16, with the
// writes between flushes reordered), scanned again: the old volume, or the
// new one once the scan replayed the journal, with every file.
TEST_F(FatResize, GrowPastTheFatsCutAtAnyWrite) {
    for (Volume v : {Volume{12, 6000, 2}, Volume{16, 30000, 1}, Volume{32, 80000, 1}}) {
        SCOPED_TRACE("FAT" + std::to_string(v.bits));
        MakeDisk(v, 0);
        FillTo(995);
        OpenDisk(nullptr);
        FAT_BOOT_RECORD old = *fat_->GetBootRecord();
        uint32_t low = 0, high = 0;
        ASSERT_TRUE(OfferedOffGrid(&low, &high));
        uint32_t past = LargestInPlace(old);
        ASSERT_GT(high, past);
        // Past the FATs' reach by a few of their sectors' worth of clusters.
        uint32_t size = std::min(high, past + 600 * old.sectorsPerCluster);
        CloseDisk();
        CutEverywhere(
            [&] {
                TakeAwayTheGrid();
                return fat_->Resize(0, size, nullptr, nullptr);
            },
            v.bits == 16);
        EXPECT_EQ(EntrySectors(image_), size);
        EXPECT_NE(EntryType(image_), 0x3C);
        FAT_BOOT_RECORD now = BootOf(Partition(image_));
        EXPECT_EQ(now.reservedSectors, old.reservedSectors);
        EXPECT_GT(now.sectorsPerFat, old.sectorsPerFat);
        ExpectWhole(image_);
    }
}

// A small FAT16 under type 06h grows past its FATs, cut after each write
// while its entry says 3Ch under the old size (the journal not yet
// committed): the scan gives the entry back the user's 06h, not the 04h its
// size alone would give; committed, the grown volume takes its kind's type.
TEST_F(FatResize, GrowPastTheFatsCutBeforeItsCommitKeepsTheUsersType) {
    MakeDisk({16, 30000, 1}, 0);
    FillTo(995);
    OpenDisk(nullptr);
    FAT_BOOT_RECORD old = *fat_->GetBootRecord();
    uint32_t low = 0, high = 0;
    ASSERT_TRUE(OfferedOffGrid(&low, &high));
    uint32_t size = std::min(high, LargestInPlace(old) + 600);
    CloseDisk();
    const uint32_t oldSize = EntrySectors(image_);
    const std::string base = kwtest::ReadHost(image_);
    std::vector<kwtest::DiskEvent> log;
    OpenDisk(&log);
    TakeAwayTheGrid();
    ASSERT_EQ(fat_->Resize(0, size, nullptr, nullptr), KW_OK);
    CloseDisk();
    EXPECT_EQ(EntryType(image_), 0x04);
    fs::path cut = dir_ / "cut.img";
    size_t uncommitted = 0;
    kwtest::ForEachCutImage(base, log, cut, [&] {
        if (EntryType(cut) != 0x3C || EntrySectors(cut) != oldSize)
            return;
        ++uncommitted;
        Rescan(cut);
        EXPECT_EQ(EntryType(cut), 0x06);
        EXPECT_EQ(EntrySectors(cut), oldSize);
        std::string report;
        EXPECT_TRUE(kwtest::FsckClean(Partition(cut), &report)) << report;
    });
    EXPECT_GT(uncommitted, 0u);
}

// A bad cluster where the bigger FATs go: the grow is refused before
// anything is written, and the limits do not offer it.
TEST_F(FatResize, GrowPastTheFatsOverABadClusterWritesNothing) {
    MakeDisk({16, 30000, 1}); // the low clusters free
    FAT_BOOT_RECORD b = BootOf(Partition(image_));
    for (uint32_t copy = 0; copy < b.fatCount; ++copy) {
        uint64_t fat = (uint64_t{start_} + b.reservedSectors + copy * b.sectorsPerFat) * 512;
        kwtest::WriteAt(image_, fat + 3 * 2, {0xF7, 0xFF});
    }
    FillTo(995);
    const std::string full = kwtest::ReadHost(image_);
    OpenDisk(nullptr);
    uint32_t low = 0, high = 0;
    ASSERT_TRUE(OfferedOffGrid(&low, &high));
    uint32_t past = LargestInPlace(*fat_->GetBootRecord());
    EXPECT_LE(high, past);
    FAT_BOOT_RECORD grown;
    ASSERT_TRUE(LayoutGrown(*fat_->GetBootRecord(), past + 2000, &grown));
    bool switched = true;
    EXPECT_EQ(GrowWithJournal(fat_, grown, &switched), ERR_BAD_SECTOR_IN_FS);
    EXPECT_FALSE(switched);
    EXPECT_NE(fat_->Resize(0, past + 2000, nullptr, nullptr), KW_OK);
    CloseDisk();
    EXPECT_TRUE(kwtest::ReadHost(image_) == full);
}

} // namespace
