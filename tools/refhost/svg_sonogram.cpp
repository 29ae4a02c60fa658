/*
 * Turns a track's audio into a palette image in which colour stands for level, and writes the
 * matching colour scale as SVG. One window and hop, chosen from the first segment's rate and the
 * pixel density, serve the whole track. Each segment's spectrogram is painted onto one shared
 * canvas of palette indices, which becomes a PNG data URI at the end. Palette and gradient are
 * built from the same colour table, so picture and scale agree.
 */
#include "refhost/svg_sonogram.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <vector>

#include "refhost/svg_draw.h"
#include "refhost/svg_png.h"
#include "signal/analysis.h"

namespace refhost {

namespace {

// The level colours, dark to light, at even steps from kFloorDb to 0 dBFS.
const Rgb kLevelColors[] = {
    {0, 0, 4}, {81, 18, 124}, {183, 55, 121}, {252, 137, 97}, {252, 253, 191}};
constexpr Rgb kNoAudio = {232, 232, 232};

std::string hex(const Rgb& c) {
    char text[8];
    snprintf(text, sizeof text, "#%02x%02x%02x", c.r, c.g, c.b);
    return text;
}

// Index 0: no audio; 1 to 255: kFloorDb to 0 dBFS.
std::vector<Rgb> levelPalette() {
    // The canvas starts filled with zeros, so whatever no segment paints shows this grey.
    std::vector<Rgb> palette{kNoAudio};
    const size_t last = std::size(kLevelColors) - 1;
    for (int i = 0; i < 255; ++i) {
        const double at = double(i) / 254.0 * double(last);
        // At i = 254, `at` is 4.0; the cap holds k at 3 with f = 1, which gives the last colour
        // and keeps k + 1 inside the table.
        const size_t k = std::min(last - 1, size_t(at));
        const double f = at - double(k);
        const Rgb &a = kLevelColors[k], &b = kLevelColors[k + 1];
        auto mix = [f](uint8_t x, uint8_t y) { return uint8_t(std::lround(x + (y - x) * f)); };
        palette.push_back({mix(a.r, b.r), mix(a.g, b.g), mix(a.b, b.b)});
    }
    return palette;
}

// How a track is analysed: frames of `window` samples, `hop` apart, at
// `rate`.
struct Frames {
    double rate;
    size_t window, hop;
};

// Palette indices, `height` rows of `width`, for the moments from `from`
// on at `pixelsPerSecond`.
struct Canvas {
    double from, pixelsPerSecond;
    int width, height;
    std::vector<uint8_t> pixels;
};

// One segment's spectrogram `s` painted onto the canvas.
void paintSegment(const WaveSegment& segment, const sig::Spectrogram& s,
                  const Frames& frames, Canvas& canvas) {
    const int width = canvas.width, height = canvas.height;
    const double binsPerRow = double(s.bins - 1) / height;
    for (int c = 0; c < width; ++c) {
        const double t = canvas.from + (c + 0.5) / canvas.pixelsPerSecond;
        const double index = (t - segment.start) * frames.rate;
        // Half a window is taken off because a frame stands for its middle: with window 256 and
        // hop 16, sample 1008 falls to frame 55. Columns nearer a segment's edge than any frame's
        // middle get none and stay grey.
        const long long frame =
            std::llround((index - frames.window / 2.0) / double(frames.hop));
        if (frame < 0 || frame >= (long long)s.frames()) continue;
        for (int r = 0; r < height; ++r) {
            // Row 0 is the top, so the bins count down from there. Both ends are included:
            // neighbouring rows share a border bin, and a row narrower than one bin still reads
            // one.
            const size_t low = size_t((height - 1 - r) * binsPerRow);
            const size_t high = std::max(low, size_t((height - r) * binsPerRow));
            float db = -200.0f;
            for (size_t k = low; k <= high && k < s.bins; ++k) {
                db = std::max(db, s.at(size_t(frame), k));
            }
            const double level = std::clamp((db - kFloorDb) / -kFloorDb, 0.0, 1.0);
            // -50 dB gives level 0.5 and index 128; anything at or below the floor gives 1, never
            // the 0 of no audio.
            canvas.pixels[size_t(r) * width + c] = uint8_t(1 + std::lround(level * 254.0));
        }
    }
}

}  // namespace

SpectrogramImage spectrogramImage(const WaveTrack& track, double from, double to,
                                  int width, int height) {
    SpectrogramImage image;
    if (track.segments.empty()) return image;
    const double rate = track.segments.front().rate;
    const double pixelsPerSecond = width / (to - from);
    // A window of about 20 ms, a frame per pixel column.
    size_t window = 64;
    while (window < rate * 0.02) window <<= 1;
    // Rounded down, so frames may lie slightly closer than columns; paintSegment looks frames up
    // by time, so the difference does not add up.
    const size_t hop = std::max<size_t>(1, size_t(rate / pixelsPerSecond));
    image.topHz = rate / 2.0;
    image.window = window;
    image.rate = rate;
    const Frames frames{rate, window, hop};
    Canvas canvas{from, pixelsPerSecond, width, height,
                  std::vector<uint8_t>(size_t(width) * size_t(height), 0)};
    for (const WaveSegment& segment : track.segments) {
        const sig::Spectrogram s = sig::spectrogram(
            sig::Samples(segment.samples, segment.count), uint32_t(rate), window, hop);
        if (s.frames() > 0) paintSegment(segment, s, frames, canvas);
    }
    image.uri = pngDataUri(uint32_t(width), uint32_t(height), canvas.pixels,
                           levelPalette());
    return image;
}

std::string levelGradientDefs() {
    std::string defs = "<defs><linearGradient id=\"level\">";
    const size_t stops = std::size(kLevelColors);
    for (size_t i = 0; i < stops; ++i) {
        defs += "<stop offset=\"" + svgNumber(100.0 * double(i) / double(stops - 1)) +
                "%\" stop-color=\"" + hex(kLevelColors[i]) + "\"/>";
    }
    return defs + "</linearGradient></defs>\n";
}

}  // namespace refhost
