// SPDX-License-Identifier: MIT
// Output files that never destroy data: every writer writes a temporary beside
// its target (the kit's safe output), and only a complete, flushed and closed
// temporary is renamed over the target. A failure removes the temporary and
// leaves the target as it was.
//
//   OutputFile output;
//   if (!beginOutput(target, OutputOptions(), output, error)) ...;
//   ... write through output.stream (or, by name, to output.path) ...
//   if (!commitOutput(output, error)) ...;   // or abortOutput(output)
//
// The target "-" is standard output: a stream writer writes to stdout itself;
// a writer by name (fltSave, which opens files by name) writes a memory file
// (memfd_create; a temporary file where that is missing) that the commit
// copies to standard output.
#ifndef TGAHOST_OUTPUT_FILE_H
#define TGAHOST_OUTPUT_FILE_H

#include <stddef.h>
#include <stdio.h>

#include <string>

#include "tgahostkit.h"

namespace tgahost {

struct OutputOptions {
    // The writer opens output.path itself (fltSave); stream is left null. The
    // temporary exists (empty) when beginOutput returns.
    bool byName = false;
    // An existing target is left alone: beginOutput and commitOutput refuse
    // with OutputFile::clobberRefused set.
    bool noClobber = false;
};

struct OutputFile {
    std::string target;           // the name asked for ("-": standard output)
    std::string path;             // where the writer writes: the temporary, or /proc/self/fd/N
    FILE *stream = nullptr;       // open for writing on path (stdout for "-"); null with byName
    bool clobberRefused = false;  // the target existed and noClobber left it alone
    TgaKitOutput kit = {};        // the kit's safe output of a file target (a writer by name may write it)

    // Kept by the primitive.
    std::string spoolPath;  // a named temporary standing in for a memory file ("-" by name)
    int descriptor = -1;    // the memory file or spool kept open for the copy ("-" by name)
    bool toStandardOutput = false;
    bool active = false;
};

// True for the name of standard input or output.
bool isStandardStream(const std::string &name);

// Begins an output for target. False with a reason in error (the temporary
// cannot be made, or noClobber found the target); nothing is left behind then.
bool beginOutput(const std::string &target, const OutputOptions &options, OutputFile &output, std::string &error);

// Flushes, checks and closes the stream, then renames the temporary over the
// target (or copies the memory file to standard output). False with a reason
// in error; the temporary is removed and the target is as it was.
bool commitOutput(OutputFile &output, std::string &error);

// Closes and removes the temporary; the target is left as it was. Harmless on
// an output that is not active (committed, aborted, or never begun).
void abortOutput(OutputFile &output);

// Standard input as a file the module can open by name: its bytes spooled into
// an anonymous memory file, named /proc/self/fd/N, or into a temporary file
// where there is none (removed by releaseStandardInput).
struct StandardInput {
    std::string path;       // the name to open
    std::string spoolPath;  // the temporary file, when one stands in for a memory file
    int descriptor = -1;
};

// The bytes a spool holds in memory; past them it goes on in an unlinked
// temporary file in $TMPDIR (else /tmp), which no exit leaves behind. The
// environment's TGAHOST_SPOOL_MEMORY (bytes) replaces it, for tests that
// pass the budget with a few MiB.
const size_t kSpoolMemoryBudget = size_t(64) << 20;
size_t spoolMemoryBudget();

// Reads standard input to its end into a spool. False with a reason in error.
bool spoolStandardInput(StandardInput &input, std::string &error);

// The same for any stream (a FIFO, a process substitution, a device), read
// once to its end; what names it in error.
bool spoolStream(FILE *from, const std::string &what, StandardInput &input, std::string &error);

// Closes the spool and removes its temporary file, if any.
void releaseStandardInput(StandardInput &input);

}  // namespace tgahost

#endif
