// Small helpers for the stream formats of WASAPI: the two subformat GUIDs
// the negotiation knows, and a checked view of a WAVE_FORMAT_EXTENSIBLE
// format (only when the format is long enough to be one).
#pragma once

#include <windows.h>
#include <mmreg.h>

namespace was {

// KSDATAFORMAT_SUBTYPE_PCM
inline constexpr GUID kSubtypePcm = {
    0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
// KSDATAFORMAT_SUBTYPE_IEEE_FLOAT
inline constexpr GUID kSubtypeIeeeFloat = {
    0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

inline constexpr WORD kExtensibleExtraBytes =
    sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);

// The extensible view, or null when the tag is not WAVE_FORMAT_EXTENSIBLE
// or cbSize is too small to hold the extension.
inline const WAVEFORMATEXTENSIBLE* asExtensible(const WAVEFORMATEX* format) {
    if (!format || format->wFormatTag != WAVE_FORMAT_EXTENSIBLE ||
        format->cbSize < kExtensibleExtraBytes)
        return nullptr;
    return reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(format);
}
inline WAVEFORMATEXTENSIBLE* asExtensible(WAVEFORMATEX* format) {
    if (!format || format->wFormatTag != WAVE_FORMAT_EXTENSIBLE ||
        format->cbSize < kExtensibleExtraBytes)
        return nullptr;
    return reinterpret_cast<WAVEFORMATEXTENSIBLE*>(format);
}

inline bool sameGuid(const GUID& a, const GUID& b) {
    return IsEqualGUID(a, b) != FALSE;
}

}  // namespace was
