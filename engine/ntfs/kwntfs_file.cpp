/*
 * Gives the engine a file object for a file inside an NTFS partition. AttachVolume takes the
 * partition hold and the shared NTFS_FILESYSTEM into fs_, and Open then finds or creates the file
 * and keeps one NTFS_FILE_HANDLE in handle_. Read, Write, Seek, SetSize and the time calls all go
 * through that handle: its position and data size are the values that count, and position_ copies
 * the position after each move. Open needs AttachVolume to have succeeded first. Close drops the
 * handle and the hold, while the destructor also closes the file system. The path calls (Delete,
 * Rename, ReplaceOnto) refuse to run while a handle is open.
 */
#include "engine/ntfs/kwntfs_file.h"

#include "engine/core/dbgmgr.h"
#include "engine/fs/volume_path.h"
#include "engine/ntfs/ntfs_codes.h"

#include <cstring>

// The handle is closed through fs_ before fs_ itself is closed, because CloseFile needs a live
// file system; the hold is released last.
KWNTFS_FILE::~KWNTFS_FILE() {
    if (handle_ != nullptr && fs_ != nullptr)
        static_cast<NTFS_FILESYSTEM*>(fs_)->CloseFile(handle_);
    handle_ = nullptr;
    CloseFileSystem(&fs_);
    hold_.Release();
}

kwRet KWNTFS_FILE::AttachVolume() {
    // A second attach is refused, so a file system this object already holds is never opened
    // twice.
    if (fs_ != nullptr)
        return ERR_BAD_ARGUMENT;
    kwRet rc = hold_.Take(pi_);
    if (rc != KW_OK)
        return rc;
    rc = OpenFileSystem(pi_, &fs_, FS_OPEN_SHARED, 0);
    // The partition's file system may be of another kind; only an NTFS_FILESYSTEM can serve this
    // object. fs_ stays set in that case, and the destructor still closes it.
    if (rc == KW_OK && dynamic_cast<NTFS_FILESYSTEM*>(fs_) == nullptr)
        rc = ERR_NO_FILE_IO;
    // The file system is shared between file objects, so Init runs only on the first attach that
    // finds it not yet open.
    if (rc == KW_OK && !static_cast<NTFS_FILESYSTEM*>(fs_)->IsOpen())
        rc = fs_->Init();
    return rc;
}

const char* KWNTFS_FILE::volumePath() const {
    return kw::fs::VolumePathOf(path_);
}

// A missing file for the creating modes, created and opened for writing in
// one: the new file is durable with what is written into it, at Close.
kwRet KWNTFS_FILE::createMissing(NTFS_FILESYSTEM* ntfs) {
    return ntfs->CreateFileForWriting(volumePath(), &handle_);
}

kwRet KWNTFS_FILE::CreateDir() {
    if (fs_ == nullptr)
        return ERR_NOT_OPEN;
    // record and parent are outputs of CreateDirectory that are not used here.
    uint64_t record = 0, parent = 0;
    kwRet rc =
        static_cast<NTFS_FILESYSTEM*>(fs_)->CreateDirectory(volumePath(), 0, &record, &parent);
    if (rc != KW_OK)
        DbgPrintf("KWNTFS_FILE::CreateDir: ERROR! CreateDirectory failed. kwRet == %lu\n",
                  static_cast<unsigned long>(rc));
    return rc;
}

kwRet KWNTFS_FILE::Delete() {
    if (fs_ == nullptr)
        return ERR_NOT_OPEN;
    if (handle_ != nullptr)
        return ERR_BAD_ARGUMENT;
    return static_cast<NTFS_FILESYSTEM*>(fs_)->DeleteFile(volumePath());
}

kwRet KWNTFS_FILE::Rename(const char* newPath) {
    if (fs_ == nullptr)
        return ERR_NOT_OPEN;
    if (handle_ != nullptr || newPath == nullptr)
        return ERR_BAD_ARGUMENT;
    return static_cast<NTFS_FILESYSTEM*>(fs_)->RenameFile(volumePath(),
                                                          kw::fs::VolumePathOf(newPath));
}

kwRet KWNTFS_FILE::ReplaceOnto(const char* target) {
    if (fs_ == nullptr)
        return ERR_NOT_OPEN;
    if (handle_ != nullptr || target == nullptr)
        return ERR_BAD_ARGUMENT;
    return static_cast<NTFS_FILESYSTEM*>(fs_)->ReplaceFile(volumePath(),
                                                           kw::fs::VolumePathOf(target));
}

kwRet KWNTFS_FILE::Open() {
    // Only binary access is offered; FILE_MODE_TEXT is refused before any lookup.
    if (flags_ & FILE_MODE_TEXT)
        return ERR_BAD_ARGUMENT;
    auto* ntfs = static_cast<NTFS_FILESYSTEM*>(fs_);
    if (ntfs == nullptr)
        return ERR_NOT_OPEN;
    uint32_t mode = flags_ & FILE_MODE_MASK;
    // These are the modes that may create a missing file. FILE_MODE_READ, FILE_MODE_READWRITE and
    // FILE_MODE_APPEND need the file to exist already.
    bool creates = mode == FILE_MODE_OPEN_APPEND || mode == FILE_MODE_CREATE_NEW ||
                   mode == FILE_MODE_CREATE_ALWAYS;
    if (mode != FILE_MODE_READ && mode != FILE_MODE_READWRITE && mode != FILE_MODE_APPEND &&
        !creates) {
        DbgPrintf("Unsupported open mode: 0x%lX\n", static_cast<unsigned long>(mode));
        return ERR_BAD_ARGUMENT;
    }
    kwRet rc = KW_OK;
    if (creates) {
        uint64_t record = 0, parent = 0;
        // A file that is found goes on to OpenFile as it stands. That holds for
        // FILE_MODE_CREATE_ALWAYS and FILE_MODE_OPEN_APPEND, while FILE_MODE_CREATE_NEW is
        // refused. A missing file is created and opened in one call.
        rc = ntfs->FindFile(volumePath(), &record, &parent);
        if (rc == KW_OK && mode == FILE_MODE_CREATE_NEW) {
            DbgPrintf("KWNTFS_FILE::Open: ERROR! FindFile found existing file. Flag == %lu, "
                      "kwRet == %lu\n",
                      static_cast<unsigned long>(mode),
                      static_cast<unsigned long>(ERR_FILE_EXISTS));
            return ERR_FILE_EXISTS;
        }
        // Any other FindFile error is logged here, and then reported again by the OpenFile message
        // below before it is returned.
        if (rc == ERR_FILE_NOT_FOUND)
            rc = createMissing(ntfs);
        else if (rc != KW_OK)
            DbgPrintf("KWNTFS_FILE::Open: ERROR! FindFile failed. Flag == %lu, kwRet == %lu\n",
                      static_cast<unsigned long>(mode), static_cast<unsigned long>(rc));
    }
    bool writes = mode != FILE_MODE_READ;
    // createMissing has already filled handle_, so only a file that was found is opened here.
    // Every mode except FILE_MODE_READ asks for write access.
    if (rc == KW_OK && handle_ == nullptr)
        rc = ntfs->OpenFile(volumePath(), &handle_, writes);
    if (rc != KW_OK) {
        DbgPrintf("KWNTFS_FILE::Open: ERROR! OpenFile failed. Flag == %lu, kwRet == %lu\n",
                  static_cast<unsigned long>(mode), static_cast<unsigned long>(rc));
        return rc;
    }
    // State is always readable and binary, and writable only for the writing modes.
    state_ = FILE_STATE_READ | FILE_STATE_BINARY | (writes ? FILE_STATE_WRITE : 0);
    position_ = 0;
    // The append modes start at the end: a file of 1000 bytes begins at position 1000, both in the
    // handle and in position_.
    if (mode == FILE_MODE_APPEND || mode == FILE_MODE_OPEN_APPEND) {
        handle_->position = position_ = handle_->data.Size();
    }
    return KW_OK;
}

kwRet KWNTFS_FILE::Commit() {
    // With nothing open, Commit succeeds and does nothing.
    if (handle_ == nullptr || fs_ == nullptr)
        return KW_OK;
    const kwRet rc = static_cast<NTFS_FILESYSTEM*>(fs_)->CommitFile(handle_);
    if (rc != KW_OK)
        DbgPrintf("KWNTFS_FILE::Commit: %s could not be kept, kwRet == %lu\n", fullPath_,
                  static_cast<unsigned long>(rc));
    return rc == KW_OK ? KW_OK : ERR_FILE_CLOSE;
}

// A written file stores its sizes here; a failure gives 303.
kwRet KWNTFS_FILE::Close(uint32_t, void**) {
    // The handle and the hold are dropped even when CloseFile fails, so a failed Close cannot be
    // retried. fs_ stays open until the destructor.
    kwRet rc = KW_OK;
    if (handle_ != nullptr && fs_ != nullptr &&
        static_cast<NTFS_FILESYSTEM*>(fs_)->CloseFile(handle_) != KW_OK)
        rc = ERR_FILE_CLOSE;
    handle_ = nullptr;
    hold_.Release();
    return rc;
}

// A read past the end gives the bytes up to it and 305. A failure keeps the
// file system's code (722 for a sparse run, for instance).
kwRet KWNTFS_FILE::Read(void* buffer, uint32_t count, uint32_t* done) {
    if (handle_ == nullptr || buffer == nullptr || done == nullptr)
        return ERR_BAD_ARGUMENT;
    uint64_t size = handle_->data.Size(), at = handle_->position;
    kwRet result = KW_OK;
    // The count is clipped to the end. With size 100, position 90 and count 20, ten bytes are read
    // and ERR_FILE_SHORT_READ is returned. At or past the end the count is 0, and the call returns
    // that code with *done 0 without calling ReadFile.
    if (at + count > size) {
        count = static_cast<uint32_t>(at < size ? size - at : 0);
        result = ERR_FILE_SHORT_READ;
    }
    *done = 0;
    if (count == 0)
        return result;
    kwRet rc = static_cast<NTFS_FILESYSTEM*>(fs_)->ReadFile(handle_, buffer, count);
    if (rc != KW_OK) {
        DbgPrintf("KWNTFS_FILE::Read - Error %lu,%lu reading from file %s.\n",
                  static_cast<unsigned long>(ERR_FILE_READ), static_cast<unsigned long>(rc),
                  fullPath_);
        return rc;
    }
    *done = count;
    // ReadFile advanced the handle's position; position_ follows it.
    position_ = handle_->position;
    return result;
}

kwRet KWNTFS_FILE::Write(const void* buffer, uint32_t count, uint32_t* done) {
    // Writing needs FILE_STATE_WRITE, which Open sets for every mode except FILE_MODE_READ.
    if (handle_ == nullptr || done == nullptr || !(state_ & FILE_STATE_WRITE))
        return ERR_BAD_ARGUMENT;
    *done = 0;
    kwRet rc = static_cast<NTFS_FILESYSTEM*>(fs_)->WriteFile(handle_, buffer, count);
    if (rc != KW_OK) {
        DbgPrintf("KWNTFS_FILE::Write: error %lu writing to file %s\n",
                  static_cast<unsigned long>(rc), fullPath_);
        // No room is said as such; every other failure is 306.
        return rc == kw::ntfs::ERR_PARTITION_FULL ? rc : ERR_FILE_WRITE;
    }
    *done = count;
    position_ = handle_->position;
    state_ |= FILE_STATE_MODIFIED;
    return KW_OK;
}

kwRet KWNTFS_FILE::Seek(uint32_t low, uint32_t high, uint32_t origin) {
    if (handle_ == nullptr)
        return ERR_BAD_ARGUMENT;
    // The two halves form one 64-bit offset: high 1 and low 0 give 4 GiB. The offset is unsigned,
    // so FILE_SEEK_CUR and FILE_SEEK_END only move forward.
    uint64_t offset = (uint64_t{high} << 32) | low, size = handle_->data.Size(), target;
    if (origin == FILE_SEEK_SET)
        target = offset;
    else if (origin == FILE_SEEK_CUR)
        target = handle_->position + offset;
    else if (origin == FILE_SEEK_END)
        target = size + offset;
    else
        return ERR_BAD_ARGUMENT;
    // No seek goes past the end. target < offset catches a 64-bit wrap of the sum, and
    // FILE_SEEK_END works only with offset 0.
    if (target > size || target < offset)
        return ERR_FILE_SEEK;
    handle_->position = position_ = target;
    return KW_OK;
}

kwRet KWNTFS_FILE::Tell(uint64_t* position) {
    if (handle_ == nullptr || position == nullptr)
        return ERR_BAD_ARGUMENT;
    *position = handle_->position;
    return KW_OK;
}

kwRet KWNTFS_FILE::Size(uint64_t* size) {
    if (handle_ == nullptr || size == nullptr)
        return ERR_BAD_ARGUMENT;
    *size = handle_->data.Size();
    return KW_OK;
}

kwRet KWNTFS_FILE::GetTimes(kwtime::FILE_TIMES* times) {
    if (handle_ == nullptr || times == nullptr)
        return ERR_BAD_ARGUMENT;
    *times = handle_->times;
    return KW_OK;
}

kwRet KWNTFS_FILE::SetTime(uint64_t fileTime) {
    // Only the first field of FILE_TIMES is given; the other two are 0.
    return SetTimes({fileTime, 0, 0});
}

kwRet KWNTFS_FILE::SetTimes(const kwtime::FILE_TIMES& times) {
    if (handle_ == nullptr || !(state_ & FILE_STATE_WRITE))
        return ERR_BAD_ARGUMENT;
    return static_cast<NTFS_FILESYSTEM*>(fs_)->SetFileTimes(handle_, times);
}

kwRet KWNTFS_FILE::SetSize(uint32_t low, uint32_t high) {
    if (handle_ == nullptr)
        return ERR_BAD_ARGUMENT;
    // Unlike Write, a read-only handle gives ERR_WRITE_PROTECTED here rather than
    // ERR_BAD_ARGUMENT.
    if (!(state_ & FILE_STATE_WRITE))
        return ERR_WRITE_PROTECTED;
    uint64_t size = (uint64_t{high} << 32) | low;
    kwRet rc = static_cast<NTFS_FILESYSTEM*>(fs_)->SetFileSize(handle_, size);
    // Shrinking pulls the position back inside the file: position 500 with a new size of 200
    // becomes 200. Growing leaves the position where it is.
    if (rc == KW_OK && handle_->position > size)
        handle_->position = position_ = size;
    return rc;
}

// Attributes are not kept: both calls succeed without reading or changing anything, and the output
// is left untouched.
kwRet KWNTFS_FILE::GetAttributes(uint32_t*) {
    return KW_OK;
}

kwRet KWNTFS_FILE::SetAttributes(uint32_t) {
    return KW_OK;
}
