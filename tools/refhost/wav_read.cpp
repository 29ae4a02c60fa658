// Reading a WAV or RF64 file whole: its bytes, the RIFF or RF64 header,
// the chunks, the format, the samples.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "refhost/console.h"
#include "refhost/files.h"
#include "refhost/wav.h"
#include "refhost/wav_layout.h"

namespace refhost {

using namespace wav;

namespace {

// Used only for the error text of a refused format, so the table lists compressed formats a user
// may meet. Any other tag is shown as bare hex, for example "0x0031", while 0x0011 gives "0x0011
// (IMA ADPCM)".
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


// Standard input to its end.
bool readStandardInput(std::vector<uint8_t>& bytes, std::string& error) {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    bytes.clear();
    uint8_t chunk[65536];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(input, chunk, sizeof chunk, &got, nullptr)) {
            const DWORD code = GetLastError();
            // On a pipe, the writing end being closed shows up as a failed read with one of these
            // codes. That is the normal end of the input, not an error.
            if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) break;
            error = "standard input: cannot read it: " + systemMessage(code) +
                    " (error " + std::to_string(code) + ")";
            return false;
        }
        // A redirected file ends with a successful read of zero bytes instead.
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
    // Sharing is for reading only, so the open fails while another handle has the file open for
    // writing.
    HANDLE file = CreateFileW(toWide(path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = path + ": cannot open it: " + errorText(GetLastError(), path);
        return false;
    }
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file, &size)) {
        error = path + ": cannot read its size: " + errorText(GetLastError(), path);
        CloseHandle(file);
        return false;
    }
    // Checked before the buffer is allocated; exactly 2 GiB still passes.
    if (size.QuadPart > (1LL << 31)) {
        error = path + ": too large (" + std::to_string(size.QuadPart) +
                " bytes; at most 2 GiB)";
        CloseHandle(file);
        return false;
    }
    bytes.resize(size_t(size.QuadPart));
    size_t done = 0;
    while (done < bytes.size()) {
        // ReadFile takes a 32-bit count, so the file is read in pieces of at most 16 MiB.
        DWORD chunk = DWORD(std::min<size_t>(bytes.size() - done, 1u << 24));
        DWORD got = 0;
        if (!ReadFile(file, bytes.data() + done, chunk, &got, nullptr)) {
            error = path + ": cannot read it: " + errorText(GetLastError(), path);
            CloseHandle(file);
            return false;
        }
        if (got == 0) break;
        done += got;
    }
    // If the file ended earlier than its size said, this drops the zero-filled tail, which would
    // otherwise be taken for file content.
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
    // The length test comes first, so the comparisons never read past a short file. The RIFF size
    // at offset 4 is not looked at.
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
        // The ds64 body may be longer than 28 bytes, since a table can follow the fixed fields,
        // but it may not be shorter.
        if (bytes.size() < 12 + 8 + kDs64Size ||
            memcmp(bytes.data() + 12, "ds64", 4) != 0 ||
            le32(bytes.data() + 16) < kDs64Size) {
            error = path + ": an RF64 file without its ds64 chunk";
            return false;
        }
        // The ds64 body starts at 20, after the 12-byte header and the chunk's own tag and size.
        // Its first 8 bytes are the RIFF size, so the data size is read at 28.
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
    // A chunk needs 8 bytes for its tag and size; fewer left over at the end are ignored. The
    // condition also keeps `available` from wrapping below zero.
    while (pos + 8 <= bytes.size()) {
        const uint8_t* chunk = bytes.data() + pos;
        uint32_t size = le32(chunk + 4);
        size_t body = pos + 8;
        size_t available = bytes.size() - body;
        if (memcmp(chunk, "fmt ", 4) == 0) {
            // Unlike data, a partial fmt chunk is refused, because its fields are later read at
            // fixed offsets on the strength of fmtSize.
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
            // With 400 bytes left, a named size of 300 gives 300, one of 1000 gives 400 and sets
            // dataTruncated, and one of 0 gives 400 without setting it.
            chunks.dataSize =
                named <= available && !unset ? size_t(named) : available;
            chunks.dataTruncated = named > available && !unset;
            // With fmt already seen, nothing further is needed. When data comes first the walk
            // goes on to look for fmt, unless the size is unset, which leaves no way to tell where
            // the next chunk starts.
            if (chunks.fmt || unset) break;
        }
        // A chunk that runs past the end has no successor; stopping here also keeps the next
        // position from overflowing.
        if (size > available) break;
        // Chunks start at even offsets, so an odd body is followed by a pad byte its size does not
        // count: a 5-byte chunk at 12 has its body at 20 and the next chunk at 26.
        pos = body + size + (size & 1);
    }
    if (!chunks.fmt) {
        error = path + ": not a usable WAV file (no fmt chunk)";
        return false;
    }
    // The fields readFormat uses end at byte 16 of the chunk, so this check covers all its reads
    // outside the extensible part.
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
        // The sub-format GUID takes bytes 24 to 39 of the chunk.
        if (fmtSize < 40) {
            error = path + ": extensible fmt chunk too short (" +
                    std::to_string(fmtSize) + " bytes)";
            return false;
        }
        const uint8_t* guid = fmt + 24;
        uint16_t sub = le16(guid);
        // The GUID's first four bytes are the tag as a 32-bit value, so its upper half must be
        // zero before the lower half can be used as a tag.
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
    // Besides catching inconsistent headers, this ensures that the block align readWav divides by
    // is not zero and fits 16 bits. Six channels of 24 bits must give 18.
    if (blockAlign != channels * sampleBytes) {
        error = path + ": block align " + std::to_string(blockAlign) +
                " does not match " + std::to_string(channels) + " x " +
                std::to_string(bits) + " bits";
        return false;
    }
    // The channel mask of an extensible header is not carried over; format.channelMask keeps its
    // default of 0, "not known".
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
    // Filled apart from `audio`, so the caller's buffer is left untouched when any step fails.
    AudioBuffer result;
    // The order matters: the header supplies the RF64 data size findChunks needs, and findChunks
    // ensures the fmt chunk is long enough for readFormat.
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
    // The division drops an incomplete last frame: 1003 bytes of 16-bit stereo, at 4 bytes a
    // frame, give 250 frames and leave 3 bytes unused. No data at all gives zero frames and still
    // succeeds.
    const size_t frames = chunks.dataSize / result.format.blockAlign();
    const size_t samples = frames * result.format.channels;
    result.samples.resize(samples);
    decodeSamples(chunks.data, result.format.type, samples, result.samples.data());
    audio = std::move(result);
    return true;
}

}  // namespace refhost
