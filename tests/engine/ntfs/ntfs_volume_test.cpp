// NTFS volumes made by mkntfs and filled by ntfscp, read through the engine
// (kwfs and the file system's own calls) and compared with ntfsls, fls,
// ntfsinfo and the host files they came from; then the same volumes with
// one record or index damaged on purpose.
#include "engine/disk/kwlib.h"
#include "engine/disk/partition_info.h"
#include "engine/fs/file_base.h"
#include "engine/fs/fs_module.h"
#include "engine/ntfs/ntfs_codes.h"
#include "engine/ntfs/ntfs_filesystem.h"
#include "engine/ntfs/ntfs_services.h"
#include "include/kwbytes.h"
#include "tests/engine/ntfs/ntfs_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

namespace fs = std::filesystem;
using kwtest::FatListing;
using kwtest::Quote;

namespace {

// The stream is a temporary, so it is flushed and closed at the end of this statement, and the
// host file is complete before ntfscp or sha256sum reads it.
void WriteHost(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

// sha256sum prints the digest as 64 hex characters followed by the path; keeping only those
// characters lets digests of different paths compare equal.
std::string Sha(const fs::path& p) {
    return kwtest::Capture("sha256sum " + Quote(p)).substr(0, 64);
}

// The volume file as the disk library's only disk, its whole extent as one
// NTFS partition, read by the engine's own class.
class Volume {
public:
    // KW_DISKS makes the image the library's only disk. If the library does not open, or no disk
    // or partition comes back, the constructor returns early, leaving fs_ null and rc_ at
    // ERR_NOT_OPEN, so every test checks Status() before using operator->.
    explicit Volume(const fs::path& image) {
        setenv("KW_DISKS", image.c_str(), 1);
        if (kwLibOpen() != KW_OK)
            return;
        DISK_RECORD* disk = nullptr;
        kwGetDiskList(&disk);
        // The sector count is the image size divided by 512, rounded down, and it covers the whole
        // image as one partition starting at sector 0.
        uint32_t sectors = static_cast<uint32_t>(fs::file_size(image) / 512);
        if (disk == nullptr ||
            CreatePi(disk, 0, nullptr, false, 0, sectors, 0, 0, PI_NO_ENTRY, 0, &pi_) != KW_OK)
            return;
        pi_->ucFsKind = FS_KIND_NTFS;
        fs_ = new NTFS_FILESYSTEM(pi_);
        rc_ = fs_->Init();
    }
    // The file system is deleted before the partition it was built on, and the library is closed
    // last, the reverse of the order the constructor set them up.
    ~Volume() {
        delete fs_;
        DeletePi(&pi_);
        kwLibClose();
    }
    NTFS_FILESYSTEM* operator->() const { return fs_; }
    PARTITION_INFO* Pi() const { return pi_; }
    kwRet Status() const { return rc_; }

private:
    PARTITION_INFO* pi_ = nullptr;
    NTFS_FILESYSTEM* fs_ = nullptr;
    // This value stays when construction stops early; otherwise it holds what Init returned.
    kwRet rc_ = ERR_NOT_OPEN;
};

// Counts every set bit in the map. A map with zero bits returns 0 here, because bits - 1 would
// otherwise wrap to UINT32_MAX.
uint32_t CountSet(const STATE_MAP& map) {
    uint32_t bits = map.GetBitCount();
    return bits == 0 ? 0 : map.CountSet(0, bits - 1, bits);
}

// One volume shape: name becomes the test's suffix, cluster is the cluster size in bytes, and mib
// is the size of the volume in MiB.
struct ClusterCase {
    const char* name;
    uint32_t cluster;
    uint32_t mib;
};

class NtfsToolVolumes : public ::testing::TestWithParam<ClusterCase> {};

// Small and resident, empty, long, non-ASCII and multi-cluster files.
fs::path FillStandardFiles(const kwtest::TempDir& dir, const fs::path& image) {
    // Each file is written on the host and then copied under the same name, and the host folder is
    // returned, so a listed path maps straight to its source file for hashing.
    fs::path host = dir / "host";
    fs::create_directories(host);
    std::string big;
    // 60000 lines of multiples of 7919 make a file several clusters long even with 64 KiB
    // clusters.
    for (int i = 0; i < 60000; ++i)
        big += std::to_string(i * 7919) + "\n";
    const std::pair<std::string, std::string> files[] = {
        {"README.txt", "read me\n"},
        {"empty.bin", ""},
        {"Ünïcode näme — ok.dat", "unicode\n"},
        {std::string(200, 'L') + ".long", std::string(3000, 'x')},
        {"big file.log", big},
        {"lower case", "lower\n"},
    };
    for (const auto& [name, bytes] : files) {
        WriteHost(host / name, bytes);
        kwtest::NtfsPut(image, host / name, name);
    }
    return host;
}

TEST_P(NtfsToolVolumes, ListingsFilesAndUsedClustersEqualTheTools) {
    kwtest::TempDir dir;
    const ClusterCase& c = GetParam();
    fs::path image = kwtest::MakeNtfsVolume(dir, "v.img", c.mib, c.cluster);
    fs::path host = FillStandardFiles(dir, image);
    // The listing from kwfs must equal ntfsls's listing and fls's names, and each file's hash must
    // equal its host file's hash; 6 is the number of files FillStandardFiles puts.
    kwtest::KwfsResult got = kwtest::KwfsLs("part:" + image.string(), true);
    ASSERT_EQ(got.status, 0) << got.err;
    FatListing tools = kwtest::NtfslsListing(image);
    ASSERT_EQ(tools.size(), 6u);
    EXPECT_EQ(got.listing, tools);
    std::set<std::string> names;
    for (const auto& [path, e] : got.listing) {
        names.insert(path);
        EXPECT_EQ(e.sha, Sha(host / path)) << path;
    }
    EXPECT_EQ(names, kwtest::FlsNtfsNames(image));
    // The name's case differs from the stored "big file.log", so the lookup must match names
    // without regard to case.
    kwtest::KwfsResult cat = kwtest::Kwfs("cat 'part:" + image.string() + "' 'big FILE.log'");
    EXPECT_EQ(cat.status, 0);
    WriteHost(dir / "got", cat.out);
    EXPECT_EQ(Sha(dir / "got"), Sha(host / "big file.log"));

    Volume v(image);
    ASSERT_EQ(v.Status(), KW_OK);
    STATE_MAP* meta = nullptr;
    STATE_MAP* data = nullptr;
    STATE_MAP* all = nullptr;
    // The map with metadata and file data together must count exactly the clusters ntfsinfo
    // reports as used.
    ASSERT_EQ(v->GenerateBitmap(&all, FS_MAP_METADATA | FS_MAP_FILE_DATA), KW_OK);
    EXPECT_EQ(long(CountSet(*all)), kwtest::NtfsinfoUsedClusters(image));
    // One bit per cluster, counted in 512-byte sectors: for example 4096 / 512 = 8 and 65536 / 512
    // = 128.
    EXPECT_EQ(all->ulUnitsPerBit, c.cluster / 512);
    ASSERT_EQ(v->GenerateBitmaps(&meta, &data, FS_MAP_METADATA | FS_MAP_FILE_DATA), KW_OK);
    // The file data is what the big files hold, the rest is metadata.
    EXPECT_GT(CountSet(*data), 0u);
    // The sum only equals the whole map if the metadata map and the data map share no cluster.
    EXPECT_EQ(CountSet(*meta) + CountSet(*data), CountSet(*all));
    // GenerateBitmap and GenerateBitmaps hand their maps to the caller, which deletes them.
    delete meta;
    delete data;
    delete all;
}

// Three cluster sizes, from 512 bytes to 64 KiB, each on a volume of its own size; the lambda
// names each instance after its case.
INSTANTIATE_TEST_SUITE_P(ClusterSizes, NtfsToolVolumes,
                         ::testing::Values(ClusterCase{"c512", 512, 16},
                                           ClusterCase{"c4k", 4096, 64},
                                           ClusterCase{"c64k", 65536, 256}),
                         [](const auto& info) { return std::string(info.param.name); });

// The runs of a root file's $DATA as ntfscluster -F lists them: LCN, length.
std::vector<std::pair<uint32_t, uint32_t>> NtfsclusterRuns(const fs::path& image,
                                                           const std::string& name) {
    // Parses the runs out of ntfscluster's output. A line holding "0x80 - non-resident" opens the
    // $DATA section, and any other line holding " - " closes it. Inside the section, only lines
    // that start with three numbers (VCN, LCN, length) are kept. stderr is dropped.
    std::istringstream out(
        kwtest::Capture("ntfscluster -F '" + name + "' '" + image.string() + "' 2>/dev/null"));
    std::vector<std::pair<uint32_t, uint32_t>> runs;
    bool inData = false;
    for (std::string line; std::getline(out, line);) {
        if (line.find("0x80 - non-resident") != std::string::npos)
            inData = true;
        else if (line.find(" - ") != std::string::npos)
            inData = false;
        std::istringstream words(line);
        uint64_t vcn = 0, lcn = 0, length = 0;
        if (inData && (words >> vcn >> lcn >> length))
            runs.emplace_back(static_cast<uint32_t>(lcn), static_cast<uint32_t>(length));
    }
    return runs;
}

// With FS_MAP_SHORT_SWAP the page file's clusters leave the map of used
// clusters but for its first 8 sectors' worth (at least one cluster),
// counted over its runs in order as ntfscluster gives them; its end still
// bounds a shrink. A volume without a page file gives the same map either way.
TEST(NtfsBitmap, ThePageFileKeepsOnlyItsFirstSectors) {
    // kept is 8 sectors rounded up to whole clusters: 2048-byte clusters keep 4096 / 2048 = 2,
    // 512-byte clusters keep 8, and 8192-byte clusters keep 1.
    struct Case {
        uint32_t cluster;
        uint32_t kept;
    };
    for (const Case c : {Case{2048, 2}, Case{512, 8}, Case{8192, 1}}) {
        SCOPED_TRACE(c.cluster);
        kwtest::TempDir dir;
        fs::path image = kwtest::MakeNtfsVolume(dir, "v.img", 16, c.cluster);
        STATE_MAP* before = nullptr;
        {
            Volume v(image);
            ASSERT_EQ(v.Status(), KW_OK);
            ASSERT_EQ(v->GenerateBitmap(&before, FS_MAP_METADATA | FS_MAP_FILE_DATA), KW_OK);
            STATE_MAP* same = nullptr;
            ASSERT_EQ(
                v->GenerateBitmap(&same, FS_MAP_METADATA | FS_MAP_FILE_DATA | FS_MAP_SHORT_SWAP),
                KW_OK);
            EXPECT_EQ(CountSet(*same), CountSet(*before));
            delete same;
        }
        // A 1 MiB page file, copied in under the name pagefile.sys.
        WriteHost(dir / "pf", std::string(1 << 20, 'p'));
        kwtest::NtfsPut(image, dir / "pf", "pagefile.sys");
        const auto runs = NtfsclusterRuns(image, "pagefile.sys");
        ASSERT_FALSE(runs.empty());
        Volume v(image);
        ASSERT_EQ(v.Status(), KW_OK);
        STATE_MAP *all = nullptr, *shortened = nullptr;
        ASSERT_EQ(v->GenerateBitmap(&all, FS_MAP_METADATA | FS_MAP_FILE_DATA), KW_OK);
        ASSERT_EQ(
            v->GenerateBitmap(&shortened, FS_MAP_METADATA | FS_MAP_FILE_DATA | FS_MAP_SHORT_SWAP),
            KW_OK);
        // left counts the clusters still to keep and only drops by what a run could use. For
        // example, with kept 8 and runs of 5 and then 300 clusters, the first run is all kept
        // (left becomes 3) and the second run keeps its first 3. last tracks the page file's
        // highest cluster.
        uint32_t pageClusters = 0, left = c.kept, last = 0;
        for (const auto& [lcn, length] : runs) {
            for (uint32_t k = 0; k < length; ++k) {
                EXPECT_EQ(shortened->IsSet(lcn + k), k < left) << lcn + k;
                EXPECT_TRUE(all->IsSet(lcn + k)) << lcn + k;
            }
            left -= std::min(left, length);
            pageClusters += length;
            last = std::max(last, lcn + length - 1);
        }
        // The shortened map must lose exactly the page file's clusters beyond the kept ones and
        // nothing else.
        EXPECT_EQ(CountSet(*all) - CountSet(*shortened), pageClusters - c.kept);
        // ulMinEnd must still reach the page file's last cluster, even though most of its clusters
        // are no longer marked used.
        EXPECT_GE(shortened->ulMinEnd, last);
        delete before;
        delete all;
        delete shortened;
    }
}

TEST(NtfsDiskImage, APartitionOfADiskImageListsAsItsVolume) {
    kwtest::TempDir dir;
    // -p 2048 records the partition's start sector in the volume, matching the layout entry that
    // places the volume at sector 2048.
    fs::path volume =
        kwtest::MakeNtfsVolume(dir, "v.img", 32, 4096, "OnDisk", "-p 2048 -H 255 -S 63");
    fs::path host = FillStandardFiles(dir, volume);
    fs::path disk = dir / "disk.img";
    // The sparse disk holds 2048 << 9 bytes (1 MiB) before the volume, then the volume itself,
    // then 1 MiB after it.
    kwtest::MakeSparse(disk, (2048ull << 9) + fs::file_size(volume) + (1 << 20));
    kwtest::WriteLayout(disk, {{0x07, 2048, uint32_t(fs::file_size(volume) / 512)}}, 0, 0);
    kwtest::Splice(disk, 2048, volume);
    // ":1" picks the disk's first partition; its listing must equal the listing of the bare
    // volume.
    kwtest::KwfsResult got = kwtest::KwfsLs("disk:" + disk.string() + ":1", true);
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.listing, kwtest::KwfsLs("part:" + volume.string(), true).listing);
    EXPECT_EQ(got.listing.size(), 6u);
    EXPECT_EQ(kwtest::Kwfs("cat 'disk:" + disk.string() + ":1' readme.TXT").out, "read me\n");
}

TEST(NtfsFolders, AFolderWhoseIndexHasSeveralLevels) {
    kwtest::TempDir dir;
    fs::path image = kwtest::MakeNtfsVolume(dir, "v.img", 64, 4096);
    fs::path host = dir / "f";
    WriteHost(host, "same bytes\n");
    // The 400 copies are chained with &&, so the first failure stops the script; the final "true"
    // gives the last && a command to run.
    std::string script;
    for (int i = 0; i < 400; ++i)
        script += "ntfscp -q " + Quote(image) + " " + Quote(host) + " 'file number " +
                  std::to_string(i) + ".txt' && ";
    ASSERT_TRUE(kwtest::Run(script + "true"));
    kwtest::KwfsResult got = kwtest::KwfsLs("part:" + image.string());
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.listing.size(), 400u);
    EXPECT_EQ(got.listing, kwtest::NtfslsListing(image));
    // Names are looked up at both ends and in the middle of the 400, one of them in capitals, and
    // a name past the last one must fail.
    for (const char* name : {"file number 0.txt", "FILE NUMBER 217.TXT", "file number 399.txt"}) {
        kwtest::KwfsResult cat =
            kwtest::Kwfs("cat 'part:" + image.string() + "' '" + std::string(name) + "'");
        EXPECT_EQ(cat.status, 0) << name;
        EXPECT_EQ(cat.out, "same bytes\n") << name;
    }
    EXPECT_EQ(kwtest::Kwfs("cat 'part:" + image.string() + "' 'file number 400.txt'").status, 1);
}

TEST(NtfsFolders, ASystemFolderListsItsChildrenLikeFls) {
    kwtest::TempDir dir;
    fs::path image = kwtest::MakeNtfsVolume(dir, "v.img", 16, 4096);
    Volume v(image);
    ASSERT_EQ(v.Status(), KW_OK);
    DIRLIST list;
    // The names under $Extend must equal fls's listing of record 11.
    ASSERT_EQ(v->ListDirectory(&list, "\\$Extend", 0), KW_OK);
    std::set<std::string> names;
    for (uint32_t i = 0; i < list.GetCount(); ++i)
        names.insert(list.Entry(i)->name);
    EXPECT_EQ(names, kwtest::FlsNtfsNames(image, 0, "11"));
    EXPECT_EQ(v->ListDirectory(&list, "\\$Extend\\missing", 0), ERR_PATH_NOT_FOUND);
    uint64_t record = 0;
    // A path ending in a separator is refused, while the bare root finds record 5.
    EXPECT_EQ(v->FindFile("\\$Extend\\", &record, nullptr), ERR_INVALID_PATH);
    EXPECT_EQ(v->FindFile("\\", &record, nullptr), KW_OK);
    EXPECT_EQ(record, 5u);
}

TEST(NtfsVolume, LabelVersionAndFreeSpace) {
    kwtest::TempDir dir;
    fs::path image = kwtest::MakeNtfsVolume(dir, "v.img", 16, 4096, "Étiquette");
    Volume v(image);
    ASSERT_EQ(v.Status(), KW_OK);
    uint8_t major = 0, minor = 0;
    // mkntfs makes volumes of version 3.1.
    ASSERT_EQ(v->GetVersion(&major, &minor), KW_OK);
    EXPECT_EQ(major, 3);
    EXPECT_EQ(minor, 1);
    uint8_t label[512];
    ASSERT_EQ(ntfsGetVolumeLabel(v.Pi(), label), KW_OK);
    // The label comes back as UTF-16LE; the loop checks 10 units, the 9 characters of the label
    // and its terminating zero.
    const char16_t want[] = u"Étiquette";
    for (size_t i = 0; i < 10; ++i)
        EXPECT_EQ(kwbytes::LoadLe16(label + 2 * i), want[i]) << i;
    ASSERT_NE(fsModuleOf(FS_KIND_NTFS), nullptr);
    // The module's hook must be this same function, so the row and the direct call read the label
    // the same way.
    EXPECT_EQ(fsModuleOf(FS_KIND_NTFS)->diskHooks.ntfsVolumeLabel, &ntfsGetVolumeLabel);
    uint32_t files = 0, freeSects = 0;
    ASSERT_EQ(ntfsEstimateFilesAndFreeSects(v.Pi(), &freeSects, &files), KW_OK);
    EXPECT_GE(files, 16u);
    // The row's estimate: the free clusters ntfsinfo counts, in sectors.
    std::string info = kwtest::Capture("ntfsinfo -m " + Quote(image) + " 2>/dev/null");
    size_t at = info.find("Free Clusters: ");
    ASSERT_NE(at, std::string::npos);
    uint32_t rowFree = 0;
    ASSERT_NE(fsModuleOf(FS_KIND_NTFS)->estimateFree, nullptr);
    ASSERT_EQ(fsModuleOf(FS_KIND_NTFS)->estimateFree(v.Pi(), &rowFree), KW_OK);
    // Free clusters times 8, because each 4096-byte cluster is 8 sectors of 512 bytes.
    EXPECT_EQ(rowFree, std::stoul(info.substr(at + 15)) * 8);
    EXPECT_EQ(rowFree, freeSects);
}

// Reads that pass the end: a resident value refuses a range whose end lies
// past it (not only a length past it); the file object gives the bytes up to
// the end with 305, a seek past the end fails, and a file opened for reading
// takes no writes.
TEST(NtfsFiles, ReadsPastTheEndOfAResidentFile) {
    // "resident" is 8 bytes, small enough to stay resident in its record.
    kwtest::TempDir dir;
    fs::path image = kwtest::MakeNtfsVolume(dir, "v.img", 16, 4096);
    WriteHost(dir / "r", "resident");
    kwtest::NtfsPut(image, dir / "r", "r.txt");
    Volume v(image);
    ASSERT_EQ(v.Status(), KW_OK);
    NTFS_FILE_HANDLE* h = nullptr;
    ASSERT_EQ(v->OpenFile("\\r.txt", &h), KW_OK);
    ASSERT_FALSE(h->data.nonResident);
    char bytes[16] = {};
    // A range from offset 5 with length 5 ends at 10, past the 8 bytes the file holds, so it is
    // refused. Length 3 ends exactly at 8, and it succeeds.
    EXPECT_EQ(v->ReadStream(h->data, 5, bytes, 5), kw::ntfs::ERR_AT_END_OF_FILE);
    EXPECT_EQ(v->ReadStream(h->data, 5, bytes, 3), KW_OK);
    EXPECT_EQ(std::string(bytes, 3), "ent");
    v->CloseFile(h);

    FILE_BASE* file = nullptr;
    ASSERT_EQ(kwFileOpen(&file, "\\r.txt", FILE_MODE_READ | FILE_MODE_BINARY, v.Pi(), nullptr, 0),
              KW_OK);
    ASSERT_EQ(kwFileSeek(file, 5, 0, FILE_SEEK_SET), KW_OK);
    uint32_t done = 0;
    // From offset 5 only 3 bytes remain, so a read of 10 returns those 3 with a short-read code.
    EXPECT_EQ(kwFileRead(file, bytes, 10, &done), ERR_FILE_SHORT_READ);
    EXPECT_EQ(done, 3u);
    // Offset 9 lies past the 8-byte end, so the seek fails.
    EXPECT_EQ(kwFileSeek(file, 9, 0, FILE_SEEK_SET), ERR_FILE_SEEK);
    EXPECT_EQ(kwFileWrite(file, bytes, 1, &done), ERR_BAD_ARGUMENT); // opened for reading
    EXPECT_EQ(kwFileClose(file, 0, nullptr), KW_OK);
}

TEST(NtfsFiles, ACompressedFileIsListedButNotRead) {
    kwtest::TempDir dir;
    // -C makes mkntfs turn on compression, so the files ntfscp puts are stored compressed.
    fs::path image = kwtest::MakeNtfsVolume(dir, "v.img", 16, 4096, "KwNtfs", "-C");
    WriteHost(dir / "z", std::string(200000, 'z'));
    WriteHost(dir / "small", "small");
    kwtest::NtfsPut(image, dir / "z", "zeds.bin");
    kwtest::NtfsPut(image, dir / "small", "small.txt");
    kwtest::KwfsResult ls = kwtest::KwfsLs("part:" + image.string());
    ASSERT_EQ(ls.status, 0) << ls.err;
    EXPECT_EQ(ls.listing["zeds.bin"].size, 200000u);
    kwtest::KwfsResult cat = kwtest::Kwfs("cat 'part:" + image.string() + "' zeds.bin");
    EXPECT_EQ(cat.status, 1);
    EXPECT_NE(cat.err.find("error 1681: Data is compressed or sparse.\n"), std::string::npos)
        << cat.err;
    // No '%' may remain in the message, so no format placeholder is left unfilled.
    EXPECT_EQ(cat.err.find('%'), std::string::npos) << cat.err;
    // --hash goes on past the file it cannot read and says so.
    kwtest::KwfsResult hashed = kwtest::Kwfs("ls --hash 'part:" + image.string() + "'");
    // Status 3 means the listing finished but one file could not be hashed; the unreadable file is
    // reported inline, and later files are still listed.
    EXPECT_EQ(hashed.status, 3) << hashed.err;
    EXPECT_NE(hashed.out.find("\"error\": 1681"), std::string::npos) << hashed.out;
    EXPECT_NE(hashed.out.find("small.txt"), std::string::npos) << hashed.out;
}

// --- Damaged volumes ---

struct MftPlace {
    uint64_t offset = 0; // of record 0 in the image
    uint32_t recordSize = 0;
};

// The MFT's byte offset is its starting cluster times the cluster size. EXPECT rather than ASSERT
// lets a failed parse still return whatever g holds.
MftPlace FindMft(const fs::path& image) {
    std::vector<uint8_t> boot = kwtest::ReadAt(image, 0, 512);
    kw::ntfs::Geometry g;
    EXPECT_EQ(kw::ntfs::ParseBootSector(boot, &g), KW_OK);
    return {g.mftCluster * g.bytesPerCluster, g.bytesPerRecord};
}

using Changes = std::vector<std::pair<size_t, std::vector<uint8_t>>>;

// Changes `size` bytes at `at` in place: `edit` gets them with their fix-ups
// removed and returns the changes (offset, bytes), which are written over the
// stored bytes; none may touch a sector's protected tail.
template <class Decode, class Edit>
void PatchFixedUp(const fs::path& image, uint64_t at, uint32_t size, Decode decode, Edit edit) {
    // Decoding works on a copy, so edit sees the record's real bytes. The changes are written over
    // the stored bytes, where the last two bytes of each 512-byte sector hold the update sequence
    // number instead of data. Any write there is refused, because it would break the sector's
    // check.
    std::vector<uint8_t> decoded = kwtest::ReadAt(image, at, size);
    ASSERT_TRUE(decode(std::span<uint8_t>(decoded)));
    for (auto& [offset, bytes] : edit(std::span<const uint8_t>(decoded))) {
        for (size_t i = 0; i < bytes.size(); ++i)
            ASSERT_LT((offset + i) % 512, 510u) << "a protected tail";
        kwtest::WriteAt(image, at + offset, bytes);
    }
}

// Record number times record size, from the MFT's start. The decode lambda fills h before edit
// runs, so edit always gets the decoded header.
void PatchRecord(
    const fs::path& image, uint64_t number,
    const std::function<Changes(std::span<const uint8_t>, const kw::ntfs::RecordHeader&)>& edit) {
    MftPlace mft = FindMft(image);
    kw::ntfs::RecordHeader h;
    PatchFixedUp(
        image, mft.offset + number * mft.recordSize, mft.recordSize,
        [&](std::span<uint8_t> r) { return kw::ntfs::DecodeRecord(r, &h) == KW_OK; },
        [&](std::span<const uint8_t> r) { return edit(r, h); });
}

// The entries of each index entry in [first, end) of a span: offset, length,
// flags; stops after the last entry.
void ForEachEntry(std::span<const uint8_t> b, size_t first, size_t end,
                  const std::function<void(size_t, uint32_t, uint16_t)>& visit) {
    // Each entry has a 16-bit length at +8 and flags at +12. Flag 2 marks the last entry and flag
    // 1 an entry with a sub-node. A zero length stops the walk, where it would otherwise loop
    // forever; e + 16 <= end keeps the header inside the span.
    for (size_t e = first; e + 16 <= end;) {
        uint32_t length = kwbytes::LoadLe16(b.data() + e + 8);
        uint16_t flags = kwbytes::LoadLe16(b.data() + e + 12);
        visit(e, length, flags);
        if (length == 0 || (flags & 2))
            break;
        e += length;
    }
}

// The root folder's index buffer at `vcn` (4 KiB buffers and clusters),
// changed in place.
void PatchRootIndexBuffer(const fs::path& image, uint64_t vcn,
                          const std::function<Changes(std::span<const uint8_t>)>& edit) {
    Volume v(image);
    ASSERT_EQ(v.Status(), KW_OK);
    NTFS_STREAM allocation;
    // The index's name, $I30, in UTF-16LE.
    const uint8_t i30[8] = {'$', 0, 'I', 0, '3', 0, '0', 0};
    ASSERT_EQ(
        v->LoadStream(5, kw::ntfs::ATTR_INDEX_ALLOCATION, kw::ntfs::Bytes(i30, 8), &allocation),
        KW_OK);
    // Buffers and clusters are both 4 KiB, so a VCN numbers a buffer, and its byte offset is (lcn
    // + vcn - run.vcn) * 4096. at stays 0 when no run holds vcn, and the assertion catches that,
    // since cluster 0 holds the boot sector.
    uint64_t at = 0;
    for (const kw::ntfs::Run& r : allocation.runs) {
        if (r.vcn <= vcn && vcn < r.vcn + r.length)
            at = (r.lcn + vcn - r.vcn) * 4096;
    }
    ASSERT_NE(at, 0u);
    PatchFixedUp(
        image, at, 4096,
        [](std::span<uint8_t> b) {
            uint64_t stored = 0;
            kw::ntfs::IndexNode node;
            return kw::ntfs::DecodeIndexBuffer(b, &stored, &node) == KW_OK;
        },
        edit);
}

// The offset inside the record of its first attribute of a type.
size_t AttributeOffset(std::span<const uint8_t> r, const kw::ntfs::RecordHeader& h, uint32_t type) {
    // The walk decodes each attribute, while at follows along by adding each attribute's length,
    // found at offset 4. If no attribute has the type, a failure is recorded and 0 is returned.
    kw::ntfs::AttributeWalk walk(r, h);
    kw::ntfs::Attribute a;
    size_t at = h.firstAttribute;
    while (walk.Next(&a) == KW_OK) {
        if (a.type == type)
            return at;
        at += kwbytes::LoadLe32(r.data() + at + 4);
    }
    ADD_FAILURE() << "no attribute " << type;
    return 0;
}

std::vector<uint8_t> Le64(uint64_t v) {
    std::vector<uint8_t> b(8);
    kwbytes::StoreLe64(b.data(), v);
    return b;
}

TEST(NtfsDamage, ADamagedRecordFailsThatFileOnly) {
    kwtest::TempDir dir;
    fs::path image = kwtest::MakeNtfsVolume(dir, "v.img", 16, 4096);
    WriteHost(dir / "a", "first\n");
    WriteHost(dir / "b", "second\n");
    kwtest::NtfsPut(image, dir / "a", "a.txt");
    kwtest::NtfsPut(image, dir / "b", "b.txt");
    long record = kwtest::FlsRecordOf(image, "a.txt");
    ASSERT_GT(record, 15);
    MftPlace mft = FindMft(image);
    // The stored tail of the record's first sector no longer matches.
    kwtest::WriteAt(image, mft.offset + uint64_t(record) * mft.recordSize + 510, {0xEE, 0xEE});
    std::string source = "'part:" + image.string() + "'";
    kwtest::KwfsResult cat = kwtest::Kwfs("cat " + source + " a.txt");
    EXPECT_EQ(cat.status, 1);
    EXPECT_NE(cat.err.find("error 1527"), std::string::npos) << cat.err;
    // Only a.txt fails: b.txt still reads, and the listing, which comes from the folder's index,
    // still shows both files.
    EXPECT_EQ(kwtest::Kwfs("cat " + source + " b.txt").out, "second\n");
    kwtest::KwfsResult ls = kwtest::KwfsLs("part:" + image.string());
    EXPECT_EQ(ls.status, 0) << ls.err;
    EXPECT_EQ(ls.listing.size(), 2u);
}

TEST(NtfsDamage, InitializedSizeSparseRunsAndOldTimes) {
    kwtest::TempDir dir;
    fs::path image = kwtest::MakeNtfsVolume(dir, "v.img", 16, 4096);
    WriteHost(dir / "data", std::string(4 * 4096, 'd'));
    WriteHost(dir / "holes", std::string(3 * 4096, 'h'));
    WriteHost(dir / "old", "old times\n");
    kwtest::NtfsPut(image, dir / "data", "data.bin");
    kwtest::NtfsPut(image, dir / "holes", "holes.bin");
    kwtest::NtfsPut(image, dir / "old", "old.txt");
    // data.bin: the initialised size ends after 5000 bytes.
    PatchRecord(image, kwtest::FlsRecordOf(image, "data.bin"), [](auto r, const auto& h) {
        size_t at = AttributeOffset(r, h, kw::ntfs::ATTR_DATA);
        // 0x38 in a non-resident attribute header is the initialised size. Bytes past 5000 must
        // then read as zeros, up to the file's full 16384 bytes.
        return Changes{{at + 0x38, Le64(5000)}};
    });
    // holes.bin: its one run becomes a sparse run of the same length.
    PatchRecord(image, kwtest::FlsRecordOf(image, "holes.bin"), [](auto r, const auto& h) {
        size_t at = AttributeOffset(r, h, kw::ntfs::ATTR_DATA);
        // The mapping pairs start at the offset stored at 0x20. The header byte 0x01 means one
        // length byte and no offset bytes, which makes a sparse run of 3 clusters; 0x00 ends the
        // list.
        size_t pairs = at + kwbytes::LoadLe16(r.data() + at + 0x20);
        return Changes{{pairs, {0x01, 0x03, 0x00}}};
    });
    // old.txt: its index entry says it was changed in 1601 (the root's names
    // lie in its first index buffer: the system files fill the root record).
    PatchRootIndexBuffer(image, 0, [](std::span<const uint8_t> b) {
        Changes changes;
        ForEachEntry(b, 24 + kwbytes::LoadLe32(b.data() + 24), b.size(),
                     [&](size_t e, uint32_t, uint16_t flags) {
                         // The key starts 16 bytes into the entry. Its name length at +64 is 7 and
                         // the name's first character at +66 is 'o', which picks out old.txt. +16
                         // in the key is the modification time, set here to one tick after 1601;
                         // the listing then shows 1980-01-01.
                         if (!(flags & 2) && b[e + 16 + 64] == 7 && b[e + 16 + 66] == 'o')
                             changes.push_back({e + 16 + 16, Le64(1)});
                     });
        EXPECT_EQ(changes.size(), 1u);
        return changes;
    });
    std::string source = "'part:" + image.string() + "'";
    kwtest::KwfsResult data = kwtest::Kwfs("cat " + source + " data.bin");
    ASSERT_EQ(data.status, 0) << data.err;
    EXPECT_EQ(data.out, std::string(5000, 'd') + std::string(4 * 4096 - 5000, '\0'));
    kwtest::KwfsResult holes = kwtest::Kwfs("cat " + source + " holes.bin");
    EXPECT_EQ(holes.status, 1);
    EXPECT_NE(holes.err.find("error 722"), std::string::npos) << holes.err;
    kwtest::KwfsResult ls = kwtest::Kwfs("ls " + source);
    ASSERT_EQ(ls.status, 0) << ls.err;
    EXPECT_NE(ls.out.find("\"old.txt\", \"kind\": \"file\", \"size\": 10, \"mtime\": \"1980-01-01"),
              std::string::npos)
        << ls.out;
}

TEST(NtfsDamage, AnIndexThatVisitsABufferTwiceFailsThatFolder) {
    kwtest::TempDir dir;
    fs::path image = kwtest::MakeNtfsVolume(dir, "v.img", 64, 4096);
    fs::path host = dir / "f";
    WriteHost(host, "x");
    std::string script;
    for (int i = 0; i < 200; ++i)
        script += "ntfscp -q " + Quote(image) + " " + Quote(host) + " 'name " + std::to_string(i) +
                  "' && ";
    ASSERT_TRUE(kwtest::Run(script + "true"));
    // The root's one child is an inner node: its first sub-node now names
    // that node itself.
    uint64_t child = ~0ull;
    // This pass only reads: it finds the sub-node VCN stored in the last 8 bytes of the first root
    // entry that has flag 1, and it changes nothing.
    PatchRecord(image, 5, [&](std::span<const uint8_t> r, const kw::ntfs::RecordHeader& h) {
        size_t at = AttributeOffset(r, h, kw::ntfs::ATTR_INDEX_ROOT);
        // The resident value starts at the offset stored at 0x14, and its index header starts 16
        // bytes after that.
        size_t value = at + kwbytes::LoadLe16(r.data() + at + 0x14);
        ForEachEntry(r, value + 16 + kwbytes::LoadLe32(r.data() + value + 16), r.size(),
                     [&](size_t e, uint32_t length, uint16_t flags) {
                         if ((flags & 1) && child == ~0ull)
                             child = kwbytes::LoadLe64(r.data() + e + length - 8);
                     });
        return Changes{};
    });
    ASSERT_NE(child, ~0ull);
    PatchRootIndexBuffer(image, child, [&](std::span<const uint8_t> b) {
        Changes changes;
        ForEachEntry(b, 24 + kwbytes::LoadLe32(b.data() + 24), b.size(),
                     [&](size_t e, uint32_t length, uint16_t flags) {
                         // The first entry with a sub-node in that buffer now points back to the
                         // buffer itself, so the walk reaches the same buffer twice and the folder
                         // fails with 1526.
                         if ((flags & 1) && changes.empty())
                             changes.push_back({e + length - 8, Le64(child)});
                     });
        EXPECT_EQ(changes.size(), 1u);
        return changes;
    });
    kwtest::KwfsResult ls = kwtest::Kwfs("ls 'part:" + image.string() + "'");
    EXPECT_EQ(ls.status, 1);
    EXPECT_NE(ls.err.find("error 1526"), std::string::npos) << ls.err;
}

TEST(NtfsDamage, BootSectorsTheEngineRefuses) {
    kwtest::TempDir dir;
    fs::path image = kwtest::MakeNtfsVolume(dir, "v.img", 16, 4096);
    struct Case {
        size_t at;
        std::vector<uint8_t> bytes;
        kwRet want;
    };
    // Each case damages one field: the bytes-per-sector field at 0x0B, the record-size field at
    // 0x40 (0xE0 read as signed is -32, meaning 2^32 bytes), and the first byte of the boot
    // sector.
    const Case cases[] = {
        {0x0B, {0x00, 0x10}, kw::ntfs::ERR_CLUSTER_SIZE}, // 4096 bytes per sector
        {0x40, {0xE0}, kw::ntfs::ERR_RECORD_SIZE},        // records of 2^32 bytes
        {0x00, {0x90}, kw::ntfs::ERR_BOOT_SIGNATURE},
    };
    std::vector<uint8_t> boot = kwtest::ReadAt(image, 0, 512);
    for (const Case& c : cases) {
        // The untouched boot sector is written back before each case, so only one field is damaged
        // at a time.
        kwtest::WriteAt(image, 0, boot);
        kwtest::WriteAt(image, c.at, c.bytes);
        // Init's result, kept by the Volume, must be the refusal code expected for that field.
        Volume v(image);
        EXPECT_EQ(v.Status(), c.want) << c.at;
    }
}

} // namespace
