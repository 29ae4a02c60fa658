// list: what the plug-in reports about itself and the machine's endpoints.
#include <string>
#include <vector>

#include "refhost/commands.h"
#include "refhost/console.h"

namespace refhost {

namespace {

const char kListHelp[] =
    "usage: wasrefhost list\n"
    "\n"
    "Calls isSupported and getInfo, creates a backend, lists the active\n"
    "capture and playback endpoints and the default endpoint of each\n"
    "direction, then finalizes the backend. One endpoint per line: its id,\n"
    "two spaces, its name (both UTF-8 as the plug-in reports them).\n"
    "\n"
    "A direction without any active endpoint has no default; that is\n"
    "reported as \"none\" and is not a failure. When a call fails, the\n"
    "endpoints reported before it are still shown, the remaining steps\n"
    "still run and the exit status is 1.\n";

std::string endpointLine(const Endpoint& endpoint) {
    return endpoint.id + "  " + endpoint.name;
}

int runList(CommandContext& context) {
    if (!readArgs(kListCommand.name, context.args, {})) return kExitUsage;

    const Plugin& plugin = context.plugin;
    const EntryPoints& api = plugin.api();
    writeOut("plug-in: " + plugin.path() + "\n");

    int32_t supported = api.isSupported();
    writeOut("isSupported: " + plugin.describe(supported) + "\n");
    if (supported != BACKEND_OK) {
        return callFailed(plugin, "isSupported", supported);
    }

    const SoundBackendInfo* info = api.getInfo();
    if (!info) {
        writeErr("wasrefhost: getInfo returned no record\n");
        return kExitFailure;
    }
    writeOut("info: name \"" + std::string(info->name ? info->name : "") +
             "\", apiVersion " + std::to_string(info->apiVersion) +
             ", priority " + std::to_string(info->priority) + "\n");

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
    for (int i = 0; i < 2; ++i) {
        std::vector<Endpoint> endpoints;
        result = backend.enumDevices(directions[i], endpoints);
        counts[i] = endpoints.size();
        std::string text = directionName(directions[i]);
        text += " endpoints: " + std::to_string(endpoints.size());
        if (result != BACKEND_OK) {
            text += " before the failure (" + plugin.describe(result) + ")";
        }
        text += "\n";
        for (const Endpoint& endpoint : endpoints) {
            text += "  " + endpointLine(endpoint) + "\n";
        }
        writeOut(text);
        if (result != BACKEND_OK) {
            exitCode = callFailed(plugin,
                                  std::string("enumDevices(") +
                                      directionName(directions[i]) + ")",
                                  result);
        }
    }

    for (int i = 0; i < 2; ++i) {
        Endpoint endpoint;
        result = backend.defaultDevice(directions[i], endpoint);
        std::string label = "default ";
        label += directionName(directions[i]);
        if (result == BACKEND_OK) {
            writeOut(label + ": " + endpointLine(endpoint) + "\n");
        } else if (counts[i] == 0) {
            writeOut(label + ": none (" + plugin.describe(result) + ")\n");
        } else {
            writeOut(label + ": failed (" + plugin.describe(result) + ")\n");
            exitCode = callFailed(plugin,
                                  std::string("getDefaultDevice(") +
                                      directionName(directions[i]) + ")",
                                  result);
        }
    }

    result = backend.finalize();
    if (result != BACKEND_OK) return callFailed(plugin, "finalize", result);
    return exitCode;
}

}  // namespace

const Command kListCommand = {
    "list", "list the capture and playback endpoints and the defaults",
    [] { return std::string(kListHelp); }, &runList, true};

}  // namespace refhost
