/*
 * Builds image files for the application tests through the library's PART_STORE. WriteFixtureImage
 * adds each described part, filling its stored blocks with incompressible bytes and its bitmap
 * with one bit per stored block, then commits and releases the store. Only after that does
 * LieAbout patch the file on disk so that a part records the counts its description asks for.
 * StoreRawVolumes turns raw volume files into one fully used part each. OpenFixtureImage opens an
 * image read-only, and WritePatternFiles writes two host files of fixed bytes.
 */
#include "tests/app/image_fixture.h"
#include "tests/support/image_patch.h"

#include "tests/support/answering_callback.h"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace kw::test {
namespace {

// Every media question of the library is answered yes.
constexpr uint32_t kYes = 1;

// Bytes that do not compress: a simple linear congruential sequence.
std::vector<uint8_t> MixedBlock(uint32_t bytes, uint32_t seed) {
    std::vector<uint8_t> out(bytes);
    // The seed is spread by a multiply first, so that neighbouring seeds start far apart. Each
    // byte is the top byte of the next congruential step, because the high bits of such a sequence
    // vary the most.
    uint32_t x = seed * 2654435761u + 1;
    for (uint8_t& b : out) {
        x = x * 1664525u + 1013904223u;
        b = uint8_t(x >> 24);
    }
    return out;
}

// The bitmap of `blocks` blocks whose first `used` are stored.
std::vector<uint8_t> Bitmap(uint32_t blocks, uint32_t used) {
    // Block b is bit b%8 of byte b/8, low bit first. For example, 10 blocks with 3 used give two
    // bytes, 0x07 and 0x00.
    std::vector<uint8_t> bitmap((blocks + 7) / 8, 0);
    for (uint32_t b = 0; b < used && b < blocks; ++b)
        bitmap[b / 8] |= uint8_t(1u << (b % 8));
    return bitmap;
}

// Makes the record of `p` in the image written at `path` lie as `p` says:
// a block count that does not fit its sectors, or a bitmap with fewer bits
// set than the blocks stored (the bytes of the bitmap stream, found just
// before the part's first stored block).
bool LieAbout(const std::string& path, const FixturePart& p, uint32_t index) {
    // ~0u means the count is left as written; a patch that changes nothing fails the lie.
    if (p.recordedBlocks != ~0u && kwtest::PatchPartRecord(path, p.name, 52, p.recordedBlocks) == 0)
        return false;
    // With no bitmap lie asked for, the part stays as AddPart wrote it.
    if (p.recordedUsed == ~0u || p.recordedUsed == p.usedBlocks)
        return true;
    std::vector<uint8_t> written = Bitmap(p.blocks, p.recordedUsed);
    const std::vector<uint8_t> wanted = Bitmap(p.blocks, p.usedBlocks);
    const std::vector<uint8_t> first = MixedBlock(p.sectorsPerBlock * 512, index * 1000);
    // The search key is the bitmap as written followed by the first 16 bytes of the part's first
    // block (same seed, index*1000, as AddPart), so the match is the bitmap lying just before the
    // data. The bitmap that replaces it has the same length. For 16 blocks, a written used count
    // of 4 and usedBlocks of 6, 0x0F 0x00 becomes 0x3F 0x00.
    written.insert(written.end(), first.begin(), first.begin() + 16);
    // This succeeds only if at least one chunk held the key.
    return kwtest::PatchImageChunks(path, [&](uint8_t* payload, size_t size) {
               uint8_t* at = std::search(payload, payload + size, written.begin(), written.end());
               if (at == payload + size)
                   return false;
               std::copy(wanted.begin(), wanted.end(), at);
               return true;
           }) > 0;
}

int32_t AddPart(PART_STORE* store, const FixturePart& p) {
    uint32_t index = 0;
    // The new part's index seeds its block bytes, which LieAbout recomputes to find the bitmap.
    int32_t error = store->AddPart(&index);
    if (error != 0)
        return error;
    store->SetPartFlags(p.flags);
    store->SetPartitionType(p.partitionType);
    store->SetFileSystemKind(p.fsKind);
    store->SetDriveLetter(p.driveLetter);
    store->SetBytesPerSector(512);
    store->SetTotalSectors(p.blocks * p.sectorsPerBlock);
    store->SetSectorsPerBlock(p.sectorsPerBlock);
    // Written sound, with as many bits set as blocks stored; a part that
    // lies is made so afterwards (LieAbout), as the library writes none.
    const uint32_t stored = p.recordedUsed != ~0u ? p.recordedUsed : p.usedBlocks;
    store->SetBlockCount(p.blocks);
    store->SetUsedBlockCount(stored);
    store->SetPartName(p.name.c_str());
    store->SetPartDescription(p.description.c_str());
    const std::vector<uint8_t> bitmap = Bitmap(p.blocks, stored);
    // Each stream is created before it is written: first the bitmap, then the block data.
    if ((error = store->CreateUbmap()) != 0 ||
        (error = store->Write(bitmap.data(), uint32_t(bitmap.size()))) != 0 ||
        (error = store->CreateUdata()) != 0)
        return error;
    // A stored count larger than the block count is cut to the blocks that exist.
    for (uint32_t b = 0; b < stored && b < p.blocks && error == 0; ++b) {
        std::vector<uint8_t> block = MixedBlock(p.sectorsPerBlock * 512, index * 1000 + b);
        error = store->Write(block.data(), uint32_t(block.size()));
    }
    return error != 0 ? error : store->ClosePart();
}

} // namespace

int32_t WriteFixtureImage(const std::string& hostPath, const FixtureImage& image) {
    // The callback answers yes to every media question and supplies the password.
    AnsweringCallback<> callback(kYes, image.password);
    int32_t error = 0;
    PART_STORE* store = PartStoreCreateNew(
        hostPath.c_str(), image.password.empty() ? nullptr : image.password.c_str(),
        image.volumeLimit, 0, image.createFlags, &callback, &error);
    if (store == nullptr)
        return error;
    if (!image.description.empty())
        error = store->SetDescription(image.description.c_str());
    for (size_t i = 0; i < image.parts.size() && error == 0; ++i)
        error = AddPart(store, image.parts[i]);
    // Commit runs even after a part failed, so the store is always released. A part's error wins
    // over the commit result.
    const int32_t committed = store->Commit();
    store->Release();
    // The patches edit the file on disk, so they run only after a successful commit and release.
    for (size_t i = 0; i < image.parts.size() && error == 0 && committed == 0; ++i) {
        if (!LieAbout(hostPath, image.parts[i], uint32_t(i)))
            error = 1802; // no such image can be made here
    }
    return error != 0 ? error : committed;
}

namespace {

int32_t AddRawPart(PART_STORE* s, const std::string& data, const std::string& name,
                   uint32_t letter) {
    constexpr uint32_t kBlock = 8 * 512;
    // A trailing piece shorter than one 4096-byte block is not stored, though the sector total
    // counts it.
    const uint32_t blocks = uint32_t(data.size() / kBlock);
    uint32_t index = 0;
    std::string bitmap((blocks + 7) / 8, '\0');
    for (uint32_t b = 0; b < blocks; ++b)
        bitmap[b / 8] = char(bitmap[b / 8] | (1 << (b % 8)));
    int32_t error = s->AddPart(&index);
    if (error != 0)
        return error;
    // A boot sector with the name "NTFS    " at offset 3 marks NTFS, MBR type 0x07. Anything else
    // is typed 0x06.
    const bool ntfs = data.size() >= 11 && data.compare(3, 8, "NTFS    ") == 0;
    s->SetPartitionType(ntfs ? 0x07 : 0x06);
    s->SetFileSystemKind(ntfs ? 4 : 1);
    s->SetDriveLetter(letter);
    s->SetBytesPerSector(512);
    s->SetTotalSectors(uint32_t(data.size() / 512));
    s->SetSectorsPerBlock(8);
    s->SetBlockCount(blocks);
    s->SetUsedBlockCount(blocks);
    s->SetPartName(name.c_str());
    if ((error = s->CreateUbmap()) == 0 &&
        (error = s->Write(bitmap.data(), uint32_t(bitmap.size()))) == 0 &&
        (error = s->CreateUdata()) == 0)
        error = s->Write(data.data(), blocks * kBlock);
    return error != 0 ? error : s->ClosePart();
}

} // namespace

int32_t StoreRawVolumes(const std::string& hostPath, const std::vector<std::string>& rawPaths,
                        const std::vector<std::string>& names, const std::u16string& password,
                        uint32_t volumeLimit) {
    int32_t error = 0;
    PART_STORE* s =
        PartStoreCreateNew(hostPath.c_str(), password.empty() ? nullptr : password.c_str(),
                           volumeLimit, 0, 0, nullptr, &error);
    if (s == nullptr)
        return error;
    for (size_t i = 0; i < rawPaths.size() && error == 0; ++i) {
        std::ifstream in(rawPaths[i], std::ios::binary);
        const std::string data{std::istreambuf_iterator<char>(in), {}};
        // Drive letters run from E, one per raw file. A missing name becomes an empty one.
        error = AddRawPart(s, data, i < names.size() ? names[i] : std::string(), 'E' + uint32_t(i));
    }
    const int32_t committed = s->Commit();
    s->Release();
    return error != 0 ? error : committed;
}

PART_STORE* OpenFixtureImage(const std::string& hostPath, const std::u16string& password) {
    // The store may call back while it reads: the callback outlives it.
    static AnsweringCallback<> callback(kYes, {});
    // There is one callback for every opened store, so this password replaces the one set by the
    // previous call.
    callback.SetPassword(password);
    int32_t error = 0;
    return PartStoreOpenReadOnly(hostPath.c_str(), &callback, &error);
}

int32_t StoreVolume(const std::string& rawPath, const std::string& imagePath,
                    const std::u16string& password) {
    return StoreRawVolumes(imagePath, {rawPath}, {"SYSTEM"}, password);
}

void WritePatternFiles(const std::string& folder) {
    std::string ten(10000, '\0'), small(777, '\0');
    // The byte values wrap modulo 256, so both patterns repeat every 256 bytes.
    for (size_t i = 0; i < ten.size(); ++i)
        ten[i] = char(i * 7 + 1);
    for (size_t i = 0; i < small.size(); ++i)
        small[i] = char(i * 13 + 5);
    std::ofstream(folder + "/ten.bin", std::ios::binary) << ten;
    std::ofstream(folder + "/small.bin", std::ios::binary) << small;
}

} // namespace kw::test
