// SPDX-License-Identifier: MIT
// What the kit's files share and its tests reach; not installed.
#ifndef TGAHOSTKIT_KIT_INTERNAL_H
#define TGAHOSTKIT_KIT_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "tgahostkit.h"

namespace tgakit {

// How stored pixels are read (TgaRowConverter.storedKind).
enum StoredKind {
    STORED_NONE = 0,
    STORED_INDEX = 1,       // one byte: a palette index
    STORED_GRAY = 2,        // one byte of gray
    STORED_GRAY_ALPHA = 3,  // gray, then alpha
    STORED_RGB555 = 4,      // 15/16 bits: 5-5-5 and the attribute bit 15
    STORED_BGR = 5,
    STORED_BGRA = 6
};

// Fills view from the first count header bytes (fewer than 18: only bytesRead).
void parseHeaderBytes(const uint8_t *bytes, int32_t count, TgaHeaderView *view);

// Records the file's size in view and, from it, whether the file can hold
// the pixels its header claims (holdsPixels).
void noteFileSize(TgaHeaderView *view, int64_t fileSize);

// Alpha bits the pixels (or the colour map's entries) can carry.
int32_t alphaBitsTheDepthHolds(const TgaHeaderView *view);

// The stored kind of a view's pixels, STORED_NONE for a depth the kit cannot
// convert. Indices where the module hands out palette indices.
int32_t storedKindOf(const TgaHeaderView *view);

// The identity of the file fileName names now: known 0 when it cannot be told.
void readFileIdentity(const char *fileName, TgaFileIdentity *identity);

// Whether two identities name the same, unchanged file; an identity that
// was unknown at the start checks nothing.
bool sameFileIdentity(const TgaFileIdentity *before, const TgaFileIdentity *now);
// The extension area with its values and the footer that points at it (at
// areaOffset), as tgaKitWriteExtension appends them: TGA_EXTENSION_BYTES +
// TGA_FOOTER_BYTES bytes.
void packExtension(const TgaExtension *extension, uint32_t areaOffset, uint8_t *bytes);

// The system calls of the safe output, one seam for tests that fail them:
// each sets errno when it fails, as the system's do. open takes O_CREAT,
// O_EXCL, O_TRUNC, O_RDWR and O_WRONLY; writeAt writes count bytes at offset.
struct OutputCalls {
    int (*open)(const char *path, int flags, int mode);
    int64_t (*writeAt)(int descriptor, const void *bytes, size_t count, int64_t offset);
    int (*sync)(int descriptor);
    int (*changeMode)(int descriptor, int mode);
    int (*rename)(const char *from, const char *to);
    int (*link)(const char *from, const char *to);
    int (*unlink)(const char *path);
    int (*close)(int descriptor);
};

// Replaces the calls (null restores the system's).
void setOutputCalls(const OutputCalls *calls);

// Asks the file system for the blocks of an output's first bytes before
// they are written, its size unchanged (Linux; nothing elsewhere, and
// nothing where the system refuses).
void reserveOutputBytes(const TgaKitOutput *output, int64_t bytes);
const OutputCalls &outputCalls();
const OutputCalls &systemOutputCalls();
// Notes a named temporary in the table tgaKitOutputRemoveAll removes on a
// signal, and takes it out again (path must stay valid in between).
void noteLiveTemporary(const char *path);
void noteTemporaryGone(const char *path);

// Held while a named temporary is created and noted, from before its open
// until it is in the table: a signal's tgaKitOutputRemoveAll waits for every
// creation under way, and the ending signals (SIGINT, SIGTERM, SIGHUP) are
// held off on the creating thread meanwhile, so that no temporary is made
// behind the removal's back. refused: the removal has begun, and nothing is
// to be created any more.
class TemporaryCreation {
public:
    TemporaryCreation();
    ~TemporaryCreation();
    TemporaryCreation(const TemporaryCreation &) = delete;
    TemporaryCreation &operator=(const TemporaryCreation &) = delete;
    bool refused() const { return refused_; }

private:
    bool refused_ = false;
#ifndef _WIN32
    bool masked_ = false;
    unsigned char before_[128];  // the thread's signal mask before (a sigset_t)
#endif
};

// The system calls of the stored rows' temporary file (kit_spill.cpp), one
// seam for tests that fail them: each sets errno when it fails, as the
// system's do.
struct SpillCalls {
    // A file without a name in folder, open for reading and writing (O_TMPFILE;
    // on Windows one deleted when closed); -1 when the folder refuses it.
    int (*openUnnamed)(const char *folder);
    // A new file named from pathTemplate (its XXXXXX replaced, as mkstemp).
    int (*openNamed)(char *pathTemplate);
    int (*unlink)(const char *path);
    int64_t (*writeAt)(int descriptor, const void *bytes, size_t count, int64_t offset);
    int64_t (*readAt)(int descriptor, void *bytes, size_t count, int64_t offset);
    int (*close)(int descriptor);
};

// Replaces the calls (null restores the system's).
void setSpillCalls(const SpillCalls *calls);
const SpillCalls &systemSpillCalls();

// A temporary file for stored rows that no way out of the process leaves
// behind: unnamed in $TMPDIR, else in /tmp, else named there and removed at
// once (Windows: the system's temporary folder, deleted on close). Its
// descriptor, or -1 with errno set.
int openSpillFile();

// Writes or reads count bytes at offset, whole; false with errno set (ENOSPC
// for a write that takes nothing, EIO for a read past the end).
bool spillWrite(int descriptor, const void *bytes, size_t count, int64_t offset);
bool spillRead(int descriptor, void *bytes, size_t count, int64_t offset);
void closeSpillFile(int descriptor);

// Asks the system for huge pages in the whole 2 MiB pages of a block (Linux;
// a hint, nothing elsewhere): a band of stored rows then costs a few page
// faults where it cost one every 4 KiB.
void adviseHugePages(void *block, size_t bytes);

// The row conversion's code paths: each includes the ones below it.
enum ConvertPath {
    CONVERT_PORTABLE = 0,  // plain C++: every build, the i686 one included
    CONVERT_SSE2 = 1,      // x86-64's baseline
    CONVERT_SSSE3 = 2,     // byte shuffles
    CONVERT_AVX2 = 3
};

// The best path this processor runs, chosen once per process.
int32_t bestConvertPath();

// Whether this processor (and build) runs path.
bool convertPathRuns(int32_t path);

// tgaKitConvertRow on a given path (one that runs here; the tests compare
// every path with the portable one).
void convertRowOnPath(const TgaRowConverter *converter, const uint8_t *storedRow, uint8_t *out, int32_t path);

// The conversion pixel by pixel, every rule spelled out once: what every loop
// of kit_convert.cpp must equal, and the one used for records whose members
// do not fit together.
void convertRowGeneric(const TgaRowConverter *converter, const uint8_t *storedRow, uint8_t *out);

// The threads a load or save may use: the host's setting
// (tgaKitSetThreads), else the processors the process may run on.
int32_t threadsToUse();

// Rows a whole load converts on threads beside its own: startRowHandOff
// starts up to threads - 1 converters (null when it cannot, or threads is
// below 2: the caller converts each row itself); handOverRow copies a stored
// row to be converted into picture row pictureRow of picture (rows stride
// bytes apart); finishRowHandOff waits for every row handed over to be in
// its place, then ends the threads and frees what they held (null is fine).
struct RowHandOff;
RowHandOff *startRowHandOff(const TgaRowConverter *converter, size_t storedRowBytes, uint8_t *picture, size_t stride,
                            int32_t threads);
void handOverRow(RowHandOff *handOff, const uint8_t *storedRow, int32_t pictureRow);
void finishRowHandOff(RowHandOff *handOff);

// Rows a save has converted ahead on a thread of its own, in the order the
// module asks for them: rowCount rows, firstRow first, then step by step.
// produce writes row's rowBytes into out (scratch: scratchBytes of its own);
// it runs on the producing thread alone. startRowsAhead returns null when
// the thread or its memory cannot be had (the caller converts each row
// itself). takeRowAhead gives the row asked for, valid until the next call,
// or null for a row out of that order; finishRowsAhead stops the producer
// wherever it is, waits for it and frees what it held (null is fine).
typedef void (*ProduceRow)(void *context, int32_t row, uint8_t *out, uint8_t *scratch);
struct RowsAhead;
RowsAhead *startRowsAhead(int32_t firstRow, int32_t step, int32_t rowCount, size_t rowBytes, size_t scratchBytes,
                          ProduceRow produce, void *context);
const uint8_t *takeRowAhead(RowsAhead *ahead, int32_t row);
void finishRowsAhead(RowsAhead *ahead);

}  // namespace tgakit

#endif
