// Compressed chunk payloads whose blocks do not add up, as a faulty writer or
// a forger makes them, in two ways:
// - ForgeChunk writes the chunk's data again in blocks of the sizes an
//   encoder gives (all the room left, up to the own method's block limit),
//   every block compressed and no raw part, with one block changed so that it
//   ends one byte short or long, with an empty block, or with a block left
//   out, written twice or with another block put before it. The blocks after
//   the changed one hold the data they held before, so that every byte behind
//   the change lies off its place (by one byte, or by a whole block).
// - MoveBlock takes a payload an encoder wrote, blocks and raw part as they
//   are, and leaves one block out, writes it twice or puts another block
//   before it, the blocks and the raw part behind it moved and the raw start
//   moved with them (what a forger who also makes the record's CRCs good
//   writes).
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
    BlockTwice,
    BlockInserted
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
    case Forgery::BlockInserted:
        return "a block put before another";
    default:
        return "the last block short";
    }
}

// Writes `length` bytes of `data` as the compressed blocks of a payload of
// `room` bytes (zeros behind them), block `index` forged as `f` says (the
// last one for LastBlockShort; BlockInserted puts the stretch of data after
// the block, from the start for the last, before it, as long as the block;
// with a block twice or one put in, the blocks that no longer fit the room
// are left off the end). False when the blocks do not fit the room, the
// data has fewer than three blocks or not more than `index`, or the own
// method cannot say the block.
inline bool ForgeChunk(ChunkCodecMode mode, const uint8_t* data, uint32_t length, uint32_t room,
                       Forgery f, std::vector<uint8_t>* payload, uint32_t index = 1) {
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
    uint32_t block = 0;
    bool applied = false;
    uint32_t extra = 0; // the data bytes of the block written twice or put in
    for (; at < length; ++block) {
        const uint32_t left = room - pos;
        const uint32_t regular = mode == ChunkCodecMode::Lzs ? left : std::min(left, 0xD800u);
        uint32_t n = std::min(regular, length - at);
        if (length - at - n < 0x40) {
            n = length - at; // a tail too short for a block of its own joins this one
        }
        const bool last = n == length - at;
        const bool here = f == Forgery::LastBlockShort ? last : block == index;
        std::vector<uint8_t> bytes(data + at, data + at + n);
        if (here) {
            applied = true;
            switch (f) {
            case Forgery::BlockShort:
            case Forgery::LastBlockShort:
                bytes.pop_back();
                break;
            case Forgery::BlockLong:
                bytes.push_back(bytes.back());
                break;
            case Forgery::EmptyBlock:
                if (!emit(bytes.data(), 0)) {
                    return false;
                }
                break;
            case Forgery::BlockLeftOut:
                bytes.clear();
                break;
            case Forgery::BlockTwice:
            case Forgery::BlockInserted: {
                // Twice: this block again; put in: the stretch of data after
                // it (from the start, for the last), as long as this block.
                const uint32_t from = f == Forgery::BlockTwice ? at : last ? 0 : at + n;
                const uint32_t size = std::min(n, length - from);
                if (!emit(data + from, size)) {
                    return false;
                }
                extra = size;
                break;
            }
            default:
                break;
            }
        }
        if (!bytes.empty() && !emit(bytes.data(), uint32_t(bytes.size()))) {
            // A chunk full before its data ends: the block put in pushed the
            // last blocks out, and the blocks do not add up to its length.
            return extra != 0 && block >= 3 && at + extra != length;
        }
        at += n;
    }
    return applied && block >= 3;
}

// One compressed block of a payload: where its bytes lie and the data bytes
// it gives.
struct PayloadBlock {
    uint32_t input = 0;
    uint32_t size = 0;
    uint32_t output = 0;
};

// The compressed blocks of a payload as an encoder wrote them (up to the raw
// start, or the data length), found by decoding them one by one; empty when
// they do not decode.
inline std::vector<PayloadBlock> SplitBlocks(ChunkCodecMode mode, const uint8_t* payload,
                                             uint32_t room, uint32_t dataLength,
                                             uint32_t rawStart) {
    std::vector<PayloadBlock> blocks;
    std::vector<uint8_t> work(LzsDecompressWorkSize());
    LzsDecompressInit(work.data());
    std::vector<uint8_t> out(size_t(room) + 0x10000);
    uint32_t input = 0;
    uint32_t produced = 0;
    while (produced < dataLength && input != rawStart && input < room) {
        uint32_t used = room - input;
        uint32_t made = uint32_t(out.size());
        if (mode == ChunkCodecMode::Lzs) {
            if ((LzsDecompress(payload + input, &used, out.data(), &made, work.data(), 0) &
                 kLzsIncomplete) != 0) {
                return {};
            }
        } else {
            size_t taken = 0;
            made =
                OwnMethodDecompress(payload + input, room - input, out.data(), out.size(), &taken);
            used = uint32_t(taken);
        }
        if (made == 0 || used == 0) {
            return {};
        }
        blocks.push_back({input, used, made});
        input += used;
        produced += made;
    }
    return blocks;
}

// Whether blocks giving `outputs` data bytes in all, followed (from
// `rawStart`, unless kRawStartNone) by a raw part, add up to `dataLength` in
// a payload of `room` bytes: what a decoder checks of a chunk.
inline bool AddsUp(const std::vector<uint8_t>& payload, uint32_t room, uint32_t dataLength,
                   uint32_t rawStart, uint64_t outputs, uint32_t blocksEnd) {
    uint32_t end = blocksEnd;
    if (rawStart == kRawStartNone) {
        if (outputs != dataLength) {
            return false;
        }
    } else {
        if (outputs >= dataLength || dataLength - outputs > room - rawStart) {
            return false;
        }
        end = rawStart + uint32_t(dataLength - outputs);
    }
    return std::all_of(payload.begin() + end, payload.begin() + room,
                       [](uint8_t b) { return b == 0; });
}

// A payload an encoder wrote (`room` bytes, its data length and raw start),
// with its block `index` left out (BlockLeftOut), written twice (BlockTwice)
// or with a copy of the next block (of the first, for the last) put before
// it (BlockInserted). The blocks and raw part behind it move with it; what
// no longer fits the room is cut off the end. *forged gets the payload and
// *forgedRawStart its raw start. False when the payload's blocks do not
// decode, `index` is not one of them, the shape is none of the three, or the
// forged payload would still add up (a sound chunk of other data).
inline bool MoveBlock(ChunkCodecMode mode, const std::vector<uint8_t>& payload, uint32_t room,
                      uint32_t dataLength, uint32_t rawStart, uint32_t index, Forgery f,
                      std::vector<uint8_t>* forged, uint32_t* forgedRawStart) {
    const std::vector<PayloadBlock> blocks =
        SplitBlocks(mode, payload.data(), room, dataLength, rawStart);
    const uint32_t count = uint32_t(blocks.size());
    if (index >= count ||
        (f != Forgery::BlockLeftOut && f != Forgery::BlockTwice && f != Forgery::BlockInserted)) {
        return false;
    }
    std::vector<uint32_t> order;
    for (uint32_t i = 0; i < count; ++i) {
        if (i == index && f == Forgery::BlockTwice) {
            order.push_back(i);
        } else if (i == index && f == Forgery::BlockInserted) {
            order.push_back((i + 1) % count);
        }
        if (i != index || f != Forgery::BlockLeftOut) {
            order.push_back(i);
        }
    }
    uint64_t sound = 0;
    for (const PayloadBlock& b : blocks) {
        sound += b.output;
    }
    const uint32_t raw = rawStart == kRawStartNone ? 0 : dataLength - uint32_t(sound);
    // The blocks that fit, each whole; when the blocks pushed out of the
    // room leave the rest adding up by chance (a sound chunk of other data),
    // one block fewer.
    for (size_t placed = order.size(); placed > 0; --placed) {
        forged->assign(room, 0);
        uint32_t pos = 0;
        uint64_t outputs = 0;
        size_t fitted = 0;
        for (; fitted < placed && blocks[order[fitted]].size <= room - pos; ++fitted) {
            const PayloadBlock& b = blocks[order[fitted]];
            std::copy_n(payload.begin() + b.input, b.size, forged->begin() + pos);
            pos += b.size;
            outputs += b.output;
        }
        *forgedRawStart = kRawStartNone;
        if (rawStart != kRawStartNone) {
            std::copy_n(payload.begin() + rawStart, std::min(raw, room - pos),
                        forged->begin() + pos);
            *forgedRawStart = pos;
        }
        if (!AddsUp(*forged, room, dataLength, *forgedRawStart, outputs, pos)) {
            return true;
        }
        if (fitted == order.size()) {
            return false; // all of it fits and adds up: no forgery
        }
        placed = fitted;
    }
    return false;
}

} // namespace codec_test
