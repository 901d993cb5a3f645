// SPDX-License-Identifier: MIT
// tgahost info: each file described in the words users know, from the kit's
// header view (every depth convert reads, 15 bits included), with the
// module's own answer (fltInfo) beside it.
#include "info_command.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "error_text.h"
#include "host_common.h"
#include "inputs.h"
#include "reporter.h"
#include "terminal_text.h"
#include "tgafilter.h"
#include "tgahostkit.h"
#include "tgakernel.h"

namespace tgahost {

namespace {

// A kind other than these two, an undefined one included, reads as "none".
const char *alphaName(int32_t alphaKind) {
    return alphaKind == TGAKIT_ALPHA_STRAIGHT        ? "straight"
           : alphaKind == TGAKIT_ALPHA_PREMULTIPLIED ? "premultiplied"
                                                     : "none";
}

// The comment lines that hold text, trailing blanks removed.
std::vector<std::string> commentLines(const TgaExtension &extension) {
    std::vector<std::string> lines;
    // Each comment must end in a NUL, since the string is built from the bare pointer. Blank lines
    // are dropped, so a line's place in the result is not its place in the file.
    for (const char *comment : extension.comments) {
        std::string line(comment);
        while (!line.empty() && line.back() == ' ') line.pop_back();
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

// Takes NUL-terminated text and removes blanks at its end only; leading ones stay. A field of
// nothing but blanks becomes empty, which printExtras takes as not set.
std::string trimmed(const char *text) {
    std::string value(text);
    while (!value.empty() && value.back() == ' ') value.pop_back();
    return value;
}

// A ratio as a number, or null when either part is zero ("not set").
json ratioJson(int32_t numerator, int32_t denominator) {
    // Testing the denominator also keeps the division below from dividing by zero. A ratio of 22
    // to 10 gives 2.2.
    if (numerator == 0 || denominator == 0) return nullptr;
    return double(numerator) / double(denominator);
}

// The saving date and time in ISO 8601, or empty when the file left it zero
// or the kit found it no real date (warnings).
std::string dateTimeText(const TgaExtension &extension, uint32_t warnings) {
    // All six fields must be zero to count as not set, so a date at midnight, with its three time
    // fields zero, is still shown.
    if (extension.year == 0 && extension.month == 0 && extension.day == 0 && extension.hour == 0 &&
        extension.minute == 0 && extension.second == 0)
        return {};
    // Callers see the same empty text for an unset and an invalid date; printExtras tests the
    // warning bit itself to tell them apart.
    if (warnings & TGAKIT_WARN_DATE_INVALID) return {};
    char text[48];
    snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", int(extension.year), int(extension.month),
             int(extension.day), int(extension.hour), int(extension.minute), int(extension.second));
    return text;
}

std::string softwareVersionText(const TgaExtension &extension) {
    // Zero counts as no version, and its letter is then ignored as well.
    if (extension.softwareVersion == 0) return {};
    char text[32];
    // The number holds hundredths: 205 gives 205 / 100 = 2 and 205 % 100 = 5, shown as "2.05".
    // Without the two-digit padding it would read "2.5". A letter b makes it "2.05b".
    snprintf(text, sizeof text, "%d.%02d", int(extension.softwareVersion / 100), int(extension.softwareVersion % 100));
    std::string version = text;
    if (extension.softwareLetter != ' ' && extension.softwareLetter != '\0') version += extension.softwareLetter;
    return version;
}

// Hours are not padded, minutes and seconds are: 5, 3 and 7 give "5:03:07". Whether a job time is
// set or valid is for the caller to test first.
std::string jobTimeText(const TgaExtension &extension) {
    char text[48];
    snprintf(text, sizeof text, "%d:%02d:%02d", int(extension.jobHours), int(extension.jobMinutes),
             int(extension.jobSeconds));
    return text;
}

json extensionJson(const TgaExtension &extension, uint32_t warnings) {
    // Without an extension area the whole value is null, so a reader of the JSON must test for
    // that before looking up a key.
    if (!extension.present) return nullptr;
    std::string dateTime = dateTimeText(extension, warnings);
    std::string version = softwareVersionText(extension);
    // One nonzero part is enough, so a job of 0:00:05 counts as set; an invalid time becomes null
    // here and shows up through the warnings.
    bool jobTimeSet = (extension.jobHours != 0 || extension.jobMinutes != 0 || extension.jobSeconds != 0) &&
                      !(warnings & TGAKIT_WARN_JOB_TIME_INVALID);
    // A stamp needs both sides above zero; otherwise the key stays, with null as its value.
    json stamp = nullptr;
    if (extension.stampWidth > 0 && extension.stampHeight > 0)
        stamp = {{"width", extension.stampWidth}, {"height", extension.stampHeight}};
    // The keys are the same for every extension area; unset dates, versions, times and ratios are
    // null, while unset names are empty strings. The file's texts go in unescaped, since the JSON
    // writer escapes them.
    return {{"attributesType", extension.attributesType},
            {"authorName", trimmed(extension.authorName)},
            {"comments", commentLines(extension)},
            {"dateTime", dateTime.empty() ? json(nullptr) : json(dateTime)},
            {"jobName", trimmed(extension.jobName)},
            {"jobTime", jobTimeSet ? json(jobTimeText(extension)) : json(nullptr)},
            {"softwareId", trimmed(extension.softwareId)},
            {"softwareVersion", version.empty() ? json(nullptr) : json(version)},
            {"keyColor", extension.keyColor},
            {"pixelAspectRatio", ratioJson(extension.aspectNumerator, extension.aspectDenominator)},
            {"gamma", ratioJson(extension.gammaNumerator, extension.gammaDenominator)},
            {"postageStamp", stamp}};
}

std::vector<std::string> warningTexts(uint32_t warnings) {
    std::vector<std::string> texts;
    // Goes from the lowest bit up and stops past the highest one set. Warnings of 5 give the texts
    // of bits 1 and 4, and the loop ends at 8. The test against zero matters when the top bit is
    // set: the shift then drops the bit out, and zero would pass the comparison for ever.
    for (uint32_t bit = 1; bit != 0 && bit <= warnings; bit <<= 1) {
        if (warnings & bit) texts.push_back(tgaKitWarningText(bit));
    }
    return texts;
}

// The list converts to a JSON array, so a file without warnings gets an empty array, not null.
json warningsJson(uint32_t warnings) { return warningTexts(warnings); }

// The readable form's lines beside the module's description: alpha, the
// extension area when there is one, and the warnings.
void printExtras(const TgaHeaderView &header, bool quiet) {
    // Alpha is printed whether or not there is an extension area. It is asked for with the same
    // AUTO argument as in describedJson, so both forms name the same kind.
    std::cout << "  alpha " << alphaName(tgaKitDeclaredAlpha(&header, TGAKIT_ALPHA_AUTO)) << "\n";
    const TgaExtension &extension = header.extension;
    if (extension.present) {
        // Texts come from the file: escaped, so that they cannot steer the terminal.
        std::cout << "  extension area: attributes type " << extension.attributesType;
        std::string text = trimmed(extension.softwareId);
        if (!text.empty()) std::cout << ", software " << terminalSafe(text);
        std::string version = softwareVersionText(extension);
        if (!version.empty()) std::cout << " " << terminalSafe(version);
        text = trimmed(extension.authorName);
        if (!text.empty()) std::cout << ", author " << terminalSafe(text);
        // An invalid date is named as such, while one left at zero adds nothing to the line.
        if (header.warnings & TGAKIT_WARN_DATE_INVALID) {
            std::cout << ", saved invalid";
        } else {
            std::string dateTime = dateTimeText(extension, header.warnings);
            if (!dateTime.empty()) std::cout << ", saved " << dateTime;
        }
        text = trimmed(extension.jobName);
        if (!text.empty()) std::cout << ", job " << terminalSafe(text);
        if (header.warnings & TGAKIT_WARN_JOB_TIME_INVALID)
            std::cout << ", job time invalid";
        else if (extension.jobHours != 0 || extension.jobMinutes != 0 || extension.jobSeconds != 0)
            std::cout << ", job time " << jobTimeText(extension);
        char key[16];
        // Eight hex digits with leading zeros keep every byte of the key in its place: 255 shows
        // as 0x000000FF.
        snprintf(key, sizeof key, "0x%08X", unsigned(extension.keyColor));
        std::cout << ", key colour " << key;
        // The ratios pass through the JSON helper so that both forms print the same digits and
        // leave out the same unset values.
        json aspect = ratioJson(extension.aspectNumerator, extension.aspectDenominator);
        if (!aspect.is_null()) std::cout << ", pixel aspect ratio " << aspect.dump();
        json gamma = ratioJson(extension.gammaNumerator, extension.gammaDenominator);
        if (!gamma.is_null()) std::cout << ", gamma " << gamma.dump();
        if (extension.stampWidth > 0 && extension.stampHeight > 0)
            std::cout << ", postage stamp " << extension.stampWidth << " x " << extension.stampHeight;
        std::cout << "\n";
        for (const std::string &line : commentLines(extension))
            std::cout << "  comment: " << terminalSafe(line) << "\n";
    }
    // Quiet drops the warnings alone; the alpha, extension and comment lines above are already out
    // by then.
    if (quiet) return;
    for (const std::string &warning : warningTexts(header.warnings)) std::cout << "  warning: " << warning << "\n";
}

// "true colour, 24 bits per pixel", "gray, 8 bits per pixel" or
// "colour-mapped, 8-bit indices into 256 entries of 24 bits".
std::string kindText(const TgaHeaderView &view) {
    // For a colour-mapped picture this depth is the size of an index, not of a colour; the
    // colour's size is colorMapEntrySize.
    std::string depth = std::to_string(view.pixelDepth);
    switch (view.imageClass) {
    case TGAKIT_CLASS_GRAY: return "gray, " + depth + " bits per pixel";
    case TGAKIT_CLASS_TRUE_COLOR: return "true colour, " + depth + " bits per pixel";
    case TGAKIT_CLASS_COLOR_MAPPED: {
        std::string text = "colour-mapped, " + depth + "-bit indices into " + std::to_string(view.colorMapLength) +
                           (view.colorMapLength == 1 ? " entry" : " entries") + " of " +
                           std::to_string(view.colorMapEntrySize) + " bits";
        // A map that starts at index 0 is the plain case and gets no mention.
        if (view.colorMapFirst != 0) text += " from index " + std::to_string(view.colorMapFirst);
        return text;
    }
    // A class outside the three shows the raw type number, so that the line still tells what the
    // header held.
    default: return "image type " + std::to_string(view.imageType);
    }
}

// Fixed words for the JSON line, without the depths kindText adds; programs can compare them. A
// class outside the three is "none" here, with no type number.
const char *kindName(const TgaHeaderView &view) {
    return view.imageClass == TGAKIT_CLASS_GRAY           ? "gray"
           : view.imageClass == TGAKIT_CLASS_TRUE_COLOR   ? "true colour"
           : view.imageClass == TGAKIT_CLASS_COLOR_MAPPED ? "colour-mapped"
                                                          : "none";
}

// The corner the first stored pixel is shown at.
const char *originName(const TgaHeaderView &view) {
    // The two flags choose among four corners: with neither set, rows run upwards and pixels
    // rightwards, so the first one is at the bottom left.
    return view.topToBottom ? (view.rightToLeft ? "top right" : "top left")
                            : (view.rightToLeft ? "bottom right" : "bottom left");
}

// What fltInfo answered, and what it filled in.
struct ModuleAnswer {
    // Starts as a failure, so an answer not yet filled in cannot pass for an acceptance.
    int32_t result = RESULT_FAIL;
    ImageInfo info = {};
    bool compressionSet = false;  // fltInfo wrote the compression text
    std::string compression;
    std::string message;
};

// Fills everything but message, which infoOne sets afterwards, because the refusal's wording needs
// the header view. The file stays open and remains the caller's to close.
ModuleAnswer askModule(const TgaModule &module, int32_t file) {
    ModuleAnswer answer;
    // A marker fills the text area, so that "left untouched" can be told.
    memset(answer.info.compression, 0xA5, sizeof answer.info.compression);
    InfoRequest request = {};
    request.file = file;
    request.info = &answer.info;
    answer.result = module.info(&request);
    // One byte that differs from the marker is enough. An empty text counts as written too, since
    // its terminating NUL replaces a marker byte; the compression is then "" rather than null.
    for (char byte : answer.info.compression) answer.compressionSet = answer.compressionSet || uint8_t(byte) != 0xA5;
    if (answer.compressionSet)
        answer.compression.assign(answer.info.compression,
                                  strnlen(answer.info.compression, sizeof answer.info.compression));
    return answer;
}

// The readable form of the module's answer: "accepted, uncompressed, image
// size 16 bytes, format 4, stored colours" or "refuses it: <why> (code 0, ...)".
std::string moduleText(const ModuleAnswer &answer) {
    // A refusal returns before info is looked at, so its fields are shown only for an accepted
    // file.
    if (answer.result != RESULT_OK) return "refuses it: " + answer.message + " (" + codeText(answer.result) + ")";
    const ImageInfo &info = answer.info;
    return std::string("accepted, ") +
           (answer.compressionSet ? "compression \"" + answer.compression + "\"" : "uncompressed") + ", image size " +
           std::to_string(info.imageSize) + " bytes, format " + std::to_string(info.formatId) + ", " +
           orientationText(info.orientation) + ", " + colorOrderText(info.colorOrder);
}

json describedJson(const std::string &fileName, const TgaHeaderView &view, const ModuleAnswer &answer) {
    // The result here says that the file could be described, and is OK even when the module
    // refused it; the module's own code and message stand under "module".
    json line = {{"file", fileName}, {"result", RESULT_OK}, {"message", tgaKitResultText(RESULT_OK)}};
    const ImageInfo &info = answer.info;
    bool accepted = answer.result == RESULT_OK;
    // The format, image size, orientation and colour order come from the module and are null when
    // it refused. Width, height and depth come from the kit's view and are there either way.
    line["formatId"] = accepted ? json(info.formatId) : json(nullptr);
    line["width"] = view.width;
    line["height"] = view.height;
    line["bitsPerPixel"] = view.pixelDepth;
    line["imageSize"] = accepted ? json(info.imageSize) : json(nullptr);
    // Depends on the marker test and not on acceptance, unlike the module's other values.
    line["compression"] = answer.compressionSet ? json(answer.compression) : json(nullptr);
    line["orientation"] = accepted ? json(info.orientation) : json(nullptr);
    line["colorOrder"] = accepted ? json(info.colorOrder) : json(nullptr);
    line["alpha"] = alphaName(tgaKitDeclaredAlpha(&view, TGAKIT_ALPHA_AUTO));
    line["extension"] = extensionJson(view.extension, view.warnings);
    line["warnings"] = warningsJson(view.warnings);
    line["kind"] = kindName(view);
    line["runLength"] = view.runLength != 0;
    line["origin"] = originName(view);
    // Null for other classes, so a map with no entries can be told from a picture that uses none.
    line["colorMap"] = view.imageClass == TGAKIT_CLASS_COLOR_MAPPED ? json{{"first", view.colorMapFirst},
                                                                           {"entries", view.colorMapLength},
                                                                           {"entryBits", view.colorMapEntrySize}}
                                                                    : json(nullptr);
    line["module"] = {{"result", answer.result}, {"message", answer.message}};
    return line;
}

void printDescription(const std::string &fileName, const TgaHeaderView &view, const ModuleAnswer &answer, bool quiet) {
    // The name is escaped like the file's own texts, since a file name can hold control characters
    // too.
    std::cout << terminalSafe(fileName) << ": " << view.width << " x " << view.height << ", " << kindText(view) << ", "
              << (view.runLength ? "run-length encoded" : "uncompressed") << ", origin " << originName(view) << "\n";
    std::cout << "  module: " << moduleText(answer) << "\n";
    printExtras(view, quiet);
}

// A failure as one message: on standard error and, with --json, as the file's line.
bool reportFailure(const std::string &fileName, const Failure &failure, bool asJson, Reporter &reporter) {
    // The Failure gives standard error and the JSON line the same code and words, so the two
    // cannot disagree.
    reporter.fail(fileName, failure);
    if (asJson)
        std::cout << jsonLine({{"file", fileName}, {"result", failure.code}, {"message", failure.text()}}) << "\n";
    // The constant result lets a caller report and give up in one return statement.
    return false;
}

bool infoOne(const TgaModule &module, const std::string &fileName, bool asJson, InputNames &inputs,
             Reporter &reporter) {
    // The name to open may differ from the one given, so messages keep using fileName. An empty
    // result means failure, with the cause in inputs.failure.
    std::string openName = inputs.open(fileName);
    if (openName.empty()) return reportFailure(fileName, spoolFailure(fileName, inputs.failure), asJson, reporter);
    // Known problems are caught before the open, so that they get their own wording rather than
    // the system's error text.
    Failure problem = inputProblem(openName);
    if (problem.failed()) return reportFailure(fileName, problem, asJson, reporter);
    // Cleared so that openFailure cannot explain the open with an error number left by an earlier
    // call.
    errno = 0;
    int32_t file = kernelOpen(openName.c_str(), OPEN_BINARY | OPEN_READ_ONLY, PERMIT_READ);
    if (file < 0) return reportFailure(fileName, openFailure(errno), asJson, reporter);
    // The module and the kit each look at the same open file, and no return lies between the open
    // and the close, so the exits below need no cleanup.
    ModuleAnswer answer = askModule(module, file);
    TgaHeaderView view = {};
    tgaKitReadHeader(file, &view);
    kernelClose(file);

    answer.message = tgaKitResultText(answer.result);
    // RESULT_FAIL alone says little, so its general text gives way to a reason drawn from the
    // header; other codes keep the kit's text.
    if (answer.result == RESULT_FAIL) answer.message = tgaKitRefusalText(&view);
    // The files convert refuses, refused in convert's words.
    Failure refusal = headerFailure(view);
    // Both must refuse. A file the module rejects but convert can read is still described, with
    // the refusal on its module line, and so is one only the module accepts.
    if (answer.result != RESULT_OK && refusal.failed())
        return reportFailure(fileName, notTgaFailure(fileName, openName, refusal), asJson, reporter);
    if (asJson)
        std::cout << jsonLine(describedJson(fileName, view, answer)) << "\n";
    else
        printDescription(fileName, view, answer, reporter.quiet());
    // True means described, not accepted: a module refusal shown in the description does not make
    // the command fail.
    return true;
}

}  // namespace

int runInfo(const TgaModule &module, const std::vector<std::string> &files, bool asJson, bool quiet) {
    Reporter reporter;
    reporter.verbosity = quiet ? Verbosity::Quiet : Verbosity::Normal;
    // Shared by all the files of the run, unlike the view and the answer, which infoOne makes anew
    // for each.
    InputNames inputs;
    bool allGood = true;
    for (const std::string &fileName : files) {
        bool good = false;
        // Caught for each file, so running out of memory on one costs only that file and the loop
        // goes on to the next.
        try {
            good = infoOne(module, fileName, asJson, inputs, reporter);
        } catch (const std::bad_alloc &) {
            good = reportFailure(fileName, failureOf(FailureKind::NoMemory), asJson, reporter);
        }
        // Once false it stays false: one bad file sets the exit status, whatever follows it.
        allGood = allGood && good;
    }
    // Comes after the loop, since buffered lines may fail only when flushed. With a full disk
    // behind standard output the run fails even if every file was described.
    if (!standardOutputWritten(reporter)) allGood = false;
    return allGood ? kExitOk : kExitFailed;
}

}  // namespace tgahost
