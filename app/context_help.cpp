#include "app/context_help.h"

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QShortcut>
#include <QVariant>
#include <QWidget>

namespace kw::app {

namespace {

std::function<void(int)>& Handler() {
    static std::function<void(int)> open;
    return open;
}

// The help context of a menu item: its own, else that of the submenu it
// opens, else that of its menu (or the window's); 0 when none has.
int MenuItemContext(QMenu* menu) {
    const QAction* item = menu->activeAction();
    if (item != nullptr && item->property("HelpContext").toInt() > 0)
        return item->property("HelpContext").toInt();
    if (item != nullptr && item->menu() != nullptr &&
        item->menu()->property("HelpContext").toInt() > 0)
        return item->menu()->property("HelpContext").toInt();
    return HelpContextOf(menu);
}

// F1 in an open menu (which holds the keyboard, so the windows' keys never
// hear it): the menus close and the highlighted item's topic opens.
class MenuHelpKey final : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* menu = qobject_cast<QMenu*>(watched);
        if (menu == nullptr || event->type() != QEvent::KeyPress ||
            static_cast<QKeyEvent*>(event)->key() != Qt::Key_F1)
            return false;
        const int context = MenuItemContext(menu);
        for (QWidget* w = menu; qobject_cast<QMenu*>(w) != nullptr;
             w = qobject_cast<QMenu*>(w)->parentWidget())
            w->close();
        if (Handler())
            Handler()(context);
        return true;
    }
};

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
    static MenuHelpKey* menus = nullptr;
    if (menus == nullptr) {
        menus = new MenuHelpKey(qApp);
        qApp->installEventFilter(menus);
    }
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
