// A WAVEFORMATEX, with its extension when it has one, held by value.
#pragma once

#include <windows.h>
#include <mmreg.h>

#include <cstdint>
#include <vector>

namespace fake {

// KSDATAFORMAT_SUBTYPE_PCM and KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, defined here
// so that no GUID library is needed. (The system header's value macros give
// the GUID without the braces of its last field, which clang refuses.)
inline constexpr GUID kSubtypePcm = {
    0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
inline constexpr GUID kSubtypeFloat = {
    0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

class Format {
public:
    Format() = default;
    // A copy of `format` and its cbSize extra bytes; empty for null.
    static Format copyOf(const WAVEFORMATEX* format);

    static Format pcm(WORD channels, DWORD rate, WORD bits);
    static Format ieeeFloat(WORD channels, DWORD rate);  // 32-bit
    // WAVE_FORMAT_EXTENSIBLE; `subFormat` kSubtypePcm or kSubtypeFloat.
    // A mask of 0 picks the usual one for the channel count.
    static Format extensible(WORD channels, DWORD rate, WORD bits,
                             const GUID& subFormat, WORD validBits = 0,
                             DWORD channelMask = 0);
    // Extensible 32-bit float, as Windows' shared-mode mix formats are.
    static Format floatMix(WORD channels = 2, DWORD rate = 48000);
    // A format with some other tag (no extension), for refusal paths.
    static Format withTag(WORD tag, WORD channels, DWORD rate, WORD bits);

    bool empty() const { return bytes_.empty(); }
    const WAVEFORMATEX* get() const;
    // The extensible view; null unless the tag is WAVE_FORMAT_EXTENSIBLE
    // and the extension is there.
    const WAVEFORMATEXTENSIBLE* extensible() const;
    WORD tag() const { return empty() ? 0 : get()->wFormatTag; }
    WORD channels() const { return empty() ? 0 : get()->nChannels; }
    DWORD rate() const { return empty() ? 0 : get()->nSamplesPerSec; }
    WORD bits() const { return empty() ? 0 : get()->wBitsPerSample; }
    WORD blockAlign() const { return empty() ? 0 : get()->nBlockAlign; }

    // A CoTaskMemAlloc'ed copy, as GetMixFormat hands one out.
    WAVEFORMATEX* toTaskMem() const;

    // Same bytes (header and extension).
    bool operator==(const Format& other) const { return bytes_ == other.bytes_; }
    bool operator!=(const Format& other) const { return !(*this == other); }

private:
    std::vector<BYTE> bytes_;
};

}  // namespace fake
