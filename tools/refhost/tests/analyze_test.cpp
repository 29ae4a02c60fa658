// analyze on fixed files: a tone with a dropout, alone and found in a
// recording of it (later, quieter, in stereo), as text and as JSON; a
// silent file; a reference at another rate; a file that is not there. What
// it prints and returns is compared with the expected files in data/.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "golden.h"
#include "refhost/commands.h"
#include "refhost/plugin_api.h"
#include "refhost/wav.h"

namespace {

using refhost::AudioBuffer;
using refhost::SampleType;

constexpr uint32_t kRate = 8000;

// 0.25 s of silence, 0.5 s of 440 Hz at 0.5 with 10 ms missing, silence.
std::vector<float> tone() {
    std::vector<float> samples(kRate, 0.0f);
    for (size_t i = kRate / 4; i < 3 * kRate / 4; ++i) {
        if (i >= kRate / 2 && i < kRate / 2 + kRate / 100) continue;
        samples[i] = 0.5f * float(std::sin(2 * 3.14159265358979 * 440.0 * double(i) / kRate));
    }
    return samples;
}

std::string writeFile(const std::string& name, uint32_t channels, uint32_t rate,
                      const std::vector<float>& mono, size_t delay, float gain) {
    AudioBuffer audio;
    audio.format.channels = channels;
    audio.format.sampleRate = rate;
    audio.samples.assign((mono.size() + delay) * channels, 0.0f);
    for (size_t i = 0; i < mono.size(); ++i) {
        for (uint32_t c = 0; c < channels; ++c) {
            audio.samples[(i + delay) * channels + c] = mono[i] * gain;
        }
    }
    const std::string path = refhost_test::scratchPath(name);
    std::string error;
    EXPECT_TRUE(refhost::writeWavFile(path, audio, SampleType::Int16, error)) << error;
    return path;
}

TEST(Analyze, ReportsFixedFiles) {
    const std::vector<float> source = tone();
    const std::string played = writeFile("played.wav", 1, kRate, source, 0, 1.0f);
    const std::string heard = writeFile("heard.wav", 2, kRate, source, 400, 0.25f);
    const std::string silent = writeFile("silent.wav", 1, kRate, {0.0f}, 99, 0.0f);
    const std::string otherRate = writeFile("other.wav", 1, 2 * kRate, source, 0, 1.0f);
    const std::string missing = refhost_test::scratchPath("missing.wav");
    const struct {
        std::vector<std::string> args;
    } cases[] = {
        {{played}},
        {{heard, "--reference", played}},
        {{heard, "--reference", played, "--json"}},
        {{heard, "--reference", silent, "--threshold", "-20"}},
        {{silent, "--json"}},
        {{heard, "--reference", otherRate}},
        {{missing}},
    };
    std::string got;
    const refhost::GlobalOptions options;
    const refhost::Plugin plugin;
    for (const auto& c : cases) {
        refhost::CommandContext context{options, plugin, c.args};
        refhost_test::CapturedOutput output;
        const int code = refhost::kAnalyzeCommand.run(context);
        output.restore();
        got += "=== analyze";
        for (const std::string& arg : c.args) got += " " + arg;
        got += "\nexit " + std::to_string(code) + "\n";
        got += "--- standard output\n" + output.out;
        got += "--- standard error\n" + output.err;
    }
    for (const std::string& path : {played, heard, silent, otherRate}) {
        std::remove(path.c_str());
    }
    EXPECT_EQ(refhost_test::compareGolden("analyze.txt", refhost_test::unscratched(got)), "");
}

}  // namespace
