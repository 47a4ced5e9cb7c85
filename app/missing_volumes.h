// Volumes of split images that are not where the set expects them: the user
// is asked for a missing one by name and may browse to it elsewhere; a link
// of the set's own name then leads the library to it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kw::vfs {
class VFS_NAMESPACE;
}

namespace kw::app {

class UiServices;

// The image paths below are host paths, or paths of a provider the host
// cannot reach ("\\.\disk1.part2\set.kwi", a hidden partition's), whose
// files are looked up in ns (none without it).

// The first of the continuation volumes of the image at imagePath
// ("/x/set.kwi": "/x/set.002", "/x/set.003", ...) that cannot be reached
// (absent, or a link that leads nowhere); the volumes of a set are numbered
// without gaps.
std::string FirstMissingVolume(const std::string& imagePath, vfs::VFS_NAMESPACE* ns = nullptr);

// How many files the set of the image at imagePath has on disk: the image
// and its continuation volumes up to the first name not taken.
int VolumeFilesOf(const std::string& imagePath, vfs::VFS_NAMESPACE* ns = nullptr);

// Those of the image's files, the image first, then its continuation
// volumes up to the first name not taken, that exist on disk (a link that
// leads nowhere included).
std::vector<std::string> VolumeFilePaths(const std::string& imagePath,
                                         vfs::VFS_NAMESPACE* ns = nullptr);

// Those of paths (as VolumeFilePaths gives them) that still exist.
std::vector<std::string> StillThere(const std::vector<std::string>& paths,
                                    vfs::VFS_NAMESPACE* ns = nullptr);

// Runs call (a library call on the image at imagePath) again while it fails
// because a volume of its set is missing and the user, asked for that volume
// by name, browses to it (a symbolic link at the volume's own path then
// leads to the chosen file, in place of a link there that leads nowhere;
// the log names it); `declined` (7 unless given) when the user cancelled,
// else call's code. A volume on a provider's path is named alone (no link
// can be made there): OK gives `declined`.
int32_t WithMissingVolumes(UiServices& ui, const std::string& imagePath,
                           const std::function<int32_t()>& call, int32_t declined = 7,
                           vfs::VFS_NAMESPACE* ns = nullptr);

} // namespace kw::app
