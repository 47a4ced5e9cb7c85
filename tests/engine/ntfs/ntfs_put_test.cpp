// New files put one after another: each is named in its folder once, with
// its final size, at its close (a file that takes clusters too), so a small
// file costs three flushes, and the $MFT grows in
// larger steps. Judged by ntfsfix -n, ntfsresize -i -f, ntfsls and ntfscat,
// and by cutting the puts after every write and in every order a disk may
// reorder the writes between two flushes.
#include "engine/ntfs/ntfs_codes.h"
#include "tests/engine/ntfs/ntfs_fixture.h"
#include "tests/engine/ntfs/ntfs_write_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace fs = std::filesystem;
using kwtest::NtfsCat;
using kwtest::NtfsWriteVolume;
using kwtest::Pattern;

namespace {

// A new file made, written in pieces and closed through the engine.
kwRet NewFile(NTFS_FILESYSTEM* v, const std::string& path, const std::string& bytes, size_t piece) {
    NTFS_FILE_HANDLE* h = nullptr;
    kwRet rc = v->CreateFileForWriting(kwtest::EnginePath(path).c_str(), &h);
    for (size_t at = 0; rc == KW_OK && at < bytes.size(); at += piece) {
        auto n = static_cast<uint32_t>(std::min(piece, bytes.size() - at));
        rc = v->WriteFile(h, bytes.data() + at, n);
    }
    kwRet closed = h != nullptr ? v->CloseFile(h) : KW_OK;
    return rc != KW_OK ? rc : closed;
}

size_t Flushes(const std::vector<kwtest::DiskEvent>& log) {
    return static_cast<size_t>(
        std::count_if(log.begin(), log.end(), [](const kwtest::DiskEvent& e) { return e.flush; }));
}

// Hundreds of small files: nearly every one costs three flushes (one before
// its folder's index names it, one after, one after the index buffer the
// change gave back is emptied); the others grow the $MFT or the index, and
// the $MFT grows a dozen times, not once every 8 files. The listings show
// every file with its size, and the tools accept the volume.
TEST(NtfsPuts, SmallNewFilesCostThreeFlushesEach) {
    kwtest::TempDir dir;
    fs::path image = kwtest::MakeNtfsVolume(dir, "v.img", 64, 4096);
    const int files = 300;
    auto bytes = [](int i) { return Pattern(1 + i % 90, static_cast<uint32_t>(i)); };
    std::vector<kwtest::DiskEvent> log;
    std::vector<size_t> flushes;
    int growths = 0;
    {
        NtfsWriteVolume v(image, &log);
        ASSERT_EQ(v->CheckWritable(), KW_OK);
        for (int i = 0; i < files; ++i) {
            const size_t before = Flushes(log);
            const uint64_t records = v->GetRecordCount();
            ASSERT_EQ(NewFile(v.Fs(), "f" + std::to_string(i), bytes(i), 4096), KW_OK) << i;
            flushes.push_back(Flushes(log) - before);
            growths += v->GetRecordCount() != records ? 1 : 0;
        }
    }
    const auto three = std::count(flushes.begin(), flushes.end(), size_t{3});
    EXPECT_GE(three, files * 9 / 10);
    EXPECT_EQ(*std::min_element(flushes.begin(), flushes.end()), 3u);
    EXPECT_LE(growths, 12);
    EXPECT_EQ(kwtest::NtfsToolProblems(image), "");
    kwtest::FatListing tools = kwtest::NtfslsListing(image);
    kwtest::KwfsResult ours = kwtest::KwfsLs("part:" + image.string());
    for (int i = 0; i < files; ++i) {
        const std::string name = "f" + std::to_string(i);
        EXPECT_EQ(tools[name].size, bytes(i).size()) << name;
        EXPECT_EQ(ours.listing[name].size, bytes(i).size()) << name;
        if (i % 37 == 0) {
            EXPECT_EQ(NtfsCat(image, name), bytes(i));
        }
    }
}

// A small file (in its record) and a larger one (in clusters, written in
// pieces) put into a folder, cut after every write and reordered between
// flushes: ntfsfix accepts every state, the other file keeps its bytes, and
// each new file is missing or whole (a file is named at its close, clusters
// and all).
TEST(NtfsPuts, NewFilesCutAnywhereAreMissingOrWhole) {
    kwtest::TempDir dir;
    fs::path image = kwtest::MakeNtfsVolume(dir, "v.img", 8, 512);
    const std::string other = Pattern(5000, 1), small = Pattern(300, 2), large = Pattern(100000, 3);
    kwtest::WriteWhole(dir / "in", other);
    kwtest::NtfsPut(image, dir / "in", "other.bin");
    {
        NtfsWriteVolume v(image);
        uint64_t record = 0, parent = 0;
        ASSERT_EQ(v->CreateDirectory("\\d", 0, &record, &parent), KW_OK);
    }
    const std::string base = kwtest::ReadWhole(image);
    std::vector<kwtest::DiskEvent> log;
    {
        NtfsWriteVolume v(image, &log);
        ASSERT_EQ(NewFile(v.Fs(), "d/small.txt", small, 4096), KW_OK);
        ASSERT_EQ(NewFile(v.Fs(), "d/large.bin", large, 8192), KW_OK);
    }
    ASSERT_TRUE(!log.empty() && log.back().flush) << "the puts end without a flush";
    EXPECT_EQ(kwtest::NtfsToolProblems(image), "");
    EXPECT_EQ(NtfsCat(image, "d/large.bin"), large);
    fs::path cut = dir / "cut.img";
    auto check = [&](const std::string& state) {
        kwtest::WriteWhole(cut, state);
        ASSERT_EQ(kwtest::NtfsfixProblems(cut), "");
        ASSERT_EQ(NtfsCat(cut, "other.bin"), other);
        std::string s = NtfsCat(cut, "d/small.txt");
        EXPECT_TRUE(s == "<missing>" || s == small) << s.size() << " bytes of neither";
        std::string l = NtfsCat(cut, "d/large.bin");
        EXPECT_TRUE(l == "<missing>" || l == large) << l.size() << " bytes of neither";
    };
    EXPECT_GT(kwtest::ForEveryCutState(base, log, check), 10u);
}

// Until its close a new file has no name: two files made under one name
// both open, the second to close finds the name taken (300) and gives its
// record back; the first keeps the name with its bytes.
TEST(NtfsPuts, ANameTakenBeforeTheCloseGivesTheRecordBack) {
    kwtest::TempDir dir;
    fs::path image = kwtest::MakeNtfsVolume(dir, "v.img", 8, 512);
    {
        NtfsWriteVolume v(image);
        uint32_t before = 0, after = 0;
        ASSERT_EQ(v->CountRecordsInUse(&before), KW_OK);
        NTFS_FILE_HANDLE* first = nullptr;
        NTFS_FILE_HANDLE* second = nullptr;
        ASSERT_EQ(v->CreateFileForWriting("\\same.txt", &first), KW_OK);
        ASSERT_EQ(v->CreateFileForWriting("\\same.txt", &second), KW_OK);
        uint64_t record = 0;
        EXPECT_EQ(v->FindFile("\\same.txt", &record, nullptr), ERR_FILE_NOT_FOUND);
        ASSERT_EQ(v->WriteFile(first, "first", 5), KW_OK);
        ASSERT_EQ(v->WriteFile(second, "second", 6), KW_OK);
        EXPECT_EQ(v->CloseFile(first), KW_OK);
        EXPECT_EQ(v->CloseFile(second), ERR_FILE_EXISTS);
        ASSERT_EQ(v->CountRecordsInUse(&after), KW_OK);
        EXPECT_EQ(after, before + 1);
    }
    EXPECT_EQ(kwtest::NtfsToolProblems(image), "");
    EXPECT_EQ(NtfsCat(image, "same.txt"), "first");
}

// A volume filled up to a few clusters: when the $MFT has no free record
// left and 8 records would take more clusters than are free, it grows by
// what fits, so small files are made until the clusters themselves run out;
// the tools accept the volume with every file made.
TEST(NtfsPuts, ANearlyFullVolumeGrowsTheMftByWhatFits) {
    kwtest::TempDir dir;
    fs::path image = kwtest::MakeNtfsVolume(dir, "v.img", 8, 512);
    int made = 0, tightGrowths = 0;
    kwRet last = KW_OK;
    {
        NtfsWriteVolume v(image);
        ASSERT_EQ(v->CheckWritable(), KW_OK);
        const uint64_t fill = (v->FreeClusterCount() - 80) * 512;
        ASSERT_EQ(NewFile(v.Fs(), "fill.bin", std::string(fill, 'f'), 1 << 20), KW_OK);
        for (; made < 2000; ++made) {
            const uint64_t records = v->GetRecordCount(), free = v->FreeClusterCount();
            last =
                NewFile(v.Fs(), "f" + std::to_string(made), "small " + std::to_string(made), 4096);
            if (last != KW_OK)
                break;
            if (v->GetRecordCount() != records && free < 16)
                ++tightGrowths;
        }
    }
    EXPECT_NE(last, KW_OK) << "the clusters run out at last";
    EXPECT_GT(tightGrowths, 0) << made << " files made";
    EXPECT_EQ(kwtest::NtfsToolProblems(image), "");
    for (int i = 0; i < made; ++i)
        EXPECT_EQ(NtfsCat(image, "f" + std::to_string(i)), "small " + std::to_string(i));
}

} // namespace
