// SPDX-License-Identifier: MIT
// A batch of conversions on worker threads (see batch.h).
#include "batch.h"

#include <string.h>
#ifdef _WIN32
#  include <windows.h>
#endif

#include <ctype.h>

#include <map>

#include "output_file.h"

namespace tgahost {

using namespace tgathreads;

// Puts the input's name, less its folder and last extension, into outDir: "in/a.b.tga" with "out"
// gives "out/a.b." plus the format's extension. outDir must not be empty, since its last character
// is read.
std::string batchOutputName(const std::string &outDir, const std::string &in, FileFormat outFormat) {
#ifdef _WIN32
    const char kSeparators[] = "/\\:";
#else
    const char kSeparators[] = "/";
#endif
    size_t slash = in.find_last_of(kSeparators);
    std::string name = isStandardStream(in) ? "stdin" : slash == std::string::npos ? in : in.substr(slash + 1);
    size_t dot = name.find_last_of('.');
    // A dot in first place belongs to the name, so ".tga" is kept whole rather than becoming
    // empty.
    if (dot != std::string::npos && dot != 0) name.erase(dot);
    std::string folder = outDir;
    // With the Windows separators a folder such as "C:" gets no slash, which would turn a path
    // relative to the drive's current folder into one at its root.
    if (strchr(kSeparators, folder.back()) == nullptr) folder += '/';
    return folder + name + "." + extensionOf(outFormat);
}

// Gives the text by which planWalkedBatch tells whether two outputs are one file. weakly_canonical
// also takes paths whose last parts do not exist yet, as is usual for outputs; "out/../x" and "x"
// get the same key.
std::string outputKey(const fs::path &out) {
    std::error_code failure;
    fs::path key = fs::weakly_canonical(out, failure);
    if (failure) key = fs::absolute(out, failure).lexically_normal();
#ifdef _WIN32
    // Windows names are case-insensitive: X.tga and x.tga are one output. The
    // file systems compare names upper-cased, by the invariant table.
    std::wstring wide = key.wstring();
    std::wstring folded(wide.size(), L'\0');
    // The lengths are passed, so no terminator is counted. An empty name skips the call, and a
    // result of 0, a failure, falls back to the name as it was.
    int made = wide.empty() ? 0
                            : LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, wide.c_str(), int(wide.size()),
                                           &folded[0], int(folded.size()));
    return fs::path(made > 0 ? folded.substr(0, size_t(made)) : wide).u8string();
#else
    return key.string();
#endif
}

// Returns the first part of the path that names a device, spelled as given, or an empty string:
// "a/con.tga" has the parts "a" and "con.tga", whose stem becomes "CON", so "con.tga" is returned.
std::string windowsDeviceName(const std::string &path) {
    static const char *const kDevices[] = {"CON", "PRN", "AUX", "NUL"};
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find_first_of("/\\", start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        // The device is the name before its first dot, whatever follows,
        // and Windows drops trailing dots and spaces from it.
        std::string stem = part.substr(0, part.find('.'));
        while (!stem.empty() && (stem.back() == ' ' || stem.back() == '.')) stem.pop_back();
        // The cast matters for bytes above 127: toupper is undefined for negative values other
        // than EOF.
        for (char &c : stem) c = char(toupper((unsigned char)c));
        bool device = false;
        for (const char *name : kDevices) device = device || stem == name;
        // COM1 to COM9 and LPT1 to LPT9 match; COM0 and COM10 do not. Overwriting device loses
        // nothing, as no name in kDevices has four letters.
        if (stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0))
            device = stem[3] >= '1' && stem[3] <= '9';
        if (device) return part;
        start = end + 1;
    }
    return std::string();
}

std::vector<BatchFile> planBatch(const std::vector<std::string> &inputs, const std::string &outDir,
                                 FileFormat outFormat) {
    std::vector<BatchInput> given(inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) given[i].in = inputs[i];
    return planWalkedBatch(given, outDir, outFormat);
}

// Makes one record per input, at the same index. Inputs that cannot be converted stay in the list
// as skipped with their message, so runBatch reports them in their place.
std::vector<BatchFile> planWalkedBatch(const std::vector<BatchInput> &inputs, const std::string &outDir,
                                       FileFormat outFormat) {
    std::vector<BatchFile> files(inputs.size());
    std::map<std::string, std::string> claimed;
    for (size_t i = 0; i < inputs.size(); ++i) {
        BatchFile &file = files[i];
        file.in = inputs[i].in;
        file.subfolder = inputs[i].subfolder;
        std::string folder = outDir;
        // With "out" and "a/b/" the folder is "out/a/b/"; the subfolder brings its own closing
        // slash.
        if (!file.subfolder.empty()) folder += (folder.back() == '/' ? "" : "/") + file.subfolder;
        file.out = batchOutputName(folder, file.in, outFormat);
#ifdef _WIN32
        std::string device = windowsDeviceName(file.subfolder + file.out.substr(file.out.find_last_of("/\\") + 1));
        if (!device.empty()) {
            file.skipped = true;
            file.messages = "tgahost: " + file.in + ": not converted: its output " + file.out + " holds \"" + device +
                            "\", a Windows device name, not a file name\n";
            continue;
        }
#endif
        // emplace leaves an existing entry alone, so the first input keeps the output and later
        // ones with the same key are skipped, naming that first input.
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

// The signal that guards the folder records also guards next and finished, so convertBatchFiles
// lets go of it before calling convertHeld. Without a signal nothing is locked, and the batch must
// stay on one thread.
void lockFolders(Batch &batch) {
    if (batch.signal != nullptr) lockSignal(batch.signal);
}

void unlockFolders(Batch &batch) {
    if (batch.signal != nullptr) unlockSignal(batch.signal);
}

// The folders below the batch's that a subfolder "a/b/" names: "a", "a/b".
std::vector<std::string> foldersOf(const std::string &subfolder) {
    std::vector<std::string> folders;
    // Parents come before their children, the order enterFolders needs to create them; text after
    // the last slash is not listed.
    for (size_t slash = subfolder.find('/'); slash != std::string::npos; slash = subfolder.find('/', slash + 1))
        folders.push_back(subfolder.substr(0, slash));
    return folders;
}

std::string folderPath(const Batch &batch, const std::string &folder) {
    return batch.outDir + (batch.outDir.back() == '/' ? "" : "/") + folder;
}

// Counts the file as a user of its output's folders, making those that are
// missing (with the mode the umask gives). False with the reason.
bool enterFolders(Batch &batch, const BatchFile &file, std::string &error) {
    // Counting and creating happen under one lock, so that no other worker can remove a folder in
    // between as unused.
    lockFolders(batch);
    bool good = true;
    for (const std::string &folder : foldersOf(file.subfolder)) {
        ++batch.folderUsers[folder];
        if (!good) continue;  // counted all the same: leaveFolders uncounts them all
        std::error_code failure;
        // For a folder that already exists create_directory returns false without an error, so
        // madeFolders holds only what this batch created.
        if (fs::create_directory(pathOf(folderPath(batch, folder)), failure)) batch.madeFolders.insert(folder);
        if (failure) {
            error = "its output folder " + folderPath(batch, folder) + " cannot be made: " + failure.message();
            good = false;
        }
    }
    unlockFolders(batch);
    return good;
}

// Uncounts the file; a folder this batch made that holds nothing once its
// last user has finished is removed (a folder someone wrote into stays).
void leaveFolders(Batch &batch, const BatchFile &file) {
    lockFolders(batch);
    std::vector<std::string> folders = foldersOf(file.subfolder);
    // Innermost first, since a parent is empty only once its child is gone.
    for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) {
        // The count goes down before either test can skip the folder.
        if (--batch.folderUsers[*folder] > 0 || batch.madeFolders.count(*folder) == 0) continue;
        std::error_code failure;
        if (fs::is_empty(pathOf(folderPath(batch, *folder)), failure) && !failure &&
            fs::remove(pathOf(folderPath(batch, *folder)), failure))
            batch.madeFolders.erase(*folder);
    }
    unlockFolders(batch);
}

// Converts one file of a batch, its messages held in its record.
void convertHeld(Batch &batch, BatchFile &file) {
    // A skipped file has its message already and never entered its folders, so it must not leave
    // them either.
    if (file.skipped) return;
    Reporter reporter;
    // Held messages keep the output of parallel workers apart until runBatch releases them in
    // input order.
    reporter.held = &file.messages;
    reporter.verbosity = batch.settings.verbosity;
    std::string error;
    if (enterFolders(batch, file, error)) {
        file.status = convertGuarded(batch.settings, file.in, file.openName, file.out, batch.outFormat, reporter);
    } else {
        reporter.fail(file.in, "not converted: " + error);
        file.status = kExitFailed;
    }
    // Runs after a failed enterFolders too, because that counted the file in all its folders.
    leaveFolders(batch, file);
}

// A worker: takes the next file until none is left.
void convertBatchFiles(void *context) {
    Batch *batch = static_cast<Batch *>(context);
    for (;;) {
        // Reading and advancing next under one lock gives each index to a single worker.
        lockSignal(batch->signal);
        size_t index = batch->next;
        if (index < batch->files.size()) ++batch->next;
        unlockSignal(batch->signal);
        if (index >= batch->files.size()) return;

        BatchFile &file = batch->files[index];
        convertHeld(*batch, file);
        lockSignal(batch->signal);
        // Set only after convertHeld has written status and messages, and under the lock
        // waitForFile reads it with, so the waiting thread finds the record complete.
        file.finished = true;
        ++batch->finished;
        wakeAll(batch->signal);
        unlockSignal(batch->signal);
    }
}

// Waits until file has finished, moving the progress bar as others finish.
void waitForFile(Batch &batch, const BatchFile &file, bool showBar, Reporter &reporter) {
    // No real count equals this value, so the bar is drawn once before the first change.
    size_t shown = size_t(-1);
    lockSignal(batch.signal);
    while (!file.finished) {
        if (showBar && batch.finished != shown) {
            shown = batch.finished;
            // The bar is drawn without the lock so that workers are not held up. The loop then
            // tests file.finished again before waiting, since a wake-up may have come meanwhile.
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

// Handles the files in input order, whichever worker finishes first, and returns how many ended
// with kExitOk. worst is only ever raised, so the caller sets its starting value. With one job, no
// signal or no workers, the calling thread converts each file itself.
size_t runBatch(Batch &batch, int jobs, bool showBar, Reporter &reporter, int &worst) {
    size_t total = batch.files.size();
    WorkerGroup *workers = nullptr;
    if (jobs > 1 && batch.signal != nullptr) {
        workers = startWorkers(jobs, convertBatchFiles, &batch);
        if (workers == nullptr)
            reporter.note(batch.outDir, "no worker thread could be started; the files are converted one by one");
    }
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
    // The workers hold a pointer to batch, so they are joined before the caller can let go of it.
    joinWorkers(workers);
    return converted;
}

}  // namespace tgahost
