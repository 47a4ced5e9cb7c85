// Changing the bytes of an image of the current format in place, as a faulty
// writer or a forger would, for tests that need an image the library refuses
// to write: each chunk changed is sealed again, so that only the library's
// own checks of what the bytes say can find the change.
#pragma once

#include "include/kwbytes.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace kwtest {

// The CRC-32 of zip and zlib, bit by bit: the chunks' own check, written
// apart from the library's.
inline uint32_t ImageChunkCrc(const uint8_t* data, size_t length) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Hands the payload of every chunk of the one-volume image at `path`
// (written without compression, error correction or password) to `edit`,
// and seals again each chunk whose payload it changed (it answers true).
// Answers how many chunks were changed.
inline int PatchImageChunks(const std::string& path,
                            const std::function<bool(uint8_t* payload, size_t size)>& edit) {
    std::vector<uint8_t> bytes;
    {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (bytes.size() < 96)
        return 0;
    const uint32_t stored = kwbytes::LoadLe32(bytes.data() + 28);
    int changed = 0;
    for (size_t base = 0; stored >= 96 && base + stored <= bytes.size(); base += stored) {
        uint8_t* chunk = bytes.data() + base;
        const uint32_t dataSize = kwbytes::LoadLe32(chunk + 32);
        if (dataSize <= 96 || dataSize > stored || !edit(chunk + 96, dataSize - 96))
            continue;
        kwbytes::StoreLe32(chunk + 92, ImageChunkCrc(chunk + 96, dataSize - 96));
        kwbytes::StoreLe32(chunk + 88, ImageChunkCrc(chunk, 88));
        ++changed;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return changed;
}

// Sets the 32-bit value at `offset` of the record of the part named `name`
// (its stream table entry's inline data) in such an image; answers how many
// chunks held it.
inline int PatchPartRecord(const std::string& path, const std::string& name, uint32_t offset,
                           uint32_t value) {
    constexpr uint32_t kTextsAt = 136;
    std::vector<uint8_t> text; // the name as the record keeps it, in UTF-16
    for (char c : name) {
        text.push_back(uint8_t(c));
        text.push_back(0);
    }
    return PatchImageChunks(path, [&](uint8_t* payload, size_t size) {
        bool changed = false;
        for (size_t at = 0; at + kTextsAt + text.size() <= size; ++at) {
            uint8_t* r = payload + at;
            if (std::memcmp(r, "PART", 4) != 0 || kwbytes::LoadLe32(r + 92) != kTextsAt ||
                kwbytes::LoadLe32(r + 96) != name.size() ||
                std::memcmp(r + kTextsAt, text.data(), text.size()) != 0)
                continue;
            kwbytes::StoreLe32(r + offset, value);
            changed = true;
        }
        return changed;
    });
}

} // namespace kwtest
