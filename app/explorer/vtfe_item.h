// The explorer item: what every node of the two trees carries and what every
// row of the contents list points to. An item knows its text, its path, its
// icons, how to create its children and what to show in the list when it is
// selected. Its tree node owns it; deleting the node deletes the items of
// the child nodes first, then the item, which tells the main window.
#pragma once

#include <QIcon>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class QTreeWidget;
class QTreeWidgetItem;

namespace kw::vfs {
class VFS_NAMESPACE;
}

namespace kw::app {

class FolderFill;
class SliceBudget;
class UiServices;
class VtfeItem;

enum ItemKind : uint32_t {
    KIND_ROOT = 0,
    KIND_DRIVE = 1,
    KIND_FOLDER = 2, // also the "My Recent Images" root
    KIND_RESTORED_FOLDER = 3,
    KIND_RESTORED_FILE = 5,
    KIND_IMAGE = 6,
    KIND_PARTITION = 7,
    KIND_PART_FOLDER = 8,
    KIND_PART_FILE = 9,
};

// Where a listing shown in slices stands: the entries read so far while the
// folder is read, then the rows shown of all to show.
struct ListingProgress {
    bool reading = false;
    uint64_t done = 0;
    uint64_t total = 0;
};

// What the items need of the main window.
class ExplorerHost {
public:
    virtual UiServices& Ui() = 0;
    virtual vfs::VFS_NAMESPACE& Vfs() = 0;
    virtual const std::vector<std::string>& ImageExtensions() const = 0;
    virtual bool ShowsRecentPage() const = 0;
    virtual bool CanTakeFocus() const = 0;
    // Replaces the contents list's columns (column specifications).
    virtual void SetColumns(const QStringList& specs) = 0;
    virtual QIcon TreeIcon(int index, int selectedIndex) const = 0;
    // The "My Recent Images" node.
    virtual QTreeWidgetItem* RecentRoot() const = 0;
    // An item is going away: drop every reference to it.
    virtual void ItemGone(VtfeItem* item) = 0;
    // The item of the other tree that stands for the same image, or null.
    virtual VtfeItem* ImageTwin(const VtfeItem*) { return nullptr; }
    // The image item holds its image open now (or has told why it could not
    // open it): the host closes it again once it is no longer shown.
    virtual void ImageHeld(VtfeItem* image) { (void)image; }
    // The "My Computer" node, where restored folders are shown.
    virtual QTreeWidgetItem* ComputerRoot() const { return nullptr; }
    // The contents list is about to be refilled for item: a listing still
    // running (of any item) stops first.
    virtual void ListingStarts(VtfeItem* item) { (void)item; }
    // The item's listing goes on after ShowContents returned: the host runs
    // its slices (ContinueListing) from the event loop until it ends.
    virtual void ListingPending(VtfeItem* item) { (void)item; }
    // The item's listing has ended: complete, stopped by the user (the rows
    // so far kept), or given up for another listing of the list.
    enum class ListingEnd { Complete, Stopped, Replaced };
    virtual void ListingEnded(VtfeItem* item, ListingEnd end) { (void)item, (void)end; }

protected:
    ~ExplorerHost() = default;
};

class VtfeItem {
public:
    VtfeItem(ExplorerHost* host, QTreeWidget* tree, QTreeWidget* list, QString name, ItemKind kind);
    virtual ~VtfeItem();
    VtfeItem(const VtfeItem&) = delete;
    VtfeItem& operator=(const VtfeItem&) = delete;

    // Adds the item's node under parent (a top-level node when parent is null).
    virtual bool Insert(QTreeWidgetItem* parent, const QString& text);
    virtual void BuildPath(QTreeWidgetItem* parent) = 0;
    virtual void AddListRow() = 0;
    // Creates the children; true when the item has children to show.
    virtual bool Expand(bool force) = 0;
    virtual bool HasChildren() = 0;
    virtual void SetIcons() = 0;
    virtual void ShowContents(bool focus) = 0;

    // The steps after construction: path, has-children, icons, node. A node
    // that cannot be added is reported; the item then has no node.
    void Attach(QTreeWidgetItem* parent);

    const QString& Name() const { return name_; }
    const QString& Path() const { return path_; }
    ItemKind Kind() const { return kind_; }
    bool Populated() const { return populated_; }
    bool Busy() const { return busy_; }
    bool CheckExistence() const { return checkExistence_; }
    // False for an item whose name (or a parent's) no path can carry (one
    // holding '\'): Path() is then only shown, never handed to the file
    // system, which would reach another file in its place.
    bool Reachable() const { return reachable_; }
    // The message that refuses an unreachable item, naming it (code 520).
    QString UnreachableMessage() const;
    // Tells the user that the item cannot be reached (for browsing once per
    // item, for a command every time); true when it is unreachable.
    bool RefuseUnreachable(bool everyTime = false);
    QTreeWidgetItem* Node() const { return node_; }
    QTreeWidget* Tree() const { return tree_; }
    QTreeWidget* List() const { return list_; }
    ExplorerHost* Host() const { return host_; }
    // Deletes the item's node and with it the item.
    void DeleteNode();

    // The item a node or list row carries, or null.
    static VtfeItem* OfNode(QTreeWidgetItem* node);
    static VtfeItem* OfRow(QTreeWidgetItem* row);
    // The items of node's children, in tree order.
    static std::vector<VtfeItem*> ChildItems(QTreeWidgetItem* node);

    // A listing of the contents that goes on in slices (a large folder):
    // ShowContents shows the first slice and, when more is left, asks the
    // host to run the rest. Each slice adds its rows in one batch; at the
    // end the rows are sorted once and the columns fitted.
    bool Listing() const { return listing_ != nullptr; }
    // Runs the next slice; false when the listing has ended (or none runs).
    bool ContinueListing();
    // Stops the running listing: what it holds is released, the rows shown
    // so far stay (with keepView sorted, the columns fitted; without, the
    // list is about to be refilled), and the host hears of it.
    void StopListing(bool keepView = true);
    ListingProgress Progress() const;
    // A child item goes while the listing runs: its row is not made.
    void ForgetListedChild(const VtfeItem* child);
    // The rows of the contents list that show this item.
    int ListRows() const { return listRows_; }

protected:
    // Adds one row to the contents list with this item as its data.
    // toolTip, when given, is shown over every column of the row.
    void AddRow(const QStringList& texts, const QString& toolTip = QString());
    // The common shape of showing contents: clear, populate when needed
    // (stopping when that fails and stopWhenEmpty is set), the children's
    // rows, ExtraRows, the rows sorted (an image's or a partition's
    // contents), the columns, the focus. Without expandFirst the listing's
    // extra rows populate the item themselves.
    void ShowChildRows(const QStringList& columns, bool focus, bool stopWhenEmpty,
                       bool expandFirst = true);
    virtual void ExtraRows() {}
    // The rows after the children's, in slices: one slice within budget;
    // true while more is left. By default the host folder the listing reads
    // (ReadInListing), then ExtraRows in one slice.
    virtual bool ExtraRowsSlice(SliceBudget& budget);
    // The listing stops before its extra rows are done: release what they hold.
    virtual void StopExtraRows();
    virtual ListingProgress ExtraProgress() const;
    // The next listing (ShowChildRows, called next) populates the item from
    // the host folder at searchPath in its slices (ExpandFromFolder's steps,
    // each item new to the node with its row) instead of expanding first.
    void ReadInListing(const QString& searchPath) { fillPath_ = searchPath; }
    // The listing has ended and its rows are in place (it may tell the user
    // something now).
    virtual void ListingDone() {}
    // Stops a running listing (of any item) and empties the contents list.
    void ClearList();
    // Writes has-children onto the node.
    void UpdateChildMark();
    // Fills the node from a host folder search: drops children that are gone,
    // adds folders and image files, sorts; populated when anything was added.
    bool ExpandFromFolder(const QString& searchPath);
    // The path of the parent node's item joined with name by one "\". A name
    // no path can carry, or a parent that is unreachable, makes the item
    // unreachable; the path returned is then for showing only.
    QString JoinedPath(QTreeWidgetItem* parent);

    ExplorerHost* host_;
    QTreeWidget* tree_;
    QTreeWidget* list_;
    QString name_;
    QString path_;
    bool populated_ = false;
    bool checkExistence_ = false;
    bool busy_ = false;
    bool hasChildren_ = false;
    bool reachable_ = true;
    bool refused_ = false; // the user was told it is unreachable
    int icon_ = 0;
    int selectedIcon_ = 0;
    ItemKind kind_;
    QTreeWidgetItem* node_ = nullptr;

private:
    struct ContentsListing;
    void FinishListing(ExplorerHost::ListingEnd end);

    // One slice of ReadInListing's reading; true when it is done.
    bool FillSlice(SliceBudget& budget);

    std::unique_ptr<ContentsListing> listing_;
    QString fillPath_;                 // set by ReadInListing
    std::unique_ptr<FolderFill> fill_; // while a listing reads the folder
    int listRows_ = 0;

    friend class ExplorerNode;
    friend class ListRow;
};

// Makes an item and attaches it under parent.
template <class T, class... Args> T* CreateItem(QTreeWidgetItem* parent, Args&&... args) {
    T* item = new T(std::forward<Args>(args)...);
    item->Attach(parent);
    return item;
}

} // namespace kw::app
