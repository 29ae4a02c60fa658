/*
 * Builds a PNG image byte by byte in a string and returns it as base64 text in a data URI.
 * pngDataUri lays out the rows and wraps them with zlibStored, and putChunk frames each part with
 * the length and CRC that PNG asks for. The pixel data goes into stored deflate blocks, so no
 * compression library is needed, at the price of size: base64 alone adds a third.
 */
#include "refhost/svg_png.h"

#include <algorithm>
#include <array>

namespace refhost {

namespace {

// The CRC-32 of PNG, over the bytes from `from` to the end. The table is built on the first call
// and kept.
uint32_t crc32(const std::string& bytes, size_t from) {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = from; i < bytes.size(); ++i) {
        c = table[(c ^ uint8_t(bytes[i])) & 0xFF] ^ (c >> 8);
    }
    return c ^ 0xFFFFFFFFu;
}

void putBigEndian(std::string& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out += char((value >> shift) & 0xFF);
}

// Length, type, data and the CRC of type and data.
void putChunk(std::string& png, const char* type, const std::string& data) {
    // The length counts the data alone, while the CRC covers type and data, so `start` is taken
    // after the length is written.
    putBigEndian(png, uint32_t(data.size()));
    const size_t start = png.size();
    png += type;
    png += data;
    putBigEndian(png, crc32(png, start));
}

// A zlib stream of stored deflate blocks.
std::string zlibStored(const std::string& data) {
    std::string out = "\x78\x01";
    size_t at = 0;
    // A stored block holds at most 65535 bytes: 70000 bytes become blocks of 65535 and 4465. The
    // test at the end lets empty data still give the one final block a stream needs.
    do {
        const size_t length = std::min<size_t>(65535, data.size() - at);
        const bool last = at + length == data.size();
        out += char(last ? 1 : 0);
        out += char(length & 0xFF);
        out += char(length >> 8);
        out += char(~length & 0xFF);
        out += char((~length >> 8) & 0xFF);
        out.append(data, at, length);
        at += length;
    } while (at < data.size());
    // The Adler-32 checksum of the data before it was cut into blocks, big-endian unlike the block
    // lengths.
    uint32_t a = 1, b = 0;
    for (char c : data) {
        a = (a + uint8_t(c)) % 65521;
        b = (b + a) % 65521;
    }
    putBigEndian(out, (b << 16) | a);
    return out;
}

std::string base64(const std::string& bytes) {
    static const char digits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        // Through uint8_t, as a negative char would set the bits above its own.
        uint32_t group = uint32_t(uint8_t(bytes[i])) << 16;
        if (i + 1 < bytes.size()) group |= uint32_t(uint8_t(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size()) group |= uint8_t(bytes[i + 2]);
        out += digits[(group >> 18) & 63];
        out += digits[(group >> 12) & 63];
        // Missing bytes of the last group become padding: the single byte 0x4D gives "TQ==".
        out += i + 1 < bytes.size() ? digits[(group >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? digits[group & 63] : '=';
    }
    return out;
}

}  // namespace

std::string pngDataUri(uint32_t width, uint32_t height,
                       const std::vector<uint8_t>& pixels,
                       const std::vector<Rgb>& palette) {
    std::string png = "\x89PNG\r\n\x1a\n";
    std::string header;
    putBigEndian(header, width);
    putBigEndian(header, height);
    // The explicit length keeps the zero bytes, at which a plain C string would end.
    header += std::string("\x08\x03\x00\x00\x00", 5);  // 8-bit palette indices
    putChunk(png, "IHDR", header);
    std::string colours;
    for (const Rgb& c : palette) {
        colours += char(c.r);
        colours += char(c.g);
        colours += char(c.b);
    }
    putChunk(png, "PLTE", colours);
    std::string rows;
    rows.reserve(size_t(width + 1) * height);
    for (uint32_t y = 0; y < height; ++y) {
        rows += '\0';  // no filter
        rows.append(reinterpret_cast<const char*>(pixels.data()) + size_t(y) * width, width);
    }
    putChunk(png, "IDAT", zlibStored(rows));
    putChunk(png, "IEND", "");
    return "data:image/png;base64," + base64(png);
}

}  // namespace refhost
