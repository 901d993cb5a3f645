// SPDX-License-Identifier: MIT
// convert -r: the folders given to a batch walked for the files convert
// reads, in byte order of the names, each file with its folder below the
// folder given, so that the outputs can mirror the tree.
#ifndef TGAHOST_FOLDER_WALK_H
#define TGAHOST_FOLDER_WALK_H

#include <string>
#include <vector>

#include "reporter.h"

namespace tgahost {

struct WalkOptions {
    bool recursive = false;  // -r: folders are walked (else a folder is refused)
    bool follow = false;     // -L: links to folders met in a walk are followed
    bool toTga = false;      // --to tga: PNG and Netpbm files are taken too
    std::string outDir;      // the batch's folder: not walked where it lies in a folder given
};

struct BatchInput {
    std::string in;         // the name to convert: as given, or a folder's and the file's joined
    std::string subfolder;  // its folder below the folder given ("a/b/"; empty for a file given)
};

// Whether a name's extension is one convert reads (case-insensitive): the
// TGA ones, and with toTga the pictures convert turns into TGA.
bool takenByWalk(const std::string &name, bool toTga);

// The batch's inputs for the names given: files (and "-") as they are,
// folders walked with options.recursive. Each folder that cannot be read, a
// folder given without -r and a loop of links are reported (the rest goes
// on); false when one was. A link to a folder left alone without -L, and
// the output folder met in a walk (its outputs are no inputs), get a note.
bool walkInputs(const std::vector<std::string> &given, const WalkOptions &options, std::vector<BatchInput> &inputs,
                Reporter &reporter);

}  // namespace tgahost

#endif
