/*
 * Wraps handles of the file layer as VolumeFile objects and gives the container its other file
 * calls over that layer. Every open goes through Twice, which retries a null result and turns a
 * second null under memory shortage into std::bad_alloc, then through Wrap, which adopts the
 * handle and applies the test filter. Each call that writes data, sets a size, creates or deletes
 * a file bumps one process-wide counter that WriteGeneration reads. Two function-local statics
 * hold the test hooks. Removal::Of works out a host path while memory is at hand, so that Run can
 * still delete through the system call when the layer cannot.
 */
#include "imagestore/container/volume_files.h"

#include "platform/files/sysfile.h"
#include "platform/vfs/vfs.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <new>

namespace kwv::volfiles {

namespace vfs = kw::vfs;

namespace {

// A function-local static, so the hook exists on first use whatever the order of static
// initialisation; it stays empty until a test sets it.
FileFilter& Filter() {
    static FileFilter filter;
    return filter;
}

FolderSync& SyncForTests() {
    static FolderSync sync;
    return sync;
}

// Only ever incremented, so a caller that compares two readings of WriteGeneration learns whether
// any write happened between them.
std::atomic<uint64_t> gWrites{0};

void NoteWrite() {
    gWrites.fetch_add(1, std::memory_order_acq_rel);
}

// A volume file over a handle of the file layer; owns one reference to it.
// Reads go at their own position when the handle offers that, so that
// several threads read at once.
class LayerVolumeFile final : public VolumeFile {
public:
    // Whether the handle reads at a position is asked once, here; the answer then picks the read
    // path for the object's whole life.
    explicit LayerVolumeFile(vfs::FILEHANDLE* handle)
        : handle_(handle), readsAt_(handle->ReadsAtPosition()) {}
    // Gives back the one reference that Wrap handed over.
    ~LayerVolumeFile() override { handle_->Release(); }

    bool ReadAt(uint64_t offset, void* buffer, uint32_t length, uint32_t* done) override {
        *done = 0;
        size_t n = 0;
        if (readsAt_) { // the workers' reads and the reader's wait on no lock
            const bool ok = handle_->ReadAt(offset, buffer, length, &n);
            *done = uint32_t(n);
            return ok;
        }
        // Without positional reads, the seek and the read must stay paired under the mutex, or
        // another thread's seek could land between them.
        std::lock_guard<std::mutex> lock(mutex_); // the position is the handle's
        if (!handle_->SetPosition(offset)) {
            return false;
        }
        const bool ok = handle_->Read(buffer, length, &n);
        *done = uint32_t(n);
        return ok;
    }
    bool WriteAt(uint64_t offset, const void* data, uint32_t length, uint32_t* done) override {
        *done = 0;
        // Counted before the write is tried, so the generation moves even when the write fails.
        NoteWrite();
        size_t n = 0;
        std::lock_guard<std::mutex> lock(mutex_);
        if (!handle_->SetPosition(offset)) {
            return false;
        }
        const bool ok = handle_->Write(data, length, &n);
        *done = uint32_t(n);
        return ok;
    }
    bool GetSize(uint64_t* size) override { return handle_->GetSize(size); }
    bool SetSize(uint64_t size) override {
        NoteWrite();
        return handle_->SetSize(size);
    }
    bool Flush() override { return handle_->Flush(); }
    void StartWriteback(uint64_t offset, uint64_t length) override {
        handle_->StartWriteback(offset, length);
    }
    void StartFlush() override { handle_->StartFlush(); }
    bool TryLock() override { return handle_->TryLock(); }

private:
    std::mutex mutex_; // the handle's position, for writes (and reads without ReadAt)
    vfs::FILEHANDLE* handle_;
    const bool readsAt_;
};

// Whether memory is short: one page cannot be had.
bool MemoryShort() {
    // A 4096-byte nothrow allocation that fails is taken as the sign that memory is short.
    const std::unique_ptr<uint8_t[]> probe(new (std::nothrow) uint8_t[4096]);
    return probe == nullptr;
}

// A provider answers null for any failure, running short of memory
// included: a failed call is made again, and when it fails again while
// memory is short, that is what is answered (by std::bad_alloc), never a
// file that cannot be opened or found.
template <typename Call> auto Twice(Call call) -> decltype(call()) {
    // For example: the first call gives null and the second gives a handle, so the handle is
    // answered. Both give null with memory at hand, so null is answered and the caller's
    // WhyNotOpened decides between Absent and Other. Both give null with the probe failing, so
    // std::bad_alloc is thrown.
    auto result = call();
    if (result == nullptr) {
        result = call();
        if (result == nullptr && MemoryShort()) {
            throw std::bad_alloc();
        }
    }
    return result;
}

std::unique_ptr<VolumeFile> Wrap(vfs::FILEHANDLE* handle, const std::string& path) {
    if (handle == nullptr) {
        return nullptr;
    }
    std::unique_ptr<VolumeFile> f(new (std::nothrow) LayerVolumeFile(handle));
    // No one else owns the handle once the wrapper cannot be made, so it is released here before
    // throwing.
    if (!f) {
        handle->Release();
        throw std::bad_alloc();
    }
    // A test filter, when one is set, may replace the file or return null in its place.
    return Filter() ? Filter()(std::move(f), path) : std::move(f);
}

OpenFailure WhyNotOpened(const std::string& path) {
    uint32_t attributes = 0;
    // A path whose attributes cannot be read, or which is a directory, counts as absent; a plain
    // file that would not open is Other.
    if (!vfs::vfsGetAttributes(path, &attributes) || (attributes & vfs::ATTR_DIRECTORY)) {
        return OpenFailure::Absent;
    }
    return OpenFailure::Other;
}

// The folder of a path without its trailing separator ("" for none).
std::string FolderPart(const std::string& path) {
    const size_t sep = path.find_last_of("\\/");
    if (sep == std::string::npos) {
        return "";
    }
    // Examples: "C:\a\b.img" gives "C:\a", "/x" gives "/" (a separator at 0 is kept as the root),
    // and "b.img" gives "".
    return path.substr(0, sep == 0 ? 1 : sep);
}

} // namespace

std::unique_ptr<VolumeFile> OpenRead(const std::string& path, OpenFailure* why) {
    std::unique_ptr<VolumeFile> f =
        Wrap(Twice([&] { return vfs::vfsOpenFileReadOnly(path); }), path);
    *why = f ? OpenFailure::None : WhyNotOpened(path);
    return f;
}

std::unique_ptr<VolumeFile> OpenUpdate(const std::string& path, OpenFailure* why) {
    std::unique_ptr<VolumeFile> f = Wrap(Twice([&] { return vfs::vfsOpenFile(path); }), path);
    *why = f ? OpenFailure::None : WhyNotOpened(path);
    return f;
}

uint64_t WriteGeneration() {
    return gWrites.load(std::memory_order_acquire);
}

std::unique_ptr<VolumeFile> CreateNew(const std::string& path) {
    NoteWrite();
    return Wrap(Twice([&] { return vfs::vfsCreateFile(path); }), path);
}

bool Exists(const std::string& path) {
    return vfs::vfsFileExists(path);
}

bool ServedByProvider(const std::string& path) {
    vfs::VFS_NAMESPACE& ns = vfs::vfsInstance();
    if (!ns.HasExtenders()) {
        return false; // none registered: the path is not looked at
    }
    // FindExtender takes a pointer and may normalise the string, so it works on a copy.
    std::string normal = path;
    return ns.FindExtender(&normal) != &ns.Root();
}

bool FileSize(const std::string& path, uint64_t* size) {
    vfs::VFS_ENTRY info;
    if (!vfs::vfsGetFileInfo(path, &info) || (info.attributes & vfs::ATTR_DIRECTORY)) {
        return false;
    }
    *size = info.size;
    return true;
}

bool Delete(const std::string& path) {
    NoteWrite();
    return vfs::vfsDeleteFile(path);
}

Removal Removal::Of(const std::string& path) {
    Removal r;
    r.path_ = path;
    vfs::VFS_NAMESPACE& ns = vfs::vfsInstance();
    std::string normal = path;
    // A host path is kept only for files of the layer's own root. When ToHost fails, host_ is
    // emptied so Run's fallback declines instead of using a partial path.
    if (ns.FindExtender(&normal) == &ns.Root() && !ns.Root().ToHost(normal, &r.host_)) {
        r.host_.clear();
    }
    return r;
}

bool Removal::Run() const noexcept {
    try {
        // A file already absent counts as removed.
        return !Exists(path_) || Delete(path_);
    } catch (const std::bad_alloc&) {
        NoteWrite();
        return !host_.empty() && (kw::sys::sysDeleteFile(host_) || errno == ENOENT);
    }
}

bool SyncFolderOf(const std::string& path) {
    std::string folder = FolderPart(path);
    // A path with no folder part syncs the current directory instead.
    if (folder.empty() && !vfs::vfsGetCurrentDirectory(&folder)) {
        return false;
    }
    return SyncForTests() ? SyncForTests()(folder) : vfs::vfsSyncFolder(folder);
}

void SetFolderSyncForTests(FolderSync sync) {
    SyncForTests() = std::move(sync);
}

bool CreateFolderOf(const std::string& path) {
    const std::string folder = FolderPart(path);
    return folder.empty() || vfs::vfsCreateDirectoryTree(folder);
}

std::vector<std::string> ListFiles(const std::string& folder) {
    std::vector<std::string> names;
    std::string where = folder;
    // Drop trailing separators, but keep the separator of a drive root.
    while (where.size() > 1 && (where.back() == '\\' || where.back() == '/') &&
           !(where.size() == 3 && where[1] == ':')) {
        where.pop_back();
    }
    vfs::VFS_ENTRY entry;
    struct Listing {
        vfs::FILEITERATOR* it;
        ~Listing() {
            if (it != nullptr) {
                it->Release();
            }
        }
    } listing{Twice([&] { return vfs::vfsFindFirst(where, &entry); })};
    // A missing or unreadable folder gives an empty list.
    if (listing.it == nullptr) {
        return names;
    }
    // vfsFindFirst has already filled the first entry, so the loop body runs before the first
    // FindNext.
    do {
        if ((entry.attributes & vfs::ATTR_DIRECTORY) == 0) {
            names.push_back(entry.name);
        }
    } while (listing.it->FindNext(&entry));
    std::sort(names.begin(), names.end());
    return names;
}

uint32_t DriveFlags(const std::string& path) {
    uint32_t flags = 0;
    // An answer the layer cannot give is 0, meaning no flags.
    return vfs::vfsGetDriveFlags(path, &flags) ? flags : 0;
}

uint32_t MediaState(const std::string& path) {
    uint32_t state = 0;
    // When the layer cannot tell, the medium is taken as ready.
    return vfs::vfsGetMediaState(path, &state) ? state : vfs::MEDIA_READY;
}

bool FreeSpace(const std::string& path, uint64_t* freeBytes) {
    const std::string folder = FolderPart(path);
    // With no folder part, the free space of the current directory "." is asked.
    return vfs::vfsGetDiskSpace(folder.empty() ? std::string(".") : folder, nullptr, freeBytes);
}

void SetFileFilterForTests(FileFilter filter) {
    Filter() = std::move(filter);
}

} // namespace kwv::volfiles
