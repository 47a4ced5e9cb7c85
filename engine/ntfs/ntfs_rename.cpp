// NTFS_FILESYSTEM: renaming and moving files and folders inside the volume.
//
// A name is a $FILE_NAME attribute of the record and an index entry in the
// folder it names. A rename adds the new name to the record, inserts it into
// the new folder's index, and only when that is durable takes the old name
// out of the old folder's index and then out of the record; in between the
// file simply has two names. A cut between any two writes leaves it under
// its old name, its new name or both, never under none.
#include "engine/core/dbgmgr.h"
#include "engine/fs/volume_path.h"
#include "engine/ntfs/ntfs_attribute.h"
#include "engine/ntfs/ntfs_codes.h"
#include "engine/ntfs/ntfs_filesystem.h"
#include "engine/ntfs/ntfs_names.h"
#include "engine/ntfs/ntfs_record_edit.h"
#include "include/kwbytes.h"

#include <algorithm>
#include <cstring>

using namespace kw::ntfs;
using kwbytes::LoadLe16;
using kwbytes::LoadLe32;
using kwbytes::StoreLe16;
using kwbytes::StoreLe64;

namespace {

constexpr uint64_t kRootRecord = 5;
// A folder chain longer than this loops.
constexpr int kMaxDepth = 1024;

// One $FILE_NAME attribute of a record image.
struct NameAttribute {
    uint32_t offset = 0;
    std::vector<uint8_t> value;
    uint64_t parent = 0;
    uint8_t nameSpace = 0;
    Bytes Name() const { return Bytes(value.data() + 66, 2u * value[64]); }
};

std::vector<NameAttribute> NamesOf(const std::vector<uint8_t>& image) {
    std::vector<NameAttribute> out;
    RecordHeader h;
    h.firstAttribute = LoadLe16(image.data() + FRS_FIRST_ATTRIBUTE);
    h.bytesInUse = LoadLe32(image.data() + FRS_BYTES_IN_USE);
    AttributeWalk walk(image, h);
    Attribute a;
    uint32_t offset = h.firstAttribute;
    while (walk.Next(&a) == KW_OK) {
        FileName f;
        if (a.type == ATTR_FILE_NAME && !a.nonResident && DecodeFileName(a.value, &f) == KW_OK) {
            NameAttribute n;
            n.offset = offset;
            n.value.assign(a.value.begin(), a.value.end());
            n.parent = RecordNumber(f.parent);
            n.nameSpace = f.nameSpace;
            out.push_back(std::move(n));
        }
        offset += LoadLe32(image.data() + offset + AR_LENGTH);
    }
    return out;
}

// The $FILE_NAME value of the new name: the old one's sizes and attributes
// under another name, in another folder, with the times of the record's
// $STANDARD_INFORMATION (the old name's where it holds none).
std::vector<uint8_t> NewNameValue(const std::vector<uint8_t>& image,
                                  const std::vector<uint8_t>& old, uint64_t folderReference,
                                  const std::u16string& name) {
    std::vector<uint8_t> v(old.begin(), old.begin() + 66);
    StandardTimes times;
    if (RecordStandardTimes(image, &times))
        StoreNameTimes(v, times);
    StoreLe64(v.data(), folderReference);
    v[64] = static_cast<uint8_t>(name.size());
    v[65] = NewNameType(name);
    v.resize(66 + 2 * name.size());
    for (size_t i = 0; i < name.size(); ++i)
        StoreLe16(v.data() + 66 + 2 * i, name[i]);
    return v;
}

// The record image with its old name (and twins) replaced by the new name:
// for a record without room for both names at once.
kwRet ReplaceName(std::vector<uint8_t>& image, const std::vector<std::vector<uint8_t>>& oldValues,
                  const std::vector<uint8_t>& value) {
    std::vector<NameAttribute> names = NamesOf(image);
    std::sort(names.begin(), names.end(),
              [](const NameAttribute& a, const NameAttribute& b) { return a.offset > b.offset; });
    for (const NameAttribute& n : names) {
        if (n.value != oldValues.front() &&
            std::find(oldValues.begin(), oldValues.end(), n.value) != oldValues.end())
            RemoveAttribute(image, n.offset);
    }
    for (const NameAttribute& n : NamesOf(image)) {
        if (n.value == oldValues.front())
            return SetResidentValue(image, n.offset, value);
    }
    return ERR_ATTRIBUTE_MISSING;
}

} // namespace

// True when `folder` is `record` or lies below it (the chain of first
// names, wherever the records keep them).
bool NTFS_FILESYSTEM::below(uint64_t folder, uint64_t record) {
    for (int depth = 0; depth < kMaxDepth; ++depth) {
        if (folder == record)
            return true;
        if (folder == kRootRecord)
            return false;
        std::vector<LinkName> names;
        if (fileNames(folder, &names) != KW_OK || names.empty())
            return true; // a chain that cannot be followed is not trusted
        folder = names.front().parent;
    }
    return true;
}

kwRet NTFS_FILESYSTEM::RenameFile(const char* from, const char* to) {
    if (!open_)
        return ERR_VOLUME_NOT_OPEN;
    if (from == nullptr || to == nullptr)
        return ERR_BAD_ARGUMENT;
    uint64_t record = 0, fromFolder = 0, toFolder = 0, existing = 0;
    kwRet rc = FindFile(from, &record, &fromFolder);
    if (rc != KW_OK)
        return rc;
    if (!kw::fs::NameTooLongIn(to).empty())
        return ERR_NAME_TOO_LONG;
    std::string fromPath, oldLast, toPath, newLast;
    std::u16string oldName, newName;
    if (IsSystemRecord(record) || SplitLast(from, &fromPath, &oldLast) != KW_OK ||
        SplitLast(to, &toPath, &newLast) != KW_OK || !NtfsName(oldLast, &oldName) ||
        !NtfsName(newLast, &newName))
        return ERR_INVALID_PATH;
    RecordPtr folderBase;
    if (FindFile(toPath.c_str(), &toFolder, nullptr) != KW_OK ||
        GetRecord(toFolder, &folderBase) != KW_OK || !folderBase->header.IsDirectory())
        return ERR_PATH_NOT_FOUND;
    if (toFolder != kRootRecord && IsSystemRecord(toFolder))
        return ERR_INVALID_PATH;
    rc = FindFile(to, &existing, nullptr);
    if (rc == KW_OK && (existing != record || toFolder != fromFolder))
        return ERR_FILE_EXISTS;
    if (rc != KW_OK && rc != ERR_FILE_NOT_FOUND)
        return rc;
    if (toFolder == fromFolder && oldName == newName)
        return KW_OK; // the name it has
    if (toFolder != fromFolder && below(toFolder, record))
        return ERR_INVALID_PATH;
    rc = CheckWritable();
    if (rc == KW_OK)
        rc = renameLink(record, fromFolder, oldName, toFolder, newName);
    if (rc != KW_OK) {
        DbgPrintf("NTFS_FILESYSTEM::RenameFile: FRS# %lu not renamed (error %lu)\n",
                  static_cast<unsigned long>(record), static_cast<unsigned long>(rc));
        FlushVolume();
        return rc;
    }
    return FlushVolume();
}

// The old name (and its Win32 or DOS twin in the same folder) gives way to
// the new one. The record takes the new name beside its others first
// (addName: in the base record or in an extension record, durable), then
// the new folder's index names it, then the old names leave the old
// folder's index (flushed) and last the records. Each index flushes before
// its root changes, which keeps these steps in order on the disk.
kwRet NTFS_FILESYSTEM::renameLink(uint64_t record, uint64_t fromFolder,
                                  const std::u16string& oldName, uint64_t toFolder,
                                  const std::u16string& newName) {
    std::vector<LinkName> names, old;
    std::vector<uint8_t> image;
    RecordPtr folderBase;
    kwRet rc = fileNames(record, &names);
    if (rc == KW_OK)
        rc = ReadRecordForChange(record, &image);
    if (rc == KW_OK)
        rc = GetRecord(toFolder, &folderBase);
    if (rc == KW_OK)
        old = spelling(names, fromFolder, oldName);
    if (rc != KW_OK || old.empty())
        return rc != KW_OK ? rc : ERR_ATTRIBUTE_MISSING;
    const uint64_t folderReference = toFolder | (uint64_t{folderBase->header.sequence} << 48);
    const std::vector<uint8_t> value =
        NewNameValue(image, old.front().value, folderReference, newName);
    const Bytes stored = old.front().Name();
    if (toFolder == fromFolder && stored.size() == 2 * newName.size() &&
        std::equal(stored.begin(), stored.end(), value.begin() + 66))
        return KW_OK; // spelt as it is
    LinkName added;
    rc = addName(record, value, &added);
    if (rc == ERR_ATTRIBUTE_DATA_FIT && dataOutOfRecord(record) == KW_OK)
        rc = addName(record, value, &added); // room made by the data, the last resort
    if (rc != KW_OK)
        return rc;
    const uint64_t reference = record | (uint64_t{LoadLe16(image.data() + FRS_SEQUENCE)} << 48);
    rc = insertName(toFolder, MakeIndexKey(reference, value));
    if (rc != KW_OK) {
        dropListedNames(record, {added}); // no index names it: the record lets it go
        return rc;
    }
    // The old names go (each index flushes before its root changes, which
    // makes the new name's entry durable first).
    for (size_t i = 0; rc == KW_OK && i < old.size(); ++i) {
        rc = deleteName(fromFolder, old[i].Name(), record);
        if (rc == ERR_FILE_NOT_FOUND)
            rc = KW_OK;
    }
    if (rc == KW_OK)
        rc = FlushVolume();
    // The old names where the records keep them now (one may have moved to
    // make room for the new name).
    if (rc == KW_OK)
        rc = fileNames(record, &names);
    std::vector<LinkName> leaving;
    for (const LinkName& n : names) {
        if (std::any_of(old.begin(), old.end(),
                        [&](const LinkName& o) { return o.value == n.value; }))
            leaving.push_back(n);
    }
    return rc == KW_OK ? dropListedNames(record, leaving) : rc;
}

// The name of the file in the folder that `name` spells (as stored, else
// equal by the collation), with its Win32 or DOS twin; none when missing.
std::vector<NTFS_FILESYSTEM::LinkName> NTFS_FILESYSTEM::spelling(const std::vector<LinkName>& names,
                                                                 uint64_t folder,
                                                                 const std::u16string& name) {
    std::vector<uint8_t> spelt(2 * name.size());
    for (size_t i = 0; i < name.size(); ++i)
        StoreLe16(spelt.data() + 2 * i, name[i]);
    auto link = std::find_if(names.begin(), names.end(), [&](const LinkName& n) {
        return n.parent == folder &&
               std::equal(spelt.begin(), spelt.end(), n.Name().begin(), n.Name().end());
    });
    if (link == names.end())
        link = std::find_if(names.begin(), names.end(), [&](const LinkName& n) {
            return n.parent == folder && compareNames(name, n.Name()) == 0;
        });
    if (link == names.end())
        return {};
    const Bytes stored = link->Name();
    return linkAndTwin(names, folder, std::vector<uint8_t>(stored.begin(), stored.end()));
}

// The record's unnamed $DATA moved out of it into clusters (written and
// marked used before the record refers to them), to make room in it.
kwRet NTFS_FILESYSTEM::dataOutOfRecord(uint64_t record) {
    NTFS_ATTRIBUTE data(this);
    kwRet rc = data.Open(record, ATTR_DATA, Bytes());
    if (rc == KW_OK && data.Stream().nonResident)
        rc = ERR_ATTRIBUTE_DATA_FIT; // nothing left to move
    if (rc == KW_OK)
        rc = data.MakeNonResident(data.Stream().value.size());
    if (rc == KW_OK)
        rc = storeGrown(data);
    if (rc == KW_OK)
        rc = FlushVolume();
    return rc != KW_OK && rc != ERR_ATTRIBUTE_DATA_FIT ? dropWriteState(rc) : rc;
}

kwRet NTFS_FILESYSTEM::ReplaceFile(const char* from, const char* to) {
    if (!open_)
        return ERR_VOLUME_NOT_OPEN;
    if (from == nullptr || to == nullptr)
        return ERR_BAD_ARGUMENT;
    uint64_t fresh = 0, old = 0, folder = 0, fromFolder = 0;
    std::vector<uint8_t> freshName, oldName;
    kwRet rc = resolve(from, &fresh, &fromFolder, &freshName);
    if (rc == KW_OK)
        rc = resolve(to, &old, &folder, &oldName);
    if (rc != KW_OK)
        return rc;
    RecordPtr a, b;
    if (fromFolder != folder || fresh == old || IsSystemRecord(fresh) || IsSystemRecord(old) ||
        GetRecord(fresh, &a) != KW_OK || GetRecord(old, &b) != KW_OK || a->header.IsDirectory() ||
        b->header.IsDirectory())
        return ERR_INVALID_PATH;
    std::vector<LinkName> oldNames, freshNames, asked, temporary;
    rc = fileNames(old, &oldNames);
    if (rc == KW_OK)
        rc = fileNames(fresh, &freshNames);
    if (rc != KW_OK)
        return rc;
    asked = linkAndTwin(oldNames, folder, oldName);
    temporary = linkAndTwin(freshNames, folder, freshName);
    if (asked.empty() || temporary.empty())
        return ERR_ATTRIBUTE_MISSING;
    rc = CheckWritable();
    bool sideGone = false;
    if (rc == KW_OK)
        rc = switchName(fresh, folder, asked.front(), temporary, &sideGone);
    // The new file is named; its temporary name and then the old file go.
    if (rc == KW_OK && !sideGone)
        rc = unlinkNames(fresh, temporary);
    if (rc == KW_OK && asked.size() < oldNames.size())
        rc = unlinkNames(old, asked);
    else if (rc == KW_OK) {
        rc = DeleteFrsFromIndexes(old); // a DOS twin; the name itself names the new file
        if (rc == ERR_FILE_NOT_FOUND)
            rc = KW_OK;
        if (rc == KW_OK)
            rc = FreeFileRecord(old);
    }
    kwRet flushed = FlushVolume();
    return rc != KW_OK ? rc : flushed;
}

// The record `fresh` takes the name of `link` (its folder's entry switches
// to it in one write of the index): the name goes into the record first,
// durable before the switch, so that no state has an entry naming a record
// without that name.
kwRet NTFS_FILESYSTEM::switchName(uint64_t fresh, uint64_t folder, const LinkName& link,
                                  const std::vector<LinkName>& temporary, bool* sideGone) {
    *sideGone = false;
    RecordPtr folderBase;
    kwRet rc = GetRecord(folder, &folderBase);
    if (rc != KW_OK)
        return rc;
    std::u16string name(link.value[64], u'\0');
    for (size_t i = 0; i < name.size(); ++i)
        name[i] = static_cast<char16_t>(LoadLe16(link.value.data() + 66 + 2 * i));
    const uint64_t folderReference = folder | (uint64_t{folderBase->header.sequence} << 48);
    std::vector<uint8_t> image, named;
    for (int round = 0; round < 2; ++round) {
        rc = ReadRecordForChange(fresh, &image);
        if (rc != KW_OK)
            return rc;
        std::vector<NameAttribute> names = NamesOf(image);
        if (names.empty())
            return ERR_ATTRIBUTE_MISSING;
        std::vector<uint8_t> value =
            NewNameValue(image, names.front().value, folderReference, name);
        const std::vector<uint8_t> attribute = IndexedNameAttribute(value);
        named = image;
        uint32_t at = 0;
        rc = InsertAttribute(named, attribute, &at);
        if (rc == KW_OK) {
            AddLinks(named, 1);
            // No flush of its own: the index's commit flushes before its
            // root refers to the switched entry (INDEX_BTREE), which makes
            // this record durable first.
            rc = WriteRecord(fresh, named);
            const uint64_t reference =
                fresh | (uint64_t{LoadLe16(image.data() + FRS_SEQUENCE)} << 48);
            if (rc == KW_OK)
                rc = changeIndex(folder, [&](INDEX_BTREE& tree) {
                    return tree.Update(MakeIndexKey(reference, value));
                });
            if (rc != KW_OK) {
                WriteRecord(fresh, image); // as it was: no index names the name
                return dropWriteState(rc);
            }
            return FlushVolume();
        }
        if (rc != ERR_ATTRIBUTE_DATA_FIT || round > 0)
            break;
        rc = dataOutOfRecord(fresh);
        if (rc == ERR_ATTRIBUTE_DATA_FIT)
            break; // its data lies in clusters already
        if (rc != KW_OK)
            return rc;
    }
    if (rc != ERR_ATTRIBUTE_DATA_FIT || temporary.size() != 1)
        return rc;
    rc = nameInPlace(fresh, folder, name, temporary.front());
    *sideGone = rc == KW_OK;
    return rc;
}

// A record with no room for the name beside its only name (a long name, or
// data whose runs fill it and its attribute list) takes the name in that
// name's place. The side name leaves the folder's index first (flushed: no
// index names a name the record lacks, and a cut leaves the old file as it
// was beside a record no folder names), then the record's name is rewritten
// (flushed), then the name's entry switches to the record in one write of
// the index. Nothing is written when the name does not fit even so.
kwRet NTFS_FILESYSTEM::nameInPlace(uint64_t fresh, uint64_t folder, const std::u16string& name,
                                   const LinkName& side) {
    RecordPtr folderBase;
    std::vector<uint8_t> image;
    kwRet rc = GetRecord(folder, &folderBase);
    if (rc == KW_OK)
        rc = ReadRecordForChange(fresh, &image);
    if (rc != KW_OK)
        return rc;
    const uint64_t folderReference = folder | (uint64_t{folderBase->header.sequence} << 48);
    const std::vector<uint8_t> value = NewNameValue(image, side.value, folderReference, name);
    std::vector<uint8_t> named = image;
    rc = ReplaceName(named, {side.value}, value);
    if (rc != KW_OK)
        return rc;
    rc = deleteName(folder, side.Name(), fresh);
    if (rc == KW_OK)
        rc = FlushVolume();
    if (rc == KW_OK)
        rc = WriteRecord(fresh, named);
    if (rc == KW_OK)
        rc = FlushVolume();
    const uint64_t reference = fresh | (uint64_t{LoadLe16(image.data() + FRS_SEQUENCE)} << 48);
    if (rc == KW_OK)
        rc = changeIndex(
            folder, [&](INDEX_BTREE& tree) { return tree.Update(MakeIndexKey(reference, value)); });
    if (rc == KW_OK)
        rc = FlushVolume();
    return rc != KW_OK ? dropWriteState(rc) : rc;
}
