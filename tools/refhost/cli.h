// Command-line plumbing shared by the sub-commands: the command table
// entry, the context a command runs in, argument reading, and the exit
// codes and one-line messages of the tool.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "refhost/plugin_api.h"

namespace refhost {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // loading or a plug-in call failed
inline constexpr int kExitUsage = 2;    // bad command line

struct GlobalOptions {
    int logLevel = LOG_LEVEL_ERROR;
    std::wstring pluginPath = kPluginFileName;
};

struct CommandContext {
    const GlobalOptions& options;
    const Plugin& plugin;
    std::vector<std::string> args;  // UTF-8, after the command name

    BackendOptions backendOptions(bool deviceEvents) const {
        BackendOptions result;
        result.logLevel = options.logLevel;
        result.deviceEvents = deviceEvents;
        return result;
    }
};

struct Command {
    const char* name;
    const char* summary;  // one line for the tool's help
    const char* help;     // the command's --help text
    int (*run)(CommandContext& context);
    bool needsPlugin = true;  // false: runs without loading the plug-in
};

// The sub-commands, in the order the tool's help lists them.
const std::vector<const Command*>& commands();

// Reads a command's arguments. "--name=value" is taken apart, so that an
// option's value may come inline or as the next argument.
class ArgReader {
public:
    ArgReader(const char* command, const std::vector<std::string>& args)
        : command_(command), args_(args) {}

    bool done() const { return next_ >= args_.size() && !hasInline_; }
    // The next argument or option name; call only when !done().
    std::string take();
    // The value of the option just taken: inline or the next argument.
    // On a missing value writes the usage line and returns false.
    bool value(const std::string& option, std::string& out);
    // For an option that takes no value: false (with the usage line) if
    // one was given inline.
    bool noValue(const std::string& option);
    // An option without a value that sets `out`; false as noValue.
    bool flag(const std::string& option, bool& out);
    // The value of the option just taken as a number in [min, max]; on a
    // missing or bad value writes the usage line and returns false.
    bool number(const std::string& option, double min, double max,
                double& out);
    // The same for a whole number.
    bool integer(const std::string& option, long long min, long long max,
                 long long& out);

private:
    const char* command_;
    const std::vector<std::string>& args_;
    size_t next_ = 0;
    bool hasInline_ = false;
    std::string inline_;
};

// Whole-string number parsing; false when malformed or out of range.
bool parseInteger(std::string_view text, long long min, long long max,
                  long long& out);
bool parseNumber(std::string_view text, double min, double max, double& out);

// Parses "--seconds" style values: a number in [min, max]; writes the
// usage line and returns false otherwise.
bool parseSecondsOption(const char* command, const std::string& option,
                        const std::string& text, double min, double max,
                        double& out);

// An argument that names an option ("-x", "--x"), not a value.
inline bool isOption(const std::string& arg) {
    return arg.size() > 1 && arg[0] == '-';
}

// "wasrefhost COMMAND: MESSAGE (try 'wasrefhost COMMAND --help')" on
// standard error; returns kExitUsage. command may be null for the tool.
int usageError(const char* command, const std::string& message);

// "wasrefhost: WHAT failed: CODE NAME" on standard error; returns
// kExitFailure.
int callFailed(const Plugin& plugin, const std::string& what, int32_t code);

}  // namespace refhost
