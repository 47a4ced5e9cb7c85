/*
 * Turns one volume into an explorer item. BuildPath takes the path from the caption, and type_
 * then picks the type text, the icon and which host queries run. Expand reads the volume's root
 * folder at once through SearchPath and ExpandFromFolder. ShowContents hands an unread volume to
 * the sliced listing; that listing lists the child rows, then the restored root files held in
 * listItems_ through ExtraRows. RemoveIfMissing asks the host's file system for the medium's state
 * and may delete the node, and this item with it.
 */
#include "app/explorer/vtfe_drive.h"

#include "app/explorer/vtfe_folder.h"
#include "app/explorer/vtfe_kwi.h"
#include "platform/vfs/vfs.h"

#include <QTreeWidget>

namespace kw::app {

VtfeDrive::VtfeDrive(ExplorerHost* host, QTreeWidget* tree, QTreeWidget* list, QString caption,
                     DriveType type)
    : VtfeItem(host, tree, list, std::move(caption), KIND_DRIVE), type_(type) {}

VtfeDrive::~VtfeDrive() = default;

namespace {

// Only the exact texts "A:" and "B:", in either case, count as floppies; "A:\" does not match.
bool IsFloppyPath(const QString& path) {
    return path.compare("A:", Qt::CaseInsensitive) == 0 ||
           path.compare("B:", Qt::CaseInsensitive) == 0;
}

} // namespace

void VtfeDrive::BuildPath(QTreeWidgetItem*) {
    path_ = DrivePathFromText(name_);
}

QString VtfeDrive::TypeText() const {
    switch (type_) {
    case DRIVETYPE_REMOVABLE:
        // path_ must already be built by BuildPath, or a floppy is reported as a removable disk.
        return IsFloppyPath(path_) ? "Floppy Disk" : "Removable Disk";
    case DRIVETYPE_FIXED:
    case DRIVETYPE_RAMDISK:
        return "Local Disk";
    case DRIVETYPE_REMOTE:
        return "Network Connection";
    case DRIVETYPE_CDROM:
        return "CD-ROM Disc";
    default:
        return {};
    }
}

void VtfeDrive::AddListRow() {
    uint64_t total = 0, free = 0;
    QString totalText, freeText;
    // A network share may answer slowly or not at all; its sizes are not
    // asked for while the list is filled.
    if (type_ != DRIVETYPE_REMOTE &&
        host_->Vfs().GetDiskSpace(path_.toStdString(), &total, &free)) {
        totalText = FormatByteSize(total);
        freeText = FormatByteSize(free);
    }
    AddRow({name_, TypeText(), totalText, freeText});
}

bool VtfeDrive::HasChildren() {
    // These kinds are taken to have children without reading them, so no medium has to be present
    // and no share is touched just to draw the expand mark.
    if (type_ == DRIVETYPE_REMOVABLE || type_ == DRIVETYPE_CDROM || type_ == DRIVETYPE_REMOTE)
        return true;
    vfs::VFS_ENTRY entry;
    // The search name is the volume path plus a backslash, for example "C:" becomes "C:\".
    vfs::FILEITERATOR* it = host_->Vfs().FindFirst(path_.toStdString() + "\\", &entry);
    bool found = false;
    // Stops at the first directory whose name does not start with a dot; files, images included,
    // do not count here.
    for (bool more = it != nullptr; more && !found; more = it->FindNext(&entry))
        found = (entry.attributes & vfs::ATTR_DIRECTORY) != 0 && !entry.name.starts_with('.');
    if (it != nullptr)
        it->Release();
    return found;
}

void VtfeDrive::SetIcons() {
    switch (type_) {
    case DRIVETYPE_REMOVABLE:
        icon_ = IsFloppyPath(path_) ? 3 : 4;
        break;
    case DRIVETYPE_FIXED:
    case DRIVETYPE_RAMDISK:
        icon_ = 5;
        break;
    case DRIVETYPE_CDROM:
        icon_ = 6;
        break;
    case DRIVETYPE_REMOTE:
        icon_ = 7;
        break;
    default:
        icon_ = 5; // a hidden partition shows as a local disk
        break;
    }
    // A volume shows the same picture whether selected or not.
    selectedIcon_ = icon_;
}

QString VtfeDrive::SearchPath() const {
    QString search = path_;
    // A letter such as "C:" gains a backslash, while a path that starts with one or already holds
    // one is kept unchanged.
    if (!search.startsWith('\\') && !search.contains('\\'))
        search += '\\';
    return search;
}

bool VtfeDrive::Expand(bool force) {
    if (populated_ && !force)
        return true;
    return ExpandFromFolder(SearchPath());
}

void VtfeDrive::ShowContents(bool focus) {
    // A drive not read yet is read by the listing, a slice at a time (an
    // empty one then shows its columns and no rows).
    if (!populated_ && node_ != nullptr)
        ReadInListing(SearchPath());
    ShowChildRows({"Name,COL_WIDTH_NAME,AL_LEFT", "Size,COL_WIDTH_SIZE,AL_RIGHT",
                   "Type,COL_WIDTH_TYPE,AL_LEFT", "Modified,COL_WIDTH_DATE,AL_LEFT"},
                  focus, true);
}

void VtfeDrive::ExtraRows() {
    // Restored root files have no tree node, so their rows come after the child rows.
    for (auto& item : listItems_)
        item->AddListRow();
}

void VtfeDrive::AddListItem(std::unique_ptr<VtfeItem> item) {
    // A second item with a name already listed is not kept and is destroyed once AddRestoredItem
    // returns.
    AddRestoredItem(listItems_, std::move(item));
}

void VtfeDrive::RemoveIfMissing() {
    // Removable and CD volumes keep their node with no medium in them.
    if (type_ == DRIVETYPE_REMOVABLE || type_ == DRIVETYPE_CDROM)
        return;
    uint32_t state = 0;
    // The node goes when the query fails or the lowest state bit is clear; DeleteNode destroys
    // this item, so nothing may use it afterwards.
    if (!host_->Vfs().GetMediaState(path_.toStdString(), &state) || (state & 0x01) == 0)
        DeleteNode();
}

} // namespace kw::app
