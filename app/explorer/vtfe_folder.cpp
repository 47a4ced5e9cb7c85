/*
 * Implements the items of the local file system: the two roots, folders, and files made by a
 * restore. A folder's contents are read in one of two ways. Expand reads them at once through
 * ExpandFromFolder and AddFolderEntries. A listing reads them in slices through FolderFill, which
 * first walks the directory collecting unseen sub-folders and image files, then makes their items
 * in later slices. Paths come from JoinedPath; an item that no path reaches skips every file query
 * and refuses to open. Restored files live in restoredFiles_ and are listed after the child rows.
 */
#include "app/explorer/vtfe_folder.h"

#include "app/explorer/contents_listing.h"
#include "app/explorer/explorer_utils.h"
#include "app/explorer/vtfe_drive.h"
#include "app/explorer/vtfe_kwi.h"
#include "app/ui_services.h"
#include "platform/vfs/vfs.h"

#include <QLocale>
#include <QSet>
#include <QTreeWidget>

#include <algorithm>
#include <limits>

namespace kw::app {
namespace {

// Any dot name counts as hidden, which also covers "." and "..".
bool Hidden(const std::string& name) {
    return name.starts_with('.');
}

bool IsFolderEntry(const vfs::VFS_ENTRY& e) {
    return (e.attributes & vfs::ATTR_DIRECTORY) != 0;
}

QString WithSlash(const QString& path) {
    return path.endsWith('\\') ? path : path + '\\';
}

} // namespace

// ---- VtfeRoot

VtfeRoot::VtfeRoot(ExplorerHost* host, QTreeWidget* tree, QTreeWidget* list, QString name)
    : VtfeItem(host, tree, list, std::move(name), KIND_ROOT) {}

void VtfeRoot::SetIcons() {
    // The picture depends on the exact caption text.
    icon_ = selectedIcon_ = name_ == "Hidden Partitions" ? 2 : 1;
}

bool VtfeRoot::Expand(bool force) {
    // Without force the existing drive children stand; only a forced refresh checks them again.
    if (!force)
        return true;
    busy_ = true;
    // ChildItems gathers the pointers before the loop, so deleting a drive node inside
    // RemoveIfMissing does not disturb the walk.
    for (VtfeItem* child : ChildItems(node_))
        if (child->Kind() == KIND_DRIVE)
            static_cast<VtfeDrive*>(child)->RemoveIfMissing();
    // Only "My Computer" gains new drives; "Hidden Partitions" can only lose them here.
    if (name_ == "My Computer")
        BuildDriveItems(host_, tree_, list_, node_);
    busy_ = false;
    return true;
}

void VtfeRoot::ShowContents(bool focus) {
    // Passing false for stopWhenEmpty keeps the columns visible even when no drives are present.
    ShowChildRows({"Name,COL_WIDTH_NAME,AL_RIGHT", "Type,COL_WIDTH_TYPE,AL_LEFT",
                   "Total Size,COL_WIDTH_SIZE,AL_RIGHT", "Unused Space,COL_WIDTH_SIZE,AL_RIGHT"},
                  focus, false);
}

// ---- VtfeFolder

VtfeFolder::VtfeFolder(ExplorerHost* host, QTreeWidget* tree, QTreeWidget* list, QString name,
                       ItemKind kind)
    : VtfeItem(host, tree, list, std::move(name), kind) {}

VtfeFolder::~VtfeFolder() = default;

void VtfeFolder::SetIcons() {
    // A restored folder gets its own closed and open pictures; a plain folder uses 8 and 9.
    icon_ = kind_ == KIND_RESTORED_FOLDER ? 22 : 8;
    selectedIcon_ = kind_ == KIND_RESTORED_FOLDER ? 23 : 9;
}

void VtfeFolder::AddListRow() {
    vfs::VFS_ENTRY info;
    QString modified;
    // An unreachable folder skips the query, and a failed query leaves the Modified column empty.
    if (reachable_ && host_->Vfs().GetFileInfo(path_.toStdString(), &info))
        modified = FormatFileTime(info.time, true);
    AddRow({name_, QString(),
            kind_ == KIND_RESTORED_FOLDER ? "Restored File Folder" : "File Folder", modified});
}

bool VtfeFolder::HasChildren() {
    // An unreachable folder reports no children, so it shows no expand mark and is never read for
    // one.
    return reachable_ && FolderHasChildren(host_, path_);
}

bool VtfeFolder::Expand(bool force) {
    if (populated_ && !force)
        return true;
    // The recent images' root is no host folder: its entries are the list,
    // and one whose file has gone is offered for removal when selected,
    // never dropped unasked.
    if (host_ != nullptr && node_ != nullptr && node_ == host_->RecentRoot()) {
        // The recent root is marked read without touching the disk and opens only if entries were
        // already added to it.
        populated_ = true;
        return node_->childCount() > 0;
    }
    // Returns false with no read; the user is told why.
    if (RefuseUnreachable())
        return false;
    // The folder path gains a trailing backslash for the search, for example "C:\Pics" becomes
    // "C:\Pics\".
    return ExpandFromFolder(WithSlash(path_));
}

bool VtfeFolder::IsRecentRoot() const {
    return host_ != nullptr && node_ != nullptr && node_ == host_->RecentRoot();
}

void VtfeFolder::ShowContents(bool focus) {
    // A folder not read yet is read by the listing, a slice at a time; one no
    // path reaches is shown empty, the user told why.
    if (RefuseUnreachable()) {
        // ClearList also ends any listing of this item before the list is emptied.
        ClearList();
        return;
    }
    // The recent root is left out because its entries are not read from a host folder.
    if (!populated_ && !IsRecentRoot() && node_ != nullptr)
        ReadInListing(WithSlash(path_));
    ShowChildRows({"Name,COL_WIDTH_NAME,AL_LEFT", "Size,COL_WIDTH_SIZE,AL_RIGHT",
                   "Type,COL_WIDTH_TYPE,AL_LEFT", "Modified,COL_WIDTH_DATE,AL_LEFT"},
                  focus, false);
}

void VtfeFolder::ExtraRows() {
    for (auto& file : restoredFiles_)
        file->AddListRow();
}

bool VtfeFolder::AddFile(std::unique_ptr<VtfeItem> file) {
    // Always returns true, even when a file of that name is already listed and the new one is
    // dropped.
    AddRestoredItem(restoredFiles_, std::move(file));
    return true;
}

void AddRestoredItem(std::vector<std::unique_ptr<VtfeItem>>& list, std::unique_ptr<VtfeItem> item) {
    // Compares by name only; when a match exists the new item is not stored and is destroyed as
    // this function returns.
    const bool listed = std::any_of(list.begin(), list.end(), [&item](const auto& known) {
        return known->Name() == item->Name();
    });
    if (!listed)
        list.push_back(std::move(item));
}

void VtfeFolder::RemoveIfMissing() {
    uint32_t attributes = 0;
    if (!reachable_)
        return; // listed by its parent, which drops it when the name goes
    // A failed query, or a path that is now a file, deletes the node and this item with it.
    if (!host_->Vfs().GetAttributes(path_.toStdString(), &attributes) ||
        (attributes & vfs::ATTR_DIRECTORY) == 0)
        DeleteNode();
}

// ---- VtfeFile

VtfeFile::VtfeFile(ExplorerHost* host, QTreeWidgetItem* parent, QTreeWidget* list, QString name,
                   ItemKind kind)
    : VtfeItem(host, nullptr, list, std::move(name), kind) {
    // A file item has no tree, so its path and icons are set here rather than by Attach.
    BuildPath(parent);
    SetIcons();
}

void VtfeFile::AddListRow() {
    vfs::VFS_ENTRY info;
    uint64_t size =
        reachable_ && host_->Vfs().GetFileInfo(path_.toStdString(), &info) ? info.size : 0;
    // QLocale groups the digits, for example 1234567 becomes "1,234,567" in an English locale.
    AddRow({name_, QLocale().toString(static_cast<qulonglong>(size)), "Restored File", QString()});
}

// ---- shared by folders and drives

void RemoveMissingChildren(QTreeWidgetItem* node) {
    // The children are gathered first, because each RemoveIfMissing may delete its own node.
    for (VtfeItem* child : VtfeItem::ChildItems(node)) {
        if (child->Kind() == KIND_FOLDER)
            static_cast<VtfeFolder*>(child)->RemoveIfMissing();
        else if (child->Kind() == KIND_IMAGE)
            static_cast<VtfeKWI*>(child)->RemoveIfMissing(child->Host()->ShowsRecentPage());
    }
}

bool AddFolderEntries(VtfeItem* parent, const QString& searchPath) {
    // No list rows are made, because this fills the tree only.
    FolderFill fill(parent, searchPath, false);
    // The largest int as both limits lets one Step read the whole folder and make every item.
    SliceBudget all(std::numeric_limits<int>::max(), std::numeric_limits<int>::max());
    fill.Step(all);
    return fill.Added();
}

FolderFill::FolderFill(VtfeItem* parent, const QString& searchPath, bool rows)
    : parent_(parent), rows_(rows) {
    // With no node there is no iterator, so Step does nothing and Added stays false.
    QTreeWidgetItem* node = parent->Node();
    if (node == nullptr)
        return;
    // Names already shown are skipped, so a refresh adds only new entries.
    for (int i = 0; i < node->childCount(); ++i)
        known_.insert(node->child(i)->text(0));
    // FindFirst leaves the first entry in entry_, and have_ marks it as not yet taken.
    it_ = parent->Host()->Vfs().FindFirst(searchPath.toStdString(), &entry_);
    have_ = it_ != nullptr;
}

FolderFill::~FolderFill() {
    if (it_ != nullptr)
        it_->Release();
}

bool FolderFill::Step(SliceBudget& budget) {
    ExplorerHost* host = parent_->Host();
    // Phase one: each budget unit reads one entry, and no item is made until the directory is
    // exhausted.
    while (it_ != nullptr && budget.Take()) {
        // The first pass takes the entry FindFirst left; later passes fetch the next one. At the
        // end the iterator is released, which opens phase two.
        if (!have_ && !it_->FindNext(&entry_)) {
            it_->Release();
            it_ = nullptr;
            break;
        }
        have_ = false;
        if (Hidden(entry_.name))
            continue;
        QString name = QString::fromStdString(entry_.name);
        const bool folder = IsFolderEntry(entry_);
        // Non-image files are skipped, and known_ also stops a name being collected twice.
        if ((folder || IsImageFile(name, host->ImageExtensions())) && !known_.contains(name)) {
            known_.insert(name);
            found_.push_back({std::move(name), folder});
        }
    }
    // Phase two starts only after reading ends, makes one item per budget unit and resumes at
    // made_ on the next slice.
    while (it_ == nullptr && made_ < found_.size() && budget.Take()) {
        const Entry& e = found_[made_++];
        QTreeWidgetItem* node = parent_->Node();
        VtfeItem* item =
            e.folder ? static_cast<VtfeItem*>(CreateItem<VtfeFolder>(node, host, parent_->Tree(),
                                                                     parent_->List(), e.name))
                     : CreateItem<VtfeKWI>(node, host, parent_->Tree(), parent_->List(), e.name);
        // Inside a listing, each new item's row joins the list as the item is made.
        if (rows_)
            item->AddListRow();
        added_ = true;
    }
    return it_ == nullptr && made_ >= found_.size();
}

ListingProgress FolderFill::Progress() const {
    // While reading, the number found so far is reported with no total; after that, items made out
    // of items found.
    if (it_ != nullptr)
        return {true, found_.size(), 0};
    return {false, made_, found_.size()};
}

bool FolderHasChildren(ExplorerHost* host, const QString& path) {
    vfs::VFS_ENTRY e;
    // Unlike a drive's check, image files count as children here.
    vfs::FILEITERATOR* it = host->Vfs().FindFirst(WithSlash(path).toStdString(), &e);
    bool found = false;
    for (bool more = it != nullptr; more && !found; more = it->FindNext(&e))
        found = !Hidden(e.name) && (IsFolderEntry(e) || IsImageFile(QString::fromStdString(e.name),
                                                                    host->ImageExtensions()));
    if (it != nullptr)
        it->Release();
    return found;
}

} // namespace kw::app
