// SPDX-License-Identifier: MIT
// tgahost load: one fltLoad of a file, reported as the module delivers it
// (bitmap fields, palette, each row's index and flags), the rows' bytes
// optionally written out raw.
#include "load_command.h"

#include <stdio.h>

#include <iostream>
#include <new>
#include <string>

#include "error_text.h"
#include "host_common.h"
#include "inputs.h"
#include "output_file.h"
#include "reporter.h"
#include "terminal_text.h"
#include "tgafilter.h"
#include "tgahostkit.h"

namespace tgahost {

namespace {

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

json loadJson(const LoadCommand &command, const LoadedImage &loaded, const std::string &failure) {
    const BitmapDesc &bitmap = loaded.bitmap;
    json palette = nullptr;
    if (!loaded.paletteEntries.empty()) {
        palette = json::array();
        for (int i = 0; i < loaded.paletteColors; ++i) {
            const uint8_t *entry = &loaded.paletteEntries[size_t(i) * 4];
            palette.push_back({entry[0], entry[1], entry[2]});
        }
    }
    json rows = json::array();
    for (const DeliveredRow &row : loaded.rows) rows.push_back({{"rowIndex", row.rowIndex}, {"flags", row.flags}});
    return {{"file", command.file},
            {"result", loaded.result},
            {"message", loaded.result == RESULT_OK ? std::string(tgaKitResultText(RESULT_OK)) : failure},
            {"colors", bitmap.colors},
            {"orientation", bitmap.orientation},
            {"colorOrder", bitmap.colorOrder},
            {"palette", palette},
            {"rows", rows}};
}

void printLoad(std::ostream &out, const LoadCommand &command, const LoadedImage &loaded) {
    const BitmapDesc &bitmap = loaded.bitmap;
    out << terminalSafe(command.file) << ": result " << loaded.result << " (" << tgaKitResultText(loaded.result)
        << ")\n"
        << "colors " << bitmap.colors << ", orientation " << bitmap.orientation << " ("
        << orientationText(bitmap.orientation) << "), colorOrder " << bitmap.colorOrder << " ("
        << colorOrderText(bitmap.colorOrder) << ")\n";
    if (!loaded.paletteEntries.empty()) {
        out << "palette of " << loaded.paletteColors << " colours (blue green red):\n";
        for (int i = 0; i < loaded.paletteColors; ++i) {
            const uint8_t *entry = &loaded.paletteEntries[size_t(i) * 4];
            out << "  " << i << ": " << int(entry[0]) << " " << int(entry[1]) << " " << int(entry[2]) << "\n";
        }
    } else {
        out << "no palette\n";
    }
    out << loaded.rows.size() << " rows delivered:\n";
    for (const DeliveredRow &row : loaded.rows) {
        char flags[16];
        snprintf(flags, sizeof flags, "0x%02X", unsigned(row.flags));
        out << "  row " << row.rowIndex << " flags " << flags << "\n";
    }
}

// Puts the raw rows' file in place when every row was written; else removes
// its temporary. False with the failure when it is not written.
bool finishRaw(OutputFile &raw, bool begun, int rawErrno, const std::string &beginError, Failure &failure) {
    if (!begun) {
        abortOutput(raw);
        failure = outputFailure(beginError);
        return false;
    }
    if (rawErrno != 0) {
        abortOutput(raw);
        failure = failureOf(FailureKind::NotWritten, errorText(rawErrno));
        return false;
    }
    std::string error;
    if (commitOutput(raw, error)) return true;
    failure = outputFailure(error);
    return false;
}

// Why the load failed, in the failure table's words: the input's problem, the
// band when it is the cause, else the module's result on the file's view.
Failure whyLoadFailed(const LoadCommand &command, const std::string &openName, const Failure &problem,
                      const LoadedImage &loaded) {
    if (problem.failed()) return problem;
    std::string band = bandOutside(command, loaded);
    if (!band.empty()) return failureOf(FailureKind::Band, band);
    return notTgaFailure(command.file, openName, loadFailure(loaded.result, loaded.header));
}

int loadOne(const TgaModule &module, const LoadCommand &command) {
    Reporter reporter;
    reporter.verbosity = command.quiet ? Verbosity::Quiet : Verbosity::Normal;
    InputNames inputs;
    std::string openName = inputs.open(command.file);
    if (openName.empty()) {
        reporter.fail(command.file, spoolFailure(command.file, inputs.failure));
        return kExitFailed;
    }
    // The rows go to a temporary beside the raw file as they come; it
    // replaces the raw file only when complete.
    OutputFile raw;
    std::string rawError;
    bool rawBegun = !command.rawOut.empty() && beginOutput(command.rawOut, OutputOptions(), raw, rawError);
    LoadedImage loaded;
    // A directory would open and read 0 bytes; a missing file's reason is the
    // system's. Neither reaches the module.
    Failure problem = inputProblem(openName);
    if (!problem.failed()) {
        loadTga(module, openName, command.options, rawBegun ? raw.stream : nullptr, loaded);
    } else {
        loaded.result = problem.code;
        loaded.bitmap.orientation = loaded.bitmap.colorOrder = -1;
    }
    Failure why;
    if (loaded.result != RESULT_OK) why = whyLoadFailed(command, openName, problem, loaded);
    std::string failure = why.text();

    std::ostream &report = isStandardStream(command.rawOut) ? std::cerr : std::cout;  // the rows own standard output
    if (command.asJson)
        report << jsonLine(loadJson(command, loaded, failure)) << "\n";
    else
        printLoad(report, command, loaded);
    bool good = loaded.result == RESULT_OK;
    Failure rawFailure;
    if (!command.rawOut.empty() && !finishRaw(raw, rawBegun, loaded.rawErrno, rawError, rawFailure)) {
        reporter.fail(command.rawOut, rawFailure);
        good = false;
    }
    if (loaded.result != RESULT_OK) reporter.fail(command.file, why);
    // The module reads run-length files whole: a band is not applied.
    if (command.bandGiven && loaded.header.bytesRead == tgaKitHeaderBytes() && loaded.header.runLength) {
        reporter.note(command.file, "--first and --count are ignored for run-length files: every row is delivered");
    }
    if (!standardOutputWritten(reporter)) good = false;
    return good ? kExitOk : kExitFailed;
}

}  // namespace

int runLoad(const TgaModule &module, const LoadCommand &command) {
    try {
        return loadOne(module, command);
    } catch (const std::bad_alloc &) {
        Reporter reporter;
        reporter.fail(command.file, failureOf(FailureKind::NoMemory));
    }
    return kExitFailed;
}

}  // namespace tgahost
