// The main window's commands over a real image (a FAT volume made by
// mkfs.fat and mtools): which commands each selection offers, the context
// menu, copy and paste, properties, and the restore that a paste starts.
#include "app/dialogs/password_dlg.h"
#include "app/dialogs/restore_dlg.h"
#include "app/engine_facade.h"
#include "app/explorer/vtfe_folder.h"
#include "app/main_form.h"
#include "app/settings_store.h"
#include "tests/app/app_fixture.h"
#include "tests/app/image_fixture.h"

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QRadioButton>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>

#include <cstdlib>
#include <fstream>
#include <iterator>

using namespace kw::app;
using kw::test::Row;

namespace {

// Reads the whole file as raw bytes; a missing file yields an empty string, so a comparison
// against expected content fails rather than throwing.
std::string Bytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The node at a path of node texts ("My Computer/ (T:)/imgs"), each step
// expanded on the way; null when a step is missing.
QTreeWidgetItem* NodeAt(QTreeWidget* tree, const QString& path) {
    // Starts above the top level: a null node means the steps are matched against the tree's
    // top-level items, and each later step against the children of the node found for the step
    // before.
    QTreeWidgetItem* node = nullptr;
    for (const QString& step : path.split('/')) {
        QTreeWidgetItem* next = nullptr;
        const int count = node != nullptr ? node->childCount() : tree->topLevelItemCount();
        // The first child that matches wins; later children with the same text are never looked
        // at.
        for (int i = 0; i < count && next == nullptr; ++i) {
            QTreeWidgetItem* c = node != nullptr ? node->child(i) : tree->topLevelItem(i);
            const VtfeItem* item = VtfeItem::OfNode(c);
            // Recent images show in the tree by their path, so a step may name either the visible
            // text or the item's path, as "My Recent Images/T:\imgs\sample.kwi" does.
            if (c->text(0) == step || (item != nullptr && item->Path() == step))
                next = c; // a recent image by its path
        }
        if (next == nullptr)
            return nullptr;
        next->setExpanded(true);
        node = next;
    }
    return node;
}

// The names of the enabled commands, in a fixed order.
QString Enabled(const TMainForm& f) {
    // The order of this table fixes the order of the names in the result, so each expected string
    // in the data rows must list its commands in this same order.
    const std::pair<const char*, QAction*> actions[] = {
        {"Up", f.UpOneLevel},     {"CopyToImg", f.CopyToImg}, {"Delete", f.DeleteImg},
        {"Verify", f.VerifyImg},  {"Restore", f.Restore},     {"Properties", f.Properties},
        {"Copy", f.Copy},         {"Paste", f.Paste},         {"SelectAll", f.SelectAll},
        {"AddEntry", f.AddEntry}, {"Remove", f.RemoveEntry},  {"Clear", f.ClearList},
    };
    QStringList on;
    for (const auto& [name, action] : actions)
        if (action->isEnabled())
            on << name;
    // Space-separated, for example "Up AddEntry"; an empty string when no command is enabled.
    return on.join(' ');
}

// The names of the visible entries of the context menu.
QString Visible(QMenu* menu) {
    QStringList on;
    for (QAction* a : menu->actions())
        if (a->isVisible())
            on << a->objectName() + (a->isEnabled() ? "" : "(off)");
    return on.join(' ');
}

// The node path of the test image through the Locate tree: the host drive, the imgs folder, then
// the image file made in initTestCase.
const QString kImage = "My Computer/ (T:)/imgs/sample.kwi";
// The partition node carries the volume label that mkfs.fat was given with -n.
const QString kPartition = kImage + "/E: (SYSTEM)";

} // namespace

// Q_OBJECT in a source file needs the moc output included at the end, which the line after
// QTEST_MAIN does.
class CommandsTest : public QObject {
    Q_OBJECT

    kw::test::TestDrives drives_;
    // Records the messages and modal dialogs the form shows, and answers each modal through its
    // modal callback when one is set.
    kw::test::FakeUi ui_;
    MemorySettingsStore settings_;
    // Path of the raw FAT volume built once in initTestCase and stored into the three images.
    std::string raw_;

    std::unique_ptr<TMainForm> Start() {
        // Every test starts with sample.kwi in the recent list, so the Recent tab's tree has a
        // node at "My Recent Images/T:\imgs\sample.kwi".
        auto form = kw::test::StartMainForm(ui_, settings_, drives_);
        form->AddRecentImage("T:\\imgs\\sample.kwi");
        return form;
    }

    // Shows a tab and selects the node at path in its tree, then, when rows
    // are named, those rows of the list (the first one current).
    void Select(TMainForm& form, const QString& tab, const QString& path,
                const QStringList& rows = {}) {
        // Any tab name other than "Recent" selects the Explore tab, so the data rows' "Locate"
        // lands there.
        form.PageControl->setCurrentWidget(tab == "Recent" ? form.RecentImgsTab : form.ExploreTab);
        QTreeWidgetItem* node = NodeAt(form.CurrentTree(), path);
        // A failed QVERIFY2 returns only from this helper; the test is already marked failed, but
        // the caller's following lines still run.
        QVERIFY2(node != nullptr, qPrintable(path));
        form.CurrentTree()->setCurrentItem(node);
        for (const QString& text : rows) {
            QTreeWidgetItem* row = Row(form.ContentsList, text);
            // Rows of the Recent list show an image's host path, so the drive-form text is mapped
            // through drives_.Shown before a second lookup.
            if (row == nullptr) // a recent image's row shows its host path
                row = Row(form.ContentsList, drives_.Shown(text));
            QVERIFY2(row != nullptr, qPrintable(text));
            // The first named row becomes current and the rest are added to the selection, which
            // is how the "two rows" data rows make a multiple selection.
            if (text == rows.first())
                form.ContentsList->setCurrentItem(row);
            else
                row->setSelected(true);
        }
    }

private slots:
    void initTestCase() {
        // Seeking to one byte before 1 MiB and writing a zero gives disk.img a size of exactly
        // 1048576 bytes without writing the rest.
        std::ofstream(drives_.Dir() / "disk.img").seekp((1 << 20) - 1).put('\0');
        setenv("KW_DISKS", (drives_.Dir() / "disk.img").c_str(), 1);
        std::filesystem::create_directories(drives_.Dir() / "imgs");
        std::filesystem::create_directories(drives_.Dir() / "Plain");
        raw_ = drives_.Dir() / "fat.raw";
        // A 10000-byte pattern: byte i is i*7+1 truncated to a char, so byte 0 is 1, byte 1 is 8,
        // and the values wrap past 255. Restored copies are later compared against it byte for
        // byte.
        std::string ten(10000, '\0');
        for (size_t i = 0; i < ten.size(); ++i)
            ten[i] = char(i * 7 + 1);
        drives_.Dir().Write("ten.bin", ten);
        const std::string m = " -i " + raw_ + " ", src = drives_.Dir() / "ten.bin";
        // mkfs.fat creates a FAT16 volume of 16384 one-KiB blocks labelled SYSTEM. mtools then
        // adds the folder top, the pattern as TEN.BIN in the root, and the pattern again as
        // top/a.bin. The && chain makes any failing step give a non-zero status.
        const std::string cmd = "mkfs.fat -C -F 16 -n SYSTEM " + raw_ + " 16384 >/dev/null && mmd" +
                                m + "::/top && mcopy" + m + src + " ::/TEN.BIN && mcopy" + m + src +
                                " ::/top/a.bin";
        QCOMPARE(std::system(cmd.c_str()), 0);
        // The same volume goes into three images: sample.kwi and other.kwi without a password,
        // locked.kwi with the password "pw" for the prompt in propertiesOpenTheDialogOfTheItem.
        QCOMPARE(kw::test::StoreVolume(raw_, drives_.Dir() / "imgs/sample.kwi", {}), 0);
        QCOMPARE(kw::test::StoreVolume(raw_, drives_.Dir() / "imgs/other.kwi", {}), 0);
        QCOMPARE(kw::test::StoreVolume(raw_, drives_.Dir() / "imgs/locked.kwi", u"pw"), 0);
    }

    void init() {
        // Clears what the previous test recorded, so each test's checks of messages and dialogs
        // see only its own.
        ui_.messages.clear();
        ui_.answers.clear();
        ui_.modalDialogs.clear();
        ui_.modal = nullptr;
    }
    // Empties the stored settings after each test, so the recent list and other settings of one
    // test do not reach the next.
    void cleanup() { settings_.File() = {}; }

    // copy: a node copied (tree focused) before the selection is made.
    void availabilityFollowsTheSelection_data() {
        // When copy is not empty, that node is selected on the Locate tab and copied before the
        // row's own selection is made, so Paste is judged against that copy.
        QTest::addColumn<QString>("copy");
        QTest::addColumn<QString>("tab");
        QTest::addColumn<QString>("node");
        QTest::addColumn<QStringList>("rows");
        QTest::addColumn<QString>("enabled");
        const QString drive = "My Computer/ (T:)", folder = drive + "/imgs";
        const QStringList none;
        QTest::newRow("0 root") << ""
                                << "Locate"
                                << "My Computer" << none << "AddEntry";
        QTest::newRow("1 drive") << ""
                                 << "Locate" << drive << none << "Up AddEntry";
        QTest::newRow("2 folder") << ""
                                  << "Locate" << folder << none << "Up AddEntry";
        QTest::newRow("6 image, tree")
            << ""
            << "Locate" << kImage << none << "Up CopyToImg Delete Verify Properties Copy AddEntry";
        QTest::newRow("6 image, one row")
            << ""
            << "Locate" << folder << QStringList{"sample.kwi"}
            << "Up CopyToImg Delete Verify Properties Copy SelectAll AddEntry";
        // With two images selected only Delete of the image commands is left: CopyToImg, Verify,
        // Properties and Copy need exactly one item.
        QTest::newRow("6 image, two rows")
            << ""
            << "Locate" << folder << QStringList{"sample.kwi", "other.kwi"}
            << "Up Delete SelectAll AddEntry";
        QTest::newRow("7 partition, tree")
            << ""
            << "Locate" << kPartition << none << "Up CopyToImg Properties Copy AddEntry";
        QTest::newRow("7 partition, row") << ""
                                          << "Locate" << kImage << QStringList{"E: (SYSTEM)"}
                                          << "Up CopyToImg Properties Copy SelectAll AddEntry";
        QTest::newRow("8 folder, tree")
            << ""
            << "Locate" << kPartition + "/top" << none << "Up Restore Copy AddEntry";
        QTest::newRow("9 file, row") << ""
                                     << "Locate" << kPartition << QStringList{"TEN.BIN"}
                                     << "Restore Copy SelectAll AddEntry";
        QTest::newRow("8 and 9, rows") << ""
                                       << "Locate" << kPartition << QStringList{"top", "TEN.BIN"}
                                       << "Up Restore Copy SelectAll AddEntry";
        QTest::newRow("recent root") << ""
                                     << "Recent"
                                     << "My Recent Images" << none << "AddEntry Clear";
        QTest::newRow("recent image, tree")
            << ""
            << "Recent"
            << "My Recent Images/T:\\imgs\\sample.kwi" << none
            << "Up CopyToImg Delete Verify Properties Copy AddEntry Remove Clear";
        QTest::newRow("recent image, row")
            << ""
            << "Recent"
            << "My Recent Images" << QStringList{"T:\\imgs\\sample.kwi"}
            << "Up CopyToImg Delete Verify Properties Copy SelectAll AddEntry Remove Clear";
        // Paste: what was copied against where it would go.
        QTest::newRow("paste partition on folder")
            << kPartition << "Locate" << folder << none << "Up Paste AddEntry";
        QTest::newRow("paste partition on drive")
            << kPartition << "Locate" << drive << none << "Up Paste AddEntry";
        QTest::newRow("paste partition on image")
            << kPartition << "Locate" << folder + "/other.kwi" << none
            << "Up CopyToImg Delete Verify Properties Copy Paste AddEntry";
        QTest::newRow("paste image on recent image")
            << kImage << "Recent"
            << "My Recent Images/T:\\imgs\\sample.kwi" << none
            << "Up CopyToImg Delete Verify Properties Copy Paste AddEntry Remove Clear";
        QTest::newRow("paste folder on folder")
            << kPartition + "/top"
            << "Locate" << folder << none << "Up Paste AddEntry";
        // A folder of a partition offers no Paste onto an image or a partition; only host folders
        // and drives take it.
        QTest::newRow("paste folder on image")
            << kPartition + "/top"
            << "Locate" << kImage << none << "Up CopyToImg Delete Verify Properties Copy AddEntry";
        QTest::newRow("paste folder on partition")
            << kPartition + "/top"
            << "Locate" << kPartition << none << "Up CopyToImg Properties Copy AddEntry";
        // A copied drive offers no Paste anywhere, so the row expects the same commands as with
        // nothing copied.
        QTest::newRow("paste drive on folder")
            << drive << "Locate" << folder << none << "Up AddEntry";
        QTest::newRow("paste partition on recent root")
            << kPartition << "Recent"
            << "My Recent Images" << none << "AddEntry Clear";
    }
    void availabilityFollowsTheSelection() {
        QFETCH(QString, copy);
        QFETCH(QString, tab);
        QFETCH(QString, node);
        QFETCH(QStringList, rows);
        QFETCH(QString, enabled);
        auto form = Start();
        if (!copy.isEmpty()) {
            Select(*form, "Locate", copy);
            // Copies through CopyExecute directly, so the copy does not depend on focus or key
            // handling.
            form->CopyExecute();
        }
        Select(*form, tab, node, rows);
        // Compares the whole enabled set at once, so a command that is enabled and not expected
        // fails the row as much as a missing one.
        QCOMPARE(Enabled(*form), enabled);
    }

    // Restored folders and files (kinds 3 and 5) are items of the host.
    void availabilityOfRestoredItems() {
        auto form = Start();
        QTreeWidgetItem* drive = NodeAt(form->ExploreTree, "My Computer/ (T:)");
        // Builds a restored folder under the drive node by hand, with one file in it, since no
        // restore has run in this test.
        auto* folder = CreateItem<VtfeFolder>(drive, form.get(), form->ExploreTree,
                                              form->ContentsList, "Restored", KIND_RESTORED_FOLDER);
        folder->AddFile(
            std::make_unique<VtfeFile>(form.get(), folder->Node(), form->ContentsList, "r.txt"));
        Select(*form, "Locate", "My Computer/ (T:)/Restored");
        // A restored folder offers neither Restore nor the image commands, only Up, Copy and
        // AddEntry.
        QCOMPARE(Enabled(*form), QString("Up Copy AddEntry"));
        Select(*form, "Locate", "My Computer/ (T:)/Restored", {"r.txt"});
        QCOMPARE(Enabled(*form), QString("Copy SelectAll AddEntry"));
    }

    void contextMenuFollowsTheSelection_data() {
        QTest::addColumn<QString>("tab");
        QTest::addColumn<QString>("node");
        QTest::addColumn<QStringList>("rows");
        QTest::addColumn<QString>("visible");
        const QStringList none;
        QTest::newRow("folder") << "Locate"
                                << "My Computer/ (T:)/imgs" << none << "";
        QTest::newRow("image") << "Locate" << kImage << none
                               << "CopyToImgMnuItm1 DeleteImg2MnuItm VerifyImg2MnuItm "
                                  "Prop2MnuItm PopupMenuSep1 PopupMenuSep2 SelectAll2MnuItm(off)";
        QTest::newRow("two images")
            << "Locate"
            << "My Computer/ (T:)/imgs" << QStringList{"sample.kwi", "other.kwi"}
            << "DeleteImg2MnuItm PopupMenuSep1 PopupMenuSep2 SelectAll2MnuItm";
        QTest::newRow("partition") << "Locate" << kPartition << none
                                   << "CopyToImgMnuItm1 Prop2MnuItm PopupMenuSep1 PopupMenuSep2 "
                                      "SelectAll2MnuItm(off)";
        QTest::newRow("file") << "Locate" << kPartition << QStringList{"TEN.BIN"}
                              << "Restore2MnuItm PopupMenuSep1 PopupMenuSep2 SelectAll2MnuItm";
        QTest::newRow("recent root")
            << "Recent"
            << "My Recent Images" << none
            << "AddEntryMnuItm RemoveMnuItm(off) ClearListMnuItm PopupMenuSep2 "
               "SelectAll2MnuItm(off)";
        QTest::newRow("recent image")
            << "Recent"
            << "My Recent Images/T:\\imgs\\sample.kwi" << none
            << "CopyToImgMnuItm1 DeleteImg2MnuItm VerifyImg2MnuItm Prop2MnuItm PopupMenuSep1 "
               "AddEntryMnuItm RemoveMnuItm ClearListMnuItm PopupMenuSep2 SelectAll2MnuItm(off)";
    }
    void contextMenuFollowsTheSelection() {
        QFETCH(QString, tab);
        QFETCH(QString, node);
        QFETCH(QStringList, rows);
        QFETCH(QString, visible);
        auto form = Start();
        Select(*form, tab, node, rows);
        // PopupMenu1Popup reports whether the menu would show; it must refuse exactly when no
        // entry is expected, as for the plain folder row.
        QCOMPARE(form->PopupMenu1Popup(), !visible.isEmpty());
        // Compares visible entries in menu order with their enabled state, so a hidden entry and a
        // greyed one are told apart.
        QCOMPARE(Visible(form->PopupMenu1), visible);
    }

    void propertiesOpenTheDialogOfTheItem() {
        auto form = Start();
        Select(*form, "Locate", kImage);
        // An image in the tree and a partition row open different dialogs; both are accepted
        // because modal is null, and no message may appear.
        form->Properties->trigger();
        Select(*form, "Locate", kImage, {"E: (SYSTEM)"});
        form->Properties->trigger();
        QCOMPARE(ui_.modalDialogs, (QStringList{"TImgPropDlg", "TPrtPropDlg"}));
        QVERIFY(ui_.messages.empty());

        // A password prompt cancelled: nothing more, no message.
        ui_.modalDialogs.clear();
        // Rejects only the password prompt and accepts any other dialog, so an image properties
        // dialog reached anyway would be recorded and fail the check below.
        ui_.modal = [](QDialog& d) {
            return qobject_cast<TfrmPassword*>(&d) != nullptr ? int(QDialog::Rejected)
                                                              : int(QDialog::Accepted);
        };
        Select(*form, "Locate", "My Computer/ (T:)/imgs", {"locked.kwi"});
        form->PropertiesExecute();
        // Only the prompt was shown: cancelling it stops the command quietly, with no properties
        // dialog and no error message.
        QCOMPARE(ui_.modalDialogs.size(), qsizetype(1));
        QVERIFY(ui_.modalDialogs[0] != "TImgPropDlg");
        QVERIFY(ui_.messages.empty());
    }

    // A partition pasted onto a host folder or an image opens the copy
    // dialog with that destination; an image onto itself is refused.
    void pasteOfPartitionsOpensTheCopyDialog() {
        auto form = Start();
        QStringList destinations;
        // Records each copy dialog's destination and rejects it, so no copy actually runs.
        ui_.modal = [&destinations](QDialog& d) {
            destinations << d.findChild<QLineEdit*>("DestEd")->text();
            return int(QDialog::Rejected);
        };
        Select(*form, "Locate", kPartition);
        form->CopyExecute();
        Select(*form, "Locate", "My Computer/ (T:)/Plain");
        form->PasteExecute();
        QCOMPARE(ui_.modalDialogs, QStringList{"TCopyToImageDlg"});
        Select(*form, "Locate", kPartition);
        form->CopyExecute();
        Select(*form, "Locate", "My Computer/ (T:)/imgs/other.kwi");
        form->PasteExecute();
        QCOMPARE(ui_.modalDialogs, (QStringList{"TCopyToImageDlg", "TCopyToImageDlg"}));
        // The destination of a paste onto an image is the image's host path as the UI shows it.
        QCOMPARE(destinations.last(), drives_.Shown("T:\\imgs\\other.kwi"));

        Select(*form, "Locate", kImage);
        form->CopyExecute();
        // The image is still selected after the copy, so the paste targets its own source: no
        // third dialog, one refusal message instead.
        form->PasteExecute();
        QCOMPARE(ui_.modalDialogs.size(), qsizetype(2));
        QCOMPARE(ui_.messages.size(), size_t(1));
        QCOMPARE(ui_.messages[0].text, QString("Source and destination cannot be the same file."));
    }

    // Folders and files of a partition pasted onto a host folder are
    // restored there, every one of them; onto a partition nothing happens.
    void pasteOfPartitionItemsRestoresThemAll() {
        auto form = Start();
        Select(*form, "Locate", kPartition, {"top", "TEN.BIN"});
        // Copies through the action, with the list rows selected, so the copy takes both the
        // folder and the file.
        form->Copy->trigger();
        Select(*form, "Locate", kPartition);
        form->PasteExecute();
        // Pasting onto the partition they came from opens no dialog at all.
        QVERIFY(ui_.modalDialogs.isEmpty());

        QString image, partition, destination, original;
        int listed = 0;
        bool originalOffered = false;
        ui_.modal = [&](QDialog& d) {
            auto& dlg = static_cast<TRestoreDlg&>(d);
            // Records whether the original destination was offered, then changes the original
            // path; originalOffered stays true only when the choice was offered first and
            // SetOriginalPath("*", ...) then disabled it and emptied its label.
            originalOffered = dlg.OrigDestRBtn->isEnabled();
            original = dlg.OrigDestLbl->text();
            dlg.SetOriginalPath("*", "top"); // a partition imaged without a letter
            originalOffered = originalOffered && !dlg.OrigDestRBtn->isEnabled() &&
                              dlg.OrigDestLbl->text().isEmpty();
            image = dlg.ImageName->text();
            partition = dlg.PartitionName->text();
            destination = dlg.DestEd->text();
            listed = dlg.RestoreList->topLevelItemCount();
            // Runs the restore for real and returns the dialog's result as its modal answer, so
            // the files below are written.
            dlg.RestoreBtnClick();
            return dlg.result();
        };
        Select(*form, "Locate", "My Computer/ (T:)/Plain");
        QVERIFY(form->Paste->isEnabled());
        form->Paste->trigger();
        QCOMPARE(ui_.modalDialogs, QStringList{"TRestoreDlg"});
        QCOMPARE(image, drives_.Shown("T:\\imgs\\sample.kwi")); // the host path
        QCOMPARE(partition, QString("E: (SYSTEM)"));
        QCOMPARE(destination, drives_.Shown("T:\\Plain"));
        QVERIFY(originalOffered);             // the imaged partition had E:
        QVERIFY(original.startsWith("E:\\")); // no E: here: the drive path as it is
        // Two top-level entries: the folder top and the file TEN.BIN, one for each copied row.
        QCOMPARE(listed, 2);
        const std::string ten = Bytes(drives_.Dir() / "ten.bin");
        QCOMPARE(Bytes(drives_.Dir() / "Plain/TEN.BIN"), ten);
        // Files inside a restored folder keep their place, so a.bin lands under Plain/top, with
        // the same bytes as the source.
        QCOMPARE(Bytes(drives_.Dir() / "Plain/top/a.bin"), ten);
        // Empties Plain again, so later tests that paste there start from an empty folder.
        std::filesystem::remove_all(drives_.Dir() / "Plain");
        std::filesystem::create_directories(drives_.Dir() / "Plain");
    }

    // The keys reach the commands wherever the focus is; a drop goes to the
    // destination a list selection made.
    void keysCopyAndPasteAndDropGoesToTheDestination() {
        auto form = Start();
        form->show();
        form->activateWindow();
        // The window must be active for the key presses below to reach the form's shortcuts.
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        QStringList destinations;
        ui_.modal = [&destinations](QDialog& d) {
            destinations << static_cast<TRestoreDlg&>(d).DestEd->text();
            return int(QDialog::Rejected);
        };
        Select(*form, "Locate", kPartition, {"TEN.BIN"});
        form->ContentsList->setFocus();
        // Ctrl+C with the list focused copies the selected row; Ctrl+V below is pressed with the
        // tree focused, so each key works whatever holds the focus.
        QTest::keyClick(form->ContentsList, Qt::Key_C, Qt::ControlModifier);
        Select(*form, "Locate", "My Computer/ (T:)/Plain");
        form->ExploreTree->setFocus();
        QTest::keyClick(form->ExploreTree, Qt::Key_V, Qt::ControlModifier);
        Select(*form, "Locate", "My Computer/ (T:)", {"imgs"});
        // The drop goes to the imgs row selected in the list, not to the drive node current in the
        // tree, so the second destination is T:\imgs.
        form->DropItemExecute();
        QCOMPARE(destinations,
                 (QStringList{drives_.Shown("T:\\Plain"), drives_.Shown("T:\\imgs")}));
    }

    // A restore with the list focused and no row selected does nothing.
    void restoreWithoutSelectedRowsDoesNothing() {
        auto form = Start();
        Select(*form, "Locate", kPartition, {"TEN.BIN"});
        // The row stays current but nothing is selected, which is the case that must open no
        // dialog and show no message.
        form->ContentsList->clearSelection();
        form->RestoreExecute();
        QVERIFY(ui_.modalDialogs.isEmpty());
        QVERIFY(ui_.messages.empty());
    }
};

// Generates the main function that runs every private slot of CommandsTest in order, with init and
// cleanup around each test.
QTEST_MAIN(CommandsTest)
#include "commands_test.moc"
