#include "app/explorer/restore_file.h"

#include "app/engine_facade.h"
#include "app/explorer/explorer_utils.h"
#include "app/progress_view.h"
#include "app/ui_services.h"
#include "engine/fs/volume_path.h"
#include "engine/imgaccess/imgaccess.h"
#include "platform/vfs/vfs.h"

#include <QLocale>
#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <sys/stat.h>
#include <vector>

namespace kw::app {
namespace {

constexpr uint32_t kCopyChunk = 64 * 1024;
// Attributes a restored file takes over; the directory bit never applies.
constexpr uint32_t kFileAttributes =
    vfs::ATTR_READONLY | vfs::ATTR_HIDDEN | 0x04 | vfs::ATTR_ARCHIVE;
// Names tried for a temporary copy before giving up.
constexpr int kTempNameTries = 16;
// Bytes of the file's name that go into its temporary copy's name.
constexpr size_t kTempNameStem = 64;

} // namespace

QString FailureReason(int error, kwRet code) {
    if (error != 0)
        return QString::fromLocal8Bit(std::strerror(error));
    QString text = QString::fromStdString(ErrorText(code)).trimmed();
    // A text made to be filled in elsewhere (1681's names a file record and
    // asks to cancel a conversion) gives its words before the first blank.
    const qsizetype blank = text.indexOf('%');
    if (blank >= 0) {
        const qsizetype cut = std::max(text.lastIndexOf(',', blank), text.lastIndexOf('.', blank));
        text = cut > 0 ? text.left(cut) + '.' : QString();
    }
    return text.isEmpty() ? QString("Error %1.").arg(code) : text;
}

namespace {

// How a path of the restore reads for the user: its host path.
QString Shown(RestoreContext& ctx, const QString& path) {
    return ShownPath(ctx.vfs, path);
}

// A replace that failed, naming what is in the way (a folder is no file).
QString ReplaceFailed(RestoreContext& ctx, const QString& dest) {
    uint32_t attributes = 0;
    const bool folder = ctx.vfs.GetAttributes(dest.toStdString(), &attributes) &&
                        (attributes & vfs::ATTR_DIRECTORY) != 0;
    return QString(folder ? "Unable to replace the folder %1 with the file; it is left as it was."
                          : "Unable to replace the file %1; it is left as it was.")
        .arg(Shown(ctx, dest));
}

// Shows a failure of one file's restore with its reason (errno, else the
// text of reasonCode, else of code); gives the code.
kwRet Fail(RestoreContext& ctx, kwRet code, const QString& what, int error = 0,
           kwRet reasonCode = KW_OK) {
    ++ctx.failedFiles;
    ctx.ReportFailure(what + '\n' + FailureReason(error, reasonCode != KW_OK ? reasonCode : code));
    return ctx.cancelled ? ERR_USER_CANCEL : code;
}

// A failure of the image at `source` (inside it): its reason names the file
// of the image's set that was met missing, when one was.
kwRet FailInImage(RestoreContext& ctx, kwRet code, const QString& what, IMGACCESS* access,
                  const std::string& source, kwRet reasonCode) {
    if (reasonCode != ERR_IMG_OPEN)
        return Fail(ctx, code, what, 0, reasonCode);
    ++ctx.failedFiles;
    ctx.ReportFailure(what + '\n' +
                      QString::fromStdString(ImageErrorText(access, source, reasonCode)).trimmed());
    return ctx.cancelled ? ERR_USER_CANCEL : code;
}

// Write a new file, replace the existing one, skip it, stop, or none of
// these: a folder stands in its place.
enum class Decision { Write, Replace, Skip, Cancel, Blocked };

// The overwrite or read-only question for an existing destination. A
// folder is never replaced by a file: nothing is asked.
Decision AskOverwrite(RestoreContext& ctx, const QString& dest) {
    uint32_t attributes = 0;
    if (!ctx.vfs.GetAttributes(dest.toStdString(), &attributes))
        return Decision::Write;
    if ((attributes & vfs::ATTR_DIRECTORY) != 0)
        return Decision::Blocked;
    const bool readOnly = (attributes & vfs::ATTR_READONLY) != 0;
    RestoreContext::Remembered& remembered = readOnly ? ctx.readOnly : ctx.overwrite;
    if (remembered != RestoreContext::Remembered::Ask)
        return remembered == RestoreContext::Remembered::Yes ? Decision::Replace : Decision::Skip;
    const QString text = readOnly ? "%1 is a read-only file.\nDo you want to overwrite the file?"
                                  : "%1 already exists.\nDo you want to overwrite the file?";
    const MsgAnswer a =
        ctx.ui.Message(QString(text).arg(Shown(ctx, dest)), "Confirm", MsgIcon::Question,
                       ctx.severalFiles ? MsgButtons::YesNoAllCancel : MsgButtons::YesNoCancel);
    switch (a) {
    case MsgAnswer::Yes:
        return Decision::Replace;
    case MsgAnswer::YesToAll:
        remembered = RestoreContext::Remembered::Yes;
        return Decision::Replace;
    case MsgAnswer::No:
        return Decision::Skip;
    case MsgAnswer::NoToAll:
        remembered = RestoreContext::Remembered::No;
        return Decision::Skip;
    default:
        return Decision::Cancel;
    }
}

// The copy of one file while it is written: created in the destination
// folder under a name that no file had, and removed again unless it was
// put in the destination's place. Owns the open handle and that file.
class TempCopy {
public:
    explicit TempCopy(vfs::VFS_NAMESPACE& vfs) : vfs_(vfs) {}
    TempCopy(const TempCopy&) = delete;
    TempCopy& operator=(const TempCopy&) = delete;
    ~TempCopy() {
        Close();
        if (!path_.empty() && !placed_)
            vfs_.DeleteFile(path_);
    }

    // Creates "~name.XXXXXXXX.kwpart" in folder, never opening a file that
    // exists; errno is left as the failed creation set it.
    bool Create(const QString& folder, const std::string& name) {
        const QString stem = "~" + QString::fromStdString(Stem(name)) + ".%1.kwpart";
        for (int i = 0; i < kTempNameTries; ++i) {
            const quint32 tag = QRandomGenerator::global()->generate();
            const std::string path =
                JoinHostPath(folder, stem.arg(tag, 8, 16, QChar('0'))).toStdString();
            errno = 0;
            handle_ = vfs_.CreateFile(path);
            if (handle_ != nullptr) {
                path_ = path;
                return true;
            }
            const int error = errno;
            if (!vfs_.FileExists(path)) { // not a clash of names: creating fails
                errno = error;
                return false;
            }
        }
        errno = EEXIST;
        return false;
    }
    vfs::FILEHANDLE* Handle() const { return handle_; }
    const std::string& Path() const { return path_; }
    void Close() {
        if (handle_ != nullptr)
            handle_->Release();
        handle_ = nullptr;
    }
    // The closed copy's path, kept for a later Place by its new owner.
    std::string Keep() {
        placed_ = true;
        return path_;
    }
    // Puts the closed copy at dest: in one step over the file there when
    // replace, else only when dest is still free.
    bool Place(const std::string& dest, bool replace) {
        errno = 0;
        placed_ = replace ? vfs_.ReplaceFile(path_, dest) : vfs_.MoveFile(path_, dest);
        return placed_;
    }

private:
    // The first bytes of name, not cutting a UTF-8 sequence.
    static std::string Stem(const std::string& name) {
        size_t n = std::min(name.size(), kTempNameStem);
        while (n > 0 && n < name.size() && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80)
            --n;
        return name.substr(0, n);
    }

    vfs::VFS_NAMESPACE& vfs_;
    vfs::FILEHANDLE* handle_ = nullptr;
    std::string path_;
    bool placed_ = false;
};

// How a copy of bytes ended: its code and, for a failed write, errno.
struct CopyResult {
    kwRet code = KW_OK;
    int error = 0;
};

// Copies every byte of from into to; the count copied must be `size`.
CopyResult CopyBytes(IMGACCESS_FILEHANDLE* from, vfs::FILEHANDLE* to, uint64_t size,
                     RestoreContext& ctx) {
    UiServices& ui = ctx.ui;
    if (from->GetSize() != size)
        return {ERR_IMG_READ};
    std::vector<uint8_t> buffer(kCopyChunk);
    for (uint64_t left = size; left > 0;) {
        ui.ProcessEvents();
        const uint32_t n = uint32_t(std::min<uint64_t>(left, kCopyChunk));
        uint32_t got = 0;
        if (!from->Read(buffer.data(), n, &got) || got != n)
            return {ERR_IMG_READ};
        size_t written = 0;
        errno = 0;
        if (!to->Write(buffer.data(), n, &written) || written != n)
            return {ERR_FILE_WRITE, errno};
        left -= n;
        ctx.Advance(n, false);
        if (ctx.StopRequested())
            return {ERR_USER_CANCEL};
    }
    return {};
}

// Gives the finished copy the file's times and attributes, then (with sync)
// makes its bytes and those durable, so that it can take an existing file's
// place; closes it.
CopyResult Finish(vfs::VFS_NAMESPACE& vfs, TempCopy& temp, const kwtime::FILE_TIMES& times,
                  uint32_t attributes, bool sync) {
    errno = 0;
    bool done = temp.Handle()->SetTimes(times);
    vfs.SetAttributes(temp.Path(), attributes & kFileAttributes);
    done = done && (!sync || temp.Handle()->Sync());
    const int error = errno;
    temp.Close();
    return done ? CopyResult{} : CopyResult{ERR_FILE_WRITE, error};
}

// One file being restored: where it lies in the image and where it goes.
struct FileJob {
    std::string source; // path inside the image
    std::string name;
    QString folder; // destination folder
    QString dest;   // folder + name
    uint32_t attributes;
    // The times the file system keeps, else the listing's last write alone.
    kwtime::FILE_TIMES times;
    uint64_t size;
};

// Writes the file as a temporary copy and puts it in dest's place; the
// file at dest stays as it was until the copy is whole. Reports its failures.
kwRet WriteCopy(RestoreContext& ctx, IMGACCESS* access, IMGACCESS_FILEHANDLE* from,
                const FileJob& job, bool replace) {
    ctx.ClearLeftovers(job.folder);
    TempCopy temp(ctx.vfs);
    if (!temp.Create(job.folder, job.name)) {
        const int error = errno;
        return Fail(ctx, ERR_FILE_WRITE,
                    QString("Unable to create the file %1.").arg(Shown(ctx, job.dest)), error);
    }
    // Where one sync makes every copy of the volume durable, the copies wait
    // for it under their temporary names (PlaceWritten).
    const bool batched = ctx.vfs.SyncsVolumes(job.folder.toStdString());
    CopyResult r = CopyBytes(from, temp.Handle(), job.size, ctx);
    if (r.code == KW_OK)
        r = Finish(ctx.vfs, temp, job.times, job.attributes, !batched);
    if (r.code == ERR_IMG_READ)
        return FailInImage(ctx, r.code,
                           QString("Unable to read the file %1 out of the image.")
                               .arg(QString::fromStdString(job.source)),
                           access, job.source, kwRet(from->GetLastError()));
    if (r.code == ERR_FILE_WRITE)
        return Fail(ctx, r.code, QString("Unable to write the file %1.").arg(Shown(ctx, job.dest)),
                    r.error);
    if (r.code != KW_OK)
        return r.code;
    if (batched) {
        ctx.written.push_back({temp.Keep(), job.dest.toStdString(), job.folder, replace});
        if (ctx.written.size() >= RestoreContext::kWrittenBatch)
            ctx.PlaceWritten();
        return ctx.cancelled ? ERR_USER_CANCEL : KW_OK;
    }
    if (!temp.Place(job.dest.toStdString(), replace)) {
        const int error = errno;
        return Fail(ctx, ERR_FILE_WRITE,
                    replace ? ReplaceFailed(ctx, job.dest)
                            : QString("Unable to create the file %1.").arg(Shown(ctx, job.dest)),
                    error);
    }
    ++ctx.restoredFiles;
    ctx.unsynced.insert(job.folder);
    return KW_OK;
}

} // namespace

void RestoreContext::ReportFailure(const QString& text) {
    ++reported;
    failures << QString(text).replace('\n', ' ');
    if (!severalFiles) {
        ui.Message(text, "Error", MsgIcon::Error, MsgButtons::Ok);
        return;
    }
    if (skipAll || cancelled)
        return;
    switch (ui.Message(text, "Error", MsgIcon::Error, MsgButtons::SkipAllCancel)) {
    case MsgAnswer::Skip:
        break;
    case MsgAnswer::SkipAll:
        skipAll = true;
        break;
    default:
        cancelled = true;
    }
}

namespace {

// "1 folder" or "3 folders", in the user's digits.
QString Counted(uint64_t n, const char* one, const char* many) {
    return n == 1 ? QString("1 ") + one
                  : QString("%1 %2").arg(QLocale().toString(qulonglong(n)), many);
}

// The counts of a restore's end, one line each; lines of none are left out.
// notRestored: the files counted before the restore and not restored, but
// for those below folders whose names cannot be used (counted with them).
QStringList NotRestoredLines(const RestoreContext& ctx, uint64_t notRestored) {
    const QLocale locale;
    const uint64_t named = uint64_t(ctx.skipped.size()) - ctx.unusableFolders;
    const uint64_t known = ctx.failedFiles + ctx.lostFiles + ctx.keptFiles + named;
    const uint64_t rest = notRestored > known ? notRestored - known : 0;
    const bool stopped = ctx.stopped || ctx.cancelled;
    // Files never reached while the restore went on lay in folders that
    // could not be read.
    const std::pair<uint64_t, const char*> lines[] = {
        {ctx.failedFiles, "%1 failed"},
        {ctx.lostFiles + (stopped ? 0 : rest), "%1 in folders that could not be made or read"},
        {stopped ? rest : 0, "%1 not reached: the restore was stopped"},
        {ctx.keptFiles, "%1 kept as they were: you chose not to overwrite them"},
        {named, "%1 whose names cannot be used here"},
    };
    QStringList out;
    for (const auto& [count, text] : lines)
        if (count != 0)
            out << QString(text).arg(locale.toString(qulonglong(count)));
    if (ctx.unreadFolders != 0)
        out << Counted(ctx.unreadFolders, "folder that could not be read, with what it holds",
                       "folders that could not be read, with what they hold");
    if (ctx.unusableFolders != 0)
        out << Counted(ctx.unusableFolders,
                       "folder whose name cannot be used here, with what it holds",
                       "folders whose names cannot be used here, with what they hold");
    return out;
}

// The first line of a restore's end: the files restored of those asked
// for; with folders left out whose files are not all known, the files
// restored and the folders and files not.
QString EndHead(const RestoreContext& ctx, uint64_t notRestored) {
    const QLocale locale;
    const uint64_t restored = ctx.totalFiles - notRestored;
    const uint64_t folders = ctx.unreadFolders + ctx.unusableFolders;
    const uint64_t files = notRestored - std::min(notRestored, ctx.filesInUnusable);
    if (folders == 0)
        return QString("Restored %1 of %2 files; not restored (%3):\n")
            .arg(locale.toString(qulonglong(restored)), locale.toString(qulonglong(ctx.totalFiles)),
                 locale.toString(qulonglong(notRestored)));
    return QString("Restored %1; not restored (%2%3):\n")
        .arg(Counted(restored, "file", "files"), Counted(folders, "folder", "folders"),
             files == 0 ? QString() : ", " + Counted(files, "file", "files"));
}

// What tells the file system of a folder apart: the device of its host
// path, else (a provider without host paths) the folder itself.
std::string FileSystemOf(vfs::VFS_NAMESPACE& vfs, const QString& folder) {
    const std::string host = ToHostPath(vfs, folder);
    struct stat st {};
    if (!host.empty() && ::stat(host.c_str(), &st) == 0)
        return "device " + std::to_string(st.st_dev);
    return "folder " + folder.toStdString();
}

// Failures listed in the end's box; the rest are counted.
constexpr qsizetype kListedFailures = 20;

// The failures of a restore, at most kListedFailures of them.
QString FailureList(const QStringList& failures) {
    QStringList listed = failures.mid(0, kListedFailures);
    if (failures.size() > kListedFailures)
        listed << QString("... and %1 more.").arg(failures.size() - kListedFailures);
    return listed.join('\n');
}

} // namespace

void RestoreContext::ReportEnd() {
    const QString names = skipped.isEmpty()
                              ? QString()
                              : "These entries of the image were not restored because their names "
                                "cannot be used here:\n" +
                                    skipped.join('\n');
    // Files counted before the restore that it did not restore; the files
    // restored beyond them (a folder that grew) count as counted.
    totalFiles = std::max(totalFiles, restoredFiles);
    const uint64_t notRestored = totalFiles - restoredFiles;
    const bool untold =
        notRestored > keptFiles || !failures.isEmpty() || !skipped.isEmpty() || unreadFolders != 0;
    if (!severalFiles || !untold) {
        if (!names.isEmpty())
            ui.Message(names, "Restore", MsgIcon::Warning, MsgButtons::Ok);
    } else {
        QString text = EndHead(*this, notRestored) +
                       NotRestoredLines(*this, notRestored - std::min(notRestored, filesInUnusable))
                           .join('\n');
        if (!failures.isEmpty())
            text += "\n\nFailures:\n" + FailureList(failures);
        if (!names.isEmpty())
            text += "\n\n" + names;
        ui.Message(text, "Restore", MsgIcon::Warning, MsgButtons::Ok);
    }
    failures.clear();
    skipped.clear();
}

void RestoreContext::NoteLostFolder(IMGACCESS* access, const std::string& folder) {
    RestoreContext below(ui, vfs);
    CountFiles(below, access, folder, kMaxRestoreDepth - depth, &unreadFolders);
    lostFiles += below.totalFiles;
}

kwRet RestoreContext::FolderUnread(IMGACCESS* access, const std::string& inImage,
                                   const QString& shown, kwRet code) {
    ++unreadFolders;
    ReportFailure(
        QString("Unable to restore the folder %1.\n%2")
            .arg(ShownPath(vfs, shown),
                 QString::fromStdString(ImageErrorText(access, inImage, code)).trimmed()));
    return cancelled ? ERR_USER_CANCEL : code;
}

void RestoreContext::FolderUnusable(IMGACCESS* access, const std::string& inImage,
                                    size_t nameLength) {
    ++unusableFolders;
    const size_t folder = inImage.size() >= nameLength ? inImage.size() - nameLength : 0;
    skipped << EntryInImage(inImage.substr(0, folder), inImage.substr(folder));
    if (access == nullptr)
        return;
    RestoreContext below(ui, vfs);
    CountFiles(below, access, inImage, kMaxRestoreDepth - depth);
    filesInUnusable += below.totalFiles;
}

kwRet RestoreContext::PlaceWritten() {
    std::vector<Written> batch;
    batch.swap(written);
    // One folder of each file system the copies lie on: a sync is per file
    // system, and each waits for everything dirty on it.
    std::map<std::string, QString> volumes;
    for (const Written& w : batch)
        volumes.emplace(FileSystemOf(vfs, w.folder), w.folder);
    int error = 0;
    bool synced = true;
    for (const auto& [device, folder] : volumes) {
        errno = 0;
        if (!vfs.SyncVolume(folder.toStdString())) {
            synced = false;
            error = errno;
            break;
        }
    }
    kwRet rc = KW_OK;
    for (const Written& w : batch) {
        errno = 0;
        if (synced &&
            (w.replace ? vfs.ReplaceFile(w.temp, w.dest) : vfs.MoveFile(w.temp, w.dest))) {
            unsynced.insert(w.folder);
            ++restoredFiles;
            continue;
        }
        const int why = synced ? errno : error;
        vfs.DeleteFile(w.temp);
        const QString dest = Shown(*this, QString::fromStdString(w.dest));
        rc = Fail(*this, ERR_FILE_WRITE,
                  !synced     ? QString("Unable to write the file %1.").arg(dest)
                  : w.replace ? ReplaceFailed(*this, QString::fromStdString(w.dest))
                              : QString("Unable to create the file %1.").arg(dest),
                  why);
    }
    return rc == KW_OK ? KW_OK : ERR_FILE_WRITE;
}

kwRet RestoreContext::SyncFolders() {
    kwRet rc = PlaceWritten();
    for (const QString& folder : unsynced) {
        errno = 0;
        if (vfs.SyncFolder(folder.toStdString()))
            continue;
        const int error = errno;
        ReportFailure(QString("The files restored into %1 may be lost on a power failure: the "
                              "folder could not be written to the disk.\n%2")
                          .arg(ShownPath(vfs, folder), FailureReason(error, ERR_FILE_WRITE)));
        rc = ERR_FILE_WRITE;
    }
    unsynced.clear();
    return rc;
}

void RestoreContext::ClearLeftovers(const QString& folder) {
    if (!cleared.insert(folder).second)
        return;
    std::vector<std::string> leftovers;
    vfs::VFS_ENTRY e;
    vfs::FILEITERATOR* it = vfs.FindFirst(JoinHostPath(folder, QString()).toStdString(), &e);
    for (bool more = it != nullptr; more; more = it->FindNext(&e))
        if ((e.attributes & vfs::ATTR_DIRECTORY) == 0 && IsTemporaryCopyName(e.name))
            leftovers.push_back(e.name);
    if (it != nullptr)
        it->Release();
    for (const std::string& name : leftovers) {
        const QString path = JoinHostPath(folder, QString::fromStdString(name));
        const bool removed = vfs.DeleteFile(path.toStdString());
        ui.Log(QString(removed ? "Restore: removed %1, left by an interrupted restore."
                               : "Restore: could not remove %1, left by an interrupted restore.")
                   .arg(ShownPath(vfs, path)));
        if (removed)
            unsynced.insert(folder);
    }
}

void RestoreContext::Advance(uint64_t bytes, bool fileEnded) {
    doneBytes += bytes;
    doneFiles += fileEnded ? 1 : 0;
    if (progress == nullptr)
        return;
    progress->SetDone(doneBytes + doneFiles * kFileWeight, totalBytes + totalFiles * kFileWeight);
    if (fileEnded)
        ui.ProcessEvents(); // the window shows each file's end
}

bool RestoreContext::StopRequested() const {
    return progress != nullptr && progress->Cancelled();
}

void RestoreContext::ShowName(const QString& name) {
    if (progress == nullptr)
        return;
    progress->SetItemText(ShownPath(vfs, name));
    ui.ProcessEvents();
}

void CountFiles(RestoreContext& ctx, IMGACCESS* access, const std::string& folder, int maxDepth,
                uint64_t* unread) {
    char name[IMGACCESS_NAME_SIZE] = {}; // every name whole
    uint32_t attributes = 0;
    uint64_t size = 0;
    std::vector<std::string> folders;
    IMGACCESS_ITERATOR* it =
        access->FindFirst((folder + "\\").c_str(), name, sizeof name, &attributes, nullptr, &size);
    for (bool more = it != nullptr; more;
         more = it->Next(name, sizeof name, &attributes, nullptr, &size)) {
        const std::string entry = name;
        if (entry == "." || entry == "..")
            continue;
        if ((attributes & IMGACCESS_ATTR_DIRECTORY) == 0) {
            ++ctx.totalFiles;
            ctx.totalBytes += size;
        } else if (std::string sub;
                   maxDepth > 0 && kw::fs::JoinVolumePath(folder, entry, &sub) == KW_OK) {
            folders.push_back(std::move(sub)); // a name no path reaches is not walked
        }
    }
    if (unread != nullptr && ImageListingError(access) != KW_OK)
        ++*unread;
    if (it != nullptr)
        it->Release();
    for (const std::string& f : folders)
        CountFiles(ctx, access, f, maxDepth - 1, unread);
}

bool IsTemporaryCopyName(const std::string& name) {
    constexpr std::string_view kEnd = ".kwpart";
    constexpr size_t kTag = 8;
    if (name.size() < 1 + 1 + 1 + kTag + kEnd.size() || name[0] != '~' ||
        name.compare(name.size() - kEnd.size(), kEnd.size(), kEnd) != 0)
        return false;
    const size_t tag = name.size() - kEnd.size() - kTag;
    if (name[tag - 1] != '.')
        return false;
    return std::all_of(name.begin() + tag, name.begin() + tag + kTag,
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

QString EntryInImage(const std::string& folder, const std::string& name) {
    const QString shown = QString::fromStdString(name);
    // A separator inside a name would read as a folder of the path.
    const bool quoted = name.find_first_of("\\/\"") != std::string::npos;
    return QString::fromStdString(folder) + (quoted ? '"' + shown + '"' : shown);
}

bool SafeEntryName(const std::string& name) {
    if (name.empty() || name == "." || name == "..")
        return false;
    return std::none_of(name.begin(), name.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F || c == '\\' || c == '/' || c == ':';
    });
}

QString JoinHostPath(const QString& folder, const QString& name) {
    return folder.endsWith('\\') ? folder + name : folder + '\\' + name;
}

kwRet RestoreFile(RestoreContext& ctx, IMGACCESS* access, const std::string& sourceFolder,
                  const std::string& name, const QString& destFolder, uint32_t attributes,
                  uint64_t time, uint64_t size) {
    // However the file ends, the bar counts it and all its bytes.
    struct FileEnd {
        RestoreContext& ctx;
        uint64_t until;
        ~FileEnd() { ctx.Advance(until > ctx.doneBytes ? until - ctx.doneBytes : 0, true); }
    } end{ctx, ctx.doneBytes + size};
    if (!SafeEntryName(name)) {
        ctx.skipped << EntryInImage(sourceFolder, name);
        return KW_OK;
    }
    FileJob job{sourceFolder + name,
                name,
                destFolder,
                JoinHostPath(destFolder, QString::fromStdString(name)),
                attributes,
                {time, 0, 0},
                size};
    IMGACCESS_FILEHANDLE* from = access->OpenFile(job.source.c_str());
    if (from == nullptr) {
        const kwRet why = kwRet(access->GetLastError());
        return FailInImage(ctx, ERR_SOURCE_OPEN,
                           QString("Unable to open the file %1 in the image.")
                               .arg(QString::fromStdString(job.source)),
                           access, job.source, why != KW_OK ? why : ERR_SOURCE_OPEN);
    }
    kwtime::FILE_TIMES kept;
    if (from->GetTimes(&kept) && kept.modified != 0)
        job.times = kept;
    const Decision decision = AskOverwrite(ctx, job.dest);
    kwRet rc = decision == Decision::Skip ? KW_OK : ERR_USER_CANCEL;
    ctx.keptFiles += decision == Decision::Skip ? 1 : 0;
    if (decision == Decision::Write || decision == Decision::Replace)
        rc = WriteCopy(ctx, access, from, job, decision == Decision::Replace);
    if (decision == Decision::Blocked) {
        // Only what can be done is offered: skip it (all such), or stop.
        ++ctx.failedFiles;
        ctx.ReportFailure(QString("Unable to restore the file %1: a folder of that name is in its "
                                  "place.\nThe folder is left as it was.")
                              .arg(Shown(ctx, job.dest)));
        rc = ctx.cancelled ? ERR_USER_CANCEL : ERR_FILE_WRITE;
    }
    from->Release();
    return rc;
}

} // namespace kw::app
