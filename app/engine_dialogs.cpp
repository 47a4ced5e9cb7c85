/*
 * Turns the engine's question requests into modal Qt message boxes. EngineQuestionDialog maps the
 * button flags to standard buttons through EngineButtons and adds an extra All button when asked.
 * It widens the box with FitTitle so the title is not cut, then maps the clicked button back
 * through EngineResult. InstallEngineDialogs registers it with the engine. Once termination is
 * requested, every question is answered Cancel without showing a box.
 */
#include "app/engine_dialogs.h"

#include "app/app_info.h"
#include "app/termination.h"

#include <QApplication>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGuiApplication>
#include <QPushButton>

namespace kw::app {

QMessageBox::StandardButtons EngineButtons(uint32_t flags) {
    QMessageBox::StandardButtons b;
    if (flags & UI_BUTTON_OK)
        b |= QMessageBox::Ok;
    if (flags & UI_BUTTON_YES_NO)
        b |= QMessageBox::Yes | QMessageBox::No;
    if (flags & UI_BUTTON_YES_TO_ALL)
        b |= QMessageBox::YesToAll;
    if (flags & UI_BUTTON_NO_TO_ALL)
        b |= QMessageBox::NoToAll;
    // Beside Yes and No the retry bit adds nothing: a retry answer means No to
    // the engine there (the table repair asks with both bits).
    if ((flags & UI_BUTTON_RETRY) && !(flags & UI_BUTTON_YES_NO))
        b |= QMessageBox::Retry;
    if (flags & UI_BUTTON_IGNORE)
        b |= QMessageBox::Ignore;
    if (flags & UI_BUTTON_ABORT)
        b |= QMessageBox::Abort;
    if (flags & UI_BUTTON_CANCEL)
        b |= QMessageBox::Cancel;
    // With no flags at all, the box still gets an Ok button. When only All is asked, no standard
    // button is added, since the dialog adds All itself.
    if (b == QMessageBox::NoButton && !(flags & UI_BUTTON_ALL))
        b = QMessageBox::Ok;
    return b;
}

UI_MODAL_RESULT EngineResult(QMessageBox::StandardButton button) {
    switch (button) {
    case QMessageBox::Ok:
        return UI_MODAL_RESULT::Ok;
    case QMessageBox::Cancel:
        return UI_MODAL_RESULT::Cancel;
    case QMessageBox::Abort:
        return UI_MODAL_RESULT::Abort;
    case QMessageBox::Retry:
        return UI_MODAL_RESULT::Retry;
    case QMessageBox::Ignore:
        return UI_MODAL_RESULT::Ignore;
    case QMessageBox::Yes:
        return UI_MODAL_RESULT::Yes;
    case QMessageBox::No:
        return UI_MODAL_RESULT::No;
    case QMessageBox::NoToAll:
        return UI_MODAL_RESULT::NoToAll;
    case QMessageBox::YesToAll:
        return UI_MODAL_RESULT::YesToAll;
    default:
        return UI_MODAL_RESULT::Cancel; // closed without a button
    }
}

QString ShownTitle(const QString& title) {
    // As Qt hands a title to the window manager: the application's display
    // name after it, unless it ends with that name already.
    const QString name = QGuiApplication::applicationDisplayName();
    // With display name "App", title "Restore" becomes "Restore — App", and "App" stays "App". An
    // empty title becomes "App". With no display name, the title is returned unchanged.
    if (name.isEmpty() || title.endsWith(name))
        return title.isEmpty() ? name : title;
    return title + QString::fromUtf8(" \u2014 ") + name;
}

int TitleBarWidth(const QWidget& window) {
    QFont font = window.font();
    font.setBold(true);
    return QFontMetrics(font).horizontalAdvance(ShownTitle(window.windowTitle())) + 160;
}

void FitTitle(QMessageBox& box) {
    auto* grid = qobject_cast<QGridLayout*>(box.layout());
    if (grid == nullptr)
        return;
    const int width = TitleBarWidth(box);
    // The spacer takes a new row spanning every column, so it only sets the box's minimum width
    // and moves none of its contents. A box whose layout is not a grid is left as is.
    grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Fixed),
                  grid->rowCount(), 0, 1, grid->columnCount());
}

UI_MODAL_RESULT EngineQuestionDialog(const std::string& text, uint32_t dialogType,
                                     uint32_t buttonFlags) {
    if (TerminationRequested())
        return UI_MODAL_RESULT::Cancel;
    static const QMessageBox::Icon kIcons[] = {QMessageBox::NoIcon, QMessageBox::Information,
                                               QMessageBox::Question, QMessageBox::Warning,
                                               QMessageBox::Critical};
    // dialogType indexes the icon table; 0 and any value from 5 up show no icon.
    QMessageBox box(dialogType < 5 ? kIcons[dialogType] : QMessageBox::NoIcon, kAppTitle,
                    QString::fromStdString(text), EngineButtons(buttonFlags),
                    QApplication::activeWindow());
    QPushButton* all = nullptr;
    if (buttonFlags & UI_BUTTON_ALL)
        all = box.addButton("&All", QMessageBox::AcceptRole);
    FitTitle(box);
    box.exec();
    // All is not a standard button, so it is matched by pointer first; the standard mapping would
    // turn it into Cancel.
    if (all != nullptr && box.clickedButton() == all)
        return UI_MODAL_RESULT::All;
    return EngineResult(box.standardButton(box.clickedButton()));
}

void InstallEngineDialogs() {
    kwSetQuestionDialog(&EngineQuestionDialog);
}

} // namespace kw::app
