// Files grown past what their base record holds: run lists of thousands of
// runs over fresh extension records, attribute lists that move into
// clusters or grow there (the tool-made links volume keeps one there for a
// file of 161 names), growth refused with nothing written, and growth cut
// at every write. ntfsfix -n, ntfsresize -i -f, ntfscat and ntfsinfo judge.
#include "engine/ntfs/ntfs_attribute.h"
#include "engine/ntfs/ntfs_codes.h"
#include "tests/engine/ntfs/ntfs_fixture.h"
#include "tests/engine/ntfs/ntfs_write_fixture.h"
#include "tests/support/recording_disk.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using kw::ntfs::ATTR_DATA;
using kw::ntfs::ERR_PARTITION_FULL;
using kw::ntfs::Run;
using kw::ntfs::RunKind;
using kwtest::EnginePath;
using kwtest::NtfsCat;
using kwtest::NtfsToolProblems;
using kwtest::NtfsWriteVolume;
using kwtest::Pattern;

namespace {

const std::string kLong(200, 'x');
const std::string kListed = "links/listed.txt";
const std::string kFarName = "links/listed name 160 " + kLong; // the same file
const std::string kListedBytes(618, 'L');

// "" when the file's $ATTRIBUTE_LIST lies in clusters as ntfsinfo shows
// it, else what ntfsinfo printed about the list.
std::string ListInClusters(const fs::path& image, const std::string& path) {
    std::string out = kwtest::Capture("ntfsinfo -F " + kwtest::Quote("/" + path) + " " +
                                      kwtest::Quote(image) + " 2>&1");
    size_t at = out.find("$ATTRIBUTE_LIST (0x20)");
    if (at == std::string::npos)
        return "no attribute list";
    std::string section = out.substr(at, out.find("Dumping", at + 1) - at);
    return section.find("Resident: \t\t No") != std::string::npos ? "" : section;
}

uint64_t RecordNumberOf(const fs::path& image, const std::string& path) {
    NtfsWriteVolume v(image);
    uint64_t record = 0;
    EXPECT_EQ(v->FindFile(EnginePath(path).c_str(), &record, nullptr), KW_OK) << path;
    return record;
}

uint32_t RecordsInUse(const fs::path& image) {
    NtfsWriteVolume v(image);
    uint32_t count = 0;
    EXPECT_EQ(v->CountRecordsInUse(&count), KW_OK);
    return count;
}

// Sets a file's size through a handle and closes it.
kwRet Resize(NtfsWriteVolume& v, const std::string& path, uint64_t size) {
    NTFS_FILE_HANDLE* h = nullptr;
    kwRet rc = v->OpenFile(EnginePath(path).c_str(), &h, true);
    if (rc == KW_OK)
        rc = v->SetFileSize(h, size);
    kwRet closed = h != nullptr ? v->CloseFile(h) : KW_OK;
    return rc != KW_OK ? rc : closed;
}

// Appends bytes to a file through a handle and closes it.
kwRet Append(NtfsWriteVolume& v, const std::string& path, const std::string& bytes) {
    NTFS_FILE_HANDLE* h = nullptr;
    kwRet rc = v->OpenFile(EnginePath(path).c_str(), &h, true);
    if (rc == KW_OK) {
        h->position = v->GetFileSize(h);
        rc = v->WriteFile(h, bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    kwRet closed = h != nullptr ? v->CloseFile(h) : KW_OK;
    return rc != KW_OK ? rc : closed;
}

} // namespace

// The file of 161 names keeps its list in clusters and its names in
// extension records. Grown over single free clusters, its run list spreads
// over fresh extension records and the list takes their entries (moving to
// new clusters); cut back, the extension records go again and the names
// stay. Nothing leaks: the records in use come back to their count.
TEST(NtfsListedGrowth, FragmentedGrowthSpreadsTheRunsAndTheListInClustersFollows) {
    kwtest::TempDir dir;
    fs::path image = kwtest::UnpackLinksVolume(dir);
    ASSERT_EQ(ListInClusters(image, kListed), "");
    const std::string comb = kwtest::MakeComb(image, "links/comb.bin");
    ASSERT_EQ(NtfsToolProblems(image), "");
    const uint32_t records = RecordsInUse(image);
    const std::string grown = kListedBytes + Pattern(4096 * 900, 3);
    {
        NtfsWriteVolume v(image);
        ASSERT_EQ(Append(v, kListed, grown.substr(618)), KW_OK);
    }
    EXPECT_EQ(NtfsToolProblems(image), "");
    EXPECT_TRUE(NtfsCat(image, kListed) == grown);
    EXPECT_TRUE(NtfsCat(image, kFarName) == grown);
    EXPECT_TRUE(NtfsCat(image, "links/comb.bin") == comb);
    EXPECT_EQ(ListInClusters(image, kListed), "");
    EXPECT_GT(RecordsInUse(image), records) << "the runs went into extension records";
    {
        NtfsWriteVolume v(image);
        ASSERT_EQ(Resize(v, kListed, 5000), KW_OK);
    }
    EXPECT_EQ(NtfsToolProblems(image), "");
    EXPECT_TRUE(NtfsCat(image, kFarName) == grown.substr(0, 5000));
    EXPECT_EQ(RecordsInUse(image), records);
    EXPECT_EQ(kwtest::NtfslsTreeNames(image).count(kFarName), 1u);
}

// A file of our own with thousands of runs: its resident list outgrows the
// base record and moves into clusters; cut back to one cluster, the list
// and every extension record go.
TEST(NtfsFragmentedGrowth, ThousandsOfRunsMoveAResidentListIntoClusters) {
    kwtest::TempDir dir;
    fs::path image = kwtest::MakeNtfsVolume(dir, "v.img", 16, 512);
    kwtest::WriteWhole(dir / "in", "small");
    kwtest::NtfsPut(image, dir / "in", "grown.bin");
    const uint32_t records = RecordsInUse(image);
    const std::string comb = kwtest::MakeComb(image, "comb.bin");
    EXPECT_EQ(NtfsToolProblems(image), "");
    EXPECT_TRUE(NtfsCat(image, "comb.bin") == comb);
    EXPECT_EQ(ListInClusters(image, "comb.bin"), "");
    const std::string grown = "small" + Pattern(512 * 6000, 4);
    {
        NtfsWriteVolume v(image);
        ASSERT_EQ(Append(v, "grown.bin", grown.substr(5, 512 * 1000)), KW_OK);
        ASSERT_EQ(Append(v, "grown.bin", grown.substr(5 + 512 * 1000)), KW_OK);
    }
    EXPECT_EQ(NtfsToolProblems(image), "");
    EXPECT_TRUE(NtfsCat(image, "grown.bin") == grown);
    EXPECT_TRUE(NtfsCat(image, "comb.bin") == comb);
    EXPECT_EQ(ListInClusters(image, "grown.bin"), "");
    {
        NtfsWriteVolume v(image);
        ASSERT_EQ(Resize(v, "grown.bin", 100), KW_OK);
        ASSERT_EQ(Resize(v, "comb.bin", 512), KW_OK);
    }
    EXPECT_EQ(NtfsToolProblems(image), "");
    EXPECT_TRUE(NtfsCat(image, "grown.bin") == grown.substr(0, 100));
    EXPECT_TRUE(NtfsCat(image, "comb.bin") == comb.substr(0, 512));
    EXPECT_EQ(ListInClusters(image, "grown.bin"), "no attribute list");
    EXPECT_EQ(RecordsInUse(image), records + 1) << "the comb's base record alone is new";
}

// Growth that cannot fit is refused before the first write: more than the
// free clusters, and exactly the free clusters (the list then finds none to
// move into). The volume stays byte for byte; a growth that fits follows.
TEST(NtfsListedGrowth, GrowthThatDoesNotFitWritesNothing) {
    kwtest::TempDir dir;
    fs::path image = kwtest::UnpackLinksVolume(dir);
    kwtest::MakeComb(image, "links/comb.bin");
    const std::string before = kwtest::ReadWhole(image);
    NtfsWriteVolume v(image);
    ASSERT_EQ(v->CheckWritable(), KW_OK);
    const uint64_t cluster = v->GetGeometry().bytesPerCluster;
    const uint64_t free = v->FreeClusterCount();
    for (uint64_t clusters : {free + 1, free}) {
        NTFS_FILE_HANDLE* h = nullptr;
        ASSERT_EQ(v->OpenFile(EnginePath(kListed).c_str(), &h, true), KW_OK);
        EXPECT_EQ(v->SetFileSize(h, clusters * cluster), ERR_PARTITION_FULL) << clusters;
        const std::string bytes = Pattern(static_cast<size_t>(clusters * cluster), 5);
        h->position = 618;
        EXPECT_EQ(v->WriteFile(h, bytes.data(), static_cast<uint32_t>(bytes.size())),
                  ERR_PARTITION_FULL)
            << clusters;
        EXPECT_EQ(v->CloseFile(h), KW_OK);
        ASSERT_TRUE(kwtest::ReadWhole(image) == before) << clusters << " clusters wrote";
    }
    ASSERT_EQ(Resize(v, kListed, free / 2 * cluster), KW_OK);
    EXPECT_EQ(NtfsToolProblems(image), "");
    EXPECT_TRUE(NtfsCat(image, kFarName) ==
                kListedBytes + std::string(free / 2 * cluster - 618, '\0'));
}

// Growth of the file of 161 names over single free clusters, twice (the
// second replaces the extension records and moves the list again), then
// the close: cut after every write and with the writes between two flushes
// reordered, ntfsfix -n accepts the volume and every name of the file reads
// its old bytes or one of its new sizes, with ntfscat and with icat (which,
// unlike ntfs-3g past the initialised size, reads every run its list names).
TEST(NtfsListedGrowthCrash, GrowthCutAtEveryWrite) {
    kwtest::TempDir dir;
    fs::path image = kwtest::UnpackLinksVolume(dir);
    kwtest::MakeComb(image, "links/comb.bin");
    const uint64_t record = RecordNumberOf(image, kListed);
    const std::string base = kwtest::ReadWhole(image);
    const uint64_t first = 4096 * 400, second = 4096 * 520;
    std::vector<kwtest::DiskEvent> log;
    {
        NtfsWriteVolume v(image, &log);
        NTFS_FILE_HANDLE* h = nullptr;
        ASSERT_EQ(v->OpenFile(EnginePath(kListed).c_str(), &h, true), KW_OK);
        ASSERT_EQ(v->SetFileSize(h, first), KW_OK);
        ASSERT_EQ(v->SetFileSize(h, second), KW_OK);
        ASSERT_EQ(v->CloseFile(h), KW_OK);
    }
    EXPECT_EQ(NtfsToolProblems(image), "");
    auto grownTo = [](uint64_t size) { return kListedBytes + std::string(size - 618, '\0'); };
    EXPECT_TRUE(NtfsCat(image, kListed) == grownTo(second));
    fs::path cut = dir / "cut.img";
    size_t states = 0;
    kwtest::ForEveryCutState(base, log, [&](const std::string& state) {
        kwtest::WriteWhole(cut, state);
        EXPECT_EQ(kwtest::NtfsfixProblems(cut), "");
        std::string now = NtfsCat(cut, kListed);
        EXPECT_TRUE(now == kListedBytes || now == grownTo(first) || now == grownTo(second))
            << "listed.txt holds " << now.size() << " bytes of neither";
        EXPECT_TRUE(NtfsCat(cut, kFarName) == now);
        EXPECT_TRUE(kwtest::Icat(cut, record) == now)
            << "icat reads " << kwtest::Icat(cut, record).size() << " bytes";
        ++states;
    });
    EXPECT_GT(states, 4u);
}

// A file of thousands of runs whose list still lies in its base record
// grows further, so the list moves into clusters: cut after every write,
// ntfsfix -n accepts the volume and the file holds its old bytes or its new.
TEST(NtfsFragmentedGrowthCrash, AListMovingIntoClustersCutAtEveryWrite) {
    kwtest::TempDir dir;
    fs::path image = kwtest::MakeNtfsVolume(dir, "v.img", 16, 512);
    kwtest::WriteWhole(dir / "in", "small");
    kwtest::NtfsPut(image, dir / "in", "grown.bin");
    kwtest::MakeComb(image, "comb.bin");
    const uint64_t before = 512 * 2500, after = 512 * 5000;
    {
        NtfsWriteVolume v(image);
        ASSERT_EQ(Resize(v, "grown.bin", before), KW_OK);
    }
    ASSERT_EQ(ListInClusters(image, "grown.bin").rfind("$ATTRIBUTE_LIST", 0), 0u)
        << "the list lies in the base record before";
    const std::string base = kwtest::ReadWhole(image);
    std::vector<kwtest::DiskEvent> log;
    {
        NtfsWriteVolume v(image, &log);
        ASSERT_EQ(Resize(v, "grown.bin", after), KW_OK);
    }
    EXPECT_EQ(NtfsToolProblems(image), "");
    EXPECT_EQ(ListInClusters(image, "grown.bin"), "");
    auto grownTo = [](uint64_t size) { return "small" + std::string(size - 5, '\0'); };
    fs::path cut = dir / "cut.img";
    kwtest::ForEveryCutState(base, log, [&](const std::string& state) {
        kwtest::WriteWhole(cut, state);
        EXPECT_EQ(kwtest::NtfsfixProblems(cut), "");
        std::string now = NtfsCat(cut, "grown.bin");
        EXPECT_TRUE(now == grownTo(before) || now == grownTo(after))
            << "grown.bin holds " << now.size() << " bytes of neither";
    });
}

// The growth of the file of 161 names with one write of the disk failing,
// each in turn: a growth that fails before its base record is written
// gives back every cluster and record it took (ntfsresize finds the
// accounting right, the records in use are as before) and leaves the file
// as it was; one that fails later leaves it grown (the sizes its names
// show in the folder's index may stay old). ntfsfix -n accepts all.
TEST(NtfsListedGrowthFailures, AFailedWriteGivesBackWhatTheGrowthTook) {
    kwtest::TempDir dir;
    fs::path image = kwtest::UnpackLinksVolume(dir);
    kwtest::MakeComb(image, "links/comb.bin");
    const std::string base = kwtest::ReadWhole(image);
    const uint32_t records = RecordsInUse(image);
    const uint64_t size = 4096 * 400;
    std::vector<kwtest::DiskEvent> log;
    {
        NtfsWriteVolume v(image, &log);
        ASSERT_EQ(Resize(v, kListed, size), KW_OK);
    }
    size_t writes = 0;
    for (const kwtest::DiskEvent& e : log)
        writes += e.flush ? 0 : 1;
    const std::string grown = kListedBytes + std::string(size - 618, '\0');
    for (size_t k = 0; k < writes; ++k) {
        if (!kwtest::TakesStep(k, writes))
            continue;
        SCOPED_TRACE("write " + std::to_string(k) + " fails");
        kwtest::WriteWhole(image, base);
        kwRet rc = KW_OK;
        {
            NtfsWriteVolume v(image, nullptr, k);
            rc = Resize(v, kListed, size);
        }
        EXPECT_EQ(kwtest::NtfsfixProblems(image), "");
        std::string now = NtfsCat(image, kListed);
        if (now == kListedBytes) {
            EXPECT_NE(rc, KW_OK) << "a growth that did not happen is reported done";
            EXPECT_EQ(kwtest::NtfsAccountingProblems(image), "");
            EXPECT_EQ(RecordsInUse(image), records);
        } else {
            EXPECT_TRUE(now == grown) << "listed.txt holds " << now.size() << " bytes";
        }
        EXPECT_TRUE(NtfsCat(image, kFarName) == now);
    }
}
