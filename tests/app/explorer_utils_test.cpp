// The explorer's helpers: size and date texts, column specifications, image
// names, drive paths, the split-image delete, item order and the wait cursor.
#include "app/engine_facade.h"
#include "app/explorer/explorer_node.h"
#include "app/explorer/explorer_utils.h"
#include "app/explorer/tree_images.h"
#include "app/explorer/vtfe_item.h"
#include "app/wait_cursor.h"
#include "tests/app/app_fixture.h"

#include <QApplication>
#include <QHeaderView>
#include <QImage>
#include <QTest>
#include <QTreeWidget>

#include <filesystem>

using namespace kw::app;

// Each private slot is a test run by QTEST_MAIN. The tests call the helpers directly, apart from
// the ones needing files, which use TestDrives' folder, whose files the tests address under drive
// T:.
class ExplorerUtilsTest : public QObject {
    Q_OBJECT

private slots:
    // Every icon an item can ask for draws something, and the partition
    // families look different from one another.
    void treeImagesAreDrawn() {
        // The list of indices skips 19 to 21. Only 11 to 18, the partition icons, are gathered,
        // and every pair of them is compared at 32×32, so any two identical icons fail the test.
        QList<QImage> partitions;
        for (int index :
             {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 22, 23, 24}) {
            const QIcon icon = TreeImage(index);
            QVERIFY2(!icon.isNull(), qPrintable(QString::number(index)));
            if (index >= 11 && index <= 18)
                partitions.append(icon.pixmap(32, 32).toImage());
        }
        for (qsizetype i = 0; i < partitions.size(); ++i)
            for (qsizetype j = i + 1; j < partitions.size(); ++j)
                QVERIFY(partitions[i] != partitions[j]);
    }

    // Worked thresholds: 1024 stays in bytes, and 1025 becomes "1 KB". 1048575 / 1024 ≈ 1023.999
    // shows as "1023 KB", so kilobytes and megabytes are not rounded up. Gigabytes keep two
    // decimals, and there is no larger unit: 2 TB reads "2048.00 GB".
    void byteSizes_data() {
        QTest::addColumn<qulonglong>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << 0ULL << "0 bytes";
        QTest::newRow("1024") << 1024ULL << "1024 bytes";
        QTest::newRow("1025") << 1025ULL << "1 KB";
        QTest::newRow("under 1 MB") << 1048575ULL << "1023 KB";
        QTest::newRow("1 MB") << 1048576ULL << "1 MB";
        QTest::newRow("1 GB") << 1073741824ULL << "1.00 GB";
        QTest::newRow("1.5 GB") << 1610612736ULL << "1.50 GB";
        QTest::newRow("2 TB") << 2199023255552ULL << "2048.00 GB";
    }
    void byteSizes() {
        QFETCH(qulonglong, bytes);
        QFETCH(QString, text);
        QCOMPARE(FormatByteSize(bytes), text);
    }

    // The "File System" column speaks as the engine does: the kind first,
    // the type byte only for kinds without a name.
    void fileSystemNames() {
        // The same type byte 0x06 gives three different names here, depending on the kind alone.
        const struct {
            uint32_t kind, type;
            const char* name;
        } cases[] = {{17, 0x06, "Unformatted"}, {1, 0x06, "FAT"},        {15, 0x0C, "FAT32X"},
                     {4, 0x07, "NTFS"},         {9, 0x83, "Linux Ext2"}, {0xFE, 0x06, "FAT16B"}};
        for (const auto& c : cases)
            QCOMPARE(QString::fromStdString(FileSystemName(c.kind, c.type)), QString(c.name));
    }

    void fileTimes() {
        // 2001-02-03 04:05:06 UTC
        const uint64_t t = 116444736000000000ULL + 981173106ULL * 10000000ULL;
        QCOMPARE(FormatFileTime(t, false), QString("2/3/01 4:05 AM"));
        QCOMPARE(FormatFileTime(0, false), QString());

        // A listing's formatter, which takes the zone once, writes what
        // FormatFileTime writes, in a zone with summer time: either side of
        // both switches, and a time it does not convert.
        const QByteArray zone = qgetenv("TZ");
        // The formatters are built after TZ is set, since they take the zone once when
        // constructed. TZ is unset or restored at the end, so later tests keep the old zone.
        qputenv("TZ", "Europe/Berlin");
        const FileTimeFormatter local(true), utc(false);
        const uint64_t hour = 3600ULL * 10000000ULL;
        const uint64_t spring =
            116444736000000000ULL + 1711846800ULL * 10000000ULL; // 2024-03-31 01:00 UTC
        const uint64_t autumn =
            116444736000000000ULL + 1729990800ULL * 10000000ULL; // 2024-10-27 01:00 UTC
        for (uint64_t at : {t, spring - hour, spring, spring + hour, autumn - hour, autumn,
                            autumn + hour, uint64_t(0)}) {
            QCOMPARE(local(at), FormatFileTime(at, true));
            QCOMPARE(utc(at), FormatFileTime(at, false));
        }
        // spring - 1 is a single step before the switch. The local clock goes from 1:59 straight
        // to 3:00, and 2:00 never shows.
        QCOMPARE(local(spring - 1), QString("3/31/24 1:59 AM")); // still winter time
        QCOMPARE(local(spring), QString("3/31/24 3:00 AM"));
        if (zone.isNull())
            qunsetenv("TZ");
        else
            qputenv("TZ", zone);
    }

    void textHelpers() {
        // StripTrailing removes a trailing backslash and leaves a path without one unchanged.
        // SubPathAfter returns the folders between the partition name and the file name. It
        // returns empty when the file sits directly in the partition, and the whole path when the
        // name is absent.
        QCOMPARE(DigitsOnly("1,000,000 bytes"), QString("1000000"));
        QCOMPARE(StripTrailing("C:\\a\\", '\\'), QString("C:\\a"));
        QCOMPARE(StripTrailing("C:\\a", '\\'), QString("C:\\a"));
        QCOMPARE(SubPathAfter("Partition1", "\\Partition1\\dir\\sub\\f.txt"), QString("dir\\sub"));
        QCOMPARE(SubPathAfter("Partition1", "\\Partition1\\f.txt"), QString());
        QCOMPARE(SubPathAfter("nothere", "\\a\\b"), QString("\\a\\b"));
    }

    void columnSpecs() {
        QTreeWidget list;
        list.setColumnCount(5);
        list.setColumnWidth(1, 33);
        // Each spec is title, width id, alignment. The comma inside "Total, used" stays part of
        // the title. The list goes from 5 columns to the 4 specs. Known ids set fixed widths: NAME
        // 175, SIZE 90, DATE 150.
        ApplyColumnSpecs(&list,
                         {"Name,COL_WIDTH_NAME,AL_LEFT", "A,B,C", "Size,COL_WIDTH_SIZE,AL_RIGHT",
                          "Total, used,COL_WIDTH_DATE,AL_CENTER"});
        QCOMPARE(list.columnCount(), 4);
        QCOMPARE(list.headerItem()->text(1), QString("A"));
        QCOMPARE(list.columnWidth(1), 33); // unknown ids leave the width
        QCOMPARE(list.headerItem()->text(2), QString("Size"));
        QCOMPARE(list.columnWidth(2), 90);
        QCOMPARE(list.headerItem()->textAlignment(2) & Qt::AlignHorizontal_Mask,
                 int(Qt::AlignRight));
        QCOMPARE(list.headerItem()->text(3), QString("Total, used"));
        QCOMPARE(list.columnWidth(3), 150);
        QCOMPARE(list.columnWidth(0), 175);

        // A size column is widened to its widest text, whole.
        auto* row = new QTreeWidgetItem(&list, QStringList{"big", "", "1,048,576,000,000"});
        ApplyColumnSpecs(&list,
                         {"Name,COL_WIDTH_NAME,AL_LEFT", "A,B,C", "Size,COL_WIDTH_SIZE,AL_RIGHT"});
        QVERIFY(list.columnWidth(2) > list.fontMetrics().horizontalAdvance(row->text(2)));
    }

    void imageNames() {
        std::vector<std::string> exts{".kwi", ".abc"};
        // Extensions match without regard to case and only at the end of the name. ChangeFilePath
        // cuts the file name at its first dot, so "sys.old.kwi" becomes "sys.kwx", and it appends
        // ".kwx" when there is no dot.
        QVERIFY(IsImageFile("backup.KWI", exts));
        QVERIFY(IsImageFile("D:\\x\\y.Abc", exts));
        QVERIFY(!IsImageFile("backup", exts));
        QVERIFY(!IsImageFile("backup.kwi.txt", exts));
        QCOMPARE(ChangeFilePath("D:\\imgs\\sys.old.kwi"), QString("D:\\imgs\\sys.kwx"));
        QCOMPARE(ChangeFilePath("D:\\imgs\\sys"), QString("D:\\imgs\\sys.kwx"));
        QCOMPARE(ChangeFilePath(""), QString());
    }

    void drivePaths() {
        QCOMPARE(DrivePathFromText("DATA (C:)"), QString("C:"));
        QCOMPARE(DrivePathFromText(" (A:)"), QString("A:"));
        QCOMPARE(DrivePathFromText("DATA (disk2.part1)"), QString("\\\\.\\disk2.part1"));
        QCOMPARE(DrivePathFromText("nothing"), QString());
    }

    void deletesImageAndItsSegments() {
        kw::test::TestDrives drives;
        // T:\x\img.kwi names the file x/img.kwi in drives.Dir(). The segments .002 and .003 follow
        // on, .004 is missing, and .005 comes after the gap.
        for (const char* f : {"x/img.kwi", "x/img.002", "x/img.003", "x/img.005", "x/other.002"})
            drives.Dir().Write(f, "s");
        QVERIFY(DeleteImageFiles(drives.Vfs(), "T:\\x\\img.kwi"));
        namespace fs = std::filesystem;
        QVERIFY(!fs::exists(drives.Dir() / "x/img.kwi"));
        QVERIFY(!fs::exists(drives.Dir() / "x/img.003"));
        QVERIFY(fs::exists(drives.Dir() / "x/img.005")); // the walk stops at the gap
        QVERIFY(fs::exists(drives.Dir() / "x/other.002"));
        // With the main file already gone, a second delete returns false.
        QVERIFY(!DeleteImageFiles(drives.Vfs(), "T:\\x\\img.kwi"));

        // Segments follow the name without its last extension only.
        for (const char* f : {"x/sys.old.kwi", "x/sys.old.002", "x/sys.002"})
            drives.Dir().Write(f, "s");
        // Unlike ChangeFilePath, which cuts at the first dot, the segment names keep "sys.old".
        QVERIFY(DeleteImageFiles(drives.Vfs(), "T:\\x\\sys.old.kwi"));
        QVERIFY(!fs::exists(drives.Dir() / "x/sys.old.002"));
        QVERIFY(fs::exists(drives.Dir() / "x/sys.002"));
    }

    void createsMissingFolderOnlyWhenAllowed() {
        kw::test::TestDrives drives;
        kw::test::FakeUi ui;
        // Host wires FakeUi and the TestDrives VFS into ExplorerHost, with one image extension.
        // Every other member returns an empty value.
        struct Host final : ExplorerHost {
            kw::test::FakeUi* ui;
            kw::vfs::VFS_NAMESPACE* vfs;
            std::vector<std::string> exts{".kwi"};
            UiServices& Ui() override { return *ui; }
            kw::vfs::VFS_NAMESPACE& Vfs() override { return *vfs; }
            const std::vector<std::string>& ImageExtensions() const override { return exts; }
            bool ShowsRecentPage() const override { return false; }
            bool CanTakeFocus() const override { return false; }
            void SetColumns(const QStringList&) override {}
            QIcon TreeIcon(int, int) const override { return {}; }
            QTreeWidgetItem* RecentRoot() const override { return nullptr; }
            void ItemGone(VtfeItem*) override {}
        } host;
        host.ui = &ui;
        host.vfs = &drives.Vfs();
        // The queued No makes the first call decline and return false. The second call returns
        // true and creates both levels of the missing path.
        ui.answers = {MsgAnswer::No};
        QVERIFY(!EnsureDirectory(&host, "T:\\new\\deep"));
        QCOMPARE(ui.messages[0].caption, QString("Directory Not Found"));
        QCOMPARE(ui.messages[0].text, "The directory " + drives.Shown("T:\\new\\deep") +
                                          " does not exist.\nWould you like to create it?");
        QVERIFY(EnsureDirectory(&host, "T:\\new\\deep"));
        QVERIFY(std::filesystem::is_directory(drives.Dir() / "new/deep"));
    }

    void treeOrder() {
        // The first argument sorts before the second. Folders come before images whatever their
        // names, drives go by the letter in parentheses and not by their label, and names compare
        // without regard to case, so "apple" comes before "Banana".
        QVERIFY(TreeCompare(KIND_FOLDER, "zeta", KIND_IMAGE, "alpha.kwi"));
        QVERIFY(TreeCompare(KIND_DRIVE, "ZZZ (C:)", KIND_DRIVE, "AAA (D:)"));
        QVERIFY(TreeCompare(KIND_FOLDER, "apple", KIND_FOLDER, "Banana"));
        QVERIFY(!TreeCompare(KIND_FOLDER, "Banana", KIND_FOLDER, "apple"));
    }

    void waitCursorsNestAndRestore() {
        QVERIFY(QApplication::overrideCursor() == nullptr);
        {
            // Each TWaitCursor removes its own cursor level when it ends. The inner block's change
            // to a cross is dropped with it, so the outer wait cursor returns, and after the outer
            // one nothing is overridden.
            TWaitCursor outer;
            QCOMPARE(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
            {
                TWaitCursor inner;
                QApplication::changeOverrideCursor(Qt::CrossCursor); // set inside the block
            }
            QCOMPARE(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
        }
        QVERIFY(QApplication::overrideCursor() == nullptr);
    }
};

// The generated main() runs every slot of ExplorerUtilsTest in a QApplication.
QTEST_MAIN(ExplorerUtilsTest)
#include "explorer_utils_test.moc"
