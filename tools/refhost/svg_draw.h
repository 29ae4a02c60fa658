// SVG elements as text, for the waveform picture: numbers with one
// decimal, texts escaped, and the round values of an axis.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace refhost {

// `text` with & < > " as XML entities.
std::string escapeXml(const std::string& text);
// "12.3".
std::string svgNumber(double value);

// <text>, <line>, <rect>, each with its end-of-line; `attributes` as
// written ("fill=\"#222\"").
std::string svgText(double x, double y, const std::string& content,
                    const std::string& attributes = "");
std::string svgLine(double x1, double y1, double x2, double y2,
                    const std::string& attributes);
std::string svgRect(double x, double y, double width, double height,
                    const std::string& attributes);

// Ticks at round values: the smallest of 1, 2 and 5 times a power of ten
// that leaves `minPixels` between two of them.
double tickStep(double pixelsPerUnit, double minPixels);
// The multiples of `step` from `from` to `to`, labelled with as many
// decimals as the step needs.
std::vector<std::pair<double, std::string>> ticks(double from, double to,
                                                  double step);

}  // namespace refhost
