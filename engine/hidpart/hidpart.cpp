// The hidden-partition provider: path grammar, partition lookup, the volume
// list and the path operations that need no open file.
#include "engine/hidpart/hidpart.h"

#include "engine/disk/kwlib.h"
#include "engine/fat/kwfat_file.h"
#include "engine/fs/file_base.h"
#include "engine/fs/filesystem.h"
#include "engine/fs/fs_module.h"
#include "engine/fs/volume_path.h"
#include "engine/ntfs/kwntfs_file.h"

#include <cstring>
#include <functional>
#include <strings.h>

namespace kw::hidpart {

namespace {

// HidPartParsePath skips this array's length inside the prefix that SplitVolumePath already
// matched, so it must stay as long as that function's disk word.
constexpr char kPrefix[] = "\\\\.\\disk";
constexpr char kPart[] = ".part";

// This only tests for the word; unlike ParseNumber, it leaves the cursor for the caller to
// advance.
bool StartsNoCase(const std::string& s, size_t at, const char* word) {
    size_t n = std::strlen(word);
    if (s.size() - at < n || at > s.size())
        return false;
    for (size_t i = 0; i < n; ++i) {
        char c = s[at + i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != word[i])
            return false;
    }
    return true;
}

// A decimal number from 1 that fits in 32 bits; *at moves past it.
bool ParseNumber(const std::string& s, size_t* at, uint32_t* out) {
    // The value is kept in 64 bits and checked after each digit, so "4294967296" fails before it
    // can wrap, while "007" gives 7; zero and an empty run are refused.
    uint64_t value = 0;
    size_t i = *at;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        value = value * 10 + static_cast<uint64_t>(s[i] - '0');
        if (value > UINT32_MAX)
            return false;
        ++i;
    }
    if (i == *at || value == 0)
        return false;
    *at = i;
    *out = static_cast<uint32_t>(value);
    return true;
}

// Free space and extended records take no number: a chain of FAT, extended, NTFS numbers FAT as 1
// and NTFS as 2, in both the lookup and the volume list.
bool Counted(const PARTITION_INFO* pi) {
    return pi->ucFsKind != FS_KIND_FREE && pi->ucFsKind != FS_KIND_EXTENDED &&
           pi->ucFsKind != FS_KIND_EXTENDED_LINK;
}

bool IsFat(uint8_t kind) {
    return kind == FS_KIND_FAT || kind == FS_KIND_FAT32;
}

// The served partition a path names, with the path inside it.
PARTITION_INFO* Resolve(const std::string& path, std::string* rest) {
    HIDPART_PATH p;
    if (!HidPartParsePath(path, &p))
        return nullptr;
    PARTITION_INFO* pi = HidPartFindPartition(p.disk, p.part);
    if (pi == nullptr || !HidPartServes(pi))
        return nullptr;
    *rest = p.rest;
    return pi;
}

bool IsRoot(const std::string& rest) {
    return rest.empty() || rest == "\\";
}

// The file system of the partition for one operation; closed by the guard.
class MOUNTED_FS {
public:
    // Opens the file system shared and initializes it; a missing handle or a failed Init closes it
    // at once, and callers test get() before use.
    explicit MOUNTED_FS(PARTITION_INFO* pi) {
        if (OpenFileSystem(pi, &fs_, FS_OPEN_SHARED, 0) != KW_OK)
            return;
        if (fs_->GetHandle() == FS_NO_HANDLE || fs_->Init() != KW_OK)
            CloseFileSystem(&fs_);
    }
    ~MOUNTED_FS() { CloseFileSystem(&fs_); }
    MOUNTED_FS(const MOUNTED_FS&) = delete;
    MOUNTED_FS& operator=(const MOUNTED_FS&) = delete;
    FILESYSTEM* get() const { return fs_; }

private:
    FILESYSTEM* fs_ = nullptr;
};

// The single provider instance; gInstalled keeps it from being linked or unlinked twice.
HIDPART_FILESYSEXTENDER gExtender;
bool gInstalled = false;

} // namespace

bool HidPartParsePath(const std::string& path, HIDPART_PATH* out) {
    // The split decides the form, and the numbers are parsed again here for their range:
    // "\\.\disk2.part10\x" gives disk 2, part 10 and rest "\x", while disk0 passes the split and
    // fails here.
    const kw::fs::VOLUME_PATH split = kw::fs::SplitVolumePath(path);
    if (split.kind != kw::fs::VOLUME_PREFIX::DISK_PARTITION)
        return false;
    const std::string prefix(split.prefix);
    HIDPART_PATH p;
    size_t at = sizeof kPrefix - 1;
    if (!ParseNumber(prefix, &at, &p.disk) || !StartsNoCase(prefix, at, kPart))
        return false;
    at += sizeof kPart - 1;
    if (!ParseNumber(prefix, &at, &p.part) || at != prefix.size())
        return false;
    p.rest = split.inVolume.empty() ? std::string("\\") : std::string(split.inVolume);
    // Results stay in a local until every check has passed, so a refused path leaves *out as it
    // was; out may be null when only the form matters.
    if (out != nullptr)
        *out = std::move(p);
    return true;
}

PARTITION_INFO* HidPartFindPartition(uint32_t disk, uint32_t part) {
    DISK_RECORD* d = nullptr;
    if (kwGetDiskListEx(&d, 0) != KW_OK)
        return nullptr;
    // Disks count from 1; for disk 0 the loop does not run, and zero is refused after it.
    for (uint32_t n = 1; d != nullptr && n < disk; ++n)
        d = d->next;
    if (d == nullptr || disk == 0)
        return nullptr;
    uint32_t m = 0;
    for (PARTITION_INFO* pi = d->firstPi; pi != nullptr; pi = pi->next) {
        // m grows only for counted records, so the others never take a number.
        if (Counted(pi) && ++m == part)
            return pi;
    }
    return nullptr;
}

bool HidPartServes(const PARTITION_INFO* pi) {
    // Partitions flagged beyond the disk, other file systems, kinds whose module cannot create
    // files, and mounted partitions are all refused.
    if (pi == nullptr || (pi->ulFlags & PI_BEYOND_DISK) != 0)
        return false;
    if (!IsFat(pi->ucFsKind) && pi->ucFsKind != FS_KIND_NTFS)
        return false;
    const FS_MODULE* row = fsModuleOf(pi->ucFsKind);
    if (row == nullptr || row->createFile == nullptr)
        return false;
    return !kwPartitionMounted(pi);
}

bool HidPartWritable(const PARTITION_INFO* pi) {
    return pi != nullptr && kwDiskWritable(pi->disk) && !kwPartitionMounted(pi);
}

bool HIDPART_FILESYSEXTENDER::ClaimsPath(std::string& path) {
    // Only the form decides; operations on a claimed path whose disk or partition is absent fail
    // later in Resolve.
    return HidPartParsePath(path, nullptr);
}

vfs::FILEHANDLE* HIDPART_FILESYSEXTENDER::OpenFile(const std::string& path) {
    std::string rest;
    PARTITION_INFO* pi = Resolve(path, &rest);
    // The root has no file object to open; a partition that cannot be written yields a read-only
    // handle rather than a failure.
    if (pi == nullptr || IsRoot(rest))
        return nullptr;
    return HidPartOpen(pi, rest, false, HidPartWritable(pi));
}

vfs::FILEHANDLE* HIDPART_FILESYSEXTENDER::OpenFileReadOnly(const std::string& path) {
    std::string rest;
    PARTITION_INFO* pi = Resolve(path, &rest);
    if (pi == nullptr || IsRoot(rest))
        return nullptr;
    return HidPartOpen(pi, rest, false, false);
}

vfs::FILEHANDLE* HIDPART_FILESYSEXTENDER::CreateFile(const std::string& path) {
    std::string rest;
    PARTITION_INFO* pi = Resolve(path, &rest);
    if (pi == nullptr || IsRoot(rest) || !HidPartWritable(pi))
        return nullptr;
    return HidPartOpen(pi, rest, true, true);
}

bool HIDPART_FILESYSEXTENDER::GetFileInfo(const std::string& path, vfs::VFS_ENTRY* info) {
    std::string rest;
    PARTITION_INFO* pi = Resolve(path, &rest);
    if (pi == nullptr)
        return false;
    vfs::VFS_ENTRY found;
    // The root has no listing entry of its own, so a directory entry is made up for it.
    if (IsRoot(rest)) {
        found.name = "\\";
        found.attributes = vfs::ATTR_DIRECTORY;
        found.time = vfs::FILETIME_1980;
    } else {
        // The entry as its folder's listing gives it.
        size_t slash = rest.find_last_of('\\');
        // rest always begins with '\', so slash is never npos: "\a\b.txt" gives folder "\a" and
        // name "b.txt", while "\b" gives folder "\" and name "b"; a trailing '\' leaves the name
        // empty and fails.
        std::string folder = slash == 0 ? "\\" : rest.substr(0, slash);
        std::string name = rest.substr(slash + 1);
        if (name.empty())
            return false;
        vfs::VFS_ENTRY e;
        vfs::FILEITERATOR* it = HidPartList(pi, folder, &e);
        if (it == nullptr)
            return false;
        // HidPartList returns the first entry in e, so that entry is compared before FindNext
        // moves on.
        bool hit = strcasecmp(e.name.c_str(), name.c_str()) == 0;
        while (!hit && it->FindNext(&e))
            hit = strcasecmp(e.name.c_str(), name.c_str()) == 0;
        it->Release();
        if (!hit)
            return false;
        found = std::move(e);
    }
    if (info != nullptr)
        *info = std::move(found);
    return true;
}

bool HIDPART_FILESYSEXTENDER::GetAttributes(const std::string& path, uint32_t* attributes) {
    vfs::VFS_ENTRY e;
    if (!GetFileInfo(path, &e))
        return false;
    if (attributes != nullptr)
        *attributes = e.attributes;
    return true;
}

namespace {

// Runs one change (delete, make folder, move) on the file object of a path
// below a writable partition's root; false when refused or when the change
// or the close fails (the reason logged for `named`, the path it concerns).
bool ChangeFile(PARTITION_INFO* pi, const std::string& rest,
                const std::function<kwRet(FILE_BASE*)>& change, const std::string& named) {
    // The source root and partitions that cannot be written are refused before any file object is
    // opened.
    if (pi == nullptr || IsRoot(rest) || !HidPartWritable(pi))
        return false;
    FILE_BASE* file = nullptr;
    if (kwFileOpen(&file, rest.c_str(), FILE_MODE_NO_OPEN, pi, nullptr, 0) != KW_OK)
        return false;
    // The file is closed whatever the change returned, but only the change's code is logged;
    // HidPartLogRefusal is silent for KW_OK.
    kwRet rc = change(file);
    kwRet closed = kwFileClose(file, 0, nullptr);
    HidPartLogRefusal(rc, named);
    return rc == KW_OK && closed == KW_OK;
}

bool ChangeFile(const std::string& path, kwRet (FILE_BASE::*change)()) {
    std::string rest;
    PARTITION_INFO* pi = Resolve(path, &rest);
    // The member pointer is wrapped so that delete and folder creation share one open, change and
    // close path.
    return ChangeFile(
        pi, rest, [change](FILE_BASE* file) { return (file->*change)(); }, rest);
}

// Gives a file another path in its partition; over a file there when
// replace, in one step (the path names the old file or the new one at every
// moment), else only when the path is free.
bool MoveWithin(const std::string& from, const std::string& to, bool replace) {
    std::string rest, restTo;
    PARTITION_INFO* pi = Resolve(from, &rest);
    // Both paths must resolve to the same partition record, so a move across partitions fails, as
    // does a move onto the root.
    if (pi == nullptr || Resolve(to, &restTo) != pi || IsRoot(restTo))
        return false;
    // Captures by reference; ChangeFile runs the lambda before MoveWithin returns.
    auto move = [&](FILE_BASE* file) -> kwRet {
        if (auto* fat = dynamic_cast<KWFAT_FILE*>(file))
            return fat->MoveOnto(restTo.c_str(), replace);
        auto* ntfs = dynamic_cast<KWNTFS_FILE*>(file);
        if (ntfs == nullptr)
            return ERR_NOT_SUPPORTED;
        // Without replace the call goes straight to Rename; with it, only ERR_FILE_NOT_FOUND from
        // ReplaceOnto falls back to Rename, and any other code is returned as is.
        const kwRet rc = replace ? ntfs->ReplaceOnto(restTo.c_str()) : ERR_FILE_NOT_FOUND;
        return rc == ERR_FILE_NOT_FOUND ? ntfs->Rename(restTo.c_str()) : rc;
    };
    // The target path is logged, so a name too long in the target is the one reported.
    return ChangeFile(pi, rest, move, restTo);
}

} // namespace

bool HIDPART_FILESYSEXTENDER::MoveFile(const std::string& from, const std::string& to) {
    return MoveWithin(from, to, false);
}

bool HIDPART_FILESYSEXTENDER::ReplaceFile(const std::string& from, const std::string& to) {
    return MoveWithin(from, to, true);
}

bool HIDPART_FILESYSEXTENDER::DeleteFile(const std::string& path) {
    return ChangeFile(path, &FILE_BASE::Delete);
}

vfs::FILEITERATOR* HIDPART_FILESYSEXTENDER::FindFirst(const std::string& path,
                                                      vfs::VFS_ENTRY* first) {
    std::string rest;
    PARTITION_INFO* pi = Resolve(path, &rest);
    if (pi == nullptr)
        return nullptr;
    // A pattern as the last component lists its folder.
    size_t slash = rest.find_last_of('\\');
    // A '*' or '?' after the last '\' marks a pattern: "\a\*.txt" lists "\a" and "\*" lists the
    // root. The pattern is not matched against names, so every entry of the folder is returned.
    if (rest.find_first_of("*?", slash) != std::string::npos)
        rest = slash == 0 ? "\\" : rest.substr(0, slash);
    return HidPartList(pi, rest, first);
}

bool HIDPART_FILESYSEXTENDER::CreateDirectory(const std::string& path) {
    return ChangeFile(path, &FILE_BASE::CreateDir);
}

bool HIDPART_FILESYSEXTENDER::RemoveDirectory(const std::string& path) {
    uint32_t attributes = 0;
    // The attribute check keeps this method from deleting a file; the root passes the check, but
    // ChangeFile then refuses it.
    return GetAttributes(path, &attributes) && (attributes & vfs::ATTR_DIRECTORY) != 0 &&
           ChangeFile(path, &FILE_BASE::Delete);
}

bool HIDPART_FILESYSEXTENDER::GetFullPath(const std::string& path, std::string* full) {
    std::string out;
    // Only the text is normalized; the path need not exist.
    if (!vfs::vfsNormalizePath(path, &out, 0))
        return false;
    if (full != nullptr)
        *full = std::move(out);
    return true;
}

uint32_t HIDPART_FILESYSEXTENDER::GetVolumeCount() {
    uint32_t count = 0;
    std::string name;
    // Counting asks for names until one is missing, so each step walks the disk list again.
    while (GetVolumeName(count, &name))
        ++count;
    return count;
}

// The index-th served partition in disk order; numbered as the lookup counts.
bool HIDPART_FILESYSEXTENDER::GetVolumeName(uint32_t index, std::string* name) {
    DISK_RECORD* d = nullptr;
    if (kwGetDiskListEx(&d, 0) != KW_OK)
        return false;
    uint32_t seen = 0;
    for (uint32_t n = 1; d != nullptr; d = d->next, ++n) {
        uint32_t m = 0;
        for (PARTITION_INFO* pi = d->firstPi; pi != nullptr; pi = pi->next) {
            if (!Counted(pi))
                continue;
            // m counts every counted record, served or not, so names keep the lookup's numbers,
            // while seen grows only for served ones: a mounted part 1 and a served part 2 on disk
            // 1 give index 0 the name "\\.\disk1.part2".
            ++m;
            if (!HidPartServes(pi) || seen++ != index)
                continue;
            if (name != nullptr)
                *name = kPrefix + std::to_string(n) + kPart + std::to_string(m);
            return true;
        }
    }
    return false;
}

bool HIDPART_FILESYSEXTENDER::GetVolumeLabel(const std::string& path, std::string* label) {
    std::string rest;
    PARTITION_INFO* pi = Resolve(path, &rest);
    if (pi == nullptr)
        return false;
    // strnlen bounds the copy by the field, so a label that fills the field without a NUL is still
    // read whole.
    if (label != nullptr)
        label->assign(pi->volumeLabel, strnlen(pi->volumeLabel, sizeof pi->volumeLabel));
    return true;
}

bool HIDPART_FILESYSEXTENDER::GetDriveFlags(const std::string& path, uint32_t* flags) {
    std::string rest;
    if (Resolve(path, &rest) == nullptr)
        return false;
    if (flags != nullptr)
        *flags = 0; // a fixed disk
    return true;
}

bool HIDPART_FILESYSEXTENDER::GetMediaState(const std::string& path, uint32_t* state) {
    std::string rest;
    PARTITION_INFO* pi = Resolve(path, &rest);
    if (pi == nullptr)
        return false;
    if (state != nullptr)
        *state = HidPartWritable(pi) ? vfs::MEDIA_READY : vfs::MEDIA_WRITE_PROTECT;
    return true;
}

// Total: the bytes of the file system's clusters (a partition also holds
// its system area and any sectors past the last cluster); free: the engine's
// estimate of the free sectors.
bool HIDPART_FILESYSEXTENDER::GetDiskSpace(const std::string& path, uint64_t* total,
                                           uint64_t* free) {
    std::string rest;
    PARTITION_INFO* pi = Resolve(path, &rest);
    if (pi == nullptr)
        return false;
    const FS_MODULE* row = fsModuleOf(pi->ucFsKind);
    uint32_t freeSects = 0;
    uint64_t clusterBytes = 0;
    {
        // The inner scope closes the file system before the results are written; the early returns
        // close it through the destructor as well.
        MOUNTED_FS fs(pi);
        // A missing estimator, or an estimator result of 500 or more, counts as failure.
        if (fs.get() == nullptr || row->estimateFree == nullptr ||
            row->estimateFree(pi, &freeSects) >= 500)
            return false;
        if (auto* fat = dynamic_cast<FAT_FILESYSTEM*>(fs.get());
            fat != nullptr && fat->GetBootRecord() != nullptr) {
            const FAT_BOOT_RECORD* boot = fat->GetBootRecord();
            // Cluster size times cluster count: 4096-byte clusters times 1000000 clusters give
            // 4096000000 bytes.
            clusterBytes = uint64_t{boot->BytesPerCluster()} * boot->clusterCount;
        } else if (auto* ntfs = dynamic_cast<NTFS_FILESYSTEM*>(fs.get())) {
            const kw::ntfs::Geometry& g = ntfs->GetGeometry();
            clusterBytes = uint64_t{g.bytesPerCluster} * g.clusterCount;
        } else {
            return false;
        }
    }
    if (total != nullptr)
        *total = clusterBytes;
    // The free space is the estimated sector count times 512, so 2048 sectors give 1048576.
    if (free != nullptr)
        *free = uint64_t{freeSects} * 512;
    return true;
}

void InstallHidPartExtender(vfs::VFS_NAMESPACE& ns) {
    // A second install is ignored, so the namespace never holds the provider twice.
    if (gInstalled)
        return;
    ns.AddExtender(&gExtender);
    gInstalled = true;
}

void RemoveHidPartExtender(vfs::VFS_NAMESPACE& ns) {
    // Only a linked provider is removed, and afterwards it may be installed again.
    if (!gInstalled)
        return;
    ns.RemoveExtender(&gExtender);
    gInstalled = false;
}

} // namespace kw::hidpart
