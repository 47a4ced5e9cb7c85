#include "tests/support/tool_run.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;

namespace kwtest {

void WriteAt(const fs::path& file, uint64_t offset, const std::vector<uint8_t>& bytes) {
    int fd = open(file.c_str(), O_WRONLY);
    bool ok = fd >= 0 && pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) ==
                             static_cast<ssize_t>(bytes.size());
    if (fd >= 0)
        close(fd);
    if (!ok)
        throw std::runtime_error("write failed: " + file.string());
}

std::vector<uint8_t> ReadAt(const fs::path& file, uint64_t offset, size_t count) {
    std::vector<uint8_t> bytes(count);
    int fd = open(file.c_str(), O_RDONLY);
    ssize_t n = fd < 0 ? -1 : pread(fd, bytes.data(), count, static_cast<off_t>(offset));
    if (fd >= 0)
        close(fd);
    if (n != static_cast<ssize_t>(count))
        throw std::runtime_error("read failed: " + file.string());
    return bytes;
}

void MakeSparse(const fs::path& file, uint64_t bytes) {
    int fd = open(file.c_str(), O_WRONLY | O_CREAT, 0644);
    bool ok = fd >= 0 && ftruncate(fd, static_cast<off_t>(bytes)) == 0;
    if (fd >= 0)
        close(fd);
    if (!ok)
        throw std::runtime_error("truncate failed: " + file.string());
}

// As dd with bs=512 and conv=notrunc,sparse: every 512-byte block of the
// volume that is not all zeros written at its place, the zero ones left as
// the image has them, and the image made long enough for the whole volume.
void Splice(const fs::path& image, uint32_t sector, const fs::path& volume) {
    static thread_local std::vector<char> buffer(1 << 20);
    static const char zeros[512] = {};
    int in = open(volume.c_str(), O_RDONLY | O_CLOEXEC);
    int out = open(image.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    const uint64_t base = uint64_t{sector} * 512;
    uint64_t at = 0;
    bool ok = in >= 0 && out >= 0;
    for (ssize_t got; ok && (got = read(in, buffer.data(), buffer.size())) != 0; at += got) {
        ok = got > 0;
        for (ssize_t b = 0; ok && b < got; b += 512) {
            const size_t n = std::min<size_t>(512, static_cast<size_t>(got - b));
            if (std::memcmp(buffer.data() + b, zeros, n) != 0)
                ok = pwrite(out, buffer.data() + b, n, static_cast<off_t>(base + at + b)) ==
                     static_cast<ssize_t>(n);
        }
    }
    struct stat st {};
    ok = ok && fstat(out, &st) == 0 &&
         (static_cast<uint64_t>(st.st_size) >= base + at ||
          ftruncate(out, static_cast<off_t>(base + at)) == 0);
    if (in >= 0)
        close(in);
    if (out >= 0)
        close(out);
    if (!ok)
        throw std::runtime_error("splice failed");
}

namespace {

// Copies [from, from + count) of in to the same bytes less `shift` of out,
// in the kernel; false on an error.
bool CopyExtent(int in, int out, uint64_t from, uint64_t count, uint64_t shift) {
    off_t src = static_cast<off_t>(from), dst = static_cast<off_t>(from - shift);
    while (count > 0) {
        ssize_t n = copy_file_range(in, &src, out, &dst, count, 0);
        if (n <= 0)
            return false;
        count -= static_cast<uint64_t>(n);
    }
    return true;
}

// The data extents of in within [offset, offset + count), each copied.
bool CopyDataExtents(int in, int out, uint64_t offset, uint64_t count) {
    const uint64_t end = offset + count;
    for (uint64_t at = offset; at < end;) {
        off_t data = lseek(in, static_cast<off_t>(at), SEEK_DATA);
        if (data < 0)
            return errno == ENXIO; // nothing but holes to the end
        if (static_cast<uint64_t>(data) >= end)
            return true;
        off_t hole = lseek(in, data, SEEK_HOLE);
        if (hole < 0)
            return false;
        const uint64_t stop = std::min<uint64_t>(static_cast<uint64_t>(hole), end);
        if (!CopyExtent(in, out, static_cast<uint64_t>(data), stop - static_cast<uint64_t>(data),
                        offset))
            return false;
        at = stop;
    }
    return true;
}

} // namespace

namespace {

// Writes [from, to) of want at offset + from; false on an error.
bool WriteSpan(int fd, const char* want, size_t from, size_t to, uint64_t offset) {
    while (from < to) {
        ssize_t k = pwrite(fd, want + from, to - from, static_cast<off_t>(offset + from));
        if (k <= 0)
            return false;
        from += static_cast<size_t>(k);
    }
    return true;
}

// Writes the runs of 4 KiB pages where the file's first `got` bytes at
// offset (in buffer) and want's `count` differ; false on an error.
bool WriteDifferingPages(int fd, const char* buffer, size_t got, const char* want, size_t count,
                         uint64_t offset) {
    constexpr size_t kPage = 4096;
    size_t run = count; // start of the run of differing pages, count when none
    for (size_t at = 0; at < count; at += kPage) {
        const size_t n = std::min(kPage, count - at);
        const bool differs = at + n > got || std::memcmp(buffer + at, want + at, n) != 0;
        if (differs && run == count)
            run = at;
        if (!differs && run != count) {
            if (!WriteSpan(fd, want, run, at, offset))
                return false;
            run = count;
        }
    }
    return run == count || WriteSpan(fd, want, run, count, offset);
}

} // namespace

void WriteChanged(const fs::path& file, const std::string& bytes) {
    static thread_local std::vector<char> buffer(1 << 20);
    int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    bool ok = fd >= 0;
    for (uint64_t at = 0; ok && at < bytes.size(); at += buffer.size()) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(buffer.size(), bytes.size() - at));
        ssize_t got = pread(fd, buffer.data(), n, static_cast<off_t>(at));
        ok = got >= 0 && WriteDifferingPages(fd, buffer.data(), static_cast<size_t>(got),
                                             bytes.data() + at, n, at);
    }
    struct stat st {};
    ok = ok && fstat(fd, &st) == 0 &&
         (static_cast<uint64_t>(st.st_size) == bytes.size() ||
          ftruncate(fd, static_cast<off_t>(bytes.size())) == 0);
    if (fd >= 0)
        close(fd);
    if (!ok)
        throw std::runtime_error("write failed: " + file.string());
}

void CopyRange(const fs::path& from, uint64_t offset, uint64_t count, const fs::path& to) {
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    struct stat st {};
    if (in >= 0 && fstat(in, &st) == 0) // as dd, no further than the end of `from`
        count = std::min<uint64_t>(count, static_cast<uint64_t>(st.st_size) -
                                              std::min<uint64_t>(offset, st.st_size));
    bool ok = in >= 0 && out >= 0 && ftruncate(out, static_cast<off_t>(count)) == 0 &&
              CopyDataExtents(in, out, offset, count);
    if (in >= 0)
        close(in);
    if (out >= 0)
        close(out);
    if (!ok)
        throw std::runtime_error("copy failed: " + from.string() + " to " + to.string());
}

namespace {

// A command the shell would only cut into words: NAME=value words first (the
// program's environment), then the program and its arguments, each word of
// plain characters and '...' quoted parts. Such a command runs without a
// shell between (a shell costs as much again as a small tool's own start);
// anything else (pipes, redirections, globs, variables, several commands)
// goes to /bin/sh as it is.
struct PlainCommand {
    std::vector<std::string> env;
    std::vector<std::string> argv;
    bool outputToNull = false; // a >/dev/null word
    bool errorsToNull = false; // a 2>/dev/null word
};

// A redirection to /dev/null at `at` as a word of its own: the word's
// length, or 0.
size_t NullRedirection(const std::string& command, size_t at, PlainCommand* out) {
    static const struct {
        const char* word;
        bool errors;
    } kWords[] = {{"2>/dev/null", true}, {"1>/dev/null", false}, {">/dev/null", false}};
    for (const auto& w : kWords) {
        const size_t n = std::strlen(w.word);
        if (command.compare(at, n, w.word) != 0)
            continue;
        // The word matched whole, so at + n is at most the command's end.
        if (at + n == command.size() || command[at + n] == ' ' || command[at + n] == '\t') {
            (w.errors ? out->errorsToNull : out->outputToNull) = true;
            return n;
        }
    }
    return 0;
}

bool PlainChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           std::strchr("_./=:,@%+-", c) != nullptr;
}

// Whether the unquoted start of a word is NAME= (an assignment).
bool StartsAssignment(const std::string& command, size_t at) {
    size_t i = at;
    while (i < command.size() &&
           (std::isalnum(static_cast<unsigned char>(command[i])) != 0 || command[i] == '_'))
        ++i;
    return i > at && std::isdigit(static_cast<unsigned char>(command[at])) == 0 &&
           i < command.size() && command[i] == '=';
}

// One word from `at` (not a blank); false when the shell would do more than
// remove its quotes.
bool NextWord(const std::string& command, size_t* at, std::string* word) {
    size_t i = *at;
    while (i < command.size() && command[i] != ' ' && command[i] != '\t') {
        if (command[i] == '\'') {
            const size_t close = command.find('\'', i + 1);
            if (close == std::string::npos)
                return false;
            word->append(command, i + 1, close - i - 1);
            i = close + 1;
        } else if (PlainChar(command[i])) {
            word->push_back(command[i++]);
        } else {
            return false;
        }
    }
    *at = i;
    return true;
}

bool SplitPlain(const std::string& command, PlainCommand* out) {
    size_t i = 0;
    while (i < command.size()) {
        if (command[i] == ' ' || command[i] == '\t') {
            ++i;
            continue;
        }
        if (const size_t n = NullRedirection(command, i, out); n != 0) {
            i += n;
            continue;
        }
        const bool assignment = out->argv.empty() && StartsAssignment(command, i);
        std::string word;
        if (!NextWord(command, &i, &word))
            return false;
        // The shell looks the program up in its own PATH, not the one given.
        if (assignment && word.rfind("PATH=", 0) == 0)
            return false;
        (assignment ? out->env : out->argv).push_back(std::move(word));
    }
    return !out->argv.empty();
}

// The environment of this process with the command's assignments over it.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& assignments) {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const std::string& a : assignments)
            replaced = replaced || a.rfind(name, 0) == 0;
        if (!replaced)
            env.push_back(entry);
    }
    env.insert(env.end(), assignments.begin(), assignments.end());
    return env;
}

std::vector<char*> Pointers(std::vector<std::string>& words) {
    std::vector<char*> out;
    for (std::string& w : words)
        out.push_back(w.data());
    out.push_back(nullptr);
    return out;
}

// Starts the command with its standard output on `out` (/dev/null when -1)
// and its errors there too when `errorsToo`, else on /dev/null; the child's
// id, or -1 when it cannot start (as the shell's "not found", a failure).
pid_t SpawnPlain(PlainCommand& command, int out, bool errorsToo = false) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out >= 0)
        posix_spawn_file_actions_adddup2(&actions, out, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (errorsToo)
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    else
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> env = EnvironmentWith(command.env);
    std::vector<char*> argv = Pointers(command.argv), envp = Pointers(env);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// The child's exit status as the shell gives it: 0 when it ended well.
int WaitFor(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The standard output (and errors, when `errorsToo`) of a command
// SplitPlain took, and its exit status (-1 when it did not start).
std::string CapturePlain(PlainCommand& plain, bool errorsToo = false, int* status = nullptr) {
    std::string out;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return out;
    const pid_t pid = SpawnPlain(plain, fds[1], errorsToo);
    close(fds[1]);
    std::array<char, 65536> buf;
    ssize_t n;
    while (pid > 0 && ((n = read(fds[0], buf.data(), buf.size())) > 0 || (n < 0 && errno == EINTR)))
        if (n > 0)
            out.append(buf.data(), static_cast<size_t>(n));
    close(fds[0]);
    const int code = pid > 0 ? WaitFor(pid) : -1;
    if (status != nullptr)
        *status = code;
    return out;
}

} // namespace

bool Run(const std::string& command) {
    PlainCommand plain;
    if (SplitPlain(command, &plain)) {
        const pid_t pid = SpawnPlain(plain, -1);
        return pid > 0 && WaitFor(pid) == 0;
    }
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

std::string Capture(const std::string& command) {
    PlainCommand plain;
    if (SplitPlain(command, &plain)) {
        if (!plain.outputToNull)
            return CapturePlain(plain);
        Run(command);
        return {};
    }
    std::string out;
    FILE* p = popen((command + " 2>/dev/null").c_str(), "r");
    if (p == nullptr)
        return out;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0)
        out.append(buf.data(), n);
    pclose(p);
    return out;
}

bool RunCapturingAll(const std::string& command, std::string* output) {
    PlainCommand plain;
    if (!SplitPlain(command, &plain) || plain.outputToNull || plain.errorsToNull)
        plain = PlainCommand{{}, {"/bin/sh", "-c", command}};
    int status = -1;
    *output = CapturePlain(plain, true, &status);
    return status == 0;
}

bool RunCapturing(const std::string& command, std::string* output) {
    PlainCommand plain;
    if (!SplitPlain(command, &plain) || plain.outputToNull)
        plain = PlainCommand{{}, {"/bin/sh", "-c", command}};
    int status = -1;
    *output = CapturePlain(plain, false, &status);
    return status == 0;
}

std::string ShellQuote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

} // namespace kwtest
