#include "tests/support/tool_run.h"

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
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

void Splice(const fs::path& image, uint32_t sector, const fs::path& volume) {
    std::string cmd = "dd if='" + volume.string() + "' of='" + image.string() +
                      "' bs=512 seek=" + std::to_string(sector) +
                      " conv=notrunc,sparse status=none";
    if (!Run(cmd))
        throw std::runtime_error("splice failed");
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

} // namespace kwtest
