#include "refhost/wav.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "refhost/console.h"

namespace refhost {

namespace {

constexpr uint16_t kTagPcm = 0x0001;
constexpr uint16_t kTagFloat = 0x0003;
constexpr uint16_t kTagExtensible = 0xFFFE;
// The data size of a WAV header written to a pipe, as sox writes it.
constexpr uint32_t kStreamDataSize = 0x7ffff000u;
// RF64 (EBU Tech 3306): the body of the ds64 chunk, the RIFF size, the
// data size and the frame count as 64-bit values and an empty table. A file
// holds a JUNK chunk of that size after "WAVE" until it needs the ds64.
constexpr uint32_t kDs64Size = 28;
constexpr uint32_t kDs64Offset = 12;  // of the chunk's tag
// For tests: the environment variable that sets the RIFF size past which a
// file becomes RF64, in place of 4 GiB.
constexpr char kRf64AtVariable[] = "WASREFHOST_RF64_AT";

// The RIFF size past which a file becomes RF64: 0xFFFFFFFF, or what the
// environment variable above gives.
uint64_t rf64Threshold() {
    char text[32];
    const DWORD length =
        GetEnvironmentVariableA(kRf64AtVariable, text, sizeof text);
    if (length == 0 || length >= sizeof text) return 0xFFFFFFFFull;
    char* end = nullptr;
    const unsigned long long value = strtoull(text, &end, 10);
    return end != text && *end == '\0' && value < 0xFFFFFFFFull
               ? value
               : 0xFFFFFFFFull;
}

// The sub-format GUIDs of PCM and float, {000000TT-0000-0010-8000-
// 00AA00389B71}, begin with the format tag as a 32-bit value; the 12 bytes
// after it are the same in both.
const uint8_t kGuidTail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                               0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) |
           (uint32_t(p[3]) << 24);
}
uint64_t le64(const uint8_t* p) {
    return uint64_t(le32(p)) | (uint64_t(le32(p + 4)) << 32);
}
void put16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
void putTag(std::vector<uint8_t>& out, const char* tag) {
    out.insert(out.end(), tag, tag + 4);
}

// Gives the code in hex and adds a name for some compressed formats, so that the refusal in
// readWav tells the user what the file holds: "0x0055 (MP3)".
std::string tagName(uint16_t tag) {
    char text[64];
    const char* known = nullptr;
    switch (tag) {
    case 0x0002: known = "MS ADPCM"; break;
    case 0x0006: known = "A-law"; break;
    case 0x0007: known = "mu-law"; break;
    case 0x0011: known = "IMA ADPCM"; break;
    case 0x0055: known = "MP3"; break;
    default: break;
    }
    if (known) {
        snprintf(text, sizeof text, "0x%04x (%s)", tag, known);
    } else {
        snprintf(text, sizeof text, "0x%04x", tag);
    }
    return text;
}

std::string lastErrorText(const std::string& path) {
    DWORD code = GetLastError();
    return systemMessage(code, path) + " (error " + std::to_string(code) + ")";
}

}  // namespace

const char* sampleTypeName(SampleType type) {
    switch (type) {
    case SampleType::UInt8: return "uint8";
    case SampleType::Int16: return "int16";
    case SampleType::Int24: return "int24";
    case SampleType::Int32: return "int32";
    case SampleType::Float32: return "float32";
    }
    return "?";
}

// Leaves `type` as it was when the text is not known. The comparison is case-sensitive.
bool parseSampleType(const std::string& text, SampleType& type) {
    if (text == "u8" || text == "uint8") type = SampleType::UInt8;
    else if (text == "s16" || text == "int16") type = SampleType::Int16;
    else if (text == "s24" || text == "int24") type = SampleType::Int24;
    else if (text == "s32" || text == "int32") type = SampleType::Int32;
    else if (text == "f32" || text == "float32") type = SampleType::Float32;
    else return false;
    return true;
}

// For example "2 ch, 48000 Hz, float32".
std::string describeFormat(const AudioFormat& format) {
    char text[96];
    snprintf(text, sizeof text, "%u ch, %u Hz, %s", format.channels,
             format.sampleRate, sampleTypeName(format.type));
    return text;
}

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

void mapChannels(const float* in, uint32_t inChannels, float* out,
                 uint32_t outChannels, size_t frames) {
    if (inChannels == outChannels) {
        memmove(out, in, frames * inChannels * sizeof(float));
        return;
    }
    // 5.1 (FL FR FC LFE BL BR) and 7.1 (... SL SR) to stereo: the centre
    // and the surrounds at -3 dB into each side, the LFE left out.
    constexpr float kMinus3Db = 0.70710678f;
    const bool surroundToStereo =
        outChannels == 2 && (inChannels == 6 || inChannels == 8);
    for (size_t f = 0; f < frames; ++f) {
        const float* src = in + f * inChannels;
        float* dst = out + f * outChannels;
        if (surroundToStereo) {
            float left = src[0] + kMinus3Db * (src[2] + src[4]);
            float right = src[1] + kMinus3Db * (src[2] + src[5]);
            if (inChannels == 8) {
                left += kMinus3Db * src[6];
                right += kMinus3Db * src[7];
            }
            dst[0] = left;
            dst[1] = right;
        } else if (inChannels == 1) {
            for (uint32_t c = 0; c < outChannels; ++c) dst[c] = src[0];
        } else if (outChannels == 1) {
            float sum = 0.0f;
            for (uint32_t c = 0; c < inChannels; ++c) sum += src[c];
            dst[0] = sum / float(inChannels);
        } else {
            for (uint32_t c = 0; c < outChannels; ++c) {
                dst[c] = c < inChannels ? src[c] : 0.0f;
            }
        }
    }
}

// ---- Reading ----------------------------------------------------------------

namespace {

// Standard input to its end.
bool readStandardInput(std::vector<uint8_t>& bytes, std::string& error) {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    bytes.clear();
    uint8_t chunk[65536];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(input, chunk, sizeof chunk, &got, nullptr)) {
            const DWORD code = GetLastError();
            if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) break;
            error = "standard input: cannot read it: " + systemMessage(code) +
                    " (error " + std::to_string(code) + ")";
            return false;
        }
        if (got == 0) break;
        if (bytes.size() + got > (size_t(1) << 31)) {
            error = "standard input: too large (at most 2 GiB)";
            return false;
        }
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    return true;
}

bool readWholeFile(const std::string& path, std::vector<uint8_t>& bytes,
                   std::string& error) {
    if (path == kStandardStream) return readStandardInput(bytes, error);
    HANDLE file = CreateFileW(toWide(path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = path + ": cannot open it: " + lastErrorText(path);
        return false;
    }
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file, &size)) {
        error = path + ": cannot read its size: " + lastErrorText(path);
        CloseHandle(file);
        return false;
    }
    if (size.QuadPart > (1LL << 31)) {
        error = path + ": too large (" + std::to_string(size.QuadPart) +
                " bytes; at most 2 GiB)";
        CloseHandle(file);
        return false;
    }
    bytes.resize(size_t(size.QuadPart));
    size_t done = 0;
    while (done < bytes.size()) {
        DWORD chunk = DWORD(std::min<size_t>(bytes.size() - done, 1u << 24));
        DWORD got = 0;
        if (!ReadFile(file, bytes.data() + done, chunk, &got, nullptr)) {
            error = path + ": cannot read it: " + lastErrorText(path);
            CloseHandle(file);
            return false;
        }
        if (got == 0) break;
        done += got;
    }
    bytes.resize(done);
    CloseHandle(file);
    return true;
}

// The two chunks a reader needs, found in a file's bytes.
struct WavChunks {
    const uint8_t* fmt = nullptr;
    uint32_t fmtSize = 0;
    const uint8_t* data = nullptr;
    size_t dataSize = 0;
    bool dataTruncated = false;  // its size names more than there is
};

// The RIFF or RF64 header. RF64: the 64-bit sizes are in the ds64 chunk,
// the first one; `ds64DataSize` is the data size there (0 for RIFF).
bool readRiffHeader(const std::string& path, const std::vector<uint8_t>& bytes,
                    bool& rf64, uint64_t& ds64DataSize, std::string& error) {
    if (bytes.size() < 12 ||
        (memcmp(bytes.data(), "RIFF", 4) != 0 &&
         memcmp(bytes.data(), "RF64", 4) != 0) ||
        memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
        error = path + ": not a WAV file (no RIFF/WAVE header)";
        return false;
    }
    rf64 = memcmp(bytes.data(), "RF64", 4) == 0;
    ds64DataSize = 0;
    if (rf64) {
        if (bytes.size() < 12 + 8 + kDs64Size ||
            memcmp(bytes.data() + 12, "ds64", 4) != 0 ||
            le32(bytes.data() + 16) < kDs64Size) {
            error = path + ": an RF64 file without its ds64 chunk";
            return false;
        }
        ds64DataSize = le64(bytes.data() + 20 + 8);
    }
    return true;
}

// Walks the chunks after the header to the fmt and data chunks. Of RF64,
// a data size of all ones stands for `ds64DataSize`.
bool findChunks(const std::string& path, const std::vector<uint8_t>& bytes,
                bool rf64, uint64_t ds64DataSize, WavChunks& chunks,
                std::string& error) {
    size_t pos = 12;
    while (pos + 8 <= bytes.size()) {
        const uint8_t* chunk = bytes.data() + pos;
        uint32_t size = le32(chunk + 4);
        size_t body = pos + 8;
        size_t available = bytes.size() - body;
        if (memcmp(chunk, "fmt ", 4) == 0) {
            if (size > available) {
                error = path + ": its fmt chunk is cut short";
                return false;
            }
            chunks.fmt = chunk + 8;
            chunks.fmtSize = size;
        } else if (memcmp(chunk, "data", 4) == 0) {
            chunks.data = chunk + 8;
            const uint64_t named =
                rf64 && size == 0xFFFFFFFFu ? ds64DataSize : size;
            // A writer that was stopped may leave the size unset
            // (0 or all ones) or too large; take the bytes that are there.
            const bool unset = named == 0 || named == 0xFFFFFFFFu;
            chunks.dataSize =
                named <= available && !unset ? size_t(named) : available;
            chunks.dataTruncated = named > available && !unset;
            if (chunks.fmt || unset) break;
        }
        if (size > available) break;
        pos = body + size + (size & 1);
    }
    if (!chunks.fmt) {
        error = path + ": not a usable WAV file (no fmt chunk)";
        return false;
    }
    if (chunks.fmtSize < 16) {
        error = path + ": its fmt chunk is too short (" +
                std::to_string(chunks.fmtSize) + " bytes)";
        return false;
    }
    if (!chunks.data) {
        error = path + ": not a usable WAV file (no data chunk)";
        return false;
    }
    return true;
}

// The format tag, with an extensible one's sub-format in its place: PCM or
// float.
bool formatTag(const std::string& path, const uint8_t* fmt, uint32_t fmtSize,
               uint16_t& tag, std::string& error) {
    tag = le16(fmt);
    if (tag == kTagExtensible) {
        if (fmtSize < 40) {
            error = path + ": extensible fmt chunk too short (" +
                    std::to_string(fmtSize) + " bytes)";
            return false;
        }
        const uint8_t* guid = fmt + 24;
        uint16_t sub = le16(guid);
        if (le16(guid + 2) != 0 || memcmp(guid + 4, kGuidTail, 12) != 0 ||
            (sub != kTagPcm && sub != kTagFloat)) {
            error = path + ": unsupported extensible sub-format (only PCM and "
                           "IEEE float)";
            return false;
        }
        tag = sub;
    }
    if (tag != kTagFloat && tag != kTagPcm) {
        error = path + ": unsupported format tag " + tagName(tag) +
                " (PCM 8/16/24/32 bits and float 32 are)";
        return false;
    }
    return true;
}

// The format the fmt chunk gives, if the tool reads it.
bool readFormat(const std::string& path, const WavChunks& chunks,
                AudioFormat& format, std::string& error) {
    const uint8_t* fmt = chunks.fmt;
    uint16_t tag = 0;
    if (!formatTag(path, fmt, chunks.fmtSize, tag, error)) return false;
    uint16_t channels = le16(fmt + 2);
    uint32_t rate = le32(fmt + 4);
    uint16_t blockAlign = le16(fmt + 12);
    uint16_t bits = le16(fmt + 14);
    const bool isFloat = tag == kTagFloat;
    if (channels == 0 || rate == 0) {
        error = path + ": its header gives " + std::to_string(channels) +
                " channels at " + std::to_string(rate) + " Hz";
        return false;
    }
    if (isFloat && bits != 32) {
        error = path + ": " + std::to_string(bits) +
                "-bit float samples are not supported (float 32 is)";
        return false;
    }
    if (!isFloat && bits != 8 && bits != 16 && bits != 24 && bits != 32) {
        error = path + ": " + std::to_string(bits) +
                "-bit PCM samples are not supported (8, 16, 24, 32 are)";
        return false;
    }
    uint32_t sampleBytes = bits / 8u;
    if (blockAlign != channels * sampleBytes) {
        error = path + ": block align " + std::to_string(blockAlign) +
                " does not match " + std::to_string(channels) + " x " +
                std::to_string(bits) + " bits";
        return false;
    }
    format.channels = channels;
    format.sampleRate = rate;
    format.type = isFloat      ? SampleType::Float32
                  : bits == 8  ? SampleType::UInt8
                  : bits == 16 ? SampleType::Int16
                  : bits == 24 ? SampleType::Int24
                               : SampleType::Int32;
    return true;
}

}  // namespace

bool readWav(const std::string& path, AudioBuffer& audio, std::string& error) {
    std::vector<uint8_t> bytes;
    if (!readWholeFile(path, bytes, error)) return false;
    bool rf64 = false;
    uint64_t ds64DataSize = 0;
    WavChunks chunks;
    AudioBuffer result;
    if (!readRiffHeader(path, bytes, rf64, ds64DataSize, error) ||
        !findChunks(path, bytes, rf64, ds64DataSize, chunks, error) ||
        !readFormat(path, chunks, result.format, error)) {
        return false;
    }
    // A pipe's header cannot know its size.
    if (chunks.dataTruncated && path != kStandardStream) {
        writeErr("wasrefhost: warning: " + path +
                 ": the data chunk is cut short; reading the " +
                 std::to_string(chunks.dataSize) + " bytes that are there\n");
    }
    const size_t frames = chunks.dataSize / result.format.blockAlign();
    const size_t samples = frames * result.format.channels;
    result.samples.resize(samples);
    decodeSamples(chunks.data, result.format.type, samples, result.samples.data());
    audio = std::move(result);
    return true;
}

// Rates are compared first, so a refused buffer is left unchanged. The sample type is not
// compared, as the samples are already float.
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
        std::vector<float> mapped(audio.frames() * target.channels);
        mapChannels(audio.samples.data(), audio.format.channels, mapped.data(),
                    target.channels, audio.frames());
        // Samples and channel count change together, since the one cannot be split into frames
        // without the other.
        audio.samples.swap(mapped);
        audio.format.channels = target.channels;
    }
    return true;
}

// ---- Writing ----------------------------------------------------------------

WavWriter::~WavWriter() {
    // Completes the header if the caller did not. An error is lost here, so a caller who needs to
    // know must call close itself.
    std::string ignored;
    if (isOpen()) close(ignored);
}

bool WavWriter::fail(const std::string& what, std::string& error) {
    error = path_ + ": " + what + ": " + lastErrorText(path_);
    return false;
}

namespace {

// "-": standard output, a pipe as a rule; else the file, created anew.
HANDLE createOutput(const std::string& path, bool stream) {
    if (stream) {
        HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
        return output == nullptr ? INVALID_HANDLE_VALUE : output;
    }
    return CreateFileW(toWide(path).c_str(), GENERIC_WRITE | GENERIC_READ,
                       FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The channel mask of an extensible header: the device's layout, or
// without one the usual one of the count (quad, 5.1, 7.1).
uint32_t channelMaskOf(const AudioFormat& format) {
    uint32_t mask = format.channelMask;
    if (mask >= 0x30000000u) mask = 0;  // the plug-in's codes, not masks
    if (mask != 0) return mask;
    return format.channels == 4   ? 0x33
           : format.channels == 6 ? 0x3F
           : format.channels == 8 ? 0x63F
                                  : 0;
}

// The fmt chunk: extensible for more than two channels.
void putFmtChunk(std::vector<uint8_t>& header, const AudioFormat& format) {
    const bool isFloat = format.type == SampleType::Float32;
    const bool extensible = format.channels > 2;
    putTag(header, "fmt ");
    // Every format but plain PCM carries cbSize, the bytes that follow.
    put32(header, extensible ? 40 : isFloat ? 18 : 16);
    put16(header, extensible ? kTagExtensible : isFloat ? kTagFloat : kTagPcm);
    put16(header, format.channels);
    put32(header, format.sampleRate);
    put32(header, format.sampleRate * format.blockAlign());
    put16(header, format.blockAlign());
    put16(header, format.bitsPerSample());
    if (extensible) {
        put16(header, 22);
        put16(header, format.bitsPerSample());
        put32(header, channelMaskOf(format));
        put16(header, isFloat ? kTagFloat : kTagPcm);
        put16(header, 0);
        header.insert(header.end(), kGuidTail, kGuidTail + 12);
    } else if (isFloat) {
        put16(header, 0);
    }
}

// The header up to the data, its sizes 0 (a stream's: those sox writes to
// a pipe, a data size of 0x7ffff000, which readers take for "up to the
// end"). `factOffset`: where the fact chunk's frame count stands, 0 when
// there is none.
std::vector<uint8_t> wavHeader(const AudioFormat& format, bool stream,
                               uint32_t& factOffset) {
    std::vector<uint8_t> header;
    putTag(header, "RIFF");
    put32(header, 0);  // follows the data; of a stream, set below
    putTag(header, "WAVE");
    // Room for the ds64 chunk of RF64, should the file grow past 4 GiB (a
    // pipe's header stays as it is).
    if (!stream) {
        putTag(header, "JUNK");
        put32(header, kDs64Size);
        header.resize(header.size() + kDs64Size, 0);
    }
    putFmtChunk(header, format);
    // A file whose format tag is not PCM has a fact chunk: its length in
    // frames.
    factOffset = 0;
    if (format.type == SampleType::Float32 || format.channels > 2) {
        putTag(header, "fact");
        put32(header, 4);
        factOffset = uint32_t(header.size());
        put32(header, 0);  // completed at close
    }
    putTag(header, "data");
    put32(header, stream ? kStreamDataSize : 0);
    if (stream) {
        const uint32_t riff = kStreamDataSize + uint32_t(header.size()) - 8;
        for (int i = 0; i < 4; ++i) header[4 + i] = uint8_t(riff >> (8 * i));
    }
    return header;
}

}  // namespace

bool WavWriter::open(const std::string& path, const AudioFormat& format,
                     std::string& error) {
    if (isOpen()) close(error);
    path_ = path;
    format_ = format;
    dataBytes_ = 0;
    stream_ = path == kStandardStream;
    file_ = createOutput(path, stream_);
    if (file_ == INVALID_HANDLE_VALUE) {
        error = path + ": cannot create it: " + lastErrorText(path);
        return false;
    }
    rf64_ = false;
    rf64At_ = rf64Threshold();
    const std::vector<uint8_t> header = wavHeader(format, stream_, factOffset_);
    headerSize_ = uint32_t(header.size());
    DWORD written = 0;
    if (!WriteFile(file_, header.data(), headerSize_, &written, nullptr) ||
        written != headerSize_) {
        fail("cannot write it", error);
        CloseHandle(file_);
        file_ = INVALID_HANDLE_VALUE;
        return false;
    }
    return true;
}

bool WavWriter::write(const void* bytes, size_t size, std::string& error) {
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    while (size > 0) {
        DWORD chunk = DWORD(std::min<size_t>(size, 1u << 24));
        DWORD written = 0;
        if (!WriteFile(file_, p, chunk, &written, nullptr) || written == 0) {
            return fail("cannot write it", error);
        }
        p += written;
        size -= written;
        dataBytes_ += written;
    }
    // The sizes follow the data, so that the file is whole at any moment
    // for a reader, and after the process was killed.
    if (stream_) return true;
    if (!patchSizes()) return fail("cannot update its header", error);
    // SetFilePointerEx: past 4 GiB the end's low 32 bits may be all ones.
    const LARGE_INTEGER none{};
    return SetFilePointerEx(file_, none, nullptr, FILE_END)
               ? true
               : fail("cannot write it", error);
}

bool WavWriter::patchSizes() {
    const uint64_t riff = headerSize_ - 8 + dataBytes_ + (dataBytes_ & 1);
    const uint64_t frames = dataBytes_ / format_.blockAlign();
    auto patch = [&](LONG offset, uint64_t value, int bytes) {
        uint8_t field[8];
        for (int i = 0; i < bytes; ++i) field[i] = uint8_t(value >> (8 * i));
        DWORD written = 0;
        return SetFilePointer(file_, offset, nullptr, FILE_BEGIN) !=
                   INVALID_SET_FILE_POINTER &&
               WriteFile(file_, field, DWORD(bytes), &written, nullptr) &&
               written == DWORD(bytes);
    };
    auto patchTag = [&](LONG offset, const char* tag) {
        return patch(offset, le32(reinterpret_cast<const uint8_t*>(tag)), 4);
    };
    auto patchDs64 = [&] {
        const LONG body = LONG(kDs64Offset + 8);
        return patch(body + 8, dataBytes_, 8) && patch(body, riff, 8) &&
               patch(body + 16, frames, 8);
    };
    if (rf64_) return patchDs64();
    if (riff > rf64At_) {
        // To RF64, in an order that leaves a file readers take at each
        // step: the 64-bit sizes into the reserved room, which then becomes
        // the ds64 chunk, the 32-bit sizes to all ones, the RF64 tag last.
        rf64_ = patchDs64() && patchTag(LONG(kDs64Offset), "ds64") &&
                patch(LONG(headerSize_ - 4), 0xFFFFFFFFu, 4) &&
                (factOffset_ == 0 ||
                 patch(LONG(factOffset_), 0xFFFFFFFFu, 4)) &&
                patch(4, 0xFFFFFFFFu, 4) && patchTag(0, "RF64");
        return rf64_;
    }
    // The data size first: a reader between the two sees a RIFF size that
    // is short, which readers take as it is.
    bool ok = patch(LONG(headerSize_ - 4), dataBytes_, 4) && patch(4, riff, 4);
    if (factOffset_ != 0) ok = ok && patch(LONG(factOffset_), frames, 4);
    return ok;
}

// `count` is samples over all channels, not frames. scratch_ is a member so that its memory can be
// reused by the next call.
bool WavWriter::writeFloat(const float* samples, size_t count,
                           std::string& error) {
    scratch_.resize(count * format_.bytesPerSample());
    encodeSamples(samples, count, format_.type, scratch_.data());
    return write(scratch_.data(), scratch_.size(), error);
}

void WavWriter::discard() {
    if (!isOpen()) return;
    std::string ignored;
    close(ignored);
    if (!stream_) DeleteFileW(toWide(path_).c_str());
}

bool WavWriter::close(std::string& error) {
    if (!isOpen()) return true;
    bool ok = true;
    if (dataBytes_ & 1) {
        uint8_t pad = 0;
        DWORD written = 0;
        ok = WriteFile(file_, &pad, 1, &written, nullptr) && written == 1;
    }
    ok = ok && (stream_ || patchSizes());
    if (!ok) fail("cannot complete its header", error);
    if (!CloseHandle(file_) && ok) ok = fail("cannot close it", error);
    file_ = INVALID_HANDLE_VALUE;
    return ok;
}

// `type` replaces the sample type in the buffer's format, so audio read as int16 can be written as
// float32. If writing fails the incomplete file stays on disk.
bool writeWavFile(const std::string& path, const AudioBuffer& audio,
                  SampleType type, std::string& error) {
    AudioFormat format = audio.format;
    format.type = type;
    WavWriter writer;
    if (!writer.open(path, format, error)) return false;
    if (!writer.writeFloat(audio.samples.data(), audio.samples.size(), error)) {
        // Closed with a separate string so that the error of the write is the one the caller sees.
        std::string ignored;
        writer.close(ignored);
        return false;
    }
    // The sizes reach the header only here, so the file counts as written only if close succeeds.
    return writer.close(error);
}

}  // namespace refhost
