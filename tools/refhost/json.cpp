/*
 * Builds JSON values in memory and turns them into indented text. The toJson overloads start from
 * an object and chain set, some nesting the results of others; dump then runs write, which
 * recurses through items_ and members_ one level deeper each time and appends to one shared
 * string. Members are written in the order they were first set, so the order of the calls is the
 * order of the output.
 */
#include "refhost/json.h"

#include <cmath>
#include <cstdio>

#include "refhost/console.h"

namespace refhost {

namespace {

void writeString(std::string& out, const std::string& text) {
    out += '"';
    // Unsigned matters: as a signed char, a UTF-8 byte such as 0xC3 would be negative and fall
    // under the 0x20 test below.
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char escape[8];
                snprintf(escape, sizeof escape, "\\u%04x", c);
                out += escape;
            } else {
                out += char(c);  // UTF-8 passes as it is
            }
        }
    }
    out += '"';
}

void newline(std::string& out, int depth) {
    out += '\n';
    out.append(size_t(depth) * 2, ' ');
}

}  // namespace

// Searches the members one by one; a repeated key keeps its first place and gets the new value, so
// no key is written twice.
Json& Json::set(std::string key, Json value) {
    for (auto& member : members_) {
        if (member.first == key) {
            member.second = std::move(value);
            return *this;
        }
    }
    members_.emplace_back(std::move(key), std::move(value));
    return *this;
}

Json& Json::push(Json value) {
    items_.push_back(std::move(value));
    return *this;
}

void Json::write(std::string& out, int depth) const {
    switch (kind_) {
    case Kind::Null: out += "null"; break;
    case Kind::Bool: out += bool_ ? "true" : "false"; break;
    case Kind::Integer: out += std::to_string(integer_); break;
    case Kind::Number:
        if (std::isfinite(number_)) {
            // Six decimals: a difference of rounding noise (1e-13) is 0.
            double rounded = std::round(number_ * 1e6) / 1e6;
            // -1e-13 rounds to -0.0, which compares equal to 0 and is replaced by plain 0.
            if (rounded == 0) rounded = 0;  // no "-0"
            char text[40];
            // Fifteen significant digits hide the binary tail of the division: 12.3456789 becomes
            // 12.345679, and 3.0 becomes 3.
            snprintf(text, sizeof text, "%.15g", rounded);
            out += text;
        } else {
            out += "null";
        }
        break;
    case Kind::String: writeString(out, text_); break;
    case Kind::Array:
        out += '[';
        for (size_t i = 0; i < items_.size(); ++i) {
            if (i) out += ',';
            newline(out, depth + 1);
            items_[i].write(out, depth + 1);
        }
        // Only a filled array closes on its own line; an empty one stays [].
        if (!items_.empty()) newline(out, depth);
        out += ']';
        break;
    case Kind::Object:
        out += '{';
        for (size_t i = 0; i < members_.size(); ++i) {
            if (i) out += ',';
            newline(out, depth + 1);
            writeString(out, members_[i].first);
            out += ": ";
            members_[i].second.write(out, depth + 1);
        }
        if (!members_.empty()) newline(out, depth);
        out += '}';
        break;
    }
}

std::string Json::dump() const {
    std::string out;
    write(out, 0);
    return out + "\n";
}

Json toJson(const Endpoint& endpoint) {
    return Json::object().set("id", endpoint.id).set("name", endpoint.name);
}

Json toJson(const AudioFormat& format) {
    return Json::object()
        .set("channels", format.channels)
        .set("sampleRate", format.sampleRate)
        .set("sampleType", sampleTypeName(format.type))
        .set("bitsPerSample", format.bitsPerSample());
}

Json toJson(const Endpoint& endpoint, const AudioFormat& format) {
    // set returns a reference to the temporary, so the return value is copied from it before it is
    // destroyed.
    return toJson(endpoint).set("format", toJson(format));
}

Json toJson(const sig::Summary& summary) {
    return Json::object()
        .set("count", summary.count)
        .set("min", summary.min)
        .set("median", summary.median)
        .set("p99", summary.p99)
        .set("max", summary.max);
}

Json toJson(const CallbackFigures& figures) {
    return Json::object()
        .set("callbacks", figures.callbacks)
        .set("seconds", figures.seconds)
        .set("perSecond", figures.perSecond)
        .set("frames", toJson(figures.frames))
        .set("intervalMs", toJson(figures.intervalMs));
}

Json toJson(const LatencyFigure& latency) {
    // Both branches of each ?: must be Json, hence Json(...) beside the null Json(). A latency of
    // 0.25 s gives 250 ms. The score is written even when nothing was found.
    const bool found = latency.found;
    return Json::object()
        .set("found", found)
        .set("ms", found ? Json(latency.seconds * 1000.0) : Json())
        .set("pieces", found ? Json(latency.pieces) : Json())
        .set("piecesFound", found ? Json(latency.piecesFound) : Json())
        .set("pieceMinMs", found ? Json(latency.pieceMinSeconds * 1000.0) : Json())
        .set("pieceMaxMs", found ? Json(latency.pieceMaxSeconds * 1000.0) : Json())
        .set("match", latency.score);
}

void writeJson(const Json& document) { writeOut(document.dump()); }

void writeResult(bool json, const Json& document, std::string_view text) {
    if (json) {
        writeJson(document);
    } else {
        writeOut(text);
    }
}

}  // namespace refhost
