// SPDX-License-Identifier: MIT
// Run-length packet reader.
#include "rle_reader.h"

#include <stddef.h>
#include <string.h>
#if defined(__SSE2__)
#  include <emmintrin.h>
#endif

#include "thread_state.h"
#include "tgakernel.h"

namespace {

// Handed out when a thread has no record and none can be made; one load at a
// time holds it (fltClaimFallbackReader).
RleReader fallbackReader;

// Frees the reader's buffer, if it holds one; the reader is closed afterwards.
void closeReader(RleReader *reader) {
    if (reader->packetKind != READER_CLOSED) kernelFree(reader->buffer);
    reader->packetKind = READER_CLOSED;
}

// A thread's record: zeroed, closed.
void *makeRecord() {
    RleReader *record = static_cast<RleReader *>(kernelAllocFlags(sizeof(RleReader), KERNEL_ALLOC_ZEROED));
    if (record != nullptr) record->packetKind = READER_CLOSED;
    return record;
}

// A thread's record at its thread's end or the unload. A thread cannot end
// inside a load (loads are synchronous), so the record is closed; close it
// anyway if it is not.
void releaseRecord(void *block) {
    RleReader *record = static_cast<RleReader *>(block);
    closeReader(record);
    kernelFree(record);
}

// Refills the buffer from the file. False when the file delivers nothing;
// only delivered bytes are ever decoded.
bool fill(RleReader *reader) {
    int32_t got = kernelRead(reader->file, reader->buffer, reader->bufferSize);
    if (got <= 0) return false;
    if (static_cast<uint32_t>(got) > reader->bufferSize) got = static_cast<int32_t>(reader->bufferSize);
    reader->cursor = reader->buffer;
    reader->dataEnd = reader->buffer + got;
    return true;
}

// Refills the buffer and hands the decoding loop its new cursor and end.
bool refill(RleReader *reader, const uint8_t **cursor, const uint8_t **dataEnd) {
    if (!fill(reader)) return false;
    *cursor = reader->cursor;
    *dataEnd = reader->dataEnd;
    return true;
}

// Runs are written with 16-byte stores of the pixel repeated; each store
// advances by whole pixels: 16 bytes for pixels of 1, 2 and 4 bytes, 15 (five
// pixels) for 3.
const size_t kWideStore = 16;

template <uint32_t PixelBytes>
constexpr size_t wideStep() {
    return PixelBytes == 3 ? 15 : 16;
}

#if defined(__SSE2__)
typedef __m128i Wide;
inline Wide wideFrom(uint64_t low, uint64_t high) {
    return _mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low));
}
inline void storeWide(uint8_t *out, Wide wide) { _mm_storeu_si128(reinterpret_cast<__m128i *>(out), wide); }
inline Wide loadWide(const uint8_t *from) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(from)); }
// All ones where the header marks a run packet, all zeros for a raw one.
inline Wide kindMask(uint32_t header) { return _mm_set1_epi32(-static_cast<int32_t>(header >> 7)); }
// run where mask is set, raw elsewhere.
inline Wide selectWide(Wide mask, Wide run, Wide raw) {
    return _mm_or_si128(_mm_and_si128(mask, run), _mm_andnot_si128(mask, raw));
}
#else
// Two words holding the sixteen bytes as they stand in memory.
struct Wide {
    uint64_t low, high;
};
// A word whose bytes in memory are those of value from its low byte up.
inline uint64_t inMemoryOrder(uint64_t value) {
#  if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return __builtin_bswap64(value);
#  else
    return value;
#  endif
}
inline Wide wideFrom(uint64_t low, uint64_t high) { return Wide{inMemoryOrder(low), inMemoryOrder(high)}; }
inline void storeWide(uint8_t *out, const Wide &wide) {
    memcpy(out, &wide.low, 8);
    memcpy(out + 8, &wide.high, 8);
}
inline Wide loadWide(const uint8_t *from) {
    Wide wide;
    memcpy(&wide.low, from, 8);
    memcpy(&wide.high, from + 8, 8);
    return wide;
}
inline Wide kindMask(uint32_t header) {
    uint64_t mask = 0 - static_cast<uint64_t>(header >> 7);
    return Wide{mask, mask};
}
inline Wide selectWide(const Wide &mask, const Wide &run, const Wide &raw) {
    return Wide{(mask.low & run.low) | (~mask.low & raw.low), (mask.high & run.high) | (~mask.high & raw.high)};
}
#endif

// Sixteen bytes of the pixel repeated from its first byte on; byte i of the
// pattern is byte (i mod PixelBytes) of the pixel.
template <uint32_t PixelBytes>
Wide makeRunPattern(const uint8_t *pixel) {
    uint64_t value = pixel[0];
    if constexpr (PixelBytes >= 2) value |= static_cast<uint64_t>(pixel[1]) << 8;
    if constexpr (PixelBytes >= 3) value |= static_cast<uint64_t>(pixel[2]) << 16;
    if constexpr (PixelBytes >= 4) value |= static_cast<uint64_t>(pixel[3]) << 24;
    if constexpr (PixelBytes == 3) {
        // Bytes 0-7: the pixel at 0, 3 and 6 (cut off); bytes 8-15 go on with
        // the pixel's byte 2, which is the low half from its byte 2 on.
        uint64_t low = value * 0x0001000001000001ull;
        return wideFrom(low, low >> 16 | low << 32);
    } else {
        const uint64_t spread = PixelBytes == 1   ? 0x0101010101010101ull
                                : PixelBytes == 2 ? 0x0001000100010001ull
                                                  : 0x0000000100000001ull;
        return wideFrom(value * spread, value * spread);
    }
}

// Writes bytes of the run (whole pixels, at least one) at out and returns the
// end of them. Where the row has room behind the run, stores go in pairs and
// the last may reach up to 31 bytes past the run: those bytes belong to later
// pixels of the row, which the packets after this one overwrite. Nothing is
// ever written at or past rowEnd.
template <uint32_t PixelBytes>
uint8_t *writeRun(uint8_t *out, size_t bytes, const uint8_t *rowEnd, Wide pattern) {
    uint8_t *stop = out + bytes;
    const size_t step = wideStep<PixelBytes>();
    if (static_cast<size_t>(rowEnd - stop) >= 2 * kWideStore) {
        do {
            storeWide(out, pattern);
            storeWide(out + step, pattern);
            out += 2 * step;
        } while (out < stop);
        return stop;
    }
    while (static_cast<size_t>(stop - out) >= kWideStore) {
        storeWide(out, pattern);
        out += step;
    }
    size_t rest = static_cast<size_t>(stop - out);  // below 16, whole pixels
    if (rest > 0) {
        uint8_t last[kWideStore];
        storeWide(last, pattern);
        memcpy(out, last, rest);
    }
    return stop;
}

// Copies a raw packet's bytes that the buffer holds. Short packets take one or
// two 16-byte copies where both the delivered data and the row have room for
// them (the bytes past the packet are overwritten by the next packets).
inline void copyRaw(uint8_t *out, const uint8_t *from, size_t bytes, size_t held, size_t room) {
    if (bytes <= kWideStore && held >= kWideStore && room >= kWideStore) {
        memcpy(out, from, kWideStore);
    } else if (bytes <= 2 * kWideStore && held >= 2 * kWideStore && room >= 2 * kWideStore) {
        memcpy(out, from, kWideStore);
        memcpy(out + kWideStore, from + kWideStore, kWideStore);
    } else {
        memcpy(out, from, bytes);
    }
}

// Makes the compiler treat value as computed here, by something it cannot
// see into: what the conditional-move loop builds from it stays as written (the
// compiler would otherwise, for instance, make a branch on the packet's kind
// of a selection by mask, or work a constant factor out in shifts).
template <typename T>
inline void keepComputed(T &value) {
#if defined(__GNUC__)
    __asm__("" : "+r"(value));
#else
    (void)value;
#endif
}

// For a run packet's header, sets *next to afterRun and *runAt to out; for a
// raw packet's leaves both. Conditional moves, not a branch: the data make
// the kind unpredictable, and the next header's position, which every later
// packet waits for, is then known two operations after the header's load.
inline void pickByKind(size_t header, const uint8_t *afterRun, uintptr_t *next, uint8_t *out, uint8_t **runAt) {
#if defined(__GNUC__) && defined(__x86_64__)
    __asm__(
        "test %b[header], %b[header]\n\t"
        "cmovs %[afterRun], %[next]\n\t"
        "cmovs %[out], %[runAt]"
        : [next] "+r"(*next), [runAt] "+r"(*runAt)
        : [header] "r"(header), [afterRun] "r"(afterRun), [out] "r"(out)
        : "cc");
#else
    // All ones for a run, zero for a raw packet; kept computed so that the
    // compiler does not make a branch of the selections.
    uintptr_t runMask = 0 - static_cast<uintptr_t>(header >> 7);
    keepComputed(runMask);
    *next ^= (*next ^ reinterpret_cast<uintptr_t>(afterRun)) & runMask;
    uintptr_t toOut = (reinterpret_cast<uintptr_t>(*runAt) ^ reinterpret_cast<uintptr_t>(out)) & runMask;
    *runAt = reinterpret_cast<uint8_t *>(reinterpret_cast<uintptr_t>(*runAt) ^ toOut);
#endif
}

// Sixteen bytes of word twice, as it stands in memory.
inline Wide splatWord(uint64_t word) {
#if defined(__SSE2__)
    return _mm_set1_epi64x(static_cast<long long>(word));
#else
    return Wide{word, word};
#endif
}

// A condition that holds for few packets in the files where the loop's cost
// counts: the code for it is laid out off the straight path.
inline bool seldom(bool condition) {
#if defined(__GNUC__)
    return __builtin_expect(condition, 0);
#else
    return condition;
#endif
}

// The run's pixel spread over a 64-bit word: stored twice, it gives the 16
// bytes of the run pattern in memory order (the pixel's bytes are read in
// memory order, and the multiply only repeats them).
template <uint32_t PixelBytes>
inline uint64_t runWord(const uint8_t *pixel, uint64_t spread) {
    if constexpr (PixelBytes == 1) {
        return pixel[0] * spread;
    } else {
        uint16_t value;
        memcpy(&value, pixel, 2);
        return value * spread;
    }
}

// The factor runWord takes: 0x01 in every byte (1-byte pixels) or 0x0001 in
// every 16-bit half (2-byte pixels). Kept in a register by the caller, so
// that the spread is one multiply rather than shifts and additions.
template <uint32_t PixelBytes>
inline uint64_t runSpread() {
    uint64_t spread = PixelBytes == 1 ? 0x0101010101010101ull : 0x0001000100010001ull;
    keepComputed(spread);
    return spread;
}

// The conditional-move packet loop, for packets of a few bytes whose kinds
// come in no order a branch predictor can follow (2-byte pixels always,
// 1-byte ones where the samples of decodeBytePackets find so): the
// per-packet work is the cost. For every packet it copies the Span bytes behind the header to out
// (the raw pixels, if the packet is raw) and then writes Span bytes of the
// run pattern, built from the pixel behind the header, to out for a run and
// to a scratch block for a raw packet: the kind picks a store address, not a
// branch. The input advances by 1 + (run ? PixelBytes : count x PixelBytes),
// the output by count x PixelBytes; the bytes written past the packet belong
// to later pixels of the row, which the next packets overwrite. Packets of
// more than Span bytes go on with further 16-byte stores, where the row and
// the buffer have room for them.
// It takes only whole packets, and only while the row has room for every byte
// it stores (so nothing is written at or past rowEnd) and the buffer holds
// the header and every byte it loads behind it (so nothing is read past the
// bytes the last fill delivered). It stops at the first packet it cannot take
// so; the caller's packet loop takes on from that header.
template <uint32_t PixelBytes, size_t Span>
inline void decodeShortPackets(const uint8_t **cursorAt, const uint8_t *dataEnd, uint8_t **outAt,
                               const uint8_t *rowEnd) {
    static_assert(PixelBytes <= 2, "the run pattern of one 8-byte word repeats only for 1 and 2 bytes");
    static_assert(Span % kWideStore == 0 && Span / PixelBytes <= 64, "whole stores, a power of two of pixels");
    const uint8_t *cursor = *cursorAt;
    uint8_t *out = *outAt;
    uint8_t scratch[Span];  // where a raw packet's run pattern goes
    const uint64_t spread = runSpread<PixelBytes>();
    for (;;) {
        size_t outRoom = static_cast<size_t>(rowEnd - out);
        size_t inRoom = static_cast<size_t>(dataEnd - cursor);
        if (outRoom < Span || inRoom <= Span) break;
        // A packet moves the input by at most (PixelBytes + 1) / PixelBytes
        // times what it moves the output (1 + bytes or 1 + PixelBytes against
        // bytes, at least PixelBytes): while the output has moved by at most
        // reach, every packet has room for its first Span bytes of stores and
        // loads.
        size_t reach = outRoom - Span;
        size_t inReach = (inRoom - Span - 1) * PixelBytes / (PixelBytes + 1);
        if (inReach < reach) reach = inReach;
        const uint8_t *const outLimit = out + reach;
        do {
            size_t header = cursor[0];
            size_t countLessOne = header & 0x7Fu;
            keepComputed(countLessOne);  // so that the output moves by one lea, not by a length in 8 bits
            for (size_t at = 0; at < Span; at += kWideStore) memcpy(out + at, cursor + 1 + at, kWideStore);
            uint64_t run = runWord<PixelBytes>(cursor + 1, spread);
            // The next header: 1 + PixelBytes on for a run; for a raw packet
            // (header below 0x80, so that header is count - 1) that plus
            // header x PixelBytes, with no masking of the header on the way.
            const uint8_t *afterRun = cursor + 1 + PixelBytes;
            uintptr_t next = reinterpret_cast<uintptr_t>(afterRun) + header * PixelBytes;
            uint8_t *runAt = scratch;
            pickByKind(header, afterRun, &next, out, &runAt);
            Wide pattern = splatWord(run);
            for (size_t at = 0; at < Span; at += kWideStore) storeWide(runAt + at, pattern);
            // count x PixelBytes above Span: count - 1 at least Span /
            // PixelBytes.
            if (seldom(countLessOne >= Span / PixelBytes)) {
                // The rest of its 16-byte stores, where the row and the
                // buffer have room for them; otherwise the caller's loop
                // takes it.
                size_t bytes = (countLessOne + 1) * PixelBytes;
                if (header >= PACKET_RUN) {
                    // The run writer stores nothing at or past rowEnd; the
                    // run has to end within the row.
                    if (bytes > static_cast<size_t>(rowEnd - out)) goto done;
                    writeRun<PixelBytes>(out, bytes, rowEnd, pattern);
                } else {
                    size_t stored = (bytes + kWideStore - 1) & ~(kWideStore - 1);
                    if (static_cast<size_t>(rowEnd - out) < stored || static_cast<size_t>(dataEnd - cursor) <= stored)
                        goto done;
                    for (size_t at = Span; at < bytes; at += kWideStore) storeWide(out + at, loadWide(cursor + 1 + at));
                }
            }
            cursor = reinterpret_cast<const uint8_t *>(next);
            out += countLessOne * PixelBytes + PixelBytes;
        } while (out <= outLimit);
    }
done:
    *cursorAt = cursor;
    *outAt = out;
}

// Copies the first and the last word of bytes (from one to two words), which
// overlap where bytes is below two words.
template <typename Word>
inline void copyEnds(uint8_t *out, const uint8_t *from, size_t bytes) {
    Word head, tail;
    memcpy(&head, from, sizeof head);
    memcpy(&tail, from + bytes - sizeof tail, sizeof tail);
    memcpy(out, &head, sizeof head);
    memcpy(out + bytes - sizeof tail, &tail, sizeof tail);
}

// Copies bytes (at least one) from from to out with stores that overlap
// rather than one of each size: nothing outside the bytes is read or written.
inline void copyExact(uint8_t *out, const uint8_t *from, size_t bytes) {
    if (bytes >= kWideStore) {
        for (size_t at = 0; at + kWideStore < bytes; at += kWideStore) storeWide(out + at, loadWide(from + at));
        storeWide(out + bytes - kWideStore, loadWide(from + bytes - kWideStore));
    } else if (bytes >= 8) {
        copyEnds<uint64_t>(out, from, bytes);
    } else if (bytes >= 4) {
        copyEnds<uint32_t>(out, from, bytes);
    } else {
        uint8_t first = from[0], middle = from[bytes / 2], last = from[bytes - 1];
        out[0] = first;
        out[bytes / 2] = middle;
        out[bytes - 1] = last;
    }
}

// Whole packets of 1- or 2-byte pixels that end within the row and whose
// bytes the buffer holds, each stored with exactly its own bytes: the
// packets near the row's end and the buffer's, which the faster loops
// leave. Stops at the row's end or the first packet that does not fit.
template <uint32_t PixelBytes>
inline void decodeExactPackets(const uint8_t **cursorAt, const uint8_t *dataEnd, uint8_t **outAt,
                               const uint8_t *rowEnd) {
    const uint8_t *cursor = *cursorAt;
    uint8_t *out = *outAt;
    while (out < rowEnd && dataEnd - cursor > static_cast<ptrdiff_t>(PixelBytes)) {
        size_t header = cursor[0];
        size_t bytes = ((header & 0x7Fu) + 1) * PixelBytes;
        if (bytes > static_cast<size_t>(rowEnd - out)) break;
        if (header >= PACKET_RUN) {
            uint8_t pattern[2 * kWideStore];
            storeWide(pattern, splatWord(runWord<PixelBytes>(cursor + 1, runSpread<PixelBytes>())));
            storeWide(pattern + kWideStore, loadWide(pattern));
            if (bytes <= 2 * kWideStore)
                copyExact(out, pattern, bytes);
            else
                writeRun<PixelBytes>(out, bytes, rowEnd, loadWide(pattern));
            cursor += 1 + PixelBytes;
        } else {
            if (bytes >= static_cast<size_t>(dataEnd - cursor)) break;
            copyExact(out, cursor + 1, bytes);
            cursor += 1 + bytes;
        }
        out += bytes;
    }
    *cursorAt = cursor;
    *outAt = out;
}

// The most bytes a packet of 1-byte pixels holds: eight 16-byte copies take
// every raw packet whole.
const size_t kPacketMost = 128;

// One packet of 1-byte pixels at out, which has room for kPacketMost bytes
// of stores, from cursor, behind which the buffer holds kPacketMost + 1
// bytes, for a packet that ends within the room. A raw packet is eight
// 16-byte copies whatever its length (the bytes past it belong to later
// pixels, which the next packets overwrite); a run of up to 8 pixels is one
// 8-byte store. Counting, it adds 1 to *changes when the next packet is of
// the other kind (its header is the byte behind this packet).
template <bool Counting>
inline void takeAlternatingPacket(const uint8_t **cursorAt, uint8_t **outAt, const uint8_t *roomEnd, uint64_t spread,
                                  uint32_t *changes) {
    const uint8_t *cursor = *cursorAt;
    uint8_t *out = *outAt;
    size_t header = cursor[0];
    if (header >= PACKET_RUN) {
        size_t count = header - (PACKET_RUN - 1);
        uint64_t run = cursor[1] * spread;
        memcpy(out, &run, 8);
        if (seldom(count > 8)) writeRun<1>(out, count, roomEnd, splatWord(run));
        if constexpr (Counting) *changes += cursor[2] < PACKET_RUN;
        *cursorAt = cursor + 2;
        *outAt = out + count;
    } else {
        for (size_t at = 0; at < kPacketMost; at += kWideStore) storeWide(out + at, loadWide(cursor + 1 + at));
        if constexpr (Counting) *changes += cursor[header + 2] >= PACKET_RUN;
        *cursorAt = cursor + header + 2;
        *outAt = out + header + 1;
    }
}

// The branching packet loop for 1-byte pixels. It branches on the packet's
// kind: in photographs a raw packet is followed by a run nearly always and a
// run by a raw packet mostly (gray: 95 and 97 in 100; colour-mapped: 99 and
// 82), which the branch predictor follows, and then the chain from one
// header to the next is a load and an addition for a raw packet and only an
// addition for a run, whose successor is known without waiting for its
// header. Takes only whole packets that end within the row and whose bytes
// the buffer holds; nothing is written at or past rowEnd nor read past
// dataEnd. The packets that end in the row's last kPacketMost bytes are
// decoded the same way into a block of its own and copied into the row;
// near the data's end it stops, and the caller goes on. Counting, it returns
// the number of packets it took and adds to *changes those followed by one
// of the other kind.
template <bool Counting>
inline uint32_t decodeAlternatingPackets(const uint8_t **cursorAt, const uint8_t *dataEnd, uint8_t **outAt,
                                         const uint8_t *rowEnd, uint32_t *changes) {
    const uint8_t *cursor = *cursorAt;
    uint8_t *out = *outAt;
    const uint64_t spread = runSpread<1>();
    uint32_t packets = 0;
    // Every packet taken starts at least kPacketMost + 2 bytes before the
    // data's end: its header, its loads and the next packet's header.
    const size_t inNeeded = kPacketMost + 2;
    if (static_cast<size_t>(rowEnd - out) >= kPacketMost && static_cast<size_t>(dataEnd - cursor) >= inNeeded) {
        // Every packet taken here starts at least kPacketMost bytes before
        // the row's end, so it ends within the row.
        const uint8_t *const outLimit = rowEnd - kPacketMost;
        const uint8_t *const inLimit = dataEnd - inNeeded;
        do {
            takeAlternatingPacket<Counting>(&cursor, &out, rowEnd, spread, changes);
            if constexpr (Counting) ++packets;
        } while (out <= outLimit && cursor <= inLimit);
    }
    if (out < rowEnd && static_cast<size_t>(rowEnd - out) < kPacketMost) {
        uint8_t tail[2 * kPacketMost];
        uint8_t *at = tail;
        const uint8_t *const tailEnd = tail + (rowEnd - out);
        for (;;) {
            size_t inRoom = static_cast<size_t>(dataEnd - cursor);
            if (at >= tailEnd || inRoom < inNeeded) break;
            size_t countLessOne = cursor[0] & 0x7Fu;
            if (countLessOne >= static_cast<size_t>(tailEnd - at)) break;  // it would end past the row
            takeAlternatingPacket<Counting>(&cursor, &at, tail + sizeof tail, spread, changes);
            if constexpr (Counting) ++packets;
        }
        if (at > tail) {
            copyExact(out, tail, static_cast<size_t>(at - tail));
            out += at - tail;
        }
    }
    *cursorAt = cursor;
    *outAt = out;
    return packets;
}

// The span of the conditional-move loop for 2-byte pixels: 32 bytes (two
// stores) a packet; in 16-bit photographs one packet in ten or so is longer
// than 16 bytes. 1-byte pixels take it with one store a packet.
const size_t kShortSpan = 2 * kWideStore;

// A sample of the kinds' order takes at least kOrderSample packets; the loop
// it chooses then decodes kOrderSpanFactor times the sample's bytes, at least
// kOrderSpanLeast, before the next sample.
const uint32_t kOrderSample = 512;
const uint32_t kOrderSpanFactor = 16;
const uint32_t kOrderSpanLeast = 65536;

// The packets of 1-byte pixels that the faster loops take. The branching loop
// loses where the kinds follow each other in no order the predictor can
// learn (random kinds: 2.3 times as slow as the conditional-move loop), so a
// sample, counted by the branching loop, decides which loop the bytes after
// it take: the conditional-move loop where more than one packet in eight
// went against the way the others went (a run or raw packet followed by one
// of its own kind among packets that mostly alternate, or by one of the
// other kind among packets that mostly repeat their kind).
inline void decodeBytePackets(RleReader *reader, const uint8_t **cursor, const uint8_t *dataEnd, uint8_t **out,
                              const uint8_t *rowEnd) {
    uint8_t *from = *out;
    if (reader->orderLoop == ORDER_SAMPLING) {
        reader->orderPackets += decodeAlternatingPackets<true>(cursor, dataEnd, out, rowEnd, &reader->orderChanges);
        reader->orderBytes += static_cast<uint32_t>(*out - from);
        if (reader->orderPackets >= kOrderSample) {
            uint32_t repeats = reader->orderPackets - reader->orderChanges;
            uint32_t against = repeats < reader->orderChanges ? repeats : reader->orderChanges;
            reader->orderLoop = against * 8 > reader->orderPackets ? ORDER_CONDITIONAL : ORDER_BRANCHING;
            // At most kOrderSample packets and one row more, of 128 bytes at most each: the cap is never reached.
            uint64_t span = static_cast<uint64_t>(reader->orderBytes) * kOrderSpanFactor;
            reader->orderBytes = span < kOrderSpanLeast ? kOrderSpanLeast
                                 : span > UINT32_MAX    ? UINT32_MAX
                                                        : static_cast<uint32_t>(span);
            reader->orderPackets = 0;
            reader->orderChanges = 0;
        }
        return;
    }
    if (reader->orderLoop == ORDER_BRANCHING)
        decodeAlternatingPackets<false>(cursor, dataEnd, out, rowEnd, nullptr);
    else
        decodeShortPackets<1, kWideStore>(cursor, dataEnd, out, rowEnd);
    uint32_t took = static_cast<uint32_t>(*out - from);
    if (took < reader->orderBytes) {
        reader->orderBytes -= took;
    } else {
        reader->orderBytes = 0;
        reader->orderLoop = ORDER_SAMPLING;
    }
}

// One row for pixels of PixelBytes bytes: the packet loop with the pixel size
// fixed, so that nothing in it branches on the pixel size. Fills happen only
// where a byte is wanted and none of the last fill's is left; the state is
// kept in locals and written back at the end.
template <uint32_t PixelBytes>
int32_t readRow(RleReader *reader, uint8_t *destination, uint32_t pixelCount) {
    uint8_t *out = destination;
    uint8_t *const rowEnd = destination + static_cast<size_t>(pixelCount) * PixelBytes;
    const uint8_t *cursor = reader->cursor;
    const uint8_t *dataEnd = reader->dataEnd;
    int32_t kind = reader->packetKind;
    uint32_t left = reader->packetLeft;
    uint32_t wanted = pixelCount;
    Wide pattern = wideFrom(0, 0);
    if (kind == PACKET_RUN && left > 0) pattern = makeRunPattern<PixelBytes>(reader->runPixel);

    int32_t status = 0;
    while (wanted > 0) {
        if (left == 0) {
            if constexpr (PixelBytes <= 2) {
                // Whole packets with room for their stores first; the loop
                // below takes the rest: those near the row's end and those
                // that the buffer does not hold whole.
                if constexpr (PixelBytes == 1)
                    decodeBytePackets(reader, &cursor, dataEnd, &out, rowEnd);
                else
                    decodeShortPackets<PixelBytes, kShortSpan>(&cursor, dataEnd, &out, rowEnd);
                decodeExactPackets<PixelBytes>(&cursor, dataEnd, &out, rowEnd);
                wanted = static_cast<uint32_t>(static_cast<size_t>(rowEnd - out) / PixelBytes);
                if (wanted == 0) break;
            }
            if (cursor >= dataEnd && !refill(reader, &cursor, &dataEnd)) {
                status = -1;
                break;
            }
            uint8_t header = *cursor++;
            kind = header & PACKET_RUN;
            left = (header & 0x7Fu) + 1;
            if (kind == PACKET_RUN) {
                if (static_cast<size_t>(dataEnd - cursor) >= PixelBytes) {
                    pattern = makeRunPattern<PixelBytes>(cursor);
                    memcpy(reader->runPixel, cursor, PixelBytes);
                    cursor += PixelBytes;
                } else {
                    // The run's pixel straddles two fills.
                    uint32_t i = 0;
                    for (; i < PixelBytes; ++i) {
                        if (cursor >= dataEnd && !refill(reader, &cursor, &dataEnd)) break;
                        reader->runPixel[i] = *cursor++;
                    }
                    if (i < PixelBytes) {
                        status = -1;
                        break;
                    }
                    pattern = makeRunPattern<PixelBytes>(reader->runPixel);
                }
            }
        }

        uint32_t pixels = left < wanted ? left : wanted;
        size_t bytes = static_cast<size_t>(pixels) * PixelBytes;
        if (kind == PACKET_RUN) {
            out = writeRun<PixelBytes>(out, bytes, rowEnd, pattern);
        } else if (bytes <= static_cast<size_t>(dataEnd - cursor)) {
            copyRaw(out, cursor, bytes, static_cast<size_t>(dataEnd - cursor), static_cast<size_t>(rowEnd - out));
            cursor += bytes;
            out += bytes;
        } else {
            // Raw pixels split where a fill falls.
            while (bytes > 0) {
                if (cursor >= dataEnd && !refill(reader, &cursor, &dataEnd)) break;
                size_t held = static_cast<size_t>(dataEnd - cursor);
                size_t take = bytes < held ? bytes : held;
                memcpy(out, cursor, take);
                cursor += take;
                out += take;
                bytes -= take;
            }
            if (bytes > 0) {
                status = -1;
                break;
            }
        }
        left -= pixels;
        wanted -= pixels;
    }
    reader->cursor = const_cast<uint8_t *>(cursor);
    reader->dataEnd = const_cast<uint8_t *>(dataEnd);
    reader->packetKind = kind;
    reader->packetLeft = left;
    return status;
}

}  // namespace

const ThreadRecordKind readerRecordKind = {makeRecord, releaseRecord, &fallbackReader};

RleReader *fltThreadReader() { return static_cast<RleReader *>(fltGetThreadState()); }

const RleReader *fltFallbackReader() { return &fallbackReader; }

int32_t fltOpenRleReader(int32_t file, int32_t pixelBytes, int32_t bufferSizeHint, RleReader **opened) {
    RleReader *reader = fltThreadReader();
    bool onFallback = reader == &fallbackReader;
    // fallbackReader serves one load at a time; the others fail to open.
    if (onFallback && !fltClaimFallbackReader()) return -1;
    // A reader already open belongs to a load in progress on this thread.
    if (!onFallback && reader->packetKind != READER_CLOSED) return -1;

    uint32_t size = static_cast<uint32_t>(bufferSizeHint);
    if (size >= RLE_BUFFER_MAX) size = RLE_BUFFER_MAX;
    if (size <= RLE_BUFFER_MIN) size = RLE_BUFFER_MIN;
    reader->bufferSize = size;
    uint8_t *block = static_cast<uint8_t *>(kernelAlloc(size));
    while (block == nullptr && (size >> 1) >= RLE_BUFFER_FLOOR) {
        size >>= 1;
        reader->bufferSize = size;
        block = static_cast<uint8_t *>(kernelAlloc(size));
    }
    if (block == nullptr) {
        if (onFallback) fltReleaseFallbackReader();
        return -1;
    }

    reader->buffer = block;
    reader->file = file;
    reader->pixelBytes = pixelBytes;
    reader->bufferEnd = block + size;
    reader->cursor = block;  // nothing delivered yet: the first row begins with a fill
    reader->dataEnd = block;
    reader->packetLeft = 0;
    reader->orderPackets = 0;
    reader->orderChanges = 0;
    reader->orderBytes = 0;
    reader->orderLoop = ORDER_SAMPLING;
    reader->packetKind = PACKET_RAW;
    *opened = reader;
    return 0;
}

int32_t fltReadRleRow(RleReader *reader, uint8_t *destination, uint32_t pixelCount) {
    switch (reader->pixelBytes) {
    case 1: return readRow<1>(reader, destination, pixelCount);
    case 2: return readRow<2>(reader, destination, pixelCount);
    case 3: return readRow<3>(reader, destination, pixelCount);
    case 4: return readRow<4>(reader, destination, pixelCount);
    default: return -1;  // a run's pixel is held in 4 bytes; the driver refuses other sizes
    }
}

void fltCloseRleReader(RleReader *reader) {
    closeReader(reader);
    if (reader == &fallbackReader) fltReleaseFallbackReader();
}
