// The explorer items inside an imaged partition: folders (tree nodes) and
// files (rows of the contents list only), and restoring them to a folder of
// the machine.
#pragma once

#include "app/explorer/access_info.h"
#include "app/explorer/vtfe_item.h"
#include "engine/core/kwret.h"

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace kw::app {

class VtfePrtFile;
struct RestoreContext;

// A folder inside an image: a partition's root or a folder below it. Owns
// its access info and the file items of its current listing.
class VtfeImageDir : public VtfeItem {
public:
    ~VtfeImageDir() override;
    const ACCESS_INFO& Info() const { return *info_; }
    // Drops the file items of the last listing (and their rows).
    void ClearFiles();

protected:
    VtfeImageDir(ExplorerHost* host, QTreeWidget* tree, QTreeWidget* list, QString name,
                 ItemKind kind, std::unique_ptr<ACCESS_INFO> info);
    // Adds a folder item per sub-folder not shown yet; true when any was
    // added. With subfolders, also how many sub-folders the listing holds.
    bool ExpandFolders(int* subfolders = nullptr);
    // The rows of the sub-folders and files, with the folder columns. When
    // the folder cannot be listed, a row says why, and so does a message the
    // first time: it never shows as an empty folder.
    void ShowEntries(bool focus);
    // The files' rows in slices: the folder is read (its entries kept), the
    // files sorted once, then their items and rows made.
    bool ExtraRowsSlice(SliceBudget& budget) override;
    void StopExtraRows() override;
    ListingProgress ExtraProgress() const override;
    void ListingDone() override;
    // A listing has counted the folder's sub-folders.
    virtual void NoteSubfolders(int count) { (void)count; }

    std::unique_ptr<ACCESS_INFO> info_;
    std::vector<std::unique_ptr<VtfePrtFile>> files_;

private:
    struct FileReader;
    // Notes the result of the listing just made.
    void NoteListing(IMGACCESS* access);
    // Reads entries within budget; true when the folder has been read.
    bool ReadFiles(SliceBudget& budget);
    bool MakeFolders(SliceBudget& budget);
    // The sub-folders the tree shows, by FolderKey of their paths.
    std::unordered_set<std::string> ShownFolders() const;
    // A folder's path as the tree tells folders apart: without regard to case.
    static std::string FolderKey(const std::string& path);

    std::unique_ptr<FileReader> reader_; // while the files are listed

    kwRet listingError_ = KW_OK; // of the last listing
    QString listingErrorText_;   // its text, taken as it failed
    bool listingErrorShown_ = false;
};

class VtfePrtFldr final : public VtfeImageDir {
public:
    VtfePrtFldr(ExplorerHost* host, QTreeWidget* tree, QTreeWidget* list, QString name,
                std::unique_ptr<ACCESS_INFO> info);
    void BuildPath(QTreeWidgetItem* parent) override { path_ = JoinedPath(parent); }
    void AddListRow() override;
    bool Expand(bool force) override;
    bool HasChildren() override { return subfolders_ != 0; }
    void SetIcons() override { icon_ = 19, selectedIcon_ = 20; }
    // A folder no path reaches (its name or a parent's holds '\\') is
    // refused with 520 and its name, once, and shows nothing.
    void ShowContents(bool focus) override;
    void NoteSubfolders(int count) override;

    // Recreates this folder and everything below it inside destination.
    // 0, 7 when cancelled, else the first error (later files and folders
    // are still restored). A folder that cannot be read is not made; it and
    // one whose name cannot be used here are counted with what they hold.
    kwRet Restore(RestoreContext& ctx, const QString& destination);

private:
    struct FolderEntries;
    kwRet RestoreFiles(RestoreContext& ctx, FolderEntries& entries, const QString& target,
                       VtfeItem* shown);
    int subfolders_ = -1; // not counted yet
};

// A file inside an image; a row of its folder's listing.
class VtfePrtFile final : public VtfeItem {
public:
    // modified: the time as the list shows it (FormatFileTime in local time).
    VtfePrtFile(ExplorerHost* host, VtfeImageDir* folder, QTreeWidget* list, QString name,
                uint32_t attributes, uint64_t time, uint64_t size, QString modified);
    bool Insert(QTreeWidgetItem*, const QString&) override { return true; }
    void BuildPath(QTreeWidgetItem*) override {}
    void AddListRow() override;
    bool Expand(bool) override { return false; }
    bool HasChildren() override { return false; }
    void SetIcons() override { icon_ = selectedIcon_ = 21; }
    void ShowContents(bool) override {}

    kwRet Restore(RestoreContext& ctx, const QString& destination);
    VtfeImageDir* Folder() const { return folder_; }
    uint32_t Attributes() const { return attributes_; }
    uint64_t Time() const { return time_; }
    uint64_t Size() const { return size_; }

private:
    VtfeImageDir* folder_;
    uint32_t attributes_;
    uint64_t time_;
    uint64_t size_;
    QString modified_;
};

// "R", "H", "S", "A" for the attribute bits that are set, in that order.
QString AttributeLetters(uint32_t attributes);

// Shows the restored folder destination\name under "My Computer": finds or
// makes the restored-folder items down to it. Null for a network path or a
// drive that is not shown.
VtfeItem* ShowDestination(ExplorerHost* host, const QString& destination, const QString& name);

} // namespace kw::app
