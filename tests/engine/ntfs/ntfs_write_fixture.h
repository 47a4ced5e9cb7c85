// NTFS volumes opened through the engine for writing, and the tools that
// judge what the engine wrote: ntfsfix -n (structure, $MFT mirror, boot
// sectors), ntfsresize -i -f (cluster accounting against $Bitmap), ntfscat
// (a file's bytes as ntfs-3g reads them).
#pragma once

#include "engine/disk/partition_info.h"
#include "engine/ntfs/ntfs_filesystem.h"
#include "tests/engine/disk/disk_fixture.h"
#include "tests/support/recording_disk.h"

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace kwtest {

// The volume file as the only disk, writable, its whole extent one NTFS
// partition; with a log every write and flush is recorded there.
class NtfsWriteVolume {
public:
    // With failWrite that write of the disk fails (FailingSource).
    explicit NtfsWriteVolume(const std::filesystem::path& image,
                             std::vector<DiskEvent>* log = nullptr, size_t failWrite = SIZE_MAX);
    ~NtfsWriteVolume();
    NtfsWriteVolume(const NtfsWriteVolume&) = delete;
    NtfsWriteVolume& operator=(const NtfsWriteVolume&) = delete;
    NTFS_FILESYSTEM* operator->() const { return fs_; }
    NTFS_FILESYSTEM* Fs() const { return fs_; }
    PARTITION_INFO* Pi() const { return pi_; }
    kwRet Status() const { return rc_; }

private:
    PARTITION_INFO* pi_ = nullptr;
    NTFS_FILESYSTEM* fs_ = nullptr;
    kwRet rc_ = 20;
};

// The committed fixtures/NAME.img.gz unpacked into the folder as NAME.img.
std::filesystem::path UnpackNtfsFixture(const TempDir& dir, const std::string& name);
// The committed links volume (fixtures/make_links_volume.sh) unpacked into
// the folder as links.img.
std::filesystem::path UnpackLinksVolume(const TempDir& dir);

// Every other free cluster of the volume goes to the new file `name` (its
// bytes a pattern, returned), so the free space left is single clusters
// between used ones and the file itself has a run per cluster.
std::string MakeComb(const std::filesystem::path& image, const std::string& name);

// "" when ntfsfix -n accepts the volume, else what it printed.
std::string NtfsfixProblems(const std::filesystem::path& image);
// "" when ntfsresize -i -f finds the cluster accounting right.
std::string NtfsAccountingProblems(const std::filesystem::path& image);
// "" when ntfsfix -n and ntfsresize -i -f both accept the volume.
std::string NtfsToolProblems(const std::filesystem::path& image);
// "" when every name the index of `folder` ("/" or "/a/b") lists (only
// those in `names` when it is not empty) is a name its record holds: a
// $FILE_NAME of that name in that folder, as ntfsls -i walks the index and
// istat reads the record (through its attribute list); withFls, also every
// name fls lists, which reads every index buffer whatever the index bitmap
// says. Else one line per entry that names a record without its name: a
// state a write made durable too early leaves, which ntfsfix and ntfscat
// pass.
std::string IndexedNameProblems(const std::filesystem::path& image, const std::string& folder,
                                const std::set<std::string>& names = {}, bool withFls = false);
// "" when ntfsinfo -i enumerates every attribute of the record, through its
// attribute list into the extension records it names, without a complaint;
// else what ntfsinfo complained of (a list that names an attribute or a
// record that is not there).
std::string RecordProblems(const std::filesystem::path& image, uint64_t record);
// A file's bytes as ntfscat reads them ("<missing>" when it fails).
std::string NtfsCat(const std::filesystem::path& image, const std::string& path);
// A record's unnamed $DATA as icat (The Sleuth Kit) reads it, following
// the attribute list into every extension record that holds a piece of
// its run list: a record named before it is written ends the bytes early.
// "<missing>" when icat fails.
std::string Icat(const std::filesystem::path& image, uint64_t record);

std::string ReadWhole(const std::filesystem::path& file);
void WriteWhole(const std::filesystem::path& file, const std::string& bytes);
// Bytes that differ from file to file and from one place to the next.
std::string Pattern(size_t size, uint32_t seed);
// A test's slash path ("a/b.txt") as the engine takes it ("\\a\\b.txt").
std::string EnginePath(const std::string& path);

} // namespace kwtest
