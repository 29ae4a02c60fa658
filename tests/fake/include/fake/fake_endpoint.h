// One audio endpoint of the fake engine: what the test sets and what the
// plug-in did with it. The test keeps the shared_ptr that
// Engine::addEndpoint returns; the fake COM objects of the endpoint share
// it, so it may be changed at any time, from any thread (one lock inside).
#pragma once

#include <windows.h>
#include <mmdeviceapi.h>
#include <audioclient.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "fake/fake_calls.h"
#include "fake/fake_format.h"

namespace fake {

namespace detail {
class FakeAudioClient;
class FakeCaptureClient;
class FakeRenderClient;
struct Stream;
}  // namespace detail

// A property value as the store hands it out: VT_EMPTY (monostate: the
// property is missing), VT_LPWSTR or VT_UI4.
using PropertyValue = std::variant<std::monostate, std::wstring, UINT32>;

// Form factors (EndpointFormFactor).
inline constexpr UINT32 kSpeakers = 1;
inline constexpr UINT32 kLineLevel = 2;
inline constexpr UINT32 kHeadphones = 3;
inline constexpr UINT32 kHeadset = 5;

struct EndpointConfig {
    std::wstring id{};
    EDataFlow flow = eRender;
    DWORD state = DEVICE_STATE_ACTIVE;
    // PKEY_Device_FriendlyName: a string, or anything else a property can
    // be (monostate: missing; a UINT32: not a string).
    PropertyValue name = std::wstring(L"Fake endpoint");
    // PKEY_AudioEndpoint_FormFactor; monostate: missing.
    PropertyValue formFactor = kSpeakers;
};

class Endpoint {
public:
    explicit Endpoint(EndpointConfig config);
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    // The id is fixed; flow too.
    const std::wstring& id() const { return id_; }
    EDataFlow flow() const { return flow_; }

    DWORD state() const;
    void setState(DWORD state);  // no notification: see Engine::notify*

    void setName(PropertyValue name);
    void setFormFactor(PropertyValue formFactor);
    // Any property; monostate removes it.
    void setProperty(const PROPERTYKEY& key, PropertyValue value);
    PropertyValue property(const PROPERTYKEY& key) const;
    std::vector<std::pair<PROPERTYKEY, PropertyValue>> properties() const;

    // Faults that fire only on calls concerning this endpoint, counted per
    // endpoint (see Engine::failOn for the engine-wide ones).
    void failOn(Call call, HRESULT hr, int nth = 1, int times = 1);
    void clearFaults();
    // Calls made on this endpoint's objects so far.
    int callCount(Call call) const;

    // Runs on the calling thread after every call that concerns this
    // endpoint (those callCount counts), once the call has done its work
    // and let go of the endpoint's lock, with the call's record (its
    // endpointId left empty while the engine keeps no records): a driver
    // that answers what the plug-in does (a benchmark's) hooks in here. Set
    // it before the endpoint is opened and leave it while its streams run.
    using CallHook = std::function<void(const CallRecord&)>;
    void afterEachCall(CallHook hook) { callHook_ = std::move(hook); }
    const CallHook& callHook() const { return callHook_; }

    // ------------------------------------------------------------ audio
    // What the endpoint's audio clients answer. Set these before the
    // plug-in opens the endpoint; each takes effect at the next call.

    // GetMixFormat (default Format::floatMix(2, 48000)).
    void setMixFormat(Format format);
    // Initialize: the next calls return these in turn (S_OK accepts the
    // format); once they are used up, acceptFormats decides.
    void queueInitializeResults(std::vector<HRESULT> results);
    // Initialize and IsFormatSupported accept only these formats (byte for
    // byte) and answer AUDCLNT_E_UNSUPPORTED_FORMAT otherwise. Empty (the
    // default): every format is accepted.
    void acceptFormats(std::vector<Format> formats);
    // IsFormatSupported answers S_FALSE with this closest match (empty:
    // no closest match, the default).
    void setClosestMatch(Format format);
    void setBufferFrames(UINT32 frames);                     // default 960
    void setDevicePeriod(REFERENCE_TIME defaultPeriod,
                         REFERENCE_TIME minimumPeriod);      // 100000, 30000
    void setStreamLatency(REFERENCE_TIME latency);           // 200000
    // GetCurrentPadding: queued values first, one per call, then `frames`
    // on every call (default 0).
    void setPadding(UINT32 frames);
    void queuePadding(std::vector<UINT32> frames);

    // Capture packets (capture endpoints, and loopback streams on a render
    // endpoint), handed out in order. `bytes` shorter than frames x
    // nBlockAlign of the stream format is padded with zeros.
    // `announcedFrames`: what GetNextPacketSize says, when it is to differ
    // from `frames` (GetBuffer hands out `frames`).
    struct Packet {
        UINT32 frames = 0;
        DWORD flags = 0;
        std::vector<BYTE> bytes{};
        std::optional<UINT32> announcedFrames{};
    };
    void queuePacket(Packet packet);
    size_t pendingPackets() const;   // queued and not yet released
    int packetsConsumed() const;     // released with their frame count

    // Signals the event every initialised stream of the endpoint gave to
    // SetEventHandle; the number of events signalled.
    int signalAudioEvent();

    // ------------------------------------------------------------ records
    struct InitializeCall {
        AUDCLNT_SHAREMODE shareMode;
        DWORD flags;
        REFERENCE_TIME bufferDuration;
        REFERENCE_TIME periodicity;
        Format format;
        bool sessionGuid;  // a session GUID was given
        DWORD threadId;
        HRESULT result;
    };
    std::vector<InitializeCall> initializeCalls() const;
    // Formats given to IsFormatSupported, in order.
    std::vector<Format> formatQueries() const;

    // One IAudioRenderClient::GetBuffer / ReleaseBuffer pair. `bytes` are
    // the released frames' bytes as the plug-in left them; bytes it did
    // not write keep kUnwrittenByte.
    static constexpr BYTE kUnwrittenByte = 0xCD;
    struct RenderSpan {
        UINT32 requested;
        UINT32 released;
        DWORD flags;
        std::vector<BYTE> bytes{};
        DWORD threadId;
    };
    std::vector<RenderSpan> renderSpans() const;

    // One audio client the plug-in activated on this endpoint.
    struct StreamInfo {
        bool initialized;
        DWORD flags;          // of the successful Initialize
        Format format;        // of the successful Initialize
        HANDLE event;         // given to SetEventHandle, or null
        bool running;
        int starts;
        int stops;
        int resets;
        bool released;        // the audio client object is gone
    };
    std::vector<StreamInfo> streams() const;

    // Used by the fake COM objects.
    FaultTable& faults() { return faults_; }

private:
    friend class detail::FakeAudioClient;
    friend class detail::FakeCaptureClient;
    friend class detail::FakeRenderClient;

    const std::wstring id_;
    const EDataFlow flow_;
    mutable std::mutex mutex_;  // guards everything below
    DWORD state_;
    std::vector<std::pair<PROPERTYKEY, PropertyValue>> properties_;
    FaultTable faults_;
    CallHook callHook_;  // not guarded: set before the streams run

    Format mixFormat_;
    std::deque<HRESULT> initializeResults_;
    std::vector<Format> acceptedFormats_;
    Format closestMatch_;
    UINT32 bufferFrames_ = 960;
    REFERENCE_TIME defaultPeriod_ = 100000;
    REFERENCE_TIME minimumPeriod_ = 30000;
    REFERENCE_TIME latency_ = 200000;
    UINT32 padding_ = 0;
    std::deque<UINT32> paddingQueue_;
    std::deque<Packet> packets_;
    // The capture client the front packet is for, from its
    // GetNextPacketSize (or GetBuffer) to its ReleaseBuffer; null when
    // none. Another client of the endpoint (two loopback streams of one
    // render endpoint, an old and a new echo reference) finds no packet
    // meanwhile, as a client of its own buffer would.
    const void* packetHolder_ = nullptr;
    bool packetHeld_ = false;  // the holder's GetBuffer came
    int packetsConsumed_ = 0;
    std::vector<InitializeCall> initializeCalls_;
    std::vector<Format> formatQueries_;
    std::vector<RenderSpan> renderSpans_;
    std::vector<std::shared_ptr<detail::Stream>> streams_;
};

}  // namespace fake
