/*
 * Builds the status-bar progress line from a label, a bar and a Stop button, and serves it as a
 * ProgressView, so work running beside the usable window reports through the same calls the
 * progress window takes. Begin clears the stop flag and shows the line, and End hides it. The Stop
 * button and Esc only set the flag, and the work sees it when it next polls Cancelled.
 */
#include "app/status_progress.h"

#include "app/dialogs/progress_dlg.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QShortcut>
#include <QToolButton>

namespace kw::app {

StatusProgress::StatusProgress(QWidget* parent) : QWidget(parent) {
    setObjectName("ListingProgress");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    MsgLbl = new QLabel(this);
    MsgLbl->setObjectName("MsgLbl");
    ProgBar = new QProgressBar(this);
    ProgBar->setObjectName("ProgBar");
    ProgBar->setRange(0, 100);
    ProgBar->setTextVisible(false);
    ProgBar->setFixedWidth(120);
    StopBtn = new QToolButton(this);
    StopBtn->setObjectName("StopBtn");
    StopBtn->setText("&Stop");
    StopBtn->setToolTip("Stop listing (Esc)");
    row->addWidget(MsgLbl);
    row->addWidget(ProgBar);
    row->addWidget(StopBtn);
    connect(StopBtn, &QToolButton::clicked, this, [this] { Cancel(); });
    // Esc anywhere in the window, while the line shows.
    auto* esc = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    // With WindowShortcut, Esc fires whichever widget of the window has focus, not only when this
    // line has it.
    esc->setContext(Qt::WindowShortcut);
    connect(esc, &QShortcut::activated, this, [this] { Cancel(); });
    // The line starts hidden and shows only between Begin and End.
    hide();
}

void StatusProgress::Begin(const QString& message) {
    cancelled_ = false;
    SetMessage(message);
    // A total of 0 puts the bar in its busy state until the work reports a real total.
    SetDone(0, 0);
    show();
}

void StatusProgress::End() {
    hide();
}

void StatusProgress::SetMessage(const QString& text) {
    MsgLbl->setText(text);
}

void StatusProgress::SetItemText(const QString& text) {
    MsgLbl->setToolTip(text);
}

void StatusProgress::SetDone(uint64_t done, uint64_t total) {
    if (total == 0) {
        // A 0..0 range makes QProgressBar show a moving busy indicator in place of a value.
        ProgBar->setRange(0, 0);
        return;
    }
    // The range is set back on every call, because an earlier call with no total left it at 0..0.
    ProgBar->setRange(0, 100);
    ProgBar->setValue(int(PercentOf(done, total)));
}

} // namespace kw::app
