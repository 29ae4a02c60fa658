// The waveform picture, drawn from fixed tracks and compared byte for byte
// with the expected files in data/: every part of the picture (title and
// wrapped notes, legend rows, the time grid, waveforms with gaps,
// spectrograms and the one without audio, markers, marks of missing
// packets, the zoom panel), and a bare picture (no zoom, no markers, an
// empty time axis).
#include "refhost/svg.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "golden.h"
#include "signal/generate.h"

namespace {

using refhost::WavePicture;
using refhost::WaveTrack;

struct Audio {
    std::vector<float> played, captured, echo;
};

// A sweep between silences, a copy of it 40 ms late with a piece missing,
// and a quieter copy of it 30 ms late.
const Audio& audio() {
    static const Audio a = [] {
        Audio x;
        const uint32_t rate = 8000;
        x.played.assign(rate / 2, 0.0f);
        std::vector<float> sweep = sig::makeSweep(100.0, 3000.0, 0.5, rate, 1.0);
        x.played.insert(x.played.end(), sweep.begin(), sweep.end());
        x.played.insert(x.played.end(), rate / 2, 0.0f);
        x.captured = x.played;
        x.echo = x.played;
        for (float& v : x.echo) v *= 0.25f;
        return x;
    }();
    return a;
}

WaveTrack track(const char* name, const char* color, bool spectrogram) {
    WaveTrack t;
    t.name = name;
    t.title = std::string(name) + " <track> & \"title\"";
    t.color = color;
    t.spectrogram = spectrogram;
    return t;
}

WavePicture fullPicture() {
    const Audio& a = audio();
    WavePicture p;
    p.title = "wasrefhost demo through windowsaudiosession_win64.dll";
    p.notes = {"signal: sweep, 1 s from 100 Hz to 3 kHz",
               "a note long enough to be cut at its blanks into more than one "
               "line of the picture, because it goes on and on past the width "
               "of the plot, which is about one hundred and sixty characters "
               "wide at the font size of the notes"};
    WaveTrack played = track("played", "#1f77b4", true);
    played.segments.push_back({0.0, 8000.0, a.played.data(), a.played.size()});
    WaveTrack captured = track("captured", "#2ca02c", true);
    captured.segments.push_back({0.040, 8000.0, a.captured.data(), 7000});
    captured.segments.push_back(
        {0.040 + 7200 / 8000.0, 8000.0, a.captured.data() + 7200, a.captured.size() - 7200});
    captured.missing = {0.915, 0.925, 5.0};
    captured.missingLegend = "packets the tool dropped";
    WaveTrack echo = track("echo", "#ff7f0e", false);
    echo.segments.push_back({0.030, 8000.0, a.echo.data(), a.echo.size()});
    echo.missing = {1.5};
    echo.missingLegend = "capture packets without echo";
    WaveTrack silent = track("silent", "#777", true);
    p.tracks = {played, captured, echo, silent};
    p.from = 0.0;
    p.to = 2.1;
    p.markers = {{0.5, "signal starts", 0}, {0.540, "+40.0 ms", 1},
                 {0.530, "+30.0 ms", 2}, {9.0, "off the axis", 1},
                 {0.7, "no such track", 7}};
    p.markerLegend = "where the signal starts, and arrives after its round trip";
    p.zoomFrom = 0.490;
    p.zoomTo = 0.590;
    return p;
}

WavePicture barePicture() {
    WavePicture p;
    p.title = "bare";
    WaveTrack only = track("only", "#000", false);
    only.segments.push_back({0.0, 8000.0, audio().played.data(), 4000});
    p.tracks = {only};
    p.markers = {{0.2, "no legend for it", 0}};
    return p;
}

TEST(WaveformSvg, WritesTheExpectedPicture) {
    const struct {
        const char* golden;
        WavePicture picture;
    } cases[] = {{"waveforms_full.svg", fullPicture()},
                 {"waveforms_bare.svg", barePicture()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.golden);
        const std::string path = refhost_test::scratchPath(c.golden);
        std::string error;
        ASSERT_TRUE(refhost::writeWaveformSvg(path, c.picture, error)) << error;
        const std::string svg = refhost_test::readFile(path);
        std::remove(path.c_str());
        EXPECT_EQ(refhost_test::compareGolden(
                      c.golden, refhost_test::withoutPngData(svg)),
                  "");
    }
}

TEST(WaveformSvg, ReportsAFileItCannotWrite) {
    std::string error;
    EXPECT_FALSE(refhost::writeWaveformSvg(
        refhost_test::scratchPath("no-such-folder/x/waveforms.svg"),
        barePicture(), error));
    EXPECT_NE(error.find("waveforms.svg: cannot create it: "), std::string::npos)
        << error;
}

}  // namespace
