/*
 * Wraps POSIX file, folder and time calls for the VFS layer. Each call takes a host path or a
 * descriptor, returns a success flag, and writes any results through out-pointers that may be
 * null. Reads and writes go through ReadFully and WriteFully, which repeat calls cut short by
 * signals and treat end of file and a full disk as success with a smaller count. The durability
 * calls also repeat on EINTR, and sysSyncFileSystem adds to a process-wide counter. FILETIME
 * values count 100 ns ticks from 1601-01-01, and sysMakeFileTime and sysFileTimeToParts convert
 * them to calendar parts using the leap rules of IsLeap.
 */
#include "platform/files/sysfile.h"

#include "include/filetime.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

namespace kw::sys {
namespace {

// FILETIME of 1970-01-01 00:00:00.

// Opens an existing regular file. O_NONBLOCK keeps a FIFO from blocking the
// open; it is cleared again once the file is known to be regular.
int OpenRegular(const std::string& host, int access) {
    // O_CLOEXEC keeps the descriptor out of child processes, and O_NOCTTY stops a terminal from
    // becoming the controlling one.
    int fd = ::open(host.c_str(), access | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct stat st;
    // A folder, device or socket is closed and reported as EINVAL; errno is set after close so
    // that close cannot overwrite it.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    int fl = ::fcntl(fd, F_GETFL);
    // Clearing O_NONBLOCK gives the caller blocking reads and writes; a failure here also closes
    // the descriptor.
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A folder gets ATTR_DIRECTORY and anything else ATTR_ARCHIVE; read-only needs all of the owner,
// group and other write bits clear, so 0444 is read-only but 0644 is not.
uint32_t AttributesOf(const struct stat& st, const char* name) {
    uint32_t a = 0;
    if (S_ISDIR(st.st_mode))
        a |= vfs::ATTR_DIRECTORY;
    else
        a |= vfs::ATTR_ARCHIVE;
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
        a |= vfs::ATTR_READONLY;
    // A null name never gets the hidden bit.
    if (name && name[0] == '.')
        a |= vfs::ATTR_HIDDEN;
    return a;
}

// Returns a pointer into host's buffer, valid only while host is unchanged; "/a/b" gives "b", and
// an empty path or one made only of slashes gives "/".
const char* BaseName(const std::string& host) {
    size_t end = host.find_last_not_of('/');
    if (end == std::string::npos)
        return "/";
    // The search starts at the last non-slash character, so trailing slashes are passed over.
    size_t slash = host.rfind('/', end);
    return host.c_str() + (slash == std::string::npos ? 0 : slash + 1);
}

void FillEntry(const struct stat& st, const char* name, vfs::VFS_ENTRY* e) {
    e->attributes = AttributesOf(st, name);
    e->time = sysToFileTime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    // Folders report size 0 whatever st_size holds.
    e->size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
}

} // namespace

int sysOpenFile(const std::string& host) {
    return OpenRegular(host, O_RDWR);
}

int sysOpenFileReadOnly(const std::string& host) {
    return OpenRegular(host, O_RDONLY);
}

int sysCreateFile(const std::string& host) {
    // O_EXCL makes the call fail with EEXIST when the name exists, even as a dangling link; the
    // umask narrows 0666.
    return ::open(host.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
}

bool sysCloseFile(int fd) {
    // A negative fd returns false without calling close.
    return fd >= 0 && ::close(fd) == 0;
}

bool sysGetPosition(int fd, uint64_t* position) {
    off_t p = ::lseek(fd, 0, SEEK_CUR);
    if (p < 0)
        return false;
    if (position)
        *position = static_cast<uint64_t>(p);
    return true;
}

bool sysSetPosition(int fd, uint64_t position) {
    // A value above INT64_MAX would turn negative as off_t, so it is refused before the cast.
    if (position > static_cast<uint64_t>(INT64_MAX))
        return false;
    return ::lseek(fd, static_cast<off_t>(position), SEEK_SET) >= 0;
}

bool sysGetSize(int fd, uint64_t* size) {
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return false;
    if (size)
        *size = static_cast<uint64_t>(st.st_size);
    return true;
}

bool sysSetSize(int fd, uint64_t size) {
    if (size > static_cast<uint64_t>(INT64_MAX))
        return false;
    // ftruncate fills a grown file with zeros and does not move the file position.
    return ::ftruncate(fd, static_cast<off_t>(size)) == 0;
}

namespace {

// Reads until `count` bytes came, the end of the file or a failure (a read
// cut short by a signal is taken again); `step(got)` reads the bytes from
// `got` on. *done (when given) counts the bytes read.
template <class Step> bool ReadFully(size_t count, size_t* done, Step step) {
    // A step that returns 0 means end of file and stops with ok true. A negative result other than
    // EINTR stops with ok false. In both cases *done keeps the bytes already read.
    size_t got = 0;
    bool ok = true;
    while (got < count) {
        ssize_t n = step(got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    if (done)
        *done = got;
    return ok;
}

} // namespace

bool sysRead(int fd, void* buffer, size_t count, size_t* done) {
    return ReadFully(count, done, [&](size_t got) {
        return ::read(fd, static_cast<char*>(buffer) + got, count - got);
    });
}

bool sysReadAt(int fd, uint64_t position, void* buffer, size_t count, size_t* done) {
    // Refused before the cast, with *done set to 0, because position + got must fit in off_t.
    if (position > static_cast<uint64_t>(INT64_MAX)) {
        if (done)
            *done = 0;
        return false;
    }
    return ReadFully(count, done, [&](size_t got) {
        // pread takes its offset on each call, so position + got moves forward on every retry
        // without touching the shared file position.
        return ::pread(fd, static_cast<char*>(buffer) + got, count - got,
                       static_cast<off_t>(position + got));
    });
}

// Reads in 8192-byte chunks. A file of exactly limit bytes passes. With limit 10000, a first chunk
// of 8192 passes, and a second full chunk makes 16384 > 10000, which clears text and returns
// false.
bool sysReadAll(int fd, std::string* text, size_t limit, ReadFn readFn) {
    text->clear();
    char buf[8192];
    for (;;) {
        ssize_t n = readFn(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        // Only a read of zero bytes ends the loop with success.
        if (n == 0)
            return true;
        if (n < 0 || text->size() + static_cast<size_t>(n) > limit) {
            text->clear();
            return false;
        }
        text->append(buf, static_cast<size_t>(n));
    }
}

bool sysReadFile(const std::string& host, std::string* text, size_t limit) {
    text->clear();
    // Unlike sysOpenFileReadOnly, this neither checks for a regular file nor passes O_NONBLOCK.
    int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = sysReadAll(fd, text, limit);
    ::close(fd);
    return ok;
}

namespace {

// Writes until `count` bytes are put (a write cut short by a signal is made
// again); `step(put)` writes the bytes from `put` on. A full disk or
// file-size limit is reported as a short write: success with *done short.
template <class Step> bool WriteFully(size_t count, size_t* done, Step step) {
    // When ENOSPC, EFBIG or EDQUOT stops the loop, ok stays true with *done short: 4096 asked,
    // 1024 put, then ENOSPC gives true and 1024. Any other error gives false.
    size_t put = 0;
    bool ok = true;
    while (put < count) {
        ssize_t n = step(put);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ok = (errno == ENOSPC || errno == EFBIG || errno == EDQUOT);
            break;
        }
        // A write of 0 bytes makes no progress, so it ends the loop with success and a short
        // *done.
        if (n == 0)
            break;
        put += static_cast<size_t>(n);
    }
    if (done)
        *done = put;
    return ok;
}

} // namespace

bool sysWrite(int fd, const void* buffer, size_t count, size_t* done) {
    return WriteFully(count, done, [&](size_t put) {
        return ::write(fd, static_cast<const char*>(buffer) + put, count - put);
    });
}

bool sysWriteAt(int fd, uint64_t position, const void* buffer, size_t count, size_t* done) {
    if (position > static_cast<uint64_t>(INT64_MAX)) {
        if (done)
            *done = 0;
        return false;
    }
    return WriteFully(count, done, [&](size_t put) {
        return ::pwrite(fd, static_cast<const char*>(buffer) + put, count - put,
                        static_cast<off_t>(position + put));
    });
}

bool sysSetSizeReserved(int fd, uint64_t size) {
    if (size > static_cast<uint64_t>(INT64_MAX))
        return false;
    int r;
    do {
        // Mode 0 reserves blocks from offset 0 to size and raises the file size when size is
        // larger; it never shrinks the file.
        r = ::fallocate(fd, 0, 0, static_cast<off_t>(size));
    } while (r != 0 && errno == EINTR);
    // Only lack of room is reported as failure, with errno kept for the caller. Other fallocate
    // errors fall through to a plain resize.
    if (r != 0 && (errno == ENOSPC || errno == EDQUOT || errno == EFBIG))
        return false;
    return sysSetSize(fd, size); // cuts a longer file; sets it where nothing was reserved
}

// 0 is both the failure value and a valid time.
uint64_t sysGetTime(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return 0;
    return sysToFileTime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

bool sysSetTime(int fd, uint64_t filetime) {
    return sysSetTimes(fd, filetime, 0);
}

bool sysSetTimes(int fd, uint64_t modified, uint64_t accessed) {
    struct timespec ts[2]; // access, then last write
    // futimens takes the access time first, then the modification time. A time of 0 becomes
    // UTIME_OMIT so that stamp is untouched, which is how sysSetTime changes only the write time.
    const uint64_t times[2] = {accessed, modified};
    for (int i = 0; i < 2; ++i) {
        int64_t sec = 0;
        long nsec = UTIME_OMIT;
        if (times[i] != 0)
            sysFromFileTime(times[i], &sec, &nsec);
        ts[i].tv_sec = static_cast<time_t>(sec);
        ts[i].tv_nsec = nsec;
    }
    return ::futimens(fd, ts) == 0;
}

bool sysFlush(int fd) {
    int r;
    do {
        // fdatasync skips metadata not needed to read the data back, such as the modification
        // time; the call is repeated while a signal interrupts it.
        r = ::fdatasync(fd);
    } while (r != 0 && errno == EINTR);
    return r == 0;
}

bool sysSync(int fd) {
    int r;
    do {
        r = ::fsync(fd);
    } while (r != 0 && errno == EINTR);
    return r == 0;
}

// Errors from sync_file_range are ignored. A length of 0 reaches from offset to the end of the
// file.
void sysStartWriteback(int fd, uint64_t offset, uint64_t length) {
    ::sync_file_range(fd, off64_t(offset), off64_t(length), SYNC_FILE_RANGE_WRITE);
}

bool sysSyncFolder(const std::string& host) {
    // The folder must be opened itself, read-only with O_DIRECTORY, to fsync its entries.
    const int fd = ::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    int r;
    do {
        r = ::fsync(fd);
    } while (r != 0 && errno == EINTR);
    ::close(fd);
    return r == 0;
}

namespace {
// Atomic, so calls from several threads are counted without a lock.
std::atomic<uint64_t> gFileSystemSyncs{0};
} // namespace

uint64_t sysFileSystemSyncs() {
    return gFileSystemSyncs.load();
}

bool sysSyncFileSystem(const std::string& host) {
    // Counted before the open, so an attempt that cannot open the folder still counts.
    ++gFileSystemSyncs;
    const int fd = ::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    int r;
    do {
        r = ::syncfs(fd);
    } while (r != 0 && errno == EINTR);
    // The errno of syncfs is saved across close so the caller sees why the sync failed.
    const int error = errno;
    ::close(fd);
    errno = error;
    return r == 0;
}

bool sysTryLock(int fd) {
    int r;
    do {
        // LOCK_NB makes a lock held elsewhere fail at once with EWOULDBLOCK instead of waiting.
        r = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    return r == 0;
}

bool sysGetAttributes(const std::string& host, uint32_t* attributes) {
    struct stat st;
    // stat follows links, so a link reports what it points to; the hidden bit comes from the last
    // part of the path.
    if (::stat(host.c_str(), &st) != 0)
        return false;
    if (attributes)
        *attributes = AttributesOf(st, BaseName(host));
    return true;
}

bool sysSetAttributes(const std::string& host, uint32_t attributes) {
    struct stat st;
    if (::stat(host.c_str(), &st) != 0)
        return false;
    // Keeps the permission, setuid, setgid and sticky bits and drops the file type bits before
    // chmod.
    mode_t mode = st.st_mode & 07777;
    // Setting read-only clears every write bit. Clearing it adds only owner write, and only when
    // no write bit was set, so 0464 is left as it is while 0444 becomes 0644.
    if (attributes & vfs::ATTR_READONLY)
        mode &= ~(S_IWUSR | S_IWGRP | S_IWOTH);
    else if ((mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
        mode |= S_IWUSR;
    // chmod is skipped when the mode is unchanged, so the call succeeds even where chmod would be
    // refused.
    return mode == (st.st_mode & 07777) || ::chmod(host.c_str(), mode) == 0;
}

bool sysGetFileInfo(const std::string& host, vfs::VFS_ENTRY* info) {
    struct stat st;
    if (::stat(host.c_str(), &st) != 0)
        return false;
    if (info) {
        // The name is stored first so that FillEntry reads the hidden bit from info's own copy.
        info->name = BaseName(host);
        FillEntry(st, info->name.c_str(), info);
    }
    return true;
}

bool sysMoveFile(const std::string& from, const std::string& to) {
    // With RENAME_NOREPLACE the kernel checks for an existing target and renames in one step,
    // failing with EEXIST when to exists.
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

bool sysReplaceFile(const std::string& from, const std::string& to) {
    return ::rename(from.c_str(), to.c_str()) == 0;
}

bool sysDeleteFile(const std::string& host) {
    return ::unlink(host.c_str()) == 0;
}

bool sysCreateDirectory(const std::string& host) {
    return ::mkdir(host.c_str(), 0777) == 0;
}

bool sysRemoveDirectory(const std::string& host) {
    return ::rmdir(host.c_str()) == 0;
}

bool sysDiskSpace(const std::string& host, uint64_t* total, uint64_t* free) {
    struct statvfs sv;
    if (::statvfs(host.c_str(), &sv) != 0)
        return false;
    // f_frsize is the unit of the block counts; f_bsize is used when it is 0. f_bavail counts
    // blocks free to unprivileged users, so free can be lower than the raw free count.
    uint64_t unit = sv.f_frsize ? sv.f_frsize : sv.f_bsize;
    if (total)
        *total = static_cast<uint64_t>(sv.f_blocks) * unit;
    if (free)
        *free = static_cast<uint64_t>(sv.f_bavail) * unit;
    return true;
}

bool sysForEachEntry(DIR* dir, const std::function<void(const struct dirent&)>& fn,
                     ReadDirFn next) {
    for (;;) {
        // readdir returns null both at the end and on failure, and only errno tells them apart;
        // clearing it before each call also discards any errno that fn set.
        errno = 0;
        struct dirent* de = next(dir);
        if (de == nullptr)
            return errno == 0;
        fn(*de);
    }
}

bool sysListDirectory(const std::string& host, std::vector<vfs::VFS_ENTRY>* entries) {
    // Opened as a descriptor so fstatat can look up entries relative to it. Once fdopendir
    // succeeds, it owns dfd and closedir closes both.
    int dfd = ::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0)
        return false;
    DIR* dir = ::fdopendir(dfd);
    if (!dir) {
        ::close(dfd);
        return false;
    }
    // Closed however the listing ends (an entry that finds no memory throws).
    struct Closer {
        DIR* dir;
        ~Closer() { ::closedir(dir); }
    } closer{dir};
    std::vector<vfs::VFS_ENTRY> list;
    bool complete = sysForEachEntry(dir, [&](const struct dirent& de) {
        std::string_view name = de.d_name;
        if (name == "." || name == ".." || name.find('\\') != std::string_view::npos)
            return;
        struct stat lst, st;
        // lstat comes first so a link is seen as a link; an entry removed between readdir and this
        // call is skipped.
        if (::fstatat(dfd, de.d_name, &lst, AT_SYMLINK_NOFOLLOW) != 0)
            return; // vanished meanwhile
        vfs::VFS_ENTRY e;
        e.name = de.d_name;
        bool link = S_ISLNK(lst.st_mode);
        // A link is described by its target. A dangling link, whose target stat fails, falls back
        // to the link's own stat but still gets ATTR_REPARSE_POINT.
        FillEntry(link && ::fstatat(dfd, de.d_name, &st, 0) == 0 ? st : lst, de.d_name, &e);
        if (link)
            e.attributes |= vfs::ATTR_REPARSE_POINT;
        list.push_back(std::move(e));
    });
    // A partial listing is discarded and *entries is left unchanged.
    if (!complete)
        return false;
    std::sort(list.begin(), list.end(),
              [](const vfs::VFS_ENTRY& a, const vfs::VFS_ENTRY& b) { return a.name < b.name; });
    if (entries)
        *entries = std::move(list);
    return true;
}

uint64_t sysToFileTime(int64_t seconds, long nanoseconds) {
    return kwtime::FromUnix(seconds, nanoseconds);
}

void sysFromFileTime(uint64_t filetime, int64_t* seconds, long* nanoseconds) {
    kwtime::ToUnix(filetime, seconds, nanoseconds);
}

uint64_t sysNow() {
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return sysToFileTime(ts.tv_sec, ts.tv_nsec);
}

namespace {

bool IsLeap(int y) {
    // 1900 is not a leap year; 2000 is.
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int DaysIn(int y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : days[m - 1];
}

// Days from 1601-01-01 to the first of the given month.
int64_t DaysBefore(int y, int m) {
    int64_t yy = y - 1601;
    // Counts the leap days in the whole years since 1601. For 1701, yy = 100 gives 36500 + 25 − 1
    // + 0 = 36524 days, because 1700 is not a leap year.
    int64_t d = yy * 365 + yy / 4 - yy / 100 + yy / 400;
    for (int i = 1; i < m; ++i)
        d += DaysIn(y, i);
    return d;
}

} // namespace

uint64_t sysMakeFileTime(const FILETIME_PARTS& p) {
    // Each part is checked against its range, and the day against its month, so 29 February passes
    // only in a leap year.
    if (p.year < 1601 || p.year > 30827 || p.month < 1 || p.month > 12 || p.day < 1 ||
        p.day > DaysIn(p.year, p.month) || p.hour < 0 || p.hour > 23 || p.minute < 0 ||
        p.minute > 59 || p.second < 0 || p.second > 59 || p.milliseconds < 0 ||
        p.milliseconds > 999)
        return 0;
    int64_t days = DaysBefore(p.year, p.month) + p.day - 1;
    // Milliseconds since 1601 times 10000 gives 100 ns ticks: 1602-01-01 00:00 is 365 days,
    // 31,536,000,000 ms, 315,360,000,000,000 ticks.
    int64_t ms = ((days * 24 + p.hour) * 60 + p.minute) * 60000 + p.second * 1000 + p.milliseconds;
    return static_cast<uint64_t>(ms) * 10000;
}

bool sysFileTimeToParts(uint64_t filetime, FILETIME_PARTS* parts) {
    FILETIME_PARTS p;
    // Ticks below one millisecond are dropped.
    uint64_t ms = filetime / 10000;
    int64_t days = static_cast<int64_t>(ms / 86400000);
    uint64_t inDay = ms % 86400000;
    int y = 1601;
    // Whole 400-year cycles first, then years.
    y += static_cast<int>(days / 146097) * 400;
    // Every 400-year cycle has 146097 days, so whole cycles are skipped at once and the year loop
    // runs at most 399 times.
    days %= 146097;
    while (days >= (IsLeap(y) ? 366 : 365)) {
        days -= IsLeap(y) ? 366 : 365;
        ++y;
    }
    // Any year past 30827 sets every part to 0 and fails.
    if (y > 30827) {
        if (parts)
            *parts = FILETIME_PARTS{};
        return false;
    }
    int m = 1;
    // days is below the year's length here, so m never passes 12.
    while (days >= DaysIn(y, m))
        days -= DaysIn(y, m++);
    p.year = y;
    p.month = m;
    p.day = static_cast<int>(days) + 1;
    p.hour = static_cast<int>(inDay / 3600000);
    p.minute = static_cast<int>(inDay / 60000 % 60);
    p.second = static_cast<int>(inDay / 1000 % 60);
    p.milliseconds = static_cast<int>(inDay % 1000);
    if (parts)
        *parts = p;
    return true;
}

std::string sysGetCurrentDirectory() {
    std::string buf(256, '\0');
    // Starts at 256 bytes and doubles on ERANGE, trying at most 16 sizes up to 8,388,608 bytes.
    // Any other error, or no size that fits, returns an empty string.
    for (int tries = 0; tries < 16; ++tries) {
        if (::getcwd(buf.data(), buf.size())) {
            // getcwd writes a NUL-terminated string into the larger buffer, so the buffer is cut
            // at the first NUL.
            buf.resize(std::char_traits<char>::length(buf.c_str()));
            return buf;
        }
        if (errno != ERANGE)
            break;
        buf.resize(buf.size() * 2);
    }
    return {};
}

bool sysSetCurrentDirectory(const std::string& host) {
    return ::chdir(host.c_str()) == 0;
}

std::string sysHomeFolder() {
    // An empty HOME counts as unset.
    if (const char* h = std::getenv("HOME"); h && *h)
        return h;
    if (const struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir)
        return pw->pw_dir;
    return {};
}

} // namespace kw::sys
