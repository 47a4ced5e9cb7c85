/*
 * Shows a read-only view of an image's properties: its path, description, size, date, compression,
 * password and spanning. The constructor builds one General tab with a header row, a description
 * box and a grid of value rows, and keeps only the OK button visible. Fill then puts a path and an
 * ImageProperties record into those widgets, and ShowImageProperties reads the record from the
 * store, fills a dialog made on the stack and shows it modally. Fill must run after the
 * constructor because it writes into the widgets the constructor makes.
 */
#include "app/dialogs/image_properties_dlg.h"

#include "app/dialogs/art.h"
#include "app/dialogs/dialog_parts.h"
#include "app/dialogs/eliding_label.h"
#include "app/engine_dialogs.h"
#include "app/explorer/explorer_utils.h"
#include "app/store_properties.h"
#include "app/ui_services.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace kw::app {
namespace {

// The text shown where a short (8.3) name would be: the host has none.
const char* const kNoShortName = "Unable to determine";

} // namespace

TImgPropDlg::TImgPropDlg(QWidget* owner) : TlngForm(owner) {
    setObjectName("TImgPropDlg");
    setWindowTitle("Image Properties");
    setProperty("HelpContext", 6);
    PageControl1 = new QTabWidget(this);
    PageControl1->setObjectName("PageControl1");
    GeneralTab = AddPage(PageControl1, "GeneralTab", "General");
    QWidget* tab = GeneralTab;

    Image = NamedLabel(tab, "Image");
    // The icon is fixed here, not taken from the image, so every image shows the same picture.
    Image->setPixmap(ImageFilePixmap(32));
    // One line: a long path is cut in its folders, whole as its tooltip.
    FilenameLbl = new ElidingLabel(tab);
    FilenameLbl->setObjectName("FilenameLbl");
    CommentLbl = NamedLabel(tab, "CommentLbl", "&Description:");
    DescrMemo = new QPlainTextEdit(tab);
    DescrMemo->setObjectName("DescrMemo");
    DescrMemo->setReadOnly(true);
    // The description is shown as a read-only field the user can still select and copy from.
    ShowAsReadOnlyField(DescrMemo);
    DescrMemo->setFixedHeight(64);
    CommentLbl->setBuddy(DescrMemo);

    auto* grid = new QGridLayout;
    grid->setColumnStretch(1, 1);
    DosNameLbl = NamedLabel(tab, "DosNameLbl", "MS-DOS name:");
    DosName = AddValueRow(grid, DosNameLbl, "DosName");
    ImgSizeLbl = NamedLabel(tab, "ImgSizeLbl", "Image size:");
    ImgSize = AddValueRow(grid, ImgSizeLbl, "ImgSize");
    ImgDateTimeLbl = NamedLabel(tab, "ImgDateTimeLbl", "Image date/time:");
    ImgDateTime = AddValueRow(grid, ImgDateTimeLbl, "ImgDateTime");
    ImgCompLbl = NamedLabel(tab, "ImgCompLbl", "Compression:");
    ImgComp = AddValueRow(grid, ImgCompLbl, "ImgComp");
    PasswordLbl = NamedLabel(tab, "PasswordLbl", "Password protected:");
    Password = AddValueRow(grid, PasswordLbl, "Password");
    SpannedLbl = NamedLabel(tab, "SpannedLbl", "Spanned:");
    Spanned = AddValueRow(grid, SpannedLbl, "Spanned");
    FileCntLbl = NamedLabel(tab, "FileCntLbl", "File Count:");
    FileCnt = AddValueRow(grid, FileCntLbl, "FileCnt");
    ReadOnlyChk = new QCheckBox("Read-only", tab);
    ReadOnlyChk->setObjectName("ReadOnlyChk");
    // The checkbox is only for show: Fill never sets it.
    ReadOnlyChk->setEnabled(false); // the editor never changes an image's flag

    auto* head = new QHBoxLayout;
    head->addWidget(Image);
    head->addWidget(FilenameLbl, 1);
    auto* page = new QVBoxLayout(tab);
    page->addLayout(head);
    page->addWidget(Bevel(tab));
    page->addWidget(CommentLbl);
    page->addWidget(DescrMemo);
    page->addWidget(Bevel(tab));
    page->addLayout(grid);
    page->addWidget(Bevel(tab));
    page->addWidget(ReadOnlyChk);
    page->addStretch();

    DialogButtons buttons = AddDialogButtons(this, PageControl1, true, true);
    OKBtn = buttons.ok;
    CancelBtn = buttons.cancel;
    ApplyBtn = buttons.apply;
    // Nothing is written back: only OK is offered, in the middle.
    CancelBtn->hide();
    ApplyBtn->hide();
    // OK is the only way the dialog closes by button, and it closes as accepted.
    connect(OKBtn, &QPushButton::clicked, this, &QDialog::accept);
    // Its title is not cut in the title bar.
    setMinimumWidth(std::max(380, TitleBarWidth(*this)));
    // Called after every widget and layout exists.
    FormSetup();
}

void TImgPropDlg::Fill(const QString& path, const ImageProperties& p) {
    FilenameLbl->setText(path);
    DescrMemo->setPlainText(QString::fromUtf8(p.description));
    // The short-name row always shows the same fixed text, whatever the image is.
    DosName->setText(kNoShortName);
    ImgSize->setText(FormatByteSize(p.imageBytes));
    ImgDateTime->setText(FormatFileTime(p.modified, false));
    // One volume or none counts as not spanned. For example, volumeCount 3 shows "Yes" and a file
    // count of 3, while 1 hides the File Count row and empties its text.
    const bool spanned = p.volumeCount >= 2;
    Spanned->setText(spanned ? "Yes" : "No");
    FileCntLbl->setVisible(spanned);
    FileCnt->setVisible(spanned);
    FileCnt->setText(spanned ? QString::number(p.volumeCount) : QString());
    // The low-compression flag is tested first, so an image with both flags set shows "Low".
    ImgComp->setText(p.flags & IMAGE_FLAG_LOW_COMPRESSION    ? "Low"
                     : p.flags & IMAGE_FLAG_HIGH_COMPRESSION ? "High"
                                                             : "None");
    Password->setText(p.flags & IMAGE_FLAG_PASSWORD ? "Yes" : "No");
}

int ShowImageProperties(QWidget* parent, UiServices& ui, PART_STORE& store,
                        const QString& imagePath) {
    TImgPropDlg dlg(parent);
    // The properties are read before the dialog is shown, so the dialog shows the store as it was
    // at that moment.
    dlg.Fill(imagePath, ReadImageProperties(store));
    // Returns the dialog code from the modal run, which is accepted when OK is clicked.
    return ui.ShowModal(dlg);
}

} // namespace kw::app
