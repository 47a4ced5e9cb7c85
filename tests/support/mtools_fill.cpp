/*
 * Lists a host tree in name order and rebuilds a chosen entry order inside a FAT image with
 * mtools. MtoolsFill turns entries into mmd and mcopy commands and joins them with " && " into
 * shell lines of bounded length, so one Run carries many commands while their order still follows
 * the entry order.
 */
#include "tests/support/mtools_fill.h"

#include "tests/support/tool_run.h"

#include <algorithm>
#include <set>
#include <system_error>

namespace kwtest {
namespace fs = std::filesystem;

namespace {

// Walks `prefix` under `root` depth first. Errors end the listing quietly instead of throwing, so
// an unreadable folder adds nothing.
void AddByName(const fs::path& root, const std::string& prefix, std::vector<std::string>* out) {
    std::vector<std::pair<std::string, bool>> here;
    std::error_code ec;
    for (fs::directory_iterator it(root / prefix, ec), end; !ec && it != end; it.increment(ec))
        here.emplace_back(it->path().filename().string(), it->is_directory(ec));
    // The pairs sort by name first and compare bytewise, so "Z" comes before "a".
    std::sort(here.begin(), here.end());
    for (const auto& [name, folder] : here) {
        out->push_back(prefix + name + (folder ? "/" : ""));
        if (folder)
            AddByName(root, prefix + name + "/", out);
    }
}

} // namespace

std::vector<std::string> EntriesByName(const fs::path& root) {
    std::vector<std::string> out;
    AddByName(root, "", &out);
    return out;
}

// The tools' commands are run joined, a shell line of at most this many
// bytes at a time (one argument of a process holds at most 128 KiB).
constexpr size_t kLineBytes = 64 << 10;

bool MtoolsFill(const std::string& image, const fs::path& root,
                const std::vector<std::string>& entries, const std::string& env,
                const std::string& mcopyFlags) {
    std::set<std::string> made{""};
    std::string line, files, into;
    bool ok = true;
    auto add = [&](const std::string& cmd) {
        // Runs the pending line before it would grow past kLineBytes. Once a line fails, `ok` is
        // false and later lines are never run.
        if (!line.empty() && line.size() + cmd.size() > kLineBytes) {
            ok = ok && Run(line);
            line.clear();
        }
        line += (line.empty() ? "" : " && ") + cmd;
    };
    auto copy = [&] {
        if (!files.empty())
            add(env + "mcopy " + mcopyFlags + "-i " + image + files + " " +
                ShellQuote("::/" + into));
        files.clear();
    };
    for (const std::string& entry : entries) {
        const bool folder = !entry.empty() && entry.back() == '/';
        // A folder's own trailing slash is skipped. For "Sub Dir/Deep/" the slash found is at 7,
        // so the parent is "Sub Dir/". For "a.bin" nothing is found and the parent is "".
        const size_t slash = entry.rfind('/', folder ? entry.size() - 2 : std::string::npos);
        const std::string parent = slash == std::string::npos ? "" : entry.substr(0, slash + 1);
        // Every folder on the way (and the entry, when a folder), outermost first.
        const std::string& chain = folder ? entry : parent;
        for (size_t at = chain.find('/'); at != std::string::npos; at = chain.find('/', at + 1)) {
            if (made.insert(chain.substr(0, at + 1)).second) {
                // Pending files are copied before the mmd, so clusters keep the entry order.
                copy();
                add(env + "mmd -i " + image + " " + ShellQuote("::/" + chain.substr(0, at)));
            }
        }
        if (folder)
            continue;
        // A new target folder starts a new mcopy, and so does a file list past half a line.
        if (parent != into || files.size() > kLineBytes / 2)
            copy();
        into = parent;
        files += " " + ShellQuote((root / entry).string());
    }
    copy();
    return ok && (line.empty() || Run(line));
}

} // namespace kwtest
