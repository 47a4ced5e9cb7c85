// Images of the current format through the exported functions: round trips of
// real FAT and NTFS volumes over the create options, verification of damaged
// images, deletion of split sets and appending.
#include "imagestore/store_error.h"
#include "tests/imagestore/partstore/partstore_test_util.h"

#include <filesystem>

using namespace kw::partstore::test;

namespace {

// One row of the round-trip table: the create flags and password handed to PartStoreCreateNew, the
// volume size, and the image flags a reader of the finished image must then see.
struct CreateCase {
    const char* what;
    uint32_t flags;
    // A nullptr and an empty string both give an image without KW_IMAGE_PASSWORD, as the table
    // rows show.
    const char16_t* password;
    // 0 keeps the image in one volume; any other value makes the test expect more than one volume.
    uint32_t volumeLimit;
    uint32_t imageFlags; // expected from GetImageFlags
};

// The rows also pin how flags combine: with both compression flags set only the high one is
// reported, and KW_CREATE_VERIFY_VOLUMES and KW_CREATE_ERROR_CORRECTION add no image flag of their
// own.
const CreateCase kCreateCases[] = {
    {"plain", 0, nullptr, 0, 0},
    {"low compression", KW_CREATE_LOW_COMPRESSION, nullptr, 0, KW_IMAGE_LOW_COMPRESSION},
    {"high compression", KW_CREATE_HIGH_COMPRESSION, nullptr, 0, KW_IMAGE_HIGH_COMPRESSION},
    {"both compressions: high wins", KW_CREATE_LOW_COMPRESSION | KW_CREATE_HIGH_COMPRESSION,
     nullptr, 0, KW_IMAGE_HIGH_COMPRESSION},
    {"empty password: none", 0, u"", 0, 0},
    {"password, payload scrambled", 0, u"secret", 0, KW_IMAGE_PASSWORD},
    {"password with compression", KW_CREATE_LOW_COMPRESSION, u"secret", 0,
     KW_IMAGE_LOW_COMPRESSION | KW_IMAGE_PASSWORD},
    {"split into 400 KiB volumes", 0, nullptr, 400 * 1024, 0},
    {"split, compressed, verified volumes", KW_CREATE_LOW_COMPRESSION | KW_CREATE_VERIFY_VOLUMES,
     nullptr, 300 * 1024, KW_IMAGE_LOW_COMPRESSION},
    {"error correction", KW_CREATE_ERROR_CORRECTION, nullptr, 0, 0},
};

// Each test gets its own temp folder, the image path inside it, and a RecordingCallback whose
// password, cancelProgressAfter and progressSteps fields the tests set.
class PartStoreImage : public ::testing::Test {
protected:
    TempFolder folder;
    // Built from folder, so folder must stay declared above it: members initialize in declaration
    // order.
    std::string image = folder.File("disk.kwi");
    RecordingCallback callback;
};

} // namespace

TEST_F(PartStoreImage, RoundTripOverTheCreateOptions) {
    const Partition fat = MakeFat(folder, 2, true);
    const Partition ntfs = MakeNtfs(folder, 2, false);
    // The NTFS volume must have blocks not marked used, so the round trip covers a part whose
    // unused blocks are left out of the image.
    ASSERT_LT(ntfs.UsedCount(), ntfs.Blocks()); // some blocks stay out of the image
    for (const CreateCase& c : kCreateCases) {
        SCOPED_TRACE(c.what);
        // The callback is given the case's password, an empty string when there is none, so the
        // read-only reopen below can open a protected image.
        callback.password = c.password != nullptr ? c.password : u"";
        int32_t error = -1;
        PART_STORE* store = PartStoreCreateNew(image.c_str(), c.password, c.volumeLimit, 0, c.flags,
                                               &callback, &error);
        ASSERT_NE(store, nullptr) << error;
        // Seeded with 9 so the check after StorePart shows the index was written and not left as
        // it was.
        uint32_t index = 9;
        ASSERT_EQ(store->SetDescription("two volumes"), 0);
        ASSERT_EQ(StorePart(store, fat, "FAT part", &index), 0);
        EXPECT_EQ(index, 0u);
        ASSERT_EQ(StorePart(store, ntfs, "NTFS part", &index), 0);
        EXPECT_EQ(index, 1u);
        ASSERT_EQ(store->Commit(), 0);
        store->Release();

        store = PartStoreOpenReadOnly(image.c_str(), &callback, &error);
        ASSERT_NE(store, nullptr) << error;
        EXPECT_EQ(store->GetImageFlags(), c.imageFlags);
        EXPECT_EQ(store->IsNativeImage(), 1);
        char text[64] = {};
        store->GetDescription(text, sizeof text);
        EXPECT_STREQ(text, "two volumes");
        ASSERT_EQ(store->GetPartCount(), 2u);
        // A volume limit must split the image; without one the whole image is a single volume.
        if (c.volumeLimit != 0) {
            EXPECT_GT(store->GetVolumeCount(), 1u);
        } else {
            EXPECT_EQ(store->GetVolumeCount(), 1u);
        }
        // Every file whose stem is disk, volume 0 and each numbered volume, is summed, so
        // GetImageSize must count all volumes, not only the first.
        uint64_t fileBytes = 0;
        for (const auto& entry : std::filesystem::directory_iterator(folder.Path())) {
            if (entry.path().stem() == "disk") {
                fileBytes += entry.file_size();
            }
        }
        EXPECT_EQ(store->GetImageSize(), fileBytes);
        char path[512] = {};
        store->GetImagePath(path, sizeof path);
        EXPECT_EQ(std::filesystem::path(path), std::filesystem::path(image));
        ExpectPart(store, 0, fat, "FAT part");
        ExpectPart(store, 1, ntfs, "NTFS part");
        store->Release();

        EXPECT_EQ(PartStoreVerify(image.c_str(), &callback), 0);
        EXPECT_EQ(PartStoreVerifyData(image.c_str(), &callback), 0);
        // Deleting the set lets the next case create the image afresh in the same folder; the
        // exists check shows volume 0 is gone.
        ASSERT_EQ(PartStoreDelete(image.c_str(), &callback), 0);
        ASSERT_FALSE(std::filesystem::exists(image));
    }
}

TEST_F(PartStoreImage, ProtectedImageNeedsItsPassword) {
    const Partition fat = MakeFat(folder, 1, false);
    int32_t error = -1;
    PART_STORE* store = PartStoreCreateNew(image.c_str(), u"pw", 0, 0, 0, nullptr, &error);
    ASSERT_NE(store, nullptr) << error;
    uint32_t index = 0;
    ASSERT_EQ(StorePart(store, fat, "p", &index), 0);
    ASSERT_EQ(store->Commit(), 0);
    store->Release();

    // Without a callback and with a wrong password the open fails the same way, with code 7 and no
    // store.
    EXPECT_EQ(PartStoreOpenReadOnly(image.c_str(), nullptr, &error), nullptr);
    EXPECT_EQ(error, 7);
    callback.password = u"wrong";
    EXPECT_EQ(PartStoreOpenReadOnly(image.c_str(), &callback, &error), nullptr);
    EXPECT_EQ(error, 7);
    callback.password = u"pw";
    store = PartStoreOpenReadOnly(image.c_str(), &callback, &error);
    ASSERT_NE(store, nullptr) << error;
    ExpectPart(store, 0, fat, "p");
    store->Release();
}

TEST_F(PartStoreImage, VerifyFindsADamagedByte) {
    const Partition fat = MakeFat(folder, 2, true);
    for (const uint32_t flags : {0u, uint32_t(KW_CREATE_HIGH_COMPRESSION)}) {
        SCOPED_TRACE(flags);
        int32_t error = -1;
        PART_STORE* store =
            PartStoreCreateNew(image.c_str(), nullptr, 0, 0, flags, nullptr, &error);
        ASSERT_NE(store, nullptr) << error;
        uint32_t index = 0;
        ASSERT_EQ(StorePart(store, fat, "fat", &index), 0);
        ASSERT_EQ(store->Commit(), 0);
        store->Release();
        ASSERT_EQ(PartStoreVerify(image.c_str(), &callback), 0);

        std::vector<uint8_t> bytes = FileBytes(image);
        // Guards the offset below: it must lie inside the file whether or not the payload is
        // compressed.
        ASSERT_GE(bytes.size(), 2 * 0x20000u);
        bytes[0x20000 + 5000] ^= 0x10; // a payload byte of the second chunk
        PutFileBytes(image, bytes);
        // The chunk check and the data check must both notice the flipped bit and answer the same
        // code.
        EXPECT_EQ(PartStoreVerify(image.c_str(), &callback), 1802);
        EXPECT_EQ(PartStoreVerifyData(image.c_str(), &callback), 1802);
        // Deleting here lets the next flag value create the image afresh.
        ASSERT_EQ(PartStoreDelete(image.c_str(), nullptr), 0);
    }
}

TEST_F(PartStoreImage, VerifyCanBeCancelled) {
    const Partition fat = MakeFat(folder, 2, true);
    int32_t error = -1;
    PART_STORE* store = PartStoreCreateNew(image.c_str(), nullptr, 0, 0, 0, nullptr, &error);
    ASSERT_NE(store, nullptr) << error;
    uint32_t index = 0;
    ASSERT_EQ(StorePart(store, fat, "fat", &index), 0);
    store->Release(); // the last release commits
    // Progress is cancelled at its second step; progressSteps is cleared before the data check so
    // its count starts again and that check is cancelled too.
    callback.cancelProgressAfter = 2;
    EXPECT_EQ(PartStoreVerify(image.c_str(), &callback), 7);
    callback.progressSteps = 0;
    EXPECT_EQ(PartStoreVerifyData(image.c_str(), &callback), 7);
}

TEST_F(PartStoreImage, DeleteRemovesEveryVolumeAndNothingElse) {
    const Partition fat = MakeFat(folder, 2, true);
    int32_t error = -1;
    PART_STORE* store =
        PartStoreCreateNew(image.c_str(), nullptr, 300 * 1024, 0, 0, nullptr, &error);
    ASSERT_NE(store, nullptr) << error;
    uint32_t index = 0;
    ASSERT_EQ(StorePart(store, fat, "fat", &index), 0);
    // With a 300 KiB limit the FAT part needs at least three volumes, which makes the disk.002 and
    // disk.003 files the delete must remove.
    ASSERT_GE(store->GetVolumeCount(), 3u);
    ASSERT_EQ(store->Commit(), 0);
    store->Release();
    ASSERT_TRUE(std::filesystem::exists(folder.File("disk.002")));
    ASSERT_TRUE(std::filesystem::exists(folder.File("disk.003")));
    // Names that share the stem, the extension or the folder with the set but must not be taken
    // for its volumes; their bytes must survive the delete.
    const char* others[] = {"disk.txt", "disk2.kwi", "other.002", "disk.1000"};
    for (const char* name : others) {
        PutFileBytes(folder.File(name), {1, 2, 3});
    }

    // Naming a continuation volume in place of volume 0 is refused with 1878 and removes nothing.
    EXPECT_EQ(PartStoreDelete(folder.File("disk.002").c_str(), &callback), 1878);
    EXPECT_TRUE(std::filesystem::exists(folder.File("disk.002")));
    EXPECT_EQ(PartStoreDelete(image.c_str(), &callback), 0);
    for (const auto& entry : std::filesystem::directory_iterator(folder.Path())) {
        const std::string name = entry.path().filename().string();
        // No file starting with disk.0 may remain, which covers each numbered volume of the set.
        EXPECT_EQ(name.rfind("disk.0", 0), std::string::npos) << name << " left behind";
    }
    EXPECT_FALSE(std::filesystem::exists(image));
    for (const char* name : others) {
        EXPECT_EQ(FileBytes(folder.File(name)), (std::vector<uint8_t>{1, 2, 3})) << name;
    }
}

// A copy into an existing image that fails midway removes the part it added:
// the image then reads and verifies as before.
TEST_F(PartStoreImage, FailedAppendLeavesTheImageWhole) {
    const Partition fat = MakeFat(folder, 2, true);
    const Partition ntfs = MakeNtfs(folder, 2, false);
    int32_t error = -1;
    PART_STORE* store = PartStoreCreateNew(image.c_str(), nullptr, 0, 0, 0, nullptr, &error);
    ASSERT_NE(store, nullptr) << error;
    uint32_t index = 0;
    ASSERT_EQ(StorePart(store, fat, "first", &index), 0);
    ASSERT_EQ(store->Commit(), 0);
    store->Release();

    // Reopens the committed image to add parts after the one it already holds.
    store = PartStoreOpenWriteOnly(image.c_str(), 0, 0, nullptr, &error);
    ASSERT_NE(store, nullptr) << error;
    ASSERT_EQ(StorePart(store, ntfs, "second", &index, 40), 0); // gives up after 40 blocks
    EXPECT_EQ(index, 1u);
    // The part is then removed by its index; only the part added in this session can be taken
    // back.
    EXPECT_EQ(store->ClosePart(), kwv::kStoreInvalid); // its data falls short of its record
    EXPECT_EQ(store->RemovePart(0), 2);                // parts already in the image stay
    EXPECT_EQ(store->RemovePart(index), 0);
    EXPECT_EQ(store->GetPartCount(), 1u);
    // The commit keeps the image at its first part alone, as the reopen and both verifications
    // confirm.
    ASSERT_EQ(store->Commit(), 0);
    store->Release();

    store = PartStoreOpenReadOnly(image.c_str(), nullptr, &error);
    ASSERT_NE(store, nullptr) << error;
    EXPECT_EQ(store->GetPartCount(), 1u);
    ExpectPart(store, 0, fat, "first");
    store->Release();
    EXPECT_EQ(PartStoreVerify(image.c_str(), nullptr), 0);
    EXPECT_EQ(PartStoreVerifyData(image.c_str(), nullptr), 0);

    // The image still takes a further part, which reads back whole.
    store = PartStoreOpenWriteOnly(image.c_str(), 0, 0, nullptr, &error);
    ASSERT_NE(store, nullptr) << error;
    ASSERT_EQ(StorePart(store, ntfs, "second", &index, 10), 0);
    EXPECT_EQ(store->RemovePart(index), 0); // still current: dropped unwritten
    // The third part takes index 1, the place left free by the part dropped unwritten.
    ASSERT_EQ(StorePart(store, ntfs, "third", &index), 0);
    EXPECT_EQ(index, 1u);
    // Released without Commit; the reopen shows the part was kept all the same.
    store->Release();
    store = PartStoreOpenReadOnly(image.c_str(), nullptr, &error);
    ASSERT_NE(store, nullptr) << error;
    ASSERT_EQ(store->GetPartCount(), 2u);
    ExpectPart(store, 0, fat, "first");
    ExpectPart(store, 1, ntfs, "third");
    store->Release();
}
