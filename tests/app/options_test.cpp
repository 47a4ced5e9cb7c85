// The options dialog: split-size and extension input, the list buttons, the
// refused value that keeps the dialog open, and the values kept in the
// settings file (and in memory when the file cannot be written).
#include "app/dialogs/options_dlg.h"
#include "app/editor_settings.h"
#include "app/settings_store.h"
#include "tests/app/app_fixture.h"

#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>

using namespace kw::app;

namespace {

// Collects column 0 of each top-level row in list order, so a comparison checks both which
// extensions are listed and their order.
QStringList Rows(const QTreeWidget* list) {
    QStringList out;
    for (int i = 0; i < list->topLevelItemCount(); ++i)
        out << list->topLevelItem(i)->text(0);
    return out;
}

// Clears the selection first, so an empty rows list leaves no row selected; each index must name
// an existing top-level row.
void Select(QTreeWidget* list, std::initializer_list<int> rows) {
    list->clearSelection();
    for (int r : rows)
        list->topLevelItem(r)->setSelected(true);
}

} // namespace

class OptionsTest : public QObject {
    Q_OBJECT

    kw::test::TestDrives drives_;
    // Each test slot replaces its modal hook, its folder answer and its shown messages; init
    // clears them between slots.
    kw::test::FakeUi ui_;
    SettingsKeys keys_ = BuildKeyPaths();

    // Each dialog gets the fake UI, the given store and defaults, and the test drive table. Its
    // list is then filled from extensions, which is {".kwi"} unless the caller passes more.
    std::unique_ptr<TOptionsDlg> Dialog(SettingsStore& store, EditorDefaults& defaults,
                                        std::vector<std::string> extensions = {".kwi"}) {
        auto dlg = std::make_unique<TOptionsDlg>(ui_, store, keys_, defaults, drives_.Table());
        dlg->SetExtensions(extensions);
        return dlg;
    }

private slots:
    // Clears the fake UI's shown messages, modal hook and chosen folder, so one slot's state
    // cannot leak into the next.
    void init() {
        ui_.messages.clear();
        ui_.modal = nullptr;
        ui_.folder.clear();
    }

    // Each row pairs typed text with the bytes it must parse to, or -1 where ParseSplitSize must
    // return no value.
    void splitSizeText_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qlonglong>("bytes"); // -1: refused
        QTest::newRow("separators") << "1,000,000" << 1000000LL;
        QTest::newRow("lowest") << "10000" << 10000LL;
        QTest::newRow("highest") << "670,000,000" << 670000000LL;
        QTest::newRow("blanks") << " 20 000 " << 20000LL;
        // Empty text and "0" both give 670,000,000, the same value that is accepted as "highest".
        QTest::newRow("empty is the default") << "" << 670000000LL;
        QTest::newRow("zero is the default") << "0" << 670000000LL;
        QTest::newRow("below") << "9999" << -1LL;
        QTest::newRow("above") << "670000001" << -1LL;
        // 4294977296 is 2^32 + 10000. Cut to 32 bits it would be 10000, the lowest accepted size,
        // so the parse must refuse it rather than wrap.
        QTest::newRow("wraps 32 bits to 10,000") << "4294977296" << -1LL;
        QTest::newRow("huge") << "99999999999999999999" << -1LL;
        QTest::newRow("letters") << "abc" << -1LL;
        // Digits followed by letters are refused as a whole; a leading number is not taken on its
        // own.
        QTest::newRow("digits and letters") << "1000000abc" << -1LL;
        QTest::newRow("negative") << "-20000" << -1LL;
    }
    void splitSizeText() {
        QFETCH(QString, text);
        QFETCH(qlonglong, bytes);
        std::optional<uint32_t> got = ParseSplitSize(text);
        // A missing value maps to -1, so refusals and accepted sizes compare in a single column.
        QCOMPARE(got ? qlonglong(*got) : -1LL, bytes);
    }

    // Each row pairs what is typed in the extension box with the extension ExtensionOf returns; an
    // empty result means nothing can be added.
    void typedExtension_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("ext");
        QTest::newRow("bare") << "kwi"
                              << ".kwi";
        QTest::newRow("file name") << "backup.img"
                                   << ".img";
        QTest::newRow("dotted") << ".abc"
                                << ".abc";
        // Only the part after the last dot counts: "x.tar.gz" gives ".gz", not ".tar.gz".
        QTest::newRow("two dots: what a file name test sees") << "x.tar.gz"
                                                              << ".gz";
        // A dot with nothing after it, or a name holding a path separator, yields no extension.
        QTest::newRow("dot alone") << "."
                                   << "";
        QTest::newRow("separator") << "a/b"
                                   << "";
    }
    void typedExtension() {
        QFETCH(QString, typed);
        QFETCH(QString, ext);
        QCOMPARE(ExtensionOf(typed), ext);
    }

    void addingExtensions() {
        MemorySettingsStore store;
        EditorDefaults defaults;
        auto dlg = Dialog(store, defaults, {".kwi", ".abc"});
        // "KWI" matches the listed ".kwi" when case is ignored, so the list stays as it was.
        dlg->ExtEd->setText("KWI"); // listed already, case aside
        dlg->AddBtnClick();
        QCOMPARE(Rows(dlg->ExtList), (QStringList{".kwi", ".abc"}));
        // The typed text stays and is selected, whether it was refused as a duplicate or added, so
        // the user can type over it.
        QCOMPARE(dlg->ExtEd->selectedText(), QString("KWI"));
        dlg->ExtEd->setText("backup.img");
        // A real mouse click on AddBtn must act the same as calling AddBtnClick directly.
        QTest::mouseClick(dlg->AddBtn, Qt::LeftButton);
        QCOMPARE(Rows(dlg->ExtList), (QStringList{".kwi", ".abc", ".img"}));
        QCOMPARE(dlg->ExtEd->selectedText(), QString("backup.img"));
        dlg->ExtEd->clear();
        // An empty box adds no row; the count stays at 3.
        dlg->AddBtnClick();
        QCOMPARE(dlg->ExtList->topLevelItemCount(), 3);
    }

    // Return must add the typed extension rather than accept the dialog. The default button
    // follows focus: AddBtn while ExtEd has focus, OKBtn otherwise.
    void enterInTheExtensionBoxAddsInsteadOfClosing() {
        MemorySettingsStore store;
        EditorDefaults defaults;
        auto dlg = Dialog(store, defaults);
        dlg->show();
        // Focus and the default button change only once the window is active, so the slot waits
        // for that.
        QVERIFY(QTest::qWaitForWindowActive(dlg.get()));
        dlg->PageControl1->setCurrentWidget(dlg->ImageExtTab);
        dlg->ExtEd->setFocus();
        // The default button changes through focus events, so QTRY_VERIFY polls until the change
        // has happened.
        QTRY_VERIFY(dlg->AddBtn->isDefault());
        QVERIFY(!dlg->OKBtn->isDefault());
        QTest::keyClicks(dlg->ExtEd, "img");
        QTest::keyClick(dlg->ExtEd, Qt::Key_Return);
        QCOMPARE(Rows(dlg->ExtList), (QStringList{".kwi", ".img"}));
        // Still visible: Return did not close the dialog.
        QVERIFY(dlg->isVisible());
        dlg->ExtList->setFocus(); // leaving the box makes OK the default again
        QTRY_VERIFY(dlg->OKBtn->isDefault());
        QVERIFY(!dlg->AddBtn->isDefault());
    }

    void removeAndClearKeepTheFirstRow() {
        MemorySettingsStore store;
        EditorDefaults defaults;
        auto dlg = Dialog(store, defaults, {".kwi", ".a", ".b", ".c"});
        Select(dlg->ExtList, {});
        QVERIFY(!dlg->RemoveBtn->isEnabled());
        // The first row can be selected and Remove is enabled, yet removing it leaves the list
        // unchanged.
        Select(dlg->ExtList, {0});
        QVERIFY(dlg->RemoveBtn->isEnabled());
        dlg->RemoveBtnClick();
        QCOMPARE(Rows(dlg->ExtList), (QStringList{".kwi", ".a", ".b", ".c"}));
        // Rows 0, 1 and 3 are selected: ".a" and ".c" go, and ".kwi" stays in spite of being
        // selected.
        Select(dlg->ExtList, {0, 1, 3});
        dlg->RemoveBtnClick();
        QCOMPARE(Rows(dlg->ExtList), (QStringList{".kwi", ".b"}));
        // Clear empties the list except for the first row, here after refilling the list.
        dlg->SetExtensions({".kwi", ".a", ".b"});
        dlg->ClearBtnClick();
        QCOMPARE(Rows(dlg->ExtList), (QStringList{".kwi"}));
    }

    void activationShowsTheDefaultForZero() {
        MemorySettingsStore store;
        EditorDefaults defaults;
        auto dlg = Dialog(store, defaults, {".kwi", ".img"});
        dlg->PageControl1->setCurrentWidget(dlg->ImageExtTab);
        // "0" stands for the default split size; activation replaces it with 670,000,000 written
        // with separators.
        dlg->DefSplitSizeEd->setText("0");
        dlg->FormActivate();
        // Activation also returns to the General tab and makes the first extension row both
        // current and selected.
        QCOMPARE(dlg->DefSplitSizeEd->text(), QString("670,000,000"));
        QCOMPARE(dlg->PageControl1->currentWidget(), dlg->GeneralTab);
        QCOMPARE(dlg->ExtList->currentItem(), dlg->ExtList->topLevelItem(0));
        QVERIFY(dlg->ExtList->topLevelItem(0)->isSelected());
    }

    void refusedSplitSizeKeepsTheDialogOpenAndSavesNothing() {
        MemorySettingsStore store;
        // The defaults start at a known location and size, so the slot can check below that a
        // refused OK leaves them untouched.
        EditorDefaults defaults{"T:\\old", 1000000};
        auto dlg = Dialog(store, defaults);
        dlg->DefRestLocEd->setText("T:\\new");
        dlg->DefSplitSizeEd->setText("9999");
        dlg->PageControl1->setCurrentWidget(dlg->ImageExtTab);
        // -1 is neither Accepted nor Rejected, so it still reads -1 afterwards only if OK neither
        // accepted nor rejected.
        dlg->setResult(-1);
        dlg->OKBtnClick();
        QCOMPARE(ui_.messages.size(), size_t(1));
        QCOMPARE(ui_.messages[0].text,
                 QString("Split size must be a number between 10000 and 670000000"));
        QCOMPARE(ui_.messages[0].caption, QString("Out of Range"));
        QCOMPARE(ui_.messages[0].icon, MsgIcon::Warning);
        QCOMPARE(dlg->result(), -1); // neither accepted nor rejected
        // The dialog returns to the General tab, where the refused split size is entered.
        QCOMPARE(dlg->PageControl1->currentWidget(), dlg->GeneralTab);
        QCOMPARE(defaults.restoreLocation, std::string("T:\\old"));
        QCOMPARE(defaults.splitSize, 1000000u);
        // At most one section may exist in the store afterwards; the new location and the refused
        // size wrote no more.
        QVERIFY(store.File().Sections().size() <= 1); // nothing written
    }

    void browsingGivesADrivePathAndCancelKeepsTheText() {
        MemorySettingsStore store;
        EditorDefaults defaults;
        auto dlg = Dialog(store, defaults);
        dlg->DefRestLocEd->setText("T:\\before");
        // With ui_.folder empty the folder choice is cancelled, and the box keeps its text.
        dlg->BrowseBtnClick(); // cancelled: no folder
        QCOMPARE(dlg->DefRestLocEd->text(), QString("T:\\before"));
        // Writing a file into Restored creates that folder on the test drive, so it can be chosen.
        drives_.Dir().Write("Restored/x", "");
        // The host path of the chosen folder comes back as a T: drive path.
        ui_.folder = QString::fromStdString(drives_.Dir() / "Restored");
        dlg->BrowseBtnClick();
        QCOMPARE(dlg->DefRestLocEd->text(), QString("T:\\Restored"));
    }

    // The first pass sets values through the dialog and ShowOptions. Each later store is built
    // from the file, so what it reads was written to disk.
    void valuesRoundTripThroughTheSettingsFile() {
        kw::test::TempDir dir;
        const std::string file = dir / "settings.ini";
        EditorDefaults defaults;
        std::vector<std::string> extensions{".kwi"};
        {
            // The store lives only in this scope; the file is opened again by reread after it is
            // gone.
            FileSettingsStore store(file);
            // The modal hook plays the user: it activates the form, fills in the values, adds
            // ".img" and clicks OK, then hands back the dialog's result.
            ui_.modal = [](QDialog& d) {
                auto& dlg = static_cast<TOptionsDlg&>(d);
                dlg.FormActivate();
                dlg.DefSplitSizeEd->setText("1,000,000");
                dlg.DefRestLocEd->setText("T:\\Restore here");
                dlg.ExtEd->setText("backup.img");
                dlg.AddBtnClick();
                QTest::mouseClick(dlg.OKBtn, Qt::LeftButton);
                return dlg.result();
            };
            // ShowOptions returns true here after OK; in cancelChangesNothing it returns false
            // after Cancel.
            QVERIFY(ShowOptions(nullptr, ui_, store, keys_, defaults, extensions, drives_.Table()));
        }
        // The caller's extension vector is updated in place with the added ".img".
        QCOMPARE(extensions, (std::vector<std::string>{".kwi", ".img"}));
        FileSettingsStore reread(file);
        EditorDefaults stored = ReadDefaults(reread, keys_);
        QCOMPARE(stored.splitSize, 1000000u);
        QCOMPARE(stored.restoreLocation, std::string("T:\\Restore here"));
        QCOMPARE(ReadImageExtensions(reread, keys_), extensions);

        // An emptied location and split size: the value goes, the default is stored.
        QStringList offered;
        // The second pass records what the dialog offers before clearing both fields, which shows
        // that the stored values are read back into it.
        ui_.modal = [&offered](QDialog& d) {
            auto& dlg = static_cast<TOptionsDlg&>(d);
            offered << dlg.DefSplitSizeEd->text() << dlg.DefRestLocEd->text();
            dlg.DefSplitSizeEd->clear();
            dlg.DefRestLocEd->clear();
            dlg.OKBtnClick();
            return dlg.result();
        };
        QVERIFY(ShowOptions(nullptr, ui_, reread, keys_, defaults, extensions, drives_.Table()));
        QCOMPARE(offered, (QStringList{"1,000,000", "T:\\Restore here"}));
        FileSettingsStore third(file);
        // A cleared location removes the DefRstrLoc key, while a cleared split size stores the
        // default 670000000 under DefSplit.
        QVERIFY(!third.Values().GetString(keys_.settings, "DefRstrLoc").has_value());
        QCOMPARE(third.Values().GetInt(keys_.settings, "DefSplit"),
                 std::optional<int64_t>(670000000));
    }

    void cancelChangesNothing() {
        MemorySettingsStore store;
        EditorDefaults defaults{"T:\\keep", 20000};
        std::vector<std::string> extensions{".kwi", ".img"};
        // The hook edits the split size and clears the list, then cancels; none of these edits may
        // reach the defaults, the extensions or the store.
        ui_.modal = [](QDialog& d) {
            auto& dlg = static_cast<TOptionsDlg&>(d);
            dlg.DefSplitSizeEd->setText("30000");
            dlg.ClearBtnClick();
            QTest::mouseClick(dlg.CancelBtn, Qt::LeftButton);
            return dlg.result();
        };
        QVERIFY(!ShowOptions(nullptr, ui_, store, keys_, defaults, extensions, drives_.Table()));
        QCOMPARE(defaults.splitSize, 20000u);
        QCOMPARE(extensions, (std::vector<std::string>{".kwi", ".img"}));
        // The same at-most-one-section check as in the refused-size slot: nothing was written.
        QVERIFY(store.File().Sections().size() <= 1);
    }

    // Options that cannot be written to the settings file are kept for this
    // session, and the user is told so.
    void valuesAreKeptInMemoryWhenTheFileCannotBeWritten() {
        kw::test::TempDir dir;
        dir.Write("blocker", "a file where a folder would be");
        FileSettingsStore store(dir / "blocker/settings.ini");
        EditorDefaults defaults;
        std::vector<std::string> extensions{".kwi"};
        ui_.modal = [](QDialog& d) {
            auto& dlg = static_cast<TOptionsDlg&>(d);
            dlg.DefSplitSizeEd->setText("50000");
            dlg.DefRestLocEd->setText("T:\\x");
            dlg.ExtEd->setText("img");
            dlg.AddBtnClick();
            dlg.OKBtnClick();
            return dlg.result();
        };
        ui_.messages.clear();
        // ShowOptions still reports success when the values cannot be saved to the file.
        QVERIFY(ShowOptions(nullptr, ui_, store, keys_, defaults, extensions, drives_.Table()));
        // The user is told that they were not saved, and where.
        QCOMPARE(ui_.messages.size(), size_t(1));
        // The warning names the settings file path that could not be written.
        QCOMPARE(ui_.messages[0].text,
                 QString("The options could not be saved in %1.\nThey apply until the editor is "
                         "closed.")
                     .arg(QString::fromStdString(dir / "blocker/settings.ini")));
        QCOMPARE(ui_.messages[0].icon, MsgIcon::Warning);
        QCOMPARE(defaults.splitSize, 50000u);
        QCOMPARE(defaults.restoreLocation, std::string("T:\\x"));
        QCOMPARE(extensions, (std::vector<std::string>{".kwi", ".img"}));
        // Reading the same store object gives the new values, since it keeps them in memory after
        // the write failed.
        QCOMPARE(ReadDefaults(store, keys_).splitSize, 50000u);
        QCOMPARE(ReadImageExtensions(store, keys_), extensions);
    }
};

// QTEST_MAIN provides main, which creates the application object and runs each private slot, with
// init before every one.
QTEST_MAIN(OptionsTest)
#include "options_test.moc"
