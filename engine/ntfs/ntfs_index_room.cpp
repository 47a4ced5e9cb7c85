// NTFS_FILESYSTEM: room in a folder's record for its index to grow. A root
// whose names no longer fit the record moves them into the index's first
// buffer, and the record takes what that buffer needs beside the root: an
// empty $BITMAP and an $INDEX_ALLOCATION with its run. A folder with a long
// name of its own may have no room for them: its $FILE_NAME attributes then
// move into an extension record that its attribute list names (made when it
// has none), as the file system allows for any attribute but the list.
//
// The room is planned on a copy of the record first, so that a folder that
// cannot take its first buffer is refused before anything is written. The
// move writes the extension record and marks it in the $MFT bitmap, flushes,
// then writes the base record without the names and with the list naming
// them there: a cut leaves the folder as it was (and at most an extension
// record that nothing names) or with its names moved.
#include "engine/core/dbgmgr.h"
#include "engine/ntfs/ntfs_codes.h"
#include "engine/ntfs/ntfs_filesystem.h"
#include "engine/ntfs/ntfs_record_edit.h"
#include "include/kwbytes.h"

#include <algorithm>

using namespace kw::ntfs;
using kwbytes::LoadLe16;
using kwbytes::LoadLe32;
using kwbytes::StoreLe64;

namespace {

const uint8_t kEmptyBits[8] = {};
// Room kept beside a root with nodes below it for the run list of its
// $INDEX_ALLOCATION to grow by a run or two.
constexpr int64_t kRunReserve = 24;
// A root value with nodes below it and no names: the index header and an
// end entry that names the node below.
constexpr int64_t kLeanRoot = 56;
// A stand-in for an extension record not taken yet.
constexpr uint64_t kPlaceholder = 0xFFFFFFFF;

// The longest value the resident attribute at `at` could take in the record.
int64_t ValueRoom(Bytes r, uint32_t at) {
    return static_cast<int64_t>(r.size()) - LoadLe32(r, FRS_BYTES_IN_USE) +
           LoadLe32(r, at + AR_LENGTH) - LoadLe16(r, at + AR_VALUE_OFFSET);
}

// Offsets of the record's resident $FILE_NAME attributes, last first.
std::vector<uint32_t> NameOffsets(Bytes r) {
    std::vector<uint32_t> out;
    RecordHeader h;
    h.firstAttribute = LoadLe16(r, FRS_FIRST_ATTRIBUTE);
    h.bytesInUse = LoadLe32(r, FRS_BYTES_IN_USE);
    AttributeWalk walk(r, h);
    Attribute a;
    uint32_t offset = h.firstAttribute;
    while (walk.Next(&a) == KW_OK) {
        if (a.type == ATTR_FILE_NAME && !a.nonResident)
            out.push_back(offset);
        offset += LoadLe32(r, offset + AR_LENGTH);
    }
    std::reverse(out.begin(), out.end());
    return out;
}

std::vector<ListItem> ItemsOf(Bytes value) {
    std::vector<ListEntry> entries;
    std::vector<ListItem> out;
    if (DecodeAttributeList(value, &entries) != KW_OK)
        return out;
    for (const ListEntry& e : entries) {
        ListItem item;
        item.type = e.type;
        item.name.assign(e.name.begin(), e.name.end());
        item.lowestVcn = e.lowestVcn;
        item.reference = e.reference;
        item.instance = e.instance;
        out.push_back(std::move(item));
    }
    return out;
}

// Adds an attribute to the image; `items` (the list's, when it has one)
// name it.
kwRet AddListed(std::vector<uint8_t>& r, Bytes attribute, uint64_t reference,
                std::vector<ListItem>* items, uint32_t* offset) {
    kwRet rc = InsertAttribute(r, attribute, offset);
    if (rc == KW_OK && items != nullptr) {
        Bytes name(r.data() + *offset + LoadLe16(r, *offset + AR_NAME_OFFSET),
                   2u * r[*offset + AR_NAME_LENGTH]);
        items->push_back({LoadLe32(r, *offset), std::vector<uint8_t>(name.begin(), name.end()), 0,
                          reference, LoadLe16(r, *offset + AR_INSTANCE)});
    }
    return rc;
}

// The image without its names, which the list's items (made when it has
// none) name in an extension record not taken yet.
kwRet PlanNamesOut(std::vector<uint8_t>& r, uint64_t reference, std::vector<ListItem>& items) {
    const bool listed = FindAttribute(r, ATTR_ATTRIBUTE_LIST, {}) != 0;
    if (!listed)
        items = ListItemsOf(r, reference);
    for (uint32_t at : NameOffsets(r)) {
        for (ListItem& e : items) {
            if (e.type == ATTR_FILE_NAME && RecordNumber(e.reference) == RecordNumber(reference) &&
                e.instance == LoadLe16(r, at + AR_INSTANCE))
                e.reference = kPlaceholder;
        }
        RemoveAttribute(r, at);
    }
    return listed ? KW_OK
                  : InsertAttribute(r, ResidentAttribute(ATTR_ATTRIBUTE_LIST, {}, {}), nullptr);
}

// The folder's record image once it holds its index's first buffer (see
// the top); with namesOut its names moved out first. A list in clusters
// takes new entries without costing the record more.
kwRet PlanFirstBuffer(std::vector<uint8_t> r, uint64_t reference, Bytes name, const Geometry& g,
                      bool namesOut, std::vector<uint8_t>* out) {
    const uint32_t listAt = FindAttribute(r, ATTR_ATTRIBUTE_LIST, {});
    const bool inRecord = listAt != 0 && r[listAt + AR_NON_RESIDENT] == 0;
    std::vector<ListItem> items;
    if (inRecord) {
        const uint8_t* a = r.data() + listAt;
        items = ItemsOf(Bytes(a + LoadLe16(a + AR_VALUE_OFFSET), LoadLe32(a + AR_VALUE_LENGTH)));
    }
    kwRet rc = namesOut ? PlanNamesOut(r, reference, items) : KW_OK;
    std::vector<ListItem>* named = inRecord || (namesOut && listAt == 0) ? &items : nullptr;
    uint32_t at = 0;
    if (rc == KW_OK)
        rc = AddListed(r, ResidentAttribute(ATTR_BITMAP, name, Bytes(kEmptyBits, 8)), reference,
                       named, &at);
    if (rc == KW_OK)
        rc = AddListed(r, NonResidentAttribute(ATTR_INDEX_ALLOCATION, name), reference, named, &at);
    const uint64_t clusters =
        std::max<uint64_t>((g.bytesPerIndexBuffer + g.bytesPerCluster - 1) / g.bytesPerCluster, 1);
    const Run run{0, clusters, g.clusterCount > clusters ? g.clusterCount - clusters : 0,
                  RunKind::Clusters};
    size_t taken = 0;
    if (rc == KW_OK)
        rc = StoreRuns(r, at, std::span<const Run>(&run, 1), 0, &taken);
    if (rc == KW_OK && taken != 1)
        rc = ERR_ATTRIBUTE_DATA_FIT;
    if (rc == KW_OK && named != nullptr)
        rc = SetResidentValue(r, FindAttribute(r, ATTR_ATTRIBUTE_LIST, {}),
                              AttributeListBytes(items));
    if (rc == KW_OK)
        *out = std::move(r);
    return rc;
}

} // namespace

// Whether the folder's index has room for a name of this length (a name
// there already is left to the insert, which drops a stale one); nothing
// is written.
kwRet NTFS_FILESYSTEM::indexTakes(uint64_t folder, const std::u16string& name) {
    std::vector<uint8_t> value(66 + 2 * name.size(), 0);
    value[64] = static_cast<uint8_t>(name.size());
    for (size_t i = 0; i < name.size(); ++i)
        kwbytes::StoreLe16(value.data() + 66 + 2 * i, name[i]);
    const IndexKey key = MakeIndexKey(folder, value);
    const kwRet rc = changeIndex(folder, [&](INDEX_BTREE& tree) { return tree.Fits(key); });
    return rc == ERR_FILE_EXISTS ? KW_OK : rc;
}

// How the folder's record takes its index's first buffer: the room left for
// a root with nodes below it, and whether its names must move out for a
// lean root to fit.
kwRet NTFS_FILESYSTEM::planIndexGrowth(uint64_t folder, Bytes name, int64_t* room, bool* namesOut) {
    std::vector<uint8_t> base, plan;
    kwRet rc = ReadRecordForChange(folder, &base);
    if (rc != KW_OK)
        return rc;
    const uint64_t reference = folder | (uint64_t{LoadLe16(base, FRS_SEQUENCE)} << 48);
    *namesOut = false;
    *room = 0;
    for (bool out : {false, true}) {
        if (out && NameOffsets(base).empty())
            break;
        if (PlanFirstBuffer(base, reference, name, geometry_, out, &plan) != KW_OK)
            continue;
        *room = ValueRoom(plan, FindAttribute(plan, ATTR_INDEX_ROOT, name)) - kRunReserve;
        *namesOut = out;
        if (*room >= kLeanRoot)
            break;
    }
    return KW_OK;
}

uint32_t NTFS_FILESYSTEM::FirstBufferRootRoom(uint64_t folder, Bytes name) {
    int64_t room = 0;
    bool namesOut = false;
    if (planIndexGrowth(folder, name, &room, &namesOut) != KW_OK || room <= 0)
        return 0;
    return static_cast<uint32_t>(room) & ~7u;
}

kwRet NTFS_FILESYSTEM::PrepareFirstIndexBuffer(uint64_t folder, Bytes name) {
    std::vector<uint8_t> base;
    kwRet rc = ReadRecordForChange(folder, &base);
    if (rc != KW_OK || FindAttribute(base, ATTR_BITMAP, name) != 0)
        return rc;
    int64_t room = 0;
    bool namesOut = false;
    rc = planIndexGrowth(folder, name, &room, &namesOut);
    if (rc == KW_OK && room < kLeanRoot) {
        DbgPrintf("NTFS_FILESYSTEM: the record of folder FRS# %lu has no room for its index\n",
                  static_cast<unsigned long>(folder));
        rc = ERR_RECORD_TOO_SMALL;
    }
    if (rc == KW_OK && namesOut)
        rc = MoveNamesOut(folder);
    if (rc == KW_OK)
        rc = ReadRecordForChange(folder, &base);
    NTFS_STREAM list;
    std::vector<ListItem> items;
    const bool listed = rc == KW_OK && FindAttribute(base, ATTR_ATTRIBUTE_LIST, {}) != 0;
    if (listed)
        rc = listItems(folder, &list, &items);
    const uint64_t reference = folder | (uint64_t{LoadLe16(base, FRS_SEQUENCE)} << 48);
    uint32_t at = 0;
    if (rc == KW_OK)
        rc = AddListed(base, ResidentAttribute(ATTR_BITMAP, name, Bytes(kEmptyBits, 8)), reference,
                       listed ? &items : nullptr, &at);
    return rc == KW_OK ? writeListed(folder, base, listed, list, items, nullptr) : rc;
}

// The items of a record's attribute list, resident or in clusters.
kwRet NTFS_FILESYSTEM::listItems(uint64_t record, NTFS_STREAM* list, std::vector<ListItem>* out) {
    kwRet rc = LoadStream(record, ATTR_ATTRIBUTE_LIST, {}, list);
    std::vector<uint8_t> value(rc == KW_OK ? list->Size() : 0);
    if (rc == KW_OK)
        rc = ReadStream(*list, 0, value.data(), value.size());
    std::vector<ListEntry> check;
    if (rc == KW_OK)
        rc = DecodeAttributeList(value, &check);
    if (rc == KW_OK)
        *out = ItemsOf(value);
    return rc;
}

// The base record image written and flushed, its list (when listed) taking
// the items; a list in clusters moves to new ones, the old given back after
// the write. *written: the record was written.
kwRet NTFS_FILESYSTEM::writeListed(uint64_t record, std::vector<uint8_t>& base, bool listed,
                                   const NTFS_STREAM& list, const std::vector<ListItem>& items,
                                   bool* written) {
    std::vector<Run> oldRuns;
    kwRet rc = listed ? storeList(base, list, AttributeListBytes(items), &oldRuns) : KW_OK;
    if (rc == KW_OK)
        rc = WriteRecord(record, base);
    if (written != nullptr)
        *written = rc == KW_OK;
    if (rc == KW_OK)
        rc = FlushVolume();
    for (const Run& r : oldRuns)
        MarkClusters(r.lcn, r.length, false);
    if (rc == KW_OK && !oldRuns.empty())
        rc = WriteVolumeBitmap();
    return rc;
}

namespace {

// The names of the base image move into the extension image (each given
// its instance there), and the list's items follow them.
kwRet MoveNames(std::vector<uint8_t>& base, uint64_t folder, std::vector<uint8_t>& ext,
                uint64_t extReference, std::vector<ListItem>& items) {
    for (uint32_t at : NameOffsets(base)) { // last first: the offsets before it stay
        const uint16_t instance = LoadLe16(base, at + AR_INSTANCE);
        uint32_t moved = 0;
        kwRet rc =
            InsertAttribute(ext, Bytes(base.data() + at, LoadLe32(base, at + AR_LENGTH)), &moved);
        if (rc != KW_OK)
            return rc;
        for (ListItem& e : items) {
            if (e.type == ATTR_FILE_NAME && RecordNumber(e.reference) == folder &&
                e.instance == instance) {
                e.reference = extReference;
                e.instance = LoadLe16(ext, moved + AR_INSTANCE);
            }
        }
        RemoveAttribute(base, at);
    }
    return KW_OK;
}

} // namespace

// The folder's $FILE_NAME attributes move into a new extension record (see
// the top); their index entries stay as they are, since the names do.
kwRet NTFS_FILESYSTEM::MoveNamesOut(uint64_t folder) {
    std::vector<uint8_t> base, ext;
    kwRet rc = ReadRecordForChange(folder, &base);
    if (rc == KW_OK && NameOffsets(base).empty())
        rc = ERR_RECORD_TOO_SMALL;
    if (rc != KW_OK)
        return rc;
    const uint64_t reference = folder | (uint64_t{LoadLe16(base, FRS_SEQUENCE)} << 48);
    NTFS_STREAM list;
    std::vector<ListItem> items;
    const bool listed = FindAttribute(base, ATTR_ATTRIBUTE_LIST, {}) != 0;
    if (listed)
        rc = listItems(folder, &list, &items);
    else
        items = ListItemsOf(base, reference);
    uint64_t n = 0;
    if (rc == KW_OK)
        rc = AllocateFrs(false, &n);
    if (rc != KW_OK)
        return rc;
    rc = NewRecordImage(n, FRS_IN_USE, &ext);
    if (rc == KW_OK) {
        StoreLe64(ext.data() + FRS_BASE_REFERENCE, reference);
        const uint64_t extReference = n | (uint64_t{LoadLe16(ext, FRS_SEQUENCE)} << 48);
        rc = MoveNames(base, folder, ext, extReference, items);
    }
    if (rc == KW_OK && !listed)
        rc = InsertAttribute(base, ResidentAttribute(ATTR_ATTRIBUTE_LIST, {}, {}), nullptr);
    // The extension record is durable before the base names it.
    if (rc == KW_OK)
        rc = WriteMftBitmap();
    if (rc == KW_OK)
        rc = WriteRecord(n, ext);
    if (rc == KW_OK)
        rc = FlushVolume();
    bool named = false;
    if (rc == KW_OK)
        rc = writeListed(folder, base, true, list, items, &named);
    if (rc != KW_OK && !named)
        FreeFrs(n); // no base names it: its bit goes with the next bitmap write
    if (rc != KW_OK) {
        DbgPrintf("NTFS_FILESYSTEM::MoveNamesOut: FRS# %lu kept its names, kwRet == %lu\n",
                  static_cast<unsigned long>(folder), static_cast<unsigned long>(rc));
    }
    return rc;
}
