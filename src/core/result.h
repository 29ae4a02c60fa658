// Result codes and the texts made from them: code names, HRESULT texts,
// UTF-16 to UTF-8 conversion and the common shape of every error message.
// No state; every function is safe on any thread.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "sound_backend.h"

namespace was {

// Static name of a result code, as SOUND_BACKEND_RESULT_CODES in the host
// header gives it; "unknown error" for a code without one.
const char* getErrorString(int32_t code);

// Text of an HRESULT, never empty.
std::string getHResultString(HRESULT hr);

// Converts a NUL-terminated UTF-16 string into `out` (capacity in bytes).
// Returns the bytes written including the NUL, or -6 (buffer too small,
// "buffer too small" on standard error) or -1 (other failure, the last
// error's text on standard error).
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
