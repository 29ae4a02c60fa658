// Command-line plumbing shared by the sub-commands: the command table
// entry, the context a command runs in, argument reading from a table of
// options, and the exit codes and one-line messages of the tool.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "refhost/plugin_api.h"

namespace refhost {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // loading or a plug-in call failed
inline constexpr int kExitUsage = 2;    // bad command line
inline constexpr int kExitInterrupted = 130;  // a measurement stopped by Ctrl+C

// How a command's help says what an ENDPOINT may be.
inline constexpr char kEndpointHelp[] =
    "An ENDPOINT is \"default\", its number in 'wasrefhost list', its id, its\n"
    "name (exact, else without regard to case) or a part of its name that no\n"
    "other endpoint has ('wasrefhost list' shows them).\n";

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
    std::string (*help)();  // the command's --help text
    int (*run)(CommandContext& context);
    bool needsPlugin = true;  // false: runs without loading the plug-in
};

// The sub-commands, in the order the tool's help lists them.
const std::vector<const Command*>& commands();

// Whole-string number parsing; false when malformed or out of range.
bool parseInteger(std::string_view text, long long min, long long max,
                  long long& out);
bool parseNumber(std::string_view text, double min, double max, double& out);

// One option of a command line, a row of its command's table: how the
// help shows it ("--seconds N", a flag by its name alone), the kind of
// value it takes, where the value goes and its help. An option with a
// value takes it inline ("--seconds=3") or as the next argument; a flag
// refuses an inline value.
struct Option {
    enum class Kind { Text, Number, Integer, Flag, Other };
    // Takes the value (empty for a flag) to its target; returns "" when it
    // is good, otherwise what is wrong with it, to follow the option's name
    // ("wants 0 to 5, not 'x'").
    using Store = std::function<std::string(const std::string& value)>;

    const char* synopsis;
    Kind kind;
    Store store;
    const char* help;  // its lines in the command's help, '\n' between them

    // The name: the synopsis up to its first blank.
    std::string_view name() const;
    bool takesValue() const { return kind != Kind::Flag; }

    // Any text, also an empty one.
    static Option text(const char* synopsis, std::string& out,
                       const char* help);
    // A number in [min, max]: "wants a number from MIN to MAX, not 'V'".
    static Option number(const char* synopsis, double min, double max,
                         double& out, const char* help);
    // A whole number in [min, max]: "wants MIN to MAX, not 'V'".
    template <class Int>
    static Option integer(const char* synopsis, long long min, long long max,
                          Int& out, const char* help) {
        return {synopsis, Kind::Integer,
                [min, max, &out](const std::string& text) {
                    long long value = 0;
                    if (!parseInteger(text, min, max, value))
                        return integerProblem(min, max, text);
                    out = static_cast<Int>(value);
                    return std::string();
                },
                help};
    }
    // A flag that sets `out`.
    static Option flag(const char* synopsis, bool& out, const char* help);
    // A flag that runs `act`.
    static Option action(const char* synopsis, std::function<void()> act,
                         const char* help);
    // A value that `store` checks and keeps.
    static Option other(const char* synopsis, Store store, const char* help);

    // This option, with `after` run each time it has been read well.
    Option then(std::function<void()> after) const;

private:
    static std::string integerProblem(long long min, long long max,
                                      const std::string& text);
};

// The entry of `options` called `name`; null when there is none.
const Option* findOption(std::span<const Option> options,
                         std::string_view name);

// The options' part of a help text: per option its synopsis and its help
// beside it, one column for all.
std::string optionHelp(std::span<const Option> options);
// One entry of it.
std::string optionHelpLine(std::string_view synopsis, std::string_view help);

// Where the arguments of a command that are not options go: nowhere (the
// default), into one string that takes an argument while it is empty (with
// `missing`, the usage error when none is given), or into a list of at
// most `most`.
class Operands {
public:
    Operands() = default;
    explicit Operands(std::string& one, const char* missing = nullptr)
        : one_(&one), missing_(missing) {}
    Operands(std::vector<std::string>& list, size_t most)
        : list_(&list), most_(most) {}

    // Keeps `arg`; false when there is no room for it.
    bool take(const std::string& arg);
    // The usage error of a required operand not given; null when none.
    const char* missing() const {
        return one_ && one_->empty() ? missing_ : nullptr;
    }

private:
    std::string* one_ = nullptr;
    const char* missing_ = nullptr;
    std::vector<std::string>* list_ = nullptr;
    size_t most_ = 0;
};

// Reads a command's arguments in their order against its table of options:
// each option as its entry says, the rest as operands. An unknown option or
// an operand without room is an "unknown argument". On a bad command line
// writes the usage line and returns false.
bool readArgs(const char* command, const std::vector<std::string>& args,
              std::span<const Option> options, Operands operands = {});

// Steps through a command line argument by argument. "--name=value" is
// taken apart, so that an option's value may come inline or as the next
// argument.
class ArgReader {
public:
    ArgReader(const char* command, const std::vector<std::string>& args)
        : command_(command), args_(args) {}

    // The command that usage lines name from now on (null: the tool).
    void setCommand(const char* command) { command_ = command; }

    bool done() const { return next_ >= args_.size(); }
    // The next argument or, of "--name=value", the name; call only when
    // !done().
    std::string take();
    // The argument take() read last, as it was given.
    const std::string& raw() const { return args_[next_ - 1]; }
    // Reads `option` for the name just taken: its inline value or the next
    // argument. On a missing, unwanted or bad value writes the usage line
    // and returns false.
    bool read(const Option& option);

private:
    const char* command_;
    const std::vector<std::string>& args_;
    size_t next_ = 0;
    bool hasInline_ = false;
    std::string inline_;
};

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
