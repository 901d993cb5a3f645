// SPDX-License-Identifier: MIT
// tgahost convert (see convert_command.h).
#include "convert_command.h"

#include <stdio.h>

#include <algorithm>
#include <iostream>
#include <string>

#include "batch.h"
#include "conversion.h"
#include "folder_walk.h"
#include "host_common.h"
#include "inputs.h"
#include "output_file.h"
#include "picture_writer.h"
#include "reporter.h"
#include "workers.h"

namespace tgahost {

using namespace tgathreads;

namespace {

// IN OUT, or IN - --to FORMAT.
int convertSingle(const ConvertSettings &settings, const ConvertCommand &command, Reporter &reporter,
                  InputNames &inputs) {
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
    std::error_code ignored;
    if (fs::is_directory(pathOf(in), ignored)) {
        // The failure every command shows; what to do instead as a note.
        reporter.fail(in, failureOf(FailureKind::Directory));
        reporter.note(in, "--out-dir DIR -r converts the files in it");
        return kExitFailed;
    }
#ifdef _WIN32
    std::string device = toStdout ? std::string() : windowsDeviceName(out);
    if (!device.empty()) {
        reporter.fail(out, "not written: \"" + device + "\" is a Windows device name, not a file name");
        return kExitFailed;
    }
#endif
    std::string openName = inputs.open(in);
    if (openName.empty()) {
        reporter.fail(in, spoolFailure(in, inputs.failure));
        return kExitFailed;
    }
    int status = convertGuarded(settings, in, openName, out, outFormat, reporter);
    // Standard output holds the file itself.
    if (status == kExitOk && !toStdout && !reporter.quiet()) std::cout << in << " -> " << out << "\n";
    return status;
}

// --out-dir DIR FILE...: the files on worker threads, messages in input order.
int convertBatch(const ConvertSettings &settings, const ConvertCommand &command, Reporter &reporter,
                 InputNames &inputs) {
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
    WalkOptions walking;
    walking.recursive = command.recursive;
    walking.follow = command.follow;
    walking.toTga = outFormat == FileFormat::Tga;
    walking.outDir = command.outDir;
    std::vector<BatchInput> walked;
    bool walkedAll = walkInputs(command.files, walking, walked, reporter);
    Batch batch;
    batch.settings = settings;
    batch.outFormat = outFormat;
    batch.outDir = command.outDir;
    batch.files = planWalkedBatch(walked, command.outDir, outFormat);
    // Standard input is spooled here, before any worker starts; a spool that
    // fails is the file's failure, in its turn.
    for (BatchFile &file : batch.files) {
        if (file.skipped) continue;
        file.openName = inputs.open(file.in);
        if (!file.openName.empty()) continue;
        Reporter held;
        held.held = &file.messages;
        held.fail(file.in, spoolFailure(file.in, inputs.failure));
        file.skipped = true;
    }
    size_t total = batch.files.size();
    int processors = command.jobs > 0 ? command.jobs : usableProcessors();
    int jobs = processors;
    if (size_t(jobs) > total) jobs = int(total);
    // The files converted at once share the processors: each file's loads
    // and saves in the kit take their share (all of them for a batch of one).
    tgaKitSetThreads(jobs > 1 ? std::max(1, processors / jobs) : processors);
    batch.signal = makeSignal();
    bool showBar = stderrIsTerminal() && !reporter.quiet();
    int worst = walkedAll ? kExitOk : kExitFailed;
    size_t converted = runBatch(batch, jobs, showBar, reporter, worst);
    freeSignal(batch.signal);
    if (showBar) {
        reporter.progress(total, total, "");
        fputc('\n', stderr);
        reporter.barShown = false;
    }
    if (!reporter.quiet())
        std::cout << "converted " << converted << " of " << total << " files into " << command.outDir << "\n";
    return worst;
}

}  // namespace

int runConvert(const TgaModule &module, const ConvertCommand &command) {
    // One pool serves the batch's files and the bands of each PNG.
    setPictureWriterThreads(command.jobs > 0 ? command.jobs : usableProcessors());
    if (command.memoryBudget > 0) tgaKitSetMemoryBudget(command.memoryBudget);
    // -j bounds the threads of a single conversion's load and save too.
    if (command.jobs > 0) tgaKitSetThreads(command.jobs);
    Reporter reporter;
    reporter.verbosity = command.quiet ? Verbosity::Quiet : command.verbose ? Verbosity::Verbose : Verbosity::Normal;
    InputNames inputs;
    ConvertSettings settings = {
        &module,           command.bitsPerPixel, command.pngLevel, alphaRuleOf(command.alpha), command.noExtension,
        command.noClobber, reporter.verbosity};
    int status = command.outDirGiven ? convertBatch(settings, command, reporter, inputs)
                                     : convertSingle(settings, command, reporter, inputs);
    // A conversion to standard output that failed has said why already.
    bool outputFailed = !command.outDirGiven && isStandardStream(command.files[1]) && status != kExitOk;
    if (!outputFailed && !standardOutputWritten(reporter) && status == kExitOk) status = kExitFailed;
    return status;
}

}  // namespace tgahost
