// Opening one chunk that was read from its volume: rebuilding lost sub-blocks,
// the checks of its record and payload, unscrambling and starting its
// decoder. A pure computation on the chunk's bytes, run on the caller's thread
// or on a worker.
#pragma once

#include "imagestore/codec/chunk_codec.h"
#include "imagestore/codec/error_correction.h"
#include "imagestore/container/chunk_record.h"
#include "imagestore/store_error.h"

#include <cstdint>

namespace kwv {

class VolumeFile;

// What reading a chunk's stored bytes gave: a failure, the whole chunk, or
// (with error correction) the chunk read again sub-block by sub-block with
// the sub-blocks that could not be read.
struct RawChunk {
    int status = kStoreOk;
    bool rebuild = false;
    uint32_t erased[kEccSubBlocks] = {};
    uint32_t erasedCount = 0;
};

// Reads the `stored` bytes of one chunk at `offset` of `file` into `buf`;
// when the whole read fails and the set keeps error correction (`ecc`), reads
// again sub-block by sub-block, for the lost ones to be rebuilt when the
// chunk is opened.
RawChunk ReadStoredChunk(VolumeFile& file, uint64_t offset, uint32_t stored, bool ecc,
                         uint8_t* buf);

// What a chunk is checked and unscrambled with: the set's header record.
struct SealKeys {
    uint8_t headerBytes[kRecordSize] = {};
    uint32_t containerFlags = 0;
    uint32_t passwordCrc = 0;
    uint32_t dataSize = 0;
};
SealKeys KeysOf(const uint8_t* headerBytes);

// The outcome of opening a chunk, kept apart in the order its checks count:
// the read and rebuild, the record on its own, against the header and its
// number, then (after the caller checked the chunk's place in the set) the
// payload CRC and the decoder's check of the payload.
struct Unsealed {
    int readStatus = kStoreOk;
    bool recordOk = false;
    int tailStatus = kStoreOk;
    bool blocksRefused = false; // the decoder found blocks that do not add up
    ChunkRecord record;
    ::ChunkDecoder* decoder = nullptr;
};

// The block map an earlier opening of a chunk found, with the record CRC and
// payload CRC the chunk had then: it serves a later opening only when both
// are the same again (and the set keeps payload CRCs), so that the map
// describes the very bytes that passed the checks. `refused` (no map): those
// bytes held blocks that do not add up, and a later opening of the same
// bytes is refused without walking them again.
struct KnownBlocks {
    uint32_t headerCrc = 0;
    uint32_t payloadCrc = 0;
    ChunkBlockMapPtr map;
    bool refused = false;
};

// Opens chunk `number` in `chunk` (the stored chunk plus the codecs' slack).
// `stored` decodes stored chunks, `set` compressed ones (null when the set
// has no codec). On success the returned decoder delivers the chunk's data
// from `chunk` until either is used again. With `known` blocks that fit the
// chunk, its decoder decodes only what is read (ChunkDecoder::BeginMapped);
// known blocks that were refused refuse it at once; else every block is
// walked before the chunk counts as opened. With `check`
// (the check of a whole set, which keeps no data), every block is walked and
// none kept (ChunkDecoder::BeginChecked).
Unsealed UnsealChunk(const SealKeys& keys, const RawChunk& raw, uint32_t number, uint8_t* chunk,
                     ::ChunkDecoder* stored, ::ChunkDecoder* set,
                     const KnownBlocks* known = nullptr, bool check = false);

// XORs the payload words of a chunk (from its payload offset up to the data
// size) with the password's key; the same call scrambles and unscrambles.
void ScramblePayload(uint8_t* chunk, uint32_t passwordCrc, uint32_t dataSize);

} // namespace kwv
