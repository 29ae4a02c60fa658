// Small helpers for the stream formats of WASAPI: the two subformat GUIDs
// the negotiation knows, a checked view of a WAVE_FORMAT_EXTENSIBLE format
// (only when the format is long enough to be one), and copies of a format
// in COM task memory.
#pragma once

#include <windows.h>
#include <mmreg.h>
#include <objbase.h>

#include <cstddef>
#include <cstring>

#include "core/platform.h"
#include "core/raii.h"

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

// 32-bit float samples: WAVE_FORMAT_IEEE_FLOAT, or WAVE_FORMAT_EXTENSIBLE
// with the IEEE float subformat.
inline bool isFloat32(const WAVEFORMATEX& format) {
    if (format.wBitsPerSample != 32) return false;
    if (format.wFormatTag == WAVE_FORMAT_IEEE_FLOAT) return true;
    const WAVEFORMATEXTENSIBLE* extensible = asExtensible(&format);
    return extensible && sameGuid(extensible->SubFormat, kSubtypeIeeeFloat);
}

// The bytes of a format: the header and its cbSize extra bytes (none for
// WAVE_FORMAT_PCM, whose cbSize is ignored).
inline size_t formatBytes(const WAVEFORMATEX& format) {
    if (format.wFormatTag == WAVE_FORMAT_PCM) return sizeof(WAVEFORMATEX);
    return sizeof(WAVEFORMATEX) + format.cbSize;
}

// A copy of `format` in a new block of COM task memory, behind the
// CopyFormat fault point; empty when the memory cannot be had.
inline CoTaskMem<WAVEFORMATEX> copyFormat(const WAVEFORMATEX& format) {
    CoTaskMem<WAVEFORMATEX> copy;
    if (faultHit(FaultPoint::CopyFormat)) return copy;
    const size_t bytes = formatBytes(format);
    copy.Reset(static_cast<WAVEFORMATEX*>(CoTaskMemAlloc(bytes)));
    if (copy) std::memcpy(copy.Get(), &format, bytes);
    return copy;
}

}  // namespace was
