// Partition access: the hints of what a reader of files reads next. The
// listings and sector look-ups they need go through the file system like
// any other, so the sectors they read enter the access's cache; a failure
// among them costs the hint only, never a read.
#include "engine/fs/dirlist.h"
#include "engine/fs/filesystem.h"
#include "engine/fs/volume_path.h"
#include "engine/imgaccess/part_access.h"

#include <cstring>

namespace kw::imgaccess {

namespace {

// A folder's index is hinted from this size on: a smaller one lies in a
// chunk or two, which the reader opens as soon as a worker would.
constexpr uint64_t kHintFolderBytes = 32u << 10;
// Folders whose clusters are hinted ahead of the walk, at most.
constexpr size_t kFoldersAhead = 256;

} // namespace

void KWI_ACCESS::FileOpened(const std::string& path, uint64_t size) {
    foldersAhead_.clear(); // the reader reads files now: their hints replace the folders'
    if (native_)           // an older-format part behind the adapter takes no hints
        hints_.Opened(*this, path, size);
}

bool KWI_ACCESS::ListFolder(const std::string& folder, std::vector<FOLDER_ENTRY>* entries) {
    FILESYSTEM* fs = FileSystem();
    if (fs == nullptr)
        return false;
    ++counts_.hintListings;
    const uint64_t before = counts_.storeSectors;
    DIRLIST list;
    list.SetWantTimes(true); // sizes come with the times
    kwRet rc = KW_OK;
    {
        CURRENT_PART_SCOPE current(this);
        readingAside_ = true; // a whole folder, of which the reader may open a few files
        rc = fs->ListDirectory(&list, folder.c_str(), LIST_LONG_NAMES);
        readingAside_ = false;
    }
    counts_.hintStoreSectors += counts_.storeSectors - before;
    if (rc != KW_OK)
        return false;
    for (uint32_t i = 0; i < list.GetCount(); ++i) {
        const DIRLIST_ENTRY* e = list.Entry(i);
        if (e == nullptr || e->name == nullptr || std::strcmp(e->name, ".") == 0 ||
            std::strcmp(e->name, "..") == 0)
            continue;
        entries->push_back({e->name, e->Size(), (e->attributes & DIR_ATTR_DIRECTORY) != 0});
    }
    return true;
}

void KWI_ACCESS::AddFileStretches(const std::string& path, uint64_t size, STRETCHES* out) {
    FILESYSTEM* fs = FileSystem();
    if (fs == nullptr || size == 0 || !map_.HasStoredBlock())
        return;
    ++counts_.hintLookups;
    const uint64_t before = counts_.storeSectors;
    SECTOR_RUN* runs = nullptr;
    {
        CURRENT_PART_SCOPE current(this);
        runs = fs->ListClusters(path.c_str());
    }
    counts_.hintStoreSectors += counts_.storeSectors - before;
    // The sectors the file's data fills, not the whole of its last cluster.
    uint64_t left = (size + kSectorBytes - 1) / kSectorBytes;
    for (const SECTOR_RUN* r = runs; r != nullptr && left > 0; r = r->next) {
        const uint32_t n = r->sectorCount < left ? r->sectorCount : uint32_t(left);
        AddSectorStretches(r->firstSector, n, out);
        left -= n;
    }
    FreeSectorRuns(runs);
}

void KWI_ACCESS::FolderListing(const std::string& path) {
    FILESYSTEM* fs = FileSystem();
    if (!native_ || fs == nullptr || hints_.Standing() || !map_.HasStoredBlock())
        return;
    const uint64_t before = counts_.storeSectors;
    SECTOR_RUN* runs = fs->ListFolderClusters(path.c_str());
    counts_.hintStoreSectors += counts_.storeSectors - before;
    STRETCHES hint;
    uint64_t sectors = 0;
    for (const SECTOR_RUN* r = runs; r != nullptr; r = r->next) {
        AddSectorStretches(r->firstSector, r->sectorCount, &hint);
        sectors += r->sectorCount;
    }
    FreeSectorRuns(runs);
    if (sectors * kSectorBytes >= kHintFolderBytes)
        SendHint(hint);
}

void KWI_ACCESS::FolderListed(const std::string& path, const DIRLIST& list) {
    // Folders hinted before this one are passed: a tree walk does not go back.
    for (size_t i = 0; i < foldersAhead_.size(); ++i) {
        if (foldersAhead_[i].first == path) {
            foldersAhead_.erase(foldersAhead_.begin(), foldersAhead_.begin() + long(i) + 1);
            break;
        }
    }
    if (!native_ || FileSystem() == nullptr || hints_.Standing() || !map_.HasStoredBlock())
        return;
    const std::string prefix = path == "\\" ? std::string() : path;
    std::deque<std::pair<std::string, STRETCHES>> found;
    for (uint32_t i = 0; i < list.GetCount() && found.size() < kFoldersAhead; ++i) {
        const DIRLIST_ENTRY* e = list.Entry(i);
        if (e == nullptr || e->name == nullptr || (e->attributes & DIR_ATTR_DIRECTORY) == 0 ||
            std::strcmp(e->name, ".") == 0 || std::strcmp(e->name, "..") == 0)
            continue;
        std::string sub;
        if (kw::fs::JoinVolumePath(prefix, e->name, &sub) != KW_OK)
            continue; // no path reaches it: its path would name another folder
        found.push_back({std::move(sub), {}});
        if (!AddFolderStretches(found.back().first, &found.back().second)) {
            found.pop_back();
            break; // a file system that keeps its folders elsewhere (NTFS) gives none
        }
    }
    if (found.empty())
        return; // what was hinted before stands
    for (auto& f : foldersAhead_)
        if (found.size() < kFoldersAhead)
            found.push_back(std::move(f));
    foldersAhead_ = std::move(found);
    STRETCHES hint;
    for (const auto& f : foldersAhead_)
        for (const KW_STREAM_SPAN& s : f.second)
            AddStretch(&hint, s.offset, s.length);
    SendHint(hint);
}

bool KWI_ACCESS::AddFolderStretches(const std::string& folder, STRETCHES* out) {
    const uint64_t before = counts_.storeSectors;
    SECTOR_RUN* runs = FileSystem()->ListClusters(folder.c_str());
    counts_.hintStoreSectors += counts_.storeSectors - before;
    for (const SECTOR_RUN* r = runs; r != nullptr; r = r->next)
        AddSectorStretches(r->firstSector, r->sectorCount, out);
    FreeSectorRuns(runs);
    return runs != nullptr;
}

void KWI_ACCESS::AddSectorStretches(uint32_t sector, uint32_t count, STRETCHES* out) {
    const uint64_t perBlock = map_.SectorsPerBlock();
    const uint64_t end = uint64_t{sector} + count;
    uint64_t block = UINT64_MAX, offset = 0; // the last stored block met and its offset
    for (uint64_t s = sector; s < end;) {
        const uint64_t b = s / perBlock;
        if (b > map_.BlockLimit() || b >= map_.BlockCount())
            return; // past what may be read: a read there fails without a hint
        const uint64_t stop = (b + 1) * perBlock < end ? (b + 1) * perBlock : end;
        if (map_.IsStored(uint32_t(b))) {
            offset = block + 1 == b ? offset + map_.BlockBytes() : map_.DataOffset(b);
            block = b;
            AddStretch(out, offset + (s - b * perBlock) * kSectorBytes, (stop - s) * kSectorBytes);
        }
        s = stop;
    }
}

void KWI_ACCESS::SendHint(const STRETCHES& hint) {
    ++counts_.hints;
    if (watch_ != nullptr)
        watch_->Hinted(hint);
    store_->HintPartData(part_, hint.data(), static_cast<uint32_t>(hint.size()));
}

} // namespace kw::imgaccess
