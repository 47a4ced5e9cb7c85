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
// order are those of the others). The FAT12 change also runs with each of
// its writes failing in turn.
enum class At { Own, Lowest, Highest };

struct CutCase {
    const char* name;
    Volume volume;
    uint32_t permille; // full
    uint8_t kind;
    uint32_t bytes;
    At at;
    bool reordered;
    bool failEachWrite; // as well (the smallest change: its paths are those of the others)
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
    failEachWrite_ = c.failEachWrite;
    CutEverywhere([&] { return Change(offer, size); }, c.reordered, false);
    EXPECT_EQ(BootOf(Partition(image_)).BytesPerCluster(), c.bytes);
    EXPECT_EQ(EntrySectors(image_), size);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, FatRelayoutCuts,
    ::testing::Values(
        CutCase{
            "fat12_smaller_shrunk", {12, 16000, 8}, 995, FAT_KIND_16, 2048, At::Lowest, true, true},
        CutCase{"fat16_smaller", {16, 30000, 4}, 995, FAT_KIND_16, 1024, At::Own, true, false},
        CutCase{"fat16_smaller_grown",
                {16, 30000, 4},
                995,
                FAT_KIND_16,
                1024,
                At::Highest,
                false,
                false},
        CutCase{"fat32_smaller", {32, 140000, 2}, 985, FAT_KIND_32, 512, At::Own, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A committed journal as a forger edits it: read from the disk,
// its runs moved or left out, written back with the sums of its body and
// of its header made good.
struct ForgedJournal {
    std::vector<uint8_t> header;
    std::vector<FAT_GROW_RUN> runs;
    std::vector<std::vector<uint8_t>> data; // each run's sectors (none for zeros)
    std::vector<uint8_t> stamps, records;   // whole sectors, as on disk

    static constexpr uint32_t kZeros = 0x80000000u;
    static uint32_t Sectors(uint64_t bytes) { return static_cast<uint32_t>((bytes + 511) / 512); }

    // Run i cut in two after its first n sectors.
    void Split(size_t i, uint32_t n) {
        if (n >= runs[i].count)
            return;
        FAT_GROW_RUN rest{runs[i].target + n, runs[i].count - n, runs[i].zeros};
        std::vector<uint8_t> restData;
        if (!rest.zeros) {
            restData.assign(data[i].begin() + size_t{n} * 512, data[i].end());
            data[i].resize(size_t{n} * 512);
        }
        runs[i].count = n;
        runs.insert(runs.begin() + static_cast<ptrdiff_t>(i) + 1, rest);
        data.insert(data.begin() + static_cast<ptrdiff_t>(i) + 1, restData);
    }

    // The journal of the partition of `size` sectors at byte `at`.
    void Read(const fs::path& image, uint64_t at, uint32_t size) {
        header = kwtest::ReadAt(image, at + (uint64_t{size} - 1) * 512, 512);
        uint32_t bodyStart = kwbytes::LoadLe32(&header[32]), count = kwbytes::LoadLe32(&header[36]);
        uint32_t nStamps = kwbytes::LoadLe32(&header[88]),
                 nRecords = kwbytes::LoadLe32(&header[44]);
        uint64_t s = at + uint64_t{bodyStart} * 512;
        std::vector<uint8_t> table = kwtest::ReadAt(image, s, count * 8);
        s += uint64_t{Sectors(count * 8)} * 512;
        stamps = kwtest::ReadAt(image, s, Sectors(nStamps * 8) * 512);
        s += stamps.size();
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t n = kwbytes::LoadLe32(&table[i * 8 + 4]);
            runs.push_back({kwbytes::LoadLe32(&table[i * 8]), n & ~kZeros, (n & kZeros) != 0});
            data.emplace_back();
            if (!runs.back().zeros) {
                data.back() = kwtest::ReadAt(image, s, runs.back().count * 512);
                s += data.back().size();
            }
        }
        records = kwtest::ReadAt(image, s, Sectors(nRecords * 16) * 512);
    }

    // Written back right below the header, its counts and sums made good.
    void Write(const fs::path& image, uint64_t at, uint32_t size) {
        std::vector<uint8_t> body(size_t{Sectors(runs.size() * 8)} * 512, 0);
        uint32_t dataSectors = 0;
        for (size_t i = 0; i < runs.size(); ++i) {
            kwbytes::StoreLe32(&body[i * 8], runs[i].target);
            kwbytes::StoreLe32(&body[i * 8 + 4], runs[i].count | (runs[i].zeros ? kZeros : 0));
        }
        body.insert(body.end(), stamps.begin(), stamps.end());
        for (const auto& d : data) {
            body.insert(body.end(), d.begin(), d.end());
            dataSectors += static_cast<uint32_t>(d.size() / 512);
        }
        body.insert(body.end(), records.begin(), records.end());
        uint32_t bodyStart = size - 1 - static_cast<uint32_t>(body.size() / 512);
        kwtest::WriteAt(image, at + uint64_t{bodyStart} * 512, body);
        kwbytes::StoreLe32(&header[32], bodyStart);
        kwbytes::StoreLe32(&header[36], static_cast<uint32_t>(runs.size()));
        kwbytes::StoreLe32(&header[40], dataSectors);
        kwbytes::StoreLe64(&header[80], FatJournalSum(body));
        kwbytes::StoreLe64(&header[104], FatJournalSum({header.data(), 104}));
        kwtest::WriteAt(image, at + (uint64_t{size} - 1) * 512, header);
    }
};

// A committed relayout's journal forged with its sums made good. A run
// moved (or one added) where the new volume keeps no system area and no
// folder, or onto the root's runs; a folder's run moved where the bytes the
// disk holds in its place (the old volume's) name a folder, so that a walk
// of the new tree through them takes that place for a folder; a folder's
// run left out. The scan never replays it and says why; nothing but the
// entry's type and the FATs' marks changes, and the old volume stays whole,
// every file as it was. A grow's journal, which may leave to the disk the
// folders written before its commit but never the old volume's own
// structures, is held to the same.
enum class Forge {
    ZerosAtFileData,
    DataAtFileData,
    ZerosAtTheRoot,
    ZerosAdded,
    FolderMoved,
    FolderLeftOut
};

// A change of a nearly full volume laid home through a journal: to this
// kind and cluster size at the volume's own size, or (grow) past its FATs
// with its kind and cluster size kept.
struct Relaid {
    Volume volume;
    uint8_t kind;
    uint32_t bytes;
    bool grow = false;
};
const Relaid kFat12{{12, 16000, 8}, FAT_KIND_16, 2048};
const Relaid kFat16{{16, 30000, 4}, FAT_KIND_16, 1024};
const Relaid kFat32{{32, 140000, 2}, FAT_KIND_32, 512};
const Relaid kFat16Grown{{16, 30000, 4}, FAT_KIND_16, 2048, true};

struct Forgery {
    const char* name;
    Relaid change;
    Forge forge;
    const char* why; // the scan's reason
};

const char* const kUnwritten = "a folder of its new volume is left unwritten";
const char* const kNoFolder = "a run writes a cluster that is no folder of its new volume";
const char* const kTwice = "two of its runs write one sector";

// A change as its commit leaves the disk, and what the next scan does.
class FatRelayoutCommitted : public FatRelayout {
protected:
    // The offer of the open volume for this kind and cluster size.
    Offer OfferFor(uint8_t kind, uint32_t bytes) {
        OpenDisk(nullptr);
        Offer offer{};
        for (const Offer& o : Offers())
            if (o.kind == kind && o.bytes == bytes)
                offer = o;
        CloseDisk();
        EXPECT_NE(offer.bytes, 0u) << "the change is offered";
        return offer;
    }

    // The volume at its partition, as mtools names it.
    std::string At() const {
        return kwtest::Quote(image_) + "@@" + std::to_string(uint64_t{start_} * 512);
    }

    // The first cluster of `path` in the volume, as mshowfat gives it.
    uint32_t FirstCluster(const std::string& path) {
        std::string shown = kwtest::Capture(kEnv + "mshowfat -i " + At() + " " + path);
        size_t lt = shown.find('<');
        EXPECT_NE(lt, std::string::npos) << shown;
        return lt == std::string::npos ? 0 : std::stoul(shown.substr(lt + 1));
    }

    // A sector of FULL.BIN's first cluster (the data stays where it is).
    uint32_t FileSector() {
        return BootOf(Partition(image_)).ClusterToSector(FirstCluster("::/FULL.BIN")) + 1;
    }

    // The disk as the change leaves it at its commit (the journal's header
    // written, the entry 3Ch at the new size, nothing of the journal
    // replayed).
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
                kwbytes::LoadLe32(reinterpret_cast<const uint8_t*>(&state[446 + 12])) == size &&
                state.compare(header, 16, "KWFATGROWJOURNAL") == 0 && state[header + 63] == 0)
                return state;
        }
        return {};
    }

    // The reason the journal at the end of the partition of `size` sectors
    // is not replayed, as the scan finds it (null: it would be).
    const char* WhyRefused(uint32_t size) {
        OpenDisk(nullptr);
        FAT_GROW_JOURNAL j;
        bool found = true;
        const char* why = nullptr;
        EXPECT_EQ(kwReadFatGrowJournal(pi_->disk, start_, size, &j, &found, &why), KW_OK);
        CloseDisk();
        return found ? nullptr : why;
    }

    // The disk's sectors that differ between two states of it.
    static std::vector<uint64_t> Changed(const std::string& a, const std::string& b) {
        std::vector<uint64_t> sectors;
        for (size_t at = 0; at < std::min(a.size(), b.size()); at += 512)
            if (a.compare(at, 512, b, at, 512) != 0)
                sectors.push_back(at / 512);
        return sectors;
    }

    // Nothing replayed since the disk was `before`: the entry and the first
    // sector of each FAT copy of the volume `old` (its marks) alone are
    // written.
    void ExpectNothingReplayed(const std::string& before, const FAT_BOOT_RECORD& old) {
        std::vector<uint64_t> written;
        for (uint64_t sector : Changed(before, kwtest::ReadHost(image_))) {
            bool marks = false;
            for (uint32_t copy = 0; copy < old.fatCount; ++copy)
                marks |=
                    sector == start_ + old.FirstFatSector() + uint64_t{copy} * old.sectorsPerFat;
            if (sector != 0 && !marks)
                written.push_back(sector);
        }
        EXPECT_TRUE(written.empty())
            << written.size() << " sectors written, the first " << written.front();
    }

    // The size the change takes the volume to, and its offer.
    uint32_t SizeOf(const Relaid& c, Offer* offer) {
        *offer = Offer{c.kind, c.bytes, 0, 0};
        if (c.grow) {
            OpenDisk(nullptr);
            EXPECT_TRUE(OfferedOffGrid(&offer->low, &offer->high));
            offer->low = LargestInPlace(*fat_->GetBootRecord()) + 600 * c.volume.spc;
            CloseDisk();
        } else {
            *offer = OfferFor(c.kind, c.bytes);
        }
        return std::clamp(c.volume.sectors, offer->low, offer->high);
    }
};

class FatRelayoutForged : public FatRelayoutCommitted,
                          public ::testing::WithParamInterface<Forgery> {
protected:
    // Where a moved folder's run goes: the place of a folder that the old
    // volume's bytes under the first cluster of one of the journal's folder
    // runs name, clear of every other run (*run: that run, *count: the
    // sectors of it to move); else a sector of FULL.BIN (*run: the first
    // folder's run, whole).
    uint32_t Bait(const ForgedJournal& j, const FAT_BOOT_RECORD& nb, uint32_t fileSector,
                  size_t* run, uint32_t* count) {
        const uint64_t at = uint64_t{start_} * 512;
        auto clear = [&](uint64_t first, uint64_t n) {
            for (const FAT_GROW_RUN& r : j.runs)
                if (first < uint64_t{r.target} + r.count && r.target < first + n)
                    return false;
            return first + n <= nb.totalSectors;
        };
        for (size_t i = 0; i < j.runs.size(); ++i) {
            if (j.runs[i].zeros || j.runs[i].target < nb.FirstDataSector())
                continue;
            uint32_t n = std::min<uint32_t>(j.runs[i].count, nb.sectorsPerCluster);
            std::vector<uint8_t> old =
                kwtest::ReadAt(image_, at + uint64_t{j.runs[i].target} * 512, size_t{n} * 512);
            for (size_t k = 0; k + 32 <= old.size() && old[k] != 0; k += 32) {
                const uint8_t* e = &old[k];
                if (e[0] == 0xE5 || e[0] == '.' || e[11] == 0x0F || (e[11] & 0x18) != 0x10)
                    continue;
                uint32_t c = kwbytes::LoadLe16(e + 26) |
                             (nb.IsFat32() ? uint32_t{kwbytes::LoadLe16(e + 20)} << 16 : 0);
                if (nb.IsDataCluster(c) && clear(nb.ClusterToSector(c), n)) {
                    *run = i;
                    *count = n;
                    return nb.ClusterToSector(c);
                }
            }
        }
        *count = j.runs[*run].count;
        return fileSector;
    }
};

TEST_P(FatRelayoutForged, NeverReplayed) {
    const Forgery& f = GetParam();
    if (kwtest::kSanitized && f.change.volume.bits == 32 && f.forge != Forge::FolderMoved)
        GTEST_SKIP() << "of the FAT32 forgeries, the moved folder alone under the sanitizers";
    Made(f.change.volume);
    Offer offer;
    const uint32_t size = SizeOf(f.change, &offer);
    ASSERT_NE(offer.bytes, 0u);
    const FAT_BOOT_RECORD old = BootOf(Partition(image_));
    const uint32_t fileSector = FileSector();
    Restore(Committed(offer, size));
    ASSERT_EQ(EntryType(image_), 0x3C);
    const uint64_t at = uint64_t{start_} * 512;
    ForgedJournal j;
    j.Read(image_, at, size);
    FAT_BOOT_RECORD nb;
    ASSERT_EQ(nb.Parse(j.data[0], size), KW_OK);
    // The last run of zeros or of data, or the first folder's in the data area.
    auto last = [&](bool zeros) {
        size_t found = j.runs.size();
        for (size_t i = 1; i < j.runs.size(); ++i)
            found = j.runs[i].zeros == zeros ? i : found;
        return found;
    };
    size_t folder = j.runs.size();
    for (size_t i = j.runs.size(); i-- > 1;)
        if (!j.runs[i].zeros && j.runs[i].target >= nb.FirstDataSector() &&
            std::memcmp(j.data[i].data(), ".          ", 11) == 0)
            folder = i;
    ASSERT_LT(folder, j.runs.size());
    switch (f.forge) {
    case Forge::ZerosAtFileData:
        j.runs[last(true)].target = fileSector;
        break;
    case Forge::DataAtFileData:
        j.runs[last(false)].target = fileSector;
        break;
    case Forge::ZerosAtTheRoot:
        j.runs[last(true)].target = nb.FirstRootSector();
        break;
    case Forge::ZerosAdded:
        j.runs.push_back({fileSector, 1, true});
        j.data.emplace_back();
        break;
    case Forge::FolderMoved: {
        size_t run = folder;
        uint32_t count = 0, target = Bait(j, nb, fileSector, &run, &count);
        RecordProperty("moved", std::to_string(count) + " at " +
                                    std::to_string(j.runs[run].target) + " to " +
                                    std::to_string(target));
        j.Split(run, count);
        j.runs[run].target = target;
        break;
    }
    case Forge::FolderLeftOut:
        j.runs.erase(j.runs.begin() + static_cast<ptrdiff_t>(folder));
        j.data.erase(j.data.begin() + static_cast<ptrdiff_t>(folder));
        break;
    }
    j.Write(image_, at, size);
    const std::string forged = kwtest::ReadHost(image_);
    Rescan(image_);
    EXPECT_NE(EntryType(image_), 0x3C);
    ExpectWhole(image_);
    ExpectNothingReplayed(forged, old);
    const char* why = WhyRefused(size);
    ASSERT_NE(why, nullptr);
    EXPECT_STREQ(why, f.why);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, FatRelayoutForged,
    ::testing::Values(Forgery{"zeros_at_file_data", kFat16, Forge::ZerosAtFileData, kUnwritten},
                      Forgery{"data_at_file_data", kFat16, Forge::DataAtFileData, kUnwritten},
                      Forgery{"zeros_at_the_root", kFat16, Forge::ZerosAtTheRoot, kTwice},
                      Forgery{"zeros_added_at_file_data", kFat16, Forge::ZerosAdded, kNoFolder},
                      Forgery{"fat12_folder_moved", kFat12, Forge::FolderMoved, kUnwritten},
                      Forgery{"fat16_folder_moved", kFat16, Forge::FolderMoved, kUnwritten},
                      Forgery{"fat32_folder_moved", kFat32, Forge::FolderMoved, kUnwritten},
                      Forgery{"fat12_folder_left_out", kFat12, Forge::FolderLeftOut, kUnwritten},
                      Forgery{"fat16_folder_left_out", kFat16, Forge::FolderLeftOut, kUnwritten},
                      Forgery{"fat32_folder_left_out", kFat32, Forge::FolderLeftOut, kUnwritten},
                      Forgery{"fat16_grown_folder_moved", kFat16Grown, Forge::FolderMoved,
                              kUnwritten}),
    [](const auto& info) { return std::string(info.param.name); });

// A relayout cut right after its commit (its journal whole, nothing of it
// replayed), then its volume changed before the next scan as another system
// would change it: an empty file added to the FAT12/16 fixed root, an empty
// file added as the 17th entry of a folder (the first entry of its
// cluster's second sector), a free cluster marked bad in every FAT (and in
// the FSInfo count). The journal was written for the volume as it was: the
// scan never replays it, and the change stays (fsck.fat, mcopy and mdir).
enum class Later { FileInRoot, SeventeenthEntry, BadCluster };

struct Stale {
    const char* name;
    Relaid change;
    Later later;
};

class FatRelayoutStale : public FatRelayoutCommitted, public ::testing::WithParamInterface<Stale> {
protected:
    // Where FAT copy `copy` of `b` lies on the disk (its byte), and its bytes.
    uint64_t FatAt(const FAT_BOOT_RECORD& b, uint32_t copy) const {
        return (uint64_t{start_} + b.FirstFatSector() + uint64_t{copy} * b.sectorsPerFat) * 512;
    }
    std::vector<uint8_t> Fat(const FAT_BOOT_RECORD& b, uint32_t copy) const {
        return kwtest::ReadAt(image_, FatAt(b, copy), size_t{b.sectorsPerFat} * 512);
    }

    // Entry c of a FAT of `b`'s kind.
    static uint32_t Entry(const FAT_BOOT_RECORD& b, const std::vector<uint8_t>& fat, uint32_t c) {
        if (b.fatKind == FAT_KIND_12) {
            uint32_t w = kwbytes::LoadLe16(&fat[c * 3 / 2]);
            return c % 2 != 0 ? w >> 4 : w & 0xFFF;
        }
        if (b.fatKind == FAT_KIND_16)
            return kwbytes::LoadLe16(&fat[c * 2]);
        return kwbytes::LoadLe32(&fat[c * 4]) & 0x0FFFFFFF;
    }
    static uint32_t Bad(const FAT_BOOT_RECORD& b) {
        return b.fatKind == FAT_KIND_12 ? 0xFF7 : b.fatKind == FAT_KIND_16 ? 0xFFF7 : 0x0FFFFFF7;
    }

    // The highest free cluster (its entry in the FAT's last sectors)
    // marked bad in every FAT copy; its number.
    uint32_t MarkAFreeClusterBad(const FAT_BOOT_RECORD& b) {
        const std::vector<uint8_t> first = Fat(b, 0);
        uint32_t c = b.LastCluster();
        while (c >= 2 && Entry(b, first, c) != 0)
            --c;
        EXPECT_GE(c, 2u);
        for (uint32_t copy = 0; copy < b.fatCount; ++copy) {
            uint64_t at = FatAt(b, copy);
            if (b.fatKind == FAT_KIND_12) {
                std::vector<uint8_t> w = kwtest::ReadAt(image_, at + c * 3 / 2, 2);
                uint16_t v = kwbytes::LoadLe16(w.data());
                v = c % 2 != 0 ? static_cast<uint16_t>((v & 0x000F) | 0xFF70)
                               : static_cast<uint16_t>((v & 0xF000) | 0x0FF7);
                kwbytes::StoreLe16(w.data(), v);
                kwtest::WriteAt(image_, at + c * 3 / 2, w);
            } else if (b.fatKind == FAT_KIND_16) {
                kwtest::WriteAt(image_, at + c * 2, {0xF7, 0xFF});
            } else {
                kwtest::WriteAt(image_, at + c * 4, {0xF7, 0xFF, 0xFF, 0x0F});
            }
        }
        // FSInfo counts one free cluster less.
        const uint64_t count = (uint64_t{start_} + b.fsInfoSector) * 512 + 488;
        if (b.IsFat32()) {
            std::vector<uint8_t> free = kwtest::ReadAt(image_, count, 4);
            kwbytes::StoreLe32(free.data(), kwbytes::LoadLe32(free.data()) - 1);
            kwtest::WriteAt(image_, count, free);
        }
        return c;
    }
};

TEST_P(FatRelayoutStale, NeverReplayedOverALaterChange) {
    const Stale& t = GetParam();
    if (kwtest::kSanitized && t.change.volume.bits == 32)
        GTEST_SKIP() << "FAT12 and FAT16 alone under the sanitizers";
    MakeDisk(t.change.volume, 0);
    // A folder whose first sector its 16 entries fill: ".", ".." and 14
    // empty files with short names.
    fs::path sixteen = dir_ / "sixteen" / "SIXTEEN";
    for (int i = 10; i < 24; ++i)
        Put(sixteen / ("E" + std::to_string(i) + ".TXT"), "");
    Must("mcopy -s -i " + At() + " " + kwtest::Quote(sixteen) + " ::/");
    FillTo(t.change.volume.bits == 32 ? 985 : 995);
    Offer offer;
    const uint32_t size = SizeOf(t.change, &offer);
    ASSERT_NE(offer.bytes, 0u);
    const FAT_BOOT_RECORD old = BootOf(Partition(image_));
    Restore(Committed(offer, size));
    ASSERT_EQ(EntryType(image_), 0x3C);
    fs::path empty = dir_ / "empty" / "LATER.TXT";
    Put(empty, "");
    uint32_t bad = 0;
    switch (t.later) {
    case Later::FileInRoot:
        Must("mcopy -i " + At() + " " + kwtest::Quote(empty) + " ::/LATER.TXT");
        break;
    case Later::SeventeenthEntry: {
        Must("mcopy -i " + At() + " " + kwtest::Quote(empty) + " ::/SIXTEEN/LATER.TXT");
        uint64_t second = uint64_t{start_} + old.ClusterToSector(FirstCluster("::/SIXTEEN")) + 1;
        ASSERT_EQ(kwtest::ReadHost(image_).compare(second * 512, 11, "LATER   TXT"), 0)
            << "the 17th entry lies at the start of the cluster's second sector";
        break;
    }
    case Later::BadCluster:
        bad = MarkAFreeClusterBad(old);
        break;
    }
    before_ = Contents(Partition(image_));
    listing_ = kwtest::MdirListing(Partition(image_));
    if (t.later != Later::BadCluster) {
        const char* added = t.later == Later::FileInRoot ? "LATER.TXT" : "SIXTEEN/LATER.TXT";
        ASSERT_EQ(listing_.count(added), 1u) << "the change is seen by mdir";
    }
    const std::string changed = kwtest::ReadHost(image_);
    Rescan(image_);
    EXPECT_NE(EntryType(image_), 0x3C);
    ExpectWhole(image_);
    EXPECT_EQ(BootOf(Partition(image_)).BytesPerCluster(), old.BytesPerCluster());
    ExpectNothingReplayed(changed, old);
    for (uint32_t copy = 0; bad != 0 && copy < old.fatCount; ++copy)
        EXPECT_EQ(Entry(old, Fat(old, copy), bad), Bad(old)) << "the bad mark kept";
}

INSTANTIATE_TEST_SUITE_P(
    Changes, FatRelayoutStale,
    ::testing::Values(Stale{"fat12_file_in_root", kFat12, Later::FileInRoot},
                      Stale{"fat16_file_in_root", kFat16, Later::FileInRoot},
                      Stale{"fat16_17th_entry_of_a_folder", kFat16, Later::SeventeenthEntry},
                      Stale{"fat32_17th_entry_of_a_folder", kFat32, Later::SeventeenthEntry},
                      Stale{"fat12_bad_cluster", kFat12, Later::BadCluster},
                      Stale{"fat32_bad_cluster", kFat32, Later::BadCluster}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
