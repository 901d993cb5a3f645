// The host's own look at a TGA header.
#include "tga_header.h"

#include "tgakernel.h"

namespace tgahost {
namespace {

int word16(const uint8_t *bytes, int offset) { return bytes[offset] | (bytes[offset + 1] << 8); }

// The module's widest row per depth, as fltInfo applies it.
int widthLimit(int pixelDepth) {
    switch (pixelDepth) {
    case 8: return 64000;
    case 16: return 32000;
    case 24: return 20000;
    case 32: return 16000;
    default: return -1;
    }
}

}  // namespace

TgaHeaderView parseHeader(const uint8_t *bytes, int count) {
    TgaHeaderView header;
    header.bytesRead = count < 0 ? 0 : (count > 18 ? 18 : count);
    if (header.bytesRead < 18) return header;
    header.idLength = bytes[0];
    header.colorMapType = bytes[1];
    header.imageType = bytes[2];
    header.colorMapFirst = word16(bytes, 3);
    header.colorMapLength = word16(bytes, 5);
    header.colorMapEntrySize = bytes[7];
    header.width = word16(bytes, 12);
    header.height = word16(bytes, 14);
    header.pixelDepth = bytes[16];
    header.descriptor = bytes[17];
    return header;
}

TgaHeaderView readHeader(int32_t file) {
    uint8_t bytes[18] = {};
    kernelSeek(file, 0, SEEK_FROM_START);
    int32_t count = kernelRead(file, bytes, sizeof bytes);
    return parseHeader(bytes, count);
}

bool readHeaderOfFile(const std::string &fileName, TgaHeaderView &header) {
    int32_t file = kernelOpen(fileName.c_str(), OPEN_BINARY | OPEN_READ_ONLY, PERMIT_READ);
    if (file < 0) return false;
    header = readHeader(file);
    kernelClose(file);
    return true;
}

std::string infoRefusal(const TgaHeaderView &header) {
    if (!header.complete()) {
        return "not a TGA file: " + std::to_string(header.bytesRead) +
               " bytes, shorter than the 18-byte header";
    }
    int limit = widthLimit(header.pixelDepth);
    if (limit < 0) {
        return "unsupported TGA file: " + std::to_string(header.pixelDepth) +
               " bits per pixel; the module describes 8, 16, 24 and 32 only";
    }
    if (header.width > limit) {
        return "unsupported TGA file: width " + std::to_string(header.width) + " above " +
               std::to_string(limit) + " at " + std::to_string(header.pixelDepth) + " bits per pixel";
    }
    return "unsupported TGA file";
}

}  // namespace tgahost
