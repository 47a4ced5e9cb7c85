/*
 * Shows a read-only view of one partition in an image: its path, names, drive letter, type, kind
 * and sizes. The constructor builds a General tab with a header row, a name grid and a value grid,
 * filling the labels with "%s" until Fill overwrites them. ShowPartitionProperties reads the
 * partition's record first, warns when the read failed, and then fills and shows the dialog. Fill
 * leaves every field untouched when the record's code is not 0, so a failed read still shows the
 * dialog with the constructor's texts. Apply starts disabled and its handler only disables it
 * again, since nothing is stored.
 */
#include "app/dialogs/partition_properties_dlg.h"

#include "app/dialogs/dialog_parts.h"
#include "app/dialogs/eliding_label.h"
#include "app/engine_dialogs.h"
#include "app/explorer/explorer_utils.h"
#include "app/store_properties.h"
#include "app/ui_services.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace kw::app {
namespace {

// The stored drive letter as one character; nothing for a value that is
// no printable character.
QString LetterText(uint32_t letter) {
    // Only 0x21 to 0x7e count. For example, 0x43 gives "C", while 0 or 0x20 gives an empty string.
    return letter > 0x20 && letter < 0x7f ? QString(QChar(char16_t(letter))) : QString();
}

} // namespace

TPrtPropDlg::TPrtPropDlg(QWidget* owner) : TlngForm(owner) {
    setObjectName("TPrtPropDlg");
    setWindowTitle("Partition Properties");
    PageControl1 = new QTabWidget(this);
    PageControl1->setObjectName("PageControl1");
    GeneralTab = AddPage(PageControl1, "GeneralTab", "General");
    QWidget* tab = GeneralTab;

    Image = NamedLabel(tab, "Image");
    // One line: a long path is cut in its folders, whole as its tooltip.
    FilenameLbl = new ElidingLabel(tab);
    FilenameLbl->setObjectName("FilenameLbl");
    FilenameLbl->setText("%s");
    DisplayNameLbl = NamedLabel(tab, "DisplayNameLbl", "Display name:");
    DisplayName = new QLineEdit(tab);
    DisplayName->setObjectName("DisplayName");
    DescrLbl = NamedLabel(tab, "DescrLbl", "&Description:");
    DescrMemo = new QPlainTextEdit(tab);
    DescrMemo->setObjectName("DescrMemo");
    DescrMemo->setFixedHeight(56);
    DescrLbl->setBuddy(DescrMemo);
    // Read-only: the editor changes neither name nor description.
    ShowAsReadOnlyField(DisplayName);
    ShowAsReadOnlyField(DescrMemo);
    // Each field is both read-only and shown as read-only, so it cannot be edited but can still be
    // read and selected.
    DisplayName->setReadOnly(true);
    DescrMemo->setReadOnly(true);

    auto* names = new QGridLayout;
    names->setColumnStretch(1, 1);
    names->addWidget(DisplayNameLbl, 0, 0);
    names->addWidget(DisplayName, 0, 1);
    // The description caption is aligned to the top of its row, so it lines up with the first line
    // of the taller memo.
    names->addWidget(DescrLbl, 1, 0, Qt::AlignTop);
    names->addWidget(DescrMemo, 1, 1);

    auto* grid = new QGridLayout;
    grid->setColumnStretch(1, 1);
    DrvLtrLbl = NamedLabel(tab, "DrvLtrLbl", "Drive letter:");
    DrvLtr = AddValueRow(grid, DrvLtrLbl, "DrvLtr", "%s");
    PrtTypeLbl = NamedLabel(tab, "PrtTypeLbl", "Type:");
    PrtType = AddValueRow(grid, PrtTypeLbl, "PrtType", "%s");
    PriLogLbl = NamedLabel(tab, "PriLogLbl", "Primary/Logical:");
    PriLog = AddValueRow(grid, PriLogLbl, "PriLog", "%s");
    PrtSizeLbl = NamedLabel(tab, "PrtSizeLbl", "Partition size:");
    PrtSize = AddValueRow(grid, PrtSizeLbl, "PrtSize", "%s");
    PrtUsedSpcLbl = NamedLabel(tab, "PrtUsedSpcLbl", "Used space in partition:");
    PrtUsedSpc = AddValueRow(grid, PrtUsedSpcLbl, "PrtUsedSpc", "%s");
    PrtUnusedSpcLbl = NamedLabel(tab, "PrtUnusedSpcLbl", "Unused space in partition");
    PrtUnusedSpc = AddValueRow(grid, PrtUnusedSpcLbl, "PrtUnusedSpc", "%s");
    PhysSizeLbl = NamedLabel(tab, "PhysSizeLbl", "Physical size in image:");
    PhysSize = AddValueRow(grid, PhysSizeLbl, "PhysSize", "%s");

    auto* head = new QHBoxLayout;
    head->addWidget(Image);
    head->addWidget(FilenameLbl, 1);
    auto* page = new QVBoxLayout(tab);
    page->addLayout(head);
    page->addWidget(Bevel(tab, "Bevel1"));
    page->addLayout(names);
    page->addWidget(Bevel(tab, "Bevel2"));
    page->addLayout(grid);
    page->addStretch();

    // Unlike the image dialog, Apply is kept here but starts disabled; Cancel stays visible.
    DialogButtons buttons = AddDialogButtons(this, PageControl1, true, false);
    OKBtn = buttons.ok;
    CancelBtn = buttons.cancel;
    ApplyBtn = buttons.apply;
    ApplyBtn->setEnabled(false);
    connect(OKBtn, &QPushButton::clicked, this, &QDialog::accept);
    connect(ApplyBtn, &QPushButton::clicked, this, &TPrtPropDlg::ApplyBtnClick);
    // Its title is not cut in the title bar.
    setMinimumWidth(std::max(380, TitleBarWidth(*this)));
    FormSetup();
}

void TPrtPropDlg::ApplyBtnClick() {
    // The button goes back to disabled so it never stays enabled after a click.
    ApplyBtn->setEnabled(false); // nothing is stored
}

void TPrtPropDlg::Fill(const PartitionItemFacts& item, const PartitionProperties& p) {
    // A non-zero code marks a failed read; the caller has already shown the error.
    if (p.code != 0)
        return;
    FilenameLbl->setText(item.path);
    DisplayName->setText(QString::fromUtf8(p.name));
    DescrMemo->setPlainText(QString::fromUtf8(p.description));
    DrvLtr->setText(LetterText(p.driveLetter));
    PrtType->setText(item.fileSystem);
    // The icon comes from the caller's item, not from the partition record.
    Image->setPixmap(item.icon.pixmap(32, 32));
    PriLog->setText(p.flags & PART_FLAG_LOGICAL ? "Logical" : "Primary");
    PrtSize->setText(FormatByteSize(p.partitionBytes));
    PrtUsedSpc->setText(FormatByteSize(p.usedBytes));
    PrtUnusedSpc->setText(FormatByteSize(p.unusedBytes));
    PhysSize->setText(FormatByteSize(p.physicalBytes));
    // Filling is not counted as a change, so Apply stays disabled.
    ApplyBtn->setEnabled(false);
}

int ShowPartitionProperties(QWidget* parent, UiServices& ui, PART_STORE& store, uint32_t partIndex,
                            const PartitionItemFacts& item) {
    // The record is read before the dialog exists, so a failed read is reported before the dialog
    // is shown.
    PartitionProperties p = ReadPartitionProperties(store, partIndex);
    TPrtPropDlg dlg(parent);
    // The error does not stop the dialog from being shown.
    if (p.code != 0)
        ui.Message("Unable to open the partition.", "Error", MsgIcon::Error, MsgButtons::Ok);
    dlg.Fill(item, p);
    return ui.ShowModal(dlg);
}

} // namespace kw::app
