// Machine-readable output: a JSON value built in memory and written as one
// document, and the values of the tool's own records (endpoints, formats,
// callback figures) as the commands' --json output shows them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "refhost/measure.h"
#include "refhost/plugin_api.h"
#include "refhost/session.h"
#include "refhost/wav.h"
#include "signal/analysis.h"

namespace refhost {

class Json {
public:
    Json() = default;  // null
    Json(bool value) : kind_(Kind::Bool), bool_(value) {}
    Json(double value) : kind_(Kind::Number), number_(value) {}
    Json(int value) : Json((long long)value) {}
    Json(long value) : Json((long long)value) {}
    Json(long long value) : kind_(Kind::Integer), integer_(value) {}
    Json(unsigned value) : Json((long long)value) {}
    Json(unsigned long value) : Json((long long)value) {}
    Json(unsigned long long value) : Json((long long)value) {}
    Json(std::string value) : kind_(Kind::String), text_(std::move(value)) {}
    Json(const char* value) : Json(std::string(value)) {}

    static Json object() { return Json(Kind::Object); }
    static Json array() { return Json(Kind::Array); }

    // Adds a member (objects; one of the same key is replaced) or an
    // element (arrays); returns *this.
    Json& set(std::string key, Json value);
    Json& push(Json value);

    // The document, indented by two blanks a level, with an end-of-line.
    // Numbers are written with six decimals at most; one that is not
    // finite is written as null.
    std::string dump() const;

private:
    enum class Kind { Null, Bool, Number, Integer, String, Array, Object };
    explicit Json(Kind kind) : kind_(kind) {}
    void write(std::string& out, int depth) const;

    Kind kind_ = Kind::Null;
    bool bool_ = false;
    double number_ = 0;
    long long integer_ = 0;
    std::string text_;
    std::vector<std::pair<std::string, Json>> members_;  // in their order
    std::vector<Json> items_;
};

// {"id": ..., "name": ...}
Json toJson(const Endpoint& endpoint);
// {"channels", "sampleRate", "sampleType", "bitsPerSample"}
Json toJson(const AudioFormat& format);
// {"count", "min", "median", "p99", "max"}
Json toJson(const sig::Summary& summary);
// {"callbacks", "perSecond", "frames": summary, "intervalMs": summary}
Json toJson(const CallbackFigures& figures);
// {"found", "ms", "pieces", "piecesFound", "pieceMinMs", "pieceMaxMs",
// "match"}; the figures null when it was not found.
Json toJson(const LatencyFigure& latency);
// The endpoint with "format" added.
Json toJson(const Endpoint& endpoint, const AudioFormat& format);

// Writes `document` to standard output.
void writeJson(const Json& document);
// A command's result on standard output: `document` with --json (`json`),
// else `text`.
void writeResult(bool json, const Json& document, std::string_view text);

// The help line of a command's --json flag.
inline constexpr char kJsonHelp[] =
    "write the results as one JSON document on standard\n"
    "output (progress and notices stay on standard error)";

}  // namespace refhost
