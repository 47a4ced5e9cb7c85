// A grow past the FATs cut before its commit, rolled back by the next disk
// scan, then the volume changed by mtools and the partition left under 3Ch
// at the grown size (as an operation cut after giving the partition that
// size leaves it): the old grow's journal must not be replayed over the
// changed volume. Judged by fsck.fat and by mtools' copies of every file.
#include "engine/fat/fat_grow.h"
#include "tests/engine/fat/fat_resize_fixture.h"

using namespace fatresize;

namespace {

class FatGrowStale : public FatResize {
protected:
    // The size a grow past the FATs asks for (the grid taken away).
    uint32_t GrownSize() {
        OpenDisk(nullptr);
        FAT_BOOT_RECORD old = *fat_->GetBootRecord();
        uint32_t low = 0, high = 0;
        EXPECT_TRUE(OfferedOffGrid(&low, &high));
        uint32_t size = std::min(high, LargestInPlace(old) + 600 * old.sectorsPerCluster);
        CloseDisk();
        return size;
    }

    // The grow of the open volume to `size` with its cluster size kept (a
    // resize may take smaller clusters where the limits offer them).
    kwRet Grow(uint32_t size) {
        TakeAwayTheGrid();
        FAT_LIMITS limits;
        Limits(&limits);
        limits.SetClusterSize(fat_->GetBootRecord()->BytesPerCluster());
        limits.SetSize(size, false);
        EXPECT_EQ(limits.GetClusterSize(), fat_->GetBootRecord()->BytesPerCluster());
        EXPECT_EQ(limits.GetSize(), size);
        return ChangeClusterSize(fat_, &limits, 0);
    }

    // The disk as the grow to `size` leaves it when cut at its last write
    // before the commit (the entry 3Ch under the old size).
    std::string CutBeforeCommit(uint32_t size) {
        const uint32_t oldSize = EntrySectors(image_);
        const std::string base = kwtest::ReadHost(image_);
        std::vector<kwtest::DiskEvent> log;
        OpenDisk(&log);
        EXPECT_EQ(Grow(size), KW_OK);
        CloseDisk();
        fs::path cut = dir_ / "cut.img";
        std::string last;
        kwtest::ForEachCutImage(base, log, cut, [&] {
            if (EntryType(cut) == 0x3C && EntrySectors(cut) == oldSize)
                last = kwtest::ReadHost(cut);
        });
        return last;
    }

    // Two files deleted, three added, one renamed, one rewritten with other
    // bytes of the same size.
    void ChangeWithMtools() {
        std::string at = kwtest::Quote(image_) + "@@" + std::to_string(uint64_t{start_} * 512);
        Must("mdel -i " + at + " ::/f1.bin ::/f3.bin");
        fs::path host = dir_ / "added";
        fs::remove_all(host);
        for (int i = 0; i < 3; ++i)
            Put(host / ("new" + std::to_string(i) + ".txt"), kwtest::Bytes(900 + 400 * i, 50 + i));
        Must("mcopy -i " + at + " " + kwtest::Quote(host) + "/* ::/ 2>&1 || { mdir -i " + at +
             " ::/; false; }");
        Must("mren -i " + at + " ::/f5.bin ::/renamed.bin");
        fs::path rewrite = dir_ / "rewrite" / "f7.bin";
        Put(rewrite, kwtest::Bytes(700 + 7 * 1500, 77));
        Must("mcopy -o -i " + at + " " + kwtest::Quote(rewrite) + " ::/f7.bin");
        fs::path part = Partition(image_);
        before_ = Contents(part);
        listing_ = kwtest::MdirListing(part);
        ASSERT_NE(before_.find("renamed.bin"), std::string::npos);
    }

    void SetEntry(uint8_t type, uint32_t sectors) {
        kwtest::WriteAt(image_, 446 + 4, {type});
        std::vector<uint8_t> size(4);
        kwbytes::StoreLe32(size.data(), sectors);
        kwtest::WriteAt(image_, 446 + 12, size);
    }

    void ExpectChangedFilesKept() {
        EXPECT_NE(EntryType(image_), 0x3C);
        fs::path part = Partition(image_);
        std::string report;
        EXPECT_TRUE(kwtest::FsckClean(part, &report)) << report;
        EXPECT_EQ(Contents(part), before_);
        EXPECT_EQ(kwtest::MdirListing(part), listing_);
    }
};

// FAT12, FAT16 and FAT32: the scan that rolls the grow back takes its
// journal off (nothing of it stays past the partition's end); and a journal
// kept there anyway (put back here) is not replayed over the changed volume.
// A second grow after the rolled-back one then goes through whole.
TEST_F(FatGrowStale, ARolledBackGrowsJournalIsNeverReplayedOverAChangedVolume) {
    const std::vector<Volume> volumes = {Volume{12, 6000, 2}, Volume{16, 30000, 4},
                                         Volume{32, 80000, 1}};
    // Under the sanitizers the FAT16 one alone (the normal build takes all).
    for (size_t k = 0; k < volumes.size(); ++k) {
        if (kwtest::kSanitized && k != 1)
            continue;
        const Volume& v = volumes[k];
        for (bool keepHeader : {false, true}) {
            SCOPED_TRACE("FAT" + std::to_string(v.bits) +
                         (keepHeader ? ", header put back" : ", rolled back"));
            MakeDisk(v, 0);
            FillTo(995);
            const uint32_t oldSize = EntrySectors(image_), size = GrownSize();
            std::string cut = CutBeforeCommit(size);
            ASSERT_FALSE(cut.empty());
            Restore(cut);
            const uint64_t header = (uint64_t{start_} + size - 1) * 512;
            const std::vector<uint8_t> journal = kwtest::ReadAt(image_, header, 512);
            ASSERT_EQ(std::string(journal.begin(), journal.begin() + 16), "KWFATGROWJOURNAL");
            Rescan(image_);
            EXPECT_EQ(EntrySectors(image_), oldSize);
            EXPECT_NE(EntryType(image_), 0x3C);
            EXPECT_EQ(kwtest::ReadAt(image_, header, 512), std::vector<uint8_t>(512, 0));
            EXPECT_EQ(kwtest::ReadAt(image_, (uint64_t{start_} + oldSize) * 512, 512),
                      std::vector<uint8_t>(512, 0));
            if (keepHeader)
                kwtest::WriteAt(image_, header, journal);
            ChangeWithMtools();
            const uint8_t type = EntryType(image_);
            SetEntry(0x3C, size);
            Rescan(image_);
            ExpectChangedFilesKept();
            SetEntry(type, oldSize);
            OpenDisk(nullptr);
            ASSERT_EQ(Grow(size), KW_OK);
            CloseDisk();
            EXPECT_EQ(EntrySectors(image_), size);
            ExpectChangedFilesKept();
        }
    }
}

} // namespace

namespace {

// A committed grow whose journal's header is sound but one byte of its body
// (the value of a FAT record, in the body's last sector) no longer matches
// the body's sum: the scan never replays it (a replay would write that FAT)
// and the old volume stays whole, every file as it was.
TEST_F(FatGrowStale, AJournalWhoseBodyNoLongerMatchesItsSumIsNeverReplayed) {
    MakeDisk(Volume{16, 30000, 4}, 0);
    FillTo(995);
    const uint32_t size = GrownSize();
    const std::string base = kwtest::ReadHost(image_);
    std::vector<kwtest::DiskEvent> log;
    OpenDisk(&log);
    ASSERT_EQ(Grow(size), KW_OK);
    CloseDisk();
    fs::path cut = dir_ / "cut.img";
    std::string committed;
    kwtest::ForEachCutImage(base, log, cut, [&] {
        if (committed.empty() && EntryType(cut) == 0x3C && EntrySectors(cut) == size)
            committed = kwtest::ReadHost(cut);
    });
    ASSERT_FALSE(committed.empty());
    Restore(committed);
    const uint64_t header = (uint64_t{start_} + size - 1) * 512;
    ASSERT_EQ(kwtest::ReadHost(image_).substr(header, 16), "KWFATGROWJOURNAL");
    const uint64_t lastBody = header - 512;
    std::vector<uint8_t> value = kwtest::ReadAt(image_, lastBody + 8, 1);
    value[0] ^= 0x5A;
    kwtest::WriteAt(image_, lastBody + 8, value);
    Rescan(image_);
    ExpectChangedFilesKept();
}

} // namespace
