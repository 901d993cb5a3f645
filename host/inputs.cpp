// SPDX-License-Identifier: MIT
// tgahost's inputs (see inputs.h).
#include "inputs.h"

#include <errno.h>
#include <stdio.h>
#ifndef _WIN32
#  include <sys/stat.h>
#endif

#include "error_text.h"
#include "host_common.h"
#include "tgafilter.h"
#include "tgahostkit.h"

namespace tgahost {

// Settles which name an input is opened under and words the reason when it cannot be used.
// InputNames::open returns ordinary names unchanged and copies one-time streams into spools whose
// paths it hands out. An empty name sends the caller to spoolFailure with the stored reason;
// otherwise inputProblem checks the name before loading, and notTgaFailure refines a rejection
// afterwards. The spools last until the InputNames object is destroyed, so it must outlive each
// use of a returned path.
Failure inputProblem(const std::string &fileName) {
    std::error_code failure;
    if (fs::is_directory(pathOf(fileName), failure)) return failureOf(FailureKind::Directory);
    if (!readable(fileName)) return openFailure(errno);
    return Failure();
}

Failure notTgaFailure(const std::string &fileName, const std::string &openName, const Failure &failure) {
    if (failure.kind != FailureKind::NotTga && failure.kind != FailureKind::ShortHeader &&
        failure.kind != FailureKind::Unsupported)
        return failure;
    FileFormat content = formatOfContent(openName);
    // Content that looks like TGA, or like nothing known, has no better name, so the original
    // failure stands.
    if (content == FileFormat::Unknown || content == FileFormat::Tga) return failure;
    return failureOf(FailureKind::OtherFormat, std::string("a ") + formatName(content) + " file (tgahost convert " +
                                                   fileName + " OUT.tga turns it into one)");
}

Failure spoolFailure(const std::string &fileName, const std::string &reason) {
    if (!reason.empty()) return failureOf(FailureKind::CannotOpen, reason);
    return failureOf(FailureKind::CannotOpen, isStandardStream(fileName) ? "standard input could not be read"
                                                                         : "it could not be read to its end");
}

InputNames::~InputNames() {
    releaseStandardInput(standardInput);
    // The map holds finished spools only: open adds an entry after spooling succeeds.
    for (auto &stream : streams) releaseStandardInput(stream.second);
}

namespace {

// True for a pipe or a socket (a FIFO, a process substitution): bytes that
// can be read once only. Devices are opened by name as files are: a spool
// of /dev/zero would never end.
bool isStream(const std::string &fileName) {
#ifdef _WIN32
    (void)fileName;
    return false;
#else
    struct stat status;
    // A failed stat counts as no stream, so a missing file keeps its name and inputProblem reports
    // it later.
    return stat(fileName.c_str(), &status) == 0 && (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode));
#endif
}

}  // namespace

std::string InputNames::open(const std::string &fileName) {
    if (isStandardStream(fileName)) {
        // The fallback text is set only when spooling failed without leaving a reason.
        if (!spooled && failure.empty() && !spoolStandardInput(standardInput, failure) && failure.empty())
            failure = "standard input could not be read";
        spooled = failure.empty();
        return spooled ? standardInput.path : std::string();
    }
    if (!isStream(fileName)) return fileName;
    // The first open drained the stream, so a repeated name must get the existing spool.
    auto known = streams.find(fileName);
    if (known != streams.end()) return known->second.path;
    FILE *stream = fopen(fileName.c_str(), "rb");
    if (stream == nullptr) return fileName;  // the open's own failure is reported where it is opened again
    StandardInput spool;
    failure.clear();
    bool good = spoolStream(stream, fileName, spool, failure);
    fclose(stream);
    if (!good) return std::string();
    return streams.emplace(fileName, spool).first->second.path;
}

}  // namespace tgahost
