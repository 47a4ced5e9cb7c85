/*
 * Plans the sector rewrites of an AutoFix repair, keeps the old contents of those sectors in a
 * backup file and then writes the new ones, and supplies the message, prompt and CHS helpers the
 * checks share. An AF_PLAN gathers one item per touched sector through Sector, Fill or PutEntry;
 * each item holds the new bytes and, when the disk could be read, the old ones. Commit first calls
 * Backup, which opens AUTOFIX.BAK in the first folder BackupFolders yields that accepts it,
 * appends one record per item with old contents and syncs the file. Only when that works does
 * Commit write and flush each changed sector in turn, counting it in gSectorsWritten. The folder
 * set through AutoFixSetBackupFolder and the sector counter are state shared by every plan.
 */
#include "engine/disk/autofix_io.h"
#include "engine/core/errtext.h"
#include "engine/core/msgformat.h"
#include "engine/core/ui_bridge.h"
#include "engine/core/workdir.h"
#include "engine/disk/disk_log.h"
#include "engine/disk/kwlib.h"
#include "engine/disk/kwlib_state.h"
#include "include/kwbytes.h"
#include "platform/settings/settings_file.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The string lives inside the function, so it is created on first use. Empty means no folder was
// set, and BackupFolders then falls back to the other folders.
std::string& BackupFolder() {
    static std::string folder;
    return folder;
}

// Counts the sectors that every Commit wrote and flushed. Nothing here resets it; AfSectorsWritten
// reports it.
uint64_t gSectorsWritten = 0;

// Ensures exactly one trailing slash so that a file name can be appended: "/var/tmp" becomes
// "/var/tmp/", and "/var/tmp/" stays as it is.
std::string WithSlash(std::string folder) {
    if (folder.empty() || folder.back() != '/')
        folder += '/';
    return folder;
}

// Where the backup may go, in order: the folder set for it, else the folder
// of the engine's logs, then the folder of the settings file. The program's
// own folder is not among them: an installed program cannot write there.
std::vector<std::string> BackupFolders() {
    // A folder that was set replaces the fallbacks entirely, so when it cannot be opened no other
    // folder is tried.
    if (!BackupFolder().empty())
        return {WithSlash(BackupFolder())};
    std::vector<std::string> out;
    std::string work, host;
    // The working directory is an engine path. It is offered only when it maps to a non-empty host
    // path.
    if (enGetWorkingDirectory(&work) == KW_OK && kwEngineToHostPath(work, &host) && !host.empty())
        out.push_back(WithSlash(host));
    std::string settings = kw::settings::SettingsFile::DefaultPath();
    // Requiring slash > 0 leaves out a settings file directly under "/" as well as a path with no
    // slash. For example, "/home/u/.cfg/kw.ini" yields "/home/u/.cfg/".
    if (size_t slash = settings.find_last_of('/'); slash != std::string::npos && slash > 0)
        out.push_back(WithSlash(settings.substr(0, slash)));
    // The list may be empty. AutoFixBackupPath then returns "" and OpenBackup fails with the "no
    // folder" reason.
    return out;
}

// One record of the backup file: "KWAFBAK1", the disk number and the sector
// (32-bit little-endian each) and the sector's 512 bytes as they were.
constexpr char kBackupMagic[8] = {'K', 'W', 'A', 'F', 'B', 'A', 'K', '1'};

// write may take fewer bytes than asked, so the loop advances by what was written. A return of 0
// or -1 ends the loop with false, and an interrupted call is not retried.
bool WriteAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

} // namespace

// Takes effect at the next BackupFolders call. An empty string brings back the fallback folders.
void AutoFixSetBackupFolder(const std::string& folder) {
    BackupFolder() = folder;
}

// Builds the path in the first candidate folder. When that folder cannot be opened, OpenBackup
// writes to a later one instead.
std::string AutoFixBackupPath() {
    std::vector<std::string> folders = BackupFolders();
    return folders.empty() ? std::string() : folders.front() + "AUTOFIX.BAK";
}

uint64_t AfSectorsWritten() {
    return gSectorsWritten;
}

// Prints nothing until a debug manager exists.
void AfLog(const char* format, ...) {
    if (gDbgMgr == nullptr)
        return;
    va_list args;
    va_start(args, format);
    gDbgMgr->VPrint(false, DBG_LEVEL_TRACE, format, args);
    va_end(args);
}

// Linear search over the plan's sectors. Sector and Fill add an item only when Find misses, so
// each sector appears at most once.
AF_PLAN::Item* AF_PLAN::Find(uint32_t sector) {
    for (Item& item : items_)
        if (item.sector == sector)
            return &item;
    return nullptr;
}

// On first touch the sector is read and the new bytes start as a copy of the old ones. A failed
// read adds no item and returns the read error. The pointer returned refers into items_, so adding
// another sector to the plan may move it.
kwRet AF_PLAN::Sector(uint32_t sector, uint8_t** bytes) {
    Item* item = Find(sector);
    if (item == nullptr) {
        Item fresh{sector, {}, {}, true};
        kwRet rc = phyRead(disk_, sector, fresh.old.data(), 1);
        if (rc != KW_OK)
            return rc;
        fresh.bytes = fresh.old;
        items_.push_back(fresh);
        item = &items_.back();
    }
    *bytes = item->bytes.data();
    return KW_OK;
}

// Unlike Sector, an unreadable sector does not fail. The item is kept with hasOld false, so the
// backup skips it and Commit always writes it.
void AF_PLAN::Fill(uint32_t sector, const uint8_t* bytes) {
    Item* item = Find(sector);
    if (item == nullptr) {
        Item fresh{sector, {}, {}, false};
        // The old contents are still kept when they can be read.
        fresh.hasOld = phyRead(disk_, sector, fresh.old.data(), 1) == KW_OK;
        items_.push_back(fresh);
        item = &items_.back();
    }
    // Copies exactly 512 bytes and replaces any earlier changes planned for this sector.
    std::memcpy(item->bytes.data(), bytes, 512);
}

// The partition table starts at byte 446 of the sector, with 16 bytes per slot. Slot 2, for
// example, lands at 446 + 32 = 478. Slots 0 to 3 stay within the 64-byte table.
kwRet AF_PLAN::PutEntry(const AUTOFIX_ENTRY& record) {
    uint8_t* s = nullptr;
    kwRet rc = Sector(record.tableSector, &s);
    if (rc != KW_OK)
        return rc;
    std::memcpy(s + 446 + 16 * record.slot, record.entry, 16);
    return KW_OK;
}

// The backup file opened for appending in the first folder that takes it;
// -1 with the reason of the first folder tried (the one the backup belongs
// in; a later fallback that fails too says nothing about it).
int OpenBackup(std::string* path, std::string* reason) {
    std::vector<std::string> folders = BackupFolders();
    // With no folders the loop below never runs, so the result is -1 with this reason.
    if (folders.empty())
        *reason = "no folder for the backup of the old sectors is known (HOME is not set)";
    for (const std::string& folder : folders) {
        *path = folder + "AUTOFIX.BAK";
        // O_APPEND keeps the records of earlier commits. Each record is 528 bytes: a 16-byte
        // header plus the 512-byte sector.
        int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0)
            return fd;
        const std::string why =
            "the old sectors could not be kept in " + *path + " (" + std::strerror(errno) + ")";
        AfLog("AutoFix: %s\n", why.c_str());
        // Only the first failing folder sets the reason, because that is where the backup belongs.
        if (reason->empty())
            *reason = why;
    }
    return -1;
}

kwRet AF_PLAN::Backup() {
    std::string path;
    // Clearing failure_ first means the message after a failed open is the one OpenBackup sets.
    failure_.clear();
    int fd = OpenBackup(&path, &failure_);
    if (fd < 0)
        return ERR_FILE_CREATE;
    bool ok = true;
    for (const Item& item : items_) {
        // An item with no readable old contents has nothing to restore, so it gets no record.
        if (!item.hasOld)
            continue;
        uint8_t head[16];
        std::memcpy(head, kBackupMagic, 8);
        kwbytes::StoreLe32(head + 8, disk_->diskNumber);
        kwbytes::StoreLe32(head + 12, item.sector);
        // After the first failed write the && skips the remaining writes, but the loop still runs
        // to the end.
        ok = ok && WriteAll(fd, head, sizeof head) && WriteAll(fd, item.old.data(), 512);
    }
    // The call is placed before && so that fsync, and close on the next line, run even after a
    // failed write. Any failure leaves ok false.
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        failure_ =
            "the old sectors could not be kept in " + path + " (" + std::strerror(errno) + ")";
        AfLog("AutoFix: %s\n", failure_.c_str());
        return ERR_FILE_WRITE;
    }
    AfLog("AutoFix: the old contents of %u sector(s) of disk %u are kept in %s\n",
          static_cast<unsigned>(items_.size()), disk_->diskNumber, path.c_str());
    return KW_OK;
}

kwRet AF_PLAN::Commit() {
    // An empty plan writes nothing and creates no backup file.
    if (items_.empty())
        return KW_OK;
    // A failed backup leaves rc non-OK, so the loop stops at its first item and no sector is
    // written.
    kwRet rc = Backup();
    bool wrote = false;
    for (const Item& item : items_) {
        if (rc != KW_OK)
            break;
        // A sector whose new bytes equal its old ones is skipped. Fill items without old contents
        // are always written.
        if (item.hasOld && item.old == item.bytes)
            continue;
        rc = phyWrite(disk_, item.sector, item.bytes.data(), 1);
        // Flushing after each write puts every earlier sector on the disk before the next write
        // starts.
        if (rc == KW_OK)
            rc = phyFlush(disk_);
        if (rc == KW_OK) {
            ++gSectorsWritten;
            wrote = true;
        } else {
            // Names the failing sector. The check at the top of the loop then stops the remaining
            // writes.
            failure_ = "sector " + std::to_string(item.sector) + ": " + kwGetErrorTextA(rc);
        }
    }
    // The plan is emptied whatever the outcome, so calling Commit again does nothing.
    items_.clear();
    if (rc != KW_OK)
        AfTellNotWritten(disk_, failure_, wrote);
    return rc;
}

std::string AfMessage(uint32_t id, const std::string& s1, const std::string& s2,
                      const std::string& s3) {
    return FormatString(kwGetMessageText(id), s1.c_str(), s2.c_str(), s3.c_str());
}

std::string AfNumber(uint64_t value) {
    return std::to_string(value);
}

// A source name containing '/' is shown as a host path. Otherwise the number is counted from 1, so
// disk 0 appears as "1".
std::string AfDiskName(const DISK_RECORD* disk) {
    const kw::plat::SectorSource* source = UnitSource(disk);
    const std::string name = source != nullptr ? source->Name() : std::string();
    return name.find('/') != std::string::npos ? name : AfNumber(disk->diskNumber + 1u);
}

std::string AfTitle() {
    const char* title = kwGetUIBridge()->GetProductTitle();
    // A null title becomes an empty string.
    return title != nullptr ? title : "";
}

std::string AfTitleInSentence() {
    std::string title = AfTitle();
    // The generic title is no name: within a sentence it takes a small letter.
    const char* generic = kwGetMessageText(MSG_PRODUCT_TITLE);
    // Only the generic message text is lowered, and only when it starts with an uppercase ASCII
    // letter: "Disk tool" becomes "disk tool". A product name is left as it is.
    if (generic != nullptr && title == generic && !title.empty() && title[0] >= 'A' &&
        title[0] <= 'Z')
        title[0] = static_cast<char>(title[0] - 'A' + 'a');
    return title;
}

kwRet AfAskText(const DISK_RECORD* disk, const std::string& text) {
    // A disk that cannot be written is never asked about.
    if (!kwDiskWritable(disk)) {
        AfLog("AutoFix: disk %u cannot be written; the repair is not offered\n", disk->diskNumber);
        return ERR_WRITE_PROTECTED;
    }
    uint32_t answer = kwGetUIBridge()->MessageBox(text.c_str(), 0xC, nullptr);
    // Only BRIDGE_ANSWER_YES counts as agreement. Every other answer, including a closed box,
    // returns ERR_USER_CANCEL.
    return answer == BRIDGE_ANSWER_YES ? KW_OK : ERR_USER_CANCEL;
}

kwRet AfAsk(const DISK_RECORD* disk, kwRet code, uint64_t start, const std::string& explanation) {
    // Message 6 takes four markers: the title, the error code, the start sector and the disk's
    // name.
    std::string text = FormatString(kwGetMessageText(6), AfTitle().c_str(), AfNumber(code).c_str(),
                                    AfNumber(start).c_str(), AfDiskName(disk).c_str());
    text += explanation;
    text += AfMessage(7, AfTitleInSentence());
    return AfAskText(disk, text);
}

void AfTellNotWritten(const DISK_RECORD* disk, const std::string& reason, bool partly) {
    std::string text = AfMessage(26, AfDiskName(disk));
    text += "The repair you agreed to was not made: " + reason + ".\n";
    text += partly ? "Some of its sectors were written; the old contents are in the backup file."
                   : "Nothing was written.";
    AfLog("AutoFix: repair on disk %u not made: %s\n", disk->diskNumber, reason.c_str());
    kwGetUIBridge()->MessageBox(text.c_str(), 1 | MB_ENGINE_WARNING, nullptr);
}

void AfTellFixed() {
    std::string caption = AfMessage(23);
    kwGetUIBridge()->MessageBox(AfMessage(22).c_str(), 1, caption.c_str());
}

// Each triple is three bytes. Byte 0 is the head. Byte 1 holds the sector in bits 0–5 and cylinder
// bits 8–9 in bits 6–7. Byte 2 holds the low 8 cylinder bits. For example, FE FF FF gives head
// 254, sector 63 and cylinder 1023.
void AfChs(const uint8_t* at, uint32_t* cylinder, uint32_t* head, uint32_t* sector) {
    *head = at[0];
    *sector = at[1] & 0x3Fu;
    *cylinder = ((at[1] & 0xC0u) << 2) | at[2];
}

void AfPutChs(uint8_t* at, uint32_t cylinder, uint32_t head, uint32_t sector) {
    // Ten bits hold at most 1023. The head is cut to 8 bits and the sector to 6 by the masks and
    // casts below.
    if (cylinder > 1023)
        cylinder = 1023;
    at[0] = static_cast<uint8_t>(head);
    at[1] = static_cast<uint8_t>((sector & 0x3Fu) | ((cylinder & 0x300u) >> 2));
    at[2] = static_cast<uint8_t>(cylinder & 0xFFu);
}

bool AfIsLargePlaceholder(const DISK_RECORD* disk, uint32_t cylinder, uint32_t head,
                          uint32_t sector) {
    // Both conditions must hold: cylinder 1023 with sector 63 or the disk's sectors per track, and
    // head 254 or the disk's last head.
    if (cylinder != 1023 || (sector != 63u && sector != disk->sectorsPerTrack))
        return false;
    return head == 254u || head + 1u == disk->heads;
}
