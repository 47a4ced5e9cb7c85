/*
 * Recognizes the two source prefixes a path may start with, a drive letter with a colon or the
 * disk-partition form, and splits them from the path inside the volume. Word, Digits and
 * EndsPrefix advance a shared cursor, so SplitVolumePath can chain them from left to right and
 * stop at the first mismatch. The other functions check a listed name before it is joined into a
 * path. They also count a UTF-8 name's UTF-16 units against MAX_NAME_UNITS and build the logged
 * text for both refusals.
 */
#include "engine/fs/volume_path.h"

#include "engine/core/errtext.h"

#include <cstring>

namespace kw::fs {

namespace {

// Word compares it case-insensitively, so it must stay in lower case.
constexpr std::string_view kDisk = "\\\\.\\disk";
constexpr std::string_view kPart = ".part";

bool IsAsciiLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Whether `word` (lower case) stands at `at` in any case; *at moves past it.
bool Word(std::string_view path, size_t* at, std::string_view word) {
    // The room check comes before any read, so a word running past the end fails instead of
    // indexing out of range; *at moves only on a full match.
    if (path.size() - *at < word.size())
        return false;
    for (size_t i = 0; i < word.size(); ++i) {
        char c = path[*at + i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != word[i])
            return false;
    }
    *at += word.size();
    return true;
}

// One or more decimal digits at `at`; *at moves past them.
bool Digits(std::string_view path, size_t* at) {
    size_t i = *at;
    while (i < path.size() && path[i] >= '0' && path[i] <= '9')
        ++i;
    if (i == *at)
        return false;
    *at = i;
    return true;
}

// The prefix's length when the path ends at `end` or goes on with '\'.
bool EndsPrefix(std::string_view path, size_t end) {
    return end == path.size() || path[end] == '\\';
}

} // namespace

VOLUME_PATH SplitVolumePath(std::string_view path) {
    VOLUME_PATH out;
    out.inVolume = path;
    size_t end = 0;
    // "C:\x" is a drive with in-volume part "\x"; "C:x" fails EndsPrefix and stays wholly inside
    // the volume.
    if (path.size() >= 2 && IsAsciiLetter(path[0]) && path[1] == ':' && EndsPrefix(path, 2)) {
        out.kind = VOLUME_PREFIX::DRIVE;
        end = 2;
    } else if (size_t at = 0; Word(path, &at, kDisk) && Digits(path, &at) &&
                              Word(path, &at, kPart) && Digits(path, &at) && EndsPrefix(path, at)) {
        // Reached only when every matcher succeeded in turn on the shared at: "\\.\DISK3.part12\a"
        // gives a prefix of 16 characters and in-volume part "\a". Digits accepts 0 and leading
        // zeros here.
        out.kind = VOLUME_PREFIX::DISK_PARTITION;
        end = at;
    }
    out.prefix = path.substr(0, end);
    out.inVolume = path.substr(end);
    return out;
}

const char* VolumePathOf(const char* path) {
    if (path == nullptr)
        return nullptr;
    // The prefix always starts at path[0], so skipping its length points into the same buffer.
    return path + SplitVolumePath(path).prefix.size();
}

bool NameReachable(std::string_view name) {
    if (name.empty() || name == "." || name == "..")
        return false;
    // The explicit length 2 is needed: built from the literal alone, the view would stop at the
    // NUL and search only for '\'.
    return name.find_first_of(std::string_view("\\\0", 2)) == std::string_view::npos;
}

kwRet JoinVolumePath(std::string_view folder, std::string_view name, std::string* out) {
    if (out == nullptr)
        return ERR_BAD_ARGUMENT;
    if (!NameReachable(name))
        return ERR_NAME_NOT_REACHABLE;
    // Built in a local, so *out is written only on success: folder "\a" with name "b" gives
    // "\a\b", and an empty folder gives "\b".
    std::string joined(folder);
    if (joined.empty() || joined.back() != '\\')
        joined += '\\';
    joined += name;
    *out = std::move(joined);
    return KW_OK;
}

size_t NameUnits(std::string_view utf8) {
    size_t units = 0;
    for (unsigned char c : utf8) {
        // Continuation bytes add nothing: "a€" is four bytes with lead bytes 'a' and 0xE2, so it
        // has two units.
        if ((c & 0xC0) != 0x80)
            units += c >= 0xF0 ? 2 : 1; // a lead byte; four bytes need a surrogate pair
    }
    return units;
}

std::string_view NameTooLongIn(std::string_view path) {
    for (size_t at = 0; at < path.size();) {
        // Both separators split names; empty components count zero units, and a trailing separator
        // ends the loop.
        size_t end = path.find_first_of("\\/", at);
        if (end == std::string_view::npos)
            end = path.size();
        const std::string_view name = path.substr(at, end - at);
        if (NameUnits(name) > MAX_NAME_UNITS)
            return name;
        at = end + 1;
    }
    return {};
}

std::string NameTooLongMessage(std::string_view name) {
    std::string text = kwGetErrorTextA(ERR_NAME_TOO_LONG);
    // Trailing newlines are dropped so the code's text can close a one-line message.
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return "\"" + std::string(name) + "\" (" + std::to_string(NameUnits(name)) + " units): " + text;
}

std::string UnreachableNameMessage(std::string_view name) {
    std::string text = kwGetErrorTextA(ERR_NAME_NOT_REACHABLE);
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return "\"" + std::string(name) + "\": " + text;
}

} // namespace kw::fs
