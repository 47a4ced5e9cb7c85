// Changing the cluster size of FAT volumes (and their FAT kind), and the
// resize and cluster-size change cut off after each of their writes,
// followed by the next disk scan's recovery; the volumes and oracles are
// those of the resize tests.
#include "engine/fat/fat_bootcode.h"
#include "engine/fat/fat_bootcode_images.h"
#include "tests/engine/fat/boot_test_loaders.h"
#include "tests/engine/fat/fat_resize_fixture.h"
#include "tests/engine/fat/qemu_boot.h"

#include <set>

using namespace fatresize;

namespace {

// ------------------------------------------------- ChangeClusterSize

struct ChangeCase {
    const char* name;
    Volume volume;
    uint32_t newSpc;
    uint8_t newKind;
    uint32_t newSize; // 0: as it is
};

class FatClusterSize : public FatResize, public ::testing::WithParamInterface<ChangeCase> {
protected:
    // The limits for the case, or why not.
    bool Choose(const ChangeCase& c, FAT_LIMITS* limits) {
        Limits(limits);
        limits->SetFatType(c.newKind);
        limits->SetSize(c.newSize != 0 ? c.newSize : pi_->NumSects, false);
        limits->SetClusterSize(c.newSpc * 512);
        return limits->GetFatType() == c.newKind && limits->GetClusterSize() == c.newSpc * 512;
    }
};

TEST_P(FatClusterSize, KeepsEveryFileAndTheIdentity) {
    const ChangeCase& c = GetParam();
    MakeDisk(c.volume);
    std::vector<uint8_t> oldBoot = kwtest::ReadAt(volume_, 0, 512);
    const bool toFat32 = c.newKind == FAT_KIND_32 && c.volume.bits != 32;
    if (toFat32)
        AllowBackupOf(std::string(oldBoot.begin(), oldBoot.end()));
    OpenDisk(nullptr);
    FAT_LIMITS limits;
    ASSERT_TRUE(Choose(c, &limits)) << limits.GetFatType() << " " << limits.GetClusterSize();
    uint32_t size = limits.GetSize();
    kwRet rc = ChangeClusterSize(fat_, &limits, 0);
    if (rc == ERR_NOT_SUPPORTED && c.newSpc > uint32_t(c.volume.spc))
        GTEST_SKIP() << "alignment of larger clusters not built";
    ASSERT_EQ(rc, KW_OK);
    ExpectStateMatchesDisk();
    CloseDisk();
    EXPECT_EQ(EntrySectors(image_), size);
    ExpectWhole(image_);
    fs::path part = Partition(image_);
    FAT_BOOT_RECORD b = BootOf(part);
    EXPECT_EQ(b.sectorsPerCluster, c.newSpc);
    EXPECT_EQ(b.IsFat32(), c.newKind == FAT_KIND_32);
    std::vector<uint8_t> boot = kwtest::ReadAt(part, 0, 512);
    // OEM name, media, sectors per track and heads; serial and label.
    for (uint32_t at : {3u, 21u, 24u, 26u})
        EXPECT_EQ(boot[at], oldBoot[at]) << at;
    uint32_t oldSerial = c.volume.bits == 32 ? 67 : 39, newSerial = b.IsFat32() ? 67 : 39;
    EXPECT_EQ(kwbytes::LoadLe32(boot.data() + newSerial),
              kwbytes::LoadLe32(oldBoot.data() + oldSerial));
    EXPECT_EQ(std::string(boot.begin() + newSerial + 4, boot.begin() + newSerial + 15),
              std::string(oldBoot.begin() + oldSerial + 4, oldBoot.begin() + oldSerial + 15));
    if (c.newKind == FAT_KIND_32) {
        EXPECT_EQ(EntryType(image_), 0x0B);
    }
    // The FAT16 boot sector is kept for a way back.
    EXPECT_EQ(kwtest::Mtype(part, "BOOTSECT.F16") == std::string(oldBoot.begin(), oldBoot.end()),
              toFat32);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, FatClusterSize,
    ::testing::Values(ChangeCase{"fat16_smaller", {16, 32768, 4}, 1, FAT_KIND_16, 0},
                      ChangeCase{"fat12_smaller_shrunk", {12, 8192, 4}, 2, FAT_KIND_12, 7000},
                      ChangeCase{
                          "fat16_same_to_fat32_grown", {16, 80000, 2}, 2, FAT_KIND_32, 140000},
                      ChangeCase{"fat16_larger", {16, 32768, 1}, 4, FAT_KIND_16, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Equal clusters, kind and size still rewrite the volume for another root
// size.
TEST_F(FatClusterSize, RootSizeChangesWithEqualClusters) {
    MakeDisk({16, 30082, 1});
    OpenDisk(nullptr);
    FAT_LIMITS limits;
    Limits(&limits);
    limits.SetRootEntries(1024);
    ASSERT_EQ(limits.GetRootEntries(), 1024u);
    ASSERT_EQ(limits.GetClusterSize(), 512u);
    ASSERT_EQ(ChangeClusterSize(fat_, &limits, 0), KW_OK);
    CloseDisk();
    EXPECT_EQ(EntrySectors(image_), 30082u); // the partition keeps its size
    EXPECT_EQ(BootOf(Partition(image_)).rootEntries, 1024u);
    ExpectWhole(image_);
}

// A bad cluster where the new system area goes cannot be moved away: the
// change is refused before it writes anything.
TEST_F(FatClusterSize, BadClusterUnderTheNewSystemAreaIsRefused) {
    MakeDisk({16, 30082, 2});
    OpenDisk(nullptr);
    ASSERT_EQ(fat_->GetFat()->GetNextCluster(3), 0u);
    ASSERT_EQ(fat_->GetFat()->SetNextCluster(3, FAT_BAD), KW_OK);
    ASSERT_EQ(fat_->WriteAllFats(), KW_OK);
    CloseDisk();
    std::string marked = kwtest::ReadHost(image_);
    OpenDisk(nullptr);
    FAT_LIMITS limits;
    Limits(&limits);
    limits.SetClusterSize(512);
    ASSERT_EQ(limits.GetClusterSize(), 512u);
    EXPECT_EQ(ChangeClusterSize(fat_, &limits, 0), ERR_BAD_SECTOR_IN_FS);
    ExpectStateMatchesDisk();
    CloseDisk();
    EXPECT_TRUE(kwtest::ReadHost(image_) == marked);
}

// The OS/2 extended-attribute file is re-laid in a copy that takes its
// name after the rewrite; no copy is left behind, whether the change is
// done or refused.
TEST_F(FatClusterSize, ExtendedAttributeFileFollowsTheChange) {
    MakeDisk({16, 30082, 2});
    // Header and handle table in the first cluster, one attribute record of
    // 100 bytes in the second.
    std::string ea(2048, '\0');
    auto* d = reinterpret_cast<uint8_t*>(ea.data());
    for (uint32_t g = 0; g < 240; ++g)
        kwbytes::StoreLe16(d + 32 + 2 * g, g == 0 ? 1 : 2);
    kwbytes::StoreLe16(d + 510, 2);
    std::fill(ea.begin() + 514, ea.begin() + 1024, '\xFF');
    kwbytes::StoreLe16(d + 512, 0);
    kwbytes::StoreLe16(d + 1024 + 26, 100);
    kwtest::WriteHost(dir_ / "EADATA.SF", ea);
    std::string at = "@@" + std::to_string(uint64_t{start_} * 512);
    Must("mcopy -i " + kwtest::Quote(image_) + at + " " + kwtest::Quote(dir_ / "EADATA.SF") +
         " ::/");
    std::string disk = kwtest::ReadHost(image_);
    size_t entry = disk.find("EADATA  SF ");
    ASSERT_NE(entry, std::string::npos);
    disk.replace(entry, 11, "EA DATA  SF"); // the name mcopy cannot write
    Restore(disk);
    // The other files keep their bytes (the attribute file's own change).
    auto others = [&](const fs::path& part) {
        std::istringstream lines(Contents(part));
        std::string kept;
        for (std::string line; std::getline(lines, line);)
            kept += line.find("./EA") == std::string::npos ? line + "\n" : "";
        return kept;
    };
    std::string before = others(Partition(image_));
    kwtest::FatListing listing = kwtest::MdirListing(Partition(image_));
    OpenDisk(nullptr);
    FAT_LIMITS limits;
    Limits(&limits);
    limits.SetClusterSize(512);
    ASSERT_EQ(limits.GetClusterSize(), 512u);
    kwRet rc = ChangeClusterSize(fat_, &limits, 0);
    EXPECT_TRUE(rc == KW_OK || rc == ERR_NOT_SUPPORTED) << rc;
    FAT_FOUND found;
    EXPECT_EQ(fat_->FindPath("EA DATA. SF", 0, &found), KW_OK);
    EXPECT_EQ(fat_->FindPath("EA DATA.TMP", 0, &found), ERR_FILE_NOT_FOUND);
    EXPECT_EQ(fat_->GetBootRecord()->sectorsPerCluster, rc == KW_OK ? 1u : 2u);
    CloseDisk();
    fs::path part = Partition(image_);
    std::string report;
    EXPECT_TRUE(kwtest::FsckClean(part, &report)) << report;
    EXPECT_EQ(others(part), before);
    kwtest::FatListing after = kwtest::MdirListing(part);
    EXPECT_EQ(after.erase("EA.DATA"), 1u); // its size follows the new clusters
    EXPECT_EQ(listing.erase("EA.DATA"), 1u);
    EXPECT_EQ(after, listing);
}

// Mode 1 tests the sectors a growing partition gains: an unreadable one
// ends up in a cluster marked bad.
TEST_F(FatClusterSize, AddedSectorsAreTestedInModeOne) {
    MakeDisk({16, 16384, 1});
    uint32_t bad = 16384 + 100;
    OpenDisk(nullptr, start_ + bad);
    FAT_LIMITS limits;
    Limits(&limits);
    limits.SetSize(30082, false); // the next cylinder boundary
    ASSERT_EQ(ChangeClusterSize(fat_, &limits, CCS_TEST_ADDED_SECTORS), KW_OK);
    const FAT_BOOT_RECORD& b = *fat_->GetBootRecord();
    EXPECT_EQ(fat_->GetFat()->GetNextCluster(b.SectorToCluster(bad)), FAT_BAD);
    EXPECT_EQ(fat_->CountBadClusters(), 1u);
    CloseDisk();
    ExpectWhole(image_);
}

// A change of kind (FAT16 to FAT32 and back) gives sector 0 the new kind's
// boot code: the engine's code for the loader the sector names, and for
// code that names none (mkfs.fat's, which would run into the FAT32
// parameter block) the code that looks for IO.SYS. FAT32's backup boot
// sector is the new sector 0 (fsck.fat finds no differences), and the
// hidden-sectors field the partition's start. Each result starts the
// stand-in IO.SYS under QEMU, taken out as a disk of its own and, where
// syslinux's MBR code is installed, as the whole disk through that MBR.
TEST_F(FatResize, KindChangeGivesTheNewKindsBootCode) {
    if (!kwtest::HaveQemu())
        GTEST_SKIP() << "qemu-system-i386 is not installed (Debian: qemu-system-x86)";
    const fs::path mbr = "/usr/lib/syslinux/mbr/mbr.bin";
    auto boots = [&](const char* what) {
        fs::path disk = dir_ / "boot.img";
        fs::remove(disk);
        fs::copy_file(Partition(image_), disk);
        EXPECT_EQ(kwbytes::LoadLe32(kwtest::ReadAt(disk, FBO_HIDDEN_SECTORS, 4).data()), start_);
        kwtest::WriteAt(disk, FBO_HIDDEN_SECTORS, std::vector<uint8_t>(4, 0)); // a disk now
        std::string shown = kwtest::BootUnderQemu(disk, false, dir_.path());
        EXPECT_TRUE(kwtest::Printed(shown, "KWBOOT IO.SYS LOADED")) << what << "\n" << shown;
        std::string report;
        EXPECT_TRUE(kwtest::FsckClean(Partition(image_), &report)) << report;
        EXPECT_EQ(report.find("differences"), std::string::npos) << what << "\n" << report;
        if (!fs::exists(mbr))
            return;
        fs::remove(disk);
        fs::copy_file(image_, disk);
        std::string code = kwtest::ReadHost(mbr).substr(0, 440);
        kwtest::WriteAt(disk, 0, std::vector<uint8_t>(code.begin(), code.end()));
        kwtest::WriteAt(disk, 446, {0x80}); // active
        shown = kwtest::BootUnderQemu(disk, false, dir_.path());
        EXPECT_TRUE(kwtest::Printed(shown, "KWBOOT IO.SYS LOADED")) << what << " through an MBR\n"
                                                                    << shown;
    };
    auto change = [&](uint8_t kind, uint32_t bytes) {
        if (kind == FAT_KIND_32)
            AllowBackupOf(kwtest::ReadHost(Partition(image_)).substr(0, 512));
        OpenDisk(nullptr);
        FAT_LIMITS limits;
        Limits(&limits);
        limits.SetFatType(kind);
        limits.SetClusterSize(bytes);
        ASSERT_EQ(limits.GetFatType(), kind);
        ASSERT_EQ(ChangeClusterSize(fat_, &limits, 0), KW_OK);
        CloseDisk();
        ExpectWhole(image_);
    };
    fs::path loader = dir_ / "IO.SYS";
    std::ofstream(loader, std::ios::binary)
        .write(reinterpret_cast<const char*>(kwtest::kTestIoSys), sizeof kwtest::kTestIoSys);
    std::string at = "@@" + std::to_string(uint64_t{start_} * 512);
    for (bool named : {true, false}) {
        SCOPED_TRACE(named ? "code naming IO.SYS" : "mkfs.fat's code");
        MakeDisk({16, 78277, 2});
        Must("mcopy -i " + kwtest::Quote(image_) + at + " " + kwtest::Quote(loader) + " ::/");
        before_ = Contents(Partition(image_));
        listing_ = kwtest::MdirListing(Partition(image_));
        if (named) {
            std::string name = "IO      SYS";
            kwtest::WriteAt(image_, uint64_t{start_} * 512 + 0x1A0,
                            std::vector<uint8_t>(name.begin(), name.end()));
            OpenDisk(nullptr);
            ASSERT_EQ(RewriteBootCode(fat_), KW_OK);
            CloseDisk();
        }
        change(FAT_KIND_32, 512);
        boots("FAT32");
        change(FAT_KIND_16, 1024);
        boots("FAT16 again");
    }
}

// ------------------------------------------------------------ cuts

class FatResizeCuts : public FatResize {};

// The caller's copies are on the disk before the cut moves begin.
class FatRunMoveCuts : public FatRunMoves {};

TEST_F(FatRunMoveCuts, RelinkCutAtAnyWrite) {
    MakeDisk({16, 30082, 1});
    OpenDisk(nullptr);
    Pairs moves = PickMoves(false);
    MakeRuns(moves);
    uint32_t same = pi_->NumSects;
    CloseDisk();
    CopyClusters(moves);
    CutEverywhere([&] { return RelinkCopiedRuns(fat_, from_, onto_); });
    EXPECT_EQ(EntrySectors(image_), same);
}

TEST_F(FatResizeCuts, ShrinkCutAtAnyWrite) {
    MakeDisk({16, 30082, 1}, 55); // the files beyond the new end
    CutEverywhere([&] { return fat_->Resize(0, 14017, nullptr, nullptr); });
}

TEST_F(FatResizeCuts, GrowCutAtAnyWrite) {
    MakeDisk({16, 30082, 1});
    CutEverywhere([&] { return fat_->Resize(0, 46147, nullptr, nullptr); });
}

// FAT32: the boot sector, its backup and FSInfo switch with the layout.
TEST_F(FatResizeCuts, Fat32ShrinkCutAtAnyWrite) {
    MakeDisk({32, 94342, 1}, 85); // the files beyond the new end
    // (Reordered writes as in FAT16; the prefixes suffice here.)
    CutEverywhere([&] { return fat_->Resize(0, 78277, nullptr, nullptr); }, false);
}

// A rewrite that lays the system area back where mkfs.fat had it, in the
// reserved sectors an earlier rewrite left behind (a grow asked to lay the
// volume afresh; a plain grow keeps the system area's start), with files
// past the new end.
TEST_F(FatResizeCuts, ShrinkBackHomeCutAtAnyWrite) {
    MakeDisk({16, 30082, 1}, 55);
    OpenDisk(nullptr);
    FAT_LIMITS grown;
    Limits(&grown);
    grown.SetSize(46147, false);
    ASSERT_EQ(ChangeClusterSize(fat_, &grown, CCS_RELAYOUT), KW_OK);
    CloseDisk();
    ASSERT_GT(BootOf(Partition(image_)).reservedSectors, 1u);
    CutEverywhere([&] { return fat_->Resize(0, 14017, nullptr, nullptr); });
    EXPECT_EQ(BootOf(Partition(image_)).reservedSectors, 1u);
}

TEST_F(FatResizeCuts, SmallerClustersCutAtAnyWrite) {
    MakeDisk({16, 30082, 2}, 55);
    CutEverywhere([&] {
        FAT_LIMITS limits;
        Limits(&limits);
        limits.SetSize(14017, false);
        limits.SetClusterSize(512);
        bool chosen = limits.GetClusterSize() == 512 && limits.GetSize() == 14017;
        return chosen ? ChangeClusterSize(fat_, &limits, 0) : ERR_BAD_ARGUMENT;
    });
}

TEST_F(FatResizeCuts, LargerClustersCutAtAnyWrite) {
    MakeDisk({16, 30082, 1});
    OpenDisk(nullptr);
    FAT_LIMITS probe;
    Limits(&probe);
    probe.SetClusterSize(2048);
    bool aligned = ChangeClusterSize(fat_, &probe, 0) != ERR_NOT_SUPPORTED;
    CloseDisk();
    if (!aligned)
        GTEST_SKIP() << "alignment of larger clusters not built";
    MakeDisk({16, 30082, 1});
    CutEverywhere([&] {
        FAT_LIMITS limits;
        Limits(&limits);
        limits.SetClusterSize(2048);
        return limits.GetClusterSize() == 2048 ? ChangeClusterSize(fat_, &limits, 0)
                                               : ERR_BAD_ARGUMENT;
    });
}

// A change of kind cut at any write of a volume that starts: it holds a
// stand-in loader and the engine's code for it. After the next scan every
// state holds boot sectors a start can use: the code of the kind the
// parameter block gives (FAT32: its later parts in sectors 2 and 12 and
// the backup boot sectors alike), the partition's start as hidden sectors;
// each different set of boot sectors is started under QEMU (where
// installed) through an MBR.
class FatKindCuts : public FatResizeCuts {
protected:
    void MakeBootable(const Volume& v, bool ntldr) {
        MakeDisk(v);
        ntldr_ = ntldr;
        fs::path loader = dir_ / (ntldr ? "NTLDR" : "IO.SYS");
        std::ofstream(loader, std::ios::binary)
            .write(reinterpret_cast<const char*>(ntldr ? kwtest::kTestNtldr : kwtest::kTestIoSys),
                   ntldr ? sizeof kwtest::kTestNtldr : sizeof kwtest::kTestIoSys);
        std::string at = "@@" + std::to_string(uint64_t{start_} * 512);
        Must("mcopy -i " + kwtest::Quote(image_) + at + " " + kwtest::Quote(loader) + " ::/");
        std::string name = ntldr ? "NTLDR      " : "IO      SYS";
        kwtest::WriteAt(image_, uint64_t{start_} * 512 + 0x1A0,
                        std::vector<uint8_t>(name.begin(), name.end()));
        OpenDisk(nullptr);
        ASSERT_EQ(RewriteBootCode(fat_), KW_OK);
        CloseDisk();
        before_ = Contents(Partition(image_));
        listing_ = kwtest::MdirListing(Partition(image_));
        stateCheck_ = [this](const fs::path& part) {
            // Sector 0, and FAT32's second part (FAT12/16's FAT follows).
            const bool fat32 = ExpectBootSectorsAgree(part);
            std::string set = kwtest::ReadHost(part).substr(0, 3 * 512);
            set.erase(512, fat32 ? 512 : std::string::npos);
            if (!kwtest::HaveQemu() || !booted_.insert(set).second)
                return;
            std::string shown = Boot(dir_ / "cut.img");
            EXPECT_TRUE(
                kwtest::Printed(shown, ntldr_ ? "KWBOOT NTLDR LOADED" : "KWBOOT IO.SYS LOADED"))
                << shown;
        };
    }

    // Whether the parameter block is FAT32's.
    bool ExpectBootSectorsAgree(const fs::path& part) {
        using namespace kw::fat;
        const std::vector<uint8_t> s = kwtest::ReadAt(part, 0, 13 * 512);
        const bool fat32 = kwbytes::LoadLe16(&s[FBO_SECTORS_PER_FAT_16]) == 0;
        const uint8_t* code = fat32 ? (ntldr_ ? FAT32_NTLDR_BOOT : FAT32_IOSYS_BOOT)
                                    : (ntldr_ ? FAT16_NTLDR_BOOT : FAT16_IOSYS_BOOT);
        const size_t end = fat32 ? 90 : 62;
        EXPECT_TRUE(std::equal(s.begin(), s.begin() + 3, code) &&
                    std::equal(s.begin() + end, s.begin() + 512, code + end))
            << (fat32 ? "FAT32" : "FAT12/16") << " parameters over another kind's code";
        EXPECT_EQ(kwbytes::LoadLe32(&s[FBO_HIDDEN_SECTORS]), start_);
        if (!fat32)
            return false;
        EXPECT_TRUE(std::equal(s.begin() + 1024, s.begin() + 1536, code + 1024)) << "part two";
        if (ntldr_) {
            EXPECT_TRUE(std::equal(s.begin() + 12 * 512, s.end(), FAT32_NTLDR_EXTRA)) << "part 3";
        }
        // The backup, and its copy of the second part where the backup
        // area has room for it (a system area laid past the old one keeps
        // two sectors there).
        const uint32_t backup = kwbytes::LoadLe16(&s[FBO_BACKUP_BOOT]);
        const std::vector<uint8_t> b = kwtest::ReadAt(part, uint64_t{backup} * 512, 3 * 512);
        EXPECT_TRUE(std::equal(b.begin(), b.begin() + 512, s.begin())) << "the backup boot sector";
        if (backup + 2u < kwbytes::LoadLe16(&s[FBO_RESERVED_SECTORS])) {
            EXPECT_TRUE(std::equal(b.begin() + 1024, b.end(), s.begin() + 1024)) << "its copy";
        }
        return true;
    }

    // What QEMU's machine printed when started from the disk through
    // syslinux's MBR code (its partition made active; the disk's sector 0
    // is left so), or, without that code, from the partition alone.
    std::string Boot(const fs::path& disk) {
        const fs::path mbr = "/usr/lib/syslinux/mbr/mbr.bin";
        if (fs::exists(mbr)) {
            std::string code = kwtest::ReadHost(mbr).substr(0, 440);
            kwtest::WriteAt(disk, 0, std::vector<uint8_t>(code.begin(), code.end()));
            kwtest::WriteAt(disk, 446, {0x80});
            return kwtest::BootUnderQemu(disk, false, dir_.path());
        }
        fs::path alone = dir_ / "alone.img";
        kwtest::CopyRange(disk, uint64_t{start_} * 512, uint64_t{EntrySectors(disk)} * 512, alone);
        kwtest::WriteAt(alone, FBO_HIDDEN_SECTORS, std::vector<uint8_t>(4, 0));
        return kwtest::BootUnderQemu(alone, false, dir_.path());
    }

    // Changes the open volume to `kind` with clusters of `bytes`.
    kwRet ChangeKind(uint8_t kind, uint32_t bytes) {
        FAT_LIMITS limits;
        Limits(&limits);
        limits.SetFatType(kind);
        limits.SetClusterSize(bytes);
        bool chosen = limits.GetFatType() == kind && limits.GetClusterSize() == bytes;
        EXPECT_TRUE(chosen) << int(limits.GetFatType()) << " " << limits.GetClusterSize();
        kwRet rc = chosen ? ChangeClusterSize(fat_, &limits, 0) : ERR_BAD_ARGUMENT;
        EXPECT_EQ(fat_->GetBootRecord()->IsFat32(), kind == FAT_KIND_32);
        return rc;
    }

    bool ntldr_ = false;           // the loader: NTLDR, else IO.SYS
    std::set<std::string> booted_; // sets of boot sectors started
};

// The kind changes with the cluster size: the FAT16 root goes into the
// FAT32 root chain, and the clusters under the new system area move first.
// The FAT16 boot sector is kept in \BOOTSECT.F16 first, a new file whose
// clusters no cut leaves in use without it (fsck.fat finds nothing). The
// code for NTLDR, whose later parts lie over the old FAT, with the writes
// between flushes reordered too.
TEST_F(FatKindCuts, Fat16ToFat32CutAtAnyWrite) {
    MakeBootable({16, 78277, 2}, true);
    const std::string boot = kwtest::ReadHost(Partition(image_)).substr(0, 512);
    AllowBackupOf(boot);
    CutEverywhere([&] { return ChangeKind(FAT_KIND_32, 512); }, true);
    EXPECT_EQ(EntryType(image_), 0x0B);
    EXPECT_TRUE(kwtest::Mtype(Partition(image_), "BOOTSECT.F16") == boot);
    EXPECT_NE(kwtest::Capture("MTOOLS_SKIP_CHECK=1 mattrib -i " + kwtest::Quote(Partition(image_)) +
                              " ::BOOTSECT.F16")
                  .find("A  SHR"),
              std::string::npos);
    RecordProperty("booted", std::to_string(booted_.size()));
}

// Back: the FAT32 root chain goes into the fixed FAT16 area, the clusters
// first aligned to the larger ones; the code for IO.SYS.
TEST_F(FatKindCuts, Fat32ToFat16CutAtAnyWrite) {
    MakeBootable({32, 78277, 1}, false);
    CutEverywhere([&] { return ChangeKind(FAT_KIND_16, 1024); });
    EXPECT_EQ(EntryType(image_), 0x06);
    RecordProperty("booted", std::to_string(booted_.size()));
}

// The chained FAT16 root is named by its DYN_ROOT sector, which no batch
// rewrites: a map that moves its first cluster is refused before any write.
TEST_F(FatResize, ChainedRootKeepsItsFirstCluster) {
    MakeDisk({16, 30082, 1});
    OpenDisk(nullptr);
    uint32_t root = 0;
    ASSERT_EQ(ConvertRootToDynamic(fat_, &root), KW_OK);
    const FAT_BOOT_RECORD& b = *fat_->GetBootRecord();
    MOVE_MAP map(b.LastCluster() + 1);
    ASSERT_TRUE(map.IsLoaded());
    uint32_t free = fat_->GetFat()->FindNextFree(root + 64);
    ASSERT_EQ(map.SetTarget(root, free), KW_OK);
    std::string disk = kwtest::ReadHost(image_);
    EXPECT_EQ(EXECUTOR_FAT(fat_).Execute(&map, true, false), ERR_FAT_MOVE_MAP_INVALID);
    EXPECT_TRUE(kwtest::ReadHost(image_) == disk);
    ASSERT_EQ(ConvertRootToStatic(fat_), KW_OK);
    CloseDisk();
    ExpectWhole(image_);
}

// A move of clusters while the FAT16 root lies in a chain (the protected
// update is the root's, begun before the move): a cut leaves both marks,
// and the scan brings the root home before it completes the move.
TEST_F(FatResizeCuts, MoveWhileTheRootIsInAChainCutAtAnyWrite) {
    MakeDisk({16, 30082, 1});
    CutEverywhere([&] { return MoveUnderAChainedRoot(); }, true);
}

} // namespace
