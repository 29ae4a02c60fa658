// Messages for the host's log callback. Nothing is logged when the host
// gave no callback. Failure helpers build the common message, log it at
// the error level and hand back the result code, so that a call site that
// checks an HRESULT reads in one line.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "sound_backend.h"

namespace was {

// What the plug-in reports when it cannot create one of its events. The
// text (with "int" for "in"): odd, kept (docs/architecture.md).
inline constexpr char kCreateEventError[] = "Error int CreateEvent";

void logMessage(const SoundBackendCallbacks& callbacks, const char* source,
                const std::string& message, LogLevel level);
// A fixed text, for where nothing may be allocated (after an exception):
// never throws.
void logText(const SoundBackendCallbacks& callbacks, const char* source,
             const char* message, LogLevel level) noexcept;

// Logs tag + formatResultMessage(code, hr) at LOG_LEVEL_ERROR; returns code.
int32_t logFailure(const SoundBackendCallbacks& callbacks, const char* source,
                   const char* tag, int32_t code, HRESULT hr);

}  // namespace was
