// Cluster-size and kind changes of volumes with no room for a new system
// area past the old one (nearly full, made by mkfs.fat and filled by
// mtools): laid out home through a journal. Every cluster size and kind the
// limits offer is reached at the ends of its range and between, and a cut
// at any write (reordered between flushes) leaves the old or the new volume
// after the next disk scan, judged by fsck.fat and mcopy.
#include "engine/disk/fat_recovery_journal.h"
#include "tests/engine/fat/fat_resize_fixture.h"

#include <cstring>
#include <random>

using namespace fatresize;

namespace {

struct Offer {
    uint8_t kind;
    uint32_t bytes;
    uint32_t low;
    uint32_t high;
};

class FatRelayout : public FatResize {
protected:
    // The kinds and cluster sizes other than the volume's own that the
    // limits of the open volume offer, with their sizes.
    std::vector<Offer> Offers() {
        TakeAwayTheGrid();
        FAT_LIMITS limits;
        Limits(&limits);
        const FAT_BOOT_RECORD& b = *fat_->GetBootRecord();
        std::vector<Offer> offers;
        for (uint8_t kind : {FAT_KIND_16, FAT_KIND_32})
            for (uint32_t bytes = 512; bytes <= 32768; bytes *= 2) {
                Offer o{kind, bytes, 0, 0};
                bool own = (kind == FAT_KIND_32) == b.IsFat32() && bytes == b.BytesPerCluster();
                if (own || !limits.RangeAt(kind, bytes, &o.low, &o.high))
                    continue;
                o.low = std::max(o.low, limits.GetMinSize());
                o.high = std::min(o.high, limits.GetMaxSize());
                if (o.low <= o.high)
                    offers.push_back(o);
            }
        return offers;
    }

    // The change to `o` at `size` on the open volume (the grid taken away).
    kwRet Change(const Offer& o, uint32_t size, uint32_t mode = 0) {
        TakeAwayTheGrid();
        FAT_LIMITS limits;
        Limits(&limits);
        limits.SetFatType(o.kind);
        limits.SetClusterSize(o.bytes);
        limits.SetSize(size, false);
        EXPECT_EQ(limits.GetClusterSize(), o.bytes);
        EXPECT_EQ(limits.GetSize(), size);
        if (limits.GetClusterSize() != o.bytes || limits.GetSize() != size)
            return ERR_BAD_ARGUMENT;
        return ChangeClusterSize(fat_, &limits, mode);
    }

    // 99.5% full; a FAT32 98.5% (halving its clusters doubles its FAT,
    // some 0.8% of the volume).
    void Made(const Volume& v) {
        MakeDisk(v, 0);
        FillTo(v.bits == 32 ? 985 : 995);
    }
};

// Volumes 99.5% full: the ends of every offered range, the volume's own
// size where offered, and sizes between.
TEST_F(FatRelayout, NearlyFullVolumesTakeEveryOfferedClusterSize) {
    std::mt19937 rng(20261213);
    std::string reached;
    for (Volume v : {Volume{12, 16000, 4}, Volume{12, 16000, 8}, Volume{16, 30000, 4},
                     Volume{32, 140000, 2}}) {
        SCOPED_TRACE("FAT" + std::to_string(v.bits) + ", " + std::to_string(v.spc));
        Made(v);
        const std::string full = kwtest::ReadHost(image_);
        OpenDisk(nullptr);
        std::vector<Offer> offers = Offers();
        CloseDisk();
        EXPECT_FALSE(offers.empty()) << "smaller clusters are offered";
        for (const Offer& o : offers) {
            std::vector<uint32_t> sizes = {o.low, o.high};
            if (o.low <= v.sectors && v.sectors <= o.high)
                sizes.push_back(v.sectors);
            for (int i = 0; i < kwtest::SizedForBuild(2, 0); ++i)
                sizes.push_back(std::uniform_int_distribution<uint32_t>(o.low, o.high)(rng));
            for (uint32_t size : sizes) {
                SCOPED_TRACE("to FAT" + std::to_string(o.kind) + ", " + std::to_string(o.bytes) +
                             " at " + std::to_string(size) + " of " + std::to_string(o.low) + ".." +
                             std::to_string(o.high));
                reached += std::to_string(v.bits) + ">" + std::to_string(o.kind) + "/" +
                           std::to_string(o.bytes) + "@" + std::to_string(size) + " ";
                Restore(full);
                OpenDisk(nullptr);
                ASSERT_EQ(Change(o, size), KW_OK);
                CloseDisk();
                EXPECT_EQ(EntrySectors(image_), size);
                EXPECT_EQ(BootOf(Partition(image_)).BytesPerCluster(), o.bytes);
                ExpectWhole(image_);
            }
        }
    }
    RecordProperty("reached", reached);
}

// A FAT32 of 4,300,000 sectors with 512-byte clusters (its FATs end at
// sector 66,186) and 240 files: the lowest sizes its limits offer for its
// own cluster size and for 1 KiB clusters, laid home through a journal
// whose data and journal must lie past the old FATs until the switch,
// succeed (the other ends of its ranges take the common paths above).
TEST_F(FatRelayout, LargeFat32TakesTheLowestOfferedSizes) {
    MakeDisk(Volume{32, 4300000, 1}, 0);
    fs::path host = dir_ / "many";
    for (int i = 0; i < 190; ++i)
        Put(host / ("m" + std::to_string(i) + ".bin"), kwtest::Bytes(300 + 97 * i, 200 + i));
    Must("mcopy -i " + kwtest::Quote(image_) + "@@" + std::to_string(uint64_t{start_} * 512) + " " +
         kwtest::Quote(host) + "/* ::/");
    before_ = Contents(Partition(image_));
    listing_ = kwtest::MdirListing(Partition(image_));
    const fs::path saved = dir_ / "saved.img";
    auto copy = [](const fs::path& from, const fs::path& to) {
        ASSERT_TRUE(
            kwtest::Run("cp --sparse=always " + kwtest::Quote(from) + " " + kwtest::Quote(to)));
    };
    copy(image_, saved);
    for (uint32_t bytes : {512u, 1024u}) {
        OpenDisk(nullptr);
        TakeAwayTheGrid();
        FAT_LIMITS limits;
        Limits(&limits);
        Offer o{FAT_KIND_32, bytes, 0, 0};
        ASSERT_TRUE(limits.RangeAt(FAT_KIND_32, bytes, &o.low, &o.high));
        o.low = std::max(o.low, limits.GetMinSize());
        CloseDisk();
        SCOPED_TRACE(std::to_string(bytes) + " at " + std::to_string(o.low));
        RecordProperty("low" + std::to_string(bytes), std::to_string(o.low));
        copy(saved, image_);
        OpenDisk(nullptr);
        EXPECT_EQ(Change(o, o.low), KW_OK);
        CloseDisk();
        EXPECT_EQ(EntrySectors(image_), o.low);
        ExpectWhole(image_);
    }
}

// Cut at every write of each change, the writes between two flushes
// reordered: smaller clusters on FAT12 (shrunk, into FAT16), FAT16 (as
// large, and grown) and FAT32. The FAT16 grow and the FAT32 volume, the
// largest, are cut at every write in order only (their writes and their
// order are those of the others).
enum class At { Own, Lowest, Highest };

struct CutCase {
    const char* name;
    Volume volume;
    uint32_t permille; // full
    uint8_t kind;
    uint32_t bytes;
    At at;
    bool reordered;
};

class FatRelayoutCuts : public FatRelayout, public ::testing::WithParamInterface<CutCase> {};

TEST_P(FatRelayoutCuts, CutAtAnyWrite) {
    const CutCase& c = GetParam();
    MakeDisk(c.volume, 0);
    FillTo(c.permille);
    OpenDisk(nullptr);
    Offer offer{};
    for (const Offer& o : Offers())
        if (o.kind == c.kind && o.bytes == c.bytes)
            offer = o;
    CloseDisk();
    ASSERT_NE(offer.bytes, 0u) << "the change is offered";
    uint32_t size = c.at == At::Lowest    ? offer.low
                    : c.at == At::Highest ? offer.high
                                          : std::clamp(c.volume.sectors, offer.low, offer.high);
    RecordProperty("size", std::to_string(size));
    CutEverywhere([&] { return Change(offer, size); }, c.reordered, false);
    EXPECT_EQ(BootOf(Partition(image_)).BytesPerCluster(), c.bytes);
    EXPECT_EQ(EntrySectors(image_), size);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, FatRelayoutCuts,
    ::testing::Values(
        CutCase{"fat12_smaller_shrunk", {12, 16000, 8}, 995, FAT_KIND_16, 2048, At::Lowest, true},
        CutCase{"fat16_smaller", {16, 30000, 4}, 995, FAT_KIND_16, 1024, At::Own, true},
        CutCase{"fat16_smaller_grown", {16, 30000, 4}, 995, FAT_KIND_16, 1024, At::Highest, false},
        CutCase{"fat32_smaller", {32, 140000, 2}, 985, FAT_KIND_32, 512, At::Own, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A committed relayout's journal forged with its sums made good: one of its
// runs moved where the new volume keeps no system area and no folder. The
// scan never replays it; the old volume stays whole, every file as it was.
enum class Aim { FileData, Root };

struct Forgery {
    const char* name;
    bool zeros; // the run moved is one of zeroed sectors, else one of data
    Aim aim;
};

class FatRelayoutForged : public FatRelayout, public ::testing::WithParamInterface<Forgery> {
protected:
    // A sector of FULL.BIN's first cluster (the data stays where it is).
    uint32_t FileSector() {
        fs::path part = Partition(image_);
        FAT_BOOT_RECORD b = BootOf(part);
        std::vector<uint8_t> root =
            kwtest::ReadAt(part, uint64_t{b.FirstRootSector()} * 512, b.RootDirSectors() * 512);
        for (size_t k = 0; k + 32 <= root.size(); k += 32)
            if (std::memcmp(&root[k], "FULL    BIN", 11) == 0)
                return b.ClusterToSector(kwbytes::LoadLe16(&root[k + 26])) + 1;
        ADD_FAILURE() << "no FULL.BIN";
        return 0;
    }

    // The disk as the change leaves it at its commit (the journal's header
    // written, nothing of it replayed).
    std::string Committed(const Offer& o, uint32_t size) {
        const std::string base = kwtest::ReadHost(image_);
        std::vector<kwtest::DiskEvent> log;
        OpenDisk(&log);
        EXPECT_EQ(Change(o, size), KW_OK);
        CloseDisk();
        // Every write in order, whatever sample of cuts a sanitizer build
        // takes: the first state with the journal's header whole is the one.
        const uint64_t header = (uint64_t{start_} + size - 1) * 512;
        std::string state = base;
        for (const kwtest::DiskEvent& e : log) {
            if (e.flush)
                continue;
            state.replace(e.sector * 512, e.bytes.size(), e.bytes);
            if (static_cast<uint8_t>(state[446 + 4]) == 0x3C &&
                state.compare(header, 16, "KWFATGROWJOURNAL") == 0 && state[header + 63] == 0)
                return state;
        }
        return {};
    }
};

TEST_P(FatRelayoutForged, RunsOutsideTheSystemAreaAndFoldersAreNeverReplayed) {
    const Forgery& f = GetParam();
    MakeDisk(Volume{16, 30000, 4}, 0);
    FillTo(995);
    OpenDisk(nullptr);
    Offer offer{};
    for (const Offer& o : Offers())
        if (o.kind == FAT_KIND_16 && o.bytes == 1024)
            offer = o;
    CloseDisk();
    ASSERT_NE(offer.bytes, 0u);
    const uint32_t size = std::clamp(30000u, offer.low, offer.high);
    const uint32_t fileSector = FileSector();
    Restore(Committed(offer, size));
    ASSERT_EQ(EntryType(image_), 0x3C);
    // The header, its run table, and the new boot sector it writes.
    const uint64_t at = uint64_t{start_} * 512, header = at + (uint64_t{size} - 1) * 512;
    std::vector<uint8_t> h = kwtest::ReadAt(image_, header, 512);
    const uint32_t bodyStart = kwbytes::LoadLe32(&h[32]), runs = kwbytes::LoadLe32(&h[36]);
    const uint32_t stamps = kwbytes::LoadLe32(&h[88]);
    const uint64_t body = at + uint64_t{bodyStart} * 512;
    std::vector<uint8_t> table = kwtest::ReadAt(image_, body, runs * 8);
    const uint32_t dataStart = bodyStart + (runs * 8 + 511) / 512 + (stamps * 8 + 511) / 512;
    FAT_BOOT_RECORD nb;
    ASSERT_EQ(nb.Parse(kwtest::ReadAt(image_, at + uint64_t{dataStart} * 512, 512), size), KW_OK);
    // The last run of the kind asked for, moved.
    size_t moved = runs;
    for (size_t i = 1; i < runs; ++i)
        if (((kwbytes::LoadLe32(&table[i * 8 + 4]) & 0x80000000u) != 0) == f.zeros)
            moved = i;
    ASSERT_LT(moved, runs);
    const uint32_t target = f.aim == Aim::FileData ? fileSector : nb.FirstRootSector();
    kwbytes::StoreLe32(&table[moved * 8], target);
    kwtest::WriteAt(image_, body, table);
    std::vector<uint8_t> all = kwtest::ReadAt(image_, body, header - body);
    kwbytes::StoreLe64(&h[80], FatJournalSum(all));
    kwbytes::StoreLe64(&h[104], FatJournalSum({h.data(), 104}));
    kwtest::WriteAt(image_, header, h);
    Rescan(image_);
    EXPECT_NE(EntryType(image_), 0x3C);
    ExpectWhole(image_);
}

INSTANTIATE_TEST_SUITE_P(Runs, FatRelayoutForged,
                         ::testing::Values(Forgery{"zeros_at_file_data", true, Aim::FileData},
                                           Forgery{"data_at_file_data", false, Aim::FileData},
                                           Forgery{"zeros_at_the_root", true, Aim::Root}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
