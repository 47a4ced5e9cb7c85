/*
 * Reads an NTFS file's four times through ntfsinfo, ifind and istat, and formats a file time the
 * way istat prints it. NtfsToolTimes takes each whole second from ntfsinfo's text and its fraction
 * from istat's, joins them with kwtime::FromUnix, and marks a time missing when either line cannot
 * be parsed.
 */
#include "tests/support/ntfs_tool_times.h"

#include "include/filetime.h"
#include "tests/support/tool_run.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iomanip>
#include <regex>
#include <sstream>

namespace kwtest {

namespace {

// The second of the first "label: Sat Dec 12 13:46:55 2026 UTC" line, since
// 1970; false when there is none.
bool Second(const std::string& text, const std::string& label, int64_t* out) {
    std::smatch m;
    // `label` goes into the pattern as is, so it must hold no regex metacharacters.
    if (!std::regex_search(text, m, std::regex(label + ":\\s+(.*) UTC")))
        return false;
    // The zeroed tm is filled from the text and read as UTC by timegm, not as local time.
    std::tm tm{};
    std::istringstream in(m[1].str());
    in >> std::get_time(&tm, "%a %b %d %H:%M:%S %Y");
    if (in.fail())
        return false;
    *out = int64_t{timegm(&tm)};
    return true;
}

// The nanoseconds of the first "label:\t2026-12-12 13:46:55.748630600" line.
bool Fraction(const std::string& text, const std::string& label, long* out) {
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(label + ":\\s+\\S+ [0-9:]+(\\.[0-9]+)?")))
        return false;
    // The fraction's digits are padded on the right to nanoseconds: ".7486306" becomes
    // "748630600". With no fraction, "000000000" gives 0.
    std::string digits = m[1].matched ? m[1].str().substr(1) : "";
    digits.resize(9, '0');
    *out = std::atol(digits.c_str());
    return true;
}

} // namespace

NtfsTimes NtfsToolTimes(const std::filesystem::path& image, const std::string& path) {
    const std::string quoted = "'" + image.string() + "'";
    const std::string info = Capture("ntfsinfo -F '" + path + "' " + quoted + " 2>/dev/null");
    const std::string inode = Capture("ifind -n '" + path + "' " + quoted + " 2>/dev/null");
    std::string stat;
    // istat runs only when ifind answered with a number, and atoll reads just its leading digits.
    if (!inode.empty() && std::isdigit(static_cast<unsigned char>(inode[0])))
        stat = Capture("istat -z UTC " + quoted + " " + std::to_string(std::atoll(inode.c_str())));
    auto time = [&](const std::string& infoLabel, const std::string& statLabel) {
        int64_t second = 0;
        long nanoseconds = 0;
        // A time counts as missing when either tool's line is absent.
        if (!Second(info, infoLabel, &second) || !Fraction(stat, statLabel, &nanoseconds))
            return UINT64_MAX;
        return kwtime::FromUnix(second, nanoseconds);
    };
    NtfsTimes t;
    t.created = time("File Creation Time", "Created");
    t.modified = time("File Altered Time", "File Modified");
    t.changed = time("MFT Changed Time", "MFT Modified");
    t.accessed = time("Last Accessed Time", "Accessed");
    return t;
}

std::string NtfsTimeText(uint64_t fileTime) {
    int64_t seconds = 0;
    long nanoseconds = 0;
    kwtime::ToUnix(fileTime, &seconds, &nanoseconds);
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%07ld", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, nanoseconds / 100);
    return text;
}

} // namespace kwtest
