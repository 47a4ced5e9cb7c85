// The hidden-partition provider's open files and listings, over the engine's
// file objects and the file system's directory listing.
#include "engine/core/dbgmgr.h"
#include "engine/core/errtext.h"
#include "engine/disk/kwlib.h"
#include "engine/fat/kwfat_file.h"
#include "engine/fs/file_base.h"
#include "engine/fs/filesystem.h"
#include "engine/fs/volume_path.h"
#include "engine/hidpart/hidpart.h"
#include "engine/imgaccess/part_access.h" // DosDateToFileTime

#include <algorithm>
#include <cctype>
#include <new>

namespace kw::hidpart {

namespace {

// Largest transfer handed to a file object at once.
constexpr size_t kChunk = size_t{1} << 30;

// One open file of a partition; owns the engine's file object, which keeps
// the partition's file system from open to the last release. An image file
// on FAT (".KWI" in its name) grows in steps of FAT_GROW_STEP, so that an
// image written a piece at a time lies in few runs (where a step does not
// fit, as far as it needs); the handle keeps the
// size it wrote and cuts the file to it at Flush, Sync and the last release.
// The file system keeps back what a close stores (the sizes and times of a
// written file, the entry of a new one): Flush and Sync store it and answer
// whether it was kept, and a caller learns it there; the last release
// stores what was written since and can only log a failure.
class HIDPART_FILEHANDLE final : public vfs::FILEHANDLE {
public:
    HIDPART_FILEHANDLE(FILE_BASE* file, KWFAT_FILE* growing, uint64_t size)
        : file_(file), growing_(growing), size_(size) {}

    uint32_t AddRef() override { return ++refs_; }
    uint32_t Release() override {
        uint32_t left = --refs_;
        if (left == 0)
            delete this;
        return left;
    }
    void* Reserved2(const char*) override { return nullptr; }
    bool GetSize(uint64_t* size) override {
        if (size != nullptr)
            *size = size_;
        return true;
    }
    bool SetSize(uint64_t size) override {
        if (file_->SetSize(static_cast<uint32_t>(size), static_cast<uint32_t>(size >> 32)) != KW_OK)
            return false;
        size_ = size;
        padded_ = false;
        return true;
    }
    bool GetPosition(uint64_t* position) override {
        uint64_t at = 0;
        if (file_->Tell(&at) != KW_OK)
            return false;
        if (position != nullptr)
            *position = at;
        return true;
    }
    // The whole 64-bit position up to the end of what was written; one the
    // file cannot carry fails and leaves the position where it was.
    bool SetPosition(uint64_t position) override {
        return position <= size_ &&
               file_->Seek(static_cast<uint32_t>(position), static_cast<uint32_t>(position >> 32),
                           FILE_SEEK_SET) == KW_OK;
    }
    // Reads up to the end of the file; fewer bytes there is success.
    bool Read(void* buffer, size_t count, size_t* done) override {
        size_t total = 0;
        uint64_t at = 0;
        bool ok = file_->Tell(&at) == KW_OK;
        count = ok && at < size_ ? static_cast<size_t>(std::min<uint64_t>(count, size_ - at)) : 0;
        while (ok && total < count) {
            uint32_t want = static_cast<uint32_t>(std::min(count - total, kChunk));
            uint32_t got = 0;
            ok = file_->Read(static_cast<char*>(buffer) + total, want, &got) == KW_OK;
            total += got;
            if (got < want)
                break; // the end of the file
        }
        if (done != nullptr)
            *done = total;
        return ok;
    }
    bool Write(const void* buffer, size_t count, size_t* done) override {
        size_t total = 0;
        bool ok = true;
        while (ok && total < count) {
            uint32_t want = static_cast<uint32_t>(std::min(count - total, kChunk));
            uint32_t put = 0;
            const char* from = static_cast<const char*>(buffer) + total;
            kwRet rc = ERR_FAT_NO_SPACE;
            if (growing_ != nullptr)
                rc = growing_->WriteGrowing(from, want, &put);
            // Where a step does not fit, the file grows as far as it needs.
            if (rc == ERR_FAT_NO_SPACE)
                rc = file_->Write(from, want, &put);
            ok = rc == KW_OK;
            total += put;
            if (put < want)
                break; // the volume is full
        }
        uint64_t at = 0;
        if (total > 0 && file_->Tell(&at) == KW_OK && at > size_) {
            size_ = at;
            padded_ = growing_ != nullptr;
        }
        if (done != nullptr)
            *done = total;
        return ok;
    }
    uint64_t GetTime() override { return 0; }
    // The time where the file system keeps one (FAT, NTFS), committed with
    // the file's entry (FAT: now; NTFS: with its record, at the close at the
    // latest); a file system without a settable time keeps the time of
    // writing.
    bool SetTime(uint64_t fileTime) override { return SetTimes({fileTime, 0, 0}); }
    // The times at the file system's own precision (FAT: the write to 2 s,
    // the access day, the creation to 10 ms; NTFS: all three to 100 ns).
    bool SetTimes(const kwtime::FILE_TIMES& times) override {
        const kwRet rc = file_->SetTimes(times);
        return rc == KW_OK || rc == ERR_NOT_SUPPORTED;
    }
    // What was written is kept: a grown image file cut to it, and the
    // file's entry (its name, when new) stored; false when it is not.
    bool Flush() override { return Trim() && file_->Commit() == KW_OK; }
    bool Sync() override { return Flush(); }

private:
    ~HIDPART_FILEHANDLE() override {
        const bool trimmed = Trim();
        const kwRet rc = kwFileClose(file_, 0, nullptr);
        if (!trimmed || rc != KW_OK)
            DbgPrintf("HIDPART_FILEHANDLE: closing the file failed (kwRet == %lu): what was "
                      "written since its last Sync is not kept\n",
                      static_cast<unsigned long>(rc != KW_OK ? rc : ERR_FILE_CLOSE));
    }
    bool Trim() {
        if (!padded_)
            return true;
        uint64_t at = 0;
        bool ok = file_->Tell(&at) == KW_OK && SetSize(size_);
        return ok &&
               file_->Seek(static_cast<uint32_t>(std::min(at, size_)), 0, FILE_SEEK_SET) == KW_OK;
    }

    FILE_BASE* file_;     // owned
    KWFAT_FILE* growing_; // file_ when it grows in steps, else null
    uint64_t size_;       // the bytes written or found
    bool padded_ = false; // the file is longer than size_
    uint32_t refs_ = 1;
};

// One folder's entries without "." and "..", as listed when it was opened.
class HIDPART_FILEITERATOR final : public vfs::FILEITERATOR {
public:
    explicit HIDPART_FILEITERATOR(DIRLIST* list) : list_(list) {}
    uint32_t AddRef() override { return ++refs_; }
    uint32_t Release() override {
        uint32_t left = --refs_;
        if (left == 0)
            delete this;
        return left;
    }
    bool FindNext(vfs::VFS_ENTRY* entry) override {
        while (const DIRLIST_ENTRY* e = list_->Entry(next_)) {
            ++next_;
            std::string name = e->name != nullptr ? e->name : "";
            if (name == "." || name == ".." || name.empty())
                continue;
            if (entry != nullptr) {
                entry->name = std::move(name);
                entry->attributes = e->attributes;
                entry->size = e->Size();
                entry->time =
                    imgaccess::DosDateToFileTime(e->date.year, e->date.month, e->date.day,
                                                 e->time.hour, e->time.minute, e->time.second);
            }
            return true;
        }
        return false;
    }

private:
    ~HIDPART_FILEITERATOR() override { delete list_; }

    DIRLIST* list_; // owned
    uint32_t next_ = 0;
    uint32_t refs_ = 1;
};

} // namespace

namespace {

// An image file (".KWI" in its name, in any case) on a FAT partition.
KWFAT_FILE* GrowsInSteps(FILE_BASE* file, const std::string& rest) {
    std::string upper = rest;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return upper.find(".KWI") != std::string::npos ? dynamic_cast<KWFAT_FILE*>(file) : nullptr;
}

} // namespace

void HidPartLogRefusal(uint32_t rc, const std::string& path) {
    const std::string_view name = kw::fs::NameTooLongIn(path);
    if (rc == ERR_NAME_TOO_LONG && !name.empty()) {
        DbgPrintf("HIDPART: %s\n", kw::fs::NameTooLongMessage(name).c_str());
    } else if (rc != KW_OK) {
        std::string text = kwGetErrorTextA(rc);
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        DbgPrintf("HIDPART: %s: error %lu: %s\n", path.c_str(), static_cast<unsigned long>(rc),
                  text.c_str());
    }
}

vfs::FILEHANDLE* HidPartOpen(PARTITION_INFO* pi, const std::string& rest, bool create, bool write) {
    uint32_t mode = create ? FILE_MODE_CREATE_NEW : write ? FILE_MODE_READWRITE : FILE_MODE_READ;
    FILE_BASE* file = nullptr;
    const kwRet rc = kwFileOpen(&file, rest.c_str(), mode | FILE_MODE_BINARY, pi, nullptr, 0);
    if (rc != KW_OK) {
        HidPartLogRefusal(rc, rest);
        return nullptr;
    }
    uint64_t size = 0;
    HIDPART_FILEHANDLE* handle = nullptr;
    if (file->Size(&size) == KW_OK)
        handle = new (std::nothrow)
            HIDPART_FILEHANDLE(file, write ? GrowsInSteps(file, rest) : nullptr, size);
    if (handle == nullptr)
        kwFileClose(file, 0, nullptr);
    return handle;
}

vfs::FILEITERATOR* HidPartList(PARTITION_INFO* pi, const std::string& rest, vfs::VFS_ENTRY* first) {
    auto* list = new DIRLIST;
    if (list == nullptr)
        return nullptr;
    list->SetWantTimes(true);
    kwRet rc = ERR_NOT_OPEN;
    FILESYSTEM* fs = nullptr;
    if (OpenFileSystem(pi, &fs, FS_OPEN_SHARED, 0) == KW_OK) {
        if (fs->GetHandle() != FS_NO_HANDLE && fs->Init() == KW_OK)
            rc = fs->ListDirectory(list, rest.c_str(), LIST_LONG_NAMES);
        CloseFileSystem(&fs);
    }
    if (rc != KW_OK) {
        delete list;
        return nullptr;
    }
    auto* it = new (std::nothrow) HIDPART_FILEITERATOR(list);
    if (it == nullptr) {
        delete list;
        return nullptr;
    }
    if (!it->FindNext(first)) {
        it->Release();
        return nullptr;
    }
    return it;
}

} // namespace kw::hidpart
