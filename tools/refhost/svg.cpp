#include "refhost/svg.h"

#include <windows.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "refhost/console.h"

namespace refhost {

namespace {

constexpr int kWidth = 1200;
constexpr int kLeft = 70;
constexpr int kRight = 20;
constexpr int kTop = 40;
constexpr int kTrackHeight = 150;
constexpr int kTrackGap = 30;
constexpr int kAxisHeight = 40;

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

}  // namespace

bool writeTextFile(const std::string& path, const std::string& text,
                   std::string& error) {
    HANDLE file = CreateFileW(toWide(path).c_str(), GENERIC_WRITE, 0, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        DWORD code = GetLastError();
        error = path + ": cannot create it: " + systemMessage(code) +
                " (error " + std::to_string(code) + ")";
        return false;
    }
    DWORD written = 0;
    bool ok = WriteFile(file, text.data(), DWORD(text.size()), &written,
                        nullptr) &&
              written == text.size();
    DWORD code = GetLastError();
    CloseHandle(file);
    if (!ok) {
        error = path + ": cannot write it: " + systemMessage(code) +
                " (error " + std::to_string(code) + ")";
    }
    return ok;
}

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

}  // namespace

bool writeWaveformSvg(const std::string& path, const std::string& title,
                      const std::vector<WaveTrack>& tracks, double from,
                      double to, const std::vector<TimeMarker>& markers,
                      double zoomFrom, double zoomTo, std::string& error) {
    if (to <= from) to = from + 1.0;
    const bool zoom = zoomTo > zoomFrom;
    const int plotWidth = kWidth - kLeft - kRight;
    const int zoomHeight = zoom ? kTrackHeight + 40 + kAxisHeight : 0;
    const int height = kTop + int(tracks.size()) * (kTrackHeight + kTrackGap) +
                       kAxisHeight + zoomHeight;
    const double pixelsPerSecond = plotWidth / (to - from);
    auto xOf = [&](double t) { return kLeft + (t - from) * pixelsPerSecond; };

    std::string svg;
    svg += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
           std::to_string(kWidth) + "\" height=\"" + std::to_string(height) +
           "\" viewBox=\"0 0 " + std::to_string(kWidth) + " " +
           std::to_string(height) +
           "\" font-family=\"sans-serif\" font-size=\"12\">\n";
    svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    svg += "<text x=\"" + std::to_string(kLeft) +
           "\" y=\"22\" font-size=\"15\" font-weight=\"bold\">" +
           escapeXml(title) + "</text>\n";

    // Time grid: a line every 0.1, 0.25, 0.5 or 1 s, whichever gives at
    // least 60 px between lines.
    double step = 0.1;
    for (double candidate : {0.1, 0.25, 0.5, 1.0, 2.0, 5.0, 10.0, 30.0, 60.0}) {
        step = candidate;
        if (candidate * pixelsPerSecond >= 60.0) break;
    }
    const int gridBottom = kTop + int(tracks.size()) * (kTrackHeight + kTrackGap) - kTrackGap;
    for (double t = std::ceil(from / step) * step; t <= to + 1e-9; t += step) {
        std::string x = num(xOf(t));
        svg += "<line x1=\"" + x + "\" y1=\"" + std::to_string(kTop) +
               "\" x2=\"" + x + "\" y2=\"" + std::to_string(gridBottom) +
               "\" stroke=\"#e0e0e0\"/>\n";
        svg += "<text x=\"" + x + "\" y=\"" + std::to_string(gridBottom + 16) +
               "\" text-anchor=\"middle\" fill=\"#555\">" +
               num(t).substr(0, num(t).size()) + " s</text>\n";
    }

    for (size_t index = 0; index < tracks.size(); ++index) {
        const WaveTrack& track = tracks[index];
        const int top = kTop + int(index) * (kTrackHeight + kTrackGap);
        const double middle = top + kTrackHeight / 2.0;
        const double scale = kTrackHeight / 2.0 - 4.0;
        svg += "<rect x=\"" + std::to_string(kLeft) + "\" y=\"" +
               std::to_string(top) + "\" width=\"" + std::to_string(plotWidth) +
               "\" height=\"" + std::to_string(kTrackHeight) +
               "\" fill=\"none\" stroke=\"#999\"/>\n";
        svg += "<line x1=\"" + std::to_string(kLeft) + "\" y1=\"" +
               num(middle) + "\" x2=\"" + std::to_string(kLeft + plotWidth) +
               "\" y2=\"" + num(middle) + "\" stroke=\"#ccc\"/>\n";
        svg += "<text x=\"" + std::to_string(kLeft + 6) + "\" y=\"" +
               std::to_string(top + 15) + "\" fill=\"#222\">" +
               escapeXml(track.title) + "</text>\n";
        svg += "<text x=\"" + std::to_string(kLeft - 6) + "\" y=\"" +
               std::to_string(top + 12) + "\" text-anchor=\"end\" fill=\"#555\">+1</text>\n";
        svg += "<text x=\"" + std::to_string(kLeft - 6) + "\" y=\"" +
               std::to_string(top + kTrackHeight) +
               "\" text-anchor=\"end\" fill=\"#555\">-1</text>\n";

        std::vector<float> low, high;
        columnRanges(track, from, to, plotWidth, low, high);
        svg += "<path d=\"" + wavePath(low, high, kLeft, middle, scale) +
               "\" stroke=\"" + track.color +
               "\" stroke-width=\"1\" fill=\"none\"/>\n";
        if (!track.missing.empty()) {
            std::string ticks;
            for (double t : track.missing) {
                if (t < from || t > to) continue;
                ticks += "M" + num(xOf(t)) + " " + std::to_string(top + kTrackHeight - 8) +
                         "V" + std::to_string(top + kTrackHeight);
            }
            svg += "<path d=\"" + ticks + "\" stroke=\"#d62728\" stroke-width=\"1.5\"/>\n";
            svg += "<text x=\"" + std::to_string(kLeft + plotWidth - 6) + "\" y=\"" +
                   std::to_string(top + 15) + "\" text-anchor=\"end\" fill=\"#d62728\">" +
                   escapeXml(track.missingLegend) + "</text>\n";
        }
    }

    for (const TimeMarker& marker : markers) {
        if (marker.track >= tracks.size() || marker.time < from || marker.time > to) continue;
        const int top = kTop + int(marker.track) * (kTrackHeight + kTrackGap);
        std::string x = num(xOf(marker.time));
        svg += "<line x1=\"" + x + "\" y1=\"" + std::to_string(top) +
               "\" x2=\"" + x + "\" y2=\"" + std::to_string(top + kTrackHeight) +
               "\" stroke=\"#d62728\" stroke-dasharray=\"4 3\"/>\n";
        svg += "<text x=\"" + num(xOf(marker.time) + 4) + "\" y=\"" +
               std::to_string(top + kTrackHeight - 6) + "\" fill=\"#d62728\">" +
               escapeXml(marker.label) + "</text>\n";
    }
    if (zoom) {
        const int top = gridBottom + kAxisHeight + 10;
        const double middle = top + 20 + kTrackHeight / 2.0;
        const double scale = kTrackHeight / 2.0 - 4.0;
        const double zoomPixels = plotWidth / (zoomTo - zoomFrom);
        svg += "<text x=\"" + std::to_string(kLeft) + "\" y=\"" +
               std::to_string(top + 12) + "\" font-weight=\"bold\">zoom: " +
               num((zoomTo - zoomFrom) * 1000.0) +
               " ms where the signal starts, every track over the others</text>\n";
        svg += "<rect x=\"" + std::to_string(kLeft) + "\" y=\"" +
               std::to_string(top + 20) + "\" width=\"" + std::to_string(plotWidth) +
               "\" height=\"" + std::to_string(kTrackHeight) +
               "\" fill=\"none\" stroke=\"#999\"/>\n";
        double zoomStep = 0.005;
        for (double candidate : {0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1}) {
            zoomStep = candidate;
            if (candidate * zoomPixels >= 60.0) break;
        }
        for (double t = std::ceil(zoomFrom / zoomStep) * zoomStep; t <= zoomTo + 1e-9;
             t += zoomStep) {
            std::string x = num(kLeft + (t - zoomFrom) * zoomPixels);
            svg += "<line x1=\"" + x + "\" y1=\"" + std::to_string(top + 20) +
                   "\" x2=\"" + x + "\" y2=\"" + std::to_string(top + 20 + kTrackHeight) +
                   "\" stroke=\"#e0e0e0\"/>\n";
            char label[32];
            snprintf(label, sizeof label, "%.0f ms", t * 1000.0);
            svg += "<text x=\"" + x + "\" y=\"" +
                   std::to_string(top + 36 + kTrackHeight) +
                   "\" text-anchor=\"middle\" fill=\"#555\">" + label + "</text>\n";
        }
        int legend = kLeft + 6;
        for (const WaveTrack& track : tracks) {
            std::vector<float> low, high;
            columnRanges(track, zoomFrom, zoomTo, plotWidth, low, high);
            svg += "<path d=\"" + wavePath(low, high, kLeft, middle, scale) +
                   "\" stroke=\"" + track.color +
                   "\" stroke-width=\"1\" fill=\"none\" opacity=\"0.75\"/>\n";
            std::string name = track.title.substr(0, track.title.find(' '));
            svg += "<text x=\"" + std::to_string(legend) + "\" y=\"" +
                   std::to_string(top + 36) + "\" fill=\"" + track.color + "\">" +
                   escapeXml(name) + "</text>\n";
            legend += 90;
        }
    }
    svg += "<text x=\"" + std::to_string(kLeft) + "\" y=\"" +
           std::to_string(height - 8) +
           "\" fill=\"#555\">seconds since the devices were started; each "
           "stream runs on its own clock (its frames at the sample rate from the "
           "median callback time), so offsets and gaps are the audio's own</text>\n";
    svg += "</svg>\n";
    return writeTextFile(path, svg, error);
}

}  // namespace refhost
