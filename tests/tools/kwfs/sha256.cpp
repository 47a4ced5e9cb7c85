/*
 * Computes SHA-256 incrementally: Update gathers bytes into 64-byte blocks, and HexDigest adds the
 * padding and bit length and then renders the eight state words as hex. Each block goes through
 * blocks(), which uses the processor's SHA instructions when a start-up CPUID check finds them and
 * otherwise calls the portable block() per block. Both paths update the same h_ array in place, so
 * they can mix within one digest. HexDigest pads through Update itself, so it must come after all
 * data and only once.
 */
#include "tests/tools/kwfs/sha256.h"

#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace {

constexpr uint32_t kK[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Needs n in 1..31, since n of 0 would shift by 32; every caller here passes 2 to 25.
uint32_t Rotr(uint32_t x, int n) {
    return (x >> n) | (x << (32 - n));
}

#if defined(__x86_64__)
// The compression function on the SHA extensions: the state kept as ABEF and
// CDGH, four rounds per group of four message words, the schedule of the
// group four ahead worked out from the last four.
__attribute__((target("sha,sse4.1"))) void ShaExtensionBlocks(uint32_t* h, const uint8_t* p,
                                                              size_t count) {
    // Reverses the bytes in each 32-bit lane, so the big-endian message words become native
    // integers.
    const __m128i order = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i dcba = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), 0xB1);
    __m128i cdgh =
        _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + 4)), 0x1B);
    __m128i abef = _mm_alignr_epi8(dcba, cdgh, 8);
    cdgh = _mm_blend_epi16(cdgh, dcba, 0xF0);
    for (; count > 0; --count, p += 64) {
        const __m128i abefBefore = abef, cdghBefore = cdgh;
        __m128i msg[4];
        for (int i = 0; i < 4; ++i)
            msg[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)),
                                      order);
        // There are sixteen groups of four rounds; each sha256rnds2 call runs two rounds, and the
        // 0x0E shuffle moves the upper two w+k words down for the second call.
        for (int i = 0; i < 16; ++i) {
            __m128i wk = _mm_add_epi32(
                msg[i & 3], _mm_loadu_si128(reinterpret_cast<const __m128i*>(&kK[4 * i])));
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(wk, 0x0E));
            // Groups 12 to 15 use words already built by i=8..11, so no schedule work remains;
            // msg[i&3] is overwritten with group i+4.
            if (i < 12) {
                __m128i next = _mm_sha256msg1_epu32(msg[i & 3], msg[(i + 1) & 3]);
                next = _mm_add_epi32(next, _mm_alignr_epi8(msg[(i + 3) & 3], msg[(i + 2) & 3], 4));
                msg[i & 3] = _mm_sha256msg2_epu32(next, msg[(i + 3) & 3]);
            }
        }
        abef = _mm_add_epi32(abef, abefBefore);
        cdgh = _mm_add_epi32(cdgh, cdghBefore);
    }
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h + 4), _mm_alignr_epi8(dchg, feba, 8));
}

// CPUID: leaf 7's EBX bit 29 (SHA), leaf 1's ECX bits 9 (SSSE3) and 19
// (SSE4.1).
bool HasShaExtensions() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0 || (c & (1u << 9)) == 0 || (c & (1u << 19)) == 0)
        return false;
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) != 0 && (b & (1u << 29)) != 0;
}

// Evaluated once during static initialisation, so the CPU is queried only once and not on every
// call.
const bool kShaExtensions = HasShaExtensions();
#endif

} // namespace

Sha256::Sha256()
    : h_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
         0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19} {}

void Sha256::block(const uint8_t* p) {
    uint32_t w[64];
    // Loads the sixteen words big-endian, so bytes 01 02 03 04 give 0x01020304.
    for (int i = 0; i < 16; ++i)
        w[i] = uint32_t{p[4 * i]} << 24 | uint32_t{p[4 * i + 1]} << 16 |
               uint32_t{p[4 * i + 2]} << 8 | p[4 * i + 3];
    // Message expansion: each later word depends on words 16, 15, 7 and 2 places back.
    for (int i = 16; i < 64; ++i) {
        uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5], g = h_[6], h = h_[7];
    for (int i = 0; i < 64; ++i) {
        uint32_t t1 =
            h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + kK[i] + w[i];
        uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // The feed-forward adds the state from before the block; without it the compression could be
    // undone.
    h_[0] += a;
    h_[1] += b;
    h_[2] += c;
    h_[3] += d;
    h_[4] += e;
    h_[5] += f;
    h_[6] += g;
    h_[7] += h;
}

void Sha256::blocks(const uint8_t* p, size_t count) {
#if defined(__x86_64__)
    if (kShaExtensions) {
        ShaExtensionBlocks(h_, p, count);
        return;
    }
#endif
    for (; count > 0; --count, p += 64)
        block(p);
}

void Sha256::Update(const void* data, size_t size) {
    auto* p = static_cast<const uint8_t*>(data);
    total_ += size;
    while (size > 0) {
        // When the buffer is empty, whole blocks go straight from the input. For example, with
        // fill_ 10 and size 200, 54 bytes complete the buffer, then 128 bytes go direct as two
        // blocks, and 18 are buffered.
        if (fill_ == 0 && size >= 64) {
            const size_t whole = size / 64;
            blocks(p, whole);
            p += whole * 64;
            size -= whole * 64;
            continue;
        }
        size_t n = 64 - fill_ < size ? 64 - fill_ : size;
        std::memcpy(buffer_ + fill_, p, n);
        fill_ += n;
        p += n;
        size -= n;
        if (fill_ == 64) {
            blocks(buffer_, 1);
            fill_ = 0;
        }
    }
}

std::string Sha256::HexDigest() {
    // Taken before padding, because each Update below also adds to total_.
    uint64_t bits = total_ * 8;
    uint8_t pad = 0x80;
    Update(&pad, 1);
    uint8_t zero = 0;
    // If the pad byte leaves fill_ past 56, the zeros wrap through a full block. For example, 60
    // data bytes become 61, then 3 zeros flush that block, then 56 more zeros follow.
    while (fill_ != 56)
        Update(&zero, 1);
    uint8_t length[8];
    // The length is big-endian and fills bytes 56 to 63, so the last Update ends exactly on a
    // block boundary.
    for (int i = 0; i < 8; ++i)
        length[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    Update(length, 8);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (uint32_t v : h_)
        for (int s = 28; s >= 0; s -= 4)
            out += hex[(v >> s) & 15];
    return out;
}
