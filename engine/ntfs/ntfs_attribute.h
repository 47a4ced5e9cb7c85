// NTFS_ATTRIBUTE: one attribute of one base record opened for change. It
// owns a copy of the attribute (a resident value, or the run list and sizes
// of a non-resident one) that its operations change in memory: sizes,
// values, clusters taken and given back, residency. Clusters it takes are
// marked used in the volume's bitmap at once; clusters it gives back only
// after Store has written the records that no longer refer to them.
//
// Storing has two steps. Prepare lays the records out in memory: the first
// extent in the base record and, when the run list no longer fits there,
// further extents in fresh extension records named by the base record's
// attribute list, which moves into clusters of its own when it outgrows
// the base record; it takes those records and clusters and writes nothing,
// so every refusal comes before the first write. Commit writes what Prepare
// planned: fresh records and a moved list first, then the base record that
// names them in one write, then the extension records and list clusters it
// named before are given back. GiveBack returns every cluster and record
// taken since Open and not yet stored.
#pragma once

#include "engine/ntfs/ntfs_filesystem.h"

#include <cstdint>
#include <vector>

class NTFS_ATTRIBUTE {
public:
    explicit NTFS_ATTRIBUTE(NTFS_FILESYSTEM* fs) : fs_(fs) {}

    // The attribute of a base record (name: UTF-16LE bytes). With create a
    // missing one is made: resident holding `value`, or non-resident and
    // empty; it reaches the record at Store. 1517 when missing.
    kwRet Open(uint64_t record, uint32_t type, kw::ntfs::Bytes name, bool create = false,
               bool nonResident = false, kw::ntfs::Bytes value = {});
    const NTFS_STREAM& Stream() const { return s_; }
    uint64_t ClusterCount() const;

    kwRet ReadAttribute(uint64_t offset, void* buffer, size_t count);
    // Resident: the whole value only (4 otherwise). Non-resident: bytes in
    // the allocated clusters; sizes unchanged.
    kwRet WriteAttribute(uint64_t offset, const void* buffer, size_t count);
    kwRet WriteRaw(uint64_t offset, const void* buffer, size_t count) {
        return WriteAttribute(offset, buffer, count);
    }
    // Data and initialised size (all ones: the data size); the allocated
    // size always follows the run list. allocated is kept for the record's
    // form: all ones or the run list's size.
    kwRet SetSizes(uint64_t data, uint64_t allocated, uint64_t initialized);
    // Data = initialised = size.
    kwRet Resize(uint64_t size) { return SetSizes(size, ~uint64_t{0}, size); }
    kwRet ResizeResidentValue(kw::ntfs::Bytes value);

    kwRet AllocateClusters(uint64_t count, bool contiguous = false);
    kwRet AppendRun(const kw::ntfs::Run& run);
    // Keeps the first `keep` clusters; the rest are given back after Store.
    kwRet TruncateAttribute(uint64_t keep);
    kwRet FreeAllClusters() { return TruncateAttribute(0); }
    // Copies count clusters from `from` to `to` (marked used now; the old
    // ones are given back after Store). The run list is the caller's.
    kwRet MoveClusters(uint64_t from, uint64_t to, uint64_t count);
    // Moves a resident value into `allocatedBytes` worth of new clusters
    // (the value written there at once).
    kwRet MakeNonResident(uint64_t allocatedBytes);
    // Replaces the run list (a caller that remapped runs).
    void SetRuns(std::vector<kw::ntfs::Run> runs);

    // The base record's $STANDARD_INFORMATION (where it has one) takes
    // these times with the attribute's next Store, in the same write of the
    // base record; an Open drops them.
    void StampTimes(const kw::ntfs::StandardTimes& times) {
        stamp_ = times;
        stamped_ = true;
        dropPlan();
    }

    // Lays the records out and takes what they need (a second call keeps
    // the first plan): 1519 when the base record has no room for the
    // attribute or its list, 1520 when the list's own runs do not fit it,
    // 1551 when clusters run out; nothing is written.
    kwRet Prepare();
    // Writes the plan (made first when there is none); the bitmaps of the
    // records and list clusters it took are written before the records that
    // refer to them, the volume bitmap of the attribute's own new clusters
    // is the caller's. A flush comes before the base record when it names
    // clusters or records written before it (a resident value in a record
    // that names nothing new goes without one). Then gives back the
    // clusters freed meanwhile.
    kwRet Commit();
    kwRet Store() {
        kwRet rc = Prepare();
        return rc == KW_OK ? Commit() : rc;
    }
    // Clusters and records taken since Open (or the last Commit) and not yet
    // stored are marked free in memory; the caller writes the bitmaps when
    // it wrote them already.
    void GiveBack();

private:
    struct Layout;
    struct Laid;
    kwRet prepareRuns(std::vector<uint8_t>& base);
    kwRet readList(kw::ntfs::Bytes base, Layout* layout);
    kwRet layOut(const std::vector<uint8_t>& base, Layout& layout,
                 const std::vector<uint64_t>& numbers, const std::vector<kw::ntfs::Run>* listRuns,
                 Laid* out);
    kwRet placeList(Laid* out, Layout& layout, const std::vector<kw::ntfs::Run>* listRuns);
    kwRet spill(Laid* out, const std::vector<uint64_t>& numbers, size_t from);
    kwRet takeRecords(size_t count, std::vector<uint64_t>* numbers);
    kwRet takeListClusters(uint64_t count);
    kwRet writePending();
    kwRet dropExtents(const std::vector<uint64_t>& records);
    bool namesOtherWrites() const;
    // Every change of the copy drops a plan made before it (and what it took).
    void dropPlan();
    uint32_t placeAttribute(std::vector<uint8_t>& base);
    void fileNameSizes(std::vector<uint8_t>& base);

    // What Prepare laid out and Commit writes.
    struct Plan {
        bool ready = false;
        std::vector<uint8_t> base;
        std::vector<uint64_t> records; // fresh extension records, with their sequence
        std::vector<std::vector<uint8_t>> extents;
        std::vector<uint64_t> oldExtents;       // records whose extents go after the base
        std::vector<uint8_t> listValue;         // a list written into listRuns
        std::vector<kw::ntfs::Run> listRuns;    // the list's new clusters
        std::vector<kw::ntfs::Run> oldListRuns; // its clusters before, given back after
    };

    NTFS_FILESYSTEM* fs_;
    uint64_t record_ = 0;
    uint32_t type_ = 0;
    std::vector<uint8_t> name_;
    NTFS_STREAM s_;
    std::vector<kw::ntfs::Run> freed_; // given back after Store
    std::vector<kw::ntfs::Run> taken_; // taken since Open or the last Commit
    std::vector<uint8_t> pending_;     // a value made non-resident, not yet written
    kw::ntfs::StandardTimes stamp_;    // with stamped_: the times Prepare writes in
    bool stamped_ = false;
    Plan plan_;
};
