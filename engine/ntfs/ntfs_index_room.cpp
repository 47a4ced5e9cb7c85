// NTFS_FILESYSTEM: room in a folder's record for its index to grow. A root
// whose names no longer fit the record moves them into the index's first
// buffer, and the record takes what that buffer needs beside the root: an
// empty $BITMAP and an $INDEX_ALLOCATION with its run. A folder with a long
// name of its own may have no room for them: its $FILE_NAME attributes then
// move into an extension record that its attribute list names (made when it
// has none), as the file system allows for any attribute but the list.
//
// The room is planned on a copy of the record first, laid out as the move
// lays it (layApart, on stand-ins), so that a folder that cannot take its
// first buffer is refused before anything is written. The move writes the
// extension record and marks it in the $MFT bitmap, flushes, then writes
// the base record without the names and with the list naming them there
// (switchBase): a cut leaves the folder as it was (and at most an extension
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

namespace {

const uint8_t kEmptyBits[8] = {};
// Room kept beside a root with nodes below it for the run list of its
// $INDEX_ALLOCATION to grow by a run or two.
constexpr int64_t kRunReserve = 24;
// A root value with nodes below it and no names: the index header and an
// end entry that names the node below.
constexpr int64_t kLeanRoot = 56;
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

// The folder's record image once it holds its index's first buffer: with
// namesOut its names in an extension record (the layout MoveNamesOut
// makes), an empty $BITMAP and an $INDEX_ALLOCATION with a run as long as
// any, its list laid out anew. Nothing is taken or written.
kwRet NTFS_FILESYSTEM::planFirstBuffer(uint64_t folder, const std::vector<uint8_t>& base,
                                       Bytes name, bool namesOut, std::vector<uint8_t>* out) {
    ListState old;
    kwRet rc = readList(folder, base, &old);
    std::vector<uint8_t> image = base;
    if (const uint32_t listAt = FindAttribute(image, ATTR_ATTRIBUTE_LIST, {}); listAt != 0)
        RemoveAttribute(image, listAt); // laid out anew
    std::vector<std::vector<uint8_t>> names;
    for (uint32_t at : namesOut ? NameOffsets(image) : std::vector<uint32_t>{}) {
        names.emplace_back(image.begin() + at,
                           image.begin() + at + LoadLe32(image, at + AR_LENGTH));
        RemoveAttribute(image, at); // last first: the offsets before it stay
    }
    uint32_t at = 0;
    if (rc == KW_OK)
        rc =
            InsertAttribute(image, ResidentAttribute(ATTR_BITMAP, name, Bytes(kEmptyBits, 8)), &at);
    if (rc == KW_OK)
        rc = InsertAttribute(image, NonResidentAttribute(ATTR_INDEX_ALLOCATION, name), &at);
    const Geometry& g = geometry_;
    const uint64_t clusters =
        std::max<uint64_t>((g.bytesPerIndexBuffer + g.bytesPerCluster - 1) / g.bytesPerCluster, 1);
    const Run run{0, clusters, g.clusterCount > clusters ? g.clusterCount - clusters : 0,
                  RunKind::Clusters};
    size_t taken = 0;
    if (rc == KW_OK)
        rc = StoreRuns(image, at, std::span<const Run>(&run, 1), 0, &taken);
    if (rc == KW_OK && taken != 1)
        rc = ERR_ATTRIBUTE_DATA_FIT;
    ListedBase laid;
    std::vector<FreshRecord> fresh;
    if (rc == KW_OK)
        rc = layApart(folder, image, old, names, {}, 0, true, &laid, &fresh, nullptr);
    if (rc == KW_OK)
        *out = std::move(laid.image);
    return rc;
}

// How the folder's record takes its index's first buffer: the room left for
// a root with nodes below it, and whether its names must move out for a
// lean root to fit.
kwRet NTFS_FILESYSTEM::planIndexGrowth(uint64_t folder, Bytes name, int64_t* room, bool* namesOut) {
    std::vector<uint8_t> base, plan;
    kwRet rc = ReadRecordForChange(folder, &base);
    if (rc != KW_OK)
        return rc;
    *namesOut = false;
    *room = 0;
    for (bool out : {false, true}) {
        if (out && NameOffsets(base).empty())
            break;
        if (planFirstBuffer(folder, base, name, out, &plan) != KW_OK)
            continue;
        // A root in an extension record keeps its room there.
        const uint32_t at = FindAttribute(plan, ATTR_INDEX_ROOT, name);
        *room = at != 0 ? ValueRoom(plan, at) - kRunReserve : kLeanRoot;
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
    ListState old;
    if (rc == KW_OK)
        rc = readBase(folder, &base, &old);
    if (const uint32_t listAt = FindAttribute(base, ATTR_ATTRIBUTE_LIST, {}); listAt != 0)
        RemoveAttribute(base, listAt); // laid out anew
    if (rc == KW_OK)
        rc = InsertAttribute(base, ResidentAttribute(ATTR_BITMAP, name, Bytes(kEmptyBits, 8)),
                             nullptr);
    ListedBase laid;
    std::vector<FreshRecord> none;
    if (rc == KW_OK && old.present)
        rc = layList(folder, std::move(base), old.others, old, false, &laid);
    else if (rc == KW_OK)
        laid.image = std::move(base);
    if (rc == KW_OK)
        rc = switchBase(folder, laid, none);
    return rc == KW_OK ? settleBase(laid) : rc;
}

// The folder's $FILE_NAME attributes move into a fresh extension record
// (see the top); their index entries stay as they are, since the names do.
kwRet NTFS_FILESYSTEM::MoveNamesOut(uint64_t folder) {
    std::vector<uint8_t> base;
    ListState old;
    kwRet rc = readBase(folder, &base, &old);
    const std::vector<uint32_t> names = rc == KW_OK ? NameOffsets(base) : std::vector<uint32_t>{};
    if (rc == KW_OK && names.empty())
        rc = ERR_RECORD_TOO_SMALL;
    ListedBase laid;
    std::vector<FreshRecord> fresh;
    if (rc == KW_OK)
        rc = layApart(folder, base, old, {}, names, names.size(), false, &laid, &fresh, nullptr);
    if (rc == KW_OK)
        rc = switchBase(folder, laid, fresh);
    if (rc == KW_OK)
        rc = settleBase(laid);
    if (rc != KW_OK) {
        DbgPrintf("NTFS_FILESYSTEM::MoveNamesOut: FRS# %lu kept its names, kwRet == %lu\n",
                  static_cast<unsigned long>(folder), static_cast<unsigned long>(rc));
    }
    return rc;
}
