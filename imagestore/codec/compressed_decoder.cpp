// The compressed-chunk decoder: LZS or own-method blocks, then raw bytes.
#include "imagestore/codec/chunk_codec.h"
#include "imagestore/codec/lzs.h"
#include "imagestore/codec/own_method.h"
#include "imagestore/codec/ref_counted.h"
#include "include/kwbytes.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <sys/mman.h>

namespace {

std::atomic<uint64_t> gBlocksDecoded{0};
std::atomic<uint64_t> gBytesDecoded{0};
thread_local ChunkDecodeCounts tThreadDecoded;

void CountBlock(uint32_t produced) {
    gBlocksDecoded.fetch_add(1, std::memory_order_relaxed);
    gBytesDecoded.fetch_add(produced, std::memory_order_relaxed);
    ++tThreadDecoded.blocks;
    tThreadDecoded.bytes += produced;
}

// The largest data length a chunk is decoded whole for, in times its room:
// more than any encoder puts into a chunk (zeros shrink about 32 times), so
// that every chunk is decoded once, when it is begun. A larger one is walked
// when begun and decoded again block by block as it is read.
constexpr uint32_t kKeepFactor = 64;
// Bytes a block decoded into a buffer may need past its last one: the own
// method's output margin (LZS needs none).
constexpr uint32_t kDecodeSlack = kOwnMethodOutputSlack;

// Bytes for a chunk's whole data, mapped from the system once at the largest
// size a chunk is kept at: its pages come into memory as decoding writes them.
// Taken from a thread's heap and grown chunk by chunk, the buffers read-ahead
// workers freed stayed in each worker's own heap. Owns the mapping; a
// decoder's buffer outlives it in a small pool, its pages in memory, for the
// next decoder (an image opened again writes no fresh page).
class MappedBytes {
public:
    MappedBytes() = default;
    MappedBytes(const MappedBytes&) = delete;
    MappedBytes& operator=(const MappedBytes&) = delete;
    ~MappedBytes() {
        if (data_ != nullptr && !Pool().Give(data_, size_)) {
            munmap(data_, size_);
        }
    }
    // False when the system gives no mapping (the buffer stays empty).
    bool Map(size_t size) {
        data_ = Pool().Take(size);
        if (data_ == nullptr) {
            void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            data_ = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
        }
        size_ = data_ != nullptr ? size : 0;
        return data_ != nullptr;
    }
    uint8_t* get() const { return data_; }

private:
    // Buffers of decoders gone: no more than a walk's decoders hold at once,
    // so the pool never holds more than the walk took.
    class FreeBuffers {
    public:
        uint8_t* Take(size_t size) {
            std::lock_guard<std::mutex> lock(mutex_);
            for (size_t i = 0; i < count_; ++i) {
                if (sizes_[i] == size) {
                    uint8_t* p = buffers_[i];
                    --count_;
                    buffers_[i] = buffers_[count_];
                    sizes_[i] = sizes_[count_];
                    return p;
                }
            }
            return nullptr;
        }
        bool Give(uint8_t* p, size_t size) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (count_ == kMost) {
                return false;
            }
            buffers_[count_] = p;
            sizes_[count_] = size;
            ++count_;
            return true;
        }

    private:
        static constexpr size_t kMost = 8;
        std::mutex mutex_;
        uint8_t* buffers_[kMost] = {};
        size_t sizes_[kMost] = {};
        size_t count_ = 0;
    };
    static FreeBuffers& Pool() {
        static FreeBuffers* pool = new FreeBuffers; // outlives every decoder
        return *pool;
    }

    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

// Checks a chunk's block structure when the chunk is begun, and then delivers
// its data: from the whole decoded data when it was kept, else through a
// window of one decoded block so that sequential reads decode every block
// once. A chunk begun with the block map of an earlier walk is not walked:
// a read decodes only the blocks it needs. No byte of a chunk is given
// before its walk ended and its blocks added up: a block left out, written
// twice or put in shows only there, whichever block it is. Owns the window
// buffer, the kept data, the map the last walk found and, in LZS
// mode, the LZS work area.
class CompressedDecoder final : public RefCounted<ChunkDecoder> {
public:
    explicit CompressedDecoder(ChunkCodecMode mode) : mode_(mode) {}

    bool Init(uint32_t room) {
        capacity_ = room;
        windowBuffer_.reset(new (std::nothrow) uint8_t[WindowBufferSize()]);
        if (mode_ == ChunkCodecMode::Lzs) {
            lzsWork_.reset(new (std::nothrow) uint8_t[LzsDecompressWorkSize()]);
            if (lzsWork_ == nullptr) {
                return false;
            }
        }
        return windowBuffer_ != nullptr;
    }

    // A chunk whose blocks do not add up to what its record says (a forged
    // or miswritten record) is refused here, before any of its data is given.
    bool Begin(const uint8_t* payload, uint32_t room, uint32_t dataLength,
               uint32_t rawStart) override {
        if (Start(payload, room, dataLength, rawStart) && Walk()) {
            Restart();
            return true;
        }
        Stop();
        return false;
    }

    bool BeginMapped(const uint8_t* payload, uint32_t room, uint32_t dataLength, uint32_t rawStart,
                     ChunkBlockMapPtr map) override {
        if (map == nullptr || map->blocks.empty()) {
            return Begin(payload, room, dataLength, rawStart);
        }
        if (!Start(payload, room, dataLength, rawStart)) {
            Stop();
            return false;
        }
        map_ = std::move(map);
        mapped_ = true;
        Restart();
        return true;
    }

    bool BeginChecked(const uint8_t* payload, uint32_t room, uint32_t dataLength,
                      uint32_t rawStart) override {
        if (Start(payload, room, dataLength, rawStart)) {
            StartWalk(false); // every block decoded into the window only
            if (WalkBlocks() && EndWalk()) {
                checked_ = true;
                Restart();
                return true;
            }
        }
        Stop();
        return false;
    }

    ChunkBlockMapPtr BlockMap() const override { return mapped_ ? nullptr : map_; }
    bool HoldsAll() const override { return kept_; }
    const uint8_t* HeldData() const override { return kept_ ? keep_.get() : nullptr; }

    uint32_t Get(uint32_t offset, uint8_t* dest, uint32_t length) override {
        if (payload_ == nullptr || offset >= dataLength_) {
            return 0;
        }
        length = std::min(length, dataLength_ - offset);
        if (checked_ && dest == nullptr) {
            return length; // walked whole when begun: nothing to decode again
        }
        if (kept_) {
            if (dest != nullptr) {
                std::memcpy(dest, keep_.get() + offset, length);
            }
            return length;
        }
        if (mapped_) {
            SeekBlock(offset);
        } else if (offset < windowStart_) {
            Restart();
        }
        uint32_t done = 0;
        while (done < length) {
            uint64_t at = static_cast<uint64_t>(offset) + done;
            while (at >= windowStart_ + windowLength_) {
                if (!NextWindow()) {
                    return done;
                }
            }
            uint64_t inWindow = at - windowStart_;
            uint32_t count =
                static_cast<uint32_t>(std::min<uint64_t>(length - done, windowLength_ - inWindow));
            if (dest != nullptr) {
                std::memcpy(dest + done, window_ + inWindow, count);
            }
            done += count;
        }
        return done;
    }

private:
    uint32_t WindowBufferSize() const { return capacity_ + 128; }
    uint64_t KeepLimit() const { return uint64_t(capacity_) * kKeepFactor; }

    bool Start(const uint8_t* payload, uint32_t room, uint32_t dataLength, uint32_t rawStart) {
        const bool fits = room <= capacity_;
        payload_ = fits ? payload : nullptr;
        room_ = fits ? room : 0;
        dataLength_ = fits ? dataLength : 0;
        rawStart_ = rawStart;
        kept_ = false;
        mapped_ = false;
        checked_ = false;
        map_.reset();
        return fits;
    }

    void Stop() {
        payload_ = nullptr;
        dataLength_ = 0;
        kept_ = false;
        mapped_ = false;
        checked_ = false;
        map_.reset();
        walkMap_.reset();
    }

    // The buffer for a chunk's whole data, mapped at the limit when first
    // needed and not cleared (the walk writes every byte before any is read),
    // with the slack a block decoded straight into it may write past its end;
    // null when the data is larger than the limit or the buffer cannot be had.
    uint8_t* KeepBuffer() {
        if (dataLength_ > KeepLimit()) {
            return nullptr;
        }
        if (keep_.get() == nullptr && !keep_.Map(size_t(KeepLimit()) + kDecodeSlack)) {
            return nullptr;
        }
        return keep_.get();
    }

    void Restart() {
        window_ = windowBuffer_.get();
        windowStart_ = 0;
        windowLength_ = 0;
        input_ = 0;
        if (mode_ == ChunkCodecMode::Lzs) {
            LzsDecompressInit(lzsWork_.get());
        }
    }

    // Mapped: moves the window to the fresh block at or before the one that
    // holds `offset`, unless reading on from the window gets there as soon.
    void SeekBlock(uint32_t offset) {
        const auto& blocks = map_->blocks;
        auto holder = std::upper_bound(
            blocks.begin(), blocks.end(), offset,
            [](uint32_t at, const ChunkBlockMap::Block& b) { return at < b.output; });
        if (holder == blocks.begin()) {
            return; // not reached: the first block starts at 0
        }
        --holder;
        while (holder != blocks.begin() && !holder->fresh) {
            --holder;
        }
        const bool ahead = holder->output >= windowStart_ + windowLength_;
        if (offset >= windowStart_ && (!ahead || holder->input <= input_)) {
            return; // in the window, or the window reads on to it
        }
        window_ = windowBuffer_.get();
        windowStart_ = holder->output;
        windowLength_ = 0;
        input_ = holder->input;
        if (mode_ == ChunkCodecMode::Lzs) {
            LzsDecompressInit(lzsWork_.get());
        }
    }

    static bool Zeros(const uint8_t* from, uint32_t count) {
        return count == 0 || (from[0] == 0 && std::memcmp(from, from + 1, count - 1) == 0);
    }

    // Notes where a block begins; without memory the chunk gets no map.
    void NoteBlock(ChunkBlockMap* map, uint32_t output, bool fresh) {
        if (map == nullptr) {
            return;
        }
        try {
            map->blocks.push_back({input_, output, fresh});
        } catch (const std::exception&) {
            map->blocks.clear();
        }
    }

    // How far before its start the block just decoded reached (LZS only).
    uint32_t Reach() const {
        return mode_ == ChunkCodecMode::Lzs ? kwbytes::LoadLe32(lzsWork_.get() + kLzsReachAt) : 0;
    }

    // A block decoded from a fresh block on must find every byte it reaches
    // back to: the blocks that begin inside the reach of the block just noted
    // (at `output`) are no place to start from.
    static void KeepReachable(ChunkBlockMap* map, uint32_t output, uint32_t reach) {
        if (map == nullptr || reach == 0 || map->blocks.size() < 2) {
            return;
        }
        const uint64_t needed = output >= reach ? output - reach : 0;
        for (size_t i = map->blocks.size() - 1; i-- > 1 && map->blocks[i].output > needed;) {
            map->blocks[i].fresh = false;
        }
    }

    // Decodes every block as the encoders lay them out: blocks from the start
    // of the payload that produce exactly the data length, or blocks up to
    // the raw-start offset (landing on it) followed by the rest of the data
    // stored raw; behind the last byte written only zeros. Keeps the decoded
    // data when it fits, and notes where each block begins.
    bool Walk() {
        StartWalk();
        return WalkBlocks() && EndWalk();
    }

    // Into the kept data when `keep` and it fits, else through the window.
    void StartWalk(bool keep = true) {
        walkKeep_ = keep ? KeepBuffer() : nullptr;
        walkMap_.reset();
        try {
            walkMap_ = std::make_shared<ChunkBlockMap>();
        } catch (const std::exception&) {
        }
        Restart();
        walkProduced_ = 0;
    }

    // Decodes the blocks until they end (at the raw start, or the data
    // length); false on a block that does not decode or does not fit.
    bool WalkBlocks() {
        uint8_t* const keep = walkKeep_;
        uint32_t produced = walkProduced_;
        while (input_ != rawStart_ && produced < dataLength_) {
            if (input_ >= room_ || (rawStart_ != kRawStartNone && input_ > rawStart_)) {
                return false;
            }
            uint32_t consumed = 0;
            // Straight into the kept data when there is one: a room of the
            // bytes left and the slack, never more than the window's (a
            // block is valid or not as it would be in the window).
            uint8_t* to = keep != nullptr ? keep + produced : windowBuffer_.get();
            const uint32_t room =
                keep != nullptr
                    ? uint32_t(std::min<uint64_t>(uint64_t(dataLength_ - produced) + kDecodeSlack,
                                                  WindowBufferSize()))
                    : WindowBufferSize();
            const uint32_t out =
                DecodeBlock(payload_ + input_, room_ - input_, to, room, &consumed);
            if (out == 0 || consumed == 0 || consumed > room_ - input_ ||
                out > dataLength_ - produced) {
                return false;
            }
            const uint32_t reach = produced == 0 ? 0 : Reach();
            NoteBlock(walkMap_.get(), produced, reach == 0);
            KeepReachable(walkMap_.get(), produced, reach);
            produced += out;
            walkProduced_ = produced;
            input_ += consumed;
        }
        return true;
    }

    // The raw part and the zeros behind the blocks; the walk's data and map
    // become the chunk's.
    bool EndWalk() {
        const uint32_t produced = walkProduced_;
        uint32_t end = input_;
        if (rawStart_ != kRawStartNone) {
            // The raw part holds at least one byte and fits the room.
            const uint32_t raw = dataLength_ - produced;
            if (input_ != rawStart_ || raw == 0 || raw > room_ - input_) {
                return false;
            }
            NoteBlock(walkMap_.get(), produced, true);
            if (walkKeep_ != nullptr) {
                std::memcpy(walkKeep_ + produced, payload_ + input_, raw);
            }
            end = input_ + raw;
        } else if (produced != dataLength_) {
            return false;
        }
        if (!Zeros(payload_ + end, room_ - end)) {
            return false;
        }
        kept_ = walkKeep_ != nullptr;
        if (walkMap_ != nullptr && walkMap_->blocks.size() > 1) {
            map_ = std::move(walkMap_);
        }
        walkMap_.reset();
        return true;
    }

    // Moves the window past its current bytes and fills it with the next
    // block; false when there is none or it cannot be decoded.
    bool NextWindow() {
        windowStart_ += windowLength_;
        windowLength_ = 0;
        if (input_ >= room_) {
            return false;
        }
        if (input_ == rawStart_) {
            window_ = payload_ + input_;
            windowLength_ = room_ - input_;
            input_ = room_;
            return true;
        }
        window_ = windowBuffer_.get();
        uint32_t consumed = 0;
        uint32_t produced = DecodeBlock(payload_ + input_, room_ - input_, windowBuffer_.get(),
                                        WindowBufferSize(), &consumed);
        if (produced == 0 || consumed == 0) {
            input_ = room_;
            return false;
        }
        windowLength_ = produced;
        input_ += std::min(consumed, room_ - input_);
        return true;
    }

    uint32_t DecodeBlock(const uint8_t* source, uint32_t available, uint8_t* dest, uint32_t room,
                         uint32_t* consumed) {
        if (mode_ == ChunkCodecMode::Lzs) {
            uint32_t in = available;
            uint32_t out = room;
            uint32_t status = LzsDecompress(source, &in, dest, &out, lzsWork_.get(), 0);
            *consumed = in;
            CountBlock(out);
            return (status & kLzsIncomplete) != 0 ? 0 : out;
        }
        size_t used = 0;
        uint32_t produced = OwnMethodDecompress(source, available, dest, room, &used);
        *consumed = static_cast<uint32_t>(used);
        CountBlock(produced);
        return produced;
    }

    ChunkCodecMode mode_;
    uint32_t capacity_ = 0;
    std::unique_ptr<uint8_t[]> windowBuffer_;
    std::unique_ptr<uint8_t[]> lzsWork_;
    MappedBytes keep_;
    bool kept_ = false;
    bool checked_ = false; // begun by BeginChecked: walked whole, nothing kept
    // The map the last walk found, or the one the chunk was begun with.
    ChunkBlockMapPtr map_;
    bool mapped_ = false;
    // A walk under way: the kept data it decodes into (null: none), the map
    // it finds, the bytes decoded so far.
    uint8_t* walkKeep_ = nullptr;
    std::shared_ptr<ChunkBlockMap> walkMap_;
    uint32_t walkProduced_ = 0;
    const uint8_t* payload_ = nullptr;
    uint32_t room_ = 0;
    uint32_t dataLength_ = 0;
    uint32_t rawStart_ = kRawStartNone;
    const uint8_t* window_ = nullptr;
    uint64_t windowStart_ = 0;
    uint32_t windowLength_ = 0;
    uint32_t input_ = 0;
};

} // namespace

ChunkDecodeCounts GetChunkDecodeCounts() {
    return {gBlocksDecoded.load(std::memory_order_relaxed),
            gBytesDecoded.load(std::memory_order_relaxed)};
}

ChunkDecodeCounts GetThreadChunkDecodeCounts() {
    return tThreadDecoded;
}

ChunkDecoder* CreateCompressedChunkDecoder(ChunkCodecMode mode, uint32_t room) {
    auto* decoder = new (std::nothrow) CompressedDecoder(mode);
    if (decoder != nullptr && !decoder->Init(room)) {
        decoder->Release();
        return nullptr;
    }
    return decoder;
}
