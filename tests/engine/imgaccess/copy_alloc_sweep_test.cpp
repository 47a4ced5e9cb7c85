// The two partition copies into an image appended to (from another image,
// and from a partition of a disk), with every allocation of the copy
// failing in turn, once and with every allocation after it. No exception
// leaves the copy, its answer is 0 or an out-of-memory code (3 or 1806), and
// it says what the image keeps: a copy answered 0 commits its part whole,
// its name included; after one refused the image holds what it held.
#include "engine/core/progress.h"
#include "engine/disk/kwlib.h"
#include "engine/disk/partition_info.h"
#include "engine/imgaccess/partition_copy.h"
#include "platform/disk/disk_driver.h"
#include "tests/engine/disk/disk_fixture.h"
#include "tests/engine/imgaccess/imgaccess_fixture.h"
#include "tests/imagestore/partstore/failing_allocator.h"
#include "tests/support/sanitizer.h"

#include <gtest/gtest.h>

#include <functional>

using namespace kw::imgaccess::test;
using kw::partstore::test::ExpectPart;
using kwtest::alloc::Failing;

namespace {

// Names long enough to be held on the heap wherever they are copied.
constexpr const char* kName = "A partition with a long name";
constexpr const char* kLabel = "LIVECOPYVOL";

// The part a copy added, as the image holds it: its name and streams.
struct Copied {
    std::string name;
    uint32_t totalSectors = 0;
    std::vector<uint8_t> bitmap, data;
    bool operator==(const Copied&) const = default;
};

Copied ReadPart(PART_STORE* store, uint32_t index) {
    Copied c;
    EXPECT_EQ(store->SelectPart(index), 0);
    char name[64] = {};
    store->GetPartName(name, sizeof name);
    c.name = name;
    c.totalSectors = store->GetTotalSectors();
    for (auto [stream, out] : {std::pair{0, &c.bitmap}, std::pair{1, &c.data}}) {
        uint64_t length = 0;
        EXPECT_EQ(stream == 0 ? store->OpenUbmap(&length) : store->OpenUdata(&length), 0);
        out->resize(size_t(length));
        uint32_t got = 0;
        EXPECT_EQ(store->Read(out->data(), uint32_t(length), &got), 0);
        EXPECT_EQ(got, length);
    }
    store->ClosePartStream();
    return c;
}

// Runs `copy` into the image in `folder` (one part, "Kept", put back before
// every run) without failures, then with each allocation failing; a copy
// answered 0 must have added the part the first run added.
void Sweep(const TempFolder& folder, const std::function<kwRet(PART_STORE*)>& copy) {
    const std::string target = folder.File("target.kwi");
    const Partition kept = MakePatternPartition(16, 8, {}, 4);
    ASSERT_EQ(WriteImage(target, {&kept}, ImageOptions().Names({"Kept"})), 0);
    const auto image = kwv::test::FolderBytes(folder.Path());
    long allocations = 0;
    Copied first;
    for (long n = -1; n < allocations; ++n) {
        if (n >= 0 && !kwtest::TakesStep(size_t(n), size_t(allocations - 1)))
            continue;
        for (Failing how : {Failing::Once, Failing::FromThereOn}) {
            SCOPED_TRACE("allocation " + std::to_string(n) +
                         (how == Failing::Once ? " fails" : " and every one after it fail"));
            kwv::test::RestoreFolder(folder.Path(), image);
            int32_t error = 0;
            PART_STORE* to = PartStoreOpenWriteOnly(target.c_str(), 0, 0, nullptr, &error);
            ASSERT_NE(to, nullptr) << error;
            kwRet rc = KW_OK;
            bool escaped = false;
            kwtest::alloc::FailAt(n, how);
            try {
                rc = copy(to);
            } catch (...) {
                escaped = true;
            }
            if (n < 0)
                allocations = kwtest::alloc::Counted();
            kwtest::alloc::Stop();
            ASSERT_FALSE(escaped) << "an exception left the copy";
            EXPECT_TRUE(rc == KW_OK || rc == ERR_NO_MEMORY || rc == ERR_IMG_NO_MEMORY) << rc;
            const int32_t committed = to->Commit();
            to->Release();
            EXPECT_TRUE(rc != KW_OK || committed == 0) << committed;
            PART_STORE* check = PartStoreOpenReadOnly(target.c_str(), nullptr, &error);
            ASSERT_NE(check, nullptr) << error;
            ASSERT_EQ(check->GetPartCount(), rc == KW_OK ? 2u : 1u);
            ExpectPart(check, 0, kept, "Kept");
            if (rc == KW_OK) {
                const Copied added = ReadPart(check, 1);
                if (n < 0)
                    first = added;
                EXPECT_TRUE(added == first) << "a part unlike the copy's: " << added.name;
            }
            check->Release();
            if (n < 0)
                break;
        }
        if (testing::Test::HasFatalFailure())
            break;
    }
    printf("%ld allocations in the copy\n", allocations);
}

} // namespace

TEST(CopyAllocationSweep, FromAnImage) {
    TempFolder folder, sourceFolder;
    const Partition p = MakePatternPartition(48, 8, {true, false, true, true}, 3);
    const std::string source = sourceFolder.File("source.kwi");
    ASSERT_EQ(WriteImage(source, {&p}, ImageOptions().Names({kName})), 0);
    int32_t error = 0;
    PART_STORE* from = PartStoreOpenReadOnly(source.c_str(), nullptr, &error);
    ASSERT_NE(from, nullptr) << error;
    Sweep(folder, [&](PART_STORE* to) { return CopyPartition(to, from, 1, 0); });
    from->Release();
}

TEST(CopyAllocationSweep, FromADisk) {
    kwtest::TempDir dir;
    const auto disk = dir / "disk.img";
    const uint32_t start = kwtest::kCyl, count = kwtest::kCyl;
    kwtest::MakeSparse(disk, uint64_t{2} * kwtest::kCyl * 512);
    kwtest::WriteLayout(disk, {{0x06, start, count}}, 0, 0);
    ASSERT_TRUE(kwtest::Run("mkfs.fat --offset " + std::to_string(start) + " -F 16 -s 1 -n " +
                            kLabel + " '" + disk.string() + "' " + std::to_string(count / 2) +
                            " >/dev/null"));
    kw::plat::FaultySectorSource* faulty = nullptr;
    kwtest::ProvideFailingImage(disk, 0, &faulty);
    ASSERT_EQ(kwLibOpen(), KW_OK);
    DISK_RECORD* first = nullptr;
    kwGetDiskList(&first);
    ASSERT_TRUE(first != nullptr && first->firstPi != nullptr);
    TempFolder folder;
    Sweep(folder, [&](PART_STORE* to) { return CopyLivePartition(to, first->firstPi); });
    kwLibClose();
    kw::plat::SetDiskProviderForTests(nullptr);
}
