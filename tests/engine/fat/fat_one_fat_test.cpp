// Volumes with a single FAT (mkfs.fat -f 1): every change that gives the
// partition's entry type 3Ch while it works is cut after each of its
// writes; the next disk scan finishes or undoes it, so that each state is
// the old or the new volume with every file, under a FAT type again.
#include "engine/fat/fat_grow.h"
#include "tests/engine/fat/fat_resize_fixture.h"

using namespace fatresize;

namespace {

enum class Change {
    Resize,
    GrowPastTheFats,
    ToFat32,
    MoveUnderAChainedRoot,
    PackFat32Root,
    RelinkCopiedRuns,
};

struct OneFatCase {
    const char* name;
    Volume volume;
    uint32_t fillerPercent;
    Change change;
    uint32_t size = 0; // of a plain resize
};

void PrintTo(const OneFatCase& c, std::ostream* os) {
    *os << c.name;
}

class OneFat : public FatRunMoves, public ::testing::WithParamInterface<OneFatCase> {
protected:
    // The size a grow past the FATs asks for: past what the FATs describe
    // by a few of their sectors' worth of clusters (the cylinder grid taken
    // away, as the change runs).
    uint32_t GrownSize() {
        OpenDisk(nullptr);
        FAT_BOOT_RECORD old = *fat_->GetBootRecord();
        EXPECT_EQ(old.fatCount, 1);
        uint32_t low = 0, high = 0;
        EXPECT_TRUE(OfferedOffGrid(&low, &high));
        uint32_t past = LargestInPlace(old);
        CloseDisk();
        EXPECT_GT(high, past);
        return std::min(high, past + 600 * old.sectorsPerCluster);
    }

    kwRet ToFat32() {
        FAT_LIMITS limits;
        Limits(&limits);
        limits.SetFatType(FAT_KIND_32);
        limits.SetClusterSize(512);
        bool chosen = limits.GetFatType() == FAT_KIND_32 && limits.GetClusterSize() == 512;
        return chosen ? ChangeClusterSize(fat_, &limits, 0) : ERR_BAD_ARGUMENT;
    }
};

// Cut after each write, scanned again: fsck.fat finds the partition clean,
// mtools reads every file with its bytes, the entry is no longer 3Ch; some
// states were cut under 3Ch. The same with each write failing in turn (the
// change answers the failure). At the end the change is whole.
TEST_P(OneFat, CutAtAnyWriteIsOldOrNewAtTheNextScan) {
    const OneFatCase& c = GetParam();
    MakeDisk(c.volume, c.fillerPercent);
    bool grow = c.change == Change::GrowPastTheFats;
    if (grow)
        FillTo(995);
    uint32_t size = grow ? GrownSize() : c.size;
    if (c.change == Change::RelinkCopiedRuns) { // the caller's copies first
        OpenDisk(nullptr);
        Pairs moves = PickMoves(false);
        MakeRuns(moves);
        CloseDisk();
        CopyClusters(moves);
    }
    if (c.change == Change::ToFat32) // the FAT16 boot sector is kept in \BOOTSECT.F16
        AllowBackupOf(kwtest::ReadHost(Partition(image_)).substr(0, 512));
    failEachWrite_ = true;
    CutEverywhere([&] {
        switch (c.change) {
        case Change::Resize:
            return fat_->Resize(0, size, nullptr, nullptr);
        case Change::GrowPastTheFats:
            TakeAwayTheGrid();
            return fat_->Resize(0, size, nullptr, nullptr);
        case Change::ToFat32:
            return ToFat32();
        case Change::MoveUnderAChainedRoot:
            return MoveUnderAChainedRoot();
        case Change::PackFat32Root:
            return CompactRootChain(fat_, true);
        case Change::RelinkCopiedRuns:
            return RelinkCopiedRuns(fat_, from_, onto_);
        }
        return ERR_BAD_ARGUMENT;
    });
    EXPECT_NE(EntryType(image_), 0x3C);
    if (size != 0) {
        EXPECT_EQ(EntrySectors(image_), size);
    }
    FAT_BOOT_RECORD now = BootOf(Partition(image_));
    EXPECT_EQ(now.fatCount, 1);
    EXPECT_EQ(now.IsFat32(), c.change == Change::ToFat32 || c.volume.bits == 32);
    ExpectWhole(image_);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, OneFat,
    ::testing::Values(
        OneFatCase{"Fat12GrowPastTheFats", {12, 6000, 2, 1}, 0, Change::GrowPastTheFats},
        OneFatCase{"Fat16Shrink", {16, 30082, 1, 1}, 55, Change::Resize, 14017},
        OneFatCase{"Fat16RootInAChain", {16, 30082, 1, 1}, 10, Change::MoveUnderAChainedRoot},
        OneFatCase{"Fat16RelinkCopiedRuns", {16, 30082, 1, 1}, 10, Change::RelinkCopiedRuns},
        OneFatCase{"Fat16ToFat32", {16, 78277, 2, 1}, 10, Change::ToFat32},
        OneFatCase{"Fat32PackRoot", {32, 80000, 1, 1}, 10, Change::PackFat32Root},
        OneFatCase{"Fat32GrowPastTheFats", {32, 80000, 1, 1}, 0, Change::GrowPastTheFats}),
    [](const ::testing::TestParamInfo<OneFatCase>& info) { return info.param.name; });

} // namespace
