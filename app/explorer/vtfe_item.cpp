/*
 * Implements the base explorer item. It ties an item to its tree node (an ExplorerNode) and to its
 * rows in the contents list (ListRows). Attach builds the path, works out the child mark and
 * icons, then inserts the node. ShowChildRows clears the list, sets the columns and starts a
 * ContentsListing. ContinueListing then adds rows slice by slice: each child's row first, then the
 * extra rows, which may first finish a pending folder read through FillSlice and FolderFill.
 * FinishListing sorts the rows, sizes the columns, sets focus and tells the host; StopListing ends
 * a listing early. ExpandFromFolder reads a whole folder at once, after first running any listing
 * to its end.
 */
#include "app/explorer/vtfe_item.h"

#include "app/explorer/contents_listing.h"
#include "app/explorer/explorer_node.h"
#include "app/explorer/explorer_utils.h"
#include "app/explorer/vtfe_folder.h"
#include "app/ui_services.h"
#include "engine/fs/volume_path.h"

#include <QTreeWidget>

#include <algorithm>
#include <utility>

namespace kw::app {

// A listing on its way: the size columns' fit and the focus it ends with, the child items
// whose rows are still to come (null once gone), and its stage.
struct VtfeItem::ContentsListing {
    std::unique_ptr<SizeColumnFit> fit; // measured slice by slice
    bool focus = false;
    // The children found when the listing began; ForgetListedChild turns entries into null.
    std::vector<VtfeItem*> children;
    // Index of the first child that has no row yet.
    size_t next = 0;
    // True once the extra rows, and any pending folder read before them, are done.
    bool extraDone = false;
};

VtfeItem::VtfeItem(ExplorerHost* host, QTreeWidget* tree, QTreeWidget* list, QString name,
                   ItemKind kind)
    : host_(host), tree_(tree), list_(list), name_(std::move(name)), kind_(kind) {}

VtfeItem::~VtfeItem() {
    // The node's pointer back to this item and node_ are cleared before the node is deleted, so
    // the node no longer refers to this item.
    if (node_ != nullptr) { // deleted directly, not through its node
        auto* node = static_cast<ExplorerNode*>(node_);
        node->item_ = nullptr;
        node_ = nullptr;
        delete node;
    }
    if (host_ != nullptr)
        host_->ItemGone(this);
    // Rows nobody removed no longer point here.
    for (int i = 0; listRows_ > 0 && list_ != nullptr && i < list_->topLevelItemCount(); ++i)
        if (OfRow(list_->topLevelItem(i)) == this)
            static_cast<ListRow*>(list_->topLevelItem(i))->Forget();
}

void VtfeItem::Attach(QTreeWidgetItem* parent) {
    // The order matters: HasChildren reads path_, and Insert uses the icons SetIcons sets.
    BuildPath(parent);
    hasChildren_ = HasChildren();
    SetIcons();
    // The base Insert fails only when the item has no tree.
    if (!Insert(parent, name_) && host_ != nullptr)
        host_->Ui().Message(QStringLiteral("Unable to add the node %1").arg(name_),
                            QStringLiteral("Warning"), MsgIcon::Warning, MsgButtons::Ok);
}

bool VtfeItem::Insert(QTreeWidgetItem* parent, const QString& text) {
    if (tree_ == nullptr)
        return false;
    auto* node = new ExplorerNode(this);
    node->setText(0, text);
    if (host_ != nullptr)
        node->setIcon(0, host_->TreeIcon(icon_, selectedIcon_));
    node_ = node;
    // node_ is set first because UpdateChildMark reads it.
    UpdateChildMark();
    if (parent != nullptr)
        parent->addChild(node);
    else
        tree_->addTopLevelItem(node);
    return true;
}

void VtfeItem::UpdateChildMark() {
    if (node_ != nullptr)
        node_->setChildIndicatorPolicy(hasChildren_
                                           ? QTreeWidgetItem::ShowIndicator
                                           : QTreeWidgetItem::DontShowIndicatorWhenChildless);
}

void VtfeItem::DeleteNode() {
    // Destroys this item through its node; no member may be touched afterwards.
    delete node_; // deletes this item too
}

QString VtfeItem::JoinedPath(QTreeWidgetItem* parent) {
    // Under a node that is not an explorer node, or at the top, the name alone is the path.
    VtfeItem* up = OfNode(parent);
    if (up == nullptr)
        return name_;
    const QString& base = up->Path();
    std::string joined;
    // If the parent is unreachable or the join fails, this item is unreachable too and gets a text
    // join. For example, base "C:\A" and name "b" give "C:\A\b", so unreachability passes down the
    // tree.
    if (up->Reachable() &&
        fs::JoinVolumePath(base.toStdString(), name_.toStdString(), &joined) == KW_OK)
        return QString::fromStdString(joined);
    reachable_ = false;
    return base.endsWith('\\') ? base + name_ : base + '\\' + name_;
}

QString VtfeItem::UnreachableMessage() const {
    return QStringLiteral("Error %1.\n%2")
        .arg(int(ERR_NAME_NOT_REACHABLE))
        .arg(QString::fromStdString(fs::UnreachableNameMessage(name_.toStdString())));
}

bool VtfeItem::RefuseUnreachable(bool everyTime) {
    if (reachable_)
        return false;
    // The message shows once per item unless everyTime is set, but the call still refuses every
    // time.
    if ((everyTime || !refused_) && host_ != nullptr) {
        refused_ = true;
        host_->Ui().Message(UnreachableMessage(), QStringLiteral("Unreachable Name"),
                            MsgIcon::Error, MsgButtons::Ok);
    }
    return true;
}

VtfeItem* VtfeItem::OfNode(QTreeWidgetItem* node) {
    // The type check comes before the cast, so a foreign QTreeWidgetItem gives null.
    if (node == nullptr || node->type() != ExplorerNode::kType)
        return nullptr;
    return static_cast<ExplorerNode*>(node)->Item();
}

VtfeItem* VtfeItem::OfRow(QTreeWidgetItem* row) {
    if (row == nullptr || row->type() != ListRow::kType)
        return nullptr;
    return static_cast<ListRow*>(row)->Item();
}

std::vector<VtfeItem*> VtfeItem::ChildItems(QTreeWidgetItem* node) {
    std::vector<VtfeItem*> out;
    if (node == nullptr)
        return out;
    for (int i = 0; i < node->childCount(); ++i)
        if (VtfeItem* item = OfNode(node->child(i)))
            out.push_back(item);
    return out;
}

void VtfeItem::AddRow(const QStringList& texts, const QString& toolTip) {
    if (list_ == nullptr)
        return;
    auto* row = new ListRow(this);
    QTreeWidgetItem* header = list_->headerItem();
    for (int i = 0; i < texts.size(); ++i) {
        row->setText(i, texts[i]);
        if (!toolTip.isEmpty())
            row->setToolTip(i, toolTip);
        // Column 0 keeps its default alignment.
        if (i > 0) // the columns are set before the rows: each takes its column's alignment
            row->setTextAlignment(i, Qt::Alignment(header->textAlignment(i)));
    }
    row->KeepOrderKey();
    if (host_ != nullptr)
        row->setIcon(0, host_->TreeIcon(icon_, icon_));
    // Inside ContinueListing a RowBatch collects the rows; otherwise each row is added at once.
    if (RowBatch* batch = RowBatch::Of(list_))
        batch->Add(row);
    else
        list_->addTopLevelItem(row);
}

void VtfeItem::ClearList() {
    if (list_ == nullptr)
        return;
    if (host_ != nullptr)
        host_->ListingStarts(this);
    // StopListing(false) reports its end to the host as Replaced.
    StopListing(false); // one of this item that the host did not run
    list_->clear();
}

void VtfeItem::ShowChildRows(const QStringList& columns, bool focus, bool stopWhenEmpty,
                             bool expandFirst) {
    if (list_ == nullptr)
        return;
    list_->setUpdatesEnabled(false);
    // fillPath_ is saved around ClearList, whose StopListing would clear it, so a read asked for
    // just before this call survives.
    QString readPath = std::exchange(fillPath_, QString()); // a stopped listing's goes
    ClearList();
    fillPath_ = std::move(readPath);
    // Expand(false) runs only for an unread item, with expandFirst set and no sliced read pending.
    bool ok = populated_ || !expandFirst || !fillPath_.isEmpty() || Expand(false);
    // With stopWhenEmpty and nothing to show, no columns are set, no listing starts and the list
    // stays cleared.
    if (ok || !stopWhenEmpty) {
        // The columns come first: each row takes its column's alignment.
        if (host_ != nullptr)
            host_->SetColumns(columns);
        listing_ = std::make_unique<ContentsListing>();
        listing_->fit = std::make_unique<SizeColumnFit>(list_, columns);
        listing_->focus = focus;
        listing_->children = ChildItems(node_);
    }
    list_->setUpdatesEnabled(true);
    // The first slice runs now, and the host is told only when more remains.
    if (listing_ != nullptr && ContinueListing() && host_ != nullptr)
        host_->ListingPending(this);
}

bool VtfeItem::ExtraRowsSlice(SliceBudget& budget) {
    // Returns true, meaning "not done", while the folder read is still pending; extra rows come
    // only after it.
    if (!fillPath_.isEmpty() && !FillSlice(budget))
        return true;
    ExtraRows();
    return false;
}

bool VtfeItem::FillSlice(SliceBudget& budget) {
    // The first slice makes the FolderFill, and later slices reuse it.
    if (fill_ == nullptr) { // as ExpandFromFolder: the children gone first, then what is new
        RemoveMissingChildren(node_);
        fill_ = std::make_unique<FolderFill>(this, fillPath_, true);
    }
    if (!fill_->Step(budget))
        return false;
    if (fill_->Added() && node_ != nullptr) {
        populated_ = true;
        node_->sortChildren(0, Qt::AscendingOrder);
    }
    fill_.reset();
    fillPath_.clear();
    // After the read, the expand mark reflects the real children.
    hasChildren_ = (node_ != nullptr && node_->childCount() > 0) || HasChildren();
    UpdateChildMark();
    return true;
}

void VtfeItem::StopExtraRows() {
    fill_.reset();
    fillPath_.clear();
}

ListingProgress VtfeItem::ExtraProgress() const {
    return fill_ != nullptr ? fill_->Progress() : ListingProgress{};
}

bool VtfeItem::ContinueListing() {
    if (listing_ == nullptr)
        return false;
    SliceBudget budget;
    bool more = true;
    {
        RowBatch batch(list_);
        ContentsListing& l = *listing_;
        // Each child costs one budget unit, including a forgotten one, which is skipped.
        while (l.next < l.children.size() && budget.Take())
            if (VtfeItem* child = l.children[l.next++])
                child->AddListRow();
        // Extra rows start only after every child row, and only if budget remains.
        if (l.next >= l.children.size() && budget.Take())
            l.extraDone = !ExtraRowsSlice(budget);
        more = !l.extraDone;
        // Widths are measured on this slice's rows only, so FinishListing needs no pass over the
        // whole list.
        l.fit->Measure(batch.Rows());
    }
    // FinishListing runs after the batch's scope has closed.
    if (!more)
        FinishListing(ExplorerHost::ListingEnd::Complete);
    return more;
}

void VtfeItem::StopListing(bool keepView) {
    if (listing_ == nullptr)
        return;
    // A folder read that is still pending is dropped.
    if (!listing_->extraDone)
        StopExtraRows();
    // With keepView the rows made so far stay and the end is reported as Stopped; otherwise the
    // listing is discarded.
    if (keepView) {
        FinishListing(ExplorerHost::ListingEnd::Stopped);
        return;
    }
    listing_.reset();
    if (host_ != nullptr)
        host_->ListingEnded(this, ExplorerHost::ListingEnd::Replaced);
}

void VtfeItem::FinishListing(ExplorerHost::ListingEnd end) {
    // listing_ is moved out first, so it is already null during the host callbacks.
    const std::unique_ptr<ContentsListing> l = std::move(listing_);
    list_->setUpdatesEnabled(false);
    // The contents of an image or of a folder in one: folders first.
    if (kind_ >= KIND_IMAGE)
        list_->sortItems(0, Qt::AscendingOrder);
    l->fit->Apply(list_);
    // Focus is taken only when the host allows it, and the first row becomes current.
    if (l->focus && host_ != nullptr && host_->CanTakeFocus()) {
        list_->setFocus();
        if (list_->topLevelItemCount() > 0)
            list_->setCurrentItem(list_->topLevelItem(0));
    }
    list_->setUpdatesEnabled(true);
    if (host_ != nullptr)
        host_->ListingEnded(this, end);
    ListingDone();
}

ListingProgress VtfeItem::Progress() const {
    if (listing_ == nullptr)
        return {};
    if (listing_->next < listing_->children.size())
        return {false, listing_->next, listing_->children.size()};
    ListingProgress extra = ExtraProgress();
    // While reading, the total is unknown. Afterwards the children are counted in, for example 10
    // children and 3 of 5 found items made give 13 of 15.
    if (!extra.reading) {
        extra.done += listing_->children.size();
        extra.total += listing_->children.size();
    }
    return extra;
}

// Only entries from next onward are nulled, so ContinueListing skips them; earlier children
// already have rows.
void VtfeItem::ForgetListedChild(const VtfeItem* child) {
    if (listing_ != nullptr)
        std::replace(listing_->children.begin() + qsizetype(listing_->next),
                     listing_->children.end(), const_cast<VtfeItem*>(child),
                     static_cast<VtfeItem*>(nullptr));
}

bool VtfeItem::ExpandFromFolder(const QString& searchPath) {
    // Running the listing to its end keeps its FolderFill from making items that this read would
    // also make.
    while (ContinueListing()) { // a listing that reads the folder makes its items: it ends first
    }
    busy_ = true;
    RemoveMissingChildren(node_);
    bool added = AddFolderEntries(this, searchPath);
    if (added) {
        populated_ = true;
        node_->sortChildren(0, Qt::AscendingOrder);
    }
    // Child nodes that were already present count even when the disk check finds nothing.
    hasChildren_ = HasChildren() || (node_ != nullptr && node_->childCount() > 0);
    UpdateChildMark();
    busy_ = false;
    return added;
}

} // namespace kw::app
