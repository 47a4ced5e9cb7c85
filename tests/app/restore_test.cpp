// Browsing and restoring out of real images, end to end: FAT volumes made by
// mkfs.fat and mtools, stored into images through the image library, opened
// in the main window, and their files restored and checked against mtools.
#include "app/dialogs/copy_to_image_dlg.h"
#include "app/dialogs/eliding_label.h"
#include "app/dialogs/password_dlg.h"
#include "app/dialogs/progress_dlg.h"
#include "app/dialogs/restore_dlg.h"
#include "app/engine_facade.h"
#include "app/explorer/restore_file.h"
#include "app/explorer/vtfe_prt.h"
#include "app/main_form.h"
#include "app/settings_store.h"
#include "kwvaults.h"
#include "platform/files/sysfile.h"
#include "platform/vfs/vfs.h"
#include "tests/app/app_fixture.h"
#include "tests/app/form_fixture.h"
#include "tests/app/image_fixture.h"
#include "tests/imagestore/legacy/legacy_writer.h"
#include "tests/platform/vfs/fake_extender.h"
#include "tests/support/tool_run.h"

#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QList>
#include <QProgressBar>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>
#include <QTreeWidget>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <set>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>

using namespace kw::app;
using kw::test::Child;
using kw::test::FileBytes;
using kw::test::Row;
using kw::test::SaveShot;
using kw::test::StoreVolume;

class RestoreTest : public QObject {
    Q_OBJECT

    kw::test::TestDrives drives_;
    kw::test::FakeUi ui_;
    MemorySettingsStore settings_;
    std::string raw_;

    std::unique_ptr<TMainForm> Start() { return kw::test::StartMainForm(ui_, settings_, drives_); }

    // The node of an image under T:\imgs, expanded.
    QTreeWidgetItem* ImageNode(TMainForm& form, const QString& name) {
        return kw::test::ImageNode(form, "imgs", name);
    }

    // Restores the partition's TEN.BIN (or another entry of its root) into
    // the folder dest through the restore dialog.
    void RestoreTen(TMainForm& form, const QString& dest, const QString& entry = "TEN.BIN",
                    const QString& image = "sample.kwi") {
        QTreeWidgetItem* part = ImageNode(form, image)->child(0);
        form.ExploreTree->setCurrentItem(part);
        form.ContentsList->setCurrentItem(Row(form.ContentsList, entry));
        ui_.modal = [dest](QDialog& d) {
            auto& dlg = static_cast<TRestoreDlg&>(d);
            dlg.DestEd->setText(dest);
            dlg.RestoreBtnClick();
            return dlg.result();
        };
        form.RestoreExecute();
    }

    // RestoreTen with the process's file size limited to limit bytes, as on
    // a target that fills up.
    void RestoreTenWithFileLimit(TMainForm& form, const QString& dest, rlim_t limit) {
        struct rlimit old;
        QCOMPARE(::getrlimit(RLIMIT_FSIZE, &old), 0);
        const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = old;
        small.rlim_cur = limit;
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &small), 0);
        RestoreTen(form, dest);
        ::setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, oldHandler);
    }

    // mcopy's bytes of a file of the raw volume.
    std::string Expected(const std::string& inVolume) {
        return kw::test::McopyBytes(raw_, inVolume, drives_.Dir() / "expected.bin");
    }

    // The last write and access of a file of the FAT volume as istat reads
    // its entry (local times; the tests run in UTC), as seconds since 1970.
    std::pair<int64_t, int64_t> ToolTimes(const std::string& inVolume) {
        const std::string inode = kwtest::Capture("ifind -n '" + inVolume + "' '" + raw_ + "'");
        const std::string stat =
            kwtest::Capture("istat '" + raw_ + "' " + std::to_string(std::atoll(inode.c_str())));
        auto seconds = [&stat](const std::string& label) -> int64_t {
            const size_t at = stat.find(label + ":\t");
            std::tm tm{};
            std::istringstream in(at == std::string::npos ? ""
                                                          : stat.substr(at + label.size() + 2));
            in >> std::get_time(&tm, "%Y-%m-%d %H:%M:%S");
            return in.fail() ? -1 : int64_t{timegm(&tm)};
        };
        return {seconds("Written"), seconds("Accessed")};
    }
    static std::pair<int64_t, int64_t> HostTimes(const std::filesystem::path& file) {
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0 || st.st_mtim.tv_nsec != 0 || st.st_atim.tv_nsec != 0)
            return {};
        return {st.st_mtim.tv_sec, st.st_atim.tv_sec};
    }

    // Regular files below a folder of the test drive.
    int FilesBelow(const std::filesystem::path& folder) {
        int n = 0;
        if (std::filesystem::exists(folder))
            for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
                n += e.is_regular_file() ? 1 : 0;
        return n;
    }

    // An image of "tree": three folders of three files (777 bytes) and one
    // more (10,000 bytes) in "dir 02".
    void MakeTreeImage() {
        const std::string raw = drives_.Dir() / "tree.raw";
        if (std::filesystem::exists(raw))
            return;
        const std::string d = drives_.Dir().path(), m = " -i " + raw + " ";
        std::string cmd = "mkfs.fat -C -F 12 " + raw + " 1024 >/dev/null && mmd" + m +
                          "::/tree '::/tree/dir 01' '::/tree/dir 02' '::/tree/dir 03'";
        for (const char* dir : {"dir 01", "dir 02", "dir 03"})
            for (const char* file : {"a.bin", "b.bin", "c.bin"})
                cmd += " && mcopy" + m + d + "/small.bin '::/tree/" + dir + "/" + file + "'";
        cmd += " && mcopy" + m + d + "/ten.bin '::/tree/dir 02/big.bin'";
        QCOMPARE(std::system(cmd.c_str()), 0);
        QCOMPARE(StoreVolume(raw, drives_.Dir() / "imgs/tree.kwi", {}), 0);
    }

private slots:
    void initTestCase() {
        kw::test::UseEmptyDisk(drives_.Dir());
        std::filesystem::create_directories(drives_.Dir() / "imgs");
        raw_ = (drives_.Dir() / "fat.raw");
        kw::test::WritePatternFiles(drives_.Dir().path());
        const std::string d = drives_.Dir().path(), m = " -i " + raw_ + " ";
        const std::string cmd = "mkfs.fat -C -F 16 -n SYSTEM " + raw_ + " 16384 >/dev/null && mmd" +
                                m + "::/top ::/top/mid ::/top/mid/low ::/empty && mcopy" + m + d +
                                "/ten.bin ::/TEN.BIN && mcopy" + m + d +
                                "/small.bin ::/top/a.bin && mcopy" + m + d +
                                "/ten.bin ::/top/mid/b.bin && mcopy" + m + d +
                                "/small.bin '::/top/mid/low/A rather long name.data'";
        QCOMPARE(std::system(cmd.c_str()), 0);
        QCOMPARE(StoreVolume(raw_, (drives_.Dir() / "imgs/sample.kwi"), {}), 0);
        QCOMPARE(StoreVolume(raw_, (drives_.Dir() / "imgs/locked.kwi"), u"s\u00e9cret"), 0);
        drives_.Dir().Write("imgs/damaged.kwi", std::string(4096, 'x'));
        WriteOlderSplitImage(raw_, drives_.Dir() / "imgs/older.kwi", 50000);
    }

    // A raw volume as an older-format image split at limit bytes whose
    // continuation records keep their span flag, as other writers leave it:
    // blocks of 4 KiB, those holding a byte other than zero and the first 32
    // (boot sector, FATs, root folder) stored.
    void WriteOlderSplitImage(const std::string& volume, const std::string& path, uint64_t limit) {
        const std::string raw = FileBytes(volume);
        kw::legacy::testing::LegacyPartition p;
        constexpr size_t kBlock = 4096;
        p.sectorsPerBlock = 8;
        p.blockCount = p.usedBlocks = 0;
        p.totalSectors = uint32_t(raw.size() / 512);
        p.blockCount = uint32_t(raw.size() / kBlock);
        p.bitmap.assign((p.blockCount + 7) / 8, 0);
        p.partitionType = 0x06;
        for (uint32_t b = 0; b < p.blockCount; ++b) {
            const char* at = raw.data() + size_t(b) * kBlock;
            if (b >= 32 && std::all_of(at, at + kBlock, [](char c) { return c == 0; }))
                continue;
            p.bitmap[b / 8] |= uint8_t(1 << (b % 8));
            p.data.insert(p.data.end(), at, at + kBlock);
            ++p.usedBlocks;
        }
        kw::legacy::testing::LegacyImage layout;
        layout.volumeLimit = limit;
        layout.lastKeepsSpan = true;
        const auto files = kw::legacy::testing::writeLegacyImage(path, layout, {p});
        QVERIFY(files.size() >= 3);
    }

    void init() {
        ui_.messages.clear();
        ui_.answers.clear();
        ui_.modal = nullptr;
    }

    // Expand, browse, restore a file and a three-level folder to a new folder.
    void restoresFileAndFolderTreeByteEqual() {
        auto form = Start();
        QTreeWidgetItem* image = ImageNode(*form, "sample.kwi");
        QVERIFY(image != nullptr);
        QCOMPARE(image->childCount(), 1);
        QTreeWidgetItem* part = image->child(0);
        QCOMPARE(part->text(0), QString("E: (SYSTEM)"));
        form->ExploreTree->setCurrentItem(image);
        QTreeWidgetItem* row = Row(form->ContentsList, "E: (SYSTEM)");
        QVERIFY(row != nullptr);
        QCOMPARE(row->text(1), QString("E"));
        QCOMPARE(row->text(2), QString("FAT"));
        QCOMPARE(row->text(3), QString("Primary"));
        QCOMPARE(row->text(5), QString("16 MB"));
        SaveShot(*form, "image_partitions.png");

        part->setExpanded(true);
        QVERIFY(Child(part, "top") != nullptr && Child(part, "empty") != nullptr);
        form->ExploreTree->setCurrentItem(part);
        QTreeWidgetItem* ten = Row(form->ContentsList, "TEN.BIN");
        QVERIFY(ten != nullptr);
        QCOMPARE(ten->text(1), QString("10,000"));
        QVERIFY(Row(form->ContentsList, ".") == nullptr &&
                Row(form->ContentsList, "..") == nullptr);
        SaveShot(*form, "partition_files.png");

        form->ContentsList->setCurrentItem(ten);
        Row(form->ContentsList, "top")->setSelected(true);
        Row(form->ContentsList, "empty")->setSelected(true);
        QVERIFY(form->Restore->isEnabled());
        const uint64_t listedTime = static_cast<VtfePrtFile*>(VtfeItem::OfRow(ten))->Time();
        ui_.modal = [](QDialog& d) {
            auto& dlg = static_cast<TRestoreDlg&>(d);
            dlg.DestEd->setText("T:\\out\\new");
            dlg.RestoreBtnClick();
            return dlg.result();
        };
        form->RestoreExecute();
        QCOMPARE(ui_.messages.size(), size_t(1));
        QCOMPARE(ui_.messages[0].text, "The directory " +
                                           QString::fromStdString(drives_.Dir() / "out/new") +
                                           " does not exist.\nWould you like to create it?");
        const std::filesystem::path out = drives_.Dir() / "out/new";
        // FAT's own times (the write to 2 s, the day of the last access), seen
        // before a read of the copy moves its access time.
        QCOMPARE(HostTimes(out / "TEN.BIN"), ToolTimes("/TEN.BIN"));
        QCOMPARE(FileBytes(out / "TEN.BIN"), Expected("TEN.BIN"));
        QCOMPARE(FileBytes(out / "top/a.bin"), Expected("top/a.bin"));
        QCOMPARE(FileBytes(out / "top/mid/b.bin"), Expected("top/mid/b.bin"));
        QCOMPARE(FileBytes(out / "top/mid/low/A rather long name.data"),
                 Expected("top/mid/low/A rather long name.data"));
        QVERIFY(std::filesystem::is_directory(out / "empty"));
        kw::vfs::VFS_ENTRY info;
        QVERIFY(drives_.Vfs().GetFileInfo("T:\\out\\new\\TEN.BIN", &info));
        QCOMPARE(info.time, listedTime);
        for (const auto& e : std::filesystem::recursive_directory_iterator(out))
            QVERIFY2(e.path().extension() != ".kwpart", e.path().c_str());

        // Again: the answers of the overwrite question start over each time.
        // A changed copy shows whether a file was skipped or replaced.
        drives_.Dir().Write("out/new/top/mid/b.bin", "stale");
        ui_.messages.clear();
        ui_.answers = {MsgAnswer::NoToAll};
        form->RestoreExecute();
        QCOMPARE(ui_.messages.size(), size_t(1));
        QVERIFY(
            ui_.messages[0].text.endsWith("already exists.\nDo you want to overwrite the file?"));
        QCOMPARE(FileBytes(out / "top/mid/b.bin"), std::string("stale"));
        ui_.messages.clear();
        ui_.answers = {MsgAnswer::YesToAll};
        form->RestoreExecute();
        QCOMPARE(ui_.messages.size(), size_t(1));
        QCOMPARE(FileBytes(out / "top/mid/b.bin"), Expected("top/mid/b.bin"));

        // Restored three times, each file is listed once.
        QTreeWidgetItem* shown = Child(Child(Child(form->MyComputerNode(), " (T:)"), "out"), "new");
        QVERIFY(shown != nullptr);
        form->ExploreTree->setCurrentItem(shown);
        int tens = 0;
        for (int i = 0; i < form->ContentsList->topLevelItemCount(); ++i)
            tens += form->ContentsList->topLevelItem(i)->text(0) == "TEN.BIN";
        QCOMPARE(tens, 1);
    }

    // A split older-format image whose last continuation record keeps its
    // span flag restores byte-equal.
    void restoresOutOfASplitOlderFormatImage() {
        auto form = Start();
        RestoreTen(*form, "T:\\older", "top", "older.kwi");
        const std::filesystem::path out = drives_.Dir() / "older";
        QCOMPARE(FileBytes(out / "top/a.bin"), Expected("top/a.bin"));
        QCOMPARE(FileBytes(out / "top/mid/b.bin"), Expected("top/mid/b.bin"));
        QCOMPARE(FileBytes(out / "top/mid/low/A rather long name.data"),
                 Expected("top/mid/low/A rather long name.data"));
    }

    // With one continuation file of the split older-format image missing in
    // turn, "top" restores what does not reach it; each file that does fails
    // alone, its message naming the missing file.
    void aMissingOlderFormatFileIsNamedByTheFilesThatReachIt() {
        const std::filesystem::path imgs = drives_.Dir() / "imgs";
        int named = 0;
        for (int n = 2; std::filesystem::exists(imgs / ("older.00" + std::to_string(n))); ++n) {
            const std::filesystem::path file = imgs / ("older.00" + std::to_string(n));
            std::filesystem::rename(file, drives_.Dir() / "away");
            init();
            {
                auto form = Start();
                RestoreTen(*form, "T:\\gap" + QString::number(n), "top", "older.kwi");
            }
            std::filesystem::rename(drives_.Dir() / "away", file);
            const std::filesystem::path out = drives_.Dir() / ("gap" + std::to_string(n));
            for (const char* f :
                 {"top/a.bin", "top/mid/b.bin", "top/mid/low/A rather long name.data"})
                if (std::filesystem::exists(out / f))
                    QCOMPARE(FileBytes(out / f), Expected(f));
            for (const auto& m : ui_.messages) {
                if (!m.text.contains("Image file could not be opened"))
                    continue;
                QVERIFY2(m.text.endsWith("Image file could not be opened. Missing file: " +
                                         QString::fromStdString(file.string())),
                         qPrintable(m.text));
                ++named;
            }
        }
        QVERIFY(named > 0);
    }

    // A folder tree out of an older-format set split at 40,000 bytes, each
    // continuation file missing in turn: "t100" holds a0 to a3 of 25 files
    // each, every folder made before its files, so that the folders' own
    // clusters lie in different files of the set. The end counts what was
    // asked: each of the 100 files is on the disk (as mtools reads it), or
    // failed by name, or lay in a folder that could not be read, which is
    // not made and is counted with what it holds; every failure names the
    // missing file; the first line says how many were restored and counts
    // the files and folders left out, never "N of N" with one left out.
    void restoreEndCountsWhatAnOlderSetCouldNotReach() {
        namespace fs = std::filesystem;
        const fs::path src = drives_.Dir() / "t100src";
        const std::string raw = drives_.Dir() / "t100.raw";
        const fs::path imgs = drives_.Dir() / "imgs";
        fs::create_directories(src);
        auto fileName = [](int f) { return "f" + std::to_string(100 + f).substr(1) + ".bin"; };
        for (int f = 0; f < 25; ++f) {
            std::string bytes(1500, '\0');
            for (size_t i = 0; i < bytes.size(); ++i)
                bytes[i] = char(i * (f + 3) + f);
            std::ofstream(src / fileName(f), std::ios::binary) << bytes;
        }
        std::string cmd =
            "mkfs.fat -C -F 12 -s 4 " + raw + " 2048 >/dev/null && mmd -i " + raw + " ::/t100";
        for (int a = 0; a < 4; ++a)
            cmd += " && mmd -i " + raw + " ::/t100/a" + std::to_string(a) + " && mcopy -i " + raw +
                   " " + src.string() + "/*.bin ::/t100/a" + std::to_string(a) + "/";
        // mtools' copy of the tree, to compare with.
        const fs::path expected = drives_.Dir() / "t100tools";
        cmd += " && mcopy -s -n -i " + raw + " ::/t100 " + expected.string();
        QCOMPARE(std::system(cmd.c_str()), 0);
        WriteOlderSplitImage(raw, imgs / "t100.kwi", 40000);
        auto continuation = [&imgs](int n) {
            const std::string three = std::to_string(1000 + n).substr(1);
            return imgs / ("t100." + three);
        };
        int foldersLeft = 0, filesFailed = 0;
        for (int n = 2; fs::exists(continuation(n)); ++n) {
            const fs::path missing = continuation(n);
            const QString where = QString::fromStdString("without " + missing.string());
            fs::rename(missing, drives_.Dir() / "away");
            const std::string folder = "t100out" + std::to_string(n);
            fs::create_directories(drives_.Dir() / folder);
            init();
            ui_.answers = {MsgAnswer::SkipAll};
            {
                auto form = Start();
                RestoreTen(*form, QString::fromStdString("T:\\" + folder), "t100", "t100.kwi");
            }
            fs::rename(drives_.Dir() / "away", missing);
            QVERIFY2(!ui_.messages.empty(), qPrintable(where));
            const QString end = ui_.messages.back().text;
            const QString whereEnd = where + ":\n" + end;
            // What reached the disk, each file whole. A folder's entries lie in
            // one cluster: it is read whole or not at all.
            const fs::path out = fs::path(drives_.Dir() / folder) / "t100";
            int onDisk = 0, folders = 0;
            for (int a = 0; a < 4; ++a) {
                const fs::path dir = out / ("a" + std::to_string(a));
                folders += fs::exists(dir) ? 0 : 1;
                for (int f = 0; f < 25; ++f) {
                    if (!fs::exists(dir / fileName(f)))
                        continue;
                    ++onDisk;
                    const fs::path inTree = fs::path("a" + std::to_string(a)) / fileName(f);
                    QVERIFY2(FileBytes(out / inTree) == FileBytes(expected / inTree),
                             qPrintable(where + ": " + QString::fromStdString(inTree)));
                }
            }
            QCOMPARE(FilesBelow(drives_.Dir() / folder), onDisk);
            const int files = 25 * (4 - folders) - onDisk; // in the folders made
            // Each failure is shown, and names the file of the set that is missing.
            const qsizetype listed = end.indexOf("\n\nFailures:\n");
            QStringList failures =
                listed < 0 ? QStringList() : end.mid(listed + 12).split('\n', Qt::SkipEmptyParts);
            int more = 0;
            if (!failures.isEmpty() && failures.back().startsWith("... and "))
                more = failures.takeLast().mid(8).section(' ', 0, 0).toInt();
            QCOMPARE(int(failures.size()) + more, folders + files);
            for (const QString& line : failures)
                QVERIFY2(line.endsWith(" Image file could not be opened. Missing file: " +
                                       QString::fromStdString(missing.string())),
                         qPrintable(where + ": " + line));
            if (onDisk == 100) {
                QVERIFY2(!end.startsWith("Restored"), qPrintable(whereEnd));
                continue;
            }
            auto count = [](int n, const char* one, const char* many) {
                return n == 1 ? QString("1 ") + one : QString("%1 %2").arg(n).arg(many);
            };
            const QString head =
                folders == 0
                    ? QString("Restored %1 of 100 files; not restored (%2):\n")
                          .arg(onDisk)
                          .arg(100 - onDisk)
                    : QString("Restored %1; not restored (%2%3):\n")
                          .arg(count(onDisk, "file", "files"), count(folders, "folder", "folders"),
                               files == 0 ? QString() : ", " + count(files, "file", "files"));
            QVERIFY2(end.startsWith(head), qPrintable(whereEnd));
            QVERIFY2(files == 0 || end.contains(QString("\n%1 failed").arg(files)),
                     qPrintable(whereEnd));
            QVERIFY2(folders == 0 ||
                         end.contains("\n" + count(folders,
                                                   "folder that could not be read, with what it "
                                                   "holds",
                                                   "folders that could not be read, with what "
                                                   "they hold")),
                     qPrintable(whereEnd));
            foldersLeft += folders;
            filesFailed += files;
        }
        // The set put folders and files into the missing files alike.
        QVERIFY(foldersLeft > 0 && filesFailed > 0);
    }

    // The bar of a restore moves by the files and bytes restored (a
    // folder's share is its files), and the window names the file at hand.
    void progressFollowsFilesAndBytes() {
        std::vector<int> bar;
        QStringList names;
        ui_.onProcessEvents = [&] {
            if (VtfeProgDlg == nullptr)
                return;
            if (bar.empty() || bar.back() != VtfeProgDlg->ProgBar->value())
                bar.push_back(VtfeProgDlg->ProgBar->value());
            const QString shown = VtfeProgDlg->ProgLbl->text();
            if (names.isEmpty() || names.back() != shown)
                names << shown;
        };
        const auto unhook = qScopeGuard([this] { ui_.onProcessEvents = nullptr; });
        std::filesystem::remove_all(drives_.Dir() / "progress");
        std::filesystem::create_directories(drives_.Dir() / "progress");
        auto form = Start();
        RestoreTen(*form, "T:\\progress", "top"); // three files in three folders
        QVERIFY(std::is_sorted(bar.begin(), bar.end()));
        QCOMPARE(bar.back(), 100);
        const auto between =
            std::count_if(bar.begin(), bar.end(), [](int v) { return v > 0 && v < 100; });
        QVERIFY2(between >= 2, qPrintable(QString::number(between))); // after each but the last
        for (const char* name : {"a.bin", "b.bin", "A rather long name.data"})
            QVERIFY2(std::any_of(names.begin(), names.end(),
                                 [name](const QString& n) { return n.endsWith(name); }),
                     qPrintable(names.join(" | ")));
    }

    // Where a typed destination lands: a host path ("/...", "~/...") and a
    // drive path name the same folder, a relative one lies in the current
    // folder, and a host path whose name holds "\\" is refused. The tree
    // arrives below it, never as files with "\\" in their names beside it.
    void typedDestinationIsWhereTheFilesLand_data() {
        QTest::addColumn<QString>("typed");   // "@" stands for the T: folder
        QTest::addColumn<QString>("landing"); // below T:; empty: refused
        QTest::newRow("host path") << "@/typed/abs"
                                   << "typed/abs";
        QTest::newRow("host path with dots") << "@/typed/x/../dots/"
                                             << "typed/dots";
        QTest::newRow("home") << "~/typed/home"
                              << "typed/home";
        QTest::newRow("drive path") << "T:\\typed\\drive"
                                    << "typed/drive";
        QTest::newRow("relative") << "typed/rel"
                                  << "typed/rel";
        QTest::newRow("backslash in a name") << "@/typed/a\\b"
                                             << "";
    }
    void typedDestinationIsWhereTheFilesLand() {
        QFETCH(QString, typed);
        QFETCH(QString, landing);
        namespace fs = std::filesystem;
        const QString root = QString::fromStdString(drives_.Dir().path());
        typed.replace('@', root);
        const QByteArray oldHome = qgetenv("HOME");
        qputenv("HOME", root.toUtf8());
        std::string oldCurrent;
        QVERIFY(drives_.Vfs().GetCurrentDirectory(&oldCurrent));
        QVERIFY(drives_.Vfs().SetCurrentDirectory("T:\\"));
        const auto restore = qScopeGuard([&] {
            qputenv("HOME", oldHome);
            drives_.Vfs().SetCurrentDirectory(oldCurrent);
            fs::remove_all(drives_.Dir() / "typed");
        });
        auto form = Start();
        RestoreTen(*form, typed, "top");
        if (landing.isEmpty()) {
            QCOMPARE(ui_.messages.size(), size_t(1));
            QCOMPARE(ui_.messages[0].text,
                     "The name \"a\\b\" in " + typed +
                         " contains \"\\\", which no file or folder name on this machine may "
                         "hold.");
            QVERIFY(!fs::exists(drives_.Dir() / "typed"));
            return;
        }
        const fs::path out = drives_.Dir() / landing.toStdString();
        QCOMPARE(ui_.messages.size(), size_t(1)); // may it be created?
        QCOMPARE(ui_.messages[0].text, "The directory " + QString::fromStdString(out) +
                                           " does not exist.\nWould you like to create it?");
        QCOMPARE(FileBytes(out / "top/mid/b.bin"), Expected("top/mid/b.bin"));
        for (const auto& e : fs::recursive_directory_iterator(drives_.Dir() / "typed"))
            QVERIFY2(e.path().filename().string().find('\\') == std::string::npos,
                     e.path().c_str());
    }

    // An existing file is replaced only by a whole copy. Whatever fails, it
    // stays as it was, the user's own file named like a temporary copy
    // stays, no temporary copy is left, and a failure is shown once.
    void replacingKeepsTheOldFileUntilTheCopyIsWhole_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<bool>("readOnly");
        QTest::addColumn<QString>("error"); // the one error shown; empty: none
        const QString dest = "R:\\out\\TEN.BIN";
        QTest::newRow("replaced") << "" << false << "";
        QTest::newRow("read-only replaced") << "" << true << "";
        QTest::newRow("rename fails")
            << "rename" << false
            << "Unable to replace the file " + dest +
                   "; it is left as it was.\nThe file could not be written to successfully.";
        QTest::newRow("rename fails, read-only")
            << "rename" << true
            << "Unable to replace the file " + dest +
                   "; it is left as it was.\nThe file could not be written to successfully.";
        QTest::newRow("flush fails")
            << "flush" << false << "Unable to write the file " + dest + ".\nInput/output error";
        QTest::newRow("target full")
            << "full" << false << "Unable to write the file " + dest + ".\nFile too large";
        QTest::newRow("copy not creatable")
            << "protected" << false
            << "Unable to create the file " + dest +
                   ".\nThe file could not be written to successfully.";
        QTest::newRow("cancelled mid-copy") << "cancel" << false << "";
    }
    void replacingKeepsTheOldFileUntilTheCopyIsWhole() {
        QFETCH(QString, fault);
        QFETCH(bool, readOnly);
        QFETCH(QString, error);
        namespace fs = std::filesystem;
        kw::test::TempDir dir;
        dir.Write("out/TEN.BIN", "old bytes");
        dir.Write("out/~TEN.BIN.kwpart", "the user's own file");
        if (readOnly)
            fs::permissions(dir / "out/TEN.BIN", fs::perms::owner_read);
        kw::test::FakeRemovableExtender fake('R', dir.path());
        drives_.Vfs().AddExtender(&fake);
        const auto unlink = qScopeGuard([this, &fake] {
            drives_.Vfs().RemoveExtender(&fake);
            ui_.onProcessEvents = nullptr;
        });
        fake.SetReplaceFails(fault == "rename");
        fake.SetFlushFails(fault == "flush");
        if (fault == "cancel")
            ui_.onProcessEvents = [] {
                if (VtfeProgDlg != nullptr)
                    VtfeProgDlg->CancelBtnClick();
            };
        auto form = Start();
        fake.SetWriteProtected(fault == "protected");
        if (fault == "full")
            RestoreTenWithFileLimit(*form, "R:\\out", 4096);
        else
            RestoreTen(*form, "R:\\out");

        const bool replaced = fault.isEmpty();
        QCOMPARE(dir.Read("out/TEN.BIN"), replaced ? Expected("TEN.BIN") : "old bytes");
        const auto perms = fs::status(dir / "out/TEN.BIN").permissions();
        QCOMPARE((perms & fs::perms::owner_write) == fs::perms::none, readOnly && !replaced);
        QCOMPARE(dir.Read("out/~TEN.BIN.kwpart"), std::string("the user's own file"));
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir / "out"))
            names.insert(e.path().filename());
        QCOMPARE(names, (std::set<std::string>{"TEN.BIN", "~TEN.BIN.kwpart"}));

        QVERIFY(!ui_.messages.empty());
        QVERIFY(ui_.messages[0].text.endsWith(readOnly ? "is a read-only file.\nDo you want to "
                                                         "overwrite the file?"
                                                       : "already exists.\nDo you want to "
                                                         "overwrite the file?"));
        QStringList errors;
        for (const auto& m : ui_.messages)
            if (m.icon == MsgIcon::Error)
                errors << m.text;
        QCOMPARE(errors, error.isEmpty() ? QStringList() : QStringList{error});
    }

    // A folder where a file is to go is never offered to be overwritten (a
    // file cannot replace it): the file is not restored, and what is offered
    // is what can be done: OK for one file; Skip, Skip All or Cancel among
    // several, also after "Yes to All"; the folder is left whole.
    void aFolderInTheFilesPlaceIsNeverOfferedToBeOverwritten_data() {
        QTest::addColumn<QString>("entry");  // restored out of the root
        QTest::addColumn<QString>("folder"); // a folder in the place of this file
        QTest::addColumn<QList<MsgAnswer>>("answers");
        QTest::addColumn<int>("restored");
        QTest::newRow("one file") << "TEN.BIN"
                                  << "TEN.BIN" << QList<MsgAnswer>{} << 0;
        QTest::newRow("several, skip") << "top"
                                       << "top/a.bin" << QList<MsgAnswer>{MsgAnswer::Skip} << 2;
        QTest::newRow("several, cancel") << "top"
                                         << "top/a.bin" << QList<MsgAnswer>{MsgAnswer::Cancel} << 0;
        QTest::newRow("several, after yes to all")
            << "top"
            << "top/mid/low/A rather long name.data"
            << QList<MsgAnswer>{MsgAnswer::YesToAll, MsgAnswer::Skip} << 2;
    }
    void aFolderInTheFilesPlaceIsNeverOfferedToBeOverwritten() {
        QFETCH(QString, entry);
        QFETCH(QString, folder);
        QFETCH(QList<MsgAnswer>, answers);
        QFETCH(int, restored);
        namespace fs = std::filesystem;
        const fs::path out = drives_.Dir() / "infolder";
        fs::remove_all(out);
        drives_.Dir().Write("infolder/" + folder.toStdString() + "/keep.txt", "kept");
        if (!answers.isEmpty() && answers.front() == MsgAnswer::YesToAll)
            drives_.Dir().Write("infolder/top/a.bin", "old"); // asked first: Yes to All
        auto form = Start();
        ui_.answers = std::deque<MsgAnswer>(answers.begin(), answers.end());
        RestoreTen(*form, "T:\\infolder", entry);
        const QString blocked =
            "Unable to restore the file " +
            drives_.Shown("T:\\infolder\\" + QString(folder).replace('/', '\\')) +
            ": a folder of that name is in its place.\nThe folder is left as it was.";
        const std::vector<kw::test::FakeUi::Shown>& shown = ui_.messages;
        QVERIFY(!shown.empty());
        auto at = std::find_if(shown.begin(), shown.end(),
                               [&](const auto& m) { return m.text == blocked; });
        QVERIFY2(at != shown.end(), qPrintable(shown.front().text));
        QCOMPARE(at->buttons, entry == "top" ? MsgButtons::SkipAllCancel : MsgButtons::Ok);
        for (const auto& m : shown)
            QVERIFY2(!m.text.contains("overwrite the folder"), qPrintable(m.text));
        QCOMPARE(drives_.Dir().Read("infolder/" + folder.toStdString() + "/keep.txt"),
                 std::string("kept"));
        QCOMPARE(FilesBelow(out) - 1, restored); // keep.txt besides
        if (entry == "top" && answers.front() != MsgAnswer::Cancel)
            QVERIFY2(
                shown.back().text.startsWith(
                    QString("Restored %1 of 3 files; not restored (1):\n1 failed\n").arg(restored)),
                qPrintable(shown.back().text));
    }

    // A restored file gets its time and attributes before the sync that
    // makes it durable, and is renamed into place only after it; its folder
    // is synced once after that.
    void restoredFileIsDurableBeforeItIsPlaced() {
        kw::test::TempDir dir;
        kw::test::FakeRemovableExtender fake('R', dir.path());
        drives_.Vfs().AddExtender(&fake);
        const auto unlink = qScopeGuard([this, &fake] { drives_.Vfs().RemoveExtender(&fake); });
        auto form = Start();
        dir.Write("out/keep", "");
        RestoreTen(*form, "R:\\out");
        QVERIFY(ui_.messages.empty());
        QStringList steps;
        for (const std::string& step : fake.steps)
            steps << QString::fromStdString(step.substr(0, step.find(" ~")));
        QCOMPARE(steps, (QStringList{"time", "attributes", "sync", "rename", "sync folder"}));

        // A folder sync that fails is shown: the files may not survive.
        fake.SetSyncFolderFails(true);
        ui_.answers = {MsgAnswer::Yes}; // replace TEN.BIN
        RestoreTen(*form, "R:\\out");
        QCOMPARE(ui_.messages.size(), size_t(2));
        QCOMPARE(ui_.messages[1].text,
                 QString("The files restored into R:\\out may be lost on a power failure: the "
                         "folder could not be written to the disk.\nInput/output error"));
    }

    // On a volume that syncs at once, the copies of a restore wait under their
    // temporary names for one sync of the volume and are placed after it; a
    // failed sync places none of them and leaves no copy behind.
    void copiesOnAVolumeThatSyncsAtOnceArePlacedAfterOneSync() {
        namespace fs = std::filesystem;
        kw::test::TempDir dir;
        kw::test::FakeRemovableExtender fake('R', dir.path());
        fake.SetSyncsVolumes(true);
        drives_.Vfs().AddExtender(&fake);
        const auto unlink = qScopeGuard([this, &fake] { drives_.Vfs().RemoveExtender(&fake); });
        auto form = Start();
        dir.Write("out/keep", "");
        RestoreTen(*form, "R:\\out", "top");
        QVERIFY(ui_.messages.empty());
        QStringList steps;
        for (const std::string& step : fake.steps)
            steps << QString::fromStdString(step.substr(0, step.find(" ~")));
        QVERIFY(!steps.contains("sync")); // no file syncs on its own
        const qsizetype volume = steps.indexOf("sync volume");
        QVERIFY(volume > 0);
        QVERIFY(steps.indexOf("rename") > volume); // every rename after the sync
        QVERIFY(steps.lastIndexOf("time") < volume);
        QCOMPARE(FileBytes(dir / "out/top/mid/b.bin"), Expected("top/mid/b.bin"));

        fs::remove_all(dir / "out/top");
        fake.SetSyncVolumeFails(true);
        RestoreTen(*form, "R:\\out", "top");
        QVERIFY(!ui_.messages.empty());
        QVERIFY(ui_.messages[0].text.startsWith("Unable to write the file "));
        for (const auto& e : fs::recursive_directory_iterator(dir / "out"))
            QVERIFY2(!e.is_regular_file() || e.path().filename() == "keep", e.path().c_str());
    }

    // The copies of a tree restored into one file system are made durable
    // by one sync of it, not one per folder they lie in.
    void copiesOfATreeOnOneFileSystemAreSyncedOnce() {
        MakeTreeImage();
        std::filesystem::remove_all(drives_.Dir() / "synced");
        std::filesystem::create_directories(drives_.Dir() / "synced");
        auto form = Start();
        const uint64_t before = kw::sys::sysFileSystemSyncs();
        RestoreTen(*form, "T:\\synced", "tree", "tree.kwi");
        QVERIFY(ui_.messages.empty());
        QCOMPARE(FilesBelow(drives_.Dir() / "synced"), 10);
        QCOMPARE(kw::sys::sysFileSystemSyncs() - before, uint64_t(1));
    }

    // Folders the user lets the restore create are synced in their parents,
    // the deepest first, before anything is restored into them.
    void createdFoldersAreSyncedInTheirParents() {
        kw::test::TempDir dir;
        kw::test::FakeRemovableExtender fake('R', dir.path());
        drives_.Vfs().AddExtender(&fake);
        const auto unlink = qScopeGuard([this, &fake] { drives_.Vfs().RemoveExtender(&fake); });
        auto form = Start();
        ui_.answers = {MsgAnswer::Yes}; // create the folders
        RestoreTen(*form, "R:\\new\\deep");
        QCOMPARE(ui_.messages.size(), size_t(1));
        QCOMPARE(fake.syncedFolders,
                 (std::vector<std::string>{"R:\\new", "R:\\", "R:\\new\\deep"}));
        QVERIFY(std::filesystem::is_regular_file(dir / "new/deep/TEN.BIN"));
    }

    // What an interrupted restore left in the folder (exactly its temporary
    // names, files only) is removed by the next restore into it, and the log
    // names each.
    void leftoversOfAnInterruptedRestoreAreRemoved() {
        namespace fs = std::filesystem;
        kw::test::TempDir dir;
        const std::set<std::string> kept = {"~TEN.BIN.kwpart",        "~X.0123ABCD.kwpart",
                                            "~X.0123abcd.kwpart.txt", ".0123abcd.kwpart",
                                            "~X.0123abc.kwpart",      "~X-0123abcd.kwpart"};
        for (const std::string& name : kept)
            dir.Write("out/" + name, "the user's");
        dir.Write("out/~TEN.BIN.0123abcd.kwpart", "left");
        dir.Write("out/~OLD REPORT.TXT.deadbeef.kwpart", "left");
        fs::create_directories(dir / "out/~D.01234567.kwpart");
        kw::test::FakeRemovableExtender fake('R', dir.path());
        drives_.Vfs().AddExtender(&fake);
        const auto unlink = qScopeGuard([this, &fake] { drives_.Vfs().RemoveExtender(&fake); });
        auto form = Start();
        RestoreTen(*form, "R:\\out");
        QVERIFY(ui_.messages.empty());
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir / "out"))
            names.insert(e.path().filename());
        std::set<std::string> expected = kept;
        expected.insert({"TEN.BIN", "~D.01234567.kwpart"});
        QCOMPARE(names, expected);
        ui_.logged.sort(); // in the folder's listing order
        QCOMPARE(
            ui_.logged,
            (QStringList{"Restore: removed R:\\out\\~OLD REPORT.TXT.deadbeef.kwpart, left by an "
                         "interrupted restore.",
                         "Restore: removed R:\\out\\~TEN.BIN.0123abcd.kwpart, left by an "
                         "interrupted restore."}));
    }

    // Unreadable files of a damaged image (their sizes outrun their
    // clusters): each failure offers Skip, Skip All and Cancel, and with more
    // than one the end lists every one; the files read whole are restored,
    // a failed one leaves nothing, and Cancel stops the restore there.
    void unreadableFilesAreSkippedOrStopTheRestore_data() {
        QTest::addColumn<QList<MsgAnswer>>("answers");
        QTest::addColumn<int>("boxes"); // asked about a failure
        QTest::addColumn<QString>("head");
        QTest::addColumn<bool>("lastRestored");
        QTest::newRow("skip each")
            << QList<MsgAnswer>{MsgAnswer::Skip, MsgAnswer::Skip, MsgAnswer::Skip} << 3
            << "Restored 1 of 4 files; not restored (3):\n3 failed\n\nFailures:\n"
            << true;
        QTest::newRow("skip all")
            << QList<MsgAnswer>{MsgAnswer::Skip, MsgAnswer::SkipAll} << 2
            << "Restored 1 of 4 files; not restored (3):\n3 failed\n\nFailures:\n"
            << true;
        QTest::newRow("cancel") << QList<MsgAnswer>{MsgAnswer::Cancel} << 1
                                << "Restored 0 of 4 files; not restored (4):\n1 failed\n3 not "
                                   "reached: the restore was stopped\n\nFailures:\n"
                                << false;
        QTest::newRow("skip then cancel")
            << QList<MsgAnswer>{MsgAnswer::Skip, MsgAnswer::Cancel} << 2
            << "Restored 0 of 4 files; not restored (4):\n2 failed\n2 not reached: the restore "
               "was stopped\n\nFailures:\n"
            << false;
    }
    void unreadableFilesAreSkippedOrStopTheRestore() {
        QFETCH(QList<MsgAnswer>, answers);
        QFETCH(int, boxes);
        QFETCH(QString, head);
        QFETCH(bool, lastRestored);
        namespace fs = std::filesystem;
        const std::string raw = drives_.Dir() / "bad.raw";
        if (!fs::exists(raw)) {
            const std::string cmd = "mkfs.fat -C -F 12 " + raw + " 1024 >/dev/null && mmd -i " +
                                    raw + " ::/bad && for n in 1 2 3 4; do mcopy -i " + raw + " " +
                                    drives_.Dir().path() + "/small.bin ::/bad/B$n.BIN; done";
            QCOMPARE(std::system(cmd.c_str()), 0);
            std::string bytes = FileBytes(raw);
            for (const char* name : {"B1      BIN", "B2      BIN", "B3      BIN"}) {
                const size_t at = bytes.find(name);
                QVERIFY(at != std::string::npos);
                bytes.replace(at + 28, 4, std::string("\x00\x00\x01\x00", 4)); // 64 KiB
            }
            drives_.Dir().Write("bad.raw", bytes);
            QCOMPARE(StoreVolume(raw, drives_.Dir() / "imgs/unreadable.kwi", {}), 0);
        }
        fs::remove_all(drives_.Dir() / "skipped");
        fs::create_directories(drives_.Dir() / "skipped");
        auto form = Start();
        ui_.answers = std::deque<MsgAnswer>(answers.begin(), answers.end());
        RestoreTen(*form, "T:\\skipped", "bad", "unreadable.kwi");

        QStringList asked, shown;
        for (const auto& m : ui_.messages)
            (m.buttons == MsgButtons::SkipAllCancel ? asked : shown) << m.text;
        QCOMPARE(asked.size(), boxes);
        QVERIFY2(asked[0].startsWith("Unable to read the file \\Partition0\\bad\\B1.BIN out of "
                                     "the image.\n"),
                 qPrintable(asked[0]));
        // The end counts every file and lists the failures, stopped or not.
        QCOMPARE(shown.size(), 1);
        QVERIFY2(shown[0].startsWith(head), qPrintable(shown[0]));
        QVERIFY(shown[0].contains("B1.BIN"));
        QCOMPARE(shown[0].contains("B2.BIN"), boxes > 1);
        QCOMPARE(shown[0].contains("B3.BIN"), lastRestored);
        QVERIFY(!shown[0].contains("B4.BIN"));
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(drives_.Dir() / "skipped/bad"))
            names.insert(e.path().filename());
        QCOMPARE(names, lastRestored ? std::set<std::string>{"B4.BIN"} : std::set<std::string>{});
    }

    // In a window of 1024x768 a damaged partition's row shows its error
    // number whole (the row's tooltip and a double-click say why it cannot
    // be opened, each time asked).
    void damagedPartitionShowsItsErrorWholeAndSaysWhy() {
        namespace fs = std::filesystem;
        const fs::path folder = drives_.Dir() / "cutrow";
        fs::create_directories(folder);
        QCOMPARE(kw::test::StoreRawVolumes(folder / "cut.kwi", {raw_, raw_}, {"ONE", "TWO"}, {}),
                 0);
        fs::resize_file(folder / "cut.kwi", 24000000);
        auto form = Start();
        form->resize(1024, 768);
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        QTreeWidgetItem* image = kw::test::ImageNode(*form, "cutrow", "cut.kwi");
        form->ExploreTree->setCurrentItem(image);
        QTreeWidgetItem* row = Row(form->ContentsList, "*: (Damaged)");
        QVERIFY(row != nullptr);
        const QString why = "Error 1811: This partition of the image is damaged and cannot be "
                            "opened.\nCould not read from image file.";
        QCOMPARE(row->text(2), QString("Error 1811"));
        const QFontMetrics metrics(form->ContentsList->font());
        QVERIFY2(metrics.horizontalAdvance(row->text(2)) + 8 <= form->ContentsList->columnWidth(2),
                 qPrintable(QString::number(form->ContentsList->columnWidth(2))));
        QCOMPARE(row->toolTip(0), why);
        SaveShot(*form, "damaged_partition.png");
        for (int twice = 0; twice < 2; ++twice) {
            form->ExploreTree->setCurrentItem(image);
            ui_.messages.clear();
            form->ContentsListDblClick(Row(form->ContentsList, "*: (Damaged)"));
            QCOMPARE(ui_.messages.size(), size_t(1));
            QCOMPARE(ui_.messages[0].text, why);
        }
        // Its own node lists the error with its number whole.
        form->ExploreTree->setCurrentItem(Child(image, "*: (Damaged)"));
        QVERIFY(Row(form->ContentsList, "Damaged partition (error 1811).") != nullptr);
        QCOMPARE(kw::test::CutTexts(*form->ContentsList), QStringList());
        SaveShot(*form, "damaged_partition_node.png");
        form.reset();
        fs::remove_all(folder);
    }

    // An image of a deep folder in a window of 1024x768, opened from Recent:
    // the "Contents of" caption, the Restore dialog, and the Copy to Image
    // dialog of the image pasted into a folder each read whole or cut in the
    // middle with the file name in sight and the whole text as the tooltip.
    void deepImageTextsReadWholeAt1024x768() {
        namespace fs = std::filesystem;
        const QString folder = "T:\\Images\\a folder with a rather long name\\and another one "
                               "below it\\images of the machines\\kept by the backup service "
                               "every monday night";
        const QString name = "monday backup of the file server.kwi";
        const fs::path host =
            drives_.Dir() / QString(folder + "\\" + name).mid(3).replace('\\', '/').toStdString();
        fs::create_directories(host.parent_path());
        fs::copy_file(drives_.Dir() / "imgs/sample.kwi", host,
                      fs::copy_options::overwrite_existing);
        settings_.File() = {}; // the window as at a first start
        auto form = Start();
        form->resize(1024, 768);
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        form->AddRecentImage(folder + "\\" + name);
        form->PageControl->setCurrentWidget(form->RecentImgsTab);
        form->PageControlChange();
        QTreeWidgetItem* image = form->RecentRoot()->child(0);
        QVERIFY(image != nullptr);
        form->RecentImgsTree->setCurrentItem(image);
        image->setExpanded(true);
        QCoreApplication::processEvents();
        const auto* caption = qobject_cast<ElidingLabel*>(form->ContentsDescrPnl);
        QVERIFY(caption != nullptr);
        QVERIFY2(caption->ShownText().contains(QChar(0x2026)) &&
                     caption->ShownText().endsWith("/" + name + "'"),
                 qPrintable(caption->ShownText()));
        QCOMPARE(kw::test::CutTexts(*form->ContentsDescrPnl), QStringList());
        kw::test::SaveScreen("deep_contents_caption.png");

        QStringList cut;
        QString imageLine;
        ui_.modal = [&](QDialog& d) {
            d.show();
            if (QTest::qWaitForWindowExposed(&d)) {
                cut = kw::test::CutTexts(d);
                imageLine = static_cast<TRestoreDlg&>(d).ImageName->text();
                kw::test::SaveScreen("deep_restore_dialog.png");
            }
            d.hide();
            return int(QDialog::Rejected);
        };
        form->RecentImgsTree->setCurrentItem(image->child(0));
        form->ContentsList->setCurrentItem(Row(form->ContentsList, "TEN.BIN"));
        form->RestoreExecute();
        QCOMPARE(imageLine, QString::fromStdString(host.string()));
        QCOMPARE(cut, QStringList());

        // Copied from Recent, pasted on a folder: the dialog's source node.
        cut = {"not shown"};
        form->RecentImgsTree->setCurrentItem(image);
        form->RecentImgsTree->setFocus();
        form->CopyExecute();
        form->PageControl->setCurrentWidget(form->ExploreTab);
        form->PageControlChange();
        form->ExploreTree->setCurrentItem(kw::test::FolderNode(*form, "imgs"));
        ui_.modal = [&](QDialog& d) {
            static_cast<TCopyToImageDlg&>(d).FormShow();
            d.show();
            if (QTest::qWaitForWindowExposed(&d)) {
                cut = kw::test::CutTexts(d);
                kw::test::SaveScreen("deep_copy_dialog.png");
            }
            d.hide();
            return int(QDialog::Rejected);
        };
        form->PasteExecute();
        QCOMPARE(cut, QStringList());
        form->FormClose();
    }

    // A folder that cannot be made is shown once, by name.
    void folderThatCannotBeMadeIsShownOnce() {
        kw::test::TempDir dir;
        dir.Write("out/keep", "");
        kw::test::FakeRemovableExtender fake('R', dir.path());
        drives_.Vfs().AddExtender(&fake);
        const auto unlink = qScopeGuard([this, &fake] { drives_.Vfs().RemoveExtender(&fake); });
        auto form = Start();
        fake.SetWriteProtected(true);
        RestoreTen(*form, "R:\\out", "top");
        QCOMPARE(ui_.messages.size(), size_t(2));
        QCOMPARE(ui_.messages[0].text,
                 QString("Unable to create the directory R:\\out\\top.\nThe file could not be "
                         "opened or created."));
        QCOMPARE(ui_.messages[0].icon, MsgIcon::Error);
        QVERIFY2(ui_.messages[1].text.startsWith("Restored 0 of 3 files; not restored (3):\n3 in "
                                                 "folders that could not be made or read"),
                 qPrintable(ui_.messages[1].text));
    }

    // The volume stored twice and the image cut inside the second copy, by
    // the library (one file, or split with a volume of the second copy cut
    // short): the first partition restores whole, the second is listed as
    // damaged, and verify names the damage without asking for a volume.
    void cutImageRestoresItsSoundPartition_data() {
        QTest::addColumn<uint32_t>("limit");
        QTest::addColumn<QString>("file"); // the file cut to 1,000,000 bytes
        QTest::newRow("one file") << 0u << "cut.kwi";
        QTest::newRow("split") << 4000000u << "cut.007";
    }
    void cutImageRestoresItsSoundPartition() {
        QFETCH(uint32_t, limit);
        QFETCH(QString, file);
        namespace fs = std::filesystem;
        const fs::path folder = drives_.Dir() / "cut";
        fs::remove_all(folder);
        fs::create_directories(folder);
        QCOMPARE(
            kw::test::StoreRawVolumes(folder / "cut.kwi", {raw_, raw_}, {"ONE", "TWO"}, {}, limit),
            0);
        QCOMPARE(fs::exists(folder / "cut.009"), limit != 0);
        fs::resize_file(folder / file.toStdString(), limit != 0 ? 1000000 : 24000000);
        fs::remove_all(drives_.Dir() / "cutout");
        fs::create_directories(drives_.Dir() / "cutout");
        auto form = Start();
        QTreeWidgetItem* image = kw::test::ImageNode(*form, "cut", "cut.kwi");
        QCOMPARE(image->childCount(), 2);
        QVERIFY(Child(image, "*: (Damaged)") != nullptr);
        form->ExploreTree->setCurrentItem(Child(image, "E: (ONE)"));
        form->ContentsList->setCurrentItem(Row(form->ContentsList, "top"));
        ui_.modal = [](QDialog& d) {
            auto& dlg = static_cast<TRestoreDlg&>(d);
            dlg.DestEd->setText("T:\\cutout");
            dlg.RestoreBtnClick();
            return dlg.result();
        };
        form->RestoreExecute();
        QVERIFY(ui_.messages.empty());
        QCOMPARE(FileBytes(drives_.Dir() / "cutout/top/a.bin"), Expected("top/a.bin"));
        QCOMPARE(FileBytes(drives_.Dir() / "cutout/top/mid/b.bin"), Expected("top/mid/b.bin"));
        form->ExploreTree->setCurrentItem(image);
        form->VerifyImg->trigger();
        QCOMPARE(ui_.messages.size(), size_t(1));
        QCOMPARE(ui_.messages[0].text, QString("Error 1811.\nCould not read from image file."));
        form.reset();
        fs::remove_all(folder);
    }

    // Whenever a restore of several files leaves any out, its end counts
    // the files restored and those not, by reason, and the count restored
    // is what the folder holds: a folder that cannot be made (a plain file
    // stands in its way) with Skip, Skip All or Cancel, Esc in the progress
    // window, and a file that cannot be written (the process may write no
    // file over 5,000 bytes).
    void restoreEndCountsWhatWasNotRestored_data() {
        QTest::addColumn<QString>("blocker"); // a plain file in the destination
        QTest::addColumn<QList<MsgAnswer>>("answers");
        QTest::addColumn<int>("escAfter"); // files written before Esc; 0 none
        QTest::addColumn<rlim_t>("fileLimit");
        QTest::addColumn<int>("restored"); // -1: as many as Esc let through
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("reasons"); // %1: the files not restored
        const QString made = "Unable to create the directory %1. File exists";
        const QString lost = "4 in folders that could not be made or read";
        QTest::newRow("skip") << "tree/dir 02" << QList<MsgAnswer>{MsgAnswer::Skip} << 0
                              << RLIM_INFINITY << 6 << made << lost;
        QTest::newRow("skip all") << "tree/dir 02" << QList<MsgAnswer>{MsgAnswer::SkipAll} << 0
                                  << RLIM_INFINITY << 6 << made << lost;
        QTest::newRow("cancel") << "tree/dir 02" << QList<MsgAnswer>{MsgAnswer::Cancel} << 0
                                << RLIM_INFINITY << 3 << made
                                << lost + "\n3 not reached: the restore was stopped";
        QTest::newRow("esc") << QString() << QList<MsgAnswer>{} << 4 << RLIM_INFINITY << -1
                             << QString() << "%1 not reached: the restore was stopped";
        QTest::newRow("file not written")
            << QString() << QList<MsgAnswer>{MsgAnswer::Skip} << 0 << rlim_t(5000) << 9
            << "Unable to write the file %1. File too large"
            << "1 failed";
    }
    void restoreEndCountsWhatWasNotRestored() {
        QFETCH(QString, blocker);
        QFETCH(QList<MsgAnswer>, answers);
        QFETCH(int, escAfter);
        QFETCH(rlim_t, fileLimit);
        QFETCH(int, restored);
        QFETCH(QString, failure);
        QFETCH(QString, reasons);
        namespace fs = std::filesystem;
        MakeTreeImage();
        const fs::path out = drives_.Dir() / "ends";
        fs::remove_all(out);
        fs::create_directories(out);
        if (!blocker.isEmpty())
            drives_.Dir().Write("ends/" + blocker.toStdString(), "in the way");
        auto form = Start();
        ui_.answers = std::deque<MsgAnswer>(answers.begin(), answers.end());
        ui_.onProcessEvents = [&] {
            if (escAfter > 0 && VtfeProgDlg != nullptr && FilesBelow(out) >= escAfter)
                QTest::keyClick(VtfeProgDlg, Qt::Key_Escape);
        };
        const auto unhook = qScopeGuard([this] { ui_.onProcessEvents = nullptr; });
        struct rlimit old;
        QCOMPARE(::getrlimit(RLIMIT_FSIZE, &old), 0);
        const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limited = old;
        limited.rlim_cur = fileLimit;
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &limited), 0);
        RestoreTen(*form, "T:\\ends", "tree", "tree.kwi");
        ::setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, oldHandler);

        const int onDisk = FilesBelow(out) - (blocker.isEmpty() ? 0 : 1);
        if (restored >= 0)
            QCOMPARE(onDisk, restored);
        QVERIFY(onDisk > 0 && onDisk < 10);
        QCOMPARE(ui_.messages.size(), size_t(failure.isEmpty() ? 1 : 2));
        const auto& last = ui_.messages.back();
        QCOMPARE(last.icon, MsgIcon::Warning);
        const QString end =
            QString("Restored %1 of 10 files; not restored (%2):\n").arg(onDisk).arg(10 - onDisk) +
            (reasons.contains("%1") ? reasons.arg(10 - onDisk) : reasons);
        QVERIFY2(last.text.startsWith(end), qPrintable(last.text));
        if (failure.isEmpty()) {
            QCOMPARE(last.text, end);
            return;
        }
        const QString path = drives_.Shown(blocker.isEmpty() ? "T:\\ends\\tree\\dir 02\\big.bin"
                                                             : "T:\\ends\\tree\\dir 02");
        QCOMPARE(ui_.messages[0].text, failure.arg(path).replace(". File", ".\nFile"));
        QCOMPARE(last.text, end + "\n\nFailures:\n" + failure.arg(path));
    }

    // A folder of the image that cannot be listed (its entry points at no
    // cluster) is shown once, by name, with the reason.
    void folderThatCannotBeListedIsShownOnce() {
        std::string raw = FileBytes(raw_);
        const std::string entry = std::string("TOP        ") + '\x10';
        const size_t at = raw.find(entry);
        QVERIFY(at != std::string::npos);
        raw.replace(at + 20, 2, 2, '\0'); // the first cluster, high and low
        raw.replace(at + 26, 2, 2, '\0');
        drives_.Dir().Write("broken.raw", raw);
        QCOMPARE(StoreVolume(drives_.Dir() / "broken.raw", drives_.Dir() / "imgs/broken.kwi", {}),
                 0);
        drives_.Dir().Write("unlisted/keep", "");
        auto form = Start();
        RestoreTen(*form, "T:\\unlisted", "top", "broken.kwi");
        QCOMPARE(ui_.messages.size(), size_t(2)); // the failure, then the end
        QCOMPARE(ui_.messages[0].caption, QString("Error"));
        QCOMPARE(ui_.messages[0].text,
                 QString("Unable to restore the folder %1.\nSubdirectory is corrupted")
                     .arg(drives_.Shown("T:\\imgs\\broken.kwi\\E: (SYSTEM)\\top")));
    }

    void passwordIsAskedAndCancelStopsSilently() {
        auto form = Start();
        ui_.modal = [](QDialog&) { return int(QDialog::Rejected); };
        QTreeWidgetItem* image = ImageNode(*form, "locked.kwi");
        QCOMPARE(image->childCount(), 0);
        QVERIFY(ui_.messages.empty());

        int asked = 0;
        QStringList asking; // the image each form names
        ui_.modal = [&asked, &asking](QDialog& d) {
            auto& form = static_cast<TfrmPassword&>(d);
            asking << form.lblImage->text();
            form.edtPassword->setText(++asked == 1 ? "wrong" : QString::fromUtf16(u"s\u00e9cret"));
            return int(QDialog::Accepted);
        };
        static_cast<VtfeItem*>(VtfeItem::OfNode(image))->Expand(false);
        QCOMPARE(asked, 2);
        const QString locked = drives_.Shown("T:\\imgs\\locked.kwi");
        QCOMPARE(asking, QStringList({locked, locked}));
        QCOMPARE(ui_.messages.size(), size_t(1));
        QCOMPARE(ui_.messages[0].caption, QString("Invalid Password"));
        QCOMPARE(image->childCount(), 1);
        QCOMPARE(image->child(0)->text(0), QString("E: (SYSTEM)"));
    }

    // A damaged image's error is shown once, however often the trees and
    // the list ask for its contents afterwards.
    void damagedImageShowsItsError() {
        auto form = Start();
        QTreeWidgetItem* image = ImageNode(*form, "damaged.kwi");
        QCOMPARE(image->childCount(), 0);
        form->ExploreTree->setCurrentItem(image);
        image->setExpanded(false);
        image->setExpanded(true);
        VtfeItem::OfNode(image)->Expand(false);
        form->ExploreTree->setCurrentItem(image->parent());
        form->ExploreTree->setCurrentItem(image);
        QCOMPARE(ui_.messages.size(), size_t(1));
        QCOMPARE(ui_.messages[0].caption, QString("Image Access Creation Error"));
        QVERIFY(ui_.messages[0].text.startsWith("Error 18"));
        QVERIFY(ui_.messages[0].text.endsWith(": Image file could not be accessed."));
    }

    void verifyTellsValidAndDamagedImages() {
        auto form = Start();
        QTreeWidgetItem* imgs = Child(Child(form->MyComputerNode(), " (T:)"), "imgs");
        if (imgs == nullptr) {
            Child(form->MyComputerNode(), " (T:)")->setExpanded(true);
            imgs = Child(Child(form->MyComputerNode(), " (T:)"), "imgs");
        }
        imgs->setExpanded(true);
        form->ExploreTree->setCurrentItem(Child(imgs, "sample.kwi"));
        QVERIFY(form->VerifyImg->isEnabled());
        form->VerifyImg->trigger();
        QCOMPARE(ui_.messages.size(), size_t(1));
        QCOMPARE(ui_.messages[0].text, QString("Image is valid."));
        QCOMPARE(ui_.messages[0].caption, QString("Image Validation"));

        form->ExploreTree->setCurrentItem(Child(imgs, "damaged.kwi"));
        ui_.messages.clear(); // selecting it tried to open it, once
        form->VerifyImg->trigger();
        QCOMPARE(ui_.messages.size(), size_t(1));
        QVERIFY(ui_.messages[0].text.startsWith("Error 18"));
        QCOMPARE(ui_.messages[0].icon, MsgIcon::Error);
        form->ExploreTree->setCurrentItem(imgs);
        QVERIFY(!form->VerifyImg->isEnabled());
    }

    void unsafeNamesAreRefused_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("safe");
        QTest::newRow("plain") << "report 2024.txt" << true;
        QTest::newRow("dot dot") << ".." << false;
        QTest::newRow("dot") << "." << false;
        QTest::newRow("backslash") << "a\\b" << false;
        QTest::newRow("slash") << "a/b" << false;
        QTest::newRow("colon") << "C:x" << false;
        QTest::newRow("control") << "a\tb" << false;
        QTest::newRow("empty") << "" << false;
    }
    void unsafeNamesAreRefused() {
        QFETCH(QString, name);
        QFETCH(bool, safe);
        QCOMPARE(SafeEntryName(name.toStdString()), safe);
    }

    // The end's list of entries whose names cannot be used names each so
    // that its name is not read as folders of its path.
    void entriesNotRestoredAreNamedWhole_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("shown");
        QTest::newRow("backslash") << "back\\slash.txt"
                                   << "\\Partition0\\t100\\a4\\\"back\\slash.txt\"";
        QTest::newRow("slash") << "a/b"
                               << "\\Partition0\\t100\\a4\\\"a/b\"";
        QTest::newRow("colon") << "C:x"
                               << "\\Partition0\\t100\\a4\\C:x";
    }
    void entriesNotRestoredAreNamedWhole() {
        QFETCH(QString, name);
        QFETCH(QString, shown);
        QCOMPARE(EntryInImage("\\Partition0\\t100\\a4\\", name.toStdString()), shown);
    }
};

QTEST_MAIN(RestoreTest)
#include "restore_test.moc"
