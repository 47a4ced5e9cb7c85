/*
 * Reads the master boot record and every extended boot record it leads to into one list of
 * entries, sorted by absolute start with no two at the same start, and runs the AutoFix checks
 * over that list. AutoFix checks the boot signature, builds the list, and leaves disks with a
 * GPT-protective or 42h entry in the MBR untouched. It then runs the steps in a fixed order and
 * stops at the first result that is not KW_OK. The list helpers here (insert, remove, set start or
 * end, write one entry) are the ones every step uses to keep the list and the disk in agreement.
 * CheckDiskGeometry may change the disk's working geometry; AF_GEOMETRY puts heads and sectors per
 * track back when AutoFix returns.
 */
#include "engine/disk/autofix.h"

#include "engine/core/msgformat.h"
#include "engine/core/ui_bridge.h"
#include "engine/disk/autofix_io.h"
#include "engine/disk/kwlib.h"
#include "engine/disk/partition_table.h"
#include "include/kwbytes.h"

#include <cstring>
#include <map>

// Reads the little-endian start field of the 16-byte raw entry copy. It is relative to base, not
// absolute.
uint32_t AUTOFIX_ENTRY::StartLba() const {
    return kwbytes::LoadLe32(entry + AFE_START_LBA);
}

uint32_t AUTOFIX_ENTRY::Count() const {
    return kwbytes::LoadLe32(entry + AFE_COUNT);
}

void AUTOFIX_ENTRY::SetStartLba(uint32_t value) {
    kwbytes::StoreLe32(entry + AFE_START_LBA, value);
}

void AUTOFIX_ENTRY::SetCount(uint32_t value) {
    kwbytes::StoreLe32(entry + AFE_COUNT, value);
}

namespace {

// A table that the walk may not follow again: the chain ends there.
constexpr uint32_t kMaxTables = KW_MAX_EXTENDED_RECORDS;

// Follows one table and, recursively, every extended or link entry in it. tables is shared across
// the whole recursion, so the cap counts every sector read, the MBR included. extStart is the
// extended partition's start, which link entries count from.
kwRet ReadChain(DISK_RECORD* disk, AUTOFIX_ENTRY** list, uint32_t table, uint32_t extStart,
                uint32_t* tables) {
    // Going past the cap ends the walk with KW_OK, so the entries read so far are kept and
    // checked.
    if (++*tables > kMaxTables) {
        AfLog("AutoFix: more than %u extended boot records; the chain is not followed further\n",
              kMaxTables);
        return KW_OK;
    }
    uint8_t s[512];
    kwRet rc = phyRead(disk, table, s, 1);
    if (rc != KW_OK)
        return rc;
    // The four 16-byte slots start at offset 446. A slot of type 0 is unused and gets no record.
    for (uint16_t slot = 0; slot < 4; ++slot) {
        const uint8_t* e = s + 446 + 16 * slot;
        if (e[AFE_TYPE] == 0)
            continue;
        auto* r = new AUTOFIX_ENTRY;
        if (r == nullptr)
            return ERR_NO_MEMORY;
        bool ext = IsExtendedType(e[AFE_TYPE]);
        r->tableSector = table;
        r->kind = table == 0 ? (ext ? AF_KIND_EXTENDED : AF_KIND_PRIMARY)
                             : (ext ? AF_KIND_LINK : AF_KIND_LOGICAL);
        // Links count from the extended start and all other entries from their own table. For
        // example, with an extended partition at 2048 and an EBR at 2048 holding a logical at 63
        // and a link at 10000, the logical's absStart is 2111 and the link's is 12048.
        r->base = r->kind == AF_KIND_LINK ? extStart : table;
        r->slot = slot;
        std::memcpy(r->entry, e, 16);
        r->absStart = r->StartLba() + r->base;
        // A start already in the list is dropped and not followed. A link that points back to a
        // record already read therefore ends the chain there.
        if (!InsertTableEntry(list, r)) {
            delete r;
            continue;
        }
        // An MBR extended entry starts the chain and fixes extStart for every deeper level. A link
        // passes the same extStart on.
        if (r->kind == AF_KIND_EXTENDED)
            rc = ReadChain(disk, list, r->absStart, r->absStart, tables);
        else if (r->kind == AF_KIND_LINK)
            rc = ReadChain(disk, list, r->absStart, extStart, tables);
        // rc is still KW_OK from the read unless a recursive call failed, and any failure stops
        // the walk at once.
        if (rc != KW_OK)
            return rc;
    }
    return KW_OK;
}

// A GUID-partitioned or dynamic disk keeps its real tables elsewhere; its
// master boot record only protects them and is left alone.
bool ForeignTable(const AUTOFIX_ENTRY* list) {
    for (const AUTOFIX_ENTRY* r = list; r != nullptr; r = r->next)
        if (r->tableSector == 0 && (r->Type() == KW_GPT_PROTECTIVE_TYPE || r->Type() == 0x42))
            return true;
    return false;
}

// Whether a stored triple names the sector under heads x spt; triples past
// what CHS can name (large-drive placeholders) agree with anything.
bool TripleNames(const uint8_t* at, uint64_t sector, uint32_t heads, uint32_t spt) {
    // Example: with 255 heads and 63 sectors, sector 2048 lies on track 32, so only the triple (0,
    // 32, 33) names it.
    uint32_t c = 0, h = 0, s = 0;
    AfChs(at, &c, &h, &s);
    uint64_t track = sector / spt;
    if (c >= 1022 || track / heads > 1023)
        return true;
    return c == track / heads && h == track % heads && s == sector % spt + 1;
}

// True when every entry's start and end triples name its sectors under the
// pair: the table was written for that geometry and reads correctly under it.
bool TableWrittenFor(const AUTOFIX_ENTRY* list, uint32_t heads, uint32_t spt) {
    // Impossible geometries, including a zero from an unreadable triple, never match.
    if (heads == 0 || heads > 255 || spt == 0 || spt > 63)
        return false;
    for (const AUTOFIX_ENTRY* r = list; r != nullptr; r = r->next) {
        // Empty entries have no last sector to check and are skipped.
        if (r->Count() == 0)
            continue;
        if (!TripleNames(r->entry + AFE_START_CHS, r->absStart, heads, spt) ||
            !TripleNames(r->entry + AFE_END_CHS, r->End() - 1, heads, spt))
            return false;
    }
    return true;
}

// The geometry the checks work under for one AutoFix run; the disk's own
// pair comes back at the end, its CHS pair stays as the scan would set it.
class AF_GEOMETRY {
public:
    // Saves only heads and sectorsPerTrack. The destructor writes them back, while chsHeads and
    // chsSectorsPerTrack keep whatever CheckDiskGeometry set.
    explicit AF_GEOMETRY(DISK_RECORD* disk)
        : disk_(disk), heads_(disk->heads), spt_(disk->sectorsPerTrack) {}
    ~AF_GEOMETRY() {
        disk_->heads = heads_;
        disk_->sectorsPerTrack = spt_;
    }

private:
    DISK_RECORD* disk_;
    uint16_t heads_, spt_;
};

} // namespace

// An unreadable sector and a missing signature both return the same error, so a caller cannot tell
// them apart.
kwRet CheckMbrSignature(DISK_RECORD* disk) {
    if (disk == nullptr)
        return ERR_BAD_ARGUMENT;
    uint8_t s[512];
    if (phyRead(disk, 0, s, 1) != KW_OK)
        return ERR_FIRST_SECTOR_UNREADABLE;
    if (kwbytes::LoadLe16(s + 510) != KW_BOOT_SIGNATURE) {
        AfLog("AutoFix: MBR Signature not valid\n");
        return ERR_FIRST_SECTOR_UNREADABLE;
    }
    return KW_OK;
}

kwRet ReadTableChain(DISK_RECORD* disk, AUTOFIX_ENTRY** list, uint32_t tableSector,
                     uint32_t extendedStart) {
    // Each call starts a fresh count, so the cap applies per chain read.
    uint32_t tables = 0;
    return ReadChain(disk, list, tableSector, extendedStart, &tables);
}

// The list is handed back even when reading failed part-way, and the caller must free it either
// way. The pass re-links previous along next order.
kwRet BuildTableList(DISK_RECORD* disk, AUTOFIX_ENTRY** list) {
    if (disk == nullptr || list == nullptr)
        return ERR_BAD_ARGUMENT;
    kwRet rc = ReadTableChain(disk, list, 0, 0);
    AUTOFIX_ENTRY* before = nullptr;
    for (AUTOFIX_ENTRY* r = *list; r != nullptr; r = r->next) {
        r->previous = before;
        before = r;
    }
    return rc;
}

void FreeTableList(AUTOFIX_ENTRY** list) {
    // Accepts a null list pointer and leaves *list null when done.
    while (list != nullptr && *list != nullptr) {
        AUTOFIX_ENTRY* next = (*list)->next;
        delete *list;
        *list = next;
    }
}

// Returns 1 if r was linked in and 0 if its start already exists; on 0 the caller still owns r.
// Example: with starts 63, 2048 and 5000, a record at 3000 goes after 2048.
int InsertTableEntry(AUTOFIX_ENTRY** list, AUTOFIX_ENTRY* r) {
    if (*list == nullptr) {
        r->next = r->previous = nullptr;
        *list = r;
        return 1;
    }
    for (AUTOFIX_ENTRY* at = *list; at != nullptr; at = at->next)
        if (at->absStart == r->absStart)
            return 0;
    if (r->absStart < (*list)->absStart) {
        r->previous = nullptr;
        r->next = *list;
        (*list)->previous = r;
        *list = r;
        return 1;
    }
    AUTOFIX_ENTRY* at = *list;
    while (at->next != nullptr && at->next->absStart < r->absStart)
        at = at->next;
    r->next = at->next;
    r->previous = at;
    if (at->next != nullptr)
        at->next->previous = r;
    at->next = r;
    return 1;
}

// Fixes up the neighbours and the head. When free is false the caller owns r again, now fully
// unlinked.
void RemoveTableEntry(AUTOFIX_ENTRY** list, AUTOFIX_ENTRY* r, bool free) {
    if (r->previous != nullptr)
        r->previous->next = r->next;
    if (r->next != nullptr)
        r->next->previous = r->previous;
    if (*list == r)
        *list = r->next;
    r->next = r->previous = nullptr;
    if (free)
        delete r;
}

kwRet WriteTableEntry(DISK_RECORD* disk, const AUTOFIX_ENTRY* record) {
    // The entry reaches the disk only through Commit, and only if PutEntry succeeded.
    AF_PLAN plan(disk);
    kwRet rc = plan.PutEntry(*record);
    return rc != KW_OK ? rc : plan.Commit();
}

void SetEntryStart(const DISK_RECORD* disk, AUTOFIX_ENTRY* r, uint32_t newStart) {
    // absStart minus the old StartLba is the base, so the relative start stays counted from the
    // same table. For example, base 2048 with StartLba 63 and newStart 2174 gives StartLba 126.
    r->SetStartLba(newStart - (r->absStart - r->StartLba()));
    r->absStart = newStart;
    uint32_t c = 0, h = 0, s = 0;
    LbaToChs(newStart, disk, &c, &h, &s);
    AfPutChs(r->entry + AFE_START_CHS, c, h, s);
}

void SetEntryEnd(const DISK_RECORD* disk, AUTOFIX_ENTRY* r, uint64_t newEnd) {
    // A new end at or before the start gives a count of 0, and counts above 32 bits are clamped to
    // UINT32_MAX.
    uint64_t count = newEnd > r->absStart ? newEnd - r->absStart : 0;
    r->SetCount(count > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(count));
    uint32_t c = 0, h = 0, s = 0;
    uint64_t last = r->End() > 0 ? r->End() - 1 : 0;
    LbaToChs(last > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(last), disk, &c, &h, &s);
    AfPutChs(r->entry + AFE_END_CHS, c, h, s);
}

bool IsCylinderAligned(const DISK_RECORD* disk, uint64_t sector) {
    uint32_t cyl = disk->CylinderSize();
    // A zero cylinder size yields false rather than dividing by zero.
    return cyl != 0 && sector % cyl == 0;
}

uint32_t GetChsLimit(const DISK_RECORD* disk) {
    return disk->chsLimit;
}

int afIsValidBootSector(DISK_RECORD* disk, uint32_t sector, uint32_t kind) {
    uint8_t s[512];
    if (phyRead(disk, sector, s, 1) != KW_OK)
        return 0;
    bool signature = kwbytes::LoadLe16(s + 510) == KW_BOOT_SIGNATURE;
    // Extended and link records are tables, so only the signature is required of them.
    if (kind == AF_KIND_EXTENDED || kind == AF_KIND_LINK)
        return signature ? 1 : 0;
    if (kind != AF_KIND_LOGICAL && kind != AF_KIND_PRIMARY)
        return 0;
    if (!signature)
        return 0;
    // A data partition also needs a short jump (EBh) or a near jump (E9h) whose displacement is at
    // least 3Ch. Any other first byte is rejected and logged.
    if ((s[0] == 0xEB && s[1] >= 0x3C) || (s[0] == 0xE9 && kwbytes::LoadLe16(s + 1) >= 0x3C))
        return 1;
    AfLog("afIsValidBootSector: Invalid jump instruction (%02X%02X%02X)in boot sector on disk %d "
          "sector %lu.\n",
          s[0], s[1], s[2], disk->diskNumber, static_cast<unsigned long>(sector));
    return 0;
}

kwRet CheckDiskGeometry(DISK_RECORD* disk, AUTOFIX_ENTRY** list) {
    if (disk == nullptr || list == nullptr)
        return ERR_BAD_ARGUMENT;
    int counted = 0;
    uint32_t heads = 0, spt = 0;
    // An entry counts against the current geometry only if both triples disagree with it. The
    // start must have head 0 or 1 and not match, and the end's head plus one must differ from
    // disk->heads and not match. The guessed pair comes from the last such end triple: head 63,
    // sector 32 gives 64 heads and 32 sectors.
    for (AUTOFIX_ENTRY* r = *list; r != nullptr; r = r->next) {
        uint32_t sc = 0, sh = 0, ss = 0, ec = 0, eh = 0, es = 0;
        LbaToChs(r->absStart, disk, &sc, &sh, &ss);
        uint64_t last = r->End() > 0 ? r->End() - 1 : 0;
        LbaToChs(last > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(last), disk, &ec, &eh, &es);
        uint32_t c = 0, h = 0, s = 0;
        AfChs(r->entry + AFE_START_CHS, &c, &h, &s);
        if (h > 1 || (c == sc && h == sh && s == ss))
            continue;
        uint32_t c2 = 0, h2 = 0, s2 = 0;
        AfChs(r->entry + AFE_END_CHS, &c2, &h2, &s2);
        if (h2 + 1u == disk->heads || (c2 == ec && h2 == eh && s2 == es))
            continue;
        ++counted;
        heads = h2 + 1;
        spt = s2;
    }
    // A single odd entry is not enough evidence to report a geometry error.
    if (counted < 2)
        return KW_OK;
    // A table written whole for another geometry (64 heads and 32 sectors on
    // small media) is read correctly under it, as the scan reads it: the
    // checks go on under that geometry and there is nothing to warn about.
    if (TableWrittenFor(*list, heads, spt)) {
        AfLog("AutoFix: the tables of disk %lu were written for %lu heads and %lu sectors per "
              "track; they are checked that way\n",
              static_cast<unsigned long>(disk->diskNumber), static_cast<unsigned long>(heads),
              static_cast<unsigned long>(spt));
        // Both pairs are set so that later steps compute CHS under the table's own geometry.
        disk->heads = disk->chsHeads = static_cast<uint16_t>(heads);
        disk->sectorsPerTrack = disk->chsSectorsPerTrack = static_cast<uint16_t>(spt);
        return KW_OK;
    }
    AfLog("AutoFix: Disk Geometry error on disk %lu. %d partitions aligned to %lu heads, %lu "
          "sectors per track\n",
          static_cast<unsigned long>(disk->diskNumber), counted, static_cast<unsigned long>(heads),
          static_cast<unsigned long>(spt));
    // Nothing is repaired on such a disk; a disk that cannot be written is
    // not changed by anyone here, so the log is enough.
    if (!kwDiskWritable(disk))
        return ERR_BAD_PARTITION_TABLE;
    // totalSectors / 2048 is the size in megabytes of 512-byte sectors.
    std::string actual =
        FormatString(kwGetMessageText(9), AfNumber(disk->totalSectors / 2048).c_str(),
                     AfNumber(disk->cylinders).c_str(), AfNumber(disk->heads).c_str(),
                     AfNumber(disk->sectorsPerTrack).c_str());
    std::string apparent = AfMessage(10, AfNumber(heads), AfNumber(spt));
    std::string text = AfMessage(8, AfDiskName(disk), actual, apparent);
    // The answer to the box is not used, and the step fails after it in every case.
    kwGetUIBridge()->MessageBox(text.c_str(), 1, nullptr);
    return ERR_BAD_PARTITION_TABLE;
}

kwRet CheckTableKinds(DISK_RECORD* disk, AUTOFIX_ENTRY** list) {
    if (disk == nullptr || list == nullptr)
        return ERR_BAD_ARGUMENT;
    // Counts are kept per table sector. An MBR extended entry and an EBR link both count as links,
    // so two extended entries in the MBR also fail.
    std::map<uint32_t, int> logicals, links;
    for (const AUTOFIX_ENTRY* r = *list; r != nullptr; r = r->next) {
        if (r->kind == AF_KIND_LOGICAL && ++logicals[r->tableSector] > 1) {
            AfLog("AutoFix::ValidateEPBR - Disk %lu, Multiple logicals in EPBR at sector %lu.\n",
                  static_cast<unsigned long>(disk->diskNumber),
                  static_cast<unsigned long>(r->tableSector));
            return ERR_BAD_PARTITION_TABLE;
        }
        if ((r->kind == AF_KIND_LINK || r->kind == AF_KIND_EXTENDED) &&
            ++links[r->tableSector] > 1) {
            AfLog("AutoFix::ValidateEPBR - Disk %lu, Multiple EPBRs in EPBR at sector %lu.\n",
                  static_cast<unsigned long>(disk->diskNumber),
                  static_cast<unsigned long>(r->tableSector));
            return ERR_BAD_PARTITION_TABLE;
        }
    }
    return KW_OK;
}

kwRet AutoFix(DISK_RECORD* disk) {
    if (disk == nullptr)
        return ERR_BAD_ARGUMENT;
    kwRet rc = CheckMbrSignature(disk);
    if (rc != KW_OK)
        return rc;
    AUTOFIX_ENTRY* list = nullptr;
    rc = BuildTableList(disk, &list);
    // The foreign-table test runs only on a fully read list. A failed read keeps its rc, so the
    // loop below runs no step.
    if (rc == KW_OK && ForeignTable(list)) {
        FreeTableList(&list);
        return KW_OK;
    }
    // A counter snapshot taken here lets the OS reread the table only when some step actually
    // wrote.
    uint64_t writtenBefore = AfSectorsWritten();
    // keep is destroyed at return, after the reread, which restores the geometry that
    // CheckDiskGeometry may have replaced.
    AF_GEOMETRY keep(disk);
    using Step = kwRet (*)(DISK_RECORD*, AUTOFIX_ENTRY**);
    // CheckTableKinds runs first, so later steps can assume each record holds at most one logical
    // and one link.
    for (Step step : {CheckTableKinds, CheckDiskGeometry, ValidateStartSectors,
                      ValidatePartitionLength, CheckOverlap, ValidateEPBR}) {
        if (rc != KW_OK)
            break;
        rc = step(disk, &list);
    }
    FreeTableList(&list);
    if (rc == ERR_USER_CANCEL)
        AfLog("AutoFix: User cancelled.\n");
    // Linux keeps its own copy of a block device's table: it reads the
    // repaired one again (the partitions the repairs touched are not mounted;
    // the scan refuses to write those).
    if (AfSectorsWritten() != writtenBefore)
        phyRereadPartitionTable(disk);
    return rc;
}
