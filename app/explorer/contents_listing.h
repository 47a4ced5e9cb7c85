// The pieces of a contents listing that is shown in slices: the budget of
// one slice, the batch that adds a slice's rows to the list in one step, and
// the order key of a row's text. A slice ends after its entries or its time,
// whichever comes first, and then the window's events run again.
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QString>

#include <cstdint>

class QTreeWidget;
class QTreeWidgetItem;

namespace kw::app {

// What one slice of a listing may do: read or show at most `entries`
// entries, and stop taking more once `milliseconds` have passed after the
// first kAtLeast (a small folder is always listed within the call that
// selects it, however slow the machine).
class SliceBudget {
public:
    static constexpr int kEntries = 500;
    static constexpr int kAtLeast = 256;
    static constexpr int kMilliseconds = 25;
    explicit SliceBudget(int entries = kEntries, int milliseconds = kMilliseconds);
    // Counts one entry; false (and nothing counted) once the slice is used up.
    bool Take();
    int Taken() const { return taken_; }

private:
    int entries_;
    int milliseconds_;
    int taken_ = 0;
    QElapsedTimer clock_;
};

// The rows the explorer items add to one list while the batch is open; they
// reach the list in one insertion when it closes (the list's model hears of
// them once, not once per row). Batches nest: an inner one for the same
// list collects into itself and adds its rows when it closes. Window thread.
class RowBatch {
public:
    explicit RowBatch(QTreeWidget* list);
    ~RowBatch();
    RowBatch(const RowBatch&) = delete;
    RowBatch& operator=(const RowBatch&) = delete;

    // The innermost open batch of list, or null.
    static RowBatch* Of(const QTreeWidget* list);
    void Add(QTreeWidgetItem* row) { rows_.append(row); }
    // The rows collected and not added yet.
    const QList<QTreeWidgetItem*>& Rows() const { return rows_; }
    // Adds the rows collected so far to the list.
    void Flush();

private:
    QTreeWidget* list_;
    QList<QTreeWidgetItem*> rows_;
    RowBatch* outer_;
};

// The contents list's order of two texts of the same kind, as one key:
// the text upper-cased, in UTF-8, compared byte by byte.
QByteArray ListOrderKey(const QString& text);

} // namespace kw::app
