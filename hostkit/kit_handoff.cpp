// SPDX-License-Identifier: MIT
// Rows a whole load hands to threads of their own to convert: the module
// decodes a run-length file on the calling thread, one row after the other,
// and the conversion into the picture (as long again, most of it writing
// memory) runs beside it.
#include <string.h>

#include <new>

#include "kit_internal.h"
#include "tgakernel.h"
#include "workers.h"

namespace tgakit {

namespace {

// The stored bytes a chunk of rows holds: a few chunks stay within a
// processor's second-level cache while they wait.
const size_t kChunkBytes = size_t(256) << 10;
const int32_t kMostConverters = 1;
const int32_t kMostChunks = 2 * kMostConverters + 2;

enum ChunkState { CHUNK_FREE, CHUNK_FILLING, CHUNK_READY, CHUNK_CONVERTING };

struct Chunk {
    uint8_t *stored;       // rows in the file's layout
    int32_t *pictureRows;  // each row's place
    int32_t rows;
    ChunkState state;
};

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
    bool ending;
    int32_t convertersWaiting;   // converters asleep for a chunk to be ready
    bool fillerWaiting;          // the calling thread asleep for a chunk to be free
    tgathreads::Signal *signal;  // guards every chunk's state, nextReady, ending and the waits
    tgathreads::WorkerGroup *converters;
};

namespace {

void releaseHandOff(RowHandOff *handOff) {
    for (int32_t i = 0; i < handOff->chunkCount; ++i) {
        if (handOff->chunks[i].stored != nullptr) kernelFree(handOff->chunks[i].stored);
        if (handOff->chunks[i].pictureRows != nullptr) kernelFree(handOff->chunks[i].pictureRows);
    }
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
        if (chunk->state != CHUNK_READY) {
            if (handOff->ending) break;
            ++handOff->convertersWaiting;
            tgathreads::waitSignal(handOff->signal);
            --handOff->convertersWaiting;
            continue;
        }
        chunk->state = CHUNK_CONVERTING;
        handOff->nextReady = (handOff->nextReady + 1) % handOff->chunkCount;
        tgathreads::unlockSignal(handOff->signal);
        for (int32_t i = 0; i < chunk->rows; ++i)
            tgaKitConvertRow(handOff->converter, chunk->stored + size_t(i) * handOff->storedRowBytes,
                             handOff->picture + size_t(chunk->pictureRows[i]) * handOff->stride);
        tgathreads::lockSignal(handOff->signal);
        chunk->state = CHUNK_FREE;
        chunk->rows = 0;
        // Each wake-up costs the system a switch: only a waiting filler is woken.
        if (handOff->fillerWaiting) tgathreads::wakeAll(handOff->signal);
    }
    tgathreads::unlockSignal(handOff->signal);
}

// Hands the chunk being filled to the converters and waits for the next to
// be free.
void handOverChunk(RowHandOff *handOff) {
    tgathreads::lockSignal(handOff->signal);
    handOff->chunks[handOff->filling].state = CHUNK_READY;
    if (handOff->convertersWaiting > 0) tgathreads::wakeOne(handOff->signal);
    handOff->filling = (handOff->filling + 1) % handOff->chunkCount;
    while (handOff->chunks[handOff->filling].state != CHUNK_FREE) {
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
    handOff->chunkCount = 2 * converterCount + 2;
    handOff->signal = tgathreads::makeSignal();
    bool ready = handOff->signal != nullptr;
    for (int32_t i = 0; i < handOff->chunkCount && ready; ++i) {
        Chunk *chunk = &handOff->chunks[i];
        chunk->stored = static_cast<uint8_t *>(kernelAlloc(uint32_t(size_t(handOff->rowsAChunk) * storedRowBytes)));
        chunk->pictureRows = static_cast<int32_t *>(kernelAlloc(uint32_t(handOff->rowsAChunk * sizeof(int32_t))));
        ready = chunk->stored != nullptr && chunk->pictureRows != nullptr;
    }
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

}  // namespace tgakit
