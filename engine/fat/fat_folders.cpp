/*
 * Indexes a folder's entries by case-folded name, keeps a few such indexed folders by first
 * cluster, and walks every folder of a volume once from its root. A caller gets a slot from
 * FAT_FOLDERS::Make, fills its dir, calls Index and sets valid; only then does Get return it.
 */
#include "engine/fat/fat_folders.h"

#include "engine/core/codepage.h"
#include "engine/core/statemap.h"
#include "engine/fat/fat_filesystem.h"
#include "engine/fat/fat_names.h"

#include <new>

// Each code unit is folded on its own, so the result is as long as the name up to its first 0.
std::u16string FatFoldName(const char16_t* name) {
    std::u16string out;
    for (; *name != 0; ++name)
        out.push_back(static_cast<char16_t>(cpFoldCase(*name, 2)));
    return out;
}

// Both containers are emptied first, so a failed allocation leaves an empty index.
bool FAT_FOLDER::Index(bool fat32) {
    items.clear();
    names.clear();
    auto item = std::unique_ptr<FAT_DIR_ITEM>(new (std::nothrow) FAT_DIR_ITEM);
    if (!item)
        return false;
    FAT_DIR_WALK walk(dir, fat32);
    char shortName[40];
    char16_t shortWide[16];
    while (walk.Next(item.get())) {
        // The slot is the item's position in items, taken before the push; the long and the short
        // name both map to it.
        uint32_t slot = static_cast<uint32_t>(items.size());
        items.push_back({item->index, item->firstIndex, item->entry.IsVolumeLabel()});
        if (item->hasLongName)
            names.emplace(FatFoldName(item->longName), slot);
        ShortNameDisplay(item->entry.name, item->entry.caseFlags, shortName, sizeof shortName);
        Utf8ToUtf16(shortName, shortWide, 16);
        names.emplace(FatFoldName(shortWide), slot);
    }
    return true;
}

const FAT_FOLDER_ITEM* FAT_FOLDER::Find(const char16_t* wanted, bool label) const {
    auto [first, last] = names.equal_range(FatFoldName(wanted));
    const FAT_FOLDER_ITEM* best = nullptr;
    // A name may match several items (one entry's long name equal to another's short name); the
    // lowest directory index wins, whatever order the hash gives.
    for (auto it = first; it != last; ++it) {
        const FAT_FOLDER_ITEM& i = items[it->second];
        if (i.label == label && (best == nullptr || i.index < best->index))
            best = &i;
    }
    return best;
}

FAT_FOLDER* FAT_FOLDERS::Get(uint32_t cluster) {
    for (auto& f : kept_) {
        if (f->valid && f->cluster == cluster) {
            f->lastUse = ++clock_;
            return f.get();
        }
    }
    return nullptr;
}

FAT_FOLDER* FAT_FOLDERS::Make(uint32_t cluster) {
    FAT_FOLDER* slot = nullptr;
    if (kept_.size() < kKept) {
        auto* made = new FAT_FOLDER; // the engine allocator gives null when out of memory
        if (made == nullptr)
            return nullptr;
        kept_.emplace_back(made);
        slot = made;
    } else {
        slot = kept_.front().get();
        for (auto& f : kept_)
            slot = f->lastUse < slot->lastUse ? f.get() : slot;
    }
    slot->cluster = cluster;
    slot->valid = false;
    slot->lastUse = ++clock_;
    slot->items.clear();
    slot->names.clear();
    return slot;
}

kwRet FatForEachFolder(
    FAT_FILESYSTEM* fs, bool skipBroken,
    const std::function<kwRet(const FAT_DIRECTORY& dir, std::vector<uint32_t>* children)>& visit) {
    const FAT_BOOT_RECORD& b = *fs->GetBootRecord();
    STATE_MAP seen;
    if (seen.Create(b.LastCluster() + 1, false) != KW_OK)
        return ERR_NO_MEMORY;
    // The FAT32 root is marked so that a subfolder naming it is not walked a second time.
    if (b.IsFat32() && b.IsDataCluster(b.rootCluster))
        seen.SetBit(b.rootCluster);
    auto dir = std::unique_ptr<FAT_DIRECTORY>(new (std::nothrow) FAT_DIRECTORY);
    if (!dir)
        return ERR_NO_MEMORY;
    std::vector<uint32_t> pending{0};
    // Only the first pass, cluster 0, skips the data-cluster and seen checks. Pending is a stack,
    // so the walk goes depth first, last child first.
    for (bool root = true; !pending.empty(); root = false) {
        const uint32_t cluster = pending.back();
        pending.pop_back();
        if (!root && (!b.IsDataCluster(cluster) || seen.IsSet(cluster)))
            continue;
        seen.SetBit(cluster);
        if (kwRet rc = fs->LoadDirectory(cluster, dir.get(), true); rc != KW_OK) {
            if (skipBroken)
                continue;
            return rc;
        }
        if (kwRet rc = visit(*dir, &pending); rc != KW_OK)
            return rc;
    }
    return KW_OK;
}
