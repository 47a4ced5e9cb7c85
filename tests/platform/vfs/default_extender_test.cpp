// The root provider over real host files, reached through a namespace whose
// drive table pins T: to a test folder.
#include "platform/vfs/vfs.h"

#include "tests/platform/temp_dir.h"
#include "tests/platform/vfs/fake_extender.h"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kw::vfs {
namespace {

namespace fs = std::filesystem;

// Deleter for the smart pointers below: it hands a handle or iterator back through its own Release
// call instead of deleting it, so the object's reference count decides when it goes away.
struct Releaser {
    template <class T> void operator()(T* p) const {
        if (p)
            p->Release();
    }
};
using Handle = std::unique_ptr<FILEHANDLE, Releaser>;
using Iter = std::unique_ptr<FILEITERATOR, Releaser>;

// Each test gets a fresh temporary folder, a drive table built over it and a namespace whose root
// provider reads that table.
class RootProvider : public ::testing::Test {
protected:
    // Library options are the default. Tests that need program options or extra mounts call Make
    // again, which replaces both the table and the namespace.
    void SetUp() override { Make(VFS_OPTIONS::Library()); }

    // Builds the drive table from the given mount text and pins, then a new namespace over it.
    // Extra pins are appended after T: and D:. The sys root is set to tmp/sys, which is where
    // FakeRemovable builds its fake block-device tree.
    void Make(const VFS_OPTIONS& options, std::string mountInfo = "",
              std::vector<std::pair<char, std::string>> pins = {}) {
        drives::DriveSources src;
        src.mountInfo = std::move(mountInfo);
        src.pins = {{'T', tmp.path()}, {'D', "/dev"}};
        src.pins.insert(src.pins.end(), pins.begin(), pins.end());
        src.sysRoot = tmp / "sys";
        // The table is rebuilt in place before the namespace is replaced, so a namespace made
        // earlier never outlives the member it points to.
        table = drives::DriveTable::Build(src);
        ns = std::make_unique<VFS_NAMESPACE>(options);
        // The root provider keeps the address of the member table. Because ns is declared after
        // table, it is destroyed first.
        ns->Root().SetDriveTable(&table);
    }

    // Collects the entry names of a folder in the order the provider returns them. A null
    // iterator, as for an empty or missing folder, gives an empty list.
    std::vector<std::string> List(const std::string& path) {
        std::vector<std::string> names;
        VFS_ENTRY e;
        Iter it(ns->FindFirst(path, &e));
        // The entry FindFirst filled in is pushed before the first FindNext, so a one-entry folder
        // still yields its name.
        for (bool more = it != nullptr; more; more = it->FindNext(&e))
            names.push_back(e.name);
        return names;
    }

    kw::test::TempDir tmp;
    drives::DriveTable table;
    std::unique_ptr<VFS_NAMESPACE> ns;
};

TEST_F(RootProvider, FileLifecycle) {
    Handle h(ns->CreateFile("T:\\a.bin"));
    ASSERT_TRUE(h);
    // A lower-case drive letter and forward slashes name the same file, so a second create is
    // refused.
    EXPECT_EQ(ns->CreateFile("t:/a.bin"), nullptr); // exists
    size_t done = 0;
    ASSERT_TRUE(h->Write("0123456789", 10, &done));
    EXPECT_EQ(done, 10u);
    uint64_t v = 0;
    EXPECT_TRUE(h->GetPosition(&v));
    EXPECT_EQ(v, 10u);
    // Ten bytes were written, so reading 4 from position 2 gives the bytes at 2..5, which are
    // "2345".
    ASSERT_TRUE(h->SetPosition(2));
    char buf[16] = {};
    EXPECT_TRUE(h->Read(buf, 4, &done));
    EXPECT_EQ(std::string(buf, done), "2345");
    ASSERT_TRUE(h->SetPosition(10));
    EXPECT_TRUE(h->Read(buf, 4, &done)); // end of file: success, nothing read
    EXPECT_EQ(done, 0u);
    EXPECT_TRUE(h->SetSize(4));
    EXPECT_TRUE(h->GetSize(&v));
    EXPECT_EQ(v, 4u);
    // 5,000,000,000 is above 2^32 (4,294,967,296), so a 32-bit size would wrap.
    EXPECT_TRUE(h->SetSize(5000000000ULL)); // sparse, past 32 bits
    EXPECT_TRUE(h->GetSize(&v));
    EXPECT_EQ(v, 5000000000ULL);
    EXPECT_TRUE(h->SetTime(FILETIME_1980 + 12345670));
    EXPECT_EQ(h->GetTime(), FILETIME_1980 + 12345670);
    // The writable handle is released before the same file is reopened read-only.
    h.reset();

    Handle ro(ns->OpenFileReadOnly("T:\\a.bin"));
    ASSERT_TRUE(ro);
    // A refused write still reports 0 bytes done.
    EXPECT_FALSE(ro->Write("x", 1, &done));
    EXPECT_EQ(done, 0u);
    EXPECT_FALSE(ro->SetPosition(~0ULL)); // refused, not truncated to 32 bits
    EXPECT_TRUE(ns->FileExists("T:\\a.bin"));
    // "T:\" is the pinned folder itself, so DeleteFile must fail there.
    EXPECT_FALSE(ns->DeleteFile("T:\\")); // a folder is not a file
    EXPECT_TRUE(ns->DeleteFile("T:\\a.bin"));
    EXPECT_FALSE(ns->FileExists("T:\\a.bin"));
    EXPECT_EQ(ns->OpenFile("T:\\a.bin"), nullptr);
}

TEST_F(RootProvider, RefusesFifosDevicesAndFolders) {
    // A FIFO made inside the pinned folder. Opening it in any mode must yield null.
    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(ns->OpenFile("T:\\fifo"), nullptr); // must not block either
    EXPECT_EQ(ns->OpenFileReadOnly("T:\\fifo"), nullptr);
    EXPECT_EQ(ns->CreateFile("T:\\fifo"), nullptr);
    // D: is pinned to /dev, so D:\null and D:\zero are device nodes and not regular files.
    EXPECT_EQ(ns->OpenFileReadOnly("D:\\null"), nullptr);
    EXPECT_EQ(ns->OpenFile("D:\\zero"), nullptr);
    EXPECT_EQ(ns->OpenFileReadOnly("T:\\"), nullptr);
    EXPECT_TRUE(ns->FileExists("D:\\null")); // it exists, it just is no file
}

TEST_F(RootProvider, ListingIsSortedAndSkipsOnlyDotAndDotDot) {
    // "c\d" is a host name containing a backslash. The expected listing leaves it out, while names
    // starting with dots stay in.
    for (const char* name : {"b", "a", ".hidden", "..x", "B2", "c\\d"})
        tmp.Write(name, "x");
    fs::create_directory(tmp / "sub");
    // The order is byte order: '.' (0x2E) sorts before 'B' (0x42), which sorts before 'a' (0x61).
    // "..x" comes before ".hidden" because its second byte '.' is below 'h'.
    EXPECT_EQ(List("T:\\"), (std::vector<std::string>{"..x", ".hidden", "B2", "a", "b", "sub"}));
    VFS_ENTRY e;
    Iter it(ns->FindFirst("T:\\", &e));
    ASSERT_TRUE(it);
    EXPECT_EQ(e.name, "..x");
    // Each file was written with the single byte "x", hence size 1. The name starts with a dot and
    // is reported as hidden.
    EXPECT_EQ(e.size, 1u);
    EXPECT_TRUE(e.attributes & ATTR_HIDDEN);
    uint32_t attr = 0;
    EXPECT_TRUE(ns->GetAttributes("T:\\sub", &attr));
    EXPECT_EQ(attr & ATTR_DIRECTORY, ATTR_DIRECTORY);
    EXPECT_TRUE(List("T:\\sub").empty()); // empty folder: no iterator
    EXPECT_TRUE(List("T:\\missing").empty());
}

// A tree whose last level the host refuses (a name of 256 bytes) takes the
// levels it made away again, the deepest first, and leaves the folder it
// started from as it was.
TEST_F(RootProvider, ATreeThatFailsTakesItsLevelsAway) {
    fs::create_directory(tmp / "kept");
    // The list starts non-empty to show that the call clears it rather than appending to it.
    std::vector<std::string> left{"stale"};
    EXPECT_FALSE(ns->CreateDirectoryTree("T:\\kept\\a\\b\\" + std::string(256, 'x'), &left));
    EXPECT_TRUE(left.empty());
    // The folder that existed before the call must survive the rollback, while the level the call
    // made under it is gone.
    EXPECT_TRUE(fs::is_directory(tmp / "kept"));
    EXPECT_FALSE(fs::exists(tmp / "kept/a"));
}

TEST_F(RootProvider, LongPathsWork) {
    std::string rel, drive = "T:";
    // Each level adds "\" plus the 24-character prefix plus 1 or 2 digits: 10×26 + 30×27 = 1070
    // characters, and 1072 with "T:". The host path is built with '/' to check the result
    // directly.
    for (int i = 0; i < 40; ++i) {
        std::string part = "folder_with_a_long_name_" + std::to_string(i);
        rel += "/" + part;
        drive += "\\" + part;
    }
    ASSERT_GT(drive.size(), 1000u);
    ASSERT_TRUE(ns->CreateDirectoryTree(drive));
    EXPECT_TRUE(fs::is_directory(tmp.path() + rel));
    Handle h(ns->CreateFile(drive + "\\f.txt"));
    ASSERT_TRUE(h);
    h.reset();
    // A forward slash and a "." component mixed into the drive path must still resolve to the
    // file.
    EXPECT_TRUE(ns->FileExists(drive + "/./f.txt"));
    EXPECT_EQ(List(drive), std::vector<std::string>{"f.txt"});
    // Deleting the top level removes all 40 levels below it.
    EXPECT_TRUE(ns->DeleteTree("T:\\folder_with_a_long_name_0"));
    EXPECT_FALSE(fs::exists(tmp / "folder_with_a_long_name_0"));
}

TEST_F(RootProvider, PosixPathsStayRooted) {
    tmp.Write("p.txt", "abc");
    fs::path old = fs::current_path();
    // tmp.path() is absolute, so this writes the same relative path under tmp/cwd. Reading the
    // host path as relative to the working folder would open this 6-byte decoy instead of the
    // 3-byte file.
    tmp.Write("cwd" + tmp.path() + "/p.txt", "decoy!"); // what a relative reading would find
    fs::current_path(tmp / "cwd");
    Handle h(ns->OpenFileReadOnly(tmp / "p.txt"));
    // The working folder is restored before the ASSERT, which would otherwise return early and
    // leave it changed for later tests.
    fs::current_path(old);
    ASSERT_TRUE(h);
    uint64_t size = 0;
    EXPECT_TRUE(h->GetSize(&size));
    EXPECT_EQ(size, 3u);
    std::string full;
    // A host path under the pinned folder maps back to its drive form.
    EXPECT_TRUE(ns->GetFullPath(tmp / "p.txt", &full));
    EXPECT_EQ(full, "T:\\p.txt");
}

TEST_F(RootProvider, DriveListDependsOnOptions) {
    // With library options, listing "\\.\" yields each volume in "\\.\X:" form, sorted.
    EXPECT_EQ(List("\\\\.\\"), (std::vector<std::string>{"\\\\.\\C:", "\\\\.\\D:", "\\\\.\\T:"}));
    uint32_t attr = 0;
    EXPECT_TRUE(ns->GetAttributes("\\\\.\\", &attr));
    EXPECT_EQ(attr, ATTR_DIRECTORY);
    VFS_ENTRY e;
    EXPECT_TRUE(ns->GetFileInfo("\\\\.\\T:", &e)); // served as T:\ .
    EXPECT_EQ(e.name, "\\");
    EXPECT_EQ(e.attributes & ATTR_DIRECTORY, ATTR_DIRECTORY);
    std::string name;
    // Volume indices follow the listing: 0 is C:, 1 is D:, 2 is T:, and 3 is past the end.
    EXPECT_TRUE(ns->GetVolumeName(2, &name));
    EXPECT_EQ(name, "\\\\.\\T:");
    EXPECT_FALSE(ns->GetVolumeName(3, &name));

    Make(VFS_OPTIONS::Program());
    // With program options, the name without a trailing separator lists bare drive names, and its
    // full path is left as written.
    EXPECT_EQ(List("\\\\."), (std::vector<std::string>{"C:", "D:", "T:"}));
    EXPECT_TRUE(ns->GetFullPath("\\\\.", &name));
    EXPECT_EQ(name, "\\\\.");
}

// A removable drive in a fake sysfs: T: lies on /dev/sdz1 (8:33), whose disk is removable.
const char* FakeRemovable(const kw::test::TempDir& tmp) {
    // These files are created under tmp/sys, the sys root Make configured.
    fs::create_directories(tmp / "sys/dev/block");
    tmp.Write("sys/devices/sdz/removable", "1\n");
    tmp.Write("sys/devices/sdz/sdz1/partition", "1\n");
    // The device number links to sdz1, which holds a partition marker. Its parent folder sdz holds
    // the removable flag.
    fs::create_directory_symlink("../../devices/sdz/sdz1", tmp / "sys/dev/block/8:33");
    return "8:33";
}

TEST_F(RootProvider, MediaStateOfRemovableFixedAndMissingMedia) {
    FakeRemovable(tmp);
    // Two mount lines: the root on 8:1 and device 8:33 on the temporary folder, so T: lies on the
    // fake removable disk.
    std::string info = "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n2 1 8:33 / " + tmp.path() +
                       " rw - vfat /dev/sdz1 rw\n";
    // U: is pinned to a folder that does not exist, which gives a drive with no medium.
    Make(VFS_OPTIONS::Library(), info, {{'U', tmp / "not-mounted"}});
    uint32_t flags = 0, state = 0;
    ASSERT_TRUE(ns->GetDriveFlags("T:\\x", &flags));
    EXPECT_EQ(flags, DRIVE_REMOVABLE);
    ASSERT_TRUE(ns->GetMediaState("T:\\x", &state));
    EXPECT_EQ(state, MEDIA_READY);
    // Judging readiness writes a probe file. Afterwards only "sys" may remain in the listing.
    EXPECT_TRUE(List("T:\\").size() <= 1u); // the probe file is gone again ("sys" stays)
    ASSERT_TRUE(ns->GetMediaState("U:\\", &state));
    EXPECT_EQ(state, MEDIA_NO_MEDIUM_LIB);
    ASSERT_TRUE(ns->GetMediaState("C:\\", &state));
    EXPECT_EQ(state, MEDIA_READY);
    // Q: is not in the drive table and the UNC path has no drive letter, so both are refused.
    EXPECT_FALSE(ns->GetMediaState("Q:\\", &state));
    EXPECT_FALSE(ns->GetMediaState("\\\\srv\\share\\x", &state));

    Make(VFS_OPTIONS::Program(), info, {{'U', tmp / "not-mounted"}});
    ASSERT_TRUE(ns->GetMediaState("U:\\", &state));
    // The same missing medium reads as MEDIA_NONE under program options, unlike
    // MEDIA_NO_MEDIUM_LIB under library options.
    EXPECT_EQ(state, MEDIA_NONE);
}

TEST_F(RootProvider, MediaStateOfAWriteProtectedMedium) {
    FakeRemovable(tmp);
    // /proc refuses new files even to root: it stands in for a protected medium.
    std::string info =
        "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n2 1 8:33 / /proc rw - vfat /dev/sdz1 rw\n"
        "3 1 8:33 / " +
        tmp.path() + " rw - vfat /dev/sdz1 rw\n";
    // W: is pinned to /proc, which the second mount line places on the removable device 8:33.
    Make(VFS_OPTIONS::Library(), info, {{'W', "/proc"}});
    uint32_t state = 0;
    ASSERT_TRUE(ns->GetMediaState("W:\\", &state));
    EXPECT_EQ(state, MEDIA_WRITE_PROTECT);
    // Every probe name taken: no file is made, the medium counts as protected.
    for (int n = 1; n <= 99; ++n)
        tmp.Write("$@KW" + std::to_string(n) + ".TMP", "");
    // All 99 probe names are occupied, so no probe file can be made.
    ASSERT_TRUE(ns->GetMediaState("T:\\", &state));
    EXPECT_EQ(state, MEDIA_WRITE_PROTECT);
    fs::remove(tmp / "$@KW50.TMP"); // one name free again
    ASSERT_TRUE(ns->GetMediaState("T:\\", &state));
    EXPECT_EQ(state, MEDIA_READY);
    EXPECT_FALSE(fs::exists(tmp / "$@KW50.TMP")); // the probe is deleted again
}

TEST_F(RootProvider, DiskSpaceOfAPathNotYetCreated) {
    uint64_t total = 0, free = 0;
    // The folders in this path do not exist yet, and the call must still succeed.
    ASSERT_TRUE(ns->GetDiskSpace("T:\\new\\folder\\img.kwi", &total, &free));
    EXPECT_GT(total, 0u);
    EXPECT_LE(free, total);
    // Q: is not in the drive table, so the query fails.
    EXPECT_FALSE(ns->GetDiskSpace("Q:\\", &total, &free));
}

TEST_F(RootProvider, FullDiskIsAShortWrite) {
    struct rlimit old;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Writing past the file-size limit raises SIGXFSZ, whose default action ends the process, so
    // the signal is ignored for the duration of the write.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 4096;
    // The limit is 4096 bytes, so a 10,000-byte write can store only 4096 of them.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    Handle h(ns->CreateFile("T:\\big"));
    std::string data(10000, 'x');
    size_t done = 0;
    // The result is stored instead of asserted, so the limit and handler are restored even when
    // the handle is missing.
    bool ok = h && h->Write(data.data(), data.size(), &done);
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_TRUE(ok);
    // The write counts as a success with a short count, not as a failure.
    EXPECT_EQ(done, 4096u);
}

TEST_F(RootProvider, CopyFileKeepsContentAndTime) {
    tmp.Write("empty", "");
    std::string big(300000, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7);
    tmp.Write("big", big);
    {
        Handle h(ns->OpenFile("T:\\empty"));
        // The handle closes at the end of the block, before the copy reads the time.
        ASSERT_TRUE(h && h->SetTime(FILETIME_1980));
    }
    ASSERT_TRUE(ns->CopyFile("T:\\empty", "T:\\empty2"));
    EXPECT_EQ(fs::file_size(tmp / "empty2"), 0u);
    Handle c(ns->OpenFileReadOnly("T:\\empty2"));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->GetTime(), FILETIME_1980);
    ASSERT_TRUE(ns->CopyFile("T:\\big", "T:\\big2"));
    std::ifstream in(tmp / "big2", std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, big);
    // The target exists, so the copy fails and the target stays empty.
    EXPECT_FALSE(ns->CopyFile("T:\\big", "T:\\empty")); // never over an existing file
    EXPECT_EQ(fs::file_size(tmp / "empty"), 0u);
    EXPECT_FALSE(ns->CopyFile("T:\\missing", "T:\\m2"));
    EXPECT_FALSE(fs::exists(tmp / "m2"));
}

// A provider may keep back what a new file's close stores: a copy whose
// flush fails is no copy, and goes again.
TEST_F(RootProvider, CopyFileWhoseFlushFailsLeavesNoCopy) {
    // The fake provider serves R: from the same temporary folder, and its created files can be
    // made to fail Flush.
    kw::test::FakeRemovableExtender fake('R', tmp.path());
    ns->AddExtender(&fake);
    tmp.Write("from", std::string(5000, 'x'));
    fake.SetFlushFails(true);
    EXPECT_FALSE(ns->CopyFile("R:\\from", "R:\\to"));
    EXPECT_FALSE(fs::exists(tmp / "to"));
    fake.SetFlushFails(false);
    EXPECT_TRUE(ns->CopyFile("R:\\from", "R:\\to"));
    EXPECT_EQ(fs::file_size(tmp / "to"), 5000u);
    // The fake is a local that dies before the fixture's namespace, so it must be unlinked first.
    ns->RemoveExtender(&fake);
}

TEST_F(RootProvider, DeleteTreeRemovesLinksWithoutFollowing) {
    kw::test::TempDir outside;
    outside.Write("keep.txt", "k");
    tmp.Write("tree/a/b/file", "x");
    tmp.Write("tree/top", "y");
    // A link inside the tree points at a folder outside it. DeleteTree must remove the link and
    // leave its target's contents intact.
    fs::create_directory_symlink(outside.path(), tmp / "tree/a/link");
    ASSERT_TRUE(ns->DeleteTree("T:\\tree"));
    EXPECT_FALSE(fs::exists(tmp / "tree"));
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
    // The tree is gone, so a second delete fails.
    EXPECT_FALSE(ns->DeleteTree("T:\\tree"));
}

TEST_F(RootProvider, MoveNeverReplacesAndReplaceDoes) {
    tmp.Write("a", "1");
    tmp.Write("b", "2");
    EXPECT_FALSE(ns->MoveFile("T:\\a", "T:\\b"));
    EXPECT_TRUE(ns->MoveFile("T:\\a", "T:\\c"));
    EXPECT_TRUE(fs::exists(tmp / "c"));

    // A read-only file is replaced too; a folder never is.
    fs::permissions(tmp / "b", fs::perms::owner_read);
    EXPECT_TRUE(ns->ReplaceFile("T:\\c", "T:\\b"));
    EXPECT_FALSE(fs::exists(tmp / "c"));
    EXPECT_EQ(tmp.Read("b"), "1");
    fs::create_directory(tmp / "dir");
    tmp.Write("d", "4");
    // A folder target is refused, and the source stays intact.
    EXPECT_FALSE(ns->ReplaceFile("T:\\d", "T:\\dir"));
    EXPECT_EQ(tmp.Read("d"), "4");
    EXPECT_FALSE(ns->ReplaceFile("T:\\missing", "T:\\d"));
    EXPECT_EQ(tmp.Read("d"), "4");
}

TEST_F(RootProvider, VolumeRootAndTouchDrive) {
    std::string root;
    // A lower-case drive letter comes back as "T:" with no trailing separator.
    EXPECT_TRUE(ns->GetVolumeRoot("t:\\x\\y", &root));
    EXPECT_EQ(root, "T:");
    EXPECT_EQ(ns->TouchDrive("t:\\x"), 'T');
    // A UNC path has no drive letter, so TouchDrive returns 0.
    EXPECT_EQ(ns->TouchDrive("\\\\srv\\s"), 0);
    EXPECT_EQ(ns->QueryObject("T:\\x", "DUVAZORI"), nullptr);
}

// The provider seam: a registered provider is asked before the root one.
TEST_F(RootProvider, RegisteredProviderServesItsPaths) {
    kw::test::TempDir media;
    media.Write("IMG.KWI", "v0");
    media.Write("IMG.002", "v1");
    // Both fakes claim R:, one over the media folder and one over the temporary folder.
    kw::test::FakeRemovableExtender fake('R', media.path());
    kw::test::FakeRemovableExtender second('R', tmp.path());
    ns->AddExtender(&fake);
    ns->AddExtender(&second); // later ones are asked after it
    ns->AddExtender(&fake);   // already linked: no change

    uint32_t flags = 0;
    // ClaimsPath upper-cases the letter, so "r:" is served by the first fake.
    EXPECT_TRUE(ns->GetDriveFlags("r:\\img.kwi", &flags));
    EXPECT_EQ(flags, DRIVE_REMOVABLE);
    EXPECT_TRUE(ns->FileExists("R:\\IMG.002"));
    // Hiding compares only the upper-cased last name, so "img.002" hides "IMG.002".
    fake.Hide("img.002");
    EXPECT_FALSE(ns->FileExists("R:\\IMG.002"));
    EXPECT_EQ(ns->OpenFileReadOnly("R:\\IMG.002"), nullptr);
    EXPECT_EQ(List("R:\\"), std::vector<std::string>{"IMG.KWI"});
    fake.Show("IMG.002");
    EXPECT_EQ(List("R:\\"), (std::vector<std::string>{"IMG.002", "IMG.KWI"}));
    fake.SetMediumPresent(false);
    uint32_t state = 0;
    EXPECT_TRUE(ns->GetMediaState("R:\\", &state));
    EXPECT_EQ(state, MEDIA_NO_MEDIUM_LIB);
    // With the medium absent, the fake reports no files.
    EXPECT_FALSE(ns->FileExists("R:\\IMG.KWI"));
    std::string name;
    EXPECT_TRUE(ns->GetVolumeName(3, &name)); // after C:, D:, T: of the root provider
    EXPECT_EQ(name, "R:");

    ns->RemoveExtender(&fake);
    tmp.Write("marker", "");
    // The marker is written only in tmp, so finding it proves the second fake now answers R:.
    EXPECT_TRUE(ns->FileExists("R:\\marker")); // now the second provider serves R:
    ns->RemoveExtender(&second);
    EXPECT_FALSE(ns->GetDriveFlags("R:\\", &flags)); // no R: in the drive table
    ns->RemoveExtender(&second);                     // not linked: nothing happens
}

TEST_F(RootProvider, InfoAndReadOnlyAttribute) {
    tmp.Write("f.txt", "hello");
    VFS_ENTRY e;
    ASSERT_TRUE(ns->GetFileInfo("T:\\f.txt", &e));
    EXPECT_EQ(e.name, "f.txt");
    EXPECT_EQ(e.size, 5u);
    // A plain file written through the host reports exactly ATTR_ARCHIVE.
    EXPECT_EQ(e.attributes, ATTR_ARCHIVE);
    EXPECT_GT(e.time, FILETIME_1980);
    ASSERT_TRUE(ns->SetAttributes("T:\\f.txt", ATTR_READONLY));
    uint32_t attr = 0;
    EXPECT_TRUE(ns->GetAttributes("T:\\f.txt", &attr));
    EXPECT_EQ(attr & ATTR_READONLY, ATTR_READONLY);
    // Setting 0 clears the read-only bit that was set above.
    ASSERT_TRUE(ns->SetAttributes("T:\\f.txt", 0));
    EXPECT_TRUE(ns->GetAttributes("T:\\f.txt", &attr));
    EXPECT_EQ(attr & ATTR_READONLY, 0u);
    EXPECT_FALSE(ns->GetFileInfo("T:\\none", &e));
    EXPECT_TRUE(ns->FileExists("T:\\"));
}

TEST_F(RootProvider, HostNamesWithBackslashAreNotReadAsDrivePaths) {
    tmp.Write("a\\b", "literal");
    tmp.Write("a/b", "nested");
    // Both "a\b" as one name and "a/b" nested exist. A host path is taken literally, so it opens
    // the 7-byte "literal" file rather than the 6-byte nested one.
    Handle h(ns->OpenFileReadOnly(tmp / "a\\b"));
    ASSERT_TRUE(h);
    uint64_t size = 0;
    EXPECT_TRUE(h->GetSize(&size));
    EXPECT_EQ(size, 7u); // the file of that very name, not a/b
}

TEST_F(RootProvider, CurrentDirectoryInDriveForm) {
    fs::create_directory(tmp / "sub");
    fs::path old = fs::current_path();
    // A lower-case drive letter, forward slashes and a trailing slash are accepted.
    ASSERT_TRUE(ns->SetCurrentDirectory("t:/sub/"));
    std::string cwd;
    EXPECT_TRUE(ns->GetCurrentDirectory(&cwd));
    tmp.Write("sub/rel.txt", "r");
    EXPECT_TRUE(ns->FileExists("rel.txt"));
    // "T:" with no separator is relative to the current folder on drive T:.
    EXPECT_TRUE(ns->FileExists("T:rel.txt")); // drive-relative on the current drive
    EXPECT_FALSE(ns->SetCurrentDirectory("T:\\missing"));
    // The old working folder is restored before the last check, so a mismatch there leaves later
    // tests unaffected.
    fs::current_path(old);
    EXPECT_EQ(cwd, "T:\\sub");
}

// The process's own namespace, with the drive table of this machine.
TEST(VfsInstance, HostPathsThroughTheProcessTable) {
    kw::test::TempDir tmp;
    std::string path = tmp / "g.txt";
    // Uses the process-wide namespace and a host path, with no fixture drive table.
    Handle h(vfsCreateFile(path));
    ASSERT_TRUE(h);
    h.reset();
    std::string drive;
    ASSERT_TRUE(vfsGetFullPath(path, &drive));
    // The letter depends on this machine's table, so only the ":\" after it is checked.
    EXPECT_EQ(drive.substr(1, 2), ":\\");
    EXPECT_TRUE(vfsFileExists(drive));
    VFS_ENTRY e;
    // The fresh temporary folder holds only g.txt, so the first entry must be it.
    Iter it(vfsFindFirst(tmp.path(), &e));
    ASSERT_TRUE(it);
    EXPECT_EQ(e.name, "g.txt");
    EXPECT_TRUE(vfsDeleteFile(drive));
    EXPECT_FALSE(vfsFileExists(path));
}

TEST(VfsSwitches, AssertionReporterEndsWithCode3) {
    // The reporter ends a forked child process, and its output must match the pattern, with the
    // parentheses escaped for the regex.
    EXPECT_EXIT(vfsAssertFailed("x > 0", "store.cpp", 42), ::testing::ExitedWithCode(3),
                "ASSERTION FAILED: store.cpp\\(42\\)");
}

TEST(VfsSwitches, UserBreakSeesCtrlC) {
    // No break is seen before the signal. After SIGINT is raised in-process, the test expects it
    // to be reported.
    EXPECT_FALSE(vfsUserBreak());
    std::raise(SIGINT);
    EXPECT_TRUE(vfsUserBreak());
}

} // namespace
} // namespace kw::vfs
