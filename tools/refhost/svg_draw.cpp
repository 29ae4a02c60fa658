/*
 * Builds SVG elements as strings and picks round axis values. The element builders pass each
 * coordinate through svgNumber, and svgText also escapes its content, while attributes go in
 * unchanged. For an axis, tickStep turns a scale into a step, which ticks then expands into
 * positions and labels. Nothing is kept between calls.
 */
#include "refhost/svg_draw.h"

#include <cmath>
#include <cstdio>

namespace refhost {

std::string escapeXml(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string svgNumber(double value) {
    char text[32];
    snprintf(text, sizeof text, "%.1f", value);
    return text;
}

std::string svgText(double x, double y, const std::string& content,
                    const std::string& attributes) {
    return "<text x=\"" + svgNumber(x) + "\" y=\"" + svgNumber(y) + "\"" +
           (attributes.empty() ? "" : " " + attributes) + ">" +
           escapeXml(content) + "</text>\n";
}

std::string svgLine(double x1, double y1, double x2, double y2,
                    const std::string& attributes) {
    return "<line x1=\"" + svgNumber(x1) + "\" y1=\"" + svgNumber(y1) +
           "\" x2=\"" + svgNumber(x2) + "\" y2=\"" + svgNumber(y2) + "\" " +
           attributes + "/>\n";
}

std::string svgRect(double x, double y, double width, double height,
                    const std::string& attributes) {
    return "<rect x=\"" + svgNumber(x) + "\" y=\"" + svgNumber(y) +
           "\" width=\"" + svgNumber(width) + "\" height=\"" +
           svgNumber(height) + "\" " + attributes + "/>\n";
}

double tickStep(double pixelsPerUnit, double minPixels) {
    // Starts at the power of ten at or just below the exact spacing. With 111 pixels per unit and
    // a minimum of 60 that is 0.1; even 5 * 0.1 gives only 55.5 pixels, so the result is 1.
    double step = std::pow(10.0, std::floor(std::log10(minPixels / pixelsPerUnit)));
    for (double factor : {1.0, 2.0, 5.0}) {
        if (factor * step * pixelsPerUnit >= minPixels) return factor * step;
    }
    return 10.0 * step;
}

std::vector<std::pair<double, std::string>> ticks(double from, double to,
                                                  double step) {
    // A step of 0.05 gives 2 decimals; the 1e-9 stops rounding noise from adding a decimal at
    // exact powers of ten.
    const int decimals =
        step >= 1.0 ? 0 : int(std::ceil(-std::log10(step) - 1e-9));
    std::vector<std::pair<double, std::string>> result;
    // Counting in whole multiples keeps rounding errors from adding up, and the tolerances keep
    // ticks that fall on either end.
    for (long long k = (long long)std::ceil(from / step - 1e-9);
         double(k) * step <= to + step * 1e-9; ++k) {
        char label[32];
        snprintf(label, sizeof label, "%.*f", decimals, double(k) * step);
        result.emplace_back(double(k) * step, k == 0 ? "0" : label);
    }
    return result;
}

}  // namespace refhost
