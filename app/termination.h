// A request to end the editor from outside (SIGTERM, as a desktop logout
// sends): the flag that it came, and the unwinding that closes the boxes
// and dialogs open at that moment before the main window closes, so that no
// item is released while code behind a box still uses it.
#pragma once

class QApplication;

namespace kw::app {

// Whether SIGTERM has arrived. Boxes and dialogs asked after it are not
// shown: they answer Cancel.
bool TerminationRequested();

// Routes SIGTERM into the event loop (the handler only writes to a pipe).
void InstallTermination(QApplication& app);

// Marks the main event loop as running; until then a request only closes
// the open boxes, and the caller ends the start itself.
void MainLoopStarted();

// Acts as SIGTERM does (for tests).
void RequestTermination();

} // namespace kw::app
