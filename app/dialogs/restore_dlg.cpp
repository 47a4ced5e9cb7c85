/*
 * Builds the restore dialog and keeps its two destination choices consistent: a typed or browsed
 * folder in DestEd, or the original drive path set by SetOriginalPath. Each time the dialog is
 * shown, FormActivate offers the original choice only when OrigDestLbl holds text. The radio
 * handlers enable the edit and the Restore button to match the checked choice. OrigDestRBtnClick
 * falls back to the typed choice when the original path cannot be used. RestoreBtnClick checks and
 * stores the destination, sets result_ to 1 and accepts; Cancel rejects and leaves result_ at 2.
 */
#include "app/dialogs/restore_dlg.h"

#include "app/dialogs/eliding_label.h"
#include "app/explorer/explorer_utils.h"
#include "app/explorer/vtfe_item.h"
#include "app/ui_services.h"
#include "platform/vfs/vfs.h"

#include <QApplication>
#include <QButtonGroup>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QTreeWidget>

namespace kw::app {

TRestoreDlg::TRestoreDlg(ExplorerHost* host, QWidget* owner) : TlngForm(owner), host_(host) {
    setObjectName("TRestoreDlg");
    setWindowTitle("Restore");
    DestEd = new QLineEdit(this);
    DestEd->setObjectName("DestEd");
    BrowseBtn = new QPushButton("...", this);
    BrowseBtn->setObjectName("BrowseBtn");
    RestoreBtn = new QPushButton("&Restore", this);
    RestoreBtn->setObjectName("RestoreBtn");
    RestoreBtn->setDefault(true);
    // Restore starts disabled because DestEd starts empty; DestEdChange enables it once text is
    // there.
    RestoreBtn->setEnabled(false);
    CancelBtn = new QPushButton("Cancel", this);
    CancelBtn->setObjectName("CancelBtn");
    OrigDestLbl = new QLabel(this);
    OrigDestLbl->setObjectName("OrigDestLbl");
    RestoreListLbl = new QLabel("Restore:", this);
    RestoreList = new QTreeWidget(this);
    RestoreList->setObjectName("RestoreList");
    RestoreList->setHeaderHidden(true);
    RestoreList->setRootIsDecorated(false);
    RestoreList->setColumnWidth(0, 250);
    ImageLbl = new QLabel("Image:", this);
    PartitionLbl = new QLabel("Partition:", this);
    // A deep image path is cut in its folders, never at the dialog's edge.
    ImageName = new ElidingLabel(this);
    ImageName->setObjectName("ImageName");
    PartitionName = new ElidingLabel(this);
    PartitionName->setObjectName("PartitionName");
    UserDestRBtn = new QRadioButton("To this &destination:", this);
    UserDestRBtn->setObjectName("UserDestRBtn");
    // The typed destination is the default choice, since the original one is usable only when
    // SetOriginalPath got a drive letter.
    UserDestRBtn->setChecked(true);
    OrigDestRBtn = new QRadioButton("Restore to &original path", this);
    OrigDestRBtn->setObjectName("OrigDestRBtn");

    auto* grid = new QGridLayout(this);
    grid->addWidget(ImageLbl, 0, 0);
    grid->addWidget(ImageName, 0, 1, 1, 2);
    grid->addWidget(PartitionLbl, 1, 0);
    grid->addWidget(PartitionName, 1, 1, 1, 2);
    auto* bevel = new QFrame(this);
    bevel->setFrameShape(QFrame::HLine);
    grid->addWidget(bevel, 2, 0, 1, 3);
    grid->addWidget(RestoreListLbl, 3, 0, 1, 3);
    grid->addWidget(RestoreList, 4, 0, 1, 3);
    grid->addWidget(UserDestRBtn, 5, 0, 1, 3);
    grid->addWidget(DestEd, 6, 0, 1, 2);
    grid->addWidget(BrowseBtn, 6, 2);
    grid->addWidget(OrigDestRBtn, 7, 0, 1, 3);
    grid->addWidget(OrigDestLbl, 8, 0, 1, 3);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(RestoreBtn);
    buttons->addWidget(CancelBtn);
    grid->addLayout(buttons, 9, 0, 1, 3);
    setMinimumWidth(420);

    connect(DestEd, &QLineEdit::textChanged, this, &TRestoreDlg::DestEdChange);
    connect(BrowseBtn, &QPushButton::clicked, this, &TRestoreDlg::BrowseBtnClick);
    connect(UserDestRBtn, &QRadioButton::clicked, this, &TRestoreDlg::UserDestRBtnClick);
    connect(OrigDestRBtn, &QRadioButton::clicked, this, &TRestoreDlg::OrigDestRBtnClick);
    connect(RestoreBtn, &QPushButton::clicked, this, &TRestoreDlg::RestoreBtnClick);
    // Cancel goes through reject without touching result_, so Result() stays 2 and Destination()
    // stays empty.
    connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);
    FormSetup();
}

void TRestoreDlg::showEvent(QShowEvent* event) {
    TlngForm::showEvent(event);
    FormActivate();
}

void TRestoreDlg::AddRestoreRow(const QString& name, bool folder) {
    auto* row = new QTreeWidgetItem(RestoreList);
    row->setText(0, name);
    row->setIcon(
        0, QApplication::style()->standardIcon(folder ? QStyle::SP_DirIcon : QStyle::SP_FileIcon));
}

void TRestoreDlg::FormActivate() {
    // An empty label means SetOriginalPath got no drive letter, or was never called, so both the
    // radio and the label are disabled.
    const bool original = !OrigDestLbl->text().isEmpty();
    OrigDestRBtn->setEnabled(original);
    OrigDestLbl->setEnabled(original);
    DestEd->setFocus();
}

void TRestoreDlg::DestEdChange() {
    // Runs on every change of the text, including the setText calls in BrowseBtnClick and
    // OrigDestRBtnClick, so the button always follows what the edit holds.
    RestoreBtn->setEnabled(!DestEd->text().isEmpty());
}

void TRestoreDlg::BrowseBtnClick() {
    const QString folder = host_->Ui().BrowseForFolder(this, "Select a Folder");
    // An empty result means the browser was cancelled, and the typed text is kept.
    if (folder.isEmpty())
        return;
    DestEd->setText(folder);
    RestoreBtn->setFocus();
}

void TRestoreDlg::SetDestEnabled(bool on) {
    DestEd->setEnabled(on);
}

void TRestoreDlg::UserDestRBtnClick() {
    // When checked, it enables the edit, unchecks the other choice and lets Restore follow whether
    // any text is typed.
    if (!UserDestRBtn->isChecked()) {
        SetDestEnabled(false);
        return;
    }
    SetDestEnabled(true);
    OrigDestRBtn->setChecked(false);
    RestoreBtn->setEnabled(!DestEd->text().isEmpty());
}

void TRestoreDlg::SetOriginalPath(const QString& letter, const QString& folder) {
    // For example, letter "E" and folder "docs" give original_ "E:\docs" and a shown label. Letter
    // "" or "EE" gives "*:\docs", which OrigDestRBtnClick treats as having no letter; the label
    // stays empty and the choice disabled.
    const bool hasLetter = letter.size() == 1 && letter[0].isLetter();
    original_ = (hasLetter ? letter : QString("*")) + ":\\" + folder;
    OrigDestLbl->setText(hasLetter ? ShownPath(host_->Vfs(), original_) : QString());
    OrigDestRBtn->setEnabled(hasLetter);
    OrigDestLbl->setEnabled(hasLetter);
}

void TRestoreDlg::OrigDestRBtnClick() {
    if (!OrigDestRBtn->isChecked()) {
        SetDestEnabled(true);
        RestoreBtn->setEnabled(!DestEd->text().isEmpty());
        return;
    }
    SetDestEnabled(false);
    RestoreBtn->setEnabled(true);
    const QString& original = original_;
    // A leading "*" is what SetOriginalPath stores without a letter; the string is empty when it
    // was never called.
    const bool noLetter = original.isEmpty() || original.startsWith('*');
    uint32_t attributes = 0;
    // Only an original path that exists in the VFS as a directory is accepted as is; every other
    // case falls through to a message and back to the typed choice.
    if (!noLetter && host_->Vfs().GetAttributes(original.toStdString(), &attributes) &&
        (attributes & vfs::ATTR_DIRECTORY) != 0)
        return;
    if (noLetter)
        host_->Ui().Message("Original drive letter is not available. Please enter\na different "
                            "drive letter.",
                            "No Drive Letter", MsgIcon::Information, MsgButtons::Ok);
    else
        host_->Ui().Message("The original path does not exist on this machine. Please\nenter a "
                            "different path.",
                            "Path Not Found", MsgIcon::Information, MsgButtons::Ok);
    // Checking the radio by code does not emit clicked, so the handler is called by hand to
    // re-enable the edit and set the Restore button. The original path is then put in the edit for
    // the user to correct.
    UserDestRBtn->setChecked(true);
    UserDestRBtnClick();
    DestEd->setText(ShownPath(host_->Vfs(), original));
    DestEd->setFocus();
    // With no letter, only the first character is selected, for the user to type a drive letter
    // over; otherwise the whole path is selected.
    if (noLetter)
        DestEd->setSelection(0, 1);
    else
        DestEd->selectAll();
}

void TRestoreDlg::RestoreBtnClick() {
    if (UserDestRBtn->isChecked()) {
        QString problem;
        // An empty result means the typed text was refused, with the reason left in problem for
        // the warning.
        const QString folder = TypedToDrivePath(host_->Vfs(), DestEd->text(), &problem);
        if (folder.isEmpty())
            host_->Ui().Message(problem, "Restore", MsgIcon::Warning, MsgButtons::Ok);
        // A refused path, or a folder EnsureDirectory does not confirm, keeps the dialog open with
        // the text selected for retyping.
        if (folder.isEmpty() || !EnsureDirectory(host_, folder)) {
            DestEd->setFocus();
            DestEd->selectAll();
            return;
        }
        destination_ = folder;
    } else {
        // The original choice takes original_ unchanged; it was checked for existence when its
        // radio was clicked.
        destination_ = original_;
    }
    // Result 1 tells the caller that Destination() holds the confirmed folder.
    result_ = 1;
    accept();
}

} // namespace kw::app
