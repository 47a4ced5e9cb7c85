// The main window's settings: layout at start and close, and the list of
// recent images.
#include "app/explorer/explorer_utils.h"
#include "app/explorer/vtfe_folder.h"
#include "app/explorer/vtfe_kwi.h"
#include "app/main_form.h"
#include "app/ui_services.h"
#include "platform/vfs/vfs.h"

#include <QAction>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QSplitter>
#include <QStatusBar>
#include <QTabWidget>
#include <QTreeWidget>

#include <algorithm>

namespace kw::app {

// Shrinks wanted to fit in available, then slides it inside. The width is cut first so that the
// clamp's upper bound is never below its lower one. Example: available x 0..1919, wanted left 1800
// and width 400, so left becomes 1919 - 400 + 1 = 1520.
QRect ClampedToScreen(const QRect& wanted, const QRect& available) {
    QRect r = wanted;
    r.setWidth(std::min(r.width(), available.width()));
    r.setHeight(std::min(r.height(), available.height()));
    r.moveLeft(std::clamp(r.left(), available.left(), available.right() - r.width() + 1));
    r.moveTop(std::clamp(r.top(), available.top(), available.bottom() - r.height() + 1));
    return r;
}

// The border is the gap on each side between frame and inner (for example, a 30-pixel title bar as
// the top margin). The whole frame is clamped, then the border is taken off again to give the
// inner rectangle.
QRect FrameClampedToScreen(const QRect& frame, const QRect& inner, const QRect& available) {
    const QMargins border(inner.left() - frame.left(), inner.top() - frame.top(),
                          frame.right() - inner.right(), frame.bottom() - inner.bottom());
    return ClampedToScreen(frame, available).marginsRemoved(border);
}

// Once the window manager has framed the window: its frame (title bar
// included) within the screen, so that the status bar stays on it.
void TMainForm::KeepFrameOnScreen() {
    const QScreen* shown = screen();
    // With no screen there is nothing to clamp against.
    if (shown == nullptr)
        return;
    const QRect inner =
        FrameClampedToScreen(frameGeometry(), geometry(), shown->availableGeometry());
    // The frame already fits, so the window is left untouched.
    if (inner == geometry())
        return;
    resize(inner.size());
    // move() places the frame's corner, so the title bar and border offset is taken from the
    // clamped inner corner.
    move(inner.topLeft() - (geometry().topLeft() - frameGeometry().topLeft()));
}

void TMainForm::ReadLayoutSettings() {
    // Each saved value is optional, and only those present change the current geometry. Width and
    // height count only when positive.
    LayoutValues v = ReadLayout(settings_, keys_);
    QRect g = geometry();
    if (v.left)
        g.moveLeft(*v.left);
    if (v.top)
        g.moveTop(*v.top);
    if (v.width && *v.width > 0)
        g.setWidth(*v.width);
    if (v.height && *v.height > 0)
        g.setHeight(*v.height);
    // Never smaller than the minimum size, even if the saved values are.
    g.setSize(g.size().expandedTo(minimumSize()));
    // A size and place saved on a larger screen are brought onto this one.
    const QScreen* shown = QGuiApplication::screenAt(g.center());
    // The screen under the window's centre, or the primary screen when the centre lies on none.
    if (shown == nullptr)
        shown = QGuiApplication::primaryScreen();
    if (shown != nullptr)
        g = ClampedToScreen(g, shown->availableGeometry());
    // Moved only when a place was saved or clamping shifted it; otherwise the position it already
    // has is kept.
    if (v.left || v.top || g.topLeft() != geometry().topLeft())
        move(g.topLeft());
    resize(g.size());
    // The tree gets its saved width and the list the rest, at least 1. Example: total 800 and tree
    // 250 give {250, 550}; tree 900 gives {900, 1}.
    if (v.treeWidth && *v.treeWidth > 0) {
        int total = std::max(Splitter->width(), width());
        Splitter->setSizes({*v.treeWidth, std::max(1, total - *v.treeWidth)});
    }
    if (v.textLabels)
        ApplyTextLabels(*v.textLabels);
    if (v.statusBar)
        ShowStatusBar(*v.statusBar);
    if (v.toolbar)
        ShowToolbar(*v.toolbar);
    if (!productName_.isEmpty())
        setWindowTitle(productName_);
}

void TMainForm::WriteLayoutSettings() {
    LayoutState s;
    // The inner geometry without the frame, which ReadLayoutSettings applies through geometry()
    // again.
    QRect frame = geometry();
    s.top = frame.top();
    s.left = frame.left();
    s.width = frame.width();
    s.height = frame.height();
    // When the splitter reports no sizes, the left panel's own width is used.
    s.treeWidth = Splitter->sizes().value(0, LeftPnl->width());
    s.textLabels = textLabels_;
    s.statusBar = StatusBarMnuItm->isChecked();
    s.toolbar = ToolbarMnuItm->isChecked();
    WriteSettings(settings_, keys_, s, defaults_);
}

void TMainForm::LoadRecentImages() {
    auto* root = CreateItem<VtfeFolder>(nullptr, this, RecentImgsTree, ContentsList,
                                        QStringLiteral("My Recent Images"));
    recentRoot_ = root->Node();
    // Saved paths that name the same host file as one already listed are skipped, so the tree
    // holds no duplicates.
    for (const std::string& path : ReadRecentImages(settings_, keys_)) {
        QString p = QString::fromStdString(path);
        bool listed = false;
        for (int i = 0; i < recentRoot_->childCount() && !listed; ++i)
            listed = SameHostPath(RecentPathAt(i), p);
        if (!listed)
            CreateItem<VtfeKWI>(recentRoot_, this, RecentImgsTree, ContentsList, p);
    }
    recentRoot_->setExpanded(true);
    RecentImgsTree->sortItems(0, Qt::AscendingOrder);
    // The first image after sorting is selected, or the root itself when the list is empty.
    QTreeWidgetItem* first = recentRoot_->childCount() > 0 ? recentRoot_->child(0) : recentRoot_;
    RecentImgsTree->setCurrentItem(first);
}

QString TMainForm::RecentPathAt(int row) const {
    const VtfeItem* item = VtfeItem::OfNode(recentRoot_->child(row));
    // A row with no item gives an empty path, which matches no image.
    return item != nullptr ? item->Path() : QString();
}

void TMainForm::SaveRecentImages() {
    std::vector<std::string> paths;
    // With no root, an empty list is written.
    if (recentRoot_ != nullptr)
        for (VtfeItem* item : VtfeItem::ChildItems(recentRoot_))
            paths.push_back(item->Path().toStdString());
    WriteRecentImages(settings_, keys_, paths);
}

void TMainForm::AddRecentImage(const QString& path) {
    if (recentRoot_ == nullptr)
        return;
    for (int i = 0; i < recentRoot_->childCount(); ++i) {
        // An image already listed is only selected, not added twice.
        if (SameHostPath(RecentPathAt(i), path)) {
            RecentImgsTree->setCurrentItem(recentRoot_->child(i));
            return;
        }
    }
    auto* item = CreateItem<VtfeKWI>(recentRoot_, this, RecentImgsTree, ContentsList, path);
    recentRoot_->setExpanded(true);
    RecentImgsTree->sortItems(0, Qt::AscendingOrder);
    if (item->Node() != nullptr)
        RecentImgsTree->setCurrentItem(item->Node());
}

QString TMainForm::BuildImageFilter() const {
    QString filter = "Veltrane files (*.kwi)|*.kwi|";
    // Entry 0 of imageExtensions_ is skipped. Each other entry gets one filter pair named from the
    // extension without its first character, upper-cased: ".abc" gives "ABC Files (*.abc)|*.abc|".
    for (size_t i = 1; i < imageExtensions_.size(); ++i) {
        QString ext = QString::fromStdString(imageExtensions_[i]);
        filter += ext.mid(1).toUpper() + " Files (*" + ext + ")|*" + ext + "|";
    }
    return filter + "All files (*.*)|*.*";
}

void TMainForm::AddEntryExecute() {
    PageControl->setCurrentWidget(RecentImgsTab);
    QString start;
    std::string dir = GetOpenDlgDir(settings_, keys_);
    std::string host;
    // A start folder that cannot be turned into a host path leaves the dialog's start empty.
    if (!dir.empty() && vfs_.Root().ToHost(dir, &host))
        start = QString::fromStdString(host);
    QStringList files =
        ui_.OpenFiles(this, "Open an Image File", start, QtFileFilter(BuildImageFilter()));
    if (files.isEmpty())
        return;
    std::string folder;
    // The first chosen file's folder is saved as the next start folder.
    if (vfs_.Root().Table().FromHost(QFileInfo(files[0]).absolutePath().toStdString(), &folder))
        SetOpenDlgDir(settings_, keys_, folder);
    for (const QString& file : files) {
        std::string path;
        // Files outside the path table, or not image files, are skipped without a message.
        if (vfs_.Root().Table().FromHost(file.toStdString(), &path) &&
            IsImageFile(QString::fromStdString(path), imageExtensions_))
            AddRecentImage(QString::fromStdString(path));
    }
}

void TMainForm::RemoveEntryExecute() {
    // Only an image in the recent images tree can be removed.
    if (selectedItem_ == nullptr || selectedItem_->Kind() != KIND_IMAGE ||
        selectedItem_->Tree() != RecentImgsTree)
        return;
    selectedItem_->DeleteNode();
    // Once the removed node leaves the root current, the list is refilled to show the root's
    // contents.
    if (RecentImgsTree->currentItem() == recentRoot_)
        ShowSelectedContents();
    UpdateMenuStates();
}

void TMainForm::ClearListExecute() {
    if (recentRoot_ == nullptr)
        return;
    // The children are taken off the root and then deleted; the list is cleared because it may
    // still show their rows.
    for (QTreeWidgetItem* child : recentRoot_->takeChildren())
        delete child;
    ContentsList->clear();
    UpdateMenuStates();
}

} // namespace kw::app
