// The walker of nw_fixture.h: reads NetWare partitions of a disk image with
// its own code, from the same byte tables the builder writes.
#include "tests/engine/netware/nw_fixture.h"

#include <algorithm>
#include <cstring>
#include <set>

namespace kwtest::nw {

namespace {

constexpr uint32_t kEnd = 0xFFFFFFFF;

// True for four partition type bytes; Walk reads a partition only when its MBR entry carries one
// of them.
bool IsNetWareType(uint8_t t) {
    return t == 0x65 || t == 0x64 || t == 0x51 || t == 0x3D;
}

} // namespace

// Assembles four bytes little-endian, so bytes 01 02 03 04 give 0x04030201; fewer than four bytes
// left in the image gives 0.
uint32_t NwWalker::Le32(uint64_t at) const {
    if (at + 4 > disk_.size())
        return 0;
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | static_cast<uint8_t>(disk_[at + i]);
    return v;
}

NwWalker::NwWalker(const std::string& disk) : disk_(disk) {
    Walk();
}

// The bytes are kept in owned_ and disk_ is initialized from it, so the walker reads its own copy.
NwWalker::NwWalker(std::string&& disk) : owned_(std::move(disk)), disk_(owned_) {
    Walk();
}

void NwWalker::Walk() {
    // The MBR partition table holds four 16-byte entries at byte 446: byte 4 is the type, and
    // bytes 8 and 12 are the start sector and sector count.
    for (int i = 0; i < 4; ++i) {
        uint64_t e = 446 + 16 * i;
        if (IsNetWareType(static_cast<uint8_t>(disk_[e + 4])))
            ReadPartition(Le32(e + 8), Le32(e + 12));
    }
    // CatchUp runs only after every partition is read, because a volume's segments may sit in
    // several partitions.
    for (const std::string& name : Volumes())
        CatchUp(name);
}

// A volume's entries are written partition by partition, each write one
// sync value higher, the partition whose segment changed place first. Entries
// one sync value behind the newest, at positions no newest entry holds, are
// read with the newest entries' volume values and a first block that follows
// the blocks before them, when the blocks of every position then add up to
// the volume's and the newest entries' first blocks agree.
void NwWalker::CatchUp(const std::string& volume) {
    // Walk passes only names that Volumes() found, so at least one segment matches and model is
    // set; among equal sync values the first one found stays the model.
    uint32_t newest = 0;
    const Segment* model = nullptr;
    for (const Segment& s : segments_)
        if (s.name == volume && (model == nullptr || s.entry[4] > newest)) {
            newest = s.entry[4];
            model = &s;
        }
    // A table holds at most 8 entries, so a count of 0 or above 8 leaves every segment as read.
    const uint32_t count = model->count;
    if (count == 0 || count > 8)
        return;
    std::vector<int> rank(count, 0);
    std::vector<uint32_t> blocks(count, 0);
    for (const Segment& s : segments_) {
        // Rank 2 marks the newest sync value and rank 1 the one just below it; a position keeps
        // its highest rank seen, so a newest entry displaces an older one there.
        const int r = s.entry[4] == newest ? 2 : s.entry[4] == newest - 1 ? 1 : 0;
        if (s.name != volume || s.position >= count || r == 0 || r < rank[s.position])
            continue;
        // Segment size in blocks: for example, 2048 sectors with shift 3 give 256 blocks.
        const uint32_t b = s.sectors >> s.shift;
        if (r == rank[s.position] && b != blocks[s.position])
            return; // two of one rank disagree
        rank[s.position] = r;
        blocks[s.position] = b;
    }
    std::vector<uint32_t> firsts(count, 0);
    uint64_t total = 0;
    // Prefix sums give each position's first block: blocks 100, 50 and 30 give firsts 0, 100 and
    // 150 and a total of 180, which must equal the model's entry[8]; a position with no entry of
    // either rank aborts.
    for (uint32_t p = 0; p < count; ++p) {
        if (rank[p] == 0)
            return;
        firsts[p] = uint32_t(total);
        total += blocks[p];
    }
    if (total != model->entry[8])
        return;
    // Each newest entry must already start where the sums put it; otherwise nothing is rewritten.
    for (const Segment& s : segments_)
        if (s.name == volume && s.entry[4] == newest &&
            (s.position >= count || s.firstBlock != firsts[s.position]))
            return;
    const Segment m = *model;
    for (Segment& s : segments_) {
        // Only rank-1 positions, where no newest entry exists, are rewritten, and only their
        // entries one sync value behind.
        if (s.name != volume || s.entry[4] != newest - 1 || s.position >= count ||
            rank[s.position] != 1)
            continue;
        // Copying entry[4] makes the caught-up entry carry the newest sync value, so later checks
        // see it agree with the rest.
        for (int f : {4, 8, 10, 11, 12, 13})
            s.entry[f] = m.entry[f];
        // On a little-endian host, bits 8–15 of entry[5] are byte 21, the count, so this keeps the
        // raw entry in step with s.count; the other bytes of that word are kept.
        s.entry[5] = (s.entry[5] & ~0xFF00u) | (m.entry[5] & 0xFF00u);
        s.count = m.count;
        // Both the raw field and the parsed copy change, because SegmentsOf compares raw entries
        // and ReadBlock uses firstBlock.
        s.entry[9] = s.firstBlock = firsts[s.position];
    }
}

void NwWalker::ReadPartition(uint32_t start, uint32_t sectors) {
    Partition p;
    p.start = start;
    p.sectors = sectors;
    // Byte offset of the partition; the uint64 cast keeps start * kSector from overflowing 32
    // bits.
    const uint64_t base = uint64_t{start} * kSector;
    uint32_t best = 0;
    // Four header copies sit at sectors 0x20, 0x40, 0x60 and 0x80 of the partition. The signed
    // copy with the highest 16-bit counter wins, an equal counter keeps the earlier copy, and a
    // counter of 0 never wins.
    for (int i = 0; i < 4; ++i) {
        uint64_t h = base + (0x20 + 0x20 * i) * kSector;
        uint32_t counter = Le32(h + 14) & 0xFFFF;
        if (disk_.compare(h, 8, "HOTFIX00") == 0 && counter > best) {
            best = counter;
            p.area = Le32(h + 24);
            p.spb = static_cast<uint8_t>(disk_[h + 16]);
            uint32_t tableSector = Le32(h + 28);
            // A later, higher copy replaces the table an earlier copy filled.
            p.redirect.clear();
            // One redirect entry per group of spb sectors in the area, read from the table sector
            // counted from the partition start.
            for (uint32_t j = 0; j < p.area / p.spb; ++j)
                p.redirect.push_back(Le32(base + uint64_t{tableSector} * kSector + 4 * j));
        }
    }
    // Volume tables are found relative to origin: the hot-fix area size, or 32 sectors when no
    // header was found.
    p.origin = p.area != 0 ? p.area : 32;
    // With no hot-fix header the partition is in the signature form only
    // where its first sector says so: otherwise nothing in it is found.
    if (p.area == 0 && disk_.compare(base + 1, 12, "Nw_PaRtItIoN") != 0) {
        partitions_.push_back(p);
        return;
    }
    std::string table;
    // Four table copies sit at origin + 32, 64, 96 and 128 sectors; a copy is used only with the
    // 16-byte signature and a count of at most 8.
    for (uint32_t k = 0; k < 4; ++k) {
        uint64_t at = base + (uint64_t{p.origin} + 32 * (k + 1)) * kSector;
        if (disk_.compare(at, 16, std::string("NetWare Volumes\0", 16)) != 0 || Le32(at + 16) > 8)
            continue;
        std::string copy(disk_.substr(at, kSector));
        if (table.empty()) {
            table = copy;
            continue;
        }
        // Slot by slot, the copy whose entry has the higher sync word at slot offset 16, which is
        // entry[4], wins, so one merged table can mix copies.
        for (uint32_t j = 0; j < 8; ++j) {
            uint32_t have = 0;
            std::memcpy(&have, table.data() + 32 + 60 * j + 16, 4);
            if (Le32(at + 32 + 60 * j + 16) > have)
                table.replace(32 + 60 * j, 60, copy, 32 + 60 * j, 60);
        }
    }
    // The partition is recorded even without a table, so ReadBlock and UsedSectors can still find
    // it by start.
    partitions_.push_back(p);
    if (table.empty())
        return;
    // The count comes from the header of the first valid copy, since later copies replace only
    // entry slots.
    uint32_t count = 0;
    std::memcpy(&count, table.data() + 16, 4);
    for (uint32_t j = 0; j < std::min<uint32_t>(count, 8); ++j) {
        const char* e = table.data() + 32 + 60 * j;
        Segment s;
        s.partitionStart = start;
        s.partitionSectors = sectors;
        std::memcpy(s.entry, e, 60);
        // A length byte precedes the name, capped at 15 characters.
        s.name.assign(e + 1, std::min<size_t>(static_cast<uint8_t>(e[0]), 15));
        s.shift = static_cast<uint8_t>(e[20]);
        s.count = static_cast<uint8_t>(e[21]);
        s.position = static_cast<uint8_t>(e[22]);
        // A segment's start sector is relative to the partition, offset by origin.
        s.start = p.origin + s.entry[6];
        s.sectors = s.entry[7];
        s.firstBlock = s.entry[9];
        segments_.push_back(s);
    }
}

// Distinct volume names, in the order their first segment was read.
std::vector<std::string> NwWalker::Volumes() const {
    std::vector<std::string> names;
    for (const Segment& s : segments_)
        if (std::find(names.begin(), names.end(), s.name) == names.end())
            names.push_back(s.name);
    return names;
}

std::vector<const NwWalker::Segment*> NwWalker::SegmentsOf(const std::string& volume) const {
    std::vector<const Segment*> out;
    for (const Segment& s : segments_)
        if (s.name == volume)
            out.push_back(&s);
    // The stable sort orders by position and keeps read order among equal positions, so the first
    // partition's entry leads a run.
    std::stable_sort(out.begin(), out.end(),
                     [](const Segment* a, const Segment* b) { return a->position < b->position; });
    // A segment named by two partitions (a move between them cut after the
    // new table was written and before the old one let it go) counts once,
    // by its first name, as the engine keeps the one it found first; the
    // entries must agree but for the run.
    auto same = [](const Segment* a, const Segment* b) {
        // Runs (entry[6] and entry[7]) may differ; every other word and the position must match
        // for a duplicate to drop.
        if (a->position != b->position)
            return false;
        for (int f = 0; f < 15; ++f)
            if (f != 6 && f != 7 && a->entry[f] != b->entry[f])
                return false;
        return true;
    };
    // std::unique drops only adjacent matches, which the sort by position makes of each run of
    // duplicates.
    out.erase(std::unique(out.begin(), out.end(), same), out.end());
    return out;
}

// One block through its segment, each sector from its redirection-area
// replacement when it has one.
bool NwWalker::ReadBlock(const std::string& volume, uint32_t block, std::string* out) const {
    for (const Segment* s : SegmentsOf(volume)) {
        // A block falls in a segment when its number is in [firstBlock, firstBlock + sectors/spb).
        const uint32_t spb = 1u << s->shift;
        if (block < s->firstBlock || block >= s->firstBlock + s->sectors / spb)
            continue;
        // The partition is matched by start sector; with several matches, the last one read is
        // used.
        const Partition* p = nullptr;
        for (const Partition& q : partitions_)
            if (q.start == s->partitionStart)
                p = &q;
        out->clear();
        for (uint32_t i = 0; i < spb; ++i) {
            // Sector within the partition: with start 1000, firstBlock 256, block 260 and spb 8,
            // the block begins at sector 1032.
            uint64_t sector = s->start + uint64_t{block - s->firstBlock} * spb + i;
            // A redirect entry j with value d maps sectors area+d through area+d+spb-1 onto the
            // area sectors from j*spb, at the same offset.
            for (uint32_t j = 0; p->area != 0 && j < p->redirect.size(); ++j) {
                uint32_t d = p->redirect[j];
                if (d != 0 && d < 0xFFFFFFFE && sector >= p->area + uint64_t{d} &&
                    sector < p->area + uint64_t{d} + p->spb)
                    sector = uint64_t{j} * p->spb + (sector - p->area - d);
            }
            // Any sector past the image's end fails the whole read.
            uint64_t at = (uint64_t{s->partitionStart} + sector) * kSector;
            if (at + kSector > disk_.size())
                return false;
            out->append(disk_, at, kSector);
        }
        return true;
    }
    return false;
}

// One flag per partition sector, set for sectors that hold metadata or used blocks.
std::vector<bool> NwWalker::UsedSectors(uint32_t partitionStart) const {
    const Partition* p = nullptr;
    for (const Partition& q : partitions_)
        if (q.start == partitionStart)
            p = &q;
    std::vector<bool> used(p->sectors, false);
    auto mark = [&](uint64_t first, uint64_t count, bool on) {
        for (uint64_t s = first; s < first + count && s < used.size(); ++s)
            used[s] = on;
    };
    // Every redirect slot in use marks its group in the area; with no area, sectors 0 to 160 are
    // marked, covering the tables at 64 to 160.
    if (p->area != 0) {
        for (uint32_t j = 0; j < p->redirect.size(); ++j)
            if (p->redirect[j] != 0)
                mark(uint64_t{j} * p->spb, p->spb, true);
    } else {
        mark(0, 161, true);
    }
    for (uint32_t k = 1; k <= 4; ++k)
        mark(p->origin + 32 * k, 1, true);
    for (const Segment& s : segments_) {
        if (s.partitionStart != partitionStart)
            continue;
        const auto all = SegmentsOf(s.name);
        std::set<int> positions;
        for (const Segment* t : all)
            positions.insert(t->position);
        // When the volume's distinct positions do not match its count, the FAT cannot be trusted,
        // so the whole segment counts as used.
        if (positions.size() != s.count) {
            mark(s.start, s.sectors, true);
            continue;
        }
        const uint32_t spb = 1u << s.shift;
        // Blocks whose FAT link is nonzero are in use; blocks past the FAT's end stay unmarked.
        const std::vector<FatEntry> fat = Fat(s.name, nullptr);
        for (uint32_t i = 0; i < s.sectors / spb; ++i) {
            uint32_t b = s.firstBlock + i;
            if (b < fat.size() && fat[b].link != 0)
                mark(s.start + uint64_t{i} * spb, spb, true);
        }
    }
    // Clearing runs last so that original sectors replaced through the redirect table end up free
    // even when a segment marked them.
    for (uint32_t j = 0; p->area != 0 && j < p->redirect.size(); ++j)
        if (p->redirect[j] != 0 && p->redirect[j] < 0xFFFFFFFE)
            mark(uint64_t{p->area} + p->redirect[j], p->spb, false);
    return used;
}

// Counts this partition's blocks of the volume whose link is 0; blocks the FAT does not reach
// count as used.
uint32_t NwWalker::FreeBlocks(uint32_t partitionStart, const std::string& volume) const {
    const std::vector<FatEntry> fat = Fat(volume, nullptr);
    uint32_t free = 0;
    for (const Segment* s : SegmentsOf(volume)) {
        if (s->partitionStart != partitionStart)
            continue;
        for (uint32_t i = 0; i < s->sectors >> s->shift; ++i)
            free += s->firstBlock + i < fat.size() && fat[s->firstBlock + i].link == 0;
    }
    return free;
}

// The FAT read along its own chain; findings on the way.
std::vector<NwWalker::FatEntry> NwWalker::Fat(const std::string& volume,
                                              std::vector<std::string>* findings) const {
    const auto segs = SegmentsOf(volume);
    std::vector<FatEntry> fat;
    if (segs.empty())
        return fat;
    const Segment& s0 = *segs[0];
    // Each FAT entry is 8 bytes, value then link, so 64 fit a sector: with shift 3, a block holds
    // 512 entries and 1000 blocks need 2 FAT blocks.
    const uint32_t blocks = s0.entry[8];
    const uint32_t perBlock = 64u << s0.shift;
    const uint32_t n = (blocks + perBlock - 1) / perBlock;
    std::string table;
    std::string block;
    // The FAT's first block number is in entry[10], and each FAT block's own entry links to the
    // next.
    uint32_t at = s0.entry[10];
    for (uint32_t k = 0; k < n; ++k) {
        if (at >= blocks || !ReadBlock(volume, at, &block)) {
            if (findings != nullptr)
                findings->push_back("FAT chain leaves the volume at FAT block " +
                                    std::to_string(k));
            break;
        }
        table += block;
        // The entry for at must already lie within the bytes read, so a FAT block placed at a
        // number that later FAT blocks describe stops the walk.
        if (uint64_t{at} * 8 + 8 > table.size()) {
            if (findings != nullptr)
                findings->push_back("FAT block " + std::to_string(k) + " lies ahead of its entry");
            break;
        }
        uint32_t value = 0;
        std::memcpy(&value, table.data() + uint64_t{at} * 8, 4);
        // A FAT block's entry value must equal its place k in the FAT chain.
        if (value != k && findings != nullptr)
            findings->push_back("FAT block " + std::to_string(k) + " out of sequence");
        std::memcpy(&at, table.data() + uint64_t{at} * 8 + 4, 4);
    }
    // Only whole entries are decoded, and at most blocks of them, so a cut-short chain gives a
    // shorter table.
    for (uint32_t b = 0; b < blocks && uint64_t{b} * 8 + 8 <= table.size(); ++b) {
        FatEntry e;
        std::memcpy(&e.value, table.data() + uint64_t{b} * 8, 4);
        std::memcpy(&e.link, table.data() + uint64_t{b} * 8 + 4, 4);
        fat.push_back(e);
    }
    if (findings != nullptr && fat.size() != blocks)
        findings->push_back("FAT holds " + std::to_string(fat.size()) + " entries");
    return fat;
}

std::vector<std::string> NwWalker::Check(const std::string& volume) const {
    std::vector<std::string> findings;
    const auto segs = SegmentsOf(volume);
    // Every position must be present, or no further check is made.
    if (segs.empty() || segs.size() != segs[0]->count)
        return {"segments missing"};
    for (const Segment* s : segs)
        for (int f : {4, 8, 10, 11, 12, 13}) // sync, blocks, FAT and directory blocks
            if (s->entry[f] != segs[0]->entry[f])
                findings.push_back("segment " + std::to_string(s->position) + " disagrees");
    const std::vector<FatEntry> fat = Fat(volume, &findings);
    const uint32_t blocks = uint32_t(fat.size());
    // The mirror FAT holds the same bytes.
    const uint32_t perBlock = 64u << segs[0]->shift;
    std::string primary;
    std::string mirror;
    // Primary and mirror chains start at entry[10] and entry[11] and are followed in step through
    // the decoded FAT, stopping when either leaves the volume.
    for (uint32_t p = segs[0]->entry[10], m = segs[0]->entry[11], k = 0;
         k < (blocks + perBlock - 1) / perBlock && p < blocks && m < blocks;
         ++k, p = fat[p].link, m = fat[m].link) {
        if (!ReadBlock(volume, p, &primary) || !ReadBlock(volume, m, &mirror) || primary != mirror)
            findings.push_back("FAT copies differ at FAT block " + std::to_string(k));
    }
    // Every chain: links in range, positions in sequence, no block twice.
    std::vector<bool> seen(blocks, false);
    for (uint32_t head = 0; head < blocks; ++head) {
        // A chain head has value 0 and a nonzero link; each following block must carry its index
        // in the chain as its value.
        if (fat[head].value != 0 || fat[head].link == 0)
            continue;
        for (uint32_t b = head, k = 0;; ++k) {
            if (b >= blocks || seen[b] || fat[b].value != k) {
                findings.push_back("chain at " + std::to_string(head) + " broken at " +
                                   std::to_string(b));
                break;
            }
            seen[b] = true;
            uint32_t link = fat[b].link;
            // kEnd or any link with the top bit set ends a chain.
            if (link == kEnd || (link & 0x80000000) != 0)
                break;
            b = link;
        }
    }
    // Blocks with a link that no head reaches are reported once each.
    for (uint32_t b = 0; b < blocks; ++b)
        if (fat[b].link != 0 && !seen[b])
            findings.push_back("block " + std::to_string(b) + " is in no chain");
    // The directory: its root, and every file's chain carries its tags.
    const std::string dir = Directory(volume, fat);
    std::string block;
    uint32_t root = 0;
    std::memcpy(&root, dir.data(), 4);
    // The root is the first 128-byte record: its first word must be 0xFFFFFFFD and bit 0x10 of
    // byte 4 must be set.
    if (dir.size() < 128 || root != 0xFFFFFFFD || (dir[4] & 0x10) == 0)
        findings.push_back("root entry");
    // One suballocation chain per sector of a block, when the root names any.
    uint32_t sub = 0;
    if (dir.size() >= 128)
        std::memcpy(&sub, dir.data() + 120, 4);
    // The root's word at byte 120 indexes a record whose 28 words from byte 16 are chain heads;
    // the number of nonzero heads must equal the sectors per block.
    if (sub != 0 && uint64_t{sub} * 128 + 128 <= dir.size()) {
        uint32_t heads = 0;
        for (uint32_t k = 0; k < 28; ++k) {
            uint32_t head = 0;
            std::memcpy(&head, dir.data() + sub * 128 + 16 + 4 * k, 4);
            heads += head != 0;
        }
        if (heads != (1u << segs[0]->shift))
            findings.push_back("suballocation chains: " + std::to_string(heads));
    }
    for (size_t e = 1; e * 128 + 128 <= dir.size(); ++e) {
        uint32_t parent = 0;
        uint32_t first = 0;
        std::memcpy(&parent, dir.data() + e * 128, 4);
        std::memcpy(&first, dir.data() + e * 128 + 52, 4);
        // Records whose parent word has the top bit set are not checked.
        if (parent >= 0x80000000)
            continue;
        if (parent * 128 + 128 > dir.size() || (dir[parent * 128 + 9] & 0x04) == 0)
            findings.push_back("entry " + std::to_string(e) + " has no folder for a parent");
        // Bit 0x04 of byte 9 marks a folder; folders and files whose first block has the top bit
        // set have no data chain to check.
        if ((dir[e * 128 + 9] & 0x04) != 0 || (first & 0x80000000))
            continue;
        if (first >= blocks || fat[first].value != 0) {
            findings.push_back("entry " + std::to_string(e) + " does not head a chain");
            continue;
        }
        // k bounds the walk by the block count, so a looping chain still ends.
        for (uint32_t b = first, k = 0; b < blocks && k < blocks; b = fat[b].link, ++k) {
            // A block that moved keeps the tag of the number it had.
            if (!ReadBlock(volume, b, &block) ||
                block.compare(0, volume.size() + 1, volume + ":") != 0)
                findings.push_back("block " + std::to_string(b) + " lost its bytes");
            if (fat[b].link == kEnd || (fat[b].link & 0x80000000))
                break;
        }
    }
    return findings;
}

// The primary directory's bytes along its chain.
std::string NwWalker::Directory(const std::string& volume, const std::vector<FatEntry>& fat) const {
    const auto segs = SegmentsOf(volume);
    const uint32_t blocks = uint32_t(fat.size());
    std::string dir;
    std::string block;
    // The directory chain starts at entry[12]; it stops at a failed read, at kEnd, or after as
    // many steps as there are blocks.
    for (uint32_t b = segs[0]->entry[12], k = 0; b < blocks && k < blocks; b = fat[b].link, ++k) {
        if (!ReadBlock(volume, b, &block))
            break;
        dir += block;
        if (fat[b].link == kEnd)
            break;
    }
    return dir;
}

std::map<std::string, std::vector<std::string>> NwWalker::Files(const std::string& volume) const {
    std::map<std::string, std::vector<std::string>> files;
    const auto segs = SegmentsOf(volume);
    if (segs.empty())
        return files;
    const std::vector<FatEntry> fat = Fat(volume, nullptr);
    const uint32_t blocks = uint32_t(fat.size());
    const std::string dir = Directory(volume, fat);
    std::string block;
    // Record 0 is the root, so files start at record 1; folders and records with the top bit in
    // the parent word are skipped.
    for (size_t e = 1; e * 128 + 128 <= dir.size(); ++e) {
        uint32_t parent = 0;
        uint32_t first = 0;
        std::memcpy(&parent, dir.data() + e * 128, 4);
        std::memcpy(&first, dir.data() + e * 128 + 52, 4);
        if (parent >= 0x80000000 || (dir[e * 128 + 9] & 0x04) != 0)
            continue;
        // The name's length is byte 11 and its bytes start at 12; two records with one name share
        // one tag list.
        std::string name = dir.substr(e * 128 + 12, static_cast<uint8_t>(dir[e * 128 + 11]));
        std::vector<std::string>& tags = files[name];
        for (uint32_t b = first, k = 0; (b & 0x80000000) == 0 && k < blocks; b = fat[b].link, ++k) {
            if (b >= blocks || !ReadBlock(volume, b, &block)) {
                tags.push_back("?");
                break;
            }
            // A tag is the block's bytes through its first ';'; with no ';', find gives npos, npos
            // + 1 is 0, and the tag is empty.
            tags.push_back(block.substr(0, block.find(';') + 1));
            if (fat[b].link == kEnd)
                break;
        }
    }
    return files;
}

} // namespace kwtest::nw
