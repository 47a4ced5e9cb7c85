// FAT_FILESYSTEM: moving a finished file onto its final name, over a file
// that has that name or into a free one.
//
// The moved file's chain stays named in every state a cut can leave: onto a
// free name the new entry is written before the old one goes (as a rename
// across folders); over a file, that file's entry takes the chain while the
// moved entry, marked leaving, still names it. For as long as two entries
// share the chain the volume is held (a protected update): the next disk
// scan keeps one of them, and frees the chain no entry names any more (see
// the order of writes in fat_filesystem.h). After any cut the moved file
// stands under its old name or its new one, with all its bytes.
#include "engine/fat/fat_filesystem.h"

#include <cstring>

namespace {

// The bytes of an entry that describe the file rather than its name:
// attribute, times, first cluster and size (the case flags stay the name's).
void TakeFileFields(uint8_t* to, const uint8_t* from) {
    const uint8_t caseFlags = to[FDE_CASE];
    std::memcpy(to + FDE_ATTR, from + FDE_ATTR, FAT_DIR_ENTRY_SIZE - FDE_ATTR);
    to[FDE_CASE] = caseFlags;
}

} // namespace

// The short entry at `found` takes `entry` (32 bytes) in one sector write.
kwRet FAT_FILESYSTEM::rewriteEntry(const FAT_FOUND& found, const uint8_t* entry) {
    FAT_DIRECTORY dir;
    kwRet rc = loadFoundEntry(found, &dir);
    if (rc != KW_OK)
        return rc;
    std::memcpy(dir.Entry(found.entryIndex), entry, FAT_DIR_ENTRY_SIZE);
    rc = writeDirEntries(dir, found.entryIndex, 1);
    return rc == KW_OK ? flushDisk() : rc;
}

kwRet FAT_FILESYSTEM::FileMoveOnto(const char* from, const char* to, bool replace) {
    if (to == nullptr)
        return ERR_BAD_ARGUMENT;
    FAT_FOUND src, dst;
    kwRet rc = findToChange(from, 0, &src);
    if (rc != KW_OK)
        return rc;
    uint32_t parent = 0;
    std::u16string name;
    rc = parentOf(to, &parent, &name);
    if (rc != KW_OK)
        return rc;
    if ((src.entry[FDE_ATTR] & (FAT_ATTR_DIRECTORY | FAT_ATTR_VOLUME)) != 0)
        return ERR_NOT_SUPPORTED;
    rc = FindPath(to, 0, &dst);
    if (rc == KW_OK && dst.parentCluster == src.parentCluster && dst.entryIndex == src.entryIndex)
        return ERR_FILE_EXISTS; // the same file
    if (rc == KW_OK && !replace)
        return ERR_FILE_EXISTS;
    if (rc == KW_OK && (dst.entry[FDE_ATTR] & (FAT_ATTR_DIRECTORY | FAT_ATTR_VOLUME)) != 0)
        return ERR_ILLEGAL_OPERATION;
    if (rc == KW_OK)
        return replaceEntry(src, dst);
    if (rc != ERR_FILE_NOT_FOUND)
        return rc;
    uint8_t entry[FAT_DIR_ENTRY_SIZE];
    std::memcpy(entry, src.entry, FAT_DIR_ENTRY_SIZE);
    entry[FDE_CASE] = 0;
    return moveEntry(src, parent, name.c_str(), entry);
}

// The moved file's entry is marked leaving, then the old file's entry takes
// its chain in one write, then the moved entry goes, then the old chain is
// freed: under the hold, a cut leaves the chain named by the moved entry,
// by both (the scan keeps the one not leaving) or by the taken name, and
// the old chain in use by no entry, for the scan to free.
kwRet FAT_FILESYSTEM::replaceEntry(FAT_FOUND& src, const FAT_FOUND& dst) {
    const bool fat32 = boot_.IsFat32();
    const uint32_t oldChain = FAT_DIR_ENTRY::Parse(dst.entry, fat32).firstCluster;
    const uint32_t moved = FAT_DIR_ENTRY::Parse(src.entry, fat32).firstCluster;
    uint8_t entry[FAT_DIR_ENTRY_SIZE];
    std::memcpy(entry, dst.entry, FAT_DIR_ENTRY_SIZE);
    TakeFileFields(entry, src.entry);
    entry[FDE_CASE] &= static_cast<uint8_t>(~FAT_CASE_LEAVING);
    kwRet rc = holdNewClusters();
    if (rc == KW_OK && moved != 0) {
        src.entry[FDE_CASE] |= FAT_CASE_LEAVING;
        rc = rewriteEntry(src, src.entry);
    }
    if (rc == KW_OK)
        rc = rewriteEntry(dst, entry);
    if (rc == KW_OK)
        rc = removeEntry(src);
    if (rc == KW_OK)
        rc = flushDisk();
    if (rc != KW_OK)
        return rc;
    if (oldChain != moved)
        freeChain(oldChain);
    rc = FlushFat();
    return rc == KW_OK ? releaseNewClusters() : rc;
}
