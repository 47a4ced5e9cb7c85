// Every path a user reads is the host's: the restore, copy, verify and
// delete commands are driven through their questions, failures and windows
// with targets on a drive that is a host folder, and every text they show
// (message boxes, the progress window, the dialogs' fields and trees) is
// searched for a drive path ("T:\...").
#include "app/dialogs/copy_to_image_dlg.h"
#include "app/dialogs/progress_dlg.h"
#include "app/dialogs/restore_dlg.h"
#include "app/main_form.h"
#include "app/settings_store.h"
#include "tests/app/app_fixture.h"
#include "tests/app/form_fixture.h"
#include "tests/app/image_fixture.h"

#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>
#include <QTreeWidget>

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

using namespace kw::app;
using kw::test::Child;
using kw::test::Row;

namespace fs = std::filesystem;

class HostPathsTest : public QObject {
    Q_OBJECT

    kw::test::TestDrives drives_;
    kw::test::FakeUi ui_;
    MemorySettingsStore settings_;
    QStringList seen;       // every text shown, "where: text"
    QStringList drivePaths; // those naming a drive path

    std::unique_ptr<TMainForm> Start() { return kw::test::StartMainForm(ui_, settings_, drives_); }

    void Note(const QString& where, const QString& text) {
        static const QRegularExpression drive(R"((^|[^\w\\])[A-Za-z]:\\)");
        if (text.isEmpty())
            return;
        seen << where + ": " + text;
        if (drive.match(text).hasMatch())
            drivePaths << where + ": " + text;
    }

    // The texts of a window: its title, labels, fields and tree rows.
    void NoteWindow(const QString& where, QWidget* window) {
        if (window == nullptr)
            return;
        Note(where + " title", window->windowTitle());
        // The restore dialog's original path names where the partition lay
        // on the machine it was stored from; on a drive this machine lacks
        // it has no host path.
        for (QLabel* label : window->findChildren<QLabel*>())
            if (label->objectName() != "OrigDestLbl")
                Note(where + " label", label->text());
        for (QLineEdit* edit : window->findChildren<QLineEdit*>())
            Note(where + " field", edit->text());
        for (QTreeWidget* tree : window->findChildren<QTreeWidget*>())
            for (QTreeWidgetItemIterator it(tree); *it != nullptr; ++it)
                for (int c = 0; c < tree->columnCount(); ++c)
                    Note(where + " row", (*it)->text(c));
    }

    // Notes the messages shown since the last call.
    void NoteMessages() {
        for (const auto& m : ui_.messages)
            Note("message \"" + m.caption + "\"", m.text);
        ui_.messages.clear();
    }

    // Restores an entry of the sample image's partition into dest through
    // the restore dialog, with these answers to its questions.
    void Restore(TMainForm& form, const QString& entry, const QString& dest,
                 std::deque<MsgAnswer> answers) {
        QTreeWidgetItem* part = kw::test::ImageNode(form, "imgs", "sample.kwi")->child(0);
        form.ExploreTree->setCurrentItem(part);
        form.ContentsList->setCurrentItem(Row(form.ContentsList, entry));
        ui_.answers = std::move(answers);
        ui_.modal = [this, dest](QDialog& d) {
            auto& dlg = static_cast<TRestoreDlg&>(d);
            NoteWindow("restore dialog", &dlg);
            dlg.DestEd->setText(dest);
            dlg.RestoreBtnClick();
            return dlg.result();
        };
        form.RestoreExecute();
        ui_.modal = nullptr;
        NoteMessages();
    }

private slots:
    void initTestCase() {
        kw::test::UseEmptyDisk(drives_.Dir());
        fs::create_directories(drives_.Dir() / "imgs");
        kw::test::WritePatternFiles(drives_.Dir().path());
        const std::string raw = drives_.Dir() / "fat.raw", d = drives_.Dir().path();
        const std::string m = " -i " + raw + " ";
        const std::string cmd = "mkfs.fat -C -F 12 -n SYSTEM " + raw + " 2048 >/dev/null && mmd" +
                                m + "::/top && mcopy" + m + d + "/ten.bin ::/TEN.BIN && mcopy" + m +
                                d + "/small.bin ::/top/a.bin";
        QCOMPARE(std::system(cmd.c_str()), 0);
        QCOMPARE(kw::test::StoreVolume(raw, drives_.Dir() / "imgs/sample.kwi", {}), 0);
        fs::copy_file(drives_.Dir() / "imgs/sample.kwi", drives_.Dir() / "imgs/spare.kwi");
        drives_.Dir().Write("imgs/damaged.kwi", std::string(4096, 'x'));
    }

    void noTextNamesADrivePath() {
        ui_.onProcessEvents = [this] {
            NoteWindow("progress", VtfeProgDlg);
            NoteWindow("progress", ExtImgProgDlg);
        };
        const auto unhook = qScopeGuard([this] { ui_.onProcessEvents = nullptr; });
        fs::create_directories(drives_.Dir() / "copies");
        fs::copy_file(drives_.Dir() / "imgs/spare.kwi", drives_.Dir() / "copies/sample.kwi");
        auto form = Start();

        // Restore: a folder where the file goes (it cannot be replaced), a
        // read-only file, a plain file where a folder goes, a destination to
        // be made.
        fs::create_directories(drives_.Dir() / "clash/TEN.BIN");
        Restore(*form, "TEN.BIN", "T:\\clash", {});
        drives_.Dir().Write("ro/TEN.BIN", "old");
        ::chmod((drives_.Dir() / "ro/TEN.BIN").c_str(), 0444);
        Restore(*form, "TEN.BIN", "T:\\ro", {MsgAnswer::No});
        drives_.Dir().Write("blocked/top", "in the way");
        Restore(*form, "top", "T:\\blocked", {MsgAnswer::Skip});
        Restore(*form, "top", "T:\\fresh\\deep", {MsgAnswer::Yes});
        QVERIFY(fs::exists(drives_.Dir() / "fresh/deep/top/a.bin"));

        // Verify a sound and a damaged image.
        for (const char* image : {"sample.kwi", "damaged.kwi"}) {
            form->ExploreTree->setCurrentItem(kw::test::ImageNode(*form, "imgs", image));
            form->VerifyImg->trigger();
            NoteMessages();
        }

        // Copy an image taken from the recent list onto a folder that holds
        // one of its name: the dialog, the overwrite question, the progress.
        form->AddRecentImage("T:\\imgs\\sample.kwi");
        form->PageControl->setCurrentWidget(form->RecentImgsTab);
        form->PageControlChange();
        QTreeWidgetItem* recent = Child(form->RecentRoot(), drives_.Shown("T:\\imgs\\sample.kwi"));
        QVERIFY(recent != nullptr);
        form->RecentImgsTree->setCurrentItem(form->RecentRoot());
        form->RecentImgsTree->setCurrentItem(recent);
        form->CopyExecute();
        form->PageControl->setCurrentWidget(form->ExploreTab);
        form->PageControlChange();
        form->ExploreTree->setCurrentItem(kw::test::FolderNode(*form, "copies"));
        form->copyPause = 0;
        ui_.answers = {MsgAnswer::Yes};
        ui_.modal = [this](QDialog& d) {
            auto& dlg = static_cast<TCopyToImageDlg&>(d);
            dlg.FormShow();
            NoteWindow("copy dialog", &dlg);
            dlg.CopyBtnClick();
            return dlg.result();
        };
        form->PasteExecute();
        ui_.modal = nullptr;
        NoteMessages();

        // Delete an image: the question.
        form->ExploreTree->setCurrentItem(kw::test::ImageNode(*form, "imgs", "spare.kwi"));
        ui_.answers = {MsgAnswer::No};
        form->DeleteImg->trigger();
        NoteMessages();

        // Each command showed something with a path in it.
        for (const char* part :
             {"a folder of that name", "read-only", "Unable to create the directory",
              "does not exist", "Image is valid", "Error 18", "copy dialog row", "will be deleted"})
            QVERIFY2(seen.filter(part).size() > 0, part);
        QVERIFY(seen.contains("progress label: " + drives_.Shown("T:\\imgs\\sample.kwi")));
        QVERIFY2(drivePaths.isEmpty(), qPrintable(drivePaths.join("\n")));
    }
};

QTEST_MAIN(HostPathsTest)
#include "host_paths_test.moc"
