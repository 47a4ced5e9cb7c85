/*
 * Runs the main window's life and its tree and list handling. The constructor builds widgets,
 * timers and signal connections. FormCreate must follow, as main calls it, to start the engine,
 * read settings and build the root items. FormActivate removes the splash and opens a command-line
 * image on the first activation. FormClose saves the settings and releases the items before the
 * engine stops. A tree selection is delayed through selectionTimer_, then ShowSelectedContents
 * fills the contents list through the item's ShowContents. ItemGone clears every pointer the form
 * keeps to an item that is being destroyed.
 */
#include "app/main_form.h"

#include "app/app_info.h"
#include "app/dialogs/art.h"
#include "app/dialogs/progress_dlg.h"
#include "app/dialogs/splash_screen.h"
#include "app/explorer/explorer_node.h"
#include "app/explorer/explorer_utils.h"
#include "app/explorer/tree_images.h"
#include "app/explorer/vtfe_folder.h"
#include "app/explorer/vtfe_prt.h"
#include "app/status_progress.h"
#include "app/ui_services.h"
#include "app/wait_cursor.h"
#include "engine/disk/disk_probes.h"
#include "platform/vfs/vfs.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QSplitter>
#include <QStatusBar>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>

#include <algorithm>

namespace kw::app {

TMainForm::TMainForm(std::unique_ptr<EngineFacade> engine, UiServices& ui, SettingsStore& settings,
                     vfs::VFS_NAMESPACE& vfs, QStringList args, QWidget* owner)
    : TlngFormOf<QMainWindow>(owner), engine_(std::move(engine)), ui_(ui), settings_(settings),
      vfs_(vfs), args_(std::move(args)) {
    setObjectName("MainForm");
    setWindowTitle(kAppTitle);
    // The program's folder comes from where the program really is.
    programDir_ = QCoreApplication::applicationDirPath();
    // The second argument names an image to list, unless it is one of the
    // engine's switches ("/DBG"): a host path of the image may begin with
    // "/" too, so a "/" argument counts as the image only when it exists.
    if (args_.size() > 1 && (!args_[1].startsWith('/') || QFileInfo::exists(args_[1]))) {
        commandLineImage_ = args_[1];
        // FormCreate passes what remains of args_ to the engine's Start.
        args_.removeAt(1); // the engine gets only its switches
    }
    productName_ = kProductName;
    versionNumber_ = kVersionNumber;
    aboutPicture_ = AboutPixmap();
    resize(884, 695);
    setMinimumSize(500, 400);

    BuildActions();
    BuildLayout();
    BuildMenus();
    // currentTree_ must be set before the connections below, because TreeSelectionChanged compares
    // against it.
    currentTree_ = ExploreTree;

    TabChangeTimer = new QTimer(this);
    TabChangeTimer->setObjectName("TabChangeTimer");
    ExpandNodeTimer = new QTimer(this);
    ExpandNodeTimer->setObjectName("ExpandNodeTimer");
    ExpandNodeTimer->setInterval(1500);
    TreeScrollTimer = new QTimer(this);
    TreeScrollTimer->setObjectName("TreeScrollTimer");
    TreeScrollTimer->setInterval(300);
    selectionTimer_ = new QTimer(this);
    selectionTimer_->setSingleShot(true);
    // The single-shot timer restarts on each change, so within one delay only the last selection
    // is shown.
    connect(selectionTimer_, &QTimer::timeout, this, &TMainForm::ShowSelectedContents);

    for (QTreeWidget* tree : {ExploreTree, RecentImgsTree}) {
        connect(tree, &QTreeWidget::currentItemChanged, this,
                [this, tree] { TreeSelectionChanged(tree); });
        connect(tree, &QTreeWidget::itemExpanded, this, &TMainForm::NodeExpanded);
        // After the collapse has run its course: the nodes inside may go.
        connect(tree, &QTreeWidget::itemCollapsed, this, &TMainForm::CloseUnshownImages,
                Qt::QueuedConnection);
    }
    connect(ExploreTree, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* node) {
        if (VtfeItem* item = VtfeItem::OfNode(node))
            item->ShowContents(false);
    });
    connect(ContentsList, &QTreeWidget::itemSelectionChanged, this,
            &TMainForm::ListSelectionChanged);
    connect(PageControl, &QTabWidget::currentChanged, this, &TMainForm::PageControlChange);
    // The connection is kept so that the destructor can cut it first; qApp outlives the form, and
    // a focus change during teardown then no longer reaches FocusMoved.
    focusWatch_ = connect(qApp, &QApplication::focusChanged, this,
                          [this](QWidget*, QWidget* now) { FocusMoved(now); });
    SetupNavigation();
    SetupDragDrop();
    SetupListing();
    SetProgressMainWindow(this);
    SetContextHelpHandler([this](int context) { ContextHelp(context); });
    FormSetup();
}

TMainForm::~TMainForm() {
    disconnect(focusWatch_);
    // This covers a form destroyed without a closeEvent, such as main's early return on
    // termination after FormCreate: the settings are still saved and the engine stopped.
    if (created_ && !closed_)
        FormClose();
    // ReleaseItems runs either way, so items are also released when FormCreate never ran and
    // FormClose was skipped.
    ReleaseItems();
    SetProgressMainWindow(nullptr);
    SetContextHelpHandler(nullptr);
}

// The start: settings, help file, splash, engine, trees, layout.
void TMainForm::FormCreate() {
    keys_ = BuildKeyPaths();
    helpFile_ = programDir_ + "/" + kHelpFileName;
    // A negative splashDelay shows no splash, and 0 shows it without waiting. The default of 1000
    // waits one second in a local loop that paints but excludes user input.
    if (splashDelay >= 0) {
        splash_ = new TSplashScreen(nullptr);
        splash_->ShowNow();
        if (splashDelay > 0) {
            QEventLoop wait;
            QTimer::singleShot(splashDelay, &wait, &QEventLoop::quit);
            wait.exec(QEventLoop::ExcludeUserInputEvents);
        }
    }
    std::vector<std::string> engineArgs;
    for (const QString& a : args_)
        engineArgs.push_back(a.toStdString());
    // With a null facade or an Open that fails, Start is skipped: the trees are built from the
    // path namespace alone, and disksHibernated_ stays false.
    if (engine_ && engine_->Open(2, 2) == KW_OK) {
        const kwRet started = engine_->Start(engineArgs);
        // The engine told the user that "Hidden Partitions" stays empty.
        disksHibernated_ = started == ERR_HIBERNATED_W2K || started == ERR_HIBERNATED_WINME;
        engine_->ServeHiddenPartitions(vfs_);
    }
    AssignHelpContexts();
    imageExtensions_ = ReadImageExtensions(settings_, keys_);
    defaults_ = ReadDefaults(settings_, keys_);
    PageControl->setTabIcon(0, TreeImage(0));
    BuildRoots();
    LoadRecentImages();
    PageControl->setTabIcon(1, TreeImage(10));
    ReadLayoutSettings();
    PageControl->setCurrentWidget(ExploreTab);
    currentTree_ = ExploreTree;
    // ready_ is still false here, so the expansion and selection do not start a delayed listing;
    // the direct ShowSelectedContents call below fills the list once.
    myComputerNode_->setExpanded(true);
    ExploreTree->setCurrentItem(myComputerNode_);
    created_ = true;
    ready_ = true;
    ShowSelectedContents();
}

void TMainForm::BuildRoots() {
    auto* computer = CreateItem<VtfeRoot>(nullptr, this, ExploreTree, ContentsList,
                                          QStringLiteral("My Computer"));
    myComputerNode_ = computer->Node();
    BuildDriveItems(this, ExploreTree, ContentsList, myComputerNode_);
    // Partitions without drive letters get their root only when the path
    // namespace names any, or (empty) when a hibernated system keeps the
    // disks closed, as the engine's message says.
    std::string name;
    // When hibernated, the loop is skipped. Otherwise it stops at the first volume name containing
    // the disk prefix, or when GetVolumeName reports no volume at that index.
    bool hidden = disksHibernated_;
    for (uint32_t i = 0; !hidden && vfs_.GetVolumeName(i, &name); ++i)
        hidden = name.find("\\\\.\\disk") != std::string::npos;
    if (hidden) {
        auto* root = CreateItem<VtfeRoot>(nullptr, this, ExploreTree, ContentsList,
                                          QStringLiteral("Hidden Partitions"));
        hiddenNode_ = root->Node();
        BuildHiddenPartitionItems(this, ExploreTree, ContentsList, hiddenNode_);
    }
}

void TMainForm::FormActivate() {
    if (splash_ != nullptr) {
        splash_->hide();
        // deleteLater defers the deletion to the event loop rather than deleting the splash inside
        // this event.
        splash_->deleteLater();
        splash_ = nullptr;
    }
    TreeDescrPanel->setText(currentTree_ == RecentImgsTree ? " Recent Images"
                                                           : " Locate Folders/Images");
    FormResize();
    // Every activation refreshes the caption and layout; frame clamping and the command-line image
    // happen only on the first.
    if (!activatedOnce_) {
        activatedOnce_ = true;
        KeepFrameOnScreen();
        if (!commandLineImage_.isEmpty()) {
            // A host path ("/srv/x.kwi", "x.kwi") or a drive path ("D:\\x.kwi").
            std::string path;
            // The host form is tried first and the drive form second. A path that neither yields,
            // or that names no existing file, is dropped without a message.
            if (!vfs_.Root().Table().FromHost(commandLineImage_.toStdString(), &path) &&
                !vfs_.GetFullPath(commandLineImage_.toStdString(), &path))
                path.clear();
            if (!path.empty() && vfs_.FileExists(path)) {
                AddRecentImage(QString::fromStdString(path));
                PageControl->setCurrentWidget(RecentImgsTab);
                currentTree_ = RecentImgsTree;
            }
        }
        currentTree_->setFocus();
    }
}

// The end: settings saved, items (and what they hold open) released before
// the engine stops, the lists last.
void TMainForm::FormClose() {
    // The guard lets closeEvent and the destructor both call FormClose; only the first call does
    // the work.
    if (closed_)
        return;
    closed_ = true;
    ready_ = false;
    // The timers stop first, so no pending tick reaches items that are about to be released.
    for (QTimer* t :
         {TabChangeTimer, ExpandNodeTimer, TreeScrollTimer, selectionTimer_, ListingTimer})
        t->stop();
    // Settings are written only after FormCreate has completed, so a form that never started does
    // not overwrite the saved layout and recent list.
    if (created_) {
        SaveRecentImages();
        WriteLayoutSettings();
    }
    ReleaseItems();
    if (engine_)
        engine_->Stop();
    copiedItems_.clear();
    imageExtensions_.clear();
}

void TMainForm::ReleaseItems() {
    // The raw pointers are cleared before the clears below delete the items they point into.
    selectedItem_ = nullptr;
    destItem_ = nullptr;
    copiedItems_.clear();
    heldImages_.clear();
    ContentsList->clear();
    ExploreTree->clear();
    RecentImgsTree->clear();
    // The roots' nodes were deleted with their trees, so these pointers would dangle.
    myComputerNode_ = hiddenNode_ = recentRoot_ = nullptr;
}

bool TMainForm::event(QEvent* e) {
    if (e->type() == QEvent::WindowActivate)
        FormActivate();
    // An operation's progress window disables the window: a listing stops
    // first (the rows so far stay), so that it never runs beside the
    // operation's own work on the same folder or image.
    if (e->type() == QEvent::EnabledChange && !isEnabled())
        StopContentsListing();
    return TlngFormOf<QMainWindow>::event(e);
}

void TMainForm::closeEvent(QCloseEvent* e) {
    // A close is refused while an operation's progress window is up; the user must wait for the
    // operation to end.
    if (ProgressWindowUp()) { // an operation is running
        e->ignore();
        return;
    }
    FormClose();
    e->accept();
}

void TMainForm::resizeEvent(QResizeEvent* e) {
    TlngFormOf<QMainWindow>::resizeEvent(e);
    FormResize();
}

// ---- explorer host

bool TMainForm::ShowsRecentPage() const {
    return PageControl->currentWidget() == RecentImgsTab;
}

bool TMainForm::CanTakeFocus() const {
    return isVisible() && isEnabled();
}

void TMainForm::SetColumns(const QStringList& specs) {
    ApplyColumnSpecs(ContentsList, specs);
}

QIcon TMainForm::TreeIcon(int index, int selectedIndex) const {
    // Made once per pair: rows share their icon.
    const auto key = std::make_pair(index, selectedIndex);
    auto known = treeIcons_.find(key);
    if (known != treeIcons_.end())
        return known->second;
    QIcon icon = TreeImage(index);
    if (selectedIndex != index)
        for (const QSize& size : icon.availableSizes())
            icon.addPixmap(TreeImage(selectedIndex).pixmap(size), QIcon::Selected);
    treeIcons_.emplace(key, icon);
    return icon;
}

VtfeItem* TMainForm::ImageTwin(const VtfeItem* image) {
    // Only the other tree is searched, through every node at any depth; the first image item with
    // the same path is returned.
    QTreeWidget* other = image->Tree() == RecentImgsTree ? ExploreTree : RecentImgsTree;
    for (QTreeWidgetItemIterator it(other); *it; ++it) {
        VtfeItem* item = VtfeItem::OfNode(*it);
        if (item != nullptr && item != image && item->Kind() == KIND_IMAGE &&
            item->Path() == image->Path())
            return item;
    }
    return nullptr;
}

void TMainForm::ItemGone(VtfeItem* item) {
    // std::erase removes every occurrence, not just the first.
    std::erase(copiedItems_, item);
    std::erase(heldImages_, item);
    ForgetDragItem(item);
    if (selectedItem_ == item)
        selectedItem_ = nullptr;
    if (destItem_ == item)
        destItem_ = nullptr;
    if (item == listingItem_) { // its listing goes with it
        listingItem_ = nullptr;
        ListingTimer->stop();
        ListingProgressLine->End();
    } else if (listingItem_ != nullptr) {
        listingItem_->ForgetListedChild(item);
    }
    // Rows of the contents list that show the item go with it.
    for (int i = ContentsList->topLevelItemCount() - 1; i >= 0 && item->ListRows() > 0; --i) {
        QTreeWidgetItem* row = ContentsList->topLevelItem(i);
        if (VtfeItem::OfRow(row) == item)
            delete row;
    }
}

// ---- trees and list

void TMainForm::TreeSelectionChanged(QTreeWidget* tree) {
    // Changes are ignored before FormCreate has finished, during a drag, and for the tree whose
    // page is not shown.
    if (!ready_ || dragging_ || tree != currentTree_)
        return;
    // Leaving a folder stops its listing at once, not when the next shows.
    if (listingItem_ != nullptr && VtfeItem::OfNode(tree->currentItem()) != listingItem_)
        StopContentsListing();
    // With the defaults, a Locate selection waits 500 ms and a Recent selection 50 ms; a delay of
    // zero or less shows the contents at once.
    int delay = tree == ExploreTree ? exploreChangeDelay : recentChangeDelay;
    if (delay <= 0)
        ShowSelectedContents();
    else
        selectionTimer_->start(delay);
}

void TMainForm::ShowSelectedContents() {
    // The call retries every 50 ms until the slice has ended.
    if (inListingSlice_) { // a box a slice shows: the list is refilled after it
        selectionTimer_->start(50);
        return;
    }
    VtfeItem* item = VtfeItem::OfNode(currentTree_->currentItem());
    // A busy item is not shown, so the list keeps its previous contents.
    if (item == nullptr || item->Busy())
        return;
    selectedItem_ = item;
    listSelected_ = false;
    {
        TWaitCursor wait;
        item->ShowContents(false);
    }
    UpdateContentsCaption();
    UpdateMenuStates();
    // Images that the old selection kept shown may be closed now.
    CloseUnshownImages();
}

void TMainForm::UpdateContentsCaption() {
    if (selectedItem_ == nullptr) {
        ContentsDescrPnl->setText(" Contents of");
        return;
    }
    // Item kinds ordered below KIND_IMAGE are treated as folders, but only on the Locate page; on
    // the Recent page every caption reads "Contents of".
    bool folders = selectedItem_->Kind() < KIND_IMAGE && !ShowsRecentPage();
    ContentsDescrPnl->setText(" " + (folders ? QStringLiteral("Folders/Images for '%1'")
                                             : QStringLiteral("Contents of '%1'"))
                                        .arg(ShownPath(vfs_, selectedItem_->Path())));
}

void TMainForm::NodeExpanded(QTreeWidgetItem* node) {
    VtfeItem* item = VtfeItem::OfNode(node);
    // Top-level roots and nodes that are already populated are skipped, so each node is populated
    // once, on its first expansion.
    if (item == nullptr || node->parent() == nullptr || item->Populated())
        return;
    TWaitCursor wait;
    item->Expand(false);
    // An expansion that found no children removes the node's expand arrow.
    if (node->childCount() == 0)
        node->setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicator);
}

void TMainForm::ListSelectionChanged() {
    QList<QTreeWidgetItem*> rows = ContentsList->selectedItems();
    if (rows.isEmpty() || dragging_)
        return;
    // A row that maps to an item makes it both the selected item and the paste destination.
    if (VtfeItem* item = VtfeItem::OfRow(ContentsList->currentItem())) {
        selectedItem_ = item;
        destItem_ = item;
        listSelected_ = true;
    }
    UpdateMenuStates();
}

void TMainForm::ContentsListDblClick(QTreeWidgetItem* row) {
    QTreeWidgetItem* node = currentTree_->currentItem();
    if (row == nullptr || node == nullptr)
        return;
    // The row is matched to a child of the current node by its first column's caption, ignoring
    // case; the first match wins.
    for (int i = 0; i < node->childCount(); ++i) {
        QTreeWidgetItem* child = node->child(i);
        if (child->text(0).compare(row->text(0), Qt::CaseInsensitive) == 0) {
            // A damaged partition says why it does not open, each time asked.
            VtfeItem* item = VtfeItem::OfNode(child);
            if (item != nullptr && item->Kind() == KIND_PARTITION)
                static_cast<VtfePrt*>(item)->TellIfDamaged();
            // Expanding and then selecting the child go through NodeExpanded and
            // TreeSelectionChanged, as a click in the tree would.
            child->setExpanded(true);
            currentTree_->setCurrentItem(child);
            return;
        }
    }
}

void TMainForm::PageControlChange() {
    bool recent = ShowsRecentPage();
    // The tree and caption follow the page even before ready_, so FormCreate's setCurrentWidget
    // leaves currentTree_ consistent.
    currentTree_ = recent ? RecentImgsTree : ExploreTree;
    TreeDescrPanel->setText(recent ? " Recent Images" : " Locate Folders/Images");
    if (!ready_)
        return;
    VtfeItem* item = VtfeItem::OfNode(currentTree_->currentItem());
    // Only on the Recent page, and only for an image whose file is gone: the user is offered its
    // removal, and No keeps the node.
    if (recent && item != nullptr && item->Kind() == KIND_IMAGE &&
        !vfs_.FileExists(item->Path().toStdString())) {
        if (ui_.Message("The selected image file no longer exists. Do you want to remove it "
                        "from the list?",
                        "File Not Found", MsgIcon::Question, MsgButtons::YesNo) == MsgAnswer::Yes)
            item->DeleteNode();
    }
    ShowSelectedContents();
}

void TMainForm::UpOneLevelExecute() {
    QTreeWidgetItem* node = currentTree_->currentItem();
    // Roots have no parent, so the selection stays on a root.
    if (node != nullptr && node->parent() != nullptr)
        currentTree_->setCurrentItem(node->parent());
}

void TMainForm::SelectAllExecute() {
    ContentsList->selectAll();
}

void TMainForm::RefreshExecute() {
    if (!ready_)
        return;
    TWaitCursor wait;
    // The selected node and the roots are left out, and every expanded node is collected before
    // any re-population can delete nodes.
    QTreeWidgetItem* selected = currentTree_->currentItem();
    std::vector<QTreeWidgetItem*> expanded;
    for (QTreeWidgetItemIterator it(currentTree_); *it; ++it)
        if ((*it)->isExpanded() && *it != selected && (*it)->parent() != nullptr)
            expanded.push_back(*it);
    // Re-populating may delete nodes; each is looked up again before use.
    for (QTreeWidgetItem* node : expanded) {
        bool alive = false;
        // Each recorded node is checked against the current tree by identity before it is touched.
        for (QTreeWidgetItemIterator it(currentTree_); *it && !alive; ++it)
            alive = *it == node;
        if (alive)
            if (VtfeItem* item = VtfeItem::OfNode(node))
                item->Expand(true);
    }
    // My Computer is always re-expanded, so its drive list is rebuilt even when it was collapsed.
    if (myComputerNode_ != nullptr)
        if (VtfeItem* computer = VtfeItem::OfNode(myComputerNode_))
            computer->Expand(true);
    // The current item is read again, because the re-population above may have replaced it.
    if (VtfeItem* item = VtfeItem::OfNode(currentTree_->currentItem())) {
        selectedItem_ = item;
        item->ShowContents(false);
    }
    UpdateContentsCaption();
    UpdateMenuStates();
}

} // namespace kw::app
