// The engine's I/O channel for libext2fs: blocks read and written through a
// file system's partition handle, one block cached.
#include "engine/ext2/ext2_channel.h"

#include "engine/disk/kwlib.h"
#include "engine/fs/filesystem.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace kw::ext2 {
namespace {

// Guards the name table: ChannelName adds and removes entries while Open looks them up, possibly
// from other threads.
std::mutex gNamesLock;
// Maps each registered channel name to its file system. It is a function-local static, so it
// exists before the first ChannelName uses it.
std::map<std::string, FILESYSTEM*>& Names() {
    static std::map<std::string, FILESYSTEM*> names;
    return names;
}
// Gives each ChannelName a distinct numeric suffix. It is atomic, so concurrent constructors never
// get the same one.
std::atomic<unsigned long> gNextName{1};

// The value cached holds when the cache holds no block.
constexpr unsigned long kNoBlock = ~0ul;

// Per-channel state reached through private_data: the partition handle, one block-sized buffer,
// and the number of the block that buffer holds, or kNoBlock.
struct ChannelData {
    errcode_t magic = kPrivateMagic;
    FILESYSTEM* fs = nullptr;
    unsigned char* cache = nullptr;
    unsigned long long cached = kNoBlock;
};

// Checks both magics before the channel is used, so a foreign or freed channel gets an error code
// instead of being read as ChannelData.
ChannelData* DataOf(io_channel channel, errcode_t* rc) {
    *rc = 0;
    if (channel->magic != kChannelMagic) {
        *rc = EXT2_ET_MAGIC_IO_CHANNEL;
        return nullptr;
    }
    auto* data = static_cast<ChannelData*>(channel->private_data);
    if (data == nullptr || data->magic != kPrivateMagic) {
        *rc = kPrivateMagic;
        return nullptr;
    }
    return data;
}

// Looks up, under the lock, the file system that ChannelName registered under this name. The
// channel then keeps that pointer, so the name only matters while the library opens. If any of the
// four allocations fails, all of them are freed.
errcode_t Open(const char* name, int /*flags*/, io_channel* out) {
    if (out == nullptr)
        return 0;
    FILESYSTEM* fs = nullptr;
    {
        std::lock_guard<std::mutex> hold(gNamesLock);
        auto it = name != nullptr ? Names().find(name) : Names().end();
        if (it == Names().end())
            return EXT2_ET_BAD_DEVICE_NAME;
        fs = it->second;
    }
    auto* channel = static_cast<io_channel>(std::calloc(1, sizeof(struct_io_channel)));
    auto* data = new (std::nothrow) ChannelData;
    char* copy = strdup(name);
    auto* cache = static_cast<unsigned char*>(std::malloc(1024));
    if (channel == nullptr || data == nullptr || copy == nullptr || cache == nullptr) {
        std::free(channel);
        delete data;
        std::free(copy);
        std::free(cache);
        return EXT2_ET_NO_MEMORY;
    }
    data->fs = fs;
    data->cache = cache;
    channel->magic = kChannelMagic;
    channel->manager = KwIoManager();
    channel->name = copy;
    // The 1024-byte cache matches this size; SetBlockSize resizes the two together.
    channel->block_size = 1024;
    channel->refcount = 1;
    channel->private_data = data;
    *out = channel;
    return 0;
}

// Decrements refcount and frees the channel, its data, name and cache only when the last reference
// goes.
errcode_t Close(io_channel channel) {
    if (channel == nullptr)
        return 0;
    errcode_t rc = 0;
    ChannelData* data = DataOf(channel, &rc);
    if (data == nullptr)
        return rc;
    if (--channel->refcount > 0)
        return 0;
    std::free(data->cache);
    delete data;
    std::free(channel->name);
    std::free(channel);
    return 0;
}

// Accepts only positive multiples of 512, since Sectors divides by 512. The cache is resized and
// its block forgotten, because its contents no longer fit the new size.
errcode_t SetBlockSize(io_channel channel, int size) {
    errcode_t rc = 0;
    ChannelData* data = DataOf(channel, &rc);
    if (data == nullptr)
        return rc;
    if (size <= 0 || size % 512 != 0)
        return EXT2_ET_INVALID_ARGUMENT;
    if (size == channel->block_size)
        return 0;
    auto* cache = static_cast<unsigned char*>(std::realloc(data->cache, size_t(size)));
    if (cache == nullptr)
        return EXT2_ET_NO_MEMORY;
    data->cache = cache;
    data->cached = kNoBlock;
    channel->block_size = size;
    return 0;
}

// The sectors of `blocks` blocks from `block`, or false when they do not fit
// 32-bit sector numbers.
bool Sectors(io_channel channel, unsigned long long block, unsigned long long blocks,
             uint32_t* first, uint32_t* count) {
    // per is sectors per block. With 4096-byte blocks it is 8, so 2 blocks from block 1000 are
    // sectors 8000 to 8015. The bounds keep the products within 64 bits, and the end must fit
    // 32-bit sector numbers.
    unsigned long long per = unsigned(channel->block_size) / 512;
    unsigned long long from = block * per, n = blocks * per;
    if (block > (1ull << 40) || blocks > (1ull << 31) || from + n > 0xFFFFFFFFull)
        return false;
    *first = uint32_t(from);
    *count = uint32_t(n);
    return true;
}

// Reads the whole block into the cache.
errcode_t Fill(io_channel channel, ChannelData* data, unsigned long long block) {
    uint32_t first = 0, count = 0;
    if (!Sectors(channel, block, 1, &first, &count))
        return EXT2_ET_LLSEEK_FAILED;
    // Marks the cache empty first, so a failed read does not leave a half-read buffer labelled
    // with the old block number.
    data->cached = kNoBlock;
    kwRet rc = data->fs->ReadSectors(first, data->cache, count);
    if (rc != KW_OK)
        return errcode_t(rc);
    data->cached = block;
    return 0;
}

// A positive count is a number of blocks; a negative count is a byte count within one block.
errcode_t Read(io_channel channel, unsigned long long block, int count, void* buffer) {
    if (count == 0 || channel == nullptr || buffer == nullptr)
        return 0;
    errcode_t rc = 0;
    ChannelData* data = DataOf(channel, &rc);
    if (data == nullptr)
        return rc;
    const size_t blockBytes = size_t(channel->block_size);
    // For example, count -512 with 1024-byte blocks reads 512 bytes, and count 3 reads 3072.
    size_t bytes = count < 0 ? size_t(-(long long)count) : size_t(count) * blockBytes;
    if (count < 0 && bytes > blockBytes)
        return EXT2_ET_INVALID_ARGUMENT;
    // Byte reads and single-block reads go through the cache, and a repeated read of the cached
    // block needs no disk access.
    if (count < 0 || (count == 1 && data->cached == block)) {
        rc = data->cached == block ? 0 : Fill(channel, data, block);
        if (rc == 0)
            std::memcpy(buffer, data->cache, bytes);
    } else {
        uint32_t first = 0, sectors = 0;
        rc = Sectors(channel, block, unsigned(count), &first, &sectors)
                 ? errcode_t(data->fs->ReadSectors(first, buffer, sectors))
                 : EXT2_ET_LLSEEK_FAILED;
        // Only a single-block read refreshes the cache; multi-block reads leave it as it was.
        if (rc == 0 && count == 1) {
            std::memcpy(data->cache, buffer, blockBytes);
            data->cached = block;
        }
    }
    // On failure the caller's buffer is zeroed and the cache dropped. A read_error hook, when set,
    // may replace the error code.
    if (rc != 0) {
        std::memset(buffer, 0, bytes);
        data->cached = kNoBlock;
        if (channel->read_error != nullptr)
            rc = channel->read_error(channel, (unsigned long)block, count, buffer, bytes, 0, rc);
    }
    return rc;
}

errcode_t Write(io_channel channel, unsigned long long block, int count, const void* buffer) {
    if (channel == nullptr || buffer == nullptr)
        return 0;
    errcode_t rc = 0;
    ChannelData* data = DataOf(channel, &rc);
    if (data == nullptr || count == 0)
        return rc;
    const size_t blockBytes = size_t(channel->block_size);
    // Drops the cache for every write but a single full block. A partial write refills it, and a
    // multi-block write may overwrite the cached block.
    if (count != 1)
        data->cached = kNoBlock;
    uint32_t first = 0, sectors = 0;
    size_t bytes = count < 0 ? size_t(-(long long)count) : size_t(count) * blockBytes;
    // A partial write is read-modify-write: the whole block is read into the cache, the caller's
    // bytes are laid over its start, and the full block is written back, which keeps the cache
    // current.
    if (count < 0) {
        if (bytes > blockBytes)
            return EXT2_ET_INVALID_ARGUMENT;
        rc = Fill(channel, data, block);
        if (rc == 0) {
            std::memcpy(data->cache, buffer, bytes);
            Sectors(channel, block, 1, &first, &sectors);
            rc = errcode_t(data->fs->WriteSectors(first, data->cache, sectors));
        }
    } else if (!Sectors(channel, block, unsigned(count), &first, &sectors)) {
        rc = EXT2_ET_LLSEEK_FAILED;
    } else {
        rc = errcode_t(data->fs->WriteSectors(first, buffer, sectors));
        // A full-block write updates the cache only when the cache already holds that block.
        if (rc == 0 && count == 1 && data->cached == block)
            std::memcpy(data->cache, buffer, blockBytes);
    }
    if (rc != 0) {
        data->cached = kNoBlock;
        if (channel->write_error != nullptr)
            rc = channel->write_error(channel, (unsigned long)block, count, buffer, bytes, 0, rc);
    }
    return rc;
}

// The 32-bit entry points widen the block number and forward to the 64-bit ones.
errcode_t Read32(io_channel channel, unsigned long block, int count, void* buffer) {
    return Read(channel, block, count, buffer);
}

errcode_t Write32(io_channel channel, unsigned long block, int count, const void* buffer) {
    return Write(channel, block, count, buffer);
}

// The library's flush (the last step of a volume's write-back) reaches the
// disk: its failure is the write-back's.
errcode_t Flush(io_channel channel) {
    errcode_t rc = 0;
    ChannelData* data = DataOf(channel, &rc);
    if (data != nullptr)
        rc = errcode_t(phyFlush(data->fs->GetPI()->disk));
    return rc;
}

// Sets both the 32-bit and 64-bit read and write entries; every field not set stays zero from
// value-initialisation.
struct_io_manager MakeManager() {
    struct_io_manager m{};
    m.magic = EXT2_ET_MAGIC_IO_MANAGER;
    m.name = "Kw I/O Manager";
    m.open = Open;
    m.close = Close;
    m.set_blksize = SetBlockSize;
    m.read_blk = Read32;
    m.write_blk = Write32;
    m.flush = Flush;
    m.read_blk64 = Read;
    m.write_blk64 = Write;
    return m;
}

} // namespace

// One manager for the process, built on the first call; Open stores this same pointer in each
// channel.
io_manager KwIoManager() {
    static struct_io_manager manager = MakeManager();
    return &manager;
}

// Registers fs under a new name such as "kw-ext2-1" for Open to find. The destructor removes it,
// so the name resolves only while this object lives.
ChannelName::ChannelName(FILESYSTEM* fs) : name_("kw-ext2-" + std::to_string(gNextName++)) {
    std::lock_guard<std::mutex> hold(gNamesLock);
    Names()[name_] = fs;
}

ChannelName::~ChannelName() {
    std::lock_guard<std::mutex> hold(gNamesLock);
    Names().erase(name_);
}

} // namespace kw::ext2
