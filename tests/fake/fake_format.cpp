/*
 * Builds WAVEFORMATEX data as one owned run of bytes, header first and extension straight after,
 * so that a format can be copied and compared whole. The factories fill a structure on the stack
 * and pass it to copyOf, which decides how many bytes belong to it. The accessors then view those
 * bytes in place, so their pointers last only as long as the Format does and its bytes are not
 * replaced.
 */
#include "fake/fake_format.h"

#include <objbase.h>
#include <ks.h>
#include <ksmedia.h>

#include <cstring>

namespace fake {

namespace {

// A count without a usual layout, such as 3, gives 0, which extensible() then stores as the mask.
DWORD usualMask(WORD channels) {
    switch (channels) {
        case 1: return SPEAKER_FRONT_CENTER;
        case 2: return SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
        case 4: return KSAUDIO_SPEAKER_QUAD;
        case 6: return KSAUDIO_SPEAKER_5POINT1;
        case 8: return KSAUDIO_SPEAKER_7POINT1_SURROUND;
        default: return 0;
    }
}

WAVEFORMATEX header(WORD tag, WORD channels, DWORD rate, WORD bits) {
    WAVEFORMATEX format = {};
    format.wFormatTag = tag;
    format.nChannels = channels;
    format.nSamplesPerSec = rate;
    format.wBitsPerSample = bits;
    // For 2 channels of 32 bits at 48000 Hz this gives 2 * 32 / 8 = 8 bytes a frame, and 384000
    // bytes a second below.
    format.nBlockAlign = static_cast<WORD>(channels * bits / 8);
    format.nAvgBytesPerSec = format.nBlockAlign * rate;
    format.cbSize = 0;
    return format;
}

}  // namespace

Format Format::copyOf(const WAVEFORMATEX* format) {
    Format copy;
    if (!format) return copy;
    size_t size = sizeof(WAVEFORMATEX);
    // Plain PCM has no extension, so its cbSize is ignored and may hold anything. For other tags
    // it must be true, since that many bytes past the header are read.
    if (format->wFormatTag != WAVE_FORMAT_PCM) size += format->cbSize;
    copy.bytes_.resize(size);
    std::memcpy(copy.bytes_.data(), format, size);
    return copy;
}

Format Format::pcm(WORD channels, DWORD rate, WORD bits) {
    WAVEFORMATEX format = header(WAVE_FORMAT_PCM, channels, rate, bits);
    return copyOf(&format);
}

Format Format::ieeeFloat(WORD channels, DWORD rate) {
    WAVEFORMATEX format = header(WAVE_FORMAT_IEEE_FLOAT, channels, rate, 32);
    return copyOf(&format);
}

Format Format::withTag(WORD tag, WORD channels, DWORD rate, WORD bits) {
    WAVEFORMATEX format = header(tag, channels, rate, bits);
    return copyOf(&format);
}

Format Format::extensible(WORD channels, DWORD rate, WORD bits,
                          const GUID& subFormat, WORD validBits,
                          DWORD channelMask) {
    WAVEFORMATEXTENSIBLE format = {};
    format.Format = header(WAVE_FORMAT_EXTENSIBLE, channels, rate, bits);
    // Counts only the bytes after the header; copyOf adds it back and so copies the whole
    // structure.
    format.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    format.Samples.wValidBitsPerSample = validBits ? validBits : bits;
    format.dwChannelMask = channelMask ? channelMask : usualMask(channels);
    format.SubFormat = subFormat;
    return copyOf(&format.Format);
}

Format Format::floatMix(WORD channels, DWORD rate) {
    return extensible(channels, rate, 32, kSubtypeFloat);
}

const WAVEFORMATEX* Format::get() const {
    return empty() ? nullptr
                   : reinterpret_cast<const WAVEFORMATEX*>(bytes_.data());
}

const WAVEFORMATEXTENSIBLE* Format::extensible() const {
    // An empty format has tag 0 and stops here. The size test catches a header that carries the
    // tag but too small a cbSize.
    if (tag() != WAVE_FORMAT_EXTENSIBLE ||
        bytes_.size() < sizeof(WAVEFORMATEXTENSIBLE))
        return nullptr;
    return reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(bytes_.data());
}

// The caller owns the result and frees it with CoTaskMemFree. Null means an empty format or a
// failed allocation.
WAVEFORMATEX* Format::toTaskMem() const {
    if (empty()) return nullptr;
    auto* copy = static_cast<WAVEFORMATEX*>(CoTaskMemAlloc(bytes_.size()));
    if (copy) std::memcpy(copy, bytes_.data(), bytes_.size());
    return copy;
}

}  // namespace fake
