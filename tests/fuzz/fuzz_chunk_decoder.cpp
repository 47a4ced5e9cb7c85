// The compressed-chunk decoder on an arbitrary payload and record fields:
// sequential, backward and skipping reads must stay inside the data length,
// a chunk begun again with the block map its walk found gives the same
// bytes as the walk did, and so does one begun lazily. A chunk the walk
// refuses gives lazily no byte from its first block of other than an
// encoder's block size on (every block but a chunk's last takes all the
// room left, up to the own method's limit): a block that ends short or long
// would shift every byte behind it.
// One decoder per mode serves every run (Begin starts a chunk afresh), so a
// run spends its time decoding, not on the decoders' windows.
#include "imagestore/codec/chunk_codec.h"
#include "imagestore/codec/lzs.h"
#include "imagestore/codec/own_method.h"
#include "include/kwbytes.h"

#include <algorithm>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kRoom = 0x20000 - 96;

// The bytes of the chunk's first block, decoded alone (the only bytes a
// chunk begun lazily may give before its blocks are known to add up).
uint32_t FirstBlock(ChunkCodecMode mode, const uint8_t* payload, uint32_t room, uint32_t rawStart,
                    std::vector<uint8_t>* data) {
    static std::vector<uint8_t> work(LzsDecompressWorkSize());
    LzsDecompressInit(work.data());
    data->clear();
    static std::vector<uint8_t> block(kRoom + 128);
    if (room == 0 || rawStart == 0) {
        return 0;
    }
    uint32_t used = 0;
    uint32_t out = 0;
    if (mode == ChunkCodecMode::Lzs) {
        uint32_t in = room;
        out = uint32_t(block.size());
        const uint32_t status = LzsDecompress(payload, &in, block.data(), &out, work.data(), 0);
        used = in;
        out = (status & kLzsIncomplete) != 0 ? 0 : out;
    } else {
        size_t taken = 0;
        out = OwnMethodDecompress(payload, room, block.data(), block.size(), &taken);
        used = uint32_t(taken);
    }
    if (used == 0 || used > room) {
        return 0;
    }
    data->assign(block.begin(), block.begin() + out);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 9) {
        return 0;
    }
    ChunkCodecMode mode = (data[0] & 1) ? ChunkCodecMode::OwnMethod : ChunkCodecMode::Lzs;
    // Small data lengths are the common case; keep the reads short enough.
    uint32_t dataLength = kwbytes::LoadLe32(data + 1) % (4 * kRoom);
    uint32_t rawStart = kwbytes::LoadLe32(data + 5);
    if ((data[0] & 2) != 0) {
        rawStart = 0xFFFFFFFFu;
    }
    std::vector<uint8_t> payload(data + 9, data + size);
    uint32_t room = static_cast<uint32_t>(std::min<size_t>(payload.size(), kRoom));
    static ChunkDecoder* const lzs = CreateCompressedChunkDecoder(ChunkCodecMode::Lzs, kRoom);
    static ChunkDecoder* const own = CreateCompressedChunkDecoder(ChunkCodecMode::OwnMethod, kRoom);
    ChunkDecoder* decoder = mode == ChunkCodecMode::Lzs ? lzs : own;
    if (decoder == nullptr) {
        return 0;
    }
    const bool begun = decoder->Begin(payload.data(), room, dataLength, rawStart);
    static std::vector<uint8_t> out(kRoom);
    const ChunkBlockMapPtr map = begun ? decoder->BlockMap() : nullptr;
    if (map != nullptr) {
        // The walked data, then the same places read through the map.
        static std::vector<uint8_t> mapped(kRoom);
        const uint32_t want = std::min<uint32_t>(kRoom / 2, dataLength);
        const uint32_t from[] = {dataLength - want, 0, dataLength / 3};
        for (uint32_t at : from) {
            const uint32_t got = decoder->Get(at, out.data(), want);
            static ChunkDecoder* const again[2] = {
                CreateCompressedChunkDecoder(ChunkCodecMode::Lzs, kRoom),
                CreateCompressedChunkDecoder(ChunkCodecMode::OwnMethod, kRoom)};
            ChunkDecoder* other = again[mode == ChunkCodecMode::OwnMethod];
            if (other == nullptr ||
                !other->BeginMapped(payload.data(), room, dataLength, rawStart, map) ||
                other->Get(at, mapped.data(), want) != got ||
                std::memcmp(out.data(), mapped.data(), got) != 0) {
                std::abort();
            }
        }
    }
    // Begun lazily, the chunk gives the bytes the walk gave as far as a read
    // goes, and its walk ends as the one when begun did.
    static ChunkDecoder* const lazy[2] = {
        CreateCompressedChunkDecoder(ChunkCodecMode::Lzs, kRoom),
        CreateCompressedChunkDecoder(ChunkCodecMode::OwnMethod, kRoom)};
    ChunkDecoder* late = lazy[mode == ChunkCodecMode::OwnMethod];
    if (late != nullptr && late->BeginLazy(payload.data(), room, dataLength, rawStart)) {
        static std::vector<uint8_t> early(kRoom);
        const uint32_t at = dataLength / 3;
        // Half of what is left: a read that stops short of the chunk's end.
        const uint32_t want = std::min<uint32_t>(kRoom / 2, (dataLength - at + 1) / 2);
        const uint32_t got = late->Get(at, early.data(), want);
        if (begun && (got != want || decoder->Get(at, out.data(), want) != want ||
                      std::memcmp(out.data(), early.data(), want) != 0)) {
            std::abort();
        }
        if (!begun && got != 0) {
            static std::vector<uint8_t> regular;
            if (got != want ||
                at + got > FirstBlock(mode, payload.data(), room, rawStart, &regular) ||
                std::memcmp(regular.data() + at, early.data(), got) != 0) {
                std::abort();
            }
        }
        if (late->FinishWalk() != begun) {
            std::abort();
        }
    } else if (begun) {
        std::abort();
    }
    const uint32_t offsets[] = {0, dataLength / 2, 1, dataLength - 1};
    for (uint32_t offset : offsets) {
        uint32_t want = std::min<uint32_t>(kRoom, dataLength);
        uint32_t got = decoder->Get(offset, (offset & 1) ? nullptr : out.data(), want);
        if (got > want || (offset < dataLength && got > dataLength - offset) ||
            (offset >= dataLength && got != 0)) {
            std::abort();
        }
    }
    return 0;
}
