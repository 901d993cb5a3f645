// tgahost: the reference host of the TGA module. It opens the module as any
// host does (dlopen or LoadLibrary, operations by name) and uses it to
// describe, load and convert TGA files.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "module_loader.h"
#include "picture.h"
#include "result_text.h"
#include "tga_convert.h"
#include "tga_header.h"
#include "tgafilter.h"
#include "tgakernel.h"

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
bool stderrIsTerminal() { return _isatty(_fileno(stderr)) != 0; }
#else
const char kModuleName[] = "libtgafilter.so";
const char kClearLine[] = "\r\033[K";

bool readable(const std::string &fileName) { return access(fileName.c_str(), R_OK) == 0; }
bool stderrIsTerminal() { return isatty(STDERR_FILENO) != 0; }
#endif

// Failure lines on standard error, cleared of a progress bar first.
struct Reporter {
    bool barShown = false;

    void clearBar() {
        if (barShown) fputs(kClearLine, stderr);
        barShown = false;
    }
    void fail(const std::string &subject, const std::string &reason) {
        clearBar();
        fprintf(stderr, "tgahost: %s: %s\n", subject.c_str(), reason.c_str());
    }
    void fail(const std::string &subject, const std::string &reason, int32_t code) {
        fail(subject, reason + " (" + std::to_string(code) + ")");
    }
    void progress(size_t done, size_t total, const std::string &name) {
        const int kWidth = 30;
        int filled = total == 0 ? kWidth : int(done * kWidth / total);
        std::string bar(size_t(filled), '#');
        bar.append(size_t(kWidth - filled), '-');
        std::string shown = name.size() > 40 ? "..." + name.substr(name.size() - 37) : name;
        fprintf(stderr, "%s[%s] %zu/%zu %s", kClearLine, bar.c_str(), done, total, shown.c_str());
        fflush(stderr);
        barShown = true;
    }
};

std::string orientationText(int32_t orientation) {
    return orientation == ORIENT_TOP_DOWN ? "top-down" : orientation == ORIENT_BOTTOM_UP ? "bottom-up" : "unknown";
}

std::string colorOrderText(int32_t colorOrder) {
    return colorOrder == COLORORDER_INDEXED ? "palette indices" : "stored colours";
}

// Why a load failed, in words: the module's text, sharpened where its code
// covers several cases.
std::string loadFailure(int32_t code) {
    if (code == RESULT_FAIL) return "no read buffer could be had for the run-length reader";
    return resultText(code);
}

// -- info --------------------------------------------------------------------

int runInfo(const Module &module, const std::vector<std::string> &files, bool asJson) {
    Reporter reporter;
    bool allGood = true;
    for (const std::string &fileName : files) {
        errno = 0;
        int32_t file = kernelOpen(fileName.c_str(), OPEN_BINARY | OPEN_READ_ONLY, PERMIT_READ);
        if (file < 0) {
            int why = errno;
            allGood = false;
            reporter.fail(fileName, std::string(resultText(RESULT_OPEN_FAILED)) +
                                        (why != 0 ? std::string(": ") + strerror(why) : ""),
                          RESULT_OPEN_FAILED);
            if (asJson) std::cout << json{{"file", fileName}, {"result", RESULT_OPEN_FAILED}}.dump() << "\n";
            continue;
        }

        ImageInfo info = {};
        // A marker fills the text area, so that "left untouched" can be told.
        memset(info.compression, 0xA5, sizeof info.compression);
        InfoRequest request = {};
        request.file = file;
        request.info = &info;
        int32_t result = module.info(&request);
        TgaHeaderView header = result == RESULT_FAIL ? readHeader(file) : TgaHeaderView();
        kernelClose(file);

        bool touched = false;
        for (char byte : info.compression) touched = touched || uint8_t(byte) != 0xA5;
        std::string compression;
        if (touched) compression.assign(info.compression, strnlen(info.compression, sizeof info.compression));

        if (asJson) {
            json line = {{"file", fileName}, {"result", result}};
            if (result == RESULT_OK) {
                line["formatId"] = info.formatId;
                line["width"] = info.width;
                line["height"] = info.height;
                line["bitsPerPixel"] = info.bitsPerPixel;
                line["imageSize"] = info.imageSize;
                line["compression"] = touched ? json(compression) : json(nullptr);
                line["orientation"] = info.orientation;
                line["colorOrder"] = info.colorOrder;
            }
            std::cout << line.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
        } else if (result == RESULT_OK) {
            std::cout << fileName << ": " << info.width << " x " << info.height << ", " << info.bitsPerPixel
                      << " bits per pixel, " << (touched ? "compression \"" + compression + "\"" : "uncompressed")
                      << ", " << orientationText(info.orientation) << ", " << colorOrderText(info.colorOrder)
                      << ", image size " << info.imageSize << " bytes, format " << info.formatId << "\n";
        }
        if (result != RESULT_OK) {
            allGood = false;
            reporter.fail(fileName, result == RESULT_FAIL ? infoRefusal(header) : resultText(result), result);
        }
    }
    std::cout.flush();
    return allGood ? 0 : 1;
}

// -- load --------------------------------------------------------------------

struct LoadCommand {
    std::string file;
    bool asJson = false;
    LoadOptions options;
    std::string rawOut;
};

int runLoad(const Module &module, const LoadCommand &command) {
    Reporter reporter;
    LoadedImage loaded;
    loadTga(module, command.file, command.options, loaded);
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
        json line = {{"file", command.file}, {"result", loaded.result}, {"colors", bitmap.colors},
                     {"orientation", bitmap.orientation}, {"colorOrder", bitmap.colorOrder},
                     {"palette", palette}, {"rows", rows}};
        std::cout << line.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
    } else {
        std::cout << command.file << ": result " << loaded.result << " (" << resultText(loaded.result) << ")\n"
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
        FILE *out = fopen(command.rawOut.c_str(), "wb");
        bool written = out != nullptr && fwrite(loaded.data.data(), 1, loaded.data.size(), out) == loaded.data.size();
        if (out != nullptr && fclose(out) != 0) written = false;
        if (!written) {
            reporter.fail(command.rawOut, std::string("the raw rows could not be written: ") + strerror(errno));
            good = false;
        }
    }
    if (loaded.result != RESULT_OK) reporter.fail(command.file, loadFailure(loaded.result), loaded.result);
    return good ? 0 : 1;
}

// -- convert -----------------------------------------------------------------

struct ConvertCommand {
    std::vector<std::string> files;
    std::string outDir;
    std::string to;
    int bitsPerPixel = 0;  // 0: the default for each picture
};

// Reads any input into a picture: TGA through the module, the rest directly.
bool readInput(const Module &module, const std::string &fileName, Picture &picture, Reporter &reporter) {
    if (!readable(fileName)) {
        reporter.fail(fileName, std::string(resultText(RESULT_OPEN_FAILED)) + ": " + strerror(errno),
                      RESULT_OPEN_FAILED);
        return false;
    }
    if (formatOfContent(fileName) != FileFormat::Tga) {
        std::string error;
        if (!readPicture(fileName, picture, error)) {
            reporter.fail(fileName, error);
            return false;
        }
        return true;
    }
    LoadedImage loaded;
    loadTga(module, fileName, LoadOptions(), loaded);
    if (loaded.result != RESULT_OK) {
        reporter.fail(fileName, loadFailure(loaded.result), loaded.result);
        return false;
    }
    std::string error;
    if (!pictureFromLoad(loaded, picture, error)) {
        reporter.fail(fileName, error);
        return false;
    }
    return true;
}

bool convertOne(const Module &module, const std::string &in, const std::string &out, FileFormat outFormat,
                int bitsPerPixel, Reporter &reporter) {
    if (outFormat != FileFormat::Tga && formatOfContent(in) != FileFormat::Tga && readable(in)) {
        reporter.fail(in, std::string("not converted: only TGA files convert to ") + extensionOf(outFormat) +
                              " (convert pictures to .tga)");
        return false;
    }
    Picture picture;
    if (!readInput(module, in, picture, reporter)) return false;
    std::string error;
    if (outFormat == FileFormat::Tga) {
        int depth = bitsPerPixel != 0 ? bitsPerPixel : defaultSaveDepth(picture);
        int32_t code = 0;
        if (!saveTga(module, picture, out, depth, code, error)) {
            reporter.fail(out, "not saved: " + error, code);
            return false;
        }
        return true;
    }
    if (!writePicture(out, outFormat, picture, error)) {
        reporter.fail(out, "not saved: " + error);
        return false;
    }
    return true;
}

int runConvert(const Module &module, const ConvertCommand &command) {
    Reporter reporter;
    if (command.outDir.empty()) {
        const std::string &in = command.files[0], &out = command.files[1];
        FileFormat outFormat = formatOfName(out);
        if (outFormat == FileFormat::Unknown) {
            reporter.fail(out, "unknown output format: name it .png, .pam, .ppm or .tga");
            return 2;
        }
        if (command.bitsPerPixel != 0 && outFormat != FileFormat::Tga) {
            reporter.fail(out, "--bpp applies to TGA output only");
            return 2;
        }
        if (!convertOne(module, in, out, outFormat, command.bitsPerPixel, reporter)) return 1;
        std::cout << in << " -> " << out << "\n";
        return 0;
    }

    FileFormat outFormat = formatOfName("." + (command.to.empty() ? std::string("png") : command.to));
    if (command.bitsPerPixel != 0 && outFormat != FileFormat::Tga) {
        reporter.fail(command.outDir, "--bpp applies to TGA output (--to tga) only");
        return 2;
    }
    std::error_code failure;
    fs::create_directories(command.outDir, failure);
    if (failure || !fs::is_directory(command.outDir)) {
        reporter.fail(command.outDir, "the output folder cannot be made: " + failure.message());
        return 1;
    }
    bool showBar = stderrIsTerminal();
    size_t converted = 0, total = command.files.size();
    for (size_t i = 0; i < total; ++i) {
        const std::string &in = command.files[i];
        if (showBar) reporter.progress(i, total, in);
        fs::path out = fs::path(command.outDir) / fs::path(in).filename().replace_extension(extensionOf(outFormat));
        if (convertOne(module, in, out.string(), outFormat, command.bitsPerPixel, reporter)) ++converted;
    }
    if (showBar) {
        reporter.progress(total, total, "");
        fputc('\n', stderr);
        reporter.barShown = false;
    }
    std::cout << "converted " << converted << " of " << total << " files into " << command.outDir << "\n";
    return converted == total ? 0 : 1;
}

int run(int argc, char **argv) {
    CLI::App app{std::string("tgahost: the reference host of the TGA module (") + kModuleName + ").\n"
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
                   "tgahost, else " TGAHOST_INSTALLED_MODULE ")");
#endif
    app.footer("Exit status: 0 when everything succeeded, 1 when a file failed, 2 for usage errors.");

    std::vector<std::string> infoFiles;
    bool infoJson = false;
    CLI::App *info = app.add_subcommand("info", "Describe TGA files with fltInfo (header only)");
    info->add_flag("--json", infoJson,
                   "One JSON object per file: file, result and, on success, formatId, width, height, "
                   "bitsPerPixel, imageSize, compression (text or null), orientation, colorOrder");
    info->add_option("FILE", infoFiles, "TGA files")->required();

    LoadCommand loadCommand;
    CLI::App *load = app.add_subcommand("load", "Load a TGA file with fltLoad and report what it delivers");
    load->add_flag("--json", loadCommand.asJson,
                   "One JSON object: file, result, colors, orientation, colorOrder, palette "
                   "([[blue, green, red], ...] or null), rows ([{rowIndex, flags}, ...])");
    load->add_option("FILE", loadCommand.file, "TGA file")->required();
    load->add_option("--first", loadCommand.options.firstRow, "First row of the band, from the top (default 0)");
    load->add_option("--count", loadCommand.options.rowCount, "Rows in the band (default: the file's height)");
    load->add_option("--hint", loadCommand.options.bufferSizeHint, "Read buffer size hint in bytes")
        ->capture_default_str();
    load->add_option("--width", loadCommand.options.width, "Bitmap width (default: the file's)");
    load->add_option("--bpp", loadCommand.options.bitsPerPixel,
                     "Bitmap bits per pixel (default: smallest of 8, 16, 24, 32 holding the file's depth)");
    load->add_option("--raw", loadCommand.rawOut,
                     "Write the delivered rows' bytes (width x bytes per pixel each), in delivery order");

    ConvertCommand convertCommand;
    CLI::App *convert = app.add_subcommand(
        "convert",
        "Convert TGA to PNG, PAM or PPM, or PNG, PAM, PPM and TGA to TGA.\n"
        "  tgahost convert IN OUT              (format from OUT's extension)\n"
        "  tgahost convert --out-dir DIR [--to png|pam|ppm|tga] FILE...");
    convert->add_option("FILE", convertCommand.files, "IN OUT, or the inputs with --out-dir")->required();
    convert->add_option("--out-dir", convertCommand.outDir, "Convert every FILE into this folder");
    convert->add_option("--to", convertCommand.to, "Output format with --out-dir (default png)")
        ->check(CLI::IsMember({"png", "pam", "ppm", "tga"}));
    convert->add_option("--bpp", convertCommand.bitsPerPixel,
                        "TGA output depth: 8 (colour-mapped), 16, 24 or 32 (default: 8 for gray or palette "
                        "pictures, 32 with alpha, else 24)")
        ->check(CLI::IsMember({8, 16, 24, 32}));

    try {
        app.parse(argc, argv);
        if (convert->parsed()) {
            if (!convertCommand.to.empty() && convertCommand.outDir.empty())
                throw CLI::ValidationError("--to", "needs --out-dir");
            if (convertCommand.outDir.empty() && convertCommand.files.size() != 2)
                throw CLI::ValidationError("FILE", "give IN and OUT, or --out-dir DIR and the inputs");
        }
    } catch (const CLI::ParseError &error) {
        int status = app.exit(error);
        return status == 0 ? 0 : 2;
    }

    Module module;
    std::string error;
    if (!openModule(modulePath, module, error)) {
        fprintf(stderr, "tgahost: %s\n", error.c_str());
        return 1;
    }
    if (info->parsed()) return runInfo(module, infoFiles, infoJson);
    if (load->parsed()) return runLoad(module, loadCommand);
    return runConvert(module, convertCommand);
}

}  // namespace
}  // namespace tgahost

int main(int argc, char **argv) { return tgahost::run(argc, argv); }
