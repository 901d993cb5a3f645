// SPDX-License-Identifier: MIT
// The PNG row filters: the vector code gives the portable code's bytes, the
// bytes undo to the row by the format's own reconstruction (written here
// again from the format's definition), and the adaptive choice is the filter
// of the smallest sum.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <random>
#include <vector>

#include "png_filter.h"

namespace {

using Bytes = std::vector<uint8_t>;
using tgahost::filterPngRow;
using tgahost::filterPngRowPortable;

// Rows that make every filter win somewhere: noise, runs, ramps.
Bytes sampleRow(size_t bytes, unsigned seed, int shape) {
    // A fixed seed gives the same sequence on every run, so a failing case can be repeated from
    // its trace.
    std::mt19937 random(seed);
    Bytes row(bytes);
    for (size_t i = 0; i < bytes; ++i) {
        switch (shape) {
        case 0: row[i] = uint8_t(random()); break;
        // Runs of seven equal bytes, 13 apart: bytes 0 to 6 are 0, 7 to 13 are 13, and byte 140
        // wraps from 260 to 4.
        case 1: row[i] = uint8_t(i / 7 * 13); break;
        case 2: row[i] = uint8_t(i * 3 + (random() % 4)); break;
        default: row[i] = uint8_t(seed * 31); break;
        }
    }
    return row;
}

// The order of the comparisons decides ties: a before b before c. With a=15, b=0, c=10, p is 5 and
// the distances are 10, 5 and 5, so b wins over c. The arithmetic needs int, as p can run from
// -255 to 510.
int paeth(int a, int b, int c) {
    int p = a + b - c, pa = abs(p - a), pb = abs(p - b), pc = abs(p - c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// The decoder's reconstruction of one filtered row.
Bytes reconstruct(const uint8_t *filtered, const Bytes &prior, int pixelBytes) {
    size_t bytes = prior.size();
    Bytes row(bytes);
    int type = filtered[0];
    for (size_t i = 0; i < bytes; ++i) {
        int x = filtered[1 + i];
        // The left neighbour comes from the row being rebuilt, so the bytes must be undone from
        // left to right. It lies a whole pixel back, and the first pixel, having none, uses 0 here
        // and for c.
        int a = i >= size_t(pixelBytes) ? row[i - size_t(pixelBytes)] : 0;
        int b = prior[i];
        int c = i >= size_t(pixelBytes) ? prior[i - size_t(pixelBytes)] : 0;
        // The average is taken in int: 200 and 101 give 150, where a sum cut to a byte would give
        // 22.
        int predicted = type == 1 ? a : type == 2 ? b : type == 3 ? (a + b) / 2 : type == 4 ? paeth(a, b, c) : 0;
        // The sum wraps modulo 256, as the filter's subtraction did: 250 + 10 gives 4.
        row[i] = uint8_t(x + predicted);
    }
    return row;
}

// Adds the filtered bytes as magnitudes of signed values, so 1 and 255 both count 1 and 128 counts
// 128. The filter type in byte 0 is left out.
unsigned sumOf(const uint8_t *filtered, size_t bytes) {
    unsigned sum = 0;
    for (size_t i = 0; i < bytes; ++i) sum += filtered[1 + i] < 128 ? filtered[1 + i] : 256 - filtered[1 + i];
    return sum;
}

TEST(PngFilter, VectorAndPortableAgreeAndUndo) {
    for (int pixelBytes = 1; pixelBytes <= 4; ++pixelBytes) {
        // Lengths around the 16-byte steps, the one-pixel start and the tail.
        for (size_t pixels = 1; pixels <= 70; ++pixels) {
            size_t bytes = pixels * size_t(pixelBytes);
            for (int shape = 0; shape < 4; ++shape) {
                unsigned seed = unsigned(pixels * 4 + size_t(shape)) * 97u + unsigned(pixelBytes);
                // The row above has another shape and seed than the row itself, so that mixing up
                // the two inputs shows.
                Bytes prior = sampleRow(bytes, seed, (shape + 1) % 4), row = sampleRow(bytes, seed + 1, shape);
                // Counts on the adaptive constant lying just below the filter types, so that one
                // loop covers it and all of them.
                for (int filter = tgahost::kPngFilterAdaptive; filter <= tgahost::kPngFilterPaeth; ++filter) {
                    SCOPED_TRACE("pixel bytes " + std::to_string(pixelBytes) + ", " + std::to_string(pixels) +
                                 " pixels, shape " + std::to_string(shape) + ", filter " + std::to_string(filter));
                    // One byte more than the row, for the filter type in front.
                    Bytes vector(bytes + 1), portable(bytes + 1);
                    filterPngRow(filter, row.data(), prior.data(), bytes, pixelBytes, vector.data());
                    filterPngRowPortable(filter, row.data(), prior.data(), bytes, pixelBytes, portable.data());
                    ASSERT_EQ(vector, portable);
                    // For the adaptive choice byte 0 holds the filter picked, not the constant
                    // asked for, so only fixed filters are compared here.
                    if (filter != tgahost::kPngFilterAdaptive) {
                        ASSERT_EQ(vector[0], filter);
                    }
                    ASSERT_EQ(reconstruct(vector.data(), prior, pixelBytes), row);
                }
            }
        }
    }
}

TEST(PngFilter, AdaptiveTakesTheFirstSmallestSum) {
    std::vector<int> chosenCounts(5, 0);
    for (int pixelBytes = 1; pixelBytes <= 4; ++pixelBytes) {
        for (unsigned seed = 0; seed < 200; ++seed) {
            size_t bytes = size_t(pixelBytes) * (1 + seed % 53);
            // Seed modulo 4 and seed / 4 modulo 4 pair every shape above with every shape below:
            // seed 6 gives shape 2 over shape 1.
            Bytes prior = sampleRow(bytes, seed, int(seed % 4)), row = sampleRow(bytes, seed + 7, int(seed / 4 % 4));
            Bytes chosen(bytes + 1), each(bytes + 1);
            filterPngRow(tgahost::kPngFilterAdaptive, row.data(), prior.data(), bytes, pixelBytes, chosen.data());
            // Larger than any sum here, at most 212 bytes of 128 each, so filter 0 is always taken
            // first.
            unsigned best = ~0u;
            int bestFilter = -1;
            for (int filter = 0; filter < 5; ++filter) {
                filterPngRowPortable(filter, row.data(), prior.data(), bytes, pixelBytes, each.data());
                unsigned sum = sumOf(each.data(), bytes);
                // Strictly less keeps the lower filter number on a tie: sums of 12, 9 and 9 leave
                // filter 1 chosen.
                if (sum < best) {
                    best = sum;
                    bestFilter = filter;
                }
            }
            ASSERT_EQ(chosen[0], bestFilter) << "pixel bytes " << pixelBytes << ", seed " << seed;
            ++chosenCounts[size_t(bestFilter)];
        }
    }
    // The rows above exercise every filter's win, not only the first.
    for (int filter = 0; filter < 5; ++filter) EXPECT_GT(chosenCounts[size_t(filter)], 0) << "filter " << filter;
}

}  // namespace
