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

struct ListArgs {
    bool formats = false, json = false;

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

std::string endpointLine(const Endpoint& endpoint) {
    return endpoint.id + "  " + endpoint.name;
}

int runList(CommandContext& context) {
    ListArgs args;
    if (!readArgs(kListCommand.name, context.args, args.options())) {
        return kExitUsage;
    }
    Json document;
    int code = listEndpoints(context, args.formats, args.json ? &document : nullptr);
    if (args.json) writeJson(document);
    return code;
}

}  // namespace

int listEndpoints(CommandContext& context, bool formats, Json* json) {
    const Plugin& plugin = context.plugin;
    const EntryPoints& api = plugin.api();
    // Text goes out as it is known; the document is written by the caller.
    auto say = [json](const std::string& text) {
        if (!json) writeOut(text);
    };
    Json unused;
    Json& document = json ? *json : unused;
    // Every member from the start: a step that fails leaves its null.
    document = Json::object()
                   .set("plugin", plugin.path())
                   .set("isSupported", Json())
                   .set("info", Json())
                   .set("capture", Json())
                   .set("playback", Json());
    say("plug-in: " + plugin.path() + "\n");

    int32_t supported = api.isSupported();
    document.set("isSupported", Json::object()
                                    .set("code", supported)
                                    .set("name", plugin.codeName(supported)));
    say("isSupported: " + plugin.describe(supported) + "\n");
    if (supported != BACKEND_OK) {
        return callFailed(plugin, "isSupported", supported);
    }

    const SoundBackendInfo* info = api.getInfo();
    if (!info) {
        writeErr("wasrefhost: getInfo returned no record\n");
        return kExitFailure;
    }
    const std::string infoName = info->name ? info->name : "";
    document.set("info", Json::object()
                             .set("name", infoName)
                             .set("apiVersion", info->apiVersion)
                             .set("priority", info->priority));
    say("info: name \"" + infoName + "\", apiVersion " +
        std::to_string(info->apiVersion) + ", priority " +
        std::to_string(info->priority) + "\n");

    HostCallbacks callbacks;
    Backend backend(plugin, callbacks, context.backendOptions(false));
    int32_t result = backend.initialize();
    if (result != BACKEND_OK) return callFailed(plugin, "initialize", result);

    // A failure in one step is reported and the rest still runs, so that
    // the output shows everything the plug-in could tell.
    int exitCode = kExitOk;
    const DeviceDirection directions[] = {DEVICE_DIRECTION_CAPTURE,
                                          DEVICE_DIRECTION_PLAYBACK};
    size_t counts[2] = {0, 0};
    Json sections[2] = {Json::object(), Json::object()};
    for (int i = 0; i < 2; ++i) {
        const std::string kind = directionName(directions[i]);
        std::vector<Endpoint> endpoints;
        result = backend.enumDevices(directions[i], endpoints);
        sortEndpoints(endpoints);
        counts[i] = endpoints.size();
        std::string text = kind + " endpoints: " + std::to_string(endpoints.size());
        if (result != BACKEND_OK) {
            text += " before the failure (" + plugin.describe(result) + ")";
        }
        text += "\n";
        Json list = Json::array();
        for (size_t n = 0; n < endpoints.size(); ++n) {
            const Endpoint& endpoint = endpoints[n];
            Json entry = Json::object().set("index", n + 1);
            entry.set("id", endpoint.id).set("name", endpoint.name)
                .set("format", Json()).set("formatError", Json());
            text += "  " + std::to_string(n + 1) + "  " + endpointLine(endpoint);
            if (formats) {
                Device device(backend, directions[i], endpoint, uint32_t(n + 1));
                std::string error;
                if (device.open(error)) {
                    entry.set("format", toJson(device.format()));
                    text += "  [" + describeFormat(device.format()) + "]";
                    device.close();
                } else {
                    entry.set("formatError", error);
                    text += "  [cannot open it]";
                    writeErr("wasrefhost: " + error + "\n");
                    exitCode = kExitFailure;
                }
            }
            text += "\n";
            list.push(std::move(entry));
        }
        sections[i]
            .set("endpoints", std::move(list))
            .set("error", result != BACKEND_OK ? Json(plugin.describe(result)) : Json())
            .set("default", Json())
            .set("defaultError", Json());
        say(text);
        if (result != BACKEND_OK) {
            exitCode = callFailed(plugin, "enumDevices(" + kind + ")", result);
        }
    }
    if (formats) api.waitForClosedDevices(backend.handle());

    for (int i = 0; i < 2; ++i) {
        Endpoint endpoint;
        result = backend.defaultDevice(directions[i], endpoint);
        std::string label = "default ";
        label += directionName(directions[i]);
        if (result == BACKEND_OK) {
            sections[i].set("default", toJson(endpoint));
            say(label + ": " + endpointLine(endpoint) + "\n");
        } else if (counts[i] == 0) {
            sections[i].set("default", Json());
            say(label + ": none (" + plugin.describe(result) + ")\n");
        } else {
            sections[i].set("default", Json());
            sections[i].set("defaultError", plugin.describe(result));
            say(label + ": failed (" + plugin.describe(result) + ")\n");
            exitCode = callFailed(plugin,
                                  std::string("getDefaultDevice(") +
                                      directionName(directions[i]) + ")",
                                  result);
        }
        document.set(directionName(directions[i]), std::move(sections[i]));
    }

    result = backend.finalize();
    if (result != BACKEND_OK) return callFailed(plugin, "finalize", result);
    return exitCode;
}

const Command kListCommand = {
    "list", "list the capture and playback endpoints and the defaults",
    &listHelp, &runList, true};

}  // namespace refhost
