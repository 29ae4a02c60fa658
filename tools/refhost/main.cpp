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

// The one list of commands: lookup, the help text and the message for a missing command all walk
// it, so its order is the order users see. A new command must be added here to be reachable.
const std::vector<const Command*>& commands() {
    static const std::vector<const Command*> table = {
        &kListCommand,   &kEventsCommand, &kPlayCommand,   &kRecordCommand,
        &kLoopCommand,   &kLatencyCommand, &kTimingCommand, &kDemoCommand,
        &kSoakCommand,   &kSignalCommand, &kAnalyzeCommand,
    };
    return table;
}

namespace {

// The options of the tool itself, read wherever they stand.
std::vector<Option> globalOptions(GlobalOptions& options) {
    // The table refers back to `options` through the --dll lambda, so `options` must outlive it.
    return {
        Option::integer("--log-level N", 0, 5, options.logLevel,
                        "print the plug-in's log lines of level N and\n"
                        "graver to standard error: 0 Critical, 1 Error,\n"
                        "2 Warning, 3 Debug, 4 Info, 5 Detail (default 1)"),
        Option::action("-q", [] { setQuiet(true); },
                       "quiet: no progress lines and no notices (results,\n"
                       "warnings and errors still show)"),
        Option::other("--dll PATH",
                      [&options](const std::string& path) -> std::string {
                          // The returned text is the complaint; an empty string means the value
                          // was taken. An empty path is refused here.
                          if (path.empty()) return "needs a path";
                          options.pluginPath = toWide(path);
                          return {};
                      },
                      "load the plug-in from PATH instead of by name"),
    };
}

std::string toolHelp() {
    std::string text =
        "usage: wasrefhost [-q] [--log-level N] [--dll PATH] COMMAND [options]\n"
        "\n"
        "The reference host of windowsaudiosession_win64.dll. It loads the\n"
        "plug-in by name with LoadLibrary, as a host does, and drives it\n"
        "through its fifteen kvosoundbackend_* entry points.\n"
        "\n"
        "commands:\n";
    for (const Command* command : commands()) {
        // Pads to ten columns so the summaries line up; a name longer than ten characters would be
        // cut.
        std::string name = command->name;
        name.resize(10, ' ');
        text += "  " + name + command->summary + "\n";
    }
    // Throwaway values: only the options' help texts are used here.
    GlobalOptions options;
    text += "\nglobal options:\n" + optionHelp(globalOptions(options)) +
            optionHelpLine("-h, --help",
                           "this text; 'wasrefhost COMMAND --help' for one\n"
                           "command") +
            optionHelpLine("--version", "the tool's version, the release's");
    text +=
        "\n"
        "exit status: 0 success, 1 the plug-in could not be loaded or one of\n"
        "its calls failed, 2 bad command line.\n";
    return text;
}

// Exact match, case included; null when there is no such command.
const Command* findCommand(const std::string& name) {
    for (const Command* command : commands()) {
        if (name == command->name) return command;
    }
    return nullptr;
}

bool isHelp(const std::string& arg) { return arg == "--help" || arg == "-h"; }

// One pass sorts the arguments, then help, a missing command and loading the plug-in are dealt
// with in that order. So help and usage errors need no plug-in, and a bad argument met in the pass
// ends the run before any command starts.
int run(const std::vector<std::string>& args) {
    GlobalOptions options;
    const std::vector<Option> globals = globalOptions(options);
    const Command* command = nullptr;
    std::vector<std::string> commandArgs;
    bool help = false;

    // The global options are read wherever they stand; the arguments after
    // the command that are not global go to the command as they were given.
    ArgReader reader(nullptr, args);
    while (!reader.done()) {
        const std::string name = reader.take();
        const std::string& arg = reader.raw();
        // Tested before the rest, so in `COMMAND -q x` the -q is taken here and only x goes to the
        // command.
        if (const Option* global = findOption(globals, name)) {
            if (!reader.read(*global)) return kExitUsage;
        } else if (isHelp(arg)) {
            // Only noted: a command may still follow, so `--help COMMAND` and `COMMAND --help`
            // both print that command's help, and a later usage error still wins.
            help = true;
        } else if (arg == "--version") {
            // Ends the scan at once; arguments after it are not looked at.
            writeOut("wasrefhost " WAS_VERSION "\n");
            return kExitOk;
        } else if (command) {
            commandArgs.push_back(arg);
        } else if (!arg.empty() && arg[0] == '-') {
            // Only before a command: after one, an argument with a dash has already gone to
            // commandArgs.
            return usageError(nullptr, "unknown option '" + arg + "'");
        } else {
            command = findCommand(arg);
            if (!command) {
                return usageError(nullptr, "unknown command '" + arg + "'");
            }
            reader.setCommand(command->name);
        }
    }

    if (help) {
        writeOut(command ? command->help() : toolHelp());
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

    // Lives until the command has returned, so the DLL stays loaded while it works. A command
    // without needsPlugin gets this object with nothing loaded.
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
    // Declared outside the try so that it still exists while the handlers below write their
    // messages.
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
    // Reached only from the two handlers.
    return refhost::kExitFailure;
}
