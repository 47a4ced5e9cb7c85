// The early flushes of the long write jobs: a copy into an image starts a
// flush of its volume each time the volume grows past a multiple of 64 MiB,
// and a whole-part restore one each time a region of its target is written
// whole, so that the flush at the end finds little left.
#include "imagestore/container/volume_set.h"
#include "imagestore/partstore/part_store.h"
#include "imagestore/partstore/part_store_api.h"
#include "imagestore/partstore/restore_target.h"
#include "platform/vfs/vfs.h"
#include "tests/imagestore/container/forwarding_volume.h"
#include "tests/imagestore/partstore/partstore_test_util.h"
#include "tests/platform/vfs/fake_extender.h"

#include <algorithm>
#include <cstring>

using namespace kw::partstore::test;

namespace {

// `mib` MiB, every block stored: random bytes (a stored chunk holds about
// as many as it stores) or zeros.
Partition Stored(uint32_t mib, bool random) {
    Partition p;
    p.raw.assign(size_t(mib) << 20, 0);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; random && i + 8 <= p.raw.size(); i += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        std::memcpy(p.raw.data() + i, &x, 8);
    }
    MarkBlocks(p, true);
    return p;
}

// A volume-file filter that notes how far each volume file was written
// when a flush of it was started.
class FlushStarts {
public:
    FlushStarts() {
        kwv::volfiles::SetFileFilterForTests(
            [this](std::unique_ptr<kwv::VolumeFile> f, const std::string&) {
                return std::unique_ptr<kwv::VolumeFile>(new File(std::move(f), this));
            });
    }
    ~FlushStarts() { kwv::volfiles::SetFileFilterForTests(nullptr); }
    FlushStarts(const FlushStarts&) = delete;
    FlushStarts& operator=(const FlushStarts&) = delete;

    std::vector<uint64_t> at; // the end of the file's writes at each StartFlush

private:
    class File final : public kwv::test::ForwardingFile {
    public:
        File(std::unique_ptr<kwv::VolumeFile> inner, FlushStarts* owner)
            : ForwardingFile(std::move(inner)), owner_(owner) {}
        bool WriteAt(uint64_t offset, const void* data, uint32_t length, uint32_t* done) override {
            const bool ok = inner_->WriteAt(offset, data, length, done);
            end_ = std::max(end_, offset + *done);
            return ok;
        }
        void StartFlush() override { owner_->at.push_back(end_); }

    private:
        FlushStarts* owner_;
        uint64_t end_ = 0;
    };
};

TEST(EarlyFlush, ACopyStartsOneEachTimeItsVolumeGrowsPast64MiB) {
    TempFolder folder;
    const Partition p = Stored(136, true);
    FlushStarts starts;
    ASSERT_NO_FATAL_FAILURE(
        StoreImage(folder.File("disk.kwi"), KW_CREATE_LOW_COMPRESSION, 0, {&p}));
    // Each at the end of the chunk that took the volume past the multiple.
    constexpr uint64_t kStep = kwv::VolumeSet::kEarlyFlushBytes;
    ASSERT_EQ(starts.at.size(), 2u);
    for (size_t i = 0; i < starts.at.size(); ++i) {
        EXPECT_GE(starts.at[i], (i + 1) * kStep);
        EXPECT_LE(starts.at[i], (i + 1) * kStep + 0x21000); // a stored chunk at most
    }
}

TEST(EarlyFlush, ARestoreStartsOneForEachRegionWrittenWhole) {
    TempFolder images, drive;
    const Partition p = Stored(72, false); // 2 whole regions and a part of a third
    const std::string image = images.File("disk.kwi");
    ASSERT_NO_FATAL_FAILURE(StoreImage(image, KW_CREATE_LOW_COMPRESSION, 0, {&p}));
    static_assert(kw::partstore::RestoreTarget::kRegionBytes == 32u << 20);
    kw::test::FakeRemovableExtender fake('R', drive.Path());
    kw::vfs::vfsAddExtender(&fake);
    for (const uint32_t threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        kwv::test::Threads use(threads);
        fake.startFlushes = 0;
        int32_t error = -1;
        PART_STORE* store = kw::partstore::OpenForReading(image.c_str(), nullptr, error);
        ASSERT_NE(store, nullptr) << error;
        EXPECT_EQ(static_cast<kw::partstore::PartStore*>(store)->RestorePart(0, "R:\\out.raw"), 0);
        store->Release();
        EXPECT_EQ(fake.startFlushes, 3);
    }
    kw::vfs::vfsRemoveExtender(&fake);
}

} // namespace
