/*
 * Builds FAT volumes and partitioned disk images with mkfs.fat, sfdisk and mtools. It opens them
 * through the engine library, either from KW_DISKS or through a recording disk provider that logs
 * writes and flushes. It replays cut or reordered write logs onto a host file for a check
 * callback, and reads volumes back through mdir, fls, fsck.fat, mtools copies and the kwfs binary.
 * FatVolumeTest pairs OpenVolume or OpenRecorded with CloseVolume, which TearDown calls.
 * FatPartitionDisk installs the UI, reboot manager and bridge for its lifetime, and Open uses the
 * disk path that Make stored.
 */
#include "tests/engine/fat/fat_fixture.h"

#include "engine/core/rebootmgr.h"
#include "engine/core/ui_bridge.h"
#include "engine/core/ui_interface.h"
#include "engine/disk/kwlib.h"
#include "platform/disk/disk_driver.h"
#include "platform/disk/file_disk_source.h"
#include "tests/tools/kwfs/sha256.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>

namespace fs = std::filesystem;

namespace kwtest {

namespace {

// The trailing blank keeps the prefix a separate word before the command it is glued to. C.UTF-8
// fixes the locale for tool output and names.
const char* kEnv = "LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1 ";

// Throws instead of asserting because gtest's ASSERT macros only work in void functions, and
// callers such as MakeFatVolume return a path.
void Must(const std::string& command) {
    if (!Run(std::string(kEnv) + command))
        throw std::runtime_error("failed: " + command);
}

// The image file as the one disk the library opens, every write and flush
// logged.
void ProvideRecorded(const fs::path& image, std::vector<DiskEvent>* log) {
    // The lambda keeps its own copy of the path and the log pointer, so each scan builds a fresh
    // source. The log must outlive the provider until it is reset to nullptr.
    kw::plat::SetDiskProviderForTests([image, log] {
        int err = 0;
        kw::plat::DiskScan scan;
        scan.disks.push_back(std::make_unique<RecordingSource>(
            kw::plat::FileSectorSource::Open(image.string(), kw::plat::DiskFileKind::ImageFile,
                                             true, &err),
            log));
        return scan;
    });
}

// SHA-256 of a file, read through one buffer: the files copied out of a
// nearly full volume run to tens of MiB, for every state a sweep checks.
std::string FileSha256(const fs::path& file) {
    // One 1 MiB buffer per thread, reused across calls. gcount() counts only the bytes actually
    // read, so the last short read is hashed whole and a read at end of file adds nothing.
    static thread_local std::vector<char> buffer(1 << 20);
    Sha256 sha;
    std::ifstream in(file, std::ios::binary);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        sha.Update(buffer.data(), static_cast<size_t>(in.gcount()));
    }
    return sha.HexDigest();
}

// "sha256  ./path" lines of every file under `root`, sorted bytewise: what
// find -type f, sha256sum and sort (C.UTF-8) print, without three programs.
std::string HashLines(const fs::path& root) {
    std::vector<std::string> lines;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(root)) {
        // is_regular_file() follows links, so the extra is_symlink() test is what keeps links to
        // files out of the listing.
        if (!e.is_regular_file() || e.is_symlink())
            continue;
        // Two blanks between hash and path, as sha256sum prints them.
        lines.push_back(FileSha256(e.path()) + "  ./" + e.path().lexically_relative(root).string());
    }
    // std::string compares chars as unsigned char, which gives the same bytewise order as sort
    // under C.UTF-8.
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const std::string& line : lines)
        out += line + "\n";
    return out;
}

} // namespace

void FatVolumeTest::OpenVolume(const fs::path& image, bool init) {
    // CloseVolume unsets this again.
    setenv("KW_DISKS", image.c_str(), 1);
    Attach(image, init);
}

void FatVolumeTest::OpenRecorded(const fs::path& image, std::vector<DiskEvent>* log) {
    ProvideRecorded(image, log);
    // Set before Attach so that a failed ASSERT inside Attach still has TearDown's CloseVolume
    // reset the provider.
    recorded_ = true;
    Attach(image, true);
}

void FatVolumeTest::Attach(const fs::path& image, bool init) {
    // A failed ASSERT here returns from Attach only; the caller runs on with whatever pi_, fs_ and
    // fat_ hold.
    ASSERT_EQ(kwLibOpen(), KW_OK);
    DISK_RECORD* disk = nullptr;
    kwGetDiskList(&disk);
    ASSERT_NE(disk, nullptr);
    // Whole sectors only, e.g. a 3 MiB image gives 6144; a trailing partial sector is left out.
    uint32_t sectors = static_cast<uint32_t>(fs::file_size(image) / 512);
    // One partition from sector 0 over the whole image, with no table entry (PI_NO_ENTRY).
    ASSERT_EQ(CreatePi(disk, 0, nullptr, false, 0, sectors, 0, 0, PI_NO_ENTRY, 0, &pi_), KW_OK);
    // The kind is set by hand before OpenFileSystem, since the partition has no entry to take it
    // from.
    pi_->ucFsKind = FS_KIND_FAT;
    ASSERT_EQ(OpenFileSystem(pi_, &fs_, FS_OPEN_SHARED, 0), KW_OK);
    fat_ = dynamic_cast<FAT_FILESYSTEM*>(fs_);
    ASSERT_NE(fat_, nullptr);
    if (init) {
        ASSERT_EQ(fs_->Init(), KW_OK);
    }
}

// Tears down in the reverse order of Attach: file system, partition info, library, then the
// environment and the test provider.
void FatVolumeTest::CloseVolume() {
    CloseFileSystem(&fs_);
    fat_ = nullptr;
    if (pi_ != nullptr)
        DeletePi(&pi_);
    kwLibClose();
    unsetenv("KW_DISKS");
    if (recorded_)
        kw::plat::SetDiskProviderForTests(nullptr);
    recorded_ = false;
}

size_t ForEachCutImage(const std::string& base, const std::vector<DiskEvent>& log,
                       const fs::path& cut, const std::function<void()>& check) {
    size_t writes = 0;
    // Cut states come from no write to all writes, so writes ends as the index of the last one.
    ForEachCutState(base, log, [&](const std::string& state, size_t k) {
        SCOPED_TRACE("cut after write " + std::to_string(k));
        writes = k;
        WriteHost(cut, state);
        check();
    });
    return writes;
}

size_t ForEachReorderedCutImage(const std::string& base, const std::vector<DiskEvent>& log,
                                const fs::path& cut, const std::function<void()>& check) {
    size_t states = 0;
    ForEachReorderedCutState(base, log, [&](const std::string& state) {
        // States are numbered from 1 in the trace and in the returned count.
        SCOPED_TRACE("reordered state " + std::to_string(++states));
        WriteHost(cut, state);
        check();
    });
    return states;
}

std::string CopiedTreeHashes(const fs::path& image, const fs::path& out) {
    fs::remove_all(out);
    fs::create_directories(out);
    // When mcopy fails, only its output is returned, so a comparison with expected hashes fails
    // and shows mtools' message. Otherwise any warnings come before the hash lines.
    std::string said;
    if (!RunCapturingAll(
            std::string(kEnv) + "mcopy -s -n -i " + Quote(image) + " '::*' " + Quote(out), &said))
        return said;
    return said + HashLines(out);
}

std::string TreeHashes(const TempDir& dir, const fs::path& image) {
    return CopiedTreeHashes(image, dir / "tree-hashes");
}

std::string Bytes(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        // Linear congruential step; bits 16 to 23 of the new state become the byte. For seed 0 the
        // first state is 12345, and 12345 >> 16 is 0, so the first byte is 0x00. Equal seeds give
        // equal bytes.
        seed = seed * 1103515245 + 12345;
        s[i] = static_cast<char>(seed >> 16);
    }
    return s;
}

std::string Mtype(const fs::path& image, const std::string& path) {
    return Capture(std::string(kEnv) + "mtype -i " + Quote(image) + " '::" + path +
                   "' 2>/dev/null");
}

void Mcopy(const fs::path& image, const fs::path& from, const std::string& to) {
    ASSERT_TRUE(Run(std::string(kEnv) + "mcopy -o -i " + Quote(image) + " " + Quote(from) +
                    " '::" + to + "'"));
}

void WriteHost(const fs::path& file, const std::string& bytes) {
    WriteChanged(file, bytes);
}

std::string ReadHost(const fs::path& file) {
    // In one read: disk images run to tens of MiB.
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    // The stream is opened at the end, so tellg() is the file size. A file that cannot be opened
    // yields size 0.
    std::string bytes(in ? static_cast<size_t>(in.tellg()) : 0, '\0');
    in.seekg(0);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Trims the string if fewer bytes arrived than the size promised.
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
}

std::string Quote(const fs::path& p) {
    return kwtest::ShellQuote(p.string());
}

fs::path MakeFatVolume(const TempDir& dir, const std::string& name, int bits, uint32_t kib,
                       int clusterSectors, int fats) {
    fs::path image = dir / name;
    // -C creates the image file of `kib` KiB; the volume label is always KWTEST.
    Must("mkfs.fat -C -F " + std::to_string(bits) + " -s " + std::to_string(clusterSectors) +
         " -f " + std::to_string(fats) + " -n KWTEST " + Quote(image) + " " + std::to_string(kib));
    return image;
}

fs::path FillStandardTree(const TempDir& dir, const fs::path& image) {
    fs::path root = dir / "tree";
    fs::create_directories(root / "Docs" / "Old Letters");
    fs::create_directories(root / "EMPTYDIR");
    fs::path deep = root / "deep";
    // Twelve nested "level i" folders, for a path deeper than most code paths see.
    for (int i = 0; i < 12; ++i)
        deep /= "level " + std::to_string(i);
    fs::create_directories(deep);
    WriteHost(root / "README.TXT", "read me\n");
    WriteHost(root / "A rather long file name, with commas.text", std::string(3000, 'x'));
    WriteHost(root / "Ünïcode näme — ok.dat", "unicode\n");
    WriteHost(root / "lower.txt", "lower\n");
    WriteHost(root / "Docs" / "empty.bin", "");
    std::string big;
    // 40000 lines, each a multiple of 7919, so the file spans many clusters.
    for (int i = 0; i < 40000; ++i)
        big += std::to_string(i * 7919) + "\n";
    WriteHost(root / "Docs" / "Old Letters" / "big file.log", big);
    WriteHost(deep / "bottom.txt", "bottom\n");
    if (!MtoolsFill(Quote(image), root, EntriesByName(root), kEnv))
        throw std::runtime_error("failed: filling " + image.string() + " from " + root.string());
    return root;
}

FatListing MdirListing(const fs::path& image, uint64_t offset) {
    // mtools takes the volume's byte offset after "@@", e.g. offset 2048 becomes "@@1048576".
    // Offset 0 adds nothing.
    std::string at = offset ? "@@" + std::to_string(offset * 512) : "";
    std::istringstream in(
        Capture(std::string(kEnv) + "mdir -/ -a -i " + Quote(image) + at + " ::"));
    // Groups: the padded 8.3 name, the size (digits with blank separators) or <DIR>, then a date
    // and time, then an optional long name after two blanks.
    static const std::regex entry(
        R"(^(.*?) +(<DIR>|[0-9][0-9 ]*?) +[0-9]{4}-[0-9]{2}-[0-9]{2} +[0-9]{1,2}:[0-9]{2}(?:  (.+)| )?$)");
    FatListing out;
    std::string line, folder;
    while (std::getline(in, line)) {
        // "Directory for ::/" has 17 characters, so folder is the path below the root, empty for
        // the root itself.
        if (line.rfind("Directory for ::/", 0) == 0) {
            folder = line.substr(17);
            continue;
        }
        std::smatch m;
        // Skips blank lines, indented summary lines and anything not shaped like an entry.
        if (line.empty() || line[0] == ' ' || !std::regex_match(line, m, entry))
            continue;
        // The 8.3 name: base, blanks, extension.
        std::istringstream parts(m[1].str());
        std::string base, ext;
        parts >> base >> ext;
        if (base == "." || base == "..")
            continue;
        // The long name wins. Otherwise base and extension are joined, e.g. "README" and "TXT"
        // give "README.TXT".
        std::string name = m[3].matched ? m[3].str() : base + (ext.empty() ? "" : "." + ext);
        FatListed e;
        e.dir = m[2] == "<DIR>";
        if (!e.dir) {
            std::string digits = m[2];
            digits.erase(std::remove(digits.begin(), digits.end(), ' '), digits.end());
            // Separators are removed first, e.g. "3 000" gives 3000.
            e.size = std::stoull(digits);
        }
        out[folder.empty() ? name : folder + "/" + name] = e;
    }
    return out;
}

FatListing FlsListing(const fs::path& image, uint64_t offset) {
    // -r recurses, -p prints full paths, -u leaves out deleted entries, -o is the offset in
    // sectors.
    std::istringstream in(Capture(std::string(kEnv) + "fls -r -p -u -o " + std::to_string(offset) +
                                  " " + Quote(image)));
    FatListing out;
    std::string line;
    while (std::getline(in, line)) {
        size_t colon = line.find(":\t");
        // The npos test comes first, so an empty line never reaches line[0]. Virtual entries (type
        // starting with v or V) and the volume label are dropped.
        if (colon == std::string::npos || line[0] == 'v' || line[0] == 'V' ||
            line.find("(Volume Label Entry)") != std::string::npos)
            continue;
        FatListed e;
        // Only the type letter is read; sizes stay 0, which FatListed's == still compares.
        e.dir = line[0] == 'd';
        out[line.substr(colon + 2)] = e;
    }
    return out;
}

KwfsResult Kwfs(const std::string& args) {
    KwfsResult r;
    fs::path err = fs::temp_directory_path() / ("kwfs-err-" + std::to_string(getpid()));
    // stderr goes to a per-process file; args are passed to the shell as given, so callers quote
    // them.
    std::string cmd = std::string(KW_KWFS) + " " + args + " 2>" + Quote(err);
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return r;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    int status = pclose(p);
    // -1 when kwfs did not exit normally, e.g. killed by a signal; also left at -1 when popen
    // fails.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream e(err);
    r.err.assign(std::istreambuf_iterator<char>(e), {});
    fs::remove(err);
    return r;
}

KwfsResult KwfsLs(const std::string& source, bool hash) {
    KwfsResult r = Kwfs(std::string("ls ") + (hash ? "--hash " : "") + "'" + source + "'");
    static const std::regex row(
        R"re(^\{"path": "((?:[^"\\]|\\.)*)", "kind": "(file|dir)", "size": (null|[0-9]+).*?(?:"sha256": "([0-9a-f]+)")?\}$)re");
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        std::smatch m;
        if (!std::regex_match(line, m, row))
            throw std::runtime_error("unexpected kwfs line: " + line);
        FatListed e;
        e.dir = m[2] == "dir";
        e.size = e.dir ? 0 : std::stoull(m[3]);
        e.sha = m[4];
        r.listing[m[1]] = e;
    }
    return r;
}

long FsckUsedClusters(const fs::path& image) {
    std::string out = Capture("fsck.fat -n -v " + Quote(image));
    // Matches "N files, used/total clusters" and returns the used count.
    static const std::regex used(R"(([0-9]+) files, ([0-9]+)/([0-9]+) clusters)");
    std::smatch m;
    return std::regex_search(out, m, used) ? std::stol(m[2]) : -1;
}

bool FsckClean(const fs::path& image, std::string* report) {
    std::string out;
    const bool clean = RunCapturingAll("fsck.fat -n " + Quote(image), &out);
    if (report != nullptr)
        *report = out + (clean ? "status=0\n" : "status: failed\n");
    return clean;
}

struct FatPartitionDisk::Host {
    YesUI ui;
    REBOOT_MANAGER reboots;
    std::unique_ptr<UIBridgeThunk> bridge;
};

// Installs process-wide globals; the destructor sets them back to null.
FatPartitionDisk::FatPartitionDisk() : host_(new Host) {
    gRebootManager = &host_->reboots;
    kwSetUIInterface(&host_->ui);
    host_->bridge = std::make_unique<UIBridgeThunk>();
}

FatPartitionDisk::~FatPartitionDisk() {
    // Closing the library first means nothing can call the UI or reboot manager after they are
    // removed.
    Close();
    host_->bridge.reset();
    kwSetUIInterface(nullptr);
    gRebootManager = nullptr;
}

void FatPartitionDisk::Make(const fs::path& volume, const fs::path& disk, uint8_t type) {
    disk_ = disk;
    sectors_ = static_cast<uint32_t>(fs::file_size(volume) / 512);
    // kStart sectors before the partition, then the volume, then 2048 spare. A 30000-sector volume
    // gives (2048+30000+2048)*512 = 17457152 bytes.
    MakeSparse(disk, uint64_t{kStart + sectors_ + 2048} * 512);
    char hex[3];
    // sfdisk wants the type as two hex digits, e.g. 0x0c becomes "0c"; three chars leave room for
    // the NUL.
    std::snprintf(hex, sizeof hex, "%02x", type);
    Must("printf 'label: dos\\nstart=" + std::to_string(kStart) +
         ", size=" + std::to_string(sectors_) + ", type=" + hex + "\\n' | sfdisk -q " +
         Quote(disk) + " >/dev/null 2>&1");
    Splice(disk, kStart, volume);
}

FAT_FILESYSTEM* FatPartitionDisk::Open(std::vector<DiskEvent>* log) {
    fs::path image = disk_;
    ProvideRecorded(image, log);
    if (kwLibOpen() != KW_OK)
        return nullptr;
    DISK_RECORD* d = nullptr;
    kwGetDiskList(&d);
    // Takes the first partition that starts at kStart and opens. If none does, fs_ stays null, the
    // cast below gives null and Open returns nullptr.
    for (PARTITION_INFO* pi = d != nullptr ? d->firstPi : nullptr; pi != nullptr; pi = pi->next)
        if (pi->ulStartSect == kStart && OpenFileSystem(pi, &fs_, FS_OPEN_SHARED, 0) == KW_OK)
            break;
    auto* fat = dynamic_cast<FAT_FILESYSTEM*>(fs_);
    // A failed Init returns nullptr but leaves fs_ open, so Close still closes it.
    return fat != nullptr && fat->Init() == KW_OK ? fat : nullptr;
}

void FatPartitionDisk::Close() {
    if (fs_ != nullptr)
        CloseFileSystem(&fs_);
    kwLibClose();
    kw::plat::SetDiskProviderForTests(nullptr);
}

void FatPartitionDisk::Rescan(const fs::path& image) {
    setenv("KW_DISKS", image.c_str(), 1);
    // Opening and closing the library once is the whole scan; KW_DISKS is used instead of the
    // recording provider.
    EXPECT_EQ(kwLibOpen(), KW_OK);
    kwLibClose();
    unsetenv("KW_DISKS");
}

void FatPartitionDisk::Extract(const fs::path& image, const fs::path& part) const {
    // As dd: what the image holds of the partition, short when it ends first.
    CopyRange(image, uint64_t{kStart} * 512, uint64_t{sectors_} * 512, part);
}

uint8_t FatPartitionDisk::EntryType(const fs::path& image) {
    // The MBR table starts at byte 446; the first entry's type byte is 4 bytes in, at byte 450.
    return ReadAt(image, 446 + 4, 1)[0];
}

} // namespace kwtest
