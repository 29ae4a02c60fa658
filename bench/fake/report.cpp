/*
 * Turns figures into text and writes lines to standard output, keeping the tally of those that are
 * missing.
 */
#include "report.h"

namespace fakebench {

int gMissing = 0;

std::string fixed(double value, int decimals) {
    // Longer text is cut at 63 characters.
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string cell(const Summary& summary, double Summary::*field, int decimals) {
    if (summary.count == 0) {
        ++gMissing;
        return "missing";
    }
    return fixed(summary.*field, decimals);
}



void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

}  // namespace fakebench
