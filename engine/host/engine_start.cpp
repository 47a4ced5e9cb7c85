// Engine start and stop, the partition table of the debug log, and the
// engine's questions about partitions.
#include "engine/host/engine.h"

#include "engine/core/cmdline.h"
#include "engine/core/dbgmgr.h"
#include "engine/core/globals_mgr.h"
#include "engine/disk/disk_probes.h"
#include "engine/disk/kwlib.h"
#include "engine/disk/legal_ops.h"
#include "engine/disk/pi_find.h"
#include "engine/disk/remote_disks.h"
#include "engine/fs/fs_module.h"
#include "engine/host/engine_setup.h"
#include "engine/host/estimate.h"
#include "engine/host/fs_modules.h"
#include "engine/netware/nw_volmgr.h"

#include <cstdio>

namespace {

// Holds the engine's stage. It is STOPPED until kwLibOpen succeeds, LIBRARY_OPEN from then until
// enInitializeEngine succeeds, and STARTED after that. enStopEngine reads it to choose which
// teardown steps to run.
std::uint8_t gState = EN_STATE_STOPPED;

// The text is passed as a "%s" argument, so a '%' inside it is printed as is rather than read as a
// format. Before the debug manager exists nothing is printed.
void Log(DEBUG_LEVEL level, const char* text) {
    if (gDbgMgr != nullptr)
        gDbgMgr->Print(level, "%s", text);
}

// A failed estimate marks the partition unreadable; a kind whose row has no
// estimate yet keeps its counts and says so in the log.
void Estimate(PARTITION_INFO* pi) {
    // A kind with no file-system module gets no estimate. Its counts stay as they are and
    // PI_READ_ERROR is not set.
    if (fsModuleOf(pi->ucFsKind) == nullptr)
        return;
    kwRet rc = EstimateUsedSectors(pi);
    if (rc == ERR_FS_NOT_SUPPORTED && gDbgMgr != nullptr)
        gDbgMgr->Print(DBG_LEVEL_TRACE,
                       "\nNo used-sector estimate for %s partitions yet (kwRet == %lu)\n",
                       kwKindRules(pi->ucFsKind).logName, static_cast<unsigned long>(rc));
    else if (rc != KW_OK)
        pi->ulFlags |= PI_READ_ERROR;
}

// The name of a partition's kind in the table of the log: its file system's
// name, or what the partition is.
const char* KindName(const PARTITION_INFO* pi) {
    // The log name from the kind rules wins. The switch only names kinds whose rules give no name.
    if (const char* name = kwKindRules(pi->ucFsKind).logName; name != nullptr)
        return name;
    switch (pi->ucFsKind) {
    case FS_KIND_LINUX:
        return "Linux";
    case FS_KIND_FREE:
        return "Unallocated";
    case FS_KIND_EXTENDED:
    case FS_KIND_EXTENDED_LINK:
        return "Extended";
    case FS_KIND_BOOT_MANAGER:
        return "Boot Manager";
    case FS_KIND_RESERVED_DISK:
        return "Reserved";
    case FS_KIND_DYNAMIC:
        return "Dynamic";
    default:
        return "Unknown";
    }
}

void LogPartitionLine(const PARTITION_INFO* pi) {
    if (gDbgMgr == nullptr)
        return;
    // A '?' follows a real letter (not '*') that lacks PI_HOST_LETTER, and ':' is used otherwise.
    // For example, D without the flag prints "D?", and an unlettered partition prints "*:".
    char colon = (pi->ucDriveLetter != '*' && (pi->ulFlags & PI_HOST_LETTER) == 0) ? '?' : ':';
    // The field widths line up with the header that enInitializeEngine prints: letter and mark,
    // label 12, kind 16, serial as 8 hex digits, name 8, status as 2 hex digits, then used and
    // free sectors 8 wide each.
    gDbgMgr->Print(DBG_LEVEL_TRACE, "%c%c%-12s%-16s%08X %-8s %02X%8lu%8lu\n", pi->ucDriveLetter,
                   colon, pi->volumeLabel, KindName(pi), static_cast<unsigned>(pi->ulSerial),
                   pi->name, static_cast<unsigned>(pi->ucStatus),
                   static_cast<unsigned long>(pi->ulUsedSects),
                   static_cast<unsigned long>(pi->ulFreeSects));
}

void LogBanner() {
    const char* line =
        "-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-\n";
    Log(DBG_LEVEL_TRACE, line);
    Log(DBG_LEVEL_TRACE, "\n\tBegin Engine Initialization ...\n");
    Log(DBG_LEVEL_TRACE, "\n");
    Log(DBG_LEVEL_TRACE, line);
}

// Runs once the library is open. Only when the partition walk succeeds does it mark the engine
// STARTED, load preferences and log the boot sectors. On failure the state stays LIBRARY_OPEN.
kwRet AfterLibraryOpen() {
    kwRet rc = enInitializeEngine();
    if (rc != KW_OK)
        return rc;
    gState = EN_STATE_STARTED;
    if (enServiceHooks().loadPrefs != nullptr)
        enServiceHooks().loadPrefs();
    DISK_RECORD* first = nullptr;
    // Only the list head is looked at. If the call leaves it null, the no-disk warning is printed
    // instead of the boot sectors.
    kwGetDiskList(&first);
    if (first == nullptr)
        Log(DBG_LEVEL_HEADER,
            "enStartEngine - Warning: No hard disks are present on the workstation\n");
    else
        LogBootSectors();
    return KW_OK;
}

} // namespace

std::uint8_t enGetEngineState() {
    return gState;
}

// A null out-pointer gets ERR_BAD_POINTER before the library is asked.
kwRet enGetDiskList(DISK_RECORD** first) {
    if (first == nullptr)
        return ERR_BAD_POINTER;
    return kwGetDiskList(first);
}

kwRet enStartEngine(std::uint32_t flags) {
    if (!enLibraryIsSetUp())
        return ERR_NOT_OPEN;
    gGlobalsManager->SetFlag(flags);
    KW_TRACE(trace, "enStartEngine");
    // The state is reset first. If kwLibOpen fails, the state stays STOPPED, so a later
    // enStopEngine does not close the library.
    gState = EN_STATE_STOPPED;
    LogBanner();
    if (kwSwitchSet(SW_UVM))
        kwSetUseVirtualMemory();
    kwMarkWindowsPartitionOnOpen(true);
    // The modules are installed before the library opens. That way the kind rules and hooks that
    // Estimate and KindName read are in place when enInitializeEngine walks the partitions.
    enInstallFsModules();
    kwRet rc = kwLibOpen();
    if (rc == KW_OK) {
        gState = EN_STATE_LIBRARY_OPEN;
        rc = AfterLibraryOpen();
    }
    // Unless SW_LVL was given, the debug level drops to DETAIL after every start, whether or not
    // it succeeded.
    if (!kwSwitchSet(SW_LVL) && gDbgMgr != nullptr)
        gDbgMgr->SetLevel(DBG_LEVEL_DETAIL);
    return trace.Return(rc);
}

// Teardown depends on the stage. STARTED releases remote disks, shuts down the debug manager and
// closes the library. LIBRARY_OPEN only closes the library. STOPPED does neither. NetWare volumes
// are cleared in every case, so a second call returns KW_OK.
kwRet enStopEngine() {
    kwRet rc = KW_OK;
    {
        // The trace lives in its own block, so it ends before gDbgMgr->Uninit below.
        KW_TRACE(trace, "enStopEngine");
        if (gState == EN_STATE_STARTED) {
            rc = ReleaseRemoteDisks();
            if (rc != KW_OK)
                DbgPrintf("enStopEngine: error %d clearing remote disks\n", static_cast<int>(rc));
        }
        trace.Return(rc);
    }
    if (gState == EN_STATE_STARTED && gDbgMgr != nullptr)
        gDbgMgr->Uninit();
    if (gState != EN_STATE_STOPPED) {
        kwRet closed = kwLibClose();
        // A close error is returned only if releasing remote disks succeeded; the first error
        // wins.
        if (rc == KW_OK)
            rc = closed;
    }
    kw::netware::nwClearVolumes();
    gState = EN_STATE_STOPPED;
    return rc;
}

// Prints the table header, then handles every partition of every disk. Estimate runs first, so the
// used and free counts in the logged line are the estimated ones. If the disk list cannot be had,
// the loop is skipped and that error is returned.
kwRet enInitializeEngine() {
    Log(DBG_LEVEL_TRACE, "\nenInitializeEngine ...");
    Log(DBG_LEVEL_TRACE, "\n==================================================================\n");
    Log(DBG_LEVEL_TRACE, "Volume        Partition       Serial   BootManager Used    Free\n");
    Log(DBG_LEVEL_TRACE, "Letter:Label  Type            Number   Name   Flag Sectors Sectors\n");
    Log(DBG_LEVEL_TRACE, "------------- --------------- -------- -------- -- ------- -------\n");
    DISK_RECORD* first = nullptr;
    kwRet rc = kwGetDiskList(&first);
    for (DISK_RECORD* disk = first; rc == KW_OK && disk != nullptr; disk = disk->next) {
        for (PARTITION_INFO* pi = disk->firstPi; pi != nullptr; pi = pi->next) {
            Estimate(pi);
            ComputeLegalOps(pi);
            LogPartitionLine(pi);
        }
    }
    if (gDbgMgr != nullptr)
        gDbgMgr->Print(DBG_LEVEL_TRACE, "\nenInitializeEngine complete (kwRet == %lu)",
                       static_cast<unsigned long>(rc));
    return rc;
}

kwRet enResetLegalOps() {
    KW_TRACE(trace, "enResetLegalOps");
    return trace.Return(ResetLegalOps());
}

// A null pointer gives false. Extended containers and their links are not counted, even though
// they carry PI_LOGICAL.
bool enIsUsedLogical(const PARTITION_INFO* pi) {
    return pi != nullptr && (pi->ulFlags & PI_LOGICAL) != 0 && pi->ucFsKind != FS_KIND_EXTENDED &&
           pi->ucFsKind != FS_KIND_EXTENDED_LINK;
}

// Only the first disk with the number is changed. Clearing the bit returns KW_OK without
// recomputing anything. Setting it recomputes legal operations for all partitions. An unknown
// number, or an empty list, gives ERR_BAD_ARGUMENT.
kwRet enSetDiskFlag(std::uint32_t diskNumber, bool on) {
    DISK_RECORD* first = nullptr;
    kwGetDiskList(&first);
    for (DISK_RECORD* disk = first; disk != nullptr; disk = disk->next) {
        if (disk->diskNumber != diskNumber)
            continue;
        if (!on) {
            disk->ulFlags &= ~DISK_PREFERENCE;
            return KW_OK;
        }
        disk->ulFlags |= DISK_PREFERENCE;
        return enResetLegalOps();
    }
    return ERR_BAD_ARGUMENT;
}

const char* enGetPartitionName(const PARTITION_INFO* pi) {
    // The name lives in one static buffer, and the next call overwrites it. Callers must copy it
    // before calling again.
    static char name[300];
    if (pi == nullptr)
        return "";
    // An unlettered, unlabelled partition is named by its start sector; for example, 2048 gives
    // "partition at 2048". Otherwise the name is the letter, a colon and the label, as in
    // "C:SYSTEM" or "*:DATA".
    if (pi->ucDriveLetter == '*' && pi->volumeLabel[0] == '\0')
        std::snprintf(name, sizeof name, "partition at %lu",
                      static_cast<unsigned long>(pi->ulStartSect));
    else
        std::snprintf(name, sizeof name, "%c:%s", pi->ucDriveLetter, pi->volumeLabel);
    return name;
}

kwRet enApplyHiddenType(const PARTITION_INFO* pi, std::uint8_t* type) {
    if (pi == nullptr || type == nullptr)
        return ERR_BAD_ARGUMENT;
    // The given type is turned into its hidden form only when the partition's current type is
    // hidden. Otherwise it is left unchanged.
    if (IsHiddenType(pi->ucPartType))
        *type = HideType(*type, true);
    return KW_OK;
}
