// FAT_FILESYSTEM: the check a volume passes before its first change in a
// session, and the drive prefix of paths.
#include "engine/core/dbgmgr.h"
#include "engine/fat/fat_filesystem.h"
#include "engine/fs/volume_path.h"

#include <cstring>
#include <utility>
#include <vector>

const char* FatVolumePath(const char* path) {
    return kw::fs::VolumePathOf(path);
}

kwRet FAT_FILESYSTEM::mayChange() {
    if (!initialised_)
        return ERR_NOT_OPEN;
    folders_.Drop(); // what a change writes, a path walk must read afresh
    if (readOnly_ || diskReadOnly_)
        return ERR_WRITE_PROTECTED;
    if (dirBlocks_ != nullptr) { // a file change goes to the disk: the cache would go stale
        kwRet rc = dirBlocks_->WriteDirectory(false);
        if (rc != KW_OK)
            return rc;
        DropDirBlocks();
    }
    if (!damaged_ && !chainsChecked_) {
        kwRet rc = checkChains();
        if (rc != KW_OK && rc != ERR_FAT_INVALID_ENTRIES)
            return rc;
        chainsChecked_ = rc == KW_OK;
    }
    return damaged_ ? ERR_FAT_INVALID_ENTRIES : KW_OK;
}

// Takes the clusters of one chain for its owner: every cluster must be a
// data cluster in use and owned by no other chain.
kwRet FAT_FILESYSTEM::claimChain(uint32_t first, STATE_MAP& owned) {
    uint32_t c = first;
    for (uint32_t n = 0; n <= boot_.clusterCount; ++n) {
        if (!boot_.IsDataCluster(c) || owned.IsSet(c))
            break;
        uint32_t next = fat_->GetNextCluster(c);
        if (next == 0 || next == FAT_BAD)
            break;
        owned.SetBit(c);
        if (next >= FAT_EOC)
            return KW_OK;
        c = next;
    }
    DbgPrintf("FAT check: the chain from cluster %lu meets cluster %lu, free or owned twice\n",
              static_cast<unsigned long>(first), static_cast<unsigned long>(c));
    return ERR_FAT_INVALID_ENTRIES;
}

namespace {

// A folder's first two entries are its "." and "..".
bool HasDotEntries(const FAT_DIRECTORY& dir) {
    if (dir.EntryCount() < 2)
        return false;
    const uint8_t* dot = dir.Entry(0);
    const uint8_t* dotdot = dir.Entry(1);
    return std::memcmp(dot, ".          ", 11) == 0 &&
           std::memcmp(dotdot, "..         ", 11) == 0 &&
           (dot[FDE_ATTR] & FAT_ATTR_DIRECTORY) != 0 &&
           (dotdot[FDE_ATTR] & FAT_ATTR_DIRECTORY) != 0;
}

} // namespace

// Walks every folder and claims every chain an entry starts. A folder
// without clusters, or one whose clusters hold no "." and ".." (the
// boot sector's layout misplaces it), is damage. Clusters that no entry
// reaches (left by an interrupted write) are no damage for a change of
// files; they are counted for the changes that lay the volume out again.
kwRet FAT_FILESYSTEM::checkChains() {
    STATE_MAP owned;
    if (owned.Create(boot_.LastCluster() + 1, false) != KW_OK)
        return ERR_NO_MEMORY;
    kwRet rc = boot_.IsFat32() ? claimChain(boot_.rootCluster, owned) : KW_OK;
    // Folders still to walk, and whether each is a sub-folder (a FAT16
    // root moved into a chain is named by the folder entry DYN_ROOT and has
    // no "." and "..").
    std::vector<std::pair<uint32_t, bool>> pending{{0, false}};
    FAT_DIRECTORY dir;
    FAT_DIR_ITEM item;
    while (rc == KW_OK && !pending.empty()) {
        auto [cluster, sub] = pending.back();
        pending.pop_back();
        rc = LoadDirectory(cluster, &dir, true);
        if (rc == ERR_BAD_SUBDIRECTORY || rc == ERR_FILE_READ)
            rc = ERR_FAT_INVALID_ENTRIES;
        if (rc == KW_OK && sub && !HasDotEntries(dir)) {
            DbgPrintf("FAT check: the folder at cluster %lu has no '.' and '..'\n",
                      static_cast<unsigned long>(cluster));
            rc = ERR_FAT_INVALID_ENTRIES;
        }
        FAT_DIR_WALK walk(dir, boot_.IsFat32());
        while (rc == KW_OK && walk.Next(&item)) {
            const FAT_DIR_ENTRY& e = item.entry;
            if (e.IsVolumeLabel() || e.IsDot())
                continue;
            if (e.firstCluster == 0) {
                if (e.IsDirectory()) {
                    DbgPrintf("FAT check: a folder without clusters\n");
                    rc = ERR_FAT_INVALID_ENTRIES;
                }
                continue;
            }
            rc = claimChain(e.firstCluster, owned);
            bool chainedRoot = cluster == 0 && std::memcmp(e.name, "DYN_ROOT", 8) == 0;
            if (rc == KW_OK && e.IsDirectory())
                pending.emplace_back(e.firstCluster, !chainedRoot);
        }
    }
    unreached_ = 0;
    for (uint32_t c = 2; rc == KW_OK && c <= boot_.LastCluster(); ++c) {
        uint32_t v = fat_->GetNextCluster(c);
        unreached_ += v != 0 && v != FAT_BAD && !owned.IsSet(c) ? 1 : 0;
    }
    if (rc == ERR_FAT_INVALID_ENTRIES) {
        DbgPrintf("FAT check: the volume is damaged; it stays read-only\n");
        damaged_ = true;
    }
    return rc;
}

kwRet FAT_FILESYSTEM::PrepareRelayout() {
    kwRet rc = PrepareChange();
    if (rc == KW_OK && unreached_ != 0) {
        DbgPrintf("FAT check: %lu clusters in use that no entry reaches\n",
                  static_cast<unsigned long>(unreached_));
        rc = ERR_FAT_INVALID_ENTRIES;
    }
    return rc;
}
