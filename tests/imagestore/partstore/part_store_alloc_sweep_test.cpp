// Every allocation of a whole request made through the exported functions
// fails in turn, once, and with every allocation after it: opening and
// reading, creating, appending, committing, both checks, restoring a part
// and deleting, on
// one thread and on eight. No exception leaves the library and the process
// goes on (the sanitizers watch the heap); each answer is 0 or the failure's
// own code (1806), and it says what is on the disk: a create answered 0
// left an image that reads back whole, one refused left no file; an append
// answered 0 kept its part and every part before it, one refused kept the
// image as it was; a check answers 0 for the sound image, never "damaged"
// or "cannot open"; a delete answered 0 left nothing, one refused left the
// image whole. Images of the older format are opened, read and checked the
// same way. The figures (allocations of each request, outcomes by code)
// go to the test's output.
#include "imagestore/store_error.h"
#include "include/kwvaults_image_store.h"
#include "tests/imagestore/legacy/legacy_writer.h"
#include "tests/imagestore/partstore/failing_allocator.h"
#include "tests/imagestore/partstore/partstore_test_util.h"
#include "tests/support/sanitizer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

namespace kw::partstore::test {
namespace {

using kwtest::alloc::Failing;
using Files = std::map<std::string, std::vector<uint8_t>>;
constexpr int32_t kNoMemory = kwv::kStoreNoMemory;

// Half a megabyte that the own method compresses fast and well: blocks of
// zeros, each with a little text. Enough stream bytes for the workers to take
// part in writing and reading on eight threads, in a few chunks only.
Partition SweepPartition(uint32_t seed) {
    Partition p;
    p.raw.assign(128 * 4096, 0);
    for (size_t at = 0; at < p.raw.size(); at += 4096) {
        const auto text = MixedBytes(200, seed + uint32_t(at));
        std::copy(text.begin(), text.end(), p.raw.begin() + long(at));
    }
    p.fsKind = 1;
    p.partitionType = 0x06;
    MarkBlocks(p, true);
    return p;
}

// One request, made with allocations failing: it prepares the folder (no
// failures), makes the request on the image path (the allocator armed: it
// allocates nothing of its own) and checks the folder against the answer (no
// failures).
struct Request {
    const char* name;
    std::function<void(const std::string& folder)> prepare;
    std::function<int32_t(const char* image)> make;
    std::function<void(const std::string& folder, int32_t answer)> check;
};

// The image a request works on: one part, "one", in split volumes.
constexpr uint32_t kFlags = KW_CREATE_HIGH_COMPRESSION;
constexpr uint32_t kVolumeLimit = 2 * 0x20000;

std::string ImagePath(const std::string& folder) {
    return folder + "/img.kwi";
}

// What a sweep of one request found.
struct Figures {
    long allocations = 0;
    long commitAllocations = 0; // of them, in the commit
    long steps = 0;
    std::map<int32_t, long> answers;
};

// The allocations counted when the last commit began and ended.
long gCommitFrom = 0, gCommitTo = 0;

// The library reads the thread count from the environment when a set is
// opened or made (the exports run in the shared library, which has its own
// setting).
void UseThreads(uint32_t n) {
    setenv("KW_THREADS", std::to_string(n).c_str(), 1);
}

// Makes `r` on `threads` with no failure, then with allocation n failing
// `how`, for every n below the count the first run made (a sample of them
// under a sanitizer). The folder is prepared and checked on one thread.
// `alsoNoMemory`: a further code that means "out of memory" for this request.
Figures Sweep(const Request& r, Failing how, uint32_t threads,
              std::vector<int32_t> alsoNoMemory = {}) {
    MemoryFolder folder;
    const std::string image = ImagePath(folder.Path());
    Figures f;
    UseThreads(1);
    r.prepare(folder.Path());
    UseThreads(threads);
    kwtest::alloc::FailAt(-1, how);
    gCommitFrom = gCommitTo = 0;
    const int32_t clean = r.make(image.c_str());
    f.allocations = kwtest::alloc::Counted();
    f.commitAllocations = gCommitTo - gCommitFrom;
    kwtest::alloc::Stop();
    UseThreads(1);
    EXPECT_EQ(clean, 0) << r.name;
    r.check(folder.Path(), clean);
    for (size_t n : kwtest::StepsForBuild(0, size_t(f.allocations))) {
        SCOPED_TRACE(std::string(r.name) + ", allocation " + std::to_string(n) +
                     (how == Failing::Once ? " fails" : " and every one after it fail"));
        for (const auto& e : std::filesystem::directory_iterator(folder.Path())) {
            std::filesystem::remove_all(e.path());
        }
        r.prepare(folder.Path());
        UseThreads(threads);
        kwtest::alloc::FailAt(long(n), how);
        int32_t answer = -1;
        bool escaped = false;
        try {
            answer = r.make(image.c_str());
        } catch (...) {
            escaped = true;
        }
        kwtest::alloc::Stop();
        UseThreads(1);
        if (escaped) {
            ADD_FAILURE() << "an exception left the library";
            break;
        }
        EXPECT_TRUE(answer == 0 || answer == kNoMemory ||
                    std::count(alsoNoMemory.begin(), alsoNoMemory.end(), answer) != 0)
            << answer;
        r.check(folder.Path(), answer);
        ++f.steps;
        ++f.answers[answer];
        if (testing::Test::HasFatalFailure()) {
            break;
        }
    }
    return f;
}

Files FolderFiles(const std::string& folder) {
    return kwv::test::FolderBytes(folder);
}

// Stores `p` as a part of a store opened for writing and commits, as the
// editor's copy does: a part that fails is taken out again (the parts
// before it are kept), and a new image whose copy fails is deleted. Answers
// the first failure (the store released after).
int32_t StoreAndCommit(PART_STORE* store, int32_t opened, const Partition& p, const char* name,
                       bool created) {
    if (store == nullptr) {
        return opened;
    }
    uint32_t index = UINT32_MAX;
    const int32_t stored = StorePart(store, p, name, &index);
    int32_t answer = stored;
    if (stored != 0 && created) {
        store->DeleteImage();
    } else {
        if (stored != 0 && index != UINT32_MAX) {
            store->RemovePart(index);
        }
        gCommitFrom = kwtest::alloc::Counted();
        const int32_t committed = store->Commit();
        gCommitTo = kwtest::alloc::Counted();
        answer = stored != 0 ? stored : committed;
    }
    store->Release();
    return answer;
}

// The image holds exactly `parts` (named "one", "two", ...), each whole.
void ExpectImage(const std::string& folder, const std::vector<const Partition*>& parts) {
    int32_t error = -1;
    PART_STORE* store = PartStoreOpenReadOnly(ImagePath(folder).c_str(), nullptr, &error);
    ASSERT_NE(store, nullptr) << error;
    EXPECT_EQ(store->GetPartCount(), parts.size());
    const char* names[] = {"one", "two"};
    for (size_t i = 0; i < parts.size(); ++i) {
        ExpectPart(store, uint32_t(i), *parts[i], names[i]);
    }
    store->Release();
    EXPECT_EQ(PartStoreVerify(ImagePath(folder).c_str(), nullptr), 0);
}

class PartStoreAllocationSweep : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        one_ = new Partition(SweepPartition(1));
        two_ = new Partition(SweepPartition(2));
        read_ = new std::vector<uint8_t>(one_->raw.size());
        TempFolder folder;
        PrepareImage(folder.Path());
        image_ = new Files(FolderFiles(folder.Path()));
    }
    static void TearDownTestSuite() {
        delete one_;
        delete two_;
        delete read_;
        delete image_;
    }
    static void PrepareImage(const std::string& folder) {
        int32_t error = -1;
        PART_STORE* store = PartStoreCreateNew(ImagePath(folder).c_str(), nullptr, kVolumeLimit, 0,
                                               kFlags, nullptr, &error);
        ASSERT_EQ(StoreAndCommit(store, error, *one_, "one", true), 0);
    }
    static void PutImage(const std::string& folder) { kwv::test::RestoreFolder(folder, *image_); }
    // The image, and the file a restore writes with other bytes in it.
    static std::vector<uint8_t> OldTarget() { return std::vector<uint8_t>(5000, 0x5A); }
    static std::string TargetOf(const std::string& image) {
        return image.substr(0, image.rfind('/') + 1) + "part.raw";
    }
    static void PutImageAndTarget(const std::string& folder) {
        PutImage(folder);
        PutFileBytes(TargetOf(ImagePath(folder)), OldTarget());
    }
    // The image as it was made: parts, files, bytes.
    static void ExpectUnchanged(const std::string& folder) {
        EXPECT_TRUE(FolderFiles(folder) == *image_);
    }

    // Every request, each swept both ways, on `threads`.
    void SweepAll(uint32_t threads);

    static Partition* one_;
    static Partition* two_;
    static std::vector<uint8_t>* read_; // what a read request reads into
    static uint32_t got_;               // and the count it gave
    static Files* image_;
};

Partition* PartStoreAllocationSweep::one_ = nullptr;
Partition* PartStoreAllocationSweep::two_ = nullptr;
std::vector<uint8_t>* PartStoreAllocationSweep::read_ = nullptr;
uint32_t PartStoreAllocationSweep::got_ = 0;
Files* PartStoreAllocationSweep::image_ = nullptr;

void PartStoreAllocationSweep::SweepAll(uint32_t threads) {
    const auto nothing = [](const std::string&) {};
    const auto created = [](const std::string& folder, int32_t answer) {
        if (answer == 0) {
            ExpectImage(folder, {one_});
        } else {
            for (const auto& [name, bytes] : FolderFiles(folder)) {
                ADD_FAILURE() << "a refused create left " << name << " (" << bytes.size()
                              << " bytes)";
            }
        }
    };
    const auto appended = [](const std::string& folder, int32_t answer) {
        if (answer == 0) {
            ExpectImage(folder, {one_, two_});
        } else if (FolderFiles(folder) != *image_) {
            ExpectImage(folder, {one_}); // not taken back whole: still the image it was
        }
    };
    const auto untouched = [](const std::string& folder, int32_t) { ExpectUnchanged(folder); };
    const Request requests[] = {
        {"create", nothing,
         [](const char* image) {
             int32_t error = -1;
             PART_STORE* store =
                 PartStoreCreateNew(image, nullptr, kVolumeLimit, 0, kFlags, nullptr, &error);
             return StoreAndCommit(store, error, *one_, "one", true);
         },
         created},
        {"append", PutImage,
         [](const char* image) {
             int32_t error = -1;
             PART_STORE* store = PartStoreOpenWriteOnly(image, kVolumeLimit, 0, nullptr, &error);
             return StoreAndCommit(store, error, *two_, "two", false);
         },
         appended},
        {"open and read", PutImage,
         [](const char* image) {
             int32_t error = -1;
             PART_STORE* store = PartStoreOpenReadOnly(image, nullptr, &error);
             if (store == nullptr) {
                 return error;
             }
             // The buffer is the test's, taken before the allocator was armed.
             uint64_t length = 0;
             int32_t code = store->SelectPart(0);
             code = code != 0 ? code : store->OpenUdata(&length);
             read_->assign(read_->size(), 0);
             code = code != 0 || length != read_->size()
                        ? code
                        : store->Read(read_->data(), uint32_t(length), &got_);
             store->Release();
             return code;
         },
         [](const std::string& folder, int32_t answer) {
             ExpectUnchanged(folder);
             EXPECT_TRUE(answer != 0 || (got_ == one_->raw.size() && *read_ == one_->raw))
                 << "read " << got_ << " bytes, not the part's";
         }},
        {"check of the chunks", PutImage,
         [](const char* image) { return PartStoreVerify(image, nullptr); }, untouched},
        {"check of the data", PutImage,
         [](const char* image) { return PartStoreVerifyData(image, nullptr); }, untouched},
        {"restore of a part", PutImageAndTarget,
         [](const char* image) {
             int32_t error = -1;
             PART_STORE* store = PartStoreOpenReadOnly(image, nullptr, &error);
             if (store == nullptr) {
                 return error;
             }
             // The target's path, made without an allocation.
             char target[4096];
             const char* slash = std::strrchr(image, '/');
             std::snprintf(target, sizeof target, "%.*s/part.raw", int(slash - image), image);
             const int32_t code = PartStoreRestorePart(store, 0, target);
             store->Release();
             return code;
         },
         [](const std::string& folder, int32_t answer) {
             // A restore answered 0 wrote the partition; one refused left
             // what the target held, or (its last step, the folder's sync,
             // failing) the partition whole. Nothing else is left.
             Files found = FolderFiles(folder);
             const std::vector<uint8_t> target = found["part.raw"];
             EXPECT_TRUE(target == one_->raw || (answer != 0 && target == OldTarget()))
                 << target.size() << " bytes in the target";
             found.erase("part.raw");
             for (const auto& [name, bytes] : found) {
                 EXPECT_TRUE(image_->count(name) != 0 && image_->at(name) == bytes)
                     << name << " (" << bytes.size() << " bytes)";
             }
             EXPECT_EQ(found.size(), image_->size());
         }},
        {"delete", PutImage, [](const char* image) { return PartStoreDelete(image, nullptr); },
         [](const std::string& folder, int32_t answer) {
             if (answer == 0) {
                 EXPECT_TRUE(std::filesystem::is_empty(folder));
             } else {
                 ExpectUnchanged(folder);
             }
         }},
    };
    struct Restore {
        ~Restore() { unsetenv("KW_THREADS"); }
    } restore;
    for (const Request& r : requests) {
        for (Failing how : {Failing::Once, Failing::FromThereOn}) {
            const Figures f = Sweep(r, how, threads);
            std::string answers;
            for (const auto& [code, count] : f.answers) {
                answers += " " + std::to_string(code) + ": " + std::to_string(count);
            }
            const std::string commit =
                f.commitAllocations == 0
                    ? ""
                    : " (" + std::to_string(f.commitAllocations) + " in the commit)";
            printf("%u thread(s), %s, %s: %ld allocations%s, %ld steps; answers%s\n", threads,
                   r.name, how == Failing::Once ? "one fails" : "all fail from one on",
                   f.allocations, commit.c_str(), f.steps, answers.c_str());
            if (HasFatalFailure()) {
                return;
            }
        }
    }
}

TEST_F(PartStoreAllocationSweep, OneThread) {
    SweepAll(1);
}

TEST_F(PartStoreAllocationSweep, EightThreads) {
    SweepAll(8);
}

// Images of the older format, opened and checked through the same exported
// functions (the current format's open fails first, then the older reader
// and its adapter run). That reader's own out-of-memory code is 3; any
// other code would tell the user the image is damaged or missing.
class OlderFormatAllocationSweep : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        namespace old = kw::legacy::testing;
        std::vector<old::LegacyPartition> parts(2);
        for (uint32_t i = 0; i < 2; ++i) {
            old::LegacyPartition& p = parts[i];
            p.data.assign(size_t(64 + 32 * i) * 1024, 0);
            for (size_t at = 0; at < p.data.size(); at += 2048) {
                const auto text = MixedBytes(300, i * 977 + uint32_t(at));
                std::copy(text.begin(), text.end(), p.data.begin() + long(at));
            }
            p.usedBlocks = p.blockCount = p.totalSectors = uint32_t(p.data.size() / 512);
            p.bitmap.assign((p.blockCount + 7) / 8, 0xFF);
            p.code = i == 0 ? 102 : 202; // LZS with history, the own method
            p.bitmapZlib = i == 1;
            p.blockSize = 0x4000;
            data_[i] = new std::vector<uint8_t>(p.data);
        }
        old::LegacyImage layout;
        layout.volumeLimit = 24 * 1024; // the second partition spans volumes
        TempFolder folder;
        old::writeLegacyImage(ImagePath(folder.Path()), layout, parts);
        image_ = new Files(FolderFiles(folder.Path()));
        read_ = new std::vector<uint8_t>(data_[1]->size());
    }
    static void TearDownTestSuite() {
        delete data_[0];
        delete data_[1];
        delete image_;
        delete read_;
    }
    static void PutImage(const std::string& folder) { kwv::test::RestoreFolder(folder, *image_); }

    static std::vector<uint8_t>* data_[2];
    static Files* image_;
    static std::vector<uint8_t>* read_;
    static uint32_t got_;
};

std::vector<uint8_t>* OlderFormatAllocationSweep::data_[2] = {};
Files* OlderFormatAllocationSweep::image_ = nullptr;
std::vector<uint8_t>* OlderFormatAllocationSweep::read_ = nullptr;
uint32_t OlderFormatAllocationSweep::got_ = 0;

// Both partitions selected and their data read whole (the buffer is the
// test's, taken before the allocator was armed); the second one's is kept.
int32_t ReadOlderParts(const char* image, std::vector<uint8_t>& into, uint32_t& got) {
    int32_t error = -1;
    PART_STORE* store = PartStoreOpenReadOnly(image, nullptr, &error);
    if (store == nullptr) {
        return error;
    }
    int32_t code = 0;
    for (uint32_t i = 0; i < 2 && code == 0; ++i) {
        uint64_t length = 0;
        code = store->SelectPart(i);
        code = code != 0 ? code : store->OpenUdata(&length);
        std::fill(into.begin(), into.end(), 0);
        got = 0;
        code = code != 0 || length > into.size() ? code
                                                 : store->Read(into.data(), uint32_t(length), &got);
    }
    store->Release();
    return code;
}

// The same through the older format's own reader, as image access uses it:
// the second partition's bitmap and data read in pieces.
int32_t ReadWithImageStore(const char* image, std::vector<uint8_t>& into, uint32_t& got) {
    int32_t error = -1;
    IMAGE_STORE* store = ImageStoreOpenReadOnly(image, nullptr, &error);
    if (store == nullptr) {
        return error;
    }
    std::fill(into.begin(), into.end(), 0);
    got = 0;
    uint8_t bitmap[64];
    uint32_t sectorsPerBlock = 0, bitmapBytes = 0;
    error = store->SelectPartition(2);
    error = error != 0 ? error
                       : store->ReadBitmap(bitmap, sizeof bitmap, &sectorsPerBlock, &bitmapBytes);
    for (uint32_t n = 1; error == 0 && n != 0 && got < into.size();) {
        error = store->ReadData(into.data() + got,
                                std::min<uint32_t>(20000, uint32_t(into.size()) - got), &n);
        got += n;
    }
    store->Release();
    return error;
}

TEST_F(OlderFormatAllocationSweep, OpenReadAndCheck) {
    const auto unchanged = [](const std::string& folder) {
        EXPECT_TRUE(FolderFiles(folder) == *image_);
    };
    const Request requests[] = {
        {"older format: open and read", PutImage,
         [](const char* image) { return ReadOlderParts(image, *read_, got_); },
         [&](const std::string& folder, int32_t answer) {
             unchanged(folder);
             EXPECT_TRUE(answer != 0 ||
                         (got_ == data_[1]->size() &&
                          std::equal(data_[1]->begin(), data_[1]->end(), read_->begin())))
                 << "read " << got_ << " bytes, not the partition's";
         }},
        {"older format: its own reader", PutImage,
         [](const char* image) { return ReadWithImageStore(image, *read_, got_); },
         [&](const std::string& folder, int32_t answer) {
             unchanged(folder);
             EXPECT_TRUE(answer != 0 || (got_ == data_[1]->size() && *read_ == *data_[1]))
                 << "read " << got_ << " bytes, not the partition's";
         }},
        {"older format: check of the data", PutImage,
         [](const char* image) { return PartStoreVerifyData(image, nullptr); },
         [&](const std::string& folder, int32_t) { unchanged(folder); }},
    };
    for (const Request& r : requests) {
        for (Failing how : {Failing::Once, Failing::FromThereOn}) {
            const Figures f = Sweep(r, how, 1, {kwv::kStoreOutOfMemory});
            std::string answers;
            for (const auto& [code, count] : f.answers) {
                answers += " " + std::to_string(code) + ": " + std::to_string(count);
            }
            printf("%s, %s: %ld allocations, %ld steps; answers%s\n", r.name,
                   how == Failing::Once ? "one fails" : "all fail from one on", f.allocations,
                   f.steps, answers.c_str());
            if (HasFatalFailure()) {
                return;
            }
        }
    }
}

} // namespace
} // namespace kw::partstore::test
