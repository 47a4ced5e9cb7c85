// NTFS_FILESYSTEM: deleting names and files, and the records the volume
// keeps for itself.
//
// A file may have several names (hard links), each a $FILE_NAME attribute of
// its base record or of an extension record its attribute list names, and
// each an entry in its folder's index. A delete takes away the one name
// asked (with the DOS or Win32 twin that spells the same link): its index
// entry first, then, after a flush, the attribute. Only the last name takes
// the file with it: every name leaves its index, then the records and
// clusters are freed (FreeFileRecord). A cut between any two writes leaves
// the file under its names, or under fewer, never a name that reaches a
// record freed or reused.
#include "engine/core/dbgmgr.h"
#include "engine/ntfs/ntfs_codes.h"
#include "engine/ntfs/ntfs_filesystem.h"
#include "engine/ntfs/ntfs_record_edit.h"
#include "include/kwbytes.h"

#include <algorithm>

using namespace kw::ntfs;
using kwbytes::LoadLe16;
using kwbytes::LoadLe32;
using kwbytes::StoreLe16;

namespace {

constexpr uint64_t kRootRecord = 5;
constexpr uint64_t kFirstUserRecord = 16;
// A folder chain longer than this loops.
constexpr int kMaxDepth = 1024;

// The view indexes that name files by something they hold: $Reparse's $R
// by reparse tag and file reference, $ObjId's $O by object id.
struct IdIndex {
    const char* path;
    uint8_t name[4];
    uint32_t attribute;
};
constexpr IdIndex kIdIndexes[] = {
    {"\\$Extend\\$Reparse", {'$', 0, 'R', 0}, ATTR_REPARSE_POINT},
    {"\\$Extend\\$ObjId", {'$', 0, 'O', 0}, ATTR_OBJECT_ID},
};

} // namespace

kwRet NTFS_FILESYSTEM::dropIndexedIds(uint64_t record) {
    RecordPtr r;
    kwRet rc = GetRecord(record, &r);
    if (rc != KW_OK)
        return rc;
    const uint64_t reference = record | (uint64_t{r->header.sequence} << 48);
    bool changed = false;
    for (const IdIndex& index : kIdIndexes) {
        NTFS_STREAM value;
        if (LoadStream(record, index.attribute, {}, &value) != KW_OK || value.nonResident)
            continue; // none (both are resident where they are)
        std::vector<uint8_t> key;
        if (index.attribute == ATTR_REPARSE_POINT && value.value.size() >= 4) {
            key.assign(value.value.begin(), value.value.begin() + 4); // the tag
            key.resize(12);
            kwbytes::StoreLe64(key.data() + 4, reference);
        } else if (index.attribute == ATTR_OBJECT_ID && value.value.size() >= 16) {
            key.assign(value.value.begin(), value.value.begin() + 16);
        } else {
            continue;
        }
        uint64_t holder = 0;
        if (FindFile(index.path, &holder, nullptr) != KW_OK)
            continue; // a volume without that index has nothing to drop
        rc = changeViewIndex(holder, Bytes(index.name, sizeof index.name),
                             [&](INDEX_BTREE& tree) { return tree.Delete(key); });
        if (rc == ERR_FILE_NOT_FOUND)
            rc = KW_OK; // not indexed (or under another sequence): nothing names the record
        if (rc != KW_OK)
            return rc;
        changed = true;
    }
    return changed ? FlushVolume() : KW_OK;
}

std::vector<NTFS_FILESYSTEM::LinkName>
NTFS_FILESYSTEM::linkAndTwin(const std::vector<LinkName>& names, uint64_t folder,
                             const std::vector<uint8_t>& spelt) {
    std::vector<LinkName> out;
    auto link = std::find_if(names.begin(), names.end(), [&](const LinkName& l) {
        return l.parent == folder &&
               std::equal(spelt.begin(), spelt.end(), l.Name().begin(), l.Name().end());
    });
    if (link == names.end())
        return out;
    const uint8_t twin = link->nameSpace == NAMESPACE_WIN32 ? NAMESPACE_DOS
                         : link->nameSpace == NAMESPACE_DOS ? NAMESPACE_WIN32
                                                            : 0;
    out.push_back(*link);
    for (const LinkName& l : names) {
        if (&l != &*link && twin != 0 && l.parent == folder && l.nameSpace == twin)
            out.push_back(l);
    }
    return out;
}

bool NTFS_FILESYSTEM::IsSystemRecord(uint64_t record) {
    for (int depth = 0; depth < kMaxDepth; ++depth) {
        if (record < kFirstUserRecord)
            return record != kRootRecord || depth == 0;
        NTFS_STREAM name;
        FileName f;
        if (LoadStream(record, ATTR_FILE_NAME, {}, &name) != KW_OK || name.nonResident ||
            DecodeFileName(name.value, &f) != KW_OK)
            return false; // an unreadable chain: the change fails on its own
        record = RecordNumber(f.parent);
    }
    return true;
}

// Every $FILE_NAME of the file: the base record's and those its attribute
// list keeps in extension records of this base.
kwRet NTFS_FILESYSTEM::fileNames(uint64_t number, std::vector<LinkName>* out) {
    out->clear();
    std::vector<uint64_t> records{number};
    NTFS_STREAM list;
    kwRet rc = LoadStream(number, ATTR_ATTRIBUTE_LIST, {}, &list);
    if (rc == KW_OK) {
        std::vector<uint8_t> value(list.Size());
        std::vector<ListEntry> entries;
        rc = ReadStream(list, 0, value.data(), value.size());
        if (rc == KW_OK)
            rc = DecodeAttributeList(value, &entries);
        for (const ListEntry& e : entries) {
            uint64_t n = RecordNumber(e.reference);
            if (e.type == ATTR_FILE_NAME &&
                std::find(records.begin(), records.end(), n) == records.end())
                records.push_back(n);
        }
    }
    if (rc != KW_OK && rc != ERR_ATTRIBUTE_MISSING)
        return rc;
    for (uint64_t n : records) {
        RecordPtr r;
        rc = GetRecord(n, &r, n != number);
        if (rc == KW_OK && n != number && RecordNumber(r->header.baseReference) != number)
            rc = ERR_EXTENSION_MISMATCH;
        if (rc != KW_OK)
            return rc;
        AttributeWalk walk(r->bytes, r->header);
        Attribute a;
        while (walk.Next(&a) == KW_OK) {
            FileName f;
            if (a.type != ATTR_FILE_NAME || a.nonResident || DecodeFileName(a.value, &f) != KW_OK)
                continue;
            LinkName link;
            link.record = n;
            link.instance = a.instance;
            link.value.assign(a.value.begin(), a.value.end());
            link.parent = RecordNumber(f.parent);
            link.nameSpace = f.nameSpace;
            out->push_back(std::move(link));
        }
    }
    return KW_OK;
}

// Every name of the record leaves the index of the folder it names.
kwRet NTFS_FILESYSTEM::DeleteFrsFromIndexes(uint64_t number) {
    DbgPrintf("NTFS_FILESYSTEM::DeleteFrsFromIndexes: Start\n");
    std::vector<LinkName> names;
    kwRet rc = fileNames(number, &names);
    bool named = false;
    for (size_t i = 0; rc == KW_OK && i < names.size(); ++i) {
        kwRet one = deleteName(names[i].parent, names[i].Name(), number);
        if (one == KW_OK)
            named = true;
        else if (one != ERR_FILE_NOT_FOUND)
            rc = one;
    }
    DbgPrintf("NTFS_FILESYSTEM::DeleteFrsFromIndexes: End\n");
    // The names are gone for good before anything frees the record.
    kwRet flushed = FlushVolume();
    if (rc == KW_OK)
        rc = flushed;
    return rc != KW_OK ? rc : (named ? KW_OK : ERR_FILE_NOT_FOUND);
}

// One link of a file that keeps others: its index entries go (flushed),
// then its attributes.
kwRet NTFS_FILESYSTEM::unlinkNames(uint64_t number, const std::vector<LinkName>& names) {
    kwRet rc = KW_OK;
    for (size_t i = 0; rc == KW_OK && i < names.size(); ++i) {
        rc = deleteName(names[i].parent, names[i].Name(), number);
        if (rc == ERR_FILE_NOT_FOUND)
            rc = KW_OK;
    }
    if (rc == KW_OK)
        rc = FlushVolume();
    if (rc == KW_OK)
        rc = dropListedNames(number, names);
    kwRet flushed = FlushVolume();
    return rc != KW_OK ? dropWriteState(rc) : flushed;
}

kwRet NTFS_FILESYSTEM::DeleteFile(const char* path) {
    DbgPrintf("NTFS_FILESYSTEM::DeleteFile: Start\n");
    uint64_t number = 0, folder = 0;
    std::vector<uint8_t> spelt;
    kwRet rc = path != nullptr ? resolve(path, &number, &folder, &spelt) : ERR_BAD_ARGUMENT;
    if (rc == KW_OK && IsSystemRecord(number))
        rc = ERR_INVALID_PATH; // the root and the system files stay
    RecordPtr r;
    if (rc == KW_OK)
        rc = GetRecord(number, &r);
    if (rc == KW_OK && r->header.IsDirectory()) {
        DIRLIST names;
        rc = ListFolder(number, 0, &names);
        if (rc == KW_OK && names.GetCount() != 0)
            rc = ERR_DIR_NOT_EMPTY;
    }
    std::vector<LinkName> names, asked;
    if (rc == KW_OK)
        rc = fileNames(number, &names);
    // The link asked for, and the twin that spells it in the other namespace.
    if (rc == KW_OK)
        asked = linkAndTwin(names, folder, spelt);
    if (rc == KW_OK)
        rc = CheckWritable();
    if (rc == KW_OK && asked.empty() && !names.empty() && names.size() > 1) {
        // An index entry that no name of the record spells: only it goes.
        rc = deleteName(folder, spelt, number);
        kwRet flushed = FlushVolume();
        return rc != KW_OK ? rc : flushed;
    }
    if (rc == KW_OK && !asked.empty() && asked.size() < names.size()) {
        rc = unlinkNames(number, asked);
        DbgPrintf("NTFS_FILESYSTEM::DeleteFile: End\n");
        return rc;
    }
    if (rc == KW_OK) {
        rc = DeleteFrsFromIndexes(number);
        if (rc == ERR_FILE_NOT_FOUND) {
            DbgPrintf("NTFS_FILESYSTEM::DeleteFile: No directories refer to FRS# %lu\n",
                      static_cast<unsigned long>(number));
            rc = KW_OK;
        }
    }
    if (rc == KW_OK)
        rc = FreeFileRecord(number);
    DbgPrintf("NTFS_FILESYSTEM::DeleteFile: End\n");
    return rc;
}
