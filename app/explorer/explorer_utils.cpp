/*
 * Helpers that turn sizes and FILETIMEs into display text and apply "Title,WIDTH_ID,ALIGN_ID"
 * column specs to a QTreeWidget. SizeColumnFit sizes the size columns: it is built from the specs,
 * Measure is fed rows in batches, and Apply runs last. Typed, drive and host paths convert through
 * the namespace's DriveTable. Drive and hidden-partition captions are read from the VFS and become
 * VtfeDrive items unless a child with that caption exists. Folders are created through the VFS,
 * with undo for "\\.\" paths and parent syncing for others, and EnsureDirectory asks the user
 * first.
 */
#include "app/explorer/explorer_utils.h"

#include "app/engine_facade.h"
#include "app/explorer/restore_file.h"
#include "app/explorer/vtfe_drive.h"
#include "app/explorer/vtfe_item.h"
#include "app/ui_services.h"
#include "include/filetime.h"
#include "platform/drives/drive_table.h"
#include "platform/drives/host_path.h"
#include "platform/vfs/vfs.h"

#include <QDateTime>
#include <QDir>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLocale>
#include <QStyle>
#include <QTreeWidget>

#include <algorithm>

#include <cerrno>
#include <cstdio>
#include <pwd.h>

namespace kw::app {
namespace {

std::string U8(const QString& s) {
    return s.toStdString();
}

// Duplicates are found by column 0 text alone, so a rebuild adds only drives whose caption is new.
bool HasChildWithText(QTreeWidgetItem* node, const QString& text) {
    for (int i = 0; i < node->childCount(); ++i)
        if (node->child(i)->text(0) == text)
            return true;
    return false;
}

// The label part of a drive caption: the share of a network drive, else the
// volume label of a drive that is not removable.
QString DriveLabel(vfs::VFS_NAMESPACE& vfs, const std::string& path, uint32_t flags) {
    std::string text;
    // A network name wins when the call succeeds with non-empty text. Otherwise, removable drives
    // are not asked for a label and get an empty label part.
    if (vfs.GetNetworkName(path, &text) && !text.empty())
        return QString::fromStdString(text);
    text.clear();
    if ((flags & vfs::DRIVE_REMOVABLE) == 0)
        vfs.GetVolumeLabel(path + "\\", &text);
    return QString::fromStdString(text);
}

} // namespace

DriveType DriveTypeFromFlags(uint32_t flags) {
    if (flags & vfs::DRIVE_REMOTE)
        return DRIVETYPE_REMOTE;
    // The whole DRIVE_CDROM mask must be set. It is tested before DRIVE_REMOVABLE, so flags
    // holding both read as CD-ROM; DRIVE_REMOTE outranks both.
    if ((flags & vfs::DRIVE_CDROM) == vfs::DRIVE_CDROM)
        return DRIVETYPE_CDROM;
    if (flags & vfs::DRIVE_REMOVABLE)
        return DRIVETYPE_REMOVABLE;
    return DRIVETYPE_FIXED;
}

QString FormatByteSize(uint64_t bytes) {
    constexpr uint64_t kGiB = 1ULL << 30, kMiB = 1ULL << 20;
    if (bytes >= kGiB) {
        // For example, 3221225472 bytes is 3.0 GiB and gives "3.00", which becomes "3,00 GB" in a
        // locale whose decimal point is a comma.
        float gb = static_cast<float>(bytes) * (1.0f / static_cast<float>(kGiB));
        QString text = QString::number(static_cast<double>(gb), 'f', 2);
        text.replace('.', QLocale().decimalPoint());
        return text + " GB";
    }
    if (bytes >= kMiB)
        return QString::number(bytes / kMiB) + " MB";
    // 1025 bytes gives "1 KB"; 1024 itself still reads "1024 bytes".
    if (bytes > 1024)
        return QString::number(bytes / 1024) + " KB";
    return QString::number(bytes) + " bytes";
}

namespace {

// The milliseconds since 1970 of a FILETIME; false before 1970.
bool FileTimeMs(uint64_t filetime, qint64* ms) {
    // Times before kUnixEpoch, 0 among them, give false, so callers show empty text.
    if (filetime < kwtime::kUnixEpoch)
        return false;
    int64_t seconds = 0;
    long nanoseconds = 0;
    kwtime::ToUnix(filetime, &seconds, &nanoseconds);
    *ms = seconds * 1000 + nanoseconds / 1000000;
    return true;
}

QString DateTimeText(const QLocale& locale, const QDateTime& t) {
    return locale.toString(t.date(), QLocale::ShortFormat) + " " +
           locale.toString(t.time(), QLocale::ShortFormat);
}

} // namespace

QString FormatFileTime(uint64_t filetime, bool toLocal) {
    qint64 ms = 0;
    if (!FileTimeMs(filetime, &ms))
        return {};
    // The instant is built in UTC and moved to local time only on request, before the locale's
    // short formats are applied.
    QDateTime t = QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
    if (!t.isValid())
        return {};
    if (toLocal)
        t = t.toLocalTime();
    return DateTimeText(QLocale(), t);
}

FileTimeFormatter::FileTimeFormatter(bool toLocal)
    : zone_(toLocal ? QTimeZone::systemTimeZone() : QTimeZone::utc()) {
    // An invalid zone falls back to UTC, so times still show.
    if (!zone_.isValid())
        zone_ = QTimeZone::utc();
}

QString FileTimeFormatter::operator()(uint64_t filetime) const {
    qint64 ms = 0;
    if (!FileTimeMs(filetime, &ms))
        return {};
    const QDateTime t = QDateTime::fromMSecsSinceEpoch(ms, zone_);
    return t.isValid() ? DateTimeText(locale_, t) : QString();
}

// Keeps ASCII digits only: "1,234 KB" gives "1234".
QString DigitsOnly(const QString& text) {
    QString out;
    for (QChar c : text)
        if (c >= '0' && c <= '9')
            out += c;
    return out;
}

QString StripTrailing(const QString& text, QChar suffix) {
    // Removes at most one suffix character: "C:\dir\" gives "C:\dir".
    return text.endsWith(suffix) ? text.left(text.size() - 1) : text;
}

// Traced with base "C:" and path "C:\a\b\f.txt": rest skips past its first "\" to "a\b\f.txt", and
// the part before the last "\" gives "a\b". The path comes back whole when base is absent or no
// "\" follows it, and empty when one name remains.
QString SubPathAfter(const QString& base, const QString& path) {
    qsizetype at = path.indexOf(base);
    if (at < 0)
        return path;
    QString rest = path.mid(at);
    qsizetype slash = rest.indexOf('\\');
    if (slash < 0)
        return path;
    rest = rest.mid(slash + 1);
    qsizetype last = rest.lastIndexOf('\\');
    return last < 0 ? QString() : rest.left(last);
}

int ColumnWidthOf(const QString& id) {
    static const std::pair<const char*, int> kWidths[] = {
        {"COL_WIDTH_NAME", 175},   {"COL_WIDTH_TYPE", 125},  {"COL_WIDTH_SIZE", 90},
        {"COL_WIDTH_DATE", 150},   {"COL_WIDTH_DRVLTR", 75}, {"COL_WIDTH_FILESYS", 100},
        {"COL_WIDTH_PRILOG", 100}, {"COL_WIDTH_ATTRIB", 75},
    };
    for (const auto& [name, px] : kWidths)
        if (id == QLatin1String(name))
            return px;
    return -1;
}

void ApplyColumnSpecs(QTreeWidget* list, const QStringList& specs) {
    // Repaints are held off while columns change and resumed at the end.
    list->setUpdatesEnabled(false);
    list->setColumnCount(static_cast<int>(specs.size()));
    QTreeWidgetItem* header = list->headerItem();
    for (int i = 0; i < specs.size(); ++i) {
        QString spec = specs[i];
        // Parts are read from the right. For "Size,COL_WIDTH_SIZE,AL_RIGHT", alignment is
        // AL_RIGHT, the width id COL_WIDTH_SIZE gives 90, and the title is "Size".
        qsizetype comma = spec.lastIndexOf(',');
        if (comma >= 0) {
            QString align = spec.mid(comma + 1);
            // An unknown alignment leaves the column's alignment unchanged, but its part is still
            // stripped.
            bool known = true;
            Qt::Alignment flag = Qt::AlignLeft;
            if (align == "AL_CENTER")
                flag = Qt::AlignHCenter;
            else if (align == "AL_RIGHT")
                flag = Qt::AlignRight;
            else if (align != "AL_LEFT")
                known = false;
            // The first column of a report list always reads from the left.
            if (known && i > 0) {
                header->setTextAlignment(i, flag | Qt::AlignVCenter);
                // Alignment is kept per item, so rows that already exist are aligned as well as
                // the header.
                for (int r = 0; r < list->topLevelItemCount(); ++r)
                    list->topLevelItem(r)->setTextAlignment(i, flag | Qt::AlignVCenter);
            }
            spec.truncate(comma);
        }
        comma = spec.lastIndexOf(',');
        if (comma >= 0) {
            const QString id = spec.mid(comma + 1);
            int width = ColumnWidthOf(id);
            spec.truncate(comma);
            header->setText(i, spec);
            if (width >= 0)
                list->setColumnWidth(i, width);
        }
        // A spec with no comma becomes the whole title.
        header->setText(i, spec);
    }
    // The size columns as wide as their widest text (sizes are cut from the
    // left of their digits otherwise).
    SizeColumnFit fit(list, specs);
    QList<QTreeWidgetItem*> rows;
    for (int r = 0; r < list->topLevelItemCount(); ++r)
        rows.append(list->topLevelItem(r));
    fit.Measure(rows);
    fit.Apply(list);
    list->setUpdatesEnabled(true);
}

SizeColumnFit::SizeColumnFit(const QTreeWidget* list, const QStringList& specs)
    : metrics_(list->fontMetrics()) {
    // The margin is twice the style's focus-frame margin plus 12 pixels, added to the widest
    // measured text.
    margin_ = 2 * list->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, list) + 12;
    for (int i = 0; i < specs.size(); ++i) {
        // "Title,WIDTH_ID,ALIGN_ID", read from the right (a title may hold commas).
        QString spec = specs[i];
        // This strips the alignment part. lastIndexOf gives -1 for a spec without a comma, which
        // truncates it to empty, so that spec never counts as a size column.
        spec.truncate(std::max<qsizetype>(0, spec.lastIndexOf(',')));
        const qsizetype comma = spec.lastIndexOf(',');
        if (comma >= 0 && QStringView(spec).mid(comma + 1) == QLatin1String("COL_WIDTH_SIZE"))
            columns_.push_back({i,
                                ColumnWidthOf("COL_WIDTH_SIZE"),
                                metrics_.horizontalAdvance(spec.left(comma)),
                                0,
                                {}});
    }
}

// Each row's text in a size column is measured once its length is within two of the longest seen
// so far; widths are kept per length.
void SizeColumnFit::Measure(const QList<QTreeWidgetItem*>& rows) {
    for (Column& c : columns_)
        for (const QTreeWidgetItem* row : rows) {
            const QString text = row->text(c.index);
            // With longest 8 ("1,234 KB"), "12 KB" (5 + 2 < 8) is skipped, while "999 KB" (6 + 2)
            // is measured.
            if (text.size() + 2 < c.longest)
                continue;
            c.longest = std::max(c.longest, text.size());
            int& widest = c.widest[text.size()];
            widest = std::max(widest, metrics_.horizontalAdvance(text));
        }
}

void SizeColumnFit::Apply(QTreeWidget* list) const {
    for (const Column& c : columns_) {
        // Sizes are digits, separators and a unit: the longest texts are the
        // widest, and only those count (a folder may have thousands).
        int widest = c.header;
        for (const auto& [length, width] : c.widest)
            if (length + 2 >= c.longest)
                widest = std::max(widest, width);
        // Columns past the list's current column count are left alone.
        if (c.index < list->columnCount())
            list->setColumnWidth(c.index, std::max(c.base, widest + margin_));
    }
}

bool IsImageFile(const QString& path, const std::vector<std::string>& extensions) {
    qsizetype dot = path.lastIndexOf('.');
    // The extension keeps its dot ("sys.KWI" gives ".KWI"); a name without a dot is compared
    // whole.
    QString ext = dot < 0 ? path : path.mid(dot);
    for (const std::string& e : extensions)
        if (ext.compare(QString::fromStdString(e), Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

bool SameHostPath(const QString& a, const QString& b) {
    const auto hasDrive = [](const QString& p) { return p.size() >= 2 && p[1] == ':'; };
    // Paths of different length never match; only the first character of two "X:" paths is
    // compared without case.
    if (a.size() != b.size())
        return false;
    if (hasDrive(a) && hasDrive(b))
        return a.left(1).compare(b.left(1), Qt::CaseInsensitive) == 0 && a.mid(1) == b.mid(1);
    return a == b;
}

std::string ToHostPath(vfs::VFS_NAMESPACE& vfs, const QString& path) {
    std::string host;
    return vfs.Root().Table().ToHost(U8(path), &host) ? host : U8(path);
}

QString TypedToDrivePath(const drives::DriveTable& table, const QString& typed, const QString& base,
                         QString* problem) {
    QString host = typed;
    // "~" and "~/x" expand to the home path, and "~name/x" to that user's pw_dir. For an unknown
    // user the text stays as typed and is then taken as relative to base.
    if (typed.startsWith('~')) {
        const qsizetype slash = typed.indexOf('/');
        const QString user = typed.mid(1, slash < 0 ? -1 : slash - 1);
        const passwd* entry = user.isEmpty() ? nullptr : ::getpwnam(U8(user).c_str());
        host = (user.isEmpty()     ? QDir::homePath()
                : entry != nullptr ? QString::fromLocal8Bit(entry->pw_dir)
                                   : typed.left(slash < 0 ? typed.size() : slash)) +
               (slash < 0 ? QString() : typed.mid(slash));
    }
    if (!host.startsWith('/')) {
        // This tests typed, not host. Drive and UNC forms return unchanged; others join base, so
        // base "C:\work\" with "a/b" gives "C:\work\a\b".
        if (typed.size() >= 2 && (typed[1] == ':' || typed.startsWith("\\\\")))
            return typed;
        QString rest = typed;
        rest.replace('/', '\\');
        return StripTrailing(base, '\\') + '\\' + rest;
    }
    // Every host name is checked for "\" before mapping, since a drive path would read it as a
    // separator.
    for (const QString& name : host.split('/', Qt::SkipEmptyParts)) {
        if (!name.contains('\\'))
            continue;
        if (problem != nullptr)
            *problem = QStringLiteral("The name \"%1\" in %2 contains \"\\\", which no file or "
                                      "folder name on this machine may hold.")
                           .arg(name, typed);
        return {};
    }
    std::string drive;
    if (table.FromHost(drives::LexicalNormal(U8(host)), &drive))
        return QString::fromStdString(drive);
    if (problem != nullptr)
        *problem = QStringLiteral("The path %1 lies on no drive of this machine.").arg(typed);
    return {};
}

QString TypedToDrivePath(vfs::VFS_NAMESPACE& vfs, const QString& typed, QString* problem) {
    std::string current;
    if (!vfs.GetCurrentDirectory(&current))
        current = "C:\\";
    return TypedToDrivePath(vfs.Root().Table(), typed, QString::fromStdString(current), problem);
}

QString ShownPath(vfs::VFS_NAMESPACE& vfs, const QString& path) {
    return ShownPath(vfs.Root().Table(), path);
}

QString ShownPath(const drives::DriveTable& table, const QString& path) {
    // Only drive paths have a host form; names ("My Computer") and hidden
    // partitions (\\.\diskN.partM) stay as they are.
    std::string host;
    // path[1] == ':' is checked before path is handed to ToHost; names and "\\.\" paths skip the
    // lookup.
    if (path.size() < 2 || path[1] != ':' || !table.ToHost(U8(path), &host))
        return path;
    return QString::fromStdString(host);
}

QString SourceImagePath(const VtfeItem* item) {
    if (item != nullptr && item->Kind() == KIND_IMAGE)
        return item->Path();
    if (item == nullptr || item->Kind() != KIND_PARTITION || item->Node() == nullptr)
        return {};
    // A partition's image is the item of its tree node's parent.
    const VtfeItem* image = VtfeItem::OfNode(item->Node()->parent());
    return image != nullptr ? image->Path() : QString();
}

bool IsHiddenPartitionItem(const VtfeItem* item) {
    return item != nullptr && item->Kind() == KIND_DRIVE && item->Path().startsWith("\\\\.\\");
}

bool OnReadOnlyHiddenPartition(const VtfeItem* item) {
    // This applies to any kind of item whose path begins "\\.\", not only partitions.
    return item != nullptr && item->Path().startsWith("\\\\.\\") &&
           !HiddenPartitionWritable(U8(item->Path()));
}

QString ChangeFilePath(const QString& imagePath) {
    if (imagePath.isEmpty())
        return {};
    // With no "\", slash + 1 is 0: dir is empty and file is the whole name. The first dot is used,
    // so "sys.old.kwi" gives "sys.kwx".
    qsizetype slash = imagePath.lastIndexOf('\\');
    QString dir = imagePath.left(slash + 1);
    QString file = imagePath.mid(slash + 1);
    qsizetype dot = file.indexOf('.');
    return dir + (dot < 0 ? file + ".kwx" : file.left(dot + 1) + "kwx");
}

bool DeleteImageFiles(vfs::VFS_NAMESPACE& vfs, const QString& imagePath) {
    // A failure on the main file stops before any other file is touched.
    if (!vfs.DeleteFile(U8(imagePath)))
        return false;
    qsizetype slash = imagePath.lastIndexOf('\\');
    QString dir = imagePath.left(slash + 1);
    QString base = imagePath.mid(slash + 1);
    // The name without its last extension: "sys.old.kwi" has "sys.old.002".
    base.truncate(base.lastIndexOf('.') < 0 ? base.size() : base.lastIndexOf('.'));
    // A set written across removable media begins with a ".KWU" volume.
    const std::string first = U8(dir + base) + ".KWU";
    if (vfs.FileExists(first) && !vfs.DeleteFile(first))
        return false;
    // Continuation names run .002 to .998. The first absent one ends the loop with true, and a
    // failed delete returns false. An absent ".KWU" volume is no failure.
    for (int n = 2; n <= 998; ++n) {
        char suffix[8];
        std::snprintf(suffix, sizeof suffix, ".%03d", n);
        std::string segment = U8(dir + base) + suffix;
        if (!vfs.FileExists(segment))
            return true;
        if (!vfs.DeleteFile(segment))
            return false;
    }
    return true;
}

QString QtFileFilter(const QString& filter) {
    const QStringList parts = filter.split('|');
    QStringList filters;
    // Parts are taken in name/pattern pairs and an odd last part is dropped: "Images
    // (*.kwi)|*.kwi|All|*.*" gives "Images (*.kwi);;All (*.*)".
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2)
        filters << parts[i].section(" (", 0, 0) + " (" + parts[i + 1] + ")";
    return filters.join(";;");
}

QString DrivePathFromText(const QString& caption) {
    // at >= 1 needs a letter before ":)". In "DATA (disk2.part1)", "(" is at 5 and the 11
    // characters from 6 give "disk2.part1", without the ")".
    qsizetype at = caption.indexOf(":)");
    if (at >= 1)
        return caption.mid(at - 1, 2);
    at = caption.indexOf("(disk");
    if (at >= 0 && caption.size() > at + 2)
        return "\\\\.\\" + caption.mid(at + 1, caption.size() - at - 2);
    return {};
}

int BuildDriveItems(ExplorerHost* host, QTreeWidget* tree, QTreeWidget* list,
                    QTreeWidgetItem* myComputer) {
    vfs::VFS_NAMESPACE& vfs = host->Vfs();
    int added = 0;
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        std::string path{letter, ':'};
        uint32_t flags = 0;
        // A letter whose flags cannot be read has no drive and gets no item.
        if (!vfs.GetDriveFlags(path, &flags))
            continue;
        // The "label (X:)" caption is what DrivePathFromText and the tree's drive-letter order
        // read back.
        QString caption = QStringLiteral("%1 (%2)").arg(DriveLabel(vfs, path, flags),
                                                        QString::fromStdString(path));
        if (HasChildWithText(myComputer, caption))
            continue;
        CreateItem<VtfeDrive>(myComputer, host, tree, list, caption, DriveTypeFromFlags(flags));
        ++added;
    }
    return added;
}

int BuildHiddenPartitionItems(ExplorerHost* host, QTreeWidget* tree, QTreeWidget* list,
                              QTreeWidgetItem* hiddenRoot) {
    vfs::VFS_NAMESPACE& vfs = host->Vfs();
    int added = 0;
    std::string name;
    // Volume indices are walked until GetVolumeName fails; only names holding "\\.\disk" make
    // items.
    for (uint32_t i = 0; vfs.GetVolumeName(i, &name); ++i) {
        size_t at = name.find("\\\\.\\disk");
        if (at == std::string::npos)
            continue;
        std::string label;
        vfs.GetVolumeLabel(name, &label);
        QString caption = QStringLiteral("%1 (%2)").arg(
            QString::fromStdString(label), QString::fromStdString(name.substr(at + 4)));
        if (HasChildWithText(hiddenRoot, caption))
            continue;
        CreateItem<VtfeDrive>(hiddenRoot, host, tree, list, caption, DRIVETYPE_NO_ROOT);
        ++added;
    }
    return added;
}

QStringList MissingFolders(vfs::VFS_NAMESPACE& vfs, QString dir) {
    QStringList missing;
    while (dir.endsWith('\\'))
        dir.chop(1);
    // The loop stops at a drive root or an existing folder. For "C:\a\b" with only "C:\" present,
    // it gives "C:\a\b", then "C:\a".
    while (!dir.isEmpty() && !dir.endsWith(':') && !vfs.FileExists(U8(dir))) {
        missing << dir;
        const qsizetype slash = dir.lastIndexOf('\\');
        if (slash <= 0)
            break;
        dir.truncate(slash);
    }
    return missing;
}

bool CreateDirectoryPath(vfs::VFS_NAMESPACE& vfs, const QString& path) {
    std::string p = U8(path);
    if (p.rfind("\\\\.\\", 0) == 0) {
        // A level that cannot be made takes those made before it away again,
        // the deepest first; the failure's reason stays in errno.
        std::vector<std::string> made;
        // Indexing starts past "\\.\"; each later "\" and the end of the path close a level, so
        // "\\.\disk1.part1\a\b" yields the partition, then "...\a", then "...\a\b".
        for (size_t i = 4; i <= p.size(); ++i) {
            if (i < p.size() && p[i] != '\\')
                continue;
            std::string level = p.substr(0, i);
            if (vfs.FileExists(level))
                continue;
            if (!vfs.CreateDirectory(level)) {
                // errno is saved first, because the RemoveDirectory calls may overwrite it.
                const int error = errno;
                for (auto m = made.rbegin(); m != made.rend(); ++m)
                    vfs.RemoveDirectory(*m);
                errno = error;
                return false;
            }
            made.push_back(level);
        }
        return true;
    }
    const QStringList made = MissingFolders(vfs, path);
    // The tree call's result is not checked; success is judged by whether the folder exists
    // afterwards.
    vfs.CreateDirectoryTree(p);
    if (!vfs.FileExists(p))
        return false;
    // Each new folder's entry is on the disk before the folder is used: its
    // parent is synced, the deepest first.
    for (const QString& folder : made) {
        QString parent = folder.left(folder.lastIndexOf('\\'));
        // A folder right under a drive has "C:" as its parent, which gets "\" to name the root.
        if (parent.endsWith(':'))
            parent += '\\';
        if (!vfs.SyncFolder(U8(parent)))
            return false;
    }
    return true;
}

bool EnsureDirectory(ExplorerHost* host, const QString& path) {
    if (host->Vfs().FileExists(U8(path)))
        return true;
    // Messages show the host form of the path.
    const QString shown = ShownPath(host->Vfs(), path);
    MsgAnswer answer = host->Ui().Message(
        QStringLiteral("The directory %1 does not exist.\nWould you like to create it?").arg(shown),
        QStringLiteral("Directory Not Found"), MsgIcon::Question, MsgButtons::YesNo);
    if (answer != MsgAnswer::Yes)
        return false;
    // errno is cleared so that a failure which sets no errno reports 0, not a leftover value.
    errno = 0;
    if (CreateDirectoryPath(host->Vfs(), path))
        return true;
    const int error = errno;
    host->Ui().Message(QStringLiteral("Unable to create the directory %1.\n%2")
                           .arg(shown, FailureReason(error, ERR_FILE_CREATE)),
                       QStringLiteral("Directory Creation Error"), MsgIcon::Warning,
                       MsgButtons::Ok);
    return false;
}

} // namespace kw::app
