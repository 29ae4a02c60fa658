// A picture of waveforms one above the other on one time axis, as SVG.
// Each track is a list of segments placed at their own times, so that
// offsets between tracks and gaps inside a track show as they happened.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace refhost {

struct WaveSegment {
    double start = 0.0;          // seconds on the common axis
    double rate = 1.0;           // samples per second
    const float* samples = nullptr;  // mono
    size_t count = 0;
};

struct WaveTrack {
    std::string title;
    std::string color;  // an SVG colour, "#1f77b4"
    std::vector<WaveSegment> segments;
    // Moments drawn as red ticks under the track (packets that brought no
    // audio for it), with the legend they share.
    std::vector<double> missing;
    std::string missingLegend;
};

struct TimeMarker {
    double time = 0.0;
    std::string label;
    size_t track = 0;  // the track it is drawn on
};

// With zoomTo > zoomFrom a panel below the tracks shows that stretch of
// time with every track drawn over the others, in milliseconds.
bool writeWaveformSvg(const std::string& path, const std::string& title,
                      const std::vector<WaveTrack>& tracks, double from,
                      double to, const std::vector<TimeMarker>& markers,
                      double zoomFrom, double zoomTo, std::string& error);

// Writes `text` to `path` (replacing it). False with "PATH: REASON".
bool writeTextFile(const std::string& path, const std::string& text,
                   std::string& error);

}  // namespace refhost
