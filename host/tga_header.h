// The host's own look at a TGA header: what the module's records do not
// carry (image type, descriptor bits) and what messages need.
#ifndef TGAHOST_TGA_HEADER_H
#define TGAHOST_TGA_HEADER_H

#include <stdint.h>

#include <string>

namespace tgahost {

struct TgaHeaderView {
    int bytesRead = 0;  // 18 when the whole header was there
    int idLength = 0;
    int colorMapType = 0;
    int imageType = 0;
    int colorMapFirst = 0;
    int colorMapLength = 0;
    int colorMapEntrySize = 0;
    int width = 0;
    int height = 0;
    int pixelDepth = 0;
    int descriptor = 0;

    bool complete() const { return bytesRead == 18; }
    bool runLength() const { return imageType > 8; }
    bool colorMapped() const { return imageType == 1 || imageType == 9; }
    bool gray() const { return imageType == 3 || imageType == 11; }
    int attributeBits() const { return descriptor & 0x0f; }
    bool rightToLeft() const { return (descriptor & 0x10) != 0; }
    int pixelBytes() const { return (pixelDepth + 7) / 8; }
};

// Parses the first bytes of a file (count of them, at most 18 used).
TgaHeaderView parseHeader(const uint8_t *bytes, int count);

// Reads the header of an open kernel file from byte 0.
TgaHeaderView readHeader(int32_t file);

// Opens fileName through the kernel and reads its header; false when the
// file cannot be opened.
bool readHeaderOfFile(const std::string &fileName, TgaHeaderView &header);

// Why fltInfo refused a header it read (RESULT_FAIL): a file too short for a
// header, or a valid header of a depth or width the module does not support.
std::string infoRefusal(const TgaHeaderView &header);

}  // namespace tgahost

#endif
