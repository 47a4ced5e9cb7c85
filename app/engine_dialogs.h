// The engine's questions and messages as Qt message boxes: the dialog the
// engine's user interface asks through once the application exists.
#pragma once

#include "engine/core/ui_interface.h"

#include <QMessageBox>

#include <cstdint>
#include <string>

namespace kw::app {

// The standard buttons of the engine's button flags (its "All" button has
// no standard one and is added by the dialog itself). A question with Yes
// and No offers no Retry.
QMessageBox::StandardButtons EngineButtons(uint32_t buttonFlags);
UI_MODAL_RESULT EngineResult(QMessageBox::StandardButton button);
// A window title as the window manager shows it (Qt adds the program's
// display name).
QString ShownTitle(const QString& title);
// The width a window needs for its title as the window manager shows it
// (the title bar's font is the window manager's; the window's bold font
// with room for the frame's buttons is a safe measure).
int TitleBarWidth(const QWidget& window);
// Makes a message box wide enough that its title, as the window manager
// shows it, is not cut in the title bar.
void FitTitle(QMessageBox& box);
// Shows the text captioned with the program's title; dialogType 1
// information, 2 confirmation, 3 warning, 4 error.
UI_MODAL_RESULT EngineQuestionDialog(const std::string& text, uint32_t dialogType,
                                     uint32_t buttonFlags);
// Makes EngineQuestionDialog the engine's dialog.
void InstallEngineDialogs();

} // namespace kw::app
