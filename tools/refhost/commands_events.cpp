// events: device events as the plug-in delivers them, until a time limit
// or Ctrl+C.
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "refhost/commands.h"
#include "refhost/console.h"

namespace refhost {

namespace {

// Watches the plug-in's device events through a Backend and prints them until a wait ends.
// runEvents sets up the stop signal, then the printer, then the backend that calls the printer,
// and sleeps in stop.wait while events arrive through EventPrinter::deviceEvent. Finalizing the
// backend comes before the summary line, so that events delivered up to then are in the count.
struct EventsArgs {
    // Negative can stand for "no limit" because the option accepts nothing below 0. A limit of 0
    // is valid and ends the wait at once.
    double seconds = -1.0;  // no limit

    std::vector<Option> options() {
        return {
            Option::other("--seconds N",
                          [this](const std::string& text) -> std::string {
                              if (parseNumber(text, 0.0, 1.0e6, seconds)) return {};
                              return "wants a number of seconds from 0 to "
                                     "1000000, not '" + text + "'";
                          },
                          "stop after N seconds"),
        };
    }
};

std::string eventsHelp() {
    return "usage: wasrefhost events [--seconds N]\n"
           "\n"
           "Creates a backend with a device-event callback and prints each event\n"
           "as it arrives, one line each: the time since the start, the kind, the\n"
           "endpoint id and the meaning of the value. Ends after N seconds (a\n"
           "decimal number; default: no limit) or on Ctrl+C, then finalizes the\n"
           "backend.\n"
           "\n" +
           optionHelp(EventsArgs().options());
}

std::string kindName(uint32_t kind) {
    switch (kind) {
    case DEVICE_EVENT_DEFAULT_DEVICE_CHANGED: return "DefaultDeviceChanged";
    case DEVICE_EVENT_DEVICE_ADDED: return "DeviceAdded";
    case DEVICE_EVENT_DEVICE_REMOVED: return "DeviceRemoved";
    case DEVICE_EVENT_DEVICE_STATE_CHANGED: return "DeviceStateChanged";
    // An unknown kind is printed by its number and not dropped, so no event goes unseen.
    default: return "kind " + std::to_string(kind);
    }
}

// The raw number comes first in each case, and a meaning follows only for kinds whose value is
// decoded here. Added and removed devices show the bare number.
std::string valueMeaning(uint32_t kind, uint32_t value) {
    std::string number = "value " + std::to_string(value);
    switch (kind) {
    case DEVICE_EVENT_DEFAULT_DEVICE_CHANGED:
        if (value == DEVICE_DIRECTION_PLAYBACK) return number + " (playback)";
        if (value == DEVICE_DIRECTION_CAPTURE) return number + " (capture)";
        return number + " (unknown direction)";
    case DEVICE_EVENT_DEVICE_STATE_CHANGED:
        switch (value) {
        case DEVICE_STATE_VALUE_ACTIVE: return number + " (active)";
        case DEVICE_STATE_VALUE_UNPLUGGED: return number + " (unplugged)";
        case DEVICE_STATE_VALUE_DISABLED:
            return number + " (disabled or not present)";
        case DEVICE_STATE_VALUE_FORMAT_CHANGED:
            return number + " (format changed, or the open device failed)";
        default: return number + " (unknown state)";
        }
    default:
        return number;
    }
}

std::string elapsed(double seconds) {
    char text[32];
    snprintf(text, sizeof text, "+%.3fs", seconds);
    return text;
}

// Its start time is the one that runEvents uses for the closing line, so both count from the same
// moment. The counter is atomic, so callbacks may raise it on another thread while it is read.
class EventPrinter : public HostCallbacks {
public:
    explicit EventPrinter(double start) : start_(start) {}

    void deviceEvent(uint32_t kind, const char* deviceId,
                     uint32_t value) override {
        count_.fetch_add(1);
        // The line is put together first and written with a single call, so its parts are not
        // written separately.
        writeOut(elapsed(secondsSinceStart() - start_) + " " + kindName(kind) +
                 " " + (deviceId ? deviceId : "(no id)") + " " +
                 valueMeaning(kind, value) + "\n");
    }

    uint32_t count() const { return count_.load(); }

private:
    double start_;
    std::atomic<uint32_t> count_{0};
};

int runEvents(CommandContext& context) {
    EventsArgs args;
    if (!readArgs(kEventsCommand.name, context.args, args.options())) {
        return kExitUsage;
    }
    const double seconds = args.seconds;

    StopSignal stop;
    if (!stop.ready()) return kExitFailure;

    const double start = secondsSinceStart();
    EventPrinter printer(start);
    // Declared after the printer and so destroyed before it: the backend never holds a reference
    // to a printer that is gone.
    Backend backend(context.plugin, printer, context.backendOptions(true));
    int32_t result = backend.initialize();
    if (result != BACKEND_OK) {
        return callFailed(context.plugin, "initialize", result);
    }

    if (seconds < 0) {
        writeOut("watching device events until Ctrl+C\n");
    } else {
        char text[96];
        snprintf(text, sizeof text,
                 "watching device events for %g s (Ctrl+C stops)\n", seconds);
        writeOut(text);
    }
    // Rounded to the nearest millisecond: 0.25 s gives 250. The largest accepted value, 1000000 s,
    // gives 1000000000 ms, which fits a DWORD and stays below INFINITE.
    DWORD limit = seconds < 0 ? INFINITE
                              : static_cast<DWORD>(seconds * 1000.0 + 0.5);
    bool interrupted = stop.wait(limit);

    result = backend.finalize();
    char text[96];
    snprintf(text, sizeof text, "%s after %.1f s: %u event(s)\n",
             interrupted ? "stopped by Ctrl+C" : "time is up",
             secondsSinceStart() - start, printer.count());
    writeOut(text);
    // Checked only after the summary, so the count is printed even when finalizing failed.
    if (result != BACKEND_OK) {
        return callFailed(context.plugin, "finalize", result);
    }
    return kExitOk;
}

}  // namespace

const Command kEventsCommand = {
    "events", "print device events as they arrive", &eventsHelp, &runEvents, true};

}  // namespace refhost
