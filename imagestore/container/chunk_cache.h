// The decoded chunks of one open set kept for the readers that come back to
// them: a file system reads its tables, folders and files in turns, and
// without this every turn back to a chunk would read and decode it again.
//
// A bounded cache of decoded chunks by chunk number (a chunk of the less
// recently used half goes first), each with the record it was opened with (a
// chunk enters only after every check of the read path passed). A chunk is
// held in pages and a page of zeros takes no memory, so a chunk of free space
// that decodes to megabytes of zeros costs next to nothing: the budget counts
// the bytes a chunk holds, and a chunk holding more than a quarter of it is
// not kept. Entries are shared and immutable: a reader holding one keeps its
// bytes while the cache moves on.
//
// What enters: a chunk a reader sought out, or one it comes back to. A chunk
// reached by reading on enters only when it was met before (its number is
// remembered, not its data), and a chunk read wholly and read on past leaves,
// so a sequential reader leaves nothing behind. What goes first: a chunk read
// on past; a chunk found again gets a second chance.
//
// Any write to a volume file of any set in this process (volfiles write
// generation) empties it: what it holds is never newer than the files.
// Safe to call from several threads.
#pragma once

#include "imagestore/codec/chunk_codec.h"
#include "imagestore/container/chunk_record.h"

#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kwv {

// One decoded chunk: its record and its data (record.dataLength bytes) in
// pages of kPageBytes, a null page standing for zeros.
struct CachedChunk {
    static constexpr uint32_t kPageBytes = 32u << 10;

    ChunkRecord record;
    std::vector<std::unique_ptr<uint8_t[]>> pages;

    // The chunk's data as `decoder` delivers it, without zero-filling first;
    // null when the decoder delivers less or no memory is left.
    static std::shared_ptr<CachedChunk> Decode(const ChunkRecord& record, ::ChunkDecoder* decoder);
    // The chunk holding a copy of `bytes` (record.dataLength of them).
    static std::shared_ptr<CachedChunk> FromBytes(const ChunkRecord& record, const uint8_t* bytes);
    // Copies `length` bytes of the data from `offset` on (within the data).
    void CopyOut(uint32_t offset, uint8_t* out, uint32_t length) const;
    // The memory the chunk holds.
    uint64_t Bytes() const;
};
using CachedChunkPtr = std::shared_ptr<const CachedChunk>;

class ChunkCache {
public:
    // The budget of decoded bytes a cache of an open set holds by default.
    static constexpr uint64_t kDefaultBudget = 32u << 20;
    // How many chunk numbers of chunks read once are remembered.
    static constexpr size_t kRemembered = 4096;

    explicit ChunkCache(uint64_t budget = kDefaultBudget) : budget_(budget) {}

    // The chunk when it is held (and not outdated by a write), else null.
    CachedChunkPtr Find(uint32_t number);
    // Whether the chunk is held, without counting as a use.
    bool Holds(uint32_t number) const;
    // A reader read on past the end of chunk `number`, having read all of
    // it from its start (`wholly`) or not: a chunk read wholly and not found
    // again since it was kept goes now, else it goes first when room is
    // needed, until it is found again.
    void ReadPast(uint32_t number, bool wholly);
    // Whether chunk `number`, just opened, is to be kept: always when the
    // reader sought it out, else when it was met before. Remembers it.
    bool Admits(uint32_t number, bool soughtOut);
    // Keeps a chunk decoded from the files as they were at write generation
    // `generation` (taken before the chunk was read), dropping less recently
    // used ones to stay within the budget. A chunk opened ahead of a reader
    // that went elsewhere enters as the least recently used (`ahead`). A
    // chunk read before a later write, or no memory: nothing is kept.
    void Keep(CachedChunkPtr chunk, uint64_t generation, bool ahead = false);
    // Whether `bytes` more fit the budget without dropping anything.
    bool HasRoom(uint64_t bytes) const;
    void Clear();
    uint64_t Bytes() const;
    size_t Count() const;

private:
    // Drops everything when a volume file was written since the last call.
    void DropWhenOutdated();
    void DropOne();
    void Drop(std::list<CachedChunkPtr>::iterator victim);

    mutable std::mutex mutex_;
    const uint64_t budget_;
    uint64_t bytes_ = 0;
    uint64_t generation_ = 0;
    uint64_t seed_ = 0x9E3779B97F4A7C15u;
    // Most recently used first; the map points into the list.
    std::list<CachedChunkPtr> order_;
    std::unordered_map<uint32_t, std::list<CachedChunkPtr>::iterator> where_;
    std::unordered_set<uint32_t> passed_; // read past: at the end of the order
    std::unordered_set<uint32_t> used_;   // found again: a second chance
    // Chunk numbers met, oldest first.
    std::deque<uint32_t> metOrder_;
    std::unordered_set<uint32_t> met_;
};

// The budget the cache of each set opened from now on gets; tests set a
// smaller one (0 puts the default back).
void SetChunkCacheBudgetForTests(uint64_t bytes);
uint64_t ChunkCacheBudget();

} // namespace kwv
