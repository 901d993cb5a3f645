// SPDX-License-Identifier: MIT
// The run-length reader's packet loops for pixels of 1 and 2 bytes: the
// packets they take whole (1-byte pixels: 128 bytes copied a raw packet, one
// 8-byte store a run of up to 8 pixels, more for longer runs, the row's last
// 128 bytes decoded into a block of the loop's own; 2-byte pixels: 32 bytes
// a packet, and longer packets with more stores), at the edges of their
// spans, of the row and of the buffer, at every fill size and every cut; and
// that no store reaches the row's end.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "module_session.h"
#include "rle_reader.h"
#include "tga_files.h"
#include "test_kernel.h"
#include "tgafilter.h"
#include "tgakernel.h"

using namespace tgatest;

namespace {

const char kFile[] = "mem:short.tga";

// A packet stream written packet by packet, with the pixels it stands for.
struct Stream {
    explicit Stream(int bytesPerPixel) : pixelBytes(bytesPerPixel) {}
    int pixelBytes;
    Bytes packets;
    Bytes pixels;
    uint32_t seed = 7;

    uint8_t nextByte() {
        seed = seed * 1103515245u + 12345u;
        return static_cast<uint8_t>(seed >> 16);
    }
    void run(int count) {
        packets.push_back(static_cast<uint8_t>(0x80 | (count - 1)));
        Bytes pixel;
        for (int i = 0; i < pixelBytes; ++i) pixel.push_back(nextByte());
        packets.insert(packets.end(), pixel.begin(), pixel.end());
        for (int i = 0; i < count; ++i) pixels.insert(pixels.end(), pixel.begin(), pixel.end());
    }
    void raw(int count) {
        packets.push_back(static_cast<uint8_t>(count - 1));
        for (int i = 0; i < count * pixelBytes; ++i) {
            uint8_t b = nextByte();
            packets.push_back(b);
            pixels.push_back(b);
        }
    }
    size_t pixelCount() const { return pixels.size() / pixelBytes; }
};

// Pixels of the loops' spans: the 128 bytes a packet of 1-byte pixels may
// store, the 32 bytes a packet of 2-byte pixels stores at least.
int spanPixels(int pixelBytes) { return pixelBytes == 1 ? 128 : 16; }

// Packets of both kinds, alternating and not, of every length up to one past
// the span (at most 128 pixels), the store sizes (8 and 16 bytes: 8 and 16
// pixels of 1 byte, 4 and 8 of 2) and one pixel more among them, then long
// packets and short ones again; width pixels a row.
Stream shortPacketStream(int pixelBytes, int width, int rows) {
    Stream s(pixelBytes);
    int span = spanPixels(pixelBytes);
    size_t wanted = static_cast<size_t>(width) * rows;
    int round = 0;
    while (s.pixelCount() < wanted) {
        for (int count = 1; count <= std::min(span + 1, 128) && s.pixelCount() < wanted; ++count) {
            if ((count + round) % 2) {
                s.run(count);
                s.raw(count);
            } else {
                s.raw(count);
                s.run(count);
            }
            s.run(8 / pixelBytes);  // one 8-byte store of pixels
            s.run(8 / pixelBytes + 1);
            s.run(16 / pixelBytes);  // one 16-byte store of pixels
            s.raw(16 / pixelBytes);
            s.run(1);
            s.raw(1);
        }
        s.raw(128);
        s.run(128);
        s.raw(span);
        s.run(span);
        ++round;
    }
    // What the rows do not take is dropped, packets and all; the last packet
    // may run past the image, which the reader ignores.
    s.pixels.resize(wanted * pixelBytes);
    return s;
}

// A host whose bitmap is wider than the file, so that the line buffer has room
// behind the row: every row callback fills that room with a marker, and the
// next checks that decoding the row between left it as it was.
struct GuardedRows {
    size_t rowBytes;
    size_t guardBytes;
    std::vector<Bytes> rows;
    bool guardHeld = true;
    bool guardSet = false;
};

int32_t TGA_CALL guardedRow(TgaHostWord context, BitmapDesc *, uint8_t *lineBuffer, int32_t, int32_t, int32_t,
                            TgaHostWord) {
    GuardedRows *g = reinterpret_cast<GuardedRows *>(context);
    if (g->guardSet)
        for (size_t i = 0; i < g->guardBytes; ++i)
            if (lineBuffer[g->rowBytes + i] != static_cast<uint8_t>(0xA5 ^ i)) g->guardHeld = false;
    g->rows.emplace_back(lineBuffer, lineBuffer + g->rowBytes);
    for (size_t i = 0; i < g->guardBytes; ++i) lineBuffer[g->rowBytes + i] = static_cast<uint8_t>(0xA5 ^ i);
    g->guardSet = true;
    return 1;
}

class RleShortPacketTest : public ModuleTest {
protected:
    // Loads the stream as a file of width x rows pixels; the bitmap is 100
    // pixels wider, so 100 pixels behind each row are watched.
    int32_t load(const Stream &s, int width, int rows, size_t cut, int32_t hint, GuardedRows *g) {
        HeaderFields h;
        h.imageType = 11;
        h.pixelDepth = static_cast<uint8_t>(8 * s.pixelBytes);
        if (s.pixelBytes == 2) {
            h.imageType = 10;
            h.pixelDepth = 16;
        }
        h.width = static_cast<uint16_t>(width);
        h.height = static_cast<uint16_t>(rows);
        h.descriptor = 0x20;
        Bytes packets(s.packets.begin(), s.packets.begin() + std::min(cut, s.packets.size()));
        testkernel::addFile(kFile, tgaFile(h, {}, {}, packets));
        BitmapDesc bitmap = targetBitmap(width + 100, 8 * s.pixelBytes);
        g->rowBytes = static_cast<size_t>(width) * s.pixelBytes;
        g->guardBytes = 100u * s.pixelBytes;
        LoadRequest request = rowRequest(kFile, &bitmap, guardedRow, g, hint, 0, rows);
        int32_t result = fltLoad(&request);
        kernelDestroyPalette(bitmap.palette);
        return result;
    }

    void expectRows(const Stream &s, const GuardedRows &g, size_t rows, const char *what, int n) {
        ASSERT_EQ(g.rows.size(), rows) << what << " " << n;
        for (size_t r = 0; r < rows; ++r)
            ASSERT_EQ(g.rows[r], Bytes(s.pixels.begin() + r * g.rowBytes, s.pixels.begin() + (r + 1) * g.rowBytes))
                << what << " " << n << " row " << r;
        EXPECT_TRUE(g.guardHeld) << what << " " << n << ": a store reached past the row's end";
    }

    // The whole stream loaded with the kernel's reads cut to every size from
    // 1 to largestFill bytes, each delivering every row intact.
    void loadAtEveryFillSize(const Stream &s, int width, int rows, int32_t largestFill, const char *what) {
        for (int32_t fill = 1; fill <= largestFill; ++fill) {
            testkernel::limitReadsTo(fill, 2);  // after the header
            GuardedRows g;
            ASSERT_EQ(load(s, width, rows, s.packets.size(), 0, &g), RESULT_OK) << width << " fill " << fill;
            testkernel::limitReadsTo(-1);
            expectRows(s, g, rows, what, width * 1000 + fill);
        }
    }
};

// Widths around the span: rows shorter than it (no packet takes the short
// loop), just as long, and longer, odd and even.
TEST_F(RleShortPacketTest, EveryFillSizeAndWidth) {
    for (int pixelBytes : {1, 2}) {
        int span = spanPixels(pixelBytes);
        for (int width : {1, 7, 8, 9, 15, 16, 17, span - 1, span, span + 1, 2 * span + 3, 300}) {
            int rows = 2000 / width + 3;
            Stream s = shortPacketStream(pixelBytes, width, rows);
            ASSERT_NO_FATAL_FAILURE(loadAtEveryFillSize(s, width, rows, 90, "width/fill"));
        }
    }
}

// Two rows of packets longer than 16 bytes (17 to 128 pixels of 1 byte, 9 to
// 32 of 2 bytes, raw and runs), then one of packets of one to four pixels,
// and so on, packets running on across the rows; at every small fill size
// and at full fills of buffers around 2048 bytes.
TEST_F(RleShortPacketTest, RowsOfLongAndShortPackets) {
    for (int pixelBytes : {1, 2}) {
        int longest = pixelBytes == 1 ? 128 : 32;
        for (int width : {97, 256, 700}) {
            int rows = 24;
            Stream s(pixelBytes);
            size_t wanted = static_cast<size_t>(width) * rows;
            for (int step = 0; s.pixelCount() < wanted; ++step) {
                bool longRow = (s.pixelCount() / width) % 3 != 2;
                int count = longRow ? 16 / pixelBytes + 1 + step % (longest - 16 / pixelBytes) : 1 + step % 4;
                if (step % 5 == 0)
                    s.run(count);
                else
                    s.raw(count);
            }
            s.pixels.resize(wanted * pixelBytes);
            ASSERT_NO_FATAL_FAILURE(loadAtEveryFillSize(s, width, rows, 70, "switching/fill"));
            for (int32_t hint = 2048; hint <= 2120; ++hint) {
                GuardedRows g;
                ASSERT_EQ(load(s, width, rows, s.packets.size(), hint, &g), RESULT_OK) << hint;
                expectRows(s, g, rows, "switching/buffer", width * 10000 + hint);
            }
        }
    }
}

// Full fills of every buffer size from 2048 to 2320 bytes: a packet ends
// exactly at the buffer's end, or up to 272 bytes behind it or before it;
// under AddressSanitizer a load past the buffer's end is reported too.
TEST_F(RleShortPacketTest, PacketsEndingAtTheBufferEnd) {
    for (int pixelBytes : {1, 2}) {
        int width = 200;
        int rows = 40;
        Stream s = shortPacketStream(pixelBytes, width, rows);
        ASSERT_GT(s.packets.size(), 4500u);
        // Raw packets of 128 pixels, the longest, between short packets of
        // one to three bytes: their last byte falls on every offset from a
        // buffer's end.
        Stream longRaw(pixelBytes);
        for (int i = 0; longRaw.pixelCount() < static_cast<size_t>(width) * rows; ++i) {
            longRaw.raw(128);
            if (i % 3 == 0) longRaw.run(1 + i % 2);
            if (i % 3 == 1) longRaw.raw(1);
        }
        longRaw.pixels.resize(static_cast<size_t>(width) * rows * pixelBytes);
        for (const Stream *stream : {&s, &longRaw}) {
            for (int32_t hint = 2048; hint <= 2320; ++hint) {
                GuardedRows g;
                ASSERT_EQ(load(*stream, width, rows, stream->packets.size(), hint, &g), RESULT_OK) << hint;
                expectRows(*stream, g, rows, "buffer", hint);
            }
        }
    }
}

// With memory short the read buffer shrinks to 1024, 512, 256 or 128 bytes:
// the loops then find fewer whole packets in a fill (at 128 bytes none of
// 1-byte pixels with room for the copies of a raw packet), and every row
// still comes out intact.
TEST_F(RleShortPacketTest, SmallBuffersWhenMemoryIsShort) {
    for (int pixelBytes : {1, 2}) {
        int width = 300;
        int rows = 30;
        Stream s = shortPacketStream(pixelBytes, width, rows);
        std::vector<uint32_t> refused = {8192, 4096, 2048};
        for (uint32_t size : {1024u, 512u, 256u, 128u}) {
            testkernel::failAllocSizes(refused);
            GuardedRows g;
            ASSERT_EQ(load(s, width, rows, s.packets.size(), 8192, &g), RESULT_OK) << size;
            testkernel::failAllocSizes({});
            expectRows(s, g, rows, "small buffer", static_cast<int>(size));
            refused.push_back(size);
        }
    }
}

// Packets that end exactly at a row's end, one pixel before it and one pixel
// behind it (the rest going on in the next row), at every packet length, each
// row's last packets shorter ones.
TEST_F(RleShortPacketTest, PacketsEndingAtTheRowEnd) {
    for (int pixelBytes : {1, 2}) {
        int span = spanPixels(pixelBytes);
        for (int count = 1; count <= span; ++count) {
            int width = 3 * span + count;
            for (int shift : {-1, 0, 1}) {
                for (bool runLast : {false, true}) {
                    Stream s(pixelBytes);
                    for (int row = 0; row < 4; ++row) {
                        // The packet of count pixels ends shift pixels behind the row's end.
                        size_t edgeStart = static_cast<size_t>(row + 1) * width + shift - count;
                        while (s.pixelCount() < edgeStart) {
                            int n = static_cast<int>(
                                std::min<size_t>(edgeStart - s.pixelCount(), std::max(1, span / 2 - row)));
                            if (n % 2)
                                s.run(n);
                            else
                                s.raw(n);
                        }
                        if (runLast)
                            s.run(count);
                        else
                            s.raw(count);
                    }
                    int rows = static_cast<int>(s.pixelCount() / width);
                    s.pixels.resize(static_cast<size_t>(rows) * width * pixelBytes);
                    for (int32_t hint : {0, 8192}) {
                        GuardedRows g;
                        ASSERT_EQ(load(s, width, rows, s.packets.size(), hint, &g), RESULT_OK);
                        expectRows(s, g, rows, "row end", count * 10 + shift);
                    }
                }
            }
        }
    }
}

// Packets of 1-byte pixels in three orders of kinds, each for more than the
// bytes one sample of the order decides for.
enum class KindOrder { Random, Alternating, RunsOnly };

void addPackets(Stream *s, KindOrder order, size_t pixels) {
    size_t end = s->pixelCount() + pixels;
    while (s->pixelCount() < end) {
        uint8_t pick = s->nextByte();
        switch (order) {
        case KindOrder::Random:  // kinds at random, 1 to 3 pixels
            if (pick & 0x10)
                s->run(1 + pick % 3);
            else
                s->raw(1 + pick % 3);
            break;
        case KindOrder::Alternating:  // a raw packet of 1 to 128 pixels, then a run of 1 to 3
            s->raw(1 + pick % 128);
            s->run(1 + s->nextByte() % 3);
            break;
        case KindOrder::RunsOnly: s->run(1 + pick % 128); break;
        }
    }
}

// Which loop the packets of 1-byte pixels take is judged on samples of how
// their kinds follow each other: random kinds take the conditional-move loop,
// alternating kinds and runs only the branching one. One file goes through all
// three orders and back, so that the loop changes several times within the
// load, wherever a row or a fill ends; every row comes out intact, at several
// fill sizes and both buffer sizes.
TEST_F(RleShortPacketTest, OrderOfKindsPicksTheLoop) {
    const int width = 509;
    const size_t part = 90000;  // pixels: more than one sample decides for
    const struct {
        KindOrder order;
        int32_t loop;
    } alone[] = {{KindOrder::Random, ORDER_CONDITIONAL},
                 {KindOrder::Alternating, ORDER_BRANCHING},
                 {KindOrder::RunsOnly, ORDER_BRANCHING}};
    for (const auto &c : alone) {
        Stream s(1);
        addPackets(&s, c.order, part);
        int rows = static_cast<int>(s.pixelCount() / width);
        s.pixels.resize(static_cast<size_t>(rows) * width);
        GuardedRows g;
        ASSERT_EQ(load(s, width, rows, s.packets.size(), 8192, &g), RESULT_OK);
        expectRows(s, g, rows, "order", static_cast<int>(c.order));
        EXPECT_EQ(fltThreadReader()->orderLoop, c.loop) << static_cast<int>(c.order);
    }

    Stream s(1);
    for (KindOrder order : {KindOrder::Random, KindOrder::Alternating, KindOrder::Random, KindOrder::RunsOnly,
                            KindOrder::Random, KindOrder::Alternating})
        addPackets(&s, order, part);
    int rows = static_cast<int>(s.pixelCount() / width);
    s.pixels.resize(static_cast<size_t>(rows) * width);
    for (int32_t fill : {-1, 1, 7, 1000}) {
        for (int32_t hint : {0, 8192}) {
            if (fill > 0) testkernel::limitReadsTo(fill, 2);  // after the header
            GuardedRows g;
            ASSERT_EQ(load(s, width, rows, s.packets.size(), hint, &g), RESULT_OK) << fill << " " << hint;
            testkernel::limitReadsTo(-1);
            expectRows(s, g, rows, "orders", fill * 100000 + hint);
        }
    }
}

// A file cut at every byte delivers exactly its complete rows, with a small
// fill size (stale bytes from earlier fills stay in the buffer) and with one
// fill of the whole file.
TEST_F(RleShortPacketTest, CutAtEveryByte) {
    for (int pixelBytes : {1, 2}) {
        int width = 2 * spanPixels(pixelBytes) + 5;
        int rows = 6;
        Stream s = shortPacketStream(pixelBytes, width, rows);
        size_t used = 0;  // the bytes the rows take
        for (size_t at = 0, pixels = 0; pixels < static_cast<size_t>(width) * rows;) {
            int count = (s.packets[at] & 0x7F) + 1;
            at += 1 + (s.packets[at] & 0x80 ? pixelBytes : count * pixelBytes);
            pixels += count;
            used = at;
        }
        for (size_t cut = 0; cut < used; ++cut) {
            for (int32_t fill : {7, -1}) {
                testkernel::limitReadsTo(fill, 2);
                GuardedRows g;
                int expected = completeRleRows(s.packets, cut, pixelBytes, width, rows);
                EXPECT_EQ(load(s, width, rows, cut, fill < 0 ? 8192 : 0, &g),
                          expected == rows ? RESULT_OK : RESULT_READ_FAILED)
                    << cut;
                testkernel::limitReadsTo(-1);
                expectRows(s, g, expected, "cut", static_cast<int>(cut));
            }
        }
    }
}

}  // namespace
