// Chunk codecs: the objects through which the container fills a chunk's payload
// while writing (encoders) and takes the chunk's data out again while reading
// (decoders).
//
// A compressed chunk holds a run of compressed blocks followed, from the
// raw-start offset on, by bytes stored uncompressed up to the chunk's data
// length. The encoders switch to raw storage as soon as a block does not
// shrink (or is shorter than kMinCompressedBlock); the raw-start offset is what
// Finish returns and what the container records in the chunk record.
//
// All objects are reference-counted: they are created with one reference and
// destroyed by the Release that drops the count to 0. No method throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// Raw-start value of a chunk whose whole payload is compressed.
constexpr uint32_t kRawStartNone = 0xFFFFFFFFu;
// Blocks shorter than this are never compressed.
constexpr uint32_t kMinCompressedBlock = 4096;
// Largest block the own-method encoder compresses at once.
constexpr uint32_t kOwnMethodBlockLimit = 0xD800;
// Size of the own-method encoder's staging buffer.
constexpr uint32_t kOwnMethodStagingSize = 0xFF80;

// The compressed format a compressed-chunk decoder reads.
enum class ChunkCodecMode { Lzs, OwnMethod };

// Fills one chunk's payload. Encoders never write past payload + room.
class ChunkEncoder {
public:
    virtual uint32_t AddRef() = 0;
    // Drops a reference; destroys the object when the count reaches 0.
    virtual uint32_t Release() = 0;
    // Starts a chunk: the payload buffer and its room in bytes. Any earlier
    // chunk is forgotten.
    virtual void Begin(uint8_t* payload, uint32_t room) = 0;
    // Offers `length` bytes (a null source offers zeros). Returns how many were
    // taken; 0 means the chunk is full. Taking fewer than offered is normal:
    // the caller offers the rest again.
    virtual uint32_t Put(const uint8_t* source, uint32_t length) = 0;
    // Bytes taken since Begin (the chunk's uncompressed data length).
    virtual uint32_t GetInputCount() const = 0;
    // Writes out what is staged, zero-fills the rest of the room and returns
    // the raw-start offset (0 for a stored chunk, kRawStartNone when all of
    // the payload is compressed).
    virtual uint32_t Finish() = 0;

protected:
    virtual ~ChunkEncoder() = default;
};

// Where the blocks of one compressed chunk begin, as the walk of the chunk
// found them: the payload offset and the data offset of every block, and of
// the raw part when there is one (its last entry). `fresh` marks a block a
// decoder can start at with nothing decoded before it: every own-method
// block, and an LZS block that refers back to nothing before its own start
// and lies inside no later block's reach back, so that decoding on from it
// finds every byte the blocks after it refer to.
struct ChunkBlockMap {
    struct Block {
        uint32_t input;
        uint32_t output;
        bool fresh;
    };
    std::vector<Block> blocks; // in payload and data order
};
using ChunkBlockMapPtr = std::shared_ptr<const ChunkBlockMap>;

// Takes a chunk's data out of its payload.
class ChunkDecoder {
public:
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;
    // Starts a chunk: payload, its room, the chunk's data length and its
    // raw-start offset (as Finish returned them). Returns false when the room
    // is larger than the decoder was made for, or (compressed chunks) when the
    // payload is not what an encoder makes of that data length and raw start:
    // blocks that produce the data length exactly, landing on the raw start
    // when there is one, and zeros behind the last byte written. Get then
    // produces nothing. Every block is decoded here, before any byte is
    // given: a block left out, written twice or put in, whichever it is,
    // shows only where the blocks end.
    virtual bool Begin(const uint8_t* payload, uint32_t room, uint32_t dataLength,
                       uint32_t rawStart) = 0;
    // Produces up to `length` bytes of the chunk's data from `offset` on into
    // `dest` (a null destination skips them). Returns the bytes produced; fewer
    // than asked (cut at the data length, or damaged data) ends the data.
    virtual uint32_t Get(uint32_t offset, uint8_t* dest, uint32_t length) = 0;
    // Starts a chunk that an earlier Begin walked, with the map that walk
    // gave: the same payload bytes, room, data length and raw start (the
    // caller makes sure of it, by the chunk's CRCs). Nothing is decoded
    // here; Get decodes only the blocks that hold the bytes it is asked for,
    // from the nearest fresh block on. A block that fails to decode ends the
    // data there, as in Get after Begin.
    virtual bool BeginMapped(const uint8_t* payload, uint32_t room, uint32_t dataLength,
                             uint32_t rawStart, ChunkBlockMapPtr map) {
        (void)map;
        return Begin(payload, room, dataLength, rawStart);
    }
    // Checks a chunk as Begin does (every block decoded, and the blocks must
    // add up), keeping none of its data: for a check of the whole set, whose
    // reads take no bytes (Get with a null destination then only counts;
    // with one, it decodes again).
    virtual bool BeginChecked(const uint8_t* payload, uint32_t room, uint32_t dataLength,
                              uint32_t rawStart) {
        return Begin(payload, room, dataLength, rawStart);
    }
    // The block map the last Begin found, when the chunk has more than one
    // block; null otherwise (and after BeginMapped).
    virtual ChunkBlockMapPtr BlockMap() const { return nullptr; }
    // Whether the decoder holds the chunk's whole data, so that Get costs a
    // copy only: true after Begin, false after BeginMapped.
    virtual bool HoldsAll() const { return true; }
    // The chunk's whole data when the decoder holds it decoded in a buffer
    // of its own (a compressed chunk begun by Begin), for reading in place;
    // null otherwise.
    virtual const uint8_t* HeldData() const { return nullptr; }

protected:
    virtual ~ChunkDecoder() = default;
};

// Work the compressed-chunk decoders did in this process, for tests and
// benchmarks that count work: blocks decoded and the bytes they gave.
struct ChunkDecodeCounts {
    uint64_t blocks = 0;
    uint64_t bytes = 0;
};
ChunkDecodeCounts GetChunkDecodeCounts();
// The same, on the calling thread only.
ChunkDecodeCounts GetThreadChunkDecodeCounts();

// Factories: each returns null when a buffer cannot be allocated. `room` is
// the largest payload room the object will be given (data size - 96).
ChunkEncoder* CreateStoredChunkEncoder();
ChunkEncoder* CreateLzsChunkEncoder(uint32_t room);
ChunkEncoder* CreateOwnMethodChunkEncoder();
ChunkDecoder* CreateStoredChunkDecoder();
ChunkDecoder* CreateCompressedChunkDecoder(ChunkCodecMode mode, uint32_t room);
