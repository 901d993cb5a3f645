// SPDX-License-Identifier: MIT
// tgahost as a program: command line, module discovery, messages and exit
// codes, info and load output, conversions, and the TGA files it writes as
// Pillow and ImageMagick read them.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host_test_support.h"
#include "tga_files.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tgatest::Bytes;
using tgatest::HeaderFields;

using namespace hosttest;

// Each test works in a folder of its own (ctest runs them side by side).
class HostTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so work is set here before the body
    // runs. The other helpers depend on it: run hands it to the shell command and file joins names
    // to it.
    void SetUp() override { work = makeWorkFolder(); }

    // Runs a shell command in the work folder, capturing both streams.
    Outcome run(const std::string &command) { return runIn(work, command); }
    Outcome host(const std::string &arguments) { return run(std::string("'") + TGAHOST_PATH + "' " + arguments); }

    // For reads and writes made by the test process itself. Commands given to host or run use the
    // bare name instead, because they start in the work folder.
    fs::path file(const std::string &name) const { return work / name; }

    // RGBA pixels of a file as Pillow reads it (width, height first).
    Bytes pillowPixels(const fs::path &picture) { return pillowDumpIn(PILLOW_TOOL, work, picture); }
    // RGBA pixels as ImageMagick reads them, upright.
    Bytes magickPixels(const fs::path &picture) { return magickPixelsIn(work, picture); }
    // Needs Pillow, so a test has to check havePillow() and skip before it calls this. The kind is
    // a word that the Pillow tool understands, such as "rgb", "rgba", "palette" or "gray".
    void makePng(const std::string &kind, int width, int height, const fs::path &target) {
        makePngWith(PILLOW_TOOL, kind, width, height, target);
    }

    fs::path work;
};

// -- command line and module discovery --------------------------------------

TEST_F(HostTest, HelpExplainsEveryCommand) {
    // Only command and option names are searched for, so the help texts can be reworded freely as
    // long as these words stay.
    Outcome top = host("--help");
    EXPECT_EQ(top.status, 0);
    for (const char *word : {"info", "load", "convert", "--module"})
        EXPECT_NE(top.out.find(word), std::string::npos) << word;
    // Help for a command must succeed without a FILE, although plain "info" is a usage error with
    // status 2.
    Outcome info = host("info --help");
    EXPECT_EQ(info.status, 0);
    EXPECT_NE(info.out.find("--json"), std::string::npos);
    Outcome convert = host("convert --help");
    EXPECT_EQ(convert.status, 0);
    for (const char *word : {"--out-dir", "--to", "--bpp"})
        EXPECT_NE(convert.out.find(word), std::string::npos) << word;
}

// Status 2 is kept for the command line and status 1 for files and modules that fail. The test
// writes none of the files it names, so a 2 here also shows that the arguments are judged before a
// file is opened. The empty string runs the program with no arguments.
TEST_F(HostTest, UsageErrorsExitWithTwo) {
    for (const char *arguments : {"", "info", "frobnicate", "convert only_one.tga", "convert --bpp 12 a.png b.tga",
                                  "convert --to gif --out-dir d a.tga"}) {
        Outcome result = host(arguments);
        EXPECT_EQ(result.status, 2) << arguments << "\n" << result.err;
    }
}

// The command line as a new user tries it: each mistake named on standard
// error behind "tgahost:", exit status 2.
TEST_F(HostTest, CommandLineMistakesAreNamed) {
    // Pairs a command line with the text standard error must begin with. A message that ends in a
    // line break fixes its whole first line; the usage text is fixed just up to its opening words.
    struct MistakeCase {
        const char *arguments;
        const char *message;  // the start of standard error
    } cases[] = {
        {"", "tgahost: the reference host"},  // the usage
        {"conver a.tga b.png", "tgahost: unknown command 'conver'; did you mean 'convert'?\n"},
        {"inf a.tga", "tgahost: unknown command 'inf'; did you mean 'info'?\n"},
        {"--module m.so lod a.tga", "tgahost: unknown command 'lod'; did you mean 'load'?\n"},
        {"frobnicate", "tgahost: unknown command 'frobnicate'; the commands are info, load, convert and help\n"},
        {"info", "tgahost: FILE is required\n"},
        {"convert --bpp 12 a.png b.tga", "tgahost: --bpp: 12 not in {8,16,24,32}\n"},
    };
    for (const MistakeCase &c : cases) {
        Outcome result = host(c.arguments);
        EXPECT_EQ(result.status, 2) << c.arguments;
        // Compares as many characters as the expected message has. Text after it is allowed, and a
        // shorter standard error compares unequal instead of passing.
        EXPECT_EQ(result.err.compare(0, strlen(c.message), c.message), 0) << c.arguments << "\n" << result.err;
        // Mistakes must leave standard output empty, because a script may be reading that stream
        // as data.
        EXPECT_TRUE(result.out.empty()) << c.arguments;
    }
    // Asking for the version is no mistake: status 0 and the answer on standard output. The
    // version number itself is not fixed, so a release does not break the test.
    Outcome version = host("--version");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.compare(0, 8, "tgahost "), 0) << version.out;
    // The leading line break in the pattern requires "module: " to begin a line after the first
    // one.
    EXPECT_NE(version.out.find("\nmodule: "), std::string::npos) << version.out;
    EXPECT_NE(version.out.find("libtgafilter"), std::string::npos) << version.out;
}

TEST_F(HostTest, ModuleThatCannotBeOpenedIsNamed) {
    // A complete one-pixel file of 18 + 3 = 21 bytes. With a good input, the failures below can
    // come only from the module.
    writeBytes(file("a.tga"), tgatest::tgaFile(header(2, 1, 1, 24), {}, {}, {1, 2, 3}));
    Outcome option = host("--module ./no_such_module.so info a.tga");
    // Status 1, not 2: the command line is well formed, and it is the library that fails to open.
    EXPECT_EQ(option.status, 1);
    EXPECT_NE(option.err.find("cannot open the TGA module ./no_such_module.so"), std::string::npos) << option.err;
    EXPECT_TRUE(option.out.empty());

    // The assignment in front of the command sets the variable for that one process, so neither
    // the test program nor later commands see it.
    Outcome environment =
        run(std::string("TGAFILTER_MODULE=/no/such/libtgafilter.so '") + TGAHOST_PATH + "' info a.tga");
    EXPECT_EQ(environment.status, 1);
    EXPECT_NE(environment.err.find("/no/such/libtgafilter.so"), std::string::npos) << environment.err;

    // --module wins over the environment.
    Outcome both = run(std::string("TGAFILTER_MODULE=/no/such/libtgafilter.so '") + TGAHOST_PATH + "' --module '" +
                       (fs::path(TGAHOST_PATH).parent_path() / "libtgafilter.so").string() + "' info a.tga");
    // The variable still names the path that failed just above, so success here can come only from
    // the library given with --module.
    EXPECT_EQ(both.status, 0) << both.err;
}

TEST_F(HostTest, LibraryWithoutTheExportsIsRefused) {
    writeBytes(file("a.tga"), tgatest::tgaFile(header(2, 1, 1, 24), {}, {}, {1, 2, 3}));
    // This library exists and can be opened, unlike the one in the test before. The refusal comes
    // from the check for exports and must say which one is absent.
    Outcome result = host(std::string("--module '") + TGAKERNEL_PATH + "' info a.tga");
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("is not a TGA module: it does not export fltInfo"), std::string::npos) << result.err;
}

TEST_F(HostTest, ModuleIsFoundNextToTheExecutable) {
    writeBytes(file("a.tga"), tgatest::tgaFile(header(2, 1, 1, 24), {}, {}, {1, 2, 3}));
    // env -u removes a TGAFILTER_MODULE that the test run may have inherited. Without that, the
    // variable could supply the module and the search beside the executable would go untested.
    Outcome result = run(std::string("env -u TGAFILTER_MODULE '") + TGAHOST_PATH + "' info a.tga");
    EXPECT_EQ(result.status, 0) << result.err;
}

// -- info --------------------------------------------------------------------

struct InfoCase {
    // Serves as the file name in the work folder, as the "file" key of the JSON line and as the
    // trace label, so two cases must not share a name.
    const char *name;
    Bytes file;
    // The "result" key of tgahost's own line: 1 for success, otherwise a negative code. It also
    // decides the expected exit status. The module's separate answer is under "module" in
    // described.
    int result;
    const char *message;  // expected on standard error after "tgahost: NAME: ", or null
    json expected;        // keys beside file and result on success
    json described;       // the kit's description after the warnings, on success
};

// The kit's description of a file the module accepts: its kind, coding and
// origin, the colour map, and the module's answer.
json described(const char *kind, bool runLength, const char *origin, json colorMap = nullptr,
               json module = {{"result", 1}, {"message", "success"}}) {
    // Each inner list is a pair that begins with a string, so the JSON library builds an object
    // here and not an array. The default arguments cover the usual case: no colour map, and a
    // module that accepts the file.
    return {{"kind", kind}, {"runLength", runLength}, {"origin", origin}, {"colorMap", colorMap}, {"module", module}};
}

TEST_F(HostTest, InfoJsonAnswersForEachHeaderClass) {
    // Five indexes in one row, top-down by descriptor bit 0x20, with a map of two 24-bit entries.
    HeaderFields mapped = header(1, 5, 1, 8, 0x20);
    mapped.colorMapType = 1;
    mapped.colorMapLength = 2;
    mapped.colorMapEntrySize = 24;
    // Differs from mapped in the map length alone. The expected colorOrder changes from 0 to 1
    // with it, while the description still lists a colour map, with 0 entries.
    HeaderFields emptyMap = mapped;
    emptyMap.colorMapLength = 0;
    // imageSize counts rows padded to a multiple of four bytes. 3 x 2 pixels at 24 bits give 9
    // bytes a row, padded to 12, times 2 = 24; five 8-bit pixels give 8; 10 x 3 at 32 bits need no
    // padding and give 120. Orientation is 2 for files stored bottom-up and 0 for top-down ones.
    const std::vector<InfoCase> cases = {
        {"truecolor.tga",
         tgatest::headerBytes(header(2, 3, 2, 24)),
         1,
         nullptr,
         {{"formatId", 4},
          {"width", 3},
          {"height", 2},
          {"bitsPerPixel", 24},
          {"imageSize", 24},
          {"compression", nullptr},
          {"orientation", 2},
          {"colorOrder", 1},
          {"alpha", "none"}},
         described("true colour", false, "bottom left")},
        {"runlength.tga",
         tgatest::headerBytes(header(10, 10, 3, 32, 0x28)),
         1,
         nullptr,
         {{"formatId", 4},
          {"width", 10},
          {"height", 3},
          {"bitsPerPixel", 32},
          {"imageSize", 120},
          {"compression", "Run Length"},
          {"orientation", 0},
          {"colorOrder", 1},
          {"alpha", "straight"}},
         described("true colour", true, "top left")},
        {"mapped.tga",
         tgatest::headerBytes(mapped),
         1,
         nullptr,
         {{"formatId", 4},
          {"width", 5},
          {"height", 1},
          {"bitsPerPixel", 8},
          {"imageSize", 8},
          {"compression", nullptr},
          {"orientation", 0},
          {"colorOrder", 0},
          {"alpha", "none"}},
         described("colour-mapped", false, "top left", {{"first", 0}, {"entries", 2}, {"entryBits", 24}})},
        {"emptymap.tga",
         tgatest::headerBytes(emptyMap),
         1,
         nullptr,
         {{"formatId", 4},
          {"width", 5},
          {"height", 1},
          {"bitsPerPixel", 8},
          {"imageSize", 8},
          {"compression", nullptr},
          {"orientation", 0},
          {"colorOrder", 1},
          {"alpha", "none"}},
         described("colour-mapped", false, "top left", {{"first", 0}, {"entries", 0}, {"entryBits", 24}})},
        // Top right origin is top-down: bit 5 alone decides.
        {"topright.tga",
         tgatest::headerBytes(header(11, 1, 1, 8, 0x30)),
         1,
         nullptr,
         {{"formatId", 4},
          {"width", 1},
          {"height", 1},
          {"bitsPerPixel", 8},
          {"imageSize", 4},
          {"compression", "Run Length"},
          {"orientation", 0},
          {"colorOrder", 1},
          {"alpha", "none"}},
         described("gray", true, "top right")},
        {"widest.tga",
         tgatest::headerBytes(header(2, 16000, 0, 32)),
         1,
         nullptr,
         {{"formatId", 4},
          {"width", 16000},
          {"height", 0},
          {"bitsPerPixel", 32},
          {"imageSize", 0},
          {"compression", nullptr},
          {"orientation", 2},
          {"colorOrder", 1},
          {"alpha", "none"}},
         described("true colour", false, "bottom left")},
        {"type4.tga",
         tgatest::headerBytes(header(4, 1, 1, 24)),
         -9,
         "not a TGA file the module accepts (code -9, RESULT_BAD_FORMAT)",
         {},
         {}},
        {"mapped16.tga",
         tgatest::headerBytes(header(1, 1, 1, 16)),
         -9,
         "not a TGA file the module accepts (code -9, RESULT_BAD_FORMAT)",
         {},
         {}},
        // Described by the kit, which converts it, though fltInfo refuses it.
        {"depth15.tga",
         tgatest::headerBytes(header(2, 1, 1, 15)),
         1,
         nullptr,
         {{"formatId", nullptr},
          {"width", 1},
          {"height", 1},
          {"bitsPerPixel", 15},
          {"imageSize", nullptr},
          {"compression", nullptr},
          {"orientation", nullptr},
          {"colorOrder", nullptr},
          {"alpha", "none"}},
         described(
             "true colour", false, "bottom left", nullptr,
             {{"result", 0},
              {"message", "unsupported TGA file: 15 bits per pixel; the module describes 8, 16, 24 and 32 only"}})},
        {"toowide.tga",
         tgatest::headerBytes(header(2, 20001, 1, 24)),
         1,
         nullptr,
         {{"formatId", nullptr},
          {"width", 20001},
          {"height", 1},
          {"bitsPerPixel", 24},
          {"imageSize", nullptr},
          {"compression", nullptr},
          {"orientation", nullptr},
          {"colorOrder", nullptr},
          {"alpha", "none"}},
         described("true colour", false, "bottom left", nullptr,
                   {{"result", 0}, {"message", "unsupported TGA file: width 20001 above 20000 at 24 bits per pixel"}})},
        // Refused in the words (and with the code) load and convert use.
        {"short.tga",
         Bytes(17, 0),
         -7,
         "not a TGA file: 17 bytes, shorter than the 18-byte header (code -7, RESULT_READ_FAILED)",
         {},
         {}},
    };
    // Each case is a process of its own, so the output and exit status belong to that one file.
    for (const InfoCase &c : cases) {
        SCOPED_TRACE(c.name);
        writeBytes(file(c.name), c.file);
        Outcome result = host(std::string("info --json ") + c.name);
        std::vector<json> lines = jsonLines(result.out);
        // Stops this test if the count is wrong, because lines[0] is read below. One input file
        // must give exactly one line of JSON.
        ASSERT_EQ(lines.size(), 1u) << result.out;
        // The JSON line's message is the standard error line's, without the code.
        std::string message = c.message == nullptr ? "success" : c.message;
        // Cuts the message at " (code ", so "... accepts (code -9, RESULT_BAD_FORMAT)" becomes
        // "... accepts". For "success" the search finds nothing and returns npos, and substr then
        // keeps the whole text.
        json expected = {
            {"file", c.name}, {"result", c.result}, {"message", message.substr(0, message.rfind(" (code "))}};
        // Failing cases have an empty expected value, so this loop adds nothing and the line must
        // hold just file, result and message.
        for (auto &item : c.expected.items()) expected[item.key()] = item.value();
        // Header-only files: no extension area, nothing to warn about.
        if (c.result == 1) expected["extension"] = nullptr, expected["warnings"] = json::array();
        for (auto &item : c.described.items()) expected[item.key()] = item.value();
        // Compares whole objects, so a key that is missing, extra or of another value fails. A new
        // key in the output has to be added to the table above.
        EXPECT_EQ(lines[0], expected);
        // depth15.tga and toowide.tga exit with 0 although the module answers 0 for them: the
        // line's own result decides, and that is 1.
        EXPECT_EQ(result.status, c.result == 1 ? 0 : 1);
        if (c.message != nullptr) {
            // Standard error is compared in full: one line with program, file, reason and code,
            // and nothing after it.
            EXPECT_EQ(result.err, std::string("tgahost: ") + c.name + ": " + c.message + "\n");
        } else {
            EXPECT_TRUE(result.err.empty()) << result.err;
        }
    }
}

TEST_F(HostTest, InfoTriesEveryFileAndFailsIfAnyFails) {
    writeBytes(file("good.tga"), tgatest::headerBytes(header(2, 2, 2, 24)));
    // Image type 0 in an otherwise good header, so the refusal (-9) is about the type.
    writeBytes(file("bad.tga"), tgatest::headerBytes(header(0, 2, 2, 24)));
    // The failing names stand between two mentions of good.tga. A fourth line with result 1 shows
    // that the loop goes on after failures and that a repeated name is answered again.
    Outcome mixed = host("info --json good.tga missing.tga bad.tga good.tga");
    EXPECT_EQ(mixed.status, 1);
    std::vector<json> lines = jsonLines(mixed.out);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0]["result"], 1);
    // A file that could not be opened has no width, depth or description keys, just these three.
    EXPECT_EQ(lines[1], (json{{"file", "missing.tga"},
                              {"result", -10},
                              {"message", "the file could not be opened: No such file or directory"}}));
    EXPECT_EQ(lines[2]["result"], -9);
    EXPECT_EQ(lines[3]["result"], 1);
    EXPECT_NE(mixed.err.find("tgahost: missing.tga: the file could not be opened"), std::string::npos) << mixed.err;
    EXPECT_NE(mixed.err.find("(code -10, RESULT_OPEN_FAILED)"), std::string::npos);

    Outcome good = host("info good.tga good.tga");
    EXPECT_EQ(good.status, 0);
    // The readable form of the same facts. The image size is 16 because two 24-bit pixels take 6
    // bytes, padded to 8, for two rows.
    const std::string kGood =
        "good.tga: 2 x 2, true colour, 24 bits per pixel, uncompressed, origin bottom left\n"
        "  module: accepted, uncompressed, image size 16 bytes, format 4, bottom-up, stored colours\n"
        "  alpha none\n";
    // The two blocks follow each other directly: no heading, no blank line and no summary.
    EXPECT_EQ(good.out, kGood + kGood);
}

// -- load --------------------------------------------------------------------

TEST_F(HostTest, LoadJsonReportsPaletteAndRowFlags) {
    HeaderFields fields = header(1, 3, 10, 8, 0x00);
    fields.colorMapType = 1;
    // The map's first stored entry belongs to index 1. The palette therefore has 1 + 2 = 3
    // colours, and index 0, which the file does not store, is expected as black.
    fields.colorMapFirst = 1;
    fields.colorMapLength = 2;
    fields.colorMapEntrySize = 24;
    // 3 x 10 one-byte pixels. They are not reduced to the three palette indexes, since this test
    // compares the raw rows and looks up no colours.
    Bytes pixels = tgatest::noise(30, 7);
    writeBytes(file("mapped.tga"), tgatest::tgaFile(fields, {}, {10, 20, 30, 40, 50, 60}, pixels));

    // --raw writes the delivered row bytes to a file, so that they can be compared with the stored
    // pixels while the JSON line describes them.
    Outcome whole = host("load --json mapped.tga --raw rows.bin");
    ASSERT_EQ(whole.status, 0) << whole.err;
    std::vector<json> lines = jsonLines(whole.out);
    ASSERT_EQ(lines.size(), 1u);
    const json &line = lines[0];
    EXPECT_EQ(line["file"], "mapped.tga");
    EXPECT_EQ(line["result"], 1);
    EXPECT_EQ(line["colors"], 3);
    EXPECT_EQ(line["orientation"], 2);
    EXPECT_EQ(line["colorOrder"], 0);
    // Stored entry j lands at palette index colorMapFirst + j.
    EXPECT_EQ(line["palette"], (json{{0, 0, 0}, {10, 20, 30}, {40, 50, 60}}));
    // The loop below indexes ten rows, so a different count has to end the test here.
    ASSERT_EQ(line["rows"].size(), 10u);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(line["rows"][i]["rowIndex"], i);
        // The rows share 0x23; the first adds 0x04 and the last adds 0x08. That gives 0x27, then
        // eight times 0x23, then 0x2B.
        EXPECT_EQ(line["rows"][i]["flags"], i == 0 ? 0x27 : i == 9 ? 0x2B : 0x23);
    }
    // Rows arrive in stored order, bottom row first for this file, and without padding: 30 bytes
    // in and the same 30 out.
    EXPECT_EQ(readBytes(file("rows.bin")), pixels);

    // A band of a bottom-up file: image rows 2 to 4 are stored rows 5 to 7.
    Outcome band = host("load --json mapped.tga --first 2 --count 3 --hint 0 --raw band.bin");
    ASSERT_EQ(band.status, 0) << band.err;
    json bandLine = jsonLines(band.out).at(0);
    // Row indexes start again at 0 within the band, and the first-row and last-row bits mark the
    // ends of the band, not those of the picture.
    EXPECT_EQ(bandLine["rows"], (json{{{"rowIndex", 0}, {"flags", 0x27}},
                                      {{"rowIndex", 1}, {"flags", 0x23}},
                                      {{"rowIndex", 2}, {"flags", 0x2B}}}));
    // With 10 rows, image row r is stored row 9 - r, so rows 2 to 4 are stored rows 7 to 5. At
    // three bytes a row, that is bytes 15 up to, but not including, 24.
    EXPECT_EQ(readBytes(file("band.bin")), Bytes(pixels.begin() + 15, pixels.begin() + 24));
}

TEST_F(HostTest, LoadOfRunLengthFileDeliversDecodedRows) {
    // 4 x 3 pixels, 16 bits: packets cross the row ends.
    Bytes pixels;
    // Pixels 0 to 5 are equal and 6 to 11 all differ. The equal stretch covers the first row of
    // four and half of the second; the differing one covers the rest of the second and the third.
    for (int i = 0; i < 12; ++i) {
        uint16_t value = uint16_t(i < 6 ? 0x801F : 0x83E0 + i);
        // Pixels of 16 bits are stored low byte first: 0x801F becomes 1F 80.
        pixels.push_back(uint8_t(value));
        pixels.push_back(uint8_t(value >> 8));
    }
    // The encoder needs the size of a pixel, here 2 bytes, because packets count pixels and not
    // bytes. Descriptor 0x21 means top-down with one attribute bit.
    writeBytes(file("rle.tga"), tgatest::tgaFile(header(10, 4, 3, 16, 0x21), {}, {}, tgatest::rleEncode(pixels, 2)));
    // Asks for the second row alone. The checks below expect all three anyway.
    Outcome result = host("load --json rle.tga --first 1 --count 1 --raw rows.bin");
    ASSERT_EQ(result.status, 0) << result.err;
    json line = jsonLines(result.out).at(0);
    EXPECT_EQ(line["palette"], nullptr);
    EXPECT_EQ(line["colors"], 0);
    EXPECT_EQ(line["orientation"], 0);
    EXPECT_EQ(line["colorOrder"], 1);
    // Outcome-length files load whole, without the uncompressed flag.
    EXPECT_EQ(line["rows"], (json{{{"rowIndex", 0}, {"flags", 0x07}},
                                  {{"rowIndex", 1}, {"flags", 0x03}},
                                  {{"rowIndex", 2}, {"flags", 0x0B}}}));
    // All 24 bytes come out, not the 8 of the row that was asked for.
    EXPECT_EQ(readBytes(file("rows.bin")), pixels);
}

TEST_F(HostTest, LoadFailureNamesFileReasonAndCode) {
    // Cut off in its third row: two rows arrive, then -7.
    writeBytes(file("cut.tga"), tgatest::tgaFile(header(2, 2, 4, 24), {}, {}, tgatest::noise(14, 3)));
    // The header promises 18 + 2 x 3 x 4 = 42 bytes and the file has 18 + 14 = 32. Fourteen bytes
    // are two whole rows of 6 and 2 bytes of the third.
    Outcome cut = host("load --json cut.tga --hint 0");
    EXPECT_EQ(cut.status, 1);
    json line = jsonLines(cut.out).at(0);
    EXPECT_EQ(line["result"], -7);
    // The rows that arrived before the failure are still listed, next to the negative result.
    EXPECT_EQ(line["rows"].size(), 2u);
    EXPECT_EQ(cut.err,
              "tgahost: cut.tga: the file is truncated: 32 bytes, where its header asks for at least 42 (code -7, "
              "RESULT_READ_FAILED)\n");

    Outcome missing = host("load missing.tga");
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err,
              "tgahost: missing.tga: the file could not be opened: No such file or directory "
              "(code -10, RESULT_OPEN_FAILED)\n");

    // Just a header, so the pixel bytes are missing too. The answer is still -27 and not -7, which
    // means that the requested depth is judged before the missing data is noticed. Unlike "convert
    // --bpp 12", this is status 1 and not a usage error.
    writeBytes(file("a.tga"), tgatest::headerBytes(header(2, 1, 1, 24)));
    Outcome depth = host("load a.tga --bpp 2");
    EXPECT_EQ(depth.status, 1);
    EXPECT_EQ(depth.err, "tgahost: a.tga: unsupported bits per pixel (code -27, RESULT_BAD_BPP)\n");
}

// -- convert: TGA to pictures ------------------------------------------------

TEST_F(HostTest, SamplesConvertToTheSamePixelsAsImageMagick) {
    // ImageMagick is the reference of this test, so nothing runs without it. Pillow is checked for
    // later, after the conversions have been tried.
    if (!haveImageMagick()) GTEST_SKIP() << "ImageMagick (convert) is not installed";
    // The sample files are made afresh by a separate program, into a folder that the pattern below
    // picks up.
    Outcome samples = run(std::string("'") + TGASAMPLES_PATH + "' samples");
    ASSERT_EQ(samples.status, 0) << samples.err;
    // The shell expands the pattern, so tgahost receives a list of names. Without --to, the
    // outputs are PNG files named after the inputs.
    Outcome converted = host("convert --out-dir png samples/*.tga");
    ASSERT_EQ(converted.status, 0) << converted.err;
    ASSERT_TRUE(converted.err.empty()) << "no progress bar when standard error is not a terminal: " << converted.err;
    if (!havePillow()) GTEST_SKIP() << "Pillow is not installed for /usr/bin/python3";
    int compared = 0;
    for (const auto &entry : fs::directory_iterator(work / "samples")) {
        std::string stem = entry.path().stem().string();
        SCOPED_TRACE(stem);
        // ImageMagick reads gray 16-bit files as 5-5-5 colour.
        if (stem.find("gray_16") != std::string::npos) continue;
        // Pillow's dump starts with width and height and ImageMagick's does not, so the size is
        // removed before the two are compared.
        Bytes ours = withoutSize(pillowPixels(work / "png" / (stem + ".png")));
        Bytes theirs = magickPixels(entry.path());
        ASSERT_EQ(ours.size(), theirs.size());
        // Palettes hold no alpha; ImageMagick keeps that of 32-bit colour maps.
        if (stem.find("cmap32") != std::string::npos) {
            // Sets the fourth byte of each RGBA pixel to 255. For these samples tgahost's output
            // must therefore be opaque, and just the colours are compared with ImageMagick's.
            for (size_t i = 3; i < theirs.size(); i += 4) theirs[i] = 255;
        }
        // Comparing inside EXPECT_TRUE keeps a failure short; EXPECT_EQ would try to print both
        // buffers.
        EXPECT_TRUE(ours == theirs);
        ++compared;
    }
    // Without this the test would pass on an empty samples folder, having compared nothing.
    EXPECT_GT(compared, 0);
}

TEST_F(HostTest, ConvertWritesPamAndPpm) {
    // 2 x 2, 32 bits with alpha, top-down: red, green / blue, half-transparent white.
    Bytes pixels = {0, 0, 255, 255, 0, 255, 0, 255, 255, 0, 0, 255, 255, 255, 255, 128};
    writeBytes(file("a.tga"), tgatest::tgaFile(header(2, 2, 2, 32, 0x28), {}, {}, pixels));
    ASSERT_EQ(host("convert a.tga a.pam").status, 0);
    ASSERT_EQ(host("convert a.tga a.ppm").status, 0);
    std::string pam = "P7\nWIDTH 2\nHEIGHT 2\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
    // The same four pixels with blue and red exchanged: TGA stores blue, green, red, alpha and PAM
    // wants red first. The stored 0, 0, 255, 255 is therefore red.
    Bytes pamPixels = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 128};
    Bytes expectedPam(pam.begin(), pam.end());
    expectedPam.insert(expectedPam.end(), pamPixels.begin(), pamPixels.end());
    EXPECT_EQ(readBytes(file("a.pam")), expectedPam);
    std::string ppm = "P6\n2 2\n255\n";
    Bytes expectedPpm(ppm.begin(), ppm.end());
    // Takes three of every four bytes. The half-transparent white pixel becomes plain 255, 255,
    // 255: alpha is dropped, not blended in.
    for (size_t i = 0; i < pamPixels.size(); i += 4)
        expectedPpm.insert(expectedPpm.end(), &pamPixels[i], &pamPixels[i] + 3);
    EXPECT_EQ(readBytes(file("a.ppm")), expectedPpm);

    // Without attribute bits, the fourth byte is not alpha.
    writeBytes(file("b.tga"), tgatest::tgaFile(header(2, 2, 2, 32, 0x20), {}, {}, pixels));
    ASSERT_EQ(host("convert b.tga b.pam").status, 0);
    // The line break in the pattern matters: without it the search could not tell "RGB" from the
    // start of another type name such as "RGBA".
    EXPECT_NE(readText(file("b.pam")).find("TUPLTYPE RGB\n"), std::string::npos);
}

TEST_F(HostTest, ConvertRefusesWhatItCannotDo) {
    writeBytes(file("a.tga"), tgatest::tgaFile(header(2, 1, 1, 24), {}, {}, {1, 2, 3}));
    // The output format comes from the file name's ending, so an unknown ending counts as a
    // mistake in the command line: status 2.
    Outcome unknown = host("convert a.tga a.gif");
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.err.find("unknown output format"), std::string::npos);
    // Makes the PNG that the next command uses as its input.
    ASSERT_EQ(host("convert a.tga a.png").status, 0);
    Outcome pngToPng = host("convert a.png b.png");
    EXPECT_EQ(pngToPng.status, 2);
    EXPECT_NE(pngToPng.err.find("a PNG file; only TGA files convert to png"), std::string::npos) << pngToPng.err;
    // A refused conversion must not leave an output file behind, not even an empty one.
    EXPECT_FALSE(fs::exists(file("b.png")));
    // --bpp applies to TGA output, so giving it with a PNG target is refused and not silently
    // ignored.
    Outcome bppForPng = host("convert --bpp 24 a.tga c.png");
    EXPECT_EQ(bppForPng.status, 2);
}

TEST_F(HostTest, BatchReportsEachFailureAndGoesOn) {
    writeBytes(file("a.tga"), tgatest::tgaFile(header(2, 1, 1, 24), {}, {}, {1, 2, 3}));
    // Image type 7 with no pixel data. The header alone is enough for the refusal.
    writeBytes(file("bad.tga"), tgatest::headerBytes(header(7, 1, 1, 24)));
    writeBytes(file("c.tga"), tgatest::tgaFile(header(3, 1, 1, 8), {}, {}, {9}));
    // The two failing names stand before c.tga, so out/c.png can exist only if the batch went on
    // after them. The test does not create the folder "out"; convert has to.
    Outcome result = host("convert --out-dir out a.tga bad.tga missing.tga c.tga");
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(fs::exists(file("out/a.png")));
    EXPECT_TRUE(fs::exists(file("out/c.png")));
    EXPECT_FALSE(fs::exists(file("out/bad.png")));
    EXPECT_NE(result.err.find("tgahost: bad.tga: not a TGA file the module accepts (code -9, RESULT_BAD_FORMAT)\n"),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("tgahost: missing.tga: the file could not be opened"), std::string::npos) << result.err;
    // The count of successes goes to standard output and the reasons to standard error. One
    // failure is enough to make the status 1, even though two files were converted.
    EXPECT_EQ(result.out, "converted 2 of 4 files into out\n");

    // The same good files without the bad ones must give status 0, which ties the 1 above to the
    // failures.
    Outcome good = host("convert --out-dir out2 --to pam a.tga c.tga");
    EXPECT_EQ(good.status, 0) << good.err;
    EXPECT_TRUE(fs::exists(file("out2/a.pam")));
}

// -- convert: pictures to TGA ------------------------------------------------

struct RoundTrip {
    const char *kind;   // what Pillow writes
    int bitsPerPixel;   // 0: tgahost's default
    int expectedDepth;  // pixel depth of the TGA file written
};

TEST_F(HostTest, PngToTgaToPngLosesNothing) {
    if (!havePillow()) GTEST_SKIP() << "Pillow is not installed for /usr/bin/python3";
    // Pairs that keep all the information: the picture's own depth, or a wider one, such as gray
    // at 24 bits. With 0 no --bpp is passed, and the depth must follow the PNG: 24 for rgb, 32 for
    // rgba, 8 for palette and gray.
    const RoundTrip cases[] = {
        {"rgb", 24, 24},   {"rgb", 0, 24},    {"rgba", 32, 32}, {"rgba", 0, 32},  {"rgb", 32, 32},
        {"palette", 8, 8}, {"palette", 0, 8}, {"gray", 0, 8},   {"gray", 24, 24},
    };
    bool magick = haveImageMagick();
    if (!magick) fprintf(stderr, "ImageMagick is not installed: its reading of the files is not checked\n");
    int n = 0;
    for (const RoundTrip &c : cases) {
        // The counter keeps names apart when kind and depth repeat. The first case becomes
        // "rgb_24_0".
        std::string name = std::string(c.kind) + "_" + std::to_string(c.bitsPerPixel) + "_" + std::to_string(n++);
        SCOPED_TRACE(name);
        fs::path source = file(name + ".png"), tga = file(name + ".tga"), back = file(name + "_back.png");
        // An odd width makes padding errors visible: 37 RGB pixels take 111 bytes, which is not a
        // multiple of four.
        makePng(c.kind, 37, 23, source);
        std::string depth = c.bitsPerPixel != 0 ? "--bpp " + std::to_string(c.bitsPerPixel) + " " : "";
        Outcome save = host("convert " + depth + source.filename().string() + " " + tga.filename().string());
        ASSERT_EQ(save.status, 0) << save.err;
        Bytes written = readBytes(tga);
        ASSERT_GE(written.size(), 18u);
        // Byte 16 of a TGA header is the pixel depth. The size check before it keeps this index
        // inside the buffer.
        EXPECT_EQ(written[16], c.expectedDepth);
        Outcome load = host("convert " + tga.filename().string() + " " + back.filename().string());
        ASSERT_EQ(load.status, 0) << load.err;

        // The source PNG read by Pillow is the reference. It includes width and height, so a wrong
        // size fails too, and the three readings below must all agree with it.
        Bytes expected = pillowPixels(source);
        EXPECT_TRUE(pillowPixels(back) == expected) << "tgahost's own reading";
        EXPECT_TRUE(pillowPixels(tga) == expected) << "Pillow's reading";
        if (magick) {
            EXPECT_TRUE(magickPixels(tga) == withoutSize(expected)) << "ImageMagick's reading";
        }
    }
}

TEST_F(HostTest, SixteenBitFilesReadBackAlike) {
    if (!havePillow() || !haveImageMagick()) GTEST_SKIP() << "needs Pillow and ImageMagick";
    makePng("rgba", 19, 7, file("a.png"));
    ASSERT_EQ(host("convert --bpp 16 a.png a.tga").status, 0);
    ASSERT_EQ(host("convert a.tga back.png").status, 0);
    Bytes ours = withoutSize(pillowPixels(file("back.png")));
    // Demands equality with ImageMagick's reading of the same TGA file, so 5-bit channels have to
    // be widened to 8 bits with the same rounding.
    EXPECT_TRUE(ours == magickPixels(file("a.tga")));
    // Each channel is the nearest of 32 levels; alpha is one bit, set from 128.
    Bytes source = withoutSize(pillowPixels(file("a.png")));
    ASSERT_EQ(source.size(), ours.size());
    for (size_t i = 0; i < source.size(); ++i) {
        if (i % 4 == 3) {
            // One bit of alpha gives 0 or 255 and nothing between: a source alpha of 127 becomes 0
            // and 128 becomes 255.
            EXPECT_EQ(ours[i], source[i] >= 128 ? 255 : 0);
        } else {
            // 32 levels over 0 to 255 lie about 8.2 apart, so the nearest is at most about 4.1
            // away. The limit of 5 leaves room for rounding to whole numbers.
            EXPECT_LE(abs(int(ours[i]) - int(source[i])), 5) << i;
        }
    }
}

TEST_F(HostTest, ManyColoursQuantizeToEightBits) {
    if (!havePillow()) GTEST_SKIP() << "Pillow is not installed for /usr/bin/python3";
    makePng("rgb", 64, 64, file("a.png"));
    Outcome save = host("convert --bpp 8 a.png a.tga");
    ASSERT_EQ(save.status, 0) << save.err;
    Bytes written = readBytes(file("a.tga"));
    // Header, colour map, indices, then tgahost's extension area and footer.
    EXPECT_EQ(written.size(), 18u + 768u + 64u * 64u + 495u + 26u);
    EXPECT_EQ(written[2], 1);  // colour-mapped
    Bytes pixels = withoutSize(pillowPixels(file("a.tga")));
    // Which colours are chosen is left open. The file just has to be readable by Pillow and have
    // the right number of pixels.
    EXPECT_EQ(pixels.size(), 64u * 64u * 4u);
}

TEST_F(HostTest, FailedSaveIsReportedNeverPassedOff) {
    writeBytes(file("a.tga"), tgatest::tgaFile(header(2, 1, 1, 24), {}, {}, {1, 2, 3}));
    // The folder of a single named output is not created, unlike the one given with --out-dir.
    Outcome noFolder = host("convert a.tga no/such/folder/b.tga");
    EXPECT_EQ(noFolder.status, 1);
    // The message names the target, since that is what failed; the input was read without trouble.
    // It carries both the system's reason and the code.
    EXPECT_EQ(noFolder.err,
              "tgahost: no/such/folder/b.tga: not saved: the file could not be created: "
              "No such file or directory (code -14, RESULT_CREATE_FAILED)\n");
    // A script that reads standard output must not be told of a file that does not exist.
    EXPECT_TRUE(noFolder.out.empty());

    if (havePillow()) {
        // Wider than the header's 16-bit field can state: refused by tgahost,
        // which names the limit, as the PNG is read (before its pixels are
        // allocated or the module is asked).
        ASSERT_EQ(system(("/usr/bin/python3 -c \"from PIL import Image; Image.new('RGB', (70000, 1)).save('" +
                          file("wide.png").string() + "')\"")
                             .c_str()),
                  0);
        // 70000 is above 65535, the largest value of the header's 16-bit width field.
        Outcome wide = host("convert wide.png wide.tga");
        EXPECT_EQ(wide.status, 1);
        // Here the input is named, because its size is the reason. No code follows, since the
        // refusal does not come from the module.
        EXPECT_EQ(wide.err,
                  "tgahost: wide.png: a PNG of 70000 x 1 pixels cannot be saved as TGA (at most 65535 x "
                  "65535)\n");
        EXPECT_FALSE(fs::exists(file("wide.tga")));
    }
}

// -- the host kit's facts in tgahost ------------------------------------------

TEST_F(HostTest, ColourMappedFileOfZeroBitsIsRefusedAndTheBatchGoesOn) {
    // A colour map of one 24-bit entry and no pixel bytes: 21 bytes.
    for (uint8_t type : {2, 3}) {
        HeaderFields fields = header(type, 1, 1, 0);
        // A colour map is present although types 2 and 3 are not colour-mapped. The image type
        // decides how the file is described, as the two messages below show.
        fields.colorMapType = 1;
        fields.colorMapLength = 1;
        fields.colorMapEntrySize = 24;
        Bytes bytes = tgatest::tgaFile(fields, {}, {1, 2, 3}, {});
        // 18 header bytes and one map entry of 3 bytes. A pixel depth of 0 leaves no pixel data,
        // so the file is not shorter than its header promises.
        ASSERT_EQ(bytes.size(), 21u);
        writeBytes(file("zero" + std::to_string(type) + ".tga"), bytes);
    }
    writeBytes(file("good.tga"), tgatest::tgaFile(header(2, 1, 1, 24), {}, {}, {1, 2, 3}));
    // Both refused files come first, so good.pam shows that the batch got past them.
    Outcome batch = host("convert --out-dir out --to pam zero2.tga zero3.tga good.tga");
    EXPECT_EQ(batch.status, 1);
    EXPECT_NE(
        batch.err.find("tgahost: zero2.tga: unsupported TGA file: a true-colour file of 0 bits per pixel (code -9, "
                       "RESULT_BAD_FORMAT)\n"),
        std::string::npos)
        << batch.err;
    EXPECT_NE(batch.err.find("tgahost: zero3.tga: unsupported TGA file: a gray file of 0 bits per pixel (code -9, "
                             "RESULT_BAD_FORMAT)\n"),
              std::string::npos)
        << batch.err;
    EXPECT_TRUE(fs::exists(file("out/good.pam")));
    EXPECT_FALSE(fs::exists(file("out/zero2.pam")));
    EXPECT_EQ(batch.out, "converted 1 of 3 files into out\n");
}

TEST_F(HostTest, ThirtyTwoBitColourMapKeepsItsAlphaUnderTheAlphaRule) {
    HeaderFields fields = header(1, 3, 1, 8, 0x28);  // top-down, 8 attribute bits
    fields.colorMapType = 1;
    fields.colorMapLength = 3;
    fields.colorMapEntrySize = 32;
    const Bytes map = {10, 20, 30, 0, 40, 50, 60, 128, 70, 80, 90, 255};  // blue, green, red, alpha
    // The three pixels are the indexes 0, 1 and 2, so the output lists the map's entries in order.
    writeBytes(file("alpha.tga"), tgatest::tgaFile(fields, {}, map, {0, 1, 2}));
    ASSERT_EQ(host("convert alpha.tga alpha.pam").status, 0);
    std::string pam = "P7\nWIDTH 3\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
    Bytes expected(pam.begin(), pam.end());
    // Blue and red change places and alpha stays: entry 10, 20, 30, 0 becomes 30, 20, 10, 0. The
    // first pixel keeps its alpha of 0 because other entries have values above 0.
    const Bytes pixels = {30, 20, 10, 0, 60, 50, 40, 128, 90, 80, 70, 255};
    expected.insert(expected.end(), pixels.begin(), pixels.end());
    EXPECT_EQ(readBytes(file("alpha.pam")), expected);
    if (haveImageMagick()) {
        EXPECT_EQ(magickPixels(file("alpha.tga")), pixels);
    }

    // No attribute bits: the map's fourth bytes are not alpha.
    fields.descriptor = 0x20;
    writeBytes(file("noalpha.tga"), tgatest::tgaFile(fields, {}, map, {0, 1, 2}));
    ASSERT_EQ(host("convert noalpha.tga noalpha.pam").status, 0);
    EXPECT_NE(readText(file("noalpha.pam")).find("TUPLTYPE RGB\n"), std::string::npos);

    // Alpha 0 in every entry: written opaque.
    fields.descriptor = 0x28;
    // Attribute bits are declared again, but each fourth byte is 0. Taken as alpha, the whole
    // picture would be invisible, so the output must have no alpha channel.
    writeBytes(file("zero.tga"), tgatest::tgaFile(fields, {}, {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0}, {0, 1, 2}));
    ASSERT_EQ(host("convert zero.tga zero.pam").status, 0);
    EXPECT_NE(readText(file("zero.pam")).find("TUPLTYPE RGB\n"), std::string::npos);
}

TEST_F(HostTest, InfoShowsTheExtensionAreaAlphaAndWarnings) {
    // One 32-bit pixel with 8 attribute bits. On its own this counts as straight alpha, which is
    // what the files with a refused extension area fall back to.
    Bytes image = tgatest::tgaFile(header(2, 1, 1, 32, 0x08), {}, {}, {10, 20, 30, 40});
    tgatest::ExtensionFields fields;
    fields.authorName = "Ann Author";
    // The empty middle line is left out of the expected list of comments, and the two others keep
    // their order.
    fields.comments = {"first line", "", "third line"};
    fields.year = 2024, fields.month = 2, fields.day = 29, fields.hour = 13, fields.minute = 5, fields.second = 9;
    fields.jobName = "job";
    fields.jobHours = 1, fields.jobMinutes = 2, fields.jobSeconds = 3;
    fields.softwareId = "painter";
    // The version is stored as a hundredfold number: 213 with the letter b is shown as "2.13b".
    fields.softwareVersion = 213;
    fields.softwareLetter = 'b';
    fields.keyColor = 0xFF102030u;
    fields.aspectNumerator = 4, fields.aspectDenominator = 3;
    // Type 4 marks premultiplied alpha. It overrides the plain reading of the attribute bits, so
    // ext.tga differs from the other two files in its "alpha" value.
    fields.attributesType = 4;
    writeBytes(file("ext.tga"), tgatest::withExtension(image, tgatest::extensionArea(fields)));
    // One less than the required 495. The change stays in fields, so lying.tga below is built from
    // the same altered area.
    fields.size = 494;
    writeBytes(file("badsize.tga"), tgatest::withExtension(image, tgatest::extensionArea(fields)));
    writeBytes(file("lying.tga"), tgatest::withExtension(image, tgatest::extensionArea(fields), 4));

    Outcome result = host("info --json ext.tga badsize.tga lying.tga");
    // A bad extension area costs a warning and not the file: status 0 for all three.
    ASSERT_EQ(result.status, 0) << result.err;
    std::vector<json> lines = jsonLines(result.out);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0]["alpha"], "premultiplied");
    // The complete object, so keys without a value must appear as null, as gamma and postageStamp
    // do here.
    json extension = {{"attributesType", 4},
                      {"authorName", "Ann Author"},
                      {"comments", {"first line", "third line"}},
                      {"dateTime", "2024-02-29T13:05:09"},
                      {"jobName", "job"},
                      {"jobTime", "1:02:03"},
                      {"softwareId", "painter"},
                      {"softwareVersion", "2.13b"},
                      {"keyColor", 0xFF102030u},
                      {"pixelAspectRatio", 4.0 / 3.0},
                      {"gamma", nullptr},
                      {"postageStamp", nullptr}};
    EXPECT_EQ(lines[0]["extension"], extension);
    EXPECT_EQ(lines[0]["warnings"], json::array());
    // Without a valid area the attribute bits decide.
    EXPECT_EQ(lines[1]["alpha"], "straight");
    EXPECT_EQ(lines[1]["extension"], nullptr);
    EXPECT_EQ(lines[1]["warnings"], json({"the extension area's size field is not 495"}));
    EXPECT_EQ(lines[2]["extension"], nullptr);
    // For this file the test fixes that there is one warning, but not its words.
    EXPECT_EQ(lines[2]["warnings"].size(), 1u);

    Outcome readable = host("info ext.tga");
    EXPECT_NE(readable.out.find("  alpha premultiplied\n"), std::string::npos) << readable.out;
    EXPECT_NE(readable.out.find("software painter 2.13b"), std::string::npos) << readable.out;
    EXPECT_NE(readable.out.find("  comment: third line\n"), std::string::npos) << readable.out;
}

// Texts from a file cannot steer the terminal, and an impossible date is
// shown as invalid (null in JSON) with a warning naming it.
TEST_F(HostTest, InfoEscapesTheFilesTextsAndRefusesImpossibleDates) {
    Bytes image = tgatest::tgaFile(header(2, 1, 1, 24), {}, {}, {10, 20, 30});
    tgatest::ExtensionFields fields;
    // Printed raw, the escape sequence would clear the terminal, and the carriage return would let
    // the text after it overwrite the start of the line.
    fields.authorName = "Ann\x1b[2J\rforged: line";
    // Two bytes that must be escaped for different reasons: 0x07 is a control character, and 0xFF
    // cannot occur in UTF-8.
    fields.softwareId = "paint\x07\xff";
    fields.comments = {"one\ntwo"};
    // The two high bytes form one valid UTF-8 letter. It has to come through unchanged, so
    // escaping whatever lies above 0x7F would be wrong.
    fields.jobName = "J\xC3\xBCrgen's job";
    // Month, day, hour, minute and second are all out of range here. The next file has the near
    // misses.
    fields.year = 65535, fields.month = 13, fields.day = 0, fields.hour = 99, fields.minute = 77, fields.second = 88;
    fields.jobHours = 65535, fields.jobMinutes = 65535, fields.jobSeconds = 65535;
    writeBytes(file("hostile.tga"), tgatest::withExtension(image, tgatest::extensionArea(fields)));
    // 29 February exists in 2024 but not in 2023. The time of day is valid, so the date alone
    // makes this one impossible.
    fields.month = 2, fields.day = 29, fields.year = 2023, fields.hour = 1, fields.minute = 2, fields.second = 3;
    // 59 minutes are allowed and 60 seconds are one too many. The job hours stay at 65535, and
    // neither warning is about them.
    fields.jobMinutes = 59, fields.jobSeconds = 60;
    writeBytes(file("notleap.tga"), tgatest::withExtension(image, tgatest::extensionArea(fields)));

    Outcome readable = host("info hostile.tga notleap.tga");
    ASSERT_EQ(readable.status, 0) << readable.err;
    // The line break is not in this list, because the output needs it between its own lines. The
    // comment check below shows that one from the file is escaped.
    for (char control : {'\x1b', '\x07', '\r'}) EXPECT_EQ(readable.out.find(control), std::string::npos);
    EXPECT_NE(readable.out.find("author Ann\\x1b[2J\\x0dforged: line"), std::string::npos) << readable.out;
    EXPECT_NE(readable.out.find("software paint\\x07\\xff"), std::string::npos) << readable.out;
    // The comment stays on one line, so text from the file cannot pass for a line written by
    // tgahost.
    EXPECT_NE(readable.out.find("  comment: one\\x0atwo\n"), std::string::npos) << readable.out;
    EXPECT_NE(readable.out.find("job J\xC3\xBCrgen's job"), std::string::npos) << readable.out;
    EXPECT_NE(readable.out.find("saved invalid, "), std::string::npos) << readable.out;
    EXPECT_NE(readable.out.find("job time invalid"), std::string::npos) << readable.out;

    Outcome result = host("info --json hostile.tga notleap.tga");
    std::vector<json> lines = jsonLines(result.out);
    ASSERT_EQ(lines.size(), 2u) << result.out;
    // The order matters in this comparison: the warning about the date comes before the one about
    // the job time.
    const json bothWrong = {"the extension area's date and time of saving is not a real date and time",
                            "the extension area's job time has minutes or seconds above 59"};
    // Both files, the absurd one and the near miss, must give null for both values and the same
    // two warnings.
    for (const json &line : lines) {
        EXPECT_EQ(line["extension"]["dateTime"], nullptr) << line;
        EXPECT_EQ(line["extension"]["jobTime"], nullptr) << line;
        EXPECT_EQ(line["warnings"], bothWrong) << line;
    }
}

// -- convert: streamed rows, indexed PNGs, batches on threads ----------------

// A TGA file of random pixels and the picture it holds, worked out here from
// the stored bytes: RGBA, top row first, left to right. channels is what the
// file's own format keeps (1 gray, 2 gray and alpha, 3 RGB, 4 RGBA).
struct TgaPicture {
    Bytes file;
    Bytes rgba;
    // Decides the DEPTH and TUPLTYPE of the expected PAM file and how many values of each RGBA
    // pixel go into it.
    int channels;
};

struct PictureKind {
    // The image type and depth as the header states them, and the number of attribute bits, which
    // is put into the low bits of the descriptor. Zero attribute bits mean that the file has no
    // alpha, whatever its depth.
    uint8_t type, depth, attributeBits;
};

// Random pixel values are made in picture order, top row first. The loop works out the RGBA of
// each from its bytes and copies the same bytes to the place the origin calls for. The expected
// pixels thus never pass through tgahost, and equal arguments give equal files.
TgaPicture makeTgaPicture(const PictureKind &kind, uint16_t width, uint16_t height, uint8_t origin, uint32_t seed,
                          uint8_t mapEntryBits = 24) {
    // Type 9 is the run-length form of type 1. Below, 11 is treated in the same way as 3.
    bool mapped = kind.type == 1 || kind.type == 9;
    // The origin uses bits 0x10 and 0x20 and the attribute count the low bits, so the two can be
    // joined with OR.
    HeaderFields fields = header(kind.type, width, height, kind.depth, uint8_t(origin | kind.attributeBits));
    int mapEntryBytes = mapEntryBits / 8;
    const int mapColours = 7;
    Bytes map;
    if (mapped) {
        fields.colorMapType = 1;
        fields.colorMapLength = mapColours;
        fields.colorMapEntrySize = mapEntryBits;
        // Another seed than that of the pixels, so that the map does not repeat their bytes.
        map = tgatest::noise(size_t(mapColours) * size_t(mapEntryBytes), seed + 1);
        // Byte 3 is the alpha of entry 0. With it at 255 the map's alpha cannot be all zero, a
        // case in which tgahost writes the picture opaque.
        if (mapEntryBits == 32) map[3] = 255;  // one opaque entry among translucent ones
    }
    // Rounds up to whole bytes: 15 bits give 22 / 8 = 2, as 16 bits do.
    int pixelBytes = (kind.depth + 7) / 8;
    Bytes values = tgatest::noise(size_t(width) * height * size_t(pixelBytes), seed);
    if (mapped) {
        // Brings each index into 0 to 6, so the lookup in the loop stays inside the seven-entry
        // map. This works byte by byte and so relies on mapped kinds having a depth of 8.
        for (uint8_t &index : values) index %= mapColours;
    }
    bool alpha = kind.attributeBits != 0;
    TgaPicture picture;
    // Alpha needs both the attribute bits and a place to be stored. Gray has it at 16 bits, a
    // colour map with 32-bit entries, and true colour at 16 or 32 bits. A 32-bit file without
    // attribute bits has three channels.
    picture.channels = kind.type == 3 || kind.type == 11                 ? (kind.depth == 16 && alpha ? 2 : 1)
                       : mapped                                          ? (mapEntryBits == 32 && alpha ? 4 : 3)
                       : alpha && (kind.depth == 32 || kind.depth == 16) ? 4
                                                                         : 3;
    picture.rgba.resize(size_t(width) * height * 4);
    Bytes stored(values.size());
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const uint8_t *in = &values[(size_t(y) * width + x) * size_t(pixelBytes)];
            uint8_t *rgba = &picture.rgba[(size_t(y) * width + x) * 4];
            // Opaque unless one of the branches below finds that the format keeps alpha.
            rgba[3] = 255;
            if (mapped) {
                const uint8_t *entry = &map[size_t(in[0]) * size_t(mapEntryBytes)];
                // Map entries are stored blue, green, red, so the order is reversed here.
                rgba[0] = entry[2], rgba[1] = entry[1], rgba[2] = entry[0];
                if (picture.channels == 4) rgba[3] = entry[3];
            } else if (kind.type == 3 || kind.type == 11) {
                // Gray is spread over three channels, which lets one RGBA buffer serve all kinds.
                // In 16-bit gray, the second byte counts just when attribute bits declare it as
                // alpha.
                rgba[0] = rgba[1] = rgba[2] = in[0];
                if (picture.channels == 2) rgba[3] = in[1];
            } else if (kind.depth == 32 || kind.depth == 24) {
                rgba[0] = in[2], rgba[1] = in[1], rgba[2] = in[0];
                if (picture.channels == 4) rgba[3] = in[3];
            } else {
                // Low byte first, then five bits each of red, green and blue from the top down.
                // Bit 15 is alpha, or means nothing if there are no attribute bits.
                unsigned v = in[0] | in[1] << 8;
                // Widens 5 bits to 8 by whole-number division: 31 becomes 255 and 16 becomes 4080
                // / 31 = 131. tgahost must round down in the same way to match.
                rgba[0] = uint8_t(((v >> 10) & 31) * 255 / 31);
                rgba[1] = uint8_t(((v >> 5) & 31) * 255 / 31);
                rgba[2] = uint8_t((v & 31) * 255 / 31);
                if (picture.channels == 4) rgba[3] = (v & 0x8000) ? 255 : 0;
            }
            // Without bit 0x20 the bottom row is stored first: in a picture 7 rows high, row 0
            // goes to stored row 6.
            int storedRow = (origin & 0x20) ? y : height - 1 - y;
            // Bit 0x10 stores rows from right to left. It turns the order of the pixels; the bytes
            // within a pixel keep theirs.
            int storedColumn = (origin & 0x10) ? width - 1 - x : x;
            memcpy(&stored[(size_t(storedRow) * width + storedColumn) * size_t(pixelBytes)], in, size_t(pixelBytes));
        }
    }
    // Types above 8 are the run-length forms. The encoder gets the whole picture as one sequence,
    // without being told where rows end.
    Bytes pixelData = kind.type > 8 ? tgatest::rleEncode(stored, pixelBytes) : stored;
    picture.file = tgatest::tgaFile(fields, {}, map, pixelData);
    return picture;
}

// The PAM file tgahost writes for a picture: its own channels, no palette.
Bytes expectedPam(const TgaPicture &picture, int width, int height) {
    // Indexed by channels - 1, so the order must match the meaning of 1 to 4 channels.
    static const char *const kTupleTypes[] = {"GRAYSCALE", "GRAYSCALE_ALPHA", "RGB", "RGB_ALPHA"};
    std::string text = "P7\nWIDTH " + std::to_string(width) + "\nHEIGHT " + std::to_string(height) + "\nDEPTH " +
                       std::to_string(picture.channels) + "\nMAXVAL 255\nTUPLTYPE " +
                       kTupleTypes[picture.channels - 1] + "\nENDHDR\n";
    Bytes pam(text.begin(), text.end());
    for (size_t i = 0; i < picture.rgba.size(); i += 4) {
        const uint8_t *rgba = &picture.rgba[i];
        // Gray is taken from the red value, which equals the other two. Three and four channels
        // are the leading bytes of the RGBA pixel and share the default branch.
        switch (picture.channels) {
        case 1: pam.push_back(rgba[0]); break;
        case 2: pam.push_back(rgba[0]), pam.push_back(rgba[3]); break;
        default: pam.insert(pam.end(), rgba, rgba + picture.channels); break;
        }
    }
    return pam;
}

// The PPM file: RGB only, gray widened, alpha dropped.
Bytes expectedPpm(const TgaPicture &picture, int width, int height) {
    std::string text = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    Bytes ppm(text.begin(), text.end());
    // Works for each kind without a case of its own, because gray is already spread over red,
    // green and blue.
    for (size_t i = 0; i < picture.rgba.size(); i += 4) ppm.insert(ppm.end(), &picture.rgba[i], &picture.rgba[i] + 3);
    return ppm;
}

// Image type, pixel depth and attribute bits. The list covers true colour, gray and colour-mapped
// files, stored plainly and run-length coded. The jobs test further down draws its good files from
// it as well.
const PictureKind kStreamedKinds[] = {{2, 24, 0}, {10, 24, 0}, {2, 32, 8}, {10, 32, 8}, {2, 16, 1}, {10, 15, 0},
                                      {3, 8, 0},  {11, 8, 0},  {3, 16, 8}, {11, 16, 0}, {1, 8, 0},  {9, 8, 0}};

TEST_F(HostTest, StreamedConversionGivesThePictureInEveryOriginAndCompression) {
    // Small pictures of every kind; and pictures of several bands (an
    // uncompressed bottom-up file is read in bands of about 1 MiB from the top).
    struct Size {
        uint16_t width, height;
        bool everyKind;
    };
    // The small size has an odd width and height. The large one holds 1000 x 700 x 3 = 2,100,000
    // bytes, about two bands of 1 MiB, so the seams between bands are covered.
    for (Size size : {Size{5, 7, true}, Size{1000, 700, false}}) {
        for (const PictureKind &kind : kStreamedKinds) {
            // The large size runs for the 24-bit kinds alone, types 2 and 10, which keeps the test
            // short.
            if (!size.everyKind && kind.depth != 24) continue;
            for (uint8_t origin : {0x00, 0x10, 0x20, 0x30}) {
                std::string name = "t" + std::to_string(kind.type) + "_" + std::to_string(kind.depth) + "_" +
                                   std::to_string(kind.attributeBits) + "_o" + std::to_string(origin) + "_w" +
                                   std::to_string(size.width);
                SCOPED_TRACE(name);
                // The seed depends on type and origin, so two variants do not share their pixels
                // and a mix-up between them would show.
                TgaPicture picture = makeTgaPicture(kind, size.width, size.height, origin, kind.type * 97u + origin);
                writeBytes(file(name + ".tga"), picture.file);
                Outcome result = host("convert " + name + ".tga " + name + ".pam");
                ASSERT_EQ(result.status, 0) << result.err;
                EXPECT_TRUE(readBytes(file(name + ".pam")) == expectedPam(picture, size.width, size.height));
                if (!size.everyKind) continue;
                ASSERT_EQ(host("convert " + name + ".tga " + name + ".ppm").status, 0);
                EXPECT_TRUE(readBytes(file(name + ".ppm")) == expectedPpm(picture, size.width, size.height));
            }
        }
    }
}

TEST_F(HostTest, PngKeepsTheFilesOwnFormatAndPixels) {
    if (!havePillow()) GTEST_SKIP() << "Pillow is not installed for /usr/bin/python3";
    // What Pillow opens each PNG as: gray stays gray, alpha only where the file has it.
    struct Case {
        PictureKind kind;
        const char *mode;
    };
    // Pairs with equal depth show what decides: 32 bits without attribute bits is RGB, and 16-bit
    // gray is "LA" with them and "L" without.
    const Case cases[] = {{{2, 24, 0}, "RGB"},  {{10, 32, 8}, "RGBA"}, {{2, 32, 0}, "RGB"}, {{2, 16, 1}, "RGBA"},
                          {{10, 15, 0}, "RGB"}, {{11, 8, 0}, "L"},     {{3, 16, 8}, "LA"},  {{3, 16, 0}, "L"},
                          {{9, 8, 0}, "P"},     {{1, 8, 0}, "P"}};
    for (const Case &c : cases) {
        // Bottom right and top left. Between them, each of the two origin bits is set once and
        // clear once.
        for (uint8_t origin : {0x10, 0x20}) {
            std::string name = "t" + std::to_string(c.kind.type) + "_" + std::to_string(c.kind.depth) + "_" +
                               std::to_string(c.kind.attributeBits) + "_o" + std::to_string(origin);
            SCOPED_TRACE(name);
            TgaPicture picture = makeTgaPicture(c.kind, 9, 6, origin, c.kind.depth * 13u + origin);
            writeBytes(file(name + ".tga"), picture.file);
            Outcome result = host("convert " + name + ".tga " + name + ".png");
            ASSERT_EQ(result.status, 0) << result.err;
            // PILLOW_TOOL is joined to its neighbours by the compiler, so it has to be a string
            // literal.
            Outcome mode = run("/usr/bin/python3 '" PILLOW_TOOL "' mode " + name + ".png");
            EXPECT_EQ(mode.out, std::string(c.mode) + "\n");
            EXPECT_TRUE(withoutSize(pillowPixels(file(name + ".png"))) == picture.rgba);
        }
    }
}

TEST_F(HostTest, ColourMappedFilesBecomeIndexedPngsWithTransparencyOnlyWhenNeeded) {
    if (!havePillow()) GTEST_SKIP() << "Pillow is not installed for /usr/bin/python3";
    struct Case {
        const char *name;
        PictureKind kind;
        uint8_t mapEntryBits;
        const char *mode;
    };
    // The last two cases both have 32-bit entries and differ in the attribute bits. With them the
    // PNG must carry transparency, without them it must not.
    const Case cases[] = {
        {"map24", {9, 8, 0}, 24, "P\n"},
        {"map32_alpha", {9, 8, 8}, 32, "P transparency\n"},  // translucent entries under attribute bits
        {"map32_no_alpha", {1, 8, 0}, 32, "P\n"},            // the map's fourth byte is no alpha
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string name = c.name;
        TgaPicture picture = makeTgaPicture(c.kind, 33, 17, 0x00, 7, c.mapEntryBits);
        writeBytes(file(name + ".tga"), picture.file);
        Outcome result = host("convert " + name + ".tga " + name + ".png");
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(run("/usr/bin/python3 '" PILLOW_TOOL "' mode " + name + ".png").out, c.mode);
        // For map32_no_alpha the expected pixels are opaque although the map's fourth bytes are
        // random.
        EXPECT_TRUE(withoutSize(pillowPixels(file(name + ".png"))) == picture.rgba);
        if (haveImageMagick()) {
            EXPECT_TRUE(magickPixels(file(name + ".png")) == picture.rgba);
        }
    }
}

TEST_F(HostTest, EveryPngLevelDecodesToTheSamePixels) {
    if (!havePillow()) GTEST_SKIP() << "Pillow is not installed for /usr/bin/python3";
    // Gradients with a little noise: every filter and strategy has something to do.
    Bytes gradient, noise = tgatest::noise(64 * 16 * 3, 3);
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 64; ++x) {
            // The number of bytes pushed so far serves as the index into noise, so each value gets
            // its own byte, reduced to 0 to 3. Sums above 255 wrap: x 63, c 2, y 15 and noise 3
            // give 189 + 120 + 3 = 312, stored as 56.
            for (int c = 0; c < 3; ++c) gradient.push_back(uint8_t(x * (c + 1) + y * 8 + noise[gradient.size()] % 4));
        }
    }
    TgaPicture mapped = makeTgaPicture({9, 8, 0}, 64, 16, 0x20, 4);
    writeBytes(file("rgb.tga"), tgatest::tgaFile(header(10, 64, 16, 24), {}, {}, tgatest::rleEncode(gradient, 3)));
    writeBytes(file("mapped.tga"), mapped.file);
    Bytes rgbPixels, mappedPixels;
    for (int level = 0; level <= 9; ++level) {
        SCOPED_TRACE("level " + std::to_string(level));
        std::string suffix = std::to_string(level) + ".png";
        ASSERT_EQ(host("convert --png-level " + std::to_string(level) + " rgb.tga rgb" + suffix).status, 0);
        ASSERT_EQ(host("convert --png-level " + std::to_string(level) + " mapped.tga mapped" + suffix).status, 0);
        Bytes rgbNow = pillowPixels(file("rgb" + suffix)), mappedNow = pillowPixels(file("mapped" + suffix));
        // Two failed readings would both be empty and count as equal, so an empty result ends the
        // test.
        ASSERT_FALSE(rgbNow.empty());
        // Each level is compared with the one before it, which links all ten together. Level 0 has
        // no predecessor.
        if (level > 0) {
            EXPECT_TRUE(rgbNow == rgbPixels);
            EXPECT_TRUE(mappedNow == mappedPixels);
        }
        rgbPixels = rgbNow, mappedPixels = mappedNow;
    }
    // The last mapped picture is compared with the known pixels. Since the levels equal each
    // other, this covers all of them.
    EXPECT_TRUE(withoutSize(mappedPixels) == mapped.rgba);
    // Level 0 stores: larger than the default.
    EXPECT_GT(fs::file_size(file("rgb0.png")), fs::file_size(file("rgb3.png")));
    // One step outside the range 0 to 9 on either side.
    for (const char *arguments : {"convert --png-level 10 rgb.tga a.png", "convert --png-level -1 rgb.tga a.png"})
        EXPECT_EQ(host(arguments).status, 2) << arguments;
}

TEST_F(HostTest, JobsGiveTheSameFilesAndMessagesInInputOrder) {
    // Good files between failing ones: a missing file, a bad header, a cut
    // uncompressed file and a file whose rows no picture holds.
    std::vector<std::string> names;
    for (int i = 0; i < 12; ++i) {
        std::string name = "f" + std::to_string(i) + ".tga";
        // Added before the missing case is skipped, so f2.tga is on the command line although it
        // is never written.
        names.push_back(name);
        if (i == 2) continue;  // missing
        if (i == 5) {
            writeBytes(file(name), tgatest::headerBytes(header(7, 1, 1, 24)));
        } else if (i == 8) {
            Bytes cut = makeTgaPicture({2, 24, 0}, 40, 30, 0x00, 8).file;
            // 40 x 30 pixels make 3618 bytes, cut to 1809. The header is intact, so the failure
            // shows up in the pixel data.
            cut.resize(cut.size() / 2);
            writeBytes(file(name), cut);
        } else if (i == 10) {
            // Two pixels of 40 bits need 10 bytes, and all of them are there. The depth is the
            // reason for the refusal, not a short file.
            writeBytes(file(name), tgatest::tgaFile(header(2, 2, 1, 40), {}, {}, Bytes(10, 1)));
        } else {
            const PictureKind &kind = kStreamedKinds[size_t(i) % (sizeof kStreamedKinds / sizeof kStreamedKinds[0])];
            // i % 4 shifted left by 4 gives 0x00, 0x10, 0x20 and 0x30, so the good files take
            // turns through the four origins.
            writeBytes(file(name), makeTgaPicture(kind, 200, 150, uint8_t((i % 4) << 4), uint32_t(i)).file);
        }
    }
    std::string inputs;
    for (const std::string &name : names) inputs += " " + name;
    // One job is the reference that the runs with more jobs are compared with. Four of the twelve
    // files fail, which leaves eight.
    Outcome one = host("convert --jobs 1 --out-dir one" + inputs);
    EXPECT_EQ(one.status, 1);
    EXPECT_EQ(one.out, "converted 8 of 12 files into one\n");
    // Each failure once, in input order.
    size_t missing = one.err.find("f2.tga"), badHeader = one.err.find("f5.tga"), cut = one.err.find("f8.tga"),
           depth = one.err.find("f10.tga");
    // This one check covers all four searches. npos is the largest value there is, so if depth was
    // found and the others come before it in the chain below, they were found too.
    ASSERT_NE(depth, std::string::npos) << one.err;
    EXPECT_LT(missing, badHeader);
    EXPECT_LT(badHeader, cut);
    EXPECT_LT(cut, depth);
    // Three jobs, eight jobs, and whatever number tgahost picks when none is given.
    for (const char *jobs : {"-j 3", "--jobs 8", ""}) {
        SCOPED_TRACE(jobs);
        Outcome many = host(std::string("convert ") + jobs + " --out-dir many" + inputs);
        EXPECT_EQ(many.status, one.status);
        // Equal to the last byte: messages must come out in input order even if a later file
        // finishes first.
        EXPECT_EQ(many.err, one.err);
        EXPECT_EQ(many.out, "converted 8 of 12 files into many\n");
        for (const std::string &name : names) {
            fs::path png = fs::path(name).replace_extension(".png");
            // An output must exist in both folders or in neither, so the failing files may not
            // leave one behind.
            EXPECT_EQ(fs::exists(file("one") / png), fs::exists(file("many") / png)) << name;
            if (fs::exists(file("one") / png)) {
                EXPECT_TRUE(readBytes(file("one") / png) == readBytes(file("many") / png)) << name;
            }
        }
        // Clears the folder, so that files from this round cannot stand in for ones the next round
        // fails to write.
        fs::remove_all(file("many"));
    }
    EXPECT_EQ(host("convert --jobs 0 --out-dir z f0.tga").status, 2);
}

TEST_F(HostTest, DevicesAndPipesAreWrittenIntoNeverReplaced) {
    writeBytes(file("a.tga"), makeTgaPicture({10, 24, 0}, 30, 20, 0x00, 5).file);
    // The same conversion into an ordinary file, as the reference for what the pipe's reader
    // should get.
    ASSERT_EQ(host("convert a.tga direct.pam").status, 0);
    // A pipe named like an output: the reader gets the file, the pipe stays a
    // pipe (renaming a temporary over it would replace it, as it would a device).
    ASSERT_EQ(system(("mkfifo '" + file("pipe.pam").string() + "'").c_str()), 0);
    // Opening a pipe for writing blocks until someone reads, so cat is started first, in the
    // background. The timeout ends cat if nothing is ever written.
    Outcome piped =
        run("(timeout 10 cat pipe.pam > got.pam &) ; '" + std::string(TGAHOST_PATH) + "' convert a.tga pipe.pam; wait");
    EXPECT_EQ(piped.status, 0) << piped.err;
    std::error_code missing;
    // The reader runs in a subshell of its own and may finish after the command has returned, so
    // its file is polled until the sizes match, for at most 100 x 0.02 = 2 seconds. The error code
    // keeps file_size from throwing while got.pam does not exist.
    for (int wait = 0; wait < 100 && fs::file_size(file("got.pam"), missing) != fs::file_size(file("direct.pam"));
         ++wait)
        ASSERT_EQ(system("sleep 0.02"), 0);
    EXPECT_EQ(fs::status(file("pipe.pam")).type(), fs::file_type::fifo);
    EXPECT_TRUE(readBytes(file("got.pam")) == readBytes(file("direct.pam")));
}

// -- the memory budget of stored rows ----------------------------------------

TEST_F(HostTest, MemoryOptionKeepsStoredRowsInATemporaryWithTheSamePixels) {
    // Bottom-up run-length files of 1000 x 300 pixels (900 KB and 1.2 MB of
    // stored rows): bands of one row (3000 and 4000 bytes over 1K), of
    // several (64K) and in memory (the default 256 MiB).
    fs::create_directory(file("tmp"));
    for (const PictureKind &kind : {PictureKind{10, 24, 0}, PictureKind{10, 32, 8}, PictureKind{9, 8, 0}}) {
        TgaPicture picture = makeTgaPicture(kind, 1000, 300, 0x00, 300u + kind.depth);
        std::string name = "m" + std::to_string(kind.depth);
        writeBytes(file(name + ".tga"), picture.file);
        // Pillow 9.4 refuses colour-mapped packets that cross a row's end ("buffer overrun").
        if (havePillow() && kind.depth != 8) {
            EXPECT_TRUE(withoutSize(pillowPixels(file(name + ".tga"))) == picture.rgba) << name;
        }
        // PNG output loads such a file whole within the budget and streams the
        // kit's kept rows past it: the same file either way.
        std::vector<uint8_t> inMemoryPng;
        // No option first, so the in-memory result becomes the reference. Then three small
        // budgets, which also show that k may be written in either case and that a number without
        // a letter is accepted.
        for (const char *memory : {"", "1K", "64k", "1000"}) {
            SCOPED_TRACE(name + " --memory " + memory);
            std::string option = *memory != '\0' ? std::string(" --memory ") + memory : std::string();
            for (const char *extension : {".pam", ".png"}) {
                Outcome result = run("TMPDIR=tmp '" + std::string(TGAHOST_PATH) + "' convert" + option + " " + name +
                                     ".tga " + name + extension);
                ASSERT_EQ(result.status, 0) << result.err;
                // Checked after each run: the temporary file must be gone by the time tgahost
                // ends.
                EXPECT_TRUE(fs::is_empty(file("tmp")));
            }
            EXPECT_TRUE(readBytes(file(name + ".pam")) == expectedPam(picture, 1000, 300));
            // A PAM file takes the rows at their places as they come; through a
            // pipe they come from the kit's kept rows, over the budget through
            // its temporary.
            run("{ TMPDIR=tmp '" + std::string(TGAHOST_PATH) + "' convert" + option + " " + name +
                ".tga - --to pam 2>piped.err | cat > " + name + ".piped.pam; }");
            // A pipeline reports the status of its last command, here cat. A failure of tgahost
            // therefore has to show as text in this file or as wrong bytes below.
            EXPECT_EQ(readText(file("piped.err")), "");
            EXPECT_TRUE(fs::is_empty(file("tmp")));
            EXPECT_TRUE(readBytes(file(name + ".piped.pam")) == expectedPam(picture, 1000, 300));
            std::vector<uint8_t> png = readBytes(file(name + ".png"));
            // Filled in the first round and kept, so the PNG files of the smaller budgets are
            // compared with the one made in memory.
            if (inMemoryPng.empty()) inMemoryPng = png;
            EXPECT_TRUE(png == inMemoryPng);
        }
    }
    // Sizes tgahost does not take are usage errors.
    for (const char *size : {"0", "12X", "M", "1.5M", "64MB", "-5", "99999999999G"}) {
        Outcome result = host(std::string("convert --memory ") + size + " m24.tga m.pam");
        EXPECT_EQ(result.status, 2) << size;
        EXPECT_NE(result.err.find("--memory"), std::string::npos) << result.err;
    }
}

// A bottom-up run-length file into a PAM or PPM file: each row is written at
// its place as it comes, nothing kept. The file is the one a pipe gets (the
// kit's rows, top first) and the picture's own; standard output that is a
// regular file takes the rows after what it holds already, and one opened to
// append is written as a pipe is.
TEST_F(HostTest, BottomUpRunLengthRowsGoToTheirPlacesInNetpbmFiles) {
    struct Size {
        uint16_t width, height;
    };
    // 1100 x 4 bytes a row: 238 rows a 1 MiB write, so 500 rows end in a part.
    const Size sizes[] = {{1100, 500}, {1, 1}, {1, 7}, {5, 6}, {3000, 120}};
    // Run-length types throughout. With the origin 0x00 passed below, the rows arrive bottom first
    // and have to be placed from the end of the file upwards.
    const PictureKind kinds[] = {{10, 24, 0}, {10, 32, 8}, {11, 8, 0}, {9, 8, 0}, {10, 16, 1}};
    for (const PictureKind &kind : kinds) {
        for (const Size &size : sizes) {
            std::string name = "k" + std::to_string(kind.type) + "_" + std::to_string(kind.depth) + "_" +
                               std::to_string(size.width) + "x" + std::to_string(size.height);
            SCOPED_TRACE(name);
            TgaPicture picture = makeTgaPicture(kind, size.width, size.height, 0x00, size.width * 7u + kind.depth);
            writeBytes(file(name + ".tga"), picture.file);
            Bytes pam = expectedPam(picture, size.width, size.height);
            Bytes ppm = expectedPpm(picture, size.width, size.height);
            std::string tool = "'" + std::string(TGAHOST_PATH) + "' convert -q " + name + ".tga";
            // Joined with &&, so status 0 means that both conversions succeeded.
            Outcome placed = run(tool + " " + name + ".pam && " + tool + " " + name + ".ppm");
            ASSERT_EQ(placed.status, 0) << placed.err;
            EXPECT_TRUE(readBytes(file(name + ".pam")) == pam);
            EXPECT_TRUE(readBytes(file(name + ".ppm")) == ppm);
            // (Each in braces: run sends the command's own output to files.)
            run("{ " + tool + " - --to pam 2>piped.err | cat > piped.pam; }");
            EXPECT_EQ(readText(file("piped.err")), "");
            EXPECT_TRUE(readBytes(file("piped.pam")) == pam);
            // Standard output a regular file: after two bytes written before,
            // and opened to append after two bytes already there.
            run("{ { printf XY; " + tool + " - --to pam; } > after.pam 2>after.err; }");
            EXPECT_EQ(readText(file("after.err")), "");
            Bytes after = {'X', 'Y'};
            after.insert(after.end(), pam.begin(), pam.end());
            EXPECT_TRUE(readBytes(file("after.pam")) == after);
            // In append mode each write goes to the end of the file, whatever position was asked
            // for. Rows placed bottom first would end up in the wrong order, so they must be
            // written from the top down here.
            run("{ printf XY > appended.pam && " + tool + " - --to pam >> appended.pam 2>appended.err; }");
            EXPECT_EQ(readText(file("appended.err")), "");
            EXPECT_TRUE(readBytes(file("appended.pam")) == after);
        }
    }
    // A file that cannot take the rows: one message, the target as it was.
    TgaPicture big = makeTgaPicture(PictureKind{10, 24, 0}, 1100, 500, 0x00, 5);
    writeBytes(file("big.tga"), big.file);
    writeBytes(file("kept.pam"), Bytes{'o', 'l', 'd'});
    // Going over the limit normally kills a process with a signal. Ignoring that signal makes the
    // write fail with an error instead, which tgahost can then report.
    Outcome full = run("trap '' XFSZ; ulimit -f 512; '" + std::string(TGAHOST_PATH) + "' convert big.tga kept.pam");
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err,
              "tgahost: kept.pam: not saved: the file could not be written completely: File too large (code -5, "
              "RESULT_WRITE_FAILED)\n");
    // The earlier content survives, so a failed save may not cut short or replace an existing
    // target.
    EXPECT_TRUE(readBytes(file("kept.pam")) == (Bytes{'o', 'l', 'd'}));
}

TEST_F(HostTest, FullTemporaryFolderIsOneClearFailureAndLeavesNothing) {
    // A tmpfs of 64 KiB as $TMPDIR, in a mount namespace of the command's own.
    if (run("unshare -m sh -c 'mount -t tmpfs -o size=64k tmpfs .' >/dev/null 2>&1").status != 0)
        GTEST_SKIP() << "cannot mount a tmpfs in a namespace of its own here";
    // 900,000 bytes of stored rows, too many for the 16K budget and also for the 64 KiB folder
    // they then go to.
    TgaPicture picture = makeTgaPicture(PictureKind{10, 24, 0}, 1000, 300, 0x00, 17);
    writeBytes(file("big.tga"), picture.file);
    fs::create_directory(file("small"));
    // The program's path is passed as $0, which spares a second level of quoting inside the
    // script. The exit status is saved before ls can replace it, and ls has to run inside the
    // namespace because the mount disappears with it.
    Outcome result =
        run("unshare -m sh -c 'mount -t tmpfs -o size=64k tmpfs small && TMPDIR=small \"$0\" convert "
            "--memory 16K big.tga big.png; status=$?; ls -A small; exit $status' '" +
            std::string(TGAHOST_PATH) + "'");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");  // no "->" line, and nothing in the tmpfs after it
    // One message for the input file, with the system's reason and the option that can help. A
    // half-written big.png must not follow from it, as the next check shows.
    EXPECT_EQ(result.err,
              "tgahost: big.tga: the stored rows could not be kept in a temporary file: No space left on device "
              "(--memory sets how much they may take in memory) (code -41, TGAKIT_TEMPORARY_FAILED)\n");
    EXPECT_FALSE(fs::exists(file("big.png")));
    // Seen from outside the namespace this is the plain folder under the mount, so a file here
    // would mean that something was written past the tmpfs.
    EXPECT_TRUE(fs::is_empty(file("small")));
}

}  // namespace
