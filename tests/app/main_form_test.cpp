// The main window over a test drive and a disk-image fixture: start-up,
// the trees and list, settings kept across a restart, the command-line
// image, and the order of shutting down.
#include "app/dialogs/options_dlg.h"
#include "app/editor_settings.h"
#include "app/engine_facade.h"
#include "app/explorer/explorer_node.h"
#include "app/explorer/tree_images.h"
#include "app/explorer/vtfe_item.h"
#include "app/main_form.h"
#include "app/settings_store.h"
#include "tests/app/app_fixture.h"
#include "tests/app/form_fixture.h"

#include <QAction>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QRect>
#include <QScopeGuard>
#include <QScreen>
#include <QSplitter>
#include <QStatusBar>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>

#include <cstdlib>
#include <fstream>

using namespace kw::app;
using kw::test::Child;

namespace {

// The real engine, with a record of what was asked of it and of the trees
// when it was stopped.
class RecordingEngine final : public EngineFacade {
public:
    // Wraps a real engine made by MakeEngineFacade and forwards every call to it. The form pointer
    // is taken by address because the engine is built before the form exists; the test sets *form_
    // once the form is made, so Stop can inspect the form's trees while it shuts down.
    RecordingEngine(std::vector<std::string>* log, TMainForm** form)
        : real_(MakeEngineFacade()), log_(log), form_(form) {}
    kwRet Open(uint32_t a, uint32_t b) override {
        log_->push_back("open");
        return real_->Open(a, b);
    }
    // Keeps the arguments in the static startArgs so tests can see what reached the engine after
    // the form removed its own arguments. When forcedStart is not KW_OK, that code is recorded and
    // returned and the real engine is not started.
    kwRet Start(const std::vector<std::string>& args) override {
        log_->push_back("start");
        startArgs = args;
        startResult = forcedStart != KW_OK ? forcedStart : real_->Start(args);
        return startResult;
    }
    // Logs "stop with items" when the explore tree still holds top-level items at the moment the
    // engine stops, and plain "stop" otherwise. Shutdown tests expect plain "stop", which shows
    // the form empties its trees before it stops the engine.
    kwRet Stop() override {
        // A null *form_ counts as having no items, so a stop before the form pointer is set logs
        // plain "stop".
        bool itemsLeft = *form_ && (*form_)->ExploreTree->topLevelItemCount() > 0;
        log_->push_back(itemsLeft ? "stop with items" : "stop");
        return real_->Stop();
    }
    bool Started() const override { return real_->Started(); }

    // These statics are shared by every RecordingEngine and outlive each form, so a test reads the
    // values from its most recent start. forcedStart must be set back to KW_OK after use, or every
    // later start in the run is refused.
    static inline std::vector<std::string> startArgs;
    static inline kwRet startResult = 0;
    static inline kwRet forcedStart = KW_OK; // answered without starting

private:
    std::unique_ptr<EngineFacade> real_;
    std::vector<std::string>* log_;
    TMainForm** form_;
};

// Collects the header caption of each column, in column order.
QStringList Headers(QTreeWidget* list) {
    QStringList out;
    for (int i = 0; i < list->columnCount(); ++i)
        out << list->headerItem()->text(i);
    return out;
}

// Collects the cell texts of top-level row `row` across every column. The row must exist, because
// the item is used without a null check.
QStringList RowTexts(QTreeWidget* list, int row) {
    QStringList out;
    for (int i = 0; i < list->columnCount(); ++i)
        out << list->topLevelItem(row)->text(i);
    return out;
}

} // namespace

// All tests share the drive fixture, the fake UI and one in-memory settings store. A form closed
// in one block therefore leaves settings behind that the next Start reads, which is how restarts
// are simulated. Tests that write settings clear them with settings_.File() = {} before returning.
class MainFormTest : public QObject {
    Q_OBJECT

    kw::test::TestDrives drives_;
    // Records message boxes, opened documents and modal dialogs, and supplies canned answers such
    // as the files picked in the open dialog.
    kw::test::FakeUi ui_;
    MemorySettingsStore settings_;
    std::vector<std::string> engineLog_;
    // Points to the form made by the last Start. RecordingEngine::Stop reads it through a pointer
    // to this field.
    TMainForm* current_ = nullptr;

    // /NDBG: no debug file from the engine during tests.
    std::unique_ptr<TMainForm> Start(QStringList args = {"KwVtFe32", "/NDBG"}) {
        // The engine receives the shared log and &current_, so every form started here records
        // into engineLog_.
        auto form =
            std::make_unique<TMainForm>(std::make_unique<RecordingEngine>(&engineLog_, &current_),
                                        ui_, settings_, drives_.Vfs(), args);
        // Set before FormCreate, so that any engine call made during start-up can already see the
        // form.
        current_ = form.get();
        // These are assigned before FormCreate so they are in place when start-up runs. A splash
        // delay of -1 and change delays of 0 keep the tests from waiting on timers.
        form->splashDelay = -1;
        form->exploreChangeDelay = 0;
        form->recentChangeDelay = 0;
        form->FormCreate();
        return form;
    }

private slots:
    // Builds the fixture drive. Images holds one image and one text file, Plain holds only text,
    // the dot folder holds an image that must stay hidden, and Root.KWI is 2048 bytes, which the
    // list shows as "2 KB".
    void initTestCase() {
        drives_.Dir().Write("Images/backup.kwi", "x");
        drives_.Dir().Write("Images/notes.txt", "n");
        drives_.Dir().Write("Plain/readme.txt", "r");
        drives_.Dir().Write(".hidden/a.kwi", "h");
        drives_.Dir().Write("Root.KWI", std::string(2048, 'k'));
        // Makes a sparse disk image by seeking to byte 1,048,575 and writing one zero, which gives
        // a file of exactly 1 MiB (1 << 20 bytes) without writing the rest.
        std::ofstream(drives_.Dir() / "disk.img").seekp((1 << 20) - 1).put('\0');
        // Exported before any form starts, so every engine start in the run sees the fixture disk
        // image.
        setenv("KW_DISKS", (drives_.Dir() / "disk.img").c_str(), 1);
    }
    // Clears only the engine log and the recorded messages. Settings persist between tests unless
    // a test clears them itself.
    void init() {
        engineLog_.clear();
        ui_.messages.clear();
    }

    void startShowsTreesListAndEngine() {
        auto form = Start();
        QCOMPARE(form->windowTitle(), QString("Veltrane File Editor"));
        // Open comes before start, and neither is repeated during start-up.
        QCOMPARE(engineLog_, (std::vector<std::string>{"open", "start"}));
        QCOMPARE(RecordingEngine::startResult, kwRet(KW_OK)); // started on the fixture disk
        QCOMPARE(RecordingEngine::startArgs, (std::vector<std::string>{"KwVtFe32", "/NDBG"}));
        QTreeWidgetItem* computer = form->MyComputerNode();
        QVERIFY(computer != nullptr);
        QCOMPARE(computer->text(0), QString("My Computer"));
        QVERIFY(computer->isExpanded());
        // Two drives appear: C: and the fixture's T:. Drive nodes are listed by letter.
        QCOMPARE(computer->childCount(), 2);
        QCOMPARE(computer->child(0)->text(0), QString(" (C:)")); // sorted by letter
        QCOMPARE(computer->child(1)->text(0), QString(" (T:)"));
        QCOMPARE(form->RecentImgsTree->topLevelItem(0)->text(0), QString("My Recent Images"));
        QCOMPARE(form->PageControl->tabText(0), QString("Locate"));
        QCOMPARE(form->PageControl->tabText(1), QString("Recent"));
        QCOMPARE(Headers(form->ContentsList),
                 (QStringList{"Name", "Type", "Total Size", "Unused Space"}));
        // With My Computer selected, the contents list shows one row per drive. Row 1 is T:, which
        // has the "Local Disk" type and a non-empty total size.
        QCOMPARE(form->ContentsList->topLevelItemCount(), 2);
        QCOMPARE(RowTexts(form->ContentsList, 1).mid(0, 2), (QStringList{" (T:)", "Local Disk"}));
        QCOMPARE(form->ContentsList->columnWidth(1), 125);
        QCOMPARE(form->ContentsDescrPnl->text(), QString(" Folders/Images for 'My Computer'"));
        QVERIFY(!form->ContentsList->topLevelItem(1)->text(2).isEmpty()); // total size
        QVERIFY(!form->ContentsList->topLevelItem(0)->icon(0).isNull());
    }

    // Expanding T: lists folders first and then image files. The dot folder and plain text files
    // are filtered out, so the order is Images, Plain, Root.KWI.
    void expandDriveAndFolderWithImage() {
        auto form = Start();
        QTreeWidgetItem* t = Child(form->MyComputerNode(), " (T:)");
        QVERIFY(t != nullptr);
        t->setExpanded(true);
        QStringList names;
        for (int i = 0; i < t->childCount(); ++i)
            names << t->child(i)->text(0);
        // Folders before image files; dot folders and plain files stay out.
        QCOMPARE(names, (QStringList{"Images", "Plain", "Root.KWI"}));
        QTreeWidgetItem* plain = Child(t, "Plain");
        // Plain has no image under it, so it shows no expand arrow. Images shows the arrow because
        // it contains backup.kwi.
        QCOMPARE(plain->childIndicatorPolicy(), QTreeWidgetItem::DontShowIndicatorWhenChildless);
        QTreeWidgetItem* images = Child(t, "Images");
        QCOMPARE(images->childIndicatorPolicy(), QTreeWidgetItem::ShowIndicator);
        images->setExpanded(true);
        QTreeWidgetItem* image = Child(images, "backup.kwi");
        QVERIFY(image != nullptr);
        VtfeItem* item = VtfeItem::OfNode(image);
        QCOMPARE(item->Kind(), KIND_IMAGE);
        // Item paths use drive syntax with backslashes, not the host path of the fixture
        // directory.
        QCOMPARE(item->Path(), QString("T:\\Images\\backup.kwi"));
        QCOMPARE(image->childCount(), 0); // images do not open yet

        // Selecting the drive switches the list to file columns (Name, Size, Type, Modified). Its
        // three rows follow the tree's order, so row 2 is Root.KWI, sized 2048 bytes and shown as
        // "2 KB".
        form->ExploreTree->setCurrentItem(t);
        QCOMPARE(Headers(form->ContentsList), (QStringList{"Name", "Size", "Type", "Modified"}));
        QCOMPARE(form->ContentsList->topLevelItemCount(), 3);
        QCOMPARE(RowTexts(form->ContentsList, 0).mid(0, 3),
                 (QStringList{"Images", "", "File Folder"}));
        QCOMPARE(RowTexts(form->ContentsList, 2).mid(0, 3),
                 (QStringList{"Root.KWI", "2 KB", "KWI File"}));
        QCOMPARE(form->ContentsDescrPnl->text(),
                 QString(" Folders/Images for '%1'").arg(drives_.Shown("T:")));
    }

    // A start the engine refused because a system is hibernated on a disk
    // keeps "Hidden Partitions" in the tree, empty, as the engine's message
    // says; a start without hidden partitions shows none.
    void hibernatedDisksKeepHiddenPartitionsEmpty_data() {
        // The "started" column holds the code the engine's start returns, and "nodes" holds how
        // many top-level nodes named "Hidden Partitions" are expected. The rows labelled
        // hibernated expect the node, and KW_OK expects none.
        QTest::addColumn<kwRet>("started");
        QTest::addColumn<int>("nodes"); // "Hidden Partitions" nodes
        QTest::newRow("hibernated") << kwRet(98) << 1;
        QTest::newRow("hibernated (older system)") << kwRet(99) << 1;
        QTest::newRow("started") << kwRet(KW_OK) << 0;
    }
    void hibernatedDisksKeepHiddenPartitionsEmpty() {
        QFETCH(kwRet, started);
        QFETCH(int, nodes);
        // Forces the engine's answer without a real start. The scope guard resets it even when a
        // QCOMPARE below returns early.
        RecordingEngine::forcedStart = started;
        const auto unforce = qScopeGuard([] { RecordingEngine::forcedStart = KW_OK; });
        auto form = Start();
        int found = 0;
        for (int i = 0; i < form->ExploreTree->topLevelItemCount(); ++i) {
            QTreeWidgetItem* node = form->ExploreTree->topLevelItem(i);
            if (node->text(0) != "Hidden Partitions")
                continue;
            ++found;
            // Expanding each such node must still produce no children.
            node->setExpanded(true);
            QCOMPARE(node->childCount(), 0);
        }
        QCOMPARE(found, nodes);
    }

    // Three recent images of one deep folder, in a window of 1024x768 (as
    // far as the screen lets it): each caption, cut to its column, keeps its
    // file name in sight; the whole path is its tooltip.
    void recentCaptionsKeepTheirFileNames() {
        // Clears stored settings, so the form starts with the default layout rather than a saved
        // one. The guard clears them again on exit.
        settings_.File() = {}; // the window as at a first start
        const auto forget = qScopeGuard([this] { settings_.File() = {}; });
        auto form = Start();
        form->resize(1024, 768);
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        // The folder is deep enough that the full path cannot fit in the column, so each caption
        // has to be shortened.
        const QString folder = "T:\\Images\\a folder with a rather long name\\and another "
                               "one below it\\images of the machines";
        for (const char* name : {"monday.kwi", "tuesday.kwi", "wednesday.kwi"}) {
            // Creates each image in the fixture directory. For example,
            // "T:\\Images\\...\\monday.kwi" has its first 3 characters ("T:\\") dropped and its
            // backslashes turned into slashes, which gives the relative path
            // "Images/.../monday.kwi".
            drives_.Dir().Write(
                QString(folder + "\\" + name).mid(3).replace('\\', '/').toStdString(), "x");
            form->AddRecentImage(folder + "\\" + name);
        }
        form->PageControl->setCurrentWidget(form->RecentImgsTab);
        QCoreApplication::processEvents();
        QTreeWidget* tree = form->RecentImgsTree;
        QTreeWidgetItem* root = form->RecentRoot();
        QCOMPARE(root->childCount(), 3);
        kw::test::SaveScreen("recent_tree.png");
        QStringList shown;
        for (int i = 0; i < root->childCount(); ++i) {
            QTreeWidgetItem* node = root->child(i);
            const QString path = node->text(0);
            const QString text = form->RecentCaptionShown(node);
            // The shown caption must differ from the full path and contain U+2026 (the ellipsis),
            // which proves it was shortened.
            QVERIFY2(text != path && text.contains(QChar(0x2026)), qPrintable(text)); // cut
            // The caption must end with the path's tail from its last slash, such as
            // "/monday.kwi". Shortening therefore cuts the middle and keeps the file name.
            QVERIFY2(text.endsWith(path.mid(path.lastIndexOf('/'))), qPrintable(text));
            // The shortened text must also fit within the row's width once the icon's width is
            // taken off.
            QVERIFY(QFontMetrics(tree->font()).horizontalAdvance(text) <
                    tree->visualItemRect(node).width() - tree->iconSize().width());
            QCOMPARE(node->toolTip(0), path);
            shown << text;
        }
        // After duplicates are removed, three captions must remain, so the three files can still
        // be told apart.
        shown.removeDuplicates();
        QCOMPARE(shown.size(), 3);
        // Their rows in the list read apart the same way, and a row cut to
        // its column shows the whole path as its tooltip.
        form->RecentImgsTree->setCurrentItem(root);
        QCoreApplication::processEvents();
        QTreeWidget* list = form->ContentsList;
        QCOMPARE(list->topLevelItemCount(), 3);
        QStringList rows;
        for (int i = 0; i < list->topLevelItemCount(); ++i) {
            QTreeWidgetItem* row = list->topLevelItem(i);
            const QString path = row->text(0);
            const QString text = CellTextShown(list, row, 0);
            QVERIFY2(text != path && text.contains(QChar(0x2026)), qPrintable(text)); // cut
            QVERIFY2(text.endsWith(path.mid(path.lastIndexOf('/'))), qPrintable(text));
            rows << text;
        }
        rows.removeDuplicates();
        QCOMPARE(rows.size(), 3);
        QCOMPARE(kw::test::CutTexts(*list), QStringList());
        kw::test::SaveScreen("recent_list.png");
        form->FormClose();
    }

    // Row 2 of T:'s contents is Root.KWI, because folders come first. Deleting its item must clear
    // the selection and remove its row, which leaves two rows.
    void deletedItemLeavesNoRowsOrSelection() {
        auto form = Start();
        QTreeWidgetItem* t = Child(form->MyComputerNode(), " (T:)");
        t->setExpanded(true);
        form->ExploreTree->setCurrentItem(t);
        form->ContentsList->setCurrentItem(form->ContentsList->topLevelItem(2));
        VtfeItem* image = form->SelectedItem();
        QCOMPARE(image->Name(), QString("Root.KWI"));
        image->DeleteNode();
        QVERIFY(form->SelectedItem() == nullptr);
        QCOMPARE(form->ContentsList->topLevelItemCount(), 2);
    }

    // The first form saves the layout and recent list when it closes, and the second form, started
    // on the same settings store, must restore them.
    void layoutAndRecentImagesSurviveRestart() {
        {
            auto form = Start();
            // Kept within the offscreen 800x600 screen, so clamping at the next start does not
            // change the saved width.
            form->resize(780, 560); // within the offscreen screen (800x600)
            form->Splitter->setSizes({180, 520});
            // Each trigger toggles its menu item, turning text labels and the status bar off. The
            // checks below read both back as false.
            form->TextLabelsMnuItm->trigger();
            form->StatusBarMnuItm->trigger();
            form->AddRecentImage("T:\\Images\\backup.kwi");
            // This differs only by drive-letter case, so it matches the entry already listed and
            // is not added again.
            form->AddRecentImage("t:\\Images\\backup.kwi"); // listed already
            form->FormClose();
            // Plain "stop" means the explore tree was emptied before the engine stopped.
            QCOMPARE(engineLog_.back(), std::string("stop"));
        }
        const SettingsKeys keys = BuildKeyPaths();
        QCOMPARE(ReadRecentImages(settings_, keys),
                 (std::vector<std::string>{"T:\\Images\\backup.kwi"}));
        LayoutValues v = ReadLayout(settings_, keys);
        QCOMPARE(*v.width, 780);
        QCOMPARE(*v.textLabels, false);
        QCOMPARE(*v.statusBar, false);
        QCOMPARE(*v.toolbar, true);
        // The default split size was not changed, so it reads back as kDefaultSplitSize.
        QCOMPARE(ReadDefaults(settings_, keys).splitSize, kDefaultSplitSize);

        auto form = Start();
        QCOMPARE(form->width(), 780);
        // With text labels off the top panel is 33 pixels high, the second banner is shown and the
        // first is hidden.
        QCOMPARE(form->TopPnl->height(), 33);
        QVERIFY(!form->KWBanner2->isHidden());
        QVERIFY(form->KWBanner1->isHidden());
        QVERIFY(!form->TextLabelsMnuItm->isChecked());
        QVERIFY(form->StatusBar->isHidden());
        QTreeWidgetItem* recent = form->RecentRoot();
        QCOMPARE(recent->childCount(), 1);
        QCOMPARE(recent->child(0)->text(0), drives_.Shown("T:\\Images\\backup.kwi"));
        settings_.File() = {};
    }

    // A window saved on a larger screen is brought within this one's
    // available area on start: cut to its size and moved onto it.
    void savedWindowIsClampedToTheScreen_data() {
        // Each row gives a saved rectangle and the rectangle ClampedToScreen must return on a
        // 1024x740 area.
        QTest::addColumn<QRect>("saved");
        QTest::addColumn<QRect>("shown");
        const QRect screen(0, 0, 1024, 740); // 1024x768 less a panel
        QTest::newRow("fits") << QRect(10, 20, 800, 600) << QRect(10, 20, 800, 600);
        QTest::newRow("too wide and high") << QRect(300, 200, 1600, 1000) << QRect(0, 0, 1024, 740);
        // Example: 700 + 884 = 1584 goes past the right edge at 1024, so x becomes 1024 − 884 =
        // 140. Likewise 500 + 695 = 1195 goes past 740, so y becomes 740 − 695 = 45. The size is
        // kept because it fits.
        QTest::newRow("off the right and bottom")
            << QRect(700, 500, 884, 695) << QRect(140, 45, 884, 695);
        // A negative origin is moved to 0,0, and the size is kept.
        QTest::newRow("off the left and top")
            << QRect(-300, -50, 884, 695) << QRect(0, 0, 884, 695);
    }
    void savedWindowIsClampedToTheScreen() {
        QFETCH(QRect, saved);
        QFETCH(QRect, shown);
        QCOMPARE(ClampedToScreen(saved, QRect(0, 0, 1024, 740)), shown);
    }

    // With the window manager's frame: the title bar and the status bar both
    // on the screen.
    void framedWindowIsClampedWithItsFrame() {
        // The border is 4 pixels left, right and bottom, plus a 28-pixel title bar on top.
        const QRect screen(0, 0, 1024, 740);
        const QMargins border(4, 28, 4, 4);
        // The client area 1024x740 as a start clamps it: the frame is larger.
        QCOMPARE(
            FrameClampedToScreen(QRect(0, 0, 1024, 740) + border, QRect(0, 0, 1024, 740), screen),
            QRect(4, 28, 1016, 708));
        const QRect fits(100, 100, 600, 400);
        // A frame that already fits is returned unchanged as its client rectangle.
        QCOMPARE(FrameClampedToScreen(fits + border, fits, screen), fits);
    }

    // Saves a window that is larger than the real available area and placed near its bottom-right
    // corner. The next start must place the whole geometry inside that area.
    void startClampsTheSavedWindow() {
        const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
        {
            auto form = Start();
            form->move(available.right() - 100, available.bottom() - 100);
            form->resize(available.width() + 400, available.height() + 300);
            form->FormClose();
        }
        auto form = Start();
        QVERIFY2(available.contains(form->geometry()), qPrintable(QString("%1,%2 %3x%4")
                                                                      .arg(form->x())
                                                                      .arg(form->y())
                                                                      .arg(form->width())
                                                                      .arg(form->height())));
        settings_.File() = {};
    }

    // Recent entries are kept across refreshes and restarts: one whose file
    // is there always, one whose file has gone until the user agrees to
    // remove it; the list's root is no folder (one named like its caption
    // adds nothing).
    void recentEntriesAreKeptUntilTheUserRemovesThem() {
        // Starts from empty settings, with the current directory on T:\. The stray image inside a
        // folder named "My Recent Images" must not appear among the recent entries.
        settings_.File() = {};
        drives_.Dir().Write("Images/huge.kwi", "x");
        drives_.Dir().Write("Images/gone.kwi", "x");
        drives_.Dir().Write("My Recent Images/stray.kwi", "x");
        std::string oldCurrent;
        QVERIFY(drives_.Vfs().GetCurrentDirectory(&oldCurrent));
        QVERIFY(drives_.Vfs().SetCurrentDirectory("T:\\"));
        const auto restore = qScopeGuard([&] {
            drives_.Vfs().SetCurrentDirectory(oldCurrent);
            settings_.File() = {};
        });
        {
            auto form = Start();
            form->AddRecentImage("T:\\Images\\huge.kwi");
            form->AddRecentImage("T:\\Images\\gone.kwi");
            form->FormClose();
        }
        // The file is removed only after both entries were saved, so the next starts load an entry
        // whose file is gone.
        std::filesystem::remove(drives_.Dir() / "Images/gone.kwi");
        // The check runs twice so that a second restart is covered too. Each run expands the root,
        // shows its contents and refreshes, and both entries must remain, ordered as listed, with
        // no message asking the user anything.
        for (int run = 0; run < 2; ++run) {
            auto form = Start();
            VtfeItem* root = VtfeItem::OfNode(form->RecentRoot());
            root->Expand(true);
            root->ShowContents(false);
            form->RefreshExecute();
            QStringList paths;
            for (VtfeItem* item : VtfeItem::ChildItems(form->RecentRoot()))
                paths << item->Path();
            QCOMPARE(paths, (QStringList{"T:\\Images\\gone.kwi", "T:\\Images\\huge.kwi"}));
            QVERIFY(ui_.messages.empty());
            form->FormClose();
        }
    }

    void commandLineImageOpensOnRecentTabOnce() {
        // The image path is removed from the arguments before the engine starts, so the engine
        // receives only the program name and /NDBG.
        auto form = Start({"KwVtFe32", "T:\\Images\\backup.kwi", "/NDBG"});
        QCOMPARE(RecordingEngine::startArgs, (std::vector<std::string>{"KwVtFe32", "/NDBG"}));
        // Activating twice still adds the image only once. The Recent tab becomes current, and the
        // new entry is selected.
        form->FormActivate();
        form->FormActivate();
        QCOMPARE(form->PageControl->currentWidget(), form->RecentImgsTab);
        QCOMPARE(form->CurrentTree(), form->RecentImgsTree);
        QCOMPARE(form->RecentRoot()->childCount(), 1);
        QCOMPARE(form->RecentImgsTree->currentItem(), form->RecentRoot()->child(0));
        QCOMPARE(form->TreeDescrPanel->text(), QString(" Recent Images"));
        form.reset();
        settings_.File() = {};

        // An image that does not exist leaves the form on the Explore tab and adds nothing.
        auto other = Start({"KwVtFe32", "T:\\Images\\missing.kwi", "/NDBG"});
        other->FormActivate();
        QCOMPARE(other->PageControl->currentWidget(), other->ExploreTab);
        QCOMPARE(other->RecentRoot()->childCount(), 0);
        other.reset();
        settings_.File() = {};

        // A host path, as a shell gives it, is listed by its drive path.
        auto host =
            Start({"KwVtFe32", QString::fromStdString(drives_.Dir() / "Images/backup.kwi")});
        QCOMPARE(RecordingEngine::startArgs, (std::vector<std::string>{"KwVtFe32"}));
        host->FormActivate();
        QCOMPARE(host->RecentRoot()->childCount(), 1);
        QCOMPARE(host->RecentRoot()->child(0)->text(0), drives_.Shown("T:\\Images\\backup.kwi"));
    }

    // Closing logs plain "stop", so the trees were empty when the engine stopped. A second
    // FormClose adds nothing to the log, leaving three entries.
    void closeReleasesItemsBeforeStoppingEngine() {
        auto form = Start();
        form->FormClose();
        QCOMPARE(engineLog_, (std::vector<std::string>{"open", "start", "stop"}));
        form->FormClose(); // a second close does nothing
        QCOMPARE(engineLog_.size(), size_t(3));
        settings_.File() = {};
    }

    void namesCaptionsAndShortcuts() {
        auto form = Start();
        QCOMPARE(form->CopyToImg->text(), QString("&Copy to Image..."));
        QCOMPARE(form->CopyToImg->shortcut(), QKeySequence("Ctrl+Alt+C"));
        QCOMPARE(form->VerifyImg->statusTip(),
                 QString("Verifiy that the selected image file is valid."));
        QCOMPARE(form->Refresh->shortcut(), QKeySequence("F5"));
        QCOMPARE(form->AddEntry->toolTip(), QString("Add Entry"));
        QCOMPARE(form->ClearList->text(), QString("C&lear Recent Images List"));
        // Every one of these object names must be found among the form's children.
        for (const char* name : {"UpLevelToolBtn", "RefreshToolBtn", "RestoreToolBtn",
                                 "AddEntryToolBtn", "PropToolBtn", "HelpToolBtn", "ExploreTree",
                                 "RecentImgsTree", "ContentsList", "PopupMenu1", "StatusBar",
                                 "ExitMnuItm", "miSupportWeb", "KWBanner1", "TreeDescrPanel"})
            QVERIFY2(form->findChild<QObject*>(name) != nullptr, name);
        // The explore tree's help context is read from its "HelpContext" property. 16 is the
        // number the F1 test later looks up in the help file.
        QCOMPARE(form->findChild<QObject*>("ExploreTree")->property("HelpContext").toInt(), 16);
        QCOMPARE(form->UpLevelToolBtn->toolTip(), QString("Up one level"));
        QVERIFY(form->AddEntry->isEnabled());
        // Delete starts disabled because nothing is selected yet, while Add Entry is enabled.
        QVERIFY(!form->DeleteImg->isEnabled());
        form->FormClose();
        settings_.File() = {};
    }

    void addEntryListsChosenImagesAndRemembersTheFolder() {
        auto form = Start();
        QCOMPARE(form->BuildImageFilter(),
                 QString("Veltrane files (*.kwi)|*.kwi|All files (*.*)|*.*"));
        // One image and one text file are picked. Only the image is listed, since its extension is
        // the only one among the image extensions.
        ui_.filesToOpen = {QString::fromStdString(drives_.Dir() / "Images/backup.kwi"),
                           QString::fromStdString(drives_.Dir() / "Images/notes.txt")};
        form->AddEntryExecute();
        QCOMPARE(form->PageControl->currentWidget(), form->RecentImgsTab);
        QCOMPARE(ui_.openFilter, QString("Veltrane files (*.kwi);;All files (*.*)"));
        QCOMPARE(form->RecentRoot()->childCount(), 1); // the text file is not an image
        QCOMPARE(form->RecentRoot()->child(0)->text(0), drives_.Shown("T:\\Images\\backup.kwi"));
        QCOMPARE(QString::fromStdString(GetOpenDlgDir(settings_, form->Keys())),
                 QString("T:\\Images"));
        // The same pick again selects the existing entry instead of adding a second one.
        form->AddEntryExecute(); // the same image again: selected, not added
        QCOMPARE(form->RecentRoot()->childCount(), 1);
        QCOMPARE(ui_.openStart, QString::fromStdString(drives_.Dir() / "Images"));
        // Clearing the list empties both the recent tree and the contents list. After closing, the
        // saved recent list is empty as well.
        form->ClearListExecute();
        QCOMPARE(form->RecentRoot()->childCount(), 0);
        QCOMPARE(form->ContentsList->topLevelItemCount(), 0);
        form->FormClose();
        QVERIFY(ReadRecentImages(settings_, form->Keys()).empty());
        settings_.File() = {};
        ui_.filesToOpen.clear();
    }

    // Host file names differ by case (the drive letter does not); a removed
    // entry stays removed after a restart.
    void recentImagesAreKeptAndEdited() {
        // Four entries are written directly. "T:" and "t:" differ only by drive-letter case and
        // merge into one entry. "BACKUP" differs in the file name's case and stays separate, which
        // leaves three entries.
        const SettingsKeys keys = BuildKeyPaths();
        WriteRecentImages(settings_, keys,
                          {"T:\\Images\\backup.kwi", "T:\\Images\\BACKUP.kwi",
                           "t:\\Images\\backup.kwi", "T:\\Root.KWI"});
        // The extra extension ".abc" appears in the filter as "ABC Files (*.abc)", placed before
        // "All files".
        WriteImageExtensions(settings_, keys, {".kwi", ".abc"});
        {
            auto form = Start();
            QCOMPARE(form->BuildImageFilter(), QString("Veltrane files (*.kwi)|*.kwi|ABC Files "
                                                       "(*.abc)|*.abc|All files (*.*)|*.*"));
            QTreeWidgetItem* root = form->RecentRoot();
            QCOMPARE(root->childCount(), 3);
            QCOMPARE(form->RecentImgsTree->currentItem(), root->child(0));
            form->PageControl->setCurrentWidget(form->RecentImgsTab);
            form->RecentImgsTree->setCurrentItem(
                Child(root, drives_.Shown("T:\\Images\\BACKUP.kwi")));
            QVERIFY(form->RemoveEntry->isEnabled());
            // Removing the selected BACKUP entry leaves two. Adding Root.KWI again only selects
            // its existing node.
            form->RemoveEntry->trigger();
            QCOMPARE(root->childCount(), 2);
            form->AddRecentImage("T:\\Root.KWI"); // listed: selected, not added
            QCOMPARE(root->childCount(), 2);
            QCOMPARE(form->RecentImgsTree->currentItem(),
                     Child(root, drives_.Shown("T:\\Root.KWI")));
            form->FormClose();
        }
        // The removal is saved: only backup.kwi and Root.KWI are read back.
        QCOMPARE(ReadRecentImages(settings_, keys),
                 (std::vector<std::string>{"T:\\Images\\backup.kwi", "T:\\Root.KWI"}));
        auto form = Start();
        QCOMPARE(form->RecentRoot()->childCount(), 2);
        form->PageControl->setCurrentWidget(form->RecentImgsTab);
        QVERIFY(form->RemoveEntry->isEnabled());
        form->ClearListExecute();
        // Once the list is empty, there is no entry left to remove, so RemoveEntry is disabled.
        QVERIFY(!form->RemoveEntry->isEnabled());
        form->FormClose();
        QVERIFY(ReadRecentImages(settings_, keys).empty());
        settings_.File() = {};
    }

    void missingHelpFileIsReported() {
        auto form = Start();
        // With no help file present, one message is shown with the caption "Error".
        form->HelpExecute();
        QCOMPARE(ui_.messages.size(), size_t(1));
        QCOMPARE(ui_.messages[0].caption, QString("Error"));
        QVERIFY(ui_.messages[0].text.startsWith("Unable to find the help file "));
        form->FormClose();
        settings_.File() = {};
    }

    // Rows leave room for the marks over capitals (their whole line and
    // more), and every icon the items ask for exists (partition folders and
    // files had none).
    void rowsShowWholeCapitalsAndEveryItemHasAnIcon() {
        // The row's text has accented capitals, so its height must be at least the line spacing
        // plus 2, and at least the bounding height of "ÜÅ" plus 2.
        auto form = Start();
        auto* row =
            new QTreeWidgetItem(form->ContentsList, QStringList{QString::fromUtf8("ÜBER Å.TXT")});
        form->show();
        const QFontMetrics metrics(form->ContentsList->font());
        const int height = form->ContentsList->visualItemRect(row).height();
        QVERIFY2(height >= metrics.lineSpacing() + 2 &&
                     height >= metrics.boundingRect(QString::fromUtf8("ÜÅ")).height() + 2,
                 qPrintable(QString::number(height)));
        // Indices 0 to 24 (25 images) must each give a non-null image.
        for (int index = 0; index <= 24; ++index)
            QVERIFY2(!TreeImage(index).isNull(), qPrintable(QString::number(index)));
        form->FormClose();
        settings_.File() = {};
    }

    // Without a viewer for the help, the user is told where the help file is.
    void helpWithoutAViewerSaysWhereTheFileIs() {
        // When the help file is missing, an empty one is created for the test, and the guard
        // removes it afterwards. documentsOpen set to false makes the fake UI fail to open
        // documents.
        auto form = Start();
        const QString help = form->HelpFile();
        const bool made = !QFileInfo::exists(help);
        if (made)
            QFile(help).open(QIODevice::WriteOnly);
        const auto cleanup = qScopeGuard([&] {
            if (made)
                QFile::remove(help);
            ui_.documentsOpen = true;
        });
        ui_.documentsOpen = false;
        form->HelpExecute();
        // The form still tries to open the file. When that fails, it shows one message that
        // contains the file's path.
        QCOMPARE(ui_.opened.last(), help);
        QCOMPARE(ui_.messages.size(), size_t(1));
        QVERIFY(ui_.messages[0].text.contains(help));
        form->FormClose();
        settings_.File() = {};
    }

    // F1 opens the topic of the focused control (its help context, else its
    // window's), which the help file holds; the Help menu the contents.
    void f1OpensTheFocusedControlsTopic() {
        // The help file, if missing, is copied from the shipped HTML. The same HTML is read into
        // `topics` so that each anchor id can be checked.
        auto form = Start();
        const QString help = form->HelpFile();
        const bool made = !QFileInfo::exists(help);
        if (made)
            QFile::copy(QStringLiteral(KW_SOURCE_DIR "/app/help/kwvtfe.html"), help);
        const auto cleanup = qScopeGuard([&] {
            if (made)
                QFile::remove(help);
        });
        QFile file(QStringLiteral(KW_SOURCE_DIR "/app/help/kwvtfe.html"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString topics = QString::fromUtf8(file.readAll());
        form->show();
        // The window must be active before key clicks reach the focused widget.
        QApplication::setActiveWindow(form.get());
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        const std::pair<QWidget*, int> cases[] = {
            {form->ExploreTree, 16}, {form->ContentsList, 39}, {form->RecentImgsTree, 40}};
        // The Recent tab is made current before its tree is focused. Each F1 must open exactly one
        // document whose name ends in "#context-N", and the HTML must contain id="context-N".
        for (const auto& [widget, context] : cases) {
            if (widget == form->RecentImgsTree)
                form->PageControl->setCurrentWidget(form->RecentImgsTab);
            widget->setFocus();
            ui_.opened.clear();
            QTest::keyClick(widget, Qt::Key_F1);
            QCOMPARE(ui_.opened.size(), qsizetype(1));
            QVERIFY2(ui_.opened[0].endsWith(QStringLiteral("#context-%1").arg(context)),
                     qPrintable(ui_.opened[0]));
            QVERIFY(topics.contains(QStringLiteral("id=\"context-%1\"").arg(context)));
        }
        ui_.opened.clear();
        // The Help command opens the file itself, with no anchor.
        form->HelpExecute();
        QCOMPARE(ui_.opened, QStringList{help});
        // Every context number the window and its menus carry has its topic.
        for (QObject* o : form->findChildren<QObject*>()) {
            // Objects with no property read as 0. Context 1 also has no anchor check, because it
            // opens the plain file (see the menu test), so only contexts above 1 must name an
            // anchor.
            const int context = o->property("HelpContext").toInt();
            if (context > 1)
                QVERIFY2(topics.contains(QStringLiteral("id=\"context-%1\"").arg(context)),
                         qPrintable(o->objectName()));
        }
        form->FormClose();
        settings_.File() = {};
    }

    // F1 with a menu item highlighted (in the menu bar's menus, their
    // submenu and the popup menu) closes the menus and opens the item's
    // topic, through the same opener as the windows' F1.
    void f1OnAHighlightedMenuItemOpensItsTopic() {
        // The F1 opener is the same as in the window test, but reached from a highlighted menu
        // item.
        auto form = Start();
        const QString help = form->HelpFile();
        const bool made = !QFileInfo::exists(help);
        if (made)
            QFile::copy(QStringLiteral(KW_SOURCE_DIR "/app/help/kwvtfe.html"), help);
        const auto cleanup = qScopeGuard([&] {
            if (made)
                QFile::remove(help);
        });
        form->show();
        QApplication::setActiveWindow(form.get());
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        QStringList items;
        for (QAction* item : form->findChildren<QAction*>()) {
            const int context = item->property("HelpContext").toInt();
            QMenu* menu = nullptr;
            // Picks the first QMenu among the objects the action belongs to. Actions with context
            // 0, or that are not in any menu, are skipped.
            for (QObject* o : item->associatedObjects())
                menu = menu != nullptr ? menu : qobject_cast<QMenu*>(o);
            if (context == 0 || menu == nullptr)
                continue;
            items << item->objectName();
            // Only an enabled item can be highlighted (nothing is selected).
            const bool enabled = item->isEnabled();
            // Each item is enabled before it is highlighted, and its earlier state is restored
            // after the check.
            item->setEnabled(true);
            menu->popup(form->mapToGlobal(QPoint(20, 20)));
            QVERIFY(QTest::qWaitForWindowExposed(menu));
            menu->setActiveAction(item);
            ui_.opened.clear();
            QTest::keyClick(menu, Qt::Key_F1);
            // F1 must close the menu and open one document. For context 1 that document is the
            // help file itself, and for higher contexts it is the file with "#context-N" appended.
            QVERIFY2(!menu->isVisible(), qPrintable(item->objectName()));
            QCOMPARE(ui_.opened.size(), qsizetype(1));
            QVERIFY2(context > 1
                         ? ui_.opened[0].endsWith(QStringLiteral("#context-%1").arg(context))
                         : ui_.opened[0] == help,
                     qPrintable(item->objectName() + ": " + ui_.opened[0]));
            item->setEnabled(enabled);
        }
        // The items the contexts name, those of the popup menu among them.
        for (const char* name :
             {"DeleteImgMnuItm", "VerifyImgMnuItm", "RestoreMnuItm", "ExitMnuItm", "CopyMnuItm",
              "PasteMnuItm", "SelectAllMnuItm", "ToolbarMnuItm", "TextLabelsMnuItm",
              "StatusBarMnuItm", "AddEntryMnuItem", "RemoveEntryMnuItm", "ClearRecentMnuItm",
              "ContentsMnuItm", "RefreshMnuItm", "miContactInfo", "Restore2MnuItm",
              "ClearListMnuItm", "SelectAll2MnuItm"})
            QVERIFY2(items.contains(name), name);
        form->FormClose();
        settings_.File() = {};
    }

    void optionsCommandKeepsWhatTheDialogConfirms() {
        {
            auto form = Start();
            // The modal hook fills in the Options dialog and confirms it. Any other dialog is
            // rejected. The hook is cleared right after the trigger so later dialogs are not
            // affected.
            ui_.modal = [](QDialog& d) {
                auto* dlg = qobject_cast<TOptionsDlg*>(&d);
                if (dlg == nullptr)
                    return int(QDialog::Rejected);
                // The value is typed with thousands separators, and it must be read as 2,000,000.
                dlg->DefSplitSizeEd->setText("2,000,000");
                dlg->DefRestLocEd->setText("T:\\Restored");
                // "abc" is added without its dot and is kept as ".abc", after ".kwi".
                dlg->ExtEd->setText("abc");
                dlg->AddBtnClick();
                dlg->OKBtnClick();
                return dlg->result();
            };
            form->OptionsMnuItm->trigger();
            ui_.modal = nullptr;
            QCOMPARE(ui_.modalDialogs.last(), QString("TOptionsDlg"));
            QCOMPARE(form->Defaults().splitSize, 2000000u);
            QCOMPARE(form->ImageExtensions(), (std::vector<std::string>{".kwi", ".abc"}));
            form->FormClose();
        }
        // The next start reads the split size, restore location and extensions back from the saved
        // settings.
        auto form = Start(); // read back at the next start
        QCOMPARE(form->Defaults().splitSize, 2000000u);
        QCOMPARE(form->Defaults().restoreLocation, std::string("T:\\Restored"));
        QCOMPARE(form->ImageExtensions(), (std::vector<std::string>{".kwi", ".abc"}));
        form->FormClose();
        settings_.File() = {};
    }
};

QTEST_MAIN(MainFormTest)
#include "main_form_test.moc"
