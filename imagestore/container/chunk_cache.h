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
// bytes while the cache moves on. When room is needed, the pages whose every
// sector a reader took go first (the entry is replaced by one without them):
// a reader coming back for one opens the chunk again.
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
// pages of kPageBytes, a null page standing for zeros, unless it is marked
// gone: a page every byte of which was read, let go by the cache.
struct CachedChunk {
    static constexpr uint32_t kPageBytes = 32u << 10;
    static constexpr uint32_t kSectorBytes = 512;

    ChunkRecord record;
    std::vector<std::shared_ptr<uint8_t[]>> pages;
    std::vector<bool> gone; // empty: no page gone

    // The chunk's data as `decoder` delivers it, without zero-filling first,
    // but for the pages every sector of which was `taken` and, with
    // `wanted`, the pages it does not mark, which are gone (never decoded);
    // null when the decoder delivers less, no memory is left, or every page
    // is gone.
    static std::shared_ptr<CachedChunk> Decode(const ChunkRecord& record, ::ChunkDecoder* decoder,
                                               const struct TakenSectors* taken = nullptr,
                                               const std::vector<bool>* wanted = nullptr);
    // The chunk holding a copy of `bytes` (record.dataLength of them).
    static std::shared_ptr<CachedChunk> FromBytes(const ChunkRecord& record, const uint8_t* bytes);
    // The same chunk without the pages marked in `drop` (their memory is
    // shared, not copied); null without memory.
    std::shared_ptr<CachedChunk> Without(const std::vector<bool>& drop) const;
    // Whether every page of `length` bytes from `offset` on is still held.
    bool HasAll(uint32_t offset, uint32_t length) const;
    // Whether page `page` is held (not gone).
    bool Holds(size_t page) const { return gone.empty() || !gone[page]; }
    // This chunk with the pages it lacks taken from `more` (the same chunk,
    // opened for other pages; their memory is shared): null when `more`
    // adds none, is another chunk, or no memory is left.
    std::shared_ptr<CachedChunk> With(const CachedChunk& more) const;
    // Copies `length` bytes of the data from `offset` on (within the data);
    // every page they lie in must be held.
    void CopyOut(uint32_t offset, uint8_t* out, uint32_t length) const;
    // The memory the chunk holds.
    uint64_t Bytes() const;
};
using CachedChunkPtr = std::shared_ptr<const CachedChunk>;

// Bytes copied into the pages of kept chunks in this process, for tests and
// benchmarks that count work.
uint64_t GetKeptChunkCopyBytes();

// What readers took of one chunk's data, by 512-byte sectors: one bit each,
// a word per page. A sector that reads take in parts (a read ending within
// it, the next one starting there) counts its bytes until they fill it.
struct TakenSectors {
    std::vector<uint64_t> masks;
    std::unordered_map<uint32_t, uint32_t> parts; // sector -> bytes taken
    bool again = false; // a sector was taken twice: readers come back here

    // Marks bytes [from, to) of a chunk of `length` bytes; false without
    // memory (what was marked stays marked).
    bool Mark(uint32_t length, uint32_t from, uint32_t to);
    // Whether every sector of page `page` is taken.
    bool PageTaken(uint32_t length, size_t page) const;
    void Clear();
};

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
    // The chunk when it is held, without counting as a use; else null.
    CachedChunkPtr Peek(uint32_t number) const;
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
    // `taken`: what a reader took of it already. A chunk held already gains
    // the pages it lacks that this one holds.
    void Keep(CachedChunkPtr chunk, uint64_t generation, bool ahead = false,
              TakenSectors taken = {});
    // A reader took bytes [from, to) of chunk `number`'s data: when room is
    // needed, the pages every sector of which were taken (in whatever
    // pieces) go before any chunk does, as a walk reads a file's data once;
    // not those of a chunk a sector of which was taken twice (a table or
    // folder read again and again).
    void Taken(uint32_t number, uint32_t from, uint32_t to);
    // Whether `bytes` more fit the budget without dropping anything.
    bool HasRoom(uint64_t bytes) const;
    void Clear();
    uint64_t Bytes() const;
    size_t Count() const;

private:
    // Drops everything when a volume file was written since the last call.
    void DropWhenOutdated();
    void DropOne();
    bool Strip(uint32_t number);
    void MakeRoom(uint64_t bytes);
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
    // The sectors taken of the chunks held, and the chunks with pages taken.
    std::unordered_map<uint32_t, TakenSectors> taken_;
    std::unordered_set<uint32_t> strippable_;
    // Chunk numbers met, oldest first.
    std::deque<uint32_t> metOrder_;
    std::unordered_set<uint32_t> met_;
};

// The budget the cache of each set opened from now on gets; tests set a
// smaller one (0 puts the default back).
void SetChunkCacheBudgetForTests(uint64_t bytes);
uint64_t ChunkCacheBudget();

} // namespace kwv
