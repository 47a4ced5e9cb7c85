// NTFS_FILESYSTEM: opening the volume, the record cache, attributes gathered
// over their extents and reads of their bytes.
#include "engine/ntfs/ntfs_filesystem.h"

#include "engine/core/dbgmgr.h"
#include "engine/ntfs/ntfs_codes.h"

#include <algorithm>
#include <cstring>
#include <new>

using namespace kw::ntfs;

namespace {

// Sector numbers given to ReadSectors, and the bounce buffer in readBytes, both count in units of
// this size.
constexpr uint32_t kSector = 512;
// Reads straight into the caller's buffer go in pieces of this many sectors.
constexpr uint32_t kMaxSectorsPerRead = 2048;
// A file's attributes spread over at most this many extents.
constexpr size_t kMaxExtents = 4096;

// Used only with length zero, as Bytes(kNoName, 0), which selects the attribute that has no name
// (the unnamed $DATA in loadMft).
const uint8_t kNoName[1] = {0};

} // namespace

NTFS_FILESYSTEM::NTFS_FILESYSTEM(PARTITION_INFO* pi) : FILESYSTEM(pi) {}

// Uninit runs here as well, so cached records, bitmaps and run lists are released with the object.
NTFS_FILESYSTEM::~NTFS_FILESYSTEM() {
    Uninit();
}

// Returns every piece of volume state to empty and always answers KW_OK. It can be called more
// than once: Init calls it before reopening and again after any failure.
kwRet NTFS_FILESYSTEM::Uninit() {
    open_ = false;
    mft_ = NTFS_STREAM{};
    indexCache_.clear();
    cache_.Clear();
    upcase_.clear();
    upcaseTried_ = false;
    recordCount_ = 0;
    writeState_ = false; // the bitmaps are read again by the next change
    clusterBits_.clear();
    mftBits_.clear();
    shrinkRanges_.clear();
    targetClusters_ = 0;
    return KW_OK;
}

// The order matters. The boot sector gives the geometry, and loadMft needs the record size and the
// $MFT cluster from it. open_ becomes true only once everything has succeeded, so a failed Init
// leaves a closed volume.
kwRet NTFS_FILESYSTEM::Init() {
    if (open_)
        Uninit();
    uint8_t boot[kSector];
    kwRet rc = ReadSectors(0, boot, 1);
    if (rc != KW_OK) {
        DbgPrintf("NTFS_FILESYSTEM::InitBoot: kwLogRead error %d\n", static_cast<int>(rc));
        return rc;
    }
    rc = ParseBootSector(Bytes(boot, kSector), &geometry_);
    // A boot sector that claims more sectors than the partition holds is refused before any record
    // is read.
    if (rc == KW_OK && GetPI() != nullptr && geometry_.totalSectors > GetPI()->NumSects)
        rc = ERR_CLUSTER_BEYOND_END;
    if (rc == KW_OK)
        rc = loadMft();
    if (rc != KW_OK) {
        Uninit();
        return rc;
    }
    open_ = true;
    return KW_OK;
}

// Record 0 from its cluster, then the run list of the $MFT's unnamed $DATA
// over every extent (the attribute list's extension records are read through
// the runs known so far).
kwRet NTFS_FILESYSTEM::loadMft() {
    // The $MFT's first record lies at its first cluster. For example, mftCluster 786432 with
    // 4096-byte clusters is byte offset 3221225472.
    std::vector<uint8_t> bytes(geometry_.bytesPerRecord);
    kwRet rc =
        readBytes(geometry_.mftCluster * geometry_.bytesPerCluster, bytes.data(), bytes.size());
    auto record = std::make_shared<Record>();
    if (rc == KW_OK)
        rc = DecodeRecord(bytes, &record->header);
    if (rc != KW_OK)
        return rc;
    // An unused record 0 means there is no $MFT to read records through.
    if (!record->header.InUse())
        return ERR_RECORD_UNUSED;
    record->bytes = std::move(bytes);
    // First the runs of the base record, so extension records can be reached.
    AttributeWalk walk(record->bytes, record->header);
    Attribute a;
    NTFS_STREAM mft;
    // While the base record is walked, mft_ gathers its runs and the local mft gathers the sizes.
    // Only the extent at VCN 0 gives the sizes.
    mft_ = NTFS_STREAM{};
    while ((rc = walk.Next(&a)) == KW_OK) {
        if (a.type != ATTR_DATA || !a.name.empty())
            continue;
        if (!a.nonResident)
            return ERR_MUST_BE_NONRESIDENT;
        rc = DecodeRuns(a.mappingPairs, a.lowestVcn, a.highestVcn, geometry_.clusterCount,
                        &mft_.runs);
        if (rc != KW_OK)
            return rc;
        if (a.lowestVcn == 0) {
            mft.dataSize = a.dataSize;
            mft.allocatedSize = a.allocatedSize;
        }
    }
    // The walk ends with ERR_NO_MORE_NAMES. Any other code is a decoding failure.
    if (rc != ERR_NO_MORE_NAMES)
        return rc;
    if (mft_.runs.empty())
        return ERR_ATTRIBUTE_MISSING;
    // This first count lets readRecords reach the extension records that lie within the runs found
    // so far; readRecords refuses any number at or past recordCount_.
    if ((rc = setRecordCount(mft.dataSize)) != KW_OK)
        return rc;
    // Record 0 is cached so that collectExtents and GetRecord do not read it again.
    cache_.Put(0, record);
    // Then every extent, through the attribute list when there is one.
    loading_ = true;
    rc = collectExtents(*record, 0, ATTR_DATA, Bytes(kNoName, 0), &mft);
    loading_ = false;
    if (rc != KW_OK)
        return rc;
    // The runs gathered over every extent replace the base record's runs, and the count is taken
    // again from the final data size.
    mft_.runs = std::move(mft.runs);
    return setRecordCount(mft.dataSize);
}

// The records the $MFT's data holds, and the stream that reads them.
kwRet NTFS_FILESYSTEM::setRecordCount(uint64_t dataSize) {
    // The data size is rounded down to whole records. For example, a dataSize of 262500 with
    // 1024-byte records gives 256 records, and all three sizes of mft_ become 262144. The count
    // must fit in 32 bits and be at least 16.
    recordCount_ = dataSize / geometry_.bytesPerRecord;
    if (recordCount_ >> 32)
        return ERR_MFT_TOO_LARGE;
    if (recordCount_ < 16)
        return ERR_MFT_TOO_SMALL;
    mft_.nonResident = true;
    mft_.dataSize = mft_.initializedSize = mft_.allocatedSize =
        recordCount_ * geometry_.bytesPerRecord;
    return KW_OK;
}

// Whole or partial sectors at a byte offset of the volume.
kwRet NTFS_FILESYSTEM::readBytes(uint64_t offset, uint8_t* out, size_t count) {
    uint8_t bounce[kSector];
    while (count > 0) {
        uint64_t sector = offset / kSector;
        uint32_t skip = static_cast<uint32_t>(offset % kSector);
        // ReadSectors takes a 32-bit sector number, so an offset past that range is refused.
        if (sector >> 32)
            return ERR_CLUSTER_BEYOND_END;
        // A partial sector goes through the bounce buffer. For example, offset 1000 and count 100
        // read sector 1 and copy 24 bytes from byte 488. Then offset 1024 with 76 bytes left is
        // again less than a sector, so those bytes also come through the bounce buffer.
        if (skip != 0 || count < kSector) {
            kwRet rc = ReadSectors(static_cast<uint32_t>(sector), bounce, 1);
            if (rc != KW_OK)
                return rc;
            size_t n = std::min<size_t>(kSector - skip, count);
            std::memcpy(out, bounce + skip, n);
            out += n, offset += n, count -= n;
            continue;
        }
        // Whole sectors go straight into the caller's buffer, at most 2048 (1 MiB) per call.
        uint32_t sectors =
            static_cast<uint32_t>(std::min<size_t>(count / kSector, kMaxSectorsPerRead));
        kwRet rc = ReadSectors(static_cast<uint32_t>(sector), out, sectors);
        if (rc != KW_OK)
            return rc;
        out += size_t{sectors} * kSector;
        offset += uint64_t{sectors} * kSector;
        count -= size_t{sectors} * kSector;
    }
    return KW_OK;
}

NTFS_FILESYSTEM::RecordPtr NTFS_FILESYSTEM::cachedRecord(uint64_t number) {
    return cache_.Find(number);
}

void NTFS_FILESYSTEM::cacheRecord(uint64_t number, const RecordPtr& record) {
    cache_.Put(number, record);
}

// Reads the record with the records around it (they are mostly wanted next:
// files made together lie together), decodes and caches each sound one.
kwRet NTFS_FILESYSTEM::readRecords(uint64_t number, RecordPtr* out) {
    // Numbers past the $MFT's data are answered as unused records.
    if (number >= recordCount_)
        return ERR_RECORD_UNUSED;
    const uint32_t size = geometry_.bytesPerRecord;
    // The block starts at number rounded down to a multiple of kRecordsReadAhead. It stops at
    // recordCount_, so the last block may be shorter.
    uint64_t first = number - number % kRecordsReadAhead;
    uint64_t count = std::min<uint64_t>(kRecordsReadAhead, recordCount_ - first);
    std::vector<uint8_t> block(count * size);
    // If any sector of the block fails to read, only the wanted record is read, so a single bad
    // neighbour does not hide it.
    if (ReadStream(mft_, first * size, block.data(), block.size()) != KW_OK) {
        first = number, count = 1; // a damaged neighbour: the record alone
        block.resize(size);
        kwRet rc = ReadStream(mft_, number * size, block.data(), size);
        if (rc != KW_OK)
            return rc;
    }
    kwRet wanted = KW_OK;
    for (uint64_t i = 0; i < count; ++i) {
        // Neighbours already in the cache are kept, not replaced. The wanted record is always
        // decoded, because GetRecord calls here only on a cache miss.
        if (first + i != number && cache_.Holds(first + i))
            continue;
        auto record = std::make_shared<Record>();
        record->bytes.assign(block.begin() + i * size, block.begin() + (i + 1) * size);
        // A neighbour that fails to decode is simply not cached. Only the wanted record's result
        // is returned.
        kwRet rc = DecodeRecord(record->bytes, &record->header);
        if (first + i == number)
            wanted = rc;
        if (rc != KW_OK)
            continue;
        cacheRecord(first + i, record);
        if (first + i == number)
            *out = record;
    }
    return wanted;
}

// The cache is looked up first and the disk read on a miss. Unused records are refused, and so are
// extension records unless allowExtension is set.
kwRet NTFS_FILESYSTEM::GetRecord(uint64_t number, RecordPtr* out, bool allowExtension) {
    if (!open_ && !loading_)
        return ERR_VOLUME_NOT_OPEN;
    RecordPtr found = cachedRecord(number);
    if (found == nullptr) {
        kwRet rc = readRecords(number, &found);
        if (rc != KW_OK) {
            DbgPrintf("NTFS: file record %llu is damaged (error %lu)\n",
                      static_cast<unsigned long long>(number), static_cast<unsigned long>(rc));
            return rc;
        }
    }
    if (!found->header.InUse())
        return ERR_RECORD_UNUSED;
    // A nonzero base reference marks an extension record, which belongs to another file's base
    // record.
    if (found->header.baseReference != 0 && !allowExtension)
        return ERR_EXTENSION_RECORD;
    *out = found;
    return KW_OK;
}

namespace {

// Takes the sizes and residency of an extent that starts the attribute.
void TakeFirstExtent(const Attribute& a, NTFS_STREAM* out) {
    out->type = a.type;
    out->flags = a.flags;
    out->nonResident = a.nonResident;
    if (!a.nonResident) {
        out->value.assign(a.value.begin(), a.value.end());
        return;
    }
    out->allocatedSize = a.allocatedSize;
    out->dataSize = a.dataSize;
    // The initialised size is clamped to the data size, so ReadStream never reads bytes past the
    // end as written data.
    out->initializedSize = std::min(a.initializedSize, a.dataSize);
}

} // namespace

kwRet NTFS_FILESYSTEM::LoadStream(uint64_t number, uint32_t type, Bytes name, NTFS_STREAM* out) {
    RecordPtr record;
    kwRet rc = GetRecord(number, &record);
    if (rc != KW_OK)
        return rc;
    *out = NTFS_STREAM{};
    return collectExtents(*record, number, type, name, out);
}

// The extents of one attribute: those in the base record, then, when the
// record has an attribute list, those it names in extension records, in VCN
// order. The VCNs must follow on without gap or overlap.
kwRet NTFS_FILESYSTEM::collectExtents(const Record& base, uint64_t baseNumber, uint32_t type,
                                      Bytes name, NTFS_STREAM* out) {
    AttributeWalk walk(base.bytes, base.header);
    Attribute a;
    kwRet rc;
    bool found = false;
    std::vector<uint8_t> listValue;
    bool hasList = false;
    uint64_t nextVcn = 0;
    out->runs.clear();
    while ((rc = walk.Next(&a)) == KW_OK) {
        // Asking for the list itself returns its one instance from the base record without
        // consulting the list.
        if (a.type == ATTR_ATTRIBUTE_LIST && type == ATTR_ATTRIBUTE_LIST) {
            // The list itself: it lies in the base record only.
            TakeFirstExtent(a, out);
            return a.nonResident ? DecodeRuns(a.mappingPairs, a.lowestVcn, a.highestVcn,
                                              geometry_.clusterCount, &out->runs)
                                 : KW_OK;
        }
        if (a.type == ATTR_ATTRIBUTE_LIST) {
            hasList = true;
            if (!a.nonResident) {
                listValue.assign(a.value.begin(), a.value.end());
                continue;
            }
            NTFS_STREAM list;
            TakeFirstExtent(a, &list);
            rc = DecodeRuns(a.mappingPairs, a.lowestVcn, a.highestVcn, geometry_.clusterCount,
                            &list.runs);
            // A list larger than 16 MiB (1 << 24 bytes) is refused before a buffer of that size is
            // allocated.
            if (rc == KW_OK && list.dataSize > (1u << 24))
                rc = ERR_ATTRIBUTE_POSITION;
            if (rc == KW_OK) {
                listValue.resize(list.dataSize);
                rc = ReadStream(list, 0, listValue.data(), listValue.size());
            }
            if (rc != KW_OK)
                return rc;
            continue;
        }
        if (a.type != type || !NameIs(a, name))
            continue;
        // Sizes and residency come only from the extent that starts the attribute: a resident one
        // or one at VCN 0.
        if (!found && (!a.nonResident || a.lowestVcn == 0))
            TakeFirstExtent(a, out);
        // A base-record extent is decoded only if it continues exactly at nextVcn. Out-of-order
        // extents are left to the attribute list.
        if (a.nonResident && a.lowestVcn == nextVcn && (found || a.lowestVcn == 0)) {
            rc = DecodeRuns(a.mappingPairs, a.lowestVcn, a.highestVcn, geometry_.clusterCount,
                            &out->runs);
            if (rc != KW_OK)
                return rc;
            nextVcn = a.highestVcn + 1;
        }
        found = found || !a.nonResident || a.lowestVcn == 0;
        // A resident attribute is whole in one piece, so nothing further is needed.
        if (found && !a.nonResident)
            return KW_OK;
    }
    if (rc != ERR_NO_MORE_NAMES)
        return rc;
    if (hasList) {
        std::vector<ListEntry> entries;
        rc = DecodeAttributeList(listValue, &entries);
        if (rc != KW_OK)
            return rc;
        size_t extents = 0;
        for (const ListEntry& e : entries) {
            if (e.type != type || e.name.size() != name.size() ||
                (!name.empty() && std::memcmp(e.name.data(), name.data(), name.size()) != 0))
                continue;
            uint64_t where = RecordNumber(e.reference);
            // Entries in the base record, and entries starting below nextVcn, were taken in the
            // walk above.
            if (where == baseNumber || (found && e.lowestVcn < nextVcn))
                continue; // held by the base record, already taken
            // The count of extension extents is capped at 4096, which bounds the work a damaged
            // list can cause.
            if (++extents > kMaxExtents)
                return ERR_RUN_LIST;
            RecordPtr ext;
            rc = GetRecord(where, &ext, true);
            // The extension record must name this base record, or the list points to another
            // file's record.
            if (rc == KW_OK && RecordNumber(ext->header.baseReference) != baseNumber)
                rc = ERR_EXTENSION_MISMATCH;
            if (rc != KW_OK)
                return rc;
            AttributeWalk inner(ext->bytes, ext->header);
            bool taken = false;
            // Within the extension, only the instance whose lowest VCN matches the list entry is
            // taken.
            while (!taken && (rc = inner.Next(&a)) == KW_OK) {
                if (a.type == ATTR_ATTRIBUTE_LIST)
                    return ERR_NESTED_ATTRIBUTE_LIST;
                if (a.type != type || !NameIs(a, name) ||
                    (a.nonResident && a.lowestVcn != e.lowestVcn))
                    continue;
                taken = true;
                if (!found)
                    TakeFirstExtent(a, out);
                found = true;
                if (!a.nonResident)
                    return KW_OK;
                // A gap or an overlap between extents makes the run list unusable.
                if (a.lowestVcn != nextVcn)
                    return ERR_RUN_LIST;
                rc = DecodeRuns(a.mappingPairs, a.lowestVcn, a.highestVcn, geometry_.clusterCount,
                                &out->runs);
                if (rc != KW_OK)
                    return rc;
                nextVcn = a.highestVcn + 1;
            }
            // A list entry with no matching attribute in its record is a mismatch, unless the walk
            // itself failed.
            if (!taken)
                return rc == ERR_NO_MORE_NAMES ? ERR_EXTENSION_MISMATCH : rc;
        }
    }
    if (!found)
        return ERR_ATTRIBUTE_MISSING;
    // The runs must cover the allocation, and the allocation the data.
    if (out->nonResident && (out->allocatedSize > nextVcn * geometry_.bytesPerCluster ||
                             out->dataSize > out->allocatedSize))
        return ERR_RUN_LIST;
    return KW_OK;
}

kwRet NTFS_FILESYSTEM::ReadStream(const NTFS_STREAM& s, uint64_t offset, void* buffer,
                                  size_t count) {
    auto* out = static_cast<uint8_t*>(buffer);
    uint64_t size = s.Size();
    // Comparing count with size - offset avoids the overflow that offset + count could cause.
    if (offset > size || count > size - offset)
        return ERR_AT_END_OF_FILE;
    if (!s.nonResident) {
        std::memcpy(out, s.value.data() + offset, count);
        return KW_OK;
    }
    // Bytes from the initialised size on are zeros.
    uint64_t valid = s.initializedSize > offset ? s.initializedSize - offset : 0;
    if (valid < count) {
        std::memset(out + valid, 0, count - valid);
        count = static_cast<size_t>(valid);
    }
    return ForEachStreamPiece(s, offset, count, [&](uint64_t at, size_t done, size_t n) {
        return readBytes(at, out + done, n);
    });
}

kwRet NTFS_FILESYSTEM::ForEachStreamPiece(const NTFS_STREAM& s, uint64_t offset, size_t count,
                                          const StreamPiece& piece) const {
    const uint64_t cluster = geometry_.bytesPerCluster;
    // This relies on the runs being sorted by VCN. upper_bound finds the first run starting after
    // the offset's VCN, so the run before it is the only one that can hold that VCN.
    auto after = std::upper_bound(s.runs.begin(), s.runs.end(), offset / cluster,
                                  [](uint64_t vcn, const Run& r) { return vcn < r.vcn; });
    size_t i = static_cast<size_t>(after - s.runs.begin());
    size_t done = 0;
    while (done < count) {
        // The run holding the offset: the one before `after`, then each next.
        if (i == 0 || i > s.runs.size())
            return ERR_RUN_LIST;
        const Run& r = s.runs[i - 1];
        uint64_t vcn = offset / cluster;
        // A VCN past the end of the run found means the run list has a gap, or stops short of the
        // range.
        if (vcn < r.vcn || vcn - r.vcn >= r.length)
            return ERR_RUN_LIST; // the runs end before the range does
        // A run without clusters holds no bytes on the disk to read.
        if (r.kind != RunKind::Clusters)
            return ERR_SPARSE_READ;
        uint64_t inRun = (r.vcn + r.length) * cluster - offset;
        size_t n = static_cast<size_t>(std::min<uint64_t>(inRun, count - done));
        // For example, with 4096-byte clusters, a run at VCN 2 of length 3 at LCN 500, offset
        // 10000 and count 5000: inRun is 10480, n is 5000, and the disk offset is 500 × 4096 +
        // 1808 = 2049808.
        kwRet rc = piece((r.lcn + (vcn - r.vcn)) * cluster + offset % cluster, done, n);
        if (rc != KW_OK)
            return rc;
        done += n, offset += n;
        // Only a run used up to its end moves the index on. Otherwise the count is done.
        if (n == inRun)
            ++i;
    }
    return KW_OK;
}
