// The times of an NTFS file's $STANDARD_INFORMATION as the tools read them:
// the second from ntfsinfo -F (which reads all 64 bits of a time; istat
// counts seconds in 32), the 100-ns part from istat (ntfsinfo prints none).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace kwtest {

// Each a file time (100 ns since 1601); UINT64_MAX where a tool gave none.
struct NtfsTimes {
    uint64_t created = UINT64_MAX;
    uint64_t modified = UINT64_MAX;
    uint64_t changed = UINT64_MAX;
    uint64_t accessed = UINT64_MAX;
    bool operator==(const NtfsTimes&) const = default;
};

// The times of `path` ("/a/b.txt") on the volume file `image`.
NtfsTimes NtfsToolTimes(const std::filesystem::path& image, const std::string& path);

// A time as the tools print it, "2001-02-03 04:05:06.1234567".
std::string NtfsTimeText(uint64_t fileTime);

} // namespace kwtest
