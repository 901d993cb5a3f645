// SPDX-License-Identifier: MIT
// PNG row filters. The adaptive choice takes two passes over a row: the
// first sums every filter's bytes at once (no stores), the second writes the
// chosen one. Each byte's filters read the raw row and the raw row above
// only, so sixteen bytes are filtered at a time with no carried state.
#include "png_filter.h"

#include <stdlib.h>

#if defined(__SSE2__)
#  include <emmintrin.h>
#endif
#if defined(__SSE2__) && defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#  include <immintrin.h>
#endif

namespace tgahost {
namespace {

// The Paeth predictor of the PNG format: the neighbour nearest to a + b - c,
// ties going to a, then b.
inline uint8_t paethPredictor(int a, int b, int c) {
    int pa = abs(b - c), pb = abs(a - c), pc = abs(a + b - 2 * c);
    if (pa <= pb && pa <= pc) return uint8_t(a);
    return uint8_t(pb <= pc ? b : c);
}

// The filtered byte of x under filter, where a is the byte one pixel left,
// b the byte above and c the byte above a (0 outside the picture).
inline uint8_t filteredByte(int filter, int x, int a, int b, int c) {
    switch (filter) {
    case kPngFilterSub: return uint8_t(x - a);
    case kPngFilterUp: return uint8_t(x - b);
    case kPngFilterAverage: return uint8_t(x - ((a + b) >> 1));
    case kPngFilterPaeth: return uint8_t(x - paethPredictor(a, b, c));
    default: return uint8_t(x);
    }
}

// A byte's weight in the choice: its distance from 0 read as signed.
inline unsigned weight(uint8_t value) { return value < 128 ? value : 256u - value; }

// Sums the weights of filters [first, last] over bytes [from, to) into sums.
void sumFiltersPortable(const uint8_t *row, const uint8_t *prior, size_t from, size_t to, size_t pixelBytes, int first,
                        int last, uint64_t sums[5]) {
    for (size_t i = from; i < to; ++i) {
        int x = row[i], b = prior[i];
        int a = i >= pixelBytes ? row[i - pixelBytes] : 0;
        int c = i >= pixelBytes ? prior[i - pixelBytes] : 0;
        for (int filter = first; filter <= last; ++filter) sums[filter] += weight(filteredByte(filter, x, a, b, c));
    }
}

void applyFilterPortable(int filter, const uint8_t *row, const uint8_t *prior, size_t from, size_t to,
                         size_t pixelBytes, uint8_t *out) {
    for (size_t i = from; i < to; ++i) {
        int a = i >= pixelBytes ? row[i - pixelBytes] : 0;
        int c = i >= pixelBytes ? prior[i - pixelBytes] : 0;
        out[i] = filteredByte(filter, row[i], a, prior[i], c);
    }
}

#if defined(__SSE2__)
inline __m128i loadBytes(const uint8_t *from) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(from)); }

// Half a register's predictors in 16-bit lanes.
inline __m128i paethHalf(__m128i a, __m128i b, __m128i c) {
    const __m128i zero = _mm_setzero_si128();
    __m128i bc = _mm_sub_epi16(b, c), ac = _mm_sub_epi16(a, c);
    __m128i both = _mm_add_epi16(bc, ac);
    __m128i pa = _mm_max_epi16(bc, _mm_sub_epi16(zero, bc));
    __m128i pb = _mm_max_epi16(ac, _mm_sub_epi16(zero, ac));
    __m128i pc = _mm_max_epi16(both, _mm_sub_epi16(zero, both));
    __m128i notA = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
    __m128i notB = _mm_cmpgt_epi16(pb, pc);
    __m128i bOrC = _mm_or_si128(_mm_and_si128(notB, c), _mm_andnot_si128(notB, b));
    return _mm_or_si128(_mm_and_si128(notA, bOrC), _mm_andnot_si128(notA, a));
}

inline __m128i paethVector(__m128i a, __m128i b, __m128i c) {
    const __m128i zero = _mm_setzero_si128();
    __m128i low = paethHalf(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero), _mm_unpacklo_epi8(c, zero));
    __m128i high = paethHalf(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero), _mm_unpackhi_epi8(c, zero));
    return _mm_packus_epi16(low, high);
}

// The rounded-down mean: _mm_avg_epu8 rounds up, so an odd sum loses one.
inline __m128i averageVector(__m128i a, __m128i b) {
    __m128i odd = _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1));
    return _mm_sub_epi8(_mm_avg_epu8(a, b), odd);
}

// Adds the weights of 16 filtered bytes to sum's two 64-bit halves.
inline __m128i addWeights(__m128i sum, __m128i filtered) {
    const __m128i zero = _mm_setzero_si128();
    __m128i magnitude = _mm_min_epu8(filtered, _mm_sub_epi8(zero, filtered));
    return _mm_add_epi64(sum, _mm_sad_epu8(magnitude, zero));
}

inline uint64_t total(__m128i sum) {
    return uint64_t(_mm_cvtsi128_si32(sum)) + uint64_t(_mm_cvtsi128_si32(_mm_srli_si128(sum, 8)));
}

// None, Sub and Up over bytes [from, to), to - from a multiple of 16 and
// from at least pixelBytes.
void sumCheapFiltersVector(const uint8_t *row, const uint8_t *prior, size_t from, size_t to, size_t pixelBytes,
                           uint64_t sums[5]) {
    __m128i none = _mm_setzero_si128(), sub = none, up = none;
    for (size_t i = from; i < to; i += 16) {
        __m128i x = loadBytes(row + i), b = loadBytes(prior + i), a = loadBytes(row + i - pixelBytes);
        none = addWeights(none, x);
        sub = addWeights(sub, _mm_sub_epi8(x, a));
        up = addWeights(up, _mm_sub_epi8(x, b));
    }
    sums[kPngFilterNone] += total(none);
    sums[kPngFilterSub] += total(sub);
    sums[kPngFilterUp] += total(up);
}

// Average and Paeth over the same bytes.
void sumDearFiltersVector(const uint8_t *row, const uint8_t *prior, size_t from, size_t to, size_t pixelBytes,
                          uint64_t sums[5]) {
    __m128i average = _mm_setzero_si128(), paeth = average;
    for (size_t i = from; i < to; i += 16) {
        __m128i x = loadBytes(row + i), b = loadBytes(prior + i);
        __m128i a = loadBytes(row + i - pixelBytes), c = loadBytes(prior + i - pixelBytes);
        average = addWeights(average, _mm_sub_epi8(x, averageVector(a, b)));
        paeth = addWeights(paeth, _mm_sub_epi8(x, paethVector(a, b, c)));
    }
    sums[kPngFilterAverage] += total(average);
    sums[kPngFilterPaeth] += total(paeth);
}

void applyFilterVector(int filter, const uint8_t *row, const uint8_t *prior, size_t from, size_t to, size_t pixelBytes,
                       uint8_t *out) {
    for (size_t i = from; i < to; i += 16) {
        __m128i x = loadBytes(row + i), b = loadBytes(prior + i);
        __m128i a = loadBytes(row + i - pixelBytes), c = loadBytes(prior + i - pixelBytes);
        __m128i predicted;
        switch (filter) {
        case kPngFilterSub: predicted = a; break;
        case kPngFilterUp: predicted = b; break;
        case kPngFilterAverage: predicted = averageVector(a, b); break;
        case kPngFilterPaeth: predicted = paethVector(a, b, c); break;
        default: predicted = _mm_setzero_si128(); break;
        }
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), _mm_sub_epi8(x, predicted));
    }
}
#  if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#    define TGAHOST_FILTER_AVX2 1
// The same filters 32 bytes at a time where the processor has AVX2 (chosen
// at run time: the build's baseline is SSE2). AVX2's unpacking and packing
// work within each 16-byte half alike, so the halves come out in order.
__attribute__((target("avx2"))) inline __m256i loadWide(const uint8_t *from) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(from));
}

__attribute__((target("avx2"))) inline __m256i paethHalfWide(__m256i a, __m256i b, __m256i c) {
    __m256i bc = _mm256_sub_epi16(b, c), ac = _mm256_sub_epi16(a, c);
    __m256i both = _mm256_add_epi16(bc, ac);
    __m256i pa = _mm256_abs_epi16(bc), pb = _mm256_abs_epi16(ac), pc = _mm256_abs_epi16(both);
    __m256i notA = _mm256_or_si256(_mm256_cmpgt_epi16(pa, pb), _mm256_cmpgt_epi16(pa, pc));
    __m256i notB = _mm256_cmpgt_epi16(pb, pc);
    __m256i bOrC = _mm256_blendv_epi8(b, c, notB);
    return _mm256_blendv_epi8(a, bOrC, notA);
}

__attribute__((target("avx2"))) inline __m256i paethWide(__m256i a, __m256i b, __m256i c) {
    const __m256i zero = _mm256_setzero_si256();
    __m256i low =
        paethHalfWide(_mm256_unpacklo_epi8(a, zero), _mm256_unpacklo_epi8(b, zero), _mm256_unpacklo_epi8(c, zero));
    __m256i high =
        paethHalfWide(_mm256_unpackhi_epi8(a, zero), _mm256_unpackhi_epi8(b, zero), _mm256_unpackhi_epi8(c, zero));
    return _mm256_packus_epi16(low, high);
}

__attribute__((target("avx2"))) inline __m256i averageWide(__m256i a, __m256i b) {
    __m256i odd = _mm256_and_si256(_mm256_xor_si256(a, b), _mm256_set1_epi8(1));
    return _mm256_sub_epi8(_mm256_avg_epu8(a, b), odd);
}

__attribute__((target("avx2"))) inline __m256i addWeightsWide(__m256i sum, __m256i filtered) {
    const __m256i zero = _mm256_setzero_si256();
    __m256i magnitude = _mm256_min_epu8(filtered, _mm256_sub_epi8(zero, filtered));
    return _mm256_add_epi64(sum, _mm256_sad_epu8(magnitude, zero));
}

__attribute__((target("avx2"))) inline uint64_t totalWide(__m256i sum) {
    __m128i both = _mm_add_epi64(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
    return uint64_t(_mm_cvtsi128_si64(both)) + uint64_t(_mm_cvtsi128_si64(_mm_srli_si128(both, 8)));
}

// Bytes [from, to), to - from a multiple of 32 and from at least pixelBytes.
__attribute__((target("avx2"))) void sumCheapFiltersAvx2(const uint8_t *row, const uint8_t *prior, size_t from,
                                                         size_t to, size_t pixelBytes, uint64_t sums[5]) {
    __m256i none = _mm256_setzero_si256(), sub = none, up = none;
    for (size_t i = from; i < to; i += 32) {
        __m256i x = loadWide(row + i), b = loadWide(prior + i), a = loadWide(row + i - pixelBytes);
        none = addWeightsWide(none, x);
        sub = addWeightsWide(sub, _mm256_sub_epi8(x, a));
        up = addWeightsWide(up, _mm256_sub_epi8(x, b));
    }
    sums[kPngFilterNone] += totalWide(none);
    sums[kPngFilterSub] += totalWide(sub);
    sums[kPngFilterUp] += totalWide(up);
}

__attribute__((target("avx2"))) void sumDearFiltersAvx2(const uint8_t *row, const uint8_t *prior, size_t from,
                                                        size_t to, size_t pixelBytes, uint64_t sums[5]) {
    __m256i average = _mm256_setzero_si256(), paeth = average;
    for (size_t i = from; i < to; i += 32) {
        __m256i x = loadWide(row + i), b = loadWide(prior + i);
        __m256i a = loadWide(row + i - pixelBytes), c = loadWide(prior + i - pixelBytes);
        average = addWeightsWide(average, _mm256_sub_epi8(x, averageWide(a, b)));
        paeth = addWeightsWide(paeth, _mm256_sub_epi8(x, paethWide(a, b, c)));
    }
    sums[kPngFilterAverage] += totalWide(average);
    sums[kPngFilterPaeth] += totalWide(paeth);
}

__attribute__((target("avx2"))) void applyFilterAvx2(int filter, const uint8_t *row, const uint8_t *prior, size_t from,
                                                     size_t to, size_t pixelBytes, uint8_t *out) {
    for (size_t i = from; i < to; i += 32) {
        __m256i x = loadWide(row + i), b = loadWide(prior + i);
        __m256i a = loadWide(row + i - pixelBytes), c = loadWide(prior + i - pixelBytes);
        __m256i predicted;
        switch (filter) {
        case kPngFilterSub: predicted = a; break;
        case kPngFilterUp: predicted = b; break;
        case kPngFilterAverage: predicted = averageWide(a, b); break;
        case kPngFilterPaeth: predicted = paethWide(a, b, c); break;
        default: predicted = _mm256_setzero_si256(); break;
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + i), _mm256_sub_epi8(x, predicted));
    }
}

bool processorHasAvx2() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
}
#  endif

// The vector span [from, to) (a multiple of 16 bytes): 32 bytes at a time
// with AVX2 where there is, the rest 16 at a time.
size_t wideEnd(size_t from, size_t to) {
#  if defined(TGAHOST_FILTER_AVX2)
    if (processorHasAvx2()) return from + (to - from) / 32 * 32;
#  endif
    return from;
}

void sumCheapFiltersSpan(const uint8_t *row, const uint8_t *prior, size_t from, size_t to, size_t pixelBytes,
                         uint64_t sums[5]) {
    size_t wide = wideEnd(from, to);
#  if defined(TGAHOST_FILTER_AVX2)
    if (wide > from) sumCheapFiltersAvx2(row, prior, from, wide, pixelBytes, sums);
#  endif
    if (to > wide) sumCheapFiltersVector(row, prior, wide, to, pixelBytes, sums);
}

void sumDearFiltersSpan(const uint8_t *row, const uint8_t *prior, size_t from, size_t to, size_t pixelBytes,
                        uint64_t sums[5]) {
    size_t wide = wideEnd(from, to);
#  if defined(TGAHOST_FILTER_AVX2)
    if (wide > from) sumDearFiltersAvx2(row, prior, from, wide, pixelBytes, sums);
#  endif
    if (to > wide) sumDearFiltersVector(row, prior, wide, to, pixelBytes, sums);
}

void applyFilterSpan(int filter, const uint8_t *row, const uint8_t *prior, size_t from, size_t to, size_t pixelBytes,
                     uint8_t *out) {
    size_t wide = wideEnd(from, to);
#  if defined(TGAHOST_FILTER_AVX2)
    if (wide > from) applyFilterAvx2(filter, row, prior, from, wide, pixelBytes, out);
#  endif
    if (to > wide) applyFilterVector(filter, row, prior, wide, to, pixelBytes, out);
}
#endif

// The filter of the smallest sum, the first of equal ones.
int chosenFilter(const uint64_t sums[5]) {
    int best = 0;
    for (int filter = 1; filter < 5; ++filter)
        if (sums[filter] < sums[best]) best = filter;
    return best;
}

void filterRow(bool vector, int filter, const uint8_t *row, const uint8_t *prior, size_t bytes, int pixelBytes,
               uint8_t *out) {
    size_t step = size_t(pixelBytes);
    // The first pixel has no left neighbour and the vector loop reads one
    // pixel back, so it starts after it and leaves a tail of under 16 bytes.
    size_t vectorFrom = step < bytes ? step : bytes;
    size_t vectorTo = vectorFrom;
#if defined(__SSE2__)
    if (vector) vectorTo += (bytes - vectorFrom) / 16 * 16;
#else
    (void)vector;
#endif
    if (filter == kPngFilterAdaptive) {
        // None, Sub and Up first: when one of them sums to 0 (a row like the
        // one above, a flat row), it is the choice whatever Average and Paeth
        // sum to, as ties go to the lower filter; drawings skip the dearer two.
        uint64_t sums[5] = {};
        sumFiltersPortable(row, prior, 0, vectorFrom, step, kPngFilterNone, kPngFilterUp, sums);
#if defined(__SSE2__)
        if (vectorTo > vectorFrom) sumCheapFiltersSpan(row, prior, vectorFrom, vectorTo, step, sums);
#endif
        sumFiltersPortable(row, prior, vectorTo, bytes, step, kPngFilterNone, kPngFilterUp, sums);
        bool cheapIsZero = sums[kPngFilterNone] == 0 || sums[kPngFilterSub] == 0 || sums[kPngFilterUp] == 0;
        if (cheapIsZero) {
            sums[kPngFilterAverage] = sums[kPngFilterPaeth] = UINT64_MAX;
        } else {
            sumFiltersPortable(row, prior, 0, vectorFrom, step, kPngFilterAverage, kPngFilterPaeth, sums);
#if defined(__SSE2__)
            if (vectorTo > vectorFrom) sumDearFiltersSpan(row, prior, vectorFrom, vectorTo, step, sums);
#endif
            sumFiltersPortable(row, prior, vectorTo, bytes, step, kPngFilterAverage, kPngFilterPaeth, sums);
        }
        filter = chosenFilter(sums);
    }
    out[0] = uint8_t(filter);
    uint8_t *filtered = out + 1;
    applyFilterPortable(filter, row, prior, 0, vectorFrom, step, filtered);
#if defined(__SSE2__)
    if (vectorTo > vectorFrom) applyFilterSpan(filter, row, prior, vectorFrom, vectorTo, step, filtered);
#endif
    applyFilterPortable(filter, row, prior, vectorTo, bytes, step, filtered);
}

}  // namespace

void filterPngRow(int filter, const uint8_t *row, const uint8_t *prior, size_t bytes, int pixelBytes, uint8_t *out) {
    filterRow(true, filter, row, prior, bytes, pixelBytes, out);
}

void filterPngRowPortable(int filter, const uint8_t *row, const uint8_t *prior, size_t bytes, int pixelBytes,
                          uint8_t *out) {
    filterRow(false, filter, row, prior, bytes, pixelBytes, out);
}

}  // namespace tgahost
