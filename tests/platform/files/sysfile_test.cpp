/*
 * Tests of the file layer's helpers against a temporary folder: conversions between calendar
 * parts, Unix seconds and 100-nanosecond file times; reads, writes and resizes at a position;
 * whole-text reads and folder listings; setting times; and syncing a folder. The whole-text read
 * and the listing take their read and readdir functions as arguments, so the scripted structs feed
 * them chunks, entries and failures without a real descriptor. File-size limits are lowered with
 * setrlimit, with SIGXFSZ ignored, to stand in for a full disk; both are restored before any
 * check.
 */
#include "include/filetime.h"
#include "platform/files/sysfile.h"
#include "tests/platform/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kw::sys {
namespace {

TEST(FileTime, KnownMomentsAndRoundTrips) {
    EXPECT_EQ(sysMakeFileTime({1980, 1, 1, 0, 0, 0, 0}), vfs::FILETIME_1980);
    // A file time counts 100 ns steps from 1601-01-01, so that date is 0, the same value that
    // invalid parts answer below.
    EXPECT_EQ(sysMakeFileTime({1601, 1, 1, 0, 0, 0, 0}), 0u);
    // 11644473600 seconds from 1601 to 1970, times 10^7 steps per second.
    EXPECT_EQ(sysToFileTime(0, 0), 116444736000000000ULL); // 1970-01-01
    EXPECT_EQ(sysMakeFileTime({1970, 1, 1, 0, 0, 0, 0}), sysToFileTime(0, 0));
    // Leap day, a single millisecond past the epoch and the far end of the year range must all
    // come back unchanged.
    const FILETIME_PARTS samples[] = {{2000, 2, 29, 23, 59, 59, 999},
                                      {2024, 12, 31, 12, 0, 1, 5},
                                      {1601, 1, 1, 0, 0, 0, 1},
                                      {30827, 12, 31, 23, 59, 59, 999}};
    for (const FILETIME_PARTS& p : samples) {
        FILETIME_PARTS back;
        ASSERT_TRUE(sysFileTimeToParts(sysMakeFileTime(p), &back)) << p.year;
        EXPECT_EQ(std::tie(back.year, back.month, back.day, back.hour, back.minute, back.second,
                           back.milliseconds),
                  std::tie(p.year, p.month, p.day, p.hour, p.minute, p.second, p.milliseconds));
    }
    // 1900 is no leap year (divisible by 100, not by 400), then month 13, a year before 1601 and
    // hour 24; each answers 0.
    for (const FILETIME_PARTS& bad :
         {FILETIME_PARTS{1900, 2, 29, 0, 0, 0, 0}, FILETIME_PARTS{2001, 13, 1, 0, 0, 0, 0},
          FILETIME_PARTS{1600, 12, 31, 0, 0, 0, 0}, FILETIME_PARTS{2001, 1, 1, 24, 0, 0, 0}})
        EXPECT_EQ(sysMakeFileTime(bad), 0u) << bad.year;
    FILETIME_PARTS none;
    // The largest file time has no calendar parts: the call fails and leaves year 0.
    EXPECT_FALSE(sysFileTimeToParts(UINT64_MAX, &none));
    EXPECT_EQ(none.year, 0);
    int64_t sec;
    long ns;
    // Times before 1970 keep a negative second, and 300 ns is a whole number of 100 ns steps, so
    // it survives exactly.
    sysFromFileTime(sysToFileTime(-5, 300), &sec, &ns);
    EXPECT_EQ(sec, -5);
    EXPECT_EQ(ns, 300);
    // Seconds beyond the range saturate to the top and bottom file times instead of wrapping.
    EXPECT_EQ(sysToFileTime(INT64_MAX, 0), UINT64_MAX);
    EXPECT_EQ(sysToFileTime(INT64_MIN, 0), 0u);
}

} // namespace
} // namespace kw::sys

namespace kw::sys {
namespace {

// A reader that hands out its chunks, then fails with failErrno (0: end).
struct ScriptedReader {
    // Shared static state, reset by Set before each scenario, since Read must be a plain function
    // pointer.
    static inline std::vector<std::string> chunks;
    static inline size_t next = 0;
    static inline int failErrno = 0;
    static ssize_t Read(int, void* buffer, size_t count) {
        if (next < chunks.size()) {
            const std::string& c = chunks[next++];
            // A chunk longer than the asked count is cut; the rest is never handed out.
            size_t n = std::min(count, c.size());
            std::memcpy(buffer, c.data(), n);
            return static_cast<ssize_t>(n);
        }
        // errno is set even at the end, so a 0 return with errno 0 means end and -1 means failure.
        errno = failErrno;
        return failErrno != 0 ? -1 : 0;
    }
    static void Set(std::vector<std::string> c, int fail) {
        chunks = std::move(c);
        next = 0;
        failErrno = fail;
    }
};

// A read at a position leaves the file position where it was, reads short
// at the end of the file and fails on a position no file can have.
TEST(ReadAt, LeavesThePositionAloneAndStopsAtTheEnd) {
    kw::test::TempDir dir;
    dir.Write("f", "0123456789");
    const int fd = sysOpenFileReadOnly(dir / "f");
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sysSetPosition(fd, 2));
    char got[8] = {};
    size_t done = 0;
    EXPECT_TRUE(sysReadAt(fd, 6, got, 8, &done));
    // Of the ten bytes only 6..9 exist past offset 6.
    EXPECT_EQ(std::string(got, done), "6789");
    // Past the end is success with nothing read, not an error.
    EXPECT_TRUE(sysReadAt(fd, 20, got, 8, &done));
    EXPECT_EQ(done, 0u);
    // An offset no file position can hold fails before reading.
    EXPECT_FALSE(sysReadAt(fd, UINT64_MAX - 1, got, 8, &done));
    EXPECT_EQ(done, 0u);
    // Reading from the current position still gives bytes 2..4, proving the positional reads did
    // not move it.
    EXPECT_TRUE(sysRead(fd, got, 3, &done));
    EXPECT_EQ(std::string(got, done), "234");
    sysCloseFile(fd);
    EXPECT_FALSE(sysReadAt(fd, 0, got, 8, &done));
}

// A write at a position leaves the file position where it was, and a file
// that may grow no further (as on a full disk) writes short with success.
TEST(WriteAt, LeavesThePositionAloneAndAFullFileWritesShort) {
    kw::test::TempDir dir;
    dir.Write("f", "0123456789");
    const int fd = sysOpenFile(dir / "f");
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sysSetPosition(fd, 2));
    size_t done = 0;
    // The file becomes "012345abcdef", 12 bytes, while the position stays at 2.
    EXPECT_TRUE(sysWriteAt(fd, 6, "abcdef", 6, &done));
    EXPECT_EQ(done, 6u);
    char got[16] = {};
    EXPECT_TRUE(sysRead(fd, got, 16, &done));
    EXPECT_EQ(std::string(got, done), "2345abcdef");
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // A 16-byte size limit leaves room for only 4 bytes from offset 12.
    const struct rlimit small = {16, old.rlim_max};
    // Without ignoring SIGXFSZ the process would be killed instead of the write getting EFBIG.
    const auto oldSignal = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool wrote = sysWriteAt(fd, 12, "0123456789", 10, &done);
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldSignal);
    EXPECT_TRUE(wrote);
    EXPECT_EQ(done, 4u);
    EXPECT_FALSE(sysWriteAt(fd, UINT64_MAX - 1, "x", 1, &done));
    EXPECT_EQ(done, 0u);
    sysCloseFile(fd);
}

// Setting a size with its room reserved grows the file with zeros and takes
// the disk blocks for all of it, cuts a longer file, and fails where the file
// may not grow that far (as on a full disk).
TEST(SetSizeReserved, GrowsWithZerosTakesTheRoomAndFailsWithoutIt) {
    kw::test::TempDir dir;
    dir.Write("f", "0123456789");
    const int fd = sysOpenFile(dir / "f");
    ASSERT_GE(fd, 0);
    // Grows the 10-byte file to 1 MiB; the tail must read as zeros.
    EXPECT_TRUE(sysSetSizeReserved(fd, 1u << 20));
    std::vector<char> got(1u << 20, 'x');
    size_t done = 0;
    // Asking one byte more than the size shows the read stops exactly at the end.
    EXPECT_TRUE(sysReadAt(fd, 0, got.data(), got.size() + 1, &done));
    EXPECT_EQ(done, got.size());
    EXPECT_EQ(std::string(got.data(), 10), "0123456789");
    EXPECT_TRUE(std::all_of(got.begin() + 10, got.end(), [](char c) { return c == 0; }));
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    const int probe = sysCreateFile(dir / "probe");
    // Only where a probe file can be fallocated is the reservation checked; st_blocks counts
    // 512-byte units.
    if (fallocate(probe, 0, 0, 4096) == 0) { // this file system reserves room
        EXPECT_GE(uint64_t(st.st_blocks) * 512, 1u << 20);
    }
    sysCloseFile(probe);
    EXPECT_TRUE(sysSetSizeReserved(fd, 16));
    uint64_t size = 0;
    EXPECT_TRUE(sysGetSize(fd, &size));
    EXPECT_EQ(size, 16u);
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    const struct rlimit small = {4096, old.rlim_max};
    const auto oldSignal = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // errno is saved right after the call, before setrlimit and signal may change it.
    errno = 0;
    const bool grew = sysSetSizeReserved(fd, 1u << 20);
    const int error = errno;
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldSignal);
    EXPECT_FALSE(grew);
    EXPECT_EQ(error, EFBIG);
    sysCloseFile(fd);
}

// On any failure, an I/O error or text past the limit, the output is emptied rather than left
// holding old or partial text.
TEST(ReadAll, AFailedReadIsNeverAShortWholeText) {
    std::string text = "old";
    ScriptedReader::Set({"mount 1\n", "mount 2\n"}, 0);
    EXPECT_TRUE(sysReadAll(-1, &text, 100, ScriptedReader::Read));
    EXPECT_EQ(text, "mount 1\nmount 2\n");
    ScriptedReader::Set({"mount 1\n"}, EIO); // the second read fails
    EXPECT_FALSE(sysReadAll(-1, &text, 100, ScriptedReader::Read));
    EXPECT_EQ(text, "");
    ScriptedReader::Set({"0123456789"}, 0); // more than the limit
    EXPECT_FALSE(sysReadAll(-1, &text, 9, ScriptedReader::Read));
    EXPECT_EQ(text, "");
    std::string missing;
    EXPECT_FALSE(sysReadFile("/nonexistent/kw/file", &missing, 100));
}

// Stands in for readdir: hands out entriesLeft entries, then null with failErrno, where 0 means
// the listing ended.
struct ScriptedFolder {
    static inline int entriesLeft = 0;
    static inline int failErrno = 0;
    static inline struct dirent entry {};
    static struct dirent* Next(DIR*) {
        if (entriesLeft > 0) {
            --entriesLeft;
            std::strcpy(entry.d_name, "file");
            return &entry;
        }
        errno = failErrno;
        return nullptr;
    }
};

TEST(ForEachEntry, AFailedReaddirIsNotTheEndOfTheListing) {
    int seen = 0;
    ScriptedFolder::entriesLeft = 2;
    ScriptedFolder::failErrno = 0;
    EXPECT_TRUE(sysForEachEntry(
        nullptr, [&](const struct dirent&) { ++seen; }, ScriptedFolder::Next));
    EXPECT_EQ(seen, 2);
    ScriptedFolder::entriesLeft = 1;
    ScriptedFolder::failErrno = EIO;
    // The one entry before the failure is still visited, so seen goes from 2 to 3, yet the call
    // fails.
    EXPECT_FALSE(sysForEachEntry(
        nullptr, [&](const struct dirent&) { ++seen; }, ScriptedFolder::Next));
    EXPECT_EQ(seen, 3);
}

} // namespace
} // namespace kw::sys

// The last write and access of an open file to the 100 ns of a file time,
// each left alone when given as 0; the whole range a restore brings in
// (1970, 1979, fractions, 2107).
TEST(SetTimes, BothTimesTo100NanosecondsAndZeroLeavesOneAlone) {
    kw::test::TempDir dir;
    dir.Write("f", "x");
    const int fd = kw::sys::sysOpenFile(dir / "f");
    ASSERT_GE(fd, 0);
    auto times = [fd] {
        struct stat st {};
        ::fstat(fd, &st);
        return std::vector<int64_t>{st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_atim.tv_sec,
                                    st.st_atim.tv_nsec};
    };
    struct Case {
        int64_t modified, modifiedNs, accessed, accessedNs;
    } cases[] = {{0, 0, 0, 0},
                 {315532799, 0, 981173106, 123456700},
                 {4354819198, 0, 4354819198, 100},
                 {981173107, 999999900, 1, 0}};
    for (const Case& c : cases) {
        ASSERT_TRUE(kw::sys::sysSetTimes(fd, kwtime::FromUnix(c.modified, c.modifiedNs),
                                         kwtime::FromUnix(c.accessed, c.accessedNs)));
        EXPECT_EQ(times(),
                  (std::vector<int64_t>{c.modified, c.modifiedNs, c.accessed, c.accessedNs}));
    }
    // A modified time of 0 keeps the last case's 981173107.999999900.
    ASSERT_TRUE(kw::sys::sysSetTimes(fd, 0, kwtime::FromUnix(5, 500)));
    EXPECT_EQ(times(), (std::vector<int64_t>{981173107, 999999900, 5, 500}));
    ASSERT_TRUE(kw::sys::sysSetTimes(fd, kwtime::FromUnix(6, 600), 0));
    EXPECT_EQ(times(), (std::vector<int64_t>{6, 600, 5, 500}));
    kw::sys::sysCloseFile(fd);
}

TEST(SyncFolder, SyncsAFolderAndFailsOnAMissingOne) {
    kw::test::TempDir dir;
    EXPECT_TRUE(kw::sys::sysSyncFolder(dir.path()));
    EXPECT_FALSE(kw::sys::sysSyncFolder(dir / "missing"));
}

TEST(TestTempDir, AFolderThatCannotBeMadeIsAnErrorNotAnEmptyPath) {
    const char* old = std::getenv("TMPDIR");
    std::string saved = old ? old : "";
    // /proc refuses new folders, so TempDir must throw rather than hand out an empty path; TMPDIR
    // is restored either way.
    setenv("TMPDIR", "/proc", 1); // a folder no one can make folders in, root included
    EXPECT_THROW(kw::test::TempDir inner, std::runtime_error);
    if (old)
        setenv("TMPDIR", saved.c_str(), 1);
    else
        unsetenv("TMPDIR");
}
