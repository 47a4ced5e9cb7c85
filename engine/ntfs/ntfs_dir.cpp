// NTFS_FILESYSTEM: folders. A folder's names live in its $I30 index, a
// B-tree whose root is the $INDEX_ROOT value and whose other nodes are "INDX"
// buffers of $INDEX_ALLOCATION, marked in use in the index's $BITMAP.
// Lookups descend the tree by the volume's collation (names compared through
// its upcase table); listings walk it in order. Every walk is bounded in depth
// and visits each buffer at most once, so a sub-node that points back up
// fails the folder instead of looping.
#include "engine/core/codepage.h"
#include "engine/core/dbgmgr.h"
#include "engine/disk/kwlib.h"
#include "engine/fs/volume_path.h"
#include "engine/ntfs/ntfs_codes.h"
#include "engine/ntfs/ntfs_filesystem.h"
#include "include/filetime.h"
#include "include/kwbytes.h"

#include <algorithm>
#include <cstring>
#include <set>

using namespace kw::ntfs;

namespace {

constexpr uint64_t kRootRecord = 5;
constexpr uint64_t kFirstUserRecord = 16;
// A B-tree deeper than this is damaged (real ones have a handful of levels).
constexpr int kMaxIndexDepth = 32;
constexpr size_t kMaxNameUnits = 255;

const uint8_t kI30[8] = {'$', 0, 'I', 0, '3', 0, '0', 0};

// "\a\b" as its components in UTF-16: 505 for an empty component, 521 for
// one longer than a name may be (no name of the volume can match it).
kwRet SplitPath(const char* path, std::vector<std::u16string>* out) {
    const char* p = path;
    while (*p == '\\')
        ++p;
    while (*p != '\0') {
        const char* end = std::strchr(p, '\\');
        std::string part(p, end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p));
        if (part.empty())
            return ERR_INVALID_PATH;
        if (kw::fs::NameUnits(part) > kMaxNameUnits)
            return ERR_NAME_TOO_LONG;
        std::vector<char16_t> wide(part.size() + 1);
        cpConvertString(CPKIND_UTF16, wide.data(), CPKIND_UTF8, part.c_str(),
                        static_cast<uint32_t>(wide.size() * 2));
        out->emplace_back(wide.data());
        if (out->back().empty() || out->back().size() > kMaxNameUnits)
            return ERR_INVALID_PATH;
        if (end == nullptr)
            break;
        p = end + 1;
        if (*p == '\0')
            return ERR_INVALID_PATH;
    }
    return KW_OK;
}

} // namespace

std::string NtfsNameToUtf8(Bytes name) {
    std::vector<char16_t> wide(name.size() / 2 + 1);
    for (size_t i = 0; i + 1 < wide.size(); ++i)
        wide[i] = static_cast<char16_t>(kwbytes::LoadLe16(name, 2 * i));
    wide.back() = 0;
    std::vector<char> out(wide.size() * 4 + 1);
    cpConvertString(CPKIND_UTF8, out.data(), CPKIND_UTF16, wide.data(),
                    static_cast<uint32_t>(out.size()));
    return out.data();
}

// One open folder: its record, root value, allocation and index bitmap.
struct NTFS_FILESYSTEM::Folder {
    uint64_t record = 0;
    NTFS_STREAM root;
    NTFS_STREAM allocation;
    NTFS_STREAM bitmap;
    bool hasAllocation = false;
    uint32_t bufferSize = 0;
    uint64_t vcnUnit = 0; // bytes per index VCN
    std::set<uint64_t> visited;
};

SECTOR_RUN* NTFS_FILESYSTEM::ListFolderClusters(const char* path) {
    uint64_t record = 0;
    NTFS_STREAM allocation;
    if (FindFile(path, &record, nullptr) != KW_OK ||
        LoadStream(record, ATTR_INDEX_ALLOCATION, Bytes(kI30, 8), &allocation) != KW_OK ||
        !allocation.nonResident)
        return nullptr;
    return SectorRunsOf(allocation);
}

kwRet NTFS_FILESYSTEM::openFolder(uint64_t record, Folder* f) {
    f->record = record;
    RecordPtr r;
    kwRet rc = GetRecord(record, &r);
    if (rc != KW_OK)
        return rc;
    rc = LoadStream(record, ATTR_INDEX_ROOT, Bytes(kI30, 8), &f->root);
    if (rc == ERR_ATTRIBUTE_MISSING)
        return ERR_PATH_NOT_FOUND; // not a folder
    if (rc != KW_OK)
        return rc;
    if (f->root.nonResident)
        return ERR_MUST_BE_RESIDENT;
    IndexNode node;
    rc = DecodeIndexRoot(f->root.value, &f->bufferSize, &node);
    if (rc != KW_OK)
        return rc;
    rc = LoadStream(record, ATTR_INDEX_ALLOCATION, Bytes(kI30, 8), &f->allocation);
    if (rc == ERR_ATTRIBUTE_MISSING)
        return KW_OK;
    if (rc != KW_OK)
        return rc;
    f->hasAllocation = true;
    if (f->bufferSize < 512 || f->bufferSize > 65536 || (f->bufferSize & (f->bufferSize - 1)))
        return ERR_INDEX_BUFFER_SIZE;
    f->vcnUnit = f->bufferSize < geometry_.bytesPerCluster ? 512 : geometry_.bytesPerCluster;
    rc = LoadStream(record, ATTR_BITMAP, Bytes(kI30, 8), &f->bitmap);
    if (rc == KW_OK && f->bitmap.Size() > (1u << 24))
        rc = ERR_INDEX_ENTRY;
    if (rc == KW_OK && f->bitmap.nonResident) {
        NTFS_STREAM& b = f->bitmap;
        b.value.resize(b.dataSize);
        rc = ReadStream(b, 0, b.value.data(), b.value.size());
        b.nonResident = false;
    }
    return rc == ERR_ATTRIBUTE_MISSING ? KW_OK : rc;
}

kwRet NTFS_FILESYSTEM::readIndexBuffer(Folder& f, uint64_t vcn, std::vector<uint8_t>* buffer,
                                       IndexNode* node) {
    if (!f.hasAllocation) {
        DbgPrintf("No directory buffer, File %lu\n", static_cast<unsigned long>(f.record));
        return ERR_NO_INDEX_ALLOCATION;
    }
    if (vcn > (uint64_t{1} << 40) || !f.visited.insert(vcn).second)
        return ERR_INDEX_ENTRY; // a sub-node seen before: the tree loops
    uint64_t offset = vcn * f.vcnUnit;
    uint64_t number = offset / f.bufferSize;
    const auto& bits = f.bitmap.value;
    if (!bits.empty() && (number / 8 >= bits.size() || !(bits[number / 8] & (1u << (number % 8)))))
        return ERR_INDEX_ENTRY; // points at a buffer not in use
    kwRet rc = readCachedBuffer(f, vcn, offset, buffer);
    uint64_t stored = 0;
    if (rc == KW_OK)
        rc = DecodeIndexBuffer(*buffer, &stored, node);
    if (rc == KW_OK && stored != vcn)
        rc = ERR_INDEX_ENTRY;
    return rc;
}

// The buffer's bytes as stored, from the cache of the last buffers read.
kwRet NTFS_FILESYSTEM::readCachedBuffer(Folder& f, uint64_t vcn, uint64_t offset,
                                        std::vector<uint8_t>* buffer) {
    for (IndexCacheEntry& e : indexCache_) {
        if (e.record == f.record && e.vcn == vcn && e.bytes.size() == f.bufferSize) {
            e.lastUse = ++useClock_;
            *buffer = e.bytes;
            return KW_OK;
        }
    }
    buffer->resize(f.bufferSize);
    kwRet rc = ReadStream(f.allocation, offset, buffer->data(), buffer->size());
    if (rc != KW_OK)
        return rc;
    IndexCacheEntry entry{f.record, vcn, ++useClock_, *buffer};
    if (indexCache_.size() < kIndexCacheSize) {
        indexCache_.push_back(std::move(entry));
        return KW_OK;
    }
    auto oldest = std::min_element(
        indexCache_.begin(), indexCache_.end(),
        [](const IndexCacheEntry& a, const IndexCacheEntry& b) { return a.lastUse < b.lastUse; });
    *oldest = std::move(entry);
    return KW_OK;
}

kwRet NTFS_FILESYSTEM::walkNode(Folder& f, const IndexNode& node, int depth,
                                const NameVisitor& visit, bool* stop) {
    if (depth > kMaxIndexDepth)
        return ERR_INDEX_ENTRY;
    EntryWalk walk(node.entries);
    IndexEntry e;
    kwRet rc;
    while (!*stop && (rc = walk.Next(&e)) == KW_OK) {
        if (e.flags & ENTRY_SUBNODE) {
            std::vector<uint8_t> buffer;
            IndexNode child;
            rc = readIndexBuffer(f, e.subNodeVcn, &buffer, &child);
            if (rc == KW_OK)
                rc = walkNode(f, child, depth + 1, visit, stop);
            if (rc != KW_OK)
                return rc;
        }
        if (*stop || e.key.empty())
            continue;
        NTFS_INDEX_NAME name;
        name.reference = e.reference;
        rc = DecodeFileName(e.key, &name.key);
        if (rc != KW_OK)
            return rc;
        *stop = !visit(name);
    }
    return *stop || rc == ERR_NO_MORE_NAMES ? KW_OK : rc;
}

kwRet NTFS_FILESYSTEM::walkIndex(Folder& f, const NameVisitor& visit) {
    IndexNode root;
    uint32_t unused = 0;
    kwRet rc = DecodeIndexRoot(f.root.value, &unused, &root);
    bool stop = false;
    f.visited.clear();
    return rc == KW_OK ? walkNode(f, root, 0, visit, &stop) : rc;
}

void NTFS_FILESYSTEM::loadUpcase() {
    upcaseTried_ = true;
    NTFS_STREAM s;
    const uint8_t name[1] = {0};
    if (LoadStream(10, ATTR_DATA, Bytes(name, 0), &s) != KW_OK || s.Size() != 131072)
        return;
    std::vector<uint8_t> bytes(s.Size());
    if (ReadStream(s, 0, bytes.data(), bytes.size()) != KW_OK)
        return;
    // A table that does not even upcase ASCII is not used.
    auto at = [&](size_t c) { return kwbytes::LoadLe16(bytes.data() + 2 * c); };
    for (char16_t c = u'a'; c <= u'z'; ++c) {
        if (at(c) != c - 32 || at(c - 32) != c - 32)
            return;
    }
    upcase_.resize(65536);
    for (size_t i = 0; i < upcase_.size(); ++i)
        upcase_[i] = static_cast<char16_t>(at(i));
}

// One unit upcased: ASCII as every table has it, other units through the
// volume's table, read when first needed.
char16_t NTFS_FILESYSTEM::upcase(char16_t c) {
    if (c < 0x80)
        return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c;
    if (!upcaseTried_)
        loadUpcase();
    return upcase_.empty() ? cpFoldCase(c, 2) : upcase_[c];
}

// The volume's collation of file names without case: upcased units compared
// in order, then the shorter name first.
int NTFS_FILESYSTEM::compareNames(const std::u16string& a, Bytes b) {
    size_t bn = b.size() / 2;
    for (size_t i = 0; i < a.size() && i < bn; ++i) {
        char16_t x = a[i], y = static_cast<char16_t>(kwbytes::LoadLe16(b, 2 * i));
        if (x == y)
            continue;
        x = upcase(x);
        y = upcase(y);
        if (x != y)
            return x < y ? -1 : 1;
    }
    return a.size() == bn ? 0 : (a.size() < bn ? -1 : 1);
}

// The entries of one node and of the nodes below it whose names equal
// `name` without case, in the tree's order: a sub-node is entered only when
// such names may lie in it, and the walk ends at the first greater name.
kwRet NTFS_FILESYSTEM::matchNode(Folder& f, const IndexNode& node, int depth,
                                 const std::u16string& name, std::vector<NameMatch>* out) {
    if (depth > kMaxIndexDepth)
        return ERR_INDEX_ENTRY;
    EntryWalk walk(node.entries);
    IndexEntry e;
    kwRet rc;
    while ((rc = walk.Next(&e)) == KW_OK) {
        int order = -1; // the end entry: past every name
        FileName key;
        if (!e.key.empty()) {
            rc = DecodeFileName(e.key, &key);
            if (rc != KW_OK)
                return rc;
            order = compareNames(name, key.name);
        }
        if (order <= 0 && (e.flags & ENTRY_SUBNODE)) {
            std::vector<uint8_t> buffer;
            IndexNode child;
            rc = readIndexBuffer(f, e.subNodeVcn, &buffer, &child);
            if (rc == KW_OK)
                rc = matchNode(f, child, depth + 1, name, out);
            if (rc != KW_OK)
                return rc;
        }
        if (order < 0)
            return KW_OK;
        if (order == 0)
            out->push_back({e.reference, std::vector<uint8_t>(key.name.begin(), key.name.end())});
    }
    return rc == ERR_NO_MORE_NAMES ? KW_OK : rc;
}

// An index entry names its record only while the record is in use and has
// the sequence number the entry holds (0: none given); else it is a stale
// name left by a file since deleted (504), and never the record's new file.
// A record that cannot be read gives its code.
kwRet NTFS_FILESYSTEM::entryCurrent(uint64_t reference) {
    RecordPtr r;
    const auto sequence = static_cast<uint16_t>(reference >> 48);
    kwRet rc = GetRecord(RecordNumber(reference), &r);
    if (rc == ERR_RECORD_UNUSED || (rc == KW_OK && sequence != 0 && r->header.sequence != sequence))
        return ERR_FILE_NOT_FOUND;
    return rc;
}

kwRet NTFS_FILESYSTEM::lookup(uint64_t folderRecord, const std::u16string& name, uint64_t* record,
                              std::vector<uint8_t>* exact, bool anyCase) {
    Folder f;
    kwRet rc = openFolder(folderRecord, &f);
    std::vector<NameMatch> matches;
    if (rc == KW_OK) {
        IndexNode root;
        uint32_t unused = 0;
        f.visited.clear();
        rc = DecodeIndexRoot(f.root.value, &unused, &root);
        if (rc == KW_OK)
            rc = matchNode(f, root, 0, name, &matches);
    }
    if (rc != KW_OK)
        return rc;
    // Upcase tables in use differ only in letters beyond ASCII, so a name of
    // ASCII alone sorts alike under all of them and its walk is final (a
    // create would otherwise read the whole folder twice). A name with other
    // letters may lie elsewhere in a tree sorted by another table than ours:
    // every name is looked at then.
    if (matches.empty() &&
        !std::all_of(name.begin(), name.end(), [](char16_t c) { return c < 0x80; })) {
        rc = walkIndex(f, [&](const NTFS_INDEX_NAME& n) {
            if (compareNames(name, n.key.name) == 0)
                matches.push_back(
                    {n.reference, std::vector<uint8_t>(n.key.name.begin(), n.key.name.end())});
            return true;
        });
        if (rc != KW_OK)
            return rc;
    }
    std::vector<kwRet> state(matches.size());
    for (size_t i = 0; i < matches.size(); ++i)
        state[i] = entryCurrent(matches[i].reference);
    // The name as spelt wins; a name that matches only without case is
    // taken when all such names are one file's (names that differ in case
    // alone are different files). A stale entry is no name.
    std::vector<uint8_t> spelt(2 * name.size());
    for (size_t i = 0; i < name.size(); ++i)
        kwbytes::StoreLe16(spelt.data() + 2 * i, name[i]);
    size_t chosen = matches.size();
    for (size_t i = 0; i < matches.size() && chosen == matches.size(); ++i) {
        if (state[i] != ERR_FILE_NOT_FOUND && matches[i].name == spelt)
            chosen = i;
    }
    for (size_t i = 0; i < matches.size() && chosen == matches.size(); ++i) {
        if (state[i] == ERR_FILE_NOT_FOUND)
            continue;
        bool alone = true;
        for (size_t j = 0; j < matches.size(); ++j)
            alone =
                alone && (state[j] == ERR_FILE_NOT_FOUND ||
                          RecordNumber(matches[j].reference) == RecordNumber(matches[i].reference));
        if (!alone)
            return anyCase ? ERR_FILE_EXISTS : ERR_FILE_NOT_FOUND;
        chosen = i;
    }
    if (chosen == matches.size())
        return ERR_FILE_NOT_FOUND;
    if (state[chosen] != KW_OK)
        return state[chosen]; // its record is damaged
    *record = RecordNumber(matches[chosen].reference);
    if (exact != nullptr)
        *exact = matches[chosen].name;
    return KW_OK;
}

kwRet NTFS_FILESYSTEM::FindFile(const char* path, uint64_t* record, uint64_t* parent) {
    return resolve(path, record, parent, nullptr);
}

kwRet NTFS_FILESYSTEM::resolve(const char* path, uint64_t* record, uint64_t* parent,
                               std::vector<uint8_t>* exact) {
    if (!open_)
        return ERR_VOLUME_NOT_OPEN;
    if (path == nullptr)
        return ERR_BAD_ARGUMENT;
    std::vector<std::u16string> parts;
    if (const kwRet split = SplitPath(path, &parts); split != KW_OK)
        return split;
    uint64_t current = kRootRecord, up = kRootRecord;
    for (size_t i = 0; i < parts.size(); ++i) {
        uint64_t next = 0;
        kwRet rc = lookup(current, parts[i], &next, i + 1 == parts.size() ? exact : nullptr);
        if (rc == ERR_PATH_NOT_FOUND && i > 0)
            return ERR_PATH_NOT_FOUND;
        if (rc != KW_OK)
            return rc;
        up = current;
        current = next;
    }
    if (record != nullptr)
        *record = current;
    if (parent != nullptr)
        *parent = up;
    return KW_OK;
}

namespace {

// The listing's date and time from an NT time; none outside the DOS range.
void AddTimes(uint64_t ntTime, KW_DATE* date, KW_TIME* time, bool* ok) {
    *ok = FileTimeToKwDateTime(ntTime, date, time) == KW_OK;
}

} // namespace

kwRet NTFS_FILESYSTEM::ListFolder(uint64_t record, uint32_t mode, DIRLIST* list) {
    Folder f;
    kwRet rc = openFolder(record, &f);
    if (rc != KW_OK)
        return rc;
    kwRet added = KW_OK;
    rc = walkIndex(f, [&](const NTFS_INDEX_NAME& n) {
        if (RecordNumber(n.reference) < kFirstUserRecord)
            return true;
        bool dosOnly = n.key.nameSpace == NAMESPACE_DOS;
        if ((mode == 1 && dosOnly) || (mode == 2 && !(n.key.nameSpace & NAMESPACE_DOS)))
            return true;
        std::string name = NtfsNameToUtf8(n.key.name);
        uint32_t attrs = n.key.attributes &
                         (DIR_ATTR_READONLY | DIR_ATTR_HIDDEN | DIR_ATTR_SYSTEM | DIR_ATTR_ARCHIVE);
        bool folder = (n.key.attributes & FILE_ATTR_DIRECTORY_BIT) != 0;
        if (folder)
            attrs |= DIR_ATTR_DIRECTORY;
        uint64_t size = folder ? 0 : n.key.dataSize;
        KW_DATE date;
        KW_TIME time;
        bool timed = false;
        if (list->GetWantTimes())
            AddTimes(n.key.modified, &date, &time, &timed);
        added = list->AddEntry(name.c_str(), attrs, static_cast<uint32_t>(size),
                               static_cast<uint32_t>(size >> 32), timed ? &date : nullptr,
                               timed ? &time : nullptr, DIRLIST_NO_EXTRA);
        return added == KW_OK;
    });
    return added != KW_OK ? added : rc;
}

kwRet NTFS_FILESYSTEM::ListDirectory(DIRLIST* list, const char* path, uint32_t /*flags*/) {
    if (list == nullptr || path == nullptr)
        return ERR_BAD_ARGUMENT;
    uint64_t record = 0;
    kwRet rc = FindFile(path, &record, nullptr);
    if (rc == ERR_FILE_NOT_FOUND)
        return ERR_PATH_NOT_FOUND;
    if (rc != KW_OK)
        return rc;
    return ListFolder(record, 1, list);
}
