// Where a caller's prefix ends and the path inside the volume begins: only a
// drive or a disk's partition at the very start is a prefix, so a ':' in a
// name stays in the name.
#include "engine/fs/volume_path.h"

#include <gtest/gtest.h>

namespace {

using kw::fs::SplitVolumePath;
using kw::fs::VOLUME_PREFIX;

TEST(VolumePath, OnlyADriveOrAPartitionAtTheStartIsAPrefix) {
    struct Case {
        const char* path;
        VOLUME_PREFIX kind;
        const char* inVolume;
    };
    const Case cases[] = {
        {"C:\\d\\a:b.txt", VOLUME_PREFIX::DRIVE, "\\d\\a:b.txt"},
        {"z:", VOLUME_PREFIX::DRIVE, ""},
        {"\\\\.\\disk1.part2\\x:y\\f", VOLUME_PREFIX::DISK_PARTITION, "\\x:y\\f"},
        {"\\\\.\\DISK12.Part3", VOLUME_PREFIX::DISK_PARTITION, ""},
        {"\\d\\a:b.txt", VOLUME_PREFIX::NONE, "\\d\\a:b.txt"},
        {"\\a:\\b", VOLUME_PREFIX::NONE, "\\a:\\b"},
        {"\\tail:", VOLUME_PREFIX::NONE, "\\tail:"},
        {"d:b.txt", VOLUME_PREFIX::NONE, "d:b.txt"},
        {"ab:\\x", VOLUME_PREFIX::NONE, "ab:\\x"},
        {"1:\\x", VOLUME_PREFIX::NONE, "1:\\x"},
        {"\\\\.\\disk1.part2x\\f", VOLUME_PREFIX::NONE, "\\\\.\\disk1.part2x\\f"},
        {"\\\\.\\disk.part2\\f", VOLUME_PREFIX::NONE, "\\\\.\\disk.part2\\f"},
        {"", VOLUME_PREFIX::NONE, ""},
    };
    for (const Case& c : cases) {
        const kw::fs::VOLUME_PATH split = SplitVolumePath(c.path);
        EXPECT_EQ(split.kind, c.kind) << c.path;
        EXPECT_EQ(split.inVolume, c.inVolume) << c.path;
        EXPECT_EQ(std::string(split.prefix) + std::string(split.inVolume), c.path);
        EXPECT_STREQ(kw::fs::VolumePathOf(c.path), c.inVolume) << c.path;
    }
    EXPECT_EQ(kw::fs::VolumePathOf(nullptr), nullptr);
}

} // namespace
