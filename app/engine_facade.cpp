#include "app/engine_facade.h"

#include "app/app_info.h"
#include "engine/core/dbgmgr.h"
#include "engine/core/errtext.h"
#include "engine/core/progress.h"
#include "engine/core/ui_bridge.h"
#include "engine/disk/fs_names.h"
#include "engine/fs/fs_module.h"
#include "engine/hidpart/hidpart.h"
#include "engine/host/engine_host.h"
#include "engine/imgaccess/image_access.h"
#include "engine/imgaccess/imgaccess.h"
#include "kwvaults.h"

#include <cstdio>

namespace kw::app {
namespace {

// The engine host of the program: set-up on Open; the switches, the logs
// and the machine's disks on Start; everything undone on Stop and at
// destruction.
class HostEngine final : public EngineFacade {
public:
    ~HostEngine() override { StopServing(); }
    kwRet Open(uint32_t major, uint32_t minor) override { return engine_.Open(major, minor); }

    kwRet Start(const std::vector<std::string>& args) override {
        std::vector<const char*> argv;
        for (const std::string& a : args)
            argv.push_back(a.c_str());
        int argc = static_cast<int>(argv.size());
        argv.push_back(nullptr);
        // The engine's questions name the program ("Would you like ... to fix").
        kwSetProductTitle(kAppTitle);
        std::string bad;
        if (engine_.Init(argc, argv.data(), &bad) != KW_OK && !bad.empty())
            std::fprintf(stderr, "%s\n", bad.c_str()); // a bad switch or a log that did not open
        kwRet rc = engine_.Start(argc, argv.data());
        started_ = true;
        return rc;
    }

    kwRet Stop() override {
        if (!started_)
            return KW_OK;
        started_ = false;
        StopServing();
        return engine_.Stop();
    }

    bool Started() const override { return started_; }

    void ServeHiddenPartitions(vfs::VFS_NAMESPACE& ns) override {
        if (!started_ || hiddenIn_ != nullptr)
            return;
        kw::hidpart::InstallHidPartExtender(ns);
        // The image library opens its files through a namespace of its own:
        // it reaches images on hidden partitions through its own provider
        // object (a provider is linked into one namespace only).
        PartStoreUseProvider(&imageLibraryHidden_, 1);
        hiddenIn_ = &ns;
    }

private:
    // The hidden partitions leave both namespaces (the program's and the
    // image library's) before the engine that serves them stops.
    void StopServing() {
        if (hiddenIn_ == nullptr)
            return;
        kw::hidpart::RemoveHidPartExtender(*hiddenIn_);
        PartStoreUseProvider(&imageLibraryHidden_, 0);
        hiddenIn_ = nullptr;
    }

    EngineF6 engine_;
    bool started_ = false;
    vfs::VFS_NAMESPACE* hiddenIn_ = nullptr; // where the hidden partitions are offered
    kw::hidpart::HIDPART_FILESYSEXTENDER imageLibraryHidden_; // the library's way to them
};

} // namespace

std::unique_ptr<EngineFacade> MakeEngineFacade() {
    return std::make_unique<HostEngine>();
}

uint32_t EngineProgressPercent() {
    return GetProgressPercent(0, 0);
}

PARTITION_INFO* HiddenPartition(const std::string& path) {
    hidpart::HIDPART_PATH parsed;
    if (!hidpart::HidPartParsePath(path, &parsed) || (parsed.rest != "" && parsed.rest != "\\"))
        return nullptr;
    PARTITION_INFO* pi = hidpart::HidPartFindPartition(parsed.disk, parsed.part);
    return hidpart::HidPartServes(pi) ? pi : nullptr;
}

bool HiddenPartitionWritable(const std::string& path) {
    hidpart::HIDPART_PATH parsed;
    if (!hidpart::HidPartParsePath(path, &parsed))
        return false;
    PARTITION_INFO* pi = hidpart::HidPartFindPartition(parsed.disk, parsed.part);
    return hidpart::HidPartServes(pi) && hidpart::HidPartWritable(pi);
}

void SetEngineCancel(bool on) {
    if (on)
        PROGRESS_INFO::RequestCancel();
    else
        PROGRESS_INFO::ClearCancelRequest();
}

bool EngineCancelSet() {
    return PROGRESS_INFO::CancelRequested();
}

IMGACCESS* OpenImageAccess(const std::string& hostPath, const std::string& changeFile,
                           IMGACCESS_UI_CALLBACK* callback, uint32_t* code) {
    return CreateImageAccess(hostPath.c_str(), changeFile.empty() ? nullptr : changeFile.c_str(),
                             callback, code);
}

kwRet ImageListingError(IMGACCESS* access) {
    return access == nullptr ? ERR_IMG_READ
                             : static_cast<imgaccess::IMAGE_ACCESS*>(access)->LastListingError();
}

std::string ImageErrorText(IMGACCESS* access, const std::string& path, kwRet code) {
    const std::string missing =
        access == nullptr || code != ERR_IMG_OPEN
            ? std::string()
            : static_cast<imgaccess::IMAGE_ACCESS*>(access)->MissingFileOf(path.c_str());
    return imgaccess::ImageFailureText(code, missing);
}

int32_t VerifyImage(const std::string& hostPath, MEDIA_CHANGE_CALLBACK* callback) {
    return PartStoreVerifyData(hostPath.c_str(), callback);
}

void LogLine(const std::string& line) {
    DbgPrintf("%s\n", line.c_str());
}

std::string ErrorText(kwRet code) {
    return kwGetErrorTextA(code);
}

bool FileSystemHasFiles(uint32_t fsKind) {
    const FS_MODULE* row = fsKind <= 0xFF ? fsModuleOf(static_cast<uint8_t>(fsKind)) : nullptr;
    return row != nullptr && row->createFile != nullptr;
}

std::string FileSystemName(uint32_t fsKind, uint32_t partitionType) {
    char name[64];
    return GetFileSystemName(static_cast<uint8_t>(fsKind), static_cast<uint8_t>(partitionType),
                             name, sizeof name);
}

} // namespace kw::app
