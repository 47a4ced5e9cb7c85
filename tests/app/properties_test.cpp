// The image and partition properties dialogs over images written by the
// image library: every value shown as the dialog shows it (en_US), checked
// against what the files on disk and the records hold.
#include "app/dialogs/image_properties_dlg.h"
#include "app/dialogs/partition_properties_dlg.h"
#include "app/explorer/explorer_utils.h"
#include "app/store_properties.h"
#include "tests/app/app_fixture.h"
#include "tests/app/image_fixture.h"

#include <QDateTime>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <memory>

using namespace kw::app;
using kw::test::FixtureImage;
using kw::test::FixturePart;

namespace {

// Deleter for the store: unique_ptr calls Release on it instead of delete.
struct StoreRelease {
    void operator()(PART_STORE* s) const { s->Release(); }
};
using StorePtr = std::unique_ptr<PART_STORE, StoreRelease>;

// The bytes of every file in the folder: the image and its segments.
qint64 FolderBytes(const QString& folder, int* files) {
    qint64 total = 0;
    // QDir::Files lists only the folder's files, not its subfolders. The image and its segment
    // files lie in the folder by themselves.
    const QFileInfoList list = QDir(folder).entryInfoList(QDir::Files);
    for (const QFileInfo& f : list)
        total += f.size();
    *files = int(list.size());
    return total;
}

// The values of the dialog's value labels, by object name.
QString Text(const QWidget& dlg, const char* name) {
    auto* label = dlg.findChild<QLabel*>(name);
    // A missing label gives the text "<missing name>" instead of a null dereference, so the
    // comparison fails and names the label.
    return label != nullptr ? label->text() : QString("<missing %1>").arg(name);
}

} // namespace

class PropertiesTest : public QObject {
    Q_OBJECT

    kw::test::FakeUi ui_;

    // Writes the image into a folder of its own and opens it.
    StorePtr Write(const kw::test::TempDir& dir, const FixtureImage& image) {
        const std::string path = dir / "image.kwi";
        // A nonzero result from WriteFixtureImage means the write failed; the caller then gets a
        // null pointer and its QVERIFY stops the slot.
        if (kw::test::WriteFixtureImage(path, image) != 0)
            return nullptr;
        // The image is opened with the fixture's own password. Its part has an empty password.
        return StorePtr(kw::test::OpenFixtureImage(path, image.password));
    }

    // Shows the partition dialog for part `index` and keeps its texts.
    QMap<QString, QString> ShowPartition(PART_STORE& store, uint32_t index) {
        // The dialog exists only while the modal hook runs, so its texts are copied into seen from
        // inside the hook.
        QMap<QString, QString> seen;
        ui_.modal = [&](QDialog& dlg) {
            for (const char* name : {"FilenameLbl", "DrvLtr", "PrtType", "PriLog", "PrtSize",
                                     "PrtUsedSpc", "PrtUnusedSpc", "PhysSize"})
                seen[name] = Text(dlg, name);
            // DisplayName and DescrMemo are edit widgets, not labels, so they are read directly
            // from the widgets.
            seen["DisplayName"] = dlg.findChild<QLineEdit*>("DisplayName")->text();
            seen["DescrMemo"] = dlg.findChild<QPlainTextEdit*>("DescrMemo")->toPlainText();
            // Shown as "yes" only when both the name field and the description are read-only.
            seen["readOnly"] = dlg.findChild<QLineEdit*>("DisplayName")->isReadOnly() &&
                                       dlg.findChild<QPlainTextEdit*>("DescrMemo")->isReadOnly()
                                   ? "yes"
                                   : "no";
            seen["apply"] = dlg.findChild<QPushButton*>("ApplyBtn")->isEnabled() ? "on" : "off";
            // The hook closes the dialog as Accepted once the texts are read.
            return int(QDialog::Accepted);
        };
        // Its text "FAT16B" is the value PrtType must show, so the type comes from the item rather
        // than the image.
        PartitionItemFacts item{"T:\\Images\\image.kwi\\E: (Data)", "FAT16B", {}};
        ShowPartitionProperties(nullptr, ui_, store, index, item);
        // The hook captures seen by reference, so it is cleared before seen goes out of scope.
        ui_.modal = nullptr;
        return seen;
    }

private slots:
    void init() { ui_.messages.clear(); }

    // Each row gives the creation flags, password, volume limit and description, and the
    // compression text, protection text and file count the dialog must show for them.
    void imageValues_data() {
        QTest::addColumn<uint>("createFlags");
        QTest::addColumn<QString>("password");
        QTest::addColumn<uint>("volumeLimit");
        QTest::addColumn<QString>("description");
        QTest::addColumn<QString>("compression");
        QTest::addColumn<QString>("protectedText");
        QTest::addColumn<int>("files");
        QTest::newRow("one file, stored, no description")
            << 0u << QString() << 0u << QString() << "None"
            << "No" << 1;
        QTest::newRow("one file, low, described")
            << uint(KW_CREATE_LOW_COMPRESSION) << QString() << 0u << "Weekly backup\r\nof C:"
            << "Low"
            << "No" << 1;
        // A 60000-byte volume limit splits the image into three files, so Spanned is "Yes" and the
        // file count shows.
        QTest::newRow("three files, high, password")
            << uint(KW_CREATE_HIGH_COMPRESSION) << "secret" << 60000u << "Set"
            << "High"
            << "Yes" << 3;
    }
    void imageValues() {
        QFETCH(uint, createFlags);
        QFETCH(QString, password);
        QFETCH(uint, volumeLimit);
        QFETCH(QString, description);
        QFETCH(QString, compression);
        QFETCH(QString, protectedText);
        QFETCH(int, files);
        kw::test::TempDir dir;
        FixtureImage image;
        image.createFlags = createFlags;
        image.password = password.toStdU16String();
        image.volumeLimit = volumeLimit;
        image.description = description.toStdString();
        // 72 blocks of 4 KiB that do not compress: three chunks of the
        // library, one to a volume when the volumes are small.
        image.parts = {FixturePart{"Data", "", 'E', 0, 0x06, 1, 8, 80, 72}};
        // The date is taken before the write, so the check still passes if midnight passes while
        // the image is written.
        const QDate before = QDate::currentDate();
        StorePtr store = Write(dir, image);
        QVERIFY(store != nullptr);

        TImgPropDlg dlg;
        const QString path = "T:\\Images\\image.kwi";
        // The dialog is filled from the properties read out of the store, with the path passed
        // through unchanged.
        dlg.Fill(path, ReadImageProperties(*store));
        int fileCount = 0;
        const qint64 bytes = FolderBytes(QString::fromStdString(dir.path()), &fileCount);
        QCOMPARE(fileCount, files);
        QCOMPARE(dlg.FilenameLbl->text(), path);
        // The stored "\r\n" shows as "\n" in the memo, so the expected text is converted the same
        // way.
        QCOMPARE(dlg.DescrMemo->toPlainText(), description.replace("\r\n", "\n"));
        QVERIFY(dlg.DescrMemo->isReadOnly());
        QCOMPARE(dlg.DosName->text(), QString("Unable to determine"));
        // The size shown must equal FormatByteSize of the bytes of all files in the folder: the
        // image and its segments together.
        QCOMPARE(dlg.ImgSize->text(), FormatByteSize(uint64_t(bytes)));
        QCOMPARE(dlg.ImgComp->text(), compression);
        QCOMPARE(dlg.Password->text(), protectedText);
        QCOMPARE(dlg.Spanned->text(), QString(files > 1 ? "Yes" : "No"));
        // FileCnt and its label are hidden for a single-file image and shown for a spanned one.
        QCOMPARE(dlg.FileCnt->isHidden(), files == 1);
        QCOMPARE(dlg.FileCntLbl->isHidden(), files == 1);
        if (files > 1)
            QCOMPARE(dlg.FileCnt->text(), QString::number(files));
        // Written just now: today's date (or yesterday's across midnight).
        const QString shown = dlg.ImgDateTime->text();
        // A default QLocale built here gives the short date format the dialog uses; the check
        // assumes en_US, as the file header states.
        QLocale en;
        QVERIFY2(shown.startsWith(en.toString(QDate::currentDate(), QLocale::ShortFormat) + " ") ||
                     shown.startsWith(en.toString(before, QLocale::ShortFormat) + " "),
                 qPrintable(shown));
        // The image dialog keeps only OK visible; Cancel and Apply are hidden.
        QVERIFY(dlg.CancelBtn->isHidden() && dlg.ApplyBtn->isHidden() && !dlg.OKBtn->isHidden());
    }

    void partitionValues() {
        kw::test::TempDir dir;
        FixtureImage image;
        image.parts = {
            FixturePart{"System", "", 'C', 0, 0x0C, 15, 8, 32, 32},
            FixturePart{"Data", "Projects and mail", 'E', 0x04, 0x06, 1, 8, 16, 8},
        };
        StorePtr store = Write(dir, image);
        QVERIFY(store != nullptr);

        // Index 1 is the second part, "Data", the one with a description.
        QMap<QString, QString> data = ShowPartition(*store, 1);
        // No message may be shown for a part that can be selected.
        QCOMPARE(ui_.messages.size(), size_t(0));
        QCOMPARE(data["FilenameLbl"], QString("T:\\Images\\image.kwi\\E: (Data)"));
        QCOMPARE(data["DisplayName"], QString("Data"));
        QCOMPARE(data["DescrMemo"], QString("Projects and mail"));
        QCOMPARE(data["DrvLtr"], QString("E"));
        QCOMPARE(data["PrtType"], QString("FAT16B")); // the item's text
        QCOMPARE(data["PriLog"], QString("Logical"));
        QCOMPARE(data["PrtSize"], QString("64 KB"));      // 16 blocks of 4 KiB
        QCOMPARE(data["PrtUsedSpc"], QString("32 KB"));   // 8 of them used
        QCOMPARE(data["PrtUnusedSpc"], QString("32 KB")); // the other 8
        QCOMPARE(data["PhysSize"], QString("32 KB"));     // 32,768 data + 2 bitmap bytes
        QCOMPARE(data["readOnly"], QString("yes"));
        QCOMPARE(data["apply"], QString("off"));

        // Used blocks that cover the partition exactly leave nothing unused.
        QMap<QString, QString> full = ShowPartition(*store, 0);
        // Part 0 shows "Primary" where part 1 shows "Logical"; its 32 used blocks cover all 32, so
        // nothing is unused.
        QCOMPARE(full["PriLog"], QString("Primary"));
        QCOMPARE(full["PrtSize"], QString("128 KB"));
        QCOMPARE(full["PrtUnusedSpc"], QString("0 bytes"));
        QCOMPARE(full["DescrMemo"], QString());

        // The part is closed again: the store selects another one as before.
        QCOMPARE(store->SelectPart(1), 0);
        // Closing the part again returns 0, so the dialog did not leave it selected.
        QCOMPARE(store->ClosePart(), 0);
    }

    void recordClaimingMoreThanItsSizeIsADamagedPart() {
        // A record of 2,000,000 blocks in a partition of 128 sectors: the
        // image lists the part as damaged instead of showing sizes it cannot
        // have.
        kw::test::TempDir dir;
        FixtureImage image;
        FixturePart part{"Odd", "", 'D', 0, 0x06, 1, 8, 16, 8};
        // The recorded block count is set far beyond what a 16-block part can hold.
        part.recordedBlocks = 2000000;
        image.parts = {part};
        StorePtr store = Write(dir, image);
        QVERIFY(store != nullptr);
        // The damaged part is still counted, so the image itself opens.
        QCOMPARE(store->GetPartCount(), 1u);
        QCOMPARE(ReadPartitionProperties(*store, 0).code, 1802);
    }

    void partThatCannotBeSelectedIsReportedAndShowsPlaceholders() {
        kw::test::TempDir dir;
        FixtureImage image;
        image.parts = {FixturePart{"Only", "", 'C', 0, 0x06, 1, 8, 16, 8}};
        StorePtr store = Write(dir, image);
        QVERIFY(store != nullptr);
        // Index 5 is past the only part, so the part cannot be selected.
        QMap<QString, QString> shown = ShowPartition(*store, 5);
        QCOMPARE(ui_.messages.size(), size_t(1));
        QCOMPARE(ui_.messages[0].text, QString("Unable to open the partition."));
        QCOMPARE(ui_.messages[0].caption, QString("Error"));
        QCOMPARE(ui_.messages[0].icon, MsgIcon::Error);
        // The dialog still opens after the error.
        QCOMPARE(ui_.modalDialogs.last(), QString("TPrtPropDlg")); // still opens
        // The labels keep their unfilled "%s" texts when the part cannot be selected.
        QCOMPARE(shown["PrtSize"], QString("%s"));
        QCOMPARE(shown["DrvLtr"], QString("%s"));
        QCOMPARE(shown["FilenameLbl"], QString("%s"));
    }

    // Each row gives the stored year, month, day, hour, minute and second, and the text shown for
    // them; an empty text means nothing is shown.
    void storedCalendarBecomesTheShownDateTime_data() {
        QTest::addColumn<QList<int>>("calendar");
        QTest::addColumn<QString>("text");
        // In the first row 14:05:59 shows as 2:05 PM: seconds are dropped and a 12-hour clock is
        // used.
        QTest::newRow("afternoon") << QList<int>{2026, 12, 10, 14, 5, 59} << "12/10/26 2:05 PM";
        QTest::newRow("no date") << QList<int>{0, 0, 0, 0, 0, 0} << "";
        // Month 13 cannot be a date, so the field stays empty, as it does for all-zero fields.
        QTest::newRow("month 13") << QList<int>{2026, 13, 1, 0, 0, 0} << "";
    }
    void storedCalendarBecomesTheShownDateTime() {
        QFETCH(QList<int>, calendar);
        QFETCH(QString, text);
        ImageProperties p;
        p.modified = FileTimeOf(calendar[0], calendar[1], calendar[2], calendar[3], calendar[4],
                                calendar[5]);
        TImgPropDlg dlg;
        dlg.Fill("x", p);
        // The time part may separate the time from "PM" with U+202F; it is replaced with a plain
        // space so one expected text matches.
        QCOMPARE(dlg.ImgDateTime->text().replace(QChar(0x202F), ' '), text);
    }
};

QTEST_MAIN(PropertiesTest)
#include "properties_test.moc"
