/*
 * Turns what a user types into one endpoint, opens and starts plug-in devices on it, and moves
 * audio between the plug-in's callbacks and the main thread. Device wraps the plug-in's entries
 * and takes the DSP lock around each of those calls. StreamHost is set up first, then its playback
 * and capture callbacks exchange bytes and small records with the main thread through rings, which
 * drain empties. In a loop, capture also feeds a float ring that playback reads at a steady
 * distance behind. Playback otherwise pulls frames from a PlaybackSource, and Progress and Ticker
 * report elapsed time on standard error.
 */
#include "refhost/stream.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>

#include "refhost/console.h"
#include "signal/generate.h"

namespace refhost {

// ---- Endpoints --------------------------------------------------------------

std::string endpointLabel(const Endpoint& endpoint) {
    return "\"" + endpoint.name + "\" (" + endpoint.id + ")";
}

namespace {

// Case is folded on UTF-16 text because CharLowerBuffW works on wide characters, in place and
// without changing the length. Both sides of a comparison must pass through here.
std::wstring folded(const std::string& text) {
    std::wstring wide = toWide(text);
    if (!wide.empty()) CharLowerBuffW(wide.data(), DWORD(wide.size()));
    return wide;
}

// The endpoints that `wanted` names, by the first rule that finds any:
// exact id, exact name, name without regard to case, part of a name
// without regard to case (the last only when `partly`).
std::vector<const Endpoint*> matching(const std::vector<Endpoint>& endpoints,
                                      const std::string& wanted, bool partly) {
    const std::wstring key = folded(wanted);
    // The order of this array is the order of precedence. The lambdas hold references to `wanted`
    // and `key`, so they are valid during this call only.
    const std::function<bool(const Endpoint&)> rules[] = {
        [&](const Endpoint& e) { return e.id == wanted; },
        [&](const Endpoint& e) { return e.name == wanted; },
        [&](const Endpoint& e) { return folded(e.name) == key; },
        [&](const Endpoint& e) {
            // Searching for an empty key succeeds at position 0 of any name, so without the first
            // test an empty `wanted` would match every endpoint.
            return !key.empty() && folded(e.name).find(key) != std::wstring::npos;
        },
    };
    // The pointers lead into the caller's vector: it must outlive them and must not be sorted or
    // resized while they are in use.
    std::vector<const Endpoint*> found;
    // The loop ends after the first rule that finds something, so a better match hides weaker
    // ones. With endpoints "Mic" and "Mic 2", typing "mic" stops at the third rule with "Mic"
    // alone, although the fourth rule would fit both.
    for (size_t rule = 0; rule < (partly ? 4u : 3u) && found.empty(); ++rule) {
        for (const Endpoint& endpoint : endpoints) {
            if (rules[rule](endpoint)) found.push_back(&endpoint);
        }
    }
    return found;
}

std::string nameList(const std::vector<const Endpoint*>& endpoints) {
    std::string text;
    for (const Endpoint* endpoint : endpoints) {
        text += (text.empty() ? "\"" : ", \"") + endpoint->name + "\"";
    }
    return text.empty() ? "none" : text;
}

}  // namespace

void sortEndpoints(std::vector<Endpoint>& endpoints) {
    std::stable_sort(endpoints.begin(), endpoints.end(),
                     [](const Endpoint& a, const Endpoint& b) {
                         // Names compare byte by byte, so case counts: "Zoom" sorts before "aux".
                         // The id decides between equal names, which keeps the numbers users type
                         // stable.
                         return a.name != b.name ? a.name < b.name : a.id < b.id;
                     });
}

namespace {

bool resolveDefault(Backend& backend, DeviceDirection direction,
                    Endpoint& endpoint, std::string& error) {
    int32_t result = backend.defaultDevice(direction, endpoint);
    if (result != BACKEND_OK) {
        error = "there is no default " + std::string(directionName(direction)) +
                " endpoint (" + backend.plugin().describe(result) + ")";
        return false;
    }
    return true;
}

// The endpoint `number` (from 1) of the sorted `endpoints`.
bool resolveNumber(const std::vector<Endpoint>& endpoints, long long number,
                   const std::string& wanted, const std::string& kind,
                   const std::string& names, Endpoint& endpoint,
                   std::string& error) {
    // The caller parses with a lower bound of 1, so subtracting 1 cannot wrap. With three
    // endpoints, 3 gives index 2 and 4 falls through to the error.
    if (size_t(number) <= endpoints.size()) {
        endpoint = endpoints[size_t(number) - 1];
        return true;
    }
    error = "there is no " + kind + " endpoint " + wanted + " (" +
            std::to_string(endpoints.size()) + " " + kind + " endpoints: " +
            names + ")";
    return false;
}

// Whether `wanted` is the full name of an endpoint of the other direction
// (`error` says so).
bool ofOtherDirection(Backend& backend, DeviceDirection direction,
                      const std::string& wanted, const std::string& kind,
                      const std::string& names, std::string& error) {
    const DeviceDirection other = direction == DEVICE_DIRECTION_PLAYBACK
                                      ? DEVICE_DIRECTION_CAPTURE
                                      : DEVICE_DIRECTION_PLAYBACK;
    std::vector<Endpoint> others;
    // The result of this listing is not needed: an incomplete list can at most cost the more
    // helpful message, and the search then goes on in the wanted direction.
    backend.enumDevices(other, others);
    // Parts of names are left out here, so that a fragment which happens to fit the other
    // direction does not block a partial match in this one.
    if (matching(others, wanted, false).empty()) return false;
    error = "\"" + wanted + "\" is " +
            (direction == DEVICE_DIRECTION_PLAYBACK ? "a capture"
                                                    : "a playback") +
            " endpoint; a " + kind + " endpoint is needed here (" + kind +
            " endpoints: " + names + ")";
    return true;
}

// The one endpoint `found`, or why there is none: several fit, or none
// (`listed`: the listing's result).
bool resolveFound(const std::vector<const Endpoint*>& found,
                  const std::string& wanted, const std::string& kind,
                  const std::string& names, int32_t listed,
                  const Backend& backend, Endpoint& endpoint,
                  std::string& error) {
    if (found.size() == 1) {
        endpoint = *found.front();
        return true;
    }
    if (found.size() > 1) {
        error = "\"" + wanted + "\" fits " + std::to_string(found.size()) +
                " " + kind + " endpoints: " + nameList(found) +
                "; give more of the name or the id:";
        // The ids are added because the names alone may be identical, and then only an id can tell
        // the candidates apart.
        for (const Endpoint* candidate : found) error += " " + candidate->id;
        return false;
    }
    error = "no " + kind + " endpoint with the id or name \"" + wanted + "\"";
    // A listing that failed part way matters only now: had the endpoint been among those reported,
    // it would have been used without complaint.
    if (listed != BACKEND_OK) {
        error += " (listing stopped early: " +
                 backend.plugin().describe(listed) + ")";
    }
    error += "; " + kind + " endpoints: " + names;
    return false;
}

}  // namespace

bool resolveEndpoint(Backend& backend, DeviceDirection direction,
                     const std::string& wanted, Endpoint& endpoint,
                     std::string& error) {
    if (wanted == "default") return resolveDefault(backend, direction, endpoint, error);
    const std::string kind = directionName(direction);
    std::vector<Endpoint> endpoints;
    // A failure code does not end the search, since the endpoints gathered before it may include
    // the wanted one. The code is kept for the message in resolveFound.
    const int32_t listed = backend.enumDevices(direction, endpoints);
    // Sorting has to come before the pointers are taken and before a number is looked up, because
    // both depend on the final positions.
    sortEndpoints(endpoints);
    std::vector<const Endpoint*> all;
    for (const Endpoint& candidate : endpoints) all.push_back(&candidate);
    const std::string names = nameList(all);
    // An exact id or name, a number, then a part of a name; the full name
    // of an endpoint of the other direction goes before a part of a name
    // of this one.
    std::vector<const Endpoint*> found = matching(endpoints, wanted, false);
    long long number = 0;
    // A number counts only when no id or full name matched, so an endpoint actually named "2" wins
    // over the second in the list. Once the text parses as a number the search ends here: an
    // out-of-range number is an error and is not tried as part of a name.
    if (found.empty() && parseInteger(wanted, 1, 1000000, number)) {
        return resolveNumber(endpoints, number, wanted, kind, names, endpoint, error);
    }
    if (found.empty()) {
        if (ofOtherDirection(backend, direction, wanted, kind, names, error)) {
            return false;
        }
        found = matching(endpoints, wanted, true);
    }
    return resolveFound(found, wanted, kind, names, listed, backend, endpoint, error);
}

// ---- Devices ----------------------------------------------------------------

Device::Device(Backend& backend, DeviceDirection direction, Endpoint endpoint,
               uint32_t contextId)
    : backend_(backend),
      direction_(direction),
      endpoint_(std::move(endpoint)),
      contextId_(contextId) {}

// close also stops a running device and does nothing if the device is not open, so destruction
// after an explicit close or a failed open makes no further plug-in call.
Device::~Device() { close(); }

std::string Device::failure(const char* what, int32_t code) const {
    std::string text = std::string("cannot ") + what + " " +
                       directionName(direction_) + " endpoint " +
                       endpointLabel(endpoint_) + ": " +
                       backend_.plugin().describe(code);
    // Adds a likely cause in plain words for the codes a user can act on. Other codes keep just
    // the plug-in's own description.
    switch (code) {
    case BACKEND_DEVICE_BUSY:
        text += " (the endpoint is busy: another program uses it exclusively)";
        break;
    case BACKEND_DEVICE_ALREADY_OPEN:
        text += " (it is already open in this run)";
        break;
    case BACKEND_PERMISSIONS:
        text += " (access denied: check the system's privacy settings)";
        break;
    case BACKEND_GETTING_DEVICE:
    case BACKEND_DEVICE_ACTIVATE:
        text += " (has it gone away?)";
        break;
    default:
        break;
    }
    return text;
}

bool Device::open(std::string& error) {
    uint32_t channels = 0, bits = 0, rate = 0, mask = 0;
    int32_t result;
    {
        // The inner scope releases the lock right after the plug-in call. The failure path further
        // down calls close, which takes the lock itself.
        DspLock lock(backend_);
        result = backend_.api().openDevice(backend_.handle(), direction_,
                                           endpoint_.id.c_str(), contextId_,
                                           &channels, &bits, &rate, &mask);
    }
    if (result != BACKEND_OK) {
        error = failure("open", result);
        return false;
    }
    // Set before the format is checked, because close returns at once while this is false and the
    // device would then stay open in the plug-in when its format is refused.
    open_ = true;
    std::string problem;
    if (!formatFromDevice(channels, bits, rate, mask, format_,
                          problem)) {
        error = std::string(directionName(direction_)) + " endpoint " +
                endpointLabel(endpoint_) + ": " + problem;
        close();
        return false;
    }
    return true;
}

int32_t Device::callLocked(DeviceCall entry) {
    DspLock lock(backend_);
    return entry(backend_.handle(), direction_, endpoint_.id.c_str(),
                 contextId_);
}

bool Device::start(std::string& error) {
    int32_t result = callLocked(backend_.api().startDevice);
    if (result != BACKEND_OK) {
        error = failure("start", result);
        return false;
    }
    started_ = true;
    return true;
}

void Device::stop() {
    if (!open_ || !started_) return;
    int32_t result = callLocked(backend_.api().stopDevice);
    // Cleared whatever the result, so a failed stop is reported once and not tried again by close
    // or the destructor.
    started_ = false;
    if (result != BACKEND_OK) writeErr("wasrefhost: " + failure("stop", result) + "\n");
}

void Device::close() {
    if (!open_) return;
    // A started device is stopped before it is closed. On a device that never started, stop
    // returns without calling the plug-in.
    stop();
    int32_t result = callLocked(backend_.api().closeDevice);
    open_ = false;
    // There is no caller to hand the error to, as this may run from the destructor, so it goes to
    // standard error.
    if (result != BACKEND_OK) writeErr("wasrefhost: " + failure("close", result) + "\n");
}

bool Device::attachEcho(const Endpoint& playback, AudioFormat& echoFormat, uint32_t& echoContextId,
                        std::string& error) {
    uint32_t channels = 0, bits = 0, rate = 0, id = 0;
    int32_t result;
    {
        DspLock lock(backend_);
        result = backend_.api().associateAECDevice(
            backend_.handle(), endpoint_.id.c_str(), playback.id.c_str(),
            contextId_, &channels, &bits, &rate, &id);
    }
    if (result != BACKEND_OK) {
        error = "cannot attach " + endpointLabel(playback) +
                " as echo reference: " + backend_.plugin().describe(result);
        if (result == BACKEND_GET_CAPTURECLIENT) {
            error += " (this system has no loopback capture)";
        }
        return false;
    }
    echoContextId = id;
    std::string problem;
    // The call above reports no speaker mask for the reference, hence the 0.
    if (!formatFromDevice(channels, bits, rate, 0, echoFormat,
                          problem)) {
        error = "echo reference " + endpointLabel(playback) + ": " + problem;
        // The plug-in has accepted the reference by now, so the same entry is called again with a
        // null playback id and null outputs to take it back. This needs its own lock, since the
        // first one ended with its scope. The capture device itself stays open.
        DspLock lock(backend_);
        backend_.api().associateAECDevice(backend_.handle(),
                                          endpoint_.id.c_str(), nullptr,
                                          contextId_, nullptr, nullptr,
                                          nullptr, nullptr);
        return false;
    }
    return true;
}

// ---- Sources ---------------------------------------------------------------

BufferSource::BufferSource(std::vector<float> samples, uint32_t channels)
    : samples_(std::move(samples)), channels_(std::max<uint32_t>(channels, 1)) {}

std::unique_ptr<PlaybackSource> monoBufferSource(const std::vector<float>& mono,
                                                 uint32_t channels) {
    // One float per channel and frame: three mono samples on two channels need six floats, which
    // mapChannels fills.
    std::vector<float> frames(mono.size() * channels);
    mapChannels(mono.data(), 1, frames.data(), channels, mono.size());
    return std::make_unique<BufferSource>(std::move(frames), channels);
}

size_t BufferSource::render(float* out, size_t frames) {
    // Relaxed order is enough: render alone writes the position, the samples do not change after
    // construction, and other threads read nothing but the number itself.
    size_t position = position_.load(std::memory_order_relaxed);
    // The inner minimum keeps the unsigned subtraction from wrapping. With 1000 frames in total
    // and the position at 960, a request for 480 gives 40, and the next one gives 0.
    size_t left = totalFrames() - std::min(position, totalFrames());
    size_t count = std::min(frames, left);
    memcpy(out, samples_.data() + position * channels_,
           count * channels_ * sizeof(float));
    position_.store(position + count, std::memory_order_relaxed);
    return count;
}

bool BufferSource::finished() const { return position_.load() >= totalFrames(); }

ToneSource::ToneSource(double hz, double amplitude, uint32_t rate,
                       uint32_t channels)
    : step_(2.0 * sig::kPi * hz / double(rate)),
      amplitude_(amplitude),
      channels_(std::max<uint32_t>(channels, 1)) {}

size_t ToneSource::render(float* out, size_t frames) {
    for (size_t f = 0; f < frames; ++f) {
        float value = float(amplitude_ * std::sin(phase_));
        phase_ += step_;
        // The phase carries over from one call to the next, so spans join without a jump, and
        // wrapping keeps it small enough to stay precise. One subtraction suffices while the step
        // is below a full turn: 1000 Hz at 48000 Hz advances about 0.131 per frame and wraps about
        // every 48 frames.
        if (phase_ > 2.0 * sig::kPi) {
            phase_ -= 2.0 * sig::kPi;
        }
        for (uint32_t c = 0; c < channels_; ++c) out[f * channels_ + c] = value;
    }
    return frames;
}

// ---- StreamHost ------------------------------------------------------------

namespace {

int64_t counterNow() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

// Stops at the first byte that is not zero, so a packet is read to its end only when it is silent
// or nearly so.
bool allZero(const uint8_t* bytes, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        if (bytes[i] != 0) return false;
    }
    return true;
}

}  // namespace

double counterSeconds(int64_t counter) {
    // The frequency is fixed while the system runs, so it is queried once. At 10,000,000 ticks a
    // second, a counter of 25,000,000 becomes 2.5 s.
    static const double frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return double(f.QuadPart);
    }();
    return double(counter) / frequency;
}

// The call is made for its side effect: it initializes the static frequency now, so later
// conversions find it ready.
StreamHost::StreamHost() { counterSeconds(0); }

namespace {

// The bytes of `format` audio that a ring holds between two drains.
size_t ringBytes(const StreamOptions& options, const AudioFormat& format) {
    // Truncating to whole frames before multiplying keeps the size a multiple of the frame size.
    // Four seconds of 48000 Hz audio with 8 bytes a frame give 192000 frames, or 1,536,000 bytes.
    return size_t(options.ringSeconds * format.sampleRate) * format.blockAlign();
}

}  // namespace

void StreamHost::setCapture(uint32_t contextId, const AudioFormat& format,
                            const StreamOptions& options) {
    captureOn_ = true;
    captureId_ = contextId;
    captureFormat_ = format;
    captureRing_.allocate(ringBytes(options, format));
    // Packets of 1 ms or more: a thousand a second at most.
    packetRing_.allocate(size_t(options.ringSeconds * 1000.0) + 64);
}

void StreamHost::setEcho(uint32_t echoContextId, const AudioFormat& format,
                         const StreamOptions& options) {
    echoOn_ = true;
    echoId_ = echoContextId;
    echoFormat_ = format;
    echoRing_.allocate(ringBytes(options, format));
}

void StreamHost::setPlayback(uint32_t contextId, const AudioFormat& format,
                             PlaybackSource* source) {
    playbackOn_ = true;
    playbackId_ = contextId;
    playbackFormat_ = format;
    // The source is borrowed, not owned: it must stay alive for as long as playback callbacks can
    // arrive. It may be null, and playback then yields no frames unless a loop is set.
    source_ = source;
    // One second of frames per span at most; a larger span gets one second
    // and the plug-in pads the rest with silence.
    playScratch_.assign(size_t(format.sampleRate) * format.channels, 0.0f);
    spanRing_.allocate(8192);
}

// Must come after setCapture and setPlayback, whose formats size the buffers here. At 0.2 s and
// 48000 Hz the target is 9600 frames, and the ring has room for 57600.
void StreamHost::setLoop(double bufferSeconds) {
    loop_ = true;
    loopTarget_ = size_t(bufferSeconds * playbackFormat_.sampleRate + 0.5);
    // Room for the buffer and a second more, so that capture never finds it
    // full before playback skips what is too old.
    loopRing_.allocate((loopTarget_ + playbackFormat_.sampleRate) *
                       playbackFormat_.channels);
    loopDecode_.assign(size_t(captureFormat_.sampleRate) * captureFormat_.channels, 0.0f);
    loopMapped_.assign(size_t(captureFormat_.sampleRate) * playbackFormat_.channels, 0.0f);
}

int32_t StreamHost::playback(const char*, AudioBufferRecord& record) {
    const int64_t counter = counterNow();
    // A callback for another context is counted and gets no audio, so a stray device can neither
    // consume the source nor disturb the figures of this one.
    if (!playbackOn_ || record.contextId != playbackId_ || !record.data) {
        foreign_.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    playbackCallbacks_.fetch_add(1, std::memory_order_relaxed);
    const uint32_t channels = playbackFormat_.channels;
    // Limits the span to what the scratch buffer holds: at 48000 Hz a span of 50000 frames is
    // rendered as 48000.
    size_t frames = std::min<size_t>(record.frameCount,
                                     playScratch_.size() / channels);
    size_t produced = 0;
    if (loop_) {
        produced = loopRender(frames);
    } else if (source_) {
        produced = source_->render(playScratch_.data(), frames);
    }
    if (produced > 0) {
        encodeSamples(playScratch_.data(), produced * channels,
                      playbackFormat_.type, record.data);
    }
    // Records the frame count the plug-in offered, not the limited one, so a shortfall of either
    // kind shows as written below offered.
    SpanInfo span{counter, record.frameCount, uint32_t(produced)};
    spanRing_.writeAll(&span, 1);
    return int32_t(produced);
}

size_t StreamHost::loopRender(size_t frames) {
    const uint32_t channels = playbackFormat_.channels;
    // This thread is the ring's sole reader, so the amount can only grow after this line, and the
    // skip and the read below can rely on it.
    size_t held = loopRing_.readable() / channels;
    if (!loopPrimed_) {
        if (held < loopTarget_) return 0;  // silence until the buffer is full
        loopPrimed_ = true;
    }
    // More than two spans beyond the buffer is the two clocks drifting
    // apart, not a late packet: the oldest audio is skipped, back to one
    // span beyond it.
    if (held > loopTarget_ + 2 * frames) {
        // With a target of 9600 and spans of 480, skipping begins above 10560 frames. If 10600 are
        // held, 520 are dropped and 10080 remain. Stopping one span above the target leaves the
        // target itself in the ring once this span has been read.
        size_t skip = held - loopTarget_ - frames;
        loopSkipped_.fetch_add(skip, std::memory_order_relaxed);
        // Discarding means reading into the scratch buffer, in pieces no larger than it, which
        // needs no allocation. The real read below overwrites what lands there.
        while (skip > 0) {
            const size_t chunk = std::min(skip, playScratch_.size() / channels);
            loopRing_.read(playScratch_.data(), chunk * channels);
            skip -= chunk;
        }
        held = loopTarget_ + frames;
    }
    // Subtracts the smaller from the larger because the values are unsigned. With a target of 9600
    // and a span of 480, 9200 held counts as on target (400 off) and 9000 does not (600 off).
    const size_t distance = held > loopTarget_ ? held - loopTarget_ : loopTarget_ - held;
    (distance <= frames ? loopHeld_ : loopOff_).fetch_add(1, std::memory_order_relaxed);
    const size_t produced = loopRing_.read(playScratch_.data(), frames * channels) / channels;
    if (produced < frames) {
        loopUnderruns_.fetch_add(1, std::memory_order_relaxed);
        // The frames found are still played, but the following spans are silent until the ring is
        // back at its target. Otherwise playback would go on with an almost empty buffer and run
        // short again and again.
        loopPrimed_ = false;
    }
    return produced;
}

void StreamHost::capture(const char*, const AudioBufferRecord& capture,
                         const AudioBufferRecord* echo) {
    const int64_t counter = counterNow();
    if (!captureOn_ || capture.contextId != captureId_) {
        foreign_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    captureCallbacks_.fetch_add(1, std::memory_order_relaxed);
    PacketInfo info{counter, capture.frameCount, 0, 0, 0, 0, 0};
    const size_t size = size_t(capture.frameCount) * captureFormat_.blockAlign();
    const uint8_t* bytes = static_cast<const uint8_t*>(capture.data);
    if (bytes && size > 0) {
        info.silent = allZero(bytes, size) ? 1 : 0;
        // A packet is stored whole or not at all, and the flag tells which, so a reader of the
        // records can keep its place in the byte stream.
        if (!captureRing_.writeAll(bytes, size)) info.dropped = 1;
        // Counts the frames that arrived, including those of a packet the ring had no room for.
        capturedFrames_.fetch_add(capture.frameCount, std::memory_order_relaxed);
        if (captureFormat_.type == SampleType::Float32) {
            // A cheap level for the progress line: every 8th sample.
            float level = 0.0f;
            const size_t samples = size / 4;
            for (size_t i = 0; i < samples; i += 8) {
                float v;
                // Copying the bytes avoids assuming that the packet is aligned for float access.
                memcpy(&v, bytes + i * 4, 4);
                level = std::max(level, std::fabs(v));
            }
            // Reading recentPeak resets it to zero, so this gathers the highest level seen since
            // the last reading.
            float old = recentPeak_.load(std::memory_order_relaxed);
            if (level > old) recentPeak_.store(level, std::memory_order_relaxed);
        }
        if (loop_) {
            // Both loop buffers hold one second at the capture rate, so this one limit covers the
            // decoding and the channel mapping.
            size_t frames = std::min<size_t>(
                capture.frameCount, loopDecode_.size() / captureFormat_.channels);
            decodeSamples(bytes, captureFormat_.type,
                          frames * captureFormat_.channels, loopDecode_.data());
            mapChannels(loopDecode_.data(), captureFormat_.channels,
                        loopMapped_.data(), playbackFormat_.channels, frames);
            loopRing_.writeSome(loopMapped_.data(),
                                frames * playbackFormat_.channels);
        }
    } else {
        // A packet without data has nothing to keep and is marked dropped, while one that has data
        // but no frames is not.
        info.dropped = bytes ? 0 : 1;
    }
    if (echo && echo->data && echo->frameCount > 0) {
        info.hasEcho = 1;
        info.echoFrames = echo->frameCount;
        // An echo record of an unexpected context still counts as having come, but its bytes are
        // not stored and it is marked dropped.
        if (echoOn_ && echo->contextId == echoId_) {
            const size_t echoSize =
                size_t(echo->frameCount) * echoFormat_.blockAlign();
            if (!echoRing_.writeAll(static_cast<const uint8_t*>(echo->data),
                                    echoSize)) {
                info.echoDropped = 1;
            }
        } else {
            info.echoDropped = 1;
        }
    }
    // Goes last, after the audio and echo bytes: drain relies on a record never being visible
    // before the bytes it describes.
    packetRing_.writeAll(&info, 1);
}

void StreamHost::drain(Drained& into) {
    // Infos first: every packet they describe is already in its ring.
    if (captureOn_) {
        packetRing_.drainInto(into.packets);
        // A packet may arrive between these two lines, so the bytes can run ahead of the records;
        // its record then comes with the next drain.
        captureRing_.drainInto(into.captureBytes);
    }
    if (echoOn_) echoRing_.drainInto(into.echoBytes);
    if (playbackOn_) spanRing_.drainInto(into.spans);
}

// ---- Progress ---------------------------------------------------------------

Progress::Progress(double expectedSeconds)
    : enabled_(!isQuiet() && (expectedSeconds < 0 || expectedSeconds > 1.0)) {
    // GetConsoleMode fails on a file or pipe, which is how redirected output is told from a
    // console. The mode itself is not used.
    DWORD mode = 0;
    console_ = GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

void Progress::update(double elapsed, const std::string& text) {
    if (!enabled_ || elapsed < 1.0) return;
    if (console_) {
        if (elapsed - lastShown_ < 0.1) return;
        std::string line = "\r" + text;
        // Spaces cover what a longer earlier text left on the line: after 20 characters, a text of
        // 17 gets three.
        if (text.size() < width_) line += std::string(width_ - text.size(), ' ');
        width_ = std::max(width_, text.size());
        writeErr(line);
    } else {
        // The negative starting value lets the first line through at once; later ones wait a full
        // second.
        if (lastShown_ >= 0 && elapsed - lastShown_ < 1.0) return;
        writeErr(text + "\n");
    }
    lastShown_ = elapsed;
    shown_ = true;
}

void Progress::finish() {
    // Ends the line that was rewritten in place, so the next message starts on a fresh one.
    // Clearing the flag afterwards makes a second call harmless.
    if (shown_ && console_) writeErr("\n");
    shown_ = false;
}

Ticker::Ticker(std::string verb) : verb_(std::move(verb)) {
    stop_.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    // The event must exist before the thread that waits on it. The thread gets `this` while the
    // constructor is still running, which works because the members it reads, the verb and the
    // event, are already set.
    if (stop_) thread_.Reset(CreateThread(nullptr, 0, &Ticker::run, this, 0, nullptr));
}

Ticker::~Ticker() {
    if (!thread_) return;
    // The thread reads this object's members, so it must have ended before they are destroyed. The
    // event wakes it at once instead of after the rest of its 100 ms wait.
    SetEvent(stop_.Get());
    WaitForSingleObject(thread_.Get(), INFINITE);
}

DWORD WINAPI Ticker::run(void* self) {
    Ticker& ticker = *static_cast<Ticker*>(self);
    const double start = secondsSinceStart();
    Progress progress(-1.0);
    // The wait doubles as the clock: a timeout is a tick, while the signal, or a failed wait, ends
    // the loop.
    while (WaitForSingleObject(ticker.stop_.Get(), 100) == WAIT_TIMEOUT) {
        const double elapsed = secondsSinceStart() - start;
        progress.update(elapsed, ticker.verb_ + " " + fixed(elapsed, 0) + " s");
    }
    progress.finish();
    return 0;
}

}  // namespace refhost
