// SPDX-License-Identifier: MIT
// stb_image, the peer the loads are compared with: its implementation is
// compiled here once, TGA only.
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_TGA
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#include <stb/stb_image.h>
