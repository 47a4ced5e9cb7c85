// Partition access: one partition stored in an image made to look like a
// disk partition to the engine.
//
// A partition access owns a PARTITION_INFO on the disk library's image disk
// (start sector 0, the imaged partition's size). The engine's file systems
// are opened on that record; every sector they read goes kwLogRead, phyRead,
// the read hook kwiPhyRead, and lands in ReadSectors of the access that is
// current, which serves it from the part's data stream. On top of that the
// access lists directories and opens files for the image browser.
//
// Only one access is current at a time (process-wide); every operation that
// makes a file system read sectors makes its own access current first.
#pragma once

#include "engine/core/kwret.h"
#include "engine/disk/kwlib.h"
#include "engine/imgaccess/read_hints.h"
#include "engine/imgaccess/read_on.h"
#include "engine/imgaccess/sector_cache.h"
#include "engine/imgaccess/shared_store.h"
#include "engine/imgaccess/udata_map.h"
#include "include/filetime.h"

#include <cstdint>
#include <deque>
#include <string>
#include <utility>

struct PARTITION_INFO;
class FILESYSTEM;
class DIRLIST;

namespace kw::imgaccess {

// One directory entry as the browser sees it; the name is whole, as the file
// system gives it (NTFS and FAT long names: up to 255 UTF-16 units).
struct IMG_ENTRY {
    std::string name;
    uint32_t attributes = 0;
    uint64_t time = 0;   // FILETIME, UTC; 0 when unknown
    bool hasTime = true; // false: the time output is left alone
    KW_DATE date;        // as the file system stores it (years since 1980)
    KW_TIME dosTime;
    char shortName[40] = {}; // the 8.3 name when a long name differs from it
    uint64_t size = 0;
};

// An open file inside a partition.
class PART_FILE {
public:
    virtual ~PART_FILE() = default;
    virtual uint64_t GetSize() const = 0;
    // Reads count bytes at the file position and advances it; a read past
    // the end of the file fails (56) and reads nothing.
    virtual kwRet Read(void* buffer, uint32_t count) = 0;
    // The file's times as its file system keeps them; false when it gives none.
    virtual bool GetTimes(kwtime::FILE_TIMES* /*times*/) const { return false; }
};

// What the reads of a partition access cost: the reads it handed to the
// image, the sectors they asked for, and the sectors its cache served.
struct READ_COUNTS {
    uint64_t storeReads = 0;
    uint64_t storeSectors = 0;
    uint64_t cachedSectors = 0;
    uint64_t readOnSectors = 0; // served from pieces read on past a file
    // What hinting the files read next cost: hints sent, folders listed,
    // files whose sectors were looked up, and the sectors those listings
    // and look-ups read from the image (the rest came from the cache).
    uint64_t hints = 0;
    uint64_t hintListings = 0;
    uint64_t hintLookups = 0;
    uint64_t hintStoreSectors = 0;
};

// What a reader of files asks of a part's data stream, for tests: the hints
// sent and the stretches of file data read (whether served from the image or
// from pieces read on).
class STREAM_WATCH {
public:
    virtual void Hinted(const STRETCHES& hint) = 0;
    virtual void DataRead(uint64_t offset, uint64_t length) = 0;

protected:
    ~STREAM_WATCH() = default;
};

// The abstract partition access; owns its partition record (once open), its
// file system, its last directory listing and its sector cache.
class KWIPART_ACCESS {
public:
    virtual ~KWIPART_ACCESS();
    KWIPART_ACCESS(const KWIPART_ACCESS&) = delete;
    KWIPART_ACCESS& operator=(const KWIPART_ACCESS&) = delete;

    virtual kwRet Open(const char* changeFile) = 0;
    // Partition-relative 512-byte sectors.
    virtual kwRet ReadSectors(uint32_t sector, void* buffer, uint32_t count) = 0;
    virtual kwRet LoadChanges(const char* changeFile) = 0;
    virtual kwRet SaveChanges(const char* changeFile) = 0;
    virtual uint32_t CheckChangeFile(const char* changeFile) = 0;
    virtual kwRet BuildUsedMap() = 0;

    PARTITION_INFO* GetPI() const { return pi_; }
    const READ_COUNTS& Counts() const { return counts_; }
    uint32_t GetPartIndex() const { return part_; }
    SHARED_PART_STORE* GetStore() const { return store_; }

    // Opens the partition's file system (FAT or NTFS) once; 47 for other
    // kinds.
    kwRet MountFileSystem();
    // Closes the file system unless a file is open on it (true when done).
    bool UnmountFileSystem();
    // Mounted with no file open: its file system may be given back.
    bool IsIdle() const { return fs_ != nullptr && openFiles_ == 0; }
    uint64_t LastUse() const { return lastUse_; }
    // Delivers entry `cookie` of the directory at path (inside the
    // partition); the next cookie, 0 at the end or on failure (*code then
    // says why: 0 at the end).
    uint32_t Enumerate(uint32_t cookie, const char* path, IMG_ENTRY* entry, kwRet* code);
    // Opens the file at path (inside the partition); on success the access
    // counts the open until the file is closed with CloseFile.
    kwRet OpenFile(const char* path, PART_FILE** file);
    void CloseFile(PART_FILE* file);
    // Reads from an open file of this access (made current meanwhile); the
    // sectors of its data do not enter the sector cache.
    kwRet ReadFile(PART_FILE* file, void* buffer, uint32_t count);
    // A sector read of the read hook failed with an image-store code (a
    // file of the set missing, a damaged chunk): the listing, opening or
    // reading that asked for it answers that code rather than the file
    // system's read error.
    void NoteImageError(kwRet rc);
    // The file of the image's set that the last listing, opening or read
    // met missing (1810); empty when it met none.
    const std::string& MissingFileMet() const { return missingFile_; }
    // The file of the image's set that a read failing with 1810 reached;
    // empty when the image cannot name it.
    virtual std::string MissingFile() { return std::string(); }

protected:
    KWIPART_ACCESS(SHARED_PART_STORE* store, uint32_t part);
    // The file at path (inside the partition), `size` bytes long, was just
    // opened for reading; called with this access current.
    virtual void FileOpened(const std::string& /*path*/, uint64_t /*size*/) {}
    // The folder at path (inside the partition) is about to be listed for
    // the browser; called with this access current.
    virtual void FolderListing(const std::string& /*path*/) {}
    // The folder at path was listed for the browser into `list`; called with
    // this access current.
    virtual void FolderListed(const std::string& /*path*/, const DIRLIST& /*list*/) {}
    FILESYSTEM* FileSystem() const { return fs_; }
    // Frees the file system, the listing and the partition record, in this
    // order.
    void CloseAll();
    // The partition record of an imaged partition (start sector 0).
    kwRet MakePartitionRecord(uint32_t totalSectors, uint32_t type, uint32_t kind);
    // Serves sectors from the sector cache, from the first on, advancing
    // the three values; true when none remain.
    bool ServeFromCache(uint32_t* sector, uint8_t** out, uint32_t* count);
    // Sectors just read enter the cache when the file system read them to
    // find its way (mounting, listing, opening a file), not a file's data,
    // and the read was small (a file system keeps its large tables itself).
    void KeepMetadata(uint32_t sector, const uint8_t* data, uint32_t count);

    SHARED_PART_STORE* store_; // one reference held
    uint32_t part_;            // index of the part in the store
    PARTITION_INFO* pi_ = nullptr;
    SECTOR_CACHE cache_;
    READ_COUNTS counts_;
    bool readingData_ = false;  // a file's data is read now: nothing enters the cache
    bool readingAside_ = false; // read for a hint only: enters the cache as the oldest

private:
    kwRet SelectDirectory(const char* path);
    kwRet ListDirectory(const std::string& path);
    kwRet ReadEntry(uint32_t index, IMG_ENTRY* entry);
    kwRet OpenFileSystem();
    // What a failed operation answers: the image's own code when one of its
    // sector reads met one, else its own.
    void BeginOperation() {
        imageError_ = KW_OK;
        missingFile_.clear();
    }
    kwRet Cause(kwRet rc) const { return rc != KW_OK && imageError_ != KW_OK ? imageError_ : rc; }

    FILESYSTEM* fs_ = nullptr;
    kwRet imageError_ = KW_OK; // since the operation under way began
    std::string missingFile_;  // likewise: the file of the set met missing
    DIRLIST* list_ = nullptr;
    std::string listed_; // the directory in list_; empty for none
    uint32_t openFiles_ = 0;
    uint64_t lastUse_ = 0; // for giving back file systems not used lately
};

// A partition of an image of the current format, read straight from the
// part's "udata" stream.
class KWI_ACCESS final : public KWIPART_ACCESS, private HINT_SOURCE {
public:
    KWI_ACCESS(SHARED_PART_STORE* store, uint32_t part);
    ~KWI_ACCESS() override;

    kwRet Open(const char* changeFile) override;
    kwRet ReadSectors(uint32_t sector, void* buffer, uint32_t count) override;
    kwRet LoadChanges(const char*) override { return KW_OK; }
    kwRet SaveChanges(const char*) override { return KW_OK; }
    uint32_t CheckChangeFile(const char*) override { return 1; }
    kwRet BuildUsedMap() override;

    const UDATA_MAP& Map() const { return map_; }
    // Null: no watch.
    void Watch(STREAM_WATCH* watch) { watch_ = watch; }

private:
    // Hints the stretches of the file opened and of those read after it.
    void FileOpened(const std::string& path, uint64_t size) override;
    // Hints the index of a large folder, which lies in stretches all over
    // the data stream, so that its chunks are opened together (unless a hint
    // of files stands: the reader reads those first).
    void FolderListing(const std::string& path) override;
    // Hints the clusters of the folders in the one listed, ahead of those
    // hinted before and not yet listed: a browser walking the tree lists
    // them next, and a FAT folder's clusters lie among its files' data, in
    // chunks the reader would otherwise decode itself (unless a hint of
    // files stands).
    void FolderListed(const std::string& path, const DIRLIST& list) override;
    // Appends the stretches of the clusters of the folder at path (inside
    // the partition); false when the file system gives none (NTFS keeps a
    // folder's index in no clusters of its own name).
    bool AddFolderStretches(const std::string& folder, STRETCHES* out);
    bool ListFolder(const std::string& folder, std::vector<FOLDER_ENTRY>* entries) override;
    void AddFileStretches(const std::string& path, uint64_t size, STRETCHES* out) override;
    void SendHint(const STRETCHES& hint) override;
    // Appends the stored stretches of `count` sectors from `sector` on.
    void AddSectorStretches(uint32_t sector, uint32_t count, STRETCHES* out);

    kwRet ReadStored(uint32_t sector, uint8_t* out, uint32_t count);
    // Serves a file's data from the pieces read on past other files, from
    // the first sector on, advancing the four values.
    void TakeReadOn(uint32_t* sector, uint8_t** out, uint32_t* count, uint64_t* offset);
    // After a file's data was read from stream offset begin to end: reads
    // on past it into a piece when the pieces ask for it.
    void ReadOn(uint64_t begin, uint64_t end);

    UDATA_MAP map_;
    READ_ON_PIECES readOn_;
    READ_HINTS hints_;
    // Folders whose clusters were hinted and that are not yet listed, in the
    // order a tree walk lists them, with their stretches.
    std::deque<std::pair<std::string, STRETCHES>> foldersAhead_;
    STREAM_WATCH* watch_ = nullptr;
    uint64_t streamEnd_ = 0;     // length of the data stream; 0 before the first read
    bool readOnAllowed_ = false; // an image of one volume: no read on asks for another
    uint32_t blocks_ = 0;
    uint32_t sectorsPerBlock_ = 0;
    uint32_t storedLimit_ = 0;
    bool native_ = true;
};

// Makes a KWI_ACCESS for part `part` of the store (which must be selected);
// null with 242424 when out of memory.
KWIPART_ACCESS* CreatePartAccess(SHARED_PART_STORE* store, uint32_t part, kwRet* code);

// Closes the file system of the mounted access used least recently that has
// no open file (never `keep`), so that its partition handle is free again;
// false when there is none.
bool ReleaseIdleFileSystem(const KWIPART_ACCESS* keep);

// The access that the read hook serves (null: none).
KWIPART_ACCESS* GetCurrentPartAccess();

// Makes an access the one the read hook serves for the guard's life; the one
// before it comes back at its end (unless it was destroyed meanwhile: then
// none). Every path that reads a partition's sectors through the disk layer
// holds one.
class CURRENT_PART_SCOPE {
public:
    explicit CURRENT_PART_SCOPE(KWIPART_ACCESS* access);
    ~CURRENT_PART_SCOPE();
    CURRENT_PART_SCOPE(const CURRENT_PART_SCOPE&) = delete;
    CURRENT_PART_SCOPE& operator=(const CURRENT_PART_SCOPE&) = delete;

    // Forgets a destroyed access wherever a guard would bring it back.
    static void Forget(const KWIPART_ACCESS* access);

private:
    KWIPART_ACCESS* previous_;
    CURRENT_PART_SCOPE* outer_; // the guard opened before this one
};

// FILETIME (UTC) of a local DOS date and time; 0 for a date or time that is
// not a real one (month 0, day 0, hour 24, ...).
uint64_t DosDateToFileTime(uint32_t yearsSince1980, uint32_t month, uint32_t day, uint32_t hour,
                           uint32_t minute, uint32_t second);

} // namespace kw::imgaccess

// The disk library's read hook: the current partition access's ReadSectors;
// 1800 when no access is current.
kwRet kwiPhyRead(uint32_t sector, void* buffer, uint32_t count);
