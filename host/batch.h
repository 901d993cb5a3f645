// SPDX-License-Identifier: MIT
// tgahost convert --out-dir: a batch of conversions on worker threads, each
// file's messages written in input order as soon as it and every file before
// it have finished; output names planned first, so that no output silently
// replaces another.
#ifndef TGAHOST_BATCH_H
#define TGAHOST_BATCH_H

#include <stddef.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "conversion.h"
#include "folder_walk.h"
#include "host_common.h"
#include "picture.h"
#include "reporter.h"
#include "workers.h"

namespace tgahost {

// The output name for an input in a batch: its last path part (either slash
// on Windows), with the output format's extension; "stdin" for standard
// input. Plain string work, so that UTF-8 names pass through unchanged on
// every platform.
std::string batchOutputName(const std::string &outDir, const std::string &in, FileFormat outFormat);

// A key that two names of one output share: the absolute, normalised path
// (symbolic links resolved where they exist; case folded where the system
// folds it).
std::string outputKey(const fs::path &out);

// The part of a path (any part: a folder's too) that Windows takes for a
// device whatever its extension, case or trailing dots and spaces (CON, PRN,
// AUX, NUL, COM1-9, LPT1-9), or empty when there is none. Writing "nul.png"
// there writes nothing anywhere; on other systems these are ordinary names.
std::string windowsDeviceName(const std::string &path);

struct BatchFile {
    std::string in;
    std::string subfolder;  // the output's folder below the batch's (-r), "a/b/"
    std::string openName;   // what to open: in, or the spool of standard input
    std::string out;
    std::string messages;      // the failure lines, held until the file's turn
    bool skipped = false;      // not converted: its output name is an earlier file's
    int status = kExitFailed;  // the conversion's
    bool finished = false;     // under the batch's signal
};

struct Batch {
    ConvertSettings settings;
    FileFormat outFormat;
    std::string outDir;
    std::vector<BatchFile> files;
    tgathreads::Signal *signal = nullptr;  // guards next, finished, every file's finished flag and the folders
    size_t next = 0;
    size_t finished = 0;
    // The folders below outDir that files being converted write into, with
    // how many do, and the ones this batch made: a made folder that no file
    // was written into is removed when its last user has finished.
    std::map<std::string, int> folderUsers;
    std::set<std::string> madeFolders;
};

// The batch's files for the inputs, each with its output in outDir. Two
// inputs of one output name (a/x.tga and b/x.tga both make DIR/x.png): the
// first is converted, the later ones are skipped with a message. openName
// is left for the caller (standard input is spooled before workers start).
std::vector<BatchFile> planBatch(const std::vector<std::string> &inputs, const std::string &outDir,
                                 FileFormat outFormat);

// The same for walked inputs: each output in its input's subfolder of
// outDir. On Windows, an output named for a device is skipped with a
// message too.
std::vector<BatchFile> planWalkedBatch(const std::vector<BatchInput> &inputs, const std::string &outDir,
                                       FileFormat outFormat);

// Runs the batch on up to jobs threads (on this one alone when none can be
// started; then the first file that could not start one gets a note) and
// makes each output's folders below outDir before it is written. Writes
// each file's messages in input order. The count of converted files; worst
// gets the highest exit status of the files.
size_t runBatch(Batch &batch, int jobs, bool showBar, Reporter &reporter, int &worst);

}  // namespace tgahost

#endif
