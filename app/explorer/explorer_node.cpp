/*
 * Owns and orders the explorer's Qt tree items. An ExplorerNode owns its VtfeItem and deletes its
 * child nodes before that item, clearing the item's back pointer first. A ListRow only points at
 * an item and keeps the item's listRows_ count in step from construction until Forget or
 * destruction. Both override QTreeWidgetItem::operator< so that Qt's sort compares item kind first
 * and then a ListOrderKey byte key of column 0. Either falls back to Qt's own compare when one
 * side has no item or is another item type.
 */
#include "app/explorer/explorer_node.h"

#include "app/explorer/contents_listing.h"
#include "app/explorer/vtfe_item.h"

namespace kw::app {
namespace {

// Takes the character right after the first "(", so "DATA (C:)" gives 'C'. It returns a null QChar
// when there is no "(" or nothing follows it.
QChar DriveLetterOf(const QString& text) {
    qsizetype open = text.indexOf('(');
    return open >= 0 && open + 1 < text.size() ? text[open + 1] : QChar();
}

} // namespace

bool TreeCompare(uint32_t kindA, const QString& textA, uint32_t kindB, const QString& textB) {
    if (kindA == KIND_DRIVE && kindB == KIND_DRIVE)
        return DriveLetterOf(textA) < DriveLetterOf(textB);
    return ContentsListCompare(kindA, textA, kindB, textB);
}

bool ContentsListCompare(uint32_t kindA, const QString& textA, uint32_t kindB,
                         const QString& textB) {
    if (kindA != kindB)
        return kindA < kindB;
    return ListOrderKey(textA) < ListOrderKey(textB);
}

ExplorerNode::ExplorerNode(VtfeItem* item) : QTreeWidgetItem(kType), item_(item) {}

ExplorerNode::~ExplorerNode() {
    // The items below go before this node's own item.
    for (QTreeWidgetItem* child : takeChildren())
        delete child;
    // Clearing node_ before the delete leaves the item pointing at no node while this node is torn
    // down.
    if (item_ != nullptr) {
        item_->node_ = nullptr;
        delete item_;
        item_ = nullptr; // a view that looks at the node while it goes finds no item
    }
}

bool ExplorerNode::operator<(const QTreeWidgetItem& other) const {
    const VtfeItem* a = item_;
    // Only another ExplorerNode yields an item here; any other item type gets nullptr and so Qt's
    // default compare.
    const VtfeItem* b =
        other.type() == kType ? static_cast<const ExplorerNode&>(other).Item() : nullptr;
    if (a == nullptr || b == nullptr)
        return QTreeWidgetItem::operator<(other);
    // Only a pair of drives takes the drive-letter rule; other pairs of one kind compare each
    // node's cached OrderKey bytes.
    if (a->Kind() == KIND_DRIVE && b->Kind() == KIND_DRIVE)
        return TreeCompare(a->Kind(), text(0), b->Kind(), other.text(0));
    if (a->Kind() != b->Kind())
        return a->Kind() < b->Kind();
    return OrderKey() < static_cast<const ExplorerNode&>(other).OrderKey();
}

const QByteArray& ExplorerNode::OrderKey() const {
    const QString now = text(0);
    // The key is rebuilt only on the first call (null key) or after column 0 changed, so repeated
    // sorts reuse it.
    if (key_.isNull() || now != keyText_) {
        keyText_ = now;
        key_ = ListOrderKey(now);
    }
    return key_;
}

ListRow::ListRow(VtfeItem* item) : QTreeWidgetItem(kType), item_(item) {
    if (item_ != nullptr)
        ++item_->listRows_;
}

ListRow::~ListRow() {
    Forget();
}

void ListRow::Forget() {
    if (item_ != nullptr)
        --item_->listRows_;
    item_ = nullptr;
}

void ListRow::KeepOrderKey() {
    key_ = ListOrderKey(text(0));
}

bool ListRow::operator<(const QTreeWidgetItem& other) const {
    const auto* row = other.type() == kType ? static_cast<const ListRow*>(&other) : nullptr;
    const VtfeItem* b = row != nullptr ? row->Item() : nullptr;
    if (item_ == nullptr || b == nullptr)
        return QTreeWidgetItem::operator<(other);
    if (item_->Kind() != b->Kind())
        return item_->Kind() < b->Kind();
    // Keys kept by KeepOrderKey are used only when both rows hold one; otherwise the keys are
    // built from the texts on each compare.
    if (!key_.isNull() && !row->key_.isNull())
        return key_ < row->key_;
    return ContentsListCompare(item_->Kind(), text(0), b->Kind(), other.text(0));
}

} // namespace kw::app
