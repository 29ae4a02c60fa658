// list: what the plug-in reports about itself and the machine's endpoints.
#include <algorithm>
#include <string>
#include <vector>

#include "refhost/commands.h"
#include "refhost/console.h"
#include "refhost/json.h"
#include "refhost/stream.h"

namespace refhost {

namespace {

// The switches of list. options() ties each one to a field here, so the object has to stay alive
// for as long as the options are in use. Both fields stay false unless their switch is given.
struct ListArgs {
    bool formats = false, json = false;

    // Used twice: runList parses with these options and listHelp prints them, so an option added
    // here shows up in both. The usage line at the top of listHelp is written by hand and needs
    // the same change.
    std::vector<Option> options() {
        return {
            Option::flag("--formats", formats,
                         "open each endpoint briefly and show the format\n"
                         "the plug-in negotiates for it"),
            Option::flag("--json", json, kJsonHelp),
        };
    }
};

std::string listHelp() {
    // The temporary ListArgs at the end lives until this whole expression has been evaluated, long
    // enough for optionHelp to read options that refer to its fields.
    return "usage: wasrefhost list [--formats] [--json]\n"
           "\n"
           "Calls isSupported and getInfo, creates a backend, lists the active\n"
           "capture and playback endpoints (by name, then id: the same order in\n"
           "every run, whatever order the system reports them in) and the default\n"
           "endpoint of each direction, then finalizes the backend. One endpoint\n"
           "per line: its number (which the other commands take for it), its id\n"
           "and its name (both UTF-8 as the plug-in reports them), two spaces\n"
           "apart, and, with --formats, the stream format in brackets.\n"
           "\n"
           "A direction without any active endpoint has no default; that is\n"
           "reported as \"none\" and is not a failure. When a call fails, the\n"
           "endpoints reported before it are still shown, the remaining steps\n"
           "still run and the exit status is 1.\n"
           "\n" +
           optionHelp(ListArgs().options());
}

// Shared by the listing and the default's line, so that one endpoint reads the same in both
// places.
std::string endpointLine(const Endpoint& endpoint) {
    return endpoint.id + "  " + endpoint.name;
}

// Where list's output goes: the text as it is known, or into the document,
// which the caller writes.
class ListOutput {
public:
    // Without a caller's document, document_ refers to this object's own unused_. A copy would go
    // on referring to the original's member, so pass the object by reference, as the functions
    // below do.
    explicit ListOutput(Json* json) : json_(json), document_(json ? *json : unused_) {}
    // Silent while a document is wanted: the text would otherwise mix with the JSON that runList
    // writes to the same output.
    void say(const std::string& text) const {
        if (!json_) writeOut(text);
    }
    // Valid in both modes, so the steps fill it without asking which one is on. In text mode the
    // content is dropped together with this object.
    Json& document() { return document_; }

private:
    Json* json_;
    Json unused_;
    Json& document_;
};

// isSupported and getInfo; false with the exit code when one fails.
bool describePlugin(const Plugin& plugin, ListOutput& out, int& exitCode) {
    const EntryPoints& api = plugin.api();
    Json& document = out.document();
    int32_t supported = api.isSupported();
    // Recorded before the result is tested, so that a refusal still leaves its code and name in
    // the document.
    document.set("isSupported", Json::object()
                                    .set("code", supported)
                                    .set("name", plugin.codeName(supported)));
    out.say("isSupported: " + plugin.describe(supported) + "\n");
    if (supported != BACKEND_OK) {
        exitCode = callFailed(plugin, "isSupported", supported);
        return false;
    }

    // A null record ends the listing here, before any backend is created; "info" then keeps the
    // null that listEndpoints gave it.
    const SoundBackendInfo* info = api.getInfo();
    if (!info) {
        writeErr("wasrefhost: getInfo returned no record\n");
        exitCode = kExitFailure;
        return false;
    }
    // The record may come without a name, and a std::string must not be built from a null pointer.
    // Such a name is shown as "".
    const std::string infoName = info->name ? info->name : "";
    document.set("info", Json::object()
                             .set("name", infoName)
                             .set("apiVersion", info->apiVersion)
                             .set("priority", info->priority));
    out.say("info: name \"" + infoName + "\", apiVersion " +
            std::to_string(info->apiVersion) + ", priority " +
            std::to_string(info->priority) + "\n");
    return true;
}

// An endpoint's entry, with `formats` the format the plug-in negotiates
// for it: its line's end in `text`; a failure to open it on standard error
// and in `exitCode`.
Json endpointEntry(Backend& backend, DeviceDirection direction,
                   const Endpoint& endpoint, size_t number, bool formats,
                   std::string& text, int& exitCode) {
    // The number starts at 1 and counts in sorted order; the same number goes to the Device below.
    Json entry = Json::object().set("index", number);
    // Both members start as null, so every entry has the same shape. Without `formats` both stay
    // null; with it, exactly one of them is replaced below.
    entry.set("id", endpoint.id).set("name", endpoint.name)
        .set("format", Json()).set("formatError", Json());
    text += "  " + std::to_string(number) + "  " + endpointLine(endpoint);
    if (formats) {
        // Opened and closed within this block, so the endpoints are tried one after the other and
        // no two are open at once through this loop.
        Device device(backend, direction, endpoint, uint32_t(number));
        std::string error;
        if (device.open(error)) {
            entry.set("format", toJson(device.format()));
            text += "  [" + describeFormat(device.format()) + "]";
            device.close();
        } else {
            // The failure goes to three places: the entry, the endpoint's line and standard error.
            // Only the exit code changes; the caller goes on with the next endpoint.
            entry.set("formatError", error);
            text += "  [cannot open it]";
            writeErr("wasrefhost: " + error + "\n");
            exitCode = kExitFailure;
        }
    }
    text += "\n";
    return entry;
}

// The endpoints of one direction into `section`, their count in `count`.
void listDirection(const Plugin& plugin, Backend& backend,
                   DeviceDirection direction, bool formats,
                   const ListOutput& out, Json& section, size_t& count,
                   int& exitCode) {
    const std::string kind = directionName(direction);
    std::vector<Endpoint> endpoints;
    // The result is not tested yet, because the vector may already hold endpoints found before a
    // failure. They are listed like any others.
    const int32_t result = backend.enumDevices(direction, endpoints);
    // Has to come before the numbering below, since the numbers shown are positions in the sorted
    // list.
    sortEndpoints(endpoints);
    // Handed back for reportDefault, which uses it to tell a missing default from a failed call.
    count = endpoints.size();
    std::string text = kind + " endpoints: " + std::to_string(endpoints.size());
    if (result != BACKEND_OK) {
        text += " before the failure (" + plugin.describe(result) + ")";
    }
    text += "\n";
    Json list = Json::array();
    // n + 1 makes the first endpoint number 1. Each call appends its line to `text` and may set
    // the exit code, which nothing here sets back to success.
    for (size_t n = 0; n < endpoints.size(); ++n) {
        list.push(endpointEntry(backend, direction, endpoints[n], n + 1, formats,
                                text, exitCode));
    }
    // All four members are set whatever the result. The two for the default are null until
    // reportDefault replaces them.
    section
        .set("endpoints", std::move(list))
        .set("error", result != BACKEND_OK ? Json(plugin.describe(result)) : Json())
        .set("default", Json())
        .set("defaultError", Json());
    // Written in one piece after the loop, so with `formats` the messages about endpoints that
    // cannot be opened reach standard error before this text.
    out.say(text);
    if (result != BACKEND_OK) {
        exitCode = callFailed(plugin, "enumDevices(" + kind + ")", result);
    }
}

// The default endpoint of one direction into `section`: "none" where the
// direction has no endpoint, a failure where it has some.
void reportDefault(const Plugin& plugin, Backend& backend,
                   DeviceDirection direction, size_t count,
                   const ListOutput& out, Json& section, int& exitCode) {
    Endpoint endpoint;
    const int32_t result = backend.defaultDevice(direction, endpoint);
    std::string label = "default ";
    label += directionName(direction);
    if (result == BACKEND_OK) {
        section.set("default", toJson(endpoint));
        out.say(label + ": " + endpointLine(endpoint) + "\n");
    } else if (count == 0) {
        // The exit code is left alone here. If the listing itself failed with no endpoint found,
        // count is 0 as well, but listDirection has already set the code for that.
        section.set("default", Json());
        out.say(label + ": none (" + plugin.describe(result) + ")\n");
    } else {
        // With endpoints present a default was to be expected: for example, count 2 and a failing
        // call give a null "default", a filled "defaultError" and a failing exit code.
        section.set("default", Json());
        section.set("defaultError", plugin.describe(result));
        out.say(label + ": failed (" + plugin.describe(result) + ")\n");
        exitCode = callFailed(plugin,
                              std::string("getDefaultDevice(") +
                                  directionName(direction) + ")",
                              result);
    }
}

int runList(CommandContext& context) {
    ListArgs args;
    if (!readArgs(kListCommand.name, context.args, args.options())) {
        return kExitUsage;
    }
    Json document;
    // The null pointer selects text output, which is written as the steps go on. With a document
    // nothing appears until the line below.
    int code = listEndpoints(context, args.formats, args.json ? &document : nullptr);
    // Written whatever the code is: after a failure the document still holds what was found, with
    // nulls for the steps not reached.
    if (args.json) writeJson(document);
    return code;
}

}  // namespace

// Outside the unnamed namespace, so other commands can call it too. The caller owns `json` and
// writes it; null means text.
int listEndpoints(CommandContext& context, bool formats, Json* json) {
    const Plugin& plugin = context.plugin;
    ListOutput out(json);
    // Every member from the start: a step that fails leaves its null.
    out.document() = Json::object()
                          .set("plugin", plugin.path())
                          .set("isSupported", Json())
                          .set("info", Json())
                          .set("capture", Json())
                          .set("playback", Json());
    out.say("plug-in: " + plugin.path() + "\n");
    int exitCode = kExitOk;
    if (!describePlugin(plugin, out, exitCode)) return exitCode;

    // Declared ahead of the backend so that it is destroyed after it.
    HostCallbacks callbacks;
    Backend backend(plugin, callbacks, context.backendOptions(false));
    int32_t result = backend.initialize();
    // "capture" and "playback" keep their nulls in the document on this path.
    if (result != BACKEND_OK) return callFailed(plugin, "initialize", result);

    // A failure in one step is reported and the rest still runs, so that
    // the output shows everything the plug-in could tell.
    const DeviceDirection directions[] = {DEVICE_DIRECTION_CAPTURE,
                                          DEVICE_DIRECTION_PLAYBACK};
    // counts and sections carry each direction's state from the listing loop to the default loop;
    // index 0 is capture and 1 playback in all three arrays.
    size_t counts[2] = {0, 0};
    Json sections[2] = {Json::object(), Json::object()};
    for (int i = 0; i < 2; ++i) {
        listDirection(plugin, backend, directions[i], formats, out, sections[i],
                      counts[i], exitCode);
    }
    // Only --formats opens devices, so only then are there closed ones to wait for. It needs the
    // backend's handle and therefore stands before finalize.
    if (formats) plugin.api().waitForClosedDevices(backend.handle());
    // A second loop, so that the text shows both listings first and then both defaults. Each
    // section is complete only after reportDefault, and is moved into the document then.
    for (int i = 0; i < 2; ++i) {
        reportDefault(plugin, backend, directions[i], counts[i], out, sections[i],
                      exitCode);
        out.document().set(directionName(directions[i]), std::move(sections[i]));
    }

    result = backend.finalize();
    // A failing finalize decides the exit code, even if an earlier step had already set one.
    if (result != BACKEND_OK) return callFailed(plugin, "finalize", result);
    return exitCode;
}

// runList reads the name from this record for its argument errors, so a renamed command needs no
// change there.
const Command kListCommand = {
    "list", "list the capture and playback endpoints and the defaults",
    &listHelp, &runList, true};

}  // namespace refhost
