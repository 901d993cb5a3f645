// SPDX-License-Identifier: MIT
// One conversion of tgahost convert (see conversion.h).
#include "conversion.h"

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
            reporter.fail(fileName, code == TGAKIT_TEMPORARY_FAILED ? error : loadFailure(code), code);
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
        reporter.fail(in, code == TGAKIT_TEMPORARY_FAILED ? error : loadFailure(code), code);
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
        reporter.fail(
            in,
            std::string(tgaKitResultText(RESULT_OPEN_FAILED)) +
                (isStandardStream(in) ? ": standard input could not be read" : ": it could not be read to its end"),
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

}  // namespace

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

}  // namespace tgahost
