/*
 * Builds a FAT16 volume with mkfs.fat and mcopy, turns it into an older-format partition, writes
 * images of such partitions into the suite's temporary folder and reads their sectors back through
 * the disk library's logical-read calls. SetUpTestSuite makes the suite's one folder and volume,
 * and TearDownTestSuite frees them, so Write and the tests that use volume_ rely on setup having
 * run first. A partition's block bitmap, tested by Stored, decides which blocks a read must return
 * and which must fail.
 */
#include "tests/engine/imgaccess/legacy_fixture.h"

#include "engine/disk/kwlib.h"
#include "engine/disk/partition_info.h"
#include "kwbytes.h"
#include "tests/support/sanitizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>

namespace kw::imgaccess::test {

namespace {

// Output of the tool is discarded; any nonzero status from std::system, including a shell that
// could not run the command, throws with the command in the message.
void Run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error("failed: " + command);
}

bool Stored(const LegacyPartition& p, uint32_t block) {
    // Bit block%8 of byte block/8, low bit first: block 13 is bit 5 of byte 1. Blocks at or past
    // blockCount count as unstored, so the bitmap is never read beyond them.
    return block < p.blockCount && (p.bitmap[block / 8] >> (block % 8) & 1) != 0;
}

} // namespace

LegacyVolume MakeLegacyVolume(const TempFolder& folder) {
    LegacyVolume v;
    v.rawPath = folder.File("legacy_fat16.img");
    // -C creates the file; 16384 is its size in 1 KiB blocks, the 16 MiB the header describes.
    Run("mkfs.fat -F 16 -C " + v.rawPath + " 16384");
    // A fixed seed makes the noise files, and so the raw volume, the same in every run.
    std::mt19937 rng(17);
    for (int n = 0; n < 8; ++n) {
        // File n holds 40000 * (n + 1) bytes, from 40000 up to 320000, 1,440,000 in all.
        std::vector<uint8_t> bytes(size_t(40000) * (n + 1));
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = n % 2 != 0 ? uint8_t(rng()) : uint8_t("older image text, line "[i % 23]);
        const std::string name = "FILE" + std::to_string(n) + ".BIN";
        kwv::test::PutFileBytes(folder.File(name), bytes);
        Run("mcopy -i " + v.rawPath + " " + folder.File(name) + " ::/" + name);
        v.names.push_back(name);
        v.contents.push_back(std::move(bytes));
    }
    // Read only after every mcopy, so raw holds the finished volume that the partitions are made
    // from.
    v.raw = kwv::test::FileBytes(v.rawPath);
    return v;
}

// Sectors of the FAT volume's boot area, FATs and root folder, which an
// imaging program stores whatever they hold.
static uint32_t MetadataSectors(const std::vector<uint8_t>& raw) {
    // Standard FAT boot-sector fields: reserved sectors at 14, FAT count at 16, root entries at 17
    // and sectors per FAT at 22, all little-endian.
    const uint32_t reserved = kwbytes::LoadLe16(raw.data() + 14);
    const uint32_t fats = raw[16];
    const uint32_t rootEntries = kwbytes::LoadLe16(raw.data() + 17);
    const uint32_t fatSectors = kwbytes::LoadLe16(raw.data() + 22);
    // Root entries are 32 bytes, rounded up to whole sectors; with 1 reserved sector, 2 FATs of 16
    // sectors and 512 entries this gives 1 + 32 + 32 = 65.
    return reserved + fats * fatSectors + (rootEntries * 32 + 511) / 512;
}

LegacyPartition LegacyPart(const LegacyVolume& volume, uint32_t sectorsPerBlock, uint32_t code,
                           uint32_t passwordValue, size_t codeBlockBytes) {
    LegacyPartition p = kw::legacy::testing::partitionFromRaw(volume.raw, sectorsPerBlock,
                                                              MetadataSectors(volume.raw));
    p.code = code;
    p.passwordValue = passwordValue;
    // A codeBlockBytes of 0 keeps the block size chosen by partitionFromRaw; any other value
    // replaces it.
    if (codeBlockBytes != 0)
        p.blockSize = codeBlockBytes;
    return p;
}

void LegacyVolumeTest::SetUpTestSuite() {
    // Heap objects held in static members, so one volume lasts across every test of the suite.
    folder_ = new TempFolder;
    volume_ = new LegacyVolume(MakeLegacyVolume(*folder_));
}

void LegacyVolumeTest::TearDownTestSuite() {
    // The volume is freed before the folder it was made in, and both pointers are nulled so a
    // later setup starts from nothing.
    delete volume_;
    delete folder_;
    volume_ = nullptr;
    folder_ = nullptr;
}

std::string LegacyVolumeTest::Write(const std::vector<LegacyPartition>& parts,
                                    uint64_t volumeLimit) {
    // Counts across the whole process, so each call names a new file (img1.kwi, img2.kwi, ...) and
    // never overwrites an earlier image.
    static int made = 0;
    LegacyImage image;
    image.volumeLimit = volumeLimit;
    const std::string path = folder_->File("img" + std::to_string(++made) + ".kwi");
    kw::legacy::testing::writeLegacyImage(path, image, parts);
    return path;
}

uint32_t LastStoredSector(const LegacyPartition& part) {
    uint32_t last = 0;
    // With no stored block the result is 0, the same as when only block 0 is stored; with 8
    // sectors per block and block 100 last, it is 800.
    for (uint32_t b = 0; b < part.blockCount; ++b)
        last = Stored(part, b) ? b : last;
    return last * part.sectorsPerBlock;
}

IMAGE_ACCESS* OpenImage(const std::string& path, const std::string& changeFile,
                        UiCallback* callback) {
    uint32_t code = 0;
    // EXPECT, not ASSERT: a failed open is recorded with the path but the test goes on with
    // whatever pointer came back.
    IMGACCESS* image = CreateImageAccess(path.c_str(), changeFile.c_str(), callback, &code);
    EXPECT_EQ(code, 0u) << path;
    return static_cast<IMAGE_ACCESS*>(image);
}

kwRet ReadThroughHook(IMAGE_ACCESS* image, uint32_t index, uint32_t sector, uint32_t count,
                      uint8_t* out) {
    KWIPART_ACCESS* access = nullptr;
    std::string rest;
    // Resolves "\Partition<index>"; the scope then makes that access the current partition for the
    // calls below.
    kwRet rc = image->ResolvePath(("\\Partition" + std::to_string(index)).c_str(), &access, &rest);
    CURRENT_PART_SCOPE current(access);
    kwhandle handle = 0;
    // Opens only when resolution succeeded; the first failing code is what the caller gets.
    if (rc == KW_OK)
        rc = kwLogOpen(access->GetPI(), &handle);
    if (rc != KW_OK)
        return rc;
    rc = kwLogRead(handle, sector, out, count);
    // The handle is closed whatever kwLogRead returned, and the read's code is returned.
    kwLogClose(handle);
    return rc;
}

void ExpectEverySectorInRandomOrder(IMAGE_ACCESS* image, uint32_t index,
                                    const LegacyPartition& part, const std::vector<uint8_t>& raw,
                                    uint32_t seed) {
    const uint32_t spb = part.sectorsPerBlock;
    const size_t blockBytes = size_t(spb) * 512;
    std::vector<uint32_t> blocks(part.blockCount);
    for (uint32_t b = 0; b < part.blockCount; ++b)
        blocks[b] = b;
    std::mt19937 rng(seed);
    std::shuffle(blocks.begin(), blocks.end(), rng);
    uint32_t last = 0;
    // Last stored block as a block index, unlike LastStoredSector, which scales it to sectors.
    for (uint32_t b = 0; b < part.blockCount; ++b)
        last = Stored(part, b) ? b : last;
    // 300 sectors cover the longest run below and one whole block while sectorsPerBlock is at most
    // 300.
    std::vector<uint8_t> buffer(300 * 512);
    // Under a sanitizer a sample of the blocks, still in random order.
    for (size_t i : kwtest::StepsForBuild(1, blocks.size())) {
        // The indices given by StepsForBuild are used as 1-based, hence i - 1.
        const uint32_t b = blocks[i - 1];
        const kwRet rc = ReadThroughHook(image, index, b * spb, spb, buffer.data());
        if (!Stored(part, b)) {
            // An unstored block past the last stored one is out of range, one before it is a short
            // read: with last = 100, block 120 gives ERR_OUT_OF_RANGE and block 50 gives
            // ERR_FILE_SHORT_READ.
            ASSERT_EQ(rc, b > last ? ERR_OUT_OF_RANGE : ERR_FILE_SHORT_READ) << "block " << b;
            continue;
        }
        ASSERT_EQ(rc, KW_OK) << "block " << b;
        // Block b's bytes start at b * spb * 512 in the raw volume.
        ASSERT_EQ(std::memcmp(buffer.data(), raw.data() + b * blockBytes, blockBytes), 0)
            << "block " << b;
    }
    // Runs of stored sectors, long enough to cross the ends of decoded pieces.
    for (int n = 0; n < kwtest::SizedForBuild(60, 15); ++n) {
        // Drawn from the shuffled list with the same generator; unstored picks are skipped, so
        // fewer runs than SizedForBuild may be checked.
        uint32_t first = blocks[rng() % blocks.size()];
        if (!Stored(part, first))
            continue;
        const uint32_t sector = first * spb + uint32_t(rng() % spb);
        // 1 to 300 sectors, cut at the first sector in an unstored block or past raw's end: with 8
        // sectors per block, sector 805, count 20 and block 102 unstored, s stops at 816 and count
        // becomes 11.
        uint32_t count = 1 + uint32_t(rng() % 300);
        for (uint32_t s = sector; s < sector + count; ++s) {
            if (!Stored(part, s / spb) || size_t(s + 1) * 512 > raw.size()) {
                count = s - sector;
                break;
            }
        }
        if (count == 0)
            continue;
        ASSERT_EQ(ReadThroughHook(image, index, sector, count, buffer.data()), KW_OK)
            << sector << "+" << count;
        ASSERT_EQ(
            std::memcmp(buffer.data(), raw.data() + size_t(sector) * 512, size_t(count) * 512), 0)
            << sector << "+" << count;
    }
}

} // namespace kw::imgaccess::test
