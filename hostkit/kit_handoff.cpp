// SPDX-License-Identifier: MIT
// Rows converted on threads beside the module's: a whole load hands its rows
// to threads of their own to convert (the module decodes a run-length file
// on the calling thread, one row after the other, and the conversion into
// the picture, as long again, most of it writing memory, runs beside it); a
// save has its rows converted ahead of the module's asking, while the module
// writes the rows before.
#include <string.h>

#include <atomic>
#include <new>

#include "kit_internal.h"
#include "tgakernel.h"
#include "workers.h"

namespace tgakit {

namespace {

// The stored bytes a chunk of rows holds: a few chunks stay within a
// processor's second-level cache while they wait.
const size_t kChunkBytes = size_t(256) << 10;
// A save's chunks: the writes that take them wait for the file system, so
// the rows ahead wait longer, and fewer wake-ups are dearer than the cache.
const size_t kAheadChunkBytes = size_t(1) << 20;
const int32_t kMostConverters = 1;
// Chunks a ring holds. A thread that waits is woken only once half of them
// are there for it: each wake-up costs the system a switch of threads (tens
// of microseconds in a virtual machine), so the waiting side sleeps through
// several chunks at a time.
const int32_t kRingChunks = 4;
const int32_t kMostChunks = kRingChunks;

enum ChunkState { CHUNK_FREE, CHUNK_FILLING, CHUNK_READY, CHUNK_CONVERTING };

struct Chunk {
    uint8_t *stored;       // rows in the file's layout
    int32_t *pictureRows;  // each row's place
    int32_t rows;
    std::atomic<int> state;  // a ChunkState; read without the lock while a side polls
};

// Gives each of count chunks its bytes and room for `entries` row numbers;
// false when one cannot be had (freeChunks frees what was had).
bool allocateChunks(Chunk *chunks, int32_t count, size_t bytes, int32_t entries) {
    for (int32_t i = 0; i < count; ++i) {
        chunks[i].stored = static_cast<uint8_t *>(kernelAlloc(uint32_t(bytes)));
        chunks[i].pictureRows = static_cast<int32_t *>(kernelAlloc(uint32_t(size_t(entries) * sizeof(int32_t))));
        if (chunks[i].stored == nullptr || chunks[i].pictureRows == nullptr) return false;
    }
    return true;
}

void freeChunks(Chunk *chunks, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        if (chunks[i].stored != nullptr) kernelFree(chunks[i].stored);
        if (chunks[i].pictureRows != nullptr) kernelFree(chunks[i].pictureRows);
    }
}

}  // namespace

struct RowHandOff {
    const TgaRowConverter *converter;
    size_t storedRowBytes;
    uint8_t *picture;
    size_t stride;
    int32_t rowsAChunk;
    int32_t chunkCount;
    Chunk chunks[kMostChunks];
    int32_t filling;    // the chunk the calling thread fills
    int32_t nextReady;  // the oldest chunk a converter has not taken, in hand-over order
    std::atomic<bool> ending;
    int32_t readyCount;          // chunks handed over that no converter took yet
    int32_t convertersWaiting;   // converters asleep for a chunk to be ready
    bool fillerWaiting;          // the calling thread asleep for a chunk to be free
    tgathreads::Signal *signal;  // guards every chunk's state, nextReady, ending and the waits
    tgathreads::WorkerGroup *converters;
};

namespace {

void releaseHandOff(RowHandOff *handOff) {
    freeChunks(handOff->chunks, handOff->chunkCount);
    tgathreads::freeSignal(handOff->signal);
    handOff->~RowHandOff();
    kernelFree(handOff);
}

// A converter: takes the chunks in the order they were handed over, converts
// their rows, gives them back; returns once the load has ended and nothing
// is left.
void convertChunks(void *context) {
    RowHandOff *handOff = static_cast<RowHandOff *>(context);
    tgathreads::lockSignal(handOff->signal);
    for (;;) {
        Chunk *chunk = &handOff->chunks[handOff->nextReady];
        if (chunk->state != CHUNK_READY && !handOff->ending) {
            tgathreads::unlockSignal(handOff->signal);
            tgathreads::spinUntil([&] { return chunk->state.load() == CHUNK_READY || handOff->ending.load(); });
            tgathreads::lockSignal(handOff->signal);
            chunk = &handOff->chunks[handOff->nextReady];
        }
        if (chunk->state != CHUNK_READY) {
            if (handOff->ending) break;
            ++handOff->convertersWaiting;
            tgathreads::waitSignal(handOff->signal);
            --handOff->convertersWaiting;
            continue;
        }
        chunk->state = CHUNK_CONVERTING;
        --handOff->readyCount;
        handOff->nextReady = (handOff->nextReady + 1) % handOff->chunkCount;
        tgathreads::unlockSignal(handOff->signal);
        for (int32_t i = 0; i < chunk->rows; ++i)
            tgaKitConvertRow(handOff->converter, chunk->stored + size_t(i) * handOff->storedRowBytes,
                             handOff->picture + size_t(chunk->pictureRows[i]) * handOff->stride);
        tgathreads::lockSignal(handOff->signal);
        chunk->state = CHUNK_FREE;
        chunk->rows = 0;
        if (handOff->fillerWaiting) tgathreads::wakeAll(handOff->signal);
    }
    tgathreads::unlockSignal(handOff->signal);
}

// Hands the chunk being filled to the converters and waits for the next to
// be free.
void handOverChunk(RowHandOff *handOff) {
    tgathreads::lockSignal(handOff->signal);
    handOff->chunks[handOff->filling].state = CHUNK_READY;
    ++handOff->readyCount;
    if (handOff->convertersWaiting > 0 && handOff->readyCount >= handOff->chunkCount / 2)
        tgathreads::wakeOne(handOff->signal);
    handOff->filling = (handOff->filling + 1) % handOff->chunkCount;
    while (handOff->chunks[handOff->filling].state != CHUNK_FREE) {
        // Whoever sleeps first sees to it that the other side is awake.
        if (handOff->convertersWaiting > 0) tgathreads::wakeAll(handOff->signal);
        handOff->fillerWaiting = true;
        tgathreads::waitSignal(handOff->signal);
        handOff->fillerWaiting = false;
    }
    handOff->chunks[handOff->filling].state = CHUNK_FILLING;
    tgathreads::unlockSignal(handOff->signal);
}

}  // namespace

RowHandOff *startRowHandOff(const TgaRowConverter *converter, size_t storedRowBytes, uint8_t *picture, size_t stride,
                            int32_t threads) {
    int32_t converterCount = threads - 1 < kMostConverters ? threads - 1 : kMostConverters;
    if (converterCount < 1 || storedRowBytes == 0 || storedRowBytes > kChunkBytes) return nullptr;
    RowHandOff *handOff = static_cast<RowHandOff *>(kernelAlloc(sizeof(RowHandOff)));
    if (handOff == nullptr) return nullptr;
    new (handOff) RowHandOff();
    handOff->converter = converter;
    handOff->storedRowBytes = storedRowBytes;
    handOff->picture = picture;
    handOff->stride = stride;
    handOff->rowsAChunk = int32_t(kChunkBytes / storedRowBytes);
    handOff->chunkCount = kRingChunks;
    handOff->signal = tgathreads::makeSignal();
    bool ready =
        handOff->signal != nullptr && allocateChunks(handOff->chunks, handOff->chunkCount,
                                                     size_t(handOff->rowsAChunk) * storedRowBytes, handOff->rowsAChunk);
    if (ready) handOff->converters = tgathreads::startWorkers(converterCount, convertChunks, handOff);
    if (handOff->converters == nullptr) {
        releaseHandOff(handOff);
        return nullptr;  // the caller converts each row itself
    }
    handOff->chunks[0].state = CHUNK_FILLING;
    return handOff;
}

void handOverRow(RowHandOff *handOff, const uint8_t *storedRow, int32_t pictureRow) {
    Chunk *chunk = &handOff->chunks[handOff->filling];
    memcpy(chunk->stored + size_t(chunk->rows) * handOff->storedRowBytes, storedRow, handOff->storedRowBytes);
    chunk->pictureRows[chunk->rows++] = pictureRow;
    if (chunk->rows == handOff->rowsAChunk) handOverChunk(handOff);
}

void finishRowHandOff(RowHandOff *handOff) {
    if (handOff == nullptr) return;
    tgathreads::lockSignal(handOff->signal);
    Chunk *last = &handOff->chunks[handOff->filling];
    last->state = last->rows > 0 ? CHUNK_READY : CHUNK_FREE;
    handOff->ending = true;
    tgathreads::wakeAll(handOff->signal);
    tgathreads::unlockSignal(handOff->signal);
    tgathreads::joinWorkers(handOff->converters);
    releaseHandOff(handOff);
}

// -- rows ahead of a save ------------------------------------------------------

struct RowsAhead {
    ProduceRow produce;
    void *context;
    int32_t firstRow, step, rowCount;  // the rows in the order asked for
    size_t rowBytes;
    int32_t rowsAChunk;
    int32_t chunkCount;
    Chunk chunks[kMostChunks];  // chunk k of the order in chunks[k % chunkCount]; pictureRows[0] holds k
    uint8_t *scratch;
    int32_t taken;      // rows of the order the caller took
    int32_t producing;  // the chunk the producer works on or waits for
    bool stopping;
    int32_t freeCount;  // slots given back that the producer did not fill yet
    bool producerWaiting, takerWaiting;
    tgathreads::Signal *signal;  // guards every chunk's state, stopping and the waits
    tgathreads::WorkerGroup *producer;
};

namespace {

void releaseRowsAhead(RowsAhead *ahead) {
    freeChunks(ahead->chunks, ahead->chunkCount);
    if (ahead->scratch != nullptr) kernelFree(ahead->scratch);
    tgathreads::freeSignal(ahead->signal);
    ahead->~RowsAhead();
    kernelFree(ahead);
}

// The producer: chunk after chunk of the order, each into its slot once the
// caller has given it back.
void produceRows(void *context) {
    RowsAhead *ahead = static_cast<RowsAhead *>(context);
    int32_t chunkTotal = (ahead->rowCount + ahead->rowsAChunk - 1) / ahead->rowsAChunk;
    for (int32_t index = 0; index < chunkTotal; ++index) {
        Chunk *chunk = &ahead->chunks[index % ahead->chunkCount];
        tgathreads::lockSignal(ahead->signal);
        while (chunk->state != CHUNK_FREE && !ahead->stopping) {
            ahead->producerWaiting = true;
            tgathreads::waitSignal(ahead->signal);
            ahead->producerWaiting = false;
        }
        bool stop = ahead->stopping;
        if (!stop) --ahead->freeCount;
        tgathreads::unlockSignal(ahead->signal);
        if (stop) return;
        int32_t first = index * ahead->rowsAChunk;
        int32_t rows = ahead->rowCount - first < ahead->rowsAChunk ? ahead->rowCount - first : ahead->rowsAChunk;
        for (int32_t i = 0; i < rows; ++i)
            ahead->produce(ahead->context, ahead->firstRow + (first + i) * ahead->step,
                           chunk->stored + size_t(i) * ahead->rowBytes, ahead->scratch);
        tgathreads::lockSignal(ahead->signal);
        chunk->rows = rows;
        chunk->pictureRows[0] = index;
        chunk->state = CHUNK_READY;
        if (ahead->takerWaiting) tgathreads::wakeAll(ahead->signal);
        tgathreads::unlockSignal(ahead->signal);
    }
}

}  // namespace

RowsAhead *startRowsAhead(int32_t firstRow, int32_t step, int32_t rowCount, size_t rowBytes, size_t scratchBytes,
                          ProduceRow produce, void *context) {
    if (rowCount < 1 || rowBytes == 0 || rowBytes > kAheadChunkBytes) return nullptr;
    RowsAhead *ahead = static_cast<RowsAhead *>(kernelAlloc(sizeof(RowsAhead)));
    if (ahead == nullptr) return nullptr;
    new (ahead) RowsAhead();
    ahead->produce = produce;
    ahead->context = context;
    ahead->firstRow = firstRow;
    ahead->step = step;
    ahead->rowCount = rowCount;
    ahead->rowBytes = rowBytes;
    ahead->rowsAChunk = int32_t(kAheadChunkBytes / rowBytes);
    ahead->chunkCount = kRingChunks;
    ahead->freeCount = kRingChunks;
    ahead->signal = tgathreads::makeSignal();
    ahead->scratch = static_cast<uint8_t *>(kernelAlloc(uint32_t(scratchBytes > 0 ? scratchBytes : 1)));
    bool ready = ahead->signal != nullptr && ahead->scratch != nullptr &&
                 allocateChunks(ahead->chunks, ahead->chunkCount, size_t(ahead->rowsAChunk) * rowBytes, 1);
    if (ready) ahead->producer = tgathreads::startWorkers(1, produceRows, ahead);
    if (ahead->producer == nullptr) {
        releaseRowsAhead(ahead);
        return nullptr;
    }
    return ahead;
}

const uint8_t *takeRowAhead(RowsAhead *ahead, int32_t row) {
    int32_t order = ahead->taken;
    if (order >= ahead->rowCount || row != ahead->firstRow + order * ahead->step) return nullptr;
    int32_t index = order / ahead->rowsAChunk;
    Chunk *chunk = &ahead->chunks[index % ahead->chunkCount];
    tgathreads::lockSignal(ahead->signal);
    if (order % ahead->rowsAChunk == 0 && index > 0) {
        // The chunk before is done with: its slot goes back to the producer.
        Chunk *done = &ahead->chunks[(index - 1) % ahead->chunkCount];
        done->state = CHUNK_FREE;
        ++ahead->freeCount;
        if (ahead->producerWaiting && ahead->freeCount >= ahead->chunkCount / 2) tgathreads::wakeAll(ahead->signal);
    }
    while (chunk->state != CHUNK_READY || chunk->pictureRows[0] != index) {
        if (ahead->producerWaiting) tgathreads::wakeAll(ahead->signal);
        ahead->takerWaiting = true;
        tgathreads::waitSignal(ahead->signal);
        ahead->takerWaiting = false;
    }
    tgathreads::unlockSignal(ahead->signal);
    ahead->taken = order + 1;
    return chunk->stored + size_t(order % ahead->rowsAChunk) * ahead->rowBytes;
}

void finishRowsAhead(RowsAhead *ahead) {
    if (ahead == nullptr) return;
    tgathreads::lockSignal(ahead->signal);
    ahead->stopping = true;
    tgathreads::wakeAll(ahead->signal);
    tgathreads::unlockSignal(ahead->signal);
    tgathreads::joinWorkers(ahead->producer);
    releaseRowsAhead(ahead);
}

}  // namespace tgakit
