// Compressed chunk payloads whose blocks do not add up, as a faulty writer or
// a forger makes them: the chunk's data written again in blocks of the sizes
// an encoder gives (all the room left, up to the own method's block limit),
// every block compressed and no raw part, with one block changed so that it
// ends one byte short or long, with an empty block, or with the second block
// left out or written twice. The blocks after the changed one hold the data
// they held before, so that every byte behind the change lies off its place
// (by one byte, or by a whole block of the regular size).
#pragma once

#include "imagestore/codec/chunk_codec.h"
#include "imagestore/codec/lzs.h"
#include "imagestore/codec/own_method.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace codec_test {

enum class Forgery {
    None,
    BlockShort,
    BlockLong,
    EmptyBlock,
    LastBlockShort,
    BlockLeftOut,
    BlockTwice
};

inline const char* ForgeryName(Forgery f) {
    switch (f) {
    case Forgery::None:
        return "none";
    case Forgery::BlockShort:
        return "a block one byte short";
    case Forgery::BlockLong:
        return "a block one byte long";
    case Forgery::EmptyBlock:
        return "an empty block";
    case Forgery::BlockLeftOut:
        return "a block left out";
    case Forgery::BlockTwice:
        return "a block written twice";
    default:
        return "the last block short";
    }
}

// Writes `length` bytes of `data` as the compressed blocks of a payload of
// `room` bytes (zeros behind them), the second block forged as `f` says (the
// last one for LastBlockShort; with the second block twice, the blocks that
// no longer fit the room are left off the end). False when the blocks do not fit the room, the
// data has fewer than three blocks, or the own method cannot say the block.
inline bool ForgeChunk(ChunkCodecMode mode, const uint8_t* data, uint32_t length, uint32_t room,
                       Forgery f, std::vector<uint8_t>* payload) {
    payload->assign(room, 0);
    std::vector<uint8_t> work(LzsCompressWorkSize());
    LzsCompressInit(work.data());
    std::vector<uint8_t> out(size_t(room) + 0x10000);
    uint32_t pos = 0;
    auto emit = [&](const uint8_t* block, uint32_t n) {
        uint32_t size = 0;
        if (mode == ChunkCodecMode::Lzs) {
            uint32_t in = n;
            size = uint32_t(out.size());
            const uint32_t status = LzsCompress(block, &in, out.data(), &size, work.data(), 0);
            size = (status & kLzsIncomplete) != 0 || in != n ? 0 : size;
        } else {
            size = n < kOwnMethodMinInput
                       ? 0
                       : uint32_t(OwnMethodCompress(block, n, out.data(), out.size(), 236));
        }
        if (size == 0 || size > room - pos) {
            return false;
        }
        std::copy(out.begin(), out.begin() + size, payload->begin() + pos);
        pos += size;
        return true;
    };
    uint32_t at = 0;
    uint32_t index = 0;
    uint32_t doubled = 0; // the bytes of the block written twice
    for (; at < length; ++index) {
        const uint32_t left = room - pos;
        const uint32_t regular = mode == ChunkCodecMode::Lzs ? left : std::min(left, 0xD800u);
        uint32_t n = std::min(regular, length - at);
        if (length - at - n < 0x40) {
            n = length - at; // a tail too short for a block of its own joins this one
        }
        const bool last = n == length - at;
        std::vector<uint8_t> block(data + at, data + at + n);
        if (index == 1 && !last && f == Forgery::BlockShort) {
            block.pop_back();
        } else if (index == 1 && !last && f == Forgery::BlockLong) {
            block.push_back(block.back());
        } else if (index == 1 && !last && f == Forgery::EmptyBlock) {
            if (!emit(block.data(), 0)) {
                return false;
            }
        } else if (last && f == Forgery::LastBlockShort) {
            block.pop_back();
        } else if (index == 1 && !last && f == Forgery::BlockLeftOut) {
            block.clear();
        } else if (index == 1 && !last && f == Forgery::BlockTwice) {
            if (!emit(block.data(), uint32_t(block.size()))) {
                return false;
            }
            doubled = n;
        }
        if (!block.empty() && !emit(block.data(), uint32_t(block.size()))) {
            // A chunk full before its data ends: the doubled block pushed
            // its last blocks out, and the blocks do not add up to its length.
            return f == Forgery::BlockTwice && index >= 3 && at + doubled != length;
        }
        at += n;
    }
    return index >= 3;
}

} // namespace codec_test
