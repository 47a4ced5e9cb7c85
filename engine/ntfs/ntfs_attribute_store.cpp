// NTFS_ATTRIBUTE, storing: the records that hold an attribute laid out in
// memory (the base record, fresh extension records for a run list that no
// longer fits it, the attribute list resident or in clusters of its own)
// and written so that a cut between any two writes leaves the old
// attribute or the new one. The base record is the switch: everything it
// will name is written and flushed before it, everything it named before is
// given back after it.
#include "engine/core/dbgmgr.h"
#include "engine/ntfs/ntfs_attribute.h"
#include "engine/ntfs/ntfs_codes.h"
#include "engine/ntfs/ntfs_record_edit.h"
#include "include/kwbytes.h"

#include <algorithm>

using namespace kw::ntfs;
using kwbytes::LoadLe16;
using kwbytes::LoadLe32;
using kwbytes::LoadLe64;
using kwbytes::StoreLe64;

namespace {

const uint8_t kNoName[1] = {0};
constexpr uint64_t kPlaceholder = 0xFFFFFFFF; // a record not taken yet
constexpr int kRounds = 8;
constexpr size_t kBaseReserve = 48;

RecordHeader HeaderOf(Bytes r) {
    RecordHeader h;
    h.sequence = LoadLe16(r, FRS_SEQUENCE);
    h.firstAttribute = LoadLe16(r, FRS_FIRST_ATTRIBUTE);
    h.flags = LoadLe16(r, FRS_FLAGS);
    h.bytesInUse = LoadLe32(r, FRS_BYTES_IN_USE);
    h.baseReference = LoadLe64(r, FRS_BASE_REFERENCE);
    return h;
}

uint64_t RunEnd(const std::vector<Run>& runs) {
    return runs.empty() ? 0 : runs.back().vcn + runs.back().length;
}

bool SameName(Bytes a, const std::vector<uint8_t>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// The first record of the attribute (pastFirst: a non-resident extent past
// VCN 0 only); 0 when there is none.
uint32_t FindExtent(Bytes r, uint32_t type, Bytes name, bool pastFirst) {
    AttributeWalk walk(r, HeaderOf(r));
    Attribute a;
    uint32_t offset = LoadLe16(r, FRS_FIRST_ATTRIBUTE);
    while (walk.Next(&a) == KW_OK) {
        bool named =
            a.name.size() == name.size() && std::equal(a.name.begin(), a.name.end(), name.begin());
        if (a.type == type && named && (!pastFirst || (a.nonResident && a.lowestVcn != 0)))
            return offset;
        offset += LoadLe32(r, offset + AR_LENGTH);
    }
    return 0;
}

} // namespace

// The base record's attribute list as it is: where it lies, the entries of
// other records for other attributes (kept), and the records that hold
// extents of this attribute (given back once the base no longer names them).
struct NTFS_ATTRIBUTE::Layout {
    bool inClusters = false;
    std::vector<uint8_t> value;
    std::vector<Run> runs;
    std::vector<ListItem> others;
    std::vector<uint64_t> oldExtents;
};

// One layout: the base record, the extension records after it, and the
// list's value; listMoves when the value goes into new clusters, listKept
// when the list in clusters stays as it is.
struct NTFS_ATTRIBUTE::Laid {
    std::vector<uint8_t> base;
    std::vector<std::vector<uint8_t>> extents;
    std::vector<uint64_t> vcns;
    std::vector<uint8_t> listValue;
    bool listMoves = false;
    bool listKept = false;
    bool stable = false; // the list names the extents where they now start
};

// Where the attribute's first extent goes: found, or made in the form the
// copy has now (a residency change replaces the record).
uint32_t NTFS_ATTRIBUTE::placeAttribute(std::vector<uint8_t>& base) {
    uint32_t at = FindAttribute(base, type_, name_, 0);
    if (at != 0 && (base[at + AR_NON_RESIDENT] != 0) != s_.nonResident) {
        RemoveAttribute(base, at);
        at = 0;
    }
    if (at != 0)
        return at;
    std::vector<uint8_t> fresh = s_.nonResident
                                     ? NonResidentAttribute(type_, name_, s_.flags)
                                     : ResidentAttribute(type_, name_, Bytes(kNoName, 0));
    if (InsertAttribute(base, fresh, &at) != KW_OK)
        return 0;
    return at;
}

// The unnamed $DATA's sizes are repeated in the record's own names.
void NTFS_ATTRIBUTE::fileNameSizes(std::vector<uint8_t>& base) {
    if (type_ != ATTR_DATA || !name_.empty())
        return;
    uint64_t data = s_.Size();
    uint64_t allocated = s_.nonResident ? s_.allocatedSize : (data + 7) / 8 * 8;
    AttributeWalk walk(base, HeaderOf(base));
    Attribute a;
    while (walk.Next(&a) == KW_OK) {
        if (a.type != ATTR_FILE_NAME || a.nonResident || a.value.size() < 66)
            continue;
        auto* v = const_cast<uint8_t*>(a.value.data());
        StoreLe64(v + 40, allocated);
        StoreLe64(v + 48, data);
    }
}

kwRet NTFS_ATTRIBUTE::Prepare() {
    if (plan_.ready)
        return KW_OK;
    std::vector<uint8_t> base;
    kwRet rc = fs_->ReadRecordForChange(record_, &base);
    if (rc == KW_OK && HeaderOf(base).baseReference != 0)
        rc = ERR_EXTENSION_RECORD;
    if (rc != KW_OK)
        return rc;
    if (stamped_)
        StoreStandardTimes(base, stamp_); // a damaged record without one keeps none
    uint32_t at = placeAttribute(base);
    if (at == 0)
        return ERR_ATTRIBUTE_DATA_FIT;
    if (!s_.nonResident) {
        rc = SetResidentValue(base, at, s_.value);
        fileNameSizes(base);
    } else {
        fileNameSizes(base);
        rc = prepareRuns(base);
    }
    if (rc != KW_OK) {
        GiveBack();
        return rc;
    }
    plan_.base = std::move(base);
    plan_.ready = true;
    return KW_OK;
}

void NTFS_ATTRIBUTE::GiveBack() {
    for (const Run& r : taken_)
        fs_->MarkClusters(r.lcn, r.length, false);
    taken_.clear();
    dropPlan();
}

// The records and list clusters a plan took go back; the plan is gone.
void NTFS_ATTRIBUTE::dropPlan() {
    for (const Run& r : plan_.listRuns)
        fs_->MarkClusters(r.lcn, r.length, false);
    for (uint64_t n : plan_.records)
        fs_->FreeFrs(RecordNumber(n));
    plan_ = Plan{};
}

kwRet NTFS_ATTRIBUTE::readList(Bytes base, Layout* layout) {
    uint32_t listAt = FindAttribute(base, ATTR_ATTRIBUTE_LIST, {}, 0);
    if (listAt == 0)
        return KW_OK;
    if (base[listAt + AR_NON_RESIDENT] != 0) {
        NTFS_STREAM list;
        kwRet rc = fs_->LoadStream(record_, ATTR_ATTRIBUTE_LIST, {}, &list);
        if (rc == KW_OK) {
            layout->value.resize(static_cast<size_t>(list.Size()));
            rc = fs_->ReadStream(list, 0, layout->value.data(), layout->value.size());
        }
        if (rc != KW_OK)
            return rc;
        layout->inClusters = true;
        for (const Run& r : list.runs)
            if (r.kind == RunKind::Clusters)
                layout->runs.push_back(r);
    } else {
        uint32_t valueAt = listAt + LoadLe16(base, listAt + AR_VALUE_OFFSET);
        Bytes value = base.subspan(valueAt, LoadLe32(base, listAt + AR_VALUE_LENGTH));
        layout->value.assign(value.begin(), value.end());
    }
    std::vector<ListEntry> entries;
    kwRet rc = DecodeAttributeList(layout->value, &entries);
    if (rc != KW_OK)
        return rc;
    for (const ListEntry& e : entries) {
        uint64_t n = RecordNumber(e.reference);
        if (n == record_)
            continue; // the base record's entries are made anew
        if (e.type == type_ && SameName(e.name, name_)) {
            if (std::find(layout->oldExtents.begin(), layout->oldExtents.end(), n) ==
                layout->oldExtents.end())
                layout->oldExtents.push_back(n);
            continue;
        }
        layout->others.push_back(ToListItem(e));
    }
    return KW_OK;
}

namespace {

// The base record's list in clusters: a resident one replaced, the runs
// (which must all fit: 1520) and sizes stored.
kwRet ListIntoClusters(std::vector<uint8_t>& base, size_t size, const std::vector<Run>& runs,
                       uint64_t cluster) {
    uint32_t at = FindAttribute(base, ATTR_ATTRIBUTE_LIST, {}, 0);
    if (at != 0 && base[at + AR_NON_RESIDENT] == 0) {
        RemoveAttribute(base, at);
        at = 0;
    }
    kwRet rc = KW_OK;
    if (at == 0)
        rc = InsertAttribute(base, NonResidentAttribute(ATTR_ATTRIBUTE_LIST, {}), &at);
    size_t taken = 0;
    if (rc == KW_OK)
        rc = StoreRuns(base, at, runs, 0, &taken);
    if (rc == ERR_ATTRIBUTE_DATA_FIT || (rc == KW_OK && taken != runs.size()))
        rc = ERR_EXTENSION_MISMATCH; // the list's own runs stay in the base record
    if (rc == KW_OK)
        kw::ntfs::SetSizes(base, at, RunEnd(runs) * cluster, size, size);
    return rc;
}

} // namespace

// Lays the run list out with the given extension records (numbers with
// their sequence; stand-ins while they are not taken): as many runs as fit
// in the base record's first extent, the rest in extension records.
kwRet NTFS_ATTRIBUTE::layOut(const std::vector<uint8_t>& base, Layout& layout,
                             const std::vector<uint64_t>& numbers, const std::vector<Run>* listRuns,
                             Laid* out) {
    const std::vector<uint64_t> vcns = out->vcns;
    out->base = base;
    out->extents.clear();
    out->listValue.clear();
    out->listMoves = out->listKept = false;
    uint32_t at = FindAttribute(out->base, type_, name_, 0);
    size_t none = 0;
    // The old pairs make room for the list first.
    if (at == 0 || StoreRuns(out->base, at, {}, 0, &none) != KW_OK)
        return ERR_ATTRIBUTE_POSITION;
    // The list's entries, this attribute's extents named by `numbers`.
    const uint64_t reference = record_ | (uint64_t{LoadLe16(out->base, FRS_SEQUENCE)} << 48);
    std::vector<ListItem> entries = ListItemsOf(out->base, reference);
    entries.insert(entries.end(), layout.others.begin(), layout.others.end());
    for (size_t i = 0; i < vcns.size(); ++i) {
        ListItem e;
        e.type = type_;
        e.name = name_;
        e.lowestVcn = vcns[i];
        e.reference = i < numbers.size() ? numbers[i] : kPlaceholder;
        entries.push_back(e);
    }
    bool needed = std::any_of(entries.begin(), entries.end(), [&](const ListItem& e) {
        return RecordNumber(e.reference) != record_;
    });
    if (needed)
        out->listValue = EncodeList(entries);
    kwRet rc = placeList(out, layout, listRuns);
    at = FindAttribute(out->base, type_, name_, 0);
    if (rc != KW_OK || at == 0)
        return rc != KW_OK ? rc : ERR_ATTRIBUTE_DATA_FIT;
    kw::ntfs::SetSizes(out->base, at, s_.allocatedSize, s_.dataSize, s_.initializedSize);
    // A run list that spills over leaves the base record room for its list's
    // runs to spread when the list moves again (a name deleted rewrites it).
    size_t taken = 0;
    rc = StoreRuns(out->base, at, s_.runs, 0, &taken, kBaseReserve);
    if (rc == KW_OK)
        rc = spill(out, numbers, taken);
    out->stable = out->vcns == vcns;
    return rc;
}

// The list of out->base takes out->listValue: gone when it is empty,
// resident while it fits there, else in clusters (listRuns, or a stand-in
// run of the size it needs while they are not taken yet). A list in
// clusters whose value stays the same stays where it is.
kwRet NTFS_ATTRIBUTE::placeList(Laid* out, Layout& layout, const std::vector<Run>* listRuns) {
    uint32_t listAt = FindAttribute(out->base, ATTR_ATTRIBUTE_LIST, {}, 0);
    if (out->listValue.empty()) {
        if (listAt != 0)
            RemoveAttribute(out->base, listAt);
        return KW_OK;
    }
    if (layout.inClusters && listAt != 0 && out->listValue == layout.value) {
        out->listKept = true;
        return KW_OK;
    }
    if (!layout.inClusters) {
        kwRet rc = listAt == 0
                       ? InsertAttribute(out->base,
                                         ResidentAttribute(ATTR_ATTRIBUTE_LIST, {}, out->listValue),
                                         nullptr)
                       : SetResidentValue(out->base, listAt, out->listValue);
        if (rc != ERR_ATTRIBUTE_DATA_FIT)
            return rc;
        layout.inClusters = true; // from now on the list lies in clusters
    }
    out->listMoves = true;
    const uint64_t cluster = fs_->GetGeometry().bytesPerCluster;
    uint64_t need = std::max<uint64_t>((out->listValue.size() + cluster - 1) / cluster, 1);
    std::vector<Run> standIn{
        Run{0, need, fs_->GetGeometry().clusterCount - need, RunKind::Clusters}};
    return ListIntoClusters(out->base, out->listValue.size(),
                            listRuns != nullptr ? *listRuns : standIn, cluster);
}

// The runs from `from` on in extension records (numbers, or stand-ins past
// them), each holding as many as fit.
kwRet NTFS_ATTRIBUTE::spill(Laid* out, const std::vector<uint64_t>& numbers, size_t from) {
    const uint32_t size = fs_->GetGeometry().bytesPerRecord;
    const uint64_t baseReference = record_ | (uint64_t{LoadLe16(out->base, FRS_SEQUENCE)} << 48);
    out->vcns.clear();
    kwRet rc = KW_OK;
    for (size_t pos = from; rc == KW_OK && pos < s_.runs.size();) {
        size_t i = out->extents.size();
        uint64_t number = i < numbers.size() ? numbers[i] : kPlaceholder;
        std::vector<uint8_t> ext(size, 0);
        BuildEmptyRecord(ext, static_cast<uint32_t>(RecordNumber(number)), FRS_IN_USE,
                         i < numbers.size() ? static_cast<uint16_t>(number >> 48) : 1);
        StoreLe64(ext, FRS_BASE_REFERENCE, baseReference);
        uint32_t off = 0;
        rc = InsertAttribute(ext, NonResidentAttribute(type_, name_, s_.flags), &off);
        size_t n = 0;
        if (rc == KW_OK)
            rc = StoreRuns(ext, off, std::span<const Run>(s_.runs).subspan(pos), s_.runs[pos].vcn,
                           &n);
        if (rc == KW_OK && n == 0)
            rc = ERR_ATTRIBUTE_DATA_FIT;
        out->vcns.push_back(s_.runs[pos].vcn);
        out->extents.push_back(std::move(ext));
        pos += n;
    }
    return rc;
}

// Records for the extents: taken (with the sequence numbers they will
// carry) or given back until there are `count`.
kwRet NTFS_ATTRIBUTE::takeRecords(size_t count, std::vector<uint64_t>* numbers) {
    while (numbers->size() > count) {
        fs_->FreeFrs(RecordNumber(numbers->back()));
        numbers->pop_back();
    }
    while (numbers->size() < count) {
        uint64_t n = 0;
        kwRet rc = fs_->AllocateFrs(record_ == 0, &n);
        if (rc != KW_OK)
            return rc;
        std::vector<uint8_t> image;
        rc = fs_->NewRecordImage(n, FRS_IN_USE, &image);
        if (rc != KW_OK) {
            fs_->FreeFrs(n);
            return rc;
        }
        numbers->push_back(n | (uint64_t{LoadLe16(image, FRS_SEQUENCE)} << 48));
    }
    return KW_OK;
}

// The list's new clusters grown to `count` (in one piece when there is one).
kwRet NTFS_ATTRIBUTE::takeListClusters(uint64_t count) {
    std::vector<Run>& runs = plan_.listRuns;
    if (count <= RunEnd(runs))
        return KW_OK;
    std::vector<Run> pieces;
    uint64_t more = count - RunEnd(runs);
    const Run* after = runs.empty() ? nullptr : &runs.back();
    kwRet rc = fs_->AllocateClusters(more, true, after, &pieces);
    if (rc == ERR_PARTITION_FULL)
        rc = fs_->AllocateClusters(more, false, after, &pieces);
    for (const Run& p : pieces) {
        Run r = p;
        r.vcn = RunEnd(runs);
        r.kind = RunKind::Clusters;
        if (!runs.empty() && runs.back().lcn + runs.back().length == r.lcn)
            runs.back().length += r.length;
        else
            runs.push_back(r);
    }
    return rc;
}

// Lays the run list out: first with stand-ins until the number of extension
// records settles, then with records and list clusters taken, again until
// the layout needs no more and no fewer than it has.
kwRet NTFS_ATTRIBUTE::prepareRuns(std::vector<uint8_t>& base) {
    // Extents of this attribute past the first that the base record holds go.
    for (uint32_t at; (at = FindExtent(base, type_, name_, true)) != 0;)
        RemoveAttribute(base, at);
    Layout layout;
    kwRet rc = readList(base, &layout);
    Laid laid;
    std::vector<uint64_t> standIns;
    for (int round = 0; rc == KW_OK && round < kRounds; ++round) {
        rc = layOut(base, layout, standIns, nullptr, &laid);
        if (rc != KW_OK || (laid.stable && laid.extents.size() == standIns.size()))
            break;
        standIns.assign(laid.extents.size(), kPlaceholder);
    }
    bool settled = false;
    const uint64_t cluster = fs_->GetGeometry().bytesPerCluster;
    for (int round = 0; rc == KW_OK && !settled && round < kRounds; ++round) {
        rc = takeRecords(laid.extents.size(), &plan_.records);
        uint64_t listNeed =
            laid.listMoves ? std::max<uint64_t>((laid.listValue.size() + cluster - 1) / cluster, 1)
                           : 0;
        if (rc == KW_OK)
            rc = takeListClusters(listNeed);
        if (rc == KW_OK && !laid.listMoves && !plan_.listRuns.empty()) {
            for (const Run& r : plan_.listRuns)
                fs_->MarkClusters(r.lcn, r.length, false);
            plan_.listRuns.clear();
        }
        if (rc != KW_OK)
            break;
        rc = layOut(base, layout, plan_.records, laid.listMoves ? &plan_.listRuns : nullptr, &laid);
        uint64_t listHas = laid.listMoves ? RunEnd(plan_.listRuns) : 0;
        uint64_t listWants =
            laid.listMoves ? std::max<uint64_t>((laid.listValue.size() + cluster - 1) / cluster, 1)
                           : 0;
        settled = laid.stable && laid.extents.size() == plan_.records.size() &&
                  listHas >= listWants && (laid.listMoves || plan_.listRuns.empty());
    }
    if (rc == KW_OK && !settled)
        rc = ERR_ATTRIBUTE_DATA_FIT;
    if (rc != KW_OK)
        return rc;
    base = std::move(laid.base);
    plan_.extents = std::move(laid.extents);
    plan_.oldExtents = layout.oldExtents;
    if (laid.listMoves)
        plan_.listValue = std::move(laid.listValue);
    if (!laid.listKept)
        plan_.oldListRuns = layout.runs;
    return KW_OK;
}

kwRet NTFS_ATTRIBUTE::Commit() {
    kwRet rc = Prepare();
    if (rc == KW_OK)
        rc = writePending();
    const uint64_t cluster = fs_->GetGeometry().bytesPerCluster;
    // What the base record will name: the list's new clusters and the
    // fresh extension records, with the bitmaps that take them.
    if (rc == KW_OK && !plan_.listRuns.empty()) {
        NTFS_STREAM list;
        list.nonResident = true;
        list.runs = plan_.listRuns;
        list.dataSize = list.initializedSize = list.allocatedSize = RunEnd(list.runs) * cluster;
        std::vector<uint8_t> bytes = plan_.listValue;
        bytes.resize(static_cast<size_t>(list.dataSize), 0);
        rc = fs_->WriteStream(list, 0, bytes.data(), bytes.size());
        if (rc == KW_OK)
            rc = fs_->WriteVolumeBitmap();
    }
    if (rc == KW_OK && !plan_.records.empty())
        rc = fs_->WriteMftBitmap();
    // A resident value names nothing outside the base record: it is written
    // without a flush (a new file's record, say, is flushed by the change
    // that names it).
    if (rc == KW_OK && namesOtherWrites())
        rc = fs_->FlushVolume();
    for (size_t i = 0; rc == KW_OK && i < plan_.extents.size(); ++i)
        rc = fs_->WriteRecord(RecordNumber(plan_.records[i]), plan_.extents[i]);
    if (rc == KW_OK && !plan_.extents.empty())
        rc = fs_->FlushVolume();
    // The switch.
    if (rc == KW_OK)
        rc = fs_->WriteRecord(record_, plan_.base);
    if (rc != KW_OK)
        return rc; // the caller gives back what was taken
    std::vector<uint64_t> oldExtents = std::move(plan_.oldExtents);
    std::vector<Run> oldList = std::move(plan_.oldListRuns);
    taken_.clear();
    plan_ = Plan{};
    if (!oldExtents.empty())
        rc = dropExtents(oldExtents);
    freed_.insert(freed_.end(), oldList.begin(), oldList.end());
    for (const Run& r : freed_)
        fs_->MarkClusters(r.lcn, r.length, false);
    freed_.clear();
    if (rc == KW_OK && !oldList.empty()) {
        rc = fs_->FlushVolume();
        if (rc == KW_OK)
            rc = fs_->WriteVolumeBitmap();
    }
    return rc;
}

// Whether the base record will name what was written before it: clusters
// (taken, filled or moved by the caller or by a value made non-resident),
// fresh extension records or a moved list.
bool NTFS_ATTRIBUTE::namesOtherWrites() const {
    return s_.nonResident || !plan_.records.empty() || !plan_.listRuns.empty();
}

// The records that held this attribute's extents, once the base record no
// longer names them: the extents removed, an emptied record freed.
kwRet NTFS_ATTRIBUTE::dropExtents(const std::vector<uint64_t>& records) {
    kwRet rc = fs_->FlushVolume();
    for (uint64_t n : records) {
        std::vector<uint8_t> ext;
        if (rc == KW_OK)
            rc = fs_->ReadRecordForChange(n, &ext);
        if (rc != KW_OK)
            break;
        for (uint32_t at; (at = FindExtent(ext, type_, name_, false)) != 0;)
            RemoveAttribute(ext, at);
        bool empty = LoadLe32(ext, LoadLe16(ext, FRS_FIRST_ATTRIBUTE)) == ATTR_END;
        if (empty) {
            uint16_t sequence = static_cast<uint16_t>(LoadLe16(ext, FRS_SEQUENCE) + 1);
            kwbytes::StoreLe16(ext, FRS_SEQUENCE, sequence == 0 ? 1 : sequence);
            kwbytes::StoreLe16(ext, FRS_FLAGS, 0);
        }
        rc = fs_->WriteRecord(n, ext);
        if (rc == KW_OK && empty)
            rc = fs_->FreeFrs(n);
    }
    if (rc == KW_OK)
        rc = fs_->FlushVolume();
    if (rc == KW_OK)
        rc = fs_->WriteMftBitmap();
    return rc;
}
