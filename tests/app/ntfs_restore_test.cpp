// NTFS partitions in the editor, end to end: the committed tree volume
// (tests/engine/ntfs/fixtures) stored into an image, browsed in the main
// window, and folders restored out of it byte for byte (checked against
// ntfscat) with the times the tools read in the file records; a partition
// whose listing fails says why.
#include "app/dialogs/restore_dlg.h"
#include "app/explorer/vtfe_prt_folder.h"
#include "app/main_form.h"
#include "app/settings_store.h"
#include "include/filetime.h"
#include "include/kwbytes.h"
#include "platform/vfs/vfs.h"
#include "tests/app/app_fixture.h"
#include "tests/app/form_fixture.h"
#include "tests/app/image_fixture.h"
#include "tests/support/ntfs_tool_times.h"
#include "tests/support/tool_run.h"

#include <QLineEdit>
#include <QSet>
#include <QTest>
#include <QTreeWidget>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>

using namespace kw::app;
using kw::test::Child;
using kw::test::FileBytes;
using kw::test::Row;

class NtfsRestoreTest : public QObject {
    Q_OBJECT

    kw::test::TestDrives drives_;
    kw::test::FakeUi ui_;
    MemorySettingsStore settings_;
    std::string raw_;
    std::string links_;     // the volume of names and times
    std::string names_;     // the volume of long names
    std::string backslash_; // the volume of names holding '\\'

    std::unique_ptr<TMainForm> Start() { return kw::test::StartMainForm(ui_, settings_, drives_); }

    QTreeWidgetItem* Partition(TMainForm& form, const QString& image) {
        QTreeWidgetItem* node = kw::test::ImageNode(form, "imgs", image);
        return node != nullptr && node->childCount() == 1 ? node->child(0) : nullptr;
    }

    // ntfscat's bytes of a file of the raw volume.
    std::string Expected(const std::string& inVolume) {
        const std::filesystem::path scratch = drives_.Dir() / "expected.bin";
        const std::string cmd =
            "ntfscat '" + raw_ + "' '" + inVolume + "' > '" + scratch.string() + "' 2>/dev/null";
        return std::system(cmd.c_str()) == 0 ? FileBytes(scratch) : "ntfscat failed";
    }

    // A time as seconds and nanoseconds since 1970 (UTC).
    using UnixTime = std::pair<int64_t, long>;
    static UnixTime Unix(uint64_t fileTime) {
        UnixTime t{-1, -1};
        if (fileTime != UINT64_MAX)
            kwtime::ToUnix(fileTime, &t.first, &t.second);
        return t;
    }
    // The last write and last access of a file's $STANDARD_INFORMATION as
    // the tools read them.
    static std::pair<UnixTime, UnixTime> ToolTimes(const std::string& raw,
                                                   const std::string& inVolume) {
        const kwtest::NtfsTimes t = kwtest::NtfsToolTimes(raw, inVolume);
        return {Unix(t.modified), Unix(t.accessed)};
    }
    static std::pair<UnixTime, UnixTime> HostTimes(const std::filesystem::path& file) {
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0)
            return {};
        return {{st.st_mtim.tv_sec, st.st_mtim.tv_nsec}, {st.st_atim.tv_sec, st.st_atim.tv_nsec}};
    }

private slots:
    void initTestCase() {
        kw::test::UseEmptyDisk(drives_.Dir());
        std::filesystem::create_directories(drives_.Dir() / "imgs");
        raw_ = drives_.Dir() / "tree.raw";
        const std::string fixture =
            std::string(KW_SOURCE_DIR) + "/tests/engine/ntfs/fixtures/tree.img.gz";
        QCOMPARE(std::system(("gzip -dc '" + fixture + "' > '" + raw_ + "'").c_str()), 0);
        QCOMPARE(kw::test::StoreVolume(raw_, drives_.Dir() / "imgs/tree.kwi", {}), 0);
        links_ = drives_.Dir() / "links.raw";
        const std::string linksFixture =
            std::string(KW_SOURCE_DIR) + "/tests/engine/ntfs/fixtures/links.img.gz";
        QCOMPARE(std::system(("gzip -dc '" + linksFixture + "' > '" + links_ + "'").c_str()), 0);
        QCOMPARE(kw::test::StoreVolume(links_, drives_.Dir() / "imgs/links.kwi", {}), 0);
        // The same volume with the root folder's record damaged.
        std::string broken = FileBytes(raw_);
        const uint64_t mft =
            kwbytes::LoadLe64(reinterpret_cast<const uint8_t*>(&broken[0x30])) * 4096;
        broken[mft + 5 * 1024 + 510] ^= 0x55; // the record's first sector no longer checks
        drives_.Dir().Write("broken.raw", broken);
        // A volume whose file "zeds.bin" ntfs-3g stored compressed.
        const std::string dir = drives_.Dir().path(), packed = dir + "/packed.raw";
        drives_.Dir().Write("z.bin", std::string(200000, 'z'));
        const std::string make = "truncate -s 16M '" + packed +
                                 "' && mkntfs -F -Q -q -C -c 4096 '" + packed + "' && ntfscp -q '" +
                                 packed + "' '" + dir + "/z.bin' zeds.bin";
        QCOMPARE(std::system((make + " >/dev/null 2>&1").c_str()), 0);
        QCOMPARE(kw::test::StoreVolume(packed, drives_.Dir() / "imgs/compressed.kwi", {}), 0);
        QCOMPARE(kw::test::StoreVolume(drives_.Dir() / "broken.raw",
                                       drives_.Dir() / "imgs/broken.kwi", {}),
                 0);
        // Names of 1 to 255 UTF-16 units in characters of 1 to 4 bytes.
        names_ = drives_.Dir() / "names.raw";
        const std::string namesFixture =
            std::string(KW_SOURCE_DIR) + "/tests/engine/imgaccess/fixtures/names.img.gz";
        QCOMPARE(std::system(("gzip -dc '" + namesFixture + "' > '" + names_ + "'").c_str()), 0);
        QCOMPARE(kw::test::StoreVolume(names_, drives_.Dir() / "imgs/names.kwi", {}), 0);
        // The volume ntfs-3g filled with names holding '\\' (the folder "x\\y"
        // beside the folder x holding y, "c:" holding d.txt, and so on).
        backslash_ = drives_.Dir() / "backslash.raw";
        const std::string backslash =
            std::string(KW_SOURCE_DIR) + "/tests/engine/ntfs/fixtures/backslash.img.gz";
        QCOMPARE(std::system(("gzip -dc '" + backslash + "' > '" + backslash_ + "'").c_str()), 0);
        QCOMPARE(kw::test::StoreVolume(backslash_, drives_.Dir() / "imgs/backslash.kwi", {}), 0);
    }

    // The names ntfsls gives for a folder of a raw volume (a folder's
    // without its '/').
    static QSet<QString> ToolNames(const std::string& raw, const std::string& folder) {
        QSet<QString> names;
        const QString listing = QString::fromStdString(
            kwtest::Capture("LC_ALL=C.UTF-8 ntfsls -F -p " + kwtest::ShellQuote(folder) + " " +
                            kwtest::ShellQuote(raw) + " 2>/dev/null"));
        for (QString line : listing.split('\n', Qt::SkipEmptyParts)) {
            if (line.endsWith('/'))
                line.chop(1);
            if (line != "." && line != "..")
                names.insert(line);
        }
        return names;
    }

    static QSet<QString> RowNames(QTreeWidget* list) {
        QSet<QString> names;
        for (int i = 0; i < list->topLevelItemCount(); ++i)
            names.insert(list->topLevelItem(i)->text(0));
        return names;
    }

    void init() {
        ui_.messages.clear();
        ui_.answers.clear();
        ui_.modal = nullptr;
    }

    void restoresFoldersByteEqualWithTheirTimes() {
        auto form = Start();
        QTreeWidgetItem* part = Partition(*form, "tree.kwi");
        QVERIFY(part != nullptr);
        form->ExploreTree->setCurrentItem(part->parent());
        QTreeWidgetItem* partRow = Row(form->ContentsList, part->text(0));
        QVERIFY(partRow != nullptr);
        QCOMPARE(partRow->text(2), QString("NTFS"));
        part->setExpanded(true);
        QVERIFY(Child(part, "Docs") != nullptr && Child(part, "deep") != nullptr);
        form->ExploreTree->setCurrentItem(part);
        QTreeWidgetItem* readme = Row(form->ContentsList, "README.TXT");
        QVERIFY(readme != nullptr);
        QCOMPARE(readme->text(1), QString("8"));

        form->ContentsList->setCurrentItem(readme);
        for (const char* name : {"Docs", "deep", "frag", "links"})
            Row(form->ContentsList, name)->setSelected(true);
        ui_.modal = [](QDialog& d) {
            auto& dlg = static_cast<TRestoreDlg&>(d);
            dlg.DestEd->setText("T:\\out");
            dlg.RestoreBtnClick();
            return dlg.result();
        };
        form->RestoreExecute();
        QCOMPARE(ui_.messages.size(), size_t(1)); // "does not exist. Create it?"
        const std::filesystem::path out = drives_.Dir() / "out";
        // Checked before a read of the copy moves its access time.
        QCOMPARE(HostTimes(out / "README.TXT"), ToolTimes(raw_, "/README.TXT"));
        for (const char* path :
             {"README.TXT", "Docs/Old Letters/big file.log", "Docs/hard link to readme.txt",
              "frag/fragmented.txt", "links/target.txt", "links/another name for the same file 9",
              "deep/level 0/level 1/level 2/level 3/level 4/level 5/level 6/level 7/level "
              "8/level 9/level 10/level 11/bottom.txt"})
            QVERIFY2(FileBytes(out / path) == Expected(path), path);
        size_t links = 0;
        for (const auto& e : std::filesystem::directory_iterator(out / "links"))
            links += e.is_regular_file();
        QCOMPARE(links, size_t(121));
    }

    // A restored file carries the last write and access times of its record
    // to the 100 ns, also where a listing's DOS time cannot show them (before
    // 1980, odd seconds, fractions, 2107), as the window restores a folder.
    void restoredFilesCarryTheRecordsExactTimes() {
        auto form = Start();
        QTreeWidgetItem* part = Partition(*form, "links.kwi");
        QVERIFY(part != nullptr);
        form->ExploreTree->setCurrentItem(part);
        QTreeWidgetItem* row = Row(form->ContentsList, "times");
        QVERIFY(row != nullptr);
        form->ContentsList->setCurrentItem(row);
        ui_.modal = [](QDialog& d) {
            auto& dlg = static_cast<TRestoreDlg&>(d);
            dlg.DestEd->setText("T:\\timed");
            dlg.RestoreBtnClick();
            return dlg.result();
        };
        form->RestoreExecute();
        QCOMPARE(ui_.messages.size(), size_t(1)); // "does not exist. Create it?"
        struct Case {
            const char* name;
            UnixTime modified; // as touch -d set it through ntfs-3g
        } cases[] = {
            {"1970-01-01-00-00-00.txt", {0, 0}},
            {"1979-12-31-23-59-59.txt", {315532799, 0}},
            {"2001-02-03-04-05-07.txt", {981173107, 0}},
            {"2001-02-03-04-05-06-1234567.txt", {981173106, 123456700}},
            {"2107-12-31-23-59-58.txt", {4354819198, 0}},
        };
        for (const Case& c : cases) {
            const auto tool = ToolTimes(links_, std::string("/times/") + c.name);
            QCOMPARE(tool.first, c.modified); // the fixture and the tools agree
            QCOMPARE(HostTimes(std::filesystem::path(drives_.Dir() / "timed/times") / c.name),
                     tool);
        }
    }

    // A file whose data the engine does not read is named with the reason
    // the engine gives (no stand-in, no text left to be filled in); skipped,
    // the others restore.
    void anUnreadFileIsReportedWithItsReasonAndTheRestRestores_data() {
        QTest::addColumn<QString>("image");
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QString>("other"); // restored beside it (on ntfs-3g's
                                            // compressed volume every file is)
        QTest::addColumn<QString>("message");
        QTest::newRow("compressed (1681)")
            << "compressed.kwi"
            << "zeds.bin"
            << ""
            << "Unable to open the file \\Partition0\\zeds.bin in the image.\n"
               "Data is compressed or sparse.";
        QTest::newRow("sparse (722)") << "tree.kwi"
                                      << "sparse.bin"
                                      << "empty.bin"
                                      << "Unable to read the file \\Partition0\\sparse.bin out of "
                                         "the image.\nThe data reaches a sparse run and cannot be "
                                         "read.";
    }
    void anUnreadFileIsReportedWithItsReasonAndTheRestRestores() {
        QFETCH(QString, image);
        QFETCH(QString, entry);
        QFETCH(QString, other);
        QFETCH(QString, message);
        auto form = Start();
        QTreeWidgetItem* part = Partition(*form, image);
        QVERIFY(part != nullptr);
        form->ExploreTree->setCurrentItem(part);
        form->ContentsList->setCurrentItem(Row(form->ContentsList, entry));
        if (!other.isEmpty())
            Row(form->ContentsList, other)->setSelected(true);
        const QString out = "unread-" + entry;
        ui_.modal = [out](QDialog& d) {
            auto& dlg = static_cast<TRestoreDlg&>(d);
            dlg.DestEd->setText("T:\\" + out);
            dlg.RestoreBtnClick();
            return dlg.result();
        };
        drives_.Dir().Write((out + "/keep").toStdString(), "");
        ui_.answers = {MsgAnswer::Skip};
        form->RestoreExecute();
        // With several files the end counts the one not restored.
        QCOMPARE(ui_.messages.size(), size_t(other.isEmpty() ? 1 : 2));
        QCOMPARE(ui_.messages[0].text, message);
        if (!other.isEmpty())
            QVERIFY2(ui_.messages[1].text.startsWith(
                         "Restored 1 of 2 files; not restored (1):\n1 failed\n\nFailures:\n"),
                     qPrintable(ui_.messages[1].text));
        QVERIFY(other.isEmpty() ||
                std::filesystem::exists(drives_.Dir() / (out + "/" + other).toStdString()));
        QVERIFY(!std::filesystem::exists(drives_.Dir() / (out + "/" + entry).toStdString()));
    }

    // A folder named "x\\y" inside an image, beside the folder x holding y:
    // whether the partition's list or its tree made its node, selecting or
    // expanding it is refused with 520 and its name, once, as on a hidden
    // partition, and shows nothing (neither x\\y's file nor the one of x\\y's
    // path). A restore of it, of "c:" (whose name cannot be a folder here)
    // and of "keep" leaves the first two out with what they hold and counts
    // them so; only keep\\b.txt reaches the disk.
    void aFolderNamedWithABackslashIsRefusedAndCounted_data() {
        QTest::addColumn<bool>("listFirst");
        QTest::newRow("listed first") << true;
        QTest::newRow("expanded first") << false;
    }
    void aFolderNamedWithABackslashIsRefusedAndCounted() {
        QFETCH(bool, listFirst);
        auto form = Start();
        QTreeWidgetItem* part = Partition(*form, "backslash.kwi");
        QVERIFY(part != nullptr);
        if (listFirst)
            form->ExploreTree->setCurrentItem(part);
        part->setExpanded(true);
        QTreeWidgetItem* odd = Child(part, "x\\y");
        QVERIFY(odd != nullptr && Child(part, "x") != nullptr);
        form->ExploreTree->setCurrentItem(odd);
        odd->setExpanded(true);
        QCOMPARE(odd->childCount(), 0);
        QCOMPARE(form->ContentsList->topLevelItemCount(), 0);
        QCOMPARE(int(ui_.messages.size()), 1);
        QCOMPARE(ui_.messages[0].caption, QString("Unreachable Name"));
        QVERIFY2(ui_.messages[0].text.startsWith("Error 520.\n\"x\\y\": "),
                 qPrintable(ui_.messages[0].text));

        init();
        const std::filesystem::path out = drives_.Dir() / "bsout";
        std::filesystem::remove_all(out);
        std::filesystem::create_directories(out);
        form->ExploreTree->setCurrentItem(part);
        form->ContentsList->setCurrentItem(Row(form->ContentsList, "keep"));
        for (const char* name : {"x\\y", "c:"})
            Row(form->ContentsList, name)->setSelected(true);
        ui_.modal = [](QDialog& d) {
            auto& dlg = static_cast<TRestoreDlg&>(d);
            dlg.DestEd->setText("T:\\bsout");
            dlg.RestoreBtnClick();
            return dlg.result();
        };
        form->RestoreExecute();
        QCOMPARE(int(ui_.messages.size()), 1);
        const QString end = ui_.messages[0].text;
        QVERIFY2(end.startsWith("Restored 1 file; not restored (2 folders, 1 file):\n"
                                "1 whose names cannot be used here\n"
                                "2 folders whose names cannot be used here, with what they "
                                "hold\n\n"
                                "These entries of the image were not restored because their "
                                "names cannot be used here:\n"),
                 qPrintable(end));
        for (const char* entry :
             {"\\Partition0\\\"x\\y\"", "\\Partition0\\c:", "\\Partition0\\keep\\\"a\\b.txt\""})
            QVERIFY2(end.contains(QString("\n") + entry), qPrintable(end));
        std::vector<std::string> restored;
        for (const auto& e : std::filesystem::recursive_directory_iterator(out))
            restored.push_back(std::filesystem::relative(e.path(), out).string());
        std::sort(restored.begin(), restored.end());
        QCOMPARE(restored, (std::vector<std::string>{"keep", "keep/b.txt"}));
        const std::string scratch = drives_.Dir() / "b.txt";
        QCOMPARE(
            std::system(("ntfscat '" + backslash_ + "' /keep/b.txt > '" + scratch + "'").c_str()),
            0);
        QVERIFY(FileBytes(out / "keep/b.txt") == FileBytes(scratch));
    }

    void aPartitionThatCannotBeListedSaysWhyOnce() {
        auto form = Start();
        QTreeWidgetItem* part = Partition(*form, "broken.kwi");
        QVERIFY(part != nullptr);
        form->ExploreTree->setCurrentItem(part);
        QCOMPARE(ui_.messages.size(), size_t(1));
        QCOMPARE(ui_.messages[0].caption, QString("Error"));
        QVERIFY2(ui_.messages[0].text.startsWith("Unable to list the folder ") &&
                     ui_.messages[0].text.endsWith("\nBad update sequence number."),
                 qPrintable(ui_.messages[0].text));
        QCOMPARE(form->ContentsList->topLevelItemCount(), 1);
        QCOMPARE(form->ContentsList->topLevelItem(0)->text(0),
                 QString("Unable to list the folder: Bad update sequence number."));
        // Shown again: the row says why, no second message.
        form->ExploreTree->setCurrentItem(part->parent());
        form->ExploreTree->setCurrentItem(part);
        QCOMPARE(ui_.messages.size(), size_t(1));
        QCOMPARE(form->ContentsList->topLevelItemCount(), 1);
    }

    // Every name shows whole in the tree and the contents list, up to 255
    // UTF-16 units (765 bytes of UTF-8), in folders of such names too.
    void longNamesShowWhole() {
        auto form = Start();
        QTreeWidgetItem* part = Partition(*form, "names.kwi");
        QVERIFY(part != nullptr);
        form->ExploreTree->setCurrentItem(part);
        const QSet<QString> root = ToolNames(names_, "/");
        QCOMPARE(root.size(), 21);
        QCOMPARE(RowNames(form->ContentsList), root);
        const QString folder = QString("é").repeated(140);
        part->setExpanded(true);
        QTreeWidgetItem* item = Child(part, folder);
        QVERIFY(item != nullptr);
        form->ExploreTree->setCurrentItem(item);
        const QSet<QString> inside = ToolNames(names_, "/" + folder.toStdString());
        QCOMPARE(inside.size(), 3);
        QCOMPARE(RowNames(form->ContentsList), inside);
        QVERIFY(inside.contains(QString("ア").repeated(255)));
        QVERIFY(ui_.messages.empty());
    }
};

QTEST_MAIN(NtfsRestoreTest)
#include "ntfs_restore_test.moc"
