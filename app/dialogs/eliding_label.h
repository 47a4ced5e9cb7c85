// A one-line label that never cuts its text at its edge: where the text does
// not fit, it is shown cut in the middle (a path keeps its file name) and the
// whole text is the label's tooltip. text() stays the whole text.
#pragma once

#include <QLabel>

class QFontMetrics;

namespace kw::app {

// The text cut to width: whole when it fits; else, when it holds a path
// ("/" or "\" in it), the part before its last separator is cut in the
// middle and the rest (the file name and what follows it) kept whole,
// cut itself only when it alone is wider; text without a separator is cut
// in the middle.
QString ElideKeepingName(const QString& text, const QFontMetrics& metrics, int width);

// Owns nothing but the text it shows.
class ElidingLabel final : public QLabel {
    Q_OBJECT
public:
    explicit ElidingLabel(QWidget* parent = nullptr, int widestHint = 480);
    // The text as drawn at the label's present width.
    QString ShownText() const;
    // No wider than widestHint asks for: a long text does not widen its window.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    int TextWidth() const;
    void UpdateToolTip();

    int widestHint_;
};

} // namespace kw::app
