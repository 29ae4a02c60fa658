// The waveform picture, top to bottom: title and notes, the legend, the
// tracks on one time grid (each a waveform, perhaps with a spectrogram
// beneath it), the markers across them, the zoom panel and a closing line.
#include "refhost/svg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <iterator>

#include "refhost/files.h"
#include "refhost/svg_draw.h"
#include "refhost/svg_sonogram.h"

namespace refhost {

namespace {

constexpr int kWidth = 1200;
constexpr int kLeft = 70;
constexpr int kRight = 20;
constexpr int kPlotWidth = kWidth - kLeft - kRight;
constexpr int kTrackHeight = 150;
constexpr int kSpectrogramGap = 20;  // the spectrogram's caption
constexpr int kSpectrogramHeight = 128;
constexpr int kTrackGap = 30;
constexpr int kAxisHeight = 40;
constexpr int kZoomHeight = 150;
constexpr double kCharWidth = 6.6;  // about, at font-size 12
constexpr const char* kMarkerColor = "#333";
constexpr const char* kMissingColor = "#d62728";

// The time axis and where each track and its spectrogram lie.
struct Layout {
    double from = 0.0, to = 0.0;
    double pixelsPerSecond = 0.0;
    std::vector<int> waveTops;
    std::vector<int> spectrogramTops;  // -1: none
    int gridTop = 0, gridBottom = 0;

    double xOf(double t) const { return kLeft + (t - from) * pixelsPerSecond; }
    bool inRange(double t) const { return t >= from && t <= to; }
};

Layout timeAxis(const WavePicture& picture) {
    Layout layout;
    layout.from = picture.from;
    layout.to = picture.to > layout.from ? picture.to : layout.from + 1.0;
    layout.pixelsPerSecond = kPlotWidth / (layout.to - layout.from);
    return layout;
}

// The tracks one below the other from `top` on.
void placeTracks(const std::vector<WaveTrack>& tracks, int top, Layout& layout) {
    for (const WaveTrack& track : tracks) {
        layout.waveTops.push_back(top);
        top += kTrackHeight;
        if (track.spectrogram) {
            layout.spectrogramTops.push_back(top + kSpectrogramGap);
            top += kSpectrogramGap + kSpectrogramHeight;
        } else {
            layout.spectrogramTops.push_back(-1);
        }
        top += kTrackGap;
    }
    layout.gridTop = layout.waveTops.empty() ? top : layout.waveTops.front();
    layout.gridBottom = top - kTrackGap;
}

// Lowest and highest sample per pixel column of a plot `width` wide that
// shows [from, to).
void columnRanges(const WaveTrack& track, double from, double to, int width,
                  std::vector<float>& low, std::vector<float>& high) {
    // Start values outside the clamped sample range of -1 to 1. A column that receives no sample
    // keeps high < low, and that is the mark for "no audio" which wavePath and the zoom scaling
    // test.
    low.assign(size_t(width), 2.0f);
    high.assign(size_t(width), -2.0f);
    const double pixelsPerSecond = width / (to - from);
    for (const WaveSegment& segment : track.segments) {
        // Only the samples that fall inside the plot.
        double skip = (from - segment.start) * segment.rate;
        // A segment that starts after `from` gives a negative skip and is read from its first
        // sample. The test comes before the cast because converting a negative double to size_t is
        // undefined. For example, from = 1.0, start = 0.5 and a rate of 48000 begin at sample
        // 24000.
        size_t begin = skip > 0 ? size_t(skip) : 0;
        // The extra 1 makes up for the truncation, as `end` is exclusive. A sample too many at
        // either edge does no harm, since the column test in the loop drops it.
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

// The path data of a waveform: a vertical stroke per column with audio.
std::string wavePath(const std::vector<float>& low, const std::vector<float>& high,
                     int left, double middle, double scale) {
    std::string pathData;
    for (size_t c = 0; c < low.size(); ++c) {
        if (high[c] < low[c]) continue;  // no audio here
        double y1 = middle - high[c] * scale;
        double y2 = middle - low[c] * scale;
        if (y2 - y1 < 1.0) y2 = y1 + 1.0;
        pathData += "M" + svgNumber(left + double(c) + 0.5) + " " + svgNumber(y1) +
                    "V" + svgNumber(y2);
    }
    return pathData;
}

// `line` cut at blanks into pieces of at most `width` characters (a word
// longer than that stays whole).
std::vector<std::string> wrap(const std::string& line, size_t width) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (line.size() - start > width) {
        // The search includes the position just past the limit, so a piece of exactly `width`
        // characters fits. Cutting "aa bbb cc" at 5 gives "aa", "bbb" and "cc", since "bbb cc" has
        // 6.
        size_t cut = line.rfind(' ', start + width);
        // No blank within reach means the next word is too long by itself, so the cut moves
        // forward to the blank after it.
        if (cut == std::string::npos || cut <= start) cut = line.find(' ', start + width);
        if (cut == std::string::npos) break;
        pieces.push_back(line.substr(start, cut - start));
        start = cut + 1;
    }
    // Runs for an empty line too, so the result has at least one piece and an empty note still
    // takes up a row.
    pieces.push_back(line.substr(start));
    return pieces;
}

// The title and the notes, wrapped to the plot's width; `y` ends at the
// last line's baseline.
std::string heading(const WavePicture& picture, int& y) {
    y = 22;
    std::string svg = svgText(kLeft, y, picture.title,
                              "font-size=\"15\" font-weight=\"bold\"");
    for (const std::string& note : picture.notes) {
        for (const std::string& part : wrap(note, size_t(kPlotWidth / kCharWidth))) {
            y += 17;
            svg += svgText(kLeft, y, part, "fill=\"#222\"");
        }
    }
    return svg;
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
        svg_ += swatch(x_, y_ - 4) + svgText(x_ + 30, y_, label, "fill=\"#222\"");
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

// A short vertical stroke, the swatch of a marker or of missing packets.
std::string strokeSwatch(double x, double y, const std::string& attributes) {
    return svgLine(x + 11, y - 8, x + 11, y + 8, attributes);
}

// The legend names only what is drawn: the tracks, the markers if any is
// on the axis, and each track's missing packets that are.
Legend legendOf(const WavePicture& picture, const Layout& layout, int y) {
    const std::vector<WaveTrack>& tracks = picture.tracks;
    auto inRange = [&layout](double t) { return layout.inRange(t); };
    Legend legend(kLeft, kWidth - kRight, y);
    for (const WaveTrack& track : tracks) {
        legend.add(track.name, [&](double x, double my) {
            return svgLine(x, my, x + 22, my,
                           "stroke=\"" + track.color + "\" stroke-width=\"3\"");
        });
    }
    const bool anyMarker = std::any_of(
        picture.markers.begin(), picture.markers.end(), [&](const TimeMarker& marker) {
            return marker.track < tracks.size() && inRange(marker.time);
        });
    if (anyMarker && !picture.markerLegend.empty()) {
        legend.add(picture.markerLegend, [](double x, double my) {
            return strokeSwatch(x, my, std::string("stroke=\"") + kMarkerColor +
                                           "\" stroke-dasharray=\"4 3\"");
        });
    }
    for (const WaveTrack& track : tracks) {
        const size_t shown =
            size_t(std::count_if(track.missing.begin(), track.missing.end(), inRange));
        if (shown == 0) continue;
        legend.add(track.name + ": " + track.missingLegend + " (" +
                       std::to_string(shown) + ")",
                   [](double x, double my) {
                       return strokeSwatch(x, my, std::string("stroke=\"") +
                                                      kMissingColor +
                                                      "\" stroke-width=\"3\"");
                   });
    }
    return legend;
}

// The time grid, at round seconds at least 60 px apart.
std::string timeGrid(const Layout& layout) {
    std::string svg;
    for (const auto& [t, label] :
         ticks(layout.from, layout.to, tickStep(layout.pixelsPerSecond, 60.0))) {
        svg += svgLine(layout.xOf(t), layout.gridTop, layout.xOf(t), layout.gridBottom,
                       "stroke=\"#e0e0e0\"");
        svg += svgText(layout.xOf(t), layout.gridBottom + 16, label + " s",
                       "text-anchor=\"middle\" fill=\"#555\"");
    }
    return svg;
}

// Red strokes at the bottom of a track at `times`.
std::string missingMarks(const std::vector<double>& times, const Layout& layout,
                         double bottom) {
    std::string marks;
    for (double t : times) {
        marks += "M" + svgNumber(layout.xOf(t)) + " " + svgNumber(bottom - 18) + "V" +
                 svgNumber(bottom);
    }
    return "<path d=\"" + marks + "\" stroke=\"" + kMissingColor +
           "\" stroke-width=\"3\"/>\n";
}

// A track's frame, title, level labels, waveform and missing packets.
std::string waveformPanel(const WaveTrack& track, const Layout& layout, int waveTop) {
    const double middle = waveTop + kTrackHeight / 2.0;
    const double scale = kTrackHeight / 2.0 - 4.0;
    std::string svg = svgRect(kLeft, waveTop, kPlotWidth, kTrackHeight,
                              "fill=\"none\" stroke=\"#999\"");
    svg += svgLine(kLeft, middle, kLeft + kPlotWidth, middle, "stroke=\"#ccc\"");
    svg += svgText(kLeft + 6, waveTop + 15, track.title, "fill=\"#222\"");
    for (int level : {1, 0, -1}) {
        svg += svgText(kLeft - 6, middle - level * scale + 4,
                       level > 0 ? "+1" : std::to_string(level),
                       "text-anchor=\"end\" fill=\"#555\"");
    }
    std::vector<float> low, high;
    columnRanges(track, layout.from, layout.to, kPlotWidth, low, high);
    svg += "<path d=\"" + wavePath(low, high, kLeft, middle, scale) + "\" stroke=\"" +
           track.color + "\" stroke-width=\"1\" fill=\"none\"/>\n";
    std::vector<double> missing;
    std::copy_if(track.missing.begin(), track.missing.end(), std::back_inserter(missing),
                 [&layout](double t) { return layout.inRange(t); });
    if (!missing.empty()) svg += missingMarks(missing, layout, waveTop + kTrackHeight);
    return svg;
}

// The spectrogram's caption, image, frequency axis and colour scale; only
// its caption when the track has no audio.
std::string spectrogramPanel(const WaveTrack& track, const Layout& layout, int top) {
    const SpectrogramImage image =
        spectrogramImage(track, layout.from, layout.to, kPlotWidth, kSpectrogramHeight);
    if (image.uri.empty()) {
        return svgText(kLeft + 6, top - 6, "spectrogram of " + track.name + ": no audio",
                       "fill=\"#222\"");
    }
    std::string svg = svgText(kLeft + 6, top - 6,
                              "spectrogram of " + track.name + ": Hann window of " +
                                  std::to_string(image.window) + " samples (" +
                                  svgNumber(image.window * 1000.0 / image.rate) +
                                  " ms); grey: no audio",
                              "fill=\"#222\"");
    svg += "<image x=\"" + std::to_string(kLeft) + "\" y=\"" + std::to_string(top) +
           "\" width=\"" + std::to_string(kPlotWidth) + "\" height=\"" +
           std::to_string(kSpectrogramHeight) +
           "\" preserveAspectRatio=\"none\" style=\"image-rendering:pixelated\" href=\"" +
           image.uri + "\"/>\n";
    svg += svgRect(kLeft, top, kPlotWidth, kSpectrogramHeight,
                   "fill=\"none\" stroke=\"#999\"");
    const double pixelsPerKhz = kSpectrogramHeight / (image.topHz / 1000.0);
    for (const auto& [khz, label] :
         ticks(0.0, image.topHz / 1000.0, tickStep(pixelsPerKhz, 28.0))) {
        const double ty = top + kSpectrogramHeight - khz * pixelsPerKhz;
        svg += svgLine(kLeft - 4, ty, kLeft, ty, "stroke=\"#555\"");
        svg += svgText(kLeft - 6, ty + 4, label + " kHz", "text-anchor=\"end\" fill=\"#555\"");
    }
    // The colour scale, at the right of the caption.
    const double barRight = kLeft + kPlotWidth - 50, barWidth = 150;
    const double barTop = top - 15;
    svg += svgRect(barRight - barWidth, barTop, barWidth, 9,
                   "fill=\"url(#level)\" stroke=\"#999\"");
    svg += svgText(barRight - barWidth - 6, barTop + 8, std::to_string(int(kFloorDb)),
                   "text-anchor=\"end\" fill=\"#555\"");
    svg += svgText(barRight + 6, barTop + 8, "0 dBFS", "fill=\"#555\"");
    return svg;
}

// The markers on the axis, each a dashed line across its track.
std::string markerLines(const WavePicture& picture, const Layout& layout) {
    std::string svg;
    for (const TimeMarker& marker : picture.markers) {
        if (marker.track >= picture.tracks.size() || !layout.inRange(marker.time)) continue;
        const int waveTop = layout.waveTops[marker.track];
        const double x = layout.xOf(marker.time);
        svg += svgLine(x, waveTop, x, waveTop + kTrackHeight,
                       std::string("stroke=\"") + kMarkerColor + "\" stroke-dasharray=\"4 3\"");
        svg += svgText(x + 4, waveTop + 32, marker.label,
                       std::string("fill=\"") + kMarkerColor + "\"");
    }
    return svg;
}

// Every track's column ranges from `from` to `to`, and the full scale
// that shows the loudest of them (a tenth above it, at most 1).
struct ZoomedTracks {
    std::vector<std::vector<float>> lows, highs;
    float fullScale = 1.0f;
};

ZoomedTracks zoomedTracks(const std::vector<WaveTrack>& tracks, double from, double to) {
    ZoomedTracks z;
    z.lows.resize(tracks.size());
    z.highs.resize(tracks.size());
    float loudest = 0.0f;
    for (size_t i = 0; i < tracks.size(); ++i) {
        columnRanges(tracks[i], from, to, kPlotWidth, z.lows[i], z.highs[i]);
        for (size_t c = 0; c < z.lows[i].size(); ++c) {
            if (z.highs[i][c] < z.lows[i][c]) continue;
            loudest = std::max({loudest, std::fabs(z.lows[i][c]), std::fabs(z.highs[i][c])});
        }
    }
    if (loudest > 0.0f) z.fullScale = std::min(1.0f, loudest * 1.1f);
    return z;
}

// The zoom panel below the tracks: every track over the others from
// picture.zoomFrom to zoomTo, scaled to the loudest sample of any there;
// `height` becomes the picture's height with it.
std::string zoomPanel(const WavePicture& picture, const Layout& layout, int& height) {
    const std::vector<WaveTrack>& tracks = picture.tracks;
    const double zoomFrom = picture.zoomFrom, zoomTo = picture.zoomTo;
    const int captionTop = layout.gridBottom + kAxisHeight + 10;
    const int zoomTop = captionTop + 20;
    const double middle = zoomTop + kZoomHeight / 2.0;
    const ZoomedTracks zoomed = zoomedTracks(tracks, zoomFrom, zoomTo);
    const float fullScale = zoomed.fullScale;
    const double scale = (kZoomHeight / 2.0 - 4.0) / fullScale;
    const double zoomPixels = kPlotWidth / (zoomTo - zoomFrom);
    std::string svg = svgText(kLeft, captionTop + 12,
                              "zoom: " + svgNumber((zoomTo - zoomFrom) * 1000.0) +
                                  " ms where the signal starts, every track over the others",
                              "font-weight=\"bold\"");
    for (int level : {1, -1}) {
        char label[32];
        snprintf(label, sizeof label, "%+.2g", level * double(fullScale));
        svg += svgText(kLeft - 6, middle - level * (kZoomHeight / 2.0 - 4.0) + 4, label,
                       "text-anchor=\"end\" fill=\"#555\"");
    }
    svg += svgRect(kLeft, zoomTop, kPlotWidth, kZoomHeight, "fill=\"none\" stroke=\"#999\"");
    for (const auto& [ms, label] :
         ticks(zoomFrom * 1000.0, zoomTo * 1000.0, tickStep(zoomPixels / 1000.0, 60.0))) {
        const double x = kLeft + (ms / 1000.0 - zoomFrom) * zoomPixels;
        svg += svgLine(x, zoomTop, x, zoomTop + kZoomHeight, "stroke=\"#e0e0e0\"");
        svg += svgText(x, zoomTop + kZoomHeight + 16, label + " ms",
                       "text-anchor=\"middle\" fill=\"#555\"");
    }
    int legendX = kLeft + 6;
    for (size_t i = 0; i < tracks.size(); ++i) {
        const WaveTrack& track = tracks[i];
        svg += "<path d=\"" + wavePath(zoomed.lows[i], zoomed.highs[i], kLeft, middle, scale) +
               "\" stroke=\"" + track.color +
               "\" stroke-width=\"1\" fill=\"none\" opacity=\"0.75\"/>\n";
        svg += svgText(legendX, zoomTop + 16, track.name, "fill=\"" + track.color + "\"");
        legendX += 90;
    }
    height = zoomTop + kZoomHeight + kAxisHeight;
    return svg;
}

// The whole document around `body`, `height` pixels high.
std::string svgDocument(const std::string& body, int height) {
    std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(kWidth) +
           "\" height=\"" + std::to_string(height) + "\" viewBox=\"0 0 " +
           std::to_string(kWidth) + " " + std::to_string(height) +
           "\" font-family=\"sans-serif\" font-size=\"12\">\n";
    svg += levelGradientDefs();
    svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    svg += body;
    svg += "</svg>\n";
    return svg;
}

}  // namespace

bool writeWaveformSvg(const std::string& path, const WavePicture& picture,
                      std::string& error) {
    Layout layout = timeAxis(picture);
    int y = 0;
    std::string body = heading(picture, y);
    const Legend legend = legendOf(picture, layout, y + 24);
    body += legend.svg();
    placeTracks(picture.tracks, legend.bottom() + 14, layout);
    body += timeGrid(layout);
    for (size_t index = 0; index < picture.tracks.size(); ++index) {
        const WaveTrack& track = picture.tracks[index];
        body += waveformPanel(track, layout, layout.waveTops[index]);
        const int spectrogramTop = layout.spectrogramTops[index];
        if (spectrogramTop >= 0) body += spectrogramPanel(track, layout, spectrogramTop);
    }
    body += markerLines(picture, layout);
    int height = layout.gridBottom + kAxisHeight;
    if (picture.zoomTo > picture.zoomFrom) body += zoomPanel(picture, layout, height);
    body += svgText(kLeft, height - 8,
                    "seconds since the devices were started; each stream runs on its "
                    "own clock (its frames at the sample rate from the median callback "
                    "time), so offsets and gaps are the audio's own",
                    "fill=\"#555\"");
    return writeTextFile(path, svgDocument(body, height), error);
}

}  // namespace refhost
