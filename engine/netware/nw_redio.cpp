#include "engine/netware/nw_redio.h"

#include "engine/core/kwmemory.h"
#include "engine/netware/nw_io.h"
#include "engine/netware/nw_redir.h"

#include <algorithm>

namespace kw::netware {

namespace {

// One redirected block: its home partition sector and the area sector that
// stands in for it.
struct Redirected {
    uint32_t home;
    uint32_t replacement;
};

// The redirected blocks of one partition as its record placed it, sorted
// by home, taken at one generation of the cache.
struct Index {
    const PARTITION_INFO* pi = nullptr;
    uint64_t start = 0;
    uint64_t sectors = 0;
    uint64_t generation = 0;
    uint32_t spb = 0;
    Redirected* blocks = nullptr;
    uint32_t count = 0;
};

constexpr uint32_t kCachedPartitions = 4;
Index gCache[kCachedPartitions];
uint32_t gNextSlot = 0;
uint64_t gGeneration = 1;

void Clear(Index* x) {
    if (x->blocks != nullptr)
        kwFreeMemory(&x->blocks);
    *x = Index{};
}

// The redirected entries of the partition's area; none for a partition
// without a usable area (the signature form) or whose tables cannot be
// read, as before redirection was looked at.
kwRet Build(PARTITION_INFO* pi, Index* x) {
    Clear(x);
    x->pi = pi;
    x->start = pi->ulStartSect;
    x->sectors = pi->NumSects;
    x->generation = gGeneration;
    RedirectionArea area(pi);
    if (area.Initialise() != KW_OK || area.LoadTables() != KW_OK)
        return KW_OK;
    RedirectTable* table = area.Redirects();
    const uint64_t base = uint64_t{area.GetStartSector()} + area.GetSectorCount();
    x->spb = area.GetSectorsPerBlock();
    uint32_t n = 0;
    for (uint32_t i = 0; i < table->Entries(); ++i)
        n += IsRedirected(table->Get(i));
    if (n == 0)
        return KW_OK;
    if (kwGetMemory(n * uint32_t{sizeof(Redirected)}, &x->blocks) != KW_OK) {
        x->pi = nullptr; // nothing cached: asked again next time
        return ERR_NO_MEMORY;
    }
    for (uint32_t i = 0; i < table->Entries(); ++i) {
        const uint32_t value = table->Get(i);
        const uint64_t home = base + value;
        if (IsRedirected(value) && home + x->spb <= UINT32_MAX && x->count < n)
            x->blocks[x->count++] = {uint32_t(home),
                                     uint32_t(area.GetStartSector() + uint64_t{i} * x->spb)};
    }
    std::sort(x->blocks, x->blocks + x->count,
              [](const Redirected& a, const Redirected& b) { return a.home < b.home; });
    return KW_OK;
}

kwRet IndexOf(PARTITION_INFO* pi, const Index** out) {
    Index* slot = nullptr;
    for (Index& x : gCache)
        if (x.pi == pi)
            slot = &x;
    if (slot != nullptr && slot->start == pi->ulStartSect && slot->sectors == pi->NumSects &&
        slot->generation == gGeneration) {
        *out = slot;
        return KW_OK;
    }
    if (slot == nullptr) {
        slot = &gCache[gNextSlot];
        gNextSlot = (gNextSlot + 1) % kCachedPartitions;
    }
    *out = slot;
    return Build(pi, slot);
}

// Where `sector` is transferred, and how many of the `count` sectors from
// it go the same way.
uint32_t Map(const Index& x, uint32_t sector, uint32_t count, uint32_t* run) {
    const Redirected* begin = x.blocks;
    const Redirected* end = begin + x.count;
    const Redirected* next = std::upper_bound(
        begin, end, sector, [](uint32_t s, const Redirected& r) { return s < r.home; });
    if (next != begin && sector - next[-1].home < x.spb) {
        const Redirected& r = next[-1];
        *run = std::min(count, r.home + x.spb - sector);
        return r.replacement + (sector - r.home);
    }
    *run = next != end ? std::min(count, next->home - sector) : count;
    return sector;
}

kwRet Transfer(PARTITION_INFO* pi, uint32_t sector, uint8_t* in, const uint8_t* out, uint32_t count,
               bool flush) {
    const Index* x = nullptr;
    kwRet rc = IndexOf(pi, &x);
    PartHandle handle;
    if (rc == KW_OK)
        rc = handle.Open(pi);
    for (uint32_t done = 0; rc == KW_OK && done < count;) {
        uint32_t run = 0;
        const uint32_t at = Map(*x, sector + done, count - done, &run);
        const uint64_t offset = uint64_t{done} * kSectorBytes;
        // Not through PartHandle::Write: data leaves the redirection as it is.
        rc = in != nullptr ? handle.Read(at, in + offset, run)
                           : kwLogWrite(handle.Get(), at, out + offset, run);
        done += run;
    }
    return rc == KW_OK && out != nullptr && flush ? handle.Flush() : rc;
}

} // namespace

kwRet nwReadRedirected(PARTITION_INFO* pi, uint32_t sector, void* buffer, uint32_t count) {
    return Transfer(pi, sector, static_cast<uint8_t*>(buffer), nullptr, count, false);
}

kwRet nwWriteRedirected(PARTITION_INFO* pi, uint32_t sector, const void* buffer, uint32_t count,
                        bool flush) {
    return Transfer(pi, sector, nullptr, static_cast<const uint8_t*>(buffer), count, flush);
}

void nwRedirectionMayHaveChanged() {
    ++gGeneration;
}

void nwDropRedirectionCache() {
    for (Index& x : gCache)
        Clear(&x);
    ++gGeneration;
}

} // namespace kw::netware
