// SPDX-License-Identifier: MIT
// tgahost: the reference host of the TGA module. It opens the module as any
// host does (dlopen or LoadLibrary, operations by name) and uses it to
// describe, load and convert TGA files.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#ifdef _WIN32
#  include <io.h>
#  include <windows.h>
#else
#  include <unistd.h>
#endif

#include <algorithm>
#include <ctime>
#include <exception>
#include <filesystem>
#include <iostream>
#include <map>
#include <new>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "command_line.h"
#include "error_text.h"
#include "host_common.h"
#include "info_command.h"
#include "inputs.h"
#include "output_file.h"
#include "picture.h"
#include "picture_writer.h"
#include "reporter.h"
#include "tga_convert.h"
#include "tgafilter.h"
#include "tgahostkit.h"
#include "tgakernel.h"
#include "workers.h"

namespace tgahost {
namespace {

// -- info --------------------------------------------------------------------

// -- load --------------------------------------------------------------------

struct LoadCommand {
    std::string file;
    bool asJson = false;
    LoadOptions options;
    bool bandGiven = false;  // --first or --count on the command line
    std::string rawOut;
};

// Why a load of a band ended early, when the band itself is the cause: it
// reaches outside the picture's rows. Empty otherwise.
std::string bandOutside(const LoadCommand &command, const LoadedImage &loaded) {
    const auto &header = loaded.header;
    if (!command.bandGiven || header.bytesRead != tgaKitHeaderBytes() || header.runLength) return std::string();
    int64_t first = command.options.firstRow;
    int64_t count = command.options.rowCount >= 0 ? command.options.rowCount : header.height;
    if (first >= 0 && first + count <= header.height) return std::string();
    std::string band = count <= 1 ? "row " + std::to_string(first)
                                  : "rows " + std::to_string(first) + " to " + std::to_string(first + count - 1);
    if (header.height == 0) return "the band (" + band + ") lies outside the picture, which has no rows";
    return "the band (" + band + ") lies outside the picture's rows 0 to " + std::to_string(header.height - 1);
}

int runLoad(const TgaModule &module, const LoadCommand &command) {
    Reporter reporter;
    InputNames inputs;
    std::string openName = inputs.open(command.file);
    if (openName.empty()) {
        reporter.fail(command.file, std::string(tgaKitResultText(RESULT_OPEN_FAILED)) + ": " + inputs.failure,
                      RESULT_OPEN_FAILED);
        return 1;
    }
    // The rows go to a temporary beside the raw file as they come; it
    // replaces the raw file only when complete.
    OutputFile raw;
    std::string rawError;
    bool rawBegun = !command.rawOut.empty() && beginOutput(command.rawOut, OutputOptions(), raw, rawError);
    LoadedImage loaded;
    // A directory would open and read 0 bytes; a missing file's reason is the
    // system's. Neither reaches the module.
    std::string problem = inputProblem(openName);
    if (problem.empty()) {
        loadTga(module, openName, command.options, rawBegun ? raw.stream : nullptr, loaded);
    } else {
        loaded.result = RESULT_OPEN_FAILED;
        loaded.bitmap.orientation = loaded.bitmap.colorOrder = -1;
    }
    std::string failure;
    if (loaded.result != RESULT_OK) {
        std::string band = bandOutside(command, loaded);
        failure = !problem.empty() ? problem : !band.empty() ? band : loadFailure(loaded.result);
        if (loaded.result == RESULT_FAIL || loaded.result == RESULT_BAD_FORMAT)
            failure = notTgaText(command.file, openName, failure);
    }
    const BitmapDesc &bitmap = loaded.bitmap;
    bool havePalette = !loaded.paletteEntries.empty();

    if (command.asJson) {
        json palette = nullptr;
        if (havePalette) {
            palette = json::array();
            for (int i = 0; i < loaded.paletteColors; ++i) {
                const uint8_t *entry = &loaded.paletteEntries[size_t(i) * 4];
                palette.push_back({entry[0], entry[1], entry[2]});
            }
        }
        json rows = json::array();
        for (const DeliveredRow &row : loaded.rows) rows.push_back({{"rowIndex", row.rowIndex}, {"flags", row.flags}});
        json line = {{"file", command.file},
                     {"result", loaded.result},
                     {"message", loaded.result == RESULT_OK ? std::string(tgaKitResultText(RESULT_OK)) : failure},
                     {"colors", bitmap.colors},
                     {"orientation", bitmap.orientation},
                     {"colorOrder", bitmap.colorOrder},
                     {"palette", palette},
                     {"rows", rows}};
        std::cout << jsonLine(line) << "\n";
    } else {
        std::cout << command.file << ": result " << loaded.result << " (" << tgaKitResultText(loaded.result) << ")\n"
                  << "colors " << bitmap.colors << ", orientation " << bitmap.orientation << " ("
                  << orientationText(bitmap.orientation) << "), colorOrder " << bitmap.colorOrder << " ("
                  << colorOrderText(bitmap.colorOrder) << ")\n";
        if (havePalette) {
            std::cout << "palette of " << loaded.paletteColors << " colours (blue green red):\n";
            for (int i = 0; i < loaded.paletteColors; ++i) {
                const uint8_t *entry = &loaded.paletteEntries[size_t(i) * 4];
                std::cout << "  " << i << ": " << int(entry[0]) << " " << int(entry[1]) << " " << int(entry[2]) << "\n";
            }
        } else {
            std::cout << "no palette\n";
        }
        std::cout << loaded.rows.size() << " rows delivered:\n";
        for (const DeliveredRow &row : loaded.rows) {
            char flags[16];
            snprintf(flags, sizeof flags, "0x%02X", unsigned(row.flags));
            std::cout << "  row " << row.rowIndex << " flags " << flags << "\n";
        }
    }
    std::cout.flush();

    bool good = loaded.result == RESULT_OK;
    if (!command.rawOut.empty()) {
        bool written = rawBegun;
        if (written && loaded.rawErrno != 0) {
            rawError = errorText(loaded.rawErrno);
            written = false;
        }
        if (written) {
            written = commitOutput(raw, rawError);
        } else {
            abortOutput(raw);
        }
        if (!written) {
            reporter.fail(command.rawOut, "the raw rows could not be written: " + rawError);
            good = false;
        }
    }
    if (loaded.result != RESULT_OK) reporter.fail(command.file, failure, loaded.result);
    // The module reads run-length files whole: a band is not applied.
    if (command.bandGiven && loaded.header.bytesRead == tgaKitHeaderBytes() && loaded.header.runLength) {
        reporter.note(command.file, "--first and --count are ignored for run-length files: every row is delivered");
    }
    return good ? 0 : 1;
}

// -- convert -----------------------------------------------------------------

struct ConvertCommand {
    std::vector<std::string> files;
    std::string outDir;
    bool outDirGiven = false;  // --out-dir on the command line (an empty one is refused)
    std::string to;
    int bitsPerPixel = 0;  // 0: the default for each picture
    std::string alpha = "auto";
    bool noExtension = false;
    bool noClobber = false;
    int pngLevel = kDefaultPngLevel;
    int jobs = 0;  // 0: one per online processor
};

// Exit statuses.

// What every conversion of a run shares; read-only while files convert.
struct ConvertSettings {
    const TgaModule *module;
    int bitsPerPixel;
    int pngLevel;
    int32_t alphaRule;  // TgaAlphaRule
    bool noExtension;
    bool noClobber;
};

int32_t alphaRuleOf(const std::string &name) {
    return name == "keep" ? TGAKIT_ALPHA_KEEP : name == "opaque" ? TGAKIT_ALPHA_OPAQUE : TGAKIT_ALPHA_AUTO;
}

void noteAlphaMadeOpaque(const std::string &fileName, Reporter &reporter) {
    reporter.note(fileName, "every alpha value is 0; written opaque (--alpha keep keeps it)");
}

// Reads any input into a picture: TGA through the module, the rest directly.
// openName is what to open (the spool of standard input for "-").
// view is the input's, read once for its format and its load.
bool readInput(const ConvertSettings &settings, const std::string &fileName, const std::string &openName,
               const TgaHeaderView &view, FileFormat inFormat, Picture &picture, Reporter &reporter) {
    if (inFormat != FileFormat::Tga) {
        std::string error;
        if (!readPicture(openName, picture, error)) {
            reporter.fail(fileName, error);
            return false;
        }
        return true;
    }
    int32_t code = RESULT_OK;
    std::string error;
    bool alphaAllZero = false;
    if (!loadPicture(*settings.module, openName, view, settings.alphaRule, picture, code, error, alphaAllZero)) {
        if (code != RESULT_OK) {
            reporter.fail(fileName, loadFailure(code), code);
        } else {
            reporter.fail(fileName, error);
        }
        return false;
    }
    if (alphaAllZero) noteAlphaMadeOpaque(fileName, reporter);
    return true;
}

// The version as the extension area keeps it: major x 100 + minor.
int32_t versionTimes100() {
    char *rest = nullptr;
    long major = strtol(TGAHOST_VERSION, &rest, 10);
    long minor = *rest == '.' ? strtol(rest + 1, nullptr, 10) : 0;
    return int32_t(major * 100 + minor);
}

// tgahost's extension area: software ID and version, the date and time of
// the save (the kit sets the attributes type from what the file holds).
TgaExtension savedExtension() {
    TgaExtension extension;
    memset(&extension, 0, sizeof extension);
    snprintf(extension.softwareId, sizeof extension.softwareId, "tgahost");
    extension.softwareVersion = versionTimes100();
    extension.softwareLetter = ' ';
    time_t now = time(nullptr);
    struct tm local = {};
#ifdef _WIN32
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    extension.year = local.tm_year + 1900;
    extension.month = local.tm_mon + 1;
    extension.day = local.tm_mday;
    extension.hour = local.tm_hour;
    extension.minute = local.tm_min;
    extension.second = local.tm_sec;
    return extension;
}

// Saves picture as the TGA file out through an OutputFile: the target is
// replaced only by a complete file, and left as it was on any failure.
bool saveOutputTga(const ConvertSettings &settings, const Picture &picture, const std::string &out,
                   Reporter &reporter) {
    int depth = settings.bitsPerPixel != 0 ? settings.bitsPerPixel : defaultSaveDepth(picture);
    // tgahost's own refusal, before the module is called or a temporary is
    // made: no code.
    std::string tooLarge = saveSizeRefusal(picture, depth);
    if (!tooLarge.empty()) {
        reporter.fail(out, "not saved: " + tooLarge);
        return false;
    }
    OutputOptions options;
    options.byName = true;  // fltSave opens the file by name
    options.noClobber = settings.noClobber;
    OutputFile output;
    std::string error, note;
    if (!beginOutput(out, options, output, error)) {
        if (output.clobberRefused) {
            reporter.fail(out, "not saved: " + error);
        } else {
            reporter.fail(out, "not saved: " + error, RESULT_CREATE_FAILED);
        }
        return false;
    }
    int32_t code = 0;
    TgaExtension extension = savedExtension();
    if (!saveTga(*settings.module, picture, output.kit, depth, settings.noExtension ? nullptr : &extension, code, error,
                 note)) {
        abortOutput(output);
        reporter.fail(out, "not saved: " + error, code);
        return false;
    }
    if (!commitOutput(output, error)) {
        reporter.fail(out, "not saved: " + error);
        return false;
    }
    if (!note.empty()) reporter.note(out, note);
    return true;
}

// A TGA file to PNG, PAM, PPM or PGM, row by row into the output as it is
// decoded. The output is a temporary until the last row is in; a failure
// removes it.
bool streamOne(const ConvertSettings &settings, const std::string &in, const std::string &openName,
               const TgaHeaderView &view, const std::string &out, FileFormat outFormat, Reporter &reporter) {
    OutputOptions options;
    options.noClobber = settings.noClobber;
    OutputFile output;
    std::string error;
    if (!beginOutput(out, options, output, error)) {
        reporter.fail(out, "not saved: " + error);
        return false;
    }
    int32_t code = RESULT_OK;
    bool outputFailed = false;
    bool alphaAllZero = false;
    bool good = streamTgaPicture(*settings.module, openName, view, output.stream, outFormat, settings.pngLevel,
                                 settings.alphaRule, code, outputFailed, alphaAllZero, error);
    if (good && !commitOutput(output, error)) {
        good = false;
        outputFailed = true;
    }
    if (good) {
        if (alphaAllZero) noteAlphaMadeOpaque(in, reporter);
        return true;
    }
    abortOutput(output);
    if (code != RESULT_OK) {
        reporter.fail(in, loadFailure(code), code);
    } else if (outputFailed) {
        reporter.fail(out, "not saved: " + error);
    } else {
        reporter.fail(in, error);
    }
    return false;
}

// Converts in (opened as openName: the spool of standard input for "-", empty
// when that could not be made) into out. An output that is the input (by any
// name) is safe: the input is read before the output's temporary replaces it.
// kExitOk, kExitFailed, or kExitUsage for a conversion tgahost does not make
// (a picture to a picture format).
int convertOne(const ConvertSettings &settings, const std::string &in, const std::string &openName,
               const std::string &out, FileFormat outFormat, Reporter &reporter) {
    if (settings.noClobber && !isStandardStream(out) && fs::exists(fs::symlink_status(pathOf(out)))) {
        reporter.fail(out, "not saved: exists already; left alone (--no-clobber)");
        return kExitFailed;
    }
    if (openName.empty()) {
        reporter.fail(in, std::string(tgaKitResultText(RESULT_OPEN_FAILED)) + ": standard input could not be read",
                      RESULT_OPEN_FAILED);
        return kExitFailed;
    }
    // A directory would open and read 0 bytes; a missing file's reason is the
    // system's.
    std::string problem = inputProblem(openName);
    if (!problem.empty()) {
        reporter.fail(in, problem);
        return kExitFailed;
    }
    // One read of the input's start gives its format and, for TGA, the view its load takes.
    TgaHeaderView view = {};
    bool opened = tgaKitReadHeaderOfFile(openName.c_str(), &view) != RESULT_OPEN_FAILED;
    FileFormat inFormat = opened ? formatOfStart(view.startBytes, size_t(view.bytesRead)) : FileFormat::Unknown;
    if (outFormat != FileFormat::Tga) {
        if (inFormat == FileFormat::Tga)
            return streamOne(settings, in, openName, view, out, outFormat, reporter) ? kExitOk : kExitFailed;
        reporter.fail(in, std::string("not converted: a ") + formatName(inFormat) +
                              " file; only TGA files convert to " + extensionOf(outFormat) +
                              " (convert pictures to .tga)");
        return kExitUsage;
    }
    Picture picture;
    if (!readInput(settings, in, openName, view, inFormat, picture, reporter)) return kExitFailed;
    return saveOutputTga(settings, picture, out, reporter) ? kExitOk : kExitFailed;
}

// convertOne, with running out of memory (or any other exception) that file's
// failure: the batch goes on.
int convertGuarded(const ConvertSettings &settings, const std::string &in, const std::string &openName,
                   const std::string &out, FileFormat outFormat, Reporter &reporter) {
    try {
        return convertOne(settings, in, openName, out, outFormat, reporter);
    } catch (const std::bad_alloc &) {
        reporter.fail(in, tgaKitResultText(RESULT_NO_MEMORY), RESULT_NO_MEMORY);
    } catch (const std::exception &failure) {
        reporter.fail(in, std::string("not converted: ") + failure.what());
    }
    return kExitFailed;
}

// The output name for an input in a batch: its last path part (either slash
// on Windows), with the output format's extension; "stdin" for standard
// input. Plain string work, so that UTF-8 names pass through unchanged on
// every platform.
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

// A key that two names of one output share: the absolute, normalised path
// (symbolic links resolved where they exist).
std::string outputKey(const fs::path &out) {
    std::error_code failure;
    fs::path key = fs::weakly_canonical(out, failure);
    if (failure) key = fs::absolute(out, failure).lexically_normal();
    return key.string();
}

// A batch: files convert on worker threads, each taking the next file not
// yet taken; the main thread writes each file's messages in input order as
// soon as it and every file before it have finished.
struct BatchFile {
    std::string in;
    std::string openName;  // what to open: in, or the spool of standard input
    std::string out;
    std::string messages;      // the failure lines, held until the file's turn
    bool skipped = false;      // not converted: its output name is an earlier file's
    int status = kExitFailed;  // convertOne's
    bool finished = false;     // under the batch's signal
};

struct Batch {
    ConvertSettings settings;
    FileFormat outFormat;
    std::vector<BatchFile> files;
    Signal *signal = nullptr;  // guards next, finished and every file's finished flag
    size_t next = 0;
    size_t finished = 0;
};

// Converts one file of a batch, its messages held in its record.
void convertHeld(const Batch &batch, BatchFile &file) {
    if (file.skipped) return;
    Reporter reporter;
    reporter.held = &file.messages;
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

// Runs the batch on up to jobs threads (on this one alone when none can be
// started) and writes each file's messages in input order. The count of
// converted files; worst gets the highest exit status of the files.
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

int runConvert(const TgaModule &module, const ConvertCommand &command) {
    Reporter reporter;
    InputNames inputs;
    ConvertSettings settings = {
        &module,          command.bitsPerPixel, command.pngLevel, alphaRuleOf(command.alpha), command.noExtension,
        command.noClobber};
    if (!command.outDirGiven) {
        const std::string &in = command.files[0], &out = command.files[1];
        bool toStdout = isStandardStream(out);
        FileFormat outFormat = toStdout ? formatOfName("." + command.to) : formatOfName(out);
        if (outFormat == FileFormat::Unknown) {
            reporter.fail(out, "unknown output format: name it .png, .pam, .ppm, .pgm or .tga");
            return kExitUsage;
        }
        if (command.bitsPerPixel != 0 && outFormat != FileFormat::Tga) {
            reporter.fail(out, "--bpp applies to TGA output only");
            return kExitUsage;
        }
        int status = convertGuarded(settings, in, inputs.open(in), out, outFormat, reporter);
        // Standard output holds the file itself.
        if (status == kExitOk && !toStdout) std::cout << in << " -> " << out << "\n";
        return status;
    }

    FileFormat outFormat = formatOfName("." + (command.to.empty() ? std::string("png") : command.to));
    if (command.bitsPerPixel != 0 && outFormat != FileFormat::Tga) {
        reporter.fail(command.outDir, "--bpp applies to TGA output (--to tga) only");
        return kExitUsage;
    }
    std::error_code failure;
    fs::create_directories(pathOf(command.outDir), failure);
    if (failure || !fs::is_directory(pathOf(command.outDir))) {
        reporter.fail(command.outDir, "the output folder cannot be made: " + failure.message());
        return kExitFailed;
    }
    Batch batch;
    batch.settings = settings;
    batch.outFormat = outFormat;
    batch.files.resize(command.files.size());
    // Two inputs of one output name (a/x.tga and b/x.tga both make DIR/x.png):
    // the first is converted, the later ones are reported and left out, so
    // that no output silently replaces another.
    std::map<std::string, std::string> claimed;
    for (size_t i = 0; i < command.files.size(); ++i) {
        BatchFile &file = batch.files[i];
        file.in = command.files[i];
        // Standard input is spooled here, before any worker starts.
        file.openName = inputs.open(file.in);
        file.out = batchOutputName(command.outDir, file.in, outFormat);
        auto first = claimed.emplace(outputKey(pathOf(file.out)), file.in);
        if (!first.second) {
            file.skipped = true;
            file.messages = "tgahost: " + file.in + ": not converted: its output " + file.out + " is that of " +
                            first.first->second + " too\n";
        }
    }
    size_t total = batch.files.size();
    int jobs = command.jobs > 0 ? command.jobs : usableProcessors();
    if (size_t(jobs) > total) jobs = int(total);
    batch.signal = makeSignal();
    bool showBar = stderrIsTerminal();
    int worst = kExitOk;
    size_t converted = runBatch(batch, jobs, showBar, reporter, worst);
    freeSignal(batch.signal);
    if (showBar) {
        reporter.progress(total, total, "");
        fputc('\n', stderr);
        reporter.barShown = false;
    }
    std::cout << "converted " << converted << " of " << total << " files into " << command.outDir << "\n";
    return worst;
}

// "tgahost 1.0.0" from the build's one version, and the module the kit
// opens, by the file it resolves to (which carries the module's version).
void printVersion(const std::string &modulePath) {
    printf("tgahost %s\n", TGAHOST_VERSION);
    TgaModule module = {};
    char error[4096 + 512];
    if (tgaKitOpenModule(modulePath.c_str(), &module, error, sizeof error) != TGAKIT_OK) {
        printf("module: not found (%s)\n", error);
        return;
    }
    std::error_code failure;
    fs::path resolved = fs::canonical(pathOf(module.path), failure);
    printf("module: %s\n", failure ? module.path : resolved.u8string().c_str());
    tgaKitCloseModule(&module);
}

int run(int argc, char **argv) {
    CLI::App app{std::string("tgahost: the reference host of the TGA module (") + kModuleName +
                     ").\n"
                     "It opens the module at run time, as any host does, and uses it to describe,\n"
                     "load and convert TGA files.",
                 "tgahost"};
    app.set_version_flag("--version", std::string(TGAHOST_VERSION), "tgahost's version and the module it opens");
    app.require_subcommand(1);
    // The same options on every platform: a file name may start with '/'.
    app.allow_windows_style_options(false);
    std::string modulePath;
#ifdef _WIN32
    app.add_option("--module", modulePath,
                   "The module to open (default: $TGAFILTER_MODULE, else tgafilter.dll next to tgahost)");
#else
    app.add_option("--module", modulePath,
                   "The module to open (default: $TGAFILTER_MODULE, else libtgafilter.so next to "
                   "tgahost, else the one beside libtgahostkit, in the installation's library folder)");
#endif
    app.footer("Exit status: 0 when everything succeeded, 1 when a file failed, 2 for usage errors.");

    std::string helpTopic;
    CLI::App *help = app.add_subcommand("help", "Show the help of tgahost, or of one command: tgahost help convert");
    help->add_option("COMMAND", helpTopic, "info, load or convert");

    std::vector<std::string> infoFiles;
    bool infoJson = false;
    CLI::App *info = app.add_subcommand(
        "info",
        "Describe TGA files (header only): kind, size, depth, coding, origin, alpha, the extension area, "
        "and the module's own answer (fltInfo); every file convert reads is described");
    info->add_flag("--json", infoJson,
                   "One JSON object per file: file, result, message and, when described, formatId, width, height, "
                   "bitsPerPixel, imageSize, compression (text or null), orientation, colorOrder (the module's; null "
                   "when it refuses the file), alpha (none, straight, premultiplied), extension (null or the TGA 2.0 "
                   "extension area's fields; an impossible date or job time is null), warnings, kind (gray, true "
                   "colour, colour-mapped), runLength, origin (top left, ...), colorMap (null or first, entries, "
                   "entryBits), module (fltInfo's result and message)");
    info->add_option("FILE", infoFiles, "TGA files (- for standard input)")->required();

    LoadCommand loadCommand;
    CLI::App *load = app.add_subcommand("load", "Load a TGA file with fltLoad and report what it delivers");
    load->add_flag("--json", loadCommand.asJson,
                   "One JSON object: file, result, colors, orientation, colorOrder, palette "
                   "([[blue, green, red], ...] or null), rows ([{rowIndex, flags}, ...])");
    load->add_option("FILE", loadCommand.file, "TGA file (- for standard input)")->required();
    CLI::Option *first = load->add_option("--first", loadCommand.options.firstRow,
                                          "First row of the band, from the top (default 0; uncompressed files only)");
    CLI::Option *count = load->add_option("--count", loadCommand.options.rowCount,
                                          "Rows in the band (default: the file's height; uncompressed files only; a "
                                          "negative count reaches fltLoad as given)");
    load->add_option("--hint", loadCommand.options.bufferSizeHint, "Read buffer size hint in bytes")
        ->capture_default_str();
    CLI::Option *widthOption = load->add_option("--width", loadCommand.options.width,
                                                "Bitmap width (default: the file's; a negative width reaches "
                                                "fltLoad as given)");
    load->add_option("--bpp", loadCommand.options.bitsPerPixel,
                     "Bitmap bits per pixel (default: smallest of 8, 16, 24, 32 holding the file's depth)");
    load->add_option("--raw", loadCommand.rawOut,
                     "Write the delivered rows' bytes (width x bytes per pixel each), in delivery order");

    ConvertCommand convertCommand;
    CLI::App *convert = app.add_subcommand(
        "convert",
        "Convert TGA to PNG, PAM, PPM or PGM, or PNG, PAM, PBM/PGM/PPM and TGA to TGA.\n"
        "  tgahost convert IN OUT              (format from OUT's extension)\n"
        "  tgahost convert IN - --to FORMAT    (to standard output; IN may be - for standard input)\n"
        "  tgahost convert --out-dir DIR [--to png|pam|ppm|pgm|tga] FILE...\n"
        "Outputs are written under a temporary name beside the target and renamed over it when\n"
        "complete: a failure leaves an existing target as it was, and IN may be OUT.");
    convert->add_option("FILE", convertCommand.files, "IN OUT, or the inputs with --out-dir (- for standard input)")
        ->required();
    CLI::Option *outDir =
        convert->add_option("--out-dir", convertCommand.outDir, "Convert every FILE into this folder");
    convert->add_option("--to", convertCommand.to, "Output format with --out-dir (default png) or OUT -")
        ->check(CLI::IsMember({"png", "pam", "ppm", "pgm", "tga"}));
    convert
        ->add_option("--png-level", convertCommand.pngLevel,
                     "PNG compression from 0 (none, fastest) to 9 (smallest on drawn pictures); "
                     "the default 3 is quick and as small as common converters on photographs")
        ->check(CLI::Range(0, kMaxPngLevel))
        ->capture_default_str();
    convert
        ->add_option("-j,--jobs", convertCommand.jobs,
                     "Files converted at once with --out-dir (default: one per processor this process may use)")
        ->check(CLI::PositiveNumber);
    convert
        ->add_option("--bpp", convertCommand.bitsPerPixel,
                     "TGA output depth: 8 (colour-mapped), 16, 24 or 32 (default: 8 for gray or palette "
                     "pictures, 32 with alpha, else 24)")
        ->check(CLI::IsMember({8, 16, 24, 32}));
    convert
        ->add_option("--alpha", convertCommand.alpha,
                     "Alpha of TGA inputs: auto (the extension area, else the attribute bits; all-zero alpha "
                     "is written opaque), keep (the stored alpha whenever the depth has one), opaque")
        ->check(CLI::IsMember({"auto", "keep", "opaque"}))
        ->capture_default_str();
    convert->add_flag("--no-extension", convertCommand.noExtension,
                      "TGA output exactly as the module writes it, without tgahost's extension area and footer");
    convert->add_flag("--no-clobber", convertCommand.noClobber,
                      "Leave an existing output alone and report it (exit status 1)");

    // Before CLI11: no command at all is a call for the usage, and a word that
    // is no command is named, with the command it was likely meant to be.
    const std::vector<std::string> kCommands = {"help", "info", "load", "convert"};
    std::string word = commandWord(argc, argv);
    bool asksOnlyForHelpOrVersion = false;
    for (int i = 1; i < argc; ++i)
        asksOnlyForHelpOrVersion = asksOnlyForHelpOrVersion || strcmp(argv[i], "--help") == 0 ||
                                   strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--version") == 0;
    if (word.empty() && !asksOnlyForHelpOrVersion) {
        std::cerr << app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal);
        return kExitUsage;
    }
    if (!word.empty() && std::find(kCommands.begin(), kCommands.end(), word) == kCommands.end()) {
        std::string nearest = nearestCommand(word, kCommands);
        std::string text = "tgahost: unknown command '" + word + "'";
        text +=
            nearest.empty() ? "; the commands are info, load, convert and help" : "; did you mean '" + nearest + "'?";
        fprintf(stderr, "%s\n", text.c_str());
        return kExitUsage;
    }
    try {
        app.parse(argc, argv);
        if (convert->parsed()) {
            convertCommand.outDirGiven = outDir->count() > 0;
            // An empty --out-dir (an unset variable in a script) must not turn
            // "--out-dir '' a.tga b.tga" into "convert a.tga into b.tga".
            if (convertCommand.outDirGiven && convertCommand.outDir.empty())
                throw CLI::ValidationError("--out-dir", "is empty: name the folder to convert into");
            bool toStdout = !convertCommand.outDirGiven && convertCommand.files.size() == 2 &&
                            isStandardStream(convertCommand.files[1]);
            if (!convertCommand.to.empty() && !convertCommand.outDirGiven && !toStdout)
                throw CLI::ValidationError("--to", "needs --out-dir, or - as OUT");
            if (toStdout && convertCommand.to.empty())
                throw CLI::ValidationError("--to", "- as OUT needs --to png|pam|ppm|pgm|tga");
            if (!convertCommand.outDirGiven && convertCommand.files.size() != 2)
                throw CLI::ValidationError("FILE", "give IN and OUT, or --out-dir DIR and the inputs");
            size_t inputs = convertCommand.outDirGiven ? convertCommand.files.size() : 1;
            size_t fromStdin = 0;
            for (size_t i = 0; i < inputs; ++i) fromStdin += isStandardStream(convertCommand.files[i]) ? 1 : 0;
            if (fromStdin > 1) throw CLI::ValidationError("FILE", "standard input (-) can be read once only");
        }
        if (info->parsed() && std::count(infoFiles.begin(), infoFiles.end(), std::string("-")) > 1)
            throw CLI::ValidationError("FILE", "standard input (-) can be read once only");
        loadCommand.bandGiven = first->count() > 0 || count->count() > 0;
        loadCommand.options.rowCountGiven = count->count() > 0;
        loadCommand.options.widthGiven = widthOption->count() > 0;
    } catch (const CLI::CallForHelp &request) {
        return app.exit(request) == 0 ? kExitOk : kExitUsage;
    } catch (const CLI::CallForAllHelp &request) {
        return app.exit(request) == 0 ? kExitOk : kExitUsage;
    } catch (const CLI::CallForVersion &) {
        printVersion(modulePath);
        return kExitOk;
    } catch (const CLI::ParseError &error) {
        // Every diagnostic starts with "tgahost:", usage errors too.
        fprintf(stderr, "tgahost: %s\nRun 'tgahost help' for the commands, 'tgahost help COMMAND' for one.\n",
                error.what());
        return kExitUsage;
    }
    if (help->parsed()) {
        // App::help() would show the help of the command parsed: "help".
        if (helpTopic.empty()) {
            std::cout << app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal);
            return kExitOk;
        }
        for (CLI::App *command : {info, load, convert}) {
            if (command->get_name() == helpTopic) {
                std::cout << command->get_formatter()->make_help(command, command->get_name(),
                                                                 CLI::AppFormatMode::Normal);
                return kExitOk;
            }
        }
        fprintf(stderr, "tgahost: help: no command '%s'; the commands are info, load and convert\n", helpTopic.c_str());
        return kExitUsage;
    }

    TgaModule module = {};
    char error[4096 + 512];
    if (tgaKitOpenModule(modulePath.c_str(), &module, error, sizeof error) != TGAKIT_OK) {
        fprintf(stderr, "tgahost: %s\n", error);
        return kExitFailed;
    }
    int status;
    if (info->parsed()) {
        status = runInfo(module, infoFiles, infoJson);
    } else if (load->parsed()) {
        status = runLoad(module, loadCommand);
    } else {
        status = runConvert(module, convertCommand);
    }
    tgaKitCloseModule(&module);
    return status;
}

}  // namespace
}  // namespace tgahost

namespace tgahost {
namespace {

// Whatever escapes the commands' own handling ends the program with a message
// and status 1, never with an abort.
int runGuarded(int argc, char **argv) {
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc &) {
        fprintf(stderr, "tgahost: out of memory (%s)\n", codeText(RESULT_NO_MEMORY).c_str());
    } catch (const std::exception &failure) {
        fprintf(stderr, "tgahost: stopped: %s\n", failure.what());
    } catch (...) {
        fprintf(stderr, "tgahost: stopped by an unknown failure\n");
    }
    fflush(stdout);
    return kExitFailed;
}

}  // namespace
}  // namespace tgahost

#ifdef _WIN32
// The command line as UTF-16 (msvcrt's wide arguments, linked with
// -municode), handed on as UTF-8: with the UTF-8 code page of tgahost.exe's
// manifest, the kernel's and the C library's narrow calls open those names.
int wmain(int argc, wchar_t **argv) {
    try {
        std::vector<std::string> arguments;
        arguments.reserve(size_t(argc));
        for (int i = 0; i < argc; ++i) {
            int bytes = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
            std::string argument(bytes > 0 ? size_t(bytes) : 1, '\0');
            if (bytes > 0) WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, &argument[0], bytes, nullptr, nullptr);
            argument.resize(strlen(argument.c_str()));
            arguments.push_back(argument);
        }
        std::vector<char *> pointers;
        pointers.reserve(arguments.size() + 1);
        for (std::string &argument : arguments) pointers.push_back(&argument[0]);
        pointers.push_back(nullptr);
        return tgahost::runGuarded(argc, pointers.data());
    } catch (...) {
        fprintf(stderr, "tgahost: out of memory\n");
        return 1;
    }
}
#else
int main(int argc, char **argv) { return tgahost::runGuarded(argc, argv); }
#endif
