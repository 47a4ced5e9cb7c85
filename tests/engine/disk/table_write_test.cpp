// Rewriting partition-table entries, checked with sfdisk.
#include "engine/core/rebootmgr.h"
#include "engine/disk/kwlib.h"
#include "engine/disk/pt_write.h"
#include "include/kwbytes.h"
#include "tests/engine/disk/disk_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <sstream>

using kwtest::kCyl;

namespace {

// Each test gets a sparse 8-cylinder image that sfdisk partitions as a primary FAT partition, an
// extended partition at 42048 and one logical at 44096. The library is opened on that image before
// the test body runs.
class TableWrite : public ::testing::Test {
protected:
    void SetUp() override {
        image_ = dir_ / "disk.img";
        // The image is 8 × kCyl sectors. Later tests use this as the disk's end when they check
        // that growing past it is refused.
        kwtest::MakeSparse(image_, uint64_t{8} * kCyl * 512);
        // The logical starts 2048 sectors after its extended boot record, as
        // current tools place it, not one track after.
        ASSERT_TRUE(kwtest::Run("printf 'label: dos\\nstart=2048, size=40000, type=6\\n"
                                "start=42048, size=60000, type=5\\nstart=44096, size=30000, "
                                "type=83\\n' | sfdisk -q '" +
                                image_.string() + "' >/dev/null 2>&1"));
        // The image is named here before kwLibOpen, so the disk list the tests walk is this
        // image's.
        setenv("KW_DISKS", image_.c_str(), 1);
        ASSERT_EQ(kwLibOpen(), KW_OK);
    }
    void TearDown() override {
        // Closing comes before unsetting, so no open disk outlives the name that found it.
        kwLibClose();
        unsetenv("KW_DISKS");
    }
    // The first disk's list is searched by start and type together, because more than one record
    // can share a start sector. It returns nullptr when no record matches.
    static PARTITION_INFO* At(uint32_t start, uint8_t type) {
        DISK_RECORD* d = nullptr;
        kwGetDiskList(&d);
        for (PARTITION_INFO* pi = d->firstPi; pi != nullptr; pi = pi->next)
            if (pi->ulStartSect == start && pi->ucPartType == type)
                return pi;
        return nullptr;
    }
    // sfdisk pads each number to 12 columns, so the tests search for fixed strings like "start=
    // 44096".
    std::string Dump() const { return kwtest::Capture("sfdisk --dump '" + image_.string() + "'"); }

    kwtest::TempDir dir_;
    std::filesystem::path image_;
};

} // namespace

// RewriteEntry takes a start and an end, and the size written is end minus start. For example,
// 44096 + 20000 gives size=20000 with the logical's start unchanged. An end below the start (100,
// 50) is refused.
TEST_F(TableWrite, ALogicalKeepsItsStartWhenItsEntryIsRewritten) {
    PARTITION_INFO* logical = At(44096, 0x83);
    ASSERT_NE(logical, nullptr);
    ASSERT_EQ(RewriteEntry(logical, 44096, 44096 + 20000), KW_OK);
    EXPECT_NE(Dump().find("start=       44096, size=       20000, type=83"), std::string::npos)
        << Dump();
    EXPECT_EQ(logical->NumSects, 20000u);
    PARTITION_INFO* primary = At(2048, 0x06);
    ASSERT_EQ(RewriteEntry(primary, 2048, 2048 + 30000), KW_OK);
    EXPECT_NE(Dump().find("start=        2048, size=       30000, type=6"), std::string::npos)
        << Dump();
    EXPECT_EQ(RewriteEntry(primary, 100, 50), ERR_BAD_ARGUMENT);
}

// Writing 0x3C puts 3c in the table but leaves the record's type (0x16) and filesystem kind as
// they were. It only sets the PI_TYPE_3C flag, which marks an interrupted operation.
TEST_F(TableWrite, TypeChangesAndTheInterruptedOperationMark) {
    PARTITION_INFO* primary = At(2048, 0x06);
    ASSERT_NE(primary, nullptr);
    ASSERT_EQ(SetPartitionType(primary, 0x16, FS_KIND_FAT), KW_OK);
    EXPECT_NE(Dump().find("size=       40000, type=16"), std::string::npos) << Dump();
    EXPECT_EQ(primary->ucPartType, 0x16);
    uint8_t kind = primary->ucFsKind;
    ASSERT_EQ(SetPartitionType(primary, 0x3C, FS_KIND_NONE), KW_OK);
    EXPECT_NE(Dump().find("size=       40000, type=3c"), std::string::npos) << Dump();
    EXPECT_EQ(primary->ucPartType, 0x16);
    EXPECT_EQ(primary->ucFsKind, kind);
    EXPECT_TRUE(primary->ulFlags & PI_TYPE_3C);
}

// A type set to its current value records no change. Changing 06 to 16 and back still leaves
// changes pending, even though the type ends where it began.
TEST_F(TableWrite, TypeChangesReachTheRebootManager) {
    REBOOT_MANAGER manager;
    gRebootManager = &manager;
    PARTITION_INFO* primary = At(2048, 0x06);
    ASSERT_NE(primary, nullptr);
    ASSERT_EQ(SetPartitionType(primary, 0x06, FS_KIND_FAT), KW_OK); // no change
    EXPECT_FALSE(manager.HasChanges());
    ASSERT_EQ(SetPartitionType(primary, 0x16, FS_KIND_FAT), KW_OK);
    ASSERT_EQ(SetPartitionType(primary, 0x06, FS_KIND_FAT), KW_OK);
    EXPECT_TRUE(manager.HasChanges());
    // The manager lives on this test's stack, so the global is cleared before it goes out of
    // scope.
    gRebootManager = nullptr;
}

// Growing the logical to 70000 sectors ends it at 114096. The extended partition must then reach
// 114096 - 42048 = 72048 sectors, which is still below the disk's end at 8 × kCyl.
TEST_F(TableWrite, ResizingALogicalMovesItsLinkAndGrowsTheExtendedPartition) {
    PARTITION_INFO* logical = At(44096, 0x83);
    ASSERT_NE(logical, nullptr);
    logical->ulRoom = 0; // no maximum
    // Grow past the end of the extended partition (42048 + 60000).
    ASSERT_EQ(ResizePartition(logical, 70000), KW_OK);
    std::string dump = Dump();
    EXPECT_NE(dump.find("start=       42048, size=       72048, type=5"), std::string::npos)
        << dump;
    EXPECT_NE(dump.find("start=       44096, size=       70000, type=83"), std::string::npos)
        << dump;
    ASSERT_EQ(ResizePartition(logical, 10000), KW_OK); // and shrink again
    EXPECT_NE(Dump().find("start=       44096, size=       10000, type=83"), std::string::npos)
        << Dump();
    // Nothing may grow past the disk's end, even without a room.
    std::string before = Dump();
    // 8 × kCyl sectors starting at 44096 would run past the disk's end, so the dump must stay
    // byte-for-byte the same.
    EXPECT_EQ(ResizePartition(logical, 8 * kCyl), ERR_RESIZE_TOO_LARGE);
    EXPECT_EQ(Dump(), before);
}

// A logical's room reaches to the next extended boot record, the last one's
// to the extended partition's end: growing into it works without any room
// set by hand, one sector more is refused and changes nothing.
TEST_F(TableWrite, ALogicalGrowsUpToTheNextBootRecordOrTheExtendedEnd) {
    // Two logicals replace the one from SetUp. The library is reopened so its records, and their
    // computed rooms, come from the new table.
    ASSERT_TRUE(kwtest::Run("printf 'label: dos\nstart=2048, size=40000, type=6\n"
                            "start=42048, size=60000, type=5\nstart=44096, size=20000, "
                            "type=83\nstart=70000, size=10000, type=83\n' | sfdisk -q '" +
                            image_.string() + "' >/dev/null 2>&1"));
    kwLibClose();
    ASSERT_EQ(kwLibOpen(), KW_OK);
    PARTITION_INFO* first = At(44096, 0x83);
    PARTITION_INFO* last = At(70000, 0x83);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(last, nullptr);
    uint32_t nextBootRecord = last->ulTableSect;
    // The first logical's room stops at the sector of the next extended boot record. The last
    // one's stops at the extended end: 42048 + 60000 - 70000 = 32048.
    EXPECT_EQ(first->ulRoom, nextBootRecord - 44096);
    EXPECT_EQ(last->ulRoom, 42048u + 60000 - 70000);
    std::string before = Dump();
    EXPECT_EQ(ResizePartition(first, first->ulRoom + 1), ERR_RESIZE_TOO_LARGE);
    EXPECT_EQ(ResizePartition(last, last->ulRoom + 1), ERR_RESIZE_TOO_LARGE);
    EXPECT_EQ(Dump(), before);
    uint32_t firstRoom = first->ulRoom, lastRoom = last->ulRoom;
    ASSERT_EQ(ResizePartition(first, firstRoom), KW_OK);
    ASSERT_EQ(ResizePartition(last, lastRoom), KW_OK);
    std::string dump = Dump();
    // Each expected line is padded to sfdisk's 12-column fields, matching the layout of the
    // literal strings elsewhere.
    for (const auto& [start, size] : {std::pair{44096u, firstRoom}, std::pair{70000u, lastRoom}})
        EXPECT_NE(dump.find("start=" + std::string(12 - std::to_string(start).size(), ' ') +
                            std::to_string(start) +
                            ", size=" + std::string(12 - std::to_string(size).size(), ' ') +
                            std::to_string(size) + ", type=83"),
                  std::string::npos)
            << dump;
    EXPECT_NE(dump.find("start=       42048, size=       60000, type=5"), std::string::npos)
        << dump;
}

// Only the primary FAT partition is tried for the alignment rule; its type is one of those
// checked.
TEST_F(TableWrite, ResizeRefusals) {
    PARTITION_INFO* primary = At(2048, 0x06);
    ASSERT_NE(primary, nullptr);
    primary->ulRoom = 40000;
    EXPECT_EQ(ResizePartition(primary, 40001), ERR_RESIZE_TOO_LARGE);
    EXPECT_EQ(ResizePartition(primary, 0), ERR_BAD_ARGUMENT);
    EXPECT_EQ(ResizePartition(primary, 30000), ERR_NOT_CYLINDER_ALIGNED); // a checked type
    primary->ulRoom = 0; // no maximum given: the extended partition still bounds it
    // With no room set, 3 × kCyl - 2048 sectors from 2048 would end at 3 × kCyl and overlap the
    // extended partition at 42048, so it is refused. kCyl - 2048 = 14017 ends exactly on the first
    // cylinder boundary and is accepted.
    EXPECT_EQ(ResizePartition(primary, 3 * kCyl - 2048), ERR_RESIZE_TOO_LARGE);
    EXPECT_EQ(ResizePartition(primary, kCyl - 2048), KW_OK);
    EXPECT_NE(Dump().find("start=        2048, size=       14017, type=6"), std::string::npos)
        << Dump();
    PARTITION_INFO* ext = At(42048, 0x05);
    ASSERT_NE(ext, nullptr);
    ext->ulRoom = 0;
    // 10000 sectors would end the extended partition at 52048, inside the logical at 44096 to
    // 64096.
    EXPECT_EQ(ResizePartition(ext, 10000), ERR_BAD_ARGUMENT); // would cut the logical
}

// WriteEpbr is given the link record just before the logical, along with a next link from 80000 to
// 90000. The name and status come from the logical's record, so they are set first.
TEST_F(TableWrite, AnExtendedBootRecordWithAndWithoutItsLogical) {
    PARTITION_INFO* logical = At(44096, 0x83);
    ASSERT_NE(logical, nullptr);
    std::strcpy(logical->name, "ABC");
    logical->ucStatus = 0x42;
    PARTITION_INFO* link = nullptr;
    for (PARTITION_INFO* pi = logical->disk->firstPi; pi != nullptr; pi = pi->next)
        if (pi->ucFsKind == FS_KIND_EXTENDED_LINK && pi->next == logical)
            link = pi;
    ASSERT_NE(link, nullptr);
    ASSERT_EQ(WriteEpbr(link, 80000, 90000), KW_OK);
    std::vector<uint8_t> ebr = kwtest::ReadAt(image_, uint64_t{42048} * 512, 512);
    // The name "ABC" is padded with spaces to eight bytes at offset 395, and the status byte sits
    // at 394.
    EXPECT_EQ(std::string(ebr.begin() + 395, ebr.begin() + 403), "ABC     ");
    EXPECT_EQ(ebr[394], 0x42);
    EXPECT_EQ(ebr[446 + 4], 0x83);
    // Both starts are written relative to 42048, which here is this boot record's sector. The
    // logical is at 2048 and the next link at 37952, with a size of 90000 - 80000.
    EXPECT_EQ(kwbytes::LoadLe32(ebr.data() + 446 + 8), 44096u - 42048u);
    EXPECT_EQ(ebr[462 + 4], 0x05);
    EXPECT_EQ(kwbytes::LoadLe32(ebr.data() + 462 + 8), 80000u - 42048u);
    EXPECT_EQ(kwbytes::LoadLe32(ebr.data() + 462 + 12), 10000u);
}

namespace {

// The lines of an sfdisk dump that name partitions.
std::set<std::string> EntryLines(const std::string& dump) {
    // A set is used, so comparing before and after states ignores line order and repeated lines.
    std::set<std::string> lines;
    std::istringstream in(dump);
    for (std::string line; std::getline(in, line);)
        if (line.find("start=") != std::string::npos)
            lines.insert(line);
    return lines;
}

// This works like the fixture's At, but returns nullptr when there is no disk list. That case can
// arise between the failing-image opens.
PARTITION_INFO* Record(uint32_t start, uint8_t type) {
    DISK_RECORD* d = nullptr;
    kwGetDiskList(&d);
    for (PARTITION_INFO* pi = d != nullptr ? d->firstPi : nullptr; pi != nullptr; pi = pi->next)
        if (pi->ulStartSect == start && pi->ucPartType == type)
            return pi;
    return nullptr;
}

// The link record whose extended boot record holds this logical's entry.
PARTITION_INFO* LinkOf(const PARTITION_INFO* logical) {
    // A link record is recognised by sitting directly before its logical in the disk's list.
    for (PARTITION_INFO* pi = logical->disk->firstPi; pi != nullptr; pi = pi->next)
        if (pi->ucFsKind == FS_KIND_EXTENDED_LINK && pi->next == logical)
            return pi;
    return nullptr;
}

// Records are rebuilt on every open, so a change names its partition by start and type, not by
// pointer.
struct TableChange {
    const char* what;
    uint32_t start; // of the partition changed
    uint8_t type;
    std::function<kwRet(PARTITION_INFO*)> run;
};

} // namespace

// Each table change with each of its writes failing in turn: the failure is
// answered with the write code, sfdisk finds the tables sound, every entry
// is as it was or as the change makes it, and the record holds the size the
// disk holds.
TEST_F(TableWrite, AFailedWriteOfAnyTableChangeIsAnsweredAndLeavesEachEntryOldOrNew) {
    // The table is rewritten with two logicals. From here each open gets its disk through
    // kwtest::ProvideFailingImage instead of KW_DISKS.
    ASSERT_TRUE(kwtest::Run("printf 'label: dos\nstart=2048, size=40000, type=6\n"
                            "start=42048, size=60000, type=5\nstart=44096, size=20000, "
                            "type=83\nstart=70000, size=10000, type=83\n' | sfdisk -q '" +
                            image_.string() + "' >/dev/null 2>&1"));
    kwLibClose();
    unsetenv("KW_DISKS");
    const std::vector<TableChange> changes = {
        {"a primary shrinks", 2048, 0x06,
         [](PARTITION_INFO* pi) { return ResizePartition(pi, kCyl - 2048); }},
        {"a primary's type", 2048, 0x06,
         [](PARTITION_INFO* pi) { return SetPartitionType(pi, 0x16, FS_KIND_FAT); }},
        {"the last logical grows past the extended end", 70000, 0x83,
         [](PARTITION_INFO* pi) {
             pi->ulRoom = 0;
             return ResizePartition(pi, 40000);
         }},
        {"the last logical shrinks with its link", 70000, 0x83,
         [](PARTITION_INFO* pi) { return ResizePartition(pi, 5000); }},
        {"the first logical shrinks", 44096, 0x83,
         [](PARTITION_INFO* pi) { return ResizePartition(pi, 10000); }},
        {"an extended boot record", 44096, 0x83,
         [](PARTITION_INFO* pi) { return WriteEpbr(LinkOf(pi), 70000 - 63, 70000 + 10000); }},
    };
    kw::plat::FaultySectorSource* faulty = nullptr;
    for (const TableChange& c : changes) {
        SCOPED_TRACE(c.what);
        // The table sectors, to put back before each run.
        std::map<uint32_t, std::vector<uint8_t>> tables;
        const std::string before = Dump();
        std::string after;
        uint64_t writes = 0;
        // The pass with k = 0 fails nothing. It counts the writes the change makes, so the passes
        // after it can fail write 1 through write `writes` in turn.
        for (uint64_t k = 0; k == 0 || k <= writes; ++k) {
            SCOPED_TRACE(k);
            kwtest::ProvideFailingImage(image_, k, &faulty);
            ASSERT_EQ(kwLibOpen(), KW_OK);
            PARTITION_INFO* pi = Record(c.start, c.type);
            ASSERT_NE(pi, nullptr);
            // Only on the first pass, before anything is changed, every table sector and every
            // link's boot-record sector is saved, so each pass can be restored to the same start.
            for (PARTITION_INFO* p = pi->disk->firstPi; k == 0 && p != nullptr; p = p->next) {
                if (p->ulTableSect != PI_NO_TABLE_SECTOR)
                    tables[p->ulTableSect] =
                        kwtest::ReadAt(image_, uint64_t{p->ulTableSect} * 512, 512);
                if (p->ucFsKind == FS_KIND_EXTENDED_LINK)
                    tables[p->ulStartSect] =
                        kwtest::ReadAt(image_, uint64_t{p->ulStartSect} * 512, 512);
            }
            const kwRet rc = c.run(pi);
            // The size is read from the record before closing, because the record is gone once the
            // library closes.
            const uint32_t size = pi->NumSects;
            if (k == 0)
                writes = faulty->WritesSeen();
            kwLibClose();
            kw::plat::SetDiskProviderForTests(nullptr);
            const std::string dump = Dump();
            if (k == 0) {
                ASSERT_EQ(rc, KW_OK);
                after = dump;
            } else {
                EXPECT_EQ(rc, ERR_WRITE_FAULT);
                // sfdisk -V must accept the tables after any failed write. Each entry line must
                // then match the state before or after the change, never a mix.
                EXPECT_TRUE(kwtest::Run("sfdisk -V '" + image_.string() + "' >/dev/null 2>&1"))
                    << dump;
                const std::set<std::string> old = EntryLines(before), made = EntryLines(after);
                for (const std::string& line : EntryLines(dump))
                    EXPECT_TRUE(old.count(line) != 0 || made.count(line) != 0) << line;
                // The changed partition's own line is found by "<start>, size=". std::stoul skips
                // the padding and reads its size, which must equal the record's.
                const std::string own = std::to_string(c.start) + ", size=";
                const size_t at = dump.find(own);
                ASSERT_NE(at, std::string::npos) << dump;
                EXPECT_EQ(std::stoul(dump.substr(at + own.size())), size) << dump;
            }
            // The saved sectors are written back after every pass, the clean one included, so
            // every pass starts from the same tables.
            for (const auto& [sector, bytes] : tables)
                kwtest::WriteAt(image_, uint64_t{sector} * 512, bytes);
        }
        EXPECT_GT(writes, 0u);
        // After the last pass the dump must equal the one taken before this change, so the next
        // change starts from the same tables.
        EXPECT_EQ(Dump(), before);
    }
}
