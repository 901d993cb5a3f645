// SPDX-License-Identifier: MIT
// The banded PNG writer. The caller's thread copies each row into the band
// it belongs to, after the few rows before the band that its dictionary is
// filtered from; a full band goes to the pool, where a thread filters it and
// deflates it as a raw stream primed with the 32 KiB of filtered bytes before
// it and ended with a sync flush (the last band with the stream's end), so the
// bands join into one zlib stream whose Adler-32 is combined from theirs. The
// caller writes finished bands in order and, while it waits, deflates bands
// itself.
#include "png_writer.h"

#include "error_text.h"
#include "png_filter.h"
#include "workers.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <libdeflate.h>
#include <zlib.h>

#include <deque>
#include <new>
#include <vector>

namespace tgahost {

using namespace tgathreads;
namespace {

// deflateTune's limits, in place of those of a deflation's zlib level.
struct MatchSearch {
    int goodLength;
    int lazyLength;  // at zlib's levels 1 to 3 (greedy matching): the longest match whose strings are hashed
    int niceLength;
    int chainLength;
};

// One way to deflate a band: zlib's level and strategy (and search), or
// libdeflate's level with kLibdeflate as the strategy.
struct Deflation {
    int zlibLevel;
    int strategy;
    const MatchSearch *search = nullptr;  // null: the level's own
};

const int kLibdeflate = -1;  // no zlib strategy has this value

const int kMostTries = 3;

// The deflations a band tries, the smallest output kept (the first of equal
// ones), so every try costs a deflate of the band.
struct Tries {
    int count;
    Deflation each[kMostTries];
};

struct PngPreset {
    int filter;      // a PngFilter or kPngFilterAdaptive, for gray and colour rows
    Tries detailed;  // gray and colour bands whose filtered bytes are mostly not 0
    Tries flat;      // gray and colour bands of at least half zeros: drawn or smooth areas
    Tries indexed;   // indexed bands, never filtered
    int memoryLevel;
};

// Measured on the benchmark's pictures (docs/performance.md). After the
// adaptive filter a photograph's bytes are small numbers with little to
// match: Z_RLE (matches at distance one only) gives them the size of zlib's
// level 9 with Z_FILTERED at a sixth of its time. Drawn and smooth areas
// filter to zeros and repeats, which the longer searches of the default
// strategy find. On drawn bands greedy matching that hashes every string
// and follows chains of 64 gives a smaller stream than zlib's level 6 in less
// time (lazy matching gains nothing there); zlib's own greedy levels hash
// only the strings of short matches, and so miss the strokes that follow
// runs of zeros. Palette indices, never filtered, are the dithered strings
// that long searches pay for: there libdeflate's levels are smaller than
// zlib's at the same time or faster at the same size (its 1 below zlib's 6,
// its 6 at half zlib's 6 time and smaller, its 10 and 12 far below zlib's 9).
const int kRle = Z_RLE, kFiltered = Z_FILTERED, kDefault = Z_DEFAULT_STRATEGY;
const MatchSearch kEveryStringChain64 = {4, 258, 258, 64};
const PngPreset kPngPresets[kMaxPngLevel + 1] = {
    {kPngFilterNone, {1, {{0, kDefault}}}, {1, {{0, kDefault}}}, {1, {{0, kDefault}}}, 8},
    {kPngFilterUp, {1, {{1, kRle}}}, {1, {{1, kRle}}}, {1, {{1, kLibdeflate}}}, 8},
    {kPngFilterAdaptive, {1, {{1, kRle}}}, {1, {{1, kDefault}}}, {1, {{1, kLibdeflate}}}, 8},
    {kPngFilterAdaptive, {1, {{1, kRle}}}, {1, {{3, kDefault, &kEveryStringChain64}}}, {1, {{6, kLibdeflate}}}, 8},
    {kPngFilterAdaptive, {1, {{1, kRle}}}, {1, {{9, kDefault}}}, {1, {{10, kLibdeflate}}}, 8},
    {kPngFilterAdaptive, {2, {{1, kRle}, {4, kFiltered}}}, {1, {{9, kDefault}}}, {1, {{10, kLibdeflate}}}, 8},
    {kPngFilterAdaptive,
     {2, {{1, kRle}, {6, kFiltered}}},
     {2, {{9, kDefault}, {9, kFiltered}}},
     {1, {{10, kLibdeflate}}},
     8},
    {kPngFilterAdaptive,
     {2, {{1, kRle}, {9, kFiltered}}},
     {2, {{9, kDefault}, {9, kFiltered}}},
     {1, {{12, kLibdeflate}}},
     8},
    {kPngFilterAdaptive,
     {3, {{1, kRle}, {9, kFiltered}, {9, kDefault}}},
     {3, {{9, kDefault}, {9, kFiltered}, {1, kRle}}},
     {2, {{12, kLibdeflate}, {9, kFiltered}}},
     8},
    {kPngFilterAdaptive,
     {3, {{1, kRle}, {9, kFiltered}, {9, kDefault}}},
     {3, {{9, kDefault}, {9, kFiltered}, {1, kRle}}},
     {2, {{12, kLibdeflate}, {9, kFiltered}}},
     9},
};

const size_t kBandBytes = size_t(1) << 18;    // filtered bytes a band holds at most (at least one row)
const size_t kWindowBytes = size_t(1) << 15;  // deflate's reach back, primed into each band
const size_t kIdatBytes = size_t(1) << 18;    // data of every IDAT chunk but the last

// One band of rows: its raw rows filled by the writer's thread, filtered and
// deflated by any. The band carries the raw rows before it that its
// dictionary is filtered from, so that no thread filters more than its own
// band and those few rows, and the writer's thread only copies rows.
struct Band {
    std::vector<uint8_t> raw;         // rows as taken: the dictionary's rows, then the band's own
    const uint8_t *rows = nullptr;    // raw's rows, or the caller's of writePngPicture
    size_t rowCount = 0;              // in rows
    size_t rowBytes = 0;              // of a raw row
    int pixelBytes = 1;               // the filters' step
    int filter = kPngFilterNone;      // a PngFilter or kPngFilterAdaptive
    size_t firstFiltered = 0;         // raw's first row to filter (the one before it only its prior)
    size_t ownFrom = 0;               // raw's first row of the band itself
    std::vector<uint8_t> filtered;    // the band's rows' filter types and bytes
    std::vector<uint8_t> dictionary;  // the stream's last filtered bytes before the band
    std::vector<uint8_t> packed;      // raw deflate data, byte-aligned at both ends
    size_t filteredBytes = 0;         // filtered's size, kept when it is released
    uLong adler = 1;                  // of filtered
    const PngPreset *preset = nullptr;
    bool indexed = false;
    bool last = false;  // ends the stream
    bool done = false;  // under the pool's signal
    bool failed = false;
};

// Filters raw rows [from, to) of band into out, each against the row before
// it (zeros before the picture's first row).
void filterRows(const Band &band, size_t from, size_t to, const std::vector<uint8_t> &zeros, uint8_t *out) {
    for (size_t row = from; row < to; ++row) {
        const uint8_t *pixels = band.rows + row * band.rowBytes;
        const uint8_t *prior = row > 0 ? pixels - band.rowBytes : zeros.data();
        filterPngRow(band.filter, pixels, prior, band.rowBytes, band.pixelBytes, out);
        out += band.rowBytes + 1;
    }
}

// Filters the band's own rows into filtered and the rows before them into
// its dictionary (their last kWindowBytes).
void filterBand(Band *band) {
    size_t rows = band->rowCount;
    size_t filteredRowBytes = band->rowBytes + 1;
    std::vector<uint8_t> zeros;
    if (band->firstFiltered == 0) zeros.assign(band->rowBytes, 0);
    std::vector<uint8_t> &dictionary = band->dictionary;
    dictionary.resize((band->ownFrom - band->firstFiltered) * filteredRowBytes);
    filterRows(*band, band->firstFiltered, band->ownFrom, zeros, dictionary.data());
    if (dictionary.size() > kWindowBytes) dictionary.erase(dictionary.begin(), dictionary.end() - long(kWindowBytes));
    band->filtered.resize((rows - band->ownFrom) * filteredRowBytes);
    filterRows(*band, band->ownFrom, rows, zeros, band->filtered.data());
}

// libdeflate's compressors of a thread, one a level, made when first used
// (each costs the allocation of its tables), and its scratch memory; freed
// when the thread ends.
struct Compressors {
    libdeflate_compressor *each[13] = {};
    std::vector<uint8_t> scratch;  // a band's bytes, inflated again to find its last block
    Compressors() = default;
    Compressors(const Compressors &) = delete;
    Compressors &operator=(const Compressors &) = delete;
    ~Compressors() {
        for (libdeflate_compressor *compressor : each)
            if (compressor != nullptr) libdeflate_free_compressor(compressor);
    }
};

thread_local Compressors threadCompressors;

// Where a whole raw deflate stream's last block begins and where it ends, in
// bits from the stream's first (the order deflate packs them: from each
// byte's lowest bit), found by inflating it block by block into scratch
// (rawBytes, the stream's inflated size). False for a stream that is not
// one.
bool findLastBlock(const std::vector<uint8_t> &stream, uint8_t *scratch, size_t rawBytes, uint64_t *lastHeader,
                   uint64_t *end) {
    z_stream inflater = {};
    if (inflateInit2(&inflater, -15) != Z_OK) return false;
    inflater.next_in = const_cast<Bytef *>(stream.data());
    inflater.avail_in = uInt(stream.size());
    inflater.next_out = scratch;
    inflater.avail_out = uInt(rawBytes);
    uint64_t header = 0;  // the first block's is the stream's first bit
    bool ended = false, good = false;
    for (;;) {
        // With Z_BLOCK inflate stops after each block's end code: data_type
        // has 128 set there, 64 when the block was the last, and the bits of
        // the last byte taken that it has not used.
        int status = inflate(&inflater, Z_BLOCK);
        uint64_t at = uint64_t(inflater.total_in) * 8 - uint64_t(inflater.data_type & 7);
        if (status == Z_STREAM_END) {
            good = ended && inflater.total_out == rawBytes;
            break;
        }
        if (status != Z_OK) break;
        if ((inflater.data_type & 128) == 0) continue;
        if ((inflater.data_type & 64) != 0) {
            *end = at;
            ended = true;
        } else {
            header = at;
        }
    }
    *lastHeader = header;
    inflateEnd(&inflater);
    return good;
}

// Deflates the band's filtered bytes with libdeflate into packed. Its streams
// have no preset dictionary and always end with a final block: for every
// band but the last, that block's final bit is cleared and an empty stored
// block (a sync flush's four bytes) brings the stream to a byte boundary, so
// that the next band's stream goes on from there.
bool deflateWithLibdeflate(const Band &band, int level, std::vector<uint8_t> &packed) {
    libdeflate_compressor *&compressor = threadCompressors.each[level < 0 ? 0 : level > 12 ? 12 : level];
    if (compressor == nullptr) compressor = libdeflate_alloc_compressor(level);
    if (compressor == nullptr) return false;
    size_t bytes = band.filtered.size();
    packed.resize(libdeflate_deflate_compress_bound(compressor, bytes) + 8);
    size_t made = libdeflate_deflate_compress(compressor, band.filtered.data(), bytes, packed.data(), packed.size());
    if (made == 0) return false;
    packed.resize(made);
    if (band.last) return true;
    std::vector<uint8_t> &scratch = threadCompressors.scratch;
    if (scratch.size() < bytes) scratch.resize(bytes);
    uint64_t lastHeader = 0, end = 0;
    if (!findLastBlock(packed, scratch.data(), bytes, &lastHeader, &end)) return false;
    packed[size_t(lastHeader / 8)] &= uint8_t(~(1u << (lastHeader % 8)));
    // The bits after the end code are zero (the stored block's header, final
    // bit and type 0, and the padding after it), then its lengths 0 and ~0.
    if (end % 8 != 0) packed[size_t(end / 8)] &= uint8_t((1u << (end % 8)) - 1);
    packed.resize(size_t((end + 3 + 7) / 8), 0);
    static const uint8_t kEmptyStoredLengths[4] = {0x00, 0x00, 0xFF, 0xFF};
    packed.insert(packed.end(), kEmptyStoredLengths, kEmptyStoredLengths + 4);
    return true;
}

// Deflates the band's filtered bytes one way into packed; false when zlib
// or memory gives out.
bool deflateOneWay(const Band &band, const Deflation &way, int memoryLevel, std::vector<uint8_t> &packed) {
    if (way.strategy == kLibdeflate) return deflateWithLibdeflate(band, way.zlibLevel, packed);
    z_stream stream = {};
    if (deflateInit2(&stream, way.zlibLevel, Z_DEFLATED, -15, memoryLevel, way.strategy) != Z_OK) return false;
    bool good = true;
    const MatchSearch *search = way.search;
    if (search != nullptr)
        good = deflateTune(&stream, search->goodLength, search->lazyLength, search->niceLength, search->chainLength) ==
               Z_OK;
    if (good && !band.dictionary.empty())
        good = deflateSetDictionary(&stream, band.dictionary.data(), uInt(band.dictionary.size())) == Z_OK;
    try {
        // Stored bands take deflateBound (which covers the stream's end; a sync
        // flush adds an empty stored block); the others start at half their
        // bytes, and the loop below doubles the room when it runs out.
        size_t bytes = band.filtered.size();
        packed.resize(way.zlibLevel == 0 ? deflateBound(&stream, uLong(bytes)) + 16 : bytes / 2 + 1024);
    } catch (const std::bad_alloc &) {
        good = false;
    }
    stream.next_in = const_cast<Bytef *>(band.filtered.data());
    stream.avail_in = uInt(band.filtered.size());
    int flush = band.last ? Z_FINISH : Z_SYNC_FLUSH;
    while (good) {
        stream.next_out = packed.data() + stream.total_out;
        stream.avail_out = uInt(packed.size() - stream.total_out);
        int status = deflate(&stream, flush);
        if (status == Z_STREAM_END || (flush == Z_SYNC_FLUSH && status == Z_OK && stream.avail_out > 0)) break;
        if (status != Z_OK && status != Z_BUF_ERROR) {
            good = false;
            break;
        }
        try {
            packed.resize(packed.size() * 2);
        } catch (const std::bad_alloc &) {
            good = false;
        }
    }
    if (good) packed.resize(stream.total_out);
    deflateEnd(&stream);
    return good;
}

// Filters a band and deflates it in each way its kind tries, keeping the
// smallest; failed when zlib or memory gives out.
void deflateBand(Band *band) {
    const PngPreset &preset = *band->preset;
    bool good = true;
    try {
        filterBand(band);
        const Tries *tries = &preset.indexed;
        if (!band->indexed) {
            size_t zeros = 0;
            for (uint8_t value : band->filtered) zeros += value == 0 ? 1 : 0;
            tries = zeros * 2 >= band->filtered.size() ? &preset.flat : &preset.detailed;
        }
        std::vector<uint8_t> attempt;
        for (int i = 0; good && i < tries->count; ++i) {
            std::vector<uint8_t> &into = i == 0 ? band->packed : attempt;
            good = deflateOneWay(*band, tries->each[i], preset.memoryLevel, into);
            if (good && i > 0 && attempt.size() < band->packed.size()) band->packed.swap(attempt);
        }
    } catch (const std::bad_alloc &) {
        good = false;
    }
    // libdeflate's checksums are zlib's values, several times faster.
    if (good) band->adler = libdeflate_adler32(1, band->filtered.data(), band->filtered.size());
    // A band waiting for its turn to be written holds its raw rows (kept for
    // the writer's next band) and its deflated bytes only.
    band->filteredBytes = band->filtered.size();
    std::vector<uint8_t>().swap(band->filtered);
    std::vector<uint8_t>().swap(band->dictionary);
    band->failed = !good;
}

// The threads every writer of the process shares, and the bands waiting
// for one. The writers' own threads take bands from the queue too.
struct BandPool {
    Signal *signal = nullptr;  // guards queue, stopping and every band's done
    std::deque<Band *> queue;
    WorkerGroup *helpers = nullptr;
    int threads = 1;
    size_t bandsHeld = 0;    // handed over by every writer and not yet written or released
    int writersWaiting = 0;  // in waitForBand: told when a band is done
    bool stopping = false;

    ~BandPool() {
        if (signal == nullptr) return;
        lockSignal(signal);
        stopping = true;
        wakeAll(signal);
        unlockSignal(signal);
        joinWorkers(helpers);
        freeSignal(signal);
    }
};

BandPool pool;

// Runs the first waiting band; called and left with the lock held.
void runQueuedBand() {
    Band *band = pool.queue.front();
    pool.queue.pop_front();
    unlockSignal(pool.signal);
    deflateBand(band);
    lockSignal(pool.signal);
    band->done = true;
    // Only a writer waits for a band; the idle helpers sleep on.
    if (pool.writersWaiting > 0) wakeAll(pool.signal);
}

void helpWithBands(void * /*unused*/) {
    lockSignal(pool.signal);
    for (;;) {
        if (!pool.queue.empty()) {
            runQueuedBand();
        } else if (pool.stopping) {
            break;
        } else {
            waitSignal(pool.signal);
        }
    }
    unlockSignal(pool.signal);
}

// Waits until band is deflated, deflating waiting bands meanwhile.
void waitForBand(Band *band) {
    if (pool.signal == nullptr) return;  // deflated when it was handed over
    lockSignal(pool.signal);
    while (!band->done) {
        if (!pool.queue.empty()) {
            runQueuedBand();
        } else {
            ++pool.writersWaiting;
            waitSignal(pool.signal);
            --pool.writersWaiting;
        }
    }
    unlockSignal(pool.signal);
}

bool bandIsDone(Band *band) {
    if (pool.signal == nullptr) return true;
    lockSignal(pool.signal);
    bool done = band->done;
    unlockSignal(pool.signal);
    return done;
}

// Queues a band for the threads, behind the others or, first, ahead of them.
void handOver(Band *band, bool first = false) {
    if (pool.signal == nullptr) {
        deflateBand(band);
        band->done = true;
        return;
    }
    lockSignal(pool.signal);
    if (first) {
        pool.queue.push_front(band);
    } else {
        pool.queue.push_back(band);
    }
    ++pool.bandsHeld;
    // Whoever wakes, a helper or a waiting writer, takes the band.
    wakeOne(pool.signal);
    unlockSignal(pool.signal);
}

// Deletes a band handed over once it is done.
void releaseBand(Band *band) {
    if (pool.signal != nullptr) {
        lockSignal(pool.signal);
        --pool.bandsHeld;
        unlockSignal(pool.signal);
    }
    delete band;
}

// Whether the writers of the process hold more bands than twice the threads,
// so that a batch of large files keeps as many bands in memory as one file.
bool poolIsCrowded() {
    if (pool.signal == nullptr) return false;
    lockSignal(pool.signal);
    bool crowded = pool.bandsHeld > 2 * size_t(pool.threads);
    unlockSignal(pool.signal);
    return crowded;
}

// Rows a band holds: a test may set them (TGAHOST_PNG_BAND_ROWS) to move the
// joins; otherwise as many as fit kBandBytes, at least one.
size_t bandRowsFor(size_t filteredRowBytes) {
    const char *asked = getenv("TGAHOST_PNG_BAND_ROWS");
    long rowsAsked = asked != nullptr ? strtol(asked, nullptr, 10) : 0;
    if (rowsAsked > 0) return size_t(rowsAsked);
    size_t rows = kBandBytes / filteredRowBytes;
    return rows > 0 ? rows : 1;
}

void putBigEndian(uint8_t *to, uint32_t value) {
    to[0] = uint8_t(value >> 24);
    to[1] = uint8_t(value >> 16);
    to[2] = uint8_t(value >> 8);
    to[3] = uint8_t(value);
}

std::string writeFailure(int savedErrno) {
    return "could not be written completely" + (savedErrno != 0 ? ": " + errorText(savedErrno) : std::string());
}

}  // namespace

void setPngThreads(int threads) {
    if (pool.signal != nullptr || threads <= 1) return;
    pool.signal = makeSignal();
    if (pool.signal == nullptr) return;  // every writer works alone
    pool.threads = threads;
    // The writers' own threads deflate too, so one fewer is started.
    pool.helpers = startWorkers(threads - 1, helpWithBands, nullptr);
}

struct PngWriter {
    FILE *out = nullptr;
    RowLayout layout;
    int pixelBytes = 1;
    size_t rowBytes = 0;
    int filter = kPngFilterNone;
    const PngPreset *preset = nullptr;
    size_t bandRows = 1;
    size_t window = 1;  // bands in flight at most
    int rowsTaken = 0;
    size_t dictionaryRows = 0;    // rows whose filtered bytes fill kWindowBytes
    std::vector<uint8_t> recent;  // the last raw rows taken, up to dictionaryRows + 1
    Band *filling = nullptr;      // the band rows go into
    std::deque<Band *> inFlight;  // handed over, in the file's order
    std::vector<Band *> spare;    // written bands, their buffers kept for the next
    std::vector<uint8_t> chunk;   // IDAT data not yet written
    // A picture whose rows a load places bottom row first: its bands, by
    // their place in the file, handed over as their rows come (the bottom
    // band first); those before bandsWaiting are not handed over yet.
    const uint8_t *picture = nullptr;
    std::vector<Band *> pictureBands;
    size_t bandsWaiting = 0;
    uLong adler = 1;      // of every band written
    bool failed = false;  // a write failed: nothing more is written
    std::string error;
};

namespace {

// Writes one chunk: length, type, data and the CRC of type and data.
bool writeChunk(PngWriter *writer, const char *type, const uint8_t *data, size_t bytes) {
    uint8_t head[8];
    putBigEndian(head, uint32_t(bytes));
    memcpy(head + 4, type, 4);
    uint32_t crc = libdeflate_crc32(0, head + 4, 4);
    if (bytes > 0) crc = libdeflate_crc32(crc, data, bytes);
    uint8_t tail[4];
    putBigEndian(tail, uint32_t(crc));
    errno = 0;
    bool good = fwrite(head, 1, 8, writer->out) == 8 && (bytes == 0 || fwrite(data, 1, bytes, writer->out) == bytes) &&
                fwrite(tail, 1, 4, writer->out) == 4;
    if (!good) {
        writer->failed = true;
        writer->error = writeFailure(errno);
    }
    return good;
}

// Adds stream bytes to the IDAT data, writing every chunk that fills.
bool addIdatData(PngWriter *writer, const uint8_t *data, size_t bytes) {
    while (bytes > 0) {
        size_t room = kIdatBytes - writer->chunk.size();
        size_t taken = bytes < room ? bytes : room;
        writer->chunk.insert(writer->chunk.end(), data, data + taken);
        data += taken;
        bytes -= taken;
        if (writer->chunk.size() == kIdatBytes) {
            if (!writeChunk(writer, "IDAT", writer->chunk.data(), writer->chunk.size())) return false;
            writer->chunk.clear();
        }
    }
    return true;
}

// Keeps a written band for the writer's next one, so that the writer's
// thread copies rows into memory it has touched already.
void retireBand(PngWriter *writer, Band *band) {
    try {
        writer->spare.push_back(band);
    } catch (const std::bad_alloc &) {
        releaseBand(band);
        return;
    }
    if (pool.signal != nullptr) {
        lockSignal(pool.signal);
        --pool.bandsHeld;
        unlockSignal(pool.signal);
    }
}

// A band to fill, its raw rows starting with the rows its dictionary needs
// (none copied for a band of the caller's rows); null when memory gives out.
Band *startBand(PngWriter *writer, bool callersRows) {
    Band *band = nullptr;
    if (!writer->spare.empty()) {
        band = writer->spare.back();
        writer->spare.pop_back();
        std::vector<uint8_t> raw, packed;
        raw.swap(band->raw);
        packed.swap(band->packed);
        *band = Band();
        band->raw.swap(raw);
        band->packed.swap(packed);
    } else {
        band = new (std::nothrow) Band;
        if (band == nullptr) return nullptr;
    }
    band->rowBytes = writer->rowBytes;
    band->pixelBytes = writer->pixelBytes;
    band->filter = writer->filter;
    if (callersRows) return band;
    size_t recentRows = writer->recent.size() / writer->rowBytes;
    band->firstFiltered = recentRows > writer->dictionaryRows ? 1 : 0;
    band->ownFrom = recentRows;
    try {
        band->raw.reserve(writer->recent.size() + writer->bandRows * writer->rowBytes);
        band->raw.assign(writer->recent.begin(), writer->recent.end());
    } catch (const std::bad_alloc &) {
        delete band;
        return nullptr;
    }
    return band;
}

// Writes the first band in flight once it is deflated (waiting for it when
// wait is set); false when it failed or was not done.
bool writeFirstBand(PngWriter *writer, bool wait) {
    Band *band = writer->inFlight.front();
    if (wait) {
        waitForBand(band);
    } else if (!bandIsDone(band)) {
        return false;
    }
    writer->inFlight.pop_front();
    bool good = !writer->failed;
    if (good && band->failed) {
        writer->failed = true;
        writer->error = "out of memory";
        good = false;
    }
    if (good) {
        writer->adler = adler32_combine(writer->adler, band->adler, z_off_t(band->filteredBytes));
        good = addIdatData(writer, band->packed.data(), band->packed.size());
    }
    if (good && band->last) {
        uint8_t check[4];
        putBigEndian(check, uint32_t(writer->adler));
        good = addIdatData(writer, check, 4);
        if (good && !writer->chunk.empty())
            good = writeChunk(writer, "IDAT", writer->chunk.data(), writer->chunk.size());
        if (good) good = writeChunk(writer, "IEND", nullptr, 0);
    }
    // A picture placed from the bottom made all its bands at once: none is
    // reused, and each is freed now, while the threads deflate the others,
    // rather than all at the end.
    if (writer->picture != nullptr) {
        releaseBand(band);
    } else {
        retireBand(writer, band);
    }
    return good;
}

// Hands the filled band over and writes the bands that are done, waiting for
// the oldest while too many are in flight.
bool sendBand(PngWriter *writer) {
    Band *band = writer->filling;
    writer->filling = nullptr;
    band->last = writer->rowsTaken == writer->layout.height;
    band->preset = writer->preset;
    band->indexed = writer->layout.indexed;
    bool last = band->last;
    try {
        if (band->rows == nullptr) {
            // Copied rows; the next band's dictionary rows and their prior
            // are this band's last.
            const std::vector<uint8_t> &raw = band->raw;
            band->rows = raw.data();
            band->rowCount = raw.size() / writer->rowBytes;
            size_t keepBytes = (writer->dictionaryRows + 1) * writer->rowBytes;
            writer->recent.assign(raw.size() > keepBytes ? raw.end() - long(keepBytes) : raw.begin(), raw.end());
        }
        writer->inFlight.push_back(band);
    } catch (const std::bad_alloc &) {
        delete band;
        writer->failed = true;
        writer->error = "out of memory";
        return false;
    }
    handOver(band);
    while (!writer->inFlight.empty()) {
        bool mustWait = writer->inFlight.size() > writer->window || last || poolIsCrowded();
        if (!writeFirstBand(writer, mustWait)) {
            if (writer->failed) return false;
            break;
        }
    }
    return true;
}

bool writeHeaderChunks(PngWriter *writer) {
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    static const uint8_t kColorTypes[] = {0, 4, 2, 6};  // gray, gray and alpha, RGB, RGBA
    const RowLayout &layout = writer->layout;
    errno = 0;
    if (fwrite(kSignature, 1, 8, writer->out) != 8) {
        writer->error = writeFailure(errno);
        return false;
    }
    uint8_t header[13] = {};
    putBigEndian(header, uint32_t(layout.width));
    putBigEndian(header + 4, uint32_t(layout.height));
    header[8] = 8;
    header[9] = layout.indexed ? 3 : kColorTypes[layout.channels - 1];
    if (!writeChunk(writer, "IHDR", header, sizeof header)) return false;
    if (!layout.indexed) return true;
    // Every index a byte can hold has an entry (those past the file's colour
    // map are black, as the rows show them), so that no row names a missing one.
    uint8_t colours[256 * 3];
    for (size_t i = 0; i < 256; ++i) memcpy(colours + 3 * i, layout.palette[i], 3);
    if (!writeChunk(writer, "PLTE", colours, sizeof colours)) return false;
    if (!layout.paletteAlpha) return true;
    // tRNS up to the last entry that is not opaque; the rest are opaque.
    uint8_t alpha[256];
    size_t entries = 0;
    for (int i = 0; i < 256; ++i) {
        alpha[i] = layout.palette[i][3];
        if (alpha[i] != 255) entries = size_t(i) + 1;
    }
    return writeChunk(writer, "tRNS", alpha, entries);
}

}  // namespace

bool openPngWriter(FILE *out, const RowLayout &layout, int level, PngWriter **writer, std::string &error) {
    *writer = nullptr;
    if (layout.width <= 0 || layout.height <= 0) {
        error = "a PNG file cannot hold a picture of " + std::to_string(layout.width) + " x " +
                std::to_string(layout.height) + " pixels";
        return false;
    }
    PngWriter *made = new (std::nothrow) PngWriter;
    if (made == nullptr) {
        error = "out of memory";
        return false;
    }
    const PngPreset &preset = kPngPresets[level < 0 ? 0 : level > kMaxPngLevel ? kMaxPngLevel : level];
    made->out = out;
    made->layout = layout;
    made->pixelBytes = layout.indexed ? 1 : layout.channels;
    made->rowBytes = size_t(layout.width) * size_t(made->pixelBytes);
    made->filter = layout.indexed ? kPngFilterNone : preset.filter;
    made->preset = &preset;
    made->bandRows = bandRowsFor(made->rowBytes + 1);
    made->window = 2 * size_t(pool.threads);
    bool good = true;
    made->dictionaryRows = (kWindowBytes + made->rowBytes) / (made->rowBytes + 1);
    try {
        made->recent.reserve((made->dictionaryRows + 1) * made->rowBytes);
        made->chunk.reserve(kIdatBytes);  // never grows past it
    } catch (const std::bad_alloc &) {
        error = "out of memory";
        good = false;
    }
    if (good) {
        // The zlib header: deflate, a 32 KiB window, no dictionary, and the
        // check bits that make it a multiple of 31.
        const Tries &tries = layout.indexed ? preset.indexed : preset.detailed;
        int zlibLevel = tries.each[0].zlibLevel;
        int levelBits = zlibLevel < 2 ? 0 : zlibLevel < 6 ? 1 : zlibLevel == 6 ? 2 : 3;
        unsigned head = 0x7800u | unsigned(levelBits << 6);
        head += (31 - head % 31) % 31;
        uint8_t zlibHeader[2] = {uint8_t(head >> 8), uint8_t(head)};
        good = writeHeaderChunks(made) && addIdatData(made, zlibHeader, 2);
        if (!good) error = made->error;
    }
    if (!good) {
        freePngWriter(made);
        return false;
    }
    *writer = made;
    return true;
}

bool writePngRow(PngWriter *writer, const uint8_t *row, std::string &error) {
    if (writer->failed) {
        error = writer->error;
        return false;
    }
    if (writer->rowsTaken >= writer->layout.height) {
        error = "more rows than the picture has";
        return false;
    }
    if (writer->filling == nullptr) writer->filling = startBand(writer, false);
    if (writer->filling == nullptr) {
        error = "out of memory";
        return false;
    }
    std::vector<uint8_t> &raw = writer->filling->raw;
    try {
        raw.insert(raw.end(), row, row + writer->rowBytes);
    } catch (const std::bad_alloc &) {
        error = "out of memory";
        return false;
    }
    ++writer->rowsTaken;
    bool bandFull = raw.size() / writer->rowBytes - writer->filling->ownFrom >= writer->bandRows;
    if ((bandFull || writer->rowsTaken == writer->layout.height) && !sendBand(writer)) {
        error = writer->error;
        return false;
    }
    return true;
}

namespace {

// The first picture row a band of the caller's rows reads: its own rows
// come after those its dictionary is filtered from and the row above them
// (the picture's first row has none).
size_t firstRowRead(const PngWriter *writer, size_t first) {
    size_t before = first < writer->dictionaryRows + 1 ? first : writer->dictionaryRows + 1;
    return first - before;
}

// The band of the caller's rows that starts at picture row first; null when
// memory gives out.
Band *pictureBand(PngWriter *writer, const uint8_t *rows, size_t first) {
    size_t height = size_t(writer->layout.height);
    size_t count = writer->bandRows < height - first ? writer->bandRows : height - first;
    Band *band = startBand(writer, true);
    if (band == nullptr) return nullptr;
    size_t before = first - firstRowRead(writer, first);
    band->rows = rows + (first - before) * writer->rowBytes;
    band->rowCount = before + count;
    band->firstFiltered = before > writer->dictionaryRows ? 1 : 0;
    band->ownFrom = before;
    band->last = first + count == height;
    band->preset = writer->preset;
    band->indexed = writer->layout.indexed;
    return band;
}

// Hands over the waiting bands of a picture placed bottom row first whose
// rows are all in place, rows [firstPlaced, height).
bool handOverPlacedBands(PngWriter *writer, size_t firstPlaced) {
    while (writer->bandsWaiting > 0) {
        size_t index = writer->bandsWaiting - 1;
        size_t first = index * writer->bandRows;
        if (firstRowRead(writer, first) < firstPlaced) break;
        Band *band = pictureBand(writer, writer->picture, first);
        if (band == nullptr) {
            writer->failed = true;
            writer->error = "out of memory";
            return false;
        }
        writer->pictureBands[index] = band;
        writer->bandsWaiting = index;
        // Each ahead of the ones below it: when the load ends, the top bands
        // go first, so the file is written while the lower ones deflate.
        handOver(band, true);
    }
    return true;
}

// Writes a picture's bands in the file's order once all are handed over.
bool writePictureBands(PngWriter *writer) {
    try {
        writer->inFlight.insert(writer->inFlight.end(), writer->pictureBands.begin(), writer->pictureBands.end());
    } catch (const std::bad_alloc &) {
        writer->failed = true;
        writer->error = "out of memory";
        return false;
    }
    writer->pictureBands.clear();
    writer->rowsTaken = writer->layout.height;
    while (!writer->inFlight.empty())
        if (!writeFirstBand(writer, true)) return false;
    return true;
}

}  // namespace

bool pngBandsRunAlongside() { return pool.signal != nullptr; }

bool startPngPictureFromBottom(PngWriter *writer, const uint8_t *rows, std::string &error) {
    if (writer->failed || writer->rowsTaken != 0 || writer->picture != nullptr) {
        error = writer->failed ? writer->error : "the picture's rows were taken already";
        return false;
    }
    size_t height = size_t(writer->layout.height);
    size_t bands = (height + writer->bandRows - 1) / writer->bandRows;
    try {
        writer->pictureBands.assign(bands, nullptr);
    } catch (const std::bad_alloc &) {
        error = "out of memory";
        return false;
    }
    writer->picture = rows;
    writer->bandsWaiting = bands;
    return true;
}

bool pngRowsPlacedFrom(PngWriter *writer, int firstPlaced, std::string &error) {
    if (writer->picture == nullptr || firstPlaced < 0) {
        error = "no picture placed from the bottom was started";
        return false;
    }
    if (!writer->failed && handOverPlacedBands(writer, size_t(firstPlaced))) return true;
    error = writer->error;
    return false;
}

bool writePngPicture(PngWriter *writer, const uint8_t *rows, std::string &error) {
    if (writer->picture != nullptr) {
        // Placed from the bottom: the bands left are handed over now.
        if (rows != writer->picture) {
            error = "the picture is not the one started";
            return false;
        }
        if (writer->failed || !handOverPlacedBands(writer, 0) || !writePictureBands(writer)) {
            error = writer->error;
            return false;
        }
        return true;
    }
    if (writer->failed || writer->rowsTaken != 0) {
        error = writer->failed ? writer->error : "the picture's rows were taken one by one already";
        return false;
    }
    size_t height = size_t(writer->layout.height);
    while (size_t(writer->rowsTaken) < height) {
        size_t first = size_t(writer->rowsTaken);
        Band *band = pictureBand(writer, rows, first);
        if (band == nullptr) {
            error = "out of memory";
            return false;
        }
        writer->rowsTaken += int(band->rowCount - band->ownFrom);
        writer->filling = band;
        if (!sendBand(writer)) {
            error = writer->error;
            return false;
        }
    }
    return true;
}

bool finishPng(PngWriter *writer, std::string &error) {
    if (writer->rowsTaken != writer->layout.height) {
        error = "the picture ended after " + std::to_string(writer->rowsTaken) + " of " +
                std::to_string(writer->layout.height) + " rows";
        return false;
    }
    // The last row's band waited for every band before it.
    if (writer->failed || !writer->inFlight.empty()) {
        error = writer->failed ? writer->error : "the picture's last band was not written";
        return false;
    }
    return true;
}

void freePngWriter(PngWriter *writer) {
    if (writer == nullptr) return;
    // A band still queued or deflating is the pool's until it is done.
    for (Band *band : writer->inFlight) {
        waitForBand(band);
        releaseBand(band);
    }
    for (Band *band : writer->pictureBands) {
        if (band == nullptr) continue;
        waitForBand(band);
        releaseBand(band);
    }
    for (Band *band : writer->spare) delete band;
    delete writer->filling;
    delete writer;
}

}  // namespace tgahost
