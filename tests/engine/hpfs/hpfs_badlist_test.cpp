// Changes to HPFS volumes the fixture generator wrote: the bad-sector list,
// the checks before a copy and the boot-sector fields, each judged by the
// generator's reader at the volume's byte positions, and each cut at every
// write (and with the writes between two flushes reordered).
#include "kwbytes.h"
#include "tests/engine/disk/disk_fixture.h"
#include "tests/engine/hpfs/hpfs_fixture.h"
#include "tests/support/sanitizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>

namespace fs = std::filesystem;
using kwtest::DiskEvent;
using kwtest::HpfsImage;
using kwtest::HpfsLayout;
using kwtest::HpfsWriteVolume;

namespace {

constexpr uint32_t kStart = 100; // the volume's first sector on the disk

std::string ReadWhole(const fs::path& file) {
    std::string bytes(fs::file_size(file), '\0');
    std::ifstream(file, std::ios::binary).read(bytes.data(), std::streamsize(bytes.size()));
    return bytes;
}

void WriteWhole(const fs::path& file, const std::string& bytes) {
    kwtest::WriteChanged(file, bytes);
}

std::vector<uint32_t> Range(uint32_t first, uint32_t count, uint32_t step = 1) {
    std::vector<uint32_t> v;
    for (uint32_t i = 0; i < count; ++i)
        v.push_back(first + i * step);
    return v;
}

void Fill(SECT_LIST* list, const std::vector<uint32_t>& sectors) {
    for (uint32_t s : sectors)
        ASSERT_EQ(list->Add(s), KW_OK);
}

HpfsImage Read(const std::string& disk) {
    return kwtest::ReadHpfsVolume(std::string_view(disk).substr(size_t{kStart} * 512));
}

// The volume's used sectors that differ from `before`.
std::vector<uint32_t> UsedChanges(const HpfsImage& before, const HpfsImage& now) {
    std::vector<uint32_t> changed;
    for (uint32_t s = 0; s < now.used.size(); ++s)
        if (before.used[s] != now.used[s])
            changed.push_back(s);
    return changed;
}

using Change = std::function<kwRet(HpfsWriteVolume&)>;

class HpfsChange : public ::testing::Test {
protected:
    void Make(const HpfsLayout& layout) {
        sectors_ = layout.sectors;
        std::vector<uint8_t> volume = kwtest::MakeHpfsVolume(layout);
        std::string disk(size_t{kStart} * 512 + volume.size(), '\0');
        std::memcpy(disk.data() + size_t{kStart} * 512, volume.data(), volume.size());
        WriteWhole(file_, disk);
    }
    // Runs the change on a volume opened afresh; with a log, its writes.
    kwRet Run(const Change& change, std::vector<DiskEvent>* log = nullptr) {
        HpfsWriteVolume v(file_, kStart, sectors_, log);
        if (v.Pi() == nullptr)
            return -1;
        return change(v);
    }
    HpfsImage Now() const { return Read(ReadWhole(file_)); }

    kwtest::TempDir dir_;
    fs::path file_ = dir_ / "disk.img";
    uint32_t sectors_ = 0;
};

// 512 sectors on an empty list: 511 fill the first block, the last starts
// a second one in the first free 4-sector run that holds none of them.
TEST_F(HpfsChange, AddingFillsTheFirstBlockAndStartsASecondInAFreeRun) {
    struct Case {
        const char* name;
        std::vector<uint32_t> adds;
        uint32_t block;
    };
    std::vector<uint32_t> shuffled = Range(20000, 512);
    std::reverse(shuffled.begin(), shuffled.end());
    shuffled.push_back(20005); // twice in the list: listed once
    const Case cases[] = {
        {"away from the free space", shuffled, 76}, // sectors 0-75 are in use
        {"over the first free run", Range(76, 512), 588},
        {"one sector in the first free run", Range(78, 512, 40), 79},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make({});
        HpfsImage before = Now();
        SECT_LIST list;
        Fill(&list, c.adds);
        std::vector<DiskEvent> log;
        ASSERT_EQ(Run([&](HpfsWriteVolume& v) { return v->AddBadSectors(&list); }, &log), KW_OK);
        ASSERT_TRUE(log.back().flush);
        HpfsImage after = Now();
        std::vector<uint32_t> sorted = c.adds;
        std::sort(sorted.begin(), sorted.end());
        sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
        EXPECT_EQ(after.bad, sorted);
        ASSERT_EQ(after.badBlocks.size(), 2u);
        EXPECT_EQ(after.badBlocks[0], kwtest::kHpfsBadList);
        EXPECT_EQ(after.badBlocks[1], c.block);
        // In use now: the new sectors that were free and the new block.
        std::vector<uint32_t> want = Range(c.block, 4);
        for (uint32_t s : sorted)
            if (!before.used[s])
                want.push_back(s);
        std::sort(want.begin(), want.end());
        EXPECT_EQ(UsedChanges(before, after), want);
    }
}

TEST_F(HpfsChange, SectorsAlreadyListedAddNothing) {
    HpfsLayout layout;
    layout.badSectors = Range(20000, 600);
    Make(layout);
    std::string pristine = ReadWhole(file_);
    SECT_LIST listed;
    Fill(&listed, {20599, 20000, 20300});
    std::vector<DiskEvent> log;
    ASSERT_EQ(Run([&](HpfsWriteVolume& v) { return v->AddBadSectors(&listed); }, &log), KW_OK);
    EXPECT_TRUE(log.empty());
    SECT_LIST mixed;
    Fill(&mixed, {20000, 25000, 20599});
    ASSERT_EQ(Run([&](HpfsWriteVolume& v) { return v->AddBadSectors(&mixed); }), KW_OK);
    HpfsImage after = Now();
    ASSERT_EQ(after.bad.size(), 601u);
    EXPECT_EQ(after.bad.back(), 25000u);
    EXPECT_EQ(after.badBlocks.size(), 2u);
    EXPECT_EQ(UsedChanges(Read(pristine), after), std::vector<uint32_t>{25000});
}

// Each refusal comes before the first write: the disk stays byte-identical.
TEST_F(HpfsChange, RefusalsLeaveTheDiskAsItWas) {
    struct Case {
        const char* name;
        HpfsLayout layout;
        std::function<void(std::string&)> damage;
        Change change;
        kwRet want;
    };
    SECT_LIST pastTheEnd, fillsABlock, none;
    Fill(&pastTheEnd, {100, 40000});
    Fill(&fillsABlock, Range(20000, 512));
    HpfsLayout full;
    full.usedRuns = {{0, 40000}};
    HpfsLayout cut;
    cut.badSectors = Range(20000, 600);
    auto noop = [](std::string&) {};
    const Case cases[] = {
        {"null list to add",
         {},
         noop,
         [](auto& v) { return v->AddBadSectors(nullptr); },
         ERR_BAD_POINTER},
        {"empty list to add", {}, noop, [&](auto& v) { return v->AddBadSectors(&none); }, KW_OK},
        {"a sector past the volume",
         {},
         noop,
         [&](auto& v) { return v->AddBadSectors(&pastTheEnd); },
         967},
        {"no free run for a new block", full, noop,
         [&](auto& v) { return v->AddBadSectors(&fillsABlock); }, 1046},
        {"chain shorter than its count", cut,
         [](std::string& d) { std::fill_n(&d[(kStart + kwtest::kHpfsBadList) * 512], 4, 0); },
         [&](auto& v) { return v->AddBadSectors(&fillsABlock); }, ERR_HPFS_INIT},
        {"clearing a chain shorter than its count", cut,
         [](std::string& d) { std::fill_n(&d[(kStart + kwtest::kHpfsBadList) * 512], 4, 0); },
         [](auto& v) { return v->ClearBadSectors(); }, ERR_HPFS_INIT},
        {"clearing an empty list", {}, noop, [](auto& v) { return v->ClearBadSectors(); }, KW_OK},
        {"null list to set", cut, noop, [](auto& v) { return v->SetBadSectors(nullptr); },
         ERR_BAD_POINTER},
        {"geometry without heads",
         {},
         noop,
         [](auto& v) { return v->SetGeometry(0, 63); },
         ERR_BAD_ARGUMENT},
        {"geometry of 64 sectors a track",
         {},
         noop,
         [](auto& v) { return v->SetGeometry(255, 64); },
         ERR_BAD_ARGUMENT},
        {"the serial it has",
         {},
         noop,
         [](auto& v) { return v->SetSerialNumber(0x1234ABCD); },
         KW_OK},
        {"a serial where the superblock lacks its signature",
         {},
         [](std::string& d) { d[(kStart + 16) * 512] ^= 1; },
         [](auto& v) { return v->SetSerialNumber(7); },
         ERR_HPFS_INIT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make(c.layout);
        std::string damaged = ReadWhole(file_);
        c.damage(damaged);
        WriteWhole(file_, damaged);
        std::vector<DiskEvent> log;
        EXPECT_EQ(Run(c.change, &log), c.want);
        EXPECT_TRUE(log.empty());
        EXPECT_TRUE(ReadWhole(file_) == damaged);
    }
}

// 1200 sectors in three blocks: all of them and the second and third
// blocks come free; the first block stays, empty.
TEST_F(HpfsChange, ClearingFreesEveryBlockButTheFirst) {
    HpfsLayout layout;
    layout.badSectors = Range(21000, 1200, 3);
    Make(layout);
    HpfsImage before = Now();
    ASSERT_EQ(before.badBlocks, (std::vector<uint32_t>{28, 32, 36}));
    ASSERT_EQ(Run([](HpfsWriteVolume& v) { return v->ClearBadSectors(); }), KW_OK);
    HpfsImage after = Now();
    EXPECT_TRUE(after.bad.empty());
    EXPECT_EQ(after.firstBadBlock, kwtest::kHpfsBadList);
    std::vector<uint32_t> freed = Range(32, 8);
    freed.insert(freed.end(), layout.badSectors.begin(), layout.badSectors.end());
    EXPECT_EQ(UsedChanges(before, after), freed);
    // The emptied first block takes new sectors again.
    SECT_LIST list;
    Fill(&list, {30000});
    ASSERT_EQ(Run([&](HpfsWriteVolume& v) { return v->AddBadSectors(&list); }), KW_OK);
    EXPECT_EQ(Now().bad, std::vector<uint32_t>{30000});
    EXPECT_EQ(Now().badBlocks, std::vector<uint32_t>{28});
}

// Absolute sectors; those outside the volume are left out.
TEST_F(HpfsChange, SettingReplacesTheList) {
    HpfsLayout layout;
    layout.badSectors = {21000, 22000};
    Make(layout);
    HpfsImage before = Now();
    SECT_LIST list;
    Fill(&list, {kStart + 23000, kStart + 22000, 5, kStart + 40000});
    ASSERT_EQ(Run([&](HpfsWriteVolume& v) { return v->SetBadSectors(&list); }), KW_OK);
    HpfsImage after = Now();
    EXPECT_EQ(after.bad, (std::vector<uint32_t>{22000, 23000}));
    EXPECT_FALSE(after.used[21000]);
    EXPECT_TRUE(after.used[22000]);
    EXPECT_TRUE(after.used[23000]);
    SECT_LIST range;
    ASSERT_EQ(Run([&](HpfsWriteVolume& v) {
                  return v->GetBadSectorsInRange(&range, kStart + 22000, kStart + 22999);
              }),
              KW_OK);
    ASSERT_EQ(range.GetCount(), 1u);
    EXPECT_EQ(range.GetAt(0), kStart + 22000);
}

// A destination's bad sector under used data refuses the copy (122) and
// keeps no map; under free space, or outside the area, the map comes back.
// On the same disk the volume's own bad sectors in the area both positions
// share count as well.
TEST_F(HpfsChange, PreparingRefusesOnlyBadSectorsUnderUsedData) {
    HpfsLayout layout;
    layout.usedRuns = {{30000, 100}};
    layout.badSectors = {30200};
    Make(layout);
    struct Case {
        const char* name;
        std::vector<uint32_t> listed; // relative to the destination
        int32_t shift;                // the destination's start less the volume's
        bool sameDisk;
        kwRet want;
    };
    const Case cases[] = {
        {"under used data", {30050}, 5000, false, ERR_BAD_SECTOR_IN_AREA},
        {"under free space", {35000, 29999}, 5000, false, KW_OK},
        {"past the area", {40000}, 5000, false, KW_OK},
        {"own bad sector under data moved onto it", {}, 150, true, ERR_BAD_SECTOR_IN_AREA},
        {"own bad sector under free space", {}, -150, true, KW_OK},
        {"own bad sector on another disk", {}, 150, false, KW_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Run([&](HpfsWriteVolume& v) {
                      PARTITION_INFO target;
                      target.ulStartSect = kStart + c.shift;
                      target.NumSects = sectors_;
                      target.disk = c.sameDisk ? v.Pi()->disk : nullptr;
                      SECT_LIST list;
                      for (uint32_t s : c.listed)
                          list.Add(target.ulStartSect + s);
                      STATE_MAP* map = nullptr;
                      kwRet rc = v->PrepareBadSectors(&map, &list, &target);
                      EXPECT_EQ(map != nullptr, rc == KW_OK);
                      if (map != nullptr) {
                          EXPECT_EQ(map->GetBitCount(), sectors_);
                      }
                      delete map;
                      EXPECT_EQ(v->PrepareBadSectors(&map, nullptr, &target), ERR_BAD_POINTER);
                      EXPECT_EQ(v->PrepareBadSectors(&map, &list, nullptr), ERR_BAD_POINTER);
                      return rc;
                  }),
                  c.want);
    }
}

TEST_F(HpfsChange, FreeRunsAcrossBytesAndBands) {
    HpfsLayout layout;
    layout.usedRuns = {{76, 16379 - 76}, {16390, 3}}; // free: 16379-16389, 16393 on
    Make(layout);
    const std::pair<uint32_t, uint32_t> cases[] = {
        {1, 16379}, {11, 16379}, {12, 16393}, {23607, 16393}, {23608, 0}};
    for (const auto& c : cases) {
        const uint32_t count = c.first, want = c.second;
        SCOPED_TRACE(count);
        uint32_t first = 0;
        kwRet rc = Run([&](HpfsWriteVolume& v) { return v->FindFreeRun(&first, count); });
        EXPECT_EQ(rc, want == 0 ? 1046 : KW_OK);
        if (want != 0) {
            EXPECT_EQ(first, want);
        }
    }
}

TEST_F(HpfsChange, BootFieldsAsTheGeneratorReadsThem) {
    Make({});
    uint32_t serial = 0;
    ASSERT_EQ(Run([&](HpfsWriteVolume& v) {
                  kwRet rc = v->SetSerialNumber(0xDEADBEEF);
                  serial = v.Pi()->ulSerial;
                  return rc;
              }),
              KW_OK);
    EXPECT_EQ(serial, 0xDEADBEEFu);
    EXPECT_EQ(Now().serial, 0xDEADBEEFu);
    ASSERT_EQ(Run([](HpfsWriteVolume& v) { return v->SetSerialNumber(0); }), KW_OK);
    EXPECT_NE(Now().serial, 0xDEADBEEFu);
    EXPECT_NE(Now().serial, 0u);
    ASSERT_EQ(Run([](HpfsWriteVolume& v) { return v->SetGeometry(255, 32); }), KW_OK);
    EXPECT_EQ(Now().heads, 255);
    EXPECT_EQ(Now().sectorsPerTrack, 32);
    ASSERT_EQ(Run([](HpfsWriteVolume& v) { return v->UpdateHiddenSectors(); }), KW_OK);
    EXPECT_EQ(Now().hidden, kStart);
    {
        HpfsWriteVolume logical(file_, kStart, sectors_, nullptr, true, kStart - 63);
        ASSERT_EQ(logical->UpdateHiddenSectors(), KW_OK);
        char label[12] = "x";
        EXPECT_EQ(hpfsGetVolumeLabel(logical.Pi(), label), KW_OK);
        EXPECT_STREQ(label, "KWHPFS     ");
        EXPECT_EQ(hpfsGetVolumeLabel(nullptr, label), ERR_BAD_POINTER);
        EXPECT_EQ(hpfsGetVolumeLabel(logical.Pi(), nullptr), ERR_BAD_POINTER);
    }
    EXPECT_EQ(Now().hidden, 63u);
    EXPECT_EQ(Now().label, "KWHPFS     ");
}

// The list is the old one or the new one; what is in use lies between the
// two states' (nothing the old and new states both use is free, nothing
// neither uses is taken); the list's own blocks are in use, and so are its
// sectors but those the new list gives back (given back while the old list
// still names them); the boot fields are all old or all new.
void ExpectOldOrNew(const HpfsImage& now, const HpfsImage& before, const HpfsImage& after) {
    const bool old = now.bad == before.bad && now.badBlocks == before.badBlocks;
    ASSERT_TRUE(old || (now.bad == after.bad && now.badBlocks == after.badBlocks));
    for (uint32_t s = 0; s < now.used.size(); ++s) {
        if (before.used[s] && after.used[s]) {
            ASSERT_TRUE(now.used[s]) << s;
        }
        if (!before.used[s] && !after.used[s]) {
            ASSERT_FALSE(now.used[s]) << s;
        }
    }
    for (uint32_t s : now.bad)
        ASSERT_TRUE(now.used[s] || (old && !after.used[s])) << s;
    for (uint32_t b : now.badBlocks)
        for (uint32_t k = 0; k < 4; ++k)
            ASSERT_TRUE(now.used[b + k]) << b + k;
    auto boot = [](const HpfsImage& i) {
        return std::make_tuple(i.serial, i.heads, i.sectorsPerTrack, i.hidden);
    };
    ASSERT_TRUE(boot(now) == boot(before) || boot(now) == boot(after));
}

// The free blocks a change takes for the list hold, before it, what an old
// list left there: a link to sectors in use (the run at 30000). Asked again
// after any cut, in order or reordered between flushes, the change ends
// where it would have ended: nothing it gives back stays taken, nothing it
// takes twice, and no link it follows leads off the list (a new block
// linked before it is on the disk would lead to that old link).
TEST_F(HpfsChange, ACutAtAnyWriteLeavesTheOldOrTheNewVolume) {
    SECT_LIST adds, replacement;
    Fill(&adds, Range(21000, 512, 2));
    Fill(&replacement, {kStart + 20100, kStart + 33000, kStart + 33001});
    SECT_LIST large;
    for (uint32_t s : Range(20300, 1100, 5))
        ASSERT_EQ(large.Add(kStart + s), KW_OK);
    struct Case {
        const char* name;
        std::vector<uint32_t> bad;
        Change change;
    };
    const Case cases[] = {
        {"adding 512 to 300", Range(20000, 300), [&](auto& v) { return v->AddBadSectors(&adds); }},
        {"adding 512 to none", {}, [&](auto& v) { return v->AddBadSectors(&adds); }},
        {"clearing three blocks", Range(20000, 1200, 3),
         [](auto& v) { return v->ClearBadSectors(); }},
        {"clearing 1,100 in three blocks", Range(20000, 1100, 7),
         [](auto& v) { return v->ClearBadSectors(); }},
        {"setting a list of three blocks", Range(20000, 600),
         [&](auto& v) { return v->SetBadSectors(&large); }},
        {"setting another list", Range(20000, 600),
         [&](auto& v) { return v->SetBadSectors(&replacement); }},
        {"a serial", {}, [](auto& v) { return v->SetSerialNumber(0x5EED0001); }},
        {"the geometry", {}, [](auto& v) { return v->SetGeometry(128, 32); }},
        {"the hidden sectors", {}, [](auto& v) { return v->UpdateHiddenSectors(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HpfsLayout layout;
        layout.badSectors = c.bad;
        layout.usedRuns = {{30000, 50}};
        Make(layout);
        // A first run names the blocks the change takes.
        const HpfsImage before = Now();
        ASSERT_EQ(Run(c.change), KW_OK);
        const HpfsImage taken = Now();
        Make(layout);
        std::string pristine = ReadWhole(file_);
        for (uint32_t b : taken.badBlocks)
            if (b != before.firstBadBlock &&
                std::find(before.badBlocks.begin(), before.badBlocks.end(), b) ==
                    before.badBlocks.end())
                kwbytes::StoreLe32(reinterpret_cast<uint8_t*>(&pristine[(kStart + b) * 512]),
                                   30000);
        WriteWhole(file_, pristine);
        std::vector<DiskEvent> log;
        ASSERT_EQ(Run(c.change, &log), KW_OK);
        ASSERT_FALSE(log.empty());
        ASSERT_TRUE(log.back().flush);
        const HpfsImage after = Now();
        ASSERT_NE(before.bad == after.bad && before.serial == after.serial &&
                      before.heads == after.heads && before.hidden == after.hidden,
                  true);
        size_t states = 0;
        auto check = [&](const std::string& disk) {
            ExpectOldOrNew(Read(disk), before, after);
            if (kwtest::kSanitized && states++ % 3 != 1) // sampled: a third of the states
                return;
            WriteWhole(file_, disk);
            ASSERT_EQ(Run(c.change), KW_OK);
            const HpfsImage again = Now();
            EXPECT_EQ(again.bad, after.bad);
            EXPECT_EQ(again.badBlocks, after.badBlocks);
            EXPECT_EQ(UsedChanges(after, again), std::vector<uint32_t>{});
        };
        kwtest::ForEachCutState(pristine, log, [&](const std::string& disk, size_t k) {
            SCOPED_TRACE("after write " + std::to_string(k));
            check(disk);
        });
        kwtest::ForEachReorderedCutState(pristine, log, [&](const std::string& disk) {
            SCOPED_TRACE("reordered");
            check(disk);
        });
        // Each write, then each flush, failing in turn: the failure is
        // answered and the volume is the old or the new one.
        const size_t writes = size_t(
            std::count_if(log.begin(), log.end(), [](const DiskEvent& e) { return !e.flush; }));
        const size_t flushes = log.size() - writes;
        for (size_t step : kwtest::StepsForBuild(1, writes + flushes)) {
            const bool flush = step > writes;
            const size_t k = flush ? step - writes : step;
            SCOPED_TRACE((flush ? "flush " : "write ") + std::to_string(k) + " failing");
            WriteWhole(file_, pristine);
            kwRet rc = KW_OK;
            {
                HpfsWriteVolume v(file_, kStart, sectors_, nullptr, false, 0,
                                  flush ? SIZE_MAX : k - 1, flush ? k - 1 : SIZE_MAX);
                rc = v.Pi() != nullptr ? c.change(v) : -1;
            }
            EXPECT_EQ(rc, ERR_WRITE_FAULT);
            ExpectOldOrNew(Now(), before, after);
        }
    }
}

} // namespace
