// The main window's panes, toolbar and view toggles.
#include "app/dialogs/art.h"
#include "app/dialogs/eliding_label.h"
#include "app/main_form.h"

#include <QAction>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QHelpEvent>
#include <QLabel>
#include <QSplitter>
#include <QStatusBar>
#include <QStyledItemDelegate>
#include <QTabWidget>
#include <QToolBar>
#include <QToolButton>
#include <QToolTip>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace kw::app {
namespace {

// Heights of the top panel with text labels under the toolbar icons and with icons only;
// ApplyTextLabels switches between them, so the panel shrinks by 16 pixels when the labels go.
constexpr int kTopHeightCaptions = 49;
constexpr int kTopHeightPlain = 33;
constexpr int kDescrHeight = 22;

// The caption strip above each pane: a fixed-height, sunken, bold label on the palette's mid
// color.
QLabel* MakeCaptionPanel(QWidget* parent, const char* name, const QString& text) {
    auto* label = new ElidingLabel(parent);
    label->setText(text);
    label->setObjectName(name);
    label->setFixedHeight(kDescrHeight);
    // A long caption ("Contents of" a deep path) is cut in its folders, its
    // file name kept, the whole caption in its tooltip; it never widens its
    // pane and squeezes the other one.
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    label->setFrameShape(QFrame::StyledPanel);
    label->setFrameShadow(QFrame::Sunken);
    label->setAutoFillBackground(true);
    label->setBackgroundRole(QPalette::Mid);
    label->setForegroundRole(QPalette::Light);
    QFont f = label->font();
    f.setBold(true);
    label->setFont(f);
    return label;
}

// A button that runs the action; with a hint of its own it does not take
// the action's.
QToolButton* MakeToolButton(QToolBar* bar, const char* name, QAction* action,
                            const QString& hint = {}) {
    // With no hint, setDefaultAction lets the button follow the action's text, icon, tooltip and
    // enabled state. With a hint, the button copies the icon text and icon once, runs the action
    // through the clicked signal, and follows only the enabled state through the action's changed
    // signal. A later change of the action's text or icon does not reach it.
    auto* button = new QToolButton(bar);
    button->setObjectName(name);
    if (hint.isEmpty()) {
        button->setDefaultAction(action);
    } else {
        button->setText(action->iconText());
        button->setIcon(action->icon());
        button->setToolTip(hint);
        QObject::connect(button, &QToolButton::clicked, action, &QAction::trigger);
        QObject::connect(action, &QAction::changed, button,
                         [button, action] { button->setEnabled(action->isEnabled()); });
    }
    button->setAutoRaise(true);
    bar->addWidget(button);
    return button;
}

// The width a row's text has in a cell beside its icon (the style's margins
// taken generously, so that the view does not cut the text again).
int TextRoom(const QRect& cell, int iconWidth) {
    // The result can be small or negative for a narrow cell. Example: a 300-pixel cell with a
    // 16-pixel icon leaves 300 - 16 - 12 = 272 pixels for the text.
    return cell.width() - iconWidth - 12;
}

// Rows as high as the font's whole line and a little more, so that the marks
// above capitals (Ü, Å) are never cut, whatever the style makes of the icon.
// With keepNames, a host path too long for its cell is cut in its folders,
// its file name kept whole. A cell cut to its width shows its whole text as
// its tooltip (unless it has a tooltip of its own).
class FullLineRows final : public QStyledItemDelegate {
public:
    FullLineRows(QObject* parent, bool keepNames)
        : QStyledItemDelegate(parent), keepNames_(keepNames) {}
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        // The height is never lowered below the style's own hint, only raised to RowHeightFor when
        // the style's row is shorter.
        size.setHeight(std::max(size.height(), RowHeightFor(option.fontMetrics)));
        return size;
    }
    // The text the cell shows at option's place.
    QString Shown(const QStyleOptionViewItem& option, const QModelIndex& index) const {
        QStyleOptionViewItem cell = option;
        initStyleOption(&cell, index);
        const QString whole = index.data(Qt::DisplayRole).toString();
        if (cell.text != whole)
            return cell.text; // cut in its folders already
        // The text was not changed by initStyleOption, so it is elided here the way the view will
        // draw it: with its elide mode, in the room left beside the icon, if the cell has one.
        const int icon = (cell.features & QStyleOptionViewItem::HasDecoration) != 0
                             ? cell.decorationSize.width()
                             : 0;
        return cell.fontMetrics.elidedText(whole, cell.textElideMode, TextRoom(cell.rect, icon));
    }
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override {
        const QString whole = index.data(Qt::DisplayRole).toString();
        // The base handler keeps the other help events, any tooltip the item sets itself, and
        // cells whose whole text fits.
        if (event->type() != QEvent::ToolTip || index.data(Qt::ToolTipRole).isValid() ||
            Shown(option, index) == whole)
            return QStyledItemDelegate::helpEvent(event, view, option, index);
        // Passing the cell's rect hides the tooltip once the mouse leaves that cell.
        QToolTip::showText(event->globalPos(), whole, view->viewport(), option.rect);
        return true;
    }

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        // Only texts that begin with '/' are taken as host paths. Other captions are left to the
        // view's own elide mode.
        if (keepNames_ && option->text.startsWith('/'))
            option->text =
                ElidePathKeepingName(option->text, option->fontMetrics,
                                     TextRoom(option->rect, option->decorationSize.width()));
    }

private:
    bool keepNames_;
};

} // namespace

// Example: with 200 pixels and a name "/file.kwi" 60 pixels wide, the folder part is elided in its
// middle to 140 pixels and the name is appended whole. If the last slash is at the start or
// absent, or the name alone needs the whole width, only the text after that slash is elided at its
// right end.
QString ElidePathKeepingName(const QString& path, const QFontMetrics& metrics, int width) {
    if (metrics.horizontalAdvance(path) <= width)
        return path;
    const qsizetype slash = path.lastIndexOf('/');
    const QString name = path.mid(slash); // "/file.kwi"
    const int nameWidth = metrics.horizontalAdvance(name);
    if (slash <= 0 || nameWidth >= width)
        return metrics.elidedText(path.mid(slash + 1), Qt::ElideRight, width);
    return metrics.elidedText(path.left(slash), Qt::ElideMiddle, width - nameWidth) + name;
}

// The caption a Recent tree node shows, worked out the way the delegate cuts it, from the tree's
// font, the node's rect and its icon width.
QString TMainForm::RecentCaptionShown(QTreeWidgetItem* node) const {
    return ElidePathKeepingName(
        node->text(0), QFontMetrics(RecentImgsTree->font()),
        TextRoom(RecentImgsTree->visualItemRect(node), RecentImgsTree->iconSize().width()));
}

// Rebuilds, outside painting, the option a paint would use, so a caller learns what a top-level
// row's cell shows. indexOfTopLevelItem gives -1 for a child node, so the index is invalid and the
// plain text is returned, as it is for a view without a FullLineRows delegate.
QString CellTextShown(QTreeWidget* view, QTreeWidgetItem* node, int column) {
    const auto* rows = dynamic_cast<const FullLineRows*>(view->itemDelegate());
    const QModelIndex index = view->model()->index(view->indexOfTopLevelItem(node), column);
    if (rows == nullptr || !index.isValid())
        return node->text(column);
    QStyleOptionViewItem option;
    option.initFrom(view->viewport());
    option.font = view->font();
    option.fontMetrics = QFontMetrics(view->font());
    QSize icon = view->iconSize();
    // A view with no valid icon size of its own is given the style's small icon size, square.
    if (!icon.isValid()) {
        const int side = view->style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, view);
        icon = QSize(side, side);
    }
    option.decorationSize = icon;
    option.textElideMode = view->textElideMode();
    option.rect = view->visualRect(index);
    return rows->Shown(option, index);
}

int RowHeightFor(const QFontMetrics& metrics) {
    // Example: a font with a line spacing of 16 pixels gives rows 20 pixels high.
    return metrics.lineSpacing() + 4;
}

void UseFullLineRows(QTreeWidget* view, bool keepFileNames) {
    // The delegate is parented to the view, so the view deletes it. A second call installs a new
    // delegate over the first.
    view->setItemDelegate(new FullLineRows(view, keepFileNames));
}

// NewView is given no parent; the tab widget becomes the parent when the tree is added as a tab.
// Sorting ascending on the single column keeps nodes in name order. CustomContextMenu makes a
// right-click emit a signal instead of showing a default menu.
QTreeWidget* TMainForm::MakeTree(const char* name) {
    QTreeWidget* tree = NewView(nullptr);
    tree->setObjectName(name);
    tree->setHeaderHidden(true);
    tree->setColumnCount(1);
    tree->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tree->setSortingEnabled(true);
    tree->sortByColumn(0, Qt::AscendingOrder);
    tree->setContextMenuPolicy(Qt::CustomContextMenu);
    tree->setIconSize(QSize(16, 16));
    UseFullLineRows(tree);
    return tree;
}

// Needs the actions first, because BuildToolBar reads them through MakeToolButton.
void TMainForm::BuildLayout() {
    auto* central = new QWidget(this);
    central->setObjectName("ClientArea");
    auto* column = new QVBoxLayout(central);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    Bevel1 = new QFrame(central);
    Bevel1->setObjectName("Bevel1");
    Bevel1->setFrameShape(QFrame::HLine);
    Bevel1->setFrameShadow(QFrame::Sunken);
    Bevel1->setFixedHeight(2);
    column->addWidget(Bevel1);

    TopPnl = new QFrame(central);
    TopPnl->setObjectName("TopPnl");
    // Starts at the height with captions, matching ApplyTextLabels(true) at the end of this
    // method.
    TopPnl->setFixedHeight(kTopHeightCaptions);
    auto* top = new QHBoxLayout(TopPnl);
    top->setContentsMargins(2, 0, 4, 0);
    // Must follow the creation of TopPnl, which parents the toolbar.
    BuildToolBar();
    top->addWidget(ToolBar, 0, Qt::AlignLeft | Qt::AlignVCenter);
    top->addStretch(1);
    KWBanner1 = new QLabel(TopPnl);
    KWBanner1->setObjectName("KWBanner1");
    KWBanner1->setPixmap(BannerPixmap(true));
    KWBanner2 = new QLabel(TopPnl);
    KWBanner2->setObjectName("KWBanner2");
    KWBanner2->setPixmap(BannerPixmap(false));
    // Only one banner shows at a time. ApplyTextLabels shows KWBanner1 with text labels and
    // KWBanner2 without.
    KWBanner2->hide();
    top->addWidget(KWBanner2, 0, Qt::AlignRight | Qt::AlignVCenter);
    top->addWidget(KWBanner1, 0, Qt::AlignRight | Qt::AlignVCenter);
    column->addWidget(TopPnl);

    // Created without a parent; the splitter takes it over when it is added below.
    LeftPnl = new QFrame;
    LeftPnl->setObjectName("LeftPnl");
    LeftPnl->setMinimumWidth(100);
    auto* left = new QVBoxLayout(LeftPnl);
    left->setContentsMargins(0, 0, 0, 0);
    left->setSpacing(2);
    TreeDescrPanel = MakeCaptionPanel(LeftPnl, "TreeDescrPanel", " Locate Folders/Images");
    left->addWidget(TreeDescrPanel);
    PageControl = new QTabWidget(LeftPnl);
    PageControl->setObjectName("PageControl");
    PageControl->setDocumentMode(true);
    PageControl->setTabPosition(QTabWidget::South);
    ExploreTree = MakeTree("ExploreTree");
    RecentImgsTree = MakeTree("RecentImgsTree");
    // Its captions are whole paths: cut in their folders, the file name
    // stays in sight (the whole path is the node's tooltip).
    UseFullLineRows(RecentImgsTree, true);
    RecentImgsTree->setTextElideMode(Qt::ElideMiddle);
    // The tab aliases are the trees themselves, not pages that wrap them.
    ExploreTab = ExploreTree;
    RecentImgsTab = RecentImgsTree;
    PageControl->addTab(ExploreTab, "Locate");
    PageControl->addTab(RecentImgsTab, "Recent");
    ExploreTab->setProperty("TabName", "ExploreTab");
    RecentImgsTab->setProperty("TabName", "RecentImgsTab");
    left->addWidget(PageControl, 1);

    RightPnl = new QFrame;
    RightPnl->setObjectName("RightPnl");
    auto* right = new QVBoxLayout(RightPnl);
    right->setContentsMargins(0, 0, 0, 0);
    right->setSpacing(2);
    ContentsDescrPnl = MakeCaptionPanel(RightPnl, "ContentsDescrPnl", " Contents of");
    right->addWidget(ContentsDescrPnl);
    ContentsList = NewView(RightPnl);
    ContentsList->setObjectName("ContentsList");
    ContentsList->setRootIsDecorated(false);
    ContentsList->setItemsExpandable(false);
    // Uniform heights let the list size every row from one row's hint, which the FullLineRows
    // delegate raises to a full line.
    ContentsList->setUniformRowHeights(true);
    // The rows of recent images are whole paths: cut in their folders, the
    // file name stays in sight.
    UseFullLineRows(ContentsList, true);
    ContentsList->setAllColumnsShowFocus(true);
    ContentsList->setSelectionMode(QAbstractItemView::ExtendedSelection);
    ContentsList->setEditTriggers(QAbstractItemView::NoEditTriggers);
    ContentsList->setContextMenuPolicy(Qt::CustomContextMenu);
    ContentsList->header()->setSectionsClickable(false);
    ContentsList->header()->setStretchLastSection(false);
    ContentsList->setColumnCount(1);
    // The last section does not stretch, so the single Name column keeps its 500 pixels whatever
    // the pane's width.
    ContentsList->setColumnWidth(0, 500);
    ContentsList->setHeaderLabels({"Name"});
    right->addWidget(ContentsList, 1);

    Splitter = new QSplitter(Qt::Horizontal, central);
    Splitter->setObjectName("Splitter");
    Splitter->setHandleWidth(3);
    Splitter->setChildrenCollapsible(false);
    Splitter->addWidget(LeftPnl);
    Splitter->addWidget(RightPnl);
    // Extra width from resizing the window goes to the contents pane; the tree pane keeps its
    // width.
    Splitter->setStretchFactor(1, 1);
    // A 214-pixel tree pane and a 670-pixel contents pane, 884 pixels in all.
    Splitter->setSizes({214, 884 - 214});
    column->addWidget(Splitter, 1);
    setCentralWidget(central);

    StatusBar = statusBar();
    StatusBar->setObjectName("StatusBar");
    // Sets the button sizes, the top panel's height, the banners and the minimum width of the
    // window.
    ApplyTextLabels(true);
}

void TMainForm::BuildToolBar() {
    ToolBar = new QToolBar(TopPnl);
    ToolBar->setObjectName("ToolBar");
    ToolBar->setMovable(false);
    ToolBar->setFloatable(false);
    ToolBar->setIconSize(QSize(16, 16));
    // Has its own hint, so the button's tooltip differs from the action's "Up One Level".
    UpLevelToolBtn = MakeToolButton(ToolBar, "UpLevelToolBtn", UpOneLevel, "Up one level");
    RefreshToolBtn = MakeToolButton(ToolBar, "RefreshToolBtn", Refresh);
    ToolBar->addSeparator()->setObjectName("Sep1ToolBtn");
    RestoreToolBtn = MakeToolButton(ToolBar, "RestoreToolBtn", Restore);
    AddEntryToolBtn = MakeToolButton(ToolBar, "AddEntryToolBtn", AddEntry);
    ToolBar->addSeparator()->setObjectName("Sep2ToolBtn");
    PropToolBtn = MakeToolButton(ToolBar, "PropToolBtn", Properties);
    HelpToolBtn = MakeToolButton(ToolBar, "HelpToolBtn", Help);
}

void TMainForm::ApplyTextLabels(bool on) {
    textLabels_ = on;
    for (QToolButton* b : {UpLevelToolBtn, RefreshToolBtn, RestoreToolBtn, AddEntryToolBtn,
                           PropToolBtn, HelpToolBtn}) {
        // The buttons are null when this runs before BuildToolBar.
        if (b == nullptr)
            continue;
        b->setToolButtonStyle(on ? Qt::ToolButtonTextUnderIcon : Qt::ToolButtonIconOnly);
        // Text under the icon needs the wider, taller button.
        b->setFixedSize(on ? QSize(103, 36) : QSize(23, 23));
    }
    // The menu item is null when this runs before BuildMenus.
    if (TextLabelsMnuItm != nullptr)
        TextLabelsMnuItm->setChecked(on);
    if (TopPnl == nullptr)
        return;
    TopPnl->setFixedHeight(on ? kTopHeightCaptions : kTopHeightPlain);
    KWBanner1->setVisible(on);
    KWBanner2->setVisible(!on);
    // The button widths changed, so the window's minimum width is worked out again.
    FormResize();
}

// The toolbar takes the width its buttons need; the window may not get
// narrower than the toolbar and a little room.
void TMainForm::FormResize() {
    if (ToolBar == nullptr)
        return;
    ToolBar->adjustSize();
    // Example: a toolbar 420 pixels wide gives a minimum of 540; one 300 pixels wide gives the
    // floor of 500.
    setMinimumWidth(std::max(500, ToolBar->sizeHint().width() + 120));
}

void TMainForm::ShowToolbar(bool on) {
    ToolbarMnuItm->setChecked(on);
    TopPnl->setVisible(on);
    // Text labels affect only the toolbar's buttons, so the toggle is off while the toolbar is
    // hidden.
    TextLabelsMnuItm->setEnabled(on);
}

void TMainForm::ShowStatusBar(bool on) {
    StatusBarMnuItm->setChecked(on);
    StatusBar->setVisible(on);
}

void TMainForm::ToolbarMnuItmClick() {
    // A hidden panel is shown and a shown one hidden.
    ShowToolbar(TopPnl->isHidden());
}

void TMainForm::StatusBarMnuItmClick() {
    ShowStatusBar(StatusBar->isHidden());
}

void TMainForm::TextLabelsMnuItmClick() {
    ApplyTextLabels(!textLabels_);
}

} // namespace kw::app
