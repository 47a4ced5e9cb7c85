/*
 * Draws one line of label text that, when too wide, is cut in the middle, keeping a path's file
 * name whole and offering the whole text as a tooltip. ElideKeepingName does the cutting from a
 * font and a width; ElidingLabel feeds it the room left inside its frame, margins and indent.
 * paintEvent draws that cut text itself instead of letting QLabel draw, so text() keeps the whole
 * string. The tooltip is brought up to date on every paint, resize and tooltip event, so it
 * follows the width the label has at that moment.
 */
#include "app/dialogs/eliding_label.h"

#include <QEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QStyle>

#include <algorithm>

namespace kw::app {

QString ElideKeepingName(const QString& text, const QFontMetrics& metrics, int width) {
    if (metrics.horizontalAdvance(text) <= width)
        return text;
    // Whichever separator comes last wins, so a path mixing "/" and "\" is split at its final
    // component.
    const qsizetype sep = std::max(text.lastIndexOf('/'), text.lastIndexOf('\\'));
    if (sep < 0)
        return metrics.elidedText(text, Qt::ElideMiddle, width);
    // The name keeps its leading separator: for "C:\dir\file.kwi" it is "\file.kwi", and only
    // "C:\dir" is cut, to the width the name leaves.
    const QString name = text.mid(sep); // "/file.kwi'" and what follows it
    const int nameWidth = metrics.horizontalAdvance(name);
    // At sep 0 the whole text is the name, so there are no folders to cut.
    if (sep == 0 || nameWidth >= width)
        return metrics.elidedText(name, Qt::ElideMiddle, width);
    return metrics.elidedText(text.left(sep), Qt::ElideMiddle, width - nameWidth) + name;
}

ElidingLabel::ElidingLabel(QWidget* parent, int widestHint)
    : QLabel(parent), widestHint_(widestHint) {
    setWordWrap(false);
    setTextFormat(Qt::PlainText);
}

// The room inside the frame, the margins and the indent.
int ElidingLabel::TextWidth() const {
    // Clamped at 0 so a label narrower than its margins never asks for a negative width.
    return std::max(contentsRect().width() - 2 * margin() - std::max(indent(), 0), 0);
}

QString ElidingLabel::ShownText() const {
    return ElideKeepingName(text(), fontMetrics(), TextWidth());
}

QSize ElidingLabel::sizeHint() const {
    QSize size = QLabel::sizeHint();
    size.setWidth(std::min(size.width(), widestHint_));
    return size;
}

QSize ElidingLabel::minimumSizeHint() const {
    QSize size = QLabel::minimumSizeHint();
    // The label may shrink to about twelve characters, not to its whole text.
    size.setWidth(std::min(size.width(), fontMetrics().horizontalAdvance(QString(12, 'x'))));
    return size;
}

void ElidingLabel::UpdateToolTip() {
    const bool cut = ShownText() != text();
    // setToolTip is called only when the tooltip really changes.
    if (cut && toolTip() != text())
        setToolTip(text());
    else if (!cut && !toolTip().isEmpty())
        setToolTip(QString());
}

bool ElidingLabel::event(QEvent* event) {
    if (event->type() == QEvent::ToolTip)
        UpdateToolTip();
    return QLabel::event(event);
}

void ElidingLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    UpdateToolTip();
}

void ElidingLabel::paintEvent(QPaintEvent*) {
    UpdateToolTip();
    QPainter painter(this);
    drawFrame(&painter);
    // Mirrors the room QLabel gives its text; a zero or negative indent adds nothing.
    QRect room = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
    if (indent() > 0)
        room.adjust(indent(), 0, 0, 0);
    // Flips left and right alignment for a right-to-left layout.
    const Qt::Alignment align = QStyle::visualAlignment(layoutDirection(), alignment());
    style()->drawItemText(&painter, room, int(align | Qt::TextSingleLine), palette(), isEnabled(),
                          ShownText(), foregroundRole());
}

} // namespace kw::app
