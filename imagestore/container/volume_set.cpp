// VolumeSet: finding, opening and selecting the volume files of a set.
#include "imagestore/container/volume_set.h"

#include "imagestore/container/store_container.h"

#include "imagestore/container/volume_names.h"
#include "imagestore/store_error.h"

#include <algorithm>
#include <cstring>

namespace kwv {

// Opens the file read-only and reads its first kRecordSize bytes into `out` when one is given,
// else into a local buffer. An absent file gives kStoreNotFound, any other open failure gives
// kStoreCannotOpen, a short read gives kStoreShortRead, and a record failing CheckRecord gives
// kStoreInvalid. `*record` is filled before that check, so it holds the parsed bytes even when the
// result is kStoreInvalid.
int ReadFirstRecordOf(const std::string& path, ChunkRecord* record, uint8_t* out) {
    OpenFailure why = OpenFailure::None;
    std::unique_ptr<VolumeFile> f = volfiles::OpenRead(path, &why);
    if (!f) {
        return why == OpenFailure::Absent ? kStoreNotFound : kStoreCannotOpen;
    }
    uint8_t own[kRecordSize];
    uint8_t* bytes = out != nullptr ? out : own;
    uint32_t done = 0;
    if (!f->ReadAt(0, bytes, kRecordSize, &done) || done != kRecordSize) {
        return kStoreShortRead;
    }
    *record = ChunkRecord::Parse(bytes);
    return CheckRecord(bytes, *record) == kStoreOk ? kStoreOk : kStoreInvalid;
}

// Every failure reason collapses to false. ListMembers, ContinuationsByName and
// ContinuationRemovals use this to ask whether a file starts with a sound record.
bool ReadFirstRecord(const std::string& path, ChunkRecord* record, uint8_t* out) {
    return ReadFirstRecordOf(path, record, out) == kStoreOk;
}

bool VolumeSet::Removable(const std::string& path) const {
    // Only bit 0 of what volfiles::DriveFlags reports for the path is tested.
    return (volfiles::DriveFlags(path) & 0x01) != 0;
}

VolumeSet::VolumeSet(StoreContainer& set) : set_(set) {}

void VolumeSet::TakeCommitted(const VolumeTable& table) {
    // The working table starts as a copy of the committed one. If a volume is at hand, its span is
    // noted again so the working table keeps it while committed_ stays as the directory gave it.
    table_ = table;
    committed_ = table;
    if (file_) {
        table_.Note(volIndex_, volFirstChunk_, volChunks_);
    }
}

void VolumeSet::RaiseLimitTo(uint64_t least) {
    volumeLimit_ = std::max(volumeLimit_, least);
}

void VolumeSet::Close() {
    set_.DropReadAhead(); // chunks of this volume only
    // file_ is shared, so a reader still holding SharedFile() keeps the handle alive past this
    // reset. Clearing both flags makes Writable() and Select's reuse test see no volume.
    file_.reset();
    fileWritable_ = false;
    fileCreatedNow_ = false;
}

std::string VolumeSet::MemberPath(uint32_t index) {
    // Volume 0 is always the set's own path. Another index uses the computed name when it exists,
    // else the first listed file whose name maps to that index. With no match the computed path is
    // returned, so opening it reports Absent.
    std::string path = VolumePath(set_.path_, index);
    if (index == 0 || volfiles::Exists(path)) {
        return path;
    }
    // Members are listed without regard to case: open the name on disk.
    const std::string folder(FolderOf(set_.path_));
    for (const std::string& name : volfiles::ListFiles(folder)) {
        if (VolumeIndexOfName(name, NameOf(set_.path_)) == int(index)) {
            return folder + name;
        }
    }
    return path;
}

// One writer at a time: a second writer of the set gets 1810, as for a file
// another program holds open. Sets on removable media are not locked, since
// their volume 0 leaves the drive while later volumes are written.
int VolumeSet::LockSet() {
    if (Removable(set_.path_)) {
        return kStoreOk;
    }
    // When volume 0 cannot be opened for update, no lock is held and kStoreOk is still returned.
    // Only a failed TryLock refuses.
    OpenFailure why = OpenFailure::None;
    lock_ = volfiles::OpenUpdate(set_.path_, &why);
    if (lock_ && !lock_->TryLock()) {
        lock_.reset();
        return kStoreCannotOpen;
    }
    return kStoreOk;
}

bool VolumeSet::SetInUse(const std::string& path0) {
    OpenFailure why = OpenFailure::None;
    // The handle is its own and is dropped on return. A volume 0 that cannot be opened counts as
    // not in use.
    std::unique_ptr<VolumeFile> f = volfiles::OpenUpdate(path0, &why);
    return f && !f->TryLock();
}

bool VolumeSet::HoldsWholeChunk(const std::string& path) const {
    uint64_t size = 0;
    // A file whose size cannot be read counts as holding no chunk.
    return volfiles::FileSize(path, &size) && size >= set_.header_.storedChunkSize;
}

int VolumeSet::OpenReadVolume(uint32_t index, OpenFailure* why) {
    // Closing first means any failure below leaves no volume at hand.
    Close();
    const std::string path = MemberPath(index);
    std::unique_ptr<VolumeFile> f = volfiles::OpenRead(path, why);
    if (!f) {
        return *why == OpenFailure::Absent ? kStoreNotFound : kStoreCannotOpen;
    }
    uint8_t bytes[kRecordSize];
    uint32_t done = 0;
    // The bytes taken from chunk0Rollback_ still go through CheckRecord and the header checks like
    // bytes read from disk.
    if (index == 0 && !set_.chunk0Rollback_.empty()) {
        std::memcpy(bytes, set_.chunk0Rollback_.data(), kRecordSize); // chunk 0 was cut short
    } else if (!f->ReadAt(0, bytes, kRecordSize, &done) || done != kRecordSize) {
        return kStoreShortRead;
    }
    const ChunkRecord r = ChunkRecord::Parse(bytes);
    if (CheckRecord(bytes, r) != kStoreOk) {
        return kStoreInvalid;
    }
    // The first volume opened supplies the header through AcceptHeader. Every later one must carry
    // the same creation time and pass CheckAgainstHeader against the stored header bytes, else it
    // belongs to another set.
    if (!set_.haveHeader_) {
        if (const int err = set_.AcceptHeader(bytes); err != kStoreOk) {
            return err;
        }
    } else if (r.creationTime != set_.header_.creationTime ||
               CheckAgainstHeader(bytes, set_.headerBytes_) != kStoreOk) {
        return kStoreInvalid;
    }
    uint64_t size = 0;
    if (!f->GetSize(&size) || size < r.storedChunkSize) {
        return kStoreInvalid;
    }
    // A trailing partial chunk is not counted. Example: a size of 10,000 with a storedChunkSize of
    // 4,096 gives 2 chunks.
    const uint64_t count = size / r.storedChunkSize;
    // The chunk numbers the volume ends at must fit in 32 bits. Example: a chunkNumber of
    // 0xFFFFFFF0 with a count of 0x20 is refused.
    if (uint64_t(r.chunkNumber) + count > 0xFFFFFFFFu) {
        return kStoreInvalid;
    }
    // The volume is noted and kept only after every check passes, so a refused file never changes
    // the table.
    table_.Note(index, r.chunkNumber, uint32_t(count));
    file_ = std::move(f);
    volIndex_ = index;
    volFirstChunk_ = r.chunkNumber;
    volChunks_ = uint32_t(count);
    return kStoreOk;
}

int VolumeSet::AskForVolume(uint32_t index, uint32_t attempt, bool next) {
    // The computed name, not MemberPath, is used; it serves only as the text of the prompts.
    const std::string path = VolumePath(set_.path_, index);
    if (set_.callback_ == nullptr) {
        return kStoreCancelled;
    }
    // This may clear oneVolumePerMedium_ once the folder shows two members of this set, which
    // changes the prompt chosen below.
    ListMembers(set_.header_.creationTime); // learns whether media hold one volume each
    // A retry means the medium given last time did not hold the volume.
    if (attempt > 0) {
        set_.callback_->WrongMedia(path.c_str());
    }
    uint32_t answer;
    if (index == 0) {
        answer = set_.callback_->AskFirstMedia(path.c_str());
    } else if (oneVolumePerMedium_) {
        // The medium number passed is 1-based: index 2 asks for medium 3.
        answer = set_.callback_->AskMediaNumber(path.c_str(), index + 1);
    } else if (next) {
        answer = set_.callback_->AskNextMedia(path.c_str());
    } else {
        answer = set_.callback_->AskMediaWithFile(path.c_str());
    }
    // Only the low byte of the answer decides whether to go on.
    return (answer & 0xFF) != 0 ? kStoreOk : kStoreCancelled;
}

int VolumeSet::Select(uint32_t index) {
    // An open volume is reused only when it is read-only. A writable one at hand is reopened for
    // reading.
    if (file_ && volIndex_ == index && !fileWritable_) {
        return kStoreOk;
    }
    if (index >= kMaxReadVolumes) {
        return kStoreInvalid;
    }
    // A volume counts as the next one only when one is open and this index follows it directly.
    const bool next = file_ != nullptr && index == volIndex_ + 1;
    for (uint32_t attempt = 0;; ++attempt) {
        OpenFailure why = OpenFailure::None;
        const int err = OpenReadVolume(index, &why);
        // A retry happens only when the file is absent and its path is on removable media.
        // Success, any other failure or a refused prompt ends the loop.
        if (err == kStoreOk || why != OpenFailure::Absent ||
            !Removable(VolumePath(set_.path_, index))) {
            return err;
        }
        if (const int asked = AskForVolume(index, attempt, next); asked != kStoreOk) {
            return asked;
        }
    }
}

int VolumeSet::SelectHolding(uint32_t chunk) {
    // The search starts at the table's guess, passing the last volume index (0 when the count is
    // 0).
    uint32_t v = table_.VolumeOf(chunk, volumeCount_ == 0 ? 0 : volumeCount_ - 1);
    int direction = 0;
    // The step bound stops the walk even when the table's guess and the files disagree.
    for (uint32_t steps = 0; steps <= kMaxReadVolumes; ++steps) {
        if (const int err = Select(v); err != kStoreOk) {
            return err;
        }
        // Once a direction is taken, needing to reverse means the chunk falls between two volumes.
        // Example: volume 3 holds chunks 100–149, so chunk 90 moves to volume 2. If volume 2 holds
        // 60–79, then 90 is past its end while moving down, giving kStoreNotFound.
        if (chunk < volFirstChunk_) {
            if (v == 0 || direction > 0) {
                return kStoreNotFound;
            }
            direction = -1;
            --v;
        } else if (chunk - volFirstChunk_ >= volChunks_) {
            if (direction < 0 || v + 1 >= std::max<uint32_t>(volumeCount_, 1)) {
                return kStoreNotFound;
            }
            direction = 1;
            ++v;
        } else {
            return kStoreOk;
        }
    }
    return kStoreNotFound;
}

std::vector<std::pair<uint32_t, std::string>> VolumeSet::ListMembers(uint32_t creationTime,
                                                                     bool anyTime) {
    std::vector<std::pair<uint32_t, std::string>> members;
    const std::string folder(FolderOf(set_.path_));
    const std::string name0(NameOf(set_.path_));
    // A file is taken when its name maps to an index and its first record is sound and carries the
    // wanted creation time. Two files of the same index are both kept.
    for (const std::string& name : volfiles::ListFiles(folder)) {
        const int index = VolumeIndexOfName(name, name0);
        if (index < 0) {
            continue;
        }
        const std::string path = folder + name;
        ChunkRecord r;
        if (ReadFirstRecord(path, &r) && (anyTime || r.creationTime == creationTime)) {
            members.emplace_back(uint32_t(index), path);
        }
    }
    // The pairs sort by index, then by path.
    std::sort(members.begin(), members.end());
    // Two members in one folder mean a medium holds more than one volume. Nothing here sets the
    // flag back to true.
    if (members.size() >= 2) {
        oneVolumePerMedium_ = false;
    }
    return members;
}

std::vector<std::string> VolumeSet::ContinuationsByName() {
    const std::string folder(FolderOf(set_.path_));
    const std::string name0(NameOf(set_.path_));
    std::vector<std::pair<uint32_t, std::string>> named; // creation time, path
    std::vector<uint32_t> claimed;
    for (const std::string& name : volfiles::ListFiles(folder)) {
        const int index = VolumeIndexOfName(name, name0);
        ChunkRecord r;
        // Files with no sound first record, and volume 0 itself, are skipped.
        if (index == 0 || !ReadFirstRecord(folder + name, &r)) {
            continue;
        }
        if (index > 0) {
            named.emplace_back(r.creationTime, folder + name);
        } else if (!IsContinuationPath(name) &&
                   VolumeIndexOfName(NameOf(VolumePath(name, 1)), name0) == 1) {
            claimed.push_back(r.creationTime); // a first volume sharing our continuation names
        }
    }
    std::vector<std::string> files;
    for (const auto& [time, path] : named) {
        // Continuations whose creation time a foreign first volume claims are left out.
        if (std::find(claimed.begin(), claimed.end(), time) == claimed.end()) {
            files.push_back(path);
        }
    }
    return files;
}

// Members are the files whose first record carries volume 0's creation
// time. A file named as a volume below the last member, or within the count
// of a set that was open (`counted` volumes), whose own first record is
// damaged is one too; one with a sound record of another time belongs to
// another set and stays. Without a sound volume 0 the continuations are
// found by name alone.
std::vector<volfiles::Removal> VolumeSet::ContinuationRemovals(uint32_t counted) {
    std::vector<std::string> files;
    // Starting from counted − 1 lets the sweep below cover an open set's count even when no member
    // is found. Example: counted 3 with no members gives last 2, so volume 1 alone is checked.
    uint32_t last = counted > 0 ? counted - 1 : 0;
    ChunkRecord r;
    if (ReadFirstRecord(set_.path_, &r)) {
        for (const auto& [index, file] : ListMembers(r.creationTime)) {
            if (index != 0) {
                files.push_back(file);
            }
            last = std::max(last, index);
        }
    } else {
        files = ContinuationsByName();
    }
    std::vector<volfiles::Removal> removals;
    for (const std::string& file : files) {
        removals.push_back(volfiles::Removal::Of(file));
    }
    // The sweep stops below `last`. Files listed above all have sound first records, so none is
    // added twice.
    for (uint32_t index = 1; index < last; ++index) {
        const std::string file = MemberPath(index);
        ChunkRecord own;
        if (volfiles::Exists(file) && !ReadFirstRecord(file, &own)) {
            removals.push_back(volfiles::Removal::Of(file));
        }
    }
    return removals;
}

bool VolumeSet::ListsVolume0() const {
    const std::string name0(NameOf(set_.path_));
    // Only names are compared; no file is opened.
    for (const std::string& name : volfiles::ListFiles(std::string(FolderOf(set_.path_)))) {
        if (VolumeIndexOfName(name, name0) == 0) {
            return true;
        }
    }
    return false;
}

int VolumeSet::Volume0ForUpdate(std::unique_ptr<VolumeFile>& own, VolumeFile** f) {
    const std::string& path0 = set_.path_;
    *f = (volIndex_ == 0 && file_ && fileWritable_) ? file_.get() : nullptr;
    while (*f == nullptr) {
        OpenFailure why = OpenFailure::None;
        own = volfiles::OpenUpdate(path0, &why);
        *f = own.get();
        if (*f != nullptr) {
            break;
        }
        // Only an absent volume 0 on removable media leads to a prompt. Each accepted prompt
        // retries the open.
        if (why != OpenFailure::Absent || !Removable(path0)) {
            return kStoreCannotOpen;
        }
        if (set_.callback_ == nullptr ||
            (set_.callback_->AskFirstMediaForUpdate(path0.c_str()) & 0xFF) == 0) {
            return kStoreCancelled;
        }
    }
    return kStoreOk;
}

} // namespace kwv
