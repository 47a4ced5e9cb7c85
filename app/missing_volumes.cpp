#include "app/missing_volumes.h"

#include "app/ui_services.h"
#include "app/window_thread.h"
#include "platform/vfs/vfs.h"

#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace kw::app {
namespace {

// Code of a volume or chunk of a set that is not found.
constexpr int32_t kVolumeNotFound = 1831;
constexpr int32_t kCancelled = 7;
// Volumes a set may have; and the most a user is asked for in one call.
constexpr unsigned kMaxVolumes = 999;
constexpr int kMaxAsks = 64;

// A path of a provider the host cannot reach (a hidden partition's).
bool ProviderPath(const std::string& path) {
    return path.rfind("\\\\.\\", 0) == 0;
}

// Whether a name is taken at path (a link that leads nowhere included).
bool EntryExists(const std::string& path, vfs::VFS_NAMESPACE* ns) {
    if (ProviderPath(path))
        return ns != nullptr && ns->FileExists(path);
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Whether a file can be reached at path: a link that leads nowhere cannot.
bool FileReachable(const std::string& path, vfs::VFS_NAMESPACE* ns) {
    if (ProviderPath(path))
        return ns != nullptr && ns->FileExists(path);
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// A link at path that leads nowhere (one made earlier for a volume that
// has since moved again) is taken away; anything else stays.
void RemoveDeadLink(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) != 0)
        ::unlink(path.c_str());
}

// Asks for the missing volume; the file chosen, empty when cancelled. A
// provider's volume is named alone: no link can lead to another file there.
QString AskForVolume(UiServices& ui, const QString& missing, const QString& image) {
    if (ProviderPath(missing.toStdString())) {
        ui.Message(QString("The volume %1 of the image %2 was not found.").arg(missing, image),
                   "Volume Not Found", MsgIcon::Warning, MsgButtons::Ok);
        return {};
    }
    const MsgAnswer a = ui.Message(
        QString("The volume %1 of the image %2 was not found.\n\nBrowse to it, or Cancel.")
            .arg(missing, image),
        "Volume Not Found", MsgIcon::Warning, MsgButtons::BrowseCancel);
    if (a != MsgAnswer::Browse)
        return {};
    const QFileInfo info(missing);
    const QStringList chosen =
        ui.OpenFiles(nullptr, "Find " + info.fileName(), info.absolutePath(),
                     info.fileName() + " (*." + info.suffix() + ");;All files (*)");
    return chosen.isEmpty() ? QString() : chosen.front();
}

// The path of the image's volume `number` (2 on): its stem and ".002", ...
std::string VolumePath(const std::string& imagePath, unsigned number) {
    const size_t slash = imagePath.find_last_of(ProviderPath(imagePath) ? "\\/" : "/");
    const size_t dot = imagePath.rfind('.');
    const std::string stem = dot == std::string::npos || (slash != std::string::npos && dot < slash)
                                 ? imagePath
                                 : imagePath.substr(0, dot);
    char ext[8];
    std::snprintf(ext, sizeof ext, ".%03u", number);
    return stem + ext;
}

} // namespace

std::string FirstMissingVolume(const std::string& imagePath, vfs::VFS_NAMESPACE* ns) {
    for (unsigned n = 2; n <= kMaxVolumes; ++n)
        if (!FileReachable(VolumePath(imagePath, n), ns))
            return VolumePath(imagePath, n);
    return {};
}

std::vector<std::string> VolumeFilePaths(const std::string& imagePath, vfs::VFS_NAMESPACE* ns) {
    std::vector<std::string> paths;
    if (EntryExists(imagePath, ns))
        paths.push_back(imagePath);
    for (unsigned n = 2; n <= kMaxVolumes && EntryExists(VolumePath(imagePath, n), ns); ++n)
        paths.push_back(VolumePath(imagePath, n));
    return paths;
}

std::vector<std::string> StillThere(const std::vector<std::string>& paths, vfs::VFS_NAMESPACE* ns) {
    std::vector<std::string> there;
    for (const std::string& path : paths)
        if (EntryExists(path, ns))
            there.push_back(path);
    return there;
}

int VolumeFilesOf(const std::string& imagePath, vfs::VFS_NAMESPACE* ns) {
    int files = 1;
    while (unsigned(files) < kMaxVolumes && EntryExists(VolumePath(imagePath, files + 1), ns))
        ++files;
    return files;
}

int32_t WithMissingVolumes(UiServices& ui, const std::string& imagePath,
                           const std::function<int32_t()>& call, int32_t declined,
                           vfs::VFS_NAMESPACE* ns) {
    int32_t rc = call();
    for (int asked = 0; rc == kVolumeNotFound && asked < kMaxAsks; ++asked) {
        const std::string missing = FirstMissingVolume(imagePath, ns);
        if (missing.empty())
            return rc;
        const QString chosen = InWindowThread([&] {
            return AskForVolume(ui, QString::fromStdString(missing),
                                QString::fromStdString(imagePath));
        });
        if (chosen.isEmpty())
            return declined;
        const std::string target = QFileInfo(chosen).absoluteFilePath().toStdString();
        RemoveDeadLink(missing);
        if (::symlink(target.c_str(), missing.c_str()) != 0) {
            const QString reason = QString::fromLocal8Bit(std::strerror(errno));
            InWindowThread([&] {
                ui.Message(QString("Unable to use %1 as %2.\n%3")
                               .arg(chosen, QString::fromStdString(missing), reason),
                           "Volume Not Found", MsgIcon::Error, MsgButtons::Ok);
            });
            return kCancelled;
        }
        InWindowThread([&] {
            ui.Log(QString("Image volume %1 is read from %2 (a link made at the user's choice).")
                       .arg(QString::fromStdString(missing), chosen));
        });
        rc = call();
    }
    return rc;
}

} // namespace kw::app
