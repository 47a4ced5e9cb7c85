// The progress line in the main window's status bar, for work that goes on
// while the window stays usable (a large folder being listed): a message, a
// bar and a Stop button. Stop (or Esc in the window) asks the work to stop,
// as Cancel does in the progress window; the work reads it at its next step.
#pragma once

#include "app/progress_view.h"

#include <QWidget>

class QLabel;
class QProgressBar;
class QToolButton;

namespace kw::app {

class StatusProgress final : public QWidget, public ProgressView {
    Q_OBJECT
public:
    explicit StatusProgress(QWidget* parent = nullptr);
    // Shows the line for a new piece of work (the stop request cleared).
    void Begin(const QString& message);
    // Hides the line.
    void End();

    void SetMessage(const QString& text) override;
    void SetItemText(const QString& text) override;
    // No total (0): the bar only shows that work goes on.
    void SetDone(uint64_t done, uint64_t total) override;
    bool Cancelled() const override { return cancelled_; }
    void Cancel() override { cancelled_ = true; }

    QLabel* MsgLbl = nullptr;
    QProgressBar* ProgBar = nullptr;
    QToolButton* StopBtn = nullptr;

private:
    bool cancelled_ = false;
};

} // namespace kw::app
