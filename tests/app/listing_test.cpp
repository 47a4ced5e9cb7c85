// Large folders in the contents list: a folder of 10,000 files inside an
// image (a FAT volume made by mkfs.fat and mtools) and a host folder of
// 1,200 folders are listed in slices between which the window's events run,
// with a progress line; a listing stopped part way (Esc, Stop, another
// folder, the image closed, the window closed) leaves only rows of live
// items, in the list's order.
#include "app/explorer/contents_listing.h"
#include "app/explorer/explorer_utils.h"
#include "app/explorer/vtfe_item.h"
#include "app/explorer/vtfe_prt_folder.h"
#include "app/main_form.h"
#include "app/settings_store.h"
#include "app/status_progress.h"
#include "tests/app/app_fixture.h"
#include "tests/app/form_fixture.h"
#include "tests/app/image_fixture.h"
#include "tests/support/mtools_fill.h"

#include <QApplication>
#include <QLabel>
#include <QSet>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace kw::app;
using kw::test::Child;
using kw::test::Row;

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 10000; // in BIG, big.bin among them
constexpr int kHostFolders = 1200;
const QStringList kSubfolders{"Sub1", "sub2"};

// The names of BIG's files: short names (mtools copies a folder of long
// ones slowly), most upper-case and one in five lower-case, so that an
// order by bytes (F before a) and the list's order (a, c, F) differ.
QString FileName(int n) {
    switch (n % 10) {
    case 1:
        return QString("a%1.txt").arg(n);
    case 2:
        return QString("c%1.txt").arg(n);
    default:
        return QString("F%1.TXT").arg(n);
    }
}

// The order the contents list shows entries of one kind in.
bool ListOrder(const QString& a, const QString& b) {
    return a.toUpper() < b.toUpper();
}

QStringList RowNames(QTreeWidget* list) {
    QStringList out;
    for (int i = 0; i < list->topLevelItemCount(); ++i)
        out << list->topLevelItem(i)->text(0);
    return out;
}

// Every row shows a live item, no name twice, folders before files, each
// kind in the list's order.
void CheckConsistent(QTreeWidget* list) {
    QSet<QString> seen;
    const VtfeItem* before = nullptr;
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        QTreeWidgetItem* row = list->topLevelItem(i);
        const VtfeItem* item = VtfeItem::OfRow(row);
        QVERIFY2(item != nullptr, qPrintable(row->text(0)));
        QVERIFY2(!seen.contains(row->text(0)), qPrintable(row->text(0)));
        seen.insert(row->text(0));
        if (before != nullptr) {
            QVERIFY(before->Kind() <= item->Kind());
            if (before->Kind() == item->Kind())
                QVERIFY2(ListOrder(before->Name(), item->Name()),
                         qPrintable(before->Name() + " / " + item->Name()));
        }
        before = item;
    }
}

} // namespace

class ListingTest : public QObject {
    Q_OBJECT

    kw::test::TestDrives drives_;
    kw::test::FakeUi ui_;
    MemorySettingsStore settings_;

    std::unique_ptr<TMainForm> Start() {
        auto form = kw::test::StartMainForm(ui_, settings_, drives_);
        form->show();
        if (!QTest::qWaitForWindowActive(form.get()))
            qWarning("the window was not activated");
        return form;
    }

    static QTreeWidgetItem* PartNode(TMainForm& form) {
        QTreeWidgetItem* image = kw::test::ImageNode(form, "imgs", "big.kwi");
        QTreeWidgetItem* part = image != nullptr ? image->child(0) : nullptr;
        if (part != nullptr)
            part->setExpanded(true);
        return part;
    }

    // Selects BIG; its listing goes on after the selection.
    static QTreeWidgetItem* SelectBig(TMainForm& form) {
        QTreeWidgetItem* big = Child(PartNode(form), "BIG");
        if (big != nullptr)
            form.ExploreTree->setCurrentItem(big);
        return big;
    }

    // Lets the window's events run until no listing runs (bounded).
    static void FinishListing(TMainForm& form) {
        for (int i = 0; i < 100000 && form.ListingItem() != nullptr; ++i)
            QCoreApplication::processEvents();
    }

private slots:
    void initTestCase() {
        const fs::path dir = drives_.Dir().path();
        const fs::path big = dir / "tree" / "BIG";
        for (const QString& sub : kSubfolders)
            fs::create_directories(big / sub.toStdString() / "inner");
        for (int n = 0; n + 1 < kFiles; ++n)
            std::ofstream(big / FileName(n).toStdString()) << n;
        std::ofstream(big / "big.bin").seekp((1 << 20) - 1).put('x');
        const fs::path small = dir / "tree" / "SMALL";
        fs::create_directories(small);
        for (const char* name : {"one.txt", "two.txt", "three.txt"})
            std::ofstream(small / name) << name;
        const std::string raw = (dir / "big.raw").string();
        const std::string cmd = "mkfs.fat -C -F 16 " + raw + " 65536 >/dev/null";
        QCOMPARE(std::system(cmd.c_str()), 0);
        QVERIFY(kwtest::MtoolsFill(raw, dir / "tree", kwtest::EntriesByName(dir / "tree")));
        fs::create_directories(dir / "imgs");
        QCOMPARE(kw::test::StoreVolume(raw, (dir / "imgs" / "big.kwi").string(), {}), 0);
        fs::remove_all(dir / "tree");
        fs::remove(raw);
        for (int n = 0; n < kHostFolders; ++n)
            fs::create_directories(dir / "many" / ("d" + std::to_string(n)));
    }

    void init() { ui_.messages.clear(); }

    // A slice ends at its count of entries, or at its time once it has
    // taken the entries every slice may take.
    void sliceBudget() {
        struct Case {
            int entries, milliseconds, taken;
        };
        for (const Case c :
             {Case{10, 1000, 10}, Case{500, 0, SliceBudget::kAtLeast}, Case{100, 0, 100}}) {
            SliceBudget budget(c.entries, c.milliseconds);
            while (budget.Take()) {
            }
            QCOMPARE(budget.Taken(), c.taken);
            QVERIFY(!budget.Take());
        }
    }

    // The folder's rows come in slices with the window's events between
    // them and a progress line; at the end every entry has its row, in the
    // list's order, the sub-folders are nodes, and the line is gone.
    void bigFolderListsInSlices() {
        auto form = Start();
        int ticks = 0, ticksAtEnd = -1;
        QTimer tick;
        tick.setInterval(0);
        connect(&tick, &QTimer::timeout, [&] { ++ticks; });
        tick.start();
        QTreeWidgetItem* bigNode = SelectBig(*form);
        QVERIFY(bigNode != nullptr);
        QCOMPARE(form->ListingItem(), VtfeItem::OfNode(bigNode)); // not done within the call
        QVERIFY(form->ListingProgressLine->isVisible());
        QSet<int> rowCounts;
        bool reading = false, listing = false;
        for (int loops = 0; form->ListingItem() != nullptr && loops < 100000; ++loops) {
            const QString line = form->ListingProgressLine->MsgLbl->text();
            reading = reading || line.startsWith("Reading the folder: ");
            listing =
                listing || line.contains(QRegularExpression("^Listing [0-9,]+ of 10,0[0-9]{2} "
                                                            "entries$"));
            rowCounts.insert(form->ContentsList->topLevelItemCount());
            if (rowCounts.size() == 8 && form->ContentsList->topLevelItemCount() > 0) {
                CheckConsistent(form->ContentsList); // in order part way too
                form->ListingTimer->stop();          // a picture part way (screenshots.sh)
                kw::test::SaveScreen("listing_progress.png");
                form->ListingTimer->start();
            }
            QCoreApplication::processEvents();
        }
        ticksAtEnd = ticks;
        QVERIFY2(ticksAtEnd >= 20, qPrintable(QString::number(ticksAtEnd)));
        QVERIFY(rowCounts.size() >= 3); // rows arrived batch by batch, the loop running between
        QVERIFY(reading && listing);
        QVERIFY(!form->ListingProgressLine->isVisible());

        QTreeWidget* list = form->ContentsList;
        QStringList files;
        for (int n = 0; n + 1 < kFiles; ++n)
            files << FileName(n);
        files << "big.bin";
        std::sort(files.begin(), files.end(), ListOrder);
        QCOMPARE(RowNames(list), kSubfolders + files);
        CheckConsistent(list);
        QTreeWidgetItem* bigRow = Row(list, "big.bin");
        QCOMPARE(bigRow->text(1), QString("1,048,576"));
        QCOMPARE(bigRow->text(2), QString("KWI Partition File"));
        const auto* file = static_cast<VtfePrtFile*>(VtfeItem::OfRow(bigRow));
        QCOMPARE(bigRow->text(3), FormatFileTime(file->Time(), true));
        QVERIFY(!bigRow->text(3).isEmpty());
        QCOMPARE(bigRow->text(4), QString("A"));
        QCOMPARE(list->headerItem()->text(1), QString("Size"));
        QVERIFY(list->columnWidth(1) > list->fontMetrics().horizontalAdvance("1,048,576"));
        QCOMPARE(bigRow->textAlignment(1) & Qt::AlignHorizontal_Mask, int(Qt::AlignRight));
        QCOMPARE(bigNode->childCount(), 2);
        QCOMPARE(bigNode->childIndicatorPolicy(), QTreeWidgetItem::ShowIndicator);
        QVERIFY(ui_.messages.empty());

        // Shown again: the same rows, no second node per sub-folder.
        form->ExploreTree->setCurrentItem(PartNode(*form));
        form->ExploreTree->setCurrentItem(bigNode);
        FinishListing(*form);
        QCOMPARE(RowNames(list), kSubfolders + files);
        QCOMPARE(bigNode->childCount(), 2);
    }

    // Esc or Stop part way, while the folder is read and while its rows are
    // added: the listing ends at its next slice, the rows shown stay (live,
    // in order) with a word in the status bar; shown again it is whole.
    void stopKeepsAConsistentView_data() {
        QTest::addColumn<int>("slices");
        QTest::addColumn<bool>("esc");
        QTest::newRow("reading, Esc") << 2 << true;
        QTest::newRow("adding rows, Esc") << 30 << true;
        QTest::newRow("adding rows, Stop") << 36 << false;
    }
    void stopKeepsAConsistentView() {
        QFETCH(int, slices);
        QFETCH(bool, esc);
        auto form = Start();
        QTreeWidgetItem* bigNode = SelectBig(*form);
        for (int i = 0; i < slices && form->ListingItem() != nullptr; ++i)
            form->RunListingSlice();
        QVERIFY(form->ListingItem() != nullptr);
        const int before = form->ContentsList->topLevelItemCount();
        if (esc)
            QTest::keyClick(form->ContentsList, Qt::Key_Escape);
        else
            form->ListingProgressLine->StopBtn->click();
        form->RunListingSlice(); // the next slice hears it
        QCOMPARE(form->ListingItem(), nullptr);
        QCOMPARE(form->ContentsList->topLevelItemCount(), before);
        QVERIFY(form->ContentsList->topLevelItemCount() < kFiles);
        CheckConsistent(form->ContentsList);
        QVERIFY(!form->ListingProgressLine->isVisible());
        QVERIFY(form->StatusBar->currentMessage().startsWith("Listing stopped"));
        if (!esc)
            kw::test::SaveScreen("listing_stopped.png");

        form->ExploreTree->setCurrentItem(PartNode(*form));
        form->ExploreTree->setCurrentItem(bigNode);
        FinishListing(*form);
        QCOMPARE(form->ContentsList->topLevelItemCount(), kFiles + 2);
        QCOMPARE(bigNode->childCount(), 2);
        QVERIFY(form->StatusBar->currentMessage().isEmpty());
    }

    // The folder's node expanded part way (its sub-folders wanted now): the
    // listing is finished at once, whole, each sub-folder one node.
    void expandingMidListingFinishesIt() {
        auto form = Start();
        QTreeWidgetItem* bigNode = SelectBig(*form);
        form->RunListingSlice();
        QVERIFY(form->ListingItem() != nullptr);
        bigNode->setExpanded(true);
        QCOMPARE(form->ListingItem(), nullptr);
        QCOMPARE(form->ContentsList->topLevelItemCount(), kFiles + 2);
        QCOMPARE(bigNode->childCount(), 2);
        QVERIFY(form->StatusBar->currentMessage().isEmpty());
        CheckConsistent(form->ContentsList);
    }

    // Leaving the folder part way stops its listing at once; so does the
    // image going (its items deleted under the listing), the window closing
    // and an operation disabling it; nothing runs on afterwards and every
    // row left is live.
    void leavingMidListingIsSafe_data() {
        QTest::addColumn<int>("slices");
        QTest::addColumn<QString>("leave");
        for (int slices : {1, 25})
            for (const char* leave :
                 {"other folder", "image closed", "window closed", "window disabled"})
                QTest::addRow("%s after %d", leave, slices) << slices << QString(leave);
    }
    void leavingMidListingIsSafe() {
        QFETCH(int, slices);
        QFETCH(QString, leave);
        auto form = Start();
        QVERIFY(SelectBig(*form) != nullptr);
        for (int i = 0; i < slices && form->ListingItem() != nullptr; ++i)
            QCoreApplication::processEvents();
        QVERIFY(form->ListingItem() != nullptr);
        if (leave == "other folder") {
            QTreeWidgetItem* small = Child(PartNode(*form), "SMALL");
            form->ExploreTree->setCurrentItem(small);
            QCOMPARE(form->ListingItem(), nullptr); // a small folder within the call

            QCOMPARE(RowNames(form->ContentsList),
                     (QStringList{"one.txt", "three.txt", "two.txt"}));
        } else if (leave == "image closed") {
            QTreeWidgetItem* image = kw::test::ImageNode(*form, "imgs", "big.kwi");
            form->CloseImageItems(VtfeItem::OfNode(image)->Path());
            QCOMPARE(form->ListingItem(), nullptr);
            QCOMPARE(image->childCount(), 0);
        } else if (leave == "window disabled") { // as an operation's progress window does
            form->setEnabled(false);
            QCOMPARE(form->ListingItem(), nullptr);
            QVERIFY(form->StatusBar->currentMessage().startsWith("Listing stopped"));
            form->setEnabled(true);
        } else {
            form->close();
            QCOMPARE(form->ListingItem(), nullptr);
        }
        for (int i = 0; i < 50; ++i)
            QCoreApplication::processEvents();
        CheckConsistent(form->ContentsList);
        if (leave == "other folder")
            QCOMPARE(form->ContentsList->topLevelItemCount(), 3);
    }

    // A host folder of many folders is read and listed the same way; shown
    // again part way (a double click on its node) it is read on, whole.
    void hostFolderListsInSlices() {
        auto form = Start();
        QTreeWidgetItem* t = Child(form->MyComputerNode(), " (T:)");
        t->setExpanded(true);
        QTreeWidgetItem* many = Child(t, "many");
        QVERIFY(many != nullptr);
        form->ExploreTree->setCurrentItem(many);
        QCOMPARE(form->ListingItem(), VtfeItem::OfNode(many));
        QVERIFY(many->childCount() < kHostFolders);
        form->RunListingSlice();
        VtfeItem::OfNode(many)->ShowContents(false);
        FinishListing(*form);
        QCOMPARE(many->childCount(), kHostFolders);
        CheckConsistent(form->ContentsList);
        QCOMPARE(form->ContentsList->topLevelItemCount(), kHostFolders);

        // In a new window, its node expanded while it is read: the listing
        // is finished first, each folder one node.
        form = Start();
        t = Child(form->MyComputerNode(), " (T:)");
        t->setExpanded(true);
        many = Child(t, "many");
        form->ExploreTree->setCurrentItem(many);
        QVERIFY(form->ListingItem() != nullptr);
        many->setExpanded(true);
        QCOMPARE(form->ListingItem(), nullptr);
        QCOMPARE(many->childCount(), kHostFolders);
        QCOMPARE(form->ContentsList->topLevelItemCount(), kHostFolders);
        CheckConsistent(form->ContentsList);
        QCOMPARE(form->ContentsList->topLevelItem(0)->text(2), QString("File Folder"));
    }
};

QTEST_MAIN(ListingTest)
#include "listing_test.moc"
