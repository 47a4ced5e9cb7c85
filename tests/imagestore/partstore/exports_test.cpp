// The shared library as the editor sees it: only the twelve entry points are
// visible, and they work through the public header.
#include "kwvaults.h"
#include "platform/vfs/vfs_types.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs nm on the library and keeps the last space-separated word of each output line, the symbol
// name. If nm cannot be started, the set is empty and the comparison below fails.
std::set<std::string> DefinedDynamicSymbols(const std::string& library) {
    std::set<std::string> names;
    const std::string command = "nm -D --defined-only '" + library + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return names;
    }
    char line[1024];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.pop_back();
        }
        const size_t space = text.rfind(' ');
        names.insert(space == std::string::npos ? text : text.substr(space + 1));
    }
    pclose(pipe);
    return names;
}

// A provider of the paths below \\kwtest\NAME\ that serves nothing: it
// counts the calls the library makes on its paths (every one fails).
class CountingProvider final : public kw::vfs::FILESYSEXTENDER {
public:
    // Paths are claimed only when they begin with \\kwtest\NAME\, so each provider answers only
    // for its own name.
    explicit CountingProvider(const std::string& name) : prefix_("\\\\kwtest\\" + name + "\\") {}
    std::atomic<int> asked{0};

    // A reverse find at position 0 matches only at the start, which makes this a prefix test.
    bool ClaimsPath(std::string& path) override { return path.rfind(prefix_, 0) == 0; }
    void* Reserved1(const std::string&, const char*) override { return Ask<void*>(); }
    kw::vfs::FILEHANDLE* OpenFile(const std::string&) override {
        return Ask<kw::vfs::FILEHANDLE*>();
    }
    kw::vfs::FILEHANDLE* OpenFileReadOnly(const std::string&) override {
        return Ask<kw::vfs::FILEHANDLE*>();
    }
    kw::vfs::FILEHANDLE* CreateFile(const std::string&) override {
        return Ask<kw::vfs::FILEHANDLE*>();
    }
    bool GetFileInfo(const std::string&, kw::vfs::VFS_ENTRY*) override { return Ask<bool>(); }
    bool GetAttributes(const std::string&, uint32_t*) override { return Ask<bool>(); }
    bool SetAttributes(const std::string&, uint32_t) override { return Ask<bool>(); }
    bool MoveFile(const std::string&, const std::string&) override { return Ask<bool>(); }
    bool DeleteFile(const std::string&) override { return Ask<bool>(); }
    kw::vfs::FILEITERATOR* FindFirst(const std::string&, kw::vfs::VFS_ENTRY*) override {
        return Ask<kw::vfs::FILEITERATOR*>();
    }
    bool CreateDirectory(const std::string&) override { return Ask<bool>(); }
    bool RemoveDirectory(const std::string&) override { return Ask<bool>(); }
    bool GetFullPath(const std::string&, std::string*) override { return Ask<bool>(); }
    // Volume listing is not counted, so only calls on a claimed path raise asked.
    uint32_t GetVolumeCount() override { return 0; }
    bool GetVolumeName(uint32_t, std::string*) override { return false; }
    bool GetVolumeLabel(const std::string&, std::string*) override { return Ask<bool>(); }
    bool SetVolumeLabel(const std::string&, const char*) override { return Ask<bool>(); }
    bool GetDriveFlags(const std::string&, uint32_t*) override { return Ask<bool>(); }
    bool GetNetworkName(const std::string&, std::string*) override { return Ask<bool>(); }
    bool GetMediaState(const std::string&, uint32_t*) override { return Ask<bool>(); }
    bool GetDiskSpace(const std::string&, uint64_t*, uint64_t*) override { return Ask<bool>(); }
    int TouchDrive(const std::string&) override { return Ask<int>(); }

private:
    // Counts the call and returns a value-initialized result (null, false or 0), so every call on
    // the provider's paths fails. The counter is atomic because the library may call from other
    // threads.
    template <typename T> T Ask() {
        ++asked;
        return T{};
    }
    std::string prefix_;
};

} // namespace

// Set equality fails on any extra exported symbol as well as on a missing entry point.
TEST(KwvaultsExports, OnlyTheTwelveEntryPointsAreDynamicSymbols) {
    const std::set<std::string> expected = {
        "ConvertPasswordString", "ImageStoreOpenReadOnly", "PartStoreCreateNew",
        "PartStoreDelete",       "PartStoreHintReads",     "PartStoreLegacyUseImageStore",
        "PartStoreOpenReadOnly", "PartStoreOpenWriteOnly", "PartStoreRestorePart",
        "PartStoreUseProvider",  "PartStoreVerify",        "PartStoreVerifyData",
    };
    EXPECT_EQ(DefinedDynamicSymbols(KWVAULTS_LIBRARY), expected);
}

TEST(KwvaultsExports, ConvertPasswordStringThroughTheLibrary) {
    // Letters are expected uppercased, first character in the lowest byte; text starting with 0x
    // is read as a hex number.
    EXPECT_EQ(ConvertPasswordString("abc"), 0x00434241u);
    EXPECT_EQ(ConvertPasswordString("0x10"), 16u);
}

// Opening a path that does not exist must answer null without writing through the null error
// pointer.
TEST(KwvaultsExports, NullErrorPointersAreAllowed) {
    EXPECT_EQ(PartStoreOpenReadOnly("/nonexistent/kw/none.kwi", nullptr, nullptr), nullptr);
    EXPECT_EQ(ImageStoreOpenReadOnly("/nonexistent/kw/none.kwi", nullptr, nullptr), nullptr);
}

// Providers added and taken out on eight threads at once: every one added
// and not taken out serves its paths, none taken out does (no registration
// is lost to another made at the same time; TSan sees no race).
TEST(KwvaultsExports, ProvidersAreRegisteredSafelyFromAnyThread) {
    // Each thread registers its own 40 kept providers and, between them, adds and removes its
    // passing provider, so registrations and removals from different threads interleave.
    constexpr int kThreads = 8, kKept = 40;
    std::vector<std::unique_ptr<CountingProvider>> kept, passing;
    for (int t = 0; t < kThreads; ++t) {
        passing.push_back(std::make_unique<CountingProvider>("p" + std::to_string(t)));
        for (int k = 0; k < kKept; ++k)
            kept.push_back(std::make_unique<CountingProvider>("k" + std::to_string(t * kKept + k)));
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < kKept; ++k) {
                EXPECT_EQ(PartStoreUseProvider(kept[size_t(t * kKept + k)].get(), 1), 0);
                EXPECT_EQ(PartStoreUseProvider(passing[size_t(t)].get(), 1), 0);
                EXPECT_EQ(PartStoreUseProvider(passing[size_t(t)].get(), 0), 0);
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    // Opening a path under a provider's prefix always fails, since the provider answers with
    // nulls, but it raises asked on that provider if it is registered.
    const auto asks = [](const std::string& name) {
        int32_t error = 0;
        EXPECT_EQ(
            PartStoreOpenReadOnly(("\\\\kwtest\\" + name + "\\x.kwi").c_str(), nullptr, &error),
            nullptr);
    };
    int lost = 0;
    for (size_t i = 0; i < kept.size(); ++i) {
        asks("k" + std::to_string(i));
        // A kept provider that was never asked lost its registration to a concurrent one.
        lost += kept[i]->asked == 0;
    }
    EXPECT_EQ(lost, 0);
    for (int t = 0; t < kThreads; ++t) {
        asks("p" + std::to_string(t));
        // A removed provider must not be reached.
        EXPECT_EQ(passing[size_t(t)]->asked, 0);
    }
    // Removed before the vector frees them, so the library keeps no pointer to a deleted provider.
    for (const auto& p : kept)
        EXPECT_EQ(PartStoreUseProvider(p.get(), 0), 0);
}
