// The FAT grow journal: its on-disk form, its checks and its replay.
#include "engine/disk/fat_recovery_journal.h"

#include "engine/disk/fat_recovery.h"
#include "engine/disk/kwlib.h"
#include "include/kwbytes.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

namespace {

constexpr uint32_t kSector = 512;
constexpr char kMagic[] = "KWFATGROWJOURNAL"; // 16 bytes, no terminator
constexpr uint32_t kVersion = 2;
constexpr uint32_t kHeaderSumAt = 104;
constexpr uint8_t kFlagReplaying = 0x01;
constexpr uint32_t kRunBytes = 8;
// A run's count with this bit: a run of zeroed sectors, with no data.
constexpr uint32_t kZeroRun = 0x80000000u;
constexpr uint32_t kRecordBytes = 16;
constexpr uint32_t kBatch = 64;
// What a journal read back may hold in memory (its tables; the run data
// stays on disk): far above any grow's, far below what a forged count asks.
constexpr uint64_t kMostTableBytes = uint64_t{256} << 20;

uint32_t CeilSectors(uint64_t bytes) {
    return static_cast<uint32_t>((bytes + kSector - 1) / kSector);
}

uint32_t KindMask(uint8_t bits) {
    return bits == 12 ? 0xFFFu : bits == 16 ? 0xFFFFu : 0xFFFFFFFFu;
}

uint64_t FatBytes(uint8_t bits, uint32_t entries) {
    return bits == 12 ? (uint64_t{entries} * 3 + 1) / 2 : uint64_t{entries} * (bits / 8);
}

// The bytes of a FAT's two reserved entries (the marks of a protected update).
uint32_t ReservedBytes(uint8_t bits) {
    return bits == 12 ? 3 : bits == 16 ? 4 : 8;
}

// Entry n into a window of the FAT whose byte `base` is at buf[0]; bytes of
// the entry outside [0, size) are left.
void PutEntry(uint8_t bits, uint64_t n, uint32_t value, int64_t base, uint8_t* buf, size_t size) {
    auto put = [&](uint64_t at, uint8_t byte, uint8_t keepMask) {
        int64_t i = static_cast<int64_t>(at) - base;
        if (i >= 0 && static_cast<size_t>(i) < size)
            buf[i] = static_cast<uint8_t>((buf[i] & keepMask) | byte);
    };
    if (bits == 12) {
        uint64_t at = n * 3 / 2;
        uint32_t v = value & 0xFFF;
        if (n % 2 == 0) {
            put(at, static_cast<uint8_t>(v), 0x00);
            put(at + 1, static_cast<uint8_t>(v >> 8), 0xF0);
        } else {
            put(at, static_cast<uint8_t>(v << 4), 0x0F);
            put(at + 1, static_cast<uint8_t>(v >> 4), 0x00);
        }
        return;
    }
    uint32_t bytes = bits / 8;
    for (uint32_t k = 0; k < bytes; ++k)
        put(n * bytes + k, static_cast<uint8_t>(value >> (8 * k)), 0x00);
}

// Sectors [first, first + n) of the new FAT, from its records (sorted, apart);
// *cursor is the first record that may still reach them and moves on.
void BuildFatWindow(const FAT_GROW_JOURNAL& j, uint32_t first, uint32_t n, size_t* cursor,
                    uint8_t* out) {
    std::memset(out, 0, size_t{n} * kSector);
    const int64_t base = int64_t{first} * kSector;
    const uint64_t end = (uint64_t{first} + n) * kSector;
    const uint64_t per = j.fatBits == 12 ? 3 : j.fatBits / 4; // half-bytes per entry
    const uint64_t lo = uint64_t(base) * 2 / per > 1 ? uint64_t(base) * 2 / per - 1 : 0;
    const uint64_t hi = std::min<uint64_t>(end * 2 / per + 1, j.fatEntries);
    uint32_t mask = KindMask(j.fatBits);
    while (*cursor < j.fat.size() && uint64_t{j.fat[*cursor].first} + j.fat[*cursor].count <= lo)
        ++*cursor;
    for (size_t r = *cursor; r < j.fat.size() && j.fat[r].first < hi; ++r) {
        const FAT_GROW_RECORD& rec = j.fat[r];
        uint64_t from = std::max<uint64_t>(rec.first, lo);
        uint64_t to = std::min<uint64_t>(uint64_t{rec.first} + rec.count, hi);
        for (uint64_t e = from; e < to; ++e) {
            auto v = static_cast<uint32_t>(rec.value + (e - rec.first) * rec.step) & mask;
            PutEntry(j.fatBits, e, v, base, out, size_t{n} * kSector);
        }
    }
}

// Whether the `sectors` from `first` sum to `sum`, read a batch at a time.
kwRet CheckBodySum(DISK_RECORD* disk, uint32_t first, uint64_t sectors, uint64_t sum, bool* sound) {
    std::vector<uint8_t> batch(size_t{kBatch} * kSector);
    uint64_t h = kFatJournalSumStart;
    for (uint64_t i = 0; i < sectors; i += kBatch) {
        auto n = static_cast<uint32_t>(std::min<uint64_t>(kBatch, sectors - i));
        if (kwRet rc = phyRead(disk, first + static_cast<uint32_t>(i), batch.data(), n);
            rc != KW_OK)
            return rc;
        h = FatJournalSum({batch.data(), size_t{n} * kSector}, h);
    }
    *sound = h == sum;
    return KW_OK;
}

// `count` table entries of `width` bytes from the sectors at `first`.
kwRet ReadTable(DISK_RECORD* disk, uint32_t first, uint32_t count, uint32_t width,
                std::vector<uint8_t>* bytes) {
    uint32_t sectors = CeilSectors(uint64_t{count} * width);
    bytes->assign(size_t{sectors} * kSector, 0);
    for (uint32_t i = 0; i < sectors; i += kBatch) {
        uint32_t n = std::min(kBatch, sectors - i);
        if (kwRet rc = phyRead(disk, first + i, bytes->data() + size_t{i} * kSector, n);
            rc != KW_OK)
            return rc;
    }
    return KW_OK;
}

// A header sector of this version that names the partition at `start`.
bool HeaderSound(const uint8_t* s, uint32_t start) {
    return std::memcmp(s, kMagic, 16) == 0 && kwbytes::LoadLe32(s + 16) == kVersion &&
           kwbytes::LoadLe64(s + kHeaderSumAt) == FatJournalSum({s, kHeaderSumAt}) &&
           kwbytes::LoadLe32(s + 20) == start;
}

void ParseHeader(const uint8_t* s, FAT_GROW_JOURNAL* j, uint32_t* runCount, uint32_t* records,
                 uint32_t* stampCount) {
    *j = FAT_GROW_JOURNAL{};
    j->partStart = kwbytes::LoadLe32(s + 20);
    j->newSectors = kwbytes::LoadLe32(s + 24);
    j->oldSectors = kwbytes::LoadLe32(s + 28);
    j->bodyStart = kwbytes::LoadLe32(s + 32);
    *runCount = kwbytes::LoadLe32(s + 36);
    j->dataSectors = kwbytes::LoadLe32(s + 40);
    *records = kwbytes::LoadLe32(s + 44);
    j->fatFirst = kwbytes::LoadLe32(s + 48);
    j->sectorsPerFat = kwbytes::LoadLe32(s + 52);
    j->fatEntries = kwbytes::LoadLe32(s + 56);
    j->fatBits = s[60];
    j->fatCount = s[61];
    j->newType = s[62];
    j->replaying = (s[63] & kFlagReplaying) != 0;
    j->oldBootSum = kwbytes::LoadLe64(s + 64);
    j->newBootSum = kwbytes::LoadLe64(s + 72);
    j->bodySum = kwbytes::LoadLe64(s + 80);
    *stampCount = kwbytes::LoadLe32(s + 88);
    j->oldFatFirst = kwbytes::LoadLe32(s + 92);
    j->stamp = kwbytes::LoadLe64(s + 96);
}

// The counts of a header against its partition, before anything of its
// body is read or held: a body inside the partition below the header, every
// run naming one sector at least, every record one entry at least, tables
// of a bounded size.
const char* CountsFault(const FAT_GROW_JOURNAL& j, uint32_t runCount, uint32_t records,
                        uint32_t stamps, uint32_t count, uint64_t* body) {
    *body = uint64_t{CeilSectors(uint64_t{runCount} * kRunBytes)} +
            CeilSectors(uint64_t{stamps} * kRunBytes) + j.dataSectors +
            CeilSectors(uint64_t{records} * kRecordBytes);
    if (*body == 0 || uint64_t{j.bodyStart} + *body >= count)
        return "its body does not lie inside the partition";
    if (runCount > count || records > j.fatEntries || stamps > j.oldSectors || j.oldSectors > count)
        return "its counts disagree";
    if ((uint64_t{runCount} + stamps) * kRunBytes + uint64_t{records} * kRecordBytes >
        kMostTableBytes)
        return "its tables are too large";
    return nullptr;
}

kwRet ReadTables(DISK_RECORD* disk, FAT_GROW_JOURNAL* j, uint32_t runCount, uint32_t records,
                 uint32_t stamps) {
    std::vector<uint8_t> t;
    uint32_t at = j->partStart + j->bodyStart;
    kwRet rc = ReadTable(disk, at, runCount, kRunBytes, &t);
    for (uint32_t i = 0; rc == KW_OK && i < runCount; ++i) {
        uint32_t count = kwbytes::LoadLe32(&t[size_t{i} * kRunBytes + 4]);
        j->runs.push_back({kwbytes::LoadLe32(&t[size_t{i} * kRunBytes]), count & ~kZeroRun,
                           (count & kZeroRun) != 0});
    }
    at += CeilSectors(uint64_t{runCount} * kRunBytes);
    if (rc == KW_OK)
        rc = ReadTable(disk, at, stamps, kRunBytes, &t);
    for (uint32_t i = 0; rc == KW_OK && i < stamps; ++i)
        j->stamped.push_back({kwbytes::LoadLe32(&t[size_t{i} * kRunBytes]),
                              kwbytes::LoadLe32(&t[size_t{i} * kRunBytes + 4])});
    at += CeilSectors(uint64_t{stamps} * kRunBytes) + j->dataSectors;
    if (rc == KW_OK)
        rc = ReadTable(disk, at, records, kRecordBytes, &t);
    for (uint32_t i = 0; rc == KW_OK && i < records; ++i) {
        const uint8_t* r = &t[size_t{i} * kRecordBytes];
        j->fat.push_back({kwbytes::LoadLe32(r), kwbytes::LoadLe32(r + 4), kwbytes::LoadLe32(r + 8),
                          kwbytes::LoadLe32(r + 12)});
    }
    return rc;
}

// What a replay leaves in each sector its runs name: run data (its index
// in the body's data) or zeros. Runs that overlap make it ambiguous.
class RunIndex {
public:
    struct Span {
        uint32_t target;
        uint32_t count;
        bool zeros;
        uint64_t data; // index of its first sector in the run data
    };
    // False when two runs name one sector.
    bool Build(const std::vector<FAT_GROW_RUN>& runs) {
        uint64_t data = 0;
        for (const FAT_GROW_RUN& r : runs) {
            spans_.push_back({r.target, r.count, r.zeros, data});
            data += r.zeros ? 0 : r.count;
        }
        std::sort(spans_.begin(), spans_.end(),
                  [](const Span& a, const Span& b) { return a.target < b.target; });
        for (size_t i = 1; i < spans_.size(); ++i)
            if (uint64_t{spans_[i - 1].target} + spans_[i - 1].count > spans_[i].target)
                return false;
        return true;
    }
    // The span that writes sector `s`, or null.
    const Span* Find(uint32_t s) const {
        auto it = std::upper_bound(spans_.begin(), spans_.end(), s,
                                   [](uint32_t v, const Span& sp) { return v < sp.target; });
        if (it == spans_.begin() || s >= uint64_t{(it - 1)->target} + (it - 1)->count)
            return nullptr;
        return &*(it - 1);
    }
    const std::vector<Span>& Spans() const { return spans_; }

private:
    std::vector<Span> spans_;
};

// The sectors of the old volume a journal's stamp covers, merged and in
// order (a forged table may hold them in any order, overlapping).
class StampedSectors {
public:
    explicit StampedSectors(const std::vector<FAT_GROW_RUN>& stamped) {
        for (const FAT_GROW_RUN& r : stamped)
            spans_.push_back({r.target, uint64_t{r.target} + r.count});
        std::sort(spans_.begin(), spans_.end());
        size_t out = 0;
        for (const auto& sp : spans_) {
            if (out > 0 && sp.first <= spans_[out - 1].second)
                spans_[out - 1].second = std::max(spans_[out - 1].second, sp.second);
            else
                spans_[out++] = sp;
        }
        spans_.resize(out);
    }
    bool Contains(uint32_t s) const {
        auto it = std::upper_bound(spans_.begin(), spans_.end(),
                                   std::pair<uint64_t, uint64_t>{s, ~uint64_t{0}});
        return it != spans_.begin() && s < (it - 1)->second;
    }

private:
    std::vector<std::pair<uint64_t, uint64_t>> spans_;
};

// The folders of the volume a journal leaves, walked from its root through
// its own new FAT (its records) and the bytes a replay leaves in each folder
// sector: every folder cluster marked. A folder sector is read from the
// journal's runs; from the disk only where the journal may leave it as it
// is: never for a journal of the partition's own size (a relayout writes
// every folder of its new volume, and the disk holds the old volume's bytes
// there), and for a grow only where its stamp covers nothing of the old
// volume (a grow writes the folders it moves into clusters free in both
// layouts before its commit). The bytes the old volume keeps in a folder's
// place never stand for the new folder. Bounded: each cluster is walked once.
class NewFolders {
public:
    NewFolders(DISK_RECORD* disk, const FAT_GROW_JOURNAL& j, const FAT_RECOVERY_LAYOUT& l,
               const RunIndex& runs)
        : disk_(disk), j_(j), l_(l), runs_(runs), stamped_(j.stamped),
          whole_(j.oldSectors == j.newSectors), folder_(size_t{l.clusterCount} + 2, false) {}

    kwRet Walk(const uint8_t* boot) {
        if (l_.fatBits == 32) {
            uint32_t root = kwbytes::LoadLe32(boot + 44);
            if (!isCluster(root))
                fault_ = "its new volume's root is no cluster of it";
            pending_.push_back(root);
        } else {
            uint32_t first = l_.rootStart - j_.partStart;
            uint32_t sectors = (l_.rootEntries * 32 + kSector - 1) / kSector;
            if (whole_)
                requireWritten(first, sectors);
            bool end = false;
            for (uint32_t i = 0; i < sectors && !end && fault_ == nullptr; ++i)
                if (kwRet rc = scanSector(first + i, &end); rc != KW_OK)
                    return rc;
        }
        while (!pending_.empty() && fault_ == nullptr) {
            uint32_t c = pending_.back();
            pending_.pop_back();
            if (kwRet rc = walkFolder(c); rc != KW_OK)
                return rc;
        }
        return KW_OK;
    }
    bool IsFolder(uint32_t cluster) const { return cluster < folder_.size() && folder_[cluster]; }
    // Why the walk met a folder the journal leaves unwritten, or null.
    const char* Fault() const { return fault_; }

private:
    bool isCluster(uint32_t c) const { return c >= 2 && c < folder_.size(); }
    uint32_t firstSector(uint32_t c) const {
        return l_.dataStart - j_.partStart + (c - 2) * l_.sectorsPerCluster;
    }

    void requireWritten(uint32_t first, uint32_t count) {
        for (uint32_t s = first; s < first + count && fault_ == nullptr; ++s)
            if (runs_.Find(s) == nullptr)
                fault_ = "a folder of its new volume is left unwritten";
    }

    // Entry n of the new FAT, from its records (sorted, apart); 0 where none.
    uint32_t entry(uint32_t n) const {
        auto it =
            std::upper_bound(j_.fat.begin(), j_.fat.end(), n,
                             [](uint32_t v, const FAT_GROW_RECORD& r) { return v < r.first; });
        if (it == j_.fat.begin() || n >= uint64_t{(it - 1)->first} + (it - 1)->count)
            return 0;
        uint32_t v = (it - 1)->value + (n - (it - 1)->first) * (it - 1)->step;
        return v & (j_.fatBits == 32 ? 0x0FFFFFFFu : KindMask(j_.fatBits));
    }

    // A folder's chain marked (up to a cluster already marked), then its
    // entries read up to the end mark.
    kwRet walkFolder(uint32_t first) {
        std::vector<uint32_t> chain;
        for (uint32_t c = first; isCluster(c) && !folder_[c]; c = entry(c)) {
            folder_[c] = true;
            chain.push_back(c);
            if (whole_)
                requireWritten(firstSector(c), l_.sectorsPerCluster);
        }
        bool end = false;
        for (size_t k = 0; k < chain.size() && !end && fault_ == nullptr; ++k) {
            uint32_t s = firstSector(chain[k]);
            for (uint32_t i = 0; i < l_.sectorsPerCluster && !end && fault_ == nullptr; ++i)
                if (kwRet rc = scanSector(s + i, &end); rc != KW_OK)
                    return rc;
        }
        return KW_OK;
    }

    // The folder entries of partition sector `s` as a replay leaves it;
    // *end at the folder's end mark.
    kwRet scanSector(uint32_t s, bool* end) {
        uint8_t b[kSector] = {};
        const RunIndex::Span* span = runs_.Find(s);
        if (span == nullptr && (whole_ || stamped_.Contains(s))) {
            fault_ = "a folder of its new volume is left unwritten";
            return KW_OK;
        }
        uint64_t at = span == nullptr ? uint64_t{j_.partStart} + s
                                      : uint64_t{j_.partStart} + j_.DataStart() + span->data +
                                            (s - span->target);
        if (span == nullptr || !span->zeros)
            if (kwRet rc = phyRead(disk_, static_cast<uint32_t>(at), b, 1); rc != KW_OK)
                return rc;
        for (uint32_t k = 0; k < kSector; k += 32) {
            const uint8_t* e = b + k;
            if (e[0] == 0) {
                *end = true;
                return KW_OK;
            }
            if (e[0] == 0xE5 || e[0] == '.' || e[11] == 0x0F || (e[11] & 0x18) != 0x10)
                continue;
            uint32_t c = kwbytes::LoadLe16(e + 26);
            if (l_.fatBits == 32)
                c |= uint32_t{kwbytes::LoadLe16(e + 20)} << 16;
            if (isCluster(c) && !folder_[c])
                pending_.push_back(c);
        }
        return KW_OK;
    }

    DISK_RECORD* disk_;
    const FAT_GROW_JOURNAL& j_;
    const FAT_RECOVERY_LAYOUT& l_;
    const RunIndex& runs_;
    const StampedSectors stamped_;
    const bool whole_; // a journal of the partition's own size: it writes every folder
    std::vector<bool> folder_;
    std::vector<uint32_t> pending_;
    const char* fault_ = nullptr;
};

// A journal writes its new volume's system area and the clusters of the
// folders that volume holds, nothing else (no file's data, no sector past
// its clusters); it leaves no folder of its new volume to bytes the old
// volume keeps there (a relayout, no folder at all).
kwRet ReachFault(DISK_RECORD* disk, const FAT_GROW_JOURNAL& j, const FAT_RECOVERY_LAYOUT& l,
                 const uint8_t* boot, const char** why) {
    RunIndex runs;
    if (!runs.Build(j.runs)) {
        *why = "two of its runs write one sector";
        return KW_OK;
    }
    const uint64_t dataStart = l.dataStart - j.partStart;
    const uint64_t dataEnd = dataStart + uint64_t{l.clusterCount} * l.sectorsPerCluster;
    const auto& spans = runs.Spans();
    if (j.oldSectors != j.newSectors &&
        (spans.empty() || uint64_t{spans.back().target} + spans.back().count <= dataStart))
        return KW_OK; // a grow of the system area alone
    NewFolders folders(disk, j, l, runs);
    if (kwRet rc = folders.Walk(boot); rc != KW_OK)
        return rc;
    if ((*why = folders.Fault()) != nullptr)
        return KW_OK;
    for (const RunIndex::Span& sp : spans) {
        uint64_t end = uint64_t{sp.target} + sp.count;
        if (end > dataStart && end > dataEnd) {
            *why = "a run writes past its volume's clusters";
            return KW_OK;
        }
        for (uint64_t s = std::max<uint64_t>(sp.target, dataStart); s < end;
             s += l.sectorsPerCluster - (s - dataStart) % l.sectorsPerCluster)
            if (!folders.IsFolder(
                    static_cast<uint32_t>((s - dataStart) / l.sectorsPerCluster + 2))) {
                *why = "a run writes a cluster that is no folder of its new volume";
                return KW_OK;
            }
    }
    return KW_OK;
}

// The journal's FATs and runs against the layout its own new boot sector
// (the first sector its runs write, at the partition's sector 0) describes.
kwRet LayoutFault(DISK_RECORD* disk, const FAT_GROW_JOURNAL& j, const char** why) {
    *why = nullptr;
    if (j.runs.empty() || j.runs[0].target != 0 || j.runs[0].zeros) {
        *why = "it writes no boot sector";
        return KW_OK;
    }
    uint8_t boot[kSector];
    if (kwRet rc = phyRead(disk, j.partStart + j.DataStart(), boot, 1); rc != KW_OK)
        return rc;
    FAT_RECOVERY_LAYOUT l;
    if (FatJournalSum({boot, kSector}) != j.newBootSum ||
        !FAT_RECOVERY_LAYOUT::parse({boot, kSector}, j.partStart, &l) ||
        l.Fault(j.newSectors) != nullptr) {
        *why = "the boot sector it writes is no sound FAT boot sector of the partition";
        return KW_OK;
    }
    if (l.firstFat - j.partStart != j.fatFirst || l.sectorsPerFat != j.sectorsPerFat ||
        l.fatCount != j.fatCount || l.fatBits != j.fatBits ||
        uint64_t{l.clusterCount} + 2 != j.fatEntries) {
        *why = "its FATs are not where its boot sector puts them";
        return KW_OK;
    }
    uint64_t fatEnd = uint64_t{j.fatFirst} + uint64_t{j.fatCount} * j.sectorsPerFat;
    for (const FAT_GROW_RUN& r : j.runs)
        if (r.target < fatEnd && uint64_t{r.target} + r.count > j.fatFirst)
            *why = "a run writes over its FATs";
    return *why != nullptr ? KW_OK : ReachFault(disk, j, l, boot, why);
}

kwRet WriteHeader(DISK_RECORD* disk, const FAT_GROW_JOURNAL& j) {
    uint8_t s[kSector];
    j.EncodeHeader(s);
    kwRet rc = phyWrite(disk, j.partStart + j.newSectors - 1, s, 1);
    return rc == KW_OK ? phyFlush(disk) : rc;
}

// Whether the sector at `at` holds a header of the same journal as `h`
// (the replay's mark aside).
bool SameJournal(const uint8_t* s, const uint8_t* h, uint32_t start) {
    if (!HeaderSound(s, start))
        return false;
    return std::memcmp(s + 16, h + 16, 63 - 16) == 0 && std::memcmp(s + 64, h + 64, 40) == 0;
}

kwRet ZeroSector(DISK_RECORD* disk, uint32_t at) {
    uint8_t zero[kSector] = {};
    return phyWrite(disk, at, zero, 1);
}

} // namespace

uint64_t FatJournalSum(std::span<const uint8_t> bytes, uint64_t h) {
    for (uint8_t b : bytes) {
        h ^= b;
        h *= 0x100000001b3ull;
    }
    return h;
}

uint32_t FAT_GROW_JOURNAL::RunTableSectors() const {
    return CeilSectors(uint64_t{runs.size()} * kRunBytes);
}

uint32_t FAT_GROW_JOURNAL::StampTableSectors() const {
    return CeilSectors(uint64_t{stamped.size()} * kRunBytes);
}

uint32_t FAT_GROW_JOURNAL::RecordSectors() const {
    return CeilSectors(uint64_t{fat.size()} * kRecordBytes);
}

uint32_t FAT_GROW_JOURNAL::BodySectors() const {
    return RunTableSectors() + StampTableSectors() + dataSectors + RecordSectors();
}

std::vector<uint8_t> FAT_GROW_JOURNAL::EncodeBody() {
    dataSectors = static_cast<uint32_t>(runData.size() / kSector);
    std::vector<uint8_t> body(size_t{BodySectors()} * kSector, 0);
    uint8_t* at = body.data();
    for (const auto* table : {&runs, &stamped}) {
        for (size_t i = 0; i < table->size(); ++i) {
            const FAT_GROW_RUN& r = (*table)[i];
            kwbytes::StoreLe32(at + i * kRunBytes, r.target);
            kwbytes::StoreLe32(at + i * kRunBytes + 4, r.count | (r.zeros ? kZeroRun : 0));
        }
        at += size_t{CeilSectors(uint64_t{table->size()} * kRunBytes)} * kSector;
    }
    if (!runData.empty())
        std::memcpy(at, runData.data(), runData.size());
    at += runData.size();
    for (size_t i = 0; i < fat.size(); ++i) {
        uint8_t* r = at + i * kRecordBytes;
        kwbytes::StoreLe32(r, fat[i].first);
        kwbytes::StoreLe32(r + 4, fat[i].count);
        kwbytes::StoreLe32(r + 8, fat[i].value);
        kwbytes::StoreLe32(r + 12, fat[i].step);
    }
    bodySum = FatJournalSum(body);
    return body;
}

void FAT_GROW_JOURNAL::EncodeHeader(uint8_t* s) const {
    std::memset(s, 0, kSector);
    std::memcpy(s, kMagic, 16);
    uint32_t words[] = {kVersion,    partStart,
                        newSectors,  oldSectors,
                        bodyStart,   static_cast<uint32_t>(runs.size()),
                        dataSectors, static_cast<uint32_t>(fat.size()),
                        fatFirst,    sectorsPerFat,
                        fatEntries};
    for (size_t i = 0; i < std::size(words); ++i)
        kwbytes::StoreLe32(s + 16 + 4 * i, words[i]);
    s[60] = fatBits;
    s[61] = fatCount;
    s[62] = newType;
    s[63] = replaying ? kFlagReplaying : 0;
    kwbytes::StoreLe64(s + 64, oldBootSum);
    kwbytes::StoreLe64(s + 72, newBootSum);
    kwbytes::StoreLe64(s + 80, bodySum);
    kwbytes::StoreLe32(s + 88, static_cast<uint32_t>(stamped.size()));
    kwbytes::StoreLe32(s + 92, oldFatFirst);
    kwbytes::StoreLe64(s + 96, stamp);
    kwbytes::StoreLe64(s + kHeaderSumAt, FatJournalSum({s, kHeaderSumAt}));
}

const char* FAT_GROW_JOURNAL::Fault() const {
    if (fatBits != 12 && fatBits != 16 && fatBits != 32)
        return "no FAT kind";
    if (fatCount == 0 || fatCount > 4 || sectorsPerFat == 0 || fatFirst == 0)
        return "no FATs";
    if (uint64_t{fatFirst} + uint64_t{fatCount} * sectorsPerFat >= newSectors ||
        FatBytes(fatBits, fatEntries) > uint64_t{sectorsPerFat} * kSector)
        return "FATs past the partition";
    if (uint64_t{bodyStart} + BodySectors() >= newSectors)
        return "body past the partition";
    if (oldSectors == 0 || oldSectors > newSectors || oldFatFirst == 0 || oldFatFirst >= oldSectors)
        return "no old volume";
    // The journal (body to header) and the header's copy: nothing may be
    // written over them before the replay ends.
    auto overJournal = [&](uint64_t first, uint64_t end) {
        return (first < newSectors && end > bodyStart) || (first <= oldSectors && end > oldSectors);
    };
    if (bodyStart <= oldSectors && uint64_t{bodyStart} + BodySectors() > oldSectors)
        return "body over the header's copy";
    if (overJournal(fatFirst, uint64_t{fatFirst} + uint64_t{fatCount} * sectorsPerFat))
        return "FATs over the journal";
    uint64_t data = 0;
    for (const FAT_GROW_RUN& r : runs) {
        if (r.count == 0 || r.count >= kZeroRun || uint64_t{r.target} + r.count > newSectors)
            return "run past the partition";
        if (overJournal(r.target, uint64_t{r.target} + r.count))
            return "run over the journal";
        data += r.zeros ? 0 : r.count;
    }
    if (data != dataSectors || (!runData.empty() && data * kSector != runData.size()))
        return "runs and their data disagree";
    for (const FAT_GROW_RUN& r : stamped)
        if (r.count == 0 || r.zeros || uint64_t{r.target} + r.count > oldSectors)
            return "stamped sectors past the old volume";
    uint64_t next = 0;
    for (const FAT_GROW_RECORD& r : fat) {
        if (r.first < next || uint64_t{r.first} + r.count > fatEntries)
            return "FAT records out of order";
        next = uint64_t{r.first} + r.count;
    }
    return nullptr;
}

kwRet kwReadFatGrowJournal(DISK_RECORD* disk, uint32_t start, uint32_t count, FAT_GROW_JOURNAL* j,
                           bool* found, const char** why) {
    *found = false;
    const char* unused = nullptr;
    const char*& reason = why != nullptr ? *why : unused;
    reason = nullptr;
    if (count < 2 || uint64_t{start} + count > uint64_t{UINT32_MAX} + 1)
        return KW_OK;
    uint8_t s[kSector];
    kwRet rc = phyRead(disk, start + count - 1, s, 1);
    if (rc != KW_OK || !HeaderSound(s, start) || kwbytes::LoadLe32(s + 24) != count)
        return rc;
    uint32_t runCount = 0, records = 0, stamps = 0;
    ParseHeader(s, j, &runCount, &records, &stamps);
    uint64_t body = 0;
    if ((reason = CountsFault(*j, runCount, records, stamps, count, &body)) != nullptr)
        return KW_OK;
    // The sum first, a batch at a time: only the tables of a body that
    // matches it are held.
    bool sound = false;
    rc = CheckBodySum(disk, start + j->bodyStart, body, j->bodySum, &sound);
    if (rc != KW_OK || !sound) {
        reason = sound ? nullptr : "its body does not match its checksum";
        return rc;
    }
    try {
        rc = ReadTables(disk, j, runCount, records, stamps);
    } catch (const std::bad_alloc&) {
        rc = ERR_NO_MEMORY;
    }
    if (rc != KW_OK)
        return rc;
    if ((reason = j->Fault()) != nullptr)
        return KW_OK;
    try {
        rc = LayoutFault(disk, *j, &reason);
    } catch (const std::bad_alloc&) {
        rc = ERR_NO_MEMORY;
    }
    *found = rc == KW_OK && reason == nullptr;
    return rc;
}

kwRet kwFatGrowJournalStampHolds(DISK_RECORD* disk, const FAT_GROW_JOURNAL& j, bool* holds) {
    *holds = false;
    std::vector<uint8_t> batch(size_t{kBatch} * kSector);
    // The marks lie in the reserved entries of the old volume's FAT, whose
    // kind its own boot sector gives (a relayout may change it).
    FAT_RECOVERY_LAYOUT old;
    if (kwRet rc = phyRead(disk, j.partStart, batch.data(), 1); rc != KW_OK)
        return rc;
    if (!FAT_RECOVERY_LAYOUT::parse({batch.data(), kSector}, j.partStart, &old))
        return KW_OK;
    uint64_t h = kFatJournalSumStart;
    for (const FAT_GROW_RUN& r : j.stamped) {
        for (uint32_t i = 0; i < r.count; i += kBatch) {
            uint32_t n = std::min(kBatch, r.count - i), first = r.target + i;
            if (kwRet rc = phyRead(disk, j.partStart + first, batch.data(), n); rc != KW_OK)
                return rc;
            if (j.oldFatFirst >= first && j.oldFatFirst < first + n)
                std::memset(&batch[size_t{j.oldFatFirst - first} * kSector], 0,
                            ReservedBytes(old.fatBits));
            h = FatJournalSum({batch.data(), size_t{n} * kSector}, h);
        }
    }
    *holds = h == j.stamp;
    return KW_OK;
}

kwRet kwApplyFatGrowJournal(DISK_RECORD* disk, const FAT_GROW_JOURNAL& j) {
    if (j.Fault() != nullptr)
        return ERR_BAD_ARGUMENT;
    std::vector<uint8_t> buf(size_t{kBatch} * kSector);
    const std::vector<uint8_t> zeros(size_t{kBatch} * kSector, 0);
    size_t used = 0; // sectors of run data written so far
    for (const FAT_GROW_RUN& r : j.runs) {
        for (uint32_t i = 0; i < r.count; i += kBatch) {
            uint32_t n = std::min(kBatch, r.count - i);
            const uint8_t* data = buf.data();
            if (r.zeros) {
                if (kwRet rc = phyWrite(disk, j.partStart + r.target + i, zeros.data(), n);
                    rc != KW_OK)
                    return rc;
                continue;
            }
            if (!j.runData.empty()) {
                data = j.runData.data() + used * kSector;
            } else {
                kwRet rc = phyRead(disk, j.partStart + j.DataStart() + static_cast<uint32_t>(used),
                                   buf.data(), n);
                if (rc != KW_OK)
                    return rc;
            }
            if (kwRet rc = phyWrite(disk, j.partStart + r.target + i, data, n); rc != KW_OK)
                return rc;
            used += n;
        }
    }
    size_t cursor = 0;
    for (uint32_t i = 0; i < j.sectorsPerFat; i += kBatch) {
        uint32_t n = std::min(kBatch, j.sectorsPerFat - i);
        BuildFatWindow(j, i, n, &cursor, buf.data());
        for (uint32_t copy = 0; copy < j.fatCount; ++copy) {
            uint32_t first = j.partStart + j.fatFirst + copy * j.sectorsPerFat + i;
            if (kwRet rc = phyWrite(disk, first, buf.data(), n); rc != KW_OK)
                return rc;
        }
    }
    return phyFlush(disk);
}

kwRet kwReplayFatGrowJournal(DISK_RECORD* disk, FAT_GROW_JOURNAL& j) {
    kwRet rc = KW_OK;
    if (!j.replaying) {
        j.replaying = true;
        rc = WriteHeader(disk, j);
    }
    if (rc == KW_OK)
        rc = kwApplyFatGrowJournal(disk, j);
    return rc == KW_OK ? kwEndFatGrowJournal(disk, j) : rc;
}

kwRet kwEndFatGrowJournal(DISK_RECORD* disk, const FAT_GROW_JOURNAL& j) {
    uint8_t header[kSector], copy[kSector];
    j.EncodeHeader(header);
    // A journal of the partition's own size has no copy (its header's
    // write is its commit).
    kwRet rc = KW_OK;
    bool copied = j.oldSectors < j.newSectors;
    if (copied)
        rc = phyRead(disk, j.partStart + j.oldSectors, copy, 1);
    if (rc == KW_OK && copied && SameJournal(copy, header, j.partStart))
        rc = ZeroSector(disk, j.partStart + j.oldSectors);
    if (rc == KW_OK)
        rc = phyFlush(disk);
    if (rc == KW_OK)
        rc = ZeroSector(disk, j.partStart + j.newSectors - 1);
    return rc == KW_OK ? phyFlush(disk) : rc;
}

kwRet kwDropUncommittedFatGrowJournal(DISK_RECORD* disk, uint32_t start, uint32_t count,
                                      bool* dropped) {
    *dropped = false;
    uint64_t copyAt = uint64_t{start} + count;
    if (disk == nullptr || copyAt >= UINT32_MAX ||
        (disk->totalSectors != 0 && copyAt >= disk->totalSectors))
        return KW_OK;
    uint8_t copy[kSector], header[kSector];
    if (phyRead(disk, static_cast<uint32_t>(copyAt), copy, 1) != KW_OK ||
        !HeaderSound(copy, start) || kwbytes::LoadLe32(copy + 28) != count)
        return KW_OK; // past the disk's end, or no copy there
    uint64_t headerAt = uint64_t{start} + kwbytes::LoadLe32(copy + 24) - 1;
    if (headerAt <= copyAt || headerAt >= UINT32_MAX ||
        (disk->totalSectors != 0 && headerAt >= disk->totalSectors))
        return KW_OK;
    kwRet rc = phyRead(disk, static_cast<uint32_t>(headerAt), header, 1);
    if (rc != KW_OK)
        return rc;
    if (SameJournal(header, copy, start))
        rc = ZeroSector(disk, static_cast<uint32_t>(headerAt));
    if (rc == KW_OK)
        rc = phyFlush(disk);
    if (rc == KW_OK)
        rc = ZeroSector(disk, static_cast<uint32_t>(copyAt));
    if (rc == KW_OK)
        rc = phyFlush(disk);
    *dropped = rc == KW_OK;
    return rc;
}
