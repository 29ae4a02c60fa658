#include "refhost/cli.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "refhost/console.h"

namespace refhost {

std::string ArgReader::take() {
    hasInline_ = false;
    inline_.clear();
    std::string arg = args_[next_++];
    if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
        size_t equals = arg.find('=');
        if (equals != std::string::npos) {
            inline_ = arg.substr(equals + 1);
            hasInline_ = true;
            arg.resize(equals);
        }
    }
    return arg;
}

bool ArgReader::value(const std::string& option, std::string& out) {
    if (hasInline_) {
        out = inline_;
        hasInline_ = false;
        return true;
    }
    if (next_ >= args_.size()) {
        usageError(command_, option + " needs a value");
        return false;
    }
    out = args_[next_++];
    return true;
}

bool ArgReader::noValue(const std::string& option) {
    if (!hasInline_) return true;
    hasInline_ = false;
    usageError(command_, option + " takes no value");
    return false;
}

bool ArgReader::flag(const std::string& option, bool& out) {
    if (!noValue(option)) return false;
    out = true;
    return true;
}

bool ArgReader::number(const std::string& option, double min, double max,
                       double& out) {
    std::string text;
    return value(option, text) &&
           parseSecondsOption(command_, option, text, min, max, out);
}

bool ArgReader::integer(const std::string& option, long long min,
                        long long max, long long& out) {
    std::string text;
    if (!value(option, text)) return false;
    if (!parseInteger(text, min, max, out)) {
        usageError(command_, option + " wants " + std::to_string(min) +
                                 " to " + std::to_string(max) + ", not '" +
                                 text + "'");
        return false;
    }
    return true;
}

bool parseInteger(std::string_view text, long long min, long long max,
                  long long& out) {
    std::string copy(text);
    if (copy.empty()) return false;
    char* end = nullptr;
    errno = 0;
    long long value = strtoll(copy.c_str(), &end, 10);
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
    if (!std::isfinite(value) || value < min || value > max) return false;
    out = value;
    return true;
}

bool parseSecondsOption(const char* command, const std::string& option,
                        const std::string& text, double min, double max,
                        double& out) {
    if (!parseNumber(text, min, max, out)) {
        char range[96];
        snprintf(range, sizeof range, "%g to %g", min, max);
        usageError(command, option + " wants a number from " + range +
                                ", not '" + text + "'");
        return false;
    }
    return true;
}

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
