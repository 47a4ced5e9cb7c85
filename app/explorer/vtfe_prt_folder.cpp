/*
 * Folders and files inside a partition of an open image, browsed and restored through the image
 * access. VtfeImageDir reads a folder in slices during a listing: first the entries, then one tree
 * item (with its row) per new sub-folder, then one VtfePrtFile row per file. ExpandFolders fills
 * only the tree, and first lets any running listing finish so that both never make the same
 * folder. VtfePrtFldr adds expanding and a recursive restore that walks its child folder items.
 * VtfePrtFile restores one file. After a restore, ShowDestination mirrors the destination under
 * "My Computer" so that restored files get rows there.
 */
#include "app/explorer/vtfe_prt_folder.h"

#include "app/engine_facade.h"
#include "app/explorer/contents_listing.h"
#include "app/explorer/explorer_node.h"
#include "app/explorer/restore_file.h"
#include "app/explorer/vtfe_drive.h"
#include "app/explorer/vtfe_folder.h"
#include "app/ui_services.h"
#include "app/wait_cursor.h"
#include "engine/fs/volume_path.h"
#include "platform/vfs/vfs.h"

#include <QLocale>
#include <QTreeWidget>

#include <algorithm>
#include <cerrno>
#include <unordered_set>

namespace kw::app {
namespace {

constexpr uint32_t kNameSize = IMGACCESS_NAME_SIZE; // every name whole

// Any name that begins with '.' counts, not only "." and ".."; every loop below skips such entries
// when browsing.
bool Dotted(const char* name) {
    return name[0] == '.';
}

bool IsDir(uint32_t attributes) {
    return (attributes & IMGACCESS_ATTR_DIRECTORY) != 0;
}

// Shows why a folder of the image could not be restored; gives the code.
kwRet FolderFailure(RestoreContext& ctx, const QString& folder, kwRet code, const QString& reason) {
    // The code is swapped for ERR_USER_CANCEL when the report left the context cancelled, so the
    // caller's cancel check ends the whole restore.
    ctx.ReportFailure(
        QString("Unable to restore the folder %1.\n%2").arg(ShownPath(ctx.vfs, folder), reason));
    return ctx.cancelled ? ERR_USER_CANCEL : code;
}

// The access info of the sub-folder name of folder. A name no path reaches
// (one holding '\\') is shown without the image: browsing or restoring it
// would reach the folder its path names instead.
std::unique_ptr<ACCESS_INFO> SubfolderInfo(const std::string& folder, const std::string& name,
                                           IMGACCESS* access) {
    // When the join fails, the info carries no access, so expanding, listing or restoring that
    // item finds no access and does nothing or reports the folder unread.
    std::string path;
    if (kw::fs::JoinVolumePath(folder, name, &path) == KW_OK)
        return std::make_unique<ACCESS_INFO>(path, access);
    return std::make_unique<ACCESS_INFO>(folder + "\\" + name, nullptr);
}

// The child node of parent whose item is a folder called name, or null.
VtfeItem* FolderChild(QTreeWidgetItem* parent, const QString& name) {
    // The name must match exactly, case included. Only folders, restored or not, count; a drive or
    // a file of the same name is passed over.
    for (VtfeItem* child : VtfeItem::ChildItems(parent))
        if ((child->Kind() == KIND_FOLDER || child->Kind() == KIND_RESTORED_FOLDER) &&
            child->Name() == name)
            return child;
    return nullptr;
}

// Gives a restored file a row under the item that shows its folder.
void AddRestoredFile(ExplorerHost* host, VtfeItem* shown, const QString& name) {
    // Without a shown item (a UNC destination, or no matching drive), the restored file gets no
    // row.
    if (shown == nullptr)
        return;
    auto file = std::make_unique<VtfeFile>(host, shown->Node(), shown->List(), name);
    file->Attach(shown->Node());
    // ShowDestination only gives a drive or a folder item, which is what these two casts rely on.
    if (shown->Kind() == KIND_DRIVE)
        static_cast<VtfeDrive*>(shown)->AddListItem(std::move(file));
    else
        static_cast<VtfeFolder*>(shown)->AddFile(std::move(file));
}

} // namespace

// Letters always come in the order R, H, S, A; for example, read-only plus archive gives "RA", and
// no attribute gives an empty string.
QString AttributeLetters(uint32_t attributes) {
    QString out;
    if (attributes & IMGACCESS_ATTR_READ_ONLY)
        out += 'R';
    if (attributes & IMGACCESS_ATTR_HIDDEN)
        out += 'H';
    if (attributes & IMGACCESS_ATTR_SYSTEM)
        out += 'S';
    if (attributes & IMGACCESS_ATTR_ARCHIVE)
        out += 'A';
    return out;
}

// Only destinations of the form "X:..." are mapped. A path starting with "\\" or shorter than two
// characters gives null. With an empty name, "C:\Out\Docs" is split after "C:\" into "Out" and
// "Docs". Each part is found among the folder children or made as a restored folder, and the last
// item is returned. "C:\" alone gives the drive item.
VtfeItem* ShowDestination(ExplorerHost* host, const QString& destination, const QString& name) {
    QTreeWidgetItem* root = host != nullptr ? host->ComputerRoot() : nullptr;
    if (root == nullptr || destination.startsWith("\\\\") || destination.size() < 2 ||
        destination[1] != ':')
        return nullptr;
    VtfeItem* at = nullptr;
    // The last drive item whose path matches the two characters case-insensitively is used; with
    // none, the first part returns null.
    for (VtfeItem* drive : VtfeItem::ChildItems(root))
        if (drive->Kind() == KIND_DRIVE &&
            drive->Path().compare(destination.left(2), Qt::CaseInsensitive) == 0)
            at = drive;
    const QString rest =
        name.isEmpty() ? destination.mid(3) : JoinHostPath(destination, name).mid(3);
    // SkipEmptyParts keeps a doubled "\\" from asking for a folder with an empty name.
    for (const QString& part : rest.split('\\', Qt::SkipEmptyParts)) {
        if (at == nullptr || at->Node() == nullptr)
            return nullptr;
        VtfeItem* next = FolderChild(at->Node(), part);
        if (next == nullptr)
            next = CreateItem<VtfeFolder>(at->Node(), host, at->Tree(), at->List(), part,
                                          KIND_RESTORED_FOLDER);
        at = next;
    }
    return at;
}

// ---- VtfeImageDir

VtfeImageDir::VtfeImageDir(ExplorerHost* host, QTreeWidget* tree, QTreeWidget* list, QString name,
                           ItemKind kind, std::unique_ptr<ACCESS_INFO> info)
    : VtfeItem(host, tree, list, std::move(name), kind), info_(std::move(info)) {}

// A listing of the folder's files on its way: the open search and the entry
// it holds, the files read so far (in the list's order once read), and how
// many of them have their items.
struct VtfeImageDir::FileReader {
    struct Entry {
        QByteArray key;
        QString name;
        uint32_t attributes;
        uint64_t time, size;
    };
    // The image access the search runs on, kept for NoteListing and for SubfolderInfo of the
    // folders read.
    IMGACCESS* access = nullptr;
    IMGACCESS_ITERATOR* it = nullptr;
    bool have = false; // the buffers hold an entry not taken yet
    char name[kNameSize] = {};
    uint32_t attributes = 0;
    uint64_t time = 0, size = 0;
    std::vector<Entry> files;
    // Folder names wait here until MakeFolders turns them into items; foldersDone counts how many
    // it has taken.
    std::vector<std::pair<QByteArray, std::string>> folders; // order key, name
    size_t foldersDone = 0;
    bool foldersStarted = false;
    bool foldersAdded = false;
    std::unordered_set<std::string> shownFolders;
    // The index of the next file in files that still needs its VtfePrtFile.
    size_t shown = 0;
    FileTimeFormatter times{true};

    ~FileReader() {
        if (it != nullptr)
            it->Release();
    }
};

VtfeImageDir::~VtfeImageDir() {
    reader_.reset(); // its search holds the image
    ClearFiles();
}

void VtfeImageDir::ClearFiles() {
    files_.clear();
}

// Folders are matched by the list-order key of their whole path, so two paths with the same key
// count as one folder and get one item.
std::string VtfeImageDir::FolderKey(const std::string& path) {
    return ListOrderKey(QString::fromStdString(path)).toStdString();
}

// Built afresh from the tree on each call; only partition-folder children are counted.
std::unordered_set<std::string> VtfeImageDir::ShownFolders() const {
    std::unordered_set<std::string> shown;
    for (VtfeItem* child : ChildItems(node_))
        if (child->Kind() == KIND_PART_FOLDER)
            shown.insert(FolderKey(static_cast<VtfeImageDir*>(child)->Info().GetPath()));
    return shown;
}

// Returns true only when at least one new folder item was added. subfolders counts every folder
// entry read, already shown or not, so it can be positive while the result is false.
bool VtfeImageDir::ExpandFolders(int* subfolders) {
    if (subfolders != nullptr)
        *subfolders = 0;
    IMGACCESS* access = info_->GetAccess();
    if (access == nullptr)
        return false;
    while (ContinueListing()) { // a listing of the folder makes its folder items: it ends first
    }
    busy_ = true;
    char name[kNameSize] = {};
    uint32_t attributes = 0;
    const std::string folder = info_->GetPath() + "\\";
    std::unordered_set<std::string> shown = ShownFolders();
    // FindFirstDirectory leaves the first entry in the buffers; the loop handles that entry before
    // the first Next.
    IMGACCESS_ITERATOR* it =
        access->FindFirstDirectory(folder.c_str(), name, sizeof name, &attributes, nullptr);
    bool added = false;
    for (bool more = it != nullptr; more;
         more = it->Next(name, sizeof name, &attributes, nullptr, nullptr)) {
        if (Dotted(name) || !IsDir(attributes))
            continue;
        if (subfolders != nullptr)
            ++*subfolders;
        std::unique_ptr<ACCESS_INFO> info = SubfolderInfo(info_->GetPath(), name, access);
        // A key already present means the folder is shown already, or was read twice; either way
        // no second item is made.
        if (!shown.insert(FolderKey(info->GetPath())).second)
            continue;
        CreateItem<VtfePrtFldr>(node_, host_, tree_, list_, QString::fromUtf8(name),
                                std::move(info));
        added = true;
    }
    // Called before the release so that the image's code for a search that failed or stopped early
    // is recorded.
    NoteListing(access);
    if (it != nullptr)
        it->Release();
    if (added) {
        populated_ = true;
        node_->sortChildren(0, Qt::AscendingOrder);
    }
    busy_ = false;
    return added;
}

// Passes stopWhenEmpty and expandFirst as false, so the item is not expanded first; ExtraRowsSlice
// makes the folder items from the same reading that gives the files.
void VtfeImageDir::ShowEntries(bool focus) {
    ClearList(); // the rows of the files go before their items
    ClearFiles();
    // One reading of the folder gives its files and its sub-folders.
    ShowChildRows({"Name,COL_WIDTH_NAME,AL_LEFT", "Size,COL_WIDTH_SIZE,AL_RIGHT",
                   "Type,COL_WIDTH_TYPE,AL_LEFT", "Modified,COL_WIDTH_DATE,AL_LEFT",
                   "Attributes,COL_WIDTH_ATTRIB,AL_LEFT"},
                  focus, false, false);
}

// listingErrorShown_ is never cleared here, so an item shows this message at most once, however
// often it is listed. The list still gets the error row each time.
void VtfeImageDir::ListingDone() {
    if (listingError_ == KW_OK || listingErrorShown_ || host_ == nullptr)
        return;
    listingErrorShown_ = true;
    host_->Ui().Message(QString("Unable to list the folder %1.\n%2")
                            .arg(ShownPath(host_->Vfs(), path_), listingErrorText_),
                        "Error", MsgIcon::Error, MsgButtons::Ok);
}

// A listing that fails at once gives no iterator, one that fails part way
// stops early; both leave their code with the image.
void VtfeImageDir::NoteListing(IMGACCESS* access) {
    listingError_ = ImageListingError(access);
    listingErrorText_ =
        listingError_ == KW_OK
            ? QString()
            : QString::fromStdString(ImageErrorText(access, info_->GetPath(), listingError_));
}

// Each budget unit takes one entry. While have is set, the first entry from FindFirst is still in
// the buffers and is used without calling Next. At the end of the search, the result is noted and
// the iterator released.
bool VtfeImageDir::ReadFiles(SliceBudget& budget) {
    FileReader& r = *reader_;
    while (r.it != nullptr && budget.Take()) {
        if (!r.have && !r.it->Next(r.name, sizeof r.name, &r.attributes, &r.time, &r.size)) {
            NoteListing(r.access);
            r.it->Release();
            r.it = nullptr;
            break;
        }
        r.have = false;
        if (!Dotted(r.name) && IsDir(r.attributes))
            r.folders.emplace_back(ListOrderKey(QString::fromUtf8(r.name)), r.name);
        if (!Dotted(r.name) && !IsDir(r.attributes)) {
            QString name = QString::fromUtf8(r.name);
            QByteArray key = ListOrderKey(name);
            r.files.push_back({std::move(key), std::move(name), r.attributes, r.time, r.size});
        }
    }
    // The search is still open because the budget ran out; the next slice continues from here.
    if (r.it != nullptr)
        return false;
    // Stable sorts keep entries with equal keys in the order they were read.
    std::stable_sort(r.files.begin(), r.files.end(),
                     [](const auto& a, const auto& b) { return a.key < b.key; });
    // The folders' rows come in the list's order too.
    std::stable_sort(r.folders.begin(), r.folders.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    return true;
}

// Runs in phases across calls: opening the search (first call only), reading entries, making
// folder items, then file items. Each phase returns true when the budget runs out, so the host
// calls again. It returns false once everything is done, or at once when there is no access.
bool VtfeImageDir::ExtraRowsSlice(SliceBudget& budget) {
    if (reader_ == nullptr) {
        IMGACCESS* access = info_->GetAccess();
        if (access == nullptr)
            return false;
        reader_ = std::make_unique<FileReader>();
        FileReader& r = *reader_;
        r.access = access;
        const std::string folder = info_->GetPath() + "\\";
        r.it = access->FindFirst(folder.c_str(), r.name, sizeof r.name, &r.attributes, &r.time,
                                 &r.size);
        // A failed FindFirst leaves no iterator, so the reading phase is skipped and only the
        // error is noted.
        r.have = r.it != nullptr;
        if (r.it == nullptr)
            NoteListing(access);
    }
    FileReader& r = *reader_;
    if (r.it != nullptr && !ReadFiles(budget))
        return true;
    if (!MakeFolders(budget))
        return true;
    files_.reserve(r.files.size());
    // Each VtfePrtFile adds its own row in its constructor; the entry's name is moved out, since
    // it is not read again.
    while (r.shown < r.files.size() && budget.Take()) {
        FileReader::Entry& e = r.files[r.shown++];
        files_.push_back(std::make_unique<VtfePrtFile>(
            host_, this, list_, std::move(e.name), e.attributes, e.time, e.size, r.times(e.time)));
    }
    if (r.shown < r.files.size())
        return true;
    // The reader and its search are released before the error row, which then stands last in the
    // list.
    reader_.reset();
    if (listingError_ != KW_OK)
        AddRow({QString("Unable to list the folder: %1").arg(listingErrorText_.trimmed())});
    return false;
}

// The items of the sub-folders read that the tree does not show yet (with
// their rows), within budget; true when all are made. As ExpandFolders.
bool VtfeImageDir::MakeFolders(SliceBudget& budget) {
    // The tree's folders are captured once, on the first slice, so the checks in later slices also
    // cover the items this listing has made.
    FileReader& r = *reader_;
    if (!r.foldersStarted) {
        r.foldersStarted = true;
        r.shownFolders = ShownFolders();
        // The count given is every folder read, before duplicates are dropped.
        NoteSubfolders(int(r.folders.size()));
    }
    while (r.foldersDone < r.folders.size() && budget.Take()) {
        const std::string& name = r.folders[r.foldersDone++].second;
        std::unique_ptr<ACCESS_INFO> info = SubfolderInfo(info_->GetPath(), name, r.access);
        if (!r.shownFolders.insert(FolderKey(info->GetPath())).second)
            continue;
        CreateItem<VtfePrtFldr>(node_, host_, tree_, list_, QString::fromUtf8(name.c_str()),
                                std::move(info))
            ->AddListRow();
        r.foldersAdded = true;
    }
    if (r.foldersDone < r.folders.size())
        return false;
    // One sort after the last folder, not one per slice; foldersAdded is cleared so that a later
    // call does not sort again.
    if (r.foldersAdded && node_ != nullptr) {
        r.foldersAdded = false;
        populated_ = true;
        node_->sortChildren(0, Qt::AscendingOrder);
    }
    return true;
}

void VtfeImageDir::StopExtraRows() {
    reader_.reset();
}

// While reading, done is the number of files read and total is 0 (unknown). For example, {true,
// 300, 0} becomes {false, 120, 300} once 120 of 300 files have their rows.
ListingProgress VtfeImageDir::ExtraProgress() const {
    if (reader_ == nullptr)
        return {};
    if (reader_->it != nullptr)
        return {true, reader_->files.size(), 0};
    return {false, reader_->shown, reader_->files.size()};
}

// ---- VtfePrtFldr

VtfePrtFldr::VtfePrtFldr(ExplorerHost* host, QTreeWidget* tree, QTreeWidget* list, QString name,
                         std::unique_ptr<ACCESS_INFO> info)
    : VtfeImageDir(host, tree, list, std::move(name), KIND_PART_FOLDER, std::move(info)) {}

// The size and modified columns stay empty for a folder, and it gets no attributes column.
void VtfePrtFldr::AddListRow() {
    AddRow({name_, QString(), "KWI Partition Folder", QString()});
}

// An unreachable folder leaves the list empty rather than showing another folder's entries.
void VtfePrtFldr::ShowContents(bool focus) {
    if (RefuseUnreachable()) {
        ClearList();
        ClearFiles();
        return;
    }
    ShowEntries(focus);
}

// The child mark follows the count of folders the listing read, even when all of them were already
// in the tree.
void VtfePrtFldr::NoteSubfolders(int count) {
    subfolders_ = count;
    hasChildren_ = count > 0;
    UpdateChildMark();
}

// force is ignored: each call reads the image again and only adds folders not yet shown.
bool VtfePrtFldr::Expand(bool) {
    if (RefuseUnreachable())
        return false;
    TWaitCursor wait;
    const bool added = ExpandFolders(&subfolders_);
    hasChildren_ = subfolders_ > 0;
    UpdateChildMark();
    return added;
}

// One folder of the image read entry by entry for its restore: the search
// and the entry it holds. Owns the search.
struct VtfePrtFldr::FolderEntries {
    IMGACCESS* access;
    IMGACCESS_ITERATOR* it = nullptr;
    bool have = false; // the buffers hold an entry not taken yet
    char name[kNameSize] = {};
    uint32_t attributes = 0;
    uint64_t time = 0, size = 0;

    // The access is borrowed; only the search is released by Close.
    explicit FolderEntries(IMGACCESS* a) : access(a) {}
    FolderEntries(const FolderEntries&) = delete;
    FolderEntries& operator=(const FolderEntries&) = delete;
    ~FolderEntries() { Close(); }
    // Starts the search of folder ("...\"): 0, also for an empty folder,
    // else why it cannot be read.
    kwRet Open(const std::string& folder) {
        // FindFirst fills the buffers with the first entry, and have keeps Next from skipping it.
        it = access->FindFirst(folder.c_str(), name, sizeof name, &attributes, &time, &size);
        have = it != nullptr;
        return it != nullptr ? KW_OK : ImageListingError(access);
    }
    // The next entry into the buffers; false at the end (or a failed read).
    bool Next() {
        // The first call hands back the entry FindFirst already loaded; later calls advance the
        // search.
        if (have) {
            have = false;
            return true;
        }
        return it != nullptr && it->Next(name, sizeof name, &attributes, &time, &size);
    }
    // Safe to call twice: the iterator is cleared after its release.
    void Close() {
        if (it != nullptr)
            it->Release();
        it = nullptr;
        have = false;
    }
};

// Steps, in order: refuse an unusable name, then a missing access, then too deep a nesting. Next
// it populates the child items, opens the listing, maps the destination into the tree, creates the
// directory, restores the files and recurses into the child folder items. Only a cancel stops
// early; otherwise the first failure code is kept.
kwRet VtfePrtFldr::Restore(RestoreContext& ctx, const QString& destination) {
    IMGACCESS* access = info_->GetAccess();
    // A name that cannot be a folder here: the folder is left out with what
    // it holds (no path reaches what one with '\' holds).
    if (!SafeEntryName(name_.toStdString())) {
        // The access is handed on only for a reachable item.
        ctx.FolderUnusable(reachable_ ? access : nullptr, info_->GetPath(),
                           name_.toStdString().size());
        return KW_OK;
    }
    if (access == nullptr)
        return ctx.FolderUnread(nullptr, info_->GetPath(), path_, ERR_IMG_READ);
    if (ctx.depth >= kMaxRestoreDepth) {
        ++ctx.unreadFolders;
        return FolderFailure(ctx, path_, ERR_IMG_READ, "Its folders are nested too deeply.");
    }
    // Expanding makes the child folder items that the loop below recurses into; its result is not
    // needed.
    if (!populated_)
        Expand(false);
    // A folder that cannot be read is not made.
    FolderEntries entries(access);
    // The listing is opened before the directory is made, so an unreadable folder leaves nothing
    // on disk.
    if (const kwRet listed = entries.Open(info_->GetPath() + "\\"); listed != KW_OK)
        return ctx.FolderUnread(access, info_->GetPath(), path_, listed);
    VtfeItem* shown = ShowDestination(host_, destination, name_);
    const QString target = JoinHostPath(destination, name_);
    uint32_t attributes = 0;
    // Only an existing directory counts; a file of that name still leads to an attempt to create
    // the directory.
    const bool exists = ctx.vfs.GetAttributes(target.toStdString(), &attributes) &&
                        (attributes & vfs::ATTR_DIRECTORY) != 0;
    // errno is cleared so that the reason shown comes from this create, not from an earlier call.
    errno = 0;
    if (!exists && !ctx.vfs.CreateDirectory(target.toStdString())) {
        const int error = errno;
        entries.Close();
        ctx.NoteLostFolder(access, info_->GetPath());
        ctx.ReportFailure(
            QString("Unable to create the directory %1.\n%2")
                .arg(ShownPath(ctx.vfs, target), FailureReason(error, ERR_FILE_CREATE)));
        // Only a folder item made for this restore is removed; a drive or a folder that was
        // already there stays.
        if (shown != nullptr && shown->Kind() == KIND_RESTORED_FOLDER)
            shown->DeleteNode();
        return ctx.cancelled ? ERR_USER_CANCEL : ERR_FILE_CREATE;
    }
    // A new directory marks its parent destination as changed.
    if (!exists)
        ctx.unsynced.insert(destination);
    kwRet rc = RestoreFiles(ctx, entries, target, shown);
    if (rc == ERR_USER_CANCEL)
        return rc;
    ++ctx.depth;
    for (VtfeItem* child : ChildItems(node_)) {
        if (ctx.StopRequested()) {
            rc = ERR_USER_CANCEL;
            break;
        }
        if (child->Kind() != KIND_PART_FOLDER)
            continue;
        ctx.ShowName(child->Path());
        const kwRet childRc = static_cast<VtfePrtFldr*>(child)->Restore(ctx, target);
        if (childRc == ERR_USER_CANCEL) {
            rc = childRc;
            break;
        }
        // The first failure wins. For example, files OK, child A failing with one code and child B
        // with another gives A's code.
        rc = rc != KW_OK ? rc : childRc;
    }
    --ctx.depth;
    return rc;
}

// The files directly in this folder; an empty folder restores nothing. A
// listing that ends in a failure counts the folder as not read whole.
kwRet VtfePrtFldr::RestoreFiles(RestoreContext& ctx, FolderEntries& entries, const QString& target,
                                VtfeItem* shown) {
    IMGACCESS* access = entries.access;
    const std::string folder = info_->GetPath() + "\\";
    kwRet rc = KW_OK;
    // Directory entries, "." and ".." among them, are skipped; sub-folders are restored through
    // the child items instead.
    while (entries.Next()) {
        if (IsDir(entries.attributes))
            continue;
        const char* name = entries.name;
        ctx.ShowName(path_ + '\\' + QString::fromUtf8(name));
        const kwRet fileRc = RestoreFile(ctx, access, folder, name, target, entries.attributes,
                                         entries.time, entries.size);
        if (fileRc == ERR_USER_CANCEL || ctx.StopRequested())
            return ERR_USER_CANCEL;
        // Only a file restored without error and with a usable name gets a row under the shown
        // folder.
        if (fileRc == KW_OK && SafeEntryName(name))
            AddRestoredFile(host_, shown, QString::fromUtf8(name));
        rc = rc != KW_OK ? rc : fileRc;
    }
    entries.Close();
    // Read after the search is closed: a listing that stopped part way leaves its code with the
    // image.
    if (const kwRet listing = ImageListingError(access); listing != KW_OK) {
        const kwRet told = ctx.FolderUnread(access, info_->GetPath(), path_, listing);
        // A cancel, or a first failure when all files went well, replaces rc; otherwise the
        // earlier file failure stays.
        rc = told == ERR_USER_CANCEL || rc == KW_OK ? told : rc;
    }
    return rc;
}

// ---- VtfePrtFile

VtfePrtFile::VtfePrtFile(ExplorerHost* host, VtfeImageDir* folder, QTreeWidget* list, QString name,
                         uint32_t attributes, uint64_t time, uint64_t size, QString modified)
    : VtfeItem(host, nullptr, list, std::move(name), KIND_PART_FILE), folder_(folder),
      attributes_(attributes), time_(time), size_(size), modified_(std::move(modified)) {
    // Has no tree node: the item lives only as a row, and its path joins the folder's path with
    // its own name.
    path_ = JoinHostPath(folder_->Path(), name_);
    SetIcons();
    AddListRow();
}

void VtfePrtFile::AddListRow() {
    // The size is shown in full bytes with the locale's grouping; for example, 1234567 becomes
    // "1,234,567" in an English locale.
    AddRow({name_, QLocale().toString(qulonglong(size_)), "KWI Partition File", modified_,
            AttributeLetters(attributes_)});
}

kwRet VtfePrtFile::Restore(RestoreContext& ctx, const QString& destination) {
    IMGACCESS* access = folder_->Info().GetAccess();
    // The file counts as failed and is reported, without any attempt to read it.
    if (access == nullptr) {
        ++ctx.failedFiles;
        ctx.ReportFailure(
            QString("Unable to restore the file %1.\n%2")
                .arg(ShownPath(ctx.vfs, path_), QString::fromStdString(ErrorText(ERR_IMG_READ))));
        return ERR_IMG_READ;
    }
    TWaitCursor wait;
    // Lets pending events run before the restore, which may take a while.
    ctx.ui.ProcessEvents();
    const kwRet rc = RestoreFile(ctx, access, folder_->Info().GetPath() + "\\", name_.toStdString(),
                                 destination, attributes_, time_, size_);
    if (rc == KW_OK && SafeEntryName(name_.toStdString()))
        AddRestoredFile(host_, ShowDestination(host_, destination, QString()), name_);
    return rc;
}

} // namespace kw::app
