// WAV and RF64 files, built byte by byte here: what readWav makes of them
// (plain and extensible formats, chunks of odd length, a data chunk cut
// short or with its size unset, RF64, and each header it refuses with its
// message), and the headers WavWriter writes, also past the size at which a
// file becomes RF64.
#include "refhost/wav.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "golden.h"
#include "refhost/console.h"
#include "refhost/files.h"

namespace {

using refhost::AudioBuffer;
using refhost::AudioFormat;
using refhost::SampleType;

// Low byte first, so le(0x55, 2) gives 55 00. Bits above the requested width are dropped, and
// `bytes` can be 8 at most, as a wider shift of a 64-bit value is undefined.
std::string le(uint64_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out += char(uint8_t(value >> (8 * i)));
    return out;
}
// Writes `size` as given, whatever the length of `body`, and adds no pad byte. The cases with an
// unset, oversized or all-ones size depend on that.
std::string chunk(const char* tag, const std::string& body, uint32_t size) {
    return std::string(tag, 4) + le(size, 4) + body;
}
// The size field leaves out the pad byte: "abc" is written with size 3 but takes 8 + 3 + 1 = 12
// bytes.
std::string chunk(const char* tag, const std::string& body) {
    std::string out = chunk(tag, body, uint32_t(body.size()));
    if (body.size() & 1) out += '\0';
    return out;
}
// The RIFF size counts "WAVE" and the chunks with their pad bytes, but not the 8 bytes of the tag
// and the size itself.
std::string riff(const std::string& chunks) {
    return "RIFF" + le(4 + chunks.size(), 4) + "WAVE" + chunks;
}
// The length must be passed: the bytes begin with a zero, at which a plain C string would end.
const std::string kGuidTail("\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 12);
// The fmt body: 16 bytes, then cbSize and the extensible fields as given.
std::string fmtBody(uint16_t tag, uint16_t channels, uint32_t rate,
                    uint16_t bits, uint16_t blockAlign) {
    // The block align is the caller's and is not derived, so that a case can give one that
    // contradicts channels and bits. The byte rate follows from it: 8000 Hz with 4 gives 32000.
    return le(tag, 2) + le(channels, 2) + le(rate, 4) +
           le(uint64_t(rate) * blockAlign, 4) + le(blockAlign, 2) + le(bits, 2);
}
std::string extensibleBody(uint16_t channels, uint32_t rate, uint16_t bits,
                           uint32_t mask, uint16_t subFormat) {
    // The body is 40 bytes: the common 16, cbSize, and the 22 bytes cbSize counts (2 for the valid
    // bits, 4 for the mask, 16 for the GUID). The block align is derived here: 6 channels of 24
    // bits give 18.
    return fmtBody(0xFFFE, channels, rate, bits, uint16_t(channels * bits / 8)) +
           le(22, 2) + le(bits, 2) + le(mask, 4) + le(subFormat, 2) + le(0, 2) +
           kGuidTail;
}
// Negative values go out in two's complement: -16384 is 0xC000, written as 00 C0.
std::string pcm16(std::initializer_list<int16_t> values) {
    std::string out;
    for (int16_t v : values) out += le(uint16_t(v), 2);
    return out;
}

struct Read {
    bool ok = false;
    AudioBuffer audio;
    std::string error;
};
// Goes through a real file because readWav takes a path. Cases may share a name, as the file is
// deleted after each read.
Read readBytes(const std::string& name, const std::string& bytes) {
    const std::string path = refhost_test::scratchPath(name);
    std::string error;
    EXPECT_TRUE(refhost::writeTextFile(path, bytes, error)) << error;
    Read read;
    read.ok = refhost::readWav(path, read.audio, read.error);
    DeleteFileW(refhost::toWide(path).c_str());
    // The messages of readWav begin with the path, which depends on the scratch directory.
    // Swapping that prefix for FILE lets the cases hold fixed texts.
    if (!read.error.empty()) read.error.replace(0, path.size(), "FILE");
    return read;
}

// Two stereo frames, 8 bytes. As floats they are the values over 32768, so 16384 reads as 0.5 and
// 32767 as just under 1.
const std::string kStereoData = pcm16({16384, -16384, 0, 32767});

TEST(ReadWav, FormatsAndChunkLayouts) {
    const std::string stereoFmt = chunk("fmt ", fmtBody(1, 2, 8000, 16, 4));
    const std::string floatMono =
        le(0x3f000000u, 4) + le(0xbf800000u, 4);  // 0.5, -1
    // `samples` holds whole frames only. In the "data cut short" case 6 bytes are there at 4 a
    // frame, so one frame (two samples) is expected and the last 2 bytes are dropped. In the RF64
    // case ds64 names 4 of the 8 bytes, again one frame.
    struct Case {
        const char* name;
        std::string file;
        uint32_t channels, rate;
        SampleType type;
        std::vector<float> samples;
    } cases[] = {
        {"plain PCM", riff(stereoFmt + chunk("data", kStereoData)), 2, 8000,
         SampleType::Int16, {0.5f, -0.5f, 0.0f, 32767 / 32768.0f}},
        // A chunk of odd length before fmt, its pad byte, and one after data.
        {"odd chunks",
         riff(chunk("LIST", "abc") + stereoFmt + chunk("data", kStereoData) +
              chunk("id3 ", "x")),
         2, 8000, SampleType::Int16, {0.5f, -0.5f, 0.0f, 32767 / 32768.0f}},
        {"float with fact",
         riff(chunk("fmt ", fmtBody(3, 1, 48000, 32, 4) + le(0, 2)) +
              chunk("fact", le(2, 4)) + chunk("data", floatMono)),
         1, 48000, SampleType::Float32, {0.5f, -1.0f}},
        {"extensible float",
         riff(chunk("fmt ", extensibleBody(1, 48000, 32, 4, 3)) +
              chunk("data", floatMono)),
         1, 48000, SampleType::Float32, {0.5f, -1.0f}},
        {"extensible PCM 8",
         riff(chunk("fmt ", extensibleBody(2, 8000, 8, 3, 1)) +
              chunk("data", std::string("\x80\xC0", 2))),
         2, 8000, SampleType::UInt8, {0.0f, 0.5f}},
        // Sizes a stopped writer leaves: unset (0 or all ones) or too large.
        {"data size unset",
         riff(stereoFmt + chunk("data", kStereoData, 0)), 2, 8000,
         SampleType::Int16, {0.5f, -0.5f, 0.0f, 32767 / 32768.0f}},
        {"data size all ones",
         riff(stereoFmt + chunk("data", kStereoData, 0xFFFFFFFFu)), 2, 8000,
         SampleType::Int16, {0.5f, -0.5f, 0.0f, 32767 / 32768.0f}},
        {"data cut short",
         riff(stereoFmt + chunk("data", kStereoData.substr(0, 6), 400)), 2,
         8000, SampleType::Int16, {0.5f, -0.5f}},
        // RF64: the data size in ds64 (here shorter than the bytes there).
        {"RF64",
         "RF64" + le(0xFFFFFFFFu, 4) + "WAVE" +
             chunk("ds64", le(100, 8) + le(4, 8) + le(1, 8) + le(0, 4)) +
             stereoFmt + chunk("data", kStereoData, 0xFFFFFFFFu),
         2, 8000, SampleType::Int16, {0.5f, -0.5f}},
    };
    for (const Case& c : cases) {
        const Read read = readBytes("read.wav", c.file);
        // A failed read ends the whole test here, since the audio of that case would not be filled
        // in.
        ASSERT_TRUE(read.ok) << c.name << ": " << read.error;
        EXPECT_EQ(read.audio.format.channels, c.channels) << c.name;
        EXPECT_EQ(read.audio.format.sampleRate, c.rate) << c.name;
        EXPECT_EQ(read.audio.format.type, c.type) << c.name;
        // Exact comparison of floats works because each expected value is a fraction over a power
        // of two that a float holds without rounding.
        EXPECT_EQ(read.audio.samples, c.samples) << c.name;
    }
}

// readWav checks the header, then the chunks, then the format, and stops at the first fault. Each
// file must therefore pass the checks that come before the one it is meant to fail.
TEST(ReadWav, RefusedHeadersSayWhy) {
    const std::string data = chunk("data", kStereoData);
    struct Case {
        std::string file, error;
    } cases[] = {
        {"RIFF", "FILE: not a WAV file (no RIFF/WAVE header)"},
        {"RIFX" + le(4, 4) + "WAVE", "FILE: not a WAV file (no RIFF/WAVE header)"},
        {"RF64" + le(4, 4) + "WAVE" + data, "FILE: an RF64 file without its ds64 chunk"},
        {riff(data), "FILE: not a usable WAV file (no fmt chunk)"},
        {riff(chunk("fmt ", fmtBody(1, 2, 8000, 16, 4))),
         "FILE: not a usable WAV file (no data chunk)"},
        {riff(chunk("fmt ", std::string(14, '\0')) + data),
         "FILE: its fmt chunk is too short (14 bytes)"},
        {riff(chunk("fmt ", fmtBody(1, 2, 8000, 16, 4), 40)),
         "FILE: its fmt chunk is cut short"},
        {riff(chunk("fmt ", fmtBody(0xFFFE, 2, 8000, 16, 4) + le(0, 2)) + data),
         "FILE: extensible fmt chunk too short (18 bytes)"},
        {riff(chunk("fmt ", extensibleBody(2, 8000, 16, 3, 2)) + data),
         "FILE: unsupported extensible sub-format (only PCM and IEEE float)"},
        {riff(chunk("fmt ", fmtBody(0x55, 2, 8000, 16, 4)) + data),
         "FILE: unsupported format tag 0x0055 (MP3) (PCM 8/16/24/32 bits and "
         "float 32 are)"},
        {riff(chunk("fmt ", fmtBody(0x1234, 2, 8000, 16, 4)) + data),
         "FILE: unsupported format tag 0x1234 (PCM 8/16/24/32 bits and float "
         "32 are)"},
        {riff(chunk("fmt ", fmtBody(1, 0, 8000, 16, 4)) + data),
         "FILE: its header gives 0 channels at 8000 Hz"},
        {riff(chunk("fmt ", fmtBody(3, 2, 8000, 64, 16)) + data),
         "FILE: 64-bit float samples are not supported (float 32 is)"},
        {riff(chunk("fmt ", fmtBody(1, 2, 8000, 12, 4)) + data),
         "FILE: 12-bit PCM samples are not supported (8, 16, 24, 32 are)"},
        {riff(chunk("fmt ", fmtBody(1, 2, 8000, 16, 6)) + data),
         "FILE: block align 6 does not match 2 x 16 bits"},
    };
    for (const Case& c : cases) {
        const Read read = readBytes("refused.wav", c.file);
        // The expected message also serves as the label of the case, as these have no names.
        EXPECT_FALSE(read.ok) << c.error;
        EXPECT_EQ(read.error, c.error);
    }
    AudioBuffer audio;
    std::string error;
    const std::string missing = refhost_test::scratchPath("missing.wav");
    EXPECT_FALSE(refhost::readWav(missing, audio, error));
    // rfind from position 0 tests for a prefix. What follows is the system's own text and error
    // code, so it is left out of the comparison.
    EXPECT_EQ(error.rfind(missing + ": cannot open it: ", 0), 0u) << error;
}

// What WavWriter writes for `format` and `samples`, with the RF64
// threshold `rf64At` ("" for the default).
std::string written(const AudioFormat& format, const std::vector<float>& samples,
                    const char* rf64At = "") {
    // Must come before open(), which reads the variable once for that file. A null value removes
    // it, so the default of 0xFFFFFFFF applies.
    SetEnvironmentVariableA("WASREFHOST_RF64_AT", *rf64At ? rf64At : nullptr);
    const std::string path = refhost_test::scratchPath("written.wav");
    refhost::WavWriter writer;
    std::string error;
    EXPECT_TRUE(writer.open(path, format, error)) << error;
    // Two writes, so that the sizes are patched in between.
    const size_t half = samples.size() / 2;
    // `half` counts samples, not frames, so a write may end inside a frame. Six channels of 24
    // bits get 9 bytes first, which is 0 whole frames, and the second write makes it 1. It also
    // has to continue at the end of the file after the header was patched.
    EXPECT_TRUE(writer.writeFloat(samples.data(), half, error)) << error;
    EXPECT_TRUE(writer.writeFloat(samples.data() + half, samples.size() - half,
                                  error))
        << error;
    // The pad byte and the final sizes are written only in close(), so the file is read back after
    // it.
    EXPECT_TRUE(writer.close(error)) << error;
    // Removed again so that a later test in the same process does not inherit the threshold.
    SetEnvironmentVariableA("WASREFHOST_RF64_AT", nullptr);
    const std::string bytes = refhost_test::readFile(path);
    DeleteFileW(refhost::toWide(path).c_str());
    return bytes;
}

// A mask of 0 means no layout given; it reaches the file only with more than two channels.
AudioFormat format(uint32_t channels, uint32_t rate, SampleType type,
                   uint32_t mask = 0) {
    AudioFormat f;
    f.channels = channels;
    f.sampleRate = rate;
    f.type = type;
    f.channelMask = mask;
    return f;
}

// The 28 bytes are the body size of a ds64 chunk, so the whole 36 bytes can turn into one without
// moving anything after them.
const std::string kJunk = chunk("JUNK", std::string(28, '\0'));

// Whole files are compared byte for byte, so a change in chunk order, padding or any size field
// shows up here.
TEST(WavWriter, Headers) {
    const std::vector<float> stereo = {0.5f, -0.5f, 0.0f, 1.0f};
    // 1.0 would be 32768, which an int16 cannot hold, so the largest value, 32767, is expected.
    const std::string stereoData = pcm16({16384, -16384, 0, 32767});
    EXPECT_EQ(written(format(2, 8000, SampleType::Int16), stereo),
              riff(kJunk + chunk("fmt ", fmtBody(1, 2, 8000, 16, 4)) +
                   chunk("data", stereoData)));
    // An odd data length is padded; float has cbSize and a fact chunk.
    const std::vector<float> mono = {0.5f, -1.0f, 0.25f};
    // Unsigned 8-bit samples are centred on 128: 0.5 gives 192 (C0), -1 gives 0 and 0.25 gives 160
    // (A0). The length is passed because of the zero in the middle.
    const std::string monoData("\xC0\x00\xA0", 3);
    EXPECT_EQ(written(format(1, 8000, SampleType::UInt8), mono),
              riff(kJunk + chunk("fmt ", fmtBody(1, 1, 8000, 8, 1)) +
                   chunk("data", monoData)));
    EXPECT_EQ(written(format(1, 48000, SampleType::Float32), {0.5f, -1.0f}),
              riff(kJunk + chunk("fmt ", fmtBody(3, 1, 48000, 32, 4) + le(0, 2)) +
                   chunk("fact", le(2, 4)) +
                   chunk("data", le(0x3f000000u, 4) + le(0xbf800000u, 4))));
    // More than two channels: extensible, the device's mask or the usual
    // one of the count; a plug-in code in place of a mask is not one.
    const std::vector<float> six(6, 0.0f);
    // Six samples of 3 bytes make one frame of 18 bytes, hence the 1 in the fact chunk.
    const std::string sixData(18, '\0');
    // A mask from 0x30000000 up is dropped like a missing one, and six channels then get 0x3F.
    struct Layout {
        uint32_t given, written;
    } layouts[] = {{0x60F, 0x60F}, {0, 0x3F}, {0x30000001u, 0x3F}};
    for (const Layout& l : layouts) {
        EXPECT_EQ(written(format(6, 8000, SampleType::Int24, l.given), six),
                  riff(kJunk +
                       chunk("fmt ", extensibleBody(6, 8000, 24, l.written, 1)) +
                       chunk("fact", le(1, 4)) + chunk("data", sixData)))
            << l.given;
    }
}

TEST(WavWriter, BecomesRf64PastItsThresholdAndReadsBack) {
    const std::vector<float> stereo = {0.5f, -0.5f, 0.0f, 1.0f};
    const std::string data = pcm16({16384, -16384, 0, 32767});
    const std::string fmt = chunk("fmt ", fmtBody(1, 2, 8000, 16, 4));
    // 4 + 36 + 24 + 8 + 8 = 80, past the threshold of 60. After the first write of 4 data bytes it
    // is already 76, so that write converts the file and the second one updates the sizes inside
    // ds64.
    const uint64_t riffSize = 4 + kJunk.size() + fmt.size() + 8 + data.size();
    const std::string bytes =
        written(format(2, 8000, SampleType::Int16), stereo, "60");
    // The ds64 chunk stands where JUNK was, with 8 + 8 + 8 + 4 = 28 bytes of body. The frame count
    // is 2, from 8 bytes at 4 a frame.
    EXPECT_EQ(bytes, "RF64" + le(0xFFFFFFFFu, 4) + "WAVE" +
                         chunk("ds64", le(riffSize, 8) + le(data.size(), 8) +
                                           le(2, 8) + le(0, 4)) +
                         fmt + chunk("data", data, 0xFFFFFFFFu));
    const Read read = readBytes("rf64.wav", bytes);
    ASSERT_TRUE(read.ok) << read.error;
    // The last sample comes back as 32767 / 32768 and not as the 1.0 written, because it went
    // through int16.
    EXPECT_EQ(read.audio.samples, (std::vector<float>{0.5f, -0.5f, 0.0f, 32767 / 32768.0f}));
}

}  // namespace
