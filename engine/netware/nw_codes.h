// The result codes of the NetWare layer (1400-1481, with the engine's common
// ones); their texts are the engine's error texts.
#pragma once

#include "engine/core/kwret.h"

namespace kw::netware {

// Read and Write report this code from a block access as ERR_FAT_INVALID_ENTRIES.
inline constexpr kwRet ERR_NW_BAD_REDIRECT_AREA = 1401;
inline constexpr kwRet ERR_NW_NO_VOLUME_TABLE = 1402;
inline constexpr kwRet ERR_NW_SEGMENT_NOT_FOUND = 1403;
inline constexpr kwRet ERR_NW_INVALID_BLOCK = 1406;
inline constexpr kwRet ERR_NW_MIRROR_OUT_OF_SYNC = 1411;
inline constexpr kwRet ERR_NW_MISSING_SEGMENTS = 1414;
inline constexpr kwRet ERR_NW_PRIMARY_NOT_FOUND = 1419;
inline constexpr kwRet ERR_NW_CANNOT_FORMAT = 1421;
inline constexpr kwRet ERR_NW_SUBALLOC_ENTRY = 1422;
inline constexpr kwRet ERR_NW_ROOT_ENTRY = 1423;
inline constexpr kwRet ERR_NW_SUBALLOC_COUNT = 1424;
inline constexpr kwRet ERR_NW_DIR_ENTRY = 1425;
inline constexpr kwRet ERR_NW_PARENT_NOT_DIR = 1426;
inline constexpr kwRet ERR_NW_REDIRECT_COPIES = 1429;
inline constexpr kwRet ERR_NW_ERROR_COPIES = 1430;
inline constexpr kwRet ERR_NW_FAT_IN_USE = 1436;
// NWFat returns this when the volume's blocks exceed its segments' total or the asked capacity,
// when the table's memory is smaller than its FAT blocks, and when an insert or a block write
// would pass the table's end.
inline constexpr kwRet ERR_NW_FAT_SIZE = 1437;
inline constexpr kwRet ERR_NW_NO_MIRROR_HEADER = 1439;
inline constexpr kwRet ERR_NW_SEGMENT_COUNT = 1440;
inline constexpr kwRet ERR_NW_VOLUME_BLOCKS = 1441;
inline constexpr kwRet ERR_NW_BLOCK_SHIFT = 1442;
inline constexpr kwRet ERR_NW_SEGMENT_POSITION = 1443;
inline constexpr kwRet ERR_NW_SEGMENTS_COUNT = 1444;
inline constexpr kwRet ERR_NW_SYNC_VALUE = 1445;
inline constexpr kwRet ERR_NW_SEGMENT_START = 1446;
inline constexpr kwRet ERR_NW_FIRST_BLOCK = 1447;
inline constexpr kwRet ERR_NW_BLOCK_COUNT = 1448;
// Read returns this when the first primary FAT block is not below the volume's block count,
// checked only while the primary copy is in use.
inline constexpr kwRet ERR_NW_FIRST_FAT = 1449;
// The same for the first mirror FAT block, checked only while the mirror copy is in use.
inline constexpr kwRet ERR_NW_FIRST_MIRROR_FAT = 1450;
inline constexpr kwRet ERR_NW_FIRST_DIR = 1451;
inline constexpr kwRet ERR_NW_FIRST_MIRROR_DIR = 1452;
inline constexpr kwRet ERR_NW_BAD_REFERENCE = 1456;
inline constexpr kwRet ERR_NW_NO_SEGMENT = 1457;
inline constexpr kwRet ERR_NW_BAD_REGION = 1459;
inline constexpr kwRet ERR_NW_TOO_MANY_SEGMENTS = 1460;
inline constexpr kwRet ERR_NW_REGION_INVALID = 1462;
inline constexpr kwRet ERR_NW_DIR_CHAIN = 1463;
// Read returns this when a FAT block lies past the volume or its own entry's value is not its
// position in the chain.
inline constexpr kwRet ERR_NW_FAT_CHAIN = 1464;
// CheckSegments reports this once for each segment whose share of the primary FAT chain differs
// from the placement rule's count.
inline constexpr kwRet ERR_NW_FAT_BLOCKS = 1465;
inline constexpr kwRet ERR_NW_NO_TABLE_ROOM = 1466;
inline constexpr kwRet ERR_NW_FAT_MEMORY = 1471;
inline constexpr kwRet ERR_NW_DIR_MEMORY = 1473;
inline constexpr kwRet ERR_NW_FILE_CHAIN = 1476;
inline constexpr kwRet ERR_NW_SUBALLOC_CHAIN = 1477;
inline constexpr kwRet ERR_NW_UNEXPECTED_PI = 706;
// Resize and relocation.
inline constexpr kwRet ERR_NW_BAD_RANGE = 712;
inline constexpr kwRet ERR_NW_FAT_FORWARD_LINK = 1455;
// MoveChains returns this in place of ERR_NO_MEMORY.
inline constexpr kwRet ERR_NW_RESIZE_MEMORY = 1469;
inline constexpr kwRet ERR_NW_PART_LIMITS = 1480;
inline constexpr kwRet ERR_NW_SEGMENT_LIMITS = 1481;
inline constexpr kwRet ERR_NW_BAD_REMAP = 2020;
// A drop of the hot-fix area asked of a mirror group's member: the area
// holds the group (its mirror header lists the members).
inline constexpr kwRet ERR_NW_MIRROR_KEEPS_AREA = 1489;
// CheckChains reports this for a chain head that the caller's map leaves clear; with no map given,
// lost chains are not looked for.
inline constexpr kwRet ERR_FAT_LOST_CLUSTERS = 2005;

} // namespace kw::netware
