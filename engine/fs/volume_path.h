// The one place that splits a path handed to a file object or to the
// hidden-partition provider into the source prefix a caller put in front of
// it and the path inside the volume. Two prefixes exist: a drive ("C:",
// an ASCII letter and ':') and a partition of a disk ("\\.\diskN.partM",
// letters in any case, numbers of decimal digits); each is one only when the
// path ends there or goes on with '\'. Nothing else is a prefix: the whole
// path lies inside the volume, and a ':' in it, wherever it stands, is part
// of a name and is looked up as such.
//
// It is also the one place that turns a listed name into a path again
// (JoinVolumePath): every reader and writer that walks a listing (the file
// objects' callers, the image browser and its restore, the hidden-partition
// provider, the tree search) joins names here. '\' is the separator, so a
// name that holds one (NTFS and ext2 allow it, ntfs-3g makes such names)
// cannot be carried by a path: the join refuses it with
// ERR_NAME_NOT_REACHABLE and the caller shows the file but never reaches it,
// so no other file is read, written or deleted in its place.
#pragma once

#include "engine/core/kwret.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace kw::fs {

enum class VOLUME_PREFIX { NONE, DRIVE, DISK_PARTITION };

struct VOLUME_PATH {
    VOLUME_PREFIX kind = VOLUME_PREFIX::NONE;
    std::string_view prefix;   // empty for NONE
    std::string_view inVolume; // the rest of the path, "" for a bare prefix
};

// The prefix and the rest; the views point into `path`.
VOLUME_PATH SplitVolumePath(std::string_view path);

// The path inside the volume, a pointer into `path` (null gives null).
const char* VolumePathOf(const char* path);

// Whether a path can reach the listed name as itself: not empty, not "."
// or "..", and no '\' or NUL in it.
bool NameReachable(std::string_view name);

// folder + "\" + name (one '\' between them, folder "" or ending in '\'
// taken as it is). ERR_NAME_NOT_REACHABLE, and *out untouched, for a name
// NameReachable refuses.
kwRet JoinVolumePath(std::string_view folder, std::string_view name, std::string* out);

// The message for a name NameReachable refuses, naming it: the name in
// double quotes, then the code's text.
std::string UnreachableNameMessage(std::string_view name);

// The most UTF-16 units a name holds on the file systems the engine writes
// (NTFS, FAT); a longer one is refused with ERR_NAME_TOO_LONG.
inline constexpr size_t MAX_NAME_UNITS = 255;
// The UTF-16 units of a UTF-8 name (a four-byte character takes two).
size_t NameUnits(std::string_view utf8);
// The first name of a path ('\' or '/' between names) longer than
// MAX_NAME_UNITS; empty when there is none.
std::string_view NameTooLongIn(std::string_view path);
// The message for such a name: the name in double quotes, its length,
// then the code's text (which gives the limit).
std::string NameTooLongMessage(std::string_view name);

} // namespace kw::fs
