// KWNTFS_FILE: the engine's file object for a file inside an NTFS partition.
// It holds a partition handle, the volume lock (unless someone else held it
// already) and the partition's shared NTFS_FILESYSTEM from attach to the end,
// and one NTFS_FILE_HANDLE while open. Positions and sizes are 64-bit, so
// files of 4 GiB and more read whole. Every mode but FILE_MODE_READ opens the
// file for writing, which the volume refuses (55) unless it may be written;
// writes grow the file, SetSize grows or cuts it, and give it the time of
// writing unless SetTimes gave it others.
#pragma once

#include "engine/disk/kwlib.h"
#include "engine/fs/file_base.h"
#include "engine/ntfs/ntfs_filesystem.h"

class KWNTFS_FILE : public FILE_BASE {
public:
    ~KWNTFS_FILE() override;
    kwRet AttachVolume() override;
    kwRet Open() override;
    kwRet Close(uint32_t closeFlags, void** buffer) override;
    // What was written stored (NTFS_FILESYSTEM::CommitFile); 303 when it
    // cannot be kept.
    kwRet Commit() override;
    kwRet Read(void* buffer, uint32_t count, uint32_t* done) override;
    kwRet Write(const void* buffer, uint32_t count, uint32_t* done) override;
    kwRet Seek(uint32_t low, uint32_t high, uint32_t origin) override;
    kwRet Tell(uint64_t* position) override;
    kwRet Size(uint64_t* size) override;
    kwRet SetSize(uint32_t low, uint32_t high) override;
    kwRet GetAttributes(uint32_t* attributes) override;
    kwRet SetAttributes(uint32_t attributes) override;
    // The times of the file's $STANDARD_INFORMATION, 100-ns exact.
    kwRet GetTimes(kwtime::FILE_TIMES* times) override;
    // The last write (SetTime), and the access and creation times that are
    // not 0 (SetTimes), 100-ns exact, in place of the time of writing; the
    // record takes them with its next write, durable at Close at the latest
    // (see NTFS_FILESYSTEM::SetFileTimes).
    kwRet SetTime(uint64_t fileTime) override;
    kwRet SetTimes(const kwtime::FILE_TIMES& times) override;
    // A folder at the file's path.
    kwRet CreateDir() override;
    // The (not open) file's name at its path; the file goes with its last name.
    kwRet Delete() override;
    // Another path on the volume for the (not open) file or folder; refused
    // when a file has that path.
    kwRet Rename(const char* newPath) override;
    // The (not open) file in the place of the file at `target` in its folder
    // (see NTFS_FILESYSTEM::ReplaceFile).
    kwRet ReplaceOnto(const char* target);

private:
    // The path inside the volume (kw::fs::VolumePathOf): a ':' past a drive
    // prefix is part of a name.
    const char* volumePath() const;
    kwRet createMissing(NTFS_FILESYSTEM* ntfs);

    FILESYSTEM* fs_ = nullptr;
    NTFS_FILE_HANDLE* handle_ = nullptr;
    PARTITION_HOLD hold_;
};
