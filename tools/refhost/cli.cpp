/*
 * Parses a command's arguments against a table of options, and prints help from the same table.
 * readArgs loops over an ArgReader: take() yields an argument and splits off an inline value,
 * findOption looks it up, and read() hands the value to the option's store function. That function
 * returns an empty string for success or the text of the problem, which goes to usageError.
 * Arguments that are not options go to Operands. The text, number and flag options hold references
 * to the caller's variables, which must outlive them.
 */
#include "refhost/cli.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "refhost/console.h"

namespace refhost {

namespace {

// The column of the options' help texts.
constexpr size_t kHelpColumn = 20;

}  // namespace

// The synopsis up to its first space: "--rate HZ" gives "--rate". Without a space, find returns
// npos and the whole text is the name.
std::string_view Option::name() const {
    std::string_view text = synopsis;
    return text.substr(0, text.find(' '));
}

Option Option::text(const char* synopsis, std::string& out, const char* help) {
    return {synopsis, Kind::Text,
            [&out](const std::string& text) {
                out = text;
                return std::string();
            },
            help};
}

Option Option::number(const char* synopsis, double min, double max,
                      double& out, const char* help) {
    return {synopsis, Kind::Number,
            [min, max, &out](const std::string& text) {
                // A refused number leaves `out` as it was, so a default set by the caller
                // survives.
                if (parseNumber(text, min, max, out)) return std::string();
                char range[96];
                snprintf(range, sizeof range, "%g to %g", min, max);
                return "wants a number from " + std::string(range) +
                       ", not '" + text + "'";
            },
            help};
}

// Worded to follow the option's name, which ArgReader::read puts in front.
std::string Option::integerProblem(long long min, long long max,
                                   const std::string& text) {
    return "wants " + std::to_string(min) + " to " + std::to_string(max) +
           ", not '" + text + "'";
}

Option Option::flag(const char* synopsis, bool& out, const char* help) {
    return action(synopsis, [&out] { out = true; }, help);
}

Option Option::action(const char* synopsis, std::function<void()> act,
                      const char* help) {
    // The action has no way to report a problem; the option counts as stored once it has run.
    return {synopsis, Kind::Flag,
            [act = std::move(act)](const std::string&) {
                act();
                return std::string();
            },
            help};
}

Option Option::other(const char* synopsis, Store store, const char* help) {
    return {synopsis, Kind::Other, std::move(store), help};
}

Option Option::then(std::function<void()> after) const {
    Option result = *this;
    // Captures a copy of the old store, so the new one calls that and not itself. `after` is
    // skipped when the value is refused.
    result.store = [store = store, after = std::move(after)](
                       const std::string& text) {
        std::string problem = store(text);
        if (problem.empty()) after();
        return problem;
    };
    return result;
}

const Option* findOption(std::span<const Option> options,
                         std::string_view name) {
    // Exact match, first hit wins: a later option of the same name is not reached.
    for (const Option& option : options) {
        if (name == option.name()) return &option;
    }
    return nullptr;
}

std::string optionHelpLine(std::string_view synopsis, std::string_view help) {
    std::string text = "  " + std::string(synopsis);
    // A synopsis too long for the column has its help on the next line.
    if (text.size() + 2 > kHelpColumn) {
        text += '\n' + std::string(kHelpColumn, ' ');
    } else {
        text.resize(kHelpColumn, ' ');
    }
    for (char c : help) {
        text += c;
        // Continuation lines of the help are indented to the same column.
        if (c == '\n') text.append(kHelpColumn, ' ');
    }
    return text + "\n";
}

std::string optionHelp(std::span<const Option> options) {
    std::string text;
    for (const Option& option : options) {
        text += optionHelpLine(option.synopsis, option.help);
    }
    return text;
}

// Fills the single operand before the list. An empty string marks it as unfilled, so it has to be
// empty when parsing starts.
bool Operands::take(const std::string& arg) {
    if (one_ && one_->empty()) {
        *one_ = arg;
        return true;
    }
    if (list_ && list_->size() < most_) {
        list_->push_back(arg);
        return true;
    }
    return false;
}

// On false the message has already been written; the caller has only to end with an exit code.
bool readArgs(const char* command, const std::vector<std::string>& args,
              std::span<const Option> options, Operands operands) {
    ArgReader reader(command, args);
    while (!reader.done()) {
        const std::string arg = reader.take();
        if (const Option* option = findOption(options, arg)) {
            // Something that looks like an option but is not in the table is refused before the
            // operands see it, so a mistyped option does not become a file name.
            if (!reader.read(*option)) return false;
        } else if (isOption(arg) || !operands.take(arg)) {
            usageError(command, "unknown argument '" + arg + "'");
            return false;
        }
    }
    if (const char* missing = operands.missing()) {
        usageError(command, missing);
        return false;
    }
    return true;
}

// Needs done() to be false, as it indexes without a check. It also drops the inline value of the
// argument before.
std::string ArgReader::take() {
    hasInline_ = false;
    inline_.clear();
    std::string arg = args_[next_++];
    // Only long options are split, at the first '=': "--name=a=b" gives "a=b", while an operand
    // such as "a=b.wav" stays whole.
    if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
        size_t equals = arg.find('=');
        if (equals != std::string::npos) {
            inline_ = arg.substr(equals + 1);
            // A flag of its own, because "--name=" gives an empty value, which differs from none.
            hasInline_ = true;
            arg.resize(equals);
        }
    }
    return arg;
}

// Belongs directly after the take() that returned this option, whose inline value or following
// argument it uses.
bool ArgReader::read(const Option& option) {
    const std::string name(option.name());
    std::string text;
    if (!option.takesValue()) {
        if (hasInline_) {
            usageError(command_, name + " takes no value");
            return false;
        }
    } else if (hasInline_) {
        text = inline_;
    } else if (next_ < args_.size()) {
        // Taken whatever it looks like, so a negative number can be a value.
        text = args_[next_++];
    } else {
        usageError(command_, name + " needs a value");
        return false;
    }
    hasInline_ = false;
    const std::string problem = option.store(text);
    if (problem.empty()) return true;
    usageError(command_, name + " " + problem);
    return false;
}

bool parseInteger(std::string_view text, long long min, long long max,
                  long long& out) {
    // strtoll needs a terminated string, which a view does not promise.
    std::string copy(text);
    if (copy.empty()) return false;
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old error would be
    // mistaken for a new one.
    errno = 0;
    long long value = strtoll(copy.c_str(), &end, 10);
    // The end check refuses trailing text such as "12x".
    if (errno != 0 || end != copy.c_str() + copy.size()) return false;
    if (value < min || value > max) return false;
    out = value;
    return true;
}

bool parseNumber(std::string_view text, double min, double max, double& out) {
    std::string copy(text);
    if (copy.empty()) return false;
    char* end = nullptr;
    errno = 0;
    double value = strtod(copy.c_str(), &end);
    if (errno != 0 || end != copy.c_str() + copy.size()) return false;
    // strtod accepts "nan" and "inf", and a NaN would pass both range comparisons.
    if (!std::isfinite(value) || value < min || value > max) return false;
    out = value;
    return true;
}

// A null command gives the general prefix and help hint. Returns the exit code, so a caller can
// report and return in one statement.
int usageError(const char* command, const std::string& message) {
    std::string prefix = "wasrefhost";
    std::string help = "wasrefhost --help";
    if (command) {
        prefix += ' ';
        prefix += command;
        help = "wasrefhost " + std::string(command) + " --help";
    }
    writeErr(prefix + ": " + message + " (try '" + help + "')\n");
    return kExitUsage;
}

int callFailed(const Plugin& plugin, const std::string& what, int32_t code) {
    writeErr("wasrefhost: " + what + " failed: " + plugin.describe(code) +
             "\n");
    return kExitFailure;
}

}  // namespace refhost
