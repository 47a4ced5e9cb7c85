// Linux swap areas made by mkswap, read and changed through the engine, and
// checked with blkid and swaplabel after every write.
#include "engine/host/estimate.h"
#include "engine/lswap/lswap_filesystem.h"
#include "include/kwbytes.h"
#include "platform/disk/disk_driver.h"
#include "tests/engine/disk/disk_fixture.h"
#include "tests/engine/fs_modules_env.h"
#include "tests/engine/imgaccess/imgaccess_fixture.h"
#include "tests/engine/volume_file.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// A fixed UUID is handed to mkswap so the blkid output can be searched for it after the engine has
// rewritten the header.
constexpr const char* kUuid = "2f3c6a51-0d4e-4b9a-8e27-6c1d9f0a7b32";
using Swap = kwtest::VolumeFile<LSWAP_FILESYSTEM>;

// mkswap of `kib` KiB with a label and a fixed UUID.
fs::path MakeSwap(const kwtest::TempDir& dir, uint32_t kib, const std::string& label = "kwswap") {
    // The file is made sparse at kib * 1024 bytes and then formatted by mkswap; a failed mkswap is
    // reported but the path is still returned.
    fs::path file = dir / "swap.img";
    kwtest::MakeSparse(file, uint64_t{kib} * 1024);
    EXPECT_TRUE(kwtest::Run("mkswap -L " + label + " -U " + kUuid + " '" + file.string() +
                            "' >/dev/null 2>&1"));
    return file;
}

// -p probes the file itself and -o export prints KEY=value lines; stderr is merged so a blkid
// failure shows in the failing message.
std::string Blkid(const fs::path& file) {
    return kwtest::Capture("blkid -p -o export '" + file.string() + "' 2>&1");
}

// Reads one little-endian 32-bit header field at a byte offset of the file, so the test can check
// what the engine wrote.
uint32_t Le32At(const fs::path& file, uint64_t at) {
    return kwbytes::LoadLe32(kwtest::ReadAt(file, at, 4).data());
}

TEST(Swap, AMkswapAreaOpensWithItsPagesAndOnlyItsHeaderUsed) {
    kwtest::TempDir dir;
    // 4100 KiB / 4 KiB = 1025 pages, and 1025 * 8 sectors of 512 bytes = 8200 sectors.
    fs::path file = MakeSwap(dir, 4100); // 1025 pages: 8200 sectors
    Swap swap(file, FS_KIND_LINUX_SWAP, 0x82);
    ASSERT_NE(swap.get(), nullptr);
    ASSERT_EQ(swap->Init(), KW_OK);
    EXPECT_FALSE(swap->IsVersion1());
    EXPECT_EQ(swap->PageCount(), 1025u);
    char label[12] = {};
    ASSERT_EQ(lswapGetVolumeLabel(swap.Pi(), label), KW_OK);
    // The label call gives the signature text, not the "kwswap" passed to mkswap with -L.
    EXPECT_STREQ(label, "SWAPSPACE2");

    STATE_MAP* map = nullptr;
    ASSERT_EQ(swap->GenerateBitmap(&map, FS_MAP_METADATA | FS_MAP_FILE_DATA), KW_OK);
    // One bit per 4 KiB page (8 sectors), and of the 1025 bits only bit 0, the header page, is
    // set.
    EXPECT_EQ(map->GetBitCount(), 1025u);
    EXPECT_EQ(map->ulUnitsPerBit, 8u);
    EXPECT_EQ(map->CountSet(0, 1024, 1025), 1u);
    EXPECT_TRUE(map->IsSet(0));
    delete map;
    ASSERT_EQ(swap->Uninit(), KW_OK);

    EXPECT_EQ(EstimateUsedSectors(swap.Pi()), KW_OK);
    // Only the header page's 8 sectors count as used: 8200 - 8 are free.
    EXPECT_EQ(swap.Pi()->ulFreeSects, 8200u - 8);
    EXPECT_EQ(swap.Pi()->ulUsedSects, 8u);
}

TEST(Swap, BadPagesGoToTheLinuxListAndKeepLabelAndUuid) {
    kwtest::TempDir dir;
    fs::path file = MakeSwap(dir, 4096);
    {
        Swap swap(file, FS_KIND_LINUX_SWAP, 0x82);
        ASSERT_EQ(swap->Init(), KW_OK);
        SECT_LIST list;
        // 64 and 65 share page 8; 300 is page 37. Absolute sectors: the
        // partition starts at 0 here, so they stay as given.
        for (uint32_t s : {64u, 65u, 300u})
            ASSERT_EQ(list.Add(s), KW_OK);
        ASSERT_EQ(swap->SetBadSectors(&list), KW_OK);
        ASSERT_EQ(swap->Uninit(), KW_OK);
    }
    // In the header, offset 1032 holds the bad-page count and the list starts at 1536: page 8 from
    // sectors 64 and 65, then page 37 from sector 300.
    EXPECT_EQ(Le32At(file, 1032), 2u);
    EXPECT_EQ(Le32At(file, 1536), 8u);
    EXPECT_EQ(Le32At(file, 1540), 37u);
    std::string ids = Blkid(file);
    EXPECT_NE(ids.find("LABEL=kwswap"), std::string::npos) << ids;
    EXPECT_NE(ids.find(std::string("UUID=") + kUuid), std::string::npos) << ids;
    EXPECT_NE(ids.find("TYPE=swap"), std::string::npos) << ids;
    std::string shown = kwtest::Capture("swaplabel '" + file.string() + "' 2>&1");
    EXPECT_NE(shown.find("kwswap"), std::string::npos) << shown;

    Swap again(file, FS_KIND_LINUX_SWAP, 0x82);
    ASSERT_EQ(again->Init(), KW_OK);
    EXPECT_EQ(again->BadPageCount(), 2u);
    // 4096 KiB is 8192 sectors, less 8 for the header page and 16 for the two bad pages.
    EXPECT_EQ(again->UsableSectors(), 8192u - 8 - 16);
    SECT_LIST bad;
    ASSERT_EQ(again->GetBadSectors(&bad), KW_OK);
    // Each bad page comes back as its 8 sectors, so entry 0 is 64 (page 8) and entry 8 is 296
    // (page 37 * 8).
    ASSERT_EQ(bad.GetCount(), 16u);
    EXPECT_EQ(bad.GetAt(0), 64u);
    EXPECT_EQ(bad.GetAt(8), 296u);
    ASSERT_EQ(again->ClearBadSectors(), KW_OK);
    ASSERT_EQ(again->Uninit(), KW_OK);
    // Clearing sets the count back to 0 and zeroes the first list slot.
    EXPECT_EQ(Le32At(file, 1032), 0u);
    EXPECT_EQ(Le32At(file, 1536), 0u);
    EXPECT_NE(Blkid(file).find("LABEL=kwswap"), std::string::npos);
}

// The bad pages written with the header's write failing, then its flush:
// the failure is answered by Uninit (which writes the header), never 0.
TEST(Swap, AFailedWriteOrFlushOfTheHeaderIsAnswered) {
    kwtest::TempDir dir;
    const fs::path file = MakeSwap(dir, 4096);
    // Three runs: nothing fails, the header write fails, or the flush fails.
    for (const auto& [failWrite, failFlush] : {std::pair{0, 0}, {1, 0}, {0, 1}}) {
        SCOPED_TRACE(std::to_string(failWrite) + " " + std::to_string(failFlush));
        kw::plat::FaultySectorSource* faulty = nullptr;
        kwtest::ProvideFailingImage(file, failWrite, &faulty);
        {
            Swap swap(file, FS_KIND_LINUX_SWAP, 0x82);
            faulty->FailFlushNumber(failFlush);
            ASSERT_EQ(swap->Init(), KW_OK);
            SECT_LIST list;
            ASSERT_EQ(list.Add(300), KW_OK);
            ASSERT_EQ(swap->SetBadSectors(&list), KW_OK);
            EXPECT_EQ(swap->Uninit(), failWrite + failFlush == 0 ? KW_OK : ERR_WRITE_FAULT);
            // Only one header write happens, and the flush is skipped when that write has already
            // failed.
            EXPECT_EQ(faulty->WritesSeen(), 1u);
            EXPECT_EQ(faulty->FlushesSeen(), failWrite != 0 ? 0u : 1u);
        }
        // The provider is cleared so later tests read the file directly again.
        kw::plat::SetDiskProviderForTests(nullptr);
    }
}

TEST(Swap, ErrorsOfTheHeaderAndTheBadPages) {
    kwtest::TempDir dir;
    fs::path file = MakeSwap(dir, 4096);
    Swap swap(file, FS_KIND_LINUX_SWAP, 0x82);
    SECT_LIST list;
    ASSERT_EQ(list.Add(63), KW_OK); // page 7: among the first eight
    STATE_MAP* map = nullptr;
    // Called before Init, both calls return the code 725 instead of doing their work.
    EXPECT_EQ(swap->AddBadSectors(&list), 725);
    EXPECT_EQ(swap->GenerateBitmap(&map, 0), 725);
    ASSERT_EQ(swap->Init(), KW_OK);
    // Sector 63 lies in page 7, inside the pages where bad pages are refused.
    EXPECT_EQ(swap->AddBadSectors(&list), ERR_BAD_SECTOR_IN_AREA);
    // The bad-page list holds 637 pages; the next one is refused.
    SECT_LIST many;
    // Each page from 8 on contributes its first sector, one page more than the list holds.
    for (uint32_t page = 8; page < 8 + LSWAP_V2_MAX_BAD + 1; ++page)
        ASSERT_EQ(many.Add(page * 8), KW_OK);
    EXPECT_EQ(swap->AddBadSectors(&many), ERR_TOO_MANY_BAD_SECTORS);
    // Preparing still succeeds with the one-sector list after the oversized one was refused.
    EXPECT_EQ(swap->PrepareBadSectors(&map, &list, swap.Pi()), KW_OK);
    delete map;
    ASSERT_EQ(swap->ClearBadSectors(), KW_OK);
    ASSERT_EQ(swap->Uninit(), KW_OK);

    // A last page at or past the partition's pages: the area does not fit.
    kwtest::WriteAt(file, 1028, {0x00, 0x04, 0, 0}); // 1024 of 1024 pages
    EXPECT_EQ(swap->Init(), ERR_OUT_OF_RANGE);
    // 0x03FF = 1023 is the last valid page, so PageCount is 1023 + 1 = 1024.
    kwtest::WriteAt(file, 1028, {0xFF, 0x03, 0, 0});
    EXPECT_EQ(swap->Init(), KW_OK);
    EXPECT_EQ(swap->PageCount(), 1024u);
}

TEST(Swap, AFormattedAreaIsOneTheToolsKnow) {
    kwtest::TempDir dir;
    fs::path file = dir / "new.img";
    // 2 << 20 bytes = 2 MiB, which is 512 pages of 4 KiB.
    kwtest::MakeSparse(file, 2 << 20);
    for (bool v2 : {false, true}) {
        {
            Swap swap(file, FS_KIND_LINUX_SWAP, 0x82);
            // Init(true, v2) formats the area; each round formats the same file and reopens it to
            // read back the version.
            ASSERT_EQ(swap->Init(true, v2), KW_OK);
            ASSERT_EQ(swap->Uninit(), KW_OK);
        }
        Swap swap(file, FS_KIND_LINUX_SWAP, 0x82);
        ASSERT_EQ(swap->Init(), KW_OK);
        EXPECT_EQ(swap->IsVersion1(), !v2);
        EXPECT_EQ(swap->PageCount(), 512u);
        EXPECT_EQ(swap->BadPageCount(), 0u);
    }
    // Only the last format, version 2, is still on the file when blkid checks it.
    EXPECT_NE(Blkid(file).find("TYPE=swap"), std::string::npos) << Blkid(file);
}

TEST(Swap, AnImageOfTheAreaStoresItsHeaderAndNothingElse) {
    kwtest::TempDir dir;
    fs::path file = MakeSwap(dir, 8192);
    // 4 KiB of data at 1 MiB sits inside the area, but the map does not mark its page as used.
    kwtest::WriteAt(file, 1 << 20, std::vector<uint8_t>(4096, 0xA5)); // swapped-out data
    Swap swap(file, FS_KIND_LINUX_SWAP, 0x82);
    ASSERT_EQ(swap->Init(), KW_OK);
    STATE_MAP* map = nullptr;
    ASSERT_EQ(swap->GenerateBitmap(&map, FS_MAP_METADATA | FS_MAP_FILE_DATA), KW_OK);

    kw::imgaccess::test::Partition p;
    p.raw = kwtest::ReadAt(file, 0, fs::file_size(file));
    // Image blocks are sized to the map's units, so each block is one page.
    p.sectorsPerBlock = map->ulUnitsPerBit;
    p.fsKind = FS_KIND_LINUX_SWAP;
    p.partitionType = 0x82;
    p.bitmap.assign((p.Blocks() + 7) / 8, 0);
    // The loop stops at whichever runs out first, the partition's blocks or the map's bits.
    for (uint32_t b = 0; b < p.Blocks() && b < map->GetBitCount(); ++b)
        p.bitmap[b / 8] |= map->IsSet(b) ? uint8_t(1u << (b % 8)) : 0;
    delete map;
    // Only the header block is stored, so the data written at 1 MiB stays out of the image.
    EXPECT_EQ(p.UsedCount(), 1u);
    std::string image = (dir / "swap.kwi").string();
    ASSERT_EQ(kw::imgaccess::test::WriteImage(image, {&p},
                                              kw::imgaccess::test::ImageOptions().Names({"Swap"})),
              0);
    int32_t error = 0;
    PART_STORE* store = PartStoreOpenReadOnly(image.c_str(), nullptr, &error);
    ASSERT_NE(store, nullptr) << error;
    // The part read back from the store must match p block for block and carry the name "Swap".
    kw::partstore::test::ExpectPart(store, 0, p, "Swap");
    store->Release();
}

} // namespace
