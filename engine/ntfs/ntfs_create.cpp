// NTFS_FILESYSTEM: creating and deleting files and folders, and the index
// store through which the B-tree of ntfs_index.h reaches a folder's
// $INDEX_ROOT, $INDEX_ALLOCATION and $BITMAP.
//
// The order of the writes keeps every cut between two of them sound: a new
// record is marked in the $MFT bitmap and written before its folder's index
// names it; a deleted one leaves its folder's index first, then its record
// goes, then its bits. Clusters and index buffers are taken before anything
// refers to them and given back after nothing does. The disk is flushed
// between the steps that depend on each other and at the end.
#include "engine/core/codepage.h"
#include "engine/core/dbgmgr.h"
#include "engine/fs/volume_path.h"
#include "engine/ntfs/ntfs_attribute.h"
#include "engine/ntfs/ntfs_codes.h"
#include "engine/ntfs/ntfs_filesystem.h"
#include "engine/ntfs/ntfs_index.h"
#include "engine/ntfs/ntfs_names.h"
#include "engine/ntfs/ntfs_record_edit.h"
#include "engine/ntfs/ntfs_templates.h"
#include "include/kwbytes.h"

#include <algorithm>
#include <cstring>
#include <string>

using namespace kw::ntfs;
using kwbytes::LoadLe16;
using kwbytes::LoadLe32;
using kwbytes::StoreLe16;
using kwbytes::StoreLe32;
using kwbytes::StoreLe64;

namespace {

constexpr uint64_t kRootRecord = 5;
const uint8_t kI30[8] = {'$', 0, 'I', 0, '3', 0, '0', 0};
// Room kept beside a root with nodes below it for the run list of its
// $INDEX_ALLOCATION to grow by a run or two.
constexpr uint32_t kRunReserve = 24;

Bytes I30() {
    return Bytes(kI30, sizeof kI30);
}

// The record that holds the first extent of a folder's $I30 attribute of
// this type: the folder's own, or the one its attribute list names.
kwRet HoldingRecord(NTFS_FILESYSTEM* fs, uint64_t folder, uint32_t type, Bytes name,
                    uint64_t* out) {
    std::vector<uint8_t> base;
    kwRet rc = fs->ReadRecordForChange(folder, &base);
    *out = folder;
    if (rc != KW_OK || FindAttribute(base, type, name) != 0)
        return rc;
    NTFS_STREAM list;
    rc = fs->LoadStream(folder, ATTR_ATTRIBUTE_LIST, {}, &list);
    std::vector<uint8_t> value(rc == KW_OK ? list.Size() : 0);
    std::vector<ListEntry> entries;
    if (rc == KW_OK)
        rc = fs->ReadStream(list, 0, value.data(), value.size());
    if (rc == KW_OK)
        rc = DecodeAttributeList(value, &entries);
    for (const ListEntry& e : entries) {
        if (rc == KW_OK && e.type == type && e.lowestVcn == 0 &&
            std::equal(e.name.begin(), e.name.end(), name.begin(), name.end())) {
            *out = RecordNumber(e.reference);
            return KW_OK;
        }
    }
    return rc == KW_OK ? ERR_ATTRIBUTE_MISSING : rc;
}

// The index of one folder as the B-tree sees it: the root value in the
// folder's record, buffers in its $INDEX_ALLOCATION, their bits in $BITMAP.
class VOLUME_INDEX_STORE : public INDEX_STORE {
public:
    // name: the index's ($I30 for a folder's names).
    VOLUME_INDEX_STORE(NTFS_FILESYSTEM* fs, uint64_t folder, Bytes name = I30())
        : fs_(fs), folder_(folder), name_(name) {}

    kwRet Open() {
        std::vector<uint8_t> root;
        kwRet rc = HoldingRecord(fs_, folder_, ATTR_INDEX_ROOT, name_, &rootRecord_);
        if (rc == KW_OK)
            rc = HoldingRecord(fs_, folder_, ATTR_BITMAP, name_, &bitmapRecord_);
        if (rc == ERR_ATTRIBUTE_MISSING)
            rc = KW_OK; // no $BITMAP yet: the first buffer makes it
        if (rc == KW_OK)
            rc = ReadRoot(&root);
        if (rc != KW_OK)
            return rc;
        const Geometry& g = fs_->GetGeometry();
        size_ = root.size() >= 12 ? LoadLe32(root.data() + 8) : 0;
        if (size_ < 512 || size_ > 65536 || (size_ & (size_ - 1)) != 0)
            return ERR_INDEX_BUFFER_SIZE;
        unit_ = size_ < g.bytesPerCluster ? 512 : g.bytesPerCluster;
        return KW_OK;
    }
    uint32_t BufferSize() const override { return size_; }
    kwRet ReadRoot(std::vector<uint8_t>* value) override {
        NTFS_STREAM s;
        kwRet rc = fs_->LoadStream(folder_, ATTR_INDEX_ROOT, name_, &s);
        if (rc == KW_OK && s.nonResident)
            rc = ERR_MUST_BE_RESIDENT;
        if (rc == KW_OK)
            *value = std::move(s.value);
        return rc;
    }
    // What the record can hold, keeping room for a run or two more in the
    // run list of $INDEX_ALLOCATION; without one yet, room beside the root
    // (as it lies now, since the root is written last) for what the first
    // buffer adds (NTFS_FILESYSTEM::FirstBufferRootRoom), which a root
    // with nodes below needs at once and one without them when it grows.
    uint32_t RootRoom(bool leaf) override {
        std::vector<uint8_t> r;
        if (fs_->ReadRecordForChange(rootRecord_, &r) != KW_OK)
            return 0;
        uint32_t at = FindAttribute(r, ATTR_INDEX_ROOT, name_);
        if (at == 0)
            return 0;
        bool allocation =
            rootRecord_ != folder_ || FindAttribute(r, ATTR_INDEX_ALLOCATION, name_) != 0;
        int64_t room = static_cast<int64_t>(r.size()) - LoadLe32(r.data() + FRS_BYTES_IN_USE) +
                       LoadLe32(r.data() + at + AR_LENGTH) -
                       LoadLe16(r.data() + at + AR_VALUE_OFFSET);
        if (allocation) {
            room -= kRunReserve;
        } else {
            const int64_t grown = fs_->FirstBufferRootRoom(folder_, name_);
            room = leaf ? std::min(room, grown) : grown;
        }
        return room > 0 ? static_cast<uint32_t>(room) & ~7u : 0;
    }
    kwRet WriteRoot(const std::vector<uint8_t>& value, const std::vector<uint64_t>& taken,
                    const std::vector<uint64_t>& given) override;
    kwRet ReadBuffer(uint64_t vcn, std::vector<uint8_t>* bytes) override {
        NTFS_STREAM s;
        kwRet rc = fs_->LoadStream(folder_, ATTR_INDEX_ALLOCATION, name_, &s);
        if (rc == ERR_ATTRIBUTE_MISSING)
            return ERR_NO_INDEX_ALLOCATION;
        bytes->resize(size_);
        return rc == KW_OK ? fs_->ReadStream(s, vcn * unit_, bytes->data(), size_) : rc;
    }
    kwRet WriteBuffer(uint64_t vcn, const std::vector<uint8_t>& bytes) override {
        NTFS_STREAM s;
        kwRet rc = fs_->LoadStream(folder_, ATTR_INDEX_ALLOCATION, name_, &s);
        fs_->ForgetIndexBuffers(folder_);
        return rc == KW_OK ? fs_->WriteStream(s, vcn * unit_, bytes.data(), bytes.size()) : rc;
    }
    kwRet AllocateBuffer(uint64_t* vcn) override;
    kwRet Flush() override { return fs_->FlushVolume(); }
    // Whether the index bitmap marks the buffer at the VCN in use.
    bool Marked(uint64_t vcn) {
        std::vector<uint8_t> map;
        bool present = false;
        const uint64_t n = vcn * unit_ / size_;
        return readBits(&map, &present) != KW_OK ||
               (n / 8 < map.size() && (map[n / 8] >> (n % 8)) & 1);
    }

private:
    kwRet growAllocation(uint64_t need);
    kwRet readBits(std::vector<uint8_t>* map, bool* present);
    kwRet makeAllocation();

    kwRet writeBits(const std::vector<uint64_t>& taken, const std::vector<uint64_t>& given,
                    bool keepGiven);

    NTFS_FILESYSTEM* fs_;
    uint64_t folder_;
    Bytes name_;
    // The records holding $INDEX_ROOT and $BITMAP: the folder's own, or
    // extension records its attribute list names.
    uint64_t rootRecord_ = 0, bitmapRecord_ = 0;
    uint32_t size_ = 0;
    uint64_t unit_ = 512;
    std::vector<uint64_t> pending_; // handed out, not yet marked
};

// The index's bitmap; empty when there is none yet.
kwRet VOLUME_INDEX_STORE::readBits(std::vector<uint8_t>* map, bool* present) {
    NTFS_STREAM s;
    kwRet rc = fs_->LoadStream(folder_, ATTR_BITMAP, name_, &s);
    *present = rc == KW_OK;
    map->clear();
    if (rc == ERR_ATTRIBUTE_MISSING)
        return KW_OK;
    if (rc == KW_OK && s.nonResident)
        rc = ERR_MUST_BE_RESIDENT; // such an index is left alone
    if (rc == KW_OK)
        *map = std::move(s.value);
    return rc;
}

// The first buffer: the folder's record made ready (its names moved out
// where they leave no room, an empty $BITMAP), then $INDEX_ALLOCATION, so
// that no state on disk has an allocation without its bitmap.
kwRet VOLUME_INDEX_STORE::makeAllocation() {
    return fs_->PrepareFirstIndexBuffer(folder_, name_);
}

// The first buffer neither marked nor handed out; the allocation grows to
// hold it where it lies past the end (growAllocation). A folder's record
// without room for the grown run list has its names moved out first.
kwRet VOLUME_INDEX_STORE::AllocateBuffer(uint64_t* vcn) {
    std::vector<uint8_t> map;
    bool present = false;
    kwRet rc = readBits(&map, &present);
    if (rc == KW_OK && !present)
        rc = makeAllocation();
    if (rc != KW_OK)
        return rc;
    uint64_t n = 0;
    auto busy = [&](uint64_t b) {
        bool marked = b / 8 < map.size() && (map[b / 8] & (1u << (b % 8)));
        const uint64_t vcn = b * size_ / unit_;
        return marked || fs_->BufferUnsettled(folder_, vcn) ||
               std::find(pending_.begin(), pending_.end(), vcn) != pending_.end();
    };
    while (busy(n))
        ++n;
    const uint64_t need = (n + 1) * size_;
    rc = growAllocation(need);
    if ((rc == ERR_ATTRIBUTE_DATA_FIT || rc == ERR_EXTENSION_MISMATCH) &&
        fs_->MoveNamesOut(folder_) == KW_OK)
        rc = growAllocation(need);
    if (rc != KW_OK)
        return rc;
    *vcn = n * size_ / unit_;
    pending_.push_back(*vcn);
    return KW_OK;
}

// $INDEX_ALLOCATION grows by whole clusters (in one piece when it can) to
// hold `need` bytes: laid out in the records first (a refusal writes
// nothing and gives the clusters back), marked in $Bitmap on disk before
// the record refers to them.
kwRet VOLUME_INDEX_STORE::growAllocation(uint64_t need) {
    NTFS_ATTRIBUTE allocation(fs_);
    kwRet rc = allocation.Open(folder_, ATTR_INDEX_ALLOCATION, name_, true, true);
    if (rc != KW_OK)
        return rc;
    const uint64_t cluster = fs_->GetGeometry().bytesPerCluster;
    const uint64_t have = allocation.ClusterCount() * cluster;
    const uint64_t more = have < need ? (need - have + cluster - 1) / cluster : 0;
    if (more == 0 && allocation.Stream().dataSize >= need)
        return KW_OK;
    if (more > 0) {
        rc = allocation.AllocateClusters(more, true);
        if (rc == ERR_PARTITION_FULL) // no stretch long enough: in pieces then
            rc = allocation.AllocateClusters(more);
    }
    if (rc == KW_OK && allocation.Stream().dataSize < need)
        rc = allocation.SetSizes(need, ~uint64_t{0}, need);
    if (rc == KW_OK)
        rc = allocation.Prepare();
    if (rc == KW_OK && more > 0)
        rc = fs_->WriteVolumeBitmap();
    if (rc == KW_OK && more > 0)
        rc = fs_->FlushVolume();
    if (rc == KW_OK)
        rc = allocation.Commit();
    if (rc != KW_OK) {
        allocation.GiveBack();
        fs_->WriteVolumeBitmap();
    }
    return rc;
}

// The bits of the buffers taken set and (unless kept) those given cleared,
// in the image of a record that holds the index's $BITMAP.
static kwRet MarkBuffers(std::vector<uint8_t>& r, Bytes name, uint64_t unit, uint32_t size,
                         const std::vector<uint64_t>& taken, const std::vector<uint64_t>& given) {
    uint32_t at = FindAttribute(r, ATTR_BITMAP, name);
    if (at == 0 || r[at + AR_NON_RESIDENT] != 0)
        return ERR_ATTRIBUTE_MISSING;
    const uint8_t* v = r.data() + at + LoadLe16(r.data() + at + AR_VALUE_OFFSET);
    std::vector<uint8_t> map(v, v + LoadLe32(r.data() + at + AR_VALUE_LENGTH));
    for (uint64_t vcn : taken) {
        uint64_t n = vcn * unit / size;
        if (n / 8 >= map.size())
            map.resize((n / 64 + 1) * 8, 0);
        map[n / 8] |= static_cast<uint8_t>(1u << (n % 8));
    }
    for (uint64_t vcn : given) {
        uint64_t n = vcn * unit / size;
        if (n / 8 < map.size())
            map[n / 8] &= static_cast<uint8_t>(~(1u << (n % 8)));
    }
    return SetResidentValue(r, at, map);
}

// A $BITMAP kept in another record than the root: the buffers taken are
// marked before the root names them (flushed), those given cleared after.
kwRet VOLUME_INDEX_STORE::writeBits(const std::vector<uint64_t>& taken,
                                    const std::vector<uint64_t>& given, bool keepGiven) {
    std::vector<uint8_t> r;
    kwRet rc = fs_->ReadRecordForChange(bitmapRecord_, &r);
    if (rc == KW_OK)
        rc =
            MarkBuffers(r, name_, unit_, size_, taken, keepGiven ? std::vector<uint64_t>{} : given);
    if (rc == KW_OK)
        rc = fs_->WriteRecord(bitmapRecord_, r);
    return rc == KW_OK ? fs_->FlushVolume() : rc;
}

kwRet VOLUME_INDEX_STORE::WriteRoot(const std::vector<uint8_t>& value,
                                    const std::vector<uint64_t>& taken,
                                    const std::vector<uint64_t>& given) {
    std::vector<uint8_t> r;
    const bool bitsApart = bitmapRecord_ != rootRecord_ && (!taken.empty() || !given.empty());
    kwRet rc = bitsApart && !taken.empty() ? writeBits(taken, given, true) : KW_OK;
    if (rc == KW_OK)
        rc = fs_->ReadRecordForChange(rootRecord_, &r);
    if (rc != KW_OK)
        return rc;
    uint32_t at = FindAttribute(r, ATTR_INDEX_ROOT, name_);
    rc = at != 0 ? SetResidentValue(r, at, value) : ERR_ATTRIBUTE_MISSING;
    if (rc == KW_OK && !bitsApart && (!taken.empty() || !given.empty()))
        rc = MarkBuffers(r, name_, unit_, size_, taken, given);
    if (rc == KW_OK)
        rc = fs_->WriteRecord(rootRecord_, r);
    if (rc == KW_OK && bitsApart && !given.empty() && (rc = fs_->FlushVolume()) == KW_OK)
        rc = writeBits({}, given, false);
    if (rc == KW_OK)
        fs_->NoteBuffersGiven(folder_, name_, given);
    pending_.clear();
    fs_->ForgetIndexBuffers(folder_);
    return rc;
}

// An index buffer given back, emptied: its header (the same VCN, a leaf)
// and an end entry, the rest zero.
void EmptyBuffer(std::vector<uint8_t>& bytes) {
    const uint32_t first = LoadLe32(bytes.data() + 24);
    const size_t at = 24 + size_t{first};
    if (at + 16 > bytes.size())
        return;
    std::fill(bytes.begin() + static_cast<long>(at), bytes.end(), 0);
    StoreLe32(bytes.data() + 28, first + 16);
    bytes[36] = 0;
    StoreLe16(bytes.data() + at + 8, 16);
    StoreLe16(bytes.data() + at + 12, ENTRY_LAST);
}

// An empty index of file names: the root value with only its end entry.
std::vector<uint8_t> EmptyIndexRoot(const Geometry& g) {
    uint32_t size = g.bytesPerIndexBuffer != 0 ? g.bytesPerIndexBuffer : 4096;
    std::vector<uint8_t> v(48, 0);
    StoreLe32(v.data(), ATTR_FILE_NAME);
    StoreLe32(v.data() + 4, 1);
    StoreLe32(v.data() + 8, size);
    v[12] = static_cast<uint8_t>(size >= g.bytesPerCluster ? size / g.bytesPerCluster : size / 512);
    StoreLe32(v.data() + 16, 16);
    StoreLe32(v.data() + 20, 32);
    StoreLe32(v.data() + 24, 32);
    StoreLe16(v.data() + 32 + 8, 16);
    StoreLe16(v.data() + 32 + 12, ENTRY_LAST);
    return v;
}

} // namespace

// Names equal without case are ordered by their units as stored, so that
// names differing in case alone are distinct entries, in the order the
// tools keep them.
NameOrder NTFS_FILESYSTEM::NameCollation() {
    return [this](Bytes a, Bytes b) {
        std::u16string s(a.size() / 2, u'\0');
        for (size_t i = 0; i < s.size(); ++i)
            s[i] = static_cast<char16_t>(kwbytes::LoadLe16(a, 2 * i));
        int order = compareNames(s, b);
        for (size_t i = 0; order == 0 && i < s.size(); ++i) {
            auto other = static_cast<char16_t>(kwbytes::LoadLe16(b, 2 * i));
            if (s[i] != other)
                order = s[i] < other ? -1 : 1;
        }
        return order;
    };
}

// Buffers whose giving back is durable keep no entries: a reader that lists
// every buffer whatever the index bitmap says (as The Sleuth Kit does) would
// still find names in them that moved or went. A buffer taken again, or of
// an index that is gone, is left alone.
kwRet NTFS_FILESYSTEM::emptyBuffers(const std::vector<GivenBuffer>& given) {
    for (const GivenBuffer& g : given) {
        VOLUME_INDEX_STORE store(this, g.folder, Bytes(g.index.data(), g.index.size()));
        std::vector<uint8_t> bytes;
        uint64_t stored = 0;
        IndexNode node;
        if (store.Open() != KW_OK || store.Marked(g.vcn) ||
            store.ReadBuffer(g.vcn, &bytes) != KW_OK ||
            DecodeIndexBuffer(bytes, &stored, &node) != KW_OK || stored != g.vcn)
            continue;
        EmptyBuffer(bytes);
        kwRet rc = ApplyFixups(bytes);
        if (rc == KW_OK)
            rc = store.WriteBuffer(g.vcn, bytes);
        if (rc != KW_OK)
            return rc;
    }
    return KW_OK;
}

void NTFS_FILESYSTEM::ForgetIndexBuffers(uint64_t folder) {
    std::erase_if(indexCache_, [&](const IndexCacheEntry& e) { return e.record == folder; });
}

bool NTFS_FILESYSTEM::FindDirectory(const char* path) {
    uint64_t record = 0;
    RecordPtr r;
    return FindFile(path, &record, nullptr) == KW_OK && GetRecord(record, &r) == KW_OK &&
           r->header.IsDirectory();
}

kwRet NTFS_FILESYSTEM::CreateFile(const char* path, uint32_t attributes, uint64_t* record,
                                  uint64_t* parent) {
    return createEntry(path, attributes, false, record, parent);
}

kwRet NTFS_FILESYSTEM::CreateDirectory(const char* path, uint32_t attributes, uint64_t* record,
                                       uint64_t* parent) {
    return createEntry(path, attributes, true, record, parent);
}

// The new record's image from the template (standard information, its name
// in the folder, a security descriptor giving everyone access) with an empty
// $DATA, or for a folder an empty index and the folder bit in its name.
kwRet NTFS_FILESYSTEM::buildRecord(uint64_t number, uint64_t folderReference,
                                   const std::u16string& name, uint32_t attributes, bool folder,
                                   std::vector<uint8_t>* out) {
    std::vector<uint8_t>& r = *out;
    kwRet rc = NewRecordImage(number, FRS_IN_USE, &r);
    if (rc != KW_OK)
        return rc;
    std::vector<uint8_t> utf16(2 * name.size());
    for (size_t i = 0; i < name.size(); ++i)
        StoreLe16(utf16.data() + 2 * i, name[i]);
    TemplateRecord t;
    t.number = static_cast<uint32_t>(number);
    t.sequence = LoadLe16(r.data() + FRS_SEQUENCE);
    t.name = utf16;
    t.parentReference = folderReference;
    t.fileAttributes = attributes;
    t.nameSpace = NewNameType(name);
    rc = BuildTemplateRecord(r, t);
    uint32_t at = 0;
    if (rc == KW_OK && folder)
        rc = InsertAttribute(
            r, ResidentAttribute(ATTR_INDEX_ROOT, I30(), EmptyIndexRoot(geometry_)), &at);
    else if (rc == KW_OK)
        rc = InsertAttribute(r, ResidentAttribute(ATTR_DATA, {}, {}), &at);
    at = FindAttribute(r, ATTR_FILE_NAME, {});
    if (rc == KW_OK && at == 0)
        rc = ERR_ATTRIBUTE_MISSING;
    if (rc == KW_OK && folder) {
        uint8_t* value = r.data() + at + LoadLe16(r.data() + at + AR_VALUE_OFFSET);
        StoreLe32(value + 56, LoadLe32(value + 56) | FILE_ATTR_DIRECTORY_BIT);
    }
    return rc;
}

namespace {

// The sizes of a $FILE_NAME value (allocated, then data) from the $DATA.
void StoreNameSizes(std::vector<uint8_t>& value, const NTFS_STREAM& data) {
    StoreLe64(value.data() + 40, data.nonResident ? data.allocatedSize : (data.Size() + 7) / 8 * 8);
    StoreLe64(value.data() + 48, data.Size());
}

// The $FILE_NAME value of a record image: the key of its index entry.
std::vector<uint8_t> NameKeyOf(const std::vector<uint8_t>& record) {
    uint32_t at = FindAttribute(record, ATTR_FILE_NAME, {});
    if (at == 0)
        return {};
    const uint8_t* a = record.data() + at;
    const uint8_t* value = a + LoadLe16(a + AR_VALUE_OFFSET);
    return std::vector<uint8_t>(value, value + LoadLe32(a + AR_VALUE_LENGTH));
}

} // namespace

// The record is made now; its name goes into the folder's index when the
// handle is closed (CloseFile, nameWhileOpen), with the sizes it has then,
// whether its data lies in the record or in clusters. A file thus costs one
// index change (one flush before the root switch, one after) instead of an
// empty name first and the sizes later, and a cut before the name leaves
// the folder as it was: the file is missing or whole.
kwRet NTFS_FILESYSTEM::CreateFileForWriting(const char* path, NTFS_FILE_HANDLE** handle) {
    if (handle == nullptr)
        return ERR_BAD_ARGUMENT;
    *handle = nullptr;
    uint64_t record = 0, folder = 0;
    kwRet rc = makeRecord(path, 0, false, &record, &folder);
    if (rc == KW_OK && (rc = openRecord(record, true, handle)) != KW_OK)
        FreeFileRecord(record);
    if (rc == KW_OK) {
        (*handle)->written = true; // its close names the new file and makes it durable
        (*handle)->unnamedIn = folder;
    }
    kwRet flushed = rc != KW_OK ? FlushVolume() : KW_OK;
    return rc != KW_OK ? rc : flushed;
}

// A handle's new file takes its name (with the sizes its record holds now).
kwRet NTFS_FILESYSTEM::nameWhileOpen(NTFS_FILE_HANDLE* h) {
    if (h->unnamedIn == 0)
        return KW_OK;
    kwRet rc = nameRecord(h->unnamedIn, h->record);
    h->unnamedIn = 0;
    if (rc != KW_OK) {
        // The record is given back: the handle writes nothing more.
        h->readOnly = true;
        h->written = false;
    }
    return rc;
}

kwRet NTFS_FILESYSTEM::createEntry(const char* path, uint32_t attributes, bool folder,
                                   uint64_t* record, uint64_t* parent) {
    uint64_t n = 0, folderRecord = 0;
    kwRet rc = makeRecord(path, attributes, folder, &n, &folderRecord);
    if (rc == KW_OK)
        rc = nameRecord(folderRecord, n);
    if (rc == KW_OK)
        rc = FlushVolume();
    if (rc != KW_OK)
        return rc;
    if (record != nullptr)
        *record = n;
    if (parent != nullptr)
        *parent = folderRecord;
    return KW_OK;
}

// Every check a create makes, then the new record written and marked in
// the $MFT bitmap (not flushed: nothing refers to it yet).
kwRet NTFS_FILESYSTEM::makeRecord(const char* path, uint32_t attributes, bool folder,
                                  uint64_t* record, uint64_t* folderOut) {
    if (!open_)
        return ERR_VOLUME_NOT_OPEN;
    if (path == nullptr)
        return ERR_BAD_ARGUMENT;
    const char* what = folder ? "CreateDirectory" : "CreateFile";
    uint64_t found = 0, up = 0;
    kwRet rc = FindFile(path, &found, &up);
    if (rc == KW_OK) {
        DbgPrintf("NTFS_FILESYSTEM::%s->ERROR: kwRet=%i, %s Entry FRS# %lu, Index FRS# %lu\n", what,
                  static_cast<int>(ERR_FILE_EXISTS), folder ? "Dir" : "File",
                  static_cast<unsigned long>(found), static_cast<unsigned long>(up));
        return ERR_FILE_EXISTS;
    }
    if (rc != ERR_FILE_NOT_FOUND)
        return rc;
    std::string folderPath, last;
    std::u16string name;
    rc = SplitLast(path, &folderPath, &last);
    if (rc == KW_OK && kw::fs::NameUnits(last) > kw::fs::MAX_NAME_UNITS)
        rc = ERR_NAME_TOO_LONG;
    if (rc == KW_OK && !NtfsName(last, &name))
        rc = ERR_INVALID_PATH;
    if (rc != KW_OK)
        return rc;
    uint64_t folderRecord = 0;
    RecordPtr folderBase;
    if (FindFile(folderPath.c_str(), &folderRecord, nullptr) != KW_OK ||
        GetRecord(folderRecord, &folderBase) != KW_OK || !folderBase->header.IsDirectory())
        return ERR_PATH_NOT_FOUND;
    if (folderRecord != kRootRecord && IsSystemRecord(folderRecord))
        return ERR_INVALID_PATH; // nothing goes into $Extend
    uint64_t other = 0;
    if (lookup(folderRecord, name, &other, nullptr, true) == ERR_FILE_EXISTS)
        return ERR_FILE_EXISTS; // names of other files equal to it without case
    rc = CheckWritable();
    if (rc != KW_OK)
        return rc;
    const uint32_t bufferClusters =
        (geometry_.bytesPerIndexBuffer + geometry_.bytesPerCluster - 1) / geometry_.bytesPerCluster;
    if (FreeClusterCount() < uint64_t{bufferClusters} + 2)
        return ERR_FILE_CREATE;
    rc = indexTakes(folderRecord, name); // else refused before anything is written
    if (rc != KW_OK)
        return rc;
    const uint64_t folderReference = folderRecord | (uint64_t{folderBase->header.sequence} << 48);
    uint64_t n = 0;
    rc = AllocateFrs(false, &n);
    if (rc != KW_OK)
        return rc;
    std::vector<uint8_t> image;
    rc = buildRecord(n, folderReference, name, attributes, folder, &image);
    // The record and its bit need not reach the disk in order: nothing refers
    // to the record before its name's index switches, after a flush.
    if (rc == KW_OK)
        rc = WriteMftBitmap();
    if (rc == KW_OK)
        rc = WriteRecord(n, image);
    if (rc != KW_OK) {
        FreeFrs(n);
        WriteMftBitmap();
        return rc;
    }
    *record = n;
    *folderOut = folderRecord;
    return KW_OK;
}

// The record's $FILE_NAME goes into the folder's index, its sizes those of
// the record's $DATA (a stale entry under the same name goes first). When
// it cannot, the record is freed again.
kwRet NTFS_FILESYSTEM::nameRecord(uint64_t folder, uint64_t n) {
    RecordPtr r;
    kwRet rc = GetRecord(n, &r);
    std::vector<uint8_t> value = rc == KW_OK ? NameKeyOf(r->bytes) : std::vector<uint8_t>{};
    if (rc == KW_OK && value.size() < 66)
        rc = ERR_ATTRIBUTE_MISSING;
    NTFS_STREAM data;
    if (rc == KW_OK && LoadStream(n, ATTR_DATA, {}, &data) == KW_OK)
        StoreNameSizes(value, data);
    StandardTimes times;
    if (rc == KW_OK && RecordStandardTimes(r->bytes, &times))
        StoreNameTimes(value, times);
    const uint64_t reference = n | (uint64_t{rc == KW_OK ? r->header.sequence : 0u} << 48);
    const IndexKey key = MakeIndexKey(reference, value);
    if (rc == KW_OK)
        rc = insertName(folder, key);
    if (rc == ERR_FILE_EXISTS && dropStaleName(folder, key.Name()) == KW_OK)
        rc = insertName(folder, key);
    if (rc != KW_OK) {
        DbgPrintf("NTFS_FILESYSTEM::nameRecord->ERROR: kwRet=%i, Entry FRS# %lu, Index FRS# %lu\n",
                  static_cast<int>(rc), static_cast<unsigned long>(n),
                  static_cast<unsigned long>(folder));
        FreeFileRecord(n);
    }
    return rc;
}

kwRet NTFS_FILESYSTEM::changeIndex(uint64_t folder,
                                   const std::function<kwRet(INDEX_BTREE&)>& change) {
    VOLUME_INDEX_STORE store(this, folder);
    kwRet rc = store.Open();
    if (rc != KW_OK)
        return rc;
    INDEX_BTREE tree(store, NameCollation());
    rc = change(tree);
    ForgetIndexBuffers(folder);
    return rc;
}

// A view index sorts its keys as runs of little-endian 32-bit numbers
// ($Reparse's tag and file reference, $ObjId's object id).
static int CompareUlongs(Bytes a, Bytes b) {
    for (size_t at = 0; at + 4 <= a.size() && at + 4 <= b.size(); at += 4) {
        const uint32_t x = kwbytes::LoadLe32(a, at), y = kwbytes::LoadLe32(b, at);
        if (x != y)
            return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

kwRet NTFS_FILESYSTEM::changeViewIndex(uint64_t record, Bytes name,
                                       const std::function<kwRet(INDEX_BTREE&)>& change) {
    VOLUME_INDEX_STORE store(this, record, name);
    kwRet rc = store.Open();
    if (rc != KW_OK)
        return rc;
    INDEX_BTREE tree(store, CompareUlongs, true);
    rc = change(tree);
    ForgetIndexBuffers(record);
    return rc;
}

kwRet NTFS_FILESYSTEM::insertName(uint64_t folder, const IndexKey& key) {
    return changeIndex(folder, [&](INDEX_BTREE& tree) { return tree.Insert(key); });
}

// The lookup found no file under the name, yet the index holds it: a stale
// entry of a file deleted since, whose record is unused or reused. It goes
// (flushed) to make room for the new name.
kwRet NTFS_FILESYSTEM::dropStaleName(uint64_t folder, Bytes name) {
    IndexKey stale;
    kwRet rc = changeIndex(folder, [&](INDEX_BTREE& tree) { return tree.Find(name, &stale); });
    if (rc == KW_OK && entryCurrent(stale.reference) != ERR_FILE_NOT_FOUND)
        rc = ERR_FILE_EXISTS;
    if (rc == KW_OK)
        rc = deleteName(folder, name, RecordNumber(stale.reference));
    return rc == KW_OK ? FlushVolume() : rc;
}

kwRet NTFS_FILESYSTEM::deleteName(uint64_t folder, Bytes name, uint64_t record) {
    return changeIndex(folder, [&](INDEX_BTREE& tree) { return tree.Delete(name, record); });
}

// The keys of the record's names in their folders' indexes take the
// record's own $FILE_NAME values, with the sizes of its unnamed $DATA and
// the times of its $STANDARD_INFORMATION.
kwRet NTFS_FILESYSTEM::UpdateNameEntries(uint64_t number) {
    RecordPtr r;
    kwRet rc = GetRecord(number, &r);
    if (rc != KW_OK)
        return rc;
    NTFS_STREAM data;
    const bool sized = LoadStream(number, ATTR_DATA, {}, &data) == KW_OK;
    StandardTimes times;
    const bool timed = RecordStandardTimes(r->bytes, &times);
    const uint64_t reference = number | (uint64_t{r->header.sequence} << 48);
    AttributeWalk walk(r->bytes, r->header);
    Attribute a;
    std::vector<std::vector<uint8_t>> names;
    while (walk.Next(&a) == KW_OK) {
        if (a.type == ATTR_FILE_NAME && !a.nonResident && a.value.size() >= 66)
            names.emplace_back(a.value.begin(), a.value.end());
    }
    for (auto& value : names) {
        FileName f;
        if (DecodeFileName(value, &f) != KW_OK)
            continue;
        if (sized)
            StoreNameSizes(value, data);
        if (timed)
            StoreNameTimes(value, times);
        const uint64_t folder = RecordNumber(f.parent);
        VOLUME_INDEX_STORE store(this, folder);
        rc = store.Open();
        IndexKey now;
        INDEX_BTREE tree(store, NameCollation());
        if (rc == KW_OK)
            rc = tree.Find(f.name, &now);
        if (rc == KW_OK && now.key != value) // unchanged keys are not written again
            rc = tree.Update(MakeIndexKey(reference, value));
        ForgetIndexBuffers(folder);
        if (rc != KW_OK)
            return rc;
    }
    return FlushVolume();
}
