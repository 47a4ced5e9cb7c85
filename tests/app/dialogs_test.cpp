// The progress, password, properties and about windows.
#include "app/app_info.h"
#include "app/dialogs/about_box.h"
#include "app/dialogs/image_properties_dlg.h"
#include "app/dialogs/partition_properties_dlg.h"
#include "app/dialogs/password_dlg.h"
#include "app/dialogs/progress_dlg.h"
#include "app/engine_dialogs.h"
#include "app/explorer/explorer_utils.h"
#include "app/store_properties.h"
#include "engine/core/ui_bridge.h"
#include "tests/app/app_fixture.h"
#include "tests/app/form_fixture.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QTest>
#include <QTimer>

#include <cstdlib>

using namespace kw::app;

// Each private slot is a test that QTEST_MAIN runs in turn. cleanup runs after each of them and
// clears the two global progress-dialog pointers, so a test that pointed one at a stack dialog
// never leaves it dangling for the next test.
class DialogsTest : public QObject {
    Q_OBJECT

private slots:
    // In the "large" row, done times 100 would need more than 64 bits, since 2^62 × 100 exceeds
    // 2^64, and the expected result is still 50. The zero total gives 0 instead of a division, and
    // a done value past its total is held at 100.
    void percentNeverOverflowsOrDividesByZero_data() {
        QTest::addColumn<qulonglong>("done");
        QTest::addColumn<qulonglong>("total");
        QTest::addColumn<uint>("percent");
        QTest::newRow("zero total") << 5ULL << 0ULL << 0u;
        QTest::newRow("half") << 50ULL << 100ULL << 50u;
        QTest::newRow("large") << (1ULL << 62) << (1ULL << 63) << 50u;
        QTest::newRow("past the end") << 7ULL << 5ULL << 100u;
    }
    // QFETCH reads each column by name, and its type must match the one given to addColumn
    // (qulonglong, uint) or the fetch fails.
    void percentNeverOverflowsOrDividesByZero() {
        QFETCH(qulonglong, done);
        QFETCH(qulonglong, total);
        QFETCH(uint, percent);
        QCOMPARE(PercentOf(done, total), percent);
    }

    // A return of 0 is the keep-going answer. The cancel test shows 1 as the stop answer.
    void progressWithoutDialogGoesOn() {
        QVERIFY(VtfeProgDlg == nullptr);
        QCOMPARE(ProgressCallback(1, 1, 0, 0, 0), 0u);
    }

    // The click on Cancel stops nothing by itself. The report before the click still returns 0,
    // and the stop answer 1 only comes back from the next ProgressCallback. dlg dies at the end of
    // this scope, so cleanup has to null VtfeProgDlg.
    void cancelIsAnsweredAtTheNextReport() {
        TVtfeProgDlg dlg;
        VtfeProgDlg = &dlg;
        QCOMPARE(ProgressCallback(1, 1, 0, 0, 0), 0u);
        QTest::mouseClick(dlg.CancelBtn, Qt::LeftButton);
        QCOMPARE(ProgressCallback(1, 1, 0, 0, 0), 1u);
        QCOMPARE(dlg.CancelBtn->text(), QString("&Cancel"));
        QCOMPARE(dlg.windowTitle(), QString("Progress"));
    }
    // Qt Test calls this slot after every test function, whether the test passed or failed.
    void cleanup() {
        VtfeProgDlg = nullptr;
        ExtImgProgDlg = nullptr;
    }

    // Showing any progress dialog disables the registered main window, and a second dialog shown
    // over the first disables the first. Hiding the top dialog enables the one below, but main
    // stays disabled until the last dialog is hidden. Deleting a dialog clears the global that
    // named it. The final SetProgressMainWindow(nullptr) unregisters main before this stack object
    // is destroyed.
    void mainWindowStaysDisabledUntilLastProgressWindowGoes() {
        QWidget main;
        main.show();
        SetProgressMainWindow(&main);
        auto* copy = new TVtfeProgDlg;
        VtfeProgDlg = copy;
        copy->show();
        QVERIFY(!main.isEnabled());
        auto* extend = new TVtfeProgDlg;
        ExtImgProgDlg = extend;
        extend->show();
        QVERIFY(!copy->isEnabled()); // the one below cannot be clicked
        extend->hide();
        // Hiding the dialog alone does not clear ExtImgProgDlg. The delete is what the next check
        // depends on.
        delete extend;
        QVERIFY(ExtImgProgDlg == nullptr);
        QVERIFY(copy->isEnabled());
        QVERIFY(!main.isEnabled()); // the copy still runs
        copy->hide();
        QVERIFY(main.isEnabled());
        delete copy;
        QVERIFY(VtfeProgDlg == nullptr);
        QVERIFY(!ProgressWindowUp());
        SetProgressMainWindow(nullptr);
    }

    void longNamesAreShortenedInTheMiddle() {
        TVtfeProgDlg dlg;
        // At 150 pixels the label is far narrower than the path, so SetItemText has to shorten it.
        // The checks require the drive prefix to be kept and "..." to appear inside the text, not
        // a cut at its end.
        dlg.ProgLbl->setFixedWidth(150);
        QString name = "C:\\one\\two\\three\\four\\five\\six\\seven\\file-name.txt";
        dlg.SetItemText(name);
        QString shown = dlg.ProgLbl->text();
        QVERIFY(shown.size() < name.size());
        QVERIFY(shown.startsWith("C:\\"));
        QVERIFY(shown.contains("..."));
    }

    void passwordForm() {
        TfrmPassword form;
        QCOMPARE(form.windowTitle(), QString("Supply Password"));
        QCOMPARE(form.lblMessage->text(), QString("This image is password protected."));
        QCOMPARE(form.edtPassword->echoMode(), QLineEdit::Password);
        QCOMPARE(form.lblPassword->buddy(), form.edtPassword);
        // exec() starts a nested event loop. singleShot(0) queues this lambda to run inside that
        // loop, so the typing and the close happen while the form is modal.
        QTimer::singleShot(0, &form, [&] {
            QTest::keyClicks(form.edtPassword, "secret");
            form.close(); // the close box counts as Cancel
        });
        QCOMPARE(form.exec(), int(QDialog::Rejected));
        // The typed text survives a Rejected result: Password() still returns it after the close.
        QCOMPARE(form.Password(), QString("secret"));
        // The same form runs exec() a second time. This time OK ends it, with the text typed
        // earlier still in the edit.
        QTimer::singleShot(0, &form, [&] { form.btnOK->click(); });
        QCOMPARE(form.exec(), int(QDialog::Accepted));
    }

    // Shown as the program shows it, the password form's title (with the
    // program's name the window manager adds) and texts read whole.
    void passwordFormReadsWhole() {
        // The scope guard puts the old display name back even when a failed QCOMPARE returns from
        // the test early.
        const QString before = QGuiApplication::applicationDisplayName();
        QGuiApplication::setApplicationDisplayName(kAppTitle);
        const auto restore =
            qScopeGuard([&] { QGuiApplication::setApplicationDisplayName(before); });
        TfrmPassword form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        // An empty list means no window, title, label or tree text was found cut. SaveScreen
        // writes a file only when KW_SHOT_DIR is set.
        QCOMPARE(kw::test::CutTexts(form), QStringList());
        kw::test::SaveScreen("password_title.png");
    }

    // The forms a user meets over an image, at 800x600, for an image deep in
    // folders: every row reads whole (none squeezed below its font, the
    // path one line cut in its folders, the whole path its tooltip), and
    // the password form names the image (or partition) that asks.
    void formsReadWholeAt800x600() {
        const QString before = QGuiApplication::applicationDisplayName();
        QGuiApplication::setApplicationDisplayName(kAppTitle);
        const auto restore =
            qScopeGuard([&] { QGuiApplication::setApplicationDisplayName(before); });
        const QString image =
            "/srv/backups/Images/a folder with a rather long name/and another one below it/"
            "images of the machines/kept by the backup service every monday night/"
            "monday backup of the file server.kwi";
        // CutTexts reports a window wider or taller than this size.
        const QSize screen(800, 600);
        // At its own size and at the smallest it lets a window manager give it.
        auto check = [&](QDialog& form, const char* shot) {
            form.show();
            QVERIFY(QTest::qWaitForWindowExposed(&form));
            QCoreApplication::processEvents();
            QStringList cut = kw::test::CutTexts(form, screen);
            kw::test::SaveScreen(shot);
            form.resize(form.minimumSize());
            QCoreApplication::processEvents();
            for (const QString& line : kw::test::CutTexts(form, screen))
                cut << "at its smallest: " + line;
            QVERIFY2(cut.isEmpty(), qPrintable(cut.join('\n')));
            form.hide();
        };

        ImageProperties values;
        values.flags = IMAGE_FLAG_HIGH_COMPRESSION | IMAGE_FLAG_PASSWORD;
        values.description = "Weekly backup of the office machine";
        values.imageBytes = 1610612736;
        values.modified = FileTimeOf(2026, 12, 10, 14, 5, 0);
        values.volumeCount = 3;
        TImgPropDlg imageForm;
        imageForm.Fill(image, values);
        // text() holds the whole path unchanged. Whether what is drawn reads whole, or carries the
        // path as its tooltip, is left to check.
        QCOMPARE(imageForm.FilenameLbl->text(), image);
        check(imageForm, "image_properties_800x600.png");

        PartitionProperties part;
        part.name = "DATA";
        part.driveLetter = 'E';
        part.partitionBytes = 8589934592ULL;
        TPrtPropDlg partForm;
        partForm.Fill({image + "/E: (DATA)", "FAT32X", {}}, part);
        check(partForm, "partition_properties_800x600.png");

        // The form runs once for an image and once for a partition. Only the message wording and
        // the path in lblImage change, and lblImage has to be visible in both cases.
        for (const bool partition : {false, true}) {
            TfrmPassword password;
            const QString asking = partition ? image + "/E: (DATA)" : image;
            password.SetAsking(asking, partition);
            QCOMPARE(password.lblMessage->text(),
                     QString(partition ? "This partition is password protected:"
                                       : "This image is password protected:"));
            QCOMPARE(password.lblImage->text(), asking);
            QVERIFY(password.lblImage->isVisibleTo(&password));
            check(password, partition ? "password_partition.png" : "password_image.png");
        }
    }

    void engineQuestionButtons() {
        // The test cases cover a single button, combined flags, and zero, which falls back to Ok.
        QCOMPARE(EngineButtons(UI_BUTTON_OK), QMessageBox::StandardButtons(QMessageBox::Ok));
        QCOMPARE(EngineButtons(UI_BUTTON_YES_NO | UI_BUTTON_CANCEL),
                 QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
        QCOMPARE(EngineButtons(UI_BUTTON_RETRY | UI_BUTTON_ABORT | UI_BUTTON_IGNORE),
                 QMessageBox::Retry | QMessageBox::Abort | QMessageBox::Ignore);
        QCOMPARE(EngineButtons(0), QMessageBox::StandardButtons(QMessageBox::Ok));
        // The repair question's flags (0xC through the bridge): Yes and No only.
        QCOMPARE(EngineButtons(BridgeButtons(0xC)), QMessageBox::Yes | QMessageBox::No);
        QVERIFY(EngineResult(QMessageBox::YesToAll) == UI_MODAL_RESULT::YesToAll);
        // NoButton maps to Cancel, while YesToAll keeps its own result.
        QVERIFY(EngineResult(QMessageBox::NoButton) == UI_MODAL_RESULT::Cancel);
        // The engine's answer for what the dialog hands back.
        QCOMPARE(ModalResultToAnswer(EngineResult(QMessageBox::Yes)), UI_ANSWER_YES);
    }

    // A message box is wide enough for its title as the window manager
    // shows it, the program's name that Qt adds after it included.
    void messageBoxFitsItsTitleWithTheProgramsName() {
        // ShownTitle appends an em dash and the display name, except when the title already is
        // that name. The box's size hint must be at least 100 pixels wider than that whole title,
        // measured in a bold copy of the box's font.
        const QString before = QGuiApplication::applicationDisplayName();
        QGuiApplication::setApplicationDisplayName(kAppTitle);
        QCOMPARE(ShownTitle("Image Validation"),
                 QString::fromUtf8("Image Validation \u2014 Veltrane File Editor"));
        QCOMPARE(ShownTitle(kAppTitle), QString(kAppTitle));
        QMessageBox box(QMessageBox::Information, "Image Validation", "Image is valid.",
                        QMessageBox::Ok);
        FitTitle(box);
        QFont bold = box.font();
        bold.setBold(true);
        const int title = QFontMetrics(bold).horizontalAdvance(ShownTitle(box.windowTitle()));
        QVERIFY2(box.sizeHint().width() >= title + 100,
                 qPrintable(QString("%1 < %2 + 100").arg(box.sizeHint().width()).arg(title)));
        if (std::getenv("KW_SHOT_DIR") != nullptr) { // the title bar, for a person to look at
            box.show();
            kw::test::SaveScreen("message_box_title.png");
        }
        QGuiApplication::setApplicationDisplayName(before);
    }

    void aboutBox() {
        kw::test::FakeUi ui;
        // FakeUi records each message sent through it, so btnMore can be checked without a real
        // message box.
        TAboutBox box(ui);
        QVERIFY(box.lblProduct->text().isEmpty());
        // An empty product name gives the title "About " with its trailing space. The version
        // label adds a build string after the version.
        box.Fill("", "4.0", QPixmap());
        QCOMPARE(box.windowTitle(), QString("About "));
        box.Fill("Veltrane File Editor", "4.0", QPixmap());
        QCOMPARE(box.windowTitle(), QString("About Veltrane File Editor"));
        QCOMPARE(box.lblVersion->text(), QString("Version 4.0 build Vtfe40.024"));
        box.btnMore->click();
        QCOMPARE(ui.messages.size(), size_t(1));
        QCOMPARE(ui.messages[0].caption, QString("More Information"));
    }
};

// QTEST_MAIN writes main(). The .moc include is needed because this Q_OBJECT class is declared in
// a .cpp file.
QTEST_MAIN(DialogsTest)
#include "dialogs_test.moc"
