// wasbench_host: the benchmark host. It loads the plug-in by name (or the
// one --dll names), resolves its entry points with GetProcAddress and
// drives the bare loop's streams through them: "Microphone" captured,
// "Speakers" played, "Monitor of Speakers" captured for the round trip,
// with --echo "Speakers" attached to the capture device as echo reference.
// Its callbacks do the bare loop's host work (measure.h).
//
//   wasbench_host.exe [--seconds S] [--warmup S] [--echo] [--dll PATH]
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "measure.h"
#include "sound_backend.h"

namespace {

// The entry list macro is expanded twice, here to declare one null pointer per entry and in wmain
// to resolve it, so an entry added to the list gets both without further edits.
struct EntryPoints {
#define BENCH_DECLARE(name, ret, params) PFN_kvosoundbackend_##name name = nullptr;
    SOUND_BACKEND_ENTRY_POINTS(BENCH_DECLARE)
#undef BENCH_DECLARE
};

// The devices' context ids.
constexpr uint32_t kCaptureContext = 1;
constexpr uint32_t kPlaybackContext = 2;
// The microphone and the monitor are both capture devices and share onCapture; this id is what
// tells their packets apart there.
constexpr uint32_t kMonitorContext = 3;

// What the callbacks need: the host and the negotiated channel counts.
struct Context {
    // The channel counts and the playback rate are written by the open and associate calls in
    // Run::execute, before any device is started, and from then on the callbacks just read them.
    bench::Host* host;
    uint32_t captureChannels = 0;
    uint32_t monitorChannels = 0;
    uint32_t playbackChannels = 0;
    uint32_t playbackRate = 0;
    uint32_t echoChannels = 0;
};

// Monitor packets go to the host as a frame count, microphone packets as a sample count: 480
// frames of a 2-channel stream are passed on as 960 samples.
void onCapture(void* hostContext, const char*, AudioBufferRecord* capture,
               AudioBufferRecord* echo) {
    auto& context = *static_cast<Context*>(hostContext);
    if (capture->contextId == kMonitorContext) {
        context.host->monitor(static_cast<const float*>(capture->data), capture->frameCount);
        return;
    }
    // A packet may come without an echo record; the host then gets a null pointer and a length of
    // 0.
    context.host->capture(static_cast<const float*>(capture->data),
                          static_cast<size_t>(capture->frameCount) * context.captureChannels,
                          echo ? static_cast<const float*>(echo->data) : nullptr,
                          echo ? static_cast<size_t>(echo->frameCount) * context.echoChannels
                               : 0);
}

// Returns the full frame count, as the host is asked to fill the whole span.
int32_t onPlayback(void* hostContext, const char*, AudioBufferRecord* record) {
    auto& context = *static_cast<Context*>(hostContext);
    context.host->playback(static_cast<float*>(record->data), record->frameCount,
                           context.playbackChannels, context.playbackRate);
    return static_cast<int32_t>(record->frameCount);
}

// Lower level values are the more severe ones, so this lets errors and anything below them in
// value through. A null source or message prints as empty text.
void onLog(void*, const char* source, const char* message, LogLevel level) {
    if (level > LOG_LEVEL_ERROR) return;
    bench::sayError(std::string("wasbench_host: plug-in: ") + (source ? source : "") +
                    ": " + (message ? message : ""));
}

// Copies each record into the vector, so findEndpoint can search the list after the enumeration
// has returned.
void collect(const SoundDeviceInfo* device, void* userContext) {
    static_cast<std::vector<SoundDeviceInfo>*>(userContext)->push_back(*device);
}

// The id of the endpoint of `direction` named `name`, or "".
std::string findEndpoint(const EntryPoints& api, void* backend,
                         DeviceDirection direction, const char* name) {
    std::vector<SoundDeviceInfo> devices;
    api.enumDevices(backend, direction, &collect, &devices);
    // strnlen keeps the reads inside the fixed arrays even when a name or id fills its array
    // without a terminator. If two endpoints share the name, the first one listed wins.
    for (const SoundDeviceInfo& device : devices)
        if (std::string(device.name, strnlen(device.name, sizeof device.name)) == name)
            return std::string(device.id, strnlen(device.id, sizeof device.id));
    return {};
}

// Owns the backend from initialize to finalize. execute may return false at any step, because the
// destructor undoes whatever had been reached by then. The entry points and options are held by
// reference and must outlive the object.
class Run {
public:
    Run(const EntryPoints& api, const bench::Options& options)
        : api_(api), options_(options) {}
    // Devices go in the reverse of the order they were opened, each stopped before it is closed.
    // The DSP lock is taken per call and is free again during the wait, since device threads take
    // it around their callbacks and could otherwise be held up. Finalize comes last because the
    // calls before it need the backend.
    ~Run() {
        if (!backend_) return;
        for (auto it = opened_.rbegin(); it != opened_.rend(); ++it) {
            locked([&] { return api_.stopDevice(backend_, it->direction, it->id.c_str(), it->contextId); });
            locked([&] { return api_.closeDevice(backend_, it->direction, it->id.c_str(), it->contextId); });
        }
        api_.waitForClosedDevices(backend_);
        api_.finalize(backend_);
    }

    bool execute(bench::Host& host) {
        // The table has to be complete before initialize receives its address. Table and context
        // are members, so they still exist while the destructor body stops the devices and
        // finalizes.
        context_.host = &host;
        table_.hostContext = &context_;
        table_.captureCallback = &onCapture;
        table_.playbackCallback = &onPlayback;
        table_.logCallback = &onLog;
        if (!check("initialize", api_.initialize(&backend_, &table_))) return false;
        const std::string capture = endpoint(DEVICE_DIRECTION_CAPTURE, bench::kCaptureName);
        const std::string playback = endpoint(DEVICE_DIRECTION_PLAYBACK, bench::kPlaybackName);
        const std::string monitor = endpoint(DEVICE_DIRECTION_CAPTURE, bench::kMonitorName);
        // Tested after all three lookups, so one run reports every missing endpoint.
        if (capture.empty() || playback.empty() || monitor.empty()) return false;
        uint32_t bits = 0, mask = 0, rate = 0, monitorRate = 0;
        // The chain stops at the first failure; devices opened before it are already in opened_
        // and get closed by the destructor.
        if (!open(DEVICE_DIRECTION_CAPTURE, capture, kCaptureContext, context_.captureChannels,
                  bits, rate, mask) ||
            !open(DEVICE_DIRECTION_PLAYBACK, playback, kPlaybackContext,
                  context_.playbackChannels, bits, context_.playbackRate, mask) ||
            !open(DEVICE_DIRECTION_CAPTURE, monitor, kMonitorContext, context_.monitorChannels,
                  bits, monitorRate, mask))
            return false;
        // These need the formats that the opens returned, and must precede startDevice, after
        // which callbacks may arrive on other threads.
        host.preparePlayback(context_.playbackRate);
        host.prepareMonitor(monitorRate, context_.monitorChannels);
        // The reference is attached to the capture device already opened under kCaptureContext,
        // and before the start, so echoChannels is set by the time onCapture multiplies by it.
        if (options_.echo) {
            const std::string echo = endpoint(DEVICE_DIRECTION_PLAYBACK, bench::kEchoName);
            uint32_t echoContext = 0;
            if (echo.empty() ||
                !check("associateAECDevice", locked([&] {
                           return api_.associateAECDevice(backend_, capture.c_str(), echo.c_str(),
                                                          kCaptureContext, &context_.echoChannels,
                                                          &bits, &rate, &echoContext);
                       })))
                return false;
        }
        // Starts in opening order: capture, playback, monitor. A failure leaves the earlier ones
        // running until the destructor stops them.
        for (const Opened& device : opened_) {
            if (!check("startDevice", locked([&] {
                           return api_.startDevice(backend_, device.direction, device.id.c_str(),
                                                   device.contextId);
                       })))
                return false;
        }
        host.measure();
        return true;
    }

private:
    // The three values that identify a device to the start, stop and close calls.
    struct Opened {
        DeviceDirection direction;
        std::string id;
        uint32_t contextId;
    };

    // Runs the call under the DSP lock and returns its result. The guard is created right after
    // the lock is taken, and its destructor runs once the return value has been computed, so the
    // lock is also released if the call throws.
    template <class Call>
    int32_t locked(Call call) {
        struct Unlock {
            const EntryPoints& api;
            void* backend;
            ~Unlock() { api.unlockDSP(backend); }
        };
        api_.lockDSP(backend_);
        Unlock unlock{api_, backend_};
        return call();
    }

    bool check(const char* what, int32_t code) {
        if (code == BACKEND_OK) return true;
        const char* text = nullptr;
        const char* name = api_.getErrorString(code, &text);
        bench::sayError(std::string("wasbench_host: ") + what + " failed: " +
                        std::to_string(code) + " " + (name ? name : "?"));
        return false;
    }

    std::string endpoint(DeviceDirection direction, const char* name) {
        std::string id = findEndpoint(api_, backend_, direction, name);
        if (id.empty())
            bench::sayError(std::string("wasbench_host: no endpoint named \"") + name + "\"");
        return id;
    }

    bool open(DeviceDirection direction, const std::string& id, uint32_t contextId,
              uint32_t& channels, uint32_t& bits, uint32_t& rate, uint32_t& mask) {
        const int32_t code = locked([&] {
            return api_.openDevice(backend_, direction, id.c_str(), contextId, &channels, &bits,
                                   &rate, &mask);
        });
        if (!check("openDevice", code)) return false;
        // Recorded before the format check, so that a device refused for not being 32-bit is still
        // closed by the destructor.
        opened_.push_back({direction, id, contextId});
        if (bits == 32) return true;
        bench::sayError("wasbench_host: the device format is not 32-bit float");
        return false;
    }

    const EntryPoints& api_;
    const bench::Options& options_;
    Context context_{};
    SoundBackendCallbacks table_{};
    void* backend_ = nullptr;
    std::vector<Opened> opened_;
};

// The step through void (*)() avoids the warning some compilers give for a direct cast between
// unrelated function pointer types.
template <class Pfn>
Pfn entryPointCast(FARPROC proc) {
    return reinterpret_cast<Pfn>(reinterpret_cast<void (*)()>(proc));
}

}  // namespace

// Exits with 2 for bad options, 1 when loading, running or reporting fails, and 0 otherwise.
int wmain(int argc, wchar_t** argv) {
    bench::Options options;
    std::string error;
    if (!bench::parseOptions(argc, argv, true, options, error)) {
        bench::sayError("wasbench_host: " + error);
        return 2;
    }
    const std::wstring path = options.dll.empty() ? L"windowsaudiosession_win64.dll" : options.dll;
    HMODULE module = LoadLibraryW(path.c_str());
    if (!module) {
        bench::sayError("wasbench_host: cannot load " + bench::toUtf8(path) + " (error " +
                        std::to_string(GetLastError()) + ")");
        return 1;
    }
    EntryPoints api;
    const char* missing = nullptr;
// The stringised name forms the export to look up: initialize becomes
// "kvosoundbackend_initialize". Resolution carries on past a failure but keeps the first missing
// name for the message, and no pointer is called before that check.
#define BENCH_RESOLVE(name, ret, params)                                              \
    api.name = entryPointCast<PFN_kvosoundbackend_##name>(                            \
        GetProcAddress(module, "kvosoundbackend_" #name));                            \
    if (!api.name && !missing) missing = "kvosoundbackend_" #name;
    SOUND_BACKEND_ENTRY_POINTS(BENCH_RESOLVE)
#undef BENCH_RESOLVE
    if (missing) {
        bench::sayError("wasbench_host: " + bench::toUtf8(path) + " has no " + missing);
        return 1;
    }
    bench::Host host(options);
    bool ok;
    {
        // The inner scope makes the Run destructor finish before the report is made and before
        // FreeLibrary unmaps the code that its calls and the device threads run in.
        Run run(api, options);
        ok = run.execute(host);
    }  // streams stopped, devices closed and gone, backend finalized
    const bool reported = ok && host.report("plugin", false);
    FreeLibrary(module);
    return reported ? 0 : 1;
}
