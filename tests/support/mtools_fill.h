// Filling a FAT volume with mtools in an order the test names. mcopy -s
// copies a host folder in the order the host file system lists it (creation
// order on one, name hashes on another), and the volume's layout (directory
// entries, and clusters given out in copying order) follows it; these
// helpers make every entry in the order given instead, so that the volume
// is the same on any host.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kwtest {

// The entries under `root` as paths relative to it ('/' between names, a
// folder's path ending in '/'), depth first: each folder's entries by name
// (bytewise), a folder just before what it holds; nothing when `root` cannot
// be read.
std::vector<std::string> EntriesByName(const std::filesystem::path& root);

// Makes the entries (relative to `root`, as above) in the FAT volume `image`
// in their order: a folder where its path (or the first path inside it)
// comes, a file copied from under `root`; files that follow one another into
// one folder go in one mcopy. `image` is given to mtools' -i as it stands
// (quoted if it needs, "@@offset" allowed); `env` goes before each tool
// (e.g. "MTOOLS_SKIP_CHECK=1 "), and `mcopyFlags` after mcopy (e.g. "-m ").
// False when a tool fails.
bool MtoolsFill(const std::string& image, const std::filesystem::path& root,
                const std::vector<std::string>& entries, const std::string& env = "",
                const std::string& mcopyFlags = "");

} // namespace kwtest
