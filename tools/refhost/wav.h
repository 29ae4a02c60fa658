// Audio formats as the tool handles them (audio_format.cpp), and WAV
// files: reading a whole file (wav_read.cpp), writing one as a stream
// (wav_write.cpp). Samples are converted to and from float by the shared
// codec, signal/samples.h.
//
// The plug-in reports a stream format as channels, bits per sample, sample
// rate and channel layout (which bits are which sample type:
// sig::streamSampleType).
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "signal/samples.h"

namespace refhost {

// The file name of standard input (reading) and standard output (writing).
inline constexpr char kStandardStream[] = "-";

using sig::SampleType;

struct AudioFormat {
    uint32_t channels = 0;
    uint32_t sampleRate = 0;
    SampleType type = SampleType::Float32;
    uint32_t channelMask = 0;  // the plug-in's code; 0 when not known

    uint32_t bitsPerSample() const { return sig::sampleBits(type); }
    uint32_t bytesPerSample() const { return bitsPerSample() / 8; }
    uint32_t blockAlign() const { return channels * bytesPerSample(); }
    bool valid() const { return channels > 0 && sampleRate > 0; }
};

// "2 ch, 44100 Hz, float32".
std::string describeFormat(const AudioFormat& format);
const char* sampleTypeName(SampleType type);  // "uint8" ... "float32"
// Parses "u8", "s16", "s24", "s32", "f32" (and the longer names).
bool parseSampleType(const std::string& text, SampleType& type);

// The format of a device as the plug-in reported it. False (with `error`)
// for a sample size the tool does not handle.
bool formatFromDevice(uint32_t channels, uint32_t bitsPerSample,
                      uint32_t sampleRate, uint32_t channelMask,
                      AudioFormat& format,
                      std::string& error);

// Sample conversion, `samples` values (frames x channels).
using sig::decodeSamples;
using sig::encodeSamples;

// Channel mapping of interleaved float frames: equal counts copy, mono goes
// to every channel, many to mono is the average, 5.1 and 7.1 to stereo mix
// the centre and the surrounds in at -3 dB (the LFE left out), otherwise
// the first channels are kept and new ones are silent. No allocation.
void mapChannels(const float* in, uint32_t inChannels, float* out,
                 uint32_t outChannels, size_t frames);

// Interleaved float audio in memory.
struct AudioBuffer {
    AudioFormat format;          // format.type: what the source held
    std::vector<float> samples;  // frames x channels
    size_t frames() const {
        return format.channels ? samples.size() / format.channels : 0;
    }
    double seconds() const {
        return format.sampleRate ? double(frames()) / format.sampleRate : 0.0;
    }
};

// Reads a WAV or RF64 file (PCM 8/16/24/32 bits, float 32; plain or
// extensible) into float samples, "-" from standard input; format.type
// tells which it held. On failure `error` is one line that begins with the
// file's name and says why.
bool readWav(const std::string& path, AudioBuffer& audio, std::string& error);

// Converts `audio` to `channels` at the same rate. A different sample rate
// is refused: `error` names the file and both rates.
bool conformAudio(const std::string& path, AudioBuffer& audio,
                  const AudioFormat& target, std::string& error);

// Writes a WAV file as a stream: the header is written at open and its
// sizes follow each write, so that the file is whole at any moment (while
// it grows, and after the process was killed); close pads the data to an
// even length. A file (not a pipe) holds a JUNK chunk after "WAVE" that
// becomes the ds64 chunk of RF64 once the RIFF size passes 4 GiB (or the
// size in the environment variable WASREFHOST_RF64_AT, for tests). Used
// from one thread.
class WavWriter {
public:
    WavWriter() = default;
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    // Creates (or replaces) the file; "-" writes to standard output. False
    // with `error` ("PATH: cannot create it: REASON").
    bool open(const std::string& path, const AudioFormat& format,
              std::string& error);
    // Appends raw frames in the file's format.
    bool write(const void* bytes, size_t size, std::string& error);
    // Appends float samples, converted to the file's sample type.
    bool writeFloat(const float* samples, size_t count, std::string& error);
    // Completes the header and closes the file.
    bool close(std::string& error);
    // Closes the file and deletes it: for a run that failed before it
    // wrote anything.
    void discard();

    bool isOpen() const { return file_ != INVALID_HANDLE_VALUE; }
    const std::string& path() const { return path_; }
    uint64_t dataBytes() const { return dataBytes_; }
    const AudioFormat& format() const { return format_; }

private:
    bool fail(const std::string& what, std::string& error);
    // Writes the RIFF and data sizes (and the fact chunk's frames) for
    // the data written so far, turning the file into RF64 when they pass
    // the threshold; the file pointer is left in the header.
    bool patchSizes();
    HANDLE file_ = INVALID_HANDLE_VALUE;
    std::string path_;
    AudioFormat format_;
    uint64_t dataBytes_ = 0;
    uint32_t headerSize_ = 0;
    uint32_t factOffset_ = 0;  // of the fact chunk's frame count; 0: none
    bool stream_ = false;      // standard output: the header stays as it is
    bool rf64_ = false;        // the header is RF64's, with a ds64 chunk
    uint64_t rf64At_ = 0;      // the RIFF size past which it becomes RF64
    std::vector<uint8_t> scratch_;
};

// Writes a whole buffer of float samples to a WAV file of `type`.
bool writeWavFile(const std::string& path, const AudioBuffer& audio,
                  SampleType type, std::string& error);

}  // namespace refhost
