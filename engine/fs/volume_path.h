// The one place that splits a path handed to a file object or to the
// hidden-partition provider into the source prefix a caller put in front of
// it and the path inside the volume. Two prefixes exist: a drive ("C:",
// an ASCII letter and ':') and a partition of a disk ("\\.\diskN.partM",
// letters in any case, numbers of decimal digits); each is one only when the
// path ends there or goes on with '\'. Nothing else is a prefix: the whole
// path lies inside the volume, and a ':' in it, wherever it stands, is part
// of a name and is looked up as such.
#pragma once

#include <cstddef>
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

} // namespace kw::fs
