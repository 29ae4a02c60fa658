// A picture of waveforms one above the other on one time axis, as SVG.
// Each track is a list of segments placed at their own times, so that
// offsets between tracks and gaps inside a track show as they happened; a
// track may have a spectrogram of its audio beneath it.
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
    std::string name;   // in the legend: "played"
    std::string title;  // inside the track
    std::string color;  // an SVG colour, "#1f77b4"
    std::vector<WaveSegment> segments;
    // A spectrogram of the segments beneath the waveform: time across,
    // frequency from 0 Hz up to half the rate, level in dBFS as colour.
    bool spectrogram = false;
    // Moments marked in red under the track (packets that brought no
    // audio for it), and what they are: "capture packets without echo".
    std::vector<double> missing;
    std::string missingLegend;
};

struct TimeMarker {
    double time = 0.0;
    std::string label;
    size_t track = 0;  // the track it is drawn on
};

struct WavePicture {
    std::string title;
    std::vector<std::string> notes;  // lines under the title
    std::vector<WaveTrack> tracks;
    double from = 0.0, to = 0.0;     // the time axis, seconds
    std::vector<TimeMarker> markers;  // dashed lines across their track
    std::string markerLegend;         // what the dashed lines mean
    // With zoomTo > zoomFrom a panel below the tracks shows that stretch of
    // time with every track drawn over the others, in milliseconds.
    double zoomFrom = 0.0, zoomTo = 0.0;
};

bool writeWaveformSvg(const std::string& path, const WavePicture& picture,
                      std::string& error);

}  // namespace refhost
