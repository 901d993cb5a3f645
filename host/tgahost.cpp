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
#include "convert_command.h"
#include "error_text.h"
#include "host_common.h"
#include "info_command.h"
#include "inputs.h"
#include "load_command.h"
#include "output_file.h"
#include "picture.h"
#include "picture_writer.h"
#include "reporter.h"
#include "signals.h"
#include "tga_convert.h"
#include "tgafilter.h"
#include "tgahostkit.h"
#include "tgakernel.h"
#include "workers.h"

namespace tgahost {
namespace {

// The command line: every command's options, and what CLI11 filled in.
struct CommandLine {
    CLI::App app{std::string("tgahost: the reference host of the TGA module (") + kModuleName +
                     ").\n"
                     "It opens the module at run time, as any host does, and uses it to describe,\n"
                     "load and convert TGA files.",
                 "tgahost"};
    std::string modulePath;
    std::string helpTopic;
    std::vector<std::string> infoFiles;
    bool infoJson = false;
    bool infoQuiet = false;
    LoadCommand loadCommand;
    ConvertCommand convertCommand;
    CLI::App *help = nullptr, *info = nullptr, *load = nullptr, *convert = nullptr;
    CLI::Option *first = nullptr, *count = nullptr, *width = nullptr, *outDir = nullptr;
};

const std::vector<std::string> kCommands = {"help", "info", "load", "convert"};
const int kGoOn = -1;  // parsing has answered nothing yet: the command runs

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

void addGlobalOptions(CommandLine &line) {
    CLI::App &app = line.app;

    app.set_version_flag("--version", std::string(TGAHOST_VERSION), "tgahost's version and the module it opens");
    app.require_subcommand(1);
    // The same options on every platform: a file name may start with '/'.
    app.allow_windows_style_options(false);
#ifdef _WIN32
    app.add_option("--module", line.modulePath,
                   "The module to open (default: $TGAFILTER_MODULE, else tgafilter.dll next to tgahost)");
#else
    app.add_option("--module", line.modulePath,
                   "The module to open (default: $TGAFILTER_MODULE, else libtgafilter.so next to "
                   "tgahost, else the one beside libtgahostkit, in the installation's library folder)");
#endif
    app.footer(
        "Messages go to standard error, one line each behind 'tgahost: ': a failure names the file, what failed\n"
        "and the module's result code ('tgahost: a.tga: the file is empty, not a TGA file (code -7,\n"
        "RESULT_READ_FAILED)'), in the same words under info, load and convert; 'warning:' and 'note:' lines\n"
        "are no failures. -q/--quiet leaves failures only; convert's -v/--verbose adds a line for each file\n"
        "written. A batch writes each file's lines in input order.\n"
        "Exit status: 0 when everything succeeded, 1 when a file failed, 2 for usage errors.");
    line.help = app.add_subcommand("help", "Show the help of tgahost, or of one command: tgahost help convert");
    line.help->add_option("COMMAND", line.helpTopic, "info, load or convert");
}

void addInfo(CommandLine &line) {
    CLI::App &app = line.app;
    line.info = app.add_subcommand(
        "info",
        "Describe TGA files (header only): kind, size, depth, coding, origin, alpha, the extension area, "
        "and the module's own answer (fltInfo); every file convert reads is described");
    line.info->add_flag(
        "--json", line.infoJson,
        "One JSON object per file: file, result, message and, when described, formatId, width, height, "
        "bitsPerPixel, imageSize, compression (text or null), orientation, colorOrder (the module's; null "
        "when it refuses the file), alpha (none, straight, premultiplied), extension (null or the TGA 2.0 "
        "extension area's fields; an impossible date or job time is null), warnings, kind (gray, true "
        "colour, colour-mapped), runLength, origin (top left, ...), colorMap (null or first, entries, "
        "entryBits), module (fltInfo's result and message)");
    line.info->add_option("FILE", line.infoFiles, "TGA files (- for standard input)")->required();
    line.info->add_flag("-q,--quiet", line.infoQuiet,
                        "Failures only: no warning lines in the readable form (JSON keeps its warnings)");
}

void addLoad(CommandLine &line) {
    CLI::App &app = line.app;
    CLI::App *load = line.load = app.add_subcommand("load", "Load a TGA file with fltLoad and report what it delivers");
    load->add_flag("--json", line.loadCommand.asJson,
                   "One JSON object: file, result, colors, orientation, colorOrder, palette "
                   "([[blue, green, red], ...] or null), rows ([{rowIndex, flags}, ...])");
    load->add_option("FILE", line.loadCommand.file, "TGA file (- for standard input)")->required();
    line.first = load->add_option("--first", line.loadCommand.options.firstRow,
                                  "First row of the band, from the top (default 0; uncompressed files only)");
    line.count = load->add_option("--count", line.loadCommand.options.rowCount,
                                  "Rows in the band (default: the file's height; uncompressed files only; a "
                                  "negative count reaches fltLoad as given)");
    load->add_option("--hint", line.loadCommand.options.bufferSizeHint, "Read buffer size hint in bytes")
        ->capture_default_str();
    line.width = load->add_option("--width", line.loadCommand.options.width,
                                  "Bitmap width (default: the file's; a negative width reaches "
                                  "fltLoad as given)");
    load->add_option("--bpp", line.loadCommand.options.bitsPerPixel,
                     "Bitmap bits per pixel (default: smallest of 8, 16, 24, 32 holding the file's depth)");
    load->add_option("--raw", line.loadCommand.rawOut,
                     "Write the delivered rows' bytes (width x bytes per pixel each), in delivery order");
    load->add_flag("-q,--quiet", line.loadCommand.quiet, "Failures only: no notes on standard error");
}

void addConvert(CommandLine &line) {
    CLI::App &app = line.app;
    CLI::App *convert = line.convert = app.add_subcommand(
        "convert",
        "Convert TGA to PNG, PAM, PPM or PGM, or PNG, PAM, PBM/PGM/PPM and TGA to TGA.\n"
        "  tgahost convert IN OUT              (format from OUT's extension)\n"
        "  tgahost convert IN - --to FORMAT    (to standard output; IN may be - for standard input)\n"
        "  tgahost convert --out-dir DIR [--to png|pam|ppm|pgm|tga] FILE...\n"
        "  tgahost convert --out-dir DIR -r [-L] [--to FORMAT] FOLDER...   (outputs mirror the tree)\n"
        "Outputs are written under a temporary name beside the target and renamed over it when\n"
        "complete: a failure leaves an existing target as it was, and IN may be OUT.");
    convert
        ->add_option("FILE", line.convertCommand.files, "IN OUT, or the inputs with --out-dir (- for standard input)")
        ->required();
    line.outDir = convert->add_option("--out-dir", line.convertCommand.outDir, "Convert every FILE into this folder");
    convert->add_option("--to", line.convertCommand.to, "Output format with --out-dir (default png) or OUT -")
        ->check(CLI::IsMember({"png", "pam", "ppm", "pgm", "tga"}));
    convert
        ->add_option("--png-level", line.convertCommand.pngLevel,
                     "PNG compression from 0 (none, fastest) to 9 (smallest on drawn pictures); "
                     "the default 3 is quick and as small as common converters on photographs")
        ->check(CLI::Range(0, kMaxPngLevel))
        ->capture_default_str();
    convert
        ->add_option("-j,--jobs", line.convertCommand.jobs,
                     "Threads: files converted at once with --out-dir, and bands of each PNG "
                     "(default: one per processor this process may use)")
        ->check(CLI::PositiveNumber);
    convert
        ->add_option("--bpp", line.convertCommand.bitsPerPixel,
                     "TGA output depth: 8 (colour-mapped), 16, 24 or 32 (default: 8 for gray or palette "
                     "pictures, 32 with alpha, else 24)")
        ->check(CLI::IsMember({8, 16, 24, 32}));
    convert
        ->add_option("--alpha", line.convertCommand.alpha,
                     "Alpha of TGA inputs: auto (the extension area, else the attribute bits; all-zero alpha "
                     "is written opaque), keep (the stored alpha whenever the depth has one), opaque")
        ->check(CLI::IsMember({"auto", "keep", "opaque"}))
        ->capture_default_str();
    convert
        ->add_option_function<std::string>(
            "--memory",
            [&line](const std::string &text) {
                if (!parseMemorySize(text, line.convertCommand.memoryBudget))
                    throw CLI::ValidationError("--memory",
                                               "'" + text + "' is no size: give bytes, or a number with K, M or G");
            },
            "Memory a bottom-up run-length file's stored rows may take before they go into a temporary file "
            "that has no name ($TMPDIR, else /tmp), read back in bands: bytes, or with K, M or G (default 256M)")
        ->type_name("SIZE");
    convert->add_flag("--no-extension", line.convertCommand.noExtension,
                      "TGA output exactly as the module writes it, without tgahost's extension area and footer");
    convert->add_flag("--no-clobber", line.convertCommand.noClobber,
                      "Leave an existing output alone and report it (exit status 1)");
    convert->add_flag("-r,--recursive", line.convertCommand.recursive,
                      "With --out-dir: convert the files in the folders given and their subfolders "
                      "(.tga, .icb, .vda, .vst; with --to tga also .png, .pam, .pnm, .ppm, .pgm, "
                      ".pbm; any case), in byte order of the names; each output keeps its file's "
                      "path below the folder given");
    convert->add_flag("-L,--follow", line.convertCommand.follow,
                      "With -r: follow symbolic links to folders (a loop of links is reported, not "
                      "walked)");
    CLI::Option *quiet =
        convert->add_flag("-q,--quiet", line.convertCommand.quiet,
                          "Failures only: no notes, no progress bar, no 'IN -> OUT' or 'converted N of M files' line");
    convert
        ->add_flag("-v,--verbose", line.convertCommand.verbose,
                   "A line on standard error for each file written: 'tgahost: IN: wrote OUT: FORMAT, W x H, "
                   "N bytes' (with the depth for TGA), in input order")
        ->excludes(quiet);
}

// What CLI11 cannot check alone; a usage error is thrown as CLI11's are.
void checkArguments(CommandLine &line) {
    ConvertCommand &command = line.convertCommand;
    if (line.convert->parsed()) {
        command.outDirGiven = line.outDir->count() > 0;
        // An empty --out-dir (an unset variable in a script) must not turn
        // "--out-dir '' a.tga b.tga" into "convert a.tga into b.tga".
        if (command.outDirGiven && command.outDir.empty())
            throw CLI::ValidationError("--out-dir", "is empty: name the folder to convert into");
        bool toStdout = !command.outDirGiven && command.files.size() == 2 && isStandardStream(command.files[1]);
        if (!command.to.empty() && !command.outDirGiven && !toStdout)
            throw CLI::ValidationError("--to", "needs --out-dir, or - as OUT");
        if (toStdout && command.to.empty())
            throw CLI::ValidationError("--to", "- as OUT needs --to png|pam|ppm|pgm|tga");
        if (command.recursive && !command.outDirGiven)
            throw CLI::ValidationError("--recursive", "needs --out-dir DIR to convert into");
        if (command.follow && !command.recursive) throw CLI::ValidationError("--follow", "applies with -r only");
        if (!command.outDirGiven && command.files.size() != 2)
            throw CLI::ValidationError("FILE", "give IN and OUT, or --out-dir DIR and the inputs");
        size_t inputs = command.outDirGiven ? command.files.size() : 1;
        size_t fromStdin = 0;
        for (size_t i = 0; i < inputs; ++i) fromStdin += isStandardStream(command.files[i]) ? 1 : 0;
        if (fromStdin > 1) throw CLI::ValidationError("FILE", "standard input (-) can be read once only");
    }
    if (line.info->parsed() && std::count(line.infoFiles.begin(), line.infoFiles.end(), std::string("-")) > 1)
        throw CLI::ValidationError("FILE", "standard input (-) can be read once only");
    line.loadCommand.bandGiven = line.first->count() > 0 || line.count->count() > 0;
    line.loadCommand.options.rowCountGiven = line.count->count() > 0;
    line.loadCommand.options.widthGiven = line.width->count() > 0;
}

// Before CLI11: no command at all is a call for the usage, and a word that
// is no command is named, with the command it was likely meant to be.
// kGoOn, else the exit status.
int checkCommandWord(CommandLine &line, int argc, char **argv) {
    std::string word = commandWord(argc, argv);
    bool asksForHelpOrVersion = false;
    for (int i = 1; i < argc; ++i)
        asksForHelpOrVersion = asksForHelpOrVersion || strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0 ||
                               strcmp(argv[i], "--version") == 0;
    if (word.empty() && !asksForHelpOrVersion) {
        std::cerr << line.app.get_formatter()->make_help(&line.app, line.app.get_name(), CLI::AppFormatMode::Normal);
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
    return kGoOn;
}

// Parses the command line; kGoOn, else the exit status (help, version and
// usage errors are answered here).
int parse(CommandLine &line, int argc, char **argv) {
    int status = checkCommandWord(line, argc, argv);
    if (status != kGoOn) return status;
    CLI::App &app = line.app;
    try {
        app.parse(argc, argv);
        checkArguments(line);
    } catch (const CLI::CallForHelp &request) {
        return app.exit(request) == 0 ? kExitOk : kExitUsage;
    } catch (const CLI::CallForAllHelp &request) {
        return app.exit(request) == 0 ? kExitOk : kExitUsage;
    } catch (const CLI::CallForVersion &) {
        printVersion(line.modulePath);
        return kExitOk;
    } catch (const CLI::ParseError &error) {
        // Every diagnostic starts with "tgahost:", usage errors too.
        fprintf(stderr, "tgahost: %s\nRun 'tgahost help' for the commands, 'tgahost help COMMAND' for one.\n",
                error.what());
        return kExitUsage;
    }
    return kGoOn;
}

// tgahost help [COMMAND]: the usage of tgahost or of one command.
int answerHelp(CommandLine &line) {
    CLI::App &app = line.app;
    // App::help() would show the help of the command parsed: "help".
    if (line.helpTopic.empty()) {
        std::cout << app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal);
        return kExitOk;
    }
    for (CLI::App *command : {line.info, line.load, line.convert}) {
        if (command->get_name() == line.helpTopic) {
            std::cout << command->get_formatter()->make_help(command, command->get_name(), CLI::AppFormatMode::Normal);
            return kExitOk;
        }
    }
    fprintf(stderr, "tgahost: help: no command '%s'; the commands are info, load and convert\n",
            line.helpTopic.c_str());
    return kExitUsage;
}

// The command line and nothing else: each command's work is its own room's.
int run(int argc, char **argv) {
    CommandLine line;
    addGlobalOptions(line);
    addInfo(line);
    addLoad(line);
    addConvert(line);
    int status = parse(line, argc, argv);
    if (status != kGoOn) return status;
    if (line.help->parsed()) return answerHelp(line);

    TgaModule module = {};
    char error[4096 + 512];
    if (tgaKitOpenModule(line.modulePath.c_str(), &module, error, sizeof error) != TGAKIT_OK) {
        fprintf(stderr, "tgahost: %s\n", error);
        return kExitFailed;
    }
    if (line.info->parsed()) {
        status = runInfo(module, line.infoFiles, line.infoJson, line.infoQuiet);
    } else if (line.load->parsed()) {
        status = runLoad(module, line.loadCommand);
    } else {
        status = runConvert(module, line.convertCommand);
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
        tgahost::removeTemporariesOnSignals();
        return tgahost::runGuarded(argc, pointers.data());
    } catch (...) {
        fprintf(stderr, "tgahost: out of memory\n");
        return 1;
    }
}
#else
int main(int argc, char **argv) {
    tgahost::holdStandardStreams();
    tgahost::removeTemporariesOnSignals();
    return tgahost::runGuarded(argc, argv);
}
#endif
