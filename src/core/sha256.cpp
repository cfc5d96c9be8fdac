/*
 * Computes SHA-256 over data that arrives in pieces of any length. addData() first completes a
 * block begun by an earlier call, then compresses whole 64-byte blocks straight from the caller's
 * memory and keeps the remainder in block; result() pads that remainder and writes the state out
 * as the digest. compress() picks the SHA instructions or the portable rounds at each call, and
 * both leave state in the same form, so the choice may change in mid-stream.
 */
#include "sha256.h"

#include <atomic>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#include <immintrin.h>
#define TARNWICK_SHA_NI 1
#endif

namespace {

const uint32_t initialState[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                  0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// Shared by all objects; atomic, so that one thread may switch it while another hashes.
std::atomic<bool> shaAllowed{true};

// The alignment is needed by _mm_load_si128, which reads four constants at once and may fault on
// an unaligned address.
alignas(16) const uint32_t roundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

#ifdef TARNWICK_SHA_NI

// The target attribute allows these instructions in this function alone, whatever the rest is
// built for; it may run only where cpuHasSha() is true.
__attribute__((target("sha,sse4.1,ssse3"))) void compressWithSha(uint32_t state[8], const unsigned char *data,
                                                                 size_t blocks)
{
    // Reverses the bytes within each 32-bit word, since SHA-256 reads its words big-endian.
    const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    // The instructions want the state as ABEF and CDGH.
    __m128i cdab = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(&state[0])), 0xB1);
    __m128i efgh = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(&state[4])), 0x1B);
    // Register names read from the highest lane down: the low half of cdab (a, b) goes above the
    // high half of efgh (e, f).
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);

    for (; blocks > 0; --blocks, data += 64) {
        const __m128i abefBefore = abef;
        const __m128i cdghBefore = cdgh;
        __m128i words[4];
        for (int i = 0; i < 4; ++i)
            words[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 16 * i)), byteSwap);
        // Sixteen groups of four rounds; group g's words make those of group g + 4.
        for (int g = 0; g < 16; ++g) {
            __m128i sum = _mm_add_epi32(words[g & 3],
                                        _mm_load_si128(reinterpret_cast<const __m128i *>(&roundConstants[4 * g])));
            // Two rounds use the two low lanes of sum. The result is the new ABEF and the old abef
            // serves as the new CDGH, so the variables swap roles here and the second call swaps
            // them back.
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, sum);
            // Groups 12 to 15 have no group g + 4 to make words for.
            if (g < 12) {
                __m128i next = _mm_sha256msg1_epu32(words[g & 3], words[(g + 1) & 3]);
                // Adds the words seven places back: for g = 0 these are w[9] to w[12], for the new
                // w[16] to w[19].
                next = _mm_add_epi32(next, _mm_alignr_epi8(words[(g + 3) & 3], words[(g + 2) & 3], 4));
                words[g & 3] = _mm_sha256msg2_epu32(next, words[(g + 3) & 3]);
            }
            // Brings the two upper sums down for the next two rounds.
            sum = _mm_shuffle_epi32(sum, 0x0E);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, sum);
        }
        // The state from before the block is added in, as the portable rounds do at their end.
        abef = _mm_add_epi32(abef, abefBefore);
        cdgh = _mm_add_epi32(cdgh, cdghBefore);
    }

    // Undoes the reordering from the start, so that state again holds a to h in order.
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(&state[0]), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(&state[4]), _mm_alignr_epi8(dchg, feba, 8));
}

bool cpuHasSha()
{
    // By cpuid itself: not every compiler's __builtin_cpu_supports knows "sha".
    static const bool has = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        if (!__get_cpuid(1, &a, &b, &c, &d))
            return false;
        // Both flags are taken out of c now, because the second cpuid call overwrites it.
        const bool ssse3 = c & (1u << 9);
        const bool sse41 = c & (1u << 19);
        if (!__get_cpuid_count(7, 0, &a, &b, &c, &d))
            return false;
        return ssse3 && sse41 && (b & (1u << 29));
    }();
    return has;
}
#endif

uint32_t loadBigEndian(const unsigned char *p)
{
    // The casts come before the shifts: a byte promoted to int and shifted by 24 could reach the
    // sign bit.
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

uint32_t rotateRight(uint32_t x, int n)
{
    // n must be from 1 to 31; with 0 the left shift would be by 32, which is undefined.
    return (x >> n) | (x << (32 - n));
}

void compressPortably(uint32_t state[8], const unsigned char *data, size_t blocks)
{
    for (; blocks > 0; --blocks, data += 64) {
        uint32_t w[64];
        for (int t = 0; t < 16; ++t)
            w[t] = loadBigEndian(data + 4 * t);
        for (int t = 16; t < 64; ++t) {
            const uint32_t s0 = rotateRight(w[t - 15], 7) ^ rotateRight(w[t - 15], 18) ^ (w[t - 15] >> 3);
            const uint32_t s1 = rotateRight(w[t - 2], 17) ^ rotateRight(w[t - 2], 19) ^ (w[t - 2] >> 10);
            // Unsigned sums wrap modulo 2^32, which is the addition SHA-256 asks for.
            w[t] = w[t - 16] + s0 + w[t - 7] + s1;
        }
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int t = 0; t < 64; ++t) {
            const uint32_t t1 = h + (rotateRight(e, 6) ^ rotateRight(e, 11) ^ rotateRight(e, 25)) + ((e & f) ^ (~e & g))
                                + roundConstants[t] + w[t];
            const uint32_t t2 = (rotateRight(a, 2) ^ rotateRight(a, 13) ^ rotateRight(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            // From h upwards, so that each variable takes its neighbour's value before that is
            // overwritten.
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

} // namespace

Sha256::Sha256()
{
    std::memcpy(state, initialState, sizeof state);
}

bool Sha256::hasShaInstructions()
{
#ifdef TARNWICK_SHA_NI
    return cpuHasSha() && shaAllowed.load();
#else
    return false;
#endif
}

void Sha256::setShaInstructionsAllowed(bool allowed)
{
    shaAllowed = allowed;
}

void Sha256::compress(const unsigned char *blocks, size_t count)
{
#ifdef TARNWICK_SHA_NI
    if (hasShaInstructions()) {
        compressWithSha(state, blocks, count);
        return;
    }
#endif
    compressPortably(state, blocks, count);
}

void Sha256::addData(const char *data, qint64 size)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(data);
    auto left = size_t(size);
    length += left;
    if (used > 0) {
        // With 60 bytes waiting and 10 arriving, 4 complete the block, it is compressed, and 6 go
        // on below.
        const size_t take = qMin(left, sizeof block - used);
        std::memcpy(block + used, bytes, take);
        used += take;
        bytes += take;
        left -= take;
        // Still not full: the input is used up, and going on would overwrite the waiting bytes
        // from the start of block.
        if (used < sizeof block)
            return;
        compress(block, 1);
        used = 0;
    }
    if (left >= 64) {
        compress(bytes, left / 64);
        bytes += left / 64 * 64;
        left %= 64;
    }
    // Fewer than 64 bytes are left, so block is never full between calls and result() has room for
    // its 0x80.
    std::memcpy(block, bytes, left);
    used = left;
}

QByteArray Sha256::result()
{
    // The length in bits covers the message alone, without the padding.
    const uint64_t bits = length * 8;
    unsigned char tail[128] = {};
    std::memcpy(tail, block, used);
    tail[used] = 0x80;
    // The padding needs one byte for 0x80 and eight for the length: 55 waiting bytes fill 64
    // exactly, 56 need a second block.
    const size_t tailSize = used < 56 ? 64 : 128;
    // The length goes big-endian into the last eight bytes, the lowest byte at the very end.
    for (int i = 0; i < 8; ++i)
        tail[tailSize - 1 - size_t(i)] = static_cast<unsigned char>(bits >> (8 * i));
    compress(tail, tailSize / 64);
    QByteArray digest(32, Qt::Uninitialized);
    for (int i = 0; i < 8; ++i) {
        digest[4 * i] = char(state[i] >> 24);
        digest[4 * i + 1] = char(state[i] >> 16);
        digest[4 * i + 2] = char(state[i] >> 8);
        digest[4 * i + 3] = char(state[i]);
    }
    return digest;
}
