#include "app/termination.h"

#include "app/dialogs/progress_dlg.h"

#include <QApplication>
#include <QDialog>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace kw::app {

namespace {

std::atomic<bool> gRequested{false}; // set by the signal handler itself
bool gUnwinding = false;
bool gMainLoop = false;
int gPipe[2] = {-1, -1};

void OnSignal(int) {
    gRequested.store(true);
    char byte = 1;
    ssize_t n = write(gPipe[1], &byte, 1);
    (void)n;
}

// Cancels the running operation and rejects every open dialog; once only the
// main loop turns, closes the windows as the user's close does. Until then it
// looks again shortly (the boxes' own loops must return first).
void Unwind() {
    for (TVtfeProgDlg* progress : {ExtImgProgDlg, VtfeProgDlg})
        if (progress != nullptr)
            progress->Cancel();
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* dialog = qobject_cast<QDialog*>(w); dialog != nullptr && dialog->isVisible())
            dialog->reject();
    if (gMainLoop && QThread::currentThread()->loopLevel() <= 1 && !ProgressWindowUp()) {
        QApplication::quit();
        return;
    }
    QTimer::singleShot(20, qApp, &Unwind);
}

} // namespace

bool TerminationRequested() {
    return gRequested.load();
}

void RequestTermination() {
    gRequested.store(true);
    if (gUnwinding)
        return;
    gUnwinding = true;
    Unwind();
}

void MainLoopStarted() {
    gMainLoop = true;
}

void InstallTermination(QApplication& app) {
    if (pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    auto* notifier = new QSocketNotifier(gPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
        char drain[16];
        while (read(gPipe[0], drain, sizeof drain) > 0) {
        }
        RequestTermination();
    });
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
}

} // namespace kw::app
