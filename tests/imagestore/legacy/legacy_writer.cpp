/*
 * Writes test images in the older format: each partition's data is scrambled, encoded by its
 * compression code (stored, zlib, LZS with or without history, or the own method), and given a
 * 512-byte record. Records, bitmaps and stored data are then laid out across volume files of at
 * most volumeLimit bytes, with a continuation record opening each volume that a partition's data
 * runs into. The header goes last into the space reserved at the start of volume 1, because its
 * size depends on the layout. An optional ".KWU" file holds a copy of that header under its own
 * magic.
 */
#include "tests/imagestore/legacy/legacy_writer.h"

#include "imagestore/codec/own_method.h"
#include "include/kwbytes.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace kw::legacy::testing {
namespace {

using kwbytes::LoadLe32;
using kwbytes::StoreLe16;
using kwbytes::StoreLe32;

// Grows the buffer when the field ends past its size, so records and headers can be built field by
// field.
void put32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
    if (b.size() < off + 4)
        b.resize(off + 4);
    StoreLe32(b.data() + off, v);
}

// Copies at most size - 1 bytes and writes no terminator itself, so the zero-filled buffer it
// writes into always leaves a zero byte inside the field; the buffer must already cover off +
// size.
void putText(std::vector<uint8_t>& b, size_t off, size_t size, const std::string& s) {
    size_t n = std::min(s.size(), size - 1);
    std::memcpy(b.data() + off, s.data(), n);
}

// MSB-first bit writer.
struct BitWriter {
    std::vector<uint8_t> out;
    // 8 means the last byte is full or there is none, so the next bit opens a new zero byte.
    int used = 8;
    void bits(uint32_t value, int count) {
        for (int i = count - 1; i >= 0; --i) {
            if (used == 8) {
                out.push_back(0);
                used = 0;
            }
            if ((value >> i) & 1)
                out.back() |= uint8_t(0x80 >> used);
            ++used;
        }
    }
    // Pads the rest of the current byte with zeros; the next bit starts a fresh byte.
    void align() { used = 8; }
};

// Lengths 2 to 7 use a 2- or 4-bit code; 8 and more write 1111, then a nibble of 15 for each
// further 15, then a closing nibble below 15. For 25: 1111, 25 - 8 = 17 gives 1111, then 0010 (8 +
// 15 + 2).
void lzsLength(BitWriter& w, size_t len) {
    static const uint32_t codes[] = {0, 0, 0b00, 0b01, 0b10, 0b1100, 0b1101, 0b1110};
    static const int widths[] = {0, 0, 2, 2, 2, 4, 4, 4};
    if (len < 8) {
        w.bits(codes[len], widths[len]);
        return;
    }
    w.bits(0b1111, 4);
    len -= 8;
    while (len >= 15) {
        w.bits(0b1111, 4);
        len -= 15;
    }
    w.bits(uint32_t(len), 4);
}

// One block from data[begin, end) with matches back to windowStart.
void lzsBlock(BitWriter& w, const std::vector<uint8_t>& d, size_t windowStart, size_t begin,
              size_t end, std::vector<int64_t>& head) {
    // The hash needs three bytes, so it is only computed where i + 3 fits the data.
    auto hash = [&](size_t i) { return (d[i] << 8 ^ d[i + 1] << 4 ^ d[i + 2]) & 0xFFFF; };
    size_t i = begin;
    while (i < end) {
        size_t bestLen = 0, bestOff = 0;
        if (i + 3 <= end) {
            // Only the most recent position with the same hash is tried, and only if it is within
            // windowStart and at most 2047 bytes back.
            int64_t c = head[hash(i)];
            if (c >= int64_t(windowStart) && i - size_t(c) <= 2047) {
                size_t n = 0;
                // The match stops at the block end and at 300 bytes; matches need at least 2
                // bytes.
                while (i + n < end && d[size_t(c) + n] == d[i + n] && n < 300)
                    ++n;
                if (n >= 2) {
                    bestLen = n;
                    bestOff = i - size_t(c);
                }
            }
        }
        size_t step = bestLen >= 2 ? bestLen : 1;
        // Every position the token covers enters the table, so later matches can start inside this
        // match or literal.
        for (size_t k = i; k < i + step && k + 3 <= d.size(); ++k)
            head[hash(k)] = int64_t(k);
        if (bestLen >= 2) {
            w.bits(1, 1);
            // Offsets below 128 take the short form, whose leading 1 is the 0x80 bit plus 7 offset
            // bits; others take 12 bits, whose leading bit is 0 because the offset is at most
            // 2047.
            if (bestOff < 128)
                w.bits(0x80 | uint32_t(bestOff), 8);
            else
                w.bits(uint32_t(bestOff), 12);
            lzsLength(w, bestLen);
        } else {
            // A literal is 9 bits: a 0 flag, then the byte.
            w.bits(d[i], 9);
        }
        i += step;
    }
    // Closes the block with the short-form match of offset 0, then byte-aligns so the next block
    // starts on a byte.
    w.bits(0b110000000, 9);
    w.align();
}

std::vector<uint8_t> zlibOf(const std::vector<uint8_t>& data) {
    // compressBound sizes the buffer for any input; compress2 then sets size to the bytes actually
    // written, at level 6.
    uLongf size = compressBound(uLong(data.size()));
    std::vector<uint8_t> out(size);
    if (compress2(out.data(), &size, data.data(), uLong(data.size()), 6) != Z_OK)
        throw std::runtime_error("zlib compress failed");
    out.resize(size);
    return out;
}

std::vector<uint8_t> ownMethodBlocks(const std::vector<uint8_t>& data, size_t blockSize) {
    std::vector<uint8_t> out;
    // The output buffer has 0x4000 bytes of room beyond one block's input.
    std::vector<uint8_t> buf(blockSize + 0x4000);
    OwnMethodCompressor compressor; // its work buffers serve every block
    for (size_t at = 0; at < data.size(); at += blockSize) {
        size_t n = std::min(blockSize, data.size() - at);
        size_t got =
            compressor.Compress(data.data() + at, n, buf.data(), buf.size(), kOwnMethodParameter);
        // A result of 0 means nothing was produced for the block.
        if (got == 0)
            throw std::runtime_error("own method refused a block");
        // The blocks' outputs are joined with no length or marker between them.
        out.insert(out.end(), buf.begin(), buf.begin() + got);
    }
    return out;
}

std::vector<uint8_t> encode(const LegacyPartition& p) {
    std::vector<uint8_t> plain = p.data;
    // Scrambling comes before compression, so the stored bytes are the compressed scrambled data.
    scramble(plain, p.passwordValue);
    // A clear compressedFlag stores the data plainly; makeRecord still writes p.code but leaves
    // flag 0x01 clear.
    uint32_t c = p.compressedFlag ? p.code : 0;
    if (c == 0)
        return plain;
    if (c >= 1 && c <= 8)
        return zlibOf(plain);
    if (c >= 100 && c <= 105)
        return lzsEncodeBlocks(plain, p.blockSize, true);
    if (c >= 300 && c <= 305)
        return lzsEncodeBlocks(plain, p.blockSize, false);
    if (c >= 200 && c <= 209)
        return ownMethodBlocks(plain, p.blockSize);
    return plain; // unknown codes: stored as they are
}

struct Placed {
    std::vector<uint8_t> record; // 512 bytes
    std::vector<uint8_t> bitmap, stored;
};

// The record position fields at 80 and 84 are left zero here; place fills them in once the layout
// is known.
std::vector<uint8_t> makeRecord(const LegacyPartition& p, const Placed& s, uint32_t setId) {
    std::vector<uint8_t> r(512, 0);
    put32(r, 0, 0x14378314);
    put32(r, 4, 512);
    put32(r, 8, setId);
    put32(r, 16, p.partitionType);
    put32(r, 20, p.fileSystemKind);
    put32(r, 24, p.totalSectors);
    put32(r, 28, p.sectorsPerBlock);
    put32(r, 32, p.blockCount);
    put32(r, 36, p.bytesPerSector);
    StoreLe16(r.data() + 40, p.year);
    r[42] = p.month;
    r[43] = p.day;
    put32(r, 48, uint32_t(s.bitmap.size()));
    // The stored size is split: its low 32 bits go at 52 and its high 32 bits at 96.
    put32(r, 52, uint32_t(s.stored.size()));
    put32(r, 96, uint32_t(uint64_t(s.stored.size()) >> 32));
    uint32_t flags = p.extraFlags | (p.bitmapZlib ? 0x02 : 0);
    if (p.code != 0 && p.compressedFlag)
        flags |= 0x01;
    put32(r, 56, flags);
    put32(r, 60, p.code);
    put32(r, 64, p.driveLetter);
    put32(r, 68, p.value68);
    put32(r, 72, p.usedBlocks);
    put32(r, 76, p.value76);
    put32(r, 88, p.value88);
    put32(r, 92, storedPasswordValue(p.passwordValue));
    put32(r, 100, p.blockLimit);
    put32(r, 104, p.value104);
    put32(r, 108, p.value108);
    putText(r, 112, 100, p.name);
    putText(r, 212, 256, p.description);
    put32(r, 508, p.value508);
    return r;
}

// Lays the partitions out over the volumes; volumes[0] is volume 1.
struct Layout {
    std::vector<std::vector<uint8_t>> volumes;
    std::vector<std::vector<uint8_t>> records;       // first record of each partition
    std::vector<std::vector<uint8_t>> continuations; // continuation records
};

void append(Layout& L, const uint8_t* b, size_t n) {
    L.volumes.back().insert(L.volumes.back().end(), b, b + n);
}

// With a limit, a partition starts in a new volume unless the current one has room for its record,
// its bitmap and at least one data byte. Example: limit 4096, 2560 bytes used, bitmap 64, stored
// 3000: room 1536 holds 577, so it stays. It spans (flag 0x08) because 1536 < 3576, puts 960 data
// bytes there, then writes the other 2040 after a continuation record in volume 2.
void place(Layout& L, Placed& s, const LegacyImage& im) {
    const uint64_t limit = im.volumeLimit;
    auto room = [&] { return limit - L.volumes.back().size(); };
    if (limit && room() < 512 + s.bitmap.size() + 1)
        L.volumes.emplace_back();
    // Volume numbers are 1-based, so this is the number of the volume the record goes into.
    uint32_t vol = uint32_t(L.volumes.size());
    size_t off = L.volumes.back().size();
    bool spans = limit && room() < 512 + s.bitmap.size() + s.stored.size();
    if (spans)
        put32(s.record, 56, LoadLe32(s.record.data() + 56) | 0x08);
    put32(s.record, 80, vol);
    put32(s.record, 84, uint32_t(off));
    // The record is saved for the header copies only after its span flag and position are set.
    L.records.push_back(s.record);
    append(L, s.record.data(), 512);
    append(L, s.bitmap.data(), s.bitmap.size());
    size_t at = 0;
    while (at < s.stored.size()) {
        // Without a limit, everything goes into the current volume in one step.
        size_t n = limit ? std::min<size_t>(room(), s.stored.size() - at) : s.stored.size() - at;
        append(L, s.stored.data() + at, n);
        at += n;
        if (at == s.stored.size())
            break;
        L.volumes.emplace_back();
        std::vector<uint8_t> cont = s.record;
        size_t left = s.stored.size() - at;
        // The continuation is the last one when the remaining data fits into a volume after its
        // 512-byte record.
        bool more = left > limit - 512;
        put32(cont, 48, 0);
        // A continuation carries no bitmap and, as its stored size, only the part that fits into
        // its own volume.
        put32(cont, 52, uint32_t(std::min<uint64_t>(left, limit - 512)));
        put32(cont, 96, 0);
        // The span flag of middle and last continuations follows the image options, and
        // continuationFlags is added to every continuation.
        bool spanMark = more ? !im.middleClearsSpan : im.lastKeepsSpan;
        put32(cont, 56,
              (LoadLe32(cont.data() + 56) & ~0x08u) | (spanMark ? 0x08 : 0) | im.continuationFlags);
        put32(cont, 80, uint32_t(L.volumes.size()));
        put32(cont, 84, 0);
        put32(cont, 468, uint32_t(L.volumes.size()));
        put32(cont, 472, 0);
        put32(cont, 8, im.setId);
        L.continuations.push_back(cont);
        append(L, cont.data(), 512);
    }
}

// size must hold everything written: 512 for a short header, otherwise 2048 plus a 512-byte slot
// for each partition and each copied continuation.
std::vector<uint8_t> makeHeader(const LegacyImage& im, const Layout& L, size_t size,
                                size_t partitions, uint32_t magic) {
    std::vector<uint8_t> h(size, 0);
    put32(h, 0, magic);
    put32(h, 4, uint32_t(size));
    put32(h, 8, uint32_t(partitions));
    putText(h, 12, 100, im.title);
    putText(h, 112, 400, im.description);
    if (im.shortHeader)
        return h;
    put32(h, 512, im.setId);
    put32(h, 516, uint32_t(L.volumes.size()));
    // Only the long header gets these fields and the copies of the records.
    put32(h, 2020, im.formatVersion);
    put32(h, 2024, im.readerVersion);
    put32(h, 2028, im.firstVolume ? 1 : 0);
    size_t conts = im.continuationCopies ? L.continuations.size() : 0;
    put32(h, 2032, uint32_t(conts));
    for (size_t n = 0; im.recordCopies && n < L.records.size(); ++n)
        std::memcpy(h.data() + 2048 + 512 * n, L.records[n].data(), 512);
    for (size_t k = 0; k < conts; ++k)
        std::memcpy(h.data() + 2048 + 512 * (partitions + k), L.continuations[k].data(), 512);
    return h;
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    // The stream state is checked after the write, so a failed open or write both throw.
    if (!f)
        throw std::runtime_error("cannot write " + path);
}

} // namespace

uint32_t storedPasswordValue(uint32_t value) {
    // 0 stays 0, meaning no password.
    return value == 0 ? 0 : value ^ 0x3E61B7A4;
}

// Each byte is XORed with byte i % 4 of the value, lowest first: 0x11223344 gives 44 33 22 11
// repeating. Applying it twice restores the data.
void scramble(std::vector<uint8_t>& data, uint32_t passwordValue) {
    if (passwordValue == 0)
        return;
    for (size_t i = 0; i < data.size(); ++i)
        data[i] ^= uint8_t(passwordValue >> (8 * (i % 4)));
}

std::vector<uint8_t> lzsEncodeBlocks(const std::vector<uint8_t>& data, size_t blockSize,
                                     bool history) {
    // A single bit stream runs across all blocks; each block ends byte-aligned. Empty data gives
    // empty output.
    BitWriter w;
    std::vector<int64_t> head(0x10000, -1);
    for (size_t at = 0; at < data.size(); at += blockSize) {
        size_t end = std::min(data.size(), at + blockSize);
        // Without history the hash table is cleared and the window starts at the block, so no
        // match reaches into an earlier block.
        if (!history)
            std::fill(head.begin(), head.end(), -1);
        lzsBlock(w, data, history ? 0 : at, at, end, head);
    }
    return w.out;
}

std::vector<std::string> writeLegacyImage(const std::string& path, const LegacyImage& image,
                                          const std::vector<LegacyPartition>& partitions) {
    size_t conts = 0;
    std::vector<Placed> placed(partitions.size());
    for (size_t n = 0; n < partitions.size(); ++n) {
        const LegacyPartition& p = partitions[n];
        // Records are built before layout, with their stored and bitmap sizes final.
        placed[n].stored = encode(p);
        placed[n].bitmap = p.bitmapZlib ? zlibOf(p.bitmap) : p.bitmap;
        placed[n].record = makeRecord(p, placed[n], image.setId);
    }
    // The header size depends on the number of continuation records, which
    // depends on the layout behind the header: lay out until it is stable.
    Layout L;
    size_t headerSize = 0;
    // Each round reserves the header size at the start of volume 1 and lays everything out again,
    // until the number of copied continuations stops changing.
    for (int round = 0; round < 4; ++round) {
        headerSize = image.shortHeader ? 512 : 2048 + 512 * (partitions.size() + conts);
        L = Layout{};
        L.volumes.emplace_back(headerSize, 0);
        for (Placed& s : placed)
            place(L, s, image);
        size_t now = image.continuationCopies ? L.continuations.size() : 0;
        if (now == conts)
            break;
        conts = now;
    }
    std::vector<uint8_t> h = makeHeader(image, L, headerSize, partitions.size(), image.magic);
    // The header replaces the zero bytes reserved at the start of volume 1.
    std::memcpy(L.volumes[0].data(), h.data(), h.size());
    size_t dot = path.rfind('.');
    std::string base = dot == std::string::npos ? path : path.substr(0, dot);
    std::vector<std::string> files;
    for (size_t v = 0; v < L.volumes.size(); ++v) {
        std::string name = path;
        if (v > 0) {
            char ext[24];
            // Volume 1 keeps the given path; later volumes replace its extension with a
            // three-digit number, so "img.kwi" gets "img.002", "img.003" and so on.
            std::snprintf(ext, sizeof ext, ".%03zu", v + 1);
            name = base + ext;
        }
        writeFile(name, L.volumes[v]);
        files.push_back(name);
    }
    if (image.firstVolume) {
        std::string kwu = base + ".KWU";
        // The ".KWU" file is the header alone, written under its own magic.
        writeFile(kwu, makeHeader(image, L, headerSize, partitions.size(), 0x12268979));
        files.push_back(kwu);
    }
    return files;
}

} // namespace kw::legacy::testing
