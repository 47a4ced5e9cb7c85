/*
 * Shared helpers for the GUI tests. They read a file's bytes, pull a file out of a disk image with
 * mtools' mcopy, save window or screen shots only when KW_SHOT_DIR is set, and point KW_DISKS at a
 * blank 1 MiB disk. They also expand the main form's tree down to a folder or image node. CutTexts
 * checks a window's size against a screen and its title width, then hands each visible label to
 * CheckLabel and each visible tree to CheckTree. RunCopy swaps FakeUi's modal hook for a callback
 * while the copy menu item runs.
 */
#include "tests/app/form_fixture.h"

#include "app/dialogs/copy_to_image_dlg.h"
#include "app/dialogs/eliding_label.h"
#include "app/engine_dialogs.h"

#include <QApplication>
#include <QGuiApplication>
#include <QHeaderView>
#include <QHelpEvent>
#include <QLabel>
#include <QScreen>
#include <QTest>
#include <QToolTip>
#include <QTreeWidget>
#include <QTreeWidgetItem>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

namespace kw::test {

std::string FileBytes(const std::filesystem::path& file) {
    // A file that cannot be opened reads as an empty string, because the stream yields no
    // characters.
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string McopyBytes(const std::string& raw, const std::string& inVolume,
                       const std::filesystem::path& scratch) {
    // The scratch file is cleared first. On a nonzero exit the literal "mcopy failed" is returned,
    // so a comparison with expected bytes fails with a readable value.
    std::filesystem::remove(scratch);
    const std::string cmd = "mcopy -n -i " + raw + " '::/" + inVolume + "' " + scratch.string();
    return std::system(cmd.c_str()) == 0 ? FileBytes(scratch) : "mcopy failed";
}

void SaveShot(QWidget& window, const char* name) {
    const char* dir = std::getenv("KW_SHOT_DIR");
    if (dir == nullptr)
        return;
    window.show();
    // The 200 ms wait lets the shown window paint before it is grabbed. On a failed save, QVERIFY2
    // records the failure in the running test and returns from this function.
    QTest::qWait(200);
    const QString path = QString(dir) + "/" + name;
    QVERIFY2(window.grab().save(path), qPrintable("cannot write " + path));
}

void SaveScreen(const char* name) {
    const char* dir = std::getenv("KW_SHOT_DIR");
    if (dir == nullptr)
        return;
    QTest::qWait(200);
    const QString path = QString(dir) + "/" + name;
    // Window id 0 grabs the whole primary screen, so title bars drawn by the window manager appear
    // in the shot.
    QVERIFY2(QGuiApplication::primaryScreen()->grabWindow(0).save(path),
             qPrintable("cannot write " + path));
}

void UseEmptyDisk(const TempDir& dir) {
    // Seeking to 1,048,575 and writing a single byte makes the file exactly 1 MiB. setenv
    // overwrites any earlier KW_DISKS.
    std::ofstream(dir / "disk.img").seekp((1 << 20) - 1).put('\0');
    setenv("KW_DISKS", (dir / "disk.img").c_str(), 1);
}

QTreeWidgetItem* FolderNode(app::TMainForm& form, const QString& name) {
    // The T: drive node is expanded before its children are searched. The folder found is expanded
    // in turn, so ImageNode can look inside it.
    QTreeWidgetItem* t = Child(form.MyComputerNode(), " (T:)");
    t->setExpanded(true);
    QTreeWidgetItem* folder = Child(t, name);
    if (folder != nullptr)
        folder->setExpanded(true);
    return folder;
}

QTreeWidgetItem* ImageNode(app::TMainForm& form, const QString& folder, const QString& name) {
    QTreeWidgetItem* image = Child(FolderNode(form, folder), name);
    if (image != nullptr)
        image->setExpanded(true);
    return image;
}

namespace {

// The room a label has for its text.
int LabelRoom(const QLabel& label) {
    // Example: a contents width of 200, a margin of 3 and an indent of -1 leave 200 - 6 - 0 = 194
    // pixels, since a negative indent counts as zero.
    return label.contentsRect().width() - 2 * label.margin() - std::max(label.indent(), 0);
}

// A label's text cut: its lines lower than the font (a row squeezed, the
// lower parts of its letters lost), a wrapped text given fewer lines than
// it needs, or one line cut at its edge without the whole text as its
// tooltip.
void CheckLabel(const QLabel& label, QStringList* cut) {
    // Labels with no text, and labels showing a pixmap, are skipped.
    if (label.text().isEmpty() || !label.pixmap().isNull())
        return;
    const int room = label.contentsRect().height() - 2 * label.margin();
    // A row lower than the font squeezes its text. A wrapped label lower than heightForWidth at
    // its width has fewer lines than it needs.
    if (room < label.fontMetrics().height() ||
        (label.wordWrap() && label.height() < label.heightForWidth(label.width()))) {
        *cut << QString("label %1 (%2 pixels high): %3")
                    .arg(label.objectName())
                    .arg(label.height())
                    .arg(label.text());
        return;
    }
    // Wrapped text that passed the height checks is not cut by width.
    if (label.wordWrap())
        return;
    QString text = label.text();
    // With a buddy, the & marks a mnemonic that is not drawn, so it is left out of the
    // measurement.
    if (label.buddy() != nullptr)
        text.remove('&');
    const auto* eliding = qobject_cast<const app::ElidingLabel*>(&label);
    // An ElidingLabel is whole when its shown text equals the full text. Any other label is whole
    // when the text's advance fits LabelRoom.
    const bool whole = eliding != nullptr
                           ? eliding->ShownText() == text
                           : label.fontMetrics().horizontalAdvance(text) <= LabelRoom(label);
    if (!whole && label.toolTip() != label.text())
        *cut << "label " + label.objectName() + ": " + label.text();
}

// The tooltip a user sees over a cell of a tree: its own, or what the view
// shows when the mouse rests there (empty for a cell out of view).
QString ShownToolTip(QTreeWidget& tree, QTreeWidgetItem* node, int column) {
    // The node's own tooltip wins. Otherwise the cell's rectangle is built from the column
    // position and the row.
    if (!node->toolTip(column).isEmpty())
        return node->toolTip(column);
    const QRect row = tree.visualItemRect(node);
    const QRect cell(tree.columnViewportPosition(column), row.y(), tree.columnWidth(column),
                     row.height());
    if (!tree.viewport()->rect().contains(cell.center()))
        return QString();
    // Any tooltip left open is hidden before the synthetic hover, so its text cannot be read back
    // for this cell. It is hidden again afterwards.
    QToolTip::hideText();
    QHelpEvent hover(QEvent::ToolTip, cell.center(), tree.viewport()->mapToGlobal(cell.center()));
    QApplication::sendEvent(tree.viewport(), &hover);
    const QString shown = QToolTip::isVisible() ? QToolTip::text() : QString();
    QToolTip::hideText();
    return shown;
}

// The nodes of a tree, each cell against its column (the first one's
// indentation and icon taken off).
void CheckTree(QTreeWidget& tree, QStringList* cut) {
    const QFontMetrics metrics(tree.font());
    // Nodes are walked depth first with an explicit stack. A hidden node skips its whole subtree,
    // and only the children of expanded nodes are pushed.
    std::vector<std::pair<QTreeWidgetItem*, int>> nodes; // node, depth
    for (int i = 0; i < tree.topLevelItemCount(); ++i)
        nodes.emplace_back(tree.topLevelItem(i), 0);
    while (!nodes.empty()) {
        auto [node, depth] = nodes.back();
        nodes.pop_back();
        if (node->isHidden())
            continue;
        for (int c = 0; c < tree.columnCount(); ++c) {
            if (tree.isColumnHidden(c) || node->text(c).isEmpty())
                continue;
            // The room is the width minus 8 pixels, minus the icon and 4 pixels when there is an
            // icon. Column 0 also loses one indentation per depth level, plus one more when the
            // root is decorated. Example: with depth 2, indentation 20 and a decorated root,
            // column 0 loses 60 pixels.
            int room = tree.columnWidth(c) - 8;
            if (!node->icon(c).isNull())
                room -= tree.iconSize().width() + 4;
            if (c == 0)
                room -= tree.indentation() * (depth + (tree.rootIsDecorated() ? 1 : 0));
            if (metrics.horizontalAdvance(node->text(c)) > room &&
                ShownToolTip(tree, node, c) != node->text(c))
                *cut << "node of " + tree.objectName() + ": " + node->text(c);
        }
        if (node->isExpanded())
            for (int i = 0; i < node->childCount(); ++i)
                nodes.emplace_back(node->child(i), depth + 1);
    }
}

} // namespace

QStringList CutTexts(QWidget& window, QSize screen) {
    QStringList cut;
    // Size and title checks apply only when the widget is a top-level window.
    if (window.isWindow() && window.width() > screen.width())
        cut << QString("window %1 is %2 pixels wide").arg(window.objectName()).arg(window.width());
    if (window.isWindow() && window.height() > screen.height())
        cut << QString("window %1 is %2 pixels high").arg(window.objectName()).arg(window.height());
    if (window.isWindow() && app::TitleBarWidth(window) > window.width())
        cut << "title: " + window.windowTitle();
    // findChildren searches all descendants. The window itself is added when it is a label or a
    // tree, and only items visible within the window are checked.
    QList<QLabel*> labels = window.findChildren<QLabel*>();
    QList<QTreeWidget*> trees = window.findChildren<QTreeWidget*>();
    if (auto* label = qobject_cast<QLabel*>(&window))
        labels << label;
    if (auto* tree = qobject_cast<QTreeWidget*>(&window))
        trees << tree;
    for (const QLabel* label : labels)
        if (label == &window || label->isVisibleTo(&window))
            CheckLabel(*label, &cut);
    for (QTreeWidget* tree : trees)
        if (tree == &window || tree->isVisibleTo(&window))
            CheckTree(*tree, &cut);
    return cut;
}

void RunCopy(app::TMainForm& form, FakeUi& ui,
             const std::function<void(app::TCopyToImageDlg&)>& user) {
    // The hook stands in for the dialog's modal run. It casts to TCopyToImageDlg, so it expects
    // only the copy dialog to open modally. user is captured by reference, which is why the hook
    // is cleared before RunCopy returns.
    ui.modal = [&user](QDialog& d) {
        auto& dlg = static_cast<app::TCopyToImageDlg&>(d);
        dlg.FormShow();
        user(dlg);
        return dlg.result();
    };
    form.CopyToImgMnuItmClick();
    ui.modal = nullptr;
}

} // namespace kw::test
