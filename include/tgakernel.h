/* SPDX-License-Identifier: MIT */
/*
 * tgakernel.h - the kernel library: files, memory and palette objects.
 *
 * The module does all its file access and allocation through these calls, and
 * the host links the same library, so a handle the host opens is good for the
 * module (fltInfo works on one). Handles are 32-bit words: 0 or more is an open
 * file, negative means "not opened".
 */
#ifndef TGAKERNEL_H
#define TGAKERNEL_H

#include <stdint.h>

#if defined(_WIN32)
#  define KERNEL_CALL __cdecl
#  if defined(TGAKERNEL_BUILDING)
#    define KERNEL_API __declspec(dllexport)
#  elif defined(TGAKERNEL_STATIC)
#    define KERNEL_API
#  else
#    define KERNEL_API __declspec(dllimport)
#  endif
#else
#  define KERNEL_CALL
#  if defined(TGAKERNEL_BUILDING)
#    define KERNEL_API __attribute__((visibility("default")))
#  else
#    define KERNEL_API
#  endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Open flags (the values of the C runtime's low-level open). */
#define OPEN_READ_ONLY 0x0
#define OPEN_WRITE_ONLY 0x1
#define OPEN_READ_WRITE 0x2
#define OPEN_CREATE 0x100
#define OPEN_TRUNCATE 0x200
#define OPEN_EXCLUSIVE 0x400
#define OPEN_BINARY 0x8000

/* Permission of a created file. A writable file is also readable, as on the
 * platform these values come from. */
#define PERMIT_READ 0x100
#define PERMIT_WRITE 0x80

/* Seek origins. */
#define SEEK_FROM_START 0
#define SEEK_FROM_CURRENT 1
#define SEEK_FROM_END 2

/* kernelAllocFlags flag word: the block comes back filled with zeros. */
#define KERNEL_ALLOC_ZEROED 0x1

/* Entries of a palette: 256 of 4 bytes, blue, green, red, 0. */
#define KERNEL_PALETTE_ENTRIES 256
#define KERNEL_PALETTE_BYTES 1024

typedef struct KernelPalette KernelPalette;

/* Files */

/* Opens fileName with OPEN_* flags; permission (PERMIT_*) applies to a file
 * that OPEN_CREATE creates. Returns a handle, or -1. Unknown flag bits are
 * refused. */
KERNEL_API int32_t KERNEL_CALL kernelOpen(const char *fileName, int32_t openFlags, int32_t permission);

/* Reads up to count bytes; returns the bytes read: count, fewer at end of
 * file, 0 when nothing could be read (end of file, error, a handle that is not
 * open, or a null buffer with a nonzero count). */
KERNEL_API int32_t KERNEL_CALL kernelRead(int32_t file, void *buffer, uint32_t count);

/* Writes count bytes; returns the bytes written (0 when the handle is not
 * open), or -1 for a negative handle, a null buffer with a nonzero count or a
 * count above INT32_MAX, and on a gathering handle whose write to the system
 * failed (kernelGatherWrites). Anything but count is a failure. */
KERNEL_API int32_t KERNEL_CALL kernelWrite(int32_t file, const void *buffer, uint32_t count);

/* Moves the position by offset from SEEK_FROM_*; returns the new position or -1. */
KERNEL_API int64_t KERNEL_CALL kernelSeek(int32_t file, int64_t offset, int32_t origin);

/* Closes the handle; returns 0, or -1 for a handle that was not open and
 * for a gathering handle whose writes did not all reach the file (the
 * handle is closed all the same). */
KERNEL_API int32_t KERNEL_CALL kernelClose(int32_t file);

/* Write gathering. Off by default: every kernelWrite is one write of the
 * system (or several, when it takes part of the bytes at a time). */

/* Sets the calling thread's gathering (0 off, anything else on) and returns
 * the previous setting. While it is on, a file this thread opens for writing
 * collects its writes in a buffer of about 1 MiB of its own (freed on
 * close), written to the system when the next write does not fit, before a
 * kernelSeek or kernelRead on the handle, and at kernelClose; a write of the
 * buffer's size or more goes straight through after what was gathered. A
 * handle whose buffer cannot be allocated writes through. When the system
 * takes less than the whole of such a write, every later kernelWrite on the
 * handle returns -1 and kernelSeek -1, kernelRead 0, and kernelClose returns
 * -1 and keeps the failure for kernelTakeGatherFailure. The setting applies
 * to files opened afterwards; an open handle keeps what it was opened with. */
KERNEL_API int32_t KERNEL_CALL kernelGatherWrites(int32_t on);

/* The system's error number (errno) of the last gathering handle whose writes
 * failed, closed on the calling thread since the last call; 0 when none.
 * Clears it. A host that hands the module a file name checks it after the
 * module's save, which does not look at kernelClose's result. */
KERNEL_API int32_t KERNEL_CALL kernelTakeGatherFailure(void);

/* Read gathering. Off by default: every kernelRead is one read of the
 * system (or several, when it delivers part of the bytes at a time). */

/* Sets the calling thread's read gathering (0 off, KERNEL_READ_AHEAD on and
 * reading ahead, anything else on) and returns the previous setting. While it is on, a regular file this thread
 * opens read-only reads ahead into a buffer of about 1 MiB of its own (freed
 * on close): a kernelRead of less than 64 KiB is served from it, refilled
 * with one read of the system when it runs out; a larger one takes what is
 * buffered and reads the rest straight into the caller's memory. kernelSeek
 * to a place inside the buffer moves within it; elsewhere it drops the
 * buffer. Every result is the one the unbuffered handle gives: the same
 * bytes, a short read at the end of the file and 0 after it, the same
 * positions and failures. A handle whose buffer cannot be allocated reads
 * through. The bytes buffered are those the file held when they were read,
 * so a file changed while a handle reads it may show the change later than
 * unbuffered. The setting applies to files opened afterwards; an open handle
 * keeps what it was opened with.
 * Reading ahead, a handle has a second buffer and a thread of its own, which
 * reads the buffer after the one being taken while the caller takes it (a
 * read ahead that got nothing, at the end of the file or failing, is read
 * again when its bytes are asked for); every read of such a handle is a
 * positioned one, at the place the handle keeps. Where the system has no
 * positioned read (Windows) or the thread cannot start, the handle gathers
 * without reading ahead. */
#define KERNEL_READ_AHEAD 2
KERNEL_API int32_t KERNEL_CALL kernelGatherReads(int32_t on);

/* Memory */

/* Returns a block of size bytes (contents undefined), or null. */
KERNEL_API void *KERNEL_CALL kernelAlloc(uint32_t size);

/* As kernelAlloc; with KERNEL_ALLOC_ZEROED the block is zero-filled. */
KERNEL_API void *KERNEL_CALL kernelAllocFlags(uint32_t size, int32_t flags);

/* Frees a block of either allocation; null is ignored. */
KERNEL_API void KERNEL_CALL kernelFree(void *block);

/* Palette objects */

/* Makes a palette object from 256 entries (blue, green, red, 0) with `colors`
 * meaningful colours (1 to 256). Returns null when colors is out of range or
 * no memory is left. The host owns the object. */
KERNEL_API KernelPalette *KERNEL_CALL kernelCreatePalette(const uint8_t *entries, int32_t colors);

/* The palette's colour count (0 for null). */
KERNEL_API int32_t KERNEL_CALL kernelPaletteColors(const KernelPalette *palette);

/* The palette's 256 entries of 4 bytes (null for null). */
KERNEL_API const uint8_t *KERNEL_CALL kernelPaletteEntries(const KernelPalette *palette);

/* Destroys a palette object; null is ignored. */
KERNEL_API void KERNEL_CALL kernelDestroyPalette(KernelPalette *palette);

/* Diagnostics ------------------------------------------------------------- */
/* For hosts' and tests' leak checks; the module never calls these. */

/* Blocks from kernelAlloc and kernelAllocFlags not yet given to kernelFree,
 * over the whole process. Palette objects are not counted. */
KERNEL_API int32_t KERNEL_CALL kernelLiveBlocks(void);

#ifdef __cplusplus
}
#endif

#endif /* TGAKERNEL_H */
