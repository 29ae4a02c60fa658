// Writing a WAV file as a stream, its header whole at any moment, RF64
// once it passes 4 GiB.
#include <algorithm>
#include <cstdlib>

#include "refhost/console.h"
#include "refhost/files.h"
#include "refhost/wav.h"
#include "refhost/wav_layout.h"

namespace refhost {

using namespace wav;

namespace {

// The data size of a WAV header written to a pipe, as sox writes it.
constexpr uint32_t kStreamDataSize = 0x7ffff000u;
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

}  // namespace

WavWriter::~WavWriter() {
    std::string ignored;
    if (isOpen()) close(ignored);
}

bool WavWriter::fail(const std::string& what, std::string& error) {
    error = path_ + ": " + what + ": " + errorText(GetLastError(), path_);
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
        error = path + ": cannot create it: " + errorText(GetLastError(), path);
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

bool writeWavFile(const std::string& path, const AudioBuffer& audio,
                  SampleType type, std::string& error) {
    AudioFormat format = audio.format;
    format.type = type;
    WavWriter writer;
    if (!writer.open(path, format, error)) return false;
    if (!writer.writeFloat(audio.samples.data(), audio.samples.size(), error)) {
        std::string ignored;
        writer.close(ignored);
        return false;
    }
    return writer.close(error);
}

}  // namespace refhost
