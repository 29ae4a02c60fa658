/*
 * Keeps one endpoint's scripted answers and the traffic recorded on it, behind a single lock.
 * Setters and queue methods store what the friend COM fakes are to answer later; getters return
 * copies, so a test can read them while streams go on working. Faults and call counts live in
 * faults_, which has a lock of its own, so those methods leave mutex_ alone. No method here calls
 * out to other code while it holds mutex_.
 */
#include "fake/fake_endpoint.h"

#include <utility>

#include "core/property_keys.h"
#include "fake/fake_state.h"

namespace fake {

namespace {

// PROPERTYKEY has no operator== of its own. Both halves must match: keys of one property set share
// the fmtid and differ only in pid.
bool sameKey(const PROPERTYKEY& a, const PROPERTYKEY& b) {
    return a.pid == b.pid && IsEqualGUID(a.fmtid, b.fmtid);
}

}  // namespace

Endpoint::Endpoint(EndpointConfig config)
    : id_(std::move(config.id)),
      flow_(config.flow),
      state_(config.state),
      mixFormat_(Format::floatMix()) {
    // Both go through setProperty, so a monostate in the config leaves the property out of the
    // list instead of storing an empty entry.
    setProperty(was::kFriendlyNameKey, std::move(config.name));
    setProperty(was::kFormFactorKey, std::move(config.formFactor));
}

DWORD Endpoint::state() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

void Endpoint::setState(DWORD state) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = state;
}

void Endpoint::setName(PropertyValue name) {
    setProperty(was::kFriendlyNameKey, std::move(name));
}

void Endpoint::setFormFactor(PropertyValue formFactor) {
    setProperty(was::kFormFactorKey, std::move(formFactor));
}

// Replaces by erasing and appending, so a key occurs at most once and a replaced property moves to
// the end: with A, B stored, setting A again gives B, A in properties().
void Endpoint::setProperty(const PROPERTYKEY& key, PropertyValue value) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = properties_.begin(); it != properties_.end(); ++it) {
        if (sameKey(it->first, key)) {
            // The erase invalidates the iterator, so the loop must stop here; one match is enough
            // because keys are unique.
            properties_.erase(it);
            break;
        }
    }
    // A monostate is not stored, which turns the erase above into a removal. For a key that was
    // not there, nothing changes.
    if (!std::holds_alternative<std::monostate>(value))
        properties_.emplace_back(key, std::move(value));
}

PropertyValue Endpoint::property(const PROPERTYKEY& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [k, value] : properties_)
        if (sameKey(k, key)) return value;
    return std::monostate{};
}

std::vector<std::pair<PROPERTYKEY, PropertyValue>> Endpoint::properties()
    const {
    std::lock_guard<std::mutex> lock(mutex_);
    return properties_;
}

// nth counts from this call on, not from the endpoint's creation: after three calls, nth = 1 fails
// the fourth.
void Endpoint::failOn(Call call, HRESULT hr, int nth, int times) {
    faults_.add(call, hr, nth, times);
}

void Endpoint::clearFaults() { faults_.clear(); }

int Endpoint::callCount(Call call) const { return faults_.count(call); }

// ---------------------------------------------------------------- audio

void Endpoint::setMixFormat(Format format) {
    std::lock_guard<std::mutex> lock(mutex_);
    mixFormat_ = std::move(format);
}

void Endpoint::queueInitializeResults(std::vector<HRESULT> results) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Appends, so results left over from an earlier call are used up first. acceptFormats, by
    // contrast, replaces its whole list.
    initializeResults_.insert(initializeResults_.end(), results.begin(),
                              results.end());
}

void Endpoint::acceptFormats(std::vector<Format> formats) {
    std::lock_guard<std::mutex> lock(mutex_);
    acceptedFormats_ = std::move(formats);
}

void Endpoint::setClosestMatch(Format format) {
    std::lock_guard<std::mutex> lock(mutex_);
    closestMatch_ = std::move(format);
}

void Endpoint::setBufferFrames(UINT32 frames) {
    std::lock_guard<std::mutex> lock(mutex_);
    bufferFrames_ = frames;
}

void Endpoint::setDevicePeriod(REFERENCE_TIME defaultPeriod,
                               REFERENCE_TIME minimumPeriod) {
    std::lock_guard<std::mutex> lock(mutex_);
    defaultPeriod_ = defaultPeriod;
    minimumPeriod_ = minimumPeriod;
}

void Endpoint::setStreamLatency(REFERENCE_TIME latency) {
    std::lock_guard<std::mutex> lock(mutex_);
    latency_ = latency;
}

// Leaves paddingQueue_ as it is, so values queued earlier are not dropped by a new steady value.
void Endpoint::setPadding(UINT32 frames) {
    std::lock_guard<std::mutex> lock(mutex_);
    padding_ = frames;
}

void Endpoint::queuePadding(std::vector<UINT32> frames) {
    std::lock_guard<std::mutex> lock(mutex_);
    paddingQueue_.insert(paddingQueue_.end(), frames.begin(), frames.end());
}

void Endpoint::queuePacket(Packet packet) {
    std::lock_guard<std::mutex> lock(mutex_);
    packets_.push_back(std::move(packet));
}

size_t Endpoint::pendingPackets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_.size();
}

int Endpoint::packetsConsumed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return packetsConsumed_;
}

int Endpoint::signalAudioEvent() {
    std::vector<HANDLE> events;
    {
        // Only the handles are collected under the lock. SetEvent runs after it is let go, so a
        // thread woken by the event can use the endpoint at once without blocking on mutex_.
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& stream : streams_)
            if (stream->initialized && !stream->released && stream->event)
                events.push_back(stream->event);
    }
    // Counts successful SetEvent calls: with three initialised streams, one released and one
    // without an event, the result is 1.
    int signalled = 0;
    for (HANDLE event : events)
        if (SetEvent(event)) ++signalled;
    return signalled;
}

std::vector<Endpoint::InitializeCall> Endpoint::initializeCalls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return initializeCalls_;
}

std::vector<Format> Endpoint::formatQueries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return formatQueries_;
}

std::vector<Endpoint::RenderSpan> Endpoint::renderSpans() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return renderSpans_;
}

std::vector<Endpoint::StreamInfo> Endpoint::streams() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Released streams are listed too, unlike in signalAudioEvent. The initialisers below follow
    // StreamInfo's declaration order; starts, stops and resets are all ints, so a swap would
    // compile unnoticed.
    std::vector<StreamInfo> infos;
    for (const auto& stream : streams_)
        infos.push_back({stream->initialized, stream->flags, stream->format,
                         stream->event, stream->running, stream->starts,
                         stream->stops, stream->resets, stream->released});
    return infos;
}

}  // namespace fake
