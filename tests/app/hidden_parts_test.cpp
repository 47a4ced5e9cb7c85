// "Hidden Partitions" in the editor, end to end: a KW_DISKS disk image with
// FAT16, FAT32 and NTFS partitions Linux has not mounted and a FAT one a
// faked loop device has mounted. The tree offers the two, browses them, and files restored out of
// an image onto the writable one pass fsck.fat and read back through mtools.
#include "app/dialogs/copy_to_image_dlg.h"
#include "app/dialogs/restore_dlg.h"
#include "app/explorer/explorer_utils.h"
#include "app/explorer/vtfe_kwi.h"
#include "app/main_form.h"
#include "app/settings_store.h"
#include "engine/disk/kwlib.h"
#include "include/filetime.h"
#include "platform/disk/disk_driver.h"
#include "platform/disk/file_disk_source.h"
#include "platform/disk/host_mounts.h"
#include "tests/app/app_fixture.h"
#include "tests/app/form_fixture.h"
#include "tests/app/image_fixture.h"
#include "tests/support/mbr_writer.h"
#include "tests/support/ntfs_tool_times.h"
#include "tests/support/tool_run.h"

#include <QAction>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QTest>
#include <QTreeWidget>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <fstream>

using namespace kw::app;
using kw::test::Child;
using kw::test::FileBytes;
using kw::test::Row;

namespace {

// The NTFS partition has room for the images of manyImagesOpenOnHiddenPartitions too.
constexpr uint32_t kNtfsSectors = 32768;
constexpr uint32_t kFat16 = 2048, kFat32 = kFat16 + 16384, kNtfs = kFat32 + 73728,
                   kMounted = kNtfs + kNtfsSectors;
constexpr uint32_t kDiskSectors = kMounted + 16384;

void WriteText(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

} // namespace

class HiddenPartsTest : public QObject {
    Q_OBJECT

    kw::test::TestDrives drives_;
    kw::test::FakeUi ui_;
    MemorySettingsStore settings_;
    std::string disk_;
    std::string links_;
    kw::plat::HostView view_;

    std::unique_ptr<TMainForm> Start() { return kw::test::StartMainForm(ui_, settings_, drives_); }

    static QTreeWidgetItem* HiddenRoot(TMainForm& form) {
        for (int i = 0; i < form.ExploreTree->topLevelItemCount(); ++i)
            if (form.ExploreTree->topLevelItem(i)->text(0) == "Hidden Partitions")
                return form.ExploreTree->topLevelItem(i);
        return nullptr;
    }
    std::string At(uint32_t sector) const {
        return "'" + disk_ + "@@" + std::to_string(uint64_t{sector} * 512) + "'";
    }
    // The bytes of a partition's clusters as fsck.fat -v or ntfsinfo -m count
    // them.
    uint64_t ToolTotal(uint32_t start, bool ntfs) {
        const std::string vol = drives_.Dir() / "total.vol";
        const std::string copy =
            "dd if='" + disk_ + "' of='" + vol + "' bs=512 skip=" + std::to_string(start) +
            " count=" + std::to_string(ntfs ? kNtfsSectors : 73728) + " status=none";
        if (std::system(copy.c_str()) != 0)
            return 0;
        auto after = [](const std::string& text, const std::string& label) {
            size_t at = text.find(label);
            uint64_t n = 0;
            for (at = at == std::string::npos ? text.size() : at + label.size();
                 at < text.size() && (text[at] == ' ' || std::isdigit(uchar(text[at]))); ++at)
                if (text[at] != ' ')
                    n = n * 10 + uint64_t(text[at] - '0');
            return n;
        };
        if (!ntfs)
            return after(kwtest::Capture("fsck.fat -n -v '" + vol + "'"), "data clusters (");
        const std::string info = kwtest::Capture("ntfsinfo -m '" + vol + "' 2>/dev/null");
        return after(info, "Cluster Size:") * after(info, "Volume Size in Clusters:");
    }
    // An image of one volume and one split into three, each of a small FAT
    // volume holding "data.bin", in "small/".
    void MakeSmallImages() {
        const std::filesystem::path dir = drives_.Dir() / "small";
        std::filesystem::create_directories(dir);
        std::string data(200000, '\0');
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = char((i * 2654435761u) >> 13);
        std::ofstream(dir / "data.bin", std::ios::binary) << data;
        const std::string raw = dir / "small.raw";
        const std::string cmd = "mkfs.fat -C -F 12 -n SMALL '" + raw + "' 1024 >/dev/null && " +
                                "mcopy -i '" + raw + "' '" + (dir / "data.bin").string() +
                                "' ::/data.bin";
        QCOMPARE(std::system(cmd.c_str()), 0);
        QCOMPARE(kw::test::StoreRawVolumes(dir / "one.kwi", {raw}, {"ONE"}, {}), 0);
        QCOMPARE(kw::test::StoreRawVolumes(dir / "split.kwi", {raw}, {"SPLIT"}, {}, 450000), 0);
        QVERIFY(std::filesystem::exists(dir / "split.003"));
        QVERIFY(!std::filesystem::exists(dir / "split.004"));
    }
    // kManyImages copies of an image of a tiny FAT volume holding NOTE.TXT
    // ("m01.kwi", ...) and a damaged image ("bad.kwi") on each of the three
    // partitions.
    static constexpr int kManyImages = 12;
    static QString ManyName(int i) { return QString("m%1.kwi").arg(i, 2, 10, QChar('0')); }
    void PutManyImages() {
        const std::filesystem::path dir = drives_.Dir() / "many";
        std::filesystem::create_directories(dir);
        const std::string raw = dir / "tiny.raw";
        const std::string made = "mkfs.fat -C -F 12 -n TINY '" + raw + "' 64 >/dev/null && " +
                                 "mcopy -i '" + raw + "' '" + (drives_.Dir() / "hello.txt") +
                                 "' ::/NOTE.TXT";
        QCOMPARE(std::system(made.c_str()), 0);
        QCOMPARE(kw::test::StoreRawVolumes(dir / "tiny.kwi", {raw}, {"TINY"}, {}), 0);
        drives_.Dir().Write("many/bad.kwi", std::string(4096, 'x'));
        const std::string ntfs = drives_.Dir() / "ntfs.vol";
        std::string cmd = "true";
        for (int i = 0; i <= kManyImages; ++i) {
            const std::string from = dir / (i == 0 ? "bad.kwi" : "tiny.kwi");
            const std::string name = i == 0 ? "bad.kwi" : ManyName(i).toStdString();
            for (const uint32_t at : {kFat16, kFat32})
                cmd += " && mcopy -i " + At(at) + " '" + from + "' ::/" + name;
            cmd += " && ntfscp -q '" + ntfs + "' '" + from + "' " + name;
        }
        cmd += " && dd if='" + ntfs + "' of='" + disk_ + "' bs=512 seek=" + std::to_string(kNtfs) +
               " conv=notrunc status=none";
        QCOMPARE(std::system(cmd.c_str()), 0);
    }
    std::vector<std::string> SmallImageFiles() const {
        return {"one.kwi", "split.kwi", "split.002", "split.003"};
    }
    std::string CopyImagesTo(const std::string& volume) const {
        std::string cmd;
        for (const std::string& f : SmallImageFiles())
            cmd += " && mcopy -i " + volume + " '" +
                   (std::filesystem::path(drives_.Dir() / "small") / f).string() + "' ::/" + f;
        return cmd;
    }
    std::string NtfsCopyImagesTo(const std::string& volume) const {
        std::string cmd;
        for (const std::string& f : SmallImageFiles())
            cmd += " && ntfscp -q '" + volume + "' '" +
                   (std::filesystem::path(drives_.Dir() / "small") / f).string() + "' " + f;
        return cmd;
    }
    bool Fsck(uint32_t start, uint32_t count) {
        const std::string copy = drives_.Dir() / "part.vol";
        const std::string cmd = "dd if='" + disk_ + "' of='" + copy +
                                "' bs=512 skip=" + std::to_string(start) +
                                " count=" + std::to_string(count) +
                                " 2>/dev/null && fsck.fat -n '" + copy + "' >/dev/null";
        return std::system(cmd.c_str()) == 0;
    }

private slots:
    void initTestCase() {
        setenv("MTOOLS_SKIP_CHECK", "1", 1);
        disk_ = drives_.Dir() / "disk.img";
        std::ofstream(disk_).seekp(uint64_t{kDiskSectors} * 512 - 1).put('\0');
        kwtest::MbrLayout layout;
        layout.primaries = {{0x06, kFat16, 16384},
                            {0x0C, kFat32, 73728},
                            {0x07, kNtfs, kNtfsSectors},
                            {0x06, kMounted, 16384}};
        kwtest::WriteMbrLayout(disk_, layout);
        drives_.Dir().Write("hello.txt", "hello from a hidden partition\n");
        const std::string hello = drives_.Dir() / "hello.txt";
        MakeSmallImages();
        auto mkfs = [this](uint32_t start, uint32_t count, const std::string& how) {
            return "mkfs.fat --offset " + std::to_string(start) + " " + how + " '" + disk_ + "' " +
                   std::to_string(count / 2) + " >/dev/null 2>&1";
        };
        const std::string cmd =
            mkfs(kFat16, 16384, "-F 16 -s 1 -n KWFAT16") + " && " +
            mkfs(kFat32, 73728, "-F 32 -s 1 -n KWFAT32") + " && " +
            mkfs(kMounted, 16384, "-F 16 -s 1 -n MOUNTED") + " && mmd -i " + At(kFat16) +
            " ::/Sub && mcopy -i " + At(kFat16) + " " + hello + " ::/HELLO.TXT && mcopy -i " +
            At(kFat32) + " " + hello + " '::/~note.txt.89abcdef.kwpart'" +
            CopyImagesTo(At(kFat16)) + CopyImagesTo(At(kFat32)) + " && mcopy -i " + At(kFat32) +
            " '" + (drives_.Dir() / "small/split.kwi") + "' ::/gone.kwi && mcopy -i " + At(kFat32) +
            " '" + (drives_.Dir() / "small/split.002") + "' ::/gone.002";
        QCOMPARE(std::system(cmd.c_str()), 0);
        const std::string ntfs = drives_.Dir() / "ntfs.vol";
        const std::string made =
            "truncate -s " + std::to_string(kNtfsSectors * 512) + " '" + ntfs +
            "' && mkntfs -F -Q -q -L KWNTFS -p " + std::to_string(kNtfs) + " -H 255 -S 63 '" +
            ntfs + "' 2>/dev/null && ntfscp -q '" + ntfs + "' " + hello +
            " hello.txt && ntfscp -q '" + ntfs + "' " + hello + " '~Big File.bin.0123abcd.kwpart'" +
            NtfsCopyImagesTo(ntfs) + " && dd if='" + ntfs + "' of='" + disk_ +
            "' bs=512 seek=" + std::to_string(kNtfs) + " conv=notrunc status=none";
        QCOMPARE(std::system(made.c_str()), 0);
        PutManyImages();
        setenv("KW_DISKS", disk_.c_str(), 1);
        // Loop device 7:0 backs the disk file; its fourth partition is mounted.
        const std::filesystem::path loop = drives_.Dir() / "sys/block/loop0";
        WriteText(loop / "loop/backing_file", disk_ + "\n");
        WriteText(loop / "loop/offset", "0");
        WriteText(loop / "size", std::to_string(kDiskSectors));
        WriteText(loop / "dev", "7:0");
        WriteText(loop / "loop0p4/partition", "4");
        WriteText(loop / "loop0p4/start", std::to_string(kMounted));
        WriteText(loop / "loop0p4/size", "16384");
        WriteText(loop / "loop0p4/dev", "7:4");
        view_.sysRoot = drives_.Dir() / "sys";
        view_.devRoot = drives_.Dir() / "dev";
        view_.mountInfo = "36 22 7:4 / /mnt/stick rw - vfat /dev/loop0p4 rw\n";
        kw::plat::SetHostViewForTests([this] { return view_; });

        // An image of a FAT volume to restore from.
        const std::string raw = drives_.Dir() / "src.raw";
        drives_.Dir().Write("big.bin", std::string(300000, 'k'));
        const std::string m = " -i " + raw + " ";
        // The file is older than the test: a restore that gave it the time of
        // writing would show.
        const std::string img = "touch -d '2001-02-03 04:05:06' " + (drives_.Dir() / "big.bin") +
                                " && mkfs.fat -C -F 16 -n SRC " + raw +
                                " 16384 >/dev/null && mcopy -m" + m + (drives_.Dir() / "big.bin") +
                                " '::/Big File.bin' && mmd" + m + "::/docs && mcopy" + m + hello +
                                " ::/docs/note.txt";
        QCOMPARE(std::system(img.c_str()), 0);
        std::filesystem::create_directories(drives_.Dir() / "imgs");
        QCOMPARE(kw::test::StoreVolume(raw, drives_.Dir() / "imgs/src.kwi", {}), 0);
        // The tool-made NTFS volume whose "times" folder holds files at the
        // edges of what a listing shows (1970, 1979, odd seconds, 100-ns
        // parts, 2107).
        links_ = drives_.Dir() / "links.raw";
        const std::string links =
            std::string(KW_SOURCE_DIR) + "/tests/engine/ntfs/fixtures/links.img.gz";
        QCOMPARE(std::system(("gzip -dc '" + links + "' > '" + links_ + "'").c_str()), 0);
        QCOMPARE(kw::test::StoreVolume(links_, drives_.Dir() / "imgs/links.kwi", {}), 0);
    }

    void cleanupTestCase() { kw::plat::SetHostViewForTests(nullptr); }

    // A disk whose one partition is the volume ntfs-3g filled with names
    // holding '\' ("x\y" beside the folder x/y), its boot sector's hidden
    // sectors set to where it starts.
    std::string BackslashDisk() {
        const std::string disk = drives_.Dir() / "backslash_disk.img";
        std::ofstream(disk).seekp(uint64_t{2048 + 16384} * 512 - 1).put('\0');
        kwtest::MbrLayout layout;
        layout.primaries = {{0x07, 2048, 16384}};
        kwtest::WriteMbrLayout(disk, layout);
        const std::string fixture =
            std::string(KW_SOURCE_DIR) + "/tests/engine/ntfs/fixtures/backslash.img.gz";
        const std::string cmd = "gzip -dc '" + fixture + "' | dd of='" + disk +
                                "' bs=512 seek=2048 conv=notrunc status=none";
        if (std::system(cmd.c_str()) != 0)
            return {};
        std::fstream f(disk, std::ios::in | std::ios::out | std::ios::binary);
        for (const uint64_t boot : {uint64_t{2048}, uint64_t{2048 + 16383}}) {
            f.seekp(std::streamoff(boot * 512 + 0x1C));
            f.write("\x00\x08\x00\x00", 4); // 2048, little-endian
        }
        return disk;
    }

    // A folder whose name holds '\' stands beside the folder its path would
    // name, on a hidden NTFS partition (ntfs-3g made it) and in a host folder.
    // On the partition it is shown, but browsing it and pasting a restore
    // into it are refused with 520 and its name; the host listing leaves it
    // out. The other folder is never listed nor written in its place.
    void refusesFoldersNamedWithABackslash() {
        const std::filesystem::path bs = drives_.Dir() / "bs";
        std::filesystem::create_directories(bs / "x/y");
        std::filesystem::create_directories(bs / "x\\y");
        std::filesystem::copy_file(drives_.Dir() / "small/one.kwi", bs / "x/y/one.kwi",
                                   std::filesystem::copy_options::overwrite_existing);
        {
            auto form = Start();
            QTreeWidgetItem* host = kw::test::FolderNode(*form, "bs");
            QVERIFY(host != nullptr && host->childCount() == 1 && Child(host, "x") != nullptr);
        }
        const std::string disk = BackslashDisk();
        QVERIFY(!disk.empty());
        kw::plat::SetDiskProviderForTests([disk] {
            kw::plat::DiskScan scan;
            int err = 0;
            scan.disks.push_back(kw::plat::FileSectorSource::Open(
                disk, kw::plat::DiskFileKind::ImageFile, true, &err));
            return scan;
        });
        const QString refusal = "Error 520.\n\"x\\y\": ";
        {
            auto form = Start();
            QTreeWidgetItem* root = HiddenRoot(*form);
            root->setExpanded(true);
            QTreeWidgetItem* parent = Child(root, "BackslashVolume (disk1.part1)");
            QVERIFY(parent != nullptr);
            parent->setExpanded(true);
            QTreeWidgetItem* odd = Child(parent, "x\\y");
            QVERIFY(odd != nullptr && Child(parent, "x") != nullptr);
            form->ExploreTree->setCurrentItem(odd);
            odd->setExpanded(true);
            QCOMPARE(odd->childCount(), 0);
            QCOMPARE(form->ContentsList->topLevelItemCount(), 0);
            QCOMPARE(int(ui_.messages.size()), 1);
            QVERIFY2(ui_.messages[0].text.startsWith(refusal), qPrintable(ui_.messages[0].text));
            // A restore pasted onto it: what the dialog offers is restored.
            QTreeWidgetItem* image = kw::test::ImageNode(*form, "imgs", "src.kwi");
            QVERIFY(image != nullptr && image->childCount() == 1);
            form->ExploreTree->setCurrentItem(image->child(0));
            form->ContentsList->setCurrentItem(Row(form->ContentsList, "docs"));
            form->CopyExecute();
            form->ExploreTree->setCurrentItem(odd);
            init();
            ui_.modal = [](QDialog& d) {
                static_cast<TRestoreDlg&>(d).RestoreBtnClick();
                return d.result();
            };
            form->PasteExecute();
            QCOMPARE(int(ui_.messages.size()), 1);
            QVERIFY2(ui_.messages[0].text.startsWith(refusal), qPrintable(ui_.messages[0].text));
            form.reset();
            init();
        }
        kw::plat::SetDiskProviderForTests(nullptr);
        // Neither folder gained anything.
        std::vector<std::string> hostFiles;
        for (const auto& e : std::filesystem::recursive_directory_iterator(bs))
            hostFiles.push_back(std::filesystem::relative(e.path(), bs).string());
        std::sort(hostFiles.begin(), hostFiles.end());
        QCOMPARE(hostFiles, (std::vector<std::string>{"x", "x/y", "x/y/one.kwi", "x\\y"}));
        const std::string vol = drives_.Dir() / "bs.vol";
        QCOMPARE(std::system(("dd if='" + disk + "' of='" + vol +
                              "' bs=512 skip=2048 count=16384 status=none")
                                 .c_str()),
                 0);
        const std::string before = drives_.Dir() / "bs_before.vol";
        const std::string unzip = "gzip -dc '" + std::string(KW_SOURCE_DIR) +
                                  "/tests/engine/ntfs/fixtures/backslash.img.gz' > '" + before +
                                  "'";
        QCOMPARE(std::system(unzip.c_str()), 0);
        QCOMPARE(kwtest::Capture("ntfsls -R -l '" + vol + "'"),
                 kwtest::Capture("ntfsls -R -l '" + before + "'"));
        QCOMPARE(kwtest::Capture("ntfscat '" + vol + "' /x/y/inner.txt"), std::string("in x/y\n"));
        QCOMPARE(std::system(("ntfsfix -n '" + vol + "' >/dev/null 2>&1").c_str()), 0);
    }

    // A partition under "Hidden Partitions" copied into a new image from the
    // window: the dialog lists it under that node, and every file restored
    // out of the new image reads as mtools reads it on the disk.
    void copiesAHiddenPartitionIntoANewImage() {
        auto form = Start();
        QTreeWidgetItem* root = HiddenRoot(*form);
        QVERIFY(root != nullptr);
        root->setExpanded(true);
        form->ExploreTree->setCurrentItem(root->child(0));
        QVERIFY(form->CopyToImg->isEnabled());
        QVERIFY(form->PopupMenu1Popup()); // offers Copy to Image alone
        QStringList offered;
        for (QAction* a : form->PopupMenu1->actions())
            if (a->isVisible() && !a->isSeparator())
                offered << a->objectName();
        QCOMPARE(offered, QStringList{"CopyToImgMnuItm1"});
        QStringList listed;
        kw::test::RunCopy(*form, ui_, [&listed](TCopyToImageDlg& dlg) {
            QTreeWidgetItem* top = dlg.PartitionTree->topLevelItem(0);
            listed << top->text(0) << top->child(0)->text(0);
            dlg.DestEd->setText("T:\\copies\\hidden.kwi");
            dlg.CopyBtnClick();
        });
        QCOMPARE(listed, (QStringList{"Hidden Partitions", "KWFAT16 (disk1.part1)"}));
        QVERIFY(ui_.messages.empty());
        QTreeWidgetItem* image = kw::test::ImageNode(*form, "copies", "hidden.kwi");
        QVERIFY(image != nullptr && image->childCount() == 1);
        form->ExploreTree->setCurrentItem(image->child(0));
        form->ContentsList->setCurrentItem(Row(form->ContentsList, "HELLO.TXT"));
        Row(form->ContentsList, "Sub")->setSelected(true);
        ui_.answers = {MsgAnswer::Yes}; // create the folder
        ui_.modal = [](QDialog& d) {
            auto& dlg = static_cast<TRestoreDlg&>(d);
            dlg.DestEd->setText("T:\\back");
            dlg.RestoreBtnClick();
            return dlg.result();
        };
        form->RestoreExecute();
        form.reset();
        const std::filesystem::path back = drives_.Dir() / "back";
        const std::string volume = disk_ + "@@" + std::to_string(uint64_t{kFat16} * 512);
        int files = 0;
        for (const auto& e : std::filesystem::recursive_directory_iterator(back)) {
            if (!e.is_regular_file())
                continue;
            ++files;
            const std::string inVolume = std::filesystem::relative(e.path(), back).string();
            QVERIFY2(kw::test::McopyBytes(volume, inVolume, drives_.Dir() / "scratch.bin") ==
                         FileBytes(e.path()),
                     inVolume.c_str());
        }
        QVERIFY(files >= 1);
        QVERIFY(std::filesystem::exists(back / "HELLO.TXT"));
    }

    void init() {
        ui_.messages.clear();
        ui_.answers.clear();
        ui_.modal = nullptr;
    }

    // A partition of an image may be pasted (copied into a new image) onto a
    // hidden partition of a writable disk; with the disk opened read-only
    // nothing may be pasted or dropped there, nor onto its folders.
    void writesAreGreyedOnAReadOnlyDisk() {
        for (const bool writable : {true, false}) {
            const std::string path = disk_;
            kw::plat::SetDiskProviderForTests([path, writable] {
                kw::plat::DiskScan scan;
                int err = 0;
                scan.disks.push_back(kw::plat::FileSectorSource::Open(
                    path, kw::plat::DiskFileKind::ImageFile, writable, &err));
                return scan;
            });
            auto form = Start();
            QTreeWidgetItem* image = kw::test::ImageNode(*form, "imgs", "src.kwi");
            QVERIFY(image != nullptr && image->childCount() == 1);
            form->ExploreTree->setCurrentItem(image->child(0));
            form->CopyExecute();
            QTreeWidgetItem* root = HiddenRoot(*form);
            root->setExpanded(true);
            QTreeWidgetItem* fat16 = root->child(0);
            form->ExploreTree->setCurrentItem(fat16);
            QCOMPARE(form->Paste->isEnabled(), writable);
            fat16->setExpanded(true);
            form->ExploreTree->setCurrentItem(Child(fat16, "Sub"));
            QCOMPARE(form->Paste->isEnabled(), writable);
            form.reset();
            kw::plat::SetDiskProviderForTests(nullptr);
        }
    }

    // An image lying on a hidden FAT or NTFS partition, of one volume or
    // split into three beside each other, opens from its node as from a
    // host path: its partition lists, and a file restored out of it holds
    // the bytes stored.
    void opensImagesOnHiddenPartitions() {
        int restored = 0;
        for (const char* part :
             {"KWFAT16 (disk1.part1)", "KWFAT32 (disk1.part2)", "KWNTFS (disk1.part3)"}) {
            // A window per partition.
            auto form = Start();
            QTreeWidgetItem* root = HiddenRoot(*form);
            QVERIFY(root != nullptr);
            root->setExpanded(true);
            for (const char* file : {"one.kwi", "split.kwi"}) {
                const QString where = QString(part) + " " + file;
                QTreeWidgetItem* volume = Child(root, part);
                QVERIFY2(volume != nullptr, part);
                volume->setExpanded(true);
                QTreeWidgetItem* image = nullptr;
                for (int i = 0; i < volume->childCount(); ++i)
                    if (volume->child(i)->text(0).compare(file, Qt::CaseInsensitive) == 0)
                        image = volume->child(i);
                QVERIFY2(image != nullptr, qPrintable(where));
                image->setExpanded(true);
                for (const auto& m : ui_.messages)
                    qWarning("%s: %s", qPrintable(m.caption), qPrintable(m.text));
                QVERIFY2(ui_.messages.empty(), qPrintable(where));
                QVERIFY2(image->childCount() == 1, qPrintable(where));
                form->ExploreTree->setCurrentItem(image->child(0));
                QTreeWidgetItem* row = Row(form->ContentsList, "DATA.BIN");
                if (row == nullptr)
                    row = Row(form->ContentsList, "data.bin");
                QVERIFY2(row != nullptr, qPrintable(where));
                form->ContentsList->setCurrentItem(row);
                const std::string name = row->text(0).toStdString();
                const QString dest = QString("T:\\from_hidden\\%1").arg(++restored);
                ui_.answers = {MsgAnswer::Yes}; // create the folder
                ui_.modal = [&dest](QDialog& d) {
                    auto& dlg = static_cast<TRestoreDlg&>(d);
                    dlg.DestEd->setText(dest);
                    dlg.RestoreBtnClick();
                    return dlg.result();
                };
                form->RestoreExecute();
                init();
                const std::filesystem::path out =
                    std::filesystem::path(drives_.Dir() / "from_hidden") /
                    std::to_string(restored) / name;
                QVERIFY2(FileBytes(out) == FileBytes(drives_.Dir() / "small/data.bin"),
                         qPrintable(where));
                if (restored == 1) // shown only now: a shown window moves the focus
                    kw::test::SaveShot(*form, "hidden_image_opened.png");
            }
        }
    }

    // Images on hidden partitions open as many at once as on host paths:
    // five, eight and twelve held open on one partition (and twelve spread
    // over the three), a file restored out of each, then one out of an image
    // on a host path. An image that fails to open (damaged, or with the
    // handle table full) takes nothing with it and opens once it can.
    // Images no longer shown (collapsed, the selection and the copied items
    // elsewhere) give back every handle they took.
    void manyImagesOpenOnHiddenPartitions_data() {
        QTest::addColumn<QStringList>("parts");
        QTest::addColumn<int>("count");
        QTest::newRow("5 on FAT16") << QStringList{"KWFAT16 (disk1.part1)"} << 5;
        QTest::newRow("8 on FAT32") << QStringList{"KWFAT32 (disk1.part2)"} << 8;
        QTest::newRow("12 on NTFS") << QStringList{"KWNTFS (disk1.part3)"} << 12;
        QTest::newRow("12 on the three")
            << QStringList{"KWFAT16 (disk1.part1)", "KWFAT32 (disk1.part2)", "KWNTFS (disk1.part3)"}
            << 12;
    }
    void manyImagesOpenOnHiddenPartitions() {
        QFETCH(QStringList, parts);
        QFETCH(int, count);
        const std::filesystem::path out = drives_.Dir() / "many_out";
        std::filesystem::remove_all(out);
        auto form = Start();
        const uint32_t idle = kwLogHandlesInUse();
        QTreeWidgetItem* root = HiddenRoot(*form);
        root->setExpanded(true);
        auto imageOf = [&](const QString& part, const QString& file) -> QTreeWidgetItem* {
            QTreeWidgetItem* volume = Child(root, part);
            if (volume == nullptr)
                return nullptr;
            volume->setExpanded(true);
            for (int i = 0; i < volume->childCount(); ++i)
                if (volume->child(i)->text(0).compare(file, Qt::CaseInsensitive) == 0)
                    return volume->child(i);
            return nullptr;
        };
        auto isOpen = [](QTreeWidgetItem* image) {
            return static_cast<VtfeKWI*>(VtfeItem::OfNode(image))->GetAccess() != nullptr;
        };
        // Restores the file of the image's one partition into out/dest.
        auto restore = [&](QTreeWidgetItem* image, const QString& file, const QString& dest) {
            form->ExploreTree->setCurrentItem(image->child(0));
            QTreeWidgetItem* row = Row(form->ContentsList, file);
            if (row == nullptr)
                return false;
            form->ContentsList->setCurrentItem(row);
            std::filesystem::create_directories(out / dest.toStdString());
            ui_.modal = [&dest](QDialog& d) {
                auto& dlg = static_cast<TRestoreDlg&>(d);
                dlg.DestEd->setText("T:\\many_out\\" + dest);
                dlg.RestoreBtnClick();
                return dlg.result();
            };
            form->RestoreExecute();
            return true;
        };
        // An image that could not be opened, told so; nothing it took is kept.
        auto failsAlone = [&](QTreeWidgetItem* image) {
            const uint32_t before = kwLogHandlesInUse();
            image->setExpanded(true);
            const bool told = !ui_.messages.empty() && ui_.messages.back().text.endsWith(
                                                           ": Image file could not be accessed.");
            init();
            return told && !isOpen(image) && kwLogHandlesInUse() == before;
        };
        std::vector<QTreeWidgetItem*> images;
        for (int i = 1; i <= count; ++i) {
            const QString part = parts[(i - 1) % parts.size()];
            const QString where = part + " " + ManyName(i);
            QTreeWidgetItem* image = imageOf(part, ManyName(i));
            QVERIFY2(image != nullptr, qPrintable(where));
            if (i == 2) { // the damaged image beside it fails alone
                QTreeWidgetItem* bad = imageOf(part, "bad.kwi");
                QVERIFY(bad != nullptr && failsAlone(bad));
            }
            if (i == 3) { // no handle to be had: it opens once there are
                kwLogSetHandleLimit(kwLogHandlesInUse());
                const bool alone = failsAlone(image);
                kwLogSetHandleLimit(0);
                QVERIFY2(alone, qPrintable(where));
                image->setExpanded(false);
                form->ExploreTree->setCurrentItem(root);
            }
            image->setExpanded(true);
            images.push_back(image);
            QVERIFY2(image->childCount() == 1, qPrintable(where));
            QVERIFY2(restore(image, "NOTE.TXT", QString::number(i)), qPrintable(where));
            for (const auto& m : ui_.messages)
                qWarning("%s: %s", qPrintable(m.caption), qPrintable(m.text));
            QVERIFY2(ui_.messages.empty(), qPrintable(where));
            QVERIFY2(FileBytes(out / std::to_string(i) / "NOTE.TXT") ==
                         FileBytes(drives_.Dir() / "hello.txt"),
                     qPrintable(where));
        }
        QVERIFY(std::all_of(images.begin(), images.end(), isOpen));
        QTreeWidgetItem* host = kw::test::ImageNode(*form, "imgs", "src.kwi");
        QVERIFY(host != nullptr && host->childCount() == 1);
        QVERIFY(restore(host, "Big File.bin", "host"));
        QVERIFY(ui_.messages.empty());
        QVERIFY(FileBytes(out / "host/Big File.bin") == FileBytes(drives_.Dir() / "big.bin"));

        for (QTreeWidgetItem* image : images)
            image->setExpanded(false);
        host->setExpanded(false);
        form->ExploreTree->setCurrentItem(root);
        QVERIFY(std::none_of(images.begin(), images.end(), isOpen));
        // The file restored last is what Paste would restore again.
        QVERIFY(isOpen(host));
        form->CopyExecute();
        QVERIFY(!isOpen(host));
        QCOMPARE(kwLogHandlesInUse(), idle);
        std::filesystem::remove_all(out);
    }

    // A split image on a hidden partition whose last volume is missing: the
    // volume is named as the image names it (no link can be made there, so
    // only OK is offered), once, and its partition is listed as damaged.
    void missingVolumeOnAHiddenPartitionIsNamed() {
        auto form = Start();
        QTreeWidgetItem* root = HiddenRoot(*form);
        root->setExpanded(true);
        QTreeWidgetItem* volume = Child(root, "KWFAT32 (disk1.part2)");
        volume->setExpanded(true);
        QTreeWidgetItem* image = nullptr;
        for (int i = 0; i < volume->childCount(); ++i)
            if (volume->child(i)->text(0).compare("gone.kwi", Qt::CaseInsensitive) == 0)
                image = volume->child(i);
        QVERIFY(image != nullptr);
        image->setExpanded(true);
        form->ExploreTree->setCurrentItem(image);
        QCOMPARE(ui_.messages.size(), size_t(1));
        QCOMPARE(ui_.messages[0].text.toLower(),
                 QString("the volume \\\\.\\disk1.part2\\gone.003 of the image "
                         "\\\\.\\disk1.part2\\gone.kwi was not found."));
        QCOMPARE(ui_.messages[0].buttons, MsgButtons::Ok);
        QVERIFY(Row(form->ContentsList, "*: (Damaged)") != nullptr);
    }

    void listsTheUnmountedPartitionsAndBrowsesThem() {
        auto form = Start();
        QTreeWidgetItem* root = HiddenRoot(*form);
        QVERIFY(root != nullptr);
        root->setExpanded(true);
        QStringList captions;
        for (int i = 0; i < root->childCount(); ++i)
            captions << root->child(i)->text(0);
        QCOMPARE(captions, (QStringList{"KWFAT16 (disk1.part1)", "KWFAT32 (disk1.part2)",
                                        "KWNTFS (disk1.part3)"}));
        QTreeWidgetItem* fat16 = root->child(0);
        fat16->setExpanded(true);
        QVERIFY(Child(fat16, "Sub") != nullptr);
        form->ExploreTree->setCurrentItem(fat16);
        QVERIFY(Row(form->ContentsList, "Sub") != nullptr);
        kw::test::SaveShot(*form, "hidden.png");
    }

    // Folders a restore or a copy asks for on a hidden partition: every level
    // made, the last too; where a level cannot be made (a name past 255
    // units), those made before it are taken away and the reason kept.
    void foldersMadeOnAHiddenPartitionOrNoneLeft() {
        auto form = Start();
        const std::string volume = disk_ + "@@" + std::to_string(uint64_t{kFat16} * 512);
        auto listed = [&](const std::string& folder) {
            std::string names =
                kwtest::Capture("mdir -b -i '" + volume + "' ::/" + folder + " 2>/dev/null");
            std::transform(names.begin(), names.end(), names.begin(),
                           [](unsigned char c) { return char(std::tolower(c)); });
            return names;
        };
        QVERIFY(CreateDirectoryPath(form->Vfs(), "\\\\.\\disk1.part1\\Made1\\Made2"));
        QVERIFY(listed("Made1").find("made2") != std::string::npos);
        errno = 0;
        const QString tooLong = "\\\\.\\disk1.part1\\Gone1\\Gone2\\" + QString(256, 'n');
        QVERIFY(!CreateDirectoryPath(form->Vfs(), tooLong));
        QVERIFY(errno != 0);
        form.reset(); // the engine stops
        QVERIFY(Fsck(kFat16, 16384));
        const std::string root = listed("");
        QVERIFY2(root.find("gone1") == std::string::npos, root.c_str());
        QVERIFY(root.find("made1") != std::string::npos);
    }

    void restoresOntoAWritableFatPartition() {
        auto form = Start();
        QTreeWidgetItem* image = kw::test::ImageNode(*form, "imgs", "src.kwi");
        QVERIFY(image != nullptr && image->childCount() == 1);
        QTreeWidgetItem* part = image->child(0);
        form->ExploreTree->setCurrentItem(part);
        QTreeWidgetItem* big = Row(form->ContentsList, "Big File.bin");
        QVERIFY(big != nullptr);
        form->ContentsList->setCurrentItem(big);
        Row(form->ContentsList, "docs")->setSelected(true);
        ui_.modal = [](QDialog& d) {
            auto& dlg = static_cast<TRestoreDlg&>(d);
            dlg.DestEd->setText("\\\\.\\disk1.part1\\Sub");
            dlg.RestoreBtnClick();
            return dlg.result();
        };
        form->RestoreExecute();
        for (const auto& m : ui_.messages)
            qWarning("%s: %s", qPrintable(m.caption), qPrintable(m.text));
        form.reset(); // the engine stops
        QVERIFY(Fsck(kFat16, 16384));
        const std::filesystem::path scratch = drives_.Dir() / "back.bin";
        QVERIFY(kw::test::McopyBytes(disk_ + "@@" + std::to_string(uint64_t{kFat16} * 512),
                                     "Sub/Big File.bin",
                                     scratch) == FileBytes(drives_.Dir() / "big.bin"));
        QVERIFY(kw::test::McopyBytes(disk_ + "@@" + std::to_string(uint64_t{kFat16} * 512),
                                     "Sub/docs/note.txt",
                                     scratch) == FileBytes(drives_.Dir() / "hello.txt"));
        // The restored file keeps the image's time, as mdir shows it.
        const std::string listing = kwtest::Capture(
            "mdir -i '" + disk_ + "@@" + std::to_string(uint64_t{kFat16} * 512) + "' ::/Sub");
        QVERIFY2(listing.find("2001-02-03   4:05  Big File.bin") != std::string::npos,
                 listing.c_str());
        // All the times of its entry are the source entry's, each in its own
        // field (the creation too), as istat reads the two entries.
        auto entryTimes = [](const std::string& volume, const std::string& path) {
            const std::string inode = kwtest::Capture("ifind " + volume + " -n '" + path + "'");
            const std::string stat = kwtest::Capture("istat " + volume + " " +
                                                     std::to_string(std::atoll(inode.c_str())));
            const size_t from = stat.find("Written:"), to = stat.find("Sectors:");
            return from < to && to != std::string::npos ? stat.substr(from, to - from) : stat;
        };
        const std::string restored =
            entryTimes("-o " + std::to_string(kFat16) + " '" + disk_ + "'", "/Sub/Big File.bin");
        QCOMPARE(restored, entryTimes("'" + (drives_.Dir() / "src.raw") + "'", "/Big File.bin"));
        QVERIFY2(restored.find("Created:\t2001-02-03 04:05:06") != std::string::npos,
                 restored.c_str());
    }

    // Files restored out of an image onto a hidden FAT32 and NTFS partition
    // through the window (a restore, and a drop onto the partition's node),
    // then restored again over themselves: each reads back as the image
    // holds it, the checkers pass, the leftover of an interrupted restore is
    // removed and logged, and no temporary copy stays. The partition's row
    // shows the size its file system holds.
    void restoresAndReplacesOnFat32AndNtfs() {
        struct Case {
            const char* path;
            uint32_t start;
            bool ntfs;
            const char* leftover;
        } cases[] = {{"\\\\.\\disk1.part2", kFat32, false, "~note.txt.89abcdef.kwpart"},
                     {"\\\\.\\disk1.part3", kNtfs, true, "~Big File.bin.0123abcd.kwpart"}};
        for (const Case& c : cases) {
            for (const bool drop : {false, true}) {
                auto form = Start();
                QTreeWidgetItem* image = kw::test::ImageNode(*form, "imgs", "src.kwi");
                QVERIFY(image != nullptr && image->childCount() == 1);
                form->ExploreTree->setCurrentItem(image->child(0));
                form->ContentsList->setCurrentItem(Row(form->ContentsList, "Big File.bin"));
                Row(form->ContentsList, "docs")->setSelected(true);
                QString offered;
                ui_.modal = [&offered, &c](QDialog& d) {
                    auto& dlg = static_cast<TRestoreDlg&>(d);
                    offered = dlg.DestEd->text();
                    dlg.DestEd->setText(c.path);
                    dlg.RestoreBtnClick();
                    return dlg.result();
                };
                if (drop) {
                    QTreeWidgetItem* root = HiddenRoot(*form);
                    root->setExpanded(true);
                    QTreeWidgetItem* node =
                        Child(root, c.ntfs ? "KWNTFS (disk1.part3)" : "KWFAT32 (disk1.part2)");
                    QVERIFY(node != nullptr);
                    auto data = form->BeginDrag(form->ContentsList);
                    QVERIFY(data != nullptr);
                    const QPoint at = form->ExploreTree->visualItemRect(node).center();
                    QVERIFY(form->ViewDragOver(form->ExploreTree, at));
                    QVERIFY(form->ViewDrop(form->ExploreTree, at));
                    form->EndDrag();
                    QCOMPARE(offered, QString(c.path)); // the dialog offers the node dropped on
                } else {
                    form->RestoreExecute();
                }
                for (const auto& m : ui_.messages)
                    qWarning("%s: %s", qPrintable(m.caption), qPrintable(m.text));
                for (const auto& m : ui_.messages)
                    QVERIFY2(m.icon == MsgIcon::Question, qPrintable(m.text)); // overwrite?
                if (!drop) {
                    QVERIFY2(ui_.logged.join('\n').contains(QString("Restore: removed ") + c.path +
                                                            "\\" + c.leftover),
                             qPrintable(ui_.logged.join('\n')));
                    form->ExploreTree->setCurrentItem(HiddenRoot(*form));
                    QTreeWidgetItem* row =
                        Row(form->ContentsList,
                            c.ntfs ? "KWNTFS (disk1.part3)" : "KWFAT32 (disk1.part2)");
                    QVERIFY(row != nullptr);
                    QCOMPARE(row->text(2), FormatByteSize(ToolTotal(c.start, c.ntfs)));
                    kw::test::SaveShot(*form, c.ntfs ? "hidden_sizes.png" : "hidden_fat32.png");
                    QTreeWidgetItem* node = Child(HiddenRoot(*form), row->text(0));
                    form->ExploreTree->setCurrentItem(node);
                    kw::test::SaveShot(*form, c.ntfs ? "hidden_ntfs_restored.png"
                                                     : "hidden_fat32_restored.png");
                }
                form.reset();
                init();
                const std::string vol = drives_.Dir() / "part.vol";
                const std::string copy = "dd if='" + disk_ + "' of='" + vol +
                                         "' bs=512 skip=" + std::to_string(c.start) +
                                         " count=" + std::to_string(c.ntfs ? kNtfsSectors : 73728) +
                                         " status=none";
                QCOMPARE(std::system(copy.c_str()), 0);
                const std::string check = c.ntfs ? "ntfsfix -n '" + vol + "' >/dev/null 2>&1"
                                                 : "fsck.fat -n '" + vol + "' >/dev/null";
                QCOMPARE(std::system(check.c_str()), 0);
                auto read = [&](const std::string& path) {
                    return c.ntfs ? kwtest::Capture("ntfscat '" + vol + "' '" + path + "'")
                                  : kw::test::McopyBytes(vol, path.substr(1),
                                                         drives_.Dir() / "scratch.bin");
                };
                QVERIFY(read("/Big File.bin") == FileBytes(drives_.Dir() / "big.bin"));
                QVERIFY(read("/docs/note.txt") == FileBytes(drives_.Dir() / "hello.txt"));
                if (c.ntfs) {
                    // The FAT entry's last write (local time, as mcopy -m
                    // kept it) is the NTFS file's, to the second FAT holds.
                    std::tm when{};
                    when.tm_year = 101, when.tm_mon = 1, when.tm_mday = 3, when.tm_hour = 4;
                    when.tm_min = 5, when.tm_sec = 6, when.tm_isdst = -1;
                    QCOMPARE(kwtest::NtfsToolTimes(vol, "/Big File.bin").modified,
                             kwtime::FromUnix(std::mktime(&when)));
                }
                const std::string listing = kwtest::Capture(
                    c.ntfs ? "ntfsls -a -R '" + vol + "'" : "mdir -/ -b -i '" + vol + "' ::/");
                QVERIFY2(listing.find(".kwpart") == std::string::npos, listing.c_str());
            }
        }
    }

    // Files restored out of an NTFS image onto the hidden NTFS partition
    // carry the last write, access and creation of their records to 100 ns
    // (as ntfsinfo and istat read them on both volumes), also where a
    // listing's DOS time cannot show them; the volume passes ntfsfix.
    void restoredOntoNtfsFilesCarryTheirRecordsExactTimes() {
        auto form = Start();
        QTreeWidgetItem* image = kw::test::ImageNode(*form, "imgs", "links.kwi");
        QVERIFY(image != nullptr && image->childCount() == 1);
        form->ExploreTree->setCurrentItem(image->child(0));
        QTreeWidgetItem* row = Row(form->ContentsList, "times");
        QVERIFY(row != nullptr);
        form->ContentsList->setCurrentItem(row);
        ui_.modal = [](QDialog& d) {
            auto& dlg = static_cast<TRestoreDlg&>(d);
            dlg.DestEd->setText("\\\\.\\disk1.part3");
            dlg.RestoreBtnClick();
            return dlg.result();
        };
        form->RestoreExecute();
        for (const auto& m : ui_.messages)
            qWarning("%s: %s", qPrintable(m.caption), qPrintable(m.text));
        QVERIFY(ui_.messages.empty());
        form.reset();
        const std::string vol = drives_.Dir() / "part.vol";
        const std::string copy = "dd if='" + disk_ + "' of='" + vol +
                                 "' bs=512 skip=" + std::to_string(kNtfs) +
                                 " count=" + std::to_string(kNtfsSectors) + " status=none";
        QCOMPARE(std::system(copy.c_str()), 0);
        QCOMPARE(std::system(("ntfsfix -n '" + vol + "' >/dev/null 2>&1").c_str()), 0);
        for (const char* name :
             {"1970-01-01-00-00-00.txt", "1979-12-31-23-59-59.txt", "2001-02-03-04-05-07.txt",
              "2001-02-03-04-05-06-1234567.txt", "2107-12-31-23-59-58.txt"}) {
            const std::string path = std::string("/times/") + name;
            kwtest::NtfsTimes source = kwtest::NtfsToolTimes(links_, path);
            kwtest::NtfsTimes restored = kwtest::NtfsToolTimes(vol, path);
            QVERIFY2(source.modified != UINT64_MAX, name);
            source.changed = restored.changed; // the time of the restore
            QVERIFY2(restored == source,
                     (std::string(name) + ": modified " + kwtest::NtfsTimeText(restored.modified) +
                      ", accessed " + kwtest::NtfsTimeText(restored.accessed) + ", created " +
                      kwtest::NtfsTimeText(restored.created))
                         .c_str());
        }
    }
};

QTEST_MAIN(HiddenPartsTest)
#include "hidden_parts_test.moc"
