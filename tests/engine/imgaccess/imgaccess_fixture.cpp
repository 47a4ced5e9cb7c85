/*
 * Builds partitions for the image-access tests and writes them into images through the part store.
 * FAT volumes come from mkfs.fat and mtools run through the shell, then are read back as a
 * Partition whose bitmap marks which blocks get stored. WriteImage hands each partition to a
 * PART_STORE in a fixed order: record values, then the bitmap, then the used blocks, then a
 * commit. ReadWhole opens a file through IMGACCESS and releases the handle once it has read the
 * file.
 */
#include "tests/engine/imgaccess/imgaccess_fixture.h"

#include "include/kwbytes.h"

#include "tests/engine/fs_modules_env.h"
#include "tests/support/image_patch.h"

namespace kw::imgaccess::test {

using kw::partstore::test::MarkBlocks;
using kw::partstore::test::Run;
using kwv::test::FileBytes;
using kwv::test::MixedBytes;
using kwv::test::PutFileBytes;

namespace {

// File contents without a single zero byte: blocks of files are stored
// whatever their bytes, so no file block may look unused.
std::vector<uint8_t> FileContent(size_t n, uint32_t seed) {
    std::vector<uint8_t> bytes = MixedBytes(n, seed);
    for (uint8_t& b : bytes)
        b = b == 0 ? uint8_t(seed | 1) : b;
    return bytes;
}

// First sector after the reserved area, the FATs and the FAT12/16 root.
uint32_t MetadataEnd(const std::vector<uint8_t>& raw) {
    const uint8_t* b = raw.data();
    // Boot-sector fields: reserved sectors at 14, FAT count at 16, root entries at 17 and the
    // 16-bit FAT size at 22.
    const uint32_t reserved = kwbytes::LoadLe16(b + 14);
    const uint32_t fats = b[16];
    const uint32_t rootEntries = kwbytes::LoadLe16(b + 17);
    uint32_t fatSize = kwbytes::LoadLe16(b + 22);
    // FAT32 leaves the 16-bit FAT size at zero and keeps its 32-bit size at offset 36.
    if (fatSize == 0)
        fatSize = kwbytes::LoadLe32(b + 36);
    // The root folder is rounded up to whole sectors: 512 entries × 32 bytes gives 32 sectors.
    // FAT32 has 0 root entries, so this term adds 0.
    return reserved + fats * fatSize + (rootEntries * 32 + 511) / 512;
}

} // namespace

std::string RawVolume(const TempFolder& folder, const std::string& name) {
    return folder.File(name + ".raw");
}

Partition MakeFatPartition(const TempFolder& folder, const std::string& name, int fatBits,
                           uint32_t kib, bool allBlocks) {
    const std::string image = RawVolume(folder, name);
    const std::string ten = folder.File(name + "-ten.bin");
    const std::string big = folder.File(name + "-big.bin");
    const std::string empty = folder.File(name + "-empty.txt");
    PutFileBytes(ten, FileContent(10000, 3));
    // The big file holds at most 300000 bytes, or a quarter of the volume (kib × 256 bytes) if
    // that is less, so it fits even on small volumes.
    PutFileBytes(big, FileContent(std::min<size_t>(300000, size_t(kib) * 256), uint32_t(fatBits)));
    PutFileBytes(empty, {});
    const std::string m = " -i " + image + " ";
    // The label is cut to 11 characters. The commands are chained with &&, so the first failure
    // stops the rest and gives a non-zero result.
    const std::string cmd =
        "mkfs.fat -C -F " + std::to_string(fatBits) + (fatBits == 32 ? " -s 1" : "") + " -n " +
        name.substr(0, 11) + " " + image + " " + std::to_string(kib) + " >/dev/null && mmd" + m +
        "::/DOS ::/'Long Folder Name' ::/a ::/a/b ::/a/b/c ::/a/b/c/d ::/a/b/c/d/e && mcopy" + m +
        ten + " ::/TEN.BIN && mcopy" + m + big + " ::/DOS/'A rather long file name.data' && mcopy" +
        m + empty + " ::/EMPTY.TXT && mcopy" + m + empty +
        " ::/'Long Folder Name/empty too' && mcopy" + m + ten + " ::/a/b/c/d/e/deep.bin";
    EXPECT_EQ(Run(cmd), 0) << cmd;
    return FatPartitionOf(image, fatBits, allBlocks);
}

Partition FatPartitionOf(const std::string& image, int fatBits, bool allBlocks) {
    Partition p;
    p.raw = FileBytes(image);
    p.fsKind = fatBits == 32 ? 15 : 1;
    p.partitionType = fatBits == 32 ? 0x0C : (fatBits == 16 ? 0x06 : 0x01);
    MarkBlocks(p, allBlocks);
    // The size check makes sure the boot sector can be read. Metadata sectors are rounded up to
    // whole blocks: 37 sectors at 8 sectors per block gives 5 blocks, which are stored even if
    // they hold only zeros.
    if (!allBlocks && p.raw.size() >= 512) {
        const uint32_t metadataBlocks =
            (MetadataEnd(p.raw) + p.sectorsPerBlock - 1) / p.sectorsPerBlock;
        // Bit b % 8 of byte b / 8 stands for block b, lowest bit first.
        for (uint32_t b = 0; b < metadataBlocks && b < p.Blocks(); ++b)
            p.bitmap[b / 8] |= uint8_t(1u << (b % 8));
    }
    return p;
}

Partition MakePatternPartition(uint32_t blocks, uint32_t sectorsPerBlock,
                               const std::vector<bool>& stored, uint32_t seed) {
    Partition p;
    p.sectorsPerBlock = sectorsPerBlock;
    p.raw = MixedBytes(size_t(blocks) * sectorsPerBlock * 512, seed);
    p.fsKind = 7;
    p.partitionType = 0x07;
    p.bitmap.assign((blocks + 7) / 8, 0);
    for (uint32_t b = 0; b < blocks; ++b) {
        // Blocks past the end of `stored` are kept.
        if (b < stored.size() ? stored[b] : true)
            p.bitmap[b / 8] |= uint8_t(1u << (b % 8));
    }
    return p;
}

namespace {

// One part: record values, then bitmap and used blocks.
int32_t AddPartition(PART_STORE* store, const Partition& p, const std::string& name,
                     uint32_t letter) {
    uint32_t index = 0;
    int32_t error = store->AddPart(&index);
    // The record values are set before CreateUbmap, and the bitmap is written before CreateUdata.
    if (error != 0)
        return error;
    store->SetPartitionType(p.partitionType);
    store->SetFileSystemKind(p.fsKind);
    store->SetDriveLetter(letter);
    store->SetBytesPerSector(512);
    store->SetTotalSectors(uint32_t(p.raw.size() / 512));
    store->SetSectorsPerBlock(p.sectorsPerBlock);
    store->SetBlockCount(p.Blocks());
    store->SetUsedBlockCount(p.UsedCount());
    store->SetPartName(name.c_str());
    if ((error = store->CreateUbmap()) != 0 ||
        (error = store->Write(p.bitmap.data(), uint32_t(p.bitmap.size()))) != 0 ||
        (error = store->CreateUdata()) != 0)
        return error;
    for (uint32_t b = 0; b < p.Blocks() && error == 0; ++b) {
        // Only blocks marked in the bitmap are written, each one a full BlockBytes, in block
        // order.
        if (p.Used(b))
            error = store->Write(p.raw.data() + size_t(b) * p.BlockBytes(), p.BlockBytes());
    }
    // ClosePart runs only when every write has succeeded.
    return error != 0 ? error : store->ClosePart();
}

} // namespace

int32_t WriteImage(const std::string& path, const std::vector<const Partition*>& parts,
                   const ImageOptions& options) {
    int32_t error = 0;
    PART_STORE* store = PartStoreCreateNew(
        path.c_str(), options.password.empty() ? nullptr : options.password.c_str(),
        options.volumeLimit, 0, options.flags, nullptr, &error);
    if (store == nullptr)
        return error;
    for (size_t i = 0; i < parts.size() && error == 0; ++i) {
        const std::string name =
            i < options.names.size() ? options.names[i] : "Part" + std::to_string(i);
        const uint32_t letter = i < options.driveLetters.size() ? options.driveLetters[i] : 0;
        error = AddPartition(store, *parts[i], name, letter);
    }
    // Commit and Release run even after an error, and the first error is returned in place of the
    // commit result.
    const int32_t committed = store->Commit();
    store->Release();
    return error != 0 ? error : committed;
}

std::vector<std::string> AcrossFolders(const FILE_BYTES& files) {
    std::map<std::string, std::vector<std::string>> byFolder;
    for (const auto& [path, bytes] : files)
        byFolder[path.substr(0, path.rfind('\\'))].push_back(path);
    std::vector<std::string> order;
    // Round k takes file k of each folder, in map order: folders A {a1, a2} and B {b1} give a1,
    // b1, a2. The loop stops once every path has been placed.
    for (size_t k = 0; order.size() < files.size(); ++k) {
        for (const auto& [folder, paths] : byFolder) {
            if (k < paths.size())
                order.push_back(paths[k]);
        }
    }
    return order;
}

std::vector<uint8_t> ReadWhole(IMGACCESS* image, const std::string& path) {
    std::vector<uint8_t> bytes;
    IMGACCESS_FILEHANDLE* file = image->OpenFile(path.c_str());
    if (file == nullptr)
        return bytes;
    bytes.resize(file->GetSize());
    uint32_t done = 0;
    // The whole file is read in one call; a failed or short read empties the result, so an empty
    // file also comes back empty.
    if (!file->Read(bytes.data(), uint32_t(bytes.size()), &done) || done != bytes.size())
        bytes.clear();
    file->Release();
    return bytes;
}

void PatchPartRecord(const std::string& path, const std::string& name, uint32_t offset,
                     uint32_t value) {
    // The test fails unless the patch reports a positive count.
    EXPECT_GT(kwtest::PatchPartRecord(path, name, offset, value), 0) << name;
}

} // namespace kw::imgaccess::test
