// Sector transfers in a NetWare partition that honour its hot-fix
// redirection: a sector of a block the redirection area stands in for is
// read from, or written to, its replacement in the area, never its bad home
// sector (which NetWare no longer reads). Volume blocks (the FAT, the
// directory) and the blocks a segment step writes go this way.
//
// A process-wide cache keeps, for the partitions last used, a sorted index
// of their redirected blocks. Every write through a PartHandle (headers,
// tables and the area's own blocks are written that way) and every new or
// deleted segment list (a disk opened or closed) makes it read again, and so
// does a partition record that changed place.
#pragma once

#include "engine/core/kwret.h"

#include <cstdint>

struct PARTITION_INFO;

namespace kw::netware {

// `count` partition sectors from `sector`; a write is flushed when asked.
kwRet nwReadRedirected(PARTITION_INFO* pi, uint32_t sector, void* buffer, uint32_t count);
kwRet nwWriteRedirected(PARTITION_INFO* pi, uint32_t sector, const void* buffer, uint32_t count,
                        bool flush = true);

// The redirection of some partition may have changed: the cache is read
// again before its next use.
void nwRedirectionMayHaveChanged();
// The same, with the cache's memory given back (a disk closes).
void nwDropRedirectionCache();

} // namespace kw::netware
