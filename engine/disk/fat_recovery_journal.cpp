// The FAT grow journal: its on-disk form, its checks and its replay.
#include "engine/disk/fat_recovery_journal.h"

#include "engine/disk/kwlib.h"
#include "include/kwbytes.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

namespace {

constexpr uint32_t kSector = 512;
constexpr char kMagic[] = "KWFATGROWJOURNAL"; // 16 bytes, no terminator
constexpr uint32_t kVersion = 1;
constexpr uint32_t kHeaderSumAt = 88;
constexpr uint32_t kRunBytes = 8;
constexpr uint32_t kRecordBytes = 16;
constexpr uint32_t kBatch = 64;

uint32_t CeilSectors(uint64_t bytes) {
    return static_cast<uint32_t>((bytes + kSector - 1) / kSector);
}

uint32_t KindMask(uint8_t bits) {
    return bits == 12 ? 0xFFFu : bits == 16 ? 0xFFFFu : 0xFFFFFFFFu;
}

void PutEntry(uint8_t bits, uint32_t n, uint32_t value, uint8_t* fat) {
    if (bits == 12) {
        uint8_t* at = fat + uint64_t{n} * 3 / 2;
        uint16_t word = kwbytes::LoadLe16(at);
        word = n % 2 != 0 ? static_cast<uint16_t>((word & 0x000F) | (value & 0xFFF) << 4)
                          : static_cast<uint16_t>((word & 0xF000) | (value & 0xFFF));
        kwbytes::StoreLe16(at, word);
    } else if (bits == 16) {
        kwbytes::StoreLe16(fat + uint64_t{n} * 2, static_cast<uint16_t>(value));
    } else {
        kwbytes::StoreLe32(fat + uint64_t{n} * 4, value);
    }
}

uint64_t FatBytes(uint8_t bits, uint32_t entries) {
    return bits == 12 ? (uint64_t{entries} * 3 + 1) / 2 : uint64_t{entries} * (bits / 8);
}

// The whole new FAT, from its records.
std::vector<uint8_t> BuildFat(const FAT_GROW_JOURNAL& j) {
    std::vector<uint8_t> fat(size_t{j.sectorsPerFat} * kSector + 2, 0);
    uint32_t mask = KindMask(j.fatBits);
    for (const FAT_GROW_RECORD& r : j.fat)
        for (uint32_t i = 0; i < r.count; ++i)
            PutEntry(j.fatBits, r.first + i, (r.value + i * r.step) & mask, fat.data());
    fat.resize(size_t{j.sectorsPerFat} * kSector);
    return fat;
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

uint32_t FAT_GROW_JOURNAL::RecordSectors() const {
    return CeilSectors(uint64_t{fat.size()} * kRecordBytes);
}

uint32_t FAT_GROW_JOURNAL::BodySectors() const {
    return RunTableSectors() + static_cast<uint32_t>(runData.size() / kSector) + RecordSectors();
}

std::vector<uint8_t> FAT_GROW_JOURNAL::EncodeBody() const {
    std::vector<uint8_t> body(size_t{BodySectors()} * kSector, 0);
    uint8_t* at = body.data();
    for (size_t i = 0; i < runs.size(); ++i) {
        kwbytes::StoreLe32(at + i * kRunBytes, runs[i].target);
        kwbytes::StoreLe32(at + i * kRunBytes + 4, runs[i].count);
    }
    at += size_t{RunTableSectors()} * kSector;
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
    return body;
}

void FAT_GROW_JOURNAL::EncodeHeader(std::span<const uint8_t> body, uint8_t* s) const {
    std::memset(s, 0, kSector);
    std::memcpy(s, kMagic, 16);
    uint32_t words[] = {kVersion,
                        partStart,
                        newSectors,
                        oldSectors,
                        bodyStart,
                        static_cast<uint32_t>(runs.size()),
                        static_cast<uint32_t>(runData.size() / kSector),
                        static_cast<uint32_t>(fat.size()),
                        fatFirst,
                        sectorsPerFat,
                        fatEntries};
    for (size_t i = 0; i < std::size(words); ++i)
        kwbytes::StoreLe32(s + 16 + 4 * i, words[i]);
    s[60] = fatBits;
    s[61] = fatCount;
    s[62] = newType;
    kwbytes::StoreLe64(s + 64, oldBootSum);
    kwbytes::StoreLe64(s + 72, newBootSum);
    kwbytes::StoreLe64(s + 80, FatJournalSum(body));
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
    const uint64_t journal = bodyStart, journalEnd = newSectors; // body, then up to the header
    auto overJournal = [&](uint64_t first, uint64_t end) {
        return first < journalEnd && end > journal;
    };
    if (overJournal(fatFirst, uint64_t{fatFirst} + uint64_t{fatCount} * sectorsPerFat))
        return "FATs over the journal";
    uint64_t data = 0;
    for (const FAT_GROW_RUN& r : runs) {
        if (r.count == 0 || uint64_t{r.target} + r.count > newSectors)
            return "run past the partition";
        if (overJournal(r.target, uint64_t{r.target} + r.count))
            return "run over the journal";
        data += r.count;
    }
    if (data * kSector != runData.size())
        return "runs and their data disagree";
    uint64_t next = 0;
    for (const FAT_GROW_RECORD& r : fat) {
        if (r.first < next || uint64_t{r.first} + r.count > fatEntries)
            return "FAT records out of order";
        next = uint64_t{r.first} + r.count;
    }
    return nullptr;
}

kwRet kwReadFatGrowJournal(DISK_RECORD* disk, uint32_t start, uint32_t count, FAT_GROW_JOURNAL* j,
                           bool* found) {
    *found = false;
    if (count < 2 || uint64_t{start} + count > uint64_t{UINT32_MAX} + 1)
        return KW_OK;
    uint8_t s[kSector];
    kwRet rc = phyRead(disk, start + count - 1, s, 1);
    if (rc != KW_OK)
        return rc;
    if (std::memcmp(s, kMagic, 16) != 0 || kwbytes::LoadLe32(s + 16) != kVersion ||
        kwbytes::LoadLe64(s + kHeaderSumAt) != FatJournalSum({s, kHeaderSumAt}) ||
        kwbytes::LoadLe32(s + 20) != start || kwbytes::LoadLe32(s + 24) != count)
        return KW_OK;
    *j = FAT_GROW_JOURNAL{};
    j->partStart = start;
    j->newSectors = count;
    j->oldSectors = kwbytes::LoadLe32(s + 28);
    j->bodyStart = kwbytes::LoadLe32(s + 32);
    uint32_t runCount = kwbytes::LoadLe32(s + 36), dataSectors = kwbytes::LoadLe32(s + 40);
    uint32_t records = kwbytes::LoadLe32(s + 44);
    j->fatFirst = kwbytes::LoadLe32(s + 48);
    j->sectorsPerFat = kwbytes::LoadLe32(s + 52);
    j->fatEntries = kwbytes::LoadLe32(s + 56);
    j->fatBits = s[60];
    j->fatCount = s[61];
    j->newType = s[62];
    j->oldBootSum = kwbytes::LoadLe64(s + 64);
    j->newBootSum = kwbytes::LoadLe64(s + 72);
    uint64_t bodySum = kwbytes::LoadLe64(s + 80);
    uint64_t body = uint64_t{CeilSectors(uint64_t{runCount} * kRunBytes)} + dataSectors +
                    CeilSectors(uint64_t{records} * kRecordBytes);
    // Every run names a sector at least, every record an entry at least.
    if (body == 0 || uint64_t{j->bodyStart} + body >= count || runCount > dataSectors ||
        records > j->fatEntries)
        return KW_OK;
    // The sum first, a batch at a time: only a body that matches it is held
    // whole.
    bool sound = false;
    rc = CheckBodySum(disk, start + j->bodyStart, body, bodySum, &sound);
    if (rc != KW_OK || !sound)
        return rc;
    std::vector<uint8_t> bytes(static_cast<size_t>(body) * kSector);
    for (uint64_t i = 0; i < body; i += kBatch) {
        auto n = static_cast<uint32_t>(std::min<uint64_t>(kBatch, body - i));
        rc = phyRead(disk, start + j->bodyStart + static_cast<uint32_t>(i),
                     bytes.data() + i * kSector, n);
        if (rc != KW_OK)
            return rc;
    }
    if (FatJournalSum(bytes) != bodySum) // changed between the two reads
        return KW_OK;
    const uint8_t* at = bytes.data();
    for (uint32_t i = 0; i < runCount; ++i)
        j->runs.push_back(
            {kwbytes::LoadLe32(at + i * kRunBytes), kwbytes::LoadLe32(at + i * kRunBytes + 4)});
    at += size_t{j->RunTableSectors()} * kSector;
    j->runData.assign(at, at + size_t{dataSectors} * kSector);
    at += size_t{dataSectors} * kSector;
    for (uint32_t i = 0; i < records; ++i) {
        const uint8_t* r = at + size_t{i} * kRecordBytes;
        j->fat.push_back({kwbytes::LoadLe32(r), kwbytes::LoadLe32(r + 4), kwbytes::LoadLe32(r + 8),
                          kwbytes::LoadLe32(r + 12)});
    }
    *found = j->Fault() == nullptr;
    return KW_OK;
}

kwRet kwApplyFatGrowJournal(DISK_RECORD* disk, const FAT_GROW_JOURNAL& j) {
    if (j.Fault() != nullptr)
        return ERR_BAD_ARGUMENT;
    const uint8_t* data = j.runData.data();
    for (const FAT_GROW_RUN& r : j.runs) {
        for (uint32_t i = 0; i < r.count; i += kBatch) {
            uint32_t n = std::min(kBatch, r.count - i);
            if (kwRet rc = phyWrite(disk, j.partStart + r.target + i, data, n); rc != KW_OK)
                return rc;
            data += size_t{n} * kSector;
        }
    }
    std::vector<uint8_t> fat = BuildFat(j);
    for (uint32_t copy = 0; copy < j.fatCount; ++copy) {
        uint32_t first = j.partStart + j.fatFirst + copy * j.sectorsPerFat;
        for (uint32_t i = 0; i < j.sectorsPerFat; i += kBatch) {
            uint32_t n = std::min(kBatch, j.sectorsPerFat - i);
            if (kwRet rc = phyWrite(disk, first + i, fat.data() + size_t{i} * kSector, n);
                rc != KW_OK)
                return rc;
        }
    }
    return phyFlush(disk);
}

kwRet kwEndFatGrowJournal(DISK_RECORD* disk, const FAT_GROW_JOURNAL& j) {
    uint8_t zero[kSector] = {};
    kwRet rc = phyWrite(disk, j.partStart + j.newSectors - 1, zero, 1);
    return rc == KW_OK ? phyFlush(disk) : rc;
}
