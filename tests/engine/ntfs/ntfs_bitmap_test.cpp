// The used-cluster map of names and security descriptors held in clusters.
// No tool makes a non-resident $FILE_NAME or $SECURITY_DESCRIPTOR, so the
// test moves a tool-made file's ones into free clusters by a byte patch of
// its own (fix-ups, used size, mapping pairs and $Bitmap written here with
// no code of the engine's), then asks ntfsfix -n, ntfsresize -i -f,
// ntfscluster, ntfsinfo and The Sleuth Kit what they see before it asks the
// engine for the map.
#include "engine/fs/filesystem.h"
#include "include/kwbytes.h"
#include "tests/engine/ntfs/ntfs_fixture.h"
#include "tests/engine/ntfs/ntfs_write_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

namespace fs = std::filesystem;
using kwtest::Capture;
using kwtest::Quote;

namespace {

constexpr uint32_t kFileName = 0x30;
constexpr uint32_t kSecurity = 0x50;
constexpr uint32_t kData = 0x80;

struct Extent {
    uint64_t lcn;
    uint64_t length;
    bool operator==(const Extent&) const = default;
};

std::set<uint64_t> ClustersOf(const std::vector<Extent>& runs) {
    std::set<uint64_t> out;
    for (const Extent& r : runs)
        for (uint64_t k = 0; k < r.length; ++k)
            out.insert(r.lcn + k);
    return out;
}

// The runs of one attribute type of a root file as ntfscluster -F lists them.
std::vector<Extent> NtfsclusterRuns(const fs::path& image, const std::string& name, uint32_t type) {
    char head[32];
    std::snprintf(head, sizeof head, "0x%x - non-resident", type);
    std::istringstream out(
        Capture("ntfscluster -F " + Quote(name) + " " + Quote(image) + " 2>/dev/null"));
    std::vector<Extent> runs;
    bool inside = false;
    for (std::string line; std::getline(out, line);) {
        if (line.find(" - ") != std::string::npos)
            inside = line.find(head) != std::string::npos;
        std::istringstream words(line);
        uint64_t vcn = 0, lcn = 0, length = 0;
        if (inside && (words >> vcn >> lcn >> length))
            runs.push_back({lcn, length});
    }
    return runs;
}

// The clusters istat lists under an attribute type of a record.
std::set<uint64_t> IstatClusters(const fs::path& image, long record, uint32_t type) {
    std::istringstream out(Capture("istat " + Quote(image) + " " + std::to_string(record)));
    const std::string head = "(" + std::to_string(type) + "-";
    std::set<uint64_t> clusters;
    bool inside = false;
    for (std::string line; std::getline(out, line);) {
        if (line.rfind("Type: ", 0) == 0) {
            inside = line.find(head) != std::string::npos;
            continue;
        }
        std::istringstream words(line);
        for (uint64_t c = 0; inside && (words >> c);)
            clusters.insert(c);
    }
    return clusters;
}

// The volume as this test reads and patches it, sharing no code with the
// engine: the boot sector's geometry, MFT records with their fix-ups, and
// the bits of $Bitmap.
class RawVolume {
public:
    explicit RawVolume(fs::path image) : image_(std::move(image)) {
        std::vector<uint8_t> boot = kwtest::ReadAt(image_, 0, 512);
        cluster_ = kwbytes::LoadLe16(&boot[0x0B]) * uint32_t{boot[0x0D]};
        clusters_ = kwbytes::LoadLe64(&boot[0x28]) / boot[0x0D];
        mft_ = kwbytes::LoadLe64(&boot[0x30]) * cluster_;
        auto perRecord = static_cast<int8_t>(boot[0x40]);
        recordSize_ = perRecord < 0 ? 1u << -perRecord : perRecord * cluster_;
        bitmapRuns_ = NtfsclusterRuns(image_, "$Bitmap", kData);
        std::string bits = Capture("ntfscat " + Quote(image_) + " '$Bitmap'");
        bitmap_.assign(bits.begin(), bits.end());
    }

    uint32_t Cluster() const { return cluster_; }
    uint64_t Clusters() const { return clusters_; }
    bool Used(uint64_t c) const { return (bitmap_.at(c / 8) >> (c % 8)) & 1; }

    // `count` free clusters in a row: the first such, the last, or the first
    // from the middle of the volume on; they are marked used.
    enum class Where { Low, Middle, High };
    Extent Take(Where where, uint32_t count) {
        auto freeRow = [&](uint64_t at) {
            for (uint64_t k = 0; k < count; ++k)
                if (at + k >= clusters_ || Used(at + k))
                    return false;
            return true;
        };
        uint64_t at = where == Where::Middle ? clusters_ / 2 : 0;
        if (where == Where::High) {
            at = clusters_ - count;
            while (at > 0 && !freeRow(at))
                --at;
        } else {
            while (at < clusters_ && !freeRow(at))
                ++at;
        }
        EXPECT_TRUE(freeRow(at)) << "no " << count << " free clusters";
        for (uint64_t k = 0; k < count; ++k)
            bitmap_[(at + k) / 8] |= uint8_t(1u << ((at + k) % 8));
        return {at, count};
    }

    // Writes the marks of Take back into $Bitmap's clusters.
    void StoreBitmap() const {
        uint64_t vcn = 0;
        for (const Extent& r : bitmapRuns_) {
            const uint64_t bytes = std::min<uint64_t>(r.length * cluster_, bitmap_.size() - vcn);
            kwtest::WriteAt(image_, r.lcn * cluster_,
                            {bitmap_.begin() + long(vcn), bitmap_.begin() + long(vcn + bytes)});
            vcn += bytes;
        }
    }

    // A record with its fix-ups undone; "FILE" checked.
    std::vector<uint8_t> ReadRecord(uint64_t n) const {
        std::vector<uint8_t> r = kwtest::ReadAt(image_, mft_ + n * recordSize_, recordSize_);
        EXPECT_EQ(std::string(r.begin(), r.begin() + 4), "FILE");
        const uint16_t usa = kwbytes::LoadLe16(&r[4]);
        for (uint32_t s = 1; s <= recordSize_ / 512; ++s) {
            EXPECT_EQ(kwbytes::LoadLe16(&r[s * 512 - 2]), kwbytes::LoadLe16(&r[usa]));
            r[s * 512 - 2] = r[usa + 2 * s];
            r[s * 512 - 1] = r[usa + 2 * s + 1];
        }
        return r;
    }

    // Stores a record with its fix-ups applied again.
    void WriteRecord(uint64_t n, std::vector<uint8_t> r) const {
        const uint16_t usa = kwbytes::LoadLe16(&r[4]);
        for (uint32_t s = 1; s <= recordSize_ / 512; ++s) {
            r[usa + 2 * s] = r[s * 512 - 2];
            r[usa + 2 * s + 1] = r[s * 512 - 1];
            r[s * 512 - 2] = r[usa];
            r[s * 512 - 1] = r[usa + 1];
        }
        kwtest::WriteAt(image_, mft_ + n * recordSize_, r);
    }

    // The bytes at VCN 0 on of an attribute's runs.
    void WriteClusters(const std::vector<Extent>& runs, std::vector<uint8_t> bytes) const {
        bytes.resize(ClustersOf(runs).size() * cluster_);
        size_t at = 0;
        for (const Extent& r : runs) {
            const size_t size = r.length * cluster_;
            kwtest::WriteAt(image_, r.lcn * cluster_,
                            {bytes.begin() + long(at), bytes.begin() + long(at + size)});
            at += size;
        }
    }

private:
    fs::path image_;
    uint32_t cluster_ = 0;
    uint64_t clusters_ = 0;
    uint64_t mft_ = 0;
    uint32_t recordSize_ = 0;
    std::vector<Extent> bitmapRuns_;
    std::vector<uint8_t> bitmap_;
};

// Mapping pairs of runs, each length and LCN delta in the fewest signed
// little-endian bytes, ended by a 0 and padded to 8 bytes.
std::vector<uint8_t> MappingPairs(const std::vector<Extent>& runs) {
    auto bytesFor = [](int64_t v) {
        uint8_t n = 1;
        while (n < 8 && (v < -(int64_t{1} << (8 * n - 1)) || v >= (int64_t{1} << (8 * n - 1))))
            ++n;
        return n;
    };
    std::vector<uint8_t> out;
    int64_t previous = 0;
    for (const Extent& r : runs) {
        const auto length = static_cast<int64_t>(r.length);
        const int64_t delta = static_cast<int64_t>(r.lcn) - previous;
        previous = static_cast<int64_t>(r.lcn);
        const uint8_t lb = bytesFor(length), db = bytesFor(delta);
        out.push_back(uint8_t(lb | (db << 4)));
        for (uint8_t i = 0; i < lb; ++i)
            out.push_back(uint8_t(uint64_t(length) >> (8 * i)));
        for (uint8_t i = 0; i < db; ++i)
            out.push_back(uint8_t(uint64_t(delta) >> (8 * i)));
    }
    out.push_back(0);
    out.resize((out.size() + 7) / 8 * 8);
    return out;
}

// Makes the resident attribute `type` of record `n` non-resident over
// `runs`: its value goes to those clusters, its data size that of the value
// or, with fillClusters, of all its clusters (zeros after the value); the
// attributes after it move and the record's used size follows.
void MoveIntoClusters(const RawVolume& v, uint64_t n, uint32_t type,
                      const std::vector<Extent>& runs, bool fillClusters) {
    std::vector<uint8_t> r = v.ReadRecord(n);
    const uint16_t first = kwbytes::LoadLe16(&r[0x14]);
    std::vector<uint8_t> out(r.begin(), r.begin() + first);
    bool moved = false;
    for (size_t at = first; kwbytes::LoadLe32(&r[at]) != 0xFFFFFFFF;) {
        const uint32_t length = kwbytes::LoadLe32(&r[at + 4]);
        if (kwbytes::LoadLe32(&r[at]) != type || r[at + 8] != 0) {
            out.insert(out.end(), r.begin() + long(at), r.begin() + long(at + length));
            at += length;
            continue;
        }
        const uint8_t* value = &r[at + kwbytes::LoadLe16(&r[at + 0x14])];
        std::vector<uint8_t> bytes(value, value + kwbytes::LoadLe32(&r[at + 0x10]));
        const uint64_t allocated = ClustersOf(runs).size() * uint64_t{v.Cluster()};
        const uint64_t size = fillClusters ? allocated : bytes.size();
        v.WriteClusters(runs, bytes);
        const std::vector<uint8_t> pairs = MappingPairs(runs);
        std::vector<uint8_t> a(0x40 + pairs.size());
        kwbytes::StoreLe32(&a[0x00], type);
        kwbytes::StoreLe32(&a[0x04], static_cast<uint32_t>(a.size()));
        a[0x08] = 1;                                                   // non-resident, no name
        kwbytes::StoreLe16(&a[0x0A], 0x40);                            // name offset
        kwbytes::StoreLe16(&a[0x0E], kwbytes::LoadLe16(&r[at + 0xE])); // instance kept
        kwbytes::StoreLe64(&a[0x18], allocated / v.Cluster() - 1);     // highest VCN
        kwbytes::StoreLe16(&a[0x20], 0x40);                            // mapping pairs
        kwbytes::StoreLe64(&a[0x28], allocated);
        kwbytes::StoreLe64(&a[0x30], size);
        kwbytes::StoreLe64(&a[0x38], size);
        std::copy(pairs.begin(), pairs.end(), a.begin() + 0x40);
        out.insert(out.end(), a.begin(), a.end());
        at += length;
        moved = true;
    }
    ASSERT_TRUE(moved) << "no resident attribute " << type << " in record " << n;
    for (uint8_t b : {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0})
        out.push_back(b);
    ASSERT_LE(out.size(), kwbytes::LoadLe32(&r[0x1C]));
    kwbytes::StoreLe32(&out[0x18], static_cast<uint32_t>(out.size()));
    out.resize(r.size(), 0);
    v.WriteRecord(n, out);
}

using Where = RawVolume::Where;
struct Piece {
    Where where;
    uint32_t length;
};
struct MapCase {
    const char* name;
    uint32_t cluster;
    std::vector<Piece> security; // the runs of sd.txt's $SECURITY_DESCRIPTOR, in VCN order
    std::vector<Piece> fileName; // the runs of name.txt's $FILE_NAME
};

class NtfsBitmapInClusters : public ::testing::TestWithParam<MapCase> {};

// Without FS_MAP_FILE_DATA a name or a security descriptor held in clusters
// stays in the map as metadata but for FS_MAP_FILE_NAMES (4) or
// FS_MAP_SECURITY (8), which count it as file data; with FS_MAP_FILE_DATA
// the map is $Bitmap whatever 4 and 8 say. sd.txt's descriptor is read by
// ntfs-3g and The Sleuth Kit alike; name.txt's name in clusters is refused
// by both (a name must be resident to them), so ntfsresize's accounting
// (every record's runs against $Bitmap) vouches for its clusters.
TEST_P(NtfsBitmapInClusters, NamesAndDescriptorsCountAsDataOnlyWithTheirFlag) {
    const MapCase& c = GetParam();
    kwtest::TempDir dir;
    fs::path image = kwtest::MakeNtfsVolume(dir, "v.img", 16, c.cluster);
    const std::string big = kwtest::Pattern(13 * c.cluster + 100, 5);
    kwtest::WriteWhole(dir / "big", big);
    kwtest::WriteWhole(dir / "small", "small\n");
    kwtest::NtfsPut(image, dir / "small", "sd.txt");
    kwtest::NtfsPut(image, dir / "big", "big.bin");
    kwtest::NtfsPut(image, dir / "small", "name.txt");
    const long sdRecord = kwtest::FlsRecordOf(image, "sd.txt");
    const long nameRecord = kwtest::FlsRecordOf(image, "name.txt");
    ASSERT_GT(sdRecord, 15);
    ASSERT_GT(nameRecord, 15);
    const std::string descriptor = Capture("icat " + Quote(image) + " " + std::to_string(sdRecord) +
                                           "-" + std::to_string(kSecurity));
    ASSERT_FALSE(descriptor.empty());

    RawVolume raw(image);
    std::vector<Extent> sdRuns, nameRuns;
    for (const Piece& p : c.security)
        sdRuns.push_back(raw.Take(p.where, p.length));
    for (const Piece& p : c.fileName)
        nameRuns.push_back(raw.Take(p.where, p.length));
    raw.StoreBitmap();
    MoveIntoClusters(raw, sdRecord, kSecurity, sdRuns, true);
    MoveIntoClusters(raw, nameRecord, kFileName, nameRuns, false);
    const std::set<uint64_t> sd = ClustersOf(sdRuns), name = ClustersOf(nameRuns);

    // What the tools say of the patched volume.
    EXPECT_EQ(kwtest::NtfsToolProblems(image), "");
    EXPECT_EQ(NtfsclusterRuns(image, "sd.txt", kSecurity), sdRuns);
    for (uint64_t k : sd) {
        EXPECT_NE(Capture("ntfscluster -c " + std::to_string(k) + " " + Quote(image))
                      .find("Inode " + std::to_string(sdRecord) + " /sd.txt/$SECURITY_DESCRIPTOR"),
                  std::string::npos)
            << k;
    }
    const std::string info = Capture("ntfsinfo -F sd.txt " + Quote(image));
    const std::string sdInfo = info.substr(info.find("$SECURITY_DESCRIPTOR (0x50)"));
    EXPECT_NE(sdInfo.find("Resident: \t\t No"), std::string::npos) << sdInfo;
    EXPECT_NE(sdInfo.find("Allocated size:\t\t " + std::to_string(sd.size() * c.cluster)),
              std::string::npos)
        << sdInfo;
    EXPECT_NE(sdInfo.find("Owner SID:\t\t S-1-5-32-544"), std::string::npos) << sdInfo;
    EXPECT_EQ(IstatClusters(image, sdRecord, kSecurity), sd);
    std::string read = Capture("icat " + Quote(image) + " " + std::to_string(sdRecord) + "-" +
                               std::to_string(kSecurity));
    EXPECT_EQ(read.substr(0, descriptor.size()), descriptor);
    EXPECT_EQ(read.find_first_not_of('\0', descriptor.size()), std::string::npos);
    const std::string nameStat =
        Capture("{ istat " + Quote(image) + " " + std::to_string(nameRecord) + " 2>&1; }");
    EXPECT_NE(nameStat.find("File Name Attribute is not resident"), std::string::npos) << nameStat;
    EXPECT_EQ(kwtest::NtfsCat(image, "big.bin"), big);

    // The maps: $Bitmap as ntfscat reads it now, less big.bin's data as
    // ntfscluster places it and, with their flags, the moved attributes.
    const RawVolume now(image);
    uint64_t used = 0;
    for (uint64_t k = 0; k < now.Clusters(); ++k)
        used += now.Used(k);
    EXPECT_EQ(long(used), kwtest::NtfsinfoUsedClusters(image));
    const std::set<uint64_t> data = ClustersOf(NtfsclusterRuns(image, "big.bin", kData));
    ASSERT_EQ(data.size(), 14u);
    kwtest::NtfsWriteVolume v(image);
    ASSERT_EQ(v.Status(), KW_OK);
    for (uint32_t flags : {0x3u, 0x7u, 0xBu, 0xFu, 0x1u, 0x5u, 0x9u, 0xDu}) {
        SCOPED_TRACE(flags);
        STATE_MAP* map = nullptr;
        ASSERT_EQ(v->GenerateBitmap(&map, flags), KW_OK);
        ASSERT_EQ(map->GetBitCount(), now.Clusters());
        std::vector<uint64_t> wrong;
        for (uint64_t k = 0; k < now.Clusters(); ++k) {
            bool want = now.Used(k);
            if (!(flags & FS_MAP_FILE_DATA))
                want = want && !data.count(k) && !((flags & FS_MAP_FILE_NAMES) && name.count(k)) &&
                       !((flags & FS_MAP_SECURITY) && sd.count(k));
            if (map->IsSet(static_cast<uint32_t>(k)) != want)
                wrong.push_back(k);
        }
        EXPECT_TRUE(wrong.empty()) << wrong.size() << " clusters differ, first " << wrong[0];
        delete map;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Places, NtfsBitmapInClusters,
    ::testing::Values(
        // One cluster each, at either end of the free space.
        MapCase{"c512", 512, {{Where::Low, 1}}, {{Where::High, 1}}},
        // Several clusters in a row; a name in two runs, the second far up.
        MapCase{"c2k", 2048, {{Where::High, 3}}, {{Where::Low, 1}, {Where::Middle, 2}}},
        // A descriptor whose second run lies below its first.
        MapCase{"c4k", 4096, {{Where::Middle, 2}, {Where::Low, 1}}, {{Where::Middle, 1}}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
