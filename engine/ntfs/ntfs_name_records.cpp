// NTFS_FILESYSTEM: a file's $FILE_NAME attributes added to its records and
// taken from them, with the attribute list that names what lies outside the
// base record.
//
// A new name goes beside the file's names in its base record when it fits
// there. When it does not (a long name beside a full index root, a named
// stream, data in the record), it goes into a fresh extension record, and
// when the base record has no room left for the attribute list that names
// that record, its largest resident attributes (an index root, a security
// descriptor, names) follow the name into fresh records; the list lies in
// the base record or, when it outgrows it, in clusters of its own. Either
// way everything the base record will name (fresh records, the list's new
// clusters, their bitmaps) is written and flushed first; the base record is
// then the switch, written once; what it named before is given back after.
// A cut between any two writes leaves the file with its names as they
// were, or with the new one as well.
//
// The same layout (layApart) moves a folder's own names out of its base
// record to make room for its index (ntfs_index_room.cpp), and plans that
// room with stand-ins for the records and clusters it would take.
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
using kwbytes::StoreLe64;

namespace {

// Stand-ins for extension records not taken, counting down from here.
constexpr uint64_t kStandIn = 0xFFFFFFFF;

uint64_t ReferenceOf(const std::vector<uint8_t>& image, uint64_t number) {
    return number | (uint64_t{LoadLe16(image.data() + FRS_SEQUENCE)} << 48);
}

RecordHeader HeaderOf(const std::vector<uint8_t>& r) {
    RecordHeader h;
    h.firstAttribute = LoadLe16(r.data() + FRS_FIRST_ATTRIBUTE);
    h.bytesInUse = LoadLe32(r.data() + FRS_BYTES_IN_USE);
    return h;
}

// The attributes that may leave the base record for an extension record:
// resident ones other than the standard information, the list and data
// (whose writers keep them in the base record), largest first.
std::vector<uint32_t> MovableAttributes(const std::vector<uint8_t>& base) {
    std::vector<uint32_t> out;
    AttributeWalk walk(base, HeaderOf(base));
    Attribute a;
    uint32_t offset = HeaderOf(base).firstAttribute;
    while (walk.Next(&a) == KW_OK) {
        if (!a.nonResident && a.type != ATTR_STANDARD_INFORMATION &&
            a.type != ATTR_ATTRIBUTE_LIST && a.type != ATTR_DATA)
            out.push_back(offset);
        offset += LoadLe32(base.data() + offset + AR_LENGTH);
    }
    std::stable_sort(out.begin(), out.end(), [&](uint32_t x, uint32_t y) {
        return LoadLe32(base.data() + x + AR_LENGTH) > LoadLe32(base.data() + y + AR_LENGTH);
    });
    return out;
}

} // namespace

kwRet NTFS_FILESYSTEM::readList(uint64_t record, Bytes base, ListState* out) {
    *out = ListState{};
    const uint32_t at = FindAttribute(base, ATTR_ATTRIBUTE_LIST, {});
    if (at == 0)
        return KW_OK;
    out->present = true;
    std::vector<uint8_t> value;
    if (base[at + AR_NON_RESIDENT] == 0) {
        Bytes v = base.subspan(at + LoadLe16(base.data() + at + AR_VALUE_OFFSET),
                               LoadLe32(base.data() + at + AR_VALUE_LENGTH));
        value.assign(v.begin(), v.end());
    } else {
        NTFS_STREAM list;
        kwRet rc = LoadStream(record, ATTR_ATTRIBUTE_LIST, {}, &list);
        if (rc == KW_OK) {
            value.resize(static_cast<size_t>(list.Size()));
            rc = ReadStream(list, 0, value.data(), value.size());
        }
        if (rc != KW_OK)
            return rc;
        for (const Run& r : list.runs)
            if (r.kind == RunKind::Clusters)
                out->runs.push_back(r);
    }
    std::vector<ListEntry> entries;
    kwRet rc = DecodeAttributeList(value, &entries);
    for (const ListEntry& e : entries) {
        if (RecordNumber(e.reference) != record)
            out->others.push_back(ToListItem(e));
    }
    return rc;
}

kwRet NTFS_FILESYSTEM::readBase(uint64_t record, std::vector<uint8_t>* base, ListState* list) {
    kwRet rc = ReadRecordForChange(record, base);
    return rc == KW_OK ? readList(record, *base, list) : rc;
}

// The image with the list that names its own attributes and `others`: none
// when nothing lies elsewhere, resident while it fits, else in new clusters
// (a list in clusters is never rewritten in place; plan: a stand-in run of
// the clusters it needs, none taken). 1519 when even a list in clusters
// leaves the record no room.
kwRet NTFS_FILESYSTEM::layList(uint64_t record, std::vector<uint8_t> image,
                               const std::vector<ListItem>& others, const ListState& old, bool plan,
                               ListedBase* out) {
    *out = ListedBase{};
    out->oldListRuns = old.runs;
    std::vector<uint8_t>& r = out->image;
    r = std::move(image);
    std::vector<ListItem> items = ListItemsOf(r, ReferenceOf(r, record));
    uint32_t at = FindAttribute(r, ATTR_ATTRIBUTE_LIST, {});
    if (at != 0)
        RemoveAttribute(r, at);
    if (others.empty())
        return KW_OK;
    items.insert(items.end(), others.begin(), others.end());
    const std::vector<uint8_t> value = EncodeList(items);
    kwRet rc = InsertAttribute(r, ResidentAttribute(ATTR_ATTRIBUTE_LIST, {}, value), nullptr);
    if (rc != ERR_ATTRIBUTE_DATA_FIT)
        return rc;
    const uint64_t cluster = geometry_.bytesPerCluster;
    const uint64_t count = std::max<uint64_t>((value.size() + cluster - 1) / cluster, 1);
    std::vector<Run> pieces;
    if (plan) {
        pieces.push_back(Run{0, count, geometry_.clusterCount - count, RunKind::Clusters});
        rc = KW_OK;
    } else {
        rc = AllocateClusters(count, true, nullptr, &pieces);
    }
    if (rc == ERR_PARTITION_FULL)
        rc = AllocateClusters(count, false, nullptr, &pieces);
    if (rc != KW_OK)
        return rc;
    uint64_t vcn = 0;
    for (Run& p : pieces) {
        p.vcn = vcn;
        p.kind = RunKind::Clusters;
        vcn += p.length;
    }
    size_t taken = 0;
    rc = InsertAttribute(r, NonResidentAttribute(ATTR_ATTRIBUTE_LIST, {}), &at);
    if (rc == KW_OK)
        rc = StoreRuns(r, at, pieces, 0, &taken);
    if (rc == KW_OK && taken != pieces.size())
        rc = ERR_ATTRIBUTE_DATA_FIT;
    if (rc != KW_OK) {
        for (size_t i = 0; !plan && i < pieces.size(); ++i)
            MarkClusters(pieces[i].lcn, pieces[i].length, false);
        return rc;
    }
    kw::ntfs::SetSizes(r, at, count * cluster, value.size(), value.size());
    out->listBytes = value;
    out->listRuns = std::move(pieces);
    return KW_OK;
}

// Writes what the laid-out base record names (the fresh records and their
// bits, the list's clusters and theirs), flushes, then the base record. A
// failure before the base record gives back what the layout took.
kwRet NTFS_FILESYSTEM::switchBase(uint64_t record, ListedBase& laid,
                                  std::vector<FreshRecord>& fresh) {
    kwRet rc = fresh.empty() ? KW_OK : WriteMftBitmap();
    for (size_t i = 0; rc == KW_OK && i < fresh.size(); ++i)
        rc = WriteRecord(RecordNumber(fresh[i].reference), fresh[i].image);
    const uint64_t cluster = geometry_.bytesPerCluster;
    std::vector<uint8_t> bytes = laid.listBytes;
    for (const Run& p : laid.listRuns)
        bytes.resize(std::max<size_t>(bytes.size(), (p.vcn + p.length) * cluster), 0);
    for (size_t i = 0; rc == KW_OK && i < laid.listRuns.size(); ++i) {
        const Run& p = laid.listRuns[i];
        rc = WriteVolumeBytes(p.lcn * cluster, bytes.data() + p.vcn * cluster, p.length * cluster);
    }
    if (rc == KW_OK && !laid.listRuns.empty())
        rc = WriteVolumeBitmap();
    if (rc == KW_OK && (!fresh.empty() || !laid.listRuns.empty()))
        rc = FlushVolume();
    if (rc == KW_OK)
        rc = WriteRecord(record, laid.image);
    if (rc == KW_OK)
        return KW_OK;
    for (const FreshRecord& f : fresh)
        FreeFrs(RecordNumber(f.reference));
    for (const Run& p : laid.listRuns)
        MarkClusters(p.lcn, p.length, false);
    fresh.clear();
    laid.listRuns.clear();
    return rc;
}

// The switched base record made durable (before an index names a new name,
// even in a buffer its root does not refer to yet: a reader that lists every
// buffer would find it there); then the clusters of its old list go.
kwRet NTFS_FILESYSTEM::settleBase(ListedBase& laid) {
    kwRet rc = FlushVolume();
    if (rc != KW_OK || laid.oldListRuns.empty())
        return rc;
    for (const Run& p : laid.oldListRuns)
        MarkClusters(p.lcn, p.length, false);
    laid.oldListRuns.clear();
    return WriteVolumeBitmap();
}

kwRet NTFS_FILESYSTEM::addName(uint64_t record, const std::vector<uint8_t>& value,
                               LinkName* added) {
    std::vector<uint8_t> base;
    ListState old;
    kwRet rc = readBase(record, &base, &old);
    if (rc != KW_OK)
        return rc;
    const std::vector<uint8_t> attribute = IndexedNameAttribute(value);
    FileName f;
    rc = DecodeFileName(value, &f);
    if (rc != KW_OK)
        return rc;
    added->value = value;
    added->parent = RecordNumber(f.parent);
    added->nameSpace = f.nameSpace;
    // Beside the names in the base record.
    std::vector<uint8_t> named = base;
    uint32_t at = 0;
    ListedBase laid;
    std::vector<FreshRecord> fresh;
    rc = InsertAttribute(named, attribute, &at);
    if (rc == KW_OK) {
        added->record = record;
        added->instance = LoadLe16(named.data() + at + AR_INSTANCE);
        AddLinks(named, 1);
        rc = layList(record, std::move(named), old.others, old, false, &laid);
    }
    if (rc == ERR_ATTRIBUTE_DATA_FIT) { // in a fresh record, with what must follow it
        named = base;
        AddLinks(named, 1);
        rc = layApart(record, named, old, {attribute}, MovableAttributes(base), 0, false, &laid,
                      &fresh, added);
    }
    if (rc == KW_OK)
        rc = switchBase(record, laid, fresh);
    return rc == KW_OK ? settleBase(laid) : rc;
}

// Attributes in fresh extension records of the record: `adding` (new ones;
// *added, when given, says where the first went) and the image's own at
// `movable`, its first `least` and then one more at a time while the image
// leaves its list no room. The image is laid out without those it gives,
// with its list naming where they went; records taken for a layout that
// needed fewer go back. plan: the layout alone, on stand-ins for records
// and clusters, nothing taken.
kwRet NTFS_FILESYSTEM::layApart(uint64_t record, const std::vector<uint8_t>& image,
                                const ListState& old,
                                const std::vector<std::vector<uint8_t>>& adding,
                                const std::vector<uint32_t>& movable, size_t least, bool plan,
                                ListedBase* laid, std::vector<FreshRecord>* fresh,
                                LinkName* added) {
    const uint64_t baseReference = ReferenceOf(image, record);
    std::vector<uint64_t> numbers;
    kwRet rc = ERR_ATTRIBUTE_DATA_FIT;
    for (size_t k = least; k <= movable.size() && rc == ERR_ATTRIBUTE_DATA_FIT; ++k) {
        std::vector<std::vector<uint8_t>> apart = adding;
        std::vector<uint32_t> leaving(movable.begin(), movable.begin() + static_cast<long>(k));
        for (uint32_t at : leaving)
            apart.emplace_back(image.begin() + at,
                               image.begin() + at + LoadLe32(image.data() + at + AR_LENGTH));
        rc =
            packApart(apart, baseReference, plan, numbers, fresh, adding.empty() ? nullptr : added);
        if (rc != KW_OK)
            break;
        std::vector<uint8_t> rest = image;
        std::sort(leaving.begin(), leaving.end(), std::greater<>());
        for (uint32_t at : leaving)
            RemoveAttribute(rest, at);
        std::vector<ListItem> others = old.others;
        for (const FreshRecord& r : *fresh) {
            std::vector<ListItem> items = ListItemsOf(r.image, r.reference);
            others.insert(others.end(), items.begin(), items.end());
        }
        rc = layList(record, std::move(rest), others, old, plan, laid);
    }
    // Records taken for a layout that needed fewer, or for none, go back.
    for (size_t i = rc == KW_OK ? fresh->size() : 0; !plan && i < numbers.size(); ++i)
        FreeFrs(RecordNumber(numbers[i]));
    if (rc != KW_OK)
        fresh->clear();
    return rc;
}

// The attributes in fresh extension records of the base, each in the first
// with room, the records taken (into `numbers`, kept from one layout to the
// next; stand-ins when planning) as they are needed; *added, when given,
// gets where the first went.
kwRet NTFS_FILESYSTEM::packApart(const std::vector<std::vector<uint8_t>>& attributes,
                                 uint64_t baseReference, bool plan, std::vector<uint64_t>& numbers,
                                 std::vector<FreshRecord>* out, LinkName* added) {
    // Fresh record i: an empty extension record of the base.
    auto fresh = [&](size_t i, FreshRecord* f) {
        uint64_t n = kStandIn - i;
        kwRet rc = numbers.size() > i || plan ? KW_OK : AllocateFrs(false, &n);
        if (rc == KW_OK && numbers.size() <= i)
            numbers.push_back(n);
        if (rc == KW_OK && plan) {
            f->image.assign(geometry_.bytesPerRecord, 0);
            BuildEmptyRecord(f->image, static_cast<uint32_t>(n), FRS_IN_USE, 1);
        } else if (rc == KW_OK) {
            rc = NewRecordImage(RecordNumber(numbers[i]), FRS_IN_USE, &f->image);
        }
        if (rc != KW_OK)
            return rc;
        numbers[i] = f->reference = ReferenceOf(f->image, RecordNumber(numbers[i]));
        StoreLe64(f->image.data() + FRS_BASE_REFERENCE, baseReference);
        return KW_OK;
    };
    out->clear();
    for (size_t i = 0; i < attributes.size(); ++i) {
        uint32_t at = 0;
        kwRet rc = ERR_ATTRIBUTE_DATA_FIT;
        size_t r = 0;
        for (; r < out->size() && rc == ERR_ATTRIBUTE_DATA_FIT; ++r)
            rc = InsertAttribute((*out)[r].image, attributes[i], &at);
        if (rc == ERR_ATTRIBUTE_DATA_FIT) {
            FreshRecord f;
            rc = fresh(out->size(), &f);
            if (rc == KW_OK)
                rc = InsertAttribute(f.image, attributes[i], &at);
            out->push_back(std::move(f));
            r = out->size();
        }
        if (rc != KW_OK)
            return rc;
        std::vector<uint8_t>& image = (*out)[r - 1].image;
        // An extension record is no folder of its own, whatever it holds.
        StoreLe16(image.data() + FRS_FLAGS, FRS_IN_USE);
        if (i == 0 && added != nullptr) {
            added->record = RecordNumber((*out)[r - 1].reference);
            added->instance = LoadLe16(image.data() + at + AR_INSTANCE);
        }
    }
    return KW_OK;
}

void NTFS_FILESYSTEM::dropNamesIn(std::vector<uint8_t>& image, uint64_t number,
                                  const std::vector<LinkName>& names) {
    AttributeWalk walk(image, HeaderOf(image));
    Attribute a;
    uint32_t offset = HeaderOf(image).firstAttribute;
    std::vector<uint32_t> drop;
    while (walk.Next(&a) == KW_OK) {
        for (const LinkName& l : names) {
            if (l.record == number && a.type == ATTR_FILE_NAME && a.instance == l.instance)
                drop.push_back(offset);
        }
        offset += LoadLe32(image.data() + offset + AR_LENGTH);
    }
    std::sort(drop.begin(), drop.end(), std::greater<>());
    for (uint32_t at : drop)
        RemoveAttribute(image, at);
}

// The names leave the extension records that hold them, and a record left
// empty is marked unused (and free in memory; *freed says so).
kwRet NTFS_FILESYSTEM::dropNamesApart(uint64_t number, const std::vector<LinkName>& names,
                                      bool* freed) {
    std::vector<uint64_t> extensions;
    for (const LinkName& l : names) {
        if (l.record != number &&
            std::find(extensions.begin(), extensions.end(), l.record) == extensions.end())
            extensions.push_back(l.record);
    }
    *freed = false;
    for (uint64_t n : extensions) {
        std::vector<uint8_t> ext;
        kwRet rc = ReadRecordForChange(n, &ext);
        if (rc != KW_OK)
            return rc;
        dropNamesIn(ext, n, names);
        const bool empty = LoadLe32(ext.data() + HeaderOf(ext).firstAttribute) == ATTR_END;
        if (empty) {
            auto sequence = static_cast<uint16_t>(LoadLe16(ext.data() + FRS_SEQUENCE) + 1);
            StoreLe16(ext.data() + FRS_SEQUENCE, sequence == 0 ? 1 : sequence);
            StoreLe16(ext.data() + FRS_FLAGS, 0);
        }
        rc = WriteRecord(n, ext);
        if (rc != KW_OK)
            return rc;
        if (empty)
            FreeFrs(n);
        *freed = *freed || empty;
    }
    return KW_OK;
}

// The attributes of names already out of their indexes leave the records:
// the base record (its link count one less, its list naming what is left)
// first, flushed when extension records held some of them, then each
// extension record, freed when it holds nothing more.
kwRet NTFS_FILESYSTEM::dropListedNames(uint64_t number, const std::vector<LinkName>& names) {
    std::vector<uint8_t> base;
    ListState old;
    kwRet rc = readBase(number, &base, &old);
    if (rc != KW_OK)
        return rc;
    dropNamesIn(base, number, names);
    StoreLe16(base.data() + FRS_LINK_COUNT,
              static_cast<uint16_t>(std::max<int>(LoadLe16(base.data() + FRS_LINK_COUNT), 2) - 1));
    std::vector<ListItem> others;
    for (const ListItem& e : old.others) {
        const bool gone = std::any_of(names.begin(), names.end(), [&](const LinkName& l) {
            return e.type == ATTR_FILE_NAME && RecordNumber(e.reference) == l.record &&
                   e.instance == l.instance;
        });
        if (!gone)
            others.push_back(e);
    }
    const bool apart = std::any_of(names.begin(), names.end(),
                                   [&](const LinkName& l) { return l.record != number; });
    ListedBase laid;
    std::vector<FreshRecord> none;
    if (old.present)
        rc = layList(number, std::move(base), others, old, false, &laid);
    else
        laid.image = std::move(base);
    if (rc == KW_OK)
        rc = switchBase(number, laid, none);
    if (rc == KW_OK && apart)
        rc = FlushVolume(); // the base names them no more before they change
    bool freed = false;
    if (rc == KW_OK)
        rc = dropNamesApart(number, names, &freed);
    if (rc == KW_OK && freed)
        rc = WriteMftBitmap();
    return rc == KW_OK ? settleBase(laid) : rc;
}
