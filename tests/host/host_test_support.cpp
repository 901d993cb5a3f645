// SPDX-License-Identifier: MIT
#include "host_test_support.h"

#include <stdlib.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>

namespace hosttest {

// A file that cannot be opened reads as empty text, because iterators over a failed stream start
// at their end. Callers cannot tell a missing file from an empty one here.
std::string readText(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes readBytes(const fs::path &path) {
    std::string text = readText(path);
    return Bytes(text.begin(), text.end());
}

void writeBytes(const fs::path &path, const Bytes &bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

// The redirection binds to the last command of the probe only, so a probe should be a single
// command.
bool haveCommand(const std::string &probe) { return system((probe + " >/dev/null 2>&1").c_str()) == 0; }
bool havePillow() { return haveCommand("/usr/bin/python3 -c 'from PIL import Image'"); }
bool haveImageMagick() { return haveCommand("convert -version"); }

HeaderFields header(uint8_t imageType, uint16_t width, uint16_t height, uint8_t depth, uint8_t descriptor) {
    HeaderFields fields = tgatest::imageHeader(imageType, depth, width, height);
    fields.descriptor = descriptor;
    return fields;
}

Bytes grayRunLengthBomb() {
    Bytes packets;
    packets.reserve(5120000 * 2);
    // 0xFF marks a run of 127 + 1 = 128 pixels, each of value 7. 5120000 runs give 655360000
    // pixels, 10000 more than the 65535 x 10000 the header declares, so the data does not run
    // short.
    for (int i = 0; i < 5120000; ++i) packets.insert(packets.end(), {0xFF, 7});
    return tgatest::tgaFile(header(11, 65535, 10000, 8), {}, {}, packets);
}

std::vector<nlohmann::json> jsonLines(const std::string &text) {
    std::vector<nlohmann::json> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without a newline ends at the end of the text.
        if (end == std::string::npos) end = text.size();
        // A malformed line throws here, which fails the calling test.
        if (end > start) lines.push_back(nlohmann::json::parse(text.substr(start, end - start)));
        start = end + 1;
    }
    return lines;
}

fs::path makeWorkFolder() {
    // This is null outside a running test, so call it from SetUp or a test body.
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char &c : name)
        if (c == '/') c = '_';
    fs::path work = fs::path(HOST_TEST_WORK_DIR) / name;
    fs::remove_all(work);
    fs::create_directories(work);
    return work;
}

Outcome runIn(const fs::path &folder, const std::string &command) {
    // The capture applies to the last command of a chain. A command with its own redirection needs
    // braces around it, or the later capture would win.
    std::string full = "cd '" + folder.string() + "' && " + command + " >out.txt 2>err.txt";
    int raw = system(full.c_str());
    // system returns a wait status: on Linux an exit code of 1 arrives as 256.
    return Outcome{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, readText(folder / "out.txt"), readText(folder / "err.txt")};
}

Bytes magickPixelsIn(const fs::path &folder, const fs::path &picture) {
    fs::path dumped = folder / (picture.filename().string() + ".magick");
    // The rgba: prefix writes bare pixels with no header, and -depth 8 fixes them at 4 bytes each.
    int status =
        system(("convert '" + picture.string() + "' -auto-orient -depth 8 'rgba:" + dumped.string() + "' 2>/dev/null")
                   .c_str());
    return status == 0 ? readBytes(dumped) : Bytes();
}

Bytes pillowDumpIn(const std::string &tool, const fs::path &folder, const fs::path &picture) {
    fs::path dumped = folder / (picture.filename().string() + ".pillow");
    int status =
        system(("/usr/bin/python3 '" + tool + "' dump '" + picture.string() + "' '" + dumped.string() + "' 2>/dev/null")
                   .c_str());
    return status == 0 ? readBytes(dumped) : Bytes();
}

// A failed dump is empty, so the size check keeps begin() + 8 within range.
Bytes withoutSize(const Bytes &dumped) { return dumped.size() < 8 ? Bytes() : Bytes(dumped.begin() + 8, dumped.end()); }

void makePngWith(const std::string &tool, const std::string &kind, int width, int height, const fs::path &target) {
    std::string command = "/usr/bin/python3 '" + tool + "' make " + kind + " " + std::to_string(width) + " " +
                          std::to_string(height) + " '" + target.string() + "'";
    // ASSERT_EQ needs a void function and leaves only this one: the calling test carries on after
    // a failure.
    ASSERT_EQ(system(command.c_str()), 0) << command;
}

}  // namespace hosttest
