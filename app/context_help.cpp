#include "app/context_help.h"

#include <QApplication>
#include <QShortcut>
#include <QVariant>
#include <QWidget>

namespace kw::app {

namespace {

std::function<void(int)>& Handler() {
    static std::function<void(int)> open;
    return open;
}

} // namespace

int HelpContextOf(const QWidget* widget) {
    for (const QWidget* w = widget; w != nullptr; w = w->parentWidget()) {
        const int context = w->property("HelpContext").toInt();
        if (context > 0)
            return context;
    }
    return 0;
}

void SetContextHelpHandler(std::function<void(int)> open) {
    Handler() = std::move(open);
}

void InstallContextHelpKey(QWidget* window) {
    auto* key = new QShortcut(QKeySequence(Qt::Key_F1), window);
    key->setContext(Qt::WindowShortcut);
    QObject::connect(key, &QShortcut::activated, window, [window] {
        QWidget* focus = QApplication::focusWidget();
        if (focus == nullptr || focus->window() != window)
            focus = window;
        if (Handler())
            Handler()(HelpContextOf(focus));
    });
}

} // namespace kw::app
