// SPDX-License-Identifier: MIT
// One conversion of tgahost convert (see conversion.h).
#include "conversion.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <ctime>
#include <exception>
#include <new>
#include <string>

#include "host_common.h"
#include "inputs.h"
#include "output_file.h"
#include "picture_writer.h"
#include "tga_convert.h"
#include "tgafilter.h"

namespace tgahost {

int32_t alphaRuleOf(const std::string &name) {
    return name == "keep" ? TGAKIT_ALPHA_KEEP : name == "opaque" ? TGAKIT_ALPHA_OPAQUE : TGAKIT_ALPHA_AUTO;
}

namespace {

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
            Failure failure = readerFailure(error);
            if (failure.failed()) {
                reporter.fail(fileName, failure);
            } else {
                reporter.fail(fileName, error);
            }
            return false;
        }
        return true;
    }
    int32_t code = RESULT_OK;
    std::string error;
    bool alphaAllZero = false;
    if (!loadPicture(*settings.module, openName, view, settings.alphaRule, picture, code, error, alphaAllZero)) {
        if (code != RESULT_OK) {
            reporter.fail(fileName, loadFailure(code, view, error));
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

// An output as its messages name it: "standard output" for "-".
std::string outputName(const std::string &out) { return isStandardStream(out) ? "standard output" : out; }

// An output that could not be begun: left alone (--no-clobber), else not
// created, in the same words for every output kind.
void reportNotBegun(const OutputFile &output, const std::string &out, const std::string &error, Reporter &reporter) {
    if (output.clobberRefused) {
        reporter.fail(outputName(out), "not saved: " + error);
    } else {
        reporter.fail(outputName(out), outputFailure(error));
    }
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
bool saveOutputTga(const ConvertSettings &settings, const Picture &picture, const std::string &out, Reporter &reporter,
                   int &depth) {
    depth = settings.bitsPerPixel != 0 ? settings.bitsPerPixel : defaultSaveDepth(picture);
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
        reportNotBegun(output, out, error, reporter);
        return false;
    }
    int32_t code = 0;
    TgaExtension extension = savedExtension();
    errno = 0;
    if (!saveTga(*settings.module, picture, output.kit, depth, settings.noExtension ? nullptr : &extension, code, error,
                 note)) {
        int why = errno;
        abortOutput(output);
        reporter.fail(outputName(out), saveFailure(code, error, why));
        return false;
    }
    if (!commitOutput(output, error)) {
        reporter.fail(outputName(out), outputFailure(error));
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
        reportNotBegun(output, out, error, reporter);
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
        reporter.fail(in, loadFailure(code, view, error));
    } else if (outputFailed) {
        reporter.fail(outputName(out), outputFailure(error));
    } else {
        reporter.fail(in, error);
    }
    return false;
}

// With -v, what was written: its name, format and size ("out/a.png: PNG,
// 3 x 2, 87 bytes"; depth for TGA, no byte count for standard output).
void reportWritten(Reporter &reporter, const std::string &in, const std::string &out, FileFormat format, int width,
                   int height, int depth) {
    if (!reporter.verbose()) return;
    bool toStdout = isStandardStream(out);
    std::string name = extensionOf(format);  // "PPM", where formatName says "Netpbm (PBM/PPM)"
    for (char &letter : name) letter = char(toupper(uint8_t(letter)));
    std::string what = (toStdout ? std::string("standard output") : out) + ": " + name + ", " + std::to_string(width) +
                       " x " + std::to_string(height);
    if (depth != 0) what += ", " + std::to_string(depth) + " bits per pixel";
    std::error_code failure;
    uintmax_t bytes = toStdout ? 0 : fs::file_size(pathOf(out), failure);
    if (!toStdout && !failure) what += ", " + std::to_string(bytes) + " bytes";
    reporter.wrote(in, what);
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
        reporter.fail(in, spoolFailure(in, std::string()));
        return kExitFailed;
    }
    // A directory would open and read 0 bytes; a missing file's reason is the
    // system's.
    Failure problem = inputProblem(openName);
    if (problem.failed()) {
        reporter.fail(in, problem);
        return kExitFailed;
    }
    // One read of the input's start gives its format and, for TGA, the view its load takes.
    TgaHeaderView view = {};
    errno = 0;
    if (tgaKitReadHeaderOfFile(openName.c_str(), &view) == RESULT_OPEN_FAILED) {
        reporter.fail(in, openFailure(errno));
        return kExitFailed;
    }
    FileFormat inFormat = formatOfStart(view.startBytes, size_t(view.bytesRead));
    // The TGA files convert cannot read fail as info and load fail on them.
    Failure refusal = inFormat == FileFormat::Tga ? headerFailure(view) : Failure();
    if (refusal.failed()) {
        reporter.fail(in, notTgaFailure(in, openName, refusal));
        return kExitFailed;
    }
    if (outFormat != FileFormat::Tga) {
        if (inFormat == FileFormat::Tga) {
            if (!streamOne(settings, in, openName, view, out, outFormat, reporter)) return kExitFailed;
            reportWritten(reporter, in, out, outFormat, view.width, view.height, 0);
            return kExitOk;
        }
        reporter.fail(in, std::string("not converted: a ") + formatName(inFormat) +
                              " file; only TGA files convert to " + extensionOf(outFormat) +
                              " (convert pictures to .tga)");
        return kExitUsage;
    }
    Picture picture;
    if (!readInput(settings, in, openName, view, inFormat, picture, reporter)) return kExitFailed;
    int depth = 0;
    if (!saveOutputTga(settings, picture, out, reporter, depth)) return kExitFailed;
    reportWritten(reporter, in, out, FileFormat::Tga, picture.width, picture.height, depth);
    return kExitOk;
}

}  // namespace

int convertGuarded(const ConvertSettings &settings, const std::string &in, const std::string &openName,
                   const std::string &out, FileFormat outFormat, Reporter &reporter) {
    try {
        return convertOne(settings, in, openName, out, outFormat, reporter);
    } catch (const std::bad_alloc &) {
        reporter.fail(in, failureOf(FailureKind::NoMemory));
    } catch (const std::exception &failure) {
        reporter.fail(in, std::string("not converted: ") + failure.what());
    }
    return kExitFailed;
}

}  // namespace tgahost
