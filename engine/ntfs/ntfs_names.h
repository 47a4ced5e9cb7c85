// Names inside an NTFS volume as the write side takes them: the checks a
// new name must pass, the name types it gets, and paths split into their
// folder and last name.
#pragma once

#include "engine/core/kwret.h"

#include <cstdint>
#include <string>

namespace kw::ntfs {

// A name as UTF-16 code units; false for one that is empty, longer than 255
// units, or holds a control character or one of \ < > : " |.
bool NtfsName(const std::string& utf8, std::u16string* out);
// A name DOS could hold as it is (upper-case 8.3).
bool IsUpperShortName(const std::u16string& name);
// The name type a new $FILE_NAME of this name gets: Win32 and DOS (3) for
// an upper-case 8.3 name, which is both; POSIX (0) for any other, which
// holds every name NTFS takes and needs no DOS twin. A Win32 name (1)
// without its DOS twin (2) is no state the file system's own tools make:
// ntfs-3g lists such a name but cannot remove it.
uint8_t NewNameType(const std::u16string& name);
// The folder part ("\" for the root) and the last name of a path inside the
// volume; 505 for an empty path or one ending in '\'.
kwRet SplitLast(const char* path, std::string* folder, std::string* name);

} // namespace kw::ntfs
