// Fuzzes the reading of a FAT grow's journal, its stamp and its replay. The input's
// first sector is the header, at the partition's last sector; the rest lies
// just before it. When the input's first byte is odd, the header is first
// given the partition's place and size, the body's place and both checksums,
// so runs reach the checks behind them. A journal read as sound must be
// replayable inside its partition, never over its own header or body, and
// must read back the same after its replay (a replay cut part way is run
// again from it).
#include "engine/disk/fat_recovery_journal.h"
#include "engine/disk/kwlib.h"
#include "include/kwbytes.h"
#include "platform/disk/disk_driver.h"
#include "tests/fuzz/sparse_disk.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr uint32_t kStart = 8;
constexpr uint32_t kCount = 1024;
constexpr uint64_t kDiskSectors = kStart + kCount + 8;

// A memory disk that traps on a write outside the partition, on its last
// sector (the header), inside the body [bodyFirst, bodyEnd) or on the
// header's copy.
class GuardedDisk : public kw::fuzz::SparseDisk {
public:
    GuardedDisk(const uint8_t* data, size_t size) : SparseDisk(data, size, kDiskSectors, true) {}
    kw::plat::DiskIoResult Write(uint64_t sector, const void* buffer, uint32_t count) override {
        if (sector < kStart || sector + count > kStart + kCount - 1 ||
            (sector < bodyEnd && sector + count > bodyFirst) ||
            (sector <= copy && sector + count > copy))
            __builtin_trap();
        return SparseDisk::Write(sector, buffer, count);
    }
    uint64_t bodyFirst = 0, bodyEnd = 0, copy = UINT64_MAX;
};

// The header's sums and places made to agree with the body that follows
// (the old size, where the header's copy lies, kept below the body, or
// the partition's own size: a journal with no copy).
void Seal(std::vector<uint8_t>& disk, uint32_t bodySectors) {
    uint8_t* h = disk.data() + (uint64_t{kStart} + kCount - 1) * 512;
    uint32_t bodyStart = kCount - 1 - bodySectors;
    kwbytes::StoreLe32(h + 16, 2);
    kwbytes::StoreLe32(h + 20, kStart);
    kwbytes::StoreLe32(h + 24, kCount);
    uint32_t old = kwbytes::LoadLe32(h + 28);
    kwbytes::StoreLe32(h + 28, old == kCount ? kCount : old % (bodyStart + 1));
    kwbytes::StoreLe32(h + 32, bodyStart);
    uint64_t runs = kwbytes::LoadLe32(h + 36), data = kwbytes::LoadLe32(h + 40);
    uint64_t records = kwbytes::LoadLe32(h + 44), stamps = kwbytes::LoadLe32(h + 88);
    uint64_t body =
        (runs * 8 + 511) / 512 + (stamps * 8 + 511) / 512 + data + (records * 16 + 511) / 512;
    if (body != 0 && body <= bodySectors)
        kwbytes::StoreLe64(h + 80,
                           FatJournalSum({disk.data() + (uint64_t{kStart} + bodyStart) * 512,
                                          static_cast<size_t>(body) * 512}));
    kwbytes::StoreLe64(h + 104, FatJournalSum({h, 104}));
}

bool SameRuns(const std::vector<FAT_GROW_RUN>& a, const std::vector<FAT_GROW_RUN>& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].target != b[i].target || a[i].count != b[i].count || a[i].zeros != b[i].zeros)
            return false;
    return true;
}

bool Same(const FAT_GROW_JOURNAL& a, const FAT_GROW_JOURNAL& b) {
    if (!SameRuns(a.runs, b.runs) || !SameRuns(a.stamped, b.stamped) ||
        a.fat.size() != b.fat.size() || a.dataSectors != b.dataSectors)
        return false;
    for (size_t i = 0; i < a.fat.size(); ++i)
        if (a.fat[i].first != b.fat[i].first || a.fat[i].count != b.fat[i].count ||
            a.fat[i].value != b.fat[i].value || a.fat[i].step != b.fat[i].step)
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 512 || size > size_t{kCount - 1} * 512)
        return 0;
    const auto bodySectors = static_cast<uint32_t>((size - 512 + 511) / 512);
    std::vector<uint8_t> disk(kDiskSectors * 512, 0);
    std::memcpy(disk.data() + (uint64_t{kStart} + kCount - 1) * 512, data, 512);
    std::memcpy(disk.data() + (uint64_t{kStart} + kCount - 1 - bodySectors) * 512, data + 512,
                size - 512);
    if (data[0] % 2 != 0)
        Seal(disk, bodySectors);
    GuardedDisk* guarded = nullptr;
    kw::plat::SetDiskProviderForTests([&] {
        kw::plat::DiskScan scan;
        auto d = std::make_unique<GuardedDisk>(disk.data(), disk.size());
        guarded = d.get();
        scan.disks.push_back(std::move(d));
        return scan;
    });
    DISK_RECORD* record = nullptr;
    if (kwLibOpen() == KW_OK)
        kwGetDiskList(&record);
    FAT_GROW_JOURNAL j;
    bool found = false;
    if (record != nullptr && kwReadFatGrowJournal(record, kStart, kCount, &j, &found) == KW_OK &&
        found) {
        if (j.Fault() != nullptr)
            __builtin_trap();
        bool holds = false;
        if (kwFatGrowJournalStampHolds(record, j, &holds) != KW_OK)
            __builtin_trap();
        guarded->bodyFirst = uint64_t{kStart} + j.bodyStart;
        guarded->bodyEnd = guarded->bodyFirst + j.BodySectors();
        guarded->copy = uint64_t{kStart} + j.oldSectors;
        for (int pass = 0; pass < 2; ++pass) {
            if (kwApplyFatGrowJournal(record, j) != KW_OK)
                __builtin_trap();
            FAT_GROW_JOURNAL again;
            bool still = false;
            if (kwReadFatGrowJournal(record, kStart, kCount, &again, &still) != KW_OK || !still ||
                !Same(j, again))
                __builtin_trap();
        }
    }
    kwLibClose();
    kw::plat::SetDiskProviderForTests({});
    return 0;
}
