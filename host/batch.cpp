// SPDX-License-Identifier: MIT
// A batch of conversions on worker threads (see batch.h).
#include "batch.h"

#include <string.h>
#ifdef _WIN32
#  include <windows.h>
#endif

#include <map>

#include "output_file.h"

namespace tgahost {

std::string batchOutputName(const std::string &outDir, const std::string &in, FileFormat outFormat) {
#ifdef _WIN32
    const char kSeparators[] = "/\\:";
#else
    const char kSeparators[] = "/";
#endif
    size_t slash = in.find_last_of(kSeparators);
    std::string name = isStandardStream(in) ? "stdin" : slash == std::string::npos ? in : in.substr(slash + 1);
    size_t dot = name.find_last_of('.');
    if (dot != std::string::npos && dot != 0) name.erase(dot);
    std::string folder = outDir;
    if (strchr(kSeparators, folder.back()) == nullptr) folder += '/';
    return folder + name + "." + extensionOf(outFormat);
}

std::string outputKey(const fs::path &out) {
    std::error_code failure;
    fs::path key = fs::weakly_canonical(out, failure);
    if (failure) key = fs::absolute(out, failure).lexically_normal();
#ifdef _WIN32
    // Windows names are case-insensitive: X.tga and x.tga are one output. The
    // file systems compare names upper-cased, by the invariant table.
    std::wstring wide = key.wstring();
    std::wstring folded(wide.size(), L'\0');
    int made = wide.empty() ? 0
                            : LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, wide.c_str(), int(wide.size()),
                                           &folded[0], int(folded.size()));
    return fs::path(made > 0 ? folded.substr(0, size_t(made)) : wide).u8string();
#else
    return key.string();
#endif
}

std::vector<BatchFile> planBatch(const std::vector<std::string> &inputs, const std::string &outDir,
                                 FileFormat outFormat) {
    std::vector<BatchFile> files(inputs.size());
    std::map<std::string, std::string> claimed;
    for (size_t i = 0; i < inputs.size(); ++i) {
        BatchFile &file = files[i];
        file.in = inputs[i];
        file.out = batchOutputName(outDir, file.in, outFormat);
        auto first = claimed.emplace(outputKey(pathOf(file.out)), file.in);
        if (!first.second) {
            file.skipped = true;
            file.messages = "tgahost: " + file.in + ": not converted: its output " + file.out + " is that of " +
                            first.first->second + " too\n";
        }
    }
    return files;
}

namespace {

// Converts one file of a batch, its messages held in its record.
void convertHeld(const Batch &batch, BatchFile &file) {
    if (file.skipped) return;
    Reporter reporter;
    reporter.held = &file.messages;
    reporter.verbosity = batch.settings.verbosity;
    file.status = convertGuarded(batch.settings, file.in, file.openName, file.out, batch.outFormat, reporter);
}

// A worker: takes the next file until none is left.
void convertBatchFiles(void *context) {
    Batch *batch = static_cast<Batch *>(context);
    for (;;) {
        lockSignal(batch->signal);
        size_t index = batch->next;
        if (index < batch->files.size()) ++batch->next;
        unlockSignal(batch->signal);
        if (index >= batch->files.size()) return;

        BatchFile &file = batch->files[index];
        convertHeld(*batch, file);
        lockSignal(batch->signal);
        file.finished = true;
        ++batch->finished;
        wakeAll(batch->signal);
        unlockSignal(batch->signal);
    }
}

// Waits until file has finished, moving the progress bar as others finish.
void waitForFile(Batch &batch, const BatchFile &file, bool showBar, Reporter &reporter) {
    size_t shown = size_t(-1);
    lockSignal(batch.signal);
    while (!file.finished) {
        if (showBar && batch.finished != shown) {
            shown = batch.finished;
            unlockSignal(batch.signal);
            reporter.progress(shown, batch.files.size(), file.in);
            lockSignal(batch.signal);
            continue;
        }
        waitSignal(batch.signal);
    }
    unlockSignal(batch.signal);
}

}  // namespace

size_t runBatch(Batch &batch, int jobs, bool showBar, Reporter &reporter, int &worst) {
    size_t total = batch.files.size();
    WorkerGroup *workers = nullptr;
    if (jobs > 1 && batch.signal != nullptr) workers = startWorkers(jobs, convertBatchFiles, &batch);
    size_t converted = 0;
    for (size_t i = 0; i < total; ++i) {
        BatchFile &file = batch.files[i];
        if (workers != nullptr) {
            // The file's record is no worker's once it has finished.
            waitForFile(batch, file, showBar, reporter);
        } else {
            if (showBar) reporter.progress(i, total, file.in);
            convertHeld(batch, file);
        }
        reporter.release(file.messages);
        if (file.status == kExitOk) ++converted;
        if (file.status > worst) worst = file.status;
    }
    joinWorkers(workers);
    return converted;
}

}  // namespace tgahost
