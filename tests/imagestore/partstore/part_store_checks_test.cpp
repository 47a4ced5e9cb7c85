// The part store's own checks, through the exported functions: the data check
// finds parts whose record or streams disagree and names them in the debug
// log, it opens the image once, and parts removed again leave nothing behind
// in the stream table.
#include "imagestore/container/store_container.h"
#include "imagestore/container/stream_table.h"
#include "imagestore/store_error.h"
#include "include/kwbytes.h"
#include "tests/imagestore/partstore/partstore_test_util.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kw::partstore::test {
namespace {

constexpr int32_t kInvalid = kwv::kStoreInvalid;

Partition SmallPartition(uint32_t seed) {
    Partition p;
    p.raw = MixedBytes(48 * 4096, seed);
    p.fsKind = 1;
    p.partitionType = 0x06;
    MarkBlocks(p, false);
    return p;
}

// The library's debug lines of one test. The exports run in the shared
// library, which finds its log file through the environment.
class LogFile {
public:
    explicit LogFile(const TempFolder& folder) : path_(folder.File("kwvaults.log")) {
        setenv("KW_VAULTS_LOG", path_.c_str(), 1);
    }
    ~LogFile() { unsetenv("KW_VAULTS_LOG"); }
    std::string Text() const {
        std::ifstream in(path_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    std::string path_;
};

// An image with one sound part named "first".
std::string NewImage(const TempFolder& folder, const char16_t* password = nullptr,
                     MEDIA_CHANGE_CALLBACK* callback = nullptr) {
    const std::string path = folder.File("img.kwi");
    int32_t error = -1;
    PART_STORE* store = PartStoreCreateNew(path.c_str(), password, 0, 0, 0, callback, &error);
    EXPECT_NE(store, nullptr) << error;
    uint32_t index = 0;
    EXPECT_EQ(StorePart(store, SmallPartition(1), "first", &index), 0);
    EXPECT_EQ(store->Commit(), 0);
    store->Release();
    return path;
}

PART_STORE* OpenAppend(const std::string& image) {
    int32_t error = -1;
    PART_STORE* store = PartStoreOpenWriteOnly(image.c_str(), 0, 0, nullptr, &error);
    EXPECT_NE(store, nullptr) << error;
    return store;
}

TEST(PartStoreChecks, PartLeftByAStoppedCopyFailsTheDataCheck) {
    TempFolder folder;
    LogFile log(folder);
    const std::string image = NewImage(folder);
    EXPECT_EQ(PartStoreVerifyData(image.c_str(), nullptr), 0);
    // A copy that gives up after five blocks; its caller releases the image
    // without RemovePart, so the part's record is written with its short data.
    PART_STORE* store = OpenAppend(image);
    ASSERT_NE(store, nullptr);
    uint32_t index = 0;
    ASSERT_EQ(StorePart(store, SmallPartition(2), "stopped", &index, 5), 0);
    store->Release();
    EXPECT_EQ(PartStoreVerify(image.c_str(), nullptr), 0); // every chunk is sound
    EXPECT_EQ(PartStoreVerifyData(image.c_str(), nullptr), kInvalid);
    EXPECT_NE(log.Text().find("kwi/part1"), std::string::npos) << log.Text();
}

// Records that lie about the part's size or its streams, stored with sound
// CRCs: the part is listed as damaged (selecting it answers 1802, the debug
// log says why), the part before it opens and reads as before, and the data
// check reports it. A record with a sector size other than 512 bytes, no
// sectors per block or more used blocks than blocks the writer refuses: the
// append then keeps nothing, and the image is as it was.
TEST(PartStoreChecks, PartWhoseRecordLiesIsListedAsDamaged) {
    const Partition p = SmallPartition(4);
    const uint32_t sectors = uint32_t(p.raw.size() / kSectorBytes);
    struct Case {
        const char* what;
        void (*lie)(PART_STORE* store, const Partition& p, uint32_t sectors);
        int bitmapDelta, dataBlocks; // added to the bitmap's length, the data's blocks
        bool refused = false;        // by the writer
    } cases[] = {
        {"total sectors a block more",
         [](PART_STORE* s, const Partition& p, uint32_t n) {
             s->SetTotalSectors(n + p.sectorsPerBlock);
         },
         0, 0},
        {"total sectors halved",
         [](PART_STORE* s, const Partition&, uint32_t n) { s->SetTotalSectors(n / 2); }, 0, 0},
        {"block count one more",
         [](PART_STORE* s, const Partition& p, uint32_t) { s->SetBlockCount(p.Blocks() + 1); }, 0,
         0},
        {"bytes per sector 1024",
         [](PART_STORE* s, const Partition&, uint32_t) { s->SetBytesPerSector(1024); }, 0, 0, true},
        {"sectors per block 0",
         [](PART_STORE* s, const Partition&, uint32_t) { s->SetSectorsPerBlock(0); }, 0, 0, true},
        {"more used blocks than blocks",
         [](PART_STORE* s, const Partition& p, uint32_t) { s->SetUsedBlockCount(p.Blocks() + 1); },
         0, 0, true},
        {"bitmap a byte long", nullptr, 1, 0},
        {"data a block short", nullptr, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder folder;
        LogFile log(folder);
        const std::string image = NewImage(folder);
        PART_STORE* store = OpenAppend(image);
        ASSERT_NE(store, nullptr);
        uint32_t index = 0;
        ASSERT_EQ(store->AddPart(&index), 0);
        store->SetBytesPerSector(kSectorBytes);
        store->SetTotalSectors(sectors);
        store->SetSectorsPerBlock(p.sectorsPerBlock);
        store->SetBlockCount(p.Blocks());
        store->SetUsedBlockCount(p.UsedCount());
        if (c.lie != nullptr) {
            c.lie(store, p, sectors);
        }
        std::vector<uint8_t> bitmap = p.bitmap;
        bitmap.resize(size_t(int(bitmap.size()) + c.bitmapDelta));
        ASSERT_EQ(store->CreateUbmap(), 0);
        ASSERT_EQ(store->Write(bitmap.data(), uint32_t(bitmap.size())), 0);
        ASSERT_EQ(store->CreateUdata(), 0);
        for (uint32_t b = 0; b < uint32_t(int(p.UsedCount()) + c.dataBlocks); ++b) {
            ASSERT_EQ(store->Write(p.raw.data() + size_t(b) * p.BlockBytes(), p.BlockBytes()), 0);
        }
        const bool refused = c.refused;
        ASSERT_EQ(store->Commit(), refused ? kwv::kStoreBadArgument : 0);
        store->Release();

        int32_t error = -1;
        store = PartStoreOpenReadOnly(image.c_str(), nullptr, &error);
        ASSERT_NE(store, nullptr) << error;
        EXPECT_EQ(error, 0);
        if (refused) {
            EXPECT_EQ(store->GetPartCount(), 1u);
            ExpectPart(store, 0, SmallPartition(1), "first");
            store->Release();
            EXPECT_EQ(PartStoreVerifyData(image.c_str(), nullptr), 0);
            continue;
        }
        EXPECT_EQ(store->GetPartCount(), 2u);
        ExpectPart(store, 0, SmallPartition(1), "first");
        EXPECT_EQ(store->SelectPart(1), kInvalid);
        EXPECT_EQ(store->GetTotalSectors(), 0u); // no part is current
        store->Release();
        EXPECT_EQ(PartStoreVerifyData(image.c_str(), nullptr), kInvalid);
        EXPECT_NE(log.Text().find("kwi/part1"), std::string::npos) << log.Text();
    }
}

// A part whose bitmap disagrees with its record, though its data stream has
// the length the record asks for.
TEST(PartStoreChecks, BitmapThatDisagreesWithTheRecordFailsTheDataCheck) {
    struct Case {
        const char* what;
        int usedDelta;   // added to the used count of the record and the data
        int bitmapDelta; // added to the bitmap's length
        int32_t want;
    } cases[] = {
        {"sound", 0, 0, 0},
        {"one used block more than bits set", 1, 0, kInvalid},
        {"bitmap a byte short", 0, -1, kInvalid},
        {"bitmap a byte long", 0, 1, kInvalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder folder;
        const std::string image = NewImage(folder);
        const Partition p = SmallPartition(3);
        PART_STORE* store = OpenAppend(image);
        ASSERT_NE(store, nullptr);
        uint32_t index = 0;
        ASSERT_EQ(store->AddPart(&index), 0);
        const uint32_t used = uint32_t(int(p.UsedCount()) + c.usedDelta);
        store->SetBytesPerSector(kSectorBytes);
        store->SetTotalSectors(uint32_t(p.raw.size() / kSectorBytes));
        store->SetSectorsPerBlock(p.sectorsPerBlock);
        store->SetBlockCount(p.Blocks());
        store->SetUsedBlockCount(used);
        std::vector<uint8_t> bitmap = p.bitmap;
        bitmap.resize(size_t(int(bitmap.size()) + c.bitmapDelta));
        ASSERT_EQ(store->CreateUbmap(), 0);
        ASSERT_EQ(store->Write(bitmap.data(), uint32_t(bitmap.size())), 0);
        ASSERT_EQ(store->CreateUdata(), 0);
        for (uint32_t b = 0; b < used; ++b) {
            ASSERT_EQ(store->Write(p.raw.data() + size_t(b) * p.BlockBytes(), p.BlockBytes()), 0);
        }
        ASSERT_EQ(store->Commit(), 0);
        store->Release();
        EXPECT_EQ(PartStoreVerifyData(image.c_str(), nullptr), c.want);
    }
}

TEST(PartStoreChecks, DataCheckAsksForThePasswordOnce) {
    TempFolder folder;
    RecordingCallback callback;
    callback.password = u"secret";
    const std::string image = NewImage(folder, u"secret", &callback);
    callback.calls.clear();
    EXPECT_EQ(PartStoreVerifyData(image.c_str(), &callback), 0);
    EXPECT_EQ(std::count(callback.calls.begin(), callback.calls.end(), "AskPassword"), 1);
}

// An image of the current format that is damaged reports the current
// reader's code, not the older reader's refusal of the version it finds in
// the first chunk's older-format signature.
TEST(PartStoreChecks, DamagedImagesReportTheCurrentReadersCode) {
    const struct {
        const char* what;
        void (*damage)(std::vector<uint8_t>&);
    } cases[] = {
        {"payload of chunk 0", [](std::vector<uint8_t>& b) { b[5000] ^= 0x5A; }},
        {"volume cut inside chunk 0", [](std::vector<uint8_t>& b) { b.resize(100000); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder folder;
        const std::string image = NewImage(folder);
        std::vector<uint8_t> bytes = FileBytes(image);
        c.damage(bytes);
        PutFileBytes(image, bytes);
        int32_t error = -1;
        EXPECT_EQ(PartStoreOpenReadOnly(image.c_str(), nullptr, &error), nullptr);
        EXPECT_EQ(error, kInvalid);
        EXPECT_EQ(PartStoreVerifyData(image.c_str(), nullptr), kInvalid);
    }
}

// Stream-table entries forged with sound CRCs in split sets, with and without
// error correction: the set opens with all three parts listed, the forged
// one answers 1802 when selected, the others read back as stored, and both
// checks report the damage.
TEST(PartStoreChecks, ForgedStreamEntriesOfSplitSetsAreDamageNeverAShorterList) {
    const struct {
        const char* what;
        const char* path;
        void (*forge)(kwv::StreamTable& table, kwv::StreamEntry& entry);
    } forgeries[] = {
        {"part entry id all ones", "kwi/part1",
         [](kwv::StreamTable&, kwv::StreamEntry& e) { e.id = 0xFFFFFFFF; }},
        {"bitmap start onto part 0's data", "kwi/part1/ubmap",
         [](kwv::StreamTable& t, kwv::StreamEntry& e) {
             e.start = t.Find("kwi/part0/udata")->start;
         }},
        {"bitmap start past the stream space", "kwi/part1/ubmap",
         [](kwv::StreamTable&, kwv::StreamEntry& e) { e.start = uint64_t(1) << 40; }},
        {"bitmap parent made the root", "kwi/part1/ubmap",
         [](kwv::StreamTable&, kwv::StreamEntry& e) { e.parent = 1; }},
        {"data length a block longer", "kwi/part1/udata",
         [](kwv::StreamTable&, kwv::StreamEntry& e) { e.length += 4096; }},
    };
    const struct {
        const char* what;
        uint32_t flags;
    } kinds[] = {{"split", 0}, {"split, error correction", KW_CREATE_ERROR_CORRECTION}};
    constexpr uint64_t kLimit = 100000;
    for (const auto& kind : kinds) {
        for (const auto& f : forgeries) {
            SCOPED_TRACE(std::string(kind.what) + ": " + f.what);
            TempFolder folder;
            LogFile log(folder);
            const std::string image = folder.File("split.kwi");
            int32_t error = -1;
            PART_STORE* store =
                PartStoreCreateNew(image.c_str(), nullptr, kLimit, 0, kind.flags, nullptr, &error);
            ASSERT_NE(store, nullptr) << error;
            for (uint32_t n = 0; n < 3; ++n) {
                uint32_t index = 0;
                ASSERT_EQ(StorePart(store, SmallPartition(10 + n), "p", &index), 0);
            }
            ASSERT_EQ(store->Commit(), 0);
            store->Release();
            ASSERT_TRUE(std::filesystem::exists(folder.File("split.002")));
            {
                int err = -1;
                kwv::StoreContainer* c =
                    kwv::OpenContainerForAppend(image.c_str(), uint32_t(kLimit), 0, nullptr, &err);
                ASSERT_NE(c, nullptr) << err;
                kwv::StreamEntry* e = c->Table().Find(f.path);
                ASSERT_NE(e, nullptr);
                f.forge(c->Table(), *e);
                ASSERT_EQ(c->Close(), 0);
                c->Release();
            }
            store = PartStoreOpenReadOnly(image.c_str(), nullptr, &error);
            ASSERT_NE(store, nullptr) << error;
            EXPECT_EQ(store->GetPartCount(), 3u);
            ExpectPart(store, 0, SmallPartition(10), "p");
            EXPECT_EQ(store->SelectPart(1), kInvalid);
            ExpectPart(store, 2, SmallPartition(12), "p");
            store->Release();
            EXPECT_EQ(PartStoreVerify(image.c_str(), nullptr), kInvalid);
            EXPECT_EQ(PartStoreVerifyData(image.c_str(), nullptr), kInvalid);
            EXPECT_NE(log.Text().find("kwi/part1"), std::string::npos) << log.Text();
            // Appending would write the table anew as if it were sound.
            EXPECT_EQ(PartStoreOpenWriteOnly(image.c_str(), 0, 0, nullptr, &error), nullptr);
            EXPECT_EQ(error, kInvalid);
        }
    }
}

// Images cut short or missing a volume, made by the library itself: three
// parts of 200 blocks stored in one file, or split into volumes of three
// chunks (part 0 in chunks 0-6, part 1 in 6-12, part 2 in 12-19 with the
// directory, volume .004 holding chunks 9-11, .007 chunks 18-19), with chunk
// 0's copy of the directory or without it. The set opens with every part
// listed; the parts with bytes in chunks the volumes lack answer 1802 (a
// volume cut short) or 1831 (a volume missing), the others read back as
// stored, and both checks name the damage without asking for a volume. A
// set that lost its only directory does not open (1802).
TEST(PartStoreChecks, CutOrMissingVolumesMakeTheImageDamagedNotShorter) {
    constexpr uint64_t kChunk = 131072;
    constexpr int32_t kMissing = kwv::kStoreNotFound;
    constexpr int64_t kGone = -1, kLast100 = -2; // the file removed; its last 100 bytes cut
    const struct {
        const char* what;
        bool split, copy;
        const char* file; // of the volume cut
        int64_t keep;     // bytes kept of it
        int32_t part[3];  // what selecting each part answers (-1: the set does not open)
    } cuts[] = {
        {"one file cut at a chunk boundary in part 1",
         false,
         true,
         "cut.kwi",
         9 * kChunk,
         {0, kInvalid, kInvalid}},
        {"one file cut inside a chunk of part 1",
         false,
         true,
         "cut.kwi",
         9 * kChunk + 1000,
         {0, kInvalid, kInvalid}},
        {"one file cut inside its directory", false, true, "cut.kwi", kLast100, {0, 0, kInvalid}},
        {"one file without a copy, cut", false, false, "cut.kwi", 9 * kChunk, {-1, -1, -1}},
        {".004 cut at a chunk boundary", true, true, "cut.004", kChunk, {0, kInvalid, 0}},
        {".004 cut inside a chunk", true, true, "cut.004", kChunk + 1000, {0, kInvalid, 0}},
        {".004 missing", true, true, "cut.004", kGone, {0, kMissing, 0}},
        {".007 cut inside the directory", true, true, "cut.007", kLast100, {0, 0, kInvalid}},
        {".007 missing", true, true, "cut.007", kGone, {0, 0, kMissing}},
        {"without a copy, .004 cut inside a chunk",
         true,
         false,
         "cut.004",
         2 * kChunk - 1,
         {0, kInvalid, 0}},
        {"without a copy, .004 missing", true, false, "cut.004", kGone, {0, kMissing, 0}},
        {"without a copy, .007 cut", true, false, "cut.007", kChunk, {-1, -1, -1}},
    };
    Partition parts[3];
    for (uint32_t n = 0; n < 3; ++n) {
        parts[n].raw = MixedBytes(200 * 4096, 5 + n);
        MarkBlocks(parts[n], true);
    }
    for (const auto& c : cuts) {
        SCOPED_TRACE(c.what);
        TempFolder folder;
        LogFile log(folder);
        const std::string image = folder.File("cut.kwi");
        int32_t error = -1;
        PART_STORE* store = PartStoreCreateNew(image.c_str(), nullptr, c.split ? 3 * kChunk : 0, 0,
                                               0, nullptr, &error);
        ASSERT_NE(store, nullptr) << error;
        for (const Partition& p : parts) {
            uint32_t index = 0;
            ASSERT_EQ(StorePart(store, p, "p", &index), 0);
        }
        ASSERT_EQ(store->Commit(), 0);
        store->Release();
        ASSERT_EQ(std::filesystem::exists(folder.File("cut.007")), c.split);
        ASSERT_FALSE(std::filesystem::exists(folder.File("cut.008")));
        if (!c.copy) { // chunk 0 as an append leaves it: no directory copy
            std::vector<uint8_t> v0 = FileBytes(image);
            kwbytes::StoreLe32(&v0[52], kwbytes::LoadLe32(&v0[52]) & ~2u);
            kwbytes::StoreLe32(&v0[88], kwv::Crc32(v0.data(), 88));
            PutFileBytes(image, v0);
        }
        const std::string cut = folder.File(c.file);
        const uint64_t size = std::filesystem::file_size(cut);
        ASSERT_GT(size, 3 * kChunk / 2);
        if (c.keep == kGone) {
            std::filesystem::remove(cut);
        } else {
            std::filesystem::resize_file(cut, c.keep == kLast100 ? size - 100 : uint64_t(c.keep));
        }

        store = PartStoreOpenReadOnly(image.c_str(), nullptr, &error);
        ASSERT_EQ(store != nullptr, c.part[0] >= 0) << error;
        for (uint32_t n = 0; store != nullptr && n < 3; ++n) {
            EXPECT_EQ(store->GetPartCount(), 3u);
            if (c.part[n] == 0) {
                ExpectPart(store, n, parts[n], "p");
            } else {
                EXPECT_EQ(store->SelectPart(n), c.part[n]) << n;
            }
        }
        if (store == nullptr) {
            EXPECT_EQ(error, kInvalid);
        } else {
            store->Release();
        }
        const int32_t named = c.part[1] != 0 ? c.part[1] : c.part[2];
        RecordingCallback callback;
        EXPECT_EQ(PartStoreVerify(image.c_str(), &callback), named < 0 ? kInvalid : named);
        EXPECT_EQ(PartStoreVerifyData(image.c_str(), &callback), named < 0 ? kInvalid : named);
        for (const std::string& call : callback.calls) {
            EXPECT_EQ(call.find("Ask"), std::string::npos) << call;
        }
        if (named > 0) {
            EXPECT_NE(log.Text().find("chunks its directory counts"), std::string::npos)
                << log.Text();
        }
    }
}

std::vector<std::string> PartNames(const std::string& image) {
    int32_t error = -1;
    PART_STORE* store = PartStoreOpenReadOnly(image.c_str(), nullptr, &error);
    std::vector<std::string> names;
    for (uint32_t i = 0; store != nullptr && i < store->GetPartCount(); ++i) {
        char name[64] = {};
        EXPECT_EQ(store->SelectPart(i), 0);
        store->GetPartName(name, sizeof name);
        names.push_back(name);
    }
    if (store != nullptr) {
        store->Release();
    }
    return names;
}

// A part taken out again takes its entry and its streams' entries out of the
// stream table: cycles of adding and removing never fill it.
TEST(PartStoreChecks, RemovedPartsLeaveNothingInTheStreamTable) {
    TempFolder folder;
    const std::string image = NewImage(folder);
    const Partition p = SmallPartition(4);
    for (int cycle = 0; cycle < 140; ++cycle) {
        PART_STORE* store = OpenAppend(image);
        ASSERT_NE(store, nullptr) << cycle;
        uint32_t index = 0;
        ASSERT_EQ(StorePart(store, p, "gone", &index, 2), 0) << cycle;
        ASSERT_EQ(store->RemovePart(index), 0) << cycle;
        ASSERT_EQ(store->Commit(), 0) << cycle;
        store->Release();
    }
    // Within one open as well: the name a removed part freed is taken again.
    PART_STORE* store = OpenAppend(image);
    ASSERT_NE(store, nullptr);
    for (int cycle = 0; cycle < 60; ++cycle) {
        uint32_t index = 0;
        ASSERT_EQ(StorePart(store, p, "gone", &index), 0) << cycle;
        ASSERT_EQ(store->RemovePart(index), 0) << cycle;
    }
    uint32_t index = 0;
    ASSERT_EQ(StorePart(store, p, "kept", &index), 0);
    EXPECT_EQ(index, 1u);
    ASSERT_EQ(store->Commit(), 0);
    store->Release();
    EXPECT_EQ(PartNames(image), (std::vector<std::string>{"first", "kept"}));
    EXPECT_EQ(PartStoreVerifyData(image.c_str(), nullptr), 0);
}

// The writer refuses a part whose record gives a size no reader accepts
// (sector size, sectors per block, used blocks) with the bad-parameter code,
// and the new image keeps nothing: no file is left.
// Around each limit, the sound side is kept and passes the data check.
TEST(PartStoreChecks, APartOfImpossibleShapeIsRefusedAndNothingOfItKept) {
    const struct {
        uint32_t sectorBytes, perBlock, total, blocks, used;
        int32_t expected;
    } cases[] = {
        {512, 8, 64, 8, 8, 0}, {0, 8, 64, 8, 8, 4},     {511, 8, 64, 8, 8, 4},
        {513, 8, 64, 8, 8, 4}, {4096, 1, 8, 8, 8, 4},   {512, 0, 64, 0, 0, 4},
        {512, 0, 0, 0, 0, 4},  {512, 1, 64, 64, 64, 0}, {512, 8, 65, 9, 9, 0},
        {512, 8, 64, 8, 9, 4}, {512, 8, 0, 0, 0, 0},    {512, 0xFFFFFFFF, 64, 1, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.sectorBytes) + " bytes per sector, " +
                     std::to_string(c.perBlock) + " per block, " + std::to_string(c.total) +
                     " sectors, " + std::to_string(c.blocks) + " blocks, " +
                     std::to_string(c.used) + " used");
        TempFolder folder;
        const std::string path = folder.File("shape.kwi");
        int32_t error = -1;
        PART_STORE* store = PartStoreCreateNew(path.c_str(), nullptr, 0, 0, 0, nullptr, &error);
        ASSERT_NE(store, nullptr) << error;
        uint32_t index = 0;
        ASSERT_EQ(store->AddPart(&index), 0);
        store->SetBytesPerSector(c.sectorBytes);
        store->SetSectorsPerBlock(c.perBlock);
        store->SetTotalSectors(c.total);
        store->SetBlockCount(c.blocks);
        store->SetUsedBlockCount(c.used);
        std::vector<uint8_t> bitmap((c.blocks + 7) / 8, 0);
        for (uint32_t b = 0; b < c.used && b < c.blocks; ++b) {
            bitmap[b / 8] |= uint8_t(1u << (b % 8));
        }
        ASSERT_EQ(store->CreateUbmap(), 0);
        ASSERT_EQ(store->Write(bitmap.data(), uint32_t(bitmap.size())), 0);
        ASSERT_EQ(store->CreateUdata(), 0);
        const std::vector<uint8_t> data(size_t(c.used) * c.perBlock * c.sectorBytes, 0x5A);
        ASSERT_EQ(store->Write(data.data(), uint32_t(data.size())), 0);
        EXPECT_EQ(store->ClosePart(), c.expected);
        EXPECT_EQ(store->Commit(), c.expected);
        store->Release();
        if (c.expected != 0) {
            EXPECT_TRUE(std::filesystem::is_empty(folder.Path())); // nothing written
            continue;
        }
        EXPECT_EQ(PartStoreVerifyData(path.c_str(), nullptr), 0);
        store = PartStoreOpenReadOnly(path.c_str(), nullptr, &error);
        ASSERT_NE(store, nullptr) << error;
        EXPECT_EQ(store->GetPartCount(), 1u);
        store->Release();
    }
}

} // namespace
} // namespace kw::partstore::test
