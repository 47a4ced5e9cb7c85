/*
 * Host-side helpers of the disk library. They map host error numbers to engine codes, find the
 * program's folder as a drive path through the drive table, answer a fixed OS kind and the /MUP
 * switch, and end the program where a restart is asked. They also convert between the clock, Unix
 * seconds, Windows file times and local DOS date and time. FileTimeToKwDate and FileTimeToKwTime
 * share ToLocalDosTime, which keeps results inside the DOS years 1980 to 2107, and
 * FileTimeToKwDateTime rounds a file time to whole seconds before calling both.
 */
#include "engine/core/cmdline.h"
#include "engine/disk/disk_log.h"
#include "engine/disk/kwlib.h"
#include "include/filetime.h"
#include "platform/drives/drive_table.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>

// Each listed host number gives a fixed engine code, 0 gives KW_OK, and any other number goes
// through kwHostError; every conversion is logged.
kwRet OsErrorToKwRet(uint32_t hostError) {
    kwRet rc;
    switch (hostError) {
    case 0:
        rc = KW_OK;
        break;
    case 1:
    case 6:
    case 15:
    case 87:
    case 111:
    case 117:
        rc = ERR_HOST_INVALID;
        break;
    case 19:
        rc = ERR_INVALID_DRIVE;
        break;
    case 21:
    case 142:
        rc = ERR_DRIVE_NOT_READY;
        break;
    case 23:
        rc = ERR_UNKNOWN_COMMAND;
        break;
    case 27:
        rc = ERR_SECTOR_NOT_FOUND;
        break;
    case 29:
    case 88:
        rc = ERR_WRITE_FAULT;
        break;
    case 30:
        rc = ERR_READ_FAULT;
        break;
    case 31:
        rc = ERR_GENERAL_FAILURE;
        break;
    case 33:
    case 108:
        rc = ERR_LOCK_VIOLATION;
        break;
    case 119:
        rc = ERR_LOCK_NOT_RELEASED;
        break;
    case 167:
        rc = ERR_CANNOT_LOCK;
        break;
    default:
        rc = kwHostError(hostError);
        break;
    }
    DiskLog(DBG_LEVEL_TRACE, "\nOS Error %X converted to %X", hostError, rc);
    return rc;
}

namespace {

// The folder of the running program as a drive path with a trailing "\";
// empty when it cannot be had.
std::string LaunchFolder() {
    std::string exe(4096, '\0');
    ssize_t n = readlink("/proc/self/exe", exe.data(), exe.size());
    // A result filling the whole 4096-byte buffer may be cut short by readlink, so it is refused
    // like a failure.
    if (n <= 0 || static_cast<size_t>(n) >= exe.size())
        return {};
    exe.resize(static_cast<size_t>(n));
    size_t slash = exe.find_last_of('/');
    // A program in the root folder leaves slash at 0, which is kept as "/" rather than an empty
    // folder.
    std::string folder = slash == 0 ? "/" : exe.substr(0, slash);
    std::string path;
    if (!kw::drives::DriveTable::Process().FromHost(folder, &path))
        return {};
    // The backslash is added only when missing, so a path that already ends in "\" is not doubled.
    if (path.empty() || path.back() != '\\')
        path += '\\';
    return path;
}

} // namespace

uint32_t kwGetLaunchPath(char* buffer, uint32_t size) {
    if (buffer == nullptr || size == 0)
        return 0;
    std::string path = LaunchFolder();
    // The text must fit with its terminating null; with size 10, a 10-character path is cleared
    // and the buffer gets an empty string with length 0.
    if (path.size() >= size)
        path.clear();
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    DiskLog(DBG_LEVEL_TRACE, "\nkwGetLaunchPath == %s\n", buffer);
    return static_cast<uint32_t>(path.size());
}

uint32_t kwGetOsKind() {
    return KW_OS_DOS71;
}

bool IsDriveLetter(char c) {
    return c >= 'A' && c <= 'Z';
}

void kwImplyMup() {
    if (gCommandLine != nullptr)
        gCommandLine->Imply(SW_MUP);
}

bool kwIsMupSet() {
    return kwSwitchSet(SW_MUP);
}

bool kwIsMovableKind(const PARTITION_INFO* pi) {
    // With /MUP every kind counts as movable, before the file-system kind is looked at.
    if (kwIsMupSet())
        return true;
    switch (pi->ucFsKind) {
    case FS_KIND_FAT:
    case FS_KIND_NTFS:
    case FS_KIND_HPFS:
    case FS_KIND_EXT2:
    case FS_KIND_LINUX_SWAP:
    case FS_KIND_FAT32:
    case FS_KIND_RAW:
        return true;
    default:
        return false;
    }
}

void kwReboot(int exitCode) {
    // The engine never restarts the machine: it only ends the program.
    DiskLog(DBG_LEVEL_TRACE, "\nkwReboot ...");
    if (gDbgMgr != nullptr)
        gDbgMgr->Uninit();
    std::exit(exitCode);
}

kwRet kwGetDate(KW_DATE* date) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    if (date == nullptr || localtime_r(&now, &tm) == nullptr)
        return ERR_BAD_ARGUMENT;
    date->day = static_cast<uint8_t>(tm.tm_mday);
    date->month = static_cast<uint8_t>(tm.tm_mon + 1);
    date->year = static_cast<uint16_t>(tm.tm_year + 1900);
    date->dayOfWeek = static_cast<uint8_t>(tm.tm_wday);
    return KW_OK;
}

kwRet kwGetTime(KW_TIME* time) {
    timespec ts{};
    std::tm tm{};
    if (time == nullptr || clock_gettime(CLOCK_REALTIME, &ts) != 0 ||
        localtime_r(&ts.tv_sec, &tm) == nullptr)
        return ERR_BAD_ARGUMENT;
    time->hour = static_cast<uint8_t>(tm.tm_hour);
    time->minute = static_cast<uint8_t>(tm.tm_min);
    time->second = static_cast<uint8_t>(tm.tm_sec);
    // Nanoseconds divided by 10,000,000 give hundredths from 0 to 99; 456,000,000 ns gives 45.
    time->hundredths = static_cast<uint8_t>(ts.tv_nsec / 10000000);
    return KW_OK;
}

namespace {

// Seconds since 1970 as local time in the DOS range (1980-2107); false when
// the time cannot be shown there.
bool ToLocalDosTime(uint64_t seconds, std::tm* tm) {
    // 0 stands for no time, and values above INT64_MAX are refused before the cast to time_t.
    if (seconds == 0 || seconds > uint64_t{INT64_MAX})
        return false;
    auto t = static_cast<std::time_t>(seconds);
    if (localtime_r(&t, tm) == nullptr)
        return false;
    // tm_year counts from 1900: 80 is 1980 and 207 is 2107, the DOS range.
    return tm->tm_year >= 80 && tm->tm_year <= 207;
}

} // namespace

kwRet FileTimeToKwDate(uint64_t seconds, KW_DATE* date) {
    std::tm tm{};
    if (date == nullptr || !ToLocalDosTime(seconds, &tm))
        return ERR_BAD_ARGUMENT;
    date->day = static_cast<uint8_t>(tm.tm_mday);
    date->month = static_cast<uint8_t>(tm.tm_mon + 1);
    date->year = static_cast<uint16_t>(tm.tm_year - 80);
    date->dayOfWeek = 0;
    return KW_OK;
}

kwRet FileTimeToKwTime(uint64_t seconds, KW_TIME* time) {
    std::tm tm{};
    if (time == nullptr || !ToLocalDosTime(seconds, &tm))
        return ERR_BAD_ARGUMENT;
    time->hour = static_cast<uint8_t>(tm.tm_hour);
    time->minute = static_cast<uint8_t>(tm.tm_min);
    // DOS keeps seconds in steps of two, so 37 becomes 36 and 36 stays 36.
    time->second = static_cast<uint8_t>((tm.tm_sec / 2) * 2);
    time->hundredths = 0;
    return KW_OK;
}

kwRet FileTimeToKwDateTime(uint64_t fileTime, KW_DATE* date, KW_TIME* time) {
    // A file time before the Unix epoch would give negative seconds, so it is refused here.
    if (fileTime < kwtime::kUnixEpoch)
        return ERR_BAD_ARGUMENT;
    const auto seconds = static_cast<uint64_t>(kwtime::ToUnixRounded(fileTime));
    kwRet rc = FileTimeToKwDate(seconds, date);
    return rc == KW_OK ? FileTimeToKwTime(seconds, time) : rc;
}

uint64_t KwDateTimeToFileTime(const KW_DATE& date, const KW_TIME& time) {
    // February holds 29 in the table, so 29 February passes the table check and is refused
    // separately when the year is not a leap year; 2100 (year 120) is divisible by 100 but not
    // 400, so it is not one.
    static constexpr uint8_t kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const uint32_t year = 1980u + date.year;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (date.year > 127 || date.month < 1 || date.month > 12 || date.day < 1 ||
        date.day > kDays[date.month - 1] || (date.month == 2 && date.day == 29 && !leap) ||
        time.hour > 23 || time.minute > 59 || time.second > 59 || time.hundredths > 199)
        return 0;
    std::tm local{};
    local.tm_year = static_cast<int>(year) - 1900;
    local.tm_mon = date.month - 1;
    local.tm_mday = date.day;
    local.tm_hour = time.hour;
    local.tm_min = time.minute;
    local.tm_sec = time.second;
    // -1 lets mktime decide whether daylight saving applies to this local time.
    local.tm_isdst = -1;
    const std::time_t t = std::mktime(&local);
    if (t == static_cast<std::time_t>(-1))
        return 0;
    // Hundredths are scaled by 10,000,000, the nanoseconds in one hundredth, so FAT's creation
    // count of 150 adds 1.5 seconds.
    return kwtime::FromUnix(t, time.hundredths * 10000000L);
}
