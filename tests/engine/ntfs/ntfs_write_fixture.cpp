/*
 * Gives NTFS write tests an engine-backed volume over an image file and judges the result with
 * outside tools. NtfsWriteVolume installs the image as the test disk, opens the library, builds
 * partition info covering the whole image and an NTFS_FILESYSTEM on it; the destructor tears these
 * down in reverse order. The tool helpers run ntfs-3g and Sleuth Kit commands and return "" when a
 * tool accepts the image, else its text. MakeComb, Pattern and the file helpers build the images
 * and bytes the tests compare.
 */
#include "tests/engine/ntfs/ntfs_write_fixture.h"

#include "engine/disk/kwlib.h"
#include "engine/ntfs/ntfs_attribute.h"
#include "platform/disk/disk_driver.h"
#include "platform/disk/file_disk_source.h"
#include "tests/engine/fat/fat_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <tuple>

namespace fs = std::filesystem;

namespace kwtest {

NtfsWriteVolume::NtfsWriteVolume(const fs::path& image, std::vector<DiskEvent>* log,
                                 size_t failWrite) {
    std::string path = image.string();
    // The disk provider is installed before kwLibOpen, so the disk list read just below holds the
    // image.
    ServeImageFileAsTheDisk(path, log, failWrite);
    // On every early return fs_ stays null and rc_ keeps its default of 20, so Status() shows the
    // failure.
    if (kwLibOpen() != KW_OK)
        return;
    DISK_RECORD* disk = nullptr;
    kwGetDiskList(&disk);
    // The partition spans whole 512-byte sectors of the file: an 8 MiB image gives 16384 sectors.
    auto sectors = static_cast<uint32_t>(fs::file_size(image) / 512);
    if (disk == nullptr ||
        CreatePi(disk, 0, nullptr, false, 0, sectors, 0, 0, PI_NO_ENTRY, 0, &pi_) != KW_OK)
        return;
    pi_->ucFsKind = FS_KIND_NTFS;
    fs_ = new NTFS_FILESYSTEM(pi_);
    rc_ = fs_->Init();
}

// The filesystem goes before the partition info it was built on; the provider is cleared last so a
// later volume starts with no disk served.
NtfsWriteVolume::~NtfsWriteVolume() {
    delete fs_;
    DeletePi(&pi_);
    kwLibClose();
    kw::plat::SetDiskProviderForTests(nullptr);
}

fs::path UnpackNtfsFixture(const TempDir& dir, const std::string& name) {
    fs::path image = dir / (name + ".img");
    std::string fixture =
        std::string(KW_SOURCE_DIR) + "/tests/engine/ntfs/fixtures/" + name + ".img.gz";
    // A failed unpack is a non-fatal expectation, so the path is returned either way.
    EXPECT_TRUE(Run("{ gzip -dc " + Quote(fixture) + " > " + Quote(image) + "; }"));
    return image;
}

fs::path UnpackLinksVolume(const TempDir& dir) {
    return UnpackNtfsFixture(dir, "links");
}

std::string MakeComb(const fs::path& image, const std::string& name) {
    NtfsWriteVolume v(image);
    NTFS_FILE_HANDLE* h = nullptr;
    EXPECT_EQ(v->CreateFileForWriting(EnginePath(name).c_str(), &h), KW_OK);
    // Returns "" when the file could not be created, so callers compare against empty bytes.
    if (h == nullptr)
        return "";
    // The record number is kept so $DATA can be reopened through NTFS_ATTRIBUTE after the handle
    // is closed.
    const uint64_t record = h->record;
    EXPECT_EQ(v->CloseFile(h), KW_OK);
    NTFS_ATTRIBUTE data(v.Fs());
    EXPECT_EQ(data.Open(record, kw::ntfs::ATTR_DATA, {}), KW_OK);
    EXPECT_EQ(data.MakeNonResident(0), KW_OK);
    bool take = true;
    // take flips only on free clusters, so used clusters never break the alternation: free
    // clusters 10, 11, 12, 13 give the file 10 and 12, leaving 11 and 13 free.
    for (uint64_t c = 0; c < v->GetGeometry().clusterCount; ++c) {
        if (v->ClusterUsed(c))
            continue;
        if (take) {
            EXPECT_EQ(data.AppendRun(kw::ntfs::Run{0, 1, c, kw::ntfs::RunKind::Clusters}), KW_OK);
        }
        take = !take;
    }
    // The pattern fills every appended cluster exactly: 300 clusters of 512 bytes give 153600
    // bytes.
    const std::string bytes = Pattern(data.ClusterCount() * v->GetGeometry().bytesPerCluster, 77);
    EXPECT_EQ(data.Resize(bytes.size()), KW_OK);
    EXPECT_EQ(data.WriteAttribute(0, bytes.data(), bytes.size()), KW_OK);
    EXPECT_EQ(v->WriteVolumeBitmap(), KW_OK);
    EXPECT_EQ(data.Store(), KW_OK);
    EXPECT_EQ(v->FlushVolume(), KW_OK);
    return bytes;
}

// The tools run without a shell between (kwtest::RunCapturing...): a cut
// sweep runs them some twenty times for each of hundreds of states.
std::string NtfsfixProblems(const fs::path& image) {
    std::string out;
    // On success the tool's output is dropped; on failure it is returned with an "exit!=0" line so
    // even a silent failure gives a non-empty result.
    return RunCapturingAll("ntfsfix -n " + Quote(image), &out) ? "" : out + "exit!=0\n";
}

std::string NtfsAccountingProblems(const fs::path& image) {
    std::string out;
    // The volume counts as sound only when the tool exits 0 and never prints "accounting"; the
    // reported text is capped at 2000 characters.
    bool clean = RunCapturingAll("ntfsresize -i -f " + Quote(image), &out) &&
                 out.find("accounting") == std::string::npos;
    return clean ? "" : out.substr(0, 2000);
}

std::string NtfsToolProblems(const fs::path& image) {
    return NtfsfixProblems(image) + NtfsAccountingProblems(image);
}

std::string IndexedNameProblems(const fs::path& image, const std::string& folder,
                                const std::set<std::string>& names, bool withFls) {
    // ntfsls walks the folder's index B-tree as ntfs-3g reads it: one
    // "record name" line per entry, "." giving the folder's own record
    // (the root, 5, lists none). fls walks it as The Sleuth Kit reads it.
    std::string listed;
    RunCapturing("LC_ALL=C.UTF-8 ntfsls -a -i -p " + Quote(folder) + " " + Quote(image), &listed);
    std::istringstream in(listed);
    static const std::regex row(R"(^ *([0-9]+) (.*)$)");
    std::vector<std::tuple<std::string, std::string, std::string>> entries; // tool, record, name
    std::string line, out, parent = "5";
    std::set<std::string> listedNames;
    while (std::getline(in, line)) {
        std::smatch m;
        // A line that is not "record name" is passed on as a complaint rather than skipped.
        if (!std::regex_match(line, m, row)) {
            out += "ntfsls: " + line + "\n";
            continue;
        }
        listedNames.insert(m[2]);
        // The "." row gives the folder's own record, which fls and the istat check below use as
        // the parent.
        if (m[2] == ".")
            parent = m[1];
        else if (m[2] != ".." && (names.empty() || names.count(m[2]) != 0))
            entries.emplace_back("ntfsls", m[1], m[2]);
    }
    std::string walked;
    if (withFls)
        RunCapturing("LC_ALL=C.UTF-8 fls -u " + Quote(image) + " " + parent, &walked);
    std::istringstream fls(walked);
    // Matches lines such as "r/r 64-128-1:\tname", taking 64 as the record and the text after the
    // tab as the name.
    static const std::regex flsRow(R"(^\S+ ([0-9]+)-[0-9]+-[0-9]+(\(realloc\))?:\t(.*)$)");
    while (std::getline(fls, line)) {
        std::smatch m;
        if (!std::regex_match(line, m, flsRow) || (!names.empty() && names.count(m[3]) == 0) ||
            std::stoull(m[1]) < 16)
            continue; // the volume's own files, which ntfsls -a leaves out
        const std::string name = m[3];
        const size_t colon = name.rfind(':');
        if (listedNames.count(name) == 0 && colon != std::string::npos &&
            listedNames.count(name.substr(0, colon)) != 0)
            continue; // a named stream of a listed file
        entries.emplace_back("fls", m[1], name);
    }
    // Several names can point at one record (hard links), so istat runs once per record and its
    // output is shared.
    std::map<std::string, std::string> records; // istat of each, once (names of one file)
    for (const auto& [tool, record, name] : entries) {
        auto [it, fresh] = records.try_emplace(record);
        if (fresh)
            RunCapturing("LC_ALL=C.UTF-8 istat " + Quote(image) + " " + record, &it->second);
        const std::string& held = it->second;
        // The trailing space stops parent 5 from matching "Parent MFT Entry: 55".
        const std::string wanted = "Name: " + name + "\nParent MFT Entry: " + parent + " ";
        if (held.find(wanted) == std::string::npos)
            out +=
                tool + " entry '" + name + "' names record " + record + ", which lacks the name\n";
    }
    return out;
}

std::string RecordProblems(const fs::path& image, uint64_t record) {
    std::string out;
    RunCapturingAll(
        "ntfsinfo -i " + std::to_string(record) + " " + Quote(image) + " 2>&1 >/dev/null", &out);
    return out;
}

std::string EnginePath(const std::string& path) {
    std::string out = "\\" + path;
    std::replace(out.begin(), out.end(), '/', '\\');
    return out;
}

std::string NtfsCat(const fs::path& image, const std::string& path) {
    std::string out;
    return RunCapturing("ntfscat " + Quote(image) + " '" + path + "'", &out) ? out : "<missing>";
}

std::string Icat(const fs::path& image, uint64_t record) {
    std::string out;
    return RunCapturing("icat " + Quote(image) + " " + std::to_string(record), &out) ? out
                                                                                     : "<missing>";
}

std::string ReadWhole(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::error_code ec;
    // The buffer is sized from file_size; on error the function returns empty before reading.
    std::string out(static_cast<size_t>(fs::file_size(file, ec)), '\0');
    if (ec)
        return {};
    in.read(out.data(), static_cast<std::streamsize>(out.size()));
    // Trims to the bytes actually read, in case the file shrank after its size was taken.
    out.resize(static_cast<size_t>(in.gcount()));
    return out;
}

void WriteWhole(const fs::path& file, const std::string& bytes) {
    WriteChanged(file, bytes);
}

std::string Pattern(size_t size, uint32_t seed) {
    std::string out(size, '\0');
    // The seed is mixed once and 1 is added, so seed 0 still starts from state 1 and nearby seeds
    // give unrelated streams.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        // Each byte is the top 8 bits of the 32-bit state, since the low bits of this kind of
        // generator repeat with short periods.
        out[i] = static_cast<char>(x >> 24);
    }
    return out;
}

} // namespace kwtest
