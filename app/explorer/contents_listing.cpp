/*
 * Implements the slice budget and the nesting row batches; the open batches form a stack through
 * outer_, with innermost on top.
 */
#include "app/explorer/contents_listing.h"

#include <QTreeWidget>

namespace kw::app {
namespace {

RowBatch* innermost = nullptr; // window thread only

} // namespace

SliceBudget::SliceBudget(int entries, int milliseconds)
    : entries_(entries), milliseconds_(milliseconds) {
    clock_.start();
}

bool SliceBudget::Take() {
    // With the defaults, 500 entries always end a slice, and after 256 entries, 25 ms since
    // construction also end it.
    if (taken_ >= entries_ || (taken_ >= kAtLeast && clock_.elapsed() >= milliseconds_))
        return false;
    ++taken_;
    return true;
}

RowBatch::RowBatch(QTreeWidget* list) : list_(list), outer_(innermost) {
    innermost = this;
}

RowBatch::~RowBatch() {
    Flush();
    // Batches must close in the reverse order of opening, as stack objects do, for innermost to be
    // restored to the right outer batch.
    innermost = outer_;
}

RowBatch* RowBatch::Of(const QTreeWidget* list) {
    for (RowBatch* b = innermost; b != nullptr; b = b->outer_)
        if (b->list_ == list)
            return b;
    return nullptr;
}

void RowBatch::Flush() {
    if (rows_.isEmpty() || list_ == nullptr)
        return;
    list_->addTopLevelItems(rows_);
    rows_.clear();
}

QByteArray ListOrderKey(const QString& text) {
    return text.toUpper().toUtf8();
}

} // namespace kw::app
