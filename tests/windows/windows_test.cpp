// SPDX-License-Identifier: MIT
// The Windows tests, on GoogleTest: load tgafilter.dll as a host does
// (through the host kit: LoadLibrary, GetProcAddress), check its export
// table, run info, load and save cases against known bytes, load run-length
// files on many threads at once and check through the kernel's count of live
// blocks that each thread's reader record is freed when the thread ends, and
// unload the module. ctest runs each test in a process of its own under Wine
// (the toolchain's CMAKE_CROSSCOMPILING_EMULATOR); run whole, the unload
// tests come last. The unload tests call FreeLibrary and LoadLibrary
// themselves: they check the loader's own answers, which the kit does not
// pass on.
//
//   tgafilter_windows_test.exe [GoogleTest flags] [module.dll [scratch-folder]]
//
// Without arguments the module is tgafilter.dll beside the program and the
// scratch folder a fresh one in the temporary folder, removed at the end.
#include <gtest/gtest.h>
#include <windows.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <filesystem>
#include <string>
#include <vector>

#include "info_cases.h"
#include "tga_files.h"
#include "tgafilter.h"
#include "tgahostkit.h"
#include "tgakernel.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The module's DllMain as the tests call it: module handle, reason, reserved.
typedef int32_t(TGA_NOTIFY_CALL *NotifyFunction)(void *, uint32_t, void *);

// Checks ------------------------------------------------------------------

// A non-fatal GoogleTest failure with a printf-style message when ok is
// false; returns ok, so that a check can guard the checks that need it.
bool expect(bool ok, const char *format, ...) {
    // GoogleTest reports the place of ADD_FAILURE, which is this function for every caller, so the
    // tests that loop over cases name theirs with SCOPED_TRACE. A message longer than 511
    // characters is cut off.
    if (!ok) {
        char message[512];
        va_list args;
        va_start(args, format);
        vsnprintf(message, sizeof message, format, args);
        va_end(args);
        ADD_FAILURE() << message;
    }
    return ok;
}

// Files -------------------------------------------------------------------

std::string scratchFolder;

std::string scratchPath(const std::string &name) { return scratchFolder + "\\" + name; }

bool writeFile(const std::string &path, const Bytes &bytes) {
    FILE *file = fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    // An empty vector may have a null data(), so nothing is passed to fwrite then.
    bool ok = bytes.empty() || fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // fclose comes first in the expression so that the file is closed even after a short write.
    // Its result counts too, as buffered bytes may fail to reach the disk only here.
    return fclose(file) == 0 && ok;
}

// Clears *bytes before the open, so a file that cannot be opened leaves it empty. The save tests
// ignore the result and notice such a file by its size.
bool readFile(const std::string &path, Bytes *bytes) {
    bytes->clear();
    FILE *file = fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    uint8_t chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, file)) > 0) bytes->insert(bytes->end(), chunk, chunk + got);
    fclose(file);
    return true;
}

// True for a folder as well, since only the existence of attributes is asked for.
bool fileExists(const std::string &path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// TGA files ---------------------------------------------------------------

using Header = tgatest::HeaderFields;
using tgatest::headerBytes;

void append(Bytes *to, const Bytes &more) { to->insert(to->end(), more.begin(), more.end()); }

Bytes rleEncode(const Bytes &pixels, size_t pixelBytes) {
    return tgatest::rleEncode(pixels, static_cast<int>(pixelBytes));
}

// Pixels with runs that cross row ends, then noise, so that a decoder must
// carry packets from one row into the next.
Bytes testPixels(size_t width, size_t height, size_t pixelBytes, uint32_t seed) {
    // The first half of the pixels comes in groups of five equal ones, the second half from a
    // generator. For 7x5 pixels, count / 2 is 17: pixels 0 to 4, 5 to 9, 10 to 14 and 15 to 16 are
    // runs, and the run 5 to 9 crosses the row end at 7. The same arguments give the same pixels,
    // so a test can compare against them later.
    Bytes pixels(width * height * pixelBytes);
    uint32_t state = seed * 2654435761u + 1;
    size_t count = width * height;
    for (size_t pixel = 0; pixel < count; ++pixel) {
        uint32_t value;
        if (pixel < count / 2) {
            value = static_cast<uint32_t>(pixel / 5) * 0x1F3D5B79u + seed;
        } else {
            // The low bits of such a generator repeat after few steps, so the lowest eight are
            // dropped. The value then has 24 bits, and the fourth byte of a 32-bit noise pixel is
            // 0.
            state = state * 1664525u + 1013904223u;
            value = state >> 8;
        }
        // Lowest byte first: a 16-bit pixel takes bits 0 to 7, then bits 8 to 15 of the value.
        for (size_t byte = 0; byte < pixelBytes; ++byte)
            pixels[pixel * pixelBytes + byte] = static_cast<uint8_t>(value >> (8 * byte));
    }
    return pixels;
}

// A 24-bit colour map of `entries` entries: blue, green, red.
Bytes colorMap24(size_t entries) {
    // Entry 0 is 1, 2, 3 and entry 1 is 4, 7, 10; larger values wrap at 256. The factors are odd,
    // so within 256 entries no two share a value in any channel, and a shifted or swapped entry
    // shows.
    Bytes map;
    for (size_t i = 0; i < entries; ++i) {
        map.push_back(static_cast<uint8_t>(i * 3 + 1));
        map.push_back(static_cast<uint8_t>(i * 5 + 2));
        map.push_back(static_cast<uint8_t>(i * 7 + 3));
    }
    return map;
}

// The module -----------------------------------------------------------------

// The module as the host kit opens it (its handle and three operations), and
// DllMain, which a host never calls, for the notification tests.
struct Module {
    // Zeroed, so the handle is null until a module is opened; ModuleTest takes a null handle as
    // "not loaded".
    TgaModule kit = {};
    NotifyFunction notify = nullptr;
};

HMODULE handleOf(const Module &opened) { return static_cast<HMODULE>(opened.kit.handle); }

std::string modulePath;
std::string moduleError;  // why the last openModule failed
// Shared by the tests of one process. A test that unloads it assigns Module() afterwards, so that
// nobody uses the old handle or entry points.
Module module;
// Live kernel blocks before and after the environment loaded the module.
int32_t blocksBeforeLoad = 0;
// Together with moduleOpened this is kept from the environment's SetUp, because the Attach test,
// run whole, comes after the tests that have unloaded the module.
int32_t blocksAfterLoad = 0;
bool moduleOpened = false;

// A found entry point as its own type; the cast goes through void(*)(),
// the type that stands for "any function".
template <typename Function>
Function entryPoint(HMODULE handle, const char *name) {
    // A name that is not exported gives a null pointer, which the caller has to check.
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(handle, name)));
}

// Fills opened->kit through the kit, then looks up DllMain by itself. When only DllMain is missing
// the result is false, yet the module stays open in opened->kit and still has to be closed by the
// owner. moduleError is written on failure only; success does not clear it.
bool openModule(Module *opened) {
    char error[512] = "";
    if (tgaKitOpenModule(modulePath.c_str(), &opened->kit, error, sizeof error) != TGAKIT_OK) {
        moduleError = error;
        return false;
    }
    opened->notify = entryPoint<NotifyFunction>(handleOf(*opened), "DllMain");
    if (opened->notify == nullptr) moduleError = modulePath + " does not export DllMain";
    return opened->notify != nullptr;
}

// Every test but the attach test needs the module loaded.
class ModuleTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests may call through
    // module.kit without a check of their own.
    void SetUp() override { ASSERT_NE(module.kit.handle, nullptr) << moduleError; }
};

// Collects what a load delivers; the Collector is the callbackContext.
struct DeliveredRow {
    // Copied while the callback runs, so that the comparison after the load does not depend on the
    // callback's buffer.
    Bytes bytes;
    int32_t flags;
    int32_t rowIndex;
    int32_t rowsInBuffer;
};

// The caller sets rowBytes before the load, since the row callback is given no length. A stopAtRow
// of -1 matches no row, as the index compared with it starts at 0. Rows pile up over several loads
// unless the caller clears them.
struct Collector {
    size_t rowBytes = 0;
    int stopAtRow = -1;
    int32_t stopWith = 0;
    bool argumentsOk = true;  // bitmap and callbackParam as the request gave them
    BitmapDesc *bitmap = nullptr;
    std::vector<DeliveredRow> rows;
};

// The value itself has no meaning; collectRow compares it in each call to see that the request's
// parameter arrives unchanged.
const TgaHostWord kCallbackParam = 0x5A5A;

int32_t TGA_CALL collectRow(TgaHostWord callbackContext, BitmapDesc *bitmap, uint8_t *lineBuffer, int32_t flags,
                            int32_t rowIndex, int32_t rowsInBuffer, TgaHostWord callbackParam) {
    Collector *collector = reinterpret_cast<Collector *>(callbackContext);
    // Only ever set to false, so one wrong call among many is still seen after the load.
    if (bitmap != collector->bitmap || callbackParam != kCallbackParam) collector->argumentsOk = false;
    DeliveredRow row;
    row.bytes.assign(lineBuffer, lineBuffer + collector->rowBytes);
    row.flags = flags;
    row.rowIndex = rowIndex;
    row.rowsInBuffer = rowsInBuffer;
    collector->rows.push_back(row);
    // The row is stored before this test, so stopping at row 2 leaves three rows in the collector.
    // The index counts rows collected, not the rowIndex argument.
    if (static_cast<int>(collector->rows.size()) - 1 == collector->stopAtRow) return collector->stopWith;
    return 1;
}

// The fields set to -77 are those a load is expected to fill in or that the caller sets later. If
// a load left colors alone, for example, testLoadCase would find -77 where it expects 0, 256 or
// the length of the colour map.
BitmapDesc targetBitmap(int32_t width, int32_t bitsPerPixel) {
    BitmapDesc bitmap;
    bitmap.width = width;
    bitmap.height = -77;
    bitmap.bitsPerPixel = bitsPerPixel;
    bitmap.colors = -77;
    bitmap.palette = nullptr;
    bitmap.orientation = -77;
    bitmap.colorOrder = -77;
    return bitmap;
}

// Builds a request around the collector and calls the module's load on the calling thread. A null
// fileName means "use path", so a request without any name cannot be made here; the refusal test
// fills its own.
int32_t runLoad(const std::string &path, BitmapDesc *bitmap, Collector *collector, int32_t hint, int32_t firstRow = 0,
                int32_t rowCount = 0, const char *fileName = nullptr) {
    // collectRow compares the bitmap it is given with this pointer, so it has to be set before the
    // load starts.
    collector->bitmap = bitmap;
    LoadRequest request;
    request.fileName = fileName ? fileName : path.c_str();
    request.bitmap = bitmap;
    request.rowCallback = collectRow;
    request.callbackParam = kCallbackParam;
    request.bufferSizeHint = hint;
    request.firstRow = firstRow;
    request.rowCount = rowCount;
    request.callbackContext = reinterpret_cast<TgaHostWord>(collector);
    return module.kit.load(&request);
}

// Export table ------------------------------------------------------------

struct ExportedName {
    std::string name;
    DWORD ordinal;
};

// The names and ordinals of the loaded image's export directory.
std::vector<ExportedName> exportedNames(HMODULE handle, DWORD *functionsWithCode) {
    // A module handle is the address the image is mapped at, and the offsets in its headers count
    // from there. The 32-bit header layout is used, so the module must be a 32-bit one: in a
    // 64-bit image the data directories lie elsewhere.
    const uint8_t *base = reinterpret_cast<const uint8_t *>(handle);
    const IMAGE_DOS_HEADER *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
    const IMAGE_NT_HEADERS32 *nt = reinterpret_cast<const IMAGE_NT_HEADERS32 *>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY &entry = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    std::vector<ExportedName> names;
    *functionsWithCode = 0;
    // An image without an export directory gives no names and a count of 0.
    if (entry.VirtualAddress == 0) return names;
    const IMAGE_EXPORT_DIRECTORY *directory =
        reinterpret_cast<const IMAGE_EXPORT_DIRECTORY *>(base + entry.VirtualAddress);
    const DWORD *nameOffsets = reinterpret_cast<const DWORD *>(base + directory->AddressOfNames);
    const WORD *nameOrdinals = reinterpret_cast<const WORD *>(base + directory->AddressOfNameOrdinals);
    const DWORD *functions = reinterpret_cast<const DWORD *>(base + directory->AddressOfFunctions);
    // The ordinal table holds indexes into the function table, without the directory's base. With
    // a base of 1, index 99 is the ordinal 100.
    for (DWORD i = 0; i < directory->NumberOfNames; ++i)
        names.push_back({reinterpret_cast<const char *>(base + nameOffsets[i]), directory->Base + nameOrdinals[i]});
    // The function table has a slot for each ordinal from the lowest to the highest, and unused
    // ones are 0. Ordinals 1, 100, 101 and 102 need 102 slots, of which 4 are filled, so only the
    // filled ones are counted.
    for (DWORD i = 0; i < directory->NumberOfFunctions; ++i)
        if (functions[i] != 0) ++*functionsWithCode;
    return names;
}

struct Export {
    const char *name;
    WORD ordinal;
};
// The names and ordinals a host may use to find the entry points; both export tests compare the
// module with this table.
const Export exports[] = {{"DllMain", 1}, {"fltInfo", 100}, {"fltLoad", 101}, {"fltSave", 102}};

using Exports = ModuleTest;

TEST_F(Exports, ByNameAndByOrdinalTheSameEntryPoints) {
    for (const Export &e : exports) {
        FARPROC byName = GetProcAddress(handleOf(module), e.name);
        // MAKEINTRESOURCEA puts the ordinal where the name pointer would go, and GetProcAddress
        // tells the two apart by the high bits being zero.
        FARPROC byOrdinal = GetProcAddress(handleOf(module), MAKEINTRESOURCEA(e.ordinal));
        expect(byName != nullptr, "%s not found by name", e.name);
        expect(byName == byOrdinal, "%s by name %p, by ordinal %u %p", e.name, reinterpret_cast<void *>(byName),
               e.ordinal, reinterpret_cast<void *>(byOrdinal));
    }
}

TEST_F(Exports, ExactlyTheFourNamesUndecorated) {
    DWORD withCode = 0;
    std::vector<ExportedName> names = exportedNames(handleOf(module), &withCode);
    expect(names.size() == 4, "%u names exported", static_cast<unsigned>(names.size()));
    // Counted apart from the names, because an entry point exported by ordinal alone has no name
    // and would be missed above.
    expect(withCode == 4, "%u entry points exported", static_cast<unsigned>(withCode));
    for (const ExportedName &found : names) {
        bool known = false;
        for (const Export &e : exports)
            if (found.name == e.name) {
                known = true;
                expect(found.ordinal == e.ordinal, "%s has ordinal %u", e.name, static_cast<unsigned>(found.ordinal));
            }
        expect(known, "unexpected export %s", found.name.c_str());
    }
    // 32-bit compilers may put an underscore before a name and append @ with the bytes of its
    // arguments: three of 4 bytes give DllMain@12. A host asks for the plain names.
    const char *decorated[] = {"_fltInfo", "_DllMain@12", "DllMain@12", "fltInfo@4"};
    for (const char *name : decorated)
        expect(GetProcAddress(handleOf(module), name) == nullptr, "decorated name %s is exported", name);
}

// Info --------------------------------------------------------------------

struct InfoCase {
    // One header and the answer expected for it. In the rows that expect a failure the numbers
    // after the result are zero and are not compared.
    const char *what;
    Bytes file;
    int32_t result;
    int32_t width, height, bitsPerPixel;
    uint32_t imageSize;
    const char *compression;  // expected text; the marker when untouched
    int32_t orientation, colorOrder;
};

// Image types 1 and 9 are the colour-mapped ones, so they get a map of four 24-bit entries
// declared in the header. The map's bytes are not part of it: a caller that needs a loadable file
// appends them.
Header header(uint8_t imageType, uint8_t depth, uint16_t width, uint16_t height, uint8_t descriptor = 0) {
    Header h;
    h.imageType = imageType;
    h.pixelDepth = depth;
    h.width = width;
    h.height = height;
    h.descriptor = descriptor;
    if (imageType == 1 || imageType == 9) {
        h.colorMapType = 1;
        h.colorMapLength = 4;
        h.colorMapEntrySize = 24;
    }
    return h;
}

using Info = ModuleTest;

TEST_F(Info, HeadersAgainstKnownAnswers) {
    const char *marker = "untouched";
    Header badMapType = header(2, 24, 3, 2);
    badMapType.colorMapType = 2;
    // A TGA header has 18 bytes; this one lacks the last.
    Bytes seventeen = headerBytes(header(2, 24, 3, 2));
    seventeen.pop_back();
    // The expected imageSize counts rows rounded up to a multiple of 4 bytes. Three 24-bit pixels
    // are 9 bytes, rounded to 12, and two such rows make 24; one 8-bit pixel already makes 4. At
    // the width limit, 20000 pixels of 3 bytes are 60000, which needs no rounding.
    const InfoCase cases[] = {
        {"type 2, 24 bits, bottom-up", headerBytes(header(2, 24, 3, 2)), RESULT_OK, 3, 2, 24, 24, marker,
         ORIENT_BOTTOM_UP, 1},
        {"type 10 says Run Length", headerBytes(header(10, 32, 10, 3, 0x28)), RESULT_OK, 10, 3, 32, 120, "Run Length",
         ORIENT_TOP_DOWN, 1},
        {"type 1, colour-mapped", headerBytes(header(1, 8, 5, 1, 0x20)), RESULT_OK, 5, 1, 8, 8, marker, ORIENT_TOP_DOWN,
         0},
        {"type 11, gray, 0x30 is top-down", headerBytes(header(11, 8, 1, 1, 0x30)), RESULT_OK, 1, 1, 8, 4, "Run Length",
         ORIENT_TOP_DOWN, 1},
        {"type 3, 0x10 is bottom-up", headerBytes(header(3, 8, 1, 1, 0x10)), RESULT_OK, 1, 1, 8, 4, marker,
         ORIENT_BOTTOM_UP, 1},
        {"24 bits at the width limit", headerBytes(header(2, 24, 20000, 1)), RESULT_OK, 20000, 1, 24, 60000, marker,
         ORIENT_BOTTOM_UP, 1},
        {"24 bits past the width limit", headerBytes(header(2, 24, 20001, 1)), RESULT_FAIL, 0, 0, 0, 0, marker, 0, 0},
        {"15 bits refused", headerBytes(header(2, 15, 3, 2)), RESULT_FAIL, 0, 0, 0, 0, marker, 0, 0},
        {"colour map type 2", headerBytes(badMapType), RESULT_BAD_FORMAT, 0, 0, 0, 0, marker, 0, 0},
        {"image type 4", headerBytes(header(4, 24, 3, 2)), RESULT_BAD_FORMAT, 0, 0, 0, 0, marker, 0, 0},
        {"17 bytes", seventeen, RESULT_FAIL, 0, 0, 0, 0, marker, 0, 0},
    };
    for (const InfoCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = scratchPath("info.tga");
        expect(writeFile(path, c.file), "cannot write %s", path.c_str());
        int32_t handle = kernelOpen(path.c_str(), OPEN_BINARY, PERMIT_READ);
        expect(handle >= 0, "kernelOpen gave %d", handle);
        kernelSeek(handle, 5, SEEK_FROM_START);  // the query reads from byte 0 whatever the position
        ImageInfo info;
        // A known fill, so that the comparison with the copy below reveals a byte written by a
        // query that fails. The marker goes in before the copy is taken, so that the copy has it
        // too.
        memset(&info, 0xCD, sizeof info);
        strcpy(info.compression, marker);
        ImageInfo before = info;
        InfoRequest request;
        request.hostReserved = 0;
        request.file = handle;
        request.info = &info;
        int32_t result = module.kit.info(&request);
        kernelClose(handle);
        expect(result == c.result, "result %d, expected %d", result, c.result);
        if (c.result != RESULT_OK) {
            expect(memcmp(&info, &before, sizeof info) == 0, "ImageInfo written on failure");
        } else {
            expect(info.formatId == TGA_FORMAT_ID, "formatId %d", info.formatId);
            expect(info.width == c.width && info.height == c.height, "size %dx%d", info.width, info.height);
            expect(info.bitsPerPixel == c.bitsPerPixel, "bitsPerPixel %d", info.bitsPerPixel);
            expect(info.imageSize == c.imageSize, "imageSize %u, expected %u", info.imageSize, c.imageSize);
            // For the uncompressed types the expected text is the marker, which means that the
            // module must leave this field alone.
            expect(strcmp(info.compression, c.compression) == 0, "compression '%s'", info.compression);
            expect(info.orientation == c.orientation, "orientation %d", info.orientation);
            expect(info.colorOrder == c.colorOrder, "colorOrder %d", info.colorOrder);
        }
    }
}

// The unit tests' acceptance table, through the DLL: the same result for
// every header, and ImageInfo untouched on failure.
TEST_F(Info, TheUnitTestsAcceptanceTable) {
    for (const tgatest::AcceptanceCase &c : tgatest::acceptanceCases()) {
        SCOPED_TRACE(c.what);
        std::string path = scratchPath("acceptance.tga");
        // The ASSERT checks end the whole test at the first case that cannot be set up, while the
        // EXPECT checks below let the remaining headers run.
        ASSERT_TRUE(writeFile(path, headerBytes(c.header))) << path;
        int32_t handle = kernelOpen(path.c_str(), OPEN_BINARY, PERMIT_READ);
        ASSERT_GE(handle, 0);
        ImageInfo info;
        memset(&info, 0xCD, sizeof info);
        // Taken after the fill and before the query, so it holds exactly what a refused query has
        // to leave behind.
        ImageInfo before = info;
        InfoRequest request;
        request.hostReserved = 0;
        request.file = handle;
        request.info = &info;
        int32_t result = module.kit.info(&request);
        kernelClose(handle);
        EXPECT_EQ(result, c.expected);
        if (result != RESULT_OK) {
            EXPECT_EQ(memcmp(&info, &before, sizeof info), 0) << "ImageInfo written on failure";
        } else {
            EXPECT_EQ(info.formatId, TGA_FORMAT_ID);
            EXPECT_EQ(info.width, c.header.width);
            EXPECT_EQ(info.height, c.header.height);
            EXPECT_EQ(info.bitsPerPixel, c.header.pixelDepth);
        }
    }
}

// Load --------------------------------------------------------------------

struct LoadCase {
    // One file to build and one load of it. The hint goes into the request's bufferSizeHint, and
    // firstRow and rowCount into the fields of the same names.
    uint8_t imageType;
    uint8_t depth;
    uint16_t width, height;
    uint8_t descriptor;
    int32_t hint;
    int32_t firstRow, rowCount;  // band; uncompressed files only
};

// Types 9, 10 and 11 are the run-length forms of 1, 2 and 3.
bool runLength(uint8_t imageType) { return imageType > 8; }

std::string describe(const LoadCase &c) {
    char text[160];
    snprintf(text, sizeof text, "load: type %u, %u bits, %ux%u, descriptor 0x%02X, hint %d, band %d+%d", c.imageType,
             c.depth, c.width, c.height, c.descriptor, c.hint, c.firstRow, c.rowCount);
    return text;
}

// Builds a file from known pixels, loads it through the module and compares the rows, their flags,
// the bitmap's fields, the palette and the count of live blocks. The checks are non-fatal, so one
// run shows everything that differs for a case.
void testLoadCase(const LoadCase &c, uint32_t seed) {
    SCOPED_TRACE(describe(c));
    // Rounded up to whole bytes: 24 bits are 3 bytes, and a depth of 15 would take 2.
    size_t pixelBytes = (c.depth + 7) / 8;
    size_t rowBytes = c.width * pixelBytes;
    bool colorMapped = c.imageType == 1 || c.imageType == 9;
    bool gray = c.imageType == 3 || c.imageType == 11;

    Header h = header(c.imageType, c.depth, c.width, c.height, c.descriptor);
    Bytes map;
    if (colorMapped) {
        // Fewer than the 256 values an 8-bit pixel can have, so that the palette's entries behind
        // the map can be checked to be zero.
        h.colorMapLength = 200;
        map = colorMap24(h.colorMapLength);
    }
    Bytes pixels = testPixels(c.width, c.height, pixelBytes, seed);
    // The order in a TGA file: header, colour map, pixels. The pixels are in stored order, row 0
    // first, whichever way up the picture is.
    Bytes file = headerBytes(h);
    append(&file, map);
    append(&file, runLength(c.imageType) ? rleEncode(pixels, pixelBytes) : pixels);
    std::string path = scratchPath("load.tga");
    expect(writeFile(path, file), "cannot write %s", path.c_str());

    // The baseline for the check at the end. The load runs on the thread that loaded the module,
    // whose record already exists, so a finished load should leave the count as it was.
    int32_t blocksBefore = kernelLiveBlocks();
    BitmapDesc bitmap = targetBitmap(c.width, c.depth <= 8 ? 8 : 32);
    Collector collector;
    collector.rowBytes = rowBytes;
    int32_t result = runLoad(path, &bitmap, &collector, c.hint, c.firstRow, c.rowCount);
    expect(result == RESULT_OK, "result %d", result);
    expect(collector.argumentsOk, "row callback got another bitmap or callbackParam");

    // Which stored rows the load should deliver. The top-down bit alone
    // decides the row order; the right-to-left bit does not change it.
    bool topDown = (c.descriptor & 0x20) != 0;
    // A run-length file is expected whole, whatever band was asked for. For the others the band
    // counts from the top of the picture: in a bottom-up file of 6 rows, the band 2+3 starts at
    // stored row 6 - 2 - 3 = 1 and ends before row 4. In a top-down file of 5 rows, the band 1+3
    // is simply stored rows 1 to 3.
    int32_t startRow = 0, endRow = c.height;
    if (!runLength(c.imageType)) {
        startRow = topDown ? c.firstRow : c.height - c.firstRow - c.rowCount;
        endRow = startRow + c.rowCount;
    }
    size_t expectedRows = static_cast<size_t>(endRow - startRow);
    // The rows are looked at only when their number is right, since the loop indexes the collector
    // by the expected count.
    if (expect(collector.rows.size() == expectedRows, "%u rows, expected %u",
               static_cast<unsigned>(collector.rows.size()), static_cast<unsigned>(expectedRows))) {
        for (int32_t row = startRow; row < endRow; ++row) {
            const DeliveredRow &got = collector.rows[row - startRow];
            // The first and last flags refer to the rows delivered, not to those of the file; a
            // load of a single row would have both.
            int32_t flags = ROWFLAG_ALWAYS | (row == startRow ? ROWFLAG_FIRST : 0) |
                            (row == endRow - 1 ? ROWFLAG_LAST : 0) |
                            (runLength(c.imageType) ? 0 : ROWFLAG_UNCOMPRESSED);
            expect(memcmp(got.bytes.data(), &pixels[row * rowBytes], rowBytes) == 0, "stored row %d differs", row);
            expect(got.flags == flags, "row %d flags 0x%X, expected 0x%X", row, got.flags, flags);
            // rowIndex starts at 0 with each load: in a bottom-up band that starts at stored row
            // 1, that row arrives with index 0.
            expect(got.rowIndex == row - startRow && got.rowsInBuffer == 1, "row %d: rowIndex %d, rowsInBuffer %d", row,
                   got.rowIndex, got.rowsInBuffer);
        }
    }

    expect(bitmap.orientation == (topDown ? ORIENT_TOP_DOWN : ORIENT_BOTTOM_UP), "orientation %d", bitmap.orientation);
    expect(bitmap.colorOrder == (colorMapped ? COLORORDER_INDEXED : COLORORDER_STORED), "colorOrder %d",
           bitmap.colorOrder);
    // A colour-mapped file gives its map's length, here 200, other files of up to 8 bits 256 and
    // true-colour files 0. The colour-mapped case has to be asked first, as those files have 8
    // bits as well.
    int32_t colors = colorMapped ? h.colorMapLength : (gray || c.depth <= 8) ? 256 : 0;
    expect(bitmap.colors == colors, "colors %d, expected %d", bitmap.colors, colors);
    if (c.depth <= 8) {
        const uint8_t *entries = kernelPaletteEntries(bitmap.palette);
        if (expect(entries != nullptr, "no palette object")) {
            expect(kernelPaletteColors(bitmap.palette) == colors, "palette of %d colours",
                   kernelPaletteColors(bitmap.palette));
            // Checks the whole palette, beyond the file's own colours too. A gray palette has
            // three equal bytes per entry; a colour-mapped one has the map's three bytes in their
            // stored order and zeros after the last entry. The fourth byte is 0 in both.
            for (int entry = 0; entry < KERNEL_PALETTE_ENTRIES; ++entry) {
                uint8_t want[4] = {0, 0, 0, 0};
                if (gray) {
                    want[0] = want[1] = want[2] = static_cast<uint8_t>(entry);
                } else if (entry < h.colorMapLength) {
                    memcpy(want, &map[entry * 3], 3);
                }
                // Stops at the first wrong entry, as a shifted palette would otherwise report
                // nearly every one.
                if (!expect(memcmp(entries + entry * 4, want, 4) == 0, "palette entry %d differs", entry)) break;
            }
        }
        // The palette is left to the caller of the load, so it is destroyed here, before the
        // blocks are counted below.
        kernelDestroyPalette(bitmap.palette);
    } else {
        expect(bitmap.palette == nullptr, "palette written for %u bits", c.depth);
    }
    expect(kernelLiveBlocks() == blocksBefore, "%d blocks left by the load", kernelLiveBlocks() - blocksBefore);
}

using Load = ModuleTest;

TEST_F(Load, EveryTypeAgainstTheStoredRows) {
    // The hints are chosen against the row sizes: nine 16-bit pixels are 18 bytes against a hint
    // of 10, and 33 bytes are three rows of 11 where the image has four. Both row orders appear
    // with and without run lengths, and the gray types 3 and 11 take the palette path without a
    // map.
    const LoadCase
        cases
            [] =
                {
                    {1, 8, 7, 5, 0x00, 65536, 0, 5},   {1, 8, 7, 5, 0x20, 0, 1, 3},  // band, no read buffer
                    {2, 16, 9, 4, 0x20, 10, 0, 4},                                   // read buffer smaller than a row
                    {2, 24, 7, 6, 0x00, 64, 2, 3},                                   // bottom-up band
                    {2, 32, 5, 3, 0x08, 65536, 0, 3},  {3, 8, 11, 4, 0x00, 33, 0, 4},
                    {9, 8, 7, 5, 0x00, 65536, 0, 0},   {10, 16, 9, 4, 0x20, 65536, 0, 0},
                    {10, 24, 64, 48, 0x00, 100, 5, 2},  // bigger than the reader's buffer; band ignored
                    {10, 32, 5, 3, 0x28, 65536, 0, 0}, {11, 8, 11, 4, 0x30, 65536, 0, 0},
                };
    // All cases write the same scratch file, and a seed of its own gives each other pixels, so a
    // stale file would not pass for the new one.
    uint32_t seed = 1;
    for (const LoadCase &c : cases) testLoadCase(c, seed++);
}

TEST_F(Load, RefusalsAndFailures) {
    std::string missing = scratchPath("missing.tga");
    BitmapDesc bitmap = targetBitmap(3, 24);
    Collector collector;
    // Three pixels of 3 bytes, the row size of all files in this test.
    collector.rowBytes = 9;
    int32_t blocksBefore = kernelLiveBlocks();
    int32_t result = runLoad(missing, &bitmap, &collector, 0, 0, 0, nullptr);
    expect(result == RESULT_OPEN_FAILED, "missing file: %d", result);
    // Filled by hand because runLoad replaces a null name by its path.
    LoadRequest nameless;
    memset(&nameless, 0, sizeof nameless);
    nameless.bitmap = &bitmap;
    nameless.rowCallback = collectRow;
    result = module.kit.load(&nameless);
    expect(result == RESULT_NO_FILE_NAME, "null fileName: %d", result);
    // Two things are wrong with this request, the depth and the name. The expected answer shows
    // that the depth is looked at first.
    bitmap.bitsPerPixel = 2;
    result = module.kit.load(&nameless);
    expect(result == RESULT_BAD_BPP, "2 bits with a null fileName: %d", result);
    // Restored, because the loads below use the same bitmap and must get past the depth check.
    bitmap.bitsPerPixel = 24;

    // Cut off in its fifth row: four rows, then RESULT_READ_FAILED.
    Bytes pixels = testPixels(3, 6, 3, 9);
    Bytes file = headerBytes(header(2, 24, 3, 6));
    append(&file, Bytes(pixels.begin(), pixels.begin() + 4 * 9 + 4));
    std::string cut = scratchPath("cut.tga");
    writeFile(cut, file);
    // The collector is still empty at this point, as the refused loads deliver no rows, so the
    // four counted below all come from this file. It holds 40 of its 54 pixel bytes: four rows of
    // 9 and 4 bytes of the fifth.
    result = runLoad(cut, &bitmap, &collector, 65536, 0, 6);
    expect(result == RESULT_READ_FAILED && collector.rows.size() == 4, "cut file: result %d after %u rows", result,
           static_cast<unsigned>(collector.rows.size()));

    // A callback's own result ends the load and becomes its result.
    Bytes rle = headerBytes(header(10, 24, 3, 6));
    append(&rle, rleEncode(pixels, 3));
    std::string rlePath = scratchPath("stop.tga");
    writeFile(rlePath, rle);
    // stopAtRow is compared with the number of rows collected so far, so the four rows of the cut
    // file must go first.
    collector.rows.clear();
    collector.stopAtRow = 2;
    collector.stopWith = 7;
    result = runLoad(rlePath, &bitmap, &collector, 65536);
    expect(result == 7 && collector.rows.size() == 3, "stopped load: result %d after %u rows", result,
           static_cast<unsigned>(collector.rows.size()));
    expect(kernelLiveBlocks() == blocksBefore, "%d blocks left", kernelLiveBlocks() - blocksBefore);
}

// Save --------------------------------------------------------------------

// The host side of a save: a converted bitmap, a row buffer and a colour
// table, and what the module asked for.
struct Conversion {
    // The three callbacks below share one of these for each save. The buffers stay its property:
    // the module only gets pointers to them, so they must not be resized while a save runs. An
    // ends count of 1 is expected even when the conversion or a row is refused.
    BitmapDesc converted;
    Bytes rowBuffer;
    Bytes colorTable;
    int32_t beginResult = 1;
    int failAtCall = -1;  // getConvertedRow call (0-based) that answers failWith
    int32_t failWith = 0;
    int begins = 0;
    int ends = 0;
    int32_t flagsSeen = 0;
    std::vector<int32_t> rowsAsked;
};

// Set by runSave for the length of one save and null otherwise, so saves of these tests cannot
// overlap or run on several threads.
Conversion *activeConversion = nullptr;

// A byte that depends on the row and the position alone, for example 37 + 22 + 5 = 64 for byte 2
// of row 1. The row callback and expectedSave both compute it, so the expected file does not rest
// on what the callback left in its buffer.
uint8_t rowByte(int32_t row, size_t index) { return static_cast<uint8_t>(row * 37 + index * 11 + 5); }

int32_t TGA_CALL beginConversion(BitmapDesc *bitmap, BitmapDesc **convertedBitmap, int32_t bitsPerPixel,
                                 int32_t *conversionFlags, uint8_t **rowBuffer, int32_t one, TgaHostWord conversionArg1,
                                 TgaHostWord conversionArg2, uint8_t **colorTable) {
    (void)bitmap;
    (void)bitsPerPixel;
    (void)one;
    (void)conversionArg2;
    Conversion *conversion = reinterpret_cast<Conversion *>(conversionArg1);
    ++conversion->begins;
    // Noted at the call, since the module may add to the request's flags before it begins the
    // conversion; the test compares this value with the one left after the save.
    conversion->flagsSeen = *conversionFlags;
    *convertedBitmap = &conversion->converted;
    *rowBuffer = conversion->rowBuffer.data();
    *colorTable = conversion->colorTable.data();
    // The pointers above are filled in even when this answers 0, so a refused conversion looks the
    // same to the module but for the result.
    return conversion->beginResult;
}

int32_t TGA_CALL getConvertedRow(BitmapDesc *bitmap, BitmapDesc *convertedBitmap, uint8_t *rowBuffer, int32_t row,
                                 int32_t one, int32_t conversionFlags, TgaHostWord conversionArg1,
                                 TgaHostWord conversionArg2, uint8_t *colorTable) {
    (void)bitmap;
    (void)convertedBitmap;
    (void)one;
    (void)conversionFlags;
    (void)conversionArg2;
    (void)colorTable;
    Conversion *conversion = reinterpret_cast<Conversion *>(conversionArg1);
    // The index of this call, taken before the row is added: the first call is 0. It counts calls
    // and not picture rows, which may be asked for from the last to the first.
    int call = static_cast<int>(conversion->rowsAsked.size());
    conversion->rowsAsked.push_back(row);
    // The buffer is filled for the refused call too. A row that reached the file after a refusal
    // would therefore show in its size.
    for (size_t i = 0; i < conversion->rowBuffer.size(); ++i) rowBuffer[i] = rowByte(row, i);
    return call == conversion->failAtCall ? conversion->failWith : 1;
}

int32_t TGA_CALL endConversion(BitmapDesc *bitmap, BitmapDesc **convertedBitmap, int32_t *conversionFlags,
                               uint8_t **rowBuffer, uint8_t **colorTable) {
    (void)bitmap;
    (void)convertedBitmap;
    (void)conversionFlags;
    (void)rowBuffer;
    (void)colorTable;
    // No conversion argument reaches endConversion: the save under way is
    // the one runSave named.
    ++activeConversion->ends;
    return 1;
}

// The request points to the path, the source and the conversion in the same object, so a prepared
// setup must stay where it is: a copy would still point into the original.
struct SaveSetup {
    std::string path;
    BitmapDesc source;
    Conversion conversion;
    SaveRequest request;
};

int32_t runSave(SaveSetup *setup) {
    activeConversion = &setup->conversion;
    int32_t result = module.kit.save(&setup->request);
    activeConversion = nullptr;
    return result;
}

// Makes a setup ready for runSave. The source is always described as 24-bit and only the converted
// bitmap has the depth to be saved, so a module that took the source's depth would be found out.
void prepareSave(SaveSetup *setup, const std::string &path, int32_t bitsPerPixel, int32_t width, int32_t height,
                 int32_t orientation) {
    setup->source = targetBitmap(width, 24);
    setup->source.height = height;
    setup->source.orientation = orientation;
    setup->conversion.converted = targetBitmap(width, bitsPerPixel);
    setup->conversion.converted.height = height;
    // The rows have no padding: three 24-bit pixels take 9 bytes.
    setup->conversion.rowBuffer.assign(static_cast<size_t>(width) * bitsPerPixel / 8, 0);
    setup->conversion.colorTable.resize(TGA_COLOR_TABLE_BYTES);
    // A pattern over the whole table, its header included, so that colours taken from the wrong
    // offset differ from the expected ones.
    for (size_t i = 0; i < setup->conversion.colorTable.size(); ++i)
        setup->conversion.colorTable[i] = static_cast<uint8_t>(i * 13 + 7);
    setup->path = path;
    SaveRequest &request = setup->request;
    // c_str() points into setup->path, so the path has to be assigned before and left unchanged
    // until the save is done.
    request.fileName = setup->path.c_str();
    request.bitmap = &setup->source;
    request.bitsPerPixel = bitsPerPixel;
    // A bit set by the host, which the module must hand on and leave in place; the tests look for
    // it at the begin call and after the save.
    request.conversionFlags = 0x40;
    request.conversionArg1 = reinterpret_cast<TgaHostWord>(&setup->conversion);
    request.conversionArg2 = 0;
    request.beginConversion = beginConversion;
    request.endConversion = endConversion;
    request.getConvertedRow = getConvertedRow;
}

// The file a save of these rows must produce, bottom row first.
Bytes expectedSave(const SaveSetup &setup) {
    // Builds the file from the setup alone: 8 bits give image type 1 with a map of 256 colours,
    // larger depths type 2 without one. The colours are the first three bytes of each table entry,
    // taken from behind the table's header.
    const Conversion &conversion = setup.conversion;
    int32_t bitsPerPixel = setup.request.bitsPerPixel;
    Header h;
    h.imageType = bitsPerPixel == 8 ? 1 : 2;
    h.colorMapType = bitsPerPixel == 8 ? 1 : 0;
    h.colorMapLength = bitsPerPixel == 8 ? 256 : 0;
    h.colorMapEntrySize = bitsPerPixel == 8 ? 24 : 0;
    h.width = static_cast<uint16_t>(conversion.converted.width);
    h.height = static_cast<uint16_t>(conversion.converted.height);
    h.pixelDepth = static_cast<uint8_t>(bitsPerPixel);
    Bytes file = headerBytes(h);
    if (bitsPerPixel == 8)
        for (int entry = 0; entry < 256; ++entry)
            for (int byte = 0; byte < 3; ++byte)
                file.push_back(
                    conversion.colorTable[TGA_COLOR_TABLE_HEADER_BYTES + entry * TGA_COLOR_TABLE_ENTRY_BYTES + byte]);
    int32_t height = setup.source.height;
    for (int32_t step = 0; step < height; ++step) {
        // Row 0 of a bottom-up source is the bottom one and comes first. A top-down source of two
        // rows is written as row 1, then row 0.
        int32_t row = setup.source.orientation == ORIENT_BOTTOM_UP ? step : height - 1 - step;
        for (size_t i = 0; i < conversion.rowBuffer.size(); ++i) file.push_back(rowByte(row, i));
    }
    return file;
}

using Save = ModuleTest;

TEST_F(Save, EveryDepthAndOrientationAgainstTheExpectedFile) {
    struct SaveCase {
        int32_t bitsPerPixel, width, height, orientation;
    };
    // The last case has no rows at all: the expected file is the 18 bytes of the header, and the
    // conversion must still begin and end once.
    const SaveCase cases[] = {
        {8, 3, 2, ORIENT_BOTTOM_UP}, {8, 3, 2, ORIENT_TOP_DOWN},   {16, 5, 3, ORIENT_BOTTOM_UP},
        {24, 3, 2, ORIENT_TOP_DOWN}, {32, 4, 3, ORIENT_BOTTOM_UP}, {24, 3, 0, ORIENT_BOTTOM_UP},
    };
    for (const SaveCase &c : cases) {
        char name[96];
        snprintf(name, sizeof name, "save: %d bits, %dx%d, %s", c.bitsPerPixel, c.width, c.height,
                 c.orientation == ORIENT_BOTTOM_UP ? "bottom-up" : "top-down");
        SCOPED_TRACE(name);
        std::string path = scratchPath("save.tga");
        writeFile(path, Bytes(5000, 0xEE));  // a longer old file: the save empties it
        SaveSetup setup;
        prepareSave(&setup, path, c.bitsPerPixel, c.width, c.height, c.orientation);
        int32_t blocksBefore = kernelLiveBlocks();
        int32_t result = runSave(&setup);
        expect(result == RESULT_OK, "result %d", result);
        expect(setup.conversion.begins == 1 && setup.conversion.ends == 1, "%d begins, %d ends",
               setup.conversion.begins, setup.conversion.ends);
        // Depths above 8 are expected to get the true-colour bit in addition to the host's own
        // flag, both when the conversion begins and in the request afterwards.
        int32_t flags = 0x40 | (c.bitsPerPixel > 8 ? TGA_CONVERSION_TRUECOLOR : 0);
        expect(setup.conversion.flagsSeen == flags && setup.request.conversionFlags == flags,
               "conversionFlags 0x%X at begin, 0x%X after", setup.conversion.flagsSeen, setup.request.conversionFlags);
        Bytes written;
        readFile(path, &written);
        Bytes expected = expectedSave(setup);
        expect(written == expected, "file of %u bytes differs from the expected %u",
               static_cast<unsigned>(written.size()), static_cast<unsigned>(expected.size()));
        expect(kernelLiveBlocks() == blocksBefore, "%d blocks left", kernelLiveBlocks() - blocksBefore);

        // Read back, the load delivers the rows as written.
        if (c.bitsPerPixel != 16 && c.height > 0) {
            BitmapDesc bitmap = targetBitmap(c.width, c.bitsPerPixel);
            Collector collector;
            collector.rowBytes = setup.conversion.rowBuffer.size();
            result = runLoad(path, &bitmap, &collector, 65536, 0, c.height);
            expect(result == RESULT_OK && static_cast<int32_t>(collector.rows.size()) == c.height,
                   "read back: result %d, %u rows", result, static_cast<unsigned>(collector.rows.size()));
            // The pixels are the last part of the file, so their start is found from its end. For
            // 3x2 pixels at 8 bits the file has 18 + 768 + 6 = 792 bytes, and the pixels start at
            // 786.
            size_t pixelsAt = written.size() - collector.rowBytes * c.height;
            for (size_t row = 0; row < collector.rows.size(); ++row)
                expect(memcmp(collector.rows[row].bytes.data(), &written[pixelsAt + row * collector.rowBytes],
                              collector.rowBytes) == 0,
                       "read back: row %u differs", static_cast<unsigned>(row));
            // A save writes the bottom row first whichever way up its source was, so the file
            // reads back as bottom-up in each case.
            expect(bitmap.orientation == ORIENT_BOTTOM_UP, "read back: orientation %d", bitmap.orientation);
            kernelDestroyPalette(bitmap.palette);
        }
    }
}

TEST_F(Save, RefusalsAndFailures) {
    std::string path = scratchPath("save-fail.tga");
    // Removes what an earlier run may have left, since the refused conversion below is checked by
    // the absence of this file.
    DeleteFileA(path.c_str());
    SaveSetup setup;
    // A depth of 15 must be refused before anything else happens: no callback is called and the
    // flags stay as the host set them.
    prepareSave(&setup, path, 15, 3, 2, ORIENT_BOTTOM_UP);
    int32_t result = runSave(&setup);
    expect(result == RESULT_BAD_BPP && setup.conversion.begins == 0 && setup.conversion.ends == 0 &&
               setup.request.conversionFlags == 0x40,
           "15 bits: result %d, %d begins, flags 0x%X", result, setup.conversion.begins, setup.request.conversionFlags);

    SaveSetup refused;
    prepareSave(&refused, path, 24, 3, 2, ORIENT_BOTTOM_UP);
    // The refusal's 0 becomes the result of the save, endConversion is still called, and no file
    // is made. This part has to come before the next one, which leaves a file under the same path.
    refused.conversion.beginResult = 0;
    result = runSave(&refused);
    expect(result == 0 && refused.conversion.ends == 1 && !fileExists(path),
           "refused conversion: result %d, %d ends, file made: %d", result, refused.conversion.ends, fileExists(path));

    SaveSetup stopped;
    prepareSave(&stopped, path, 24, 3, 2, ORIENT_BOTTOM_UP);
    // The second row is refused, so the file keeps the header of 18 bytes and one row of 9.
    stopped.conversion.failAtCall = 1;
    stopped.conversion.failWith = 0;
    result = runSave(&stopped);
    Bytes written;
    readFile(path, &written);
    expect(result == 0 && stopped.conversion.ends == 1 && written.size() == 18 + 9,
           "row refused: result %d, %d ends, %u bytes written", result, stopped.conversion.ends,
           static_cast<unsigned>(written.size()));

    SaveSetup nowhere;
    // The folder does not exist, so the file cannot be created. The one call of endConversion
    // shows that the conversion had begun by then and was ended again.
    prepareSave(&nowhere, scratchPath("no-such-folder\\x.tga"), 24, 3, 2, ORIENT_BOTTOM_UP);
    result = runSave(&nowhere);
    expect(result == RESULT_CREATE_FAILED && nowhere.conversion.ends == 1, "no folder: result %d, %d ends", result,
           nowhere.conversion.ends);
}

// Threads -----------------------------------------------------------------

const int kThreads = 16;
const int kLoadsPerThread = 8;

// One element per thread. The thread holds a pointer to it until it ends, so the vector must
// neither grow nor be destroyed before that.
struct ThreadWork {
    std::string path;
    Bytes pixels;
    uint16_t width, height;
    HANDLE loaded;   // set by the thread when its loads are done
    HANDLE release;  // the thread ends once this is set
    int failures;
};

DWORD WINAPI loadingThread(LPVOID argument) {
    ThreadWork *work = static_cast<ThreadWork *>(argument);
    // The thread tests use 24-bit files only, hence 3 bytes a pixel.
    size_t rowBytes = work->width * 3u;
    for (int load = 0; load < kLoadsPerThread; ++load) {
        BitmapDesc bitmap = targetBitmap(work->width, 24);
        Collector collector;
        collector.rowBytes = rowBytes;
        // A buffer smaller than the file, so that refills interleave with
        // other threads' loads.
        int32_t result = runLoad(work->path, &bitmap, &collector, 1024, 0, work->height);
        bool ok = result == RESULT_OK && collector.rows.size() == work->height;
        for (size_t row = 0; ok && row < collector.rows.size(); ++row)
            ok = memcmp(collector.rows[row].bytes.data(), &work->pixels[row * rowBytes], rowBytes) == 0;
        // Counted and not reported here; the test's own thread checks the number after this thread
        // has ended.
        if (!ok) ++work->failures;
    }
    // The thread reports that it is done but stays alive, so that its record, freed at the
    // thread's end, can still be counted. It ends only when release is set, which each test must
    // do on every path before it lets the work go.
    SetEvent(work->loaded);
    WaitForSingleObject(work->release, INFINITE);
    return 0;
}

bool startThreads(std::vector<ThreadWork> *works, std::vector<HANDLE> *threads, uint8_t imageType, HANDLE release) {
    for (size_t i = 0; i < works->size(); ++i) {
        ThreadWork &work = (*works)[i];
        // Each file has its own width and its own pixels, so rows mixed up between two threads'
        // loads would fail the comparison.
        work.width = static_cast<uint16_t>(40 + i);
        work.height = 30;
        work.pixels = testPixels(work.width, work.height, 3, static_cast<uint32_t>(100 + i));
        Bytes file = headerBytes(header(imageType, 24, work.width, work.height, 0x20));
        append(&file, runLength(imageType) ? rleEncode(work.pixels, 3) : work.pixels);
        work.path = scratchPath("thread" + std::to_string(i) + ".tga");
        if (!writeFile(work.path, file)) return false;
        work.loaded = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        work.release = release;
        work.failures = 0;
    }
    // Threads are started only after all files and events exist. On a false result some threads
    // may already run; the caller has to release and await them.
    for (ThreadWork &work : *works) {
        HANDLE thread = CreateThread(nullptr, 0, loadingThread, &work, 0, nullptr);
        if (thread == nullptr) return false;
        threads->push_back(thread);
    }
    return true;
}

bool waitForAll(const std::vector<HANDLE> &handles) {
    // With all handles asked for, success is a value below WAIT_OBJECT_0 plus their number, while
    // a timeout after 60 seconds or a failed call gives a larger one. Windows takes at most 64
    // handles here. An empty list makes the call fail, so the answer is false.
    return WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), TRUE, 60000) <
           WAIT_OBJECT_0 + handles.size();
}

// Closing a thread's handle does not end the thread, so this comes after the wait for the threads,
// which may still use their events.
void closeAll(std::vector<ThreadWork> *works, std::vector<HANDLE> *threads) {
    for (HANDLE thread : *threads) CloseHandle(thread);
    for (ThreadWork &work : *works) CloseHandle(work.loaded);
    threads->clear();
}

using Threads = ModuleTest;

TEST_F(Threads, SixteenRunLengthLoadsAtOnceEachRecordFreedWhenItsThreadEnds) {
    int32_t baseline = kernelLiveBlocks();
    // Manual-reset: a single SetEvent lets all threads go, and the event stays set for any that
    // reaches its wait later.
    HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::vector<ThreadWork> works(kThreads);
    std::vector<HANDLE> threads;
    if (expect(startThreads(&works, &threads, 10, release), "cannot start the threads")) {
        std::vector<HANDLE> loaded;
        // Waiting on these events, not on the threads, gives a moment at which all loads are done
        // and all threads still live.
        for (ThreadWork &work : works) loaded.push_back(work.loaded);
        expect(waitForAll(loaded), "the loads did not finish");
        // Every thread now holds its own record, and nothing else of a load.
        expect(kernelLiveBlocks() == baseline + kThreads, "%d blocks live with %d threads waiting, expected %d",
               kernelLiveBlocks() - baseline, kThreads, kThreads);
        SetEvent(release);
        // Windows signals a thread's handle after the modules have had their thread detach, so the
        // count below is taken when the records should be gone.
        expect(waitForAll(threads), "the threads did not end");
        for (size_t i = 0; i < works.size(); ++i)
            expect(works[i].failures == 0, "thread %u: %d loads wrong", static_cast<unsigned>(i), works[i].failures);
        expect(kernelLiveBlocks() == baseline, "%d blocks left after the threads ended", kernelLiveBlocks() - baseline);
    }
    // Needed when startThreads failed halfway: threads already started wait for this event and
    // point into works. After a normal run the event is already set and the wait returns at once.
    SetEvent(release);
    waitForAll(threads);
    closeAll(&works, &threads);
    CloseHandle(release);
}

TEST_F(Threads, UncompressedLoadsMakeNoRecord) {
    int32_t baseline = kernelLiveBlocks();
    HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::vector<HANDLE> threads;
    std::vector<ThreadWork> plain(2);
    // The same arrangement with image type 2. The threads are alive at the first count, so a
    // record made for an uncompressed load would be seen there.
    if (expect(startThreads(&plain, &threads, 2, release), "cannot start the threads")) {
        std::vector<HANDLE> loaded;
        for (ThreadWork &work : plain) loaded.push_back(work.loaded);
        expect(waitForAll(loaded), "the loads did not finish");
        expect(kernelLiveBlocks() == baseline, "%d blocks live", kernelLiveBlocks() - baseline);
        SetEvent(release);
        expect(waitForAll(threads), "the threads did not end");
        for (const ThreadWork &work : plain) expect(work.failures == 0, "%d loads wrong", work.failures);
        expect(kernelLiveBlocks() == baseline, "%d blocks left", kernelLiveBlocks() - baseline);
    }
    SetEvent(release);
    waitForAll(threads);
    closeAll(&plain, &threads);
    CloseHandle(release);
}

// Notifications called by hand change nothing but what they are for.
using Notifications = ModuleTest;

TEST_F(Notifications, ThreadAttachAndUnknownReasonsAnswer1AndChangeNothing) {
    int32_t baseline = kernelLiveBlocks();
    // This thread already has its record, and an attach notification must not make another.
    expect(module.notify(handleOf(module), DLL_THREAD_ATTACH, nullptr) == 1, "thread attach");
    // Windows defines the reasons 0 to 3 only; 7 stands for any other value.
    expect(module.notify(handleOf(module), 7, nullptr) == 1, "reason 7");
    expect(kernelLiveBlocks() == baseline, "%d blocks changed", kernelLiveBlocks() - baseline);
}

// Unloading ----------------------------------------------------------------

// The unload tests come last in the program: run whole, the tests before
// them use the module the environment loaded.
using Unload = ModuleTest;

TEST_F(Unload, RecordsOfThreadsStillRunningAreFreedAndFreeLibrarySucceeds) {
    HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::vector<ThreadWork> works(2);
    std::vector<HANDLE> threads;
    if (expect(startThreads(&works, &threads, 10, release), "cannot start the threads")) {
        std::vector<HANDLE> loaded;
        for (ThreadWork &work : works) loaded.push_back(work.loaded);
        expect(waitForAll(loaded), "the loads did not finish");
    }
    // The threads wait in this program's code, outside the module.
    expect(FreeLibrary(handleOf(module)) != 0, "FreeLibrary failed");
    // The old handle is invalid now, and the environment's TearDown would otherwise close the
    // module a second time.
    module = Module();
    // Compared with the count from before the module was loaded, because the unload must also free
    // the record of the thread that loaded it, not just those of the two waiting threads.
    expect(kernelLiveBlocks() == blocksBeforeLoad, "%d blocks left after the unload",
           kernelLiveBlocks() - blocksBeforeLoad);
    SetEvent(release);
    expect(waitForAll(threads), "the threads did not end");
    // The threads end after the module is gone, so it gets no thread detach for them; the count
    // must stay where the unload left it.
    expect(kernelLiveBlocks() == blocksBeforeLoad, "%d blocks after the threads ended",
           kernelLiveBlocks() - blocksBeforeLoad);
    closeAll(&works, &threads);
    CloseHandle(release);
}

TEST(UnloadThenAttach, RefusedWithoutAThreadLocalSlotAcceptedAgainOnceOneIsFree) {
    // The module this process loaded first goes, so that LoadLibrary below
    // attaches anew.
    if (module.kit.handle != nullptr) {
        // Taken when this test runs in a process of its own, where the environment has loaded the
        // module. Run whole, the Unload test before it has already left the handle null.
        ASSERT_NE(FreeLibrary(handleOf(module)), 0);
        module = Module();
    }
    ASSERT_EQ(kernelLiveBlocks(), blocksBeforeLoad) << "blocks live before the attach";
    std::vector<DWORD> taken;
    // Takes thread-local slots until Windows has none left, so that the module cannot get one when
    // it attaches and has to refuse, which makes LoadLibrary return null.
    for (;;) {
        DWORD slot = TlsAlloc();
        if (slot == TLS_OUT_OF_INDEXES) break;
        taken.push_back(slot);
    }
    Module refused;
    HMODULE handle = LoadLibraryA(modulePath.c_str());
    expect(handle == nullptr, "LoadLibrary succeeded with every slot taken");
    // Undoes an unexpected success, so that the second half of the test still starts without the
    // module.
    if (handle != nullptr) FreeLibrary(handle);
    expect(kernelLiveBlocks() == blocksBeforeLoad, "%d blocks after the refusal",
           kernelLiveBlocks() - blocksBeforeLoad);
    // The slots go back before the second attempt, which needs one of them. The checks in between
    // are non-fatal, so a failure there does not skip this.
    for (DWORD slot : taken) TlsFree(slot);
    expect(openModule(&refused), "the module did not open with slots free: %s", moduleError.c_str());
    expect(kernelLiveBlocks() == blocksBeforeLoad + 1, "%d blocks after attach, expected the loading thread's record",
           kernelLiveBlocks() - blocksBeforeLoad);
    tgaKitCloseModule(&refused.kit);
    expect(kernelLiveBlocks() == blocksBeforeLoad, "%d blocks after the unload", kernelLiveBlocks() - blocksBeforeLoad);
}

// Looks for either kind of slash, and answers "." when the path has none. The result has no slash
// at its end, so the caller adds one.
std::string folderOfProgram() {
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string folder(path, length);
    size_t slash = folder.find_last_of("\\/");
    return slash == std::string::npos ? std::string(".") : folder.substr(0, slash);
}

// Loads the module before the first test and frees what is left after the last.
class WindowsModule : public ::testing::Environment {
public:
    // An empty argument asks for a folder of our own, and only such a folder is removed at the
    // end. The member is set from the argument before the body replaces it. The process id keeps
    // test processes that run at the same time out of each other's files.
    WindowsModule(std::string scratch) : ownScratch_(scratch.empty()) {
        if (ownScratch_) {
            char temp[MAX_PATH];
            GetTempPathA(MAX_PATH, temp);
            scratch = std::string(temp) + "tgafilter-windows-test-" + std::to_string(GetCurrentProcessId());
        }
        scratchFolder = scratch;
    }
    void SetUp() override {
        // An error is not reported here: without the folder, the tests' own writes fail and say
        // so.
        std::error_code ignored;
        std::filesystem::create_directories(scratchFolder, ignored);
        blocksBeforeLoad = kernelLiveBlocks();
        // The two counts enclose the load and nothing else. A failure is only noted here, and the
        // tests that need the module report it with moduleError.
        moduleOpened = openModule(&module);
        blocksAfterLoad = kernelLiveBlocks();
    }
    void TearDown() override {
        // Run whole, the unload tests have reset module before this point, so the kit is then
        // given an empty one.
        tgaKitCloseModule(&module.kit);
        module = Module();
        std::error_code ignored;
        if (ownScratch_) std::filesystem::remove_all(scratchFolder, ignored);
    }

private:
    bool ownScratch_;
};

// The Windows kernel's write gathering: off until a thread asks, the file
// then grows once a buffer (about 1 MiB) and not at each write, the bytes and
// every seek's and read's answer are those of the same writes ungathered.
TEST(Kernel, GatheredWritesKeepTheBytesSeeksAndReadsOfPlainOnes) {
    std::error_code ignored;
    std::filesystem::create_directories(scratchFolder, ignored);
    // 200 rows of 12000 bytes are 2,400,000 bytes, more than two buffers of 1 MiB.
    const uint32_t rowBytes = 12000;
    const int rows = 200;  // 2.4 MB
    Bytes files[2];
    std::vector<int64_t> answers[2];
    int sizeChanges[2] = {0, 0};
    for (int gathered = 0; gathered < 2; ++gathered) {
        // The call returns the setting that was in force before. The first round turns gathering
        // off, whatever it was, so only the second round can expect a 0.
        expect(kernelGatherWrites(gathered) == 0 || gathered == 0, "the setting was not off");
        std::string path = scratchPath(gathered ? "gathered.bin" : "plain.bin");
        int32_t file = kernelOpen(path.c_str(), OPEN_READ_WRITE | OPEN_CREATE | OPEN_TRUNCATE | OPEN_BINARY,
                                  PERMIT_READ | PERMIT_WRITE);
        if (!expect(file >= 0, "kernelOpen gave %d", file)) return;
        uint64_t seen = 0;
        Bytes row(rowBytes);
        for (int at = 0; at < rows; ++at) {
            for (uint32_t i = 0; i < rowBytes; ++i) row[i] = static_cast<uint8_t>(at * 31 + i * 7);
            // Every answer of the kernel goes into a list, so one comparison at the end covers the
            // writes, the seeks, the read and the close.
            answers[gathered].push_back(kernelWrite(file, row.data(), rowBytes));
            WIN32_FILE_ATTRIBUTE_DATA data;
            // Asks for the size by path after each write, which shows what has reached the file
            // and not what a buffer still holds.
            if (GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) {
                uint64_t size = (uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
                if (size != seen) ++sizeChanges[gathered], seen = size;
            }
        }
        // Goes back into bytes written before, which may still be gathered. The 8 bytes replace
        // offsets 5 to 12, so the read that follows starts at offset 13.
        answers[gathered].push_back(kernelSeek(file, 5, SEEK_FROM_START));
        answers[gathered].push_back(kernelWrite(file, "gathered", 8));
        uint8_t back[16] = {};
        answers[gathered].push_back(kernelRead(file, back, sizeof back));  // after a gathered write
        // The first and the last byte read, packed into one answer. They are offsets 13 and 28 of
        // row 0, 91 and 196, which makes 196 * 256 + 91 = 50267.
        answers[gathered].push_back(back[0] | back[15] << 8);
        answers[gathered].push_back(kernelSeek(file, 0, SEEK_FROM_END));
        answers[gathered].push_back(kernelClose(file));
        answers[gathered].push_back(kernelTakeGatherFailure());
        // Read only after the close, when no bytes may be left in a buffer.
        readFile(path, &files[gathered]);
    }
    expect(kernelGatherWrites(0) == 1, "kernelGatherWrites did not give the setting back");
    expect(sizeChanges[0] == rows, "ungathered, the file grew %d times for %d writes", sizeChanges[0], rows);
    // Two buffers of about 1 MiB fill up during the 200 writes. The rest goes out after the loop,
    // where the size is no longer sampled.
    expect(sizeChanges[1] > 0 && sizeChanges[1] <= 3, "gathered, the file grew %d times", sizeChanges[1]);
    expect(answers[0] == answers[1], "the calls' answers differ gathered");
    expect(files[0].size() == size_t(rowBytes) * rows && files[0] == files[1], "the files differ: %u and %u bytes",
           static_cast<unsigned>(files[0].size()), static_cast<unsigned>(files[1].size()));
}

// The Windows kernel's read gathering: every read's and seek's answer and the
// bytes are those of the same calls ungathered, for a binary file (which
// gathers) and a text-mode one (which does not: the runtime translates it).
TEST(Kernel, GatheredReadsAnswerAsPlainOnes) {
    std::error_code ignored;
    std::filesystem::create_directories(scratchFolder, ignored);
    const uint32_t fileBytes = 2u * 1024 * 1024 + 777;
    Bytes file(fileBytes);
    // The i / 241 term shifts the pattern as it goes on; without it most of it would repeat every
    // 256 bytes, and a block read from the wrong place could look right.
    for (uint32_t i = 0; i < fileBytes; ++i) file[i] = static_cast<uint8_t>(i * 13 + i / 241 + (i % 97 == 0 ? 10 : 0));
    std::string path = scratchPath("read.bin");
    if (!expect(writeFile(path, file), "the file could not be written")) return;
    for (int32_t mode : {OPEN_BINARY, 0}) {
        std::vector<int64_t> answers[2];
        Bytes bytes[2];
        for (int gathered = 0; gathered < 2; ++gathered) {
            expect(kernelGatherReads(gathered) == 0, "the read setting was not off");
            int32_t handle = kernelOpen(path.c_str(), OPEN_READ_ONLY | mode, PERMIT_READ);
            // Turned off again right after the open, so that the next round finds the setting off,
            // as it expects.
            kernelGatherReads(0);
            if (!expect(handle >= 0, "kernelOpen gave %d", handle)) return;
            Bytes into(3u << 20);
            // Notes the answer of each read, failures and ends of file included, and keeps the
            // bytes that came, so that two rounds agree only if both match.
            auto read = [&](uint32_t count) {
                int32_t got = kernelRead(handle, into.data(), count);
                answers[gathered].push_back(got);
                if (got > 0) bytes[gathered].insert(bytes[gathered].end(), into.begin(), into.begin() + got);
            };
            read(18);
            // Together with the 18 bytes before, these reads cover 1,228,818 bytes of a binary
            // file, which is past 1 MiB but short of its end.
            for (int i = 0; i < 150; ++i) read(8192);
            answers[gathered].push_back(kernelSeek(handle, -3000, SEEK_FROM_CURRENT));  // inside the buffer
            read(100);
            answers[gathered].push_back(kernelSeek(handle, 10, SEEK_FROM_START));
            // From offset 10 a binary file has 2,097,919 bytes left, fewer than the 3 MiB asked
            // for, so this read comes up short and the next one starts at the end.
            read(3u << 20);  // past the end
            read(8192);
            answers[gathered].push_back(kernelSeek(handle, -5, SEEK_FROM_END));
            // Five bytes are left before the end of a binary file, and 8192 are asked for.
            read(8192);
            answers[gathered].push_back(kernelClose(handle));
        }
        expect(answers[0] == answers[1], "mode %d: the calls' answers differ gathered", mode);
        expect(bytes[0] == bytes[1], "mode %d: the bytes differ gathered", mode);
    }
}

TEST(Attach, LoadLibraryMakesTheLoadingThreadsRecord) {
    // Looks only at what the environment noted, not at module, which the unload tests may have
    // emptied by now.
    EXPECT_TRUE(moduleOpened) << moduleError;
    EXPECT_EQ(blocksAfterLoad - blocksBeforeLoad, 1) << "blocks after attach: the loading thread's record";
}

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // GoogleTest has taken its own flags out of argv, so the first argument left is the module.
    // The path must be set before the tests run, as the environment's SetUp opens the module with
    // it.
    modulePath = argc > 1 ? argv[1] : folderOfProgram() + "\\tgafilter.dll";
    ::testing::AddGlobalTestEnvironment(new WindowsModule(argc > 2 ? argv[2] : ""));
    // Runs the environment's SetUp, the tests and its TearDown. GoogleTest owns the environment
    // registered above and deletes it, so it is not freed here.
    return RUN_ALL_TESTS();
}
