// Result codes and the texts made from them: code names, HRESULT texts,
// UTF-16 to UTF-8 conversion and the common shape of every error message.
// No state; every function is safe on any thread.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "sound_backend.h"

namespace was {

// The result codes without a name in the host header (getErrorString calls
// each "unknown error"), all in one place.
// The capture loop's packet wait failed, or timed out too often in a row.
constexpr int32_t kResultPacketWaitFailed = -110;
// The echo reference's GetDevicePeriod failed.
constexpr int32_t kResultDevicePeriodFailed = -108;
// A UTF-8 / UTF-16 conversion failed for another reason than the room.
constexpr int32_t kResultConversionFailed = -1;

// Static name of a result code, as SOUND_BACKEND_RESULT_CODES in the host
// header gives it; "unknown error" for a code without one.
const char* getErrorString(int32_t code);

// Text of an HRESULT, never empty.
std::string getHResultString(HRESULT hr);

// Converts a NUL-terminated UTF-16 string into `out` (capacity in bytes).
// Returns the bytes written including the NUL, or BACKEND_BUFFER_TOO_SMALL
// ("buffer too small" on standard error) or kResultConversionFailed (other
// failure, the last error's text on standard error).
int32_t wideToUtf8(const wchar_t* wide, char* out, int capacity);

// "error %d: %s" for the calling thread's last Windows error.
std::string getLastErrorString();

// name(code) ": " getHResultString(hr) " (0x" hex(hr) ")"
std::string formatResultMessage(int32_t code, HRESULT hr);

// The system's message for hr (FormatMessageW), as UTF-16; empty when the
// system has none. The trailing line break is kept.
std::wstring systemMessage(DWORD code);

// One line and a flush on the process's standard output or error.
void writeStdout(const std::string& line);
void writeStderr(const std::string& line);

}  // namespace was
