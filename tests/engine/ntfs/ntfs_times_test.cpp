// The times of NTFS files: those given through a handle reach the file's
// record to 100 ns (and its folder's listing), a write gives the file the
// time of writing, the times cost no write of the record of their own where
// the close writes it anyway, and a cut at every write leaves the old times
// or the new ones. Judged by ntfsinfo -F and istat, ntfsfix -n and ntfscat.
#include "engine/ntfs/ntfs_codes.h"
#include "include/filetime.h"
#include "include/kwbytes.h"
#include "tests/engine/ntfs/ntfs_fixture.h"
#include "tests/engine/ntfs/ntfs_write_fixture.h"
#include "tests/support/ntfs_tool_times.h"
#include "tests/support/sanitizer.h"
#include "tests/support/tool_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <regex>

namespace fs = std::filesystem;
using kwtest::NtfsCat;
using kwtest::NtfsTimes;
using kwtest::NtfsToolTimes;
using kwtest::NtfsWriteVolume;
using kwtest::Pattern;

namespace {

uint64_t Now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return kwtime::FromUnix(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// Times a DOS listing cannot show: before 1980, odd seconds, fractions, 2107.
const uint64_t k1970 = kwtime::FromUnix(0);
const uint64_t kLast1979 = kwtime::FromUnix(315532799, 999999900);
const uint64_t kOdd = kwtime::FromUnix(981173107);                 // 2001-02-03 04:05:07
const uint64_t kFraction = kwtime::FromUnix(981173106, 123456700); // 04:05:06.1234567
const uint64_t k2107 = kwtime::FromUnix(4354819198);               // 2107-12-31 23:59:58
const uint64_t kHalf1980 = kwtime::FromUnix(315532801, 500000000);

// The last write kwfs ls lists for a root file (its folder's index entry).
std::string ListedTime(const std::string& listing, const std::string& name) {
    std::smatch m;
    const std::regex line("\\{\"path\": \"" + name + "\"[^\n]*\"mtime\": \"([^\"]*)\"");
    return std::regex_search(listing, m, line) ? m[1].str() : "<not listed>";
}

std::string Text(const NtfsTimes& t) {
    return "created " + kwtest::NtfsTimeText(t.created) + ", modified " +
           kwtest::NtfsTimeText(t.modified) + ", changed " + kwtest::NtfsTimeText(t.changed) +
           ", accessed " + kwtest::NtfsTimeText(t.accessed);
}

// A file written through the engine: made new (or opened when `existing`),
// given `times` before or after its bytes, closed.
struct Put {
    const char* path;
    size_t size; // bytes written from its start
    bool existing;
    bool timesFirst;
    kwtime::FILE_TIMES times;
};

kwRet Write(NTFS_FILESYSTEM* v, const Put& p) {
    NTFS_FILE_HANDLE* h = nullptr;
    const std::string path = kwtest::EnginePath(p.path);
    kwRet rc = p.existing ? v->OpenFile(path.c_str(), &h, true)
                          : v->CreateFileForWriting(path.c_str(), &h);
    if (rc == KW_OK && p.timesFirst)
        rc = v->SetFileTimes(h, p.times);
    const std::string bytes = Pattern(p.size, static_cast<uint32_t>(p.size));
    for (size_t at = 0; rc == KW_OK && at < bytes.size(); at += 65536) {
        const auto n = static_cast<uint32_t>(std::min<size_t>(65536, bytes.size() - at));
        rc = v->WriteFile(h, bytes.data() + at, n);
    }
    if (rc == KW_OK && !p.timesFirst)
        rc = v->SetFileTimes(h, p.times);
    const kwRet closed = h != nullptr ? v->CloseFile(h) : KW_OK;
    return rc != KW_OK ? rc : closed;
}

fs::path VolumeWith(const kwtest::TempDir& dir, const std::string& name,
                    const std::vector<std::pair<std::string, size_t>>& files) {
    fs::path image = kwtest::MakeNtfsVolume(dir, name, 16, 4096);
    for (const auto& [file, size] : files) {
        kwtest::WriteWhole(dir / "host.bin", Pattern(size, 7));
        kwtest::NtfsPut(image, dir / "host.bin", file);
    }
    return image;
}

// New files (in the record and in clusters, the times given after the
// bytes or before them) and a file ntfs-3g made: each carries the times
// given to 100 ns, a time not given (0) stays, the record-change time is
// the time of the write, and the listing (the folder's index entry) shows
// the last write in its DOS form.
TEST(NtfsTimes, GivenTimesReachTheRecordAndTheListingExactly) {
    setenv("TZ", "UTC", 1);
    kwtest::TempDir dir;
    const fs::path image = VolumeWith(dir, "v.img", {{"tool.bin", 20000}});
    const NtfsTimes toolBefore = NtfsToolTimes(image, "/tool.bin");
    ASSERT_NE(toolBefore.created, UINT64_MAX);
    const Put puts[] = {
        {"small.txt", 10, false, false, {kLast1979, kOdd, k1970}},
        {"big.bin", 300000, false, false, {k2107, kFraction, kHalf1980}},
        {"first.bin", 70000, false, true, {kFraction, kLast1979, k2107}},
        {"tool.bin", 0, true, false, {kOdd + 10000000, 0, 0}}, // 04:05:08, the rest kept
    };
    const uint64_t start = Now();
    {
        NtfsWriteVolume v(image);
        ASSERT_EQ(v.Status(), KW_OK);
        for (const Put& p : puts)
            ASSERT_EQ(Write(v.Fs(), p), KW_OK) << p.path;
    }
    const uint64_t end = Now() + kwtime::kTicksPerSecond;
    EXPECT_EQ(kwtest::NtfsToolProblems(image), "");
    const kwtest::KwfsResult listed = kwtest::KwfsLs("part:" + image.string());
    for (const Put& p : puts) {
        SCOPED_TRACE(p.path);
        NtfsTimes want;
        want.modified = p.times.modified;
        want.accessed = p.times.accessed != 0 ? p.times.accessed : toolBefore.accessed;
        want.created = p.times.created != 0 ? p.times.created : toolBefore.created;
        NtfsTimes got = NtfsToolTimes(image, std::string("/") + p.path);
        EXPECT_TRUE(got.changed >= start && got.changed <= end) << Text(got);
        want.changed = got.changed;
        EXPECT_EQ(got, want) << Text(got) << "\nwanted " << Text(want);
        if (!p.existing) {
            EXPECT_TRUE(NtfsCat(image, p.path) == Pattern(p.size, static_cast<uint32_t>(p.size)));
        }
    }
    EXPECT_TRUE(NtfsCat(image, "tool.bin") == Pattern(20000, 7));
    EXPECT_EQ(ListedTime(listed.out, "big.bin"), "2107-12-31 23:59:58");
    EXPECT_EQ(ListedTime(listed.out, "tool.bin"), "2001-02-03 04:05:08");
    EXPECT_EQ(ListedTime(listed.out, "first.bin"), "2001-02-03 04:05:06");
}

// A write into a file ntfs-3g made (in place, and a cut to a smaller size)
// gives it the time of writing as its last write and record change; its
// creation and access stay. Times are refused on a handle not open for
// writing (79) and on the volume's own files (505), with nothing written.
TEST(NtfsTimes, AWriteGivesTheFileTheTimeOfWriting) {
    setenv("TZ", "UTC", 1);
    kwtest::TempDir dir;
    const fs::path image = VolumeWith(dir, "v.img", {{"inplace.bin", 30000}, {"cut.bin", 30000}});
    std::map<std::string, NtfsTimes> before;
    for (const char* path : {"/inplace.bin", "/cut.bin"})
        before[path] = NtfsToolTimes(image, path);
    const std::string untouched = kwtest::ReadWhole(image);
    {
        NtfsWriteVolume v(image);
        ASSERT_EQ(v->CheckWritable(), KW_OK);
        struct Refused {
            const char* path;
            kwRet code;
        } refused[] = {{"$MFT", ERR_INVALID_PATH}, {"inplace.bin", kw::ntfs::ERR_READ_ONLY_MEDIA}};
        for (const Refused& r : refused) {
            NTFS_FILE_HANDLE* h = nullptr;
            ASSERT_EQ(v->OpenFile(kwtest::EnginePath(r.path).c_str(), &h, false), KW_OK);
            EXPECT_EQ(v->SetFileTimes(h, {k2107, k2107, k2107}), r.code) << r.path;
            EXPECT_EQ(v->CloseFile(h), KW_OK);
        }
    }
    ASSERT_TRUE(kwtest::ReadWhole(image) == untouched);
    const uint64_t start = Now();
    {
        NtfsWriteVolume v(image);
        NTFS_FILE_HANDLE* h = nullptr;
        ASSERT_EQ(v->OpenFile("\\inplace.bin", &h, true), KW_OK);
        h->position = 100;
        ASSERT_EQ(v->WriteFile(h, "written", 7), KW_OK);
        ASSERT_EQ(v->CloseFile(h), KW_OK);
        ASSERT_EQ(v->OpenFile("\\cut.bin", &h, true), KW_OK);
        ASSERT_EQ(v->SetFileSize(h, 5000), KW_OK);
        ASSERT_EQ(v->CloseFile(h), KW_OK);
    }
    const uint64_t end = Now() + kwtime::kTicksPerSecond;
    EXPECT_EQ(kwtest::NtfsToolProblems(image), "");
    for (const char* path : {"/inplace.bin", "/cut.bin"}) {
        SCOPED_TRACE(path);
        const NtfsTimes after = NtfsToolTimes(image, path);
        EXPECT_TRUE(after.modified >= start && after.modified <= end) << Text(after);
        EXPECT_TRUE(after.changed >= after.modified && after.changed <= end) << Text(after);
        EXPECT_EQ(after.created, before[path].created);
        EXPECT_EQ(after.accessed, before[path].accessed);
    }
    std::string expected = Pattern(30000, 7);
    expected.replace(100, 7, "written");
    EXPECT_TRUE(NtfsCat(image, "inplace.bin") == expected);
    EXPECT_TRUE(NtfsCat(image, "cut.bin") == Pattern(30000, 7).substr(0, 5000));
}

// A new file that takes clusters gets its times in the record writes it
// makes anyway: the put with times costs as many writes of the disk as the
// same put without.
TEST(NtfsTimes, TheTimesOfAFileInClustersCostNoWriteOfTheirOwn) {
    kwtest::TempDir dir;
    size_t writes[2] = {};
    for (int timed = 0; timed < 2; ++timed) {
        const fs::path image = kwtest::MakeNtfsVolume(dir, "v" + std::to_string(timed), 16, 4096);
        std::vector<kwtest::DiskEvent> log;
        {
            NtfsWriteVolume v(image, &log);
            ASSERT_EQ(v->CheckWritable(), KW_OK);
            log.clear();
            if (timed == 0) {
                NTFS_FILE_HANDLE* h = nullptr;
                ASSERT_EQ(v->CreateFileForWriting("\\big.bin", &h), KW_OK);
                const std::string bytes = Pattern(300000, 300000);
                for (size_t at = 0; at < bytes.size(); at += 65536)
                    ASSERT_EQ(v->WriteFile(h, bytes.data() + at,
                                           uint32_t(std::min<size_t>(65536, bytes.size() - at))),
                              KW_OK);
                ASSERT_EQ(v->CloseFile(h), KW_OK);
            } else {
                ASSERT_EQ(Write(v.Fs(), {"big.bin", 300000, false, false, {k2107, kOdd, k1970}}),
                          KW_OK);
            }
        }
        writes[timed] = size_t(std::count_if(log.begin(), log.end(),
                                             [](const kwtest::DiskEvent& e) { return !e.flush; }));
        EXPECT_EQ(kwtest::NtfsToolProblems(image), "");
    }
    EXPECT_EQ(writes[1], writes[0]);
}

// Times given to a file ntfs-3g made, with a write in place (the times
// then take a write of the record of their own) and with growth into new
// clusters (the times go with the growth's record write), cut after every
// write of the disk: each file has its old times or the new ones, and
// ntfsfix -n accepts every state.
TEST(NtfsTimes, TimesCutAtEveryWriteAreOldOrNew) {
    kwtest::TempDir dir;
    const fs::path image = VolumeWith(dir, "v.img", {{"inplace.bin", 30000}, {"grown.bin", 5000}});
    const Put puts[] = {{"inplace.bin", 100, true, false, {kFraction, kOdd, k1970}},
                        {"grown.bin", 90000, true, true, {k2107, kLast1979, kHalf1980}}};
    std::map<std::string, NtfsTimes> old;
    for (const Put& p : puts)
        old[p.path] = NtfsToolTimes(image, std::string("/") + p.path);
    const std::string base = kwtest::ReadWhole(image);
    std::vector<kwtest::DiskEvent> log;
    {
        NtfsWriteVolume v(image, &log);
        for (const Put& p : puts)
            ASSERT_EQ(Write(v.Fs(), p), KW_OK) << p.path;
    }
    const size_t step = size_t(kwtest::SizedForBuild(1, 3));
    const fs::path cut = dir / "cut.img";
    size_t changedStates = 0, offered = 0;
    kwtest::ForEveryCutState(base, log, [&](const std::string& state) {
        if (offered++ % step != 0)
            return;
        kwtest::WriteWhole(cut, state);
        ASSERT_EQ(kwtest::NtfsfixProblems(cut), "");
        for (const Put& p : puts) {
            const NtfsTimes now = NtfsToolTimes(cut, std::string("/") + p.path);
            const bool isNew = now.modified == p.times.modified &&
                               now.accessed == p.times.accessed && now.created == p.times.created;
            EXPECT_TRUE(now == old[p.path] || isNew) << p.path << ": " << Text(now);
            changedStates += isNew ? 1 : 0;
        }
    });
    EXPECT_GT(changedStates, 0u);
    const NtfsTimes last = NtfsToolTimes(image, "/inplace.bin");
    EXPECT_EQ(last.modified, kFraction);
}

} // namespace

namespace {

// A damaged record whose $STANDARD_INFORMATION is gone (its type changed
// on the disk): a write into the file still works and keeps no time, times
// given are refused at the close (1517), and the volume stays as ntfsfix
// found it.
TEST(NtfsTimes, ARecordWithoutItsTimesTakesWritesButRefusesTimes) {
    kwtest::TempDir dir;
    const fs::path image = VolumeWith(dir, "v.img", {{"plain.bin", 3000}, {"timed.bin", 3000}});
    const std::string bytes = kwtest::ReadWhole(image);
    const uint64_t mft =
        kwbytes::LoadLe64(reinterpret_cast<const uint8_t*>(bytes.data()) + 0x30) * 4096;
    for (const char* name : {"plain.bin", "timed.bin"}) {
        const long record = kwtest::FlsRecordOf(image, name);
        ASSERT_GT(record, 15);
        const uint64_t at = mft + uint64_t(record) * 1024;
        const uint16_t first =
            kwbytes::LoadLe16(reinterpret_cast<const uint8_t*>(bytes.data()) + at + 0x14);
        ASSERT_EQ(uint8_t(bytes[at + first]), 0x10); // $STANDARD_INFORMATION leads
        kwtest::WriteAt(image, at + first, {0x0E});
    }
    {
        NtfsWriteVolume v(image);
        ASSERT_EQ(v.Status(), KW_OK);
        NTFS_FILE_HANDLE* h = nullptr;
        ASSERT_EQ(v->OpenFile("\\plain.bin", &h, true), KW_OK);
        EXPECT_EQ(v->WriteFile(h, "written", 7), KW_OK);
        EXPECT_EQ(v->CloseFile(h), KW_OK);
        EXPECT_EQ(Write(v.Fs(), {"timed.bin", 100, true, false, {k2107, 0, 0}}),
                  kw::ntfs::ERR_ATTRIBUTE_MISSING);
    }
    // ntfs-3g opens no record without $STANDARD_INFORMATION; icat reads it.
    std::string expected = Pattern(3000, 7);
    const std::string icat = "icat '" + image.string() + "' ";
    std::string timed = expected;
    timed.replace(0, 100, Pattern(100, 100)); // written before the times
    EXPECT_TRUE(kwtest::Capture(icat + std::to_string(kwtest::FlsRecordOf(image, "timed.bin"))) ==
                timed);
    expected.replace(0, 7, "written");
    EXPECT_TRUE(kwtest::Capture(icat + std::to_string(kwtest::FlsRecordOf(image, "plain.bin"))) ==
                expected);
    EXPECT_EQ(kwtest::NtfsfixProblems(image), "");
}

} // namespace
