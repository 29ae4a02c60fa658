// Samples as bytes: the PCM and float sample types of WAV files and of the
// plug-in's streams, to and from float. The one codec of the reference
// host and the end-to-end tests.
//
// Decoding divides by 2^(bits-1) (8-bit samples are unsigned, 128 is zero),
// so that -1 is the most negative value and the largest one lies a step
// below +1. Encoding is its inverse: the value is clipped to [-1, 1] (NaN
// becomes 0), scaled by 2^(bits-1), rounded to the nearest integer (ties to
// even; for 32-bit integers ties upwards) and the top clipped to
// 2^(bits-1)-1. Every value of 8, 16 or 24 bits decodes to a float that
// encodes back to the same bytes. Float samples pass unchanged, unclipped.
// Little-endian, packed (24-bit samples take 3 bytes); no allocation,
// so both may run on an audio thread. Plain C++ without Windows headers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sig {

enum class SampleType { UInt8, Int16, Int24, Int32, Float32 };

// 8, 16, 24 or 32.
uint32_t sampleBits(SampleType type);
inline uint32_t sampleBytes(SampleType type) { return sampleBits(type) / 8; }

// The sample type of a stream of the plug-in by its bits per sample: 16
// and 24 bits are integer PCM, 32 bits are float (the plug-in never
// negotiates 32-bit integers for the shared-mode engine's float mix
// format). False for any other size.
bool streamSampleType(uint32_t bits, SampleType& type);

// `samples` values of `type` at `bytes` as floats in `out`.
void decodeSamples(const void* bytes, SampleType type, size_t samples, float* out);
// `samples` floats from `in` as values of `type` at `bytes`.
void encodeSamples(const float* in, size_t samples, SampleType type, void* bytes);

}  // namespace sig
