// The layout of WAV and RF64 headers as the reader (wav_read.cpp) and the
// writer (wav_write.cpp) both know it: format tags, the sub-formats' GUID,
// the ds64 chunk, little-endian fields.
#pragma once

#include <cstdint>

namespace refhost::wav {

inline constexpr uint16_t kTagPcm = 0x0001;
inline constexpr uint16_t kTagFloat = 0x0003;
inline constexpr uint16_t kTagExtensible = 0xFFFE;
// RF64 (EBU Tech 3306): the body of the ds64 chunk, the RIFF size, the
// data size and the frame count as 64-bit values and an empty table. A file
// holds a JUNK chunk of that size after "WAVE" until it needs the ds64.
inline constexpr uint32_t kDs64Size = 28;
inline constexpr uint32_t kDs64Offset = 12;  // of the chunk's tag

// The sub-format GUIDs of PCM and float, {000000TT-0000-0010-8000-
// 00AA00389B71}, begin with the format tag as a 32-bit value; the 12 bytes
// after it are the same in both.
inline constexpr uint8_t kGuidTail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                          0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

inline uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) |
           (uint32_t(p[3]) << 24);
}
inline uint64_t le64(const uint8_t* p) {
    return uint64_t(le32(p)) | (uint64_t(le32(p + 4)) << 32);
}

}  // namespace refhost::wav
