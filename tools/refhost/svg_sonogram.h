// The spectrogram beneath a waveform track: an image of the track's
// levels, time across and frequency up, coloured from kFloorDb (dark) to
// 0 dBFS (light), and the colour scale that explains it.
#pragma once

#include <cstddef>
#include <string>

#include "refhost/svg.h"

namespace refhost {

// The lowest level the colours show, in dBFS.
inline constexpr double kFloorDb = -100.0;

struct SpectrogramImage {
    std::string uri;  // the PNG as a data URI; empty without audio
    double topHz = 0.0;  // the frequency of the top row
    size_t window = 0;   // samples per analysis frame
    double rate = 0.0;
};

// One pixel column per moment of [from, to), one row per band of
// frequencies from half the rate (top) down to 0 Hz; each pixel the
// loudest bin of its band in the frame nearest its moment.
SpectrogramImage spectrogramImage(const WaveTrack& track, double from, double to,
                                  int width, int height);

// The SVG <defs> with the colour scale as the gradient "level".
std::string levelGradientDefs();

}  // namespace refhost
