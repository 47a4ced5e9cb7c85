// The record cache keeps the records used last, however they were used.
#include "engine/ntfs/ntfs_record_cache.h"

#include <gtest/gtest.h>

#include <memory>

namespace kw::ntfs {
namespace {

TEST(RecordCache, TheRecordUsedLongestAgoLeavesFirst) {
    RECORD_CACHE<std::shared_ptr<int>> cache(3);
    for (int n : {1, 2, 3})
        cache.Put(n, std::make_shared<int>(n * 10));
    ASSERT_EQ(*cache.Find(1), 10); // 1 used again: 2 is now the oldest
    cache.Put(4, std::make_shared<int>(40));
    EXPECT_FALSE(cache.Holds(2));
    EXPECT_EQ(cache.Find(2), nullptr);
    EXPECT_EQ(cache.Size(), 3u);
    // Putting a record kept already replaces it and makes it the last used.
    cache.Put(3, std::make_shared<int>(33));
    cache.Put(5, std::make_shared<int>(50)); // 1 leaves
    EXPECT_FALSE(cache.Holds(1));
    EXPECT_EQ(*cache.Find(3), 33);
    // Replacing leaves the order alone: 4 is still the oldest.
    EXPECT_TRUE(cache.Replace(4, std::make_shared<int>(44)));
    EXPECT_FALSE(cache.Replace(9, std::make_shared<int>(0)));
    cache.Put(6, std::make_shared<int>(60));
    EXPECT_FALSE(cache.Holds(4));
    EXPECT_TRUE(cache.Holds(3) && cache.Holds(5) && cache.Holds(6));
    cache.Clear();
    EXPECT_EQ(cache.Size(), 0u);
    EXPECT_EQ(cache.Find(6), nullptr);
}

} // namespace
} // namespace kw::ntfs
