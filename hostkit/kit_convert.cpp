// SPDX-License-Identifier: MIT
// The row conversion's loops: one tight loop for each stored kind, alpha kind
// and output format, chosen from the converter's members before the pixel
// loop starts, and SIMD versions of the frequent ones (SSE2 on every x86-64,
// SSSE3 and AVX2 where the processor has them, picked once per process).
// Every loop writes exactly the bytes of the per-pixel rules in
// convertRowGeneric, which also serves records the kit did not prepare.
#include <string.h>

#include "kit_internal.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#  define TGAKIT_X86_SIMD 1
#  include <immintrin.h>
#endif

namespace {

using namespace tgakit;

// v x 255 / (2^5 - 1), rounded down: 31 becomes 255. A table, since the
// portable loops widen three channels a pixel.
struct FiveBitTable {
    uint8_t wide[32];
    constexpr FiveBitTable() : wide() {
        for (uint32_t v = 0; v < 32; ++v) wide[v] = uint8_t(v * 255 / 31);
    }
};
constexpr FiveBitTable kFiveBits;
inline uint8_t widenFive(uint32_t value) { return kFiveBits.wide[value]; }

// Straight colour from premultiplied: min(255, (c x 255 + a / 2) / a).
inline uint8_t unpremultiply(uint8_t color, uint8_t alpha) {
    uint32_t value = (uint32_t(color) * 255 + alpha / 2) / alpha;
    return uint8_t(value > 255 ? 255 : value);
}

inline uint8_t luminance(uint8_t r, uint8_t g, uint8_t b) {
    return uint8_t((uint32_t(r) * 299 + uint32_t(g) * 587 + uint32_t(b) * 114 + 500) / 1000);
}

inline uint32_t load32(const uint8_t *bytes) {
    uint32_t value;
    memcpy(&value, bytes, 4);
    return value;
}
inline void store32(uint8_t *bytes, uint32_t value) { memcpy(bytes, &value, 4); }

// Little-endian words (x86, ARM, the i686 build): the loops below read and
// write four bytes at once where that is exact on such a machine.
inline bool littleEndian() {
    const uint32_t one = 1;
    uint8_t first;
    memcpy(&first, &one, 1);
    return first == 1;
}

struct Rgba {
    uint8_t r, g, b, a;
};

enum AlphaMode {
    ALPHA_NONE = TGAKIT_ALPHA_NONE,
    ALPHA_STRAIGHT = TGAKIT_ALPHA_STRAIGHT,
    ALPHA_PRE = TGAKIT_ALPHA_PREMULTIPLIED
};

// Reads one stored pixel of Kind under Alpha (premultiplied colours made
// straight); gray kinds say so, so that a gray output keeps their byte.
template <int Kind, int Alpha>
struct Reader;

template <int Alpha>
struct Reader<STORED_NONE, Alpha> {
    static const int bytes = 1;
    static const bool gray = false;
    static Rgba read(const TgaRowConverter *, const uint8_t *) { return Rgba{0, 0, 0, 255}; }
};
template <int Alpha>
struct Reader<STORED_INDEX, Alpha> {
    static const int bytes = 1;
    static const bool gray = false;
    static Rgba read(const TgaRowConverter *c, const uint8_t *in) {  // the palette is straight already
        const uint8_t *entry = c->palette[in[0]];
        return Rgba{entry[0], entry[1], entry[2], entry[3]};
    }
};
template <int Alpha>
struct Reader<STORED_GRAY, Alpha> {
    static const int bytes = 1;
    static const bool gray = true;
    static Rgba read(const TgaRowConverter *, const uint8_t *in) { return Rgba{in[0], in[0], in[0], 255}; }
};

inline Rgba madeStraight(Rgba p) {
    if (p.a == 0) return Rgba{0, 0, 0, 0};
    return Rgba{unpremultiply(p.r, p.a), unpremultiply(p.g, p.a), unpremultiply(p.b, p.a), p.a};
}

template <int Alpha>
struct Reader<STORED_GRAY_ALPHA, Alpha> {
    static const int bytes = 2;
    static const bool gray = true;
    static Rgba read(const TgaRowConverter *, const uint8_t *in) {
        Rgba p{in[0], in[0], in[0], Alpha != ALPHA_NONE ? in[1] : uint8_t(255)};
        return Alpha == ALPHA_PRE ? madeStraight(p) : p;
    }
};
template <int Alpha>
struct Reader<STORED_RGB555, Alpha> {
    static const int bytes = 2;
    static const bool gray = false;
    static Rgba read(const TgaRowConverter *, const uint8_t *in) {
        uint32_t value = uint32_t(in[0]) | uint32_t(in[1]) << 8;
        // Attribute bit set: opaque.
        uint8_t alpha = Alpha == ALPHA_NONE || (value & 0x8000) ? 255 : 0;
        Rgba p{widenFive((value >> 10) & 31), widenFive((value >> 5) & 31), widenFive(value & 31), alpha};
        return Alpha == ALPHA_PRE ? madeStraight(p) : p;
    }
};
template <int Alpha>
struct Reader<STORED_BGR, Alpha> {
    static const int bytes = 3;
    static const bool gray = false;
    static Rgba read(const TgaRowConverter *, const uint8_t *in) { return Rgba{in[2], in[1], in[0], 255}; }
};
template <int Alpha>
struct Reader<STORED_BGRA, Alpha> {
    static const int bytes = 4;
    static const bool gray = false;
    static Rgba read(const TgaRowConverter *, const uint8_t *in) {
        Rgba p{in[2], in[1], in[0], Alpha != ALPHA_NONE ? in[3] : uint8_t(255)};
        return Alpha == ALPHA_PRE ? madeStraight(p) : p;
    }
};

template <int Format, bool Gray>
inline void writePixel(Rgba p, uint8_t *to) {
    switch (Format) {
    case TGAKIT_FORMAT_GRAY: to[0] = Gray ? p.r : luminance(p.r, p.g, p.b); break;
    case TGAKIT_FORMAT_GRAY_ALPHA: to[0] = Gray ? p.r : luminance(p.r, p.g, p.b), to[1] = p.a; break;
    case TGAKIT_FORMAT_RGB: to[0] = p.r, to[1] = p.g, to[2] = p.b; break;
    default: to[0] = p.r, to[1] = p.g, to[2] = p.b, to[3] = p.a; break;
    }
}

constexpr int formatBytesOf(int format) {
    return format == TGAKIT_FORMAT_GRAY || format == TGAKIT_FORMAT_INDEX ? 1
           : format == TGAKIT_FORMAT_GRAY_ALPHA                          ? 2
           : format == TGAKIT_FORMAT_RGB                                 ? 3
                                                                         : 4;
}

// Converts count pixels, left to right.
using PortableLoop = void (*)(const TgaRowConverter *converter, const uint8_t *in, uint8_t *out, size_t count);

template <int Kind, int Alpha, int Format>
void portableLoop(const TgaRowConverter *converter, const uint8_t *in, uint8_t *out, size_t count) {
    using R = Reader<Kind, Alpha>;
    const int outBytes = formatBytesOf(Format);
    for (size_t x = 0; x < count; ++x)
        writePixel<Format, R::gray>(R::read(converter, in + x * R::bytes), out + x * outBytes);
}

void copyLoop(const TgaRowConverter *converter, const uint8_t *in, uint8_t *out, size_t count) {
    memcpy(out, in, count * size_t(converter->pixelBytes));
}

// Four bytes at a time where a word holds a whole pixel: B, G, R (and one
// byte of the next pixel, or alpha) read as one word and turned into R, G, B.
// The last pixel of a 3-byte row is read byte by byte, since its word would
// run past the row.
void bgrToRgbaWords(const TgaRowConverter *converter, const uint8_t *in, uint8_t *out, size_t count) {
    size_t x = 0;
    for (; x + 1 < count; ++x) {
        uint32_t word = load32(in + x * 3);
        store32(out + x * 4, (__builtin_bswap32(word) >> 8) | 0xFF000000u);
    }
    if (x < count) portableLoop<STORED_BGR, ALPHA_NONE, TGAKIT_FORMAT_RGBA>(converter, in + x * 3, out + x * 4, 1);
}
// Each pixel's word is stored whole, its fourth byte overwritten by the next.
void bgrToRgbWords(const TgaRowConverter *converter, const uint8_t *in, uint8_t *out, size_t count) {
    size_t x = 0;
    for (; x + 1 < count; ++x) store32(out + x * 3, __builtin_bswap32(load32(in + x * 3)) >> 8);
    if (x < count) portableLoop<STORED_BGR, ALPHA_NONE, TGAKIT_FORMAT_RGB>(converter, in + x * 3, out + x * 3, 1);
}
template <int Alpha>
void bgraToRgbaWords(const TgaRowConverter *, const uint8_t *in, uint8_t *out, size_t count) {
    for (size_t x = 0; x < count; ++x) {
        uint32_t word = load32(in + x * 4);
        word = (word & 0xFF00FF00u) | (word >> 16 & 0xFFu) | (word & 0xFFu) << 16;
        store32(out + x * 4, Alpha == ALPHA_NONE ? word | 0xFF000000u : word);
    }
}
void bgraToRgbWords(const TgaRowConverter *converter, const uint8_t *in, uint8_t *out, size_t count) {
    size_t x = 0;
    for (; x + 1 < count; ++x) store32(out + x * 3, __builtin_bswap32(load32(in + x * 4)) >> 8);
    if (x < count) portableLoop<STORED_BGRA, ALPHA_NONE, TGAKIT_FORMAT_RGB>(converter, in + x * 4, out + x * 3, 1);
}
// The palette's entries as words: one load and one store a pixel.
void indexToRgbaWords(const TgaRowConverter *converter, const uint8_t *in, uint8_t *out, size_t count) {
    uint32_t words[256];
    memcpy(words, converter->palette, sizeof words);
    for (size_t x = 0; x < count; ++x) store32(out + x * 4, words[in[x]]);
}
void indexToRgbWords(const TgaRowConverter *converter, const uint8_t *in, uint8_t *out, size_t count) {
    uint32_t words[256];
    memcpy(words, converter->palette, sizeof words);
    size_t x = 0;
    for (; x + 1 < count; ++x) store32(out + x * 3, words[in[x]]);
    if (x < count) memcpy(out + x * 3, converter->palette[in[x]], 3);
}

// The loops by stored kind, alpha kind and format (formats GRAY to RGBA;
// INDEX copies).
#define TGAKIT_FORMATS(kind, alpha)                                                                     \
  {                                                                                                     \
    portableLoop<kind, alpha, TGAKIT_FORMAT_GRAY>, portableLoop<kind, alpha, TGAKIT_FORMAT_GRAY_ALPHA>, \
        portableLoop<kind, alpha, TGAKIT_FORMAT_RGB>, portableLoop<kind, alpha, TGAKIT_FORMAT_RGBA>     \
  }
#define TGAKIT_ALPHAS(kind) \
  { TGAKIT_FORMATS(kind, ALPHA_NONE), TGAKIT_FORMATS(kind, ALPHA_STRAIGHT), TGAKIT_FORMATS(kind, ALPHA_PRE) }
const PortableLoop portableLoops[STORED_BGRA + 1][3][4] = {
    TGAKIT_ALPHAS(STORED_NONE),       TGAKIT_ALPHAS(STORED_INDEX),  TGAKIT_ALPHAS(STORED_GRAY),
    TGAKIT_ALPHAS(STORED_GRAY_ALPHA), TGAKIT_ALPHAS(STORED_RGB555), TGAKIT_ALPHAS(STORED_BGR),
    TGAKIT_ALPHAS(STORED_BGRA)};
#undef TGAKIT_ALPHAS
#undef TGAKIT_FORMATS

// Stored bytes a pixel of each kind takes.
const int32_t kindBytes[STORED_BGRA + 1] = {0, 1, 1, 2, 2, 3, 4};

// The conversion's coordinates, or false for a record whose members do not
// fit together (only the generic loop serves those).
struct Conversion {
    int32_t kind, alpha, format;  // format: TGAKIT_FORMAT_GRAY to INDEX
};
bool conversionOf(const TgaRowConverter *c, Conversion *conversion) {
    int32_t kind = c->storedKind, format = c->format;
    if (kind <= STORED_NONE || kind > STORED_BGRA || c->pixelBytes != kindBytes[kind]) return false;
    if (format < TGAKIT_FORMAT_GRAY || format > TGAKIT_FORMAT_INDEX) format = TGAKIT_FORMAT_RGBA;
    int32_t alpha = c->alphaKind;
    if (alpha < TGAKIT_ALPHA_NONE || alpha > TGAKIT_ALPHA_PREMULTIPLIED) alpha = TGAKIT_ALPHA_STRAIGHT;
    // Kinds without alpha read 255, which premultiplication leaves alone; the
    // palette is made straight when it is prepared.
    if (kind == STORED_INDEX || kind == STORED_GRAY || kind == STORED_BGR) alpha = ALPHA_NONE;
    *conversion = Conversion{kind, alpha, format};
    return true;
}

PortableLoop portableLoopFor(const TgaRowConverter *c, const Conversion &v) {
    if (v.format == TGAKIT_FORMAT_INDEX)
        return c->storedKind == STORED_INDEX || c->pixelBytes == 1 ? copyLoop : nullptr;
    if (v.kind == STORED_GRAY && v.format == TGAKIT_FORMAT_GRAY) return copyLoop;
    if (littleEndian()) {
        bool alpha = v.alpha != ALPHA_NONE;
        switch (v.kind) {
        case STORED_BGR:
            if (v.format == TGAKIT_FORMAT_RGBA) return bgrToRgbaWords;
            if (v.format == TGAKIT_FORMAT_RGB) return bgrToRgbWords;
            break;
        case STORED_BGRA:
            if (v.format == TGAKIT_FORMAT_RGBA && v.alpha != ALPHA_PRE)
                return alpha ? bgraToRgbaWords<ALPHA_STRAIGHT> : bgraToRgbaWords<ALPHA_NONE>;
            if (v.format == TGAKIT_FORMAT_RGB && v.alpha != ALPHA_PRE) return bgraToRgbWords;
            break;
        case STORED_INDEX:
            if (v.format == TGAKIT_FORMAT_RGBA) return indexToRgbaWords;
            if (v.format == TGAKIT_FORMAT_RGB) return indexToRgbWords;
            break;
        default: break;
        }
    }
    return portableLoops[v.kind][v.alpha][v.format - TGAKIT_FORMAT_GRAY];
}

#if TGAKIT_X86_SIMD

// A SIMD loop converts as many whole blocks of pixels as fit the row and says
// how many pixels it did; the portable loop does the rest.
using SimdLoop = size_t (*)(const uint8_t *in, uint8_t *out, size_t count);

// SSE2 ------------------------------------------------------------------------

// B, G, R, A words to R, G, B, A: red and blue trade places.
inline __m128i swapRedBlue(__m128i v) {
    const __m128i keep = _mm_set1_epi32(int32_t(0xFF00FF00u)), low = _mm_set1_epi32(0xFF);
    return _mm_or_si128(_mm_and_si128(v, keep), _mm_or_si128(_mm_and_si128(_mm_srli_epi32(v, 16), low),
                                                             _mm_slli_epi32(_mm_and_si128(v, low), 16)));
}

template <int Alpha>
size_t bgraToRgbaSse2(const uint8_t *in, uint8_t *out, size_t count) {
    const __m128i opaque = _mm_set1_epi32(int32_t(0xFF000000u));
    size_t x = 0;
    for (; x + 4 <= count; x += 4) {
        __m128i v = swapRedBlue(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in + x * 4)));
        if (Alpha == ALPHA_NONE) v = _mm_or_si128(v, opaque);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + x * 4), v);
    }
    return x;
}

// min(255, (c x 255 + a / 2) / a) for the colours of four B, G, R, A words
// (0 where a is 0), in single precision: c x 255 + a / 2 stays below 2^16, so
// the rounded quotient, cut to an integer, is the integer quotient.
inline __m128i madeStraightSse2(__m128i v) {
    const __m128i low = _mm_set1_epi32(0xFF);
    __m128i alpha = _mm_srli_epi32(v, 24);
    __m128 divisor = _mm_cvtepi32_ps(alpha);
    __m128i half = _mm_srli_epi32(alpha, 1);
    __m128i result = _mm_slli_epi32(alpha, 24);
    for (int shift = 0; shift < 24; shift += 8) {
        __m128i c = _mm_and_si128(_mm_srli_epi32(v, shift), low);
        __m128i n = _mm_add_epi32(_mm_sub_epi32(_mm_slli_epi32(c, 8), c), half);
        __m128i q = _mm_cvttps_epi32(_mm_div_ps(_mm_cvtepi32_ps(n), divisor));
        // Clamp to 255 (n / a above 255 only for colours beyond their alpha).
        __m128i over = _mm_cmpgt_epi32(q, low);
        q = _mm_or_si128(_mm_andnot_si128(over, q), _mm_and_si128(over, low));
        result = _mm_or_si128(result, _mm_slli_epi32(q, shift));
    }
    // a = 0: every byte 0 (the quotient of 0 / 0 is not a number).
    __m128i transparent = _mm_cmpeq_epi32(alpha, _mm_setzero_si128());
    return _mm_andnot_si128(transparent, result);
}

size_t bgraPremultipliedToRgbaSse2(const uint8_t *in, uint8_t *out, size_t count) {
    size_t x = 0;
    for (; x + 4 <= count; x += 4) {
        __m128i v = madeStraightSse2(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in + x * 4)));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + x * 4), swapRedBlue(v));
    }
    return x;
}

// Eight 5-5-5 pixels (16-bit lanes) to eight R, G, B, A words, alpha from
// bit 15 or opaque. v x 255 / 31 = v x 1053 >> 7 for every v from 0 to 31.
template <int Alpha>
inline void widen555Sse2(__m128i p, __m128i *low, __m128i *high) {
    const __m128i five = _mm_set1_epi16(31), scale = _mm_set1_epi16(1053);
    __m128i r = _mm_srli_epi16(_mm_mullo_epi16(_mm_and_si128(_mm_srli_epi16(p, 10), five), scale), 7);
    __m128i g = _mm_srli_epi16(_mm_mullo_epi16(_mm_and_si128(_mm_srli_epi16(p, 5), five), scale), 7);
    __m128i b = _mm_srli_epi16(_mm_mullo_epi16(_mm_and_si128(p, five), scale), 7);
    __m128i a = Alpha == ALPHA_NONE ? _mm_set1_epi16(255) : _mm_srli_epi16(_mm_srai_epi16(p, 15), 8);
    __m128i rg = _mm_or_si128(r, _mm_slli_epi16(g, 8)), ba = _mm_or_si128(b, _mm_slli_epi16(a, 8));
    *low = _mm_unpacklo_epi16(rg, ba);
    *high = _mm_unpackhi_epi16(rg, ba);
}

template <int Alpha>
size_t rgb555ToRgbaSse2(const uint8_t *in, uint8_t *out, size_t count) {
    size_t x = 0;
    for (; x + 8 <= count; x += 8) {
        __m128i low, high;
        widen555Sse2<Alpha>(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in + x * 2)), &low, &high);
        if (Alpha == ALPHA_PRE) low = madeStraightSse2(low), high = madeStraightSse2(high);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + x * 4), low);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + x * 4 + 16), high);
    }
    return x;
}

size_t grayToRgbaSse2(const uint8_t *in, uint8_t *out, size_t count) {
    const __m128i opaque = _mm_set1_epi8(-1);
    size_t x = 0;
    for (; x + 16 <= count; x += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + x));
        __m128i gg0 = _mm_unpacklo_epi8(v, v), gg1 = _mm_unpackhi_epi8(v, v);
        __m128i ga0 = _mm_unpacklo_epi8(v, opaque), ga1 = _mm_unpackhi_epi8(v, opaque);
        __m128i *to = reinterpret_cast<__m128i *>(out + x * 4);
        _mm_storeu_si128(to, _mm_unpacklo_epi16(gg0, ga0));
        _mm_storeu_si128(to + 1, _mm_unpackhi_epi16(gg0, ga0));
        _mm_storeu_si128(to + 2, _mm_unpacklo_epi16(gg1, ga1));
        _mm_storeu_si128(to + 3, _mm_unpackhi_epi16(gg1, ga1));
    }
    return x;
}

size_t grayToGrayAlphaSse2(const uint8_t *in, uint8_t *out, size_t count) {
    const __m128i opaque = _mm_set1_epi8(-1);
    size_t x = 0;
    for (; x + 16 <= count; x += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + x));
        __m128i *to = reinterpret_cast<__m128i *>(out + x * 2);
        _mm_storeu_si128(to, _mm_unpacklo_epi8(v, opaque));
        _mm_storeu_si128(to + 1, _mm_unpackhi_epi8(v, opaque));
    }
    return x;
}

// Gray and alpha pairs: gray repeated, alpha kept or opaque.
template <int Alpha>
size_t grayAlphaToRgbaSse2(const uint8_t *in, uint8_t *out, size_t count) {
    const __m128i grayByte = _mm_set1_epi16(0xFF), opaque = _mm_set1_epi16(int16_t(0xFF00));
    size_t x = 0;
    for (; x + 8 <= count; x += 8) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + x * 2));
        __m128i g = _mm_and_si128(v, grayByte);
        __m128i gg = _mm_or_si128(g, _mm_slli_epi16(g, 8));
        __m128i ga = Alpha == ALPHA_NONE ? _mm_or_si128(g, opaque) : v;
        __m128i *to = reinterpret_cast<__m128i *>(out + x * 4);
        _mm_storeu_si128(to, _mm_unpacklo_epi16(gg, ga));
        _mm_storeu_si128(to + 1, _mm_unpackhi_epi16(gg, ga));
    }
    return x;
}

// (r x 299 + g x 587 + b x 114 + 500) / 1000 of four words whose red byte is
// at redShift and blue byte at blueShift. The sum stays below 2^24, so the
// single-precision quotient, cut to an integer, is the integer quotient.
inline __m128i lumaOfWords(__m128i v, int redShift, int blueShift) {
    const __m128i low = _mm_set1_epi32(0xFF);
    __m128i r = _mm_and_si128(_mm_srl_epi32(v, _mm_cvtsi32_si128(redShift)), low);
    __m128i g = _mm_and_si128(_mm_srli_epi32(v, 8), low);
    __m128i b = _mm_and_si128(_mm_srl_epi32(v, _mm_cvtsi32_si128(blueShift)), low);
    // madd of a lane whose high half is 0: the low half times the constant.
    __m128i sum =
        _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(r, _mm_set1_epi32(299)), _mm_madd_epi16(g, _mm_set1_epi32(587))),
                      _mm_add_epi32(_mm_madd_epi16(b, _mm_set1_epi32(114)), _mm_set1_epi32(500)));
    return _mm_cvttps_epi32(_mm_div_ps(_mm_cvtepi32_ps(sum), _mm_set1_ps(1000.0f)));
}
// Sixteen gray values from four vectors of four 32-bit lanes (0 to 255).
inline __m128i packGray(__m128i a, __m128i b, __m128i c, __m128i d) {
    return _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
}

template <int Alpha>
size_t bgraToGraySse2(const uint8_t *in, uint8_t *out, size_t count) {
    size_t x = 0;
    for (; x + 16 <= count; x += 16) {
        __m128i luma[4];
        for (int k = 0; k < 4; ++k) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + (x + size_t(k) * 4) * 4));
            if (Alpha == ALPHA_PRE) v = madeStraightSse2(v);
            luma[k] = lumaOfWords(v, 16, 0);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + x), packGray(luma[0], luma[1], luma[2], luma[3]));
    }
    return x;
}

template <int Alpha>
size_t rgb555ToGraySse2(const uint8_t *in, uint8_t *out, size_t count) {
    size_t x = 0;
    for (; x + 16 <= count; x += 16) {
        __m128i words[4];
        widen555Sse2<Alpha>(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in + x * 2)), &words[0], &words[1]);
        widen555Sse2<Alpha>(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in + x * 2 + 16)), &words[2], &words[3]);
        for (__m128i &w : words) w = lumaOfWords(Alpha == ALPHA_PRE ? madeStraightSse2(w) : w, 0, 16);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + x), packGray(words[0], words[1], words[2], words[3]));
    }
    return x;
}

// SSSE3: byte shuffles ------------------------------------------------------------

// Four B, G, R pixels (the low 12 bytes) to four R, G, B, A words.
#  define TGAKIT_BGR_TO_RGBA 2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1
// Four B, G, R pixels to twelve bytes of R, G, B (the rest zero).
#  define TGAKIT_BGR_TO_RGB 2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, -1, -1, -1, -1
// Four B, G, R, A words to twelve bytes of R, G, B.
#  define TGAKIT_BGRA_TO_RGB 2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1
#  define TGAKIT_BGRA_TO_RGBA 2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15
// Four gray bytes from byte k to twelve bytes of R, G, B.
#  define TGAKIT_GRAY_TO_RGB(k) \
    (k), (k), (k), (k) + 1, (k) + 1, (k) + 1, (k) + 2, (k) + 2, (k) + 2, (k) + 3, (k) + 3, (k) + 3, -1, -1, -1, -1

// 16-byte stores that run 4 bytes past their 12 bytes: each is overwritten by
// the next, and the loops stop while a store still ends inside the row.
__attribute__((target("ssse3"))) size_t bgrToRgbSsse3(const uint8_t *in, uint8_t *out, size_t count) {
    const __m128i order = _mm_setr_epi8(TGAKIT_BGR_TO_RGB);
    size_t x = 0;
    for (; x + 6 <= count; x += 4)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + x * 3),
                         _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in + x * 3)), order));
    return x;
}

__attribute__((target("ssse3"))) size_t bgrToRgbaSsse3(const uint8_t *in, uint8_t *out, size_t count) {
    const __m128i order = _mm_setr_epi8(TGAKIT_BGR_TO_RGBA), opaque = _mm_set1_epi32(int32_t(0xFF000000u));
    size_t x = 0;
    // A load takes 16 bytes for 12: the last pixels are left to the tail.
    for (; x + 6 <= count; x += 4) {
        __m128i v = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in + x * 3)), order);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + x * 4), _mm_or_si128(v, opaque));
    }
    return x;
}

template <int Alpha>
__attribute__((target("ssse3"))) size_t bgraToRgbaSsse3(const uint8_t *in, uint8_t *out, size_t count) {
    const __m128i order = _mm_setr_epi8(TGAKIT_BGRA_TO_RGBA), opaque = _mm_set1_epi32(int32_t(0xFF000000u));
    size_t x = 0;
    for (; x + 4 <= count; x += 4) {
        __m128i v = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in + x * 4)), order);
        if (Alpha == ALPHA_NONE) v = _mm_or_si128(v, opaque);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + x * 4), v);
    }
    return x;
}

__attribute__((target("ssse3"))) size_t bgraToRgbSsse3(const uint8_t *in, uint8_t *out, size_t count) {
    const __m128i order = _mm_setr_epi8(TGAKIT_BGRA_TO_RGB);
    size_t x = 0;
    for (; x + 6 <= count; x += 4)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + x * 3),
                         _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in + x * 4)), order));
    return x;
}

// R, G, B, A words (made straight where they were premultiplied) to R, G, B.
template <int Alpha>
__attribute__((target("ssse3"))) size_t bgraToRgbStraightSsse3(const uint8_t *in, uint8_t *out, size_t count) {
    const __m128i order = _mm_setr_epi8(TGAKIT_BGRA_TO_RGB);
    size_t x = 0;
    for (; x + 6 <= count; x += 4) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + x * 4));
        if (Alpha == ALPHA_PRE) v = madeStraightSse2(v);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + x * 3), _mm_shuffle_epi8(v, order));
    }
    return x;
}

template <int Alpha>
__attribute__((target("ssse3"))) size_t rgb555ToRgbSsse3(const uint8_t *in, uint8_t *out, size_t count) {
    // R, G, B, A words to twelve bytes of R, G, B.
    const __m128i order = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    size_t x = 0;
    for (; x + 10 <= count; x += 8) {
        __m128i low, high;
        widen555Sse2<Alpha>(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in + x * 2)), &low, &high);
        if (Alpha == ALPHA_PRE) low = madeStraightSse2(low), high = madeStraightSse2(high);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + x * 3), _mm_shuffle_epi8(low, order));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + x * 3 + 12), _mm_shuffle_epi8(high, order));
    }
    return x;
}

__attribute__((target("ssse3"))) size_t grayToRgbSsse3(const uint8_t *in, uint8_t *out, size_t count) {
    const __m128i first = _mm_setr_epi8(TGAKIT_GRAY_TO_RGB(0)), second = _mm_setr_epi8(TGAKIT_GRAY_TO_RGB(4));
    const __m128i third = _mm_setr_epi8(TGAKIT_GRAY_TO_RGB(8)), fourth = _mm_setr_epi8(TGAKIT_GRAY_TO_RGB(12));
    size_t x = 0;
    for (; x + 18 <= count; x += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + x));
        uint8_t *to = out + x * 3;
        _mm_storeu_si128(reinterpret_cast<__m128i *>(to), _mm_shuffle_epi8(v, first));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(to + 12), _mm_shuffle_epi8(v, second));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(to + 24), _mm_shuffle_epi8(v, third));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(to + 36), _mm_shuffle_epi8(v, fourth));
    }
    return x;
}

__attribute__((target("ssse3"))) size_t bgrToGraySsse3(const uint8_t *in, uint8_t *out, size_t count) {
    // Four B, G, R pixels to four B, G, R, 0 words.
    const __m128i spread = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    size_t x = 0;
    // The last load takes 4 bytes beyond its 12.
    for (; x + 18 <= count; x += 16) {
        __m128i luma[4];
        for (int k = 0; k < 4; ++k) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + (x + size_t(k) * 4) * 3));
            luma[k] = lumaOfWords(_mm_shuffle_epi8(v, spread), 16, 0);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + x), packGray(luma[0], luma[1], luma[2], luma[3]));
    }
    return x;
}

// AVX2: the same shuffles on eight pixels ----------------------------------------

// Eight 3-byte pixels from in: 24 bytes spread to the two lanes' low 12 bytes.
__attribute__((target("avx2"))) inline __m256i loadSpreadThrees(const uint8_t *in) {
    __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
    __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 12));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
}
// The two lanes' low 12 bytes joined into 24 and stored with 8 bytes beyond
// them (overwritten by the next store).
__attribute__((target("avx2"))) inline void storeJoinedThrees(uint8_t *out, __m256i v) {
    const __m256i join = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), _mm256_permutevar8x32_epi32(v, join));
}

__attribute__((target("avx2"))) size_t bgrToRgbAvx2(const uint8_t *in, uint8_t *out, size_t count) {
    const __m256i order = _mm256_setr_epi8(TGAKIT_BGR_TO_RGB, TGAKIT_BGR_TO_RGB);
    size_t x = 0;
    // The loads take 4 bytes and the stores 8 beyond their pixels' 24.
    for (; x + 11 <= count; x += 8)
        storeJoinedThrees(out + x * 3, _mm256_shuffle_epi8(loadSpreadThrees(in + x * 3), order));
    return x;
}

__attribute__((target("avx2"))) size_t bgrToRgbaAvx2(const uint8_t *in, uint8_t *out, size_t count) {
    const __m256i order = _mm256_setr_epi8(TGAKIT_BGR_TO_RGBA, TGAKIT_BGR_TO_RGBA);
    const __m256i opaque = _mm256_set1_epi32(int32_t(0xFF000000u));
    size_t x = 0;
    for (; x + 10 <= count; x += 8) {
        __m256i v = _mm256_shuffle_epi8(loadSpreadThrees(in + x * 3), order);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + x * 4), _mm256_or_si256(v, opaque));
    }
    return x;
}

template <int Alpha>
__attribute__((target("avx2"))) size_t bgraToRgbaAvx2(const uint8_t *in, uint8_t *out, size_t count) {
    const __m256i order = _mm256_setr_epi8(TGAKIT_BGRA_TO_RGBA, TGAKIT_BGRA_TO_RGBA);
    const __m256i opaque = _mm256_set1_epi32(int32_t(0xFF000000u));
    size_t x = 0;
    for (; x + 8 <= count; x += 8) {
        __m256i v = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + x * 4)), order);
        if (Alpha == ALPHA_NONE) v = _mm256_or_si256(v, opaque);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + x * 4), v);
    }
    return x;
}

__attribute__((target("avx2"))) size_t bgraToRgbAvx2(const uint8_t *in, uint8_t *out, size_t count) {
    const __m256i order = _mm256_setr_epi8(TGAKIT_BGRA_TO_RGB, TGAKIT_BGRA_TO_RGB);
    size_t x = 0;
    for (; x + 11 <= count; x += 8)
        storeJoinedThrees(
            out + x * 3, _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + x * 4)), order));
    return x;
}

__attribute__((target("avx2"))) size_t grayToRgbaAvx2(const uint8_t *in, uint8_t *out, size_t count) {
    const __m256i opaque = _mm256_set1_epi32(int32_t(0xFF000000u)), spread = _mm256_set1_epi32(0x010101);
    size_t x = 0;
    for (; x + 8 <= count; x += 8) {
        __m256i g = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(in + x)));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + x * 4),
                            _mm256_or_si256(_mm256_mullo_epi32(g, spread), opaque));
    }
    return x;
}

// Sixteen 5-5-5 pixels: as widen555Sse2 in each lane, then the lanes put in
// pixel order (the unpacks interleave within a lane): first holds pixels 0-7,
// second 8-15, as R, G, B, A words.
template <int Alpha>
__attribute__((target("avx2"))) inline void widen555Avx2(__m256i p, __m256i *first, __m256i *second) {
    const __m256i five = _mm256_set1_epi16(31), scale = _mm256_set1_epi16(1053);
    __m256i r = _mm256_srli_epi16(_mm256_mullo_epi16(_mm256_and_si256(_mm256_srli_epi16(p, 10), five), scale), 7);
    __m256i g = _mm256_srli_epi16(_mm256_mullo_epi16(_mm256_and_si256(_mm256_srli_epi16(p, 5), five), scale), 7);
    __m256i b = _mm256_srli_epi16(_mm256_mullo_epi16(_mm256_and_si256(p, five), scale), 7);
    __m256i a = Alpha == ALPHA_NONE ? _mm256_set1_epi16(255) : _mm256_srli_epi16(_mm256_srai_epi16(p, 15), 8);
    __m256i rg = _mm256_or_si256(r, _mm256_slli_epi16(g, 8)), ba = _mm256_or_si256(b, _mm256_slli_epi16(a, 8));
    __m256i low = _mm256_unpacklo_epi16(rg, ba), high = _mm256_unpackhi_epi16(rg, ba);
    *first = _mm256_permute2x128_si256(low, high, 0x20);
    *second = _mm256_permute2x128_si256(low, high, 0x31);
}

template <int Alpha>
__attribute__((target("avx2"))) size_t rgb555ToRgbaAvx2(const uint8_t *in, uint8_t *out, size_t count) {
    size_t x = 0;
    for (; x + 16 <= count; x += 16) {
        __m256i first, second;
        widen555Avx2<Alpha>(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + x * 2)), &first, &second);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + x * 4), first);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + x * 4 + 32), second);
    }
    return x;
}

__attribute__((target("avx2"))) size_t rgb555ToRgbAvx2(const uint8_t *in, uint8_t *out, size_t count) {
    const __m256i order = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1, 2, 4, 5, 6, 8,
                                           9, 10, 12, 13, 14, -1, -1, -1, -1);
    size_t x = 0;
    // The second store ends 8 bytes past pixel 15's.
    for (; x + 19 <= count; x += 16) {
        __m256i first, second;
        widen555Avx2<ALPHA_NONE>(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + x * 2)), &first, &second);
        storeJoinedThrees(out + x * 3, _mm256_shuffle_epi8(first, order));
        storeJoinedThrees(out + x * 3 + 24, _mm256_shuffle_epi8(second, order));
    }
    return x;
}

#  undef TGAKIT_BGR_TO_RGBA
#  undef TGAKIT_BGR_TO_RGB
#  undef TGAKIT_BGRA_TO_RGB
#  undef TGAKIT_BGRA_TO_RGBA
#  undef TGAKIT_GRAY_TO_RGB

// The SIMD loop of a conversion on a path, null where the portable loop is
// the fastest there is.
SimdLoop simdLoopFor(const Conversion &v, int32_t path) {
    bool ssse3 = path >= CONVERT_SSSE3, avx2 = path >= CONVERT_AVX2;
    bool alpha = v.alpha != ALPHA_NONE, pre = v.alpha == ALPHA_PRE;
    if (path < CONVERT_SSE2) return nullptr;
    switch (v.kind) {
    case STORED_BGR:
        if (v.format == TGAKIT_FORMAT_RGB) return avx2 ? bgrToRgbAvx2 : ssse3 ? bgrToRgbSsse3 : nullptr;
        if (v.format == TGAKIT_FORMAT_RGBA) return avx2 ? bgrToRgbaAvx2 : ssse3 ? bgrToRgbaSsse3 : nullptr;
        if (v.format == TGAKIT_FORMAT_GRAY) return ssse3 ? bgrToGraySsse3 : nullptr;
        return nullptr;
    case STORED_BGRA:
        if (v.format == TGAKIT_FORMAT_RGBA) {
            if (pre) return bgraPremultipliedToRgbaSse2;
            if (avx2) return alpha ? bgraToRgbaAvx2<ALPHA_STRAIGHT> : bgraToRgbaAvx2<ALPHA_NONE>;
            if (ssse3) return alpha ? bgraToRgbaSsse3<ALPHA_STRAIGHT> : bgraToRgbaSsse3<ALPHA_NONE>;
            return alpha ? bgraToRgbaSse2<ALPHA_STRAIGHT> : bgraToRgbaSse2<ALPHA_NONE>;
        }
        if (v.format == TGAKIT_FORMAT_RGB) {
            if (pre) return ssse3 ? bgraToRgbStraightSsse3<ALPHA_PRE> : nullptr;
            return avx2 ? bgraToRgbAvx2 : ssse3 ? bgraToRgbSsse3 : nullptr;
        }
        if (v.format == TGAKIT_FORMAT_GRAY) return pre ? bgraToGraySse2<ALPHA_PRE> : bgraToGraySse2<ALPHA_NONE>;
        return nullptr;
    case STORED_RGB555:
        if (v.format == TGAKIT_FORMAT_RGBA) {
            if (pre) return rgb555ToRgbaSse2<ALPHA_PRE>;
            if (avx2) return alpha ? rgb555ToRgbaAvx2<ALPHA_STRAIGHT> : rgb555ToRgbaAvx2<ALPHA_NONE>;
            return alpha ? rgb555ToRgbaSse2<ALPHA_STRAIGHT> : rgb555ToRgbaSse2<ALPHA_NONE>;
        }
        if (v.format == TGAKIT_FORMAT_RGB) {  // alpha dropped
            if (pre) return ssse3 ? rgb555ToRgbSsse3<ALPHA_PRE> : nullptr;
            return avx2 ? rgb555ToRgbAvx2 : ssse3 ? rgb555ToRgbSsse3<ALPHA_NONE> : nullptr;
        }
        if (v.format == TGAKIT_FORMAT_GRAY) return pre ? rgb555ToGraySse2<ALPHA_PRE> : rgb555ToGraySse2<ALPHA_NONE>;
        return nullptr;
    case STORED_GRAY:
        if (v.format == TGAKIT_FORMAT_RGBA) return avx2 ? grayToRgbaAvx2 : grayToRgbaSse2;
        if (v.format == TGAKIT_FORMAT_RGB) return ssse3 ? grayToRgbSsse3 : nullptr;
        if (v.format == TGAKIT_FORMAT_GRAY_ALPHA) return grayToGrayAlphaSse2;
        return nullptr;
    case STORED_GRAY_ALPHA:
        if (v.format == TGAKIT_FORMAT_RGBA && !pre)
            return alpha ? grayAlphaToRgbaSse2<ALPHA_STRAIGHT> : grayAlphaToRgbaSse2<ALPHA_NONE>;
        return nullptr;
    default: return nullptr;
    }
}

int32_t pathOfThisProcessor() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return CONVERT_AVX2;
    if (__builtin_cpu_supports("ssse3")) return CONVERT_SSSE3;
    return CONVERT_SSE2;
}

#else

using SimdLoop = size_t (*)(const uint8_t *in, uint8_t *out, size_t count);
SimdLoop simdLoopFor(const Conversion &, int32_t) { return nullptr; }
int32_t pathOfThisProcessor() { return CONVERT_PORTABLE; }

#endif

// Turns a converted row around in place, pixels of Bytes bytes (a constant,
// so that each swap is a pair of plain loads and stores).
template <size_t Bytes>
void reverseFixed(uint8_t *row, size_t count) {
    if (count < 2) return;
    uint8_t *left = row, *right = row + (count - 1) * Bytes;
    uint8_t held[Bytes];
    for (; left < right; left += Bytes, right -= Bytes) {
        memcpy(held, left, Bytes);
        memcpy(left, right, Bytes);
        memcpy(right, held, Bytes);
    }
}

void reverseRow(uint8_t *row, size_t count, size_t pixelBytes) {
    switch (pixelBytes) {
    case 1: reverseFixed<1>(row, count); break;
    case 2: reverseFixed<2>(row, count); break;
    case 3: reverseFixed<3>(row, count); break;
    default: reverseFixed<4>(row, count); break;
    }
}

}  // namespace

namespace tgakit {

int32_t bestConvertPath() {
    static const int32_t best = pathOfThisProcessor();
    return best;
}

bool convertPathRuns(int32_t path) { return path >= CONVERT_PORTABLE && path <= bestConvertPath(); }

void convertRowOnPath(const TgaRowConverter *converter, const uint8_t *storedRow, uint8_t *out, int32_t path) {
    Conversion conversion;
    PortableLoop portable = nullptr;
    if (converter->width <= 0) return;
    if (conversionOf(converter, &conversion)) portable = portableLoopFor(converter, conversion);
    if (portable == nullptr) {
        convertRowGeneric(converter, storedRow, out);
        return;
    }
    size_t width = size_t(converter->width), done = 0;
    SimdLoop simd =
        convertPathRuns(path) && conversion.format != TGAKIT_FORMAT_INDEX ? simdLoopFor(conversion, path) : nullptr;
    if (simd != nullptr) done = simd(storedRow, out, width);
    size_t outBytes = size_t(tgaKitFormatBytes(conversion.format));
    if (done < width)
        portable(converter, storedRow + done * size_t(converter->pixelBytes), out + done * outBytes, width - done);
    if (converter->mirror) reverseRow(out, width, outBytes);
}

}  // namespace tgakit
