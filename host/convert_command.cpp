// SPDX-License-Identifier: MIT
// tgahost convert (see convert_command.h).
#include "convert_command.h"

#include <stdio.h>

#include <iostream>
#include <string>

#include "batch.h"
#include "conversion.h"
#include "host_common.h"
#include "inputs.h"
#include "output_file.h"
#include "picture_writer.h"
#include "reporter.h"
#include "workers.h"

namespace tgahost {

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
    int status = convertGuarded(settings, in, inputs.open(in), out, outFormat, reporter);
    // Standard output holds the file itself.
    if (status == kExitOk && !toStdout) std::cout << in << " -> " << out << "\n";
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
    Batch batch;
    batch.settings = settings;
    batch.outFormat = outFormat;
    batch.files = planBatch(command.files, command.outDir, outFormat);
    // Standard input is spooled here, before any worker starts.
    for (BatchFile &file : batch.files) file.openName = inputs.open(file.in);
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

}  // namespace

int runConvert(const TgaModule &module, const ConvertCommand &command) {
    // One pool serves the batch's files and the bands of each PNG.
    setPictureWriterThreads(command.jobs > 0 ? command.jobs : usableProcessors());
    if (command.memoryBudget > 0) tgaKitSetMemoryBudget(command.memoryBudget);
    Reporter reporter;
    InputNames inputs;
    ConvertSettings settings = {
        &module,          command.bitsPerPixel, command.pngLevel, alphaRuleOf(command.alpha), command.noExtension,
        command.noClobber};
    int status = command.outDirGiven ? convertBatch(settings, command, reporter, inputs)
                                     : convertSingle(settings, command, reporter, inputs);
    if (!standardOutputWritten(reporter) && status == kExitOk) status = kExitFailed;
    return status;
}

}  // namespace tgahost
