// SPDX-License-Identifier: MIT
// Runs a fuzz target's LLVMFuzzerTestOneInput over files and folders of
// inputs, for builds without libFuzzer and for replaying a corpus in tests.
#include <stdio.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_common.h"

namespace {

// Reads the whole file into memory and hands it to the target in one call. False means only that
// the file could not be opened; the target's return value is not looked at.
bool runFile(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fprintf(stderr, "cannot read %s\n", path.string().c_str());
        return false;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s INPUT-FILE-OR-FOLDER...\n", argv[0]);
        return 2;
    }
    int ran = 0;
    bool ok = true;
    for (int i = 1; i < argc; ++i) {
        std::filesystem::path given(argv[i]);
        std::vector<std::filesystem::path> inputs;
        if (std::filesystem::is_directory(given)) {
            for (const auto &entry : std::filesystem::recursive_directory_iterator(given))
                if (entry.is_regular_file()) inputs.push_back(entry.path());
            // The directory iterator gives entries in no specified order; sorting makes repeated
            // replays of a folder run in the same order.
            std::sort(inputs.begin(), inputs.end());
        } else {
            inputs.push_back(given);
        }
        for (const auto &path : inputs) {
            // runFile stands left of the && so that it is called even when ok is already false: an
            // unreadable input does not stop the later ones.
            ok = runFile(path) && ok;
            ++ran;
        }
    }
    printf("%d inputs ran without a failed check\n", ran);
    return ok ? 0 : 1;
}
