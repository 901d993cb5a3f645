// SPDX-License-Identifier: MIT
// tgafilter_bench: the module's loads and saves side by side with stb_image
// and with the limits of the machine, on files generated in the same run.
//
// Every file is first loaded once and checked row by row against its picture.
// For every generated file it then measures fltLoad through the shipped library
// (a row callback that only touches each row; bufferSizeHint 65536 and 0),
// stb_image on the same file, a plain read of the file in 8 KiB and 64 KiB
// blocks into one reused buffer, memcpy of the decoded size, and the load
// through the kit (tgaKitLoad: decoding and row conversion) beside memcpy of
// the converted size. For every picture it measures fltSave against writing
// the same bytes with write.
// The table gives medians of the repetitions; the ratios are the figures that
// matter, since absolute speeds move with the machine's load.
//
// Options (before any --benchmark_* flag, which Google Benchmark takes):
//   --sizes=4096,1024   picture edges to generate (square pictures)
//   --repetitions=N     repetitions of every measurement (default 5)
//   --min-time=S        least seconds per repetition (default 0.1)
//   --pillow=PYTHON     a Python with Pillow (default /usr/bin/python3; "none"
//                       leaves it out): for every size, the two run-length
//                       files that Pillow writes of a gray photo and of a
//                       colour-mapped one (bench/pillow_peer.py) join the
//                       inputs, and Pillow's own decoding of them is timed
//                       in the same run (a helper process, timed inside it)
//   --baseline=LIB      a second build of libtgafilter.so (an older commit),
//                       measured beside this one on every file (hint 65536)
// Repetitions run interleaved in random order
// (--benchmark_enable_random_interleaving=false turns that off).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <stb/stb_image.h>

#include "bench_inputs.h"
#include "row_touch.h"
#include "tgafilter.h"
#include "tgahostkit.h"
#include "tgakernel.h"

using namespace tgabench;

namespace {

TgaModule module;
TgaModule baseline;  // --baseline: loaded when handle is set
std::string folder;

struct InputFile {
    const Picture *picture;  // null for the files Pillow wrote
    Encoding encoding;
    std::string path;
    size_t fileBytes;
    size_t decodedBytes;  // width x height x pixel bytes: what a load delivers
    std::string key;      // e.g. 4096/photo/rgb24/rle or 4096/pillow/gray8/rle
    int width, height;
    Format format;
    uint32_t pillowCrc;           // Pillow files: CRC-32 of the pixels as Pillow decodes them
    double runPixels, rawPixels;  // run-length files: mean pixels of a run and of a raw packet
};

// CRC-32 (the zlib polynomial), to compare the rows of a load with Pillow's
// decoding of the same file.
uint32_t crc32Update(uint32_t crc, const uint8_t *bytes, size_t count) {
    static uint32_t table[256];
    if (table[1] == 0)
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
    crc = ~crc;
    for (size_t i = 0; i < count; ++i) crc = table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

// Mean pixels of a run packet and of a raw packet in a run-length file.
void packetStatistics(const Bytes &file, InputFile *input) {
    size_t at = 18 + file[0] + (file[1] == 1 ? (file[5] | file[6] << 8) * ((file[7] + 7) / 8) : 0);
    size_t pixelBytes = (file[16] + 7) / 8;
    double runs = 0, runPixels = 0, raws = 0, rawPixels = 0;
    uint64_t total = static_cast<uint64_t>(input->width) * input->height, pixels = 0;
    while (pixels < total && at < file.size()) {
        unsigned count = (file[at] & 0x7Fu) + 1;
        if (file[at] & 0x80) {
            runs += 1, runPixels += count;
            at += 1 + pixelBytes;
        } else {
            raws += 1, rawPixels += count;
            at += 1 + count * pixelBytes;
        }
        pixels += count;
    }
    input->runPixels = runs > 0 ? runPixels / runs : 0;
    input->rawPixels = raws > 0 ? rawPixels / raws : 0;
}

// The Pillow helper (bench/pillow_peer.py), a child process spoken to through
// two pipes, one command a line.
struct PillowPeer {
    pid_t pid = -1;
    FILE *to = nullptr;
    FILE *from = nullptr;

    bool start(const std::string &python, std::string *error) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) {
            *error = "pipe failed";
            return false;
        }
        pid = fork();
        if (pid < 0) {
            *error = "fork failed";
            return false;
        }
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[0]), close(in[1]), close(out[0]), close(out[1]);
            execl(python.c_str(), python.c_str(), TGAFILTER_PILLOW_PEER, static_cast<char *>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to = fdopen(in[1], "w");
        from = fdopen(out[0], "r");
        return to != nullptr && from != nullptr;
    }

    // Sends one command and returns its answer line, empty when none came.
    std::string ask(const std::string &command) {
        if (to == nullptr) return std::string();
        fprintf(to, "%s\n", command.c_str());
        fflush(to);
        char line[256];
        if (fgets(line, sizeof line, from) == nullptr) return std::string();
        std::string answer(line);
        while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
        return answer;
    }

    void stop() {
        if (to != nullptr) {
            fprintf(to, "quit\n");
            fclose(to);
        }
        if (from != nullptr) fclose(from);
        to = from = nullptr;
        if (pid > 0) waitpid(pid, nullptr, 0);
        pid = -1;
    }
};

PillowPeer pillow;

// Source and destination of the memcpy limit, as large as the largest picture.
Bytes copySource, copyTarget;

// Before anything is measured, every file is loaded once and each row
// compared with the picture it was made from (or, for the files Pillow wrote,
// the CRC-32 of all rows with that of Pillow's decoding).
struct RowCheck {
    const Picture *picture;
    size_t rowBytes;
    int32_t rows;
    bool same;
    uint32_t crc;
};

int32_t TGA_CALL checkRow(TgaHostWord callbackContext, BitmapDesc *, uint8_t *lineBuffer, int32_t, int32_t rowIndex,
                          int32_t, TgaHostWord) {
    RowCheck *check = reinterpret_cast<RowCheck *>(callbackContext);
    size_t rowBytes = check->rowBytes;
    if (rowIndex != check->rows) check->same = false;
    if (check->picture != nullptr &&
        memcmp(lineBuffer, check->picture->pixels.data() + static_cast<size_t>(rowIndex) * rowBytes, rowBytes) != 0)
        check->same = false;
    check->crc = crc32Update(check->crc, lineBuffer, rowBytes);
    ++check->rows;
    return 1;
}

bool loadsExactly(const TgaModule &with, const InputFile &file, int32_t hint) {
    BitmapDesc bitmap;
    memset(&bitmap, 0, sizeof bitmap);
    bitmap.width = file.width;
    bitmap.bitsPerPixel = formatDepth(file.format);
    RowCheck check = {file.picture, static_cast<size_t>(file.width) * formatPixelBytes(file.format), 0, true, 0};
    LoadRequest request;
    memset(&request, 0, sizeof request);
    request.fileName = file.path.c_str();
    request.bitmap = &bitmap;
    request.rowCallback = checkRow;
    request.callbackContext = reinterpret_cast<TgaHostWord>(&check);
    request.bufferSizeHint = hint;
    request.rowCount = file.height;
    int32_t result = with.load(&request);
    kernelDestroyPalette(bitmap.palette);
    if (file.picture == nullptr && check.crc != file.pillowCrc) check.same = false;
    return result == RESULT_OK && check.same && check.rows == file.height;
}

void benchLoad(benchmark::State &state, const TgaModule *with, const InputFile *file, int32_t hint) {
    for (auto _ : state) {
        BitmapDesc bitmap;
        memset(&bitmap, 0, sizeof bitmap);
        bitmap.width = file->width;
        bitmap.bitsPerPixel = formatDepth(file->format);
        RowTouch touch = {static_cast<size_t>(file->width) * formatPixelBytes(file->format), 0, 0};
        LoadRequest request;
        memset(&request, 0, sizeof request);
        request.fileName = file->path.c_str();
        request.bitmap = &bitmap;
        request.rowCallback = touchRow;
        request.callbackContext = reinterpret_cast<TgaHostWord>(&touch);
        request.bufferSizeHint = hint;
        request.firstRow = 0;
        request.rowCount = file->height;
        int32_t result = with->load(&request);
        benchmark::DoNotOptimize(touch.sum);
        kernelDestroyPalette(bitmap.palette);
        if (result != RESULT_OK || touch.rows != file->height) {
            state.SkipWithError("fltLoad did not deliver every row");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file->decodedBytes));
}

void benchStb(benchmark::State &state, const InputFile *file) {
    for (auto _ : state) {
        FILE *stream = fopen(file->path.c_str(), "rb");
        int width = 0, height = 0, components = 0;
        stbi_uc *pixels = stream != nullptr ? stbi_load_from_file(stream, &width, &height, &components, 0) : nullptr;
        if (stream != nullptr) fclose(stream);
        benchmark::DoNotOptimize(pixels);
        if (pixels == nullptr) {
            state.SkipWithError("stb_image did not load the file");
            break;
        }
        stbi_image_free(pixels);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file->decodedBytes));
}

// Pillow's decoding of the file (Image.open and load), timed inside the
// helper process, so that the pipe's round trip stays out of it.
void benchPillow(benchmark::State &state, const InputFile *file) {
    for (auto _ : state) {
        std::string answer = pillow.ask("load " + file->path);
        double seconds = 0;
        unsigned long crc = 0;
        if (sscanf(answer.c_str(), "%lf %lu", &seconds, &crc) != 2 || crc != file->pillowCrc) {
            state.SkipWithError("Pillow did not load the file");
            break;
        }
        state.SetIterationTime(seconds);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file->decodedBytes));
}

// The format a host of the kit asks for: the file's natural one, except that
// colour-mapped files go through their palette to RGB.
int32_t kitFormat(Format format) {
    switch (format) {
    case Format::Mapped8: return TGAKIT_FORMAT_RGB;
    case Format::Gray8: return TGAKIT_FORMAT_GRAY;
    case Format::True32: return TGAKIT_FORMAT_RGBA;  // the files declare 8 attribute bits
    default: return TGAKIT_FORMAT_RGB;
    }
}
size_t kitBytes(const InputFile &file) {
    return static_cast<size_t>(file.width) * file.height *
           static_cast<size_t>(tgaKitFormatBytes(kitFormat(file.format)));
}

int32_t touchKitRow(void *context, const TgaRowConverter *converter, int32_t, const uint8_t *pixels) {
    RowTouch *touch = static_cast<RowTouch *>(context);
    size_t rowBytes = static_cast<size_t>(converter->width) * static_cast<size_t>(tgaKitFormatBytes(converter->format));
    if (rowBytes > 0) touch->sum += pixels[0] + pixels[rowBytes - 1];
    ++touch->rows;
    return 1;
}

// Decoding and converting through the kit (tgaKitLoad), as hosts do: the
// module's load and the kit's row conversion together; converted bytes per
// second.
void benchKit(benchmark::State &state, const InputFile *file) {
    TgaKitLoadOptions options;
    memset(&options, 0, sizeof options);
    options.format = kitFormat(file->format);
    for (auto _ : state) {
        RowTouch touch = {0, 0, 0};
        int32_t result = tgaKitLoad(&module, file->path.c_str(), &options, touchKitRow, &touch, nullptr);
        benchmark::DoNotOptimize(touch.sum);
        if (result != TGAKIT_OK || touch.rows != file->height) {
            state.SkipWithError("tgaKitLoad did not deliver every row");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kitBytes(*file)));
}

// The memory limit of the kit's figure: moving the converted size once.
void benchKitMemcpy(benchmark::State &state, const InputFile *file) {
    size_t bytes = kitBytes(*file);
    for (auto _ : state) {
        memcpy(copyTarget.data(), copySource.data(), bytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// The page-cache limit: every byte of the file through read, in blocks.
void benchRead(benchmark::State &state, const InputFile *file, size_t blockBytes) {
    Bytes block(blockBytes);
    for (auto _ : state) {
        int fd = open(file->path.c_str(), O_RDONLY | O_CLOEXEC);
        size_t total = 0;
        ssize_t got;
        while ((got = read(fd, block.data(), block.size())) > 0) total += static_cast<size_t>(got);
        close(fd);
        benchmark::DoNotOptimize(block.data());
        if (total != file->fileBytes) {
            state.SkipWithError("read came up short");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file->fileBytes));
}

// The memory limit: moving the decoded size once.
void benchMemcpy(benchmark::State &state, const InputFile *file) {
    for (auto _ : state) {
        memcpy(copyTarget.data(), copySource.data(), file->decodedBytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file->decodedBytes));
}

// A host whose conversion hands over rows it prepared beforehand.
struct SaveHost {
    const Picture *picture;
    BitmapDesc converted;
    Bytes row;
    Bytes colorTable;  // 8 bytes, then 256 entries of blue, green, red, unused
};

int32_t TGA_CALL beginConversion(BitmapDesc *, BitmapDesc **convertedBitmap, int32_t, int32_t *, uint8_t **rowBuffer,
                                 int32_t, TgaHostWord conversionArg1, TgaHostWord, uint8_t **colorTable) {
    SaveHost *host = reinterpret_cast<SaveHost *>(conversionArg1);
    *convertedBitmap = &host->converted;
    *rowBuffer = host->row.data();
    *colorTable = host->colorTable.data();
    return 1;
}

int32_t TGA_CALL getConvertedRow(BitmapDesc *, BitmapDesc *, uint8_t *rowBuffer, int32_t row, int32_t, int32_t,
                                 TgaHostWord conversionArg1, TgaHostWord, uint8_t *) {
    const SaveHost *host = reinterpret_cast<const SaveHost *>(conversionArg1);
    size_t rowBytes = host->picture->rowBytes();
    memcpy(rowBuffer, host->picture->pixels.data() + static_cast<size_t>(row) * rowBytes, rowBytes);
    return 1;
}

int32_t TGA_CALL endConversion(BitmapDesc *, BitmapDesc **, int32_t *, uint8_t **, uint8_t **) { return 1; }

void benchSave(benchmark::State &state, const Picture *picture, std::string path) {
    SaveHost host;
    host.picture = picture;
    memset(&host.converted, 0, sizeof host.converted);
    host.converted.width = picture->width;
    host.converted.height = picture->height;
    host.converted.bitsPerPixel = formatDepth(picture->format);
    host.row.resize(picture->rowBytes());
    host.colorTable.assign(8 + KERNEL_PALETTE_BYTES, 0);
    for (size_t i = 0; i * 3 < picture->colorMap.size(); ++i)
        memcpy(&host.colorTable[8 + 4 * i], &picture->colorMap[3 * i], 3);

    BitmapDesc source;
    memset(&source, 0, sizeof source);
    source.width = picture->width;
    source.height = picture->height;
    source.bitsPerPixel = formatDepth(picture->format);
    source.orientation = ORIENT_BOTTOM_UP;  // rows asked for in stored order, as the write below takes them

    for (auto _ : state) {
        SaveRequest request;
        memset(&request, 0, sizeof request);
        request.fileName = path.c_str();
        request.bitmap = &source;
        request.bitsPerPixel = formatDepth(picture->format);
        request.conversionArg1 = reinterpret_cast<TgaHostWord>(&host);
        request.beginConversion = beginConversion;
        request.endConversion = endConversion;
        request.getConvertedRow = getConvertedRow;
        if (module.save(&request) != RESULT_OK) {
            state.SkipWithError("fltSave failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * picture->pixels.size()));
}

bool writeAll(int fd, const uint8_t *bytes, size_t count) {
    while (count > 0) {
        ssize_t put = write(fd, bytes, count);
        if (put <= 0) return false;
        bytes += put;
        count -= static_cast<size_t>(put);
    }
    return true;
}

// The write limit: the same file, header, colour map and one write per row,
// straight from the picture.
void benchWrite(benchmark::State &state, const Picture *picture, std::string path) {
    int depth = formatDepth(picture->format);
    Bytes header = savedHeader(picture->width, picture->height, depth);
    Bytes colorMap(depth == 8 ? 768 : 0, 0);
    std::copy(picture->colorMap.begin(), picture->colorMap.end(), colorMap.begin());
    size_t rowBytes = picture->rowBytes();
    for (auto _ : state) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        bool ok =
            fd >= 0 && writeAll(fd, header.data(), header.size()) && writeAll(fd, colorMap.data(), colorMap.size());
        for (int row = 0; ok && row < picture->height; ++row)
            ok = writeAll(fd, picture->pixels.data() + static_cast<size_t>(row) * rowBytes, rowBytes);
        if (fd >= 0) close(fd);
        if (!ok) {
            state.SkipWithError("write failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * picture->pixels.size()));
}

// Collects the repetitions of every measurement for the table, and shows
// progress on stderr instead of Google Benchmark's own listing.
class TableReporter : public benchmark::BenchmarkReporter {
public:
    bool ReportContext(const Context &) override { return true; }
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            if (run.run_type != Run::RT_Iteration) continue;
            const std::string &name = run.run_name.function_name;
            if (run.error_occurred) {
                errors[name] = run.error_message;
                fprintf(stderr, "  %-44s error: %s\n", name.c_str(), run.error_message.c_str());
                continue;
            }
            if (run.iterations > 0) seconds[name].push_back(run.real_accumulated_time / run.iterations);
        }
        if (!runs.empty() && runs.back().run_type == Run::RT_Iteration)
            fprintf(stderr, "  %-44s %8.3f ms\n", runs.back().run_name.function_name.c_str(),
                    median(runs.back().run_name.function_name) * 1e3);
    }

    // Median seconds per iteration, or 0 when the measurement did not run.
    double median(const std::string &name) const {
        auto found = seconds.find(name);
        if (found == seconds.end() || found->second.empty()) return 0;
        std::vector<double> values = found->second;
        std::sort(values.begin(), values.end());
        size_t n = values.size();
        return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    }

    std::map<std::string, std::vector<double>> seconds;
    std::map<std::string, std::string> errors;
};

struct Options {
    std::vector<int> sizes = {4096, 1024};
    int repetitions = 5;
    double minTime = 0.1;
    std::string python = "/usr/bin/python3";  // "none": no Pillow files
    std::string baseline;                     // a second libtgafilter.so, or empty
};

// Takes our own options out of argv, leaving Google Benchmark's.
Options parseOptions(int *argc, char **argv) {
    Options options;
    int kept = 1;
    for (int i = 1; i < *argc; ++i) {
        const char *arg = argv[i];
        if (strncmp(arg, "--sizes=", 8) == 0) {
            options.sizes.clear();
            for (const char *p = arg + 8; *p;) {
                int size = atoi(p);
                if (size > 0 && size <= 65535) options.sizes.push_back(size);
                const char *comma = strchr(p, ',');
                if (comma == nullptr) break;
                p = comma + 1;
            }
        } else if (strncmp(arg, "--repetitions=", 14) == 0) {
            options.repetitions = std::max(1, atoi(arg + 14));
        } else if (strncmp(arg, "--min-time=", 11) == 0) {
            options.minTime = std::max(0.001, atof(arg + 11));
        } else if (strncmp(arg, "--pillow=", 9) == 0) {
            options.python = arg + 9;
        } else if (strncmp(arg, "--baseline=", 11) == 0) {
            options.baseline = arg + 11;
        } else {
            argv[kept++] = argv[i];
        }
    }
    *argc = kept;
    return options;
}

std::string fileKey(const Picture &p, Encoding encoding) {
    return std::to_string(p.width) + "/" + contentName(p.content) + "/" + formatName(p.format) + "/" +
           encodingName(encoding);
}
std::string pictureKey(const Picture &p) {
    return std::to_string(p.width) + "/" + contentName(p.content) + "/" + formatName(p.format);
}

double rate(double bytes, double seconds) { return seconds > 0 ? bytes / seconds / 1e9 : 0; }
double ratio(double a, double b) { return b > 0 ? a / b : 0; }

struct TargetCheck {
    std::string what;
    double value;
    double needed;
};

void printTables(const TableReporter &report, const std::vector<InputFile> &files,
                 const std::vector<const Picture *> &saved, std::vector<TargetCheck> *checks) {
    bool withBase = baseline.handle != nullptr;
    printf("\nLoads: decoded bytes per second (GB/s, medians); the read columns are file bytes per second.\n");
    printf("ours64K/ours0 = fltLoad with bufferSizeHint 65536/0; file/dec = file bytes per decoded byte");
    printf(withBase ? ";\nbase64K = the --baseline build, hint 65536.\n\n" : ".\n\n");
    printf("%-26s %8s %8s %7s %7s %7s %7s %7s %7s %8s %7s %8s %8s %8s", "file", "file MB", "file/dec", "ours64K",
           "ours0", "stb", "read8K", "read64K", "memcpy", "64K/stb", "0/stb", "64K/rd8K", "64K/rd64K", "64K/mcpy");
    if (withBase) printf(" %7s %8s", "base64K", "64K/base");
    printf("\n");
    for (const InputFile &file : files) {
        if (file.picture == nullptr) continue;  // the Pillow files have a table of their own
        const std::string &key = file.key;
        double dec = static_cast<double>(file.decodedBytes), fb = static_cast<double>(file.fileBytes);
        double ours64 = rate(dec, report.median("load/" + key + "/flt-hint65536"));
        double ours0 = rate(dec, report.median("load/" + key + "/flt-hint0"));
        double stb = rate(dec, report.median("load/" + key + "/stb"));
        double read8 = rate(fb, report.median("load/" + key + "/read8K"));
        double read64 = rate(fb, report.median("load/" + key + "/read64K"));
        double copy = rate(dec, report.median("load/" + key + "/memcpy"));
        double base64 = rate(dec, report.median("load/" + key + "/base-hint65536"));
        if (ours64 == 0 && stb == 0 && read8 == 0) continue;  // filtered out
        printf("%-26s %8.2f %8.3f %7.2f %7.2f %7.2f %7.2f %7.2f %7.2f %8.2f %7.2f %8.2f %8.2f %8.2f", key.c_str(),
               fb / 1e6, fb / dec, ours64, ours0, stb, read8, read64, copy, ratio(ours64, stb), ratio(ours0, stb),
               ratio(ours64, read8), ratio(ours64, read64), ratio(ours64, copy));
        if (withBase) printf(" %7.2f %8.2f", base64, ratio(ours64, base64));
        printf("\n");

        const Picture &p = *file.picture;
        bool wide = p.format == Format::True24 || p.format == Format::True32;
        if (p.width == 4096 && wide && ours64 > 0) {
            if (file.encoding == Encoding::RunLength) {
                checks->push_back({"rle " + key + " ours/stb", ratio(ours64, stb), 5.0});
                checks->push_back({"rle " + key + " ours/read8K", ratio(ours64, read8), 0.6});
            } else {
                checks->push_back({"raw " + key + " ours64K/stb", ratio(ours64, stb), 3.0});
                checks->push_back({"raw " + key + " ours64K/read64K", ratio(ours64, read64), 0.5});
            }
        }
        if (p.width == 4096 && withBase && ours64 > 0 && base64 > 0) {
            bool photo16 =
                p.format == Format::True16 && p.content == Content::Photo && file.encoding == Encoding::RunLength;
            checks->push_back({key + " ours/base", ratio(ours64, base64), photo16 ? 1.5 : 0.95});
        }
    }

    printf("\nDecode + convert through the kit (tgaKitLoad to RGB; gray to gray, 32 bits to RGBA): converted\n");
    printf("bytes per second (GB/s, medians); module = fltLoad alone (ours64K, decoded bytes), memcpy = of the\n");
    printf("converted bytes.\n\n");
    printf("%-26s %7s %7s %7s %9s %9s\n", "file", "format", "module", "kit", "memcpy", "kit/mcpy");
    for (const InputFile &file : files) {
        if (file.picture == nullptr) continue;
        const std::string &key = file.key;
        double converted = static_cast<double>(kitBytes(file)), dec = static_cast<double>(file.decodedBytes);
        double kit = rate(converted, report.median("load/" + key + "/kit"));
        double copy = rate(converted, report.median("load/" + key + "/kit-memcpy"));
        double alone = rate(dec, report.median("load/" + key + "/flt-hint65536"));
        if (kit == 0 && copy == 0) continue;
        static const char *const formatNames[] = {"", "gray", "gray+a", "rgb", "rgba", "index"};
        printf("%-26s %7s %7.2f %7.2f %9.2f %9.2f\n", key.c_str(), formatNames[kitFormat(file.format)], alone, kit,
               copy, ratio(kit, copy));
        if (file.width == 4096 && kit > 0 && file.format != Format::Gray8) {
            bool wide = file.format == Format::True24 || file.format == Format::True32;
            checks->push_back({"kit " + key + " kit/memcpy", ratio(kit, copy), wide ? 0.5 : 0.3});
        }
    }

    bool anyPillow = false;
    for (const InputFile &file : files) anyPillow = anyPillow || file.picture == nullptr;
    if (anyPillow) {
        printf("\nRun-length files written by Pillow (GB/s of decoded bytes, medians; run px and raw px: mean\n");
        printf("pixels of a run and of a raw packet; pillow = Image.open and load() in /usr/bin/python3).\n\n");
        printf("%-26s %8s %7s %7s %7s %7s %7s %7s %7s %8s %8s %8s", "file", "file MB", "run px", "raw px", "ours64K",
               "ours0", "stb", "pillow", "read8K", "64K/pil", "64K/stb", "64K/rd8K");
        if (withBase) printf(" %7s %8s %8s", "base64K", "64K/base", "base/pil");
        printf("\n");
    }
    for (const InputFile &file : files) {
        if (file.picture != nullptr) continue;
        const std::string &key = file.key;
        double dec = static_cast<double>(file.decodedBytes), fb = static_cast<double>(file.fileBytes);
        double ours64 = rate(dec, report.median("load/" + key + "/flt-hint65536"));
        double ours0 = rate(dec, report.median("load/" + key + "/flt-hint0"));
        double stb = rate(dec, report.median("load/" + key + "/stb"));
        double pil = rate(dec, report.median("load/" + key + "/pillow"));
        double read8 = rate(fb, report.median("load/" + key + "/read8K"));
        double base64 = rate(dec, report.median("load/" + key + "/base-hint65536"));
        if (ours64 == 0 && stb == 0 && pil == 0) continue;
        printf("%-26s %8.2f %7.2f %7.2f %7.2f %7.2f %7.2f %7.2f %7.2f %8.2f %8.2f %8.2f", key.c_str(), fb / 1e6,
               file.runPixels, file.rawPixels, ours64, ours0, stb, pil, read8, ratio(ours64, pil), ratio(ours64, stb),
               ratio(ours64, read8));
        if (withBase) printf(" %7.2f %8.2f %8.2f", base64, ratio(ours64, base64), ratio(base64, pil));
        printf("\n");
        if (file.width == 4096 && ours64 > 0) {
            checks->push_back({"pillow " + key + " ours/pillow", ratio(ours64, pil), 2.0});
            checks->push_back({"pillow " + key + " ours/stb", ratio(ours64, stb), 9.0});
            if (withBase && base64 > 0) checks->push_back({key + " ours/base", ratio(ours64, base64), 0.95});
        }
    }

    printf("\nSaves: pixel bytes written per second (GB/s, medians).\n\n");
    printf("%-26s %8s %7s %7s %10s\n", "picture", "file MB", "ours", "write", "ours/write");
    for (const Picture *picture : saved) {
        std::string key = pictureKey(*picture);
        double bytes = static_cast<double>(picture->pixels.size());
        double ours = rate(bytes, report.median("save/" + key + "/flt"));
        double plain = rate(bytes, report.median("save/" + key + "/write"));
        if (ours == 0 && plain == 0) continue;
        printf("%-26s %8.2f %7.2f %7.2f %10.2f\n", key.c_str(), bytes / 1e6, ours, plain, ratio(ours, plain));
        if (picture->width == 4096 && ours > 0)
            checks->push_back({"save " + key + " ours/write", ratio(ours, plain), 0.5});
    }
}

}  // namespace

int main(int argc, char **argv) {
    Options options = parseOptions(&argc, argv);
    // Repetitions of all measurements interleaved in random order, unless
    // asked otherwise, so that a slow spell of the machine spreads over all of
    // them instead of tilting the ratios of a few.
    std::vector<char *> args(argv, argv + argc);
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    bool interleaveGiven = false;
    for (int i = 1; i < argc; ++i)
        if (strncmp(argv[i], "--benchmark_enable_random_interleaving", 38) == 0) interleaveGiven = true;
    if (!interleaveGiven) args.insert(args.begin() + 1, interleave);
    args.push_back(nullptr);
    argc = static_cast<int>(args.size()) - 1;
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;

    char error[512];
    if (tgaKitOpenModule(nullptr, &module, error, sizeof error) != TGAKIT_OK) {
        fprintf(stderr, "tgafilter_bench: %s\n", error);
        return 1;
    }
    baseline.handle = nullptr;
    // Another build's module, opened by its path (RTLD_LOCAL: both stand side
    // by side in one process).
    if (!options.baseline.empty() &&
        tgaKitOpenModule(options.baseline.c_str(), &baseline, error, sizeof error) != TGAKIT_OK) {
        fprintf(stderr, "tgafilter_bench: %s\n", error);
        return 1;
    }
    folder = makeTempFolder();
    if (folder.empty()) {
        fprintf(stderr, "tgafilter_bench: cannot make a temporary folder\n");
        return 1;
    }
    auto fail = [&](const std::string &message) {
        fprintf(stderr, "tgafilter_bench: %s\n", message.c_str());
        pillow.stop();
        removeFolder(folder);
        return 1;
    };
    // Every file gives back its picture, through this build and the baseline.
    auto checked = [&](const InputFile &file) {
        if (!loadsExactly(module, file, 65536) || !loadsExactly(module, file, 0)) return false;
        return baseline.handle == nullptr || loadsExactly(baseline, file, 65536);
    };

    // Inputs: every picture at every size, then its two files.
    const Content contents[] = {Content::Photo, Content::Flat, Content::Scatter};
    const Format formats[] = {Format::Mapped8, Format::Gray8, Format::True16, Format::True24, Format::True32};
    const Encoding encodings[] = {Encoding::Uncompressed, Encoding::RunLength};
    std::vector<std::unique_ptr<Picture>> pictures;
    std::vector<InputFile> files;
    size_t largest = 0;
    fprintf(stderr, "tgafilter_bench: writing inputs to %s\n", folder.c_str());
    for (int size : options.sizes)
        for (Content content : contents)
            for (Format format : formats) {
                // Scattered pictures: 8 and 16 bits, run-length only.
                bool scatter = content == Content::Scatter;
                if (scatter && formatPixelBytes(format) > 2) continue;
                pictures.push_back(std::make_unique<Picture>(makePicture(content, format, size, size)));
                const Picture *picture = pictures.back().get();
                largest = std::max(largest, picture->pixels.size());
                for (Encoding encoding : encodings) {
                    if (scatter && encoding == Encoding::Uncompressed) continue;
                    InputFile file = {};
                    file.picture = picture;
                    file.encoding = encoding;
                    file.key = fileKey(*picture, encoding);
                    file.width = picture->width;
                    file.height = picture->height;
                    file.format = format;
                    file.path = folder + "/" + std::to_string(size) + "-" + contentName(content) + "-" +
                                formatName(format) + "-" + encodingName(encoding) + ".tga";
                    Bytes bytes = encodeTga(*picture, encoding);
                    file.fileBytes = bytes.size();
                    file.decodedBytes = picture->pixels.size();
                    if (!writeFile(file.path, bytes)) return fail("cannot write " + file.path);
                    if (!checked(file)) return fail("fltLoad does not give back the picture of " + file.path);
                    files.push_back(file);
                }
            }

    // The files Pillow writes, and Pillow's decoding of them.
    if (options.python != "none") {
        std::string why;
        if (!pillow.start(options.python, &why)) return fail("cannot start the Pillow helper: " + why);
        for (int size : options.sizes)
            for (Format format : {Format::Gray8, Format::Mapped8}) {
                InputFile file = {};
                file.encoding = Encoding::RunLength;
                file.format = format;
                file.width = file.height = size;
                file.key = std::to_string(size) + "/pillow/" + formatName(format) + "/rle";
                file.path = folder + "/" + std::to_string(size) + "-pillow-" + formatName(format) + "-rle.tga";
                const char *kind = format == Format::Gray8 ? "gray" : "map";
                if (pillow.ask(std::string("write ") + kind + " " + std::to_string(size) + " " + file.path) != "ok")
                    return fail("Pillow (" + options.python + " " + TGAFILTER_PILLOW_PEER + ") did not write " +
                                file.path);
                unsigned long crc = 0;
                double seconds = 0;
                if (sscanf(pillow.ask("load " + file.path).c_str(), "%lf %lu", &seconds, &crc) != 2)
                    return fail("Pillow did not load " + file.path);
                file.pillowCrc = static_cast<uint32_t>(crc);
                FILE *stream = fopen(file.path.c_str(), "rb");
                Bytes bytes;
                if (stream != nullptr) {
                    int c;
                    while ((c = fgetc(stream)) != EOF) bytes.push_back(static_cast<uint8_t>(c));
                    fclose(stream);
                }
                if (bytes.size() < 18 || bytes[2] != (format == Format::Gray8 ? 11 : 9) || bytes[16] != 8)
                    return fail(file.path + " is not the 8-bit run-length file expected");
                file.fileBytes = bytes.size();
                file.decodedBytes = static_cast<size_t>(size) * size;
                packetStatistics(bytes, &file);
                if (!checked(file)) return fail("fltLoad does not give back Pillow's pixels of " + file.path);
                files.push_back(file);
            }
    }
    for (const InputFile &file : files) largest = std::max(largest, kitBytes(file));
    copySource.assign(largest, 0x5A);
    copyTarget.assign(largest, 0);

    auto settle = [&](benchmark::internal::Benchmark *b, bool manualTime = false) {
        b->Repetitions(options.repetitions)->MinTime(options.minTime)->Unit(benchmark::kMillisecond);
        if (manualTime)
            b->UseManualTime();
        else
            b->UseRealTime();
    };
    for (const InputFile &file : files) {
        std::string key = "load/" + file.key;
        const InputFile *f = &file;
        settle(benchmark::RegisterBenchmark((key + "/flt-hint65536").c_str(), benchLoad, &module, f, 65536));
        settle(benchmark::RegisterBenchmark((key + "/flt-hint0").c_str(), benchLoad, &module, f, 0));
        if (baseline.handle != nullptr)
            settle(benchmark::RegisterBenchmark((key + "/base-hint65536").c_str(), benchLoad, &baseline, f, 65536));
        settle(benchmark::RegisterBenchmark((key + "/stb").c_str(), benchStb, f));
        settle(benchmark::RegisterBenchmark((key + "/read8K").c_str(), benchRead, f, size_t{8192}));
        if (file.picture == nullptr) {
            settle(benchmark::RegisterBenchmark((key + "/pillow").c_str(), benchPillow, f), true);
            continue;
        }
        settle(benchmark::RegisterBenchmark((key + "/read64K").c_str(), benchRead, f, size_t{65536}));
        settle(benchmark::RegisterBenchmark((key + "/memcpy").c_str(), benchMemcpy, f));
        settle(benchmark::RegisterBenchmark((key + "/kit").c_str(), benchKit, f));
        settle(benchmark::RegisterBenchmark((key + "/kit-memcpy").c_str(), benchKitMemcpy, f));
    }
    // fltSave writes 8 bits as colour-mapped, so the gray pictures have no save.
    std::vector<const Picture *> saved;
    for (const auto &picture : pictures) {
        if (picture->format == Format::Gray8 || picture->content == Content::Scatter) continue;
        saved.push_back(picture.get());
        std::string key = "save/" + pictureKey(*picture);
        std::string out = folder + "/saved-" + std::to_string(saved.size());
        settle(benchmark::RegisterBenchmark((key + "/flt").c_str(), benchSave, picture.get(), out + "-flt.tga"));
        settle(benchmark::RegisterBenchmark((key + "/write").c_str(), benchWrite, picture.get(), out + "-write.tga"));
    }

    TableReporter report;
    benchmark::RunSpecifiedBenchmarks(&report);

    std::vector<TargetCheck> checks;
    printTables(report, files, saved, &checks);
    if (!checks.empty()) {
        printf("\nTargets (4096 x 4096):\n");
        for (const TargetCheck &check : checks) {
            bool met = check.value >= check.needed;
            printf("  %-44s %6.2f  needs >= %.2f  %s", check.what.c_str(), check.value, check.needed,
                   met ? "met" : "MISSED");
            if (!met) printf(" by %.0f%%", (1 - check.value / check.needed) * 100);
            printf("\n");
        }
    }
    int failed = static_cast<int>(report.errors.size());
    if (failed > 0) printf("\n%d measurements failed; see the messages above.\n", failed);

    benchmark::Shutdown();
    pillow.stop();
    tgaKitCloseModule(&baseline);
    tgaKitCloseModule(&module);
    removeFolder(folder);
    return failed > 0 ? 1 : 0;
}
