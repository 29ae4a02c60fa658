// Audio formats by name and from the device, and the mapping of channels.
#include <cstdio>
#include <cstring>

#include "refhost/wav.h"

namespace refhost {

const char* sampleTypeName(SampleType type) {
    switch (type) {
    case SampleType::UInt8: return "uint8";
    case SampleType::Int16: return "int16";
    case SampleType::Int24: return "int24";
    case SampleType::Int32: return "int32";
    case SampleType::Float32: return "float32";
    }
    // Reached when the value matches no case, so the caller still gets a printable string.
    return "?";
}

// Matches whole names, case-sensitively, and accepts what sampleTypeName prints. On false `type`
// keeps its earlier value.
bool parseSampleType(const std::string& text, SampleType& type) {
    if (text == "u8" || text == "uint8") type = SampleType::UInt8;
    else if (text == "s16" || text == "int16") type = SampleType::Int16;
    else if (text == "s24" || text == "int24") type = SampleType::Int24;
    else if (text == "s32" || text == "int32") type = SampleType::Int32;
    else if (text == "f32" || text == "float32") type = SampleType::Float32;
    else return false;
    return true;
}

std::string describeFormat(const AudioFormat& format) {
    // The longest result, two ten-digit numbers and "float32", takes 37 characters.
    char text[96];
    snprintf(text, sizeof text, "%u ch, %u Hz, %s", format.channels,
             format.sampleRate, sampleTypeName(format.type));
    return text;
}

// Fills a local result and copies it out at the end, so on failure `format` is untouched and
// `error` says why.
bool formatFromDevice(uint32_t channels, uint32_t bitsPerSample,
                      uint32_t sampleRate, uint32_t channelMask,
                      AudioFormat& format,
                      std::string& error) {
    AudioFormat result;
    result.channels = channels;
    result.sampleRate = sampleRate;
    result.channelMask = channelMask;
    if (!sig::streamSampleType(bitsPerSample, result.type)) {
        error = "the device's sample size of " + std::to_string(bitsPerSample) +
                " bits is not one the tool handles (16, 24 or 32)";
        return false;
    }
    if (channels == 0 || sampleRate == 0) {
        error = "the device reported " + std::to_string(channels) +
                " channels at " + std::to_string(sampleRate) + " Hz";
        return false;
    }
    format = result;
    return true;
}

// Both buffers are interleaved and hold `frames` times their channel count. When there are more
// output than input channels they must not overlap: writing one frame would overwrite input that
// is still to be read.
void mapChannels(const float* in, uint32_t inChannels, float* out,
                 uint32_t outChannels, size_t frames) {
    if (inChannels == outChannels) {
        memmove(out, in, frames * inChannels * sizeof(float));
        return;
    }
    // 5.1 (FL FR FC LFE BL BR) and 7.1 (... SL SR) to stereo: the centre
    // and the surrounds at -3 dB into each side, the LFE left out.
    constexpr float kMinus3Db = 0.70710678f;
    // The channel count alone selects this downmix; the order of the speakers is assumed, not
    // looked up in a mask.
    const bool surroundToStereo =
        outChannels == 2 && (inChannels == 6 || inChannels == 8);
    for (size_t f = 0; f < frames; ++f) {
        const float* src = in + f * inChannels;
        float* dst = out + f * outChannels;
        if (surroundToStereo) {
            // The sum is neither scaled nor clipped: a 5.1 frame with 1.0 in every channel gives 1
            // + 0.7071 * 2, about 2.41, on each side.
            float left = src[0] + kMinus3Db * (src[2] + src[4]);
            float right = src[1] + kMinus3Db * (src[2] + src[5]);
            if (inChannels == 8) {
                left += kMinus3Db * src[6];
                right += kMinus3Db * src[7];
            }
            dst[0] = left;
            dst[1] = right;
        } else if (inChannels == 1) {
            // Mono goes to every output at full level.
            for (uint32_t c = 0; c < outChannels; ++c) dst[c] = src[0];
        } else if (outChannels == 1) {
            float sum = 0.0f;
            for (uint32_t c = 0; c < inChannels; ++c) sum += src[c];
            // Dividing by the channel count keeps full-scale input within full scale: 1.0 and 0.5
            // give 0.75.
            dst[0] = sum / float(inChannels);
        } else {
            // Other layouts map by index: 2 to 4 leaves the last two outputs silent, 4 to 2 drops
            // the last two inputs.
            for (uint32_t c = 0; c < outChannels; ++c) {
                dst[c] = c < inChannels ? src[c] : 0.0f;
            }
        }
    }
}

// Changes the channel count in place but refuses a different rate. The rate is checked first, so a
// refused buffer is left as it was.
bool conformAudio(const std::string& path, AudioBuffer& audio,
                  const AudioFormat& target, std::string& error) {
    if (audio.format.sampleRate != target.sampleRate) {
        error = path + ": its sample rate is " +
                std::to_string(audio.format.sampleRate) +
                " Hz but the endpoint runs at " +
                std::to_string(target.sampleRate) +
                " Hz; the tool does not resample (for example: sox IN.wav -r " +
                std::to_string(target.sampleRate) + " OUT.wav)";
        return false;
    }
    if (audio.format.channels != target.channels) {
        // A separate buffer, since the size changes: 480 stereo frames mapped to 6 channels need
        // 2880 floats. The frame count is read before the samples and the channel count are
        // replaced.
        std::vector<float> mapped(audio.frames() * target.channels);
        mapChannels(audio.samples.data(), audio.format.channels, mapped.data(),
                    target.channels, audio.frames());
        audio.samples.swap(mapped);
        audio.format.channels = target.channels;
    }
    return true;
}

}  // namespace refhost
