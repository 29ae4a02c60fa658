#include "refhost/svg.h"

#include <windows.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <iterator>
#include <utility>

#include "refhost/console.h"
#include "refhost/files.h"
#include "refhost/svg_png.h"
#include "signal/analysis.h"

namespace refhost {

namespace {

constexpr int kWidth = 1200;
constexpr int kLeft = 70;
constexpr int kRight = 20;
constexpr int kTrackHeight = 150;
constexpr int kSpectrogramGap = 20;  // the spectrogram's caption
constexpr int kSpectrogramHeight = 128;
constexpr int kTrackGap = 30;
constexpr int kAxisHeight = 40;
constexpr int kZoomHeight = 150;
// Spectrogram levels from kFloorDb (dark) to 0 dBFS (light).
constexpr double kFloorDb = -100.0;
constexpr double kCharWidth = 6.6;  // about, at font-size 12
constexpr const char* kMarkerColor = "#333";
constexpr const char* kMissingColor = "#d62728";

std::string escapeXml(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string num(double value) {
    char text[32];
    snprintf(text, sizeof text, "%.1f", value);
    return text;
}

std::string text(double x, double y, const std::string& content,
                 const std::string& attributes = "") {
    return "<text x=\"" + num(x) + "\" y=\"" + num(y) + "\"" +
           (attributes.empty() ? "" : " " + attributes) + ">" +
           escapeXml(content) + "</text>\n";
}

std::string line(double x1, double y1, double x2, double y2,
                 const std::string& attributes) {
    return "<line x1=\"" + num(x1) + "\" y1=\"" + num(y1) + "\" x2=\"" +
           num(x2) + "\" y2=\"" + num(y2) + "\" " + attributes + "/>\n";
}

std::string rect(double x, double y, double width, double height,
                 const std::string& attributes) {
    return "<rect x=\"" + num(x) + "\" y=\"" + num(y) + "\" width=\"" +
           num(width) + "\" height=\"" + num(height) + "\" " + attributes +
           "/>\n";
}

// Ticks at round values: the smallest of 1, 2 and 5 times a power of ten
// that leaves `minPixels` between two of them.
double tickStep(double pixelsPerUnit, double minPixels) {
    double step = std::pow(10.0, std::floor(std::log10(minPixels / pixelsPerUnit)));
    for (double factor : {1.0, 2.0, 5.0}) {
        if (factor * step * pixelsPerUnit >= minPixels) return factor * step;
    }
    return 10.0 * step;
}

// The multiples of `step` from `from` to `to`, with as many decimals as
// the step needs.
std::vector<std::pair<double, std::string>> ticks(double from, double to,
                                                  double step) {
    const int decimals =
        step >= 1.0 ? 0 : int(std::ceil(-std::log10(step) - 1e-9));
    std::vector<std::pair<double, std::string>> result;
    for (long long k = (long long)std::ceil(from / step - 1e-9);
         double(k) * step <= to + step * 1e-9; ++k) {
        char label[32];
        snprintf(label, sizeof label, "%.*f", decimals, double(k) * step);
        result.emplace_back(double(k) * step, k == 0 ? "0" : label);
    }
    return result;
}

}  // namespace

namespace {

// Lowest and highest sample per pixel column of a plot `width` wide that
// shows [from, to).
void columnRanges(const WaveTrack& track, double from, double to, int width,
                  std::vector<float>& low, std::vector<float>& high) {
    low.assign(size_t(width), 2.0f);
    high.assign(size_t(width), -2.0f);
    const double pixelsPerSecond = width / (to - from);
    for (const WaveSegment& segment : track.segments) {
        // Only the samples that fall inside the plot.
        double skip = (from - segment.start) * segment.rate;
        size_t begin = skip > 0 ? size_t(skip) : 0;
        double stop = (to - segment.start) * segment.rate + 1;
        size_t end = stop <= 0 ? 0 : std::min(segment.count, size_t(stop));
        for (size_t i = begin; i < end; ++i) {
            double t = segment.start + double(i) / segment.rate;
            double column = (t - from) * pixelsPerSecond;
            if (column < 0 || column >= width) continue;
            size_t c = size_t(column);
            float v = std::clamp(segment.samples[i], -1.0f, 1.0f);
            low[c] = std::min(low[c], v);
            high[c] = std::max(high[c], v);
        }
    }
}

std::string wavePath(const std::vector<float>& low, const std::vector<float>& high,
                     int left, double middle, double scale) {
    std::string pathData;
    for (size_t c = 0; c < low.size(); ++c) {
        if (high[c] < low[c]) continue;  // no audio here
        double y1 = middle - high[c] * scale;
        double y2 = middle - low[c] * scale;
        if (y2 - y1 < 1.0) y2 = y1 + 1.0;
        pathData += "M" + num(left + double(c) + 0.5) + " " + num(y1) + "V" + num(y2);
    }
    return pathData;
}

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
    std::vector<Rgb> palette{kNoAudio};
    const size_t last = std::size(kLevelColors) - 1;
    for (int i = 0; i < 255; ++i) {
        const double at = double(i) / 254.0 * double(last);
        const size_t k = std::min(last - 1, size_t(at));
        const double f = at - double(k);
        const Rgb &a = kLevelColors[k], &b = kLevelColors[k + 1];
        auto mix = [f](uint8_t x, uint8_t y) { return uint8_t(std::lround(x + (y - x) * f)); };
        palette.push_back({mix(a.r, b.r), mix(a.g, b.g), mix(a.b, b.b)});
    }
    return palette;
}

struct SpectrogramImage {
    std::string uri;  // the PNG, empty without audio
    double topHz = 0.0;
    size_t window = 0;
    double rate = 0.0;
};

// One pixel column per moment of [from, to), one row per band of
// frequencies from half the rate (top) down to 0 Hz; each pixel the
// loudest bin of its band in the frame nearest its moment.
SpectrogramImage spectrogramImage(const WaveTrack& track, double from, double to,
                                  int width, int height) {
    SpectrogramImage image;
    if (track.segments.empty()) return image;
    const double rate = track.segments.front().rate;
    const double pixelsPerSecond = width / (to - from);
    // A window of about 20 ms, a frame per pixel column.
    size_t window = 64;
    while (window < rate * 0.02) window <<= 1;
    const size_t hop = std::max<size_t>(1, size_t(rate / pixelsPerSecond));
    image.topHz = rate / 2.0;
    image.window = window;
    image.rate = rate;
    std::vector<uint8_t> pixels(size_t(width) * size_t(height), 0);
    for (const WaveSegment& segment : track.segments) {
        const sig::Spectrogram s = sig::spectrogram(
            sig::Samples(segment.samples, segment.count), uint32_t(rate), window, hop);
        if (s.frames() == 0) continue;
        const double binsPerRow = double(s.bins - 1) / height;
        for (int c = 0; c < width; ++c) {
            const double t = from + (c + 0.5) / pixelsPerSecond;
            const double index = (t - segment.start) * rate;
            const long long frame = std::llround((index - window / 2.0) / double(hop));
            if (frame < 0 || frame >= (long long)s.frames()) continue;
            for (int r = 0; r < height; ++r) {
                const size_t low = size_t((height - 1 - r) * binsPerRow);
                const size_t high = std::max(low, size_t((height - r) * binsPerRow));
                float db = -200.0f;
                for (size_t k = low; k <= high && k < s.bins; ++k) {
                    db = std::max(db, s.at(size_t(frame), k));
                }
                const double level = std::clamp((db - kFloorDb) / -kFloorDb, 0.0, 1.0);
                pixels[size_t(r) * width + c] = uint8_t(1 + std::lround(level * 254.0));
            }
        }
    }
    image.uri = pngDataUri(uint32_t(width), uint32_t(height), pixels, levelPalette());
    return image;
}

// `line` cut at blanks into pieces of at most `width` characters (a word
// longer than that stays whole).
std::vector<std::string> wrap(const std::string& line, size_t width) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (line.size() - start > width) {
        size_t cut = line.rfind(' ', start + width);
        if (cut == std::string::npos || cut <= start) cut = line.find(' ', start + width);
        if (cut == std::string::npos) break;
        pieces.push_back(line.substr(start, cut - start));
        start = cut + 1;
    }
    pieces.push_back(line.substr(start));
    return pieces;
}

// The legend: entries side by side, on as many rows as they need.
class Legend {
public:
    Legend(int left, int right, int y) : left_(left), right_(right), x_(left), y_(y) {}
    // `swatch` is drawn with its left end at x, its middle at y.
    void add(const std::string& label,
             const std::function<std::string(double, double)>& swatch) {
        const double width = 30 + kCharWidth * double(label.size()) + 20;
        if (x_ > left_ && x_ + width > right_) {
            x_ = left_;
            y_ += 20;
        }
        svg_ += swatch(x_, y_ - 4) + text(x_ + 30, y_, label, "fill=\"#222\"");
        x_ += width;
    }
    const std::string& svg() const { return svg_; }
    int bottom() const { return y_ + 8; }

private:
    int left_, right_;
    double x_;
    int y_;
    std::string svg_;
};

std::string missingMarks(const std::vector<double>& times,
                         const std::function<double(double)>& xOf, double bottom) {
    std::string marks;
    for (double t : times) {
        marks += "M" + num(xOf(t)) + " " + num(bottom - 18) + "V" + num(bottom);
    }
    return "<path d=\"" + marks + "\" stroke=\"" + kMissingColor +
           "\" stroke-width=\"3\"/>\n";
}

}  // namespace

bool writeWaveformSvg(const std::string& path, const WavePicture& picture,
                      std::string& error) {
    const std::vector<WaveTrack>& tracks = picture.tracks;
    const double from = picture.from;
    const double to = picture.to > from ? picture.to : from + 1.0;
    const bool zoom = picture.zoomTo > picture.zoomFrom;
    const int plotWidth = kWidth - kLeft - kRight;
    const double pixelsPerSecond = plotWidth / (to - from);
    auto xOf = [&](double t) { return kLeft + (t - from) * pixelsPerSecond; };
    auto inRange = [&](double t) { return t >= from && t <= to; };

    std::string body;
    int y = 22;
    body += text(kLeft, y, picture.title, "font-size=\"15\" font-weight=\"bold\"");
    for (const std::string& note : picture.notes) {
        for (const std::string& part : wrap(note, size_t(plotWidth / kCharWidth))) {
            y += 17;
            body += text(kLeft, y, part, "fill=\"#222\"");
        }
    }

    // The legend names only what is drawn.
    Legend legend(kLeft, kWidth - kRight, y + 24);
    for (const WaveTrack& track : tracks) {
        legend.add(track.name, [&](double x, double my) {
            return line(x, my, x + 22, my, "stroke=\"" + track.color + "\" stroke-width=\"3\"");
        });
    }
    bool anyMarker = false;
    for (const TimeMarker& marker : picture.markers) {
        anyMarker = anyMarker || (marker.track < tracks.size() && inRange(marker.time));
    }
    if (anyMarker && !picture.markerLegend.empty()) {
        legend.add(picture.markerLegend, [](double x, double my) {
            return line(x + 11, my - 8, x + 11, my + 8,
                        std::string("stroke=\"") + kMarkerColor + "\" stroke-dasharray=\"4 3\"");
        });
    }
    for (const WaveTrack& track : tracks) {
        const size_t shown = size_t(std::count_if(track.missing.begin(), track.missing.end(), inRange));
        if (shown == 0) continue;
        legend.add(track.name + ": " + track.missingLegend + " (" + std::to_string(shown) + ")",
                   [](double x, double my) {
                       return line(x + 11, my - 8, x + 11, my + 8,
                                   std::string("stroke=\"") + kMissingColor + "\" stroke-width=\"3\"");
                   });
    }
    body += legend.svg();

    // Where each track and its spectrogram lie.
    std::vector<int> waveTops, spectrogramTops;
    int top = legend.bottom() + 14;
    for (const WaveTrack& track : tracks) {
        waveTops.push_back(top);
        top += kTrackHeight;
        if (track.spectrogram) {
            spectrogramTops.push_back(top + kSpectrogramGap);
            top += kSpectrogramGap + kSpectrogramHeight;
        } else {
            spectrogramTops.push_back(-1);
        }
        top += kTrackGap;
    }
    const int gridTop = waveTops.empty() ? top : waveTops.front();
    const int gridBottom = top - kTrackGap;

    // The time grid, at round seconds at least 60 px apart.
    for (const auto& [t, label] : ticks(from, to, tickStep(pixelsPerSecond, 60.0))) {
        body += line(xOf(t), gridTop, xOf(t), gridBottom, "stroke=\"#e0e0e0\"");
        body += text(xOf(t), gridBottom + 16, label + " s",
                     "text-anchor=\"middle\" fill=\"#555\"");
    }

    for (size_t index = 0; index < tracks.size(); ++index) {
        const WaveTrack& track = tracks[index];
        const int waveTop = waveTops[index];
        const double middle = waveTop + kTrackHeight / 2.0;
        const double scale = kTrackHeight / 2.0 - 4.0;
        body += rect(kLeft, waveTop, plotWidth, kTrackHeight, "fill=\"none\" stroke=\"#999\"");
        body += line(kLeft, middle, kLeft + plotWidth, middle, "stroke=\"#ccc\"");
        body += text(kLeft + 6, waveTop + 15, track.title, "fill=\"#222\"");
        for (int level : {1, 0, -1}) {
            body += text(kLeft - 6, middle - level * scale + 4,
                         level > 0 ? "+1" : std::to_string(level),
                         "text-anchor=\"end\" fill=\"#555\"");
        }
        std::vector<float> low, high;
        columnRanges(track, from, to, plotWidth, low, high);
        body += "<path d=\"" + wavePath(low, high, kLeft, middle, scale) +
                "\" stroke=\"" + track.color + "\" stroke-width=\"1\" fill=\"none\"/>\n";
        std::vector<double> missing;
        std::copy_if(track.missing.begin(), track.missing.end(),
                     std::back_inserter(missing), inRange);
        if (!missing.empty()) body += missingMarks(missing, xOf, waveTop + kTrackHeight);

        const int spectrogramTop = spectrogramTops[index];
        if (spectrogramTop < 0) continue;
        const SpectrogramImage image =
            spectrogramImage(track, from, to, plotWidth, kSpectrogramHeight);
        if (image.uri.empty()) {
            body += text(kLeft + 6, spectrogramTop - 6,
                         "spectrogram of " + track.name + ": no audio", "fill=\"#222\"");
            continue;
        }
        body += text(kLeft + 6, spectrogramTop - 6,
                     "spectrogram of " + track.name + ": Hann window of " +
                         std::to_string(image.window) + " samples (" +
                         num(image.window * 1000.0 / image.rate) +
                         " ms); grey: no audio",
                     "fill=\"#222\"");
        body += "<image x=\"" + std::to_string(kLeft) + "\" y=\"" +
                std::to_string(spectrogramTop) + "\" width=\"" +
                std::to_string(plotWidth) + "\" height=\"" +
                std::to_string(kSpectrogramHeight) +
                "\" preserveAspectRatio=\"none\" style=\"image-rendering:pixelated\" href=\"" +
                image.uri + "\"/>\n";
        body += rect(kLeft, spectrogramTop, plotWidth, kSpectrogramHeight,
                     "fill=\"none\" stroke=\"#999\"");
        const double pixelsPerKhz = kSpectrogramHeight / (image.topHz / 1000.0);
        for (const auto& [khz, label] :
             ticks(0.0, image.topHz / 1000.0, tickStep(pixelsPerKhz, 28.0))) {
            const double ty = spectrogramTop + kSpectrogramHeight - khz * pixelsPerKhz;
            body += line(kLeft - 4, ty, kLeft, ty, "stroke=\"#555\"");
            body += text(kLeft - 6, ty + 4, label + " kHz", "text-anchor=\"end\" fill=\"#555\"");
        }
        // The colour scale, at the right of the caption.
        const double barRight = kLeft + plotWidth - 50, barWidth = 150;
        const double barTop = spectrogramTop - 15;
        body += rect(barRight - barWidth, barTop, barWidth, 9,
                     "fill=\"url(#level)\" stroke=\"#999\"");
        body += text(barRight - barWidth - 6, barTop + 8, std::to_string(int(kFloorDb)),
                     "text-anchor=\"end\" fill=\"#555\"");
        body += text(barRight + 6, barTop + 8, "0 dBFS", "fill=\"#555\"");
    }

    for (const TimeMarker& marker : picture.markers) {
        if (marker.track >= tracks.size() || !inRange(marker.time)) continue;
        const int waveTop = waveTops[marker.track];
        body += line(xOf(marker.time), waveTop, xOf(marker.time), waveTop + kTrackHeight,
                     std::string("stroke=\"") + kMarkerColor + "\" stroke-dasharray=\"4 3\"");
        body += text(xOf(marker.time) + 4, waveTop + 32, marker.label,
                     std::string("fill=\"") + kMarkerColor + "\"");
    }

    int height = gridBottom + kAxisHeight;
    if (zoom) {
        const double zoomFrom = picture.zoomFrom, zoomTo = picture.zoomTo;
        const int captionTop = gridBottom + kAxisHeight + 10;
        const int zoomTop = captionTop + 20;
        const double middle = zoomTop + kZoomHeight / 2.0;
        // Scaled to the loudest sample of any track there.
        std::vector<std::vector<float>> lows(tracks.size()), highs(tracks.size());
        float loudest = 0.0f;
        for (size_t i = 0; i < tracks.size(); ++i) {
            columnRanges(tracks[i], zoomFrom, zoomTo, plotWidth, lows[i], highs[i]);
            for (size_t c = 0; c < lows[i].size(); ++c) {
                if (highs[i][c] < lows[i][c]) continue;
                loudest = std::max({loudest, std::fabs(lows[i][c]), std::fabs(highs[i][c])});
            }
        }
        const float fullScale = loudest > 0.0f ? std::min(1.0f, loudest * 1.1f) : 1.0f;
        const double scale = (kZoomHeight / 2.0 - 4.0) / fullScale;
        const double zoomPixels = plotWidth / (zoomTo - zoomFrom);
        body += text(kLeft, captionTop + 12,
                     "zoom: " + num((zoomTo - zoomFrom) * 1000.0) +
                         " ms where the signal starts, every track over the others",
                     "font-weight=\"bold\"");
        for (int level : {1, -1}) {
            char label[32];
            snprintf(label, sizeof label, "%+.2g", level * double(fullScale));
            body += text(kLeft - 6, middle - level * (kZoomHeight / 2.0 - 4.0) + 4, label,
                         "text-anchor=\"end\" fill=\"#555\"");
        }
        body += rect(kLeft, zoomTop, plotWidth, kZoomHeight, "fill=\"none\" stroke=\"#999\"");
        for (const auto& [ms, label] :
             ticks(zoomFrom * 1000.0, zoomTo * 1000.0, tickStep(zoomPixels / 1000.0, 60.0))) {
            const double x = kLeft + (ms / 1000.0 - zoomFrom) * zoomPixels;
            body += line(x, zoomTop, x, zoomTop + kZoomHeight, "stroke=\"#e0e0e0\"");
            body += text(x, zoomTop + kZoomHeight + 16, label + " ms",
                         "text-anchor=\"middle\" fill=\"#555\"");
        }
        int legendX = kLeft + 6;
        for (size_t i = 0; i < tracks.size(); ++i) {
            const WaveTrack& track = tracks[i];
            body += "<path d=\"" + wavePath(lows[i], highs[i], kLeft, middle, scale) +
                    "\" stroke=\"" + track.color +
                    "\" stroke-width=\"1\" fill=\"none\" opacity=\"0.75\"/>\n";
            body += text(legendX, zoomTop + 16, track.name, "fill=\"" + track.color + "\"");
            legendX += 90;
        }
        height = zoomTop + kZoomHeight + kAxisHeight;
    }
    body += text(kLeft, height - 8,
                 "seconds since the devices were started; each stream runs on its "
                 "own clock (its frames at the sample rate from the median callback "
                 "time), so offsets and gaps are the audio's own",
                 "fill=\"#555\"");

    std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(kWidth) +
           "\" height=\"" + std::to_string(height) + "\" viewBox=\"0 0 " +
           std::to_string(kWidth) + " " + std::to_string(height) +
           "\" font-family=\"sans-serif\" font-size=\"12\">\n";
    svg += "<defs><linearGradient id=\"level\">";
    const size_t stops = std::size(kLevelColors);
    for (size_t i = 0; i < stops; ++i) {
        svg += "<stop offset=\"" + num(100.0 * double(i) / double(stops - 1)) +
               "%\" stop-color=\"" + hex(kLevelColors[i]) + "\"/>";
    }
    svg += "</linearGradient></defs>\n";
    svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    svg += body;
    svg += "</svg>\n";
    return writeTextFile(path, svg, error);
}

}  // namespace refhost
