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

#include "error_text.h"
#include "output_file.h"
#include "picture.h"
#include "picture_writer.h"
#include "tga_convert.h"
#include "tgafilter.h"
#include "tgahostkit.h"
#include "tgakernel.h"
#include "workers.h"

namespace tgahost {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

#ifdef _WIN32
const char kModuleName[] = "tgafilter.dll";
// Back to the line's start over a blank line: the console may not take
// terminal control sequences.
const char kClearLine[] = "\r                                                                               \r";

bool readable(const std::string &fileName) { return _access(fileName.c_str(), 4) == 0; }
// Names are UTF-8 throughout (the command line is taken as UTF-16 and
// converted, and the process's code page is UTF-8 by its manifest);
// std::filesystem is told so.
fs::path pathOf(const std::string &fileName) { return fs::u8path(fileName); }
bool stderrIsTerminal() { return _isatty(_fileno(stderr)) != 0; }
#else
const char kModuleName[] = "libtgafilter.so";
const char kClearLine[] = "\r\033[K";

bool readable(const std::string &fileName) { return access(fileName.c_str(), R_OK) == 0; }
fs::path pathOf(const std::string &fileName) { return fs::path(fileName); }
bool stderrIsTerminal() { return isatty(STDERR_FILENO) != 0; }
#endif

// A code as a message shows it: "code -7, RESULT_READ_FAILED". A bare "(0)"
// would read like success.
std::string codeText(int32_t code) { return "code " + std::to_string(code) + ", " + tgaKitResultName(code); }

// The last bytes of a UTF-8 name, cut at a character's start (never inside one).
std::string tailOfName(const std::string &name, size_t maxBytes) {
    if (name.size() <= maxBytes) return name;
    size_t start = name.size() - (maxBytes - 3);
    while (start < name.size() && (uint8_t(name[start]) & 0xC0) == 0x80) ++start;
    return "..." + name.substr(start);
}

// Why an input cannot be read at all, or empty when it can: tgahost says so
// before the module or a reader meets a directory (which opens, then reads 0
// bytes) or a missing file.
std::string inputProblem(const std::string &fileName) {
    std::error_code failure;
    if (fs::is_directory(pathOf(fileName), failure)) return "is a directory, not a file";
    if (!readable(fileName)) return std::string(tgaKitResultText(RESULT_OPEN_FAILED)) + ": " + errorText(errno);
    return std::string();
}

// The refusal of a file the module does not take as TGA, named for what it is
// when its content (read from openName: the spool of standard input for "-")
// is another picture format.
std::string notTgaText(const std::string &fileName, const std::string &openName, const std::string &moduleReason) {
    FileFormat content = formatOfContent(openName);
    if (content == FileFormat::Unknown || content == FileFormat::Tga) return moduleReason;
    return std::string("a ") + formatName(content) + " file, not a TGA file (tgahost convert " + fileName +
           " OUT.tga turns it into one)";
}

// Failure lines on standard error, cleared of a progress bar first; or, for
// one file of a batch, kept in held until the file's turn comes.
struct Reporter {
    bool barShown = false;
    std::string *held = nullptr;

    void clearBar() {
        if (barShown) fputs(kClearLine, stderr);
        barShown = false;
    }
    void fail(const std::string &subject, const std::string &reason) {
        std::string line = "tgahost: " + subject + ": " + reason + "\n";
        if (held != nullptr) {
            held->append(line);
            return;
        }
        clearBar();
        fputs(line.c_str(), stderr);
    }
    // Lines kept for a file, written out in their turn.
    void release(const std::string &lines) {
        if (lines.empty()) return;
        clearBar();
        fputs(lines.c_str(), stderr);
    }
    void fail(const std::string &subject, const std::string &reason, int32_t code) {
        fail(subject, reason + " (" + codeText(code) + ")");
    }
    // A line that is no failure, held like one in a batch.
    void note(const std::string &subject, const std::string &text) { fail(subject, "note: " + text); }
    void progress(size_t done, size_t total, const std::string &name) {
        const int kWidth = 30;
        int filled = total == 0 ? kWidth : int(done * kWidth / total);
        std::string bar(size_t(filled), '#');
        bar.append(size_t(kWidth - filled), '-');
        std::string shown = tailOfName(name, 40);
        fprintf(stderr, "%s[%s] %zu/%zu %s", kClearLine, bar.c_str(), done, total, shown.c_str());
        fflush(stderr);
        barShown = true;
    }
};

// One JSON line; bytes that are not UTF-8 (a file's name) become U+FFFD.
std::string jsonLine(const json &line) { return line.dump(-1, ' ', false, json::error_handler_t::replace); }

// Standard input ("-"), spooled once into a file the module opens by name.
struct InputNames {
    StandardInput standardInput;
    bool spooled = false;
    std::string failure;  // why standard input could not be spooled, once tried

    ~InputNames() { releaseStandardInput(standardInput); }

    // The name to open for fileName: the spool for "-", else the name itself.
    // Empty when standard input could not be spooled.
    std::string open(const std::string &fileName) {
        if (!isStandardStream(fileName)) return fileName;
        if (!spooled && failure.empty() && !spoolStandardInput(standardInput, failure) && failure.empty())
            failure = "standard input could not be read";
        spooled = failure.empty();
        return spooled ? standardInput.path : std::string();
    }
};

std::string orientationText(int32_t orientation) {
    return orientation == ORIENT_TOP_DOWN ? "top-down" : orientation == ORIENT_BOTTOM_UP ? "bottom-up" : "not set";
}

std::string colorOrderText(int32_t colorOrder) {
    return colorOrder == COLORORDER_INDEXED  ? "palette indices"
           : colorOrder == COLORORDER_STORED ? "stored colours"
                                             : "not set";
}

// Why a load failed, in words: the module's text, sharpened where its code
// covers several cases.
std::string loadFailure(int32_t code) {
    if (code == RESULT_FAIL) return "no read buffer could be had for the run-length reader";
    return tgaKitResultText(code);
}

// -- info --------------------------------------------------------------------

const char *alphaName(int32_t alphaKind) {
    return alphaKind == TGAKIT_ALPHA_STRAIGHT        ? "straight"
           : alphaKind == TGAKIT_ALPHA_PREMULTIPLIED ? "premultiplied"
                                                     : "none";
}

// The comment lines that hold text, trailing blanks removed.
std::vector<std::string> commentLines(const TgaExtension &extension) {
    std::vector<std::string> lines;
    for (const char *comment : extension.comments) {
        std::string line(comment);
        while (!line.empty() && line.back() == ' ') line.pop_back();
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

std::string trimmed(const char *text) {
    std::string value(text);
    while (!value.empty() && value.back() == ' ') value.pop_back();
    return value;
}

// A ratio as a number, or null when either part is zero ("not set").
json ratioJson(int32_t numerator, int32_t denominator) {
    if (numerator == 0 || denominator == 0) return nullptr;
    return double(numerator) / double(denominator);
}

// The saving date and time in ISO 8601, or empty when the file left it zero.
std::string dateTimeText(const TgaExtension &extension) {
    if (extension.year == 0 && extension.month == 0 && extension.day == 0 && extension.hour == 0 &&
        extension.minute == 0 && extension.second == 0)
        return {};
    char text[48];
    snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", int(extension.year), int(extension.month),
             int(extension.day), int(extension.hour), int(extension.minute), int(extension.second));
    return text;
}

std::string softwareVersionText(const TgaExtension &extension) {
    if (extension.softwareVersion == 0) return {};
    char text[32];
    snprintf(text, sizeof text, "%d.%02d", int(extension.softwareVersion / 100), int(extension.softwareVersion % 100));
    std::string version = text;
    if (extension.softwareLetter != ' ' && extension.softwareLetter != '\0') version += extension.softwareLetter;
    return version;
}

std::string jobTimeText(const TgaExtension &extension) {
    char text[48];
    snprintf(text, sizeof text, "%d:%02d:%02d", int(extension.jobHours), int(extension.jobMinutes),
             int(extension.jobSeconds));
    return text;
}

json extensionJson(const TgaExtension &extension) {
    if (!extension.present) return nullptr;
    std::string dateTime = dateTimeText(extension);
    std::string version = softwareVersionText(extension);
    bool jobTimeSet = extension.jobHours != 0 || extension.jobMinutes != 0 || extension.jobSeconds != 0;
    json stamp = nullptr;
    if (extension.stampWidth > 0 && extension.stampHeight > 0)
        stamp = {{"width", extension.stampWidth}, {"height", extension.stampHeight}};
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
    for (uint32_t bit = 1; bit != 0 && bit <= warnings; bit <<= 1) {
        if (warnings & bit) texts.push_back(tgaKitWarningText(bit));
    }
    return texts;
}

json warningsJson(uint32_t warnings) { return warningTexts(warnings); }

// The readable form's lines beside the module's description: alpha, the
// extension area when there is one, and the warnings.
void printExtras(const TgaHeaderView &header) {
    std::cout << "  alpha " << alphaName(tgaKitDeclaredAlpha(&header, TGAKIT_ALPHA_AUTO)) << "\n";
    const TgaExtension &extension = header.extension;
    if (extension.present) {
        std::cout << "  extension area: attributes type " << extension.attributesType;
        std::string text = trimmed(extension.softwareId);
        if (!text.empty()) std::cout << ", software " << text;
        std::string version = softwareVersionText(extension);
        if (!version.empty()) std::cout << " " << version;
        text = trimmed(extension.authorName);
        if (!text.empty()) std::cout << ", author " << text;
        std::string dateTime = dateTimeText(extension);
        if (!dateTime.empty()) std::cout << ", saved " << dateTime;
        text = trimmed(extension.jobName);
        if (!text.empty()) std::cout << ", job " << text;
        if (extension.jobHours != 0 || extension.jobMinutes != 0 || extension.jobSeconds != 0)
            std::cout << ", job time " << jobTimeText(extension);
        char key[16];
        snprintf(key, sizeof key, "0x%08X", unsigned(extension.keyColor));
        std::cout << ", key colour " << key;
        json aspect = ratioJson(extension.aspectNumerator, extension.aspectDenominator);
        if (!aspect.is_null()) std::cout << ", pixel aspect ratio " << aspect.dump();
        json gamma = ratioJson(extension.gammaNumerator, extension.gammaDenominator);
        if (!gamma.is_null()) std::cout << ", gamma " << gamma.dump();
        if (extension.stampWidth > 0 && extension.stampHeight > 0)
            std::cout << ", postage stamp " << extension.stampWidth << " x " << extension.stampHeight;
        std::cout << "\n";
        for (const std::string &line : commentLines(extension)) std::cout << "  comment: " << line << "\n";
    }
    for (const std::string &warning : warningTexts(header.warnings)) std::cout << "  warning: " << warning << "\n";
}

bool infoOne(const TgaModule &module, const std::string &fileName, bool asJson, InputNames &inputs, Reporter &reporter);

int runInfo(const TgaModule &module, const std::vector<std::string> &files, bool asJson) {
    Reporter reporter;
    InputNames inputs;
    bool allGood = true;
    for (const std::string &fileName : files) {
        bool good = false;
        try {
            good = infoOne(module, fileName, asJson, inputs, reporter);
        } catch (const std::bad_alloc &) {
            reporter.fail(fileName, tgaKitResultText(RESULT_NO_MEMORY), RESULT_NO_MEMORY);
            if (asJson) {
                std::cout << jsonLine({{"file", fileName},
                                       {"result", RESULT_NO_MEMORY},
                                       {"message", tgaKitResultText(RESULT_NO_MEMORY)}})
                          << "\n";
            }
        }
        allGood = allGood && good;
    }
    std::cout.flush();
    return allGood ? 0 : 1;
}

bool infoOne(const TgaModule &module, const std::string &fileName, bool asJson, InputNames &inputs,
             Reporter &reporter) {
    {
        std::string openName = inputs.open(fileName);
        std::error_code notFound;
        if (!openName.empty() && fs::is_directory(pathOf(openName), notFound)) {
            const char kDirectory[] = "is a directory, not a TGA file";
            reporter.fail(fileName, kDirectory);
            if (asJson) {
                std::cout << jsonLine({{"file", fileName}, {"result", RESULT_OPEN_FAILED}, {"message", kDirectory}})
                          << "\n";
            }
            return false;
        }
        errno = 0;
        int32_t file = openName.empty() ? -1 : kernelOpen(openName.c_str(), OPEN_BINARY | OPEN_READ_ONLY, PERMIT_READ);
        if (file < 0) {
            int why = errno;
            std::string reason = !inputs.failure.empty() && isStandardStream(fileName) ? inputs.failure
                                 : why != 0                                            ? errorText(why)
                                                                                       : "";
            std::string message =
                std::string(tgaKitResultText(RESULT_OPEN_FAILED)) + (reason.empty() ? "" : ": " + reason);
            reporter.fail(fileName, message, RESULT_OPEN_FAILED);
            if (asJson) {
                std::cout << jsonLine({{"file", fileName}, {"result", RESULT_OPEN_FAILED}, {"message", message}})
                          << "\n";
            }
            return false;
        }

        ImageInfo info = {};
        // A marker fills the text area, so that "left untouched" can be told.
        memset(info.compression, 0xA5, sizeof info.compression);
        InfoRequest request = {};
        request.file = file;
        request.info = &info;
        int32_t result = module.info(&request);
        TgaHeaderView header = {};
        tgaKitReadHeader(file, &header);
        kernelClose(file);

        bool touched = false;
        for (char byte : info.compression) touched = touched || uint8_t(byte) != 0xA5;
        std::string compression;
        if (touched) compression.assign(info.compression, strnlen(info.compression, sizeof info.compression));
        std::string message = tgaKitResultText(result);
        if (result == RESULT_FAIL) message = tgaKitRefusalText(&header);
        if (result == RESULT_FAIL || result == RESULT_BAD_FORMAT) message = notTgaText(fileName, openName, message);

        if (asJson) {
            json line = {{"file", fileName}, {"result", result}, {"message", message}};
            if (result == RESULT_OK) {
                line["formatId"] = info.formatId;
                line["width"] = info.width;
                line["height"] = info.height;
                line["bitsPerPixel"] = info.bitsPerPixel;
                line["imageSize"] = info.imageSize;
                line["compression"] = touched ? json(compression) : json(nullptr);
                line["orientation"] = info.orientation;
                line["colorOrder"] = info.colorOrder;
                line["alpha"] = alphaName(tgaKitDeclaredAlpha(&header, TGAKIT_ALPHA_AUTO));
                line["extension"] = extensionJson(header.extension);
                line["warnings"] = warningsJson(header.warnings);
            }
            std::cout << jsonLine(line) << "\n";
        } else if (result == RESULT_OK) {
            std::cout << fileName << ": " << info.width << " x " << info.height << ", " << info.bitsPerPixel
                      << " bits per pixel, " << (touched ? "compression \"" + compression + "\"" : "uncompressed")
                      << ", " << orientationText(info.orientation) << ", " << colorOrderText(info.colorOrder)
                      << ", image size " << info.imageSize << " bytes, format " << info.formatId << "\n";
            printExtras(header);
        }
        if (result != RESULT_OK) {
            reporter.fail(fileName, message, result);
            return false;
        }
        return true;
    }
}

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
    if (!command.bandGiven || header.bytesRead != 18 || header.imageType > 8) return std::string();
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
    if (command.bandGiven && loaded.header.bytesRead == 18 && loaded.header.imageType > 8) {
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
const int kExitOk = 0, kExitFailed = 1, kExitUsage = 2;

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
bool readInput(const ConvertSettings &settings, const std::string &fileName, const std::string &openName,
               Picture &picture, Reporter &reporter) {
    if (formatOfContent(openName) != FileFormat::Tga) {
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
    if (!loadPicture(*settings.module, openName, settings.alphaRule, picture, code, error, alphaAllZero)) {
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

// Appends tgahost's extension area to the saved file at path: software ID and
// version, the date and time of the save, and attributes type 3 when the file
// holds alpha, else 0.
bool appendExtension(const std::string &path, bool withAlpha, std::string &error) {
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
    extension.attributesType = withAlpha ? 3 : 0;
    int32_t file = kernelOpen(path.c_str(), OPEN_BINARY | OPEN_READ_WRITE, PERMIT_WRITE);
    int32_t code = file < 0 ? RESULT_OPEN_FAILED : tgaKitWriteExtension(file, &extension);
    if (file >= 0 && kernelClose(file) != 0 && code == TGAKIT_OK) code = RESULT_WRITE_FAILED;
    if (code != TGAKIT_OK) {
        error = std::string("the extension area could not be written: ") + tgaKitResultText(code);
        return false;
    }
    return true;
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
    bool written = saveTga(*settings.module, picture, output.path, depth, code, error, note);
    if (written && !settings.noExtension) {
        bool withAlpha = picture.alpha() && (depth == 16 || depth == 32);
        written = appendExtension(output.path, withAlpha, error);
        if (!written) code = RESULT_WRITE_FAILED;
    }
    if (!written) {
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
               const std::string &out, FileFormat outFormat, Reporter &reporter) {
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
    bool good = streamTgaPicture(*settings.module, openName, output.stream, outFormat, settings.pngLevel,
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
    FileFormat inFormat = formatOfContent(openName);
    if (outFormat != FileFormat::Tga) {
        if (inFormat == FileFormat::Tga)
            return streamOne(settings, in, openName, out, outFormat, reporter) ? kExitOk : kExitFailed;
        reporter.fail(in, std::string("not converted: a ") + formatName(inFormat) +
                              " file; only TGA files convert to " + extensionOf(outFormat) +
                              " (convert pictures to .tga)");
        return kExitUsage;
    }
    Picture picture;
    if (!readInput(settings, in, openName, picture, reporter)) return kExitFailed;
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
    setPictureWriterThreads(command.jobs > 0 ? command.jobs : usableProcessors());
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

int run(int argc, char **argv) {
    CLI::App app{std::string("tgahost: the reference host of the TGA module (") + kModuleName +
                 ").\n"
                 "It opens the module at run time, as any host does, and uses it to describe,\n"
                 "load and convert TGA files."};
    app.set_version_flag("--version", std::string(TGAHOST_VERSION));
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
    CLI::App *info = app.add_subcommand("info", "Describe TGA files with fltInfo (header only)");
    info->add_flag("--json", infoJson,
                   "One JSON object per file: file, result and, on success, formatId, width, height, "
                   "bitsPerPixel, imageSize, compression (text or null), orientation, colorOrder, alpha "
                   "(none, straight, premultiplied), extension (null or the TGA 2.0 extension area's fields), "
                   "warnings");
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
                     "Threads: files converted at once with --out-dir, and bands of each PNG "
                     "(default: one per usable processor)")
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
    } catch (const CLI::ParseError &error) {
        int status = app.exit(error);
        return status == 0 ? kExitOk : kExitUsage;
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
