// Copying partitions into images and deleting images, end to end: FAT
// volumes made by mkfs.fat and mtools, stored into an image through the
// image library, copied through the copy dialog of the main window, opened
// again and read back; image sets deleted beside files that are not theirs.
#include "app/dialogs/copy_to_image_dlg.h"
#include "app/dialogs/password_dlg.h"
#include "app/dialogs/progress_dlg.h"
#include "app/engine_facade.h"
#include "app/explorer/vtfe_kwi.h"
#include "app/explorer/vtfe_prt.h"
#include "app/main_form.h"
#include "app/settings_store.h"
#include "app/ui_callback.h"
#include "app/window_thread.h"
#include "kwvaults.h"
#include "platform/vfs/vfs.h"
#include "tests/app/app_fixture.h"
#include "tests/app/form_fixture.h"
#include "tests/app/image_fixture.h"
#include "tests/imagestore/legacy/legacy_writer.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>

using namespace kw::app;
using kw::test::Child;
namespace fs = std::filesystem;

namespace {

// A password with a non-ASCII letter, used both to protect the new image and to reopen it, so the
// UTF-16 text passes through the dialog, the library and the password prompt.
const std::u16string kPassword = u"s\u00e9cret";

// The names of the files in a folder.
std::set<std::string> Listing(const fs::path& folder) {
    // A set keeps the names sorted and unique, so tests compare it against a literal set without
    // caring about directory order; only direct entries are listed, not subfolders.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        names.insert(e.path().filename().string());
    return names;
}

// A file inside an open image, read whole through the image access.
std::string ReadInImage(VtfeItem* partition, const std::string& name) {
    // The item must be a partition node; the static_cast does not check this, and any other kind
    // of item is undefined behaviour.
    auto* part = static_cast<VtfePrt*>(partition);
    IMGACCESS* access = part->Info().GetAccess();
    // The file's path inside the image is the partition's own path plus a backslash and the name,
    // so name is relative to the partition root, as in "TEN.BIN".
    IMGACCESS_FILEHANDLE* f = access->OpenFile((part->Info().GetPath() + "\\" + name).c_str());
    // Failures come back as text instead of failing here, so the caller's QCOMPARE against the
    // expected bytes prints which file could not be opened.
    if (f == nullptr)
        return "cannot open " + name;
    // The buffer is sized from the reported file size; an empty file skips Read below, because the
    // empty() test short-circuits.
    std::string out(size_t(f->GetSize()), '\0');
    uint32_t done = 0;
    const bool ok = out.empty() || f->Read(out.data(), uint32_t(out.size()), &done);
    f->Release();
    // The read counts only if it succeeded and filled the whole buffer; a partial read is reported
    // as text instead of being returned as shorter data.
    return ok && done == out.size() ? out : "short read of " + name;
}

// Part `index` of an image: its name and its stored blocks.
std::string PartData(const std::string& hostImage, uint32_t index, std::string* name = nullptr,
                     const std::u16string& password = {}) {
    // An empty password is the default, for images without protection; the partition's stored
    // blocks are read from the host file directly, without the form.
    PART_STORE* store = kw::test::OpenFixtureImage(hostImage, password);
    // SelectPart returns 0 on success; on failure the store is released before returning, so no
    // handle is left open.
    if (store == nullptr || store->SelectPart(index) != 0) {
        if (store != nullptr)
            store->Release();
        return "no part";
    }
    // A zeroed 256-byte buffer; the name is copied out only when the caller asked for it, and
    // namesOf below uses it for that alone.
    char text[256] = {};
    store->GetPartName(text, sizeof text);
    if (name != nullptr)
        *name = text;
    uint64_t size = 0;
    std::string data;
    // The data is read only when OpenUdata returns 0; otherwise an empty string is returned, while
    // the name may already have been filled in.
    if (store->OpenUdata(&size) == 0) {
        data.resize(size_t(size));
        uint32_t got = 0;
        store->Read(data.data(), uint32_t(data.size()), &got);
        // Trimmed to the bytes actually read, so a short read shows up as a mismatch in the
        // caller's comparison.
        data.resize(got);
    }
    store->Release();
    return data;
}

// Runs act once, in the progress window's event processing, when its bar
// has reached percent.
void WhenBarReaches(int percent, std::function<void()> act) {
    // The timer is heap-allocated and fires on every pass of the event loop (interval 0). While
    // the copy runs inside the progress window's event processing, each pass checks the bar;
    // before the progress window exists, VtfeProgDlg is null and the check simply waits.
    auto* timer = new QTimer;
    // act is captured by value, so it outlives the std::function passed in; the lambda owns the
    // only reference to the timer.
    QObject::connect(timer, &QTimer::timeout, [timer, percent, act] {
        if (VtfeProgDlg != nullptr && VtfeProgDlg->ProgBar->value() >= percent) {
            // Stopping before act runs keeps act to a single call, even when act itself processes
            // events, as a key click or a Cancel does.
            timer->stop();
            timer->deleteLater();
            act();
        }
    });
    timer->start(0);
}

void CancelWhenBarReaches(int percent) {
    // Cancels through the progress window's own Cancel handler, the same path as the user's
    // button.
    WhenBarReaches(percent, [] { VtfeProgDlg->CancelBtnClick(); });
}

// What a scripted user saw in the copy dialog.
struct Seen {
    // -1 means the dialog callback never ran, so a later QCOMPARE with a real count fails instead
    // of passing by default.
    int listed = -1;
    bool retry = false;
    // highEnabled starts true, so QVERIFY(!seen.highEnabled) fails unless the callback actually
    // saw the button disabled.
    bool highChecked = false, highEnabled = true, appendChecked = false;
    QString copyCaption;
};

} // namespace

// Test functions share the drive directory and the two FAT volumes made once in initTestCase. Each
// test starts its own main form against the fake UI, which records messages, queues answers and
// lets a modal hook play the user.
class CopyTest : public QObject {
    Q_OBJECT

    kw::test::TestDrives drives_;
    // Stands in for the user. messages records what was shown, answers is consumed in order, modal
    // scripts each modal dialog, fileToWrite is what a save browse returns, and modalDialogs lists
    // dialogs shown.
    kw::test::FakeUi ui_;
    MemorySettingsStore settings_;
    // Host paths of the two raw FAT12 volumes, SYSTEM and DATA. They are both the source of
    // two.kwi and the reference that expected file bytes are extracted from.
    std::string rawA_, rawB_;

    std::unique_ptr<TMainForm> Start() { return kw::test::StartMainForm(ui_, settings_, drives_); }

    QTreeWidgetItem* ImageNode(TMainForm& form, const QString& name) {
        return kw::test::ImageNode(form, "imgs", name);
    }

    // Turns a path relative to the test drive directory into a host path string.
    std::string Host(const char* relative) { return drives_.Dir() / relative; }

    // Extracts inVolume from the raw volume with mcopy into expected.bin, overwritten on each
    // call, and returns its bytes as the reference for data read out of an image.
    std::string Expected(const std::string& raw, const std::string& inVolume) {
        return kw::test::McopyBytes(raw, inVolume, drives_.Dir() / "expected.bin");
    }

    // The copy dialog is opened from the form's current selection and handed to user, who plays
    // the user.
    void RunCopy(TMainForm& form, const std::function<void(TCopyToImageDlg&)>& user) {
        kw::test::RunCopy(form, ui_, user);
    }

private slots:
    void initTestCase() {
        // Runs once before all the test functions: the drive directory, the imgs folder and the
        // pattern files that the mcopy commands read.
        kw::test::UseEmptyDisk(drives_.Dir());
        fs::create_directories(drives_.Dir() / "imgs");
        rawA_ = drives_.Dir() / "a.raw";
        rawB_ = drives_.Dir() / "b.raw";
        kw::test::WritePatternFiles(drives_.Dir().path());
        const std::string d = drives_.Dir().path();
        // Two FAT12 volumes of 2048 KiB each (the mkfs.fat count is in 1 KiB blocks), labelled
        // SYSTEM and DATA. SYSTEM gets TEN.BIN at its root and a.bin in the folder top; DATA gets
        // SMALL.BIN. The && chain stops at the first failing tool, and any nonzero exit fails the
        // QCOMPARE below.
        const std::string cmd =
            "mkfs.fat -C -F 12 -n SYSTEM " + rawA_ + " 2048 >/dev/null && mkfs.fat -C -F 12 -n " +
            "DATA " + rawB_ + " 2048 >/dev/null && mmd -i " + rawA_ + " ::/top && mcopy -i " +
            rawA_ + " " + d + "/ten.bin ::/TEN.BIN && mcopy -i " + rawA_ + " " + d +
            "/small.bin ::/top/a.bin && mcopy -i " + rawB_ + " " + d + "/small.bin ::/SMALL.BIN";
        QCOMPARE(std::system(cmd.c_str()), 0);
        // two.kwi holds both volumes, part 0 SYSTEM and part 1 DATA; later tests depend on this
        // order and these names.
        QCOMPARE(
            kw::test::StoreRawVolumes(Host("imgs/two.kwi"), {rawA_, rawB_}, {"SYSTEM", "DATA"}, {}),
            0);
    }

    void init() {
        // Runs before each test function, so message counts start at zero and no modal hook or
        // queued answer carries over from an earlier test.
        ui_.messages.clear();
        ui_.answers.clear();
        ui_.modal = nullptr;
    }

    // Both partitions into a new protected, split image with each
    // compression; opened again, a file of each partition reads as mcopy's.
    void copiesTwoPartitionsIntoNewImage_data() {
        // Each row names the compression radio button to check and the image flag bit that the
        // written image must then carry.
        QTest::addColumn<QString>("level");
        QTest::addColumn<uint32_t>("flag");
        QTest::newRow("none") << "NoCompRBtn" << 0u;
        QTest::newRow("low") << "LowCompRBtn" << uint32_t(KW_IMAGE_LOW_COMPRESSION);
        QTest::newRow("high") << "HighCompRBtn" << uint32_t(KW_IMAGE_HIGH_COMPRESSION);
    }
    void copiesTwoPartitionsIntoNewImage() {
        QFETCH(QString, level);
        QFETCH(uint32_t, flag);
        auto form = Start();
        QTreeWidgetItem* image = ImageNode(*form, "two.kwi");
        // The image node lists both stored partitions, so the source is complete before the copy
        // starts.
        QCOMPARE(image->childCount(), 2);
        form->ExploreTree->setCurrentItem(image);
        // The destination name comes from the row tag, for example "copy_low", so each row writes
        // its own image into out.
        const QString name = QString("copy_") + QTest::currentDataTag();
        Seen seen;
        RunCopy(*form, [&](TCopyToImageDlg& dlg) {
            // The dialog lists the source under its first top-level entry; both partitions must be
            // offered.
            seen.listed = dlg.PartitionTree->topLevelItem(0)->childCount();
            dlg.DestEd->setText("T:\\out\\" + name); // no extension: ".kwi" is added
            dlg.DescrMemo->setPlainText("Nightly copy");
            dlg.SetPwdRBtn->setChecked(true);
            // setChecked does not emit clicked, so the dialog's click handler is called by hand;
            // the split checkbox below is handled the same way.
            dlg.SetPwdRBtnClick();
            dlg.PasswordEd->setText(QString::fromStdU16String(kPassword));
            dlg.ConfirmPwdEd->setText(QString::fromStdU16String(kPassword));
            dlg.SplitImgChk->setChecked(true);
            dlg.SplitImgChkClick();
            // The size is typed with thousands separators; dialogRulesAndRefusals shows
            // "670,000,000" read as 670000000.
            dlg.FileSizeEd->setText("600,000");
            dlg.findChild<QRadioButton*>(level)->setChecked(true);
            // Screenshots are taken only for the "high" row, and only when KW_SHOT_DIR is set.
            if (std::string(QTest::currentDataTag()) == "high" && std::getenv("KW_SHOT_DIR")) {
                kw::test::SaveShot(dlg, "copy_dialog.png");
                // Armed before CopyBtnClick because the copy runs inside that call; the shot is
                // taken from the progress window's event processing, halfway through.
                WhenBarReaches(50, [] {
                    kw::test::SaveShot(*VtfeProgDlg, "copy_progress.png");
                    kw::test::SaveScreen("copy_progress_screen.png");
                });
            }
            dlg.CopyBtnClick();
        });
        QCOMPARE(seen.listed, 2);
        // On failure, the first message's text is printed.
        QVERIFY2(ui_.messages.empty(),
                 qPrintable(ui_.messages.empty() ? QString() : ui_.messages[0].text));
        const fs::path out = drives_.Dir() / "out";
        const std::string file = (out / (name + ".kwi").toStdString()).string();
        QVERIFY(fs::exists(file));
        // A second volume, ".002", is asserted only for the uncompressed row.
        if (flag == 0)
            QVERIFY(fs::exists(out / (name + ".002").toStdString())); // split
        PART_STORE* store = kw::test::OpenFixtureImage(file, kPassword);
        QVERIFY(store != nullptr);
        // With flag 0 the masked flags must be exactly 0x20, so neither compression bit may be
        // set; for "low" they must be the low bit OR 0x20.
        QCOMPARE(store->GetImageFlags() & 0x26u, flag | 0x20u);
        QCOMPARE(store->GetPartCount(), 2u);
        char text[64] = {};
        store->GetDescription(text, sizeof text);
        QCOMPARE(QString(text), QString("Nightly copy"));
        store->Release();

        // The recent list has it; opening it asks for the password.
        QTreeWidgetItem* recent =
            Child(form->RecentRoot(), drives_.Shown("T:\\out\\" + name + ".kwi"));
        QVERIFY(recent != nullptr);
        // Expanding the recent entry opens the image, which asks for its password; the hook
        // answers with the password used to write it.
        ui_.modal = [](QDialog& d) {
            static_cast<TfrmPassword&>(d).edtPassword->setText(
                QString::fromStdU16String(kPassword));
            return int(QDialog::Accepted);
        };
        recent->setExpanded(true);
        QCOMPARE(recent->childCount(), 2);
        // Each partition is shown by drive letter and label; the bytes read through the image must
        // match mcopy's extraction from the raw volume it came from.
        QCOMPARE(ReadInImage(VtfeItem::OfNode(Child(recent, "E: (SYSTEM)")), "TEN.BIN"),
                 Expected(rawA_, "TEN.BIN"));
        QCOMPARE(ReadInImage(VtfeItem::OfNode(Child(recent, "F: (DATA)")), "SMALL.BIN"),
                 Expected(rawB_, "SMALL.BIN"));
    }

    // A destination typed as a host path is written there, volumes and all,
    // and listed by that path; one whose name holds "\\" is refused.
    void typedHostPathIsWhereTheImageGoes() {
        auto form = Start();
        form->ExploreTree->setCurrentItem(ImageNode(*form, "two.kwi"));
        // A host path, not a T: path, and without an extension.
        const QString typed = QString::fromStdString(Host("srv/images/high"));
        RunCopy(*form, [&](TCopyToImageDlg& dlg) {
            // Appending "\\x" makes the last name "high\\x", which is refused. The dialog stays in
            // use with a Rejected result, and the same callback then retries with the valid name.
            dlg.DestEd->setText(typed + "\\x");
            dlg.CopyBtnClick();
            QCOMPARE(dlg.result(), int(QDialog::Rejected));
            dlg.DestEd->setText(typed);
            dlg.SplitImgChk->setChecked(true);
            // The split size of 300,000 makes the copy span at least high.kwi and high.002, both
            // asserted below.
            dlg.FileSizeEd->setText("300,000");
            dlg.CopyBtnClick();
        });
        // Exactly one message, the refusal; the second, valid copy raised nothing.
        QCOMPARE(ui_.messages.size(), size_t(1));
        QCOMPARE(ui_.messages[0].text, "The name \"high\\x\" in " + typed +
                                           "\\x contains \"\\\", which no file or folder "
                                           "name on this machine may hold.");
        const std::set<std::string> written = Listing(drives_.Dir() / "srv/images");
        QVERIFY(written.count("high.kwi") == 1 && written.count("high.002") == 1);
        // Every file written there starts with "high.", so the refused name left no file behind.
        for (const std::string& name : written)
            QVERIFY2(name.rfind("high.", 0) == 0, name.c_str());
        // VerifyImage returns 0 for the whole set read from its first volume.
        QCOMPARE(VerifyImage(Host("srv/images/high.kwi"), nullptr), 0);
        QTreeWidgetItem* recent = Child(form->RecentRoot(), typed + ".kwi");
        QVERIFY(recent != nullptr);
        // The recent entry shows and tips the host path, while the item's Path() is in the T:
        // form.
        QCOMPARE(recent->toolTip(0), typed + ".kwi");
        QCOMPARE(VtfeItem::OfNode(recent)->Path(), QString("T:\\srv\\images\\high.kwi"));
    }

    // The copy keeps the source's partition order, which the trees' name
    // order is not, for the whole image and for partitions picked out of it.
    void copyKeepsTheSourcePartitionOrder() {
        kw::test::FixtureImage source;
        // Stored in the order fat16, fat12, fat32 with drive letters D, C, E, so sorting by name
        // or by letter would reorder them.
        source.parts = {kw::test::FixturePart{"fat16", "", 'D'},
                        kw::test::FixturePart{"fat12", "", 'C'},
                        kw::test::FixturePart{"fat32", "", 'E'}};
        QCOMPARE(kw::test::WriteFixtureImage(Host("imgs/order.kwi"), source), 0);
        // Only the names of parts 0 to 2 are kept; PartData's returned blocks are ignored.
        const auto namesOf = [](const std::string& image) {
            std::vector<std::string> names(3);
            for (uint32_t i = 0; i < 3; ++i)
                PartData(image, i, &names[i]);
            return names;
        };
        const std::vector<std::string> order = {"fat16", "fat12", "fat32"};
        QCOMPARE(namesOf(Host("imgs/order.kwi")), order);
        auto form = Start();
        QTreeWidgetItem* image = ImageNode(*form, "order.kwi");
        // The tree lists C: (fat12) first although it is part 1 in the file; the copy must not
        // follow this order.
        QCOMPARE(image->child(0)->text(0), QString("C: (fat12)")); // the tree sorts by name
        form->ExploreTree->setCurrentItem(image);
        RunCopy(*form, [](TCopyToImageDlg& dlg) {
            dlg.DestEd->setText("T:\\out\\ordered.kwi");
            dlg.CopyBtnClick();
        });
        QCOMPARE(namesOf(Host("out/ordered.kwi")), order);

        // The three picked in the list, the first-named one current.
        form->ExploreTree->setCurrentItem(ImageNode(*form, "order.kwi"));
        // The first-named row is made current, then every row selected, so the picked order starts
        // at the name order and the copy must still reorder to the file's order.
        form->ContentsList->setCurrentItem(kw::test::Row(form->ContentsList, "C: (fat12)"));
        form->ContentsList->selectAll();
        // Copy on the list selection, then paste on out; the paste opens the copy dialog through
        // the modal hook.
        form->CopyExecute();
        form->ExploreTree->setCurrentItem(kw::test::FolderNode(*form, "out"));
        ui_.modal = [](QDialog& d) {
            auto& dlg = static_cast<TCopyToImageDlg&>(d);
            // FormShow fills in the proposed destination, as dialogRulesAndRefusals shows, so the
            // name is set after it or it would be overwritten.
            dlg.FormShow();
            dlg.DestEd->setText("T:\\out\\picked.kwi");
            dlg.CopyBtnClick();
            return dlg.result();
        };
        form->PasteExecute();
        QVERIFY(ui_.messages.empty());
        QCOMPARE(namesOf(Host("out/picked.kwi")), order);
    }

    // A password image typed as the destination while another image's
    // password is remembered: only its own password is asked for, never the
    // other's tried ("multiple passwords"), and the other keeps its own.
    void appendTargetIsOpenedWithItsOwnPasswordOnly() {
        // Two images, each with one partition "Kept", locked with different passwords.
        for (const auto& [name, password] :
             {std::pair{"lockA.kwi", u"alpha"}, {"lockB.kwi", u"beta"}}) {
            kw::test::FixtureImage locked;
            locked.password = password;
            locked.parts = {kw::test::FixturePart{"Kept", "", 'C'}};
            QCOMPARE(
                kw::test::WriteFixtureImage(Host((std::string("imgs/") + name).c_str()), locked),
                0);
        }
        auto form = Start();
        // Passwords given to password dialogs in turn; B's first open consumes "beta".
        QStringList typed = {"beta"};
        QStringList asked; // what each modal dialog was
        bool appendable = false;
        ui_.modal = [&](QDialog& d) {
            asked << d.objectName();
            if (auto* pwd = qobject_cast<TfrmPassword*>(&d)) {
                // Each password dialog takes the next queued text, or an empty one once the queue
                // runs out.
                pwd->edtPassword->setText(typed.isEmpty() ? QString() : typed.takeFirst());
                return int(QDialog::Accepted);
            }
            // Any other modal dialog here is the copy dialog.
            auto& dlg = static_cast<TCopyToImageDlg&>(d);
            dlg.FormShow();
            // Dropped on B but pointed at A by name; typing the name makes the dialog examine A as
            // an append target.
            dlg.DestEd->setText(drives_.Shown("T:\\imgs\\lockA.kwi"));
            // Checked only if A was opened and found appendable.
            appendable = dlg.AppendChk->isChecked();
            // Rejected, so nothing is copied; the test only checks how A was opened.
            return int(QDialog::Rejected);
        };
        QTreeWidgetItem* b = ImageNode(*form, "lockB.kwi"); // opened with "beta"
        QCOMPARE(b->childCount(), 1);
        form->ExploreTree->setCurrentItem(ImageNode(*form, "two.kwi"));
        form->CopyExecute();
        form->ExploreTree->setCurrentItem(b);
        // "wrong" fails with one Invalid Password message, then "alpha" opens A. Had B's
        // remembered "beta" been tried, the dialogs and messages would not match the lists below.
        typed = {"wrong", "alpha"};
        asked.clear();
        form->PasteExecute(); // the dialog, dropped on B, is pointed at A
        QCOMPARE(asked, (QStringList{"TCopyToImageDlg", "TfrmPassword", "TfrmPassword"}));
        QStringList captions;
        for (const auto& m : ui_.messages)
            captions << m.caption;
        QCOMPARE(captions, QStringList{"Invalid Password"});
        QVERIFY(appendable);
        // B still remembers "beta", so opening A did not overwrite it.
        QCOMPARE(static_cast<VtfeKWI*>(VtfeItem::OfNode(b))->GetPassword(), QString("beta"));
    }

    // The copy's progress window lies above the copy dialog, modal to it and
    // enabled, while the copy runs off the window thread; Esc in it cancels
    // the copy as its Cancel does, the engine is told at once, and the new
    // image is taken back.
    void copyProgressIsReachableAndCancels() {
        fs::create_directories(drives_.Dir() / "esc");
        auto form = Start();
        form->ExploreTree->setCurrentItem(ImageNode(*form, "two.kwi"));
        QStringList seen;
        bool retry = false;
        RunCopy(*form, [&](TCopyToImageDlg& dlg) {
            dlg.DestEd->setText("T:\\esc\\two.kwi");
            // At 10% it records the progress window's owner, enabled state, visibility and
            // modality, then presses Esc on it.
            WhenBarReaches(10, [&seen, &dlg] {
                const auto* p = VtfeProgDlg;
                seen << (p->parentWidget() == &dlg ? "owned" : "not owned")
                     << (p->isEnabled() ? "enabled" : "disabled")
                     << (p->isVisible() ? "visible" : "hidden")
                     << (p->windowModality() == Qt::WindowModal ? "modal" : "modeless");
                QTest::keyClick(VtfeProgDlg, Qt::Key_Escape);
                // The engine hears it at its next progress call, not at a poll.
                seen << (EngineCancelSet() ? "engine told" : "engine not told");
            });
            dlg.CopyBtnClick();
            // Read before reject; a cancelled copy leaves the dialog open and asking for a retry.
            retry = dlg.Retry();
            dlg.reject();
        });
        QCOMPARE(seen, (QStringList{"owned", "enabled", "visible", "modal", "engine told"}));
        // Once the copy returns, the cancel flag is clear again.
        QVERIFY(!EngineCancelSet()); // the next operation starts afresh
        QVERIFY(retry);
        QVERIFY(ui_.messages.empty());
        // The folder is empty, so the partly written image was removed.
        QVERIFY(Listing(drives_.Dir() / "esc").empty());
    }

    // What the library asks from a worker thread is asked on the window
    // thread, the worker waiting for the answer.
    void libraryCallsFromAWorkerAreAnsweredOnTheWindowThread() {
        // The library's callback interface wrapped around the fake UI.
        VTFE_UI_CALLBACK callback(ui_);
        // Consumed in order: Ok answers the media-number question, Cancel answers the next-media
        // question.
        ui_.answers = {MsgAnswer::Ok, MsgAnswer::Cancel};
        // Each lambda runs off the window thread, and its result comes back here once the question
        // has been answered.
        const int first = RunOffWindowThread(
            [&callback] { return int(callback.AskMediaNumber("R:\\set.002", 2)); });
        const int second =
            RunOffWindowThread([&callback] { return int(callback.AskNextMedia("R:\\set.003")); });
        // Ok gives 1 and Cancel gives 0, as returned by the callback methods.
        QCOMPARE(first, 1);
        QCOMPARE(second, 0);
        QCOMPARE(ui_.messages.size(), size_t(2));
        // The drive named in the prompt, R:, is taken from the file's path.
        QCOMPARE(ui_.messages[0].text,
                 QString("Insert media 2 containing file R:\\set.002 into drive R:."));
        // Both prompts were shown from the window thread, not the worker.
        QVERIFY(ui_.messages[0].onWindowThread && ui_.messages[1].onWindowThread);
    }

    // One partition appended to an image made with high compression: a
    // cancel midway leaves the image as it was; the next try appends it.
    void appendCancelledMidwayThenAppended() {
        kw::test::FixtureImage target;
        target.description = "target";
        // Made with high compression and one partition, "Kept", so an appended partition must
        // follow the target's compression.
        target.createFlags = KW_CREATE_HIGH_COMPRESSION;
        target.parts = {kw::test::FixturePart{"Kept", "", 'C', 0, 0x06, 1, 8, 64, 40}};
        const std::string host = Host("imgs/target.kwi");
        QCOMPARE(kw::test::WriteFixtureImage(host, target), 0);
        // Part 0's stored blocks before any append, the reference for "left as it was".
        const std::string before = PartData(host, 0);

        auto form = Start();
        // Only the DATA partition is selected, so just one partition is offered.
        QTreeWidgetItem* data = Child(ImageNode(*form, "two.kwi"), "F: (DATA)");
        form->ExploreTree->setCurrentItem(data);
        Seen seen;
        RunCopy(*form, [&](TCopyToImageDlg& dlg) {
            dlg.DestEd->setText("T:\\imgs\\target.kwi");
            // Recorded after the name is set: high compression checked and locked, append checked,
            // and Copy renamed "A&ppend", because the target exists.
            seen.highChecked = dlg.HighCompRBtn->isChecked();
            seen.highEnabled = dlg.HighCompRBtn->isEnabled();
            seen.appendChecked = dlg.AppendChk->isChecked();
            seen.copyCaption = dlg.CopyBtn->text();
            seen.listed = dlg.PartitionTree->topLevelItem(0)->childCount();
            // Cancels at 20% of the append.
            CancelWhenBarReaches(20);
            dlg.CopyBtnClick();
            // Counts as a retry only if the dialog was not accepted.
            seen.retry = dlg.Retry() && dlg.result() != QDialog::Accepted;
            dlg.reject();
        });
        QVERIFY(seen.highChecked);
        QVERIFY(!seen.highEnabled);
        QVERIFY(seen.appendChecked);
        QCOMPARE(seen.copyCaption, QString("A&ppend"));
        QCOMPARE(seen.listed, 1);
        QVERIFY(seen.retry);
        // The one message is the append confirmation asked before writing.
        QCOMPARE(ui_.messages.size(), size_t(1));
        QCOMPARE(ui_.messages[0].caption, QString("Confirm Append"));
        // After the cancel, the image still verifies, holds one partition, and part 0's blocks are
        // unchanged.
        QCOMPARE(VerifyImage(host, nullptr), 0);
        PART_STORE* store = kw::test::OpenFixtureImage(host);
        QCOMPARE(store->GetPartCount(), 1u);
        store->Release();
        QCOMPARE(PartData(host, 0), before);
        // A cancelled append does not add the target to the recent list.
        QVERIFY(Child(form->RecentRoot(), drives_.Shown("T:\\imgs\\target.kwi")) == nullptr);

        ui_.messages.clear();
        form->ExploreTree->setCurrentItem(Child(ImageNode(*form, "two.kwi"), "F: (DATA)"));
        RunCopy(*form, [](TCopyToImageDlg& dlg) {
            dlg.DestEd->setText("T:\\imgs\\target.kwi");
            dlg.CopyBtnClick();
        });
        // Again one message, the append confirmation, and no error.
        QCOMPARE(ui_.messages.size(), size_t(1));
        QCOMPARE(VerifyImage(host, nullptr), 0);
        std::string name;
        QCOMPARE(PartData(host, 0), before);
        // The appended part is byte for byte two.kwi's part 1, and is named DATA.
        QCOMPARE(PartData(host, 1, &name), PartData(Host("imgs/two.kwi"), 1));
        QCOMPARE(name, std::string("DATA")); // the listed partition, not its neighbour
        QVERIFY(Child(form->RecentRoot(), drives_.Shown("T:\\imgs\\target.kwi")) != nullptr);
    }

    // A new split image that fails or is cancelled leaves no file of its set.
    void failedOrCancelledNewImageLeavesNoFile() {
        kw::test::FixtureImage bad;
        // "Good" is stored first and should copy; "Damaged" follows and must fail the copy midway.
        kw::test::FixturePart good{"Good", "", 'C', 0, 0x06, 1, 8, 200, 150};
        kw::test::FixturePart damaged{"Damaged", "", 'D', 0, 0x06, 1, 8, 16, 8};
        damaged.recordedUsed = 9; // the bitmap has 8 blocks
        bad.parts = {good, damaged};
        QCOMPARE(kw::test::WriteFixtureImage(Host("imgs/bad.kwi"), bad), 0);
        fs::create_directories(drives_.Dir() / "gone");
        // keep.txt does not belong to the set and must survive the cleanup.
        drives_.Dir().Write("gone/keep.txt", "x");

        auto form = Start();
        form->ExploreTree->setCurrentItem(ImageNode(*form, "bad.kwi"));
        bool accepted = true;
        RunCopy(*form, [&](TCopyToImageDlg& dlg) {
            // No extension, so bad.kwi plus volumes split at 200,000 bytes.
            dlg.DestEd->setText("T:\\gone\\bad");
            dlg.SplitImgChk->setChecked(true);
            dlg.FileSizeEd->setText("200,000");
            dlg.CopyBtnClick();
            accepted = dlg.result() == QDialog::Accepted;
        });
        QVERIFY(!accepted);
        QCOMPARE(ui_.messages.size(), size_t(1));
        // The damaged partition stops the copy with this error.
        QCOMPARE(ui_.messages[0].text, QString("Error 1802: Partition was not copied."));
        QCOMPARE(ui_.messages[0].caption, QString("Partition Copy Error"));
        // Only keep.txt is left, so every volume written for the failed set was removed.
        QCOMPARE(Listing(drives_.Dir() / "gone"), std::set<std::string>{"keep.txt"});

        ui_.messages.clear();
        form->ExploreTree->setCurrentItem(ImageNode(*form, "two.kwi"));
        Seen seen;
        RunCopy(*form, [&](TCopyToImageDlg& dlg) {
            dlg.DestEd->setText("T:\\gone\\two.kwi");
            dlg.SplitImgChk->setChecked(true);
            dlg.FileSizeEd->setText("300,000");
            // Cancels at 40% of a new split image.
            CancelWhenBarReaches(40);
            dlg.CopyBtnClick();
            seen.retry = dlg.Retry();
            dlg.reject();
        });
        QVERIFY(seen.retry);
        QVERIFY(ui_.messages.empty());
        // As after the failure, the cancel leaves only keep.txt.
        QCOMPARE(Listing(drives_.Dir() / "gone"), std::set<std::string>{"keep.txt"});
    }

    // A copied image pasted on another folder: the dialog proposes the
    // image's own name there, and the new image becomes the selection.
    void pasteOntoFolderMakesAndSelectsTheImage() {
        fs::create_directories(drives_.Dir() / "pasted");
        fs::create_directories(drives_.Dir() / "again");
        auto form = Start();
        form->copyPause = 0;
        QTreeWidgetItem* pasted = kw::test::FolderNode(*form, "pasted");
        form->ExploreTree->setCurrentItem(ImageNode(*form, "two.kwi"));
        form->CopyExecute();
        form->ExploreTree->setCurrentItem(pasted);
        QString proposed;
        // proposed keeps the destination FormShow filled in, the dialog's own proposal.
        ui_.modal = [&proposed](QDialog& d) {
            auto& dlg = static_cast<TCopyToImageDlg&>(d);
            dlg.FormShow();
            proposed = dlg.DestEd->text();
            dlg.CopyBtnClick();
            return dlg.result();
        };
        form->PasteExecute();
        // The proposal is the image's own file name inside the folder it was pasted on.
        QCOMPARE(proposed, drives_.Shown("T:\\pasted\\two.kwi"));
        QVERIFY(ui_.messages.empty());
        QVERIFY(fs::exists(drives_.Dir() / "pasted/two.kwi"));
        QTreeWidgetItem* made = Child(pasted, "two.kwi");
        QVERIFY(made != nullptr);
        // The new image's node under the folder is made current.
        QCOMPARE(form->ExploreTree->currentItem(), made);
        QVERIFY(Child(form->RecentRoot(), drives_.Shown("T:\\pasted\\two.kwi")) != nullptr);

        // Copied from the recent list, whose caption is the whole path: the
        // proposal and the copy take the image's own file name.
        form->PageControl->setCurrentWidget(form->RecentImgsTab);
        // The tab is switched, then its change handler called.
        form->PageControlChange();
        QTreeWidgetItem* recent = Child(form->RecentRoot(), drives_.Shown("T:\\pasted\\two.kwi"));
        QVERIFY(recent != nullptr);
        // The root is made current first, so the change to the recent entry always registers as a
        // change.
        form->RecentImgsTree->setCurrentItem(form->RecentRoot());
        form->RecentImgsTree->setCurrentItem(recent);
        form->CopyExecute();
        form->PageControl->setCurrentWidget(form->ExploreTab);
        form->PageControlChange();
        form->ExploreTree->setCurrentItem(kw::test::FolderNode(*form, "again"));
        // The hook from above is still set, so it records this proposal too and accepts the copy.
        form->PasteExecute();
        QCOMPARE(proposed, drives_.Shown("T:\\again\\two.kwi"));
        QVERIFY(ui_.messages.empty());
        QVERIFY(fs::exists(drives_.Dir() / "again/two.kwi"));
        // Exactly one file in again: the caption's full path did not become part of the name.
        QCOMPARE(std::distance(fs::directory_iterator(drives_.Dir() / "again"),
                               fs::directory_iterator()),
                 1);
        // The made image is current again; it is now copied and pasted on itself.
        form->ExploreTree->setCurrentItem(made);

        // Pasted on the image it came from: refused.
        form->CopyExecute();
        // With no hook and no recorded dialogs, an empty modalDialogs afterwards proves the copy
        // dialog never opened.
        ui_.modal = nullptr;
        ui_.modalDialogs.clear();
        form->PasteExecute();
        QCOMPARE(ui_.messages.size(), size_t(1));
        QCOMPARE(ui_.messages[0].caption, QString("Invalid Destination"));
        QVERIFY(ui_.modalDialogs.isEmpty());
    }

    // What the dialog proposes and hands the library, and what it refuses.
    void dialogRulesAndRefusals() {
        // New.kwi and New1.kwi are taken, so the proposal moves on to New2.kwi.
        drives_.Dir().Write("imgs/New.kwi", "x");
        drives_.Dir().Write("imgs/New1.kwi", "x");
        auto form = Start();
        QTreeWidgetItem* imgs = kw::test::FolderNode(*form, "imgs");
        VtfeItem* image = VtfeItem::OfNode(Child(imgs, "two.kwi"));
        {
            // Built directly, not through RunCopy, so the helper methods can be queried without
            // copying.
            TCopyToImageDlg dlg(form->MakeCopyContext());
            dlg.SetSourceItem(image);
            dlg.SetDestItem(VtfeItem::OfNode(imgs));
            dlg.FormShow();
            QCOMPARE(dlg.DestEd->text(), drives_.Shown("T:\\imgs\\New2.kwi"));
            // A fresh proposed name has nothing to append to, so append is disabled.
            QVERIFY(!dlg.AppendChk->isEnabled());

            // Browsing: an existing image is examined for appending, a
            // new name taken as it is, the source itself refused.
            kw::test::FixtureImage other;
            other.parts = {kw::test::FixturePart{"P", "", 'C', 0, 0x06, 1, 8, 16, 8}};
            QCOMPARE(kw::test::WriteFixtureImage(Host("imgs/browse.kwi"), other), 0);
            // fileToWrite is what the fake save dialog returns; browsing to an existing image
            // turns on append.
            ui_.fileToWrite = QString::fromStdString(Host("imgs/browse.kwi"));
            dlg.BrowseBtnClick();
            QCOMPARE(dlg.DestEd->text(), drives_.Shown("T:\\imgs\\browse.kwi"));
            QVERIFY(dlg.AppendChk->isChecked());
            ui_.fileToWrite = QString::fromStdString(Host("imgs/fresh.kwi"));
            dlg.BrowseBtnClick();
            QCOMPARE(dlg.DestEd->text(), drives_.Shown("T:\\imgs\\fresh.kwi"));
            QVERIFY(!dlg.AppendChk->isEnabled() && !dlg.AppendChk->isChecked());
            QVERIFY(dlg.NoCompRBtn->isEnabled());
            ui_.fileToWrite = QString::fromStdString(Host("imgs/two.kwi"));
            dlg.BrowseBtnClick();
            // The refused choice leaves the previous destination text unchanged.
            QCOMPARE(dlg.DestEd->text(), drives_.Shown("T:\\imgs\\fresh.kwi"));
            QCOMPARE(ui_.messages.size(), size_t(1));
            QCOMPARE(ui_.messages[0].text,
                     QString("Source and destination cannot be the same file."));
            ui_.messages.clear();

            // No extension gets ".kwi"; a dot in a folder name is not an extension; an existing
            // extension is kept.
            const std::pair<const char*, const char*> names[] = {
                {"T:\\out\\copy", "T:\\out\\copy.kwi"},
                {"T:\\my.images\\copy", "T:\\my.images\\copy.kwi"},
                {"T:\\out\\copy.img", "T:\\out\\copy.img"},
            };
            for (const auto& [typed, full] : names) {
                dlg.DestEd->setText(typed);
                QCOMPARE(dlg.FullDestination(), QString(full));
            }
            std::string current;
            QVERIFY(drives_.Vfs().GetCurrentDirectory(&current));
            // A bare name is resolved against the current directory and gets ".kwi".
            dlg.DestEd->setText("bare");
            QVERIFY(dlg.FullDestination().endsWith("\\bare.kwi"));
            QVERIFY(dlg.FullDestination().startsWith(QString::fromStdString(current)));

            dlg.FileSizeEd->setText("670,000,000");
            // The size counts only while split is checked; 0 means no split.
            QCOMPARE(dlg.SplitSize(), 0u);
            dlg.SplitImgChk->setChecked(true);
            QCOMPARE(dlg.SplitSize(), 670000000u);
        }

        // A mismatched confirmation is refused before anything is written.
        form->ExploreTree->setCurrentItem(Child(imgs, "two.kwi"));
        bool accepted = true;
        RunCopy(*form, [&](TCopyToImageDlg& dlg) {
            dlg.DestEd->setText("T:\\out\\mismatch.kwi");
            dlg.SetPwdRBtn->setChecked(true);
            dlg.PasswordEd->setText("abc");
            dlg.ConfirmPwdEd->setText("abd");
            dlg.CopyBtnClick();
            accepted = dlg.result() == QDialog::Accepted;
        });
        QVERIFY(!accepted);
        QCOMPARE(ui_.messages.size(), size_t(1));
        QCOMPARE(ui_.messages[0].caption, QString("Password"));
        QVERIFY(!fs::exists(drives_.Dir() / "out/mismatch.kwi"));

        // The same file as source and destination is refused when Copy
        // confirms it, not while the name is typed.
        ui_.messages.clear();
        // Starts at 1, so the check below fails if the callback never ran.
        size_t whileTyping = 1;
        RunCopy(*form, [&](TCopyToImageDlg& dlg) {
            dlg.DestEd->setText("T:\\imgs\\two.kwi");
            whileTyping = ui_.messages.size();
            dlg.CopyBtnClick();
            accepted = dlg.result() == QDialog::Accepted;
        });
        QCOMPARE(whileTyping, size_t(0));
        QVERIFY(!accepted);
        QCOMPARE(ui_.messages.size(), size_t(1));
        QCOMPARE(ui_.messages[0].text, QString("Source and destination cannot be the same file."));

        // So is the source named without its extension, once Copy completes
        // the name; the source image is left whole.
        ui_.messages.clear();
        // The source's size is kept, to prove the refused copy did not truncate or rewrite it.
        const auto sourceSize = fs::file_size(Host("imgs/two.kwi"));
        accepted = true;
        RunCopy(*form, [&](TCopyToImageDlg& dlg) {
            dlg.DestEd->setText("T:\\imgs\\two");
            dlg.CopyBtnClick();
            accepted = dlg.result() == QDialog::Accepted;
        });
        QVERIFY(!accepted);
        QCOMPARE(ui_.messages.size(), size_t(1));
        QCOMPARE(ui_.messages[0].text, QString("Source and destination cannot be the same file."));
        QCOMPARE(ui_.messages[0].caption, QString("Error"));
        QVERIFY(fs::exists(Host("imgs/two.kwi")));
        QCOMPARE(fs::file_size(Host("imgs/two.kwi")), sourceSize);
        // Removed so that later test functions see the imgs folder without them.
        fs::remove(drives_.Dir() / "imgs/New.kwi");
        fs::remove(drives_.Dir() / "imgs/New1.kwi");
    }

    // Image sets deleted from the list: a split set of the current format, a
    // set of the older format with its ".KWU" volume and continuations, and a
    // file that is no image; files beside them that are not theirs stay.
    void deletesWholeSetsAndNothingElse() {
        const fs::path del = drives_.Dir() / "del";
        fs::create_directories(del);
        kw::test::FixtureImage split;
        // A 150,000-byte limit splits this image into sys.old.kwi and sys.old.002.
        split.volumeLimit = 150000;
        split.parts = {kw::test::FixturePart{"P", "", 'C', 0, 0x06, 1, 8, 100, 100}};
        QCOMPARE(kw::test::WriteFixtureImage(del / "sys.old.kwi", split), 0);
        QVERIFY(fs::exists(del / "sys.old.002"));
        kw::legacy::testing::LegacyImage older;
        older.firstVolume = true;
        older.volumeLimit = 64 * 1024;
        kw::legacy::testing::LegacyPartition part;
        part.usedBlocks = part.blockCount = part.totalSectors = 400;
        part.data.assign(400 * 512, 0x5A);
        part.bitmap.assign(50, 0xFF);
        // The older format writes at least three files for this image, all of which must be
        // deleted.
        const auto written = kw::legacy::testing::writeLegacyImage(del / "old.kwi", older, {part});
        QVERIFY(written.size() >= 3);
        // Strangers whose names look like volumes of a set, such as sys.002 beside sys.old.kwi, or
        // that share a base name, such as old.txt.
        for (const char* stranger : {"sys.002", "junk.002", "old.txt"})
            drives_.Dir().Write((fs::path("del") / stranger).string(), "not mine");
        // A ".kwi" name over 4096 bytes that is not an image; it is still deleted, but only as
        // itself.
        drives_.Dir().Write("del/junk.kwi", std::string(4096, 'j'));

        auto form = Start();
        QTreeWidgetItem* folder = kw::test::FolderNode(*form, "del");
        form->ExploreTree->setCurrentItem(folder);
        // Selects every row ending in ".kwi": old.kwi, sys.old.kwi and junk.kwi.
        const auto selectImages = [&] {
            form->ContentsList->clearSelection();
            for (int i = 0; i < form->ContentsList->topLevelItemCount(); ++i) {
                QTreeWidgetItem* row = form->ContentsList->topLevelItem(i);
                if (row->text(0).endsWith(".kwi")) {
                    // The Select flag adds the row to the selection without clearing the rows
                    // already selected.
                    form->ContentsList->setCurrentItem(row, 0, QItemSelectionModel::Select);
                }
            }
        };
        selectImages();
        QCOMPARE(form->ContentsList->selectedItems().size(), 3);
        // One question for all three; NoToAll deletes nothing.
        ui_.answers = {MsgAnswer::NoToAll};
        form->DeleteImgExecute();
        QCOMPARE(ui_.messages.size(), size_t(1));
        QCOMPARE(ui_.messages[0].buttons, MsgButtons::YesNoAllCancel);
        QVERIFY(fs::exists(del / "old.kwi") && fs::exists(del / "junk.kwi") &&
                fs::exists(del / "sys.old.kwi"));

        ui_.messages.clear();
        selectImages();
        // YesToAll deletes all three images with their volumes; only the strangers remain.
        ui_.answers = {MsgAnswer::YesToAll};
        form->DeleteImgExecute();
        QCOMPARE(ui_.messages.size(), size_t(1));
        QCOMPARE(Listing(del), (std::set<std::string>{"junk.002", "old.txt", "sys.002"}));
        // No rows are left, though the three strangers are still on disk.
        QCOMPARE(form->ContentsList->topLevelItemCount(), 0);

        // From the tree: the one image, its node gone, its folder selected.
        kw::test::FixtureImage one;
        one.parts = {kw::test::FixturePart{"P", "", 'C', 0, 0x06, 1, 8, 16, 8}};
        QCOMPARE(kw::test::WriteFixtureImage(del / "tree.kwi", one), 0);
        // Expanding again refreshes the folder node, so the image written after Start appears.
        VtfeItem::OfNode(folder)->Expand(true);
        QVERIFY(Child(folder, "tree.kwi") != nullptr);
        form->ExploreTree->setCurrentItem(Child(folder, "tree.kwi"));
        // Focus on the tree makes the delete act on its current item.
        form->ExploreTree->setFocus();
        ui_.messages.clear();
        form->DeleteImgExecute();
        QCOMPARE(ui_.messages.size(), size_t(1));
        // A single image is asked with Yes/No, not the all-buttons question.
        QCOMPARE(ui_.messages[0].buttons, MsgButtons::YesNo);
        QVERIFY(!fs::exists(del / "tree.kwi"));
        QVERIFY(Child(folder, "tree.kwi") == nullptr);
        // With its node gone, the parent folder becomes current.
        QCOMPARE(form->ExploreTree->currentItem(), folder);
    }
};

// QTEST_MAIN supplies main; the moc include is needed because the Q_OBJECT class is declared in
// this .cpp.
QTEST_MAIN(CopyTest)
#include "copy_test.moc"
