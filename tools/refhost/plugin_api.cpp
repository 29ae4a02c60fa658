/*
 * Loads the sound plug-in, resolves its entry points and wraps them for the rest of the tool.
 * Plugin owns the module and the function table; Backend makes the calls and hands the plug-in a
 * table of its own functions with itself as context. When the plug-in calls back, those functions
 * turn the context into the Backend again, act on it and catch what the handlers throw. Device
 * records are checked and copied into Endpoints. A Backend has to be finalized before its Plugin
 * frees the module, since finalize calls into it.
 */
#include "refhost/plugin_api.h"

#include <cstring>

#include "refhost/console.h"

namespace refhost {

namespace {

// GetProcAddress gives a FARPROC; the detour through the generic function
// pointer type keeps the conversion to the real signature warning-free.
template <class Pfn>
Pfn entryPointCast(FARPROC proc) {
    return reinterpret_cast<Pfn>(reinterpret_cast<void (*)()>(proc));
}

// Never reads past `capacity`; a result equal to `capacity` means that no NUL was found, which
// endpointFromRecord reports.
size_t boundedLength(const char* text, size_t capacity) {
    const void* nul = memchr(text, '\0', capacity);
    return nul ? static_cast<size_t>(static_cast<const char*>(nul) - text)
               : capacity;
}

}  // namespace

Plugin::~Plugin() {
    if (module_) FreeLibrary(module_);
}

// All or nothing: an earlier module is freed first, then the entry points are gathered in
// `resolved` and kept only when every one is there. After a failure the object is empty, with no
// module and a cleared table.
bool Plugin::load(const std::wstring& path, std::string& error) {
    if (module_) {
        FreeLibrary(module_);
        module_ = nullptr;
    }
    api_ = EntryPoints{};
    HMODULE module = LoadLibraryW(path.c_str());
    if (!module) {
        DWORD code = GetLastError();
        error = "cannot load " + toUtf8(path) + ": " +
                systemMessage(code, toUtf8(path)) +
                " (error " + std::to_string(code) + ")";
        return false;
    }
    EntryPoints resolved;
    const char* missing = nullptr;
// Expanded once for each name in the entry point list. # and ## build the exported name and the
// matching PFN_ type from the same word, so the two can't drift apart; the first missing name
// skips the lookups after it.
#define REFHOST_RESOLVE(name, ret, params)                                 \
    if (!missing) {                                                        \
        FARPROC proc = GetProcAddress(module, "kvosoundbackend_" #name);   \
        if (proc) {                                                        \
            resolved.name =                                                \
                entryPointCast<PFN_kvosoundbackend_##name>(proc);          \
        } else {                                                           \
            missing = "kvosoundbackend_" #name;                            \
        }                                                                  \
    }
    SOUND_BACKEND_ENTRY_POINTS(REFHOST_RESOLVE)
#undef REFHOST_RESOLVE
    if (missing) {
        error = toUtf8(path) + " has no entry point " + missing;
        FreeLibrary(module);
        return false;
    }
    module_ = module;
    api_ = resolved;
    return true;
}

std::string Plugin::path() const {
    if (!module_) return {};
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        // When the path does not fit, the call fills the buffer and returns its size, so only a
        // smaller length is a whole path. A path of 300 characters returns 260 at first, then 300
        // once the buffer has 520.
        DWORD length = GetModuleFileNameW(module_, buffer.data(),
                                          static_cast<DWORD>(buffer.size()));
        if (length == 0) return {};
        if (length < buffer.size()) {
            buffer.resize(length);
            return toUtf8(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
}

// The returned name is preferred, then the text from the second argument; "?" means that no entry
// points are loaded, "(null)" that the plug-in gave neither.
std::string Plugin::codeName(int32_t code) const {
    if (!api_.getErrorString) return "?";
    const char* text = nullptr;
    const char* name = api_.getErrorString(code, &text);
    if (!name) name = text;
    return name ? name : "(null)";
}

std::string Plugin::describe(int32_t code) const {
    return std::to_string(code) + " " + codeName(code);
}

// Copies the id and name even when the record is inconsistent, and lists each mismatch in
// `problem`, which stays empty for a good record. An id of 4 bytes with idLength 5 gives "
// idLength 5 but the id has 4 bytes".
Endpoint endpointFromRecord(const SoundDeviceInfo& record,
                            std::string& problem) {
    problem.clear();
    Endpoint endpoint;
    size_t idLength = boundedLength(record.id, sizeof record.id);
    size_t nameLength = boundedLength(record.name, sizeof record.name);
    endpoint.id.assign(record.id, idLength);
    endpoint.name.assign(record.name, nameLength);
    if (idLength == sizeof record.id) problem += " id has no NUL;";
    if (nameLength == sizeof record.name) problem += " name has no NUL;";
    if (record.idLength != idLength) {
        problem += " idLength " + std::to_string(record.idLength) +
                   " but the id has " + std::to_string(idLength) + " bytes;";
    }
    if (record.nameLength != nameLength) {
        problem += " nameLength " + std::to_string(record.nameLength) +
                   " but the name has " + std::to_string(nameLength) +
                   " bytes;";
    }
    for (uint8_t byte : record.reserved) {
        if (byte != 0) {
            problem += " reserved bytes are not zero;";
            break;
        }
    }
    // Each piece starts with a blank and ends with ';', so callers can put the text right after a
    // colon.
    if (!problem.empty()) problem.pop_back();  // the last ';'
    return endpoint;
}

const char* directionName(DeviceDirection direction) {
    switch (direction) {
    case DEVICE_DIRECTION_PLAYBACK: return "playback";
    case DEVICE_DIRECTION_CAPTURE: return "capture";
    default: return "unknown direction";
    }
}

const char* logLevelName(LogLevel level) {
    switch (level) {
    case LOG_LEVEL_CRITICAL: return "Critical";
    case LOG_LEVEL_ERROR: return "Error";
    case LOG_LEVEL_WARNING: return "Warning";
    case LOG_LEVEL_DEBUG: return "Debug";
    case LOG_LEVEL_INFO: return "Info";
    case LOG_LEVEL_DETAIL: return "Detail";
    default: return "Level?";
    }
}

// ---- HostCallbacks defaults ---------------------------------------------

void HostCallbacks::deviceEvent(uint32_t, const char*, uint32_t) {}

int32_t HostCallbacks::playback(const char*, AudioBufferRecord&) { return 0; }

void HostCallbacks::capture(const char*, const AudioBufferRecord&,
                            const AudioBufferRecord*) {}

// ---- Backend --------------------------------------------------------------

Backend::Backend(const Plugin& plugin, HostCallbacks& callbacks,
                 const BackendOptions& options)
    : plugin_(plugin), callbacks_(callbacks), options_(options) {
    // The context is this object's address, so the object must stay in place while the plug-in may
    // call back.
    table_.hostContext = this;
    table_.deviceEventCallback = options_.deviceEvents ? &onDeviceEvent
                                                       : nullptr;
    table_.playbackCallback = &onPlayback;
    table_.captureCallback = &onCapture;
    // A negative level leaves the callback null, so onLog is not registered at all.
    table_.logCallback = options_.logLevel >= 0 ? &onLog : nullptr;
}

Backend::~Backend() { finalize(); }

// A second call while initialized changes nothing and reports success; backend_ is set only on
// success, so it doubles as the initialized flag.
int32_t Backend::initialize() {
    if (backend_) return BACKEND_OK;
    void* created = nullptr;
    int32_t result = api().initialize(&created, &table_);
    if (result == BACKEND_OK) backend_ = created;
    return result;
}

int32_t Backend::finalize() {
    if (!backend_) return BACKEND_OK;
    int32_t result = api().finalize(backend_);
    // Cleared even when finalize failed, so the destructor does not finalize the same backend
    // twice.
    backend_ = nullptr;
    return result;
}

namespace {

struct EnumContext {
    std::vector<Endpoint>* endpoints;
    bool failed;
};

// Called by the plug-in during enumDevices; an exception must not pass through its frames, so a
// failure is only marked here and reported after the call.
void collectEndpoint(const SoundDeviceInfo* record, void* userContext) {
    auto* context = static_cast<EnumContext*>(userContext);
    if (!record) {
        writeErr("wasrefhost: warning: enumDevices passed a null record\n");
        return;
    }
    try {
        std::string problem;
        context->endpoints->push_back(endpointFromRecord(*record, problem));
        if (!problem.empty()) {
            writeErr("wasrefhost: warning: record of " +
                     context->endpoints->back().id + ":" + problem + "\n");
        }
    } catch (...) {
        context->failed = true;
    }
}

}  // namespace

int32_t Backend::enumDevices(DeviceDirection direction,
                             std::vector<Endpoint>& endpoints) {
    endpoints.clear();
    EnumContext context{&endpoints, false};
    int32_t result =
        api().enumDevices(backend_, direction, &collectEndpoint, &context);
    if (context.failed) writeErr("wasrefhost: out of memory listing endpoints\n");
    return result;
}

int32_t Backend::defaultDevice(DeviceDirection direction, Endpoint& endpoint) {
    SoundDeviceInfo record;
    // Any field the plug-in leaves alone then reads as zero or an empty text.
    memset(&record, 0, sizeof record);
    int32_t result = api().getDefaultDevice(backend_, direction, &record);
    if (result != BACKEND_OK) return result;
    std::string problem;
    endpoint = endpointFromRecord(record, problem);
    if (!problem.empty()) {
        writeErr("wasrefhost: warning: default " +
                 std::string(directionName(direction)) + " record of " +
                 endpoint.id + ":" + problem + "\n");
    }
    return result;
}

void Backend::callbackFailed(const char* which) noexcept {
    // fetch_add returns the count before adding, so only the first failure sees 0 and writes.
    if (callbackFailures_.fetch_add(1) == 0) {
        writeErr(std::string("wasrefhost: the ") + which +
                 " callback failed (further failures are counted only)\n");
    }
}

void Backend::onDeviceEvent(void* context, uint32_t kind, const char* deviceId,
                            uint32_t value) {
    auto* self = static_cast<Backend*>(context);
    try {
        self->callbacks_.deviceEvent(kind, deviceId, value);
    } catch (...) {
        self->callbackFailed("device event");
    }
}

// No record or an exception counts as 0, the value the default playback callback returns too.
int32_t Backend::onPlayback(void* context, const char* deviceId,
                            AudioBufferRecord* record) {
    auto* self = static_cast<Backend*>(context);
    if (!record) return 0;
    try {
        return self->callbacks_.playback(deviceId, *record);
    } catch (...) {
        self->callbackFailed("playback");
        return 0;
    }
}

void Backend::onCapture(void* context, const char* deviceId,
                        AudioBufferRecord* capture, AudioBufferRecord* echo) {
    auto* self = static_cast<Backend*>(context);
    if (!capture) return;
    try {
        // `echo` is passed on unchecked as a pointer, so a handler must be ready for null;
        // `capture` is known to be there.
        self->callbacks_.capture(deviceId, *capture, echo);
    } catch (...) {
        self->callbackFailed("capture");
    }
}

void Backend::onLog(void* context, const char* source, const char* message,
                    LogLevel level) {
    auto* self = static_cast<Backend*>(context);
    // Higher numbers are more detailed: with logLevel 1, levels 0 and 1 pass and 2 is dropped.
    if (level > self->options_.logLevel) return;
    try {
        std::string line = "[";
        line += std::to_string(level);
        line += ' ';
        line += logLevelName(level);
        line += "] ";
        if (source && *source) {
            line += source;
            line += ": ";
        }
        line += message ? message : "(null)";
        line += '\n';
        writeErr(line);
    } catch (...) {
        self->callbackFailed("log");
    }
}

}  // namespace refhost
