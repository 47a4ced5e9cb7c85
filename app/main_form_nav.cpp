// Moving around the main window: the contents list's keys and focus, the
// double click on a row, the right click that picks what the context menu
// acts on, and the images closed once the user has moved away from them.
#include "app/dialogs/progress_dlg.h"
#include "app/explorer/vtfe_kwi.h"
#include "app/explorer/vtfe_prt_folder.h"
#include "app/main_form.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QTreeWidget>

namespace kw::app {
namespace {

// The contents list's keys and focus: Enter opens a row as a double click
// does, Backspace goes up one level; taking the focus with rows but none
// selected marks the first row; losing it recomputes the commands.
class ContentsListEvents final : public QObject {
public:
    explicit ContentsListEvents(TMainForm* form) : QObject(form), form_(form) {}

    bool eventFilter(QObject* watched, QEvent* e) override {
        QTreeWidget* list = form_->ContentsList;
        if (watched != list)
            return false;
        switch (e->type()) {
        case QEvent::KeyPress:
            return KeyPress(static_cast<QKeyEvent*>(e));
        case QEvent::FocusIn:
            if (list->topLevelItemCount() > 0 && list->selectedItems().isEmpty())
                list->setCurrentItem(list->topLevelItem(0), 0, QItemSelectionModel::NoUpdate);
            return false;
        case QEvent::FocusOut:
            if (form_->Ready()) // not while the window goes
                form_->UpdateMenuStates();
            return false;
        default:
            return false;
        }
    }

private:
    bool KeyPress(QKeyEvent* e) {
        const Qt::KeyboardModifiers mods = e->modifiers() & ~Qt::KeypadModifier;
        if (mods != Qt::NoModifier)
            return false;
        switch (e->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            form_->ContentsListDblClick(form_->ContentsList->currentItem());
            return true;
        case Qt::Key_Backspace:
            form_->UpOneLevelExecute();
            return true;
        default:
            return false;
        }
    }

    TMainForm* form_;
};

// Whether node is top or lies below it.
bool Within(const QTreeWidgetItem* node, const QTreeWidgetItem* top) {
    for (; node != nullptr; node = node->parent())
        if (node == top)
            return true;
    return false;
}

// Whether the node's children are in view: it and every node above it
// expanded.
bool ChildrenInView(const QTreeWidgetItem* node) {
    for (; node != nullptr; node = node->parent())
        if (!node->isExpanded())
            return false;
    return true;
}

// The node that shows an item: a file of an image lives in its folder's list.
QTreeWidgetItem* ShowingNode(VtfeItem* item) {
    if (item == nullptr)
        return nullptr;
    if (item->Kind() == KIND_PART_FILE)
        return static_cast<VtfePrtFile*>(item)->Folder()->Node();
    return item->Node();
}

} // namespace

void TMainForm::ImageHeld(VtfeItem* image) {
    if (std::find(heldImages_.begin(), heldImages_.end(), image) == heldImages_.end())
        heldImages_.push_back(image);
}

bool TMainForm::ImageShown(VtfeItem* image) const {
    QTreeWidgetItem* node = image->Node();
    if (node == nullptr)
        return false;
    if (image->Busy() || ChildrenInView(node))
        return true;
    for (QTreeWidget* tree : {ExploreTree, RecentImgsTree})
        if (Within(tree->currentItem(), node))
            return true;
    std::vector<VtfeItem*> used = copiedItems_;
    used.insert(used.end(), {selectedItem_, listingItem_, hoverItem_, dropTarget_});
    return std::any_of(used.begin(), used.end(),
                       [node](VtfeItem* item) { return Within(ShowingNode(item), node); });
}

// An image holds engine handles and open files while it is open: one the
// user has left gives them back, and opens again when next expanded.
void TMainForm::CloseUnshownImages() {
    // Not while an operation or a box runs: what it shows may lie in one.
    if (!ready_ || dragging_ || ProgressWindowUp() || QApplication::activeModalWidget() != nullptr)
        return;
    const std::vector<VtfeItem*> held = heldImages_;
    for (VtfeItem* image : held) {
        if (ImageShown(image))
            continue;
        std::erase(heldImages_, image);
        static_cast<VtfeKWI*>(image)->CloseImage();
    }
}

void TMainForm::SetupNavigation() {
    connect(ContentsList, &QTreeWidget::itemDoubleClicked, this, &TMainForm::ContentsListDblClick);
    ContentsList->installEventFilter(new ContentsListEvents(this));
    for (QTreeWidget* view : {ExploreTree, RecentImgsTree, ContentsList})
        connect(view, &QWidget::customContextMenuRequested, this,
                [this, view](const QPoint& at) { ViewContextMenu(view, at); });
}

// In the list the clicked row alone is selected and focused; in a tree the
// clicked node is selected. The menu then acts on what was clicked.
void TMainForm::ViewContextMenu(QTreeWidget* view, const QPoint& at) {
    QTreeWidgetItem* hit = view->itemAt(at);
    if (view == ContentsList) {
        if (hit != nullptr)
            view->setCurrentItem(hit, 0,
                                 QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        view->setFocus(Qt::PopupFocusReason);
    } else if (hit != nullptr) {
        view->setCurrentItem(hit);
    }
    listSelected_ = view == ContentsList;
    if (PopupMenu1Popup())
        PopupMenu1->popup(view->viewport()->mapToGlobal(at));
}

} // namespace kw::app
