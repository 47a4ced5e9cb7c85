// StoreContainer: one container of named streams over a set of volume files.
// It owns the set's first record and password, one chunk buffer (read or
// write), the chunk codecs, the directory tables and the stream table, and
// hands out one stream reader, one stream writer and one stream enumerator
// at a time. Its volume files are the volume set's; the chunks it writes are
// the chunk writer's.
#pragma once

#include "imagestore/container/chunk_cache.h"
#include "imagestore/container/chunk_record.h"
#include "imagestore/container/chunk_unseal.h"
#include "imagestore/container/chunk_writer.h"
#include "imagestore/container/codec_adapter.h"
#include "imagestore/container/container_directory.h"
#include "imagestore/container/stream_table.h"
#include "imagestore/container/volume_set.h"
#include "kwvaults_callbacks.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace kwv {

class StreamReader;
class StreamWriter;
class StreamEnumerator;
class ReadAhead;
class ReadPlan;
struct PlannedChunk;
struct ChunkSlot;
struct DeliverySlot;
struct DeliveryState;
class WorkerPool;

// CONTAINER_OPTIONS of a new set.
constexpr uint32_t kOptPayloadCrc = 0x1;
constexpr uint32_t kOptLzs = 0x2;
constexpr uint32_t kOptOwnMethod = 0x8;
constexpr uint32_t kOptVerifyVolumes = 0x10;
constexpr uint32_t kOptNoDirectoryCopy = 0x80;
constexpr uint32_t kOptClosed = 0x100;
constexpr uint32_t kOptErrorCorrection = 0x200;
constexpr uint32_t kOptOldSignature = 0x400;
constexpr uint32_t kOptKeepLastMedium = 0x800;

// GetInfo bits.
constexpr uint32_t kInfoPayloadCrc = 0x01;
constexpr uint32_t kInfoLzs = 0x02;
constexpr uint32_t kInfoOwnMethod = 0x08;
constexpr uint32_t kInfoVerifyVolumes = 0x10;
constexpr uint32_t kInfoPassword = 0x20;
constexpr uint32_t kInfoNoDirectoryCopy = 0x80;
constexpr uint32_t kInfoClosed = 0x100;
constexpr uint32_t kInfoErrorCorrection = 0x200;
constexpr uint32_t kInfoOldSignature = 0x400;
constexpr uint32_t kInfoKeepLastMedium = 0x800;

class StoreContainer final : public PASSWORD_SINK {
    // It fills this object's chunk buffer and hands chunks back to store.
    friend class ChunkWriter;
    // It reads the set's first record and prompts through the caller.
    friend class VolumeSet;

public:
    uint32_t AddRef();
    uint32_t Release();
    void* QueryExtension(uint32_t) { return nullptr; }
    int DeleteSet();
    int VerifyAll();
    // Closes the set, writing its directory when it was written to (and
    // undoing the writing when that fails). Never throws.
    int Close();
    // Closes a set opened for appending without writing anything, as long as
    // nothing of the append has reached the disk; else as Close.
    int Abandon();
    // Closes without writing a directory: an append is taken back, a new set
    // is removed. For a writer whose data cannot all be kept. 0 when
    // everything written was taken back, 1805 when something stays. Never
    // throws.
    int Discard();
    void GetInfo(uint32_t* bits, uint32_t* volumes, uint64_t* storedSize, uint64_t* streamLength);
    void GetPath(char* buffer, size_t size) const;
    // Settles the segment being written first, so that the answer depends on
    // the data alone, never on how far the workers got.
    int32_t GetCurrentChunk();
    // Stores everything written so far, waiting for the workers, and returns
    // the first failure of it (which the next append or the close reports again).
    int SettleWrites();
    void SetReadAhead(uint32_t chunk);
    StreamReader* OpenStream(const char* path, int* error);
    StreamWriter* CreateStream(const char* path, uint32_t tag1, uint32_t tag2, int* error);
    StreamEnumerator* EnumerateStreams(const char* path, char* name, size_t size, int* error);
    int ReadSmallStream(const char* path, uint32_t* tag1, uint32_t* tag2, uint64_t* start,
                        uint64_t* length, void* buffer, uint32_t size, uint32_t* inlineLength);
    int WriteSmallStream(const char* path, const void* data, uint32_t length);
    // Write mode, no stream writer or enumerator open: takes a stream and its
    // children out of the stream table.
    int RemoveStream(const char* path);

    uint32_t TryPassword(const char16_t* text) override;

    // Creation (see the free functions below).
    StoreContainer(std::string path, MEDIA_CHANGE_CALLBACK* callback);
    int Open(bool append);
    int OpenForAppend(uint64_t volumeLimit);
    int Create(const char16_t* password, uint64_t volumeLimit, uint32_t options);
    uint32_t FreeCreationTime() const;

    // Used by the stream objects.
    // Reads stream-space bytes; *done (when given) counts the bytes delivered,
    // also when the read fails partway.
    int ReadSpace(uint64_t offset, uint8_t* buffer, uint64_t length, uint64_t* done = nullptr);
    // The open stream's reader reads stretches [first, second) of the stream
    // space next, in this order: their chunks are opened ahead on the
    // workers. Replaces what is left of the last plan; ignored without a
    // reader, in write mode or with one thread. 0, or 1806 (plan dropped).
    int PlanReads(std::vector<std::pair<uint64_t, uint64_t>> stretches);
    int AppendSpace(const uint8_t* data, uint64_t length, uint64_t* firstOffset);
    // Takes stream-space bytes a worker decoded: their offset, the bytes and
    // their count. Answers 0, or a code that stops the delivery.
    using SpaceSink = std::function<int(uint64_t offset, const uint8_t* data, uint32_t length)>;
    // Decodes stream-space bytes [from, to) on the workers and hands them to
    // `sink` on the worker that decoded them: every byte once, the chunks in
    // no set order and several at a time (the sink must allow that). Each
    // chunk goes through the checks of a read (its record and place, the
    // payload CRC, its blocks) before any of its bytes is handed on. With
    // progress through the callback (a cancel gives 7). Read mode; returns
    // the failure of the first chunk, in stream order, that failed (a read,
    // a check or the sink), so that the result does not depend on timing.
    // `onCaller`: every chunk is decoded and handed on on the calling
    // thread, none on the workers (a sink that must stay on that thread).
    int DeliverSpace(uint64_t from, uint64_t to, const SpaceSink& sink, bool onCaller = false);
    StreamTable& Table() { return table_; }
    void Detach(StreamReader* reader);
    void Detach(StreamWriter* writer);
    void Detach(StreamEnumerator* enumerator);
    bool Writing() const { return mode_ == Mode::Write; }
    // True when the set was opened at an earlier directory because the
    // chunks after it carry none (a write that stopped, a missing volume).
    bool FellBack() const { return recovered_; }
    // Why the stream a path names cannot be read: 1802 for an entry that does
    // not hold together, the code of its chunks' loss for bytes on a volume
    // that is missing, cut short or unreadable (see LostChunks); 0 when it
    // can (or there is no such stream).
    int StreamDamage(const char* path);
    // The memory the decoded-chunk cache holds (read mode).
    uint64_t CachedBytes() const { return cache_ ? cache_->Bytes() : 0; }

private:
    enum class Mode { None, Read, Write };
    ~StoreContainer();

    // Takes the first record of the first volume opened, asking for the
    // password when the set has one.
    int AcceptHeader(const uint8_t* bytes);

    // Reading (container_read.cpp).
    int LoadChunk(uint32_t number);
    // Makes a chunk of the decoded-chunk cache the loaded one when it is
    // held there and still lies where it must.
    bool TakeCachedChunk(uint32_t number);
    // Makes a kept chunk the loaded one (its place checked by the caller).
    void UseKeptChunk(CachedChunkPtr kept);
    // Whether what the reads leave of the loaded chunk is to be kept (read
    // mode only): when the cache admits it.
    void KeepLoadedChunk(bool soughtOut);
    // Notes that a read took bytes [from, to) of the loaded chunk's data.
    void NoteTaken(uint32_t from, uint32_t to);
    // The cache, made on first use; false when chunks are not kept.
    bool MakeCache();
    // Whether the chunk `decoder` opened is worth decoding whole for the cache.
    bool KeepsWhole(const ChunkRecord& record, const ::ChunkDecoder* decoder) const;
    // Keeps what the reads left of the loaded chunk as the reader leaves it.
    void KeepLeftChunk(bool readingOn);
    // Hands the chunks opened ahead before `upTo` to the cache; without
    // `wait`, only those the workers finished.
    void KeepReadAhead(uint32_t upTo, bool wait);
    // Reads the stored bytes of chunk `indexInVolume` of the current volume.
    RawChunk ReadChunkBytes(uint32_t indexInVolume, uint8_t* chunk);
    // Makes an opened chunk the loaded one when it lies where it must.
    int AcceptChunk(const Unsealed& opened);
    // Queues the chunks after `number` in the current volume for opening
    // ahead; `hit` when `number` came from the read-ahead.
    void ReadOnAhead(uint32_t number, bool hit);
    // Before chunk `number` (its stored bytes in the chunk buffer) is opened
    // on the caller's thread: queues the chunks after it that the read under
    // way spans, so that the workers open them while this one is decoded.
    // True when it queued any.
    bool OpenSpanAhead(uint32_t number);
    // Opens the loaded chunk from its file again, bypassing the cache.
    int ReopenLoadedChunk();
    // Makes the read-ahead; false when it cannot be had.
    bool MakeReadAhead();
    void QueueAhead(ChunkSlot* slot, uint32_t number, uint32_t k);
    void DropReadAhead();
    bool PlaceFits(const ChunkRecord& record) const;
    // Remembers where a chunk that passed its checks lies in the stream space.
    void NotePlace(const ChunkRecord& record);
    // The block map of chunk `number` from an earlier opening, or null.
    const KnownBlocks* KnownBlocksOf(uint32_t number) const;
    // Remembers the block map `decoder` found for the chunk it just opened.
    void NoteBlocks(const ChunkRecord& record, const ::ChunkDecoder* decoder);
    void NoteBlocks(const ChunkRecord& record, ChunkBlockMapPtr map);
    // Remembers that the blocks of the chunk `record` heads do not add up,
    // so that opening the same bytes again refuses them without a walk.
    void NoteRefused(const ChunkRecord& record);
    void Remember(const ChunkRecord& record, KnownBlocks known);
    // Narrows a search for `offset` to [*lo, *hi] by the places known; the
    // chunk known to hold it, else kNoChunk.
    uint32_t KnownPlace(uint64_t offset, uint32_t* lo, uint32_t* hi, uint64_t* loOff,
                        uint64_t* hiEnd) const;
    int Locate(uint64_t offset);
    // Finds the chunk holding `offset` by the places known and the index,
    // asking `probe` for the record of each chunk it tries: *found is that
    // chunk's record. kStoreNotFound, or the probe's failure.
    using ChunkProbe = std::function<int(uint32_t number, ChunkRecord* record)>;
    int Search(uint64_t offset, const ChunkProbe& probe, ChunkRecord* found);

    // Delivering a stretch from the workers (container_deliver.cpp): the
    // record of chunk `number`, checked, with its place after `before` (null
    // for the first one); a record that cannot be read on its own is taken
    // from the chunk loaded as a read loads it.
    int RecordToDeliver(uint32_t number, const ChunkRecord* before, ChunkRecord* r);
    int DeliverChunks(uint64_t from, uint64_t to, const SpaceSink& sink, bool onCaller);
    int QueueDelivery(const ChunkRecord& r, uint64_t from, uint64_t to, DeliverySlot* slot,
                      DeliveryState* state, const SealKeys& keys, const SpaceSink& sink,
                      WorkerPool& pool);

    // Reading ahead what the reader said it reads next (container_plan.cpp).
    // The record of chunk `number` of the volume at hand read on its own
    // (nothing decoded), when it passes the checks a record alone can pass.
    int ReadRecordOf(uint32_t number, ChunkRecord* record);
    // Queues the planned chunks that fit the window.
    void FillPlan();
    bool WantedHere(const ChunkRecord& r, PlannedChunk* c);
    bool ReadThere(uint32_t k, PlannedChunk* c);
    // Hands the planned chunks the workers opened to the cache.
    void KeepPlanned();
    // Hands the chunks `plan`'s workers opened to the cache.
    void KeepOpened(ReadPlan& plan);
    // Makes chunk `number`, as a plan's worker opened it (from the files as
    // they were at write generation `generation`; null when it did not open
    // soundly), the loaded one, and keeps it; false when it is not sound.
    bool UseOpened(uint32_t number, CachedChunkPtr chunk, ChunkBlockMapPtr map,
                   uint64_t generation);
    // Makes planned chunk `number` the loaded one when it opened soundly;
    // false when it is not planned or must be loaded as any other.
    bool TakePlanned(uint32_t number);
    bool Planned(uint32_t number) const;
    // Whether the run of reads before the read under way ended in the loaded
    // chunk, less than its own length before the chunk's end.
    bool RunEndsNearChunkEnd() const;
    // Opens chunk `number` on the workers for a reader that left the chunk
    // before it there and comes back (container_plan.cpp).
    void OpenNextAhead(uint32_t number);
    // Makes chunk `number` the loaded one when OpenNextAhead had a worker
    // open it soundly; false when none did.
    bool TakeNextAhead(uint32_t number);
    uint32_t FirstGuess(uint64_t offset, uint32_t lo, uint32_t hi, uint64_t loOff,
                        uint64_t hiEnd) const;
    bool Covers(uint64_t offset) const;
    int FindLastChunk(uint64_t* directoryAt);
    int FindEarlierDirectory(uint32_t last, uint64_t* directoryAt);
    void MarkLostChunks();
    void SpanOfChunks(uint32_t first, uint32_t end, uint64_t* from, uint64_t* to);
    int ReadDirectory(uint64_t at, bool countsKnown, DirectoryRecord* dir);
    int CompleteIndex(uint32_t fromChunk);
    bool AllocateChunkBuffer();
    int ReadSetUp(bool append);
    // The directory copy in chunk 0 (*found), or the committed end that
    // chunk 0 names while an append is under way (*marked).
    int FindDirectoryCopy(uint64_t* at, bool* found, bool* marked);
    int FindCommittedEnd(const CommittedEnd& end, uint64_t* at);
    int SetUpAppend();

    // Rewriting what is on disk (container_commit.cpp).
    std::string RollbackPath() const;
    bool Chunk0Sound(const uint8_t* bytes, uint32_t stored) const;
    bool ReadRollback(std::vector<uint8_t>& out, uint32_t stored) const;
    void LoadRollback();
    int ReadChunk0(VolumeFile* f, std::vector<uint8_t>& out);
    int RewriteChunk0(VolumeFile* f, const uint8_t* old, const uint8_t* now);
    int ClearChunk0Directory();
    int PrepareAppend();
    bool WroteAnything() const;
    int RollBackAppend();
    // Undoes what this object wrote: a new set goes, an append is taken back.
    bool UndoWriting();

    // Writing (container_write.cpp); the chunks themselves are the chunk
    // writer's.
    int SetUpWriting();
    // Stores a sealed chunk in its volume and counts it.
    int StoreChunk(const uint8_t* bytes, const ChunkRecord& record);
    int CloseWriting();
    void EndWriting();
    int FinishWriting();
    bool RemoveCreatedSet();
    std::vector<uint8_t> BuildDirectory() const;
    int WriteDirectoryCopy(const std::vector<uint8_t>& directory);
    void Scramble(uint8_t* chunk) const;

    std::string path_;
    MEDIA_CHANGE_CALLBACK* callback_;
    uint32_t refs_ = 1;
    Mode mode_ = Mode::None;

    bool haveHeader_ = false;
    ChunkRecord header_;
    uint8_t headerBytes_[kRecordSize] = {};
    std::u16string password_;
    bool passwordOk_ = false;

    StreamTable table_;
    ChunkIndex index_;
    // The volume files: the one at hand, the volume table, media prompts.
    VolumeSet volumes_{*this};

    // Counters of the set.
    uint32_t chunkCount_ = 0;
    uint64_t streamLength_ = 0;
    uint32_t reservedSize_ = 0;

    // The chunk buffer (read or write) and the chunk in it.
    std::vector<uint8_t> buffer_;
    ChunkRecord chunk_;
    bool chunkLoaded_ = false; // read mode: buffer holds chunk_.chunkNumber
    // What loaded chunks are checked against: the chunks the directory's
    // index covers, and the last chunk that passed its checks.
    uint32_t indexedChunks_ = 0;
    bool haveNeighbour_ = false;
    ChunkRecord neighbour_;
    // Read mode: stream offset -> (chunk number, end) of the chunks met, so
    // that finding an offset again opens no chunk but the one holding it.
    std::map<uint64_t, std::pair<uint32_t, uint64_t>> places_;
    static constexpr size_t kMaxPlaces = 1u << 16;
    // Read mode: the block maps of the chunks opened so far, so that opening
    // one again (its decoded data no longer kept) decodes only what is read;
    // bounded by the blocks they hold.
    std::unordered_map<uint32_t, KnownBlocks> blockMaps_;
    size_t mappedBlocks_ = 0;
    static constexpr size_t kMaxMappedBlocks = 1u << 18;
    DecoderPtr storedDecoder_, setDecoder_;
    ::ChunkDecoder* decoder_ = nullptr;
    // Read mode: the decoded chunks readers come back to, and the loaded
    // chunk's entry there (its data serves the reads when it is set).
    bool cacheChunks_ = false;
    std::unique_ptr<ChunkCache> cache_;
    CachedChunkPtr cached_;
    bool reopening_ = false; // ReopenLoadedChunk: the cache is passed by
    // The loaded chunk, served by its decoder, is kept as the reader leaves
    // it, without the pages the reads took.
    bool keepOnLeave_ = false;
    TakenSectors loadedTaken_;
    uint64_t loadedGeneration_ = 0; // write generation the loaded chunk was read at
    // Threads this object works with, and the chunks opened ahead of a
    // sequential reader (read mode, more than one thread).
    uint32_t threads_ = 1;
    std::unique_ptr<ReadAhead> ahead_;
    // The chunks the reader of the open stream said it reads next (after
    // ahead_: it goes first, as its chunks are opened on ahead_'s workers).
    std::unique_ptr<ReadPlan> plan_;
    // The chunks after those a reader going round the folders left, opened
    // on ahead_'s workers.
    std::unique_ptr<ReadPlan> nextAhead_;
    // At most this many chunks are opened ahead: each slot holds a chunk's
    // stored bytes and its decoded data.
    static constexpr uint32_t kAheadWindow = 2;
    static constexpr uint32_t kAheadAfter = 2;
    // A check of the whole set keeps no chunk: its window gives every worker
    // a chunk to open, and one more for the reader to take.
    static constexpr uint32_t kVerifyWindow = 17;
    bool verifying_ = false;
    void Verifying(bool on);
    uint32_t AheadWindow() const {
        return verifying_ ? std::min(threads_ + 1, kVerifyWindow)
                          : std::min(threads_, kAheadWindow);
    }
    uint32_t readFrom_ = kNoChunk; // lowest offset read in the loaded chunk
    uint64_t readEnd_ = 0;         // stream offset the read under way ends at; 0: none
    uint32_t spanLast_ = kNoChunk; // last chunk queued for the read under way
    uint64_t lastReadEnd_ = 0;     // where the last read ended
    uint64_t runBegin_ = 0;        // where the run of reads, each after the last, began
    uint64_t leftRunBegin_ = 0;    // the run before the read under way
    uint64_t leftRunEnd_ = 0;
    bool readsOn_ = false;         // the read under way starts there
    uint32_t onwardRun_ = 0;       // chunks loaded in a row, each after the one before
    uint32_t aheadDepth_ = 1;      // chunks to keep queued
    uint64_t aheadGeneration_ = 0; // write generation when the first queued was read
    static constexpr uint32_t kNoChunk = 0xFFFFFFFFu;
    // Write mode: the chunk being filled, its encoders and the segments
    // written behind the caller.
    ChunkWriter chunks_{*this};
    // A failure met while settling (GetCurrentChunk, SettleWrites): the next
    // append or the close reports it.
    int unreported_ = 0;

    StreamReader* reader_ = nullptr;
    StreamWriter* writer_ = nullptr;
    StreamEnumerator* enumerator_ = nullptr;

    bool verifyVolumes_ = false;
    bool oldSignature_ = false;
    bool keepLastMedium_ = false;
    bool recovered_ = false; // opened from a directory before an unfinished write
    // 1831 when a volume the directory counts is missing, else the code of
    // another loss (see LostChunks), or 1802 when the set's last directory
    // was lost; 0 when every volume is whole.
    int lostChunks_ = 0;

    // Appending: what the first stored chunk must change on disk first.
    bool appending_ = false;
    bool prepared_ = false;            // chunk 0's copy cleared, leftovers cut off
    bool touched_ = false;             // something of this append reached the disk
    bool copyInChunk0_ = false;        // chunk 0 carries a directory copy
    bool appendStopped_ = false;       // chunk 0 shows an append under way
    std::vector<uint8_t> openedTable_; // the stream table as the set was opened
    // What a failed append puts back: the set's last volume and the chunks
    // it held, and chunk 0 as it was before its copy was cleared.
    uint32_t openedVolume_ = 0;
    uint32_t openedVolumeChunks_ = 0;
    std::vector<uint8_t> chunk0BeforeAppend_;
    // Chunk 0 from the rollback file, when a rewrite of it was cut short.
    std::vector<uint8_t> chunk0Rollback_;
    // A new set: the removal of its rollback file, prepared when the set was
    // made (a set that cannot be finished goes without needing memory).
    volfiles::Removal rollbackRemoval_;
};

// Creation functions: each refuses a continuation-volume path with 1878 and
// returns null on failure with the error in *error (when given).
StoreContainer* OpenContainerForRead(const char* path, MEDIA_CHANGE_CALLBACK* callback, int* error);
StoreContainer* OpenContainerForAppend(const char* path, uint32_t limitLow, uint32_t limitHigh,
                                       MEDIA_CHANGE_CALLBACK* callback, int* error);
StoreContainer* CreateContainer(const char* path, const char16_t* password, uint32_t limitLow,
                                uint32_t limitHigh, uint32_t options,
                                MEDIA_CHANGE_CALLBACK* callback, int* error);
int DeleteContainerSet(const char* path, MEDIA_CHANGE_CALLBACK* callback);

// Tests may fix the clock that new sets take their creation time from
// (null: the system's).
void SetCreationClockForTests(std::function<uint32_t()> clock);

// CRC-32 of a password (at most 64 UTF-16 units).
uint32_t PasswordCrc(const char16_t* text);

} // namespace kwv
