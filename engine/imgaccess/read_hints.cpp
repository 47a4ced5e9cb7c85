#include "engine/imgaccess/read_hints.h"

#include "engine/fs/volume_path.h"

#include <utility>

namespace kw::imgaccess {

namespace {

uint64_t BytesOf(const STRETCHES& list) {
    uint64_t bytes = 0;
    for (const KW_STREAM_SPAN& s : list)
        bytes += s.length;
    return bytes;
}

// Appends the stretches of `from` to `to`, at most `limit` bytes of them;
// the bytes appended.
uint64_t AppendUpTo(STRETCHES* to, const STRETCHES& from, uint64_t limit) {
    uint64_t added = 0;
    for (const KW_STREAM_SPAN& s : from) {
        if (added >= limit)
            break;
        const uint64_t n = s.length < limit - added ? s.length : limit - added;
        AddStretch(to, s.offset, n);
        added += n;
    }
    return added;
}

// The listed name's path; "" for a name no path reaches, which gets no
// stretches (its path would name another file).
std::string Join(const std::string& folder, const std::string& name) {
    std::string path;
    return kw::fs::JoinVolumePath(folder, name, &path) == KW_OK ? path : std::string();
}

} // namespace

void AddStretch(STRETCHES* list, uint64_t offset, uint64_t length) {
    if (length == 0)
        return;
    if (!list->empty() && list->back().offset + list->back().length == offset)
        list->back().length += length;
    else
        list->push_back({offset, length});
}

void READ_HINTS::Opened(HINT_SOURCE& source, const std::string& path, uint64_t size) {
    const size_t cut = path.rfind('\\');
    const std::string folder = cut == std::string::npos || cut == 0 ? "\\" : path.substr(0, cut);
    const std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
    bool hit = false;
    if (folder != folder_) {
        // A walk that went through the last folder to its end goes on in
        // this one from its first file: it is listed at once.
        const bool walked = walkedToEnd_;
        EnterFolder(folder, name);
        if (!walked) {
            SendOwn(source, path, size);
            return;
        }
        ListOnce(source);
        hit = IndexOf(name) != kNone && IndexOf(name) == FirstFile();
    }
    ListOnce(source); // the second open in a row in this folder
    const uint32_t index = IndexOf(name);
    hit = hit || (last_ != kNone && index == last_ + 1);
    lastName_ = name;
    last_ = index;
    walkedToEnd_ = hit && NextFile(index) == kNone;
    if (!hit || Barren(index)) {
        DropAhead();
        SendOwn(source, path, size);
        return;
    }
    STRETCHES own;
    bool known = false;
    while (!ahead_.empty() && ahead_.front().index <= index) {
        if (ahead_.front().index == index) {
            own = std::move(ahead_.front().stretches);
            known = true;
        }
        aheadBytes_ -= ahead_.front().bytes;
        ahead_.pop_front();
    }
    if (!known)
        source.AddFileStretches(path, size, &own);
    // The rest of the last hint begins with this file: let it stand while it
    // reaches far enough.
    const uint64_t ownBytes = BytesOf(own);
    hintedAhead_ = hintedAhead_ > ownBytes ? hintedAhead_ - ownBytes : 0;
    const bool inHint = hintedFiles_ > 0; // the standing hint holds this file
    hintedFiles_ = inHint ? hintedFiles_ - 1 : 0;
    if (inHint && (hintedToEnd_ || hintedAhead_ >= window_ / 4 || hintedFiles_ >= files_ / 4))
        return;
    SendWithAhead(source, folder, index, own);
}

// The first file entry of the listing, past any folder entries.
uint32_t READ_HINTS::FirstFile() const {
    for (uint32_t i = 0; i < entries_.size(); ++i)
        if (!entries_[i].folder)
            return i;
    return kNone;
}

// The entry after `index` when it is a file, else kNone.
uint32_t READ_HINTS::NextFile(uint32_t index) const {
    const uint32_t next = index + 1;
    return index != kNone && next < entries_.size() && !entries_[next].folder ? next : kNone;
}

void READ_HINTS::EnterFolder(const std::string& folder, const std::string& name) {
    walkedToEnd_ = false;
    folder_ = folder;
    lastName_ = name;
    listed_ = false;
    entries_.clear();
    indexOf_.clear();
    last_ = kNone;
    DropAhead();
}

void READ_HINTS::DropAhead() {
    ahead_.clear();
    aheadBytes_ = hintedAhead_ = 0;
    hintedFiles_ = 0;
    hintedToEnd_ = false;
}

void READ_HINTS::ListOnce(HINT_SOURCE& source) {
    if (listed_)
        return;
    listed_ = true;
    if (!source.ListFolder(folder_, &entries_))
        entries_.clear();
    for (uint32_t i = 0; i < entries_.size(); ++i)
        indexOf_.emplace(entries_[i].name, i); // the first of equal names
    last_ = IndexOf(lastName_);
}

// The next files of the listing (a quarter of those a hint holds) hold less
// data than a file hinted alone: looking up where such small files lie costs
// more than opening their chunks ahead gains.
bool READ_HINTS::Barren(uint32_t index) const {
    if (index == kNone)
        return false;
    uint64_t bytes = 0;
    uint32_t files = 0;
    for (uint32_t i = index + 1; i < entries_.size() && files < files_ / 4; ++i) {
        if (entries_[i].folder)
            break;
        bytes += entries_[i].size;
        ++files;
    }
    return files >= files_ / 4 && bytes < alone_;
}

uint32_t READ_HINTS::IndexOf(const std::string& name) const {
    const auto found = indexOf_.find(name);
    return found != indexOf_.end() ? found->second : kNone;
}

void READ_HINTS::FillAhead(HINT_SOURCE& source, const std::string& folder, uint32_t index) {
    uint32_t next = ahead_.empty() ? index + 1 : ahead_.back().index + 1;
    for (; aheadBytes_ < window_ && ahead_.size() < files_ && next < entries_.size() &&
           !entries_[next].folder;
         ++next) {
        AHEAD file{next, {}, 0};
        const std::string path = Join(folder, entries_[next].name);
        if (!path.empty())
            source.AddFileStretches(path, entries_[next].size, &file.stretches);
        file.bytes = BytesOf(file.stretches);
        aheadBytes_ += file.bytes;
        ahead_.push_back(std::move(file));
    }
}

void READ_HINTS::SendOwn(HINT_SOURCE& source, const std::string& path, uint64_t size) {
    STRETCHES hint;
    if (size >= alone_) {
        STRETCHES own;
        source.AddFileStretches(path, size, &own);
        AppendUpTo(&hint, own, window_);
    }
    if (!hint.empty() || standing_) // an empty hint only to drop a standing one
        Send(source, hint);
}

void READ_HINTS::SendWithAhead(HINT_SOURCE& source, const std::string& folder, uint32_t index,
                               const STRETCHES& own) {
    STRETCHES hint;
    hintedAhead_ = 0;
    hintedFiles_ = 0;
    hintedToEnd_ = false;
    if (AppendUpTo(&hint, own, window_) == BytesOf(own)) { // not cut: the files after it
        FillAhead(source, folder, index);
        bool whole = true;
        for (const AHEAD& file : ahead_) {
            if (hintedAhead_ >= window_) {
                whole = false;
                break;
            }
            const uint64_t added = AppendUpTo(&hint, file.stretches, window_ - hintedAhead_);
            whole = added == file.bytes;
            hintedAhead_ += added;
            ++hintedFiles_;
        }
        const uint32_t next = ahead_.empty() ? index + 1 : ahead_.back().index + 1;
        hintedToEnd_ = whole && (next >= entries_.size() || entries_[next].folder);
    }
    if (!hint.empty() || standing_)
        Send(source, hint);
}

void READ_HINTS::Send(HINT_SOURCE& source, const STRETCHES& hint) {
    source.SendHint(hint);
    standing_ = !hint.empty();
}

} // namespace kw::imgaccess
