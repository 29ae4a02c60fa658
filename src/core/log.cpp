/*
 * Passes messages to the host's log callback together with its hostContext, on the calling thread.
 */
#include "core/log.h"

#include "core/result.h"

namespace was {

void logMessage(const SoundBackendCallbacks& callbacks, const char* source,
                const std::string& message, LogLevel level) {
    if (callbacks.logCallback)
        callbacks.logCallback(callbacks.hostContext, source, message.c_str(),
                              level);
}

void logText(const SoundBackendCallbacks& callbacks, const char* source,
             const char* message, LogLevel level) noexcept {
    if (callbacks.logCallback)
        callbacks.logCallback(callbacks.hostContext, source, message, level);
}

int32_t logFailure(const SoundBackendCallbacks& callbacks, const char* source,
                   const char* tag, int32_t code, HRESULT hr) {
    // Tested here as well as in logMessage, so that no text is built without a listener. A null
    // tag becomes an empty one, since std::string must not be constructed from null.
    if (callbacks.logCallback)
        logMessage(callbacks, source,
                   std::string(tag ? tag : "") + formatResultMessage(code, hr),
                   LOG_LEVEL_ERROR);
    return code;
}

}  // namespace was
