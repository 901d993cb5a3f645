// SPDX-License-Identifier: MIT
// tgahost's inputs: standard input spooled once into a file the module opens
// by name, and why an input cannot be read or is not TGA, in words.
#ifndef TGAHOST_INPUTS_H
#define TGAHOST_INPUTS_H

#include <map>
#include <string>

#include "error_text.h"
#include "output_file.h"
#include "picture.h"

namespace tgahost {

// Why an input cannot be read at all, or no failure when it can: tgahost says
// so before the module or a reader meets a directory (which opens, then
// reads 0 bytes) or a missing file.
Failure inputProblem(const std::string &fileName);

// The failure of a file the module does not take as TGA, named for what it
// is when its content (read from openName: the spool of standard input for
// "-") is another picture format; else failure as it is.
Failure notTgaFailure(const std::string &fileName, const std::string &openName, const Failure &failure);

// Why an input named by the command line could not be opened: inputs'
// reason when it could not be spooled, else the system's.
Failure spoolFailure(const std::string &fileName, const std::string &reason);

// Inputs that cannot be read twice, spooled once into files the module opens
// by name: standard input ("-") and pipes and sockets (a FIFO, a process
// substitution), which the content sniff and the load would otherwise each
// read.
struct InputNames {
    StandardInput standardInput;
    bool spooled = false;
    std::string failure;                           // why the last input could not be spooled, once tried
    std::map<std::string, StandardInput> streams;  // the other spools, by the name given

    InputNames() = default;
    InputNames(const InputNames &) = delete;
    InputNames &operator=(const InputNames &) = delete;
    ~InputNames();

    // The name to open for fileName: its spool for "-" and a stream, else the
    // name itself. Empty when it could not be spooled (failure says why).
    std::string open(const std::string &fileName);
};

}  // namespace tgahost

#endif
