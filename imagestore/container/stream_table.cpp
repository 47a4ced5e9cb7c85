#include "imagestore/container/stream_table.h"

#include "imagestore/container/container_directory.h"
#include "imagestore/store_error.h"
#include "include/kwbytes.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <unordered_set>

namespace kwv {

using namespace kwbytes; // little-endian field loads and stores

namespace {

// What a name unit compares as: ASCII upper case, anything above 127 as '?'.
char16_t Fold(char16_t c) {
    if (c > 127) {
        return u'?';
    }
    return (c >= u'a' && c <= u'z') ? char16_t(c - 32) : c;
}

bool NameMatches(const std::u16string& stored, std::string_view name) {
    size_t n = 0;
    while (n < stored.size() && stored[n] != 0) {
        ++n;
    }
    if (n != name.size()) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        if (Fold(stored[i]) != Fold(char16_t(static_cast<unsigned char>(name[i])))) {
            return false;
        }
    }
    return true;
}

std::u16string StoredName(std::string_view name) {
    std::u16string out;
    out.reserve(name.size() + 1);
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        out.push_back(u > 127 ? u'?' : char16_t(u));
    }
    out.push_back(0);
    return out;
}

// Parses one entry at `p` with `avail` bytes of the table left after it. An
// entry whose magic is zeroed but whose fields hold together is parsed and
// marked damaged, so that the entries behind it are not lost with it.
int ParseEntry(const uint8_t* p, uint64_t avail, StreamEntry* e, uint32_t* size) {
    if (avail < kEntryFixedSize) {
        return kStoreInvalid;
    }
    const uint32_t magic = LoadLe32(p);
    if (magic != kMagicEntry && magic != 0) {
        return kStoreInvalid;
    }
    e->damaged = magic != kMagicEntry;
    *size = LoadLe32(p + 4);
    const uint64_t nameUnits = LoadLe32(p + 44);
    const uint64_t inlineLen = LoadLe32(p + 48);
    const uint64_t childCount = LoadLe32(p + 52);
    const uint64_t need = kEntryFixedSize + 2 * nameUnits + inlineLen + 4 * childCount;
    if (*size > kStreamTableMax || *size < need || *size > avail ||
        LoadLe32(p + 40) != kEntryFixedSize) {
        return kStoreInvalid;
    }
    e->id = LoadLe32(p + 8);
    e->parent = LoadLe32(p + 12);
    e->tag1 = LoadLe32(p + 16);
    e->tag2 = LoadLe32(p + 20);
    e->start = LoadLe64(p + 24);
    e->length = LoadLe64(p + 32);
    const uint8_t* q = p + kEntryFixedSize;
    e->name.resize(nameUnits);
    for (uint64_t i = 0; i < nameUnits; ++i, q += 2) {
        e->name[i] = LoadLe16(q);
    }
    e->inlineData.assign(q, q + inlineLen);
    q += inlineLen;
    e->children.resize(childCount);
    for (uint64_t i = 0; i < childCount; ++i, q += 4) {
        e->children[i] = LoadLe32(q);
    }
    e->extra.assign(q, p + *size);
    return kStoreOk;
}

} // namespace

std::string StreamEntry::NarrowName() const {
    std::string out;
    for (char16_t c : name) {
        if (c == 0) {
            break;
        }
        out.push_back(c > 127 ? '?' : char(c));
    }
    return out;
}

std::vector<std::string_view> SplitStreamPath(std::string_view path) {
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find_first_of("\\/", i);
        if (j == std::string_view::npos) {
            j = path.size();
        }
        if (j > i) {
            parts.push_back(path.substr(i, j - i));
        }
        i = j + 1;
    }
    return parts;
}

void StreamTable::Reset() {
    std::vector<StreamEntry> fresh(1);
    fresh[0].id = kRootId;
    Take(fresh, kRootId + 1);
}

// The index of `entries` by id and their serialised size.
void StreamTable::Index(const std::vector<StreamEntry>& entries,
                        std::unordered_map<uint32_t, size_t>* byId, uint32_t* size) {
    byId->reserve(entries.size());
    uint64_t total = 4;
    for (size_t i = 0; i < entries.size(); ++i) {
        byId->emplace(entries[i].id, i);
        total += entries[i].Size();
    }
    *size = uint32_t(total);
}

// Makes `entries` the table's: their index is built first, so that a failed
// allocation leaves the table as it was; the rest cannot fail.
void StreamTable::Take(std::vector<StreamEntry>& entries, uint32_t nextId) {
    std::unordered_map<uint32_t, size_t> byId;
    uint32_t size = 0;
    Index(entries, &byId, &size);
    entries_.swap(entries);
    byId_.swap(byId);
    size_ = size;
    nextId_ = nextId;
}

int StreamTable::Parse(const uint8_t* bytes, uint64_t length) {
    if (length > kStreamTableMax) {
        Reset();
        return kStoreTableFull;
    }
    std::vector<StreamEntry> parsed;
    std::unordered_map<uint32_t, size_t> ids;
    uint64_t pos = 0;
    uint32_t maxId = 0;
    for (;;) {
        if (pos + 4 > length) {
            Reset();
            return kStoreInvalid;
        }
        if (LoadLe32(bytes + pos) == 0 &&
            std::all_of(bytes + pos, bytes + length, [](uint8_t b) { return b == 0; })) {
            break; // the terminating zero (and nothing but zeros after it)
        }
        StreamEntry e;
        uint32_t size = 0;
        int err = ParseEntry(bytes + pos, length - pos, &e, &size);
        if (err == kStoreOk && pos + size > kStreamTableMax - 4) {
            err = kStoreTableFull;
        }
        if (err == kStoreOk && !ids.emplace(e.id, parsed.size()).second) {
            err = kStoreInvalid; // the same id twice
        }
        if (err != kStoreOk) {
            Reset();
            return err;
        }
        maxId = std::max(maxId, e.id);
        parsed.push_back(std::move(e));
        pos += size;
    }
    if (ids.find(kRootId) == ids.end()) {
        Reset();
        return kStoreInvalid;
    }
    Take(parsed, maxId + 1);
    return kStoreOk;
}

// Marks the entries that do not hold together with the rest: one its parent
// does not list or that names another parent than the one listing it (a
// forged id), and one whose extent leaves the stream space or overlaps
// another's (a forged offset or length). Such an entry still counts for the
// table's layout; opening or reading it answers 1802.
void StreamTable::MarkDamage(uint64_t streamLength) {
    for (StreamEntry& e : entries_) {
        if (e.id == kRootId) {
            continue;
        }
        const StreamEntry* parent = ById(e.parent);
        if (parent == nullptr || std::find(parent->children.begin(), parent->children.end(),
                                           e.id) == parent->children.end()) {
            e.damaged = true;
        }
        for (uint32_t child : e.children) {
            StreamEntry* c = ById(child);
            if (c != nullptr && c->parent != e.id) {
                c->damaged = true;
            }
        }
    }
    MarkMisplaced(streamLength);
}

// Streams are written one at a time, each behind the last, so in id order
// their extents follow one another. The largest set of extents that does so
// is taken as sound; an extent outside it (a start or length forged into
// another's bytes) or past the stream space is damaged. Table order is id
// order.
void StreamTable::MarkMisplaced(uint64_t streamLength) {
    std::vector<StreamEntry*> placed;
    for (StreamEntry& e : entries_) {
        if (e.length == 0) {
            continue;
        }
        if (e.length > streamLength || e.start > streamLength - e.length) {
            e.damaged = true;
        } else {
            placed.push_back(&e);
        }
    }
    std::stable_sort(placed.begin(), placed.end(),
                     [](const StreamEntry* a, const StreamEntry* b) { return a->id < b->id; });
    // An extent meets the one written before it or after it (in id order)
    // unless a gap lies there; a forged start meets neither.
    const size_t n = placed.size();
    std::vector<uint32_t> anchors(n, 0);
    for (size_t i = 0; i + 1 < n; ++i) {
        if (placed[i]->start + placed[i]->length == placed[i + 1]->start) {
            ++anchors[i];
            ++anchors[i + 1];
        }
    }
    // Longest chain first; among chains as long, the one whose extents meet
    // their neighbours most often, then the one of fewer bytes (a grown
    // length runs into its neighbour).
    using Score = std::tuple<uint32_t, uint32_t, int64_t>;
    std::vector<Score> chain(n);
    std::vector<size_t> before(n, SIZE_MAX);
    size_t best = SIZE_MAX;
    for (size_t j = 0; j < n; ++j) {
        const int64_t bytes = int64_t(placed[j]->length);
        chain[j] = {1, anchors[j], -bytes};
        for (size_t i = 0; i < j; ++i) {
            const auto [count, met, negative] = chain[i];
            const Score with{count + 1, met + anchors[j], negative - bytes};
            if (placed[i]->start + placed[i]->length <= placed[j]->start && with > chain[j]) {
                chain[j] = with;
                before[j] = i;
            }
        }
        if (best == SIZE_MAX || chain[j] >= chain[best]) {
            best = j;
        }
    }
    std::vector<bool> sound(n, false);
    for (size_t at = best; at != SIZE_MAX; at = before[at]) {
        sound[at] = true;
    }
    for (size_t i = 0; i < n; ++i) {
        if (!sound[i]) {
            placed[i]->damaged = true;
        }
    }
}

void StreamTable::MarkLost(uint64_t from, uint64_t to, int code) {
    for (StreamEntry& e : entries_) {
        if (e.length != 0 && e.start < to && e.start + e.length > from && e.lost == 0) {
            e.lost = code;
        }
    }
}

bool StreamTable::AnyDamaged() const {
    return std::any_of(entries_.begin(), entries_.end(),
                       [](const StreamEntry& e) { return e.damaged; });
}

std::vector<const StreamEntry*> StreamTable::Orphans(uint32_t parent) const {
    std::vector<const StreamEntry*> out;
    const auto it = byId_.find(parent);
    if (it == byId_.end()) {
        return out;
    }
    const std::vector<uint32_t>& listed = entries_[it->second].children;
    for (const StreamEntry& e : entries_) {
        if (e.id != kRootId && e.parent == parent &&
            std::find(listed.begin(), listed.end(), e.id) == listed.end()) {
            out.push_back(&e);
        }
    }
    return out;
}

void StreamTable::Serialise(uint8_t* out) const {
    uint8_t* p = out;
    for (const StreamEntry& e : entries_) {
        StoreLe32(p, kMagicEntry);
        StoreLe32(p + 4, uint32_t(e.Size()));
        StoreLe32(p + 8, e.id);
        StoreLe32(p + 12, e.parent);
        StoreLe32(p + 16, e.tag1);
        StoreLe32(p + 20, e.tag2);
        StoreLe64(p + 24, e.start);
        StoreLe64(p + 32, e.length);
        StoreLe32(p + 40, kEntryFixedSize);
        StoreLe32(p + 44, uint32_t(e.name.size()));
        StoreLe32(p + 48, uint32_t(e.inlineData.size()));
        StoreLe32(p + 52, uint32_t(e.children.size()));
        p += kEntryFixedSize;
        for (char16_t c : e.name) {
            StoreLe16(p, c);
            p += 2;
        }
        if (!e.inlineData.empty()) {
            std::memcpy(p, e.inlineData.data(), e.inlineData.size());
            p += e.inlineData.size();
        }
        for (uint32_t c : e.children) {
            StoreLe32(p, c);
            p += 4;
        }
        if (!e.extra.empty()) {
            std::memcpy(p, e.extra.data(), e.extra.size());
            p += e.extra.size();
        }
    }
    StoreLe32(p, 0);
}

StreamEntry* StreamTable::ById(uint32_t id) {
    auto it = byId_.find(id);
    return it == byId_.end() ? nullptr : &entries_[it->second];
}

StreamEntry* StreamTable::FindChild(const StreamEntry& parent, std::string_view name) {
    for (uint32_t child : parent.children) {
        StreamEntry* e = ById(child);
        if (e != nullptr && NameMatches(e->name, name)) {
            return e;
        }
    }
    return nullptr;
}

StreamEntry* StreamTable::Find(std::string_view path) {
    StreamEntry* e = ById(kRootId);
    for (std::string_view part : SplitStreamPath(path)) {
        if (e == nullptr) {
            break;
        }
        e = FindChild(*e, part);
    }
    return e;
}

int StreamTable::Create(std::string_view path, uint32_t tag1, uint32_t tag2, uint32_t* id) {
    std::vector<std::string_view> parts = SplitStreamPath(path);
    if (parts.empty()) {
        return kStoreStreamExists; // the root always exists
    }
    StreamEntry* parent = ById(kRootId);
    for (size_t i = 0; i + 1 < parts.size() && parent != nullptr; ++i) {
        parent = FindChild(*parent, parts[i]);
    }
    if (parent == nullptr) {
        return kStoreNoSuchStream;
    }
    if (FindChild(*parent, parts.back()) != nullptr) {
        return kStoreStreamExists;
    }
    StreamEntry e;
    e.id = nextId_;
    e.parent = parent->id;
    e.tag1 = tag1;
    e.tag2 = tag2;
    e.name = StoredName(parts.back());
    if (nextId_ == 0xFFFFFFFFu || uint64_t(size_) + e.Size() + 4 > kStreamTableMax) {
        return kStoreTableFull;
    }
    // The entry counts only once all it needs is allocated: the room in the
    // table, in its parent's list and in the index first (each may fail and
    // change nothing), then the steps that cannot fail.
    const uint32_t parentId = parent->id;
    entries_.reserve(entries_.size() + 1);
    parent = ById(parentId); // reserving may have moved it
    parent->children.reserve(parent->children.size() + 1);
    byId_.emplace(e.id, entries_.size());
    parent->children.push_back(e.id);
    *id = e.id;
    ++nextId_;
    size_ += uint32_t(e.Size()) + 4; // the entry, and its id in its parent's list
    entries_.push_back(std::move(e));
    return kStoreOk;
}

int StreamTable::Remove(uint32_t id) {
    if (id == kRootId) {
        return kStoreWrongMode;
    }
    StreamEntry* e = ById(id);
    if (e == nullptr) {
        return kStoreNoSuchStream;
    }
    // The entry's subtree; the seen-set stops a stored table whose child lists
    // form a loop.
    std::unordered_set<uint32_t> doomed{id};
    std::vector<uint32_t> pending{id};
    while (!pending.empty()) {
        const StreamEntry* at = ById(pending.back());
        pending.pop_back();
        if (at == nullptr) {
            continue;
        }
        for (uint32_t child : at->children) {
            if (child != kRootId && doomed.insert(child).second) {
                pending.push_back(child);
            }
        }
    }
    // The index of what stays is built first (it may fail and change
    // nothing); taking the entries out cannot fail.
    std::unordered_map<uint32_t, size_t> byId;
    byId.reserve(entries_.size());
    for (const StreamEntry& x : entries_) {
        if (doomed.count(x.id) == 0) {
            byId.emplace(x.id, byId.size());
        }
    }
    if (StreamEntry* parent = ById(e->parent)) {
        std::erase(parent->children, id);
    }
    std::erase_if(entries_, [&](const StreamEntry& x) { return doomed.count(x.id) != 0; });
    byId_.swap(byId);
    uint64_t size = 4;
    for (const StreamEntry& x : entries_) {
        size += x.Size();
    }
    size_ = uint32_t(size);
    return kStoreOk;
}

int StreamTable::SetInline(uint32_t id, const uint8_t* data, uint32_t length) {
    StreamEntry* e = ById(id);
    if (e == nullptr) {
        return kStoreNoSuchStream;
    }
    const uint64_t newSize = uint64_t(size_) - e->inlineData.size() + length;
    if (newSize > kStreamTableMax) {
        return kStoreTableFull;
    }
    e->inlineData.assign(data, data + length);
    size_ = uint32_t(newSize);
    return kStoreOk;
}

} // namespace kwv
