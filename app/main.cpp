// KwVtFe32: the editor's entry point.
#include "app/app_info.h"
#include "app/engine_dialogs.h"
#include "app/engine_facade.h"
#include "app/main_form.h"
#include "app/settings_store.h"
#include "app/termination.h"
#include "app/ui_services.h"
#include "platform/vfs/vfs.h"

#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace {

// Qt's own message for a missing display is a plugin error; say plainly
// what is needed instead.
bool DisplayAvailable() {
    // Any platform not beginning with "xcb" or "wayland" returns true at once; the prefix compare
    // sends "xcb" and "wayland-egl" on to the check of DISPLAY and WAYLAND_DISPLAY, while
    // "offscreen" never reaches it.
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform != nullptr && *platform != '\0' && std::strncmp(platform, "xcb", 3) != 0 &&
        std::strncmp(platform, "wayland", 7) != 0)
        return true; // offscreen, vnc and the like need no display
    // Either variable is enough; a variable set to an empty value counts as unset.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0')
            return true;
    }
    return false;
}

int Run(int argc, char** argv) {
    QApplication app(argc, argv);
    // The termination handling is installed on the application object, so QApplication must exist
    // first.
    kw::app::InstallTermination(app);
    QApplication::setApplicationName(kw::app::kAppTitle);
    QApplication::setApplicationDisplayName(kw::app::kAppTitle);
    kw::vfs::vfsInstance().SetOptions(kw::vfs::VFS_OPTIONS::Program());
    kw::app::InstallEngineDialogs();
    kw::app::QtUiServices ui;
    kw::app::FileSettingsStore settings;
    kw::app::TMainForm form(kw::app::MakeEngineFacade(), ui, settings, kw::vfs::vfsInstance(),
                            QApplication::arguments());
    // FormCreate shows the splash and starts the engine before the window appears; a SIGTERM that
    // arrives meanwhile skips show and exec, and the form's destructor then runs FormClose.
    form.FormCreate();
    if (kw::app::TerminationRequested()) // SIGTERM during the start: end as a close does
        return 0;
    form.show();
    // A zero-delay single shot fires only after exec has started processing events, so
    // MainLoopStarted marks the running loop rather than the start.
    QTimer::singleShot(0, &app, [] { kw::app::MainLoopStarted(); });
    return QApplication::exec();
}

} // namespace

int main(int argc, char** argv) {
    if (!DisplayAvailable()) {
        std::fprintf(stderr, "KwVtFe32: no display (DISPLAY is not set); run it in a desktop "
                             "session or under xvfb-run (xvfb-run make run)\n");
        return 1;
    }
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "KwVtFe32: %s\n", e.what());
        QMessageBox::critical(nullptr, kw::app::kAppTitle, QString::fromLocal8Bit(e.what()));
    }
    return 1;
}
