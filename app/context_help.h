// F1 in every window of the editor: the help topic of the focused control
// (its "HelpContext" number, else the nearest parent's, else the window's),
// or in an open menu that of the highlighted item.
// The main window installs what opens a topic; each window its key.
#pragma once

#include <functional>

class QWidget;

namespace kw::app {

// The help context of the widget or of its nearest parent that has one; 0
// when none has.
int HelpContextOf(const QWidget* widget);

// What F1 does with the context found (the main window opens its help file).
void SetContextHelpHandler(std::function<void(int)> open);

// F1 in this window opens the topic of its focused control; F1 in an open
// menu the topic of its highlighted item.
void InstallContextHelpKey(QWidget* window);

} // namespace kw::app
