// FAT_FILESYSTEM: moving a finished file onto its final name, over a file
// that has that name or into a free one.
//
// The moved file's own entry lets go of its clusters first, so that at no
// moment two names share a chain (a later delete of either would free what
// the other names). A cut leaves the destination naming its old file or the
// new one; the new file's clusters, or the old file's, are then in no entry's
// chain, held for the next disk scan to free (see the order of writes in
// fat_filesystem.h).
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

void DropChain(uint8_t* entry) {
    std::memset(entry + FDE_CLUSTER_HIGH, 0, 2);
    std::memset(entry + FDE_CLUSTER_LOW, 0, 2);
    std::memset(entry + FDE_SIZE, 0, 4);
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
    const FAT_DIR_ENTRY moved = FAT_DIR_ENTRY::Parse(src.entry, boot_.IsFat32());
    if ((src.entry[FDE_ATTR] & (FAT_ATTR_DIRECTORY | FAT_ATTR_VOLUME)) != 0)
        return ERR_NOT_SUPPORTED;
    rc = FindPath(to, 0, &dst);
    if (rc == KW_OK && dst.parentCluster == src.parentCluster && dst.entryIndex == src.entryIndex)
        return ERR_FILE_EXISTS; // the same file
    if (rc == KW_OK && !replace)
        return ERR_FILE_EXISTS;
    if (rc == KW_OK && (dst.entry[FDE_ATTR] & (FAT_ATTR_DIRECTORY | FAT_ATTR_VOLUME)) != 0)
        return ERR_ILLEGAL_OPERATION;
    if (rc != KW_OK && rc != ERR_FILE_NOT_FOUND)
        return rc;
    if (rc == KW_OK) {
        // The moved entry goes; then the old file's entry takes the new
        // file's chain in one write; then the old chain is freed.
        const uint32_t oldChain = FAT_DIR_ENTRY::Parse(dst.entry, boot_.IsFat32()).firstCluster;
        uint8_t entry[FAT_DIR_ENTRY_SIZE];
        std::memcpy(entry, dst.entry, FAT_DIR_ENTRY_SIZE);
        TakeFileFields(entry, src.entry);
        rc = holdNewClusters();
        if (rc == KW_OK)
            rc = removeEntry(src);
        if (rc == KW_OK)
            rc = flushDisk();
        if (rc == KW_OK)
            rc = rewriteEntry(dst, entry);
        if (rc != KW_OK)
            return rc;
        if (oldChain != moved.firstCluster)
            freeChain(oldChain);
        rc = FlushFat();
        return rc == KW_OK ? releaseNewClusters() : rc;
    }
    // A new name: the moved entry first keeps no chain, then the new entry
    // names it, then the emptied entry goes.
    uint8_t original[FAT_DIR_ENTRY_SIZE], emptied[FAT_DIR_ENTRY_SIZE], entry[FAT_DIR_ENTRY_SIZE];
    std::memcpy(original, src.entry, FAT_DIR_ENTRY_SIZE);
    std::memcpy(emptied, src.entry, FAT_DIR_ENTRY_SIZE);
    DropChain(emptied);
    std::memcpy(entry, src.entry, FAT_DIR_ENTRY_SIZE);
    entry[FDE_CASE] = 0;
    rc = holdNewClusters(); // the chain is no entry's until the new one names it
    if (rc == KW_OK)
        rc = rewriteEntry(src, emptied);
    if (rc != KW_OK)
        return rc;
    std::memcpy(src.entry, emptied, FAT_DIR_ENTRY_SIZE);
    rc = insertEntry(parent, name.c_str(), entry, nullptr);
    if (rc == KW_OK)
        rc = flushDisk();
    if (rc != KW_OK) {
        // The file keeps its name and its chain.
        if (rewriteEntry(src, original) == KW_OK)
            releaseNewClusters();
        return rc;
    }
    if (rc == KW_OK)
        rc = releaseNewClusters();
    if (rc == KW_OK)
        rc = FindPath(from, 0, &src); // the insert may have moved entries
    if (rc == KW_OK)
        rc = removeEntry(src);
    return rc == KW_OK ? flushDisk() : rc;
}
