// Restoring files out of an open image to a folder of the machine: one
// file with its overwrite questions, and the state one restore command
// keeps across its files (answers given "to all", names that were skipped).
#pragma once

#include "engine/core/kwret.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

class IMGACCESS;

namespace kw::vfs {
class VFS_NAMESPACE;
}

namespace kw::app {

class ProgressView;
class UiServices;

// Folders a restore goes down into, one inside the other.
inline constexpr int kMaxRestoreDepth = 128;

// Code of a file inside the image that cannot be opened.
inline constexpr kwRet ERR_SOURCE_OPEN = 110;

// One restore command's state; a new one (all answers "ask") per command.
// It shows progress in, and hears Cancel from, the progress it is given
// (none: no progress is shown and nothing cancels).
struct RestoreContext {
    RestoreContext(UiServices& u, vfs::VFS_NAMESPACE& v, ProgressView* p = nullptr)
        : ui(u), vfs(v), progress(p) {}
    UiServices& ui;
    vfs::VFS_NAMESPACE& vfs;
    ProgressView* progress;
    bool severalFiles = false; // the questions offer "Yes to All" / "No to All"
    enum class Remembered { Ask, Yes, No };
    Remembered readOnly = Remembered::Ask;
    Remembered overwrite = Remembered::Ask;
    QStringList skipped;      // names that cannot be a file or folder name here
    QStringList failures;     // every failure of this restore, one line each
    bool skipAll = false;     // the user chose to skip every further failure
    bool cancelled = false;   // the user chose to stop at a failure
    int depth = 0;            // folders being restored, one inside the other
    int reported = 0;         // failures already shown to the user
    uint64_t failedFiles = 0; // files whose restore failed
    // Files put in their place; files the user chose not to overwrite;
    // files below folders that could not be made.
    uint64_t restoredFiles = 0, keptFiles = 0, lostFiles = 0;
    // Folders left out with what they hold: those that could not be read
    // (whole), those whose names cannot be used here (also in skipped); and
    // the files known to lie below the latter.
    uint64_t unreadFolders = 0, unusableFolders = 0, filesInUnusable = 0;
    bool stopped = false; // the restore ended before its last file
    // Folders whose entries changed (a file put in place, a folder made)
    // and are not synced yet; folders already cleared of leftovers.
    std::set<QString> unsynced, cleared;
    // Whole copies, with their time and attributes, that wait under their
    // temporary names until one sync of their volumes has made them durable
    // (on volumes that sync at once; elsewhere each copy syncs itself).
    struct Written {
        std::string temp, dest;
        QString folder;
        bool replace;
    };
    std::vector<Written> written;
    static constexpr size_t kWrittenBatch = 4096;
    // What the restore has to copy (counted before it starts) and what it
    // copied: the bar moves by bytes, each file counting as kFileWeight more.
    uint64_t totalFiles = 0, totalBytes = 0, doneFiles = 0, doneBytes = 0;
    static constexpr uint64_t kFileWeight = 64 * 1024;

    // Moves the progress bar after bytes more were copied, or a file was
    // finished (copied, skipped or failed) with fileEnded.
    void Advance(uint64_t bytes, bool fileEnded);
    // Whether the user asked the restore to stop.
    bool StopRequested() const;
    // Shows the name being restored (and lets the window show it).
    void ShowName(const QString& name);

    // Counts a folder of the image that could not be read (at all, or
    // whole) and shows why, naming the file of the image's set that was
    // missing when that was the cause; the code (7 when the user chose to stop).
    kwRet FolderUnread(IMGACCESS* access, const std::string& inImage, const QString& shown,
                       kwRet code);
    // Counts a folder whose name cannot be used here, named in the end's
    // list, with the files known below it (access null: none known).
    void FolderUnusable(IMGACCESS* access, const std::string& inImage, size_t nameLength);
    // Notes one failure of this restore and counts it. With several files
    // the user is asked to skip it, to skip every further one or to stop
    // (then `cancelled` is set); for one file it is shown with OK.
    void ReportFailure(const QString& text);
    // The end of a restore. Of several files, whenever anything was not
    // restored (it failed, lay below a folder that failed, was not reached
    // because the user stopped, or has a name that cannot be used here):
    // one box that counts the files restored and those not, by reason, and
    // lists the failures. With folders left out whose files are not all
    // known, its first line counts the files restored, and the folders and
    // files not, never a total. Of one file, whose failure was shown in its
    // own box: only a name that cannot be used here.
    void ReportEnd();
    // Counts the files below folder (inside the image) as lost: the folder
    // they would be restored into could not be made.
    void NoteLostFolder(IMGACCESS* access, const std::string& folder);
    // Syncs the volumes of the written copies once, then puts each copy in
    // its place (over the file there when it replaces one); a copy that
    // cannot be placed is shown and removed. 0, else ERR_FILE_WRITE.
    kwRet PlaceWritten();
    // Places the written copies, then syncs every changed folder once, so
    // that what was restored survives a power loss; each folder that fails
    // is shown. 0, else ERR_FILE_WRITE. A restore has ended only after it.
    kwRet SyncFolders();
    // The first time this restore writes into folder: removes what an
    // interrupted restore left there (files named like its temporary copies,
    // "~NAME.XXXXXXXX.kwpart" with eight hex digits) and logs each one.
    void ClearLeftovers(const QString& folder);
};

// Adds the files below folder (a folder inside the image, at most maxDepth
// levels down) and their bytes to the context's totals; with unread, also
// the folders that could not be listed (whole) there.
void CountFiles(RestoreContext& ctx, IMGACCESS* access, const std::string& folder, int maxDepth,
                uint64_t* unread = nullptr);

// Whether a name is one of a restore's temporary copies: "~", a name, ".",
// eight lowercase hex digits, ".kwpart".
bool IsTemporaryCopyName(const std::string& name);

// An entry of the image as a restore names it: its folder's path, then its
// name, in double quotes when it holds a "\", "/" or '"' (which would read as
// folders of the path).
QString EntryInImage(const std::string& folder, const std::string& name);

// True when a name read from an image may become a file or folder name in
// a host folder: not empty, not "." or "..", no "\", "/", ":" and no
// control characters.
bool SafeEntryName(const std::string& name);

// A host path (drive form) of name in folder.
QString JoinHostPath(const QString& folder, const QString& name);

// Why a step failed, for the user: the host's reason when the failed call
// left one in error (an errno), else the engine's text of code, else its
// number.
QString FailureReason(int error, kwRet code);

// Copies the file sourceFolder + name out of the image into destFolder
// under the same name, with its attributes and times: those the file system
// keeps for the file (NTFS: last write and access to 100 ns; FAT: its 2 s
// write time and its access day), else `time`, the listing's. The copy is written
// under a temporary name of its own (never an existing file's), given its
// time and attributes, made durable with them, and then put in the
// destination's place in one step, so an existing file stays whole until a
// whole copy replaces it, no name ever points at a part-written copy, and a
// failed or cancelled copy leaves the folder as it was. Copies on a volume
// that syncs at once are made durable and placed in batches (PlaceWritten);
// the folders are synced by the context's SyncFolders. Each failure is shown once,
// naming the file and the reason. 0 also when the user chose to skip the
// file; 7 cancelled; ERR_SOURCE_OPEN, ERR_IMG_READ (also when the file's
// length is not the listed size), ERR_FILE_WRITE (the copy cannot be
// created, written or put in place).
kwRet RestoreFile(RestoreContext& ctx, IMGACCESS* access, const std::string& sourceFolder,
                  const std::string& name, const QString& destFolder, uint32_t attributes,
                  uint64_t time, uint64_t size);

} // namespace kw::app
