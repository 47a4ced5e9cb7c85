/*
 * Reads one chunk's stored bytes from its volume and opens them in place in the same buffer.
 * ReadStoredChunk fills `buf` and returns a RawChunk, which UnsealChunk takes with the SealKeys
 * that KeysOf draws from the set's header record. UnsealChunk keeps a fixed order: it rebuilds
 * lost sub-blocks first, then checks the record, then checks the payload CRC, then unscrambles,
 * and only then starts a decoder.
 */
#include "imagestore/container/chunk_unseal.h"

#include "imagestore/container/volume_files.h"

#include <cstring>

namespace kwv {

RawChunk ReadStoredChunk(VolumeFile& file, uint64_t offset, uint32_t stored, bool ecc,
                         uint8_t* buf) {
    RawChunk raw;
    uint32_t done = 0;
    if (file.ReadAt(offset, buf, stored, &done) && done == stored) {
        return raw;
    }
    if (!ecc) {
        raw.status = kStoreShortRead;
        return raw;
    }
    // Each sub-block is read on its own. One that fails or comes back short is listed as erased,
    // to be rebuilt when the chunk is opened.
    for (uint32_t s = 0; s < kEccSubBlocks; ++s) {
        if (!file.ReadAt(offset + s * kEccSubBlockSize, buf + s * kEccSubBlockSize,
                         kEccSubBlockSize, &done) ||
            done != kEccSubBlockSize) {
            raw.erased[raw.erasedCount++] = s;
        }
    }
    raw.rebuild = true;
    // More erasures than the code can rebuild make the whole read fail.
    if (raw.erasedCount > kEccMaxErasures) {
        raw.status = kStoreShortRead;
    }
    return raw;
}

SealKeys KeysOf(const uint8_t* headerBytes) {
    SealKeys k;
    std::memcpy(k.headerBytes, headerBytes, kRecordSize);
    const ChunkRecord h = ChunkRecord::Parse(headerBytes);
    k.containerFlags = h.containerFlags;
    k.passwordCrc = h.passwordCrc;
    k.dataSize = h.dataSize;
    return k;
}

void ScramblePayload(uint8_t* chunk, uint32_t passwordCrc, uint32_t dataSize) {
    const uint32_t k = passwordCrc ^ kScrambleMask;
    // The key bytes are laid out least significant first and copied into a word, so each payload
    // byte meets the same key byte on any host. Only whole words below dataSize are touched: with
    // a payload offset of 0 and a dataSize of 10, the words at 0 and 4 are XORed and bytes 8 and 9
    // stay as they are.
    const uint8_t key[4] = {uint8_t(k), uint8_t(k >> 8), uint8_t(k >> 16), uint8_t(k >> 24)};
    uint32_t word;
    std::memcpy(&word, key, 4); // the key as the words lie in memory
    for (uint32_t i = GetPayloadOffset(chunk); i + 4 <= dataSize; i += 4) {
        uint32_t v;
        std::memcpy(&v, chunk + i, 4);
        v ^= word;
        std::memcpy(chunk + i, &v, 4);
    }
}

Unsealed UnsealChunk(const SealKeys& keys, const RawChunk& raw, uint32_t number, uint8_t* buf,
                     ::ChunkDecoder* stored, ::ChunkDecoder* set, const KnownBlocks* known,
                     bool check) {
    Unsealed u;
    u.readStatus = raw.status;
    // A rebuild runs only after a read that succeeded, and a failed rebuild counts as a short
    // read.
    if (u.readStatus == kStoreOk && raw.rebuild &&
        ::EccRebuildChunk(buf, raw.erased, raw.erasedCount) != 0) {
        u.readStatus = kStoreShortRead;
    }
    if (u.readStatus != kStoreOk) {
        return u;
    }
    const ChunkRecord r = ChunkRecord::Parse(buf);
    u.record = r;
    u.recordOk = CheckRecord(buf, r) == kStoreOk &&
                 CheckAgainstHeader(buf, keys.headerBytes) == kStoreOk && r.chunkNumber == number;
    if (!u.recordOk) {
        return u;
    }
    // The CRC is taken over the payload as stored, before unscrambling.
    if ((keys.containerFlags & kFlagPayloadCrc) && PayloadCrc(buf, r.dataSize) != r.payloadCrc) {
        u.tailStatus = kStoreInvalid;
        return u;
    }
    if (ProtectionOf(keys.containerFlags) == 2) {
        ScramblePayload(buf, keys.passwordCrc, keys.dataSize);
    }
    u.decoder = (r.chunkFlags & kChunkCompressed) ? set : stored;
    // Known blocks count only when payload CRCs are kept and both CRCs match, so they describe
    // these very bytes.
    const bool same = known != nullptr && (keys.containerFlags & kFlagPayloadCrc) &&
                      known->headerCrc == r.headerCrc && known->payloadCrc == r.payloadCrc;
    const bool mapped = same && known->map != nullptr;
    if (same && known->refused) {
        u.tailStatus = kStoreInvalid; // these very bytes did not add up before
        u.blocksRefused = true;
        u.decoder = nullptr;
    } else if (u.decoder == nullptr) {
        u.tailStatus = kStoreWrongMode;
    } else if (check) {
        if (!u.decoder->BeginChecked(buf + kRecordSize, r.PayloadRoom(), r.dataLength,
                                     r.storedLength)) {
            u.tailStatus = kStoreInvalid;
            u.blocksRefused = true;
        }
    } else if (mapped ? !u.decoder->BeginMapped(buf + kRecordSize, r.PayloadRoom(), r.dataLength,
                                                r.storedLength, known->map)
                      : !u.decoder->Begin(buf + kRecordSize, r.PayloadRoom(), r.dataLength,
                                          r.storedLength)) {
        u.tailStatus = kStoreInvalid; // the codec's output disagrees with bytes 64 and 72
        u.blocksRefused = true;
    }
    return u;
}

} // namespace kwv
