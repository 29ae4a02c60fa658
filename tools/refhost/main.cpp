// wasrefhost: the reference host of windowsaudiosession_win64.dll.
//
//   wasrefhost [global options] COMMAND [command options]
//
// The global options may stand before or after the command. The plug-in is
// loaded only once the command line is known to be good.
#include <windows.h>

#include <exception>
#include <string>
#include <vector>

#include "refhost/cli.h"
#include "refhost/commands.h"
#include "refhost/console.h"

namespace refhost {

const std::vector<const Command*>& commands() {
    static const std::vector<const Command*> table = {
        &kListCommand,   &kEventsCommand, &kPlayCommand,   &kRecordCommand,
        &kLoopCommand,   &kLatencyCommand, &kTimingCommand, &kDemoCommand,
        &kSignalCommand, &kAnalyzeCommand,
    };
    return table;
}

namespace {

std::string toolHelp() {
    std::string text =
        "usage: wasrefhost [--log-level N] [--dll PATH] COMMAND [options]\n"
        "\n"
        "The reference host of windowsaudiosession_win64.dll. It loads the\n"
        "plug-in by name with LoadLibrary, as a host does, and drives it\n"
        "through its fifteen kvosoundbackend_* entry points.\n"
        "\n"
        "commands:\n";
    for (const Command* command : commands()) {
        std::string name = command->name;
        name.resize(10, ' ');
        text += "  " + name + command->summary + "\n";
    }
    text +=
        "\n"
        "global options:\n"
        "  --log-level N  print the plug-in's log lines of level N and\n"
        "                 graver to standard error: 0 Critical, 1 Error,\n"
        "                 2 Warning, 3 Debug, 4 Info, 5 Detail (default 1)\n"
        "  --dll PATH     load the plug-in from PATH instead of by name\n"
        "  -h, --help     this text; 'wasrefhost COMMAND --help' for one\n"
        "                 command\n"
        "\n"
        "exit status: 0 success, 1 the plug-in could not be loaded or one of\n"
        "its calls failed, 2 bad command line.\n";
    return text;
}

const Command* findCommand(const std::string& name) {
    for (const Command* command : commands()) {
        if (name == command->name) return command;
    }
    return nullptr;
}

bool isHelp(const std::string& arg) { return arg == "--help" || arg == "-h"; }

// Splits "--name=value"; returns the name and sets value/hasValue.
std::string optionName(const std::string& arg, std::string& value,
                       bool& hasValue) {
    hasValue = false;
    size_t equals = arg.find('=');
    if (arg.compare(0, 2, "--") != 0 || equals == std::string::npos) {
        return arg;
    }
    value = arg.substr(equals + 1);
    hasValue = true;
    return arg.substr(0, equals);
}

int run(const std::vector<std::string>& args) {
    GlobalOptions options;
    const Command* command = nullptr;
    std::vector<std::string> commandArgs;
    bool help = false;

    for (size_t i = 0; i < args.size(); ++i) {
        std::string value;
        bool hasValue = false;
        std::string name = optionName(args[i], value, hasValue);
        const char* where = command ? command->name : nullptr;
        if (name == "--log-level" || name == "--dll") {
            if (!hasValue) {
                if (i + 1 >= args.size()) {
                    return usageError(where, name + " needs a value");
                }
                value = args[++i];
            }
            if (name == "--dll") {
                if (value.empty()) return usageError(where, "--dll needs a path");
                options.pluginPath = toWide(value);
            } else {
                long long level = 0;
                if (!parseInteger(value, 0, 5, level)) {
                    return usageError(where, "--log-level wants 0 to 5, not '" +
                                                 value + "'");
                }
                options.logLevel = static_cast<int>(level);
            }
        } else if (isHelp(args[i])) {
            help = true;
        } else if (command) {
            commandArgs.push_back(args[i]);
        } else if (!args[i].empty() && args[i][0] == '-') {
            return usageError(nullptr, "unknown option '" + args[i] + "'");
        } else {
            command = findCommand(args[i]);
            if (!command) {
                return usageError(nullptr, "unknown command '" + args[i] + "'");
            }
        }
    }

    if (help) {
        writeOut(command ? command->help : toolHelp());
        return kExitOk;
    }
    if (!command) {
        std::string names;
        for (const Command* entry : commands()) {
            names += names.empty() ? "" : ", ";
            names += entry->name;
        }
        return usageError(nullptr, "no command given; commands: " + names);
    }

    Plugin plugin;
    std::string error;
    if (command->needsPlugin && !plugin.load(options.pluginPath, error)) {
        writeErr("wasrefhost: " + error + "\n");
        return kExitFailure;
    }
    CommandContext context{options, plugin, std::move(commandArgs)};
    return command->run(context);
}

}  // namespace
}  // namespace refhost

int wmain(int argc, wchar_t** argv) {
    refhost::ConsoleSetup console;
    try {
        std::vector<std::string> args;
        for (int i = 1; i < argc; ++i) args.push_back(refhost::toUtf8(argv[i]));
        return refhost::run(args);
    } catch (const std::exception& e) {
        refhost::writeErr(std::string("wasrefhost: ") + e.what() + "\n");
    } catch (...) {
        refhost::writeErr("wasrefhost: unexpected failure\n");
    }
    return refhost::kExitFailure;
}
