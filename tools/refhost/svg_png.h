// A palette image as a PNG in a data URI, for an SVG <image>: 8-bit
// indices into a palette of RGB colours, stored without compression.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace refhost {

struct Rgb {
    uint8_t r = 0, g = 0, b = 0;
};

// `pixels` holds `height` rows of `width` palette indices, top row first;
// the palette has at most 256 colours and covers every index used.
std::string pngDataUri(uint32_t width, uint32_t height,
                       const std::vector<uint8_t>& pixels,
                       const std::vector<Rgb>& palette);

}  // namespace refhost
