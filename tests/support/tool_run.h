// Test helpers around files and outside tools: sparse images, byte access at
// offsets, running a command and capturing what it prints.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kwtest {

// A file of the size, all holes (made or cut to size).
void MakeSparse(const std::filesystem::path& file, uint64_t bytes);
// Writes bytes at a byte offset of a file without truncating it.
void WriteAt(const std::filesystem::path& file, uint64_t offset, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> ReadAt(const std::filesystem::path& file, uint64_t offset, size_t count);
// Copies a whole file into another at a sector offset.
void Splice(const std::filesystem::path& image, uint32_t sector,
            const std::filesystem::path& volume);

// `to` made (or cut) to `count` bytes (no further than the end of `from`)
// holding the bytes of `from` at `offset` on: copied by the kernel, extent by extent, the holes of
// `from` left holes (what dd with conv=sparse gives, at a fraction of its cost).
void CopyRange(const std::filesystem::path& from, uint64_t offset, uint64_t count,
               const std::filesystem::path& to);

// The file made to hold `bytes`, only the pages that differ written (and
// the size set): a sweep writes a disk state over the one before, which the
// check of that state changed in a few places only, and the engine's flushes
// then have little to send to the disk.
void WriteChanged(const std::filesystem::path& file, const std::string& bytes);

// `text` as one word of a shell command, whatever it holds.
std::string ShellQuote(const std::string& text);
// Runs a shell command, its output discarded; false when it fails.
bool Run(const std::string& command);
// The standard output of a shell command.
std::string Capture(const std::string& command);
// Runs a shell command with its standard output and errors together in
// *output; true when it ends with status 0.
bool RunCapturingAll(const std::string& command, std::string* output);
// The same with the standard output alone in *output (errors discarded).
bool RunCapturing(const std::string& command, std::string* output);

} // namespace kwtest
