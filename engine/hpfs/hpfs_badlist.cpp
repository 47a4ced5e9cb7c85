// The bad-sector list of an HPFS volume: a chain of 4-sector blocks, word 0
// the next block, words 1 to 511 bad sectors; the superblock's count says
// how many entries are valid and its first-block field where the chain
// starts. Every change writes the blocks and bitmaps first and the
// superblock last, flushing between them, so a cut leaves the old list or
// the new one. Blocks taken before the superblock names them, or no longer
// named once it is written, stay linked past the count until they are
// given back: the next change of the list gives back what a cut left.
#include "engine/hpfs/hpfs_filesystem.h"

#include "engine/disk/partition_info.h"
#include "include/kwbytes.h"

#include <algorithm>
#include <vector>

namespace {

constexpr uint32_t kBadPerBlock = 511;
constexpr uint32_t kCountOffset = 20;
constexpr uint32_t kFirstBlockOffset = 32;
// Blocks a reclaim walks past the count at most (a list of 64 blocks holds
// 32,704 sectors).
constexpr size_t kMaxDetached = 64;

} // namespace

// Walks the chain for the superblock's count; a chain that ends early, or
// names a block past the volume, is damaged (1003).
kwRet HPFS_FILESYSTEM::readChain(std::vector<uint32_t>* blocks, std::vector<uint32_t>* entries) {
    if (loaded_ != KW_OK)
        return loaded_;
    uint32_t left = kwbytes::LoadLe32(super_.data() + kCountOffset);
    uint32_t block = kwbytes::LoadLe32(super_.data() + kFirstBlockOffset);
    std::vector<uint8_t> words(kBlockSectors * 512);
    while (block != 0) {
        if (block >= TotalSectors() || TotalSectors() - block < kBlockSectors ||
            std::find(blocks->begin(), blocks->end(), block) != blocks->end())
            return ERR_HPFS_INIT; // past the volume, or a loop
        kwRet rc = ReadSectors(block, words.data(), kBlockSectors);
        if (rc != KW_OK)
            return rc;
        blocks->push_back(block);
        for (uint32_t i = 1; i <= kBadPerBlock && left > 0; ++i, --left)
            entries->push_back(kwbytes::LoadLe32(words.data() + 4 * i));
        if (left == 0)
            return KW_OK;
        block = kwbytes::LoadLe32(words.data());
    }
    return left == 0 ? KW_OK : ERR_HPFS_INIT;
}

kwRet HPFS_FILESYSTEM::GetBadSectors(SECT_LIST* list) {
    if (list == nullptr)
        return ERR_BAD_POINTER;
    if (loaded_ != KW_OK)
        return loaded_;
    std::vector<uint32_t> blocks, entries;
    kwRet rc = readChain(&blocks, &entries);
    for (size_t i = 0; i < entries.size(); ++i) {
        kwRet added = list->Add(entries[i]);
        if (added != KW_OK)
            return added;
    }
    return rc == ERR_HPFS_INIT ? KW_OK : rc; // a damaged tail: what was read
}

kwRet HPFS_FILESYSTEM::GetBadSectorsInRange(SECT_LIST* list, uint32_t first, uint32_t last) {
    if (list == nullptr)
        return ERR_BAD_POINTER;
    SECT_LIST own;
    kwRet rc = GetBadSectors(&own);
    const uint64_t start = GetPI()->ulStartSect;
    for (uint32_t i = 0; rc == KW_OK && i < own.GetCount(); ++i) {
        const uint64_t s = start + own.GetAt(i);
        if (s >= first && s <= last)
            rc = list->Add(static_cast<uint32_t>(s));
    }
    return rc;
}

kwRet HPFS_FILESYSTEM::writeSuperblock(const std::array<uint8_t, 512>& super) {
    kwRet rc = WriteSectors(kSuperblockSector, super.data(), 1);
    if (rc == KW_OK)
        rc = flush();
    if (rc == KW_OK)
        super_ = super;
    return rc;
}

// The chain's blocks past the count, reached from the link of its last
// block: what a change cut short left between naming blocks and counting
// them (new blocks not yet counted, old ones no longer counted). They are
// given back, then the link is cut and the entries past the count are
// zeroed; the counted list is not touched. A walk stops at a block of the
// list, a block seen before, one past the volume, or after kMaxDetached.
kwRet HPFS_FILESYSTEM::reclaimDetached(const std::vector<uint32_t>& blocks,
                                       const std::vector<uint32_t>& entries) {
    if (blocks.empty())
        return KW_OK;
    const uint32_t last = blocks.back();
    std::vector<uint8_t> words(kBlockSectors * 512);
    kwRet rc = ReadSectors(last, words.data(), kBlockSectors);
    if (rc != KW_OK)
        return rc;
    std::vector<uint32_t> detached;
    std::vector<uint8_t> other(kBlockSectors * 512);
    for (uint32_t b = kwbytes::LoadLe32(words.data()); b != 0 && detached.size() < kMaxDetached;) {
        if (b >= TotalSectors() || TotalSectors() - b < kBlockSectors ||
            std::find(blocks.begin(), blocks.end(), b) != blocks.end() ||
            std::find(detached.begin(), detached.end(), b) != detached.end())
            break;
        detached.push_back(b);
        if (ReadSectors(b, other.data(), kBlockSectors) != KW_OK)
            break;
        b = kwbytes::LoadLe32(other.data());
    }
    std::vector<uint32_t> listed = entries;
    for (uint32_t b : blocks)
        for (uint32_t k = 0; k < kBlockSectors; ++k)
            listed.push_back(b + k);
    std::sort(listed.begin(), listed.end());
    std::vector<uint32_t> freed;
    for (uint32_t b : detached)
        for (uint32_t k = 0; k < kBlockSectors; ++k)
            if (!std::binary_search(listed.begin(), listed.end(), b + k))
                freed.push_back(b + k);
    if (!freed.empty() && ((rc = markEach(freed, false)) != KW_OK || (rc = flush()) != KW_OK))
        return rc;
    // The link and the entries past the count go.
    const size_t keep = entries.size() - (blocks.size() - 1) * kBadPerBlock;
    std::vector<uint8_t> tidy = words;
    kwbytes::StoreLe32(tidy.data(), 0);
    std::fill(tidy.begin() + 4 * (keep + 1), tidy.end(), uint8_t{0});
    if (tidy == words)
        return KW_OK;
    rc = WriteSectors(last, tidy.data(), kBlockSectors);
    return rc == KW_OK ? flush() : rc;
}

// Writes the sorted sectors after `fill` entries of the block `last` (0:
// into new blocks only), in new blocks where it is full, each found before
// any write among sectors neither in `avoid` nor listed. The new blocks are
// written first (the last one linking to `tail`), then the block `record`
// takes a link to the first of them (for `last`, with the new entries past
// its count), so that a cut from here on leaves them reachable past the
// count for reclaimDetached; then the sectors and blocks are marked in use.
// Nothing counts them until the caller's superblock write.
kwRet HPFS_FILESYSTEM::writeEntries(const std::vector<uint32_t>& adds, uint32_t last, uint32_t fill,
                                    const std::vector<uint32_t>& avoid, uint32_t record,
                                    uint32_t tail, std::vector<uint32_t>* chain) {
    std::vector<uint32_t> taken = adds;
    taken.insert(taken.end(), avoid.begin(), avoid.end());
    std::vector<uint32_t> marked = adds;
    if (last != 0)
        chain->push_back(last);
    kwRet rc = KW_OK;
    for (size_t room = last != 0 ? kBadPerBlock - fill : 0; room < adds.size();
         room += kBadPerBlock) {
        uint32_t at = 0;
        if ((rc = findFreeRun(kBlockSectors, taken, &at)) != KW_OK)
            return rc;
        chain->push_back(at);
        for (uint32_t k = 0; k < kBlockSectors; ++k) {
            taken.push_back(at + k);
            marked.push_back(at + k);
        }
    }
    std::vector<uint8_t> words(kBlockSectors * 512, 0);
    if (last != 0 && (rc = ReadSectors(last, words.data(), kBlockSectors)) != KW_OK)
        return rc;
    std::vector<std::vector<uint8_t>> out;
    size_t next = 0;
    for (size_t b = 0; b < chain->size(); ++b) {
        if (b != 0 || last == 0)
            words.assign(kBlockSectors * 512, 0);
        for (; fill < kBadPerBlock && next < adds.size(); ++fill)
            kwbytes::StoreLe32(words.data() + 4 * (fill + 1), adds[next++]);
        kwbytes::StoreLe32(words.data(), b + 1 < chain->size() ? (*chain)[b + 1] : tail);
        out.push_back(words);
        fill = 0;
    }
    const size_t fresh = last != 0 ? 1 : 0; // the first new block's place
    for (size_t b = out.size(); rc == KW_OK && b-- > fresh;)
        rc = WriteSectors((*chain)[b], out[b].data(), kBlockSectors);
    if (rc == KW_OK && (rc = flush()) == KW_OK && last != 0) {
        rc = WriteSectors(last, out[0].data(), kBlockSectors);
    } else if (rc == KW_OK && record != 0 && out.size() > fresh) {
        std::vector<uint8_t> held(kBlockSectors * 512);
        if ((rc = ReadSectors(record, held.data(), kBlockSectors)) == KW_OK) {
            kwbytes::StoreLe32(held.data(), (*chain)[fresh]);
            rc = WriteSectors(record, held.data(), kBlockSectors);
        }
    }
    if (rc == KW_OK && (rc = flush()) == KW_OK)
        rc = markEach(marked, true);
    return rc == KW_OK ? flush() : rc;
}

// The new sectors go after the last valid entry; the superblock's count,
// written last, makes them valid.
kwRet HPFS_FILESYSTEM::AddBadSectors(SECT_LIST* list) {
    if (list == nullptr)
        return ERR_BAD_POINTER;
    if (list->GetCount() == 0)
        return KW_OK;
    std::vector<uint32_t> blocks, entries;
    kwRet rc = readChain(&blocks, &entries);
    if (rc != KW_OK)
        return rc;
    std::vector<uint32_t> adds;
    for (uint32_t i = 0; i < list->GetCount(); ++i) {
        const uint32_t s = list->GetAt(i);
        if (s >= TotalSectors())
            return kBeyondVolume;
        if (std::find(entries.begin(), entries.end(), s) == entries.end())
            adds.push_back(s);
    }
    std::sort(adds.begin(), adds.end());
    adds.erase(std::unique(adds.begin(), adds.end()), adds.end());
    if ((rc = reclaimDetached(blocks, entries)) != KW_OK || adds.empty())
        return rc;
    // The block holding the last entry (the first when none is listed).
    const uint32_t count = static_cast<uint32_t>(entries.size());
    const uint32_t lastIndex = count == 0 ? 0 : (count - 1) / kBadPerBlock;
    std::vector<uint32_t> avoid = entries;
    for (uint32_t b : blocks)
        for (uint32_t k = 0; k < kBlockSectors; ++k)
            avoid.push_back(b + k);
    std::vector<uint32_t> chain;
    rc = blocks.empty() ? writeEntries(adds, 0, 0, avoid, 0, 0, &chain)
                        : writeEntries(adds, blocks[lastIndex], count - lastIndex * kBadPerBlock,
                                       avoid, 0, 0, &chain);
    if (rc != KW_OK)
        return rc;
    std::array<uint8_t, 512> super = super_;
    kwbytes::StoreLe32(super.data() + kCountOffset, count + static_cast<uint32_t>(adds.size()));
    if (blocks.empty())
        kwbytes::StoreLe32(super.data() + kFirstBlockOffset, chain[0]);
    return writeSuperblock(super);
}

// The listed sectors are given back first, while the list still names them
// (a cut there leaves the old list, and the clear asked again completes);
// the count goes to 0; then the blocks but the first are given back and the
// first is emptied (reclaimDetached: a cut between the count and that is
// mended by the next change of the list).
kwRet HPFS_FILESYSTEM::ClearBadSectors() {
    std::vector<uint32_t> blocks, entries;
    kwRet rc = readChain(&blocks, &entries);
    if (rc != KW_OK || entries.empty())
        return rc != KW_OK ? rc : reclaimDetached(blocks, entries);
    std::vector<uint32_t> own;
    for (uint32_t b : blocks)
        for (uint32_t k = 0; k < kBlockSectors; ++k)
            own.push_back(b + k);
    std::sort(own.begin(), own.end());
    std::vector<uint32_t> freed;
    for (uint32_t s : entries)
        if (!std::binary_search(own.begin(), own.end(), s))
            freed.push_back(s);
    if ((rc = markEach(freed, false)) != KW_OK || (rc = flush()) != KW_OK)
        return rc;
    std::array<uint8_t, 512> super = super_;
    kwbytes::StoreLe32(super.data() + kCountOffset, 0);
    if ((rc = writeSuperblock(super)) != KW_OK)
        return rc;
    return reclaimDetached({blocks.front()}, {});
}

// The new list is written whole into new blocks and made valid by one
// superblock write (its first block and count). Before it, the sectors the
// new list no longer names are given back (the old list still names them)
// and the old list's last block links to the new blocks; the new list's
// last block links to the old blocks, which the change then gives back
// (reclaimDetached). So a cut leaves the old list or the new one, and what
// it left taken is given back by the next change. An empty list clears.
kwRet HPFS_FILESYSTEM::SetBadSectors(SECT_LIST* list) {
    if (list == nullptr)
        return ERR_BAD_POINTER;
    // Absolute sectors to the volume's own, those outside it left out.
    const uint64_t start = GetPI()->ulStartSect;
    std::vector<uint32_t> target;
    for (uint32_t i = 0; i < list->GetCount(); ++i) {
        const uint64_t s = list->GetAt(i);
        if (s >= start && s - start < TotalSectors())
            target.push_back(static_cast<uint32_t>(s - start));
    }
    std::sort(target.begin(), target.end());
    target.erase(std::unique(target.begin(), target.end()), target.end());
    std::vector<uint32_t> blocks, entries;
    kwRet rc = readChain(&blocks, &entries);
    if (rc != KW_OK || target.empty())
        return rc == KW_OK ? ClearBadSectors() : rc;
    std::vector<uint32_t> sorted = entries;
    std::sort(sorted.begin(), sorted.end());
    if ((rc = reclaimDetached(blocks, entries)) != KW_OK || sorted == target)
        return rc;
    std::vector<uint32_t> avoid = entries;
    for (uint32_t b : blocks)
        for (uint32_t k = 0; k < kBlockSectors; ++k)
            avoid.push_back(b + k);
    std::vector<uint32_t> dropped;
    for (uint32_t s : entries)
        if (!std::binary_search(target.begin(), target.end(), s) &&
            std::find(avoid.begin() + entries.size(), avoid.end(), s) == avoid.end())
            dropped.push_back(s);
    if (!dropped.empty() && ((rc = markEach(dropped, false)) != KW_OK || (rc = flush()) != KW_OK))
        return rc;
    std::vector<uint32_t> chain;
    const uint32_t oldFirst = blocks.empty() ? 0 : blocks.front();
    const uint32_t oldLast = blocks.empty() ? 0 : blocks.back();
    if ((rc = writeEntries(target, 0, 0, avoid, oldLast, oldFirst, &chain)) != KW_OK)
        return rc;
    std::array<uint8_t, 512> super = super_;
    kwbytes::StoreLe32(super.data() + kCountOffset, static_cast<uint32_t>(target.size()));
    kwbytes::StoreLe32(super.data() + kFirstBlockOffset, chain[0]);
    if ((rc = writeSuperblock(super)) != KW_OK)
        return rc;
    // The new list as read now: its blocks, its entries in list order.
    std::vector<uint32_t> live, listed;
    if ((rc = readChain(&live, &listed)) != KW_OK)
        return rc;
    return reclaimDetached(live, listed);
}

kwRet HPFS_FILESYSTEM::PrepareBadSectors(STATE_MAP** map, SECT_LIST* list, PARTITION_INFO* target) {
    if (map == nullptr || list == nullptr || target == nullptr)
        return ERR_BAD_POINTER;
    kwRet rc = GenerateBitmap(map, FS_MAP_METADATA | FS_MAP_FILE_DATA);
    PARTITION_INFO* pi = GetPI();
    if (rc == KW_OK && target->disk == pi->disk && pi->NumSects != 0) {
        const uint64_t later = std::max(pi->ulStartSect, target->ulStartSect);
        const uint64_t end =
            uint64_t{std::min(pi->ulStartSect, target->ulStartSect)} + pi->NumSects - 1;
        if (later <= end)
            rc = GetBadSectorsInRange(list, static_cast<uint32_t>(later),
                                      static_cast<uint32_t>(std::min<uint64_t>(end, UINT32_MAX)));
    }
    for (uint32_t i = 0; rc == KW_OK && i < list->GetCount(); ++i) {
        const uint32_t s = list->GetAt(i);
        if (s >= target->ulStartSect && s - target->ulStartSect < (*map)->GetBitCount() &&
            (*map)->IsSet(s - target->ulStartSect))
            rc = ERR_BAD_SECTOR_IN_AREA;
    }
    if (rc != KW_OK) {
        delete *map;
        *map = nullptr;
    }
    return rc;
}
