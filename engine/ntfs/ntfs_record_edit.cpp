/*
 * Edits raw NTFS file records in memory: it builds empty records and attribute records, finds,
 * inserts, resizes and removes attributes, and writes mapping pairs, sizes, times and
 * attribute-list entries. Offsets walks the attribute chain and serves as the base for finding,
 * inserting and listing. Shift moves the tail of the bytes in use and updates that count; insert,
 * remove and resize all go through it. The bytes in use, the type-then-name attribute order and
 * the next-instance counter stay consistent across these edits. ApplyFixups saves and overwrites
 * each sector's last two bytes, so it belongs after a record's edits.
 */
#include "engine/ntfs/ntfs_record_edit.h"

#include "engine/ntfs/ntfs_codes.h"
#include "include/kwbytes.h"

#include <algorithm>
#include <cstring>

using kwbytes::FieldFits;
using kwbytes::LoadLe16;
using kwbytes::LoadLe32;
using kwbytes::LoadLe64;
using kwbytes::StoreLe16;
using kwbytes::StoreLe32;
using kwbytes::StoreLe64;

namespace kw::ntfs {

namespace {

// Fixups work in 512-byte sectors, with one update-sequence entry per sector plus one for the
// number itself.
constexpr uint32_t kSector = 512;
// BuildEmptyRecord places the update sequence array here, right after the record header.
constexpr uint32_t kUsaOffset = 48;

// Attribute records keep lengths that are multiples of 8, e.g. 41 rounds to 48 and 48 stays 48.
uint32_t Round8(uint32_t v) {
    return (v + 7) & ~7u;
}

uint32_t BytesInUse(Bytes r) {
    return LoadLe32(r, FRS_BYTES_IN_USE);
}

// The attribute records in order: offset of each, the end marker's last.
// False when the chain leaves the bytes in use.
bool Offsets(Bytes r, std::vector<uint32_t>* out) {
    // Clamping the bytes in use to the buffer stops a bad count from sending reads past it.
    uint32_t end = std::min<uint32_t>(BytesInUse(r), static_cast<uint32_t>(r.size()));
    uint32_t at = LoadLe16(r, FRS_FIRST_ATTRIBUTE);
    // A valid step advances at least 24 bytes, so size/8 steps cover any sound chain; running out
    // of steps counts as a broken chain.
    for (size_t guard = 0; guard < r.size() / 8; ++guard) {
        // Only the 4-byte type field has to fit, since the end marker is just that long.
        if (!FieldFits(end, at, 4))
            return false;
        out->push_back(at);
        // The end marker's offset is kept as the last entry so callers can insert before it when
        // appending.
        if (LoadLe32(r, at) == ATTR_END)
            return true;
        uint32_t length = LoadLe32(r, at + AR_LENGTH);
        // A length under 24 or not a multiple of 8 is taken as a broken chain.
        if (length < 24 || length % 8 != 0 || !FieldFits(end, at, length))
            return false;
        at += length;
    }
    return false;
}

Bytes NameOf(Bytes r, uint32_t at) {
    // The name length counts 16-bit units. For example, 4 units at offset 24 give bytes [at+24,
    // at+32). An unnamed attribute, or a name that runs past the record's length, yields an empty
    // span.
    uint32_t chars = r[at + AR_NAME_LENGTH];
    uint32_t offset = LoadLe16(r, at + AR_NAME_OFFSET);
    uint32_t length = LoadLe32(r, at + AR_LENGTH);
    if (chars == 0 || !FieldFits(length, offset, 2 * chars))
        return {};
    return r.subspan(at + offset, 2 * chars);
}

// Names as the attribute order wants them: by 16-bit unit, shorter first.
int CompareNames(Bytes a, Bytes b) {
    // This compare is binary, with no case folding. "AB" against "ABC" matches on the common
    // prefix, then the shorter one sorts first and the result is -1.
    size_t n = std::min(a.size(), b.size()) / 2;
    for (size_t i = 0; i < n; ++i) {
        uint16_t x = LoadLe16(a, 2 * i), y = LoadLe16(b, 2 * i);
        if (x != y)
            return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Moves the bytes from `at` to the end of the bytes in use by delta (down
// when negative: the bytes [at + delta, at) are overwritten).
void Shift(MutableBytes r, uint32_t at, int64_t delta) {
    // Callers must ensure at <= used and that growth fits. For example, used 400, at 200 and delta
    // +48 move bytes 200..400 to 248..448, zero 200..248 and set used to 448.
    uint32_t used = BytesInUse(r);
    std::memmove(r.data() + at + delta, r.data() + at, used - at);
    if (delta > 0)
        std::memset(r.data() + at, 0, static_cast<size_t>(delta));
    else if (delta < 0)
        std::memset(r.data() + used + delta, 0, static_cast<size_t>(-delta));
    StoreLe32(r, FRS_BYTES_IN_USE, static_cast<uint32_t>(used + delta));
}

// Gives the fewest little-endian bytes for a mapping-pair field.
int ValueBytes(uint64_t v, bool isSigned) {
    int n = 1;
    if (!isSigned) {
        // For unsigned values, 0 and 0x7F take 1 byte. 0x80 takes 2 because its top byte would
        // have bit 7 set.
        while (n < 8 && (v >> (8 * n)) != 0)
            ++n;
        // a positive value whose top byte has bit 7 set needs one more byte
        if (n < 8 && ((v >> (8 * n - 1)) & 1))
            ++n;
        return n;
    }
    // For signed values it takes the smallest two's-complement width that holds s: -1 needs 1
    // byte, while 200 and -129 need 2.
    auto s = static_cast<int64_t>(v);
    while (n < 8) {
        int64_t low = -(int64_t{1} << (8 * n - 1)), high = (int64_t{1} << (8 * n - 1)) - 1;
        if (s >= low && s <= high)
            break;
        ++n;
    }
    return n;
}

} // namespace

// Offset 4 holds the array offset and offset 6 its count, which must equal sectors + 1. A
// 1024-byte record gives 2 sectors and a count of 3; at offset 48 the array ends at 54, which is
// within 512.
kwRet ApplyFixups(MutableBytes r) {
    if (r.size() < kSector || r.size() % kSector != 0)
        return ERR_UPDATE_SEQUENCE;
    uint32_t sectors = static_cast<uint32_t>(r.size() / kSector);
    uint32_t offset = LoadLe16(r, 4), count = LoadLe16(r, 6);
    if (offset < 40 || offset % 2 != 0 || count != sectors + 1 || offset + 2 * count > kSector)
        return ERR_UPDATE_SEQUENCE;
    uint8_t* usa = r.data() + offset;
    // The sequence number rises on each call and wraps past 0 and 0xFFFF to 1.
    uint16_t number = static_cast<uint16_t>(LoadLe16(usa) + 1);
    if (number == 0 || number == 0xFFFF)
        number = 1;
    StoreLe16(usa, number);
    // Each sector's last two bytes go into the array and are replaced by the number, which a
    // reader checks and then swaps back.
    for (uint32_t i = 0; i < sectors; ++i) {
        uint8_t* tail = r.data() + (i + 1) * kSector - 2;
        std::memcpy(usa + 2 + 2 * i, tail, 2);
        StoreLe16(tail, number);
    }
    return KW_OK;
}

// For a 1024-byte record the count is 3 and the first attribute sits at Round8(48+6) = 56. The
// bytes in use come to 64: that offset plus the 8 bytes counted for the end marker.
void BuildEmptyRecord(MutableBytes r, uint32_t number, uint16_t flags, uint16_t sequence) {
    std::memset(r.data(), 0, r.size());
    std::memcpy(r.data(), "FILE", 4);
    uint32_t count = static_cast<uint32_t>(r.size() / kSector) + 1;
    uint32_t first = Round8(kUsaOffset + 2 * count);
    StoreLe16(r, 4, kUsaOffset);
    StoreLe16(r, 6, static_cast<uint16_t>(count));
    StoreLe16(r, FRS_SEQUENCE, sequence);
    StoreLe16(r, FRS_FIRST_ATTRIBUTE, static_cast<uint16_t>(first));
    StoreLe16(r, FRS_FLAGS, flags);
    StoreLe32(r, FRS_BYTES_IN_USE, first + 8);
    StoreLe32(r, FRS_BYTES_ALLOCATED, static_cast<uint32_t>(r.size()));
    StoreLe32(r, FRS_RECORD_NUMBER, number);
    StoreLe16(r, kUsaOffset, 1);
    StoreLe32(r, first, ATTR_END);
}

// Returns 0 for none, since offset 0 is the header. A resident match ignores lowestVcn, while a
// non-resident one must start at it. The i + 1 bound skips the end marker.
uint32_t FindAttribute(Bytes r, uint32_t type, Bytes name, uint64_t lowestVcn) {
    std::vector<uint32_t> at;
    if (!Offsets(r, &at))
        return 0;
    for (size_t i = 0; i + 1 < at.size(); ++i) {
        uint32_t a = at[i];
        if (LoadLe32(r, a) != type || CompareNames(NameOf(r, a), name) != 0)
            continue;
        if (r[a + AR_NON_RESIDENT] == 0 || LoadLe64(r, a + AR_LOWEST_VCN) == lowestVcn)
            return a;
    }
    return 0;
}

std::vector<uint8_t> ResidentAttribute(uint32_t type, Bytes name, Bytes value) {
    uint32_t nameBytes = Round8(static_cast<uint32_t>(name.size()));
    // A 24-byte header is followed by the name, then the value at 24 + Round8(name bytes). An
    // 8-byte name and a 10-byte value give length 48 and value offset 32.
    uint32_t length = Round8(24 + nameBytes + static_cast<uint32_t>(value.size()));
    std::vector<uint8_t> a(length, 0);
    StoreLe32(a, 0, type);
    StoreLe32(a, AR_LENGTH, length);
    a[AR_NAME_LENGTH] = static_cast<uint8_t>(name.size() / 2);
    StoreLe16(a, AR_NAME_OFFSET, 24);
    StoreLe32(a, AR_VALUE_LENGTH, static_cast<uint32_t>(value.size()));
    StoreLe16(a, AR_VALUE_OFFSET, static_cast<uint16_t>(24 + nameBytes));
    std::copy(name.begin(), name.end(), a.begin() + 24);
    std::copy(value.begin(), value.end(), a.begin() + 24 + nameBytes);
    return a;
}

std::vector<uint8_t> IndexedNameAttribute(Bytes value) {
    std::vector<uint8_t> a = ResidentAttribute(ATTR_FILE_NAME, {}, value);
    // Byte 0x16 holds the resident flags.
    a[0x16] = 1; // the resident flags: indexed
    return a;
}

void AddLinks(MutableBytes record, int delta) {
    const int links = LoadLe16(record, FRS_LINK_COUNT) + delta;
    // The link count is clamped at 0, so a negative delta cannot wrap it.
    StoreLe16(record, FRS_LINK_COUNT, static_cast<uint16_t>(std::max(links, 0)));
}

std::vector<uint8_t> NonResidentAttribute(uint32_t type, Bytes name, uint16_t flags) {
    // The name sits at 64 and the pairs at length - 8, where eight zero bytes form an empty run
    // list. An 8-byte name gives length 80 with pairs at 72; no name gives 72 with pairs at 64.
    uint32_t length = Round8(72 + static_cast<uint32_t>(name.size()));
    std::vector<uint8_t> a(length, 0);
    StoreLe32(a, 0, type);
    StoreLe32(a, AR_LENGTH, length);
    a[AR_NON_RESIDENT] = 1;
    a[AR_NAME_LENGTH] = static_cast<uint8_t>(name.size() / 2);
    StoreLe16(a, AR_NAME_OFFSET, 64);
    StoreLe16(a, AR_FLAGS, flags);
    // A highest VCN of all ones means no clusters are mapped yet.
    StoreLe64(a, AR_HIGHEST_VCN, ~uint64_t{0});
    StoreLe16(a, AR_PAIRS_OFFSET, static_cast<uint16_t>(length - 8));
    std::copy(name.begin(), name.end(), a.begin() + 64);
    return a;
}

kwRet InsertAttribute(MutableBytes r, Bytes attribute, uint32_t* offset) {
    std::vector<uint32_t> at;
    if (!Offsets(r, &at) || attribute.size() < 24)
        return ERR_ATTRIBUTE_POSITION;
    auto length = static_cast<uint32_t>(attribute.size());
    // Shift does no bounds check of its own, so space is checked here first.
    if (BytesInUse(r) + length > r.size())
        return ERR_ATTRIBUTE_DATA_FIT;
    uint32_t type = LoadLe32(attribute, 0);
    Bytes name = NameOf(attribute, 0);
    uint32_t place = at.back();
    for (uint32_t a : at) {
        uint32_t t = LoadLe32(r, a);
        // The attribute goes before the first one of a higher type, or of the same type whose name
        // sorts after it; otherwise it goes before the end marker. The end marker's name is never
        // compared.
        if (t > type || (t == type && a != at.back() && CompareNames(NameOf(r, a), name) > 0)) {
            place = a;
            break;
        }
    }
    Shift(r, place, length);
    std::memcpy(r.data() + place, attribute.data(), length);
    // The new attribute takes the record's next instance number, and the counter then advances.
    uint16_t instance = LoadLe16(r, FRS_NEXT_INSTANCE);
    StoreLe16(r, place + AR_INSTANCE, instance);
    StoreLe16(r, FRS_NEXT_INSTANCE, static_cast<uint16_t>(instance + 1));
    if (type == ATTR_INDEX_ROOT)
        StoreLe16(r, FRS_FLAGS, LoadLe16(r, FRS_FLAGS) | FRS_DIRECTORY);
    if (offset != nullptr)
        *offset = place;
    return KW_OK;
}

void RemoveAttribute(MutableBytes r, uint32_t offset) {
    uint32_t length = LoadLe32(r, offset + AR_LENGTH);
    // Shifting the tail down over the record erases it. The instance counter is left alone.
    Shift(r, offset + length, -static_cast<int64_t>(length));
}

// Only the record's length changes and the attributes after it move. Growth adds zero bytes at the
// record's end, and the caller rewrites the contents.
kwRet ResizeAttributeRecord(MutableBytes r, uint32_t offset, uint32_t newLength) {
    uint32_t length = LoadLe32(r, offset + AR_LENGTH);
    if (newLength % 8 != 0 || newLength < 24)
        return ERR_ATTRIBUTE_POSITION;
    if (newLength > length && BytesInUse(r) + (newLength - length) > r.size())
        return ERR_ATTRIBUTE_DATA_FIT;
    if (newLength > length) {
        Shift(r, offset + length, newLength - length);
    } else if (newLength < length) {
        Shift(r, offset + length, -static_cast<int64_t>(length - newLength));
    }
    StoreLe32(r, offset + AR_LENGTH, newLength);
    return KW_OK;
}

kwRet SetResidentValue(MutableBytes r, uint32_t offset, Bytes value) {
    if (r[offset + AR_NON_RESIDENT] != 0)
        return ERR_MUST_BE_RESIDENT;
    uint32_t valueOffset = LoadLe16(r, offset + AR_VALUE_OFFSET);
    // A value offset of 24 with a 5-byte value resizes the record to 32. The whole value area,
    // padding included, is zeroed before the copy.
    uint32_t newLength = Round8(valueOffset + static_cast<uint32_t>(value.size()));
    kwRet rc = ResizeAttributeRecord(r, offset, newLength);
    if (rc != KW_OK)
        return rc;
    std::memset(r.data() + offset + valueOffset, 0, newLength - valueOffset);
    if (!value.empty())
        std::memcpy(r.data() + offset + valueOffset, value.data(), value.size());
    StoreLe32(r, offset + AR_VALUE_LENGTH, static_cast<uint32_t>(value.size()));
    return KW_OK;
}

namespace {

// Where the record's $STANDARD_INFORMATION value lies (0: none to change).
uint32_t StandardValue(Bytes r) {
    const uint32_t at = FindAttribute(r, ATTR_STANDARD_INFORMATION, {});
    if (at == 0 || r[at + AR_NON_RESIDENT] != 0)
        return 0;
    const uint32_t value = at + LoadLe16(r, at + AR_VALUE_OFFSET);
    // The first 32 bytes of the value hold the four 8-byte times.
    if (LoadLe32(r, at + AR_VALUE_LENGTH) < 32 || !FieldFits(r.size(), value, 32))
        return 0;
    return value;
}

} // namespace

bool RecordStandardTimes(Bytes r, StandardTimes* out) {
    const uint32_t value = StandardValue(r);
    return value != 0 && DecodeStandardTimes(r.subspan(value, 32), out) == KW_OK;
}

kwRet StoreStandardTimes(MutableBytes r, const StandardTimes& times) {
    const uint32_t value = StandardValue(r);
    if (value == 0)
        return ERR_ATTRIBUTE_MISSING;
    StoreLe64(r, value, times.created);
    StoreLe64(r, value + 8, times.modified);
    StoreLe64(r, value + 16, times.changed);
    StoreLe64(r, value + 24, times.accessed);
    return KW_OK;
}

void StoreNameTimes(MutableBytes fileName, const StandardTimes& times) {
    // 66 bytes is the smallest $FILE_NAME value; its four times sit at bytes 8 through 39.
    if (fileName.size() < 66)
        return;
    StoreLe64(fileName, 8, times.created);
    StoreLe64(fileName, 16, times.modified);
    StoreLe64(fileName, 24, times.changed);
    StoreLe64(fileName, 32, times.accessed);
}

// Each pair is a header byte (low nibble: length bytes, high nibble: offset bytes), then the
// length, then the LCN delta from the previous run. A sparse run has no offset and leaves previous
// unchanged. Length 16 at LCN 0x1000 after 0 encodes as 21 10 00 10.
std::vector<uint8_t> EncodeRuns(std::span<const Run> runs, size_t room, size_t* taken) {
    std::vector<uint8_t> out;
    int64_t previous = 0;
    size_t n = 0;
    for (const Run& run : runs) {
        uint8_t pair[17];
        int lengthBytes = ValueBytes(run.length, false);
        int offsetBytes = 0;
        int64_t lcn = previous;
        if (run.kind != RunKind::Sparse) {
            lcn = run.kind == RunKind::NoClusters ? -1 : static_cast<int64_t>(run.lcn);
            uint64_t delta = static_cast<uint64_t>(lcn - previous);
            offsetBytes = ValueBytes(delta, true);
            for (int i = 0; i < offsetBytes; ++i)
                pair[1 + lengthBytes + i] = static_cast<uint8_t>(delta >> (8 * i));
        }
        pair[0] = static_cast<uint8_t>(lengthBytes | (offsetBytes << 4));
        for (int i = 0; i < lengthBytes; ++i)
            pair[1 + i] = static_cast<uint8_t>(run.length >> (8 * i));
        size_t size = 1 + static_cast<size_t>(lengthBytes + offsetBytes);
        // The +1 keeps room for the zero terminator. Encoding stops at the first pair that does
        // not fit, and *taken counts the runs written.
        if (out.size() + size + 1 > room)
            break;
        out.insert(out.end(), pair, pair + size);
        previous = lcn;
        ++n;
    }
    out.push_back(0);
    *taken = n;
    return out;
}

kwRet StoreRuns(MutableBytes r, uint32_t offset, std::span<const Run> runs, uint64_t firstVcn,
                size_t* taken, size_t reserve) {
    *taken = 0;
    if (r[offset + AR_NON_RESIDENT] != 1)
        return ERR_MUST_BE_NONRESIDENT;
    uint32_t pairsAt = LoadLe16(r, offset + AR_PAIRS_OFFSET);
    uint32_t length = LoadLe32(r, offset + AR_LENGTH);
    if (pairsAt > length)
        return ERR_ATTRIBUTE_POSITION;
    // The room is the record's free bytes plus the bytes this attribute's pairs already occupy.
    size_t room = r.size() - BytesInUse(r) + (length - pairsAt);
    // the record length is rounded to 8: keep the encoding within the room
    room &= ~size_t{7};
    size_t n = 0;
    std::vector<uint8_t> pairs = EncodeRuns(runs, room, &n);
    // When not every run fits, encoding is redone so that `reserve` bytes of the record stay free.
    if (n < runs.size() && reserve > 0 && room > reserve + 8)
        pairs = EncodeRuns(runs, (room - reserve) & ~size_t{7}, &n);
    if (pairs.size() > room)
        return ERR_ATTRIBUTE_DATA_FIT;
    kwRet rc =
        ResizeAttributeRecord(r, offset, Round8(pairsAt + static_cast<uint32_t>(pairs.size())));
    if (rc != KW_OK)
        return rc;
    std::memset(r.data() + offset + pairsAt, 0, LoadLe32(r, offset + AR_LENGTH) - pairsAt);
    std::memcpy(r.data() + offset + pairsAt, pairs.data(), pairs.size());
    uint64_t first = n > 0 ? runs[0].vcn : firstVcn;
    // Runs covering VCN 0 through 15 give lowest 0 and highest 15.
    uint64_t end = n > 0 ? runs[n - 1].vcn + runs[n - 1].length : first;
    StoreLe64(r, offset + AR_LOWEST_VCN, first);
    StoreLe64(r, offset + AR_HIGHEST_VCN, end - 1); // all ones when empty at VCN 0
    *taken = n;
    return KW_OK;
}

void SetSizes(MutableBytes r, uint32_t offset, uint64_t allocated, uint64_t data,
              uint64_t initialized) {
    StoreLe64(r, offset + AR_ALLOCATED, allocated);
    StoreLe64(r, offset + AR_DATA_SIZE, data);
    StoreLe64(r, offset + AR_INITIALIZED, initialized);
}

std::vector<uint8_t> ListEntryBytes(uint32_t type, Bytes name, uint64_t lowestVcn,
                                    uint64_t reference, uint16_t instance) {
    // An entry has a 26-byte header with the name at 0x1A; an 8-byte name gives Round8(34) = 40.
    uint32_t length = Round8(26 + static_cast<uint32_t>(name.size()));
    std::vector<uint8_t> e(length, 0);
    StoreLe32(e, 0, type);
    StoreLe16(e, 4, static_cast<uint16_t>(length));
    e[6] = static_cast<uint8_t>(name.size() / 2);
    e[7] = 0x1A;
    StoreLe64(e, 8, lowestVcn);
    StoreLe64(e, 0x10, reference);
    StoreLe16(e, 0x18, instance);
    std::copy(name.begin(), name.end(), e.begin() + 0x1A);
    return e;
}

bool ListItem::operator<(const ListItem& o) const {
    if (type != o.type)
        return type < o.type;
    // Names compare with ASCII a-z folded to upper case, so "a" sorts before "B" even though 0x61
    // > 0x42. Length, then raw bytes, break ties.
    auto fold = [](uint16_t c) { return c >= 'a' && c <= 'z' ? static_cast<uint16_t>(c - 32) : c; };
    for (size_t i = 0; i + 1 < name.size() && i + 1 < o.name.size(); i += 2) {
        uint16_t x = fold(LoadLe16(name.data() + i)), y = fold(LoadLe16(o.name.data() + i));
        if (x != y)
            return x < y;
    }
    if (name.size() != o.name.size())
        return name.size() < o.name.size();
    if (name != o.name)
        return name < o.name;
    if (lowestVcn != o.lowestVcn)
        return lowestVcn < o.lowestVcn;
    // Only the record number of the reference is compared, not its sequence part.
    if (RecordNumber(reference) != RecordNumber(o.reference))
        return RecordNumber(reference) < RecordNumber(o.reference);
    return instance < o.instance;
}

ListItem ToListItem(const ListEntry& e) {
    ListItem item;
    item.type = e.type;
    item.name.assign(e.name.begin(), e.name.end());
    item.lowestVcn = e.lowestVcn;
    item.reference = e.reference;
    item.instance = e.instance;
    return item;
}

std::vector<ListItem> ListItemsOf(Bytes r, uint64_t reference) {
    std::vector<ListItem> out;
    std::vector<uint32_t> at;
    if (!Offsets(r, &at))
        return out;
    for (uint32_t offset : at) {
        const uint32_t type = LoadLe32(r, offset);
        // Every attribute except the end marker and the attribute list itself gets an item. A
        // broken chain gives an empty list.
        if (type == ATTR_END || type == ATTR_ATTRIBUTE_LIST)
            continue;
        ListItem item;
        item.type = type;
        Bytes name = NameOf(r, offset);
        item.name.assign(name.begin(), name.end());
        // Resident attributes always start at VCN 0.
        item.lowestVcn = r[offset + AR_NON_RESIDENT] != 0 ? LoadLe64(r, offset + AR_LOWEST_VCN) : 0;
        item.reference = reference;
        item.instance = LoadLe16(r, offset + AR_INSTANCE);
        out.push_back(std::move(item));
    }
    return out;
}

std::vector<uint8_t> EncodeList(std::vector<ListItem> items) {
    // A stable sort keeps items that compare equal in their input order.
    std::stable_sort(items.begin(), items.end());
    std::vector<uint8_t> out;
    for (const ListItem& e : items) {
        const std::vector<uint8_t> b =
            ListEntryBytes(e.type, e.name, e.lowestVcn, e.reference, e.instance);
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

} // namespace kw::ntfs
