// The fake audio client and its capture and render services. All state
// lives in the Endpoint (under its mutex) and in the client's Stream, so
// the test sees what the plug-in did after the objects are gone.
#include <algorithm>
#include <cstring>
#include <utility>

#include "fake/fake_state.h"

namespace fake::detail {

namespace {

constexpr HRESULT kNotInitialized = AUDCLNT_E_NOT_INITIALIZED;

}  // namespace

// ---------------------------------------------------------------- capture

class FakeCaptureClient : public ComObject<IAudioCaptureClient> {
public:
    // A packet reaches the caller in two steps: GetBuffer lends out the front of the endpoint's
    // queue and ReleaseBuffer removes it. Two endpoint fields track this across its capture
    // clients: packetHolder_ names the client that has claimed the front packet, and packetHeld_
    // says that this client also has its buffer.
    FakeCaptureClient(std::shared_ptr<State> state,
                      std::shared_ptr<Endpoint> endpoint,
                      std::shared_ptr<Stream> stream)
        : ComObject(std::move(state), "IAudioCaptureClient",
                    std::move(endpoint)),
          stream_(std::move(stream)) {}
    // Gives up a claim this object still has. Otherwise packetHolder_ would point at a destroyed
    // client and other clients would go on seeing an empty queue. The packet stays at the front,
    // so the next client gets it whole.
    ~FakeCaptureClient() override {
        Endpoint& ep = *endpoint();
        std::lock_guard<std::mutex> lock(ep.mutex_);
        if (ep.packetHolder_ == this) {
            ep.packetHolder_ = nullptr;
            ep.packetHeld_ = false;
        }
    }

    HRESULT STDMETHODCALLTYPE GetBuffer(BYTE** data, UINT32* frames,
                                        DWORD* flags, UINT64* devicePosition,
                                        UINT64* qpcPosition) override {
        CallGuard call(state(), Call::IAudioCaptureClient_GetBuffer,
                       endpoint());
        // The two position pointers are optional, these three are not. They are cleared before an
        // injected fault returns, so a failing call leaves a null pointer and zero frames behind.
        if (!data || !frames || !flags) return call.finish(E_POINTER);
        *data = nullptr;
        *frames = 0;
        *flags = 0;
        if (call.injected()) return call.result();
        Endpoint& ep = *endpoint();
        // Locked after the guard is built, so the mutex is released before the guard is destroyed.
        // The calls to finish below do run under the mutex and must not take it themselves.
        std::lock_guard<std::mutex> lock(ep.mutex_);
        // A claim made by GetNextPacketSize alone passes this test, because packetHeld_ is still
        // false then. What fails is a second GetBuffer without a ReleaseBuffer in between.
        if (ep.packetHolder_ == this && ep.packetHeld_)
            return call.finish(AUDCLNT_E_OUT_OF_ORDER);
        // A packet claimed by another client looks like an empty queue, which is a success code
        // and not an error.
        if ((ep.packetHolder_ && ep.packetHolder_ != this) || ep.packets_.empty())
            return call.finish(AUDCLNT_S_BUFFER_EMPTY);
        Endpoint::Packet& packet = ep.packets_.front();
        size_t bytes = static_cast<size_t>(packet.frames) *
                       stream_->format.blockAlign();
        // The caller may read frames times blockAlign bytes, so a packet queued with less data is
        // padded with zeros. With 480 frames of 8 bytes, a packet of 1000 bytes grows to 3840.
        // This must come before data() is taken, as resize can move the storage.
        if (packet.bytes.size() < bytes) packet.bytes.resize(bytes, 0);
        ep.packetHolder_ = this;
        ep.packetHeld_ = true;
        *data = packet.bytes.data();
        *frames = packet.frames;
        *flags = packet.flags;
        // The count of frames this client has released so far, which is the position of the
        // packet's first frame. It advances in ReleaseBuffer, so a packet fetched again reports
        // the same position.
        if (devicePosition) *devicePosition = position_;
        if (qpcPosition) *qpcPosition = 0;
        call.setArgument2(packet.flags);
        return finishWithFrames(call, packet.frames, S_OK);
    }
    // Ends the loan that GetBuffer began. A claim from GetNextPacketSize is not enough, since
    // packetHeld_ is false until GetBuffer succeeds.
    HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 frames) override {
        CallGuard call(state(), Call::IAudioCaptureClient_ReleaseBuffer,
                       endpoint(), frames);
        if (call.injected()) return call.result();
        Endpoint& ep = *endpoint();
        std::lock_guard<std::mutex> lock(ep.mutex_);
        if (ep.packetHolder_ != this || !ep.packetHeld_ || ep.packets_.empty())
            return call.finish(AUDCLNT_E_OUT_OF_ORDER);
        const Endpoint::Packet& packet = ep.packets_.front();
        // A packet is taken whole or not at all: for 480 frames, 480 and 0 pass and 240 fails. The
        // failure returns before the claim is cleared, so the caller still holds the packet and
        // can release it again with a valid count.
        if (frames != 0 && frames != packet.frames)
            return call.finish(AUDCLNT_E_INVALID_SIZE);
        ep.packetHolder_ = nullptr;
        ep.packetHeld_ = false;
        // Releasing 0 frames leaves the packet queued for the next GetBuffer. Releasing 480 from
        // position 0 moves the position to 480 and drops the packet; `packet` refers into the
        // queue and must not be read after the pop.
        if (frames != 0) {
            position_ += frames;
            ep.packets_.pop_front();
            ++ep.packetsConsumed_;
        }
        return call.finish(S_OK);
    }
    // Reports the front packet without lending it out, and 0 when the queue is empty or another
    // client has the claim.
    HRESULT STDMETHODCALLTYPE GetNextPacketSize(UINT32* frames) override {
        CallGuard call(state(), Call::IAudioCaptureClient_GetNextPacketSize,
                       endpoint());
        if (!frames) return call.finish(E_POINTER);
        *frames = 0;
        if (call.injected()) return call.result();
        Endpoint& ep = *endpoint();
        std::lock_guard<std::mutex> lock(ep.mutex_);
        if (!ep.packets_.empty() && (!ep.packetHolder_ || ep.packetHolder_ == this)) {
            // Asking for the size already claims the packet, so the client that was told of it is
            // the one that can fetch it. The claim lasts until this client releases the packet or
            // is destroyed.
            ep.packetHolder_ = this;
            // The announced size may be set apart from the real one: with announcedFrames at 480
            // and frames at 441, this call says 480 and GetBuffer then delivers 441. Without an
            // announced value both agree.
            const Endpoint::Packet& packet = ep.packets_.front();
            *frames = packet.announcedFrames.value_or(packet.frames);
        }
        return finishWithFrames(call, *frames, S_OK);
    }

private:
    // Puts the frame count into the call's argument, as these two methods learn it after the guard
    // was built.
    static HRESULT finishWithFrames(CallGuard& call, UINT32 frames,
                                    HRESULT hr) {
        call.setArgument(frames);
        return call.finish(hr);
    }

    // Shared with the audio client, so the format stays readable even if that client is destroyed
    // first.
    std::shared_ptr<Stream> stream_;
    UINT64 position_ = 0;
};

// ---------------------------------------------------------------- render

class FakeRenderClient : public ComObject<IAudioRenderClient> {
public:
    // GetBuffer lends out a buffer kept in the Stream, and ReleaseBuffer copies the used part into
    // the endpoint's renderSpans_. The hold is kept in the Stream too, so several render clients
    // of one audio client share a single outstanding buffer.
    FakeRenderClient(std::shared_ptr<State> state,
                     std::shared_ptr<Endpoint> endpoint,
                     std::shared_ptr<Stream> stream)
        : ComObject(std::move(state), "IAudioRenderClient",
                    std::move(endpoint)),
          stream_(std::move(stream)) {}

    HRESULT STDMETHODCALLTYPE GetBuffer(UINT32 frames, BYTE** data) override {
        CallGuard call(state(), Call::IAudioRenderClient_GetBuffer,
                       endpoint(), frames);
        if (!data) return call.finish(E_POINTER);
        *data = nullptr;
        if (call.injected()) return call.result();
        Endpoint& ep = *endpoint();
        std::lock_guard<std::mutex> lock(ep.mutex_);
        Stream& stream = *stream_;
        if (stream.renderHeld) return call.finish(AUDCLNT_E_OUT_OF_ORDER);
        // The limit is the full buffer size; the current padding is not subtracted. With
        // bufferFrames_ at 960, a request for 960 passes and 961 fails.
        if (frames > ep.bufferFrames_)
            return call.finish(AUDCLNT_E_BUFFER_TOO_LARGE);
        stream.renderHeld = true;
        stream.renderRequested = frames;
        // Every byte starts as kUnwrittenByte, so bytes the plug-in leaves untouched keep that
        // value in the recorded span. The assign also wipes what the previous span held.
        stream.renderBuffer.assign(
            static_cast<size_t>(frames) * stream.format.blockAlign(),
            Endpoint::kUnwrittenByte);
        // A valid pointer also for an empty span.
        if (stream.renderBuffer.empty()) stream.renderBuffer.reserve(1);
        *data = stream.renderBuffer.data();
        return call.finish(S_OK);
    }
    HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 frames,
                                            DWORD flags) override {
        CallGuard call(state(), Call::IAudioRenderClient_ReleaseBuffer,
                       endpoint(), frames, flags);
        if (call.injected()) return call.result();
        Endpoint& ep = *endpoint();
        {
            // The inner block ends the lock before the final finish, while the early returns still
            // run under it.
            std::lock_guard<std::mutex> lock(ep.mutex_);
            Stream& stream = *stream_;
            if (!stream.renderHeld) return call.finish(AUDCLNT_E_OUT_OF_ORDER);
            // Fewer frames than requested are fine, including 0. A larger count fails with the
            // buffer still held, so the caller can release again with a smaller one.
            if (frames > stream.renderRequested)
                return call.finish(AUDCLNT_E_INVALID_SIZE);
            stream.renderHeld = false;
            size_t bytes =
                static_cast<size_t>(frames) * stream.format.blockAlign();
            // Copies the released part alone: of 480 requested frames of 8 bytes with 441
            // released, 3528 of 3840 bytes are kept. The flags are stored beside the data and do
            // not change it. With keepRecords off nothing is stored, so the list does not grow.
            if (state().keepRecords.load(std::memory_order_relaxed))
                ep.renderSpans_.push_back(
                    {stream.renderRequested, frames, flags,
                     std::vector<BYTE>(stream.renderBuffer.begin(),
                                       stream.renderBuffer.begin() +
                                           static_cast<std::ptrdiff_t>(bytes)),
                     GetCurrentThreadId()});
        }
        return call.finish(S_OK);
    }

private:
    std::shared_ptr<Stream> stream_;
};

// ---------------------------------------------------------------- client

class FakeAudioClient : public ComObject<IAudioClient> {
public:
    FakeAudioClient(std::shared_ptr<State> state,
                    std::shared_ptr<Endpoint> endpoint)
        : ComObject(std::move(state), "IAudioClient", std::move(endpoint)),
          stream_(std::make_shared<Stream>()) {
        // `this->` is needed: the parameter of the same name hides the method and has already been
        // moved from. Adding the stream to the endpoint's list keeps it alive for the test after
        // this client is gone.
        std::lock_guard<std::mutex> lock(this->endpoint()->mutex_);
        this->endpoint()->streams_.push_back(stream_);
    }
    // With records kept, the stream stays in the endpoint's list, marked as released; otherwise it
    // is taken out. The running flag and the counters are left alone, so a client dropped without
    // a Stop can still be told from one that was stopped.
    ~FakeAudioClient() override {
        Endpoint& ep = *endpoint();
        std::lock_guard<std::mutex> lock(ep.mutex_);
        stream_->released = true;
        stream_->event = nullptr;  // never signal a handle that may be gone
        if (!state().keepRecords.load(std::memory_order_relaxed))
            ep.streams_.erase(
                std::remove(ep.streams_.begin(), ep.streams_.end(), stream_),
                ep.streams_.end());
    }

    HRESULT STDMETHODCALLTYPE Initialize(AUDCLNT_SHAREMODE shareMode,
                                         DWORD flags,
                                         REFERENCE_TIME bufferDuration,
                                         REFERENCE_TIME periodicity,
                                         const WAVEFORMATEX* format,
                                         LPCGUID session) override {
        CallGuard call(state(), Call::IAudioClient_Initialize, endpoint(),
                       flags, static_cast<uint64_t>(shareMode));
        Endpoint& ep = *endpoint();
        HRESULT hr = S_OK;
        {
            std::lock_guard<std::mutex> lock(ep.mutex_);
            // An injected fault replaces the decision entirely, so it uses up no queued result.
            // Both paths lead to the same recording below.
            hr = call.injected() ? call.result() : decideInitialize(ep, flags, format);
            // The stream changes on exactly S_OK. After any other result it stays uninitialized,
            // and the plug-in may call Initialize again on the same client.
            if (hr == S_OK) {
                stream_->initialized = true;
                stream_->flags = flags;
                stream_->format = Format::copyOf(format);
                stream_->loopback = (flags & AUDCLNT_STREAMFLAGS_LOOPBACK) != 0;
            }
            // Failed attempts are recorded too, each with its result, so a test can follow a
            // plug-in that retries with other flags or formats.
            if (state().keepRecords.load(std::memory_order_relaxed))
                ep.initializeCalls_.push_back(
                    {shareMode, flags, bufferDuration, periodicity,
                     Format::copyOf(format), session != nullptr,
                     GetCurrentThreadId(), hr});
        }
        return call.finish(hr);
    }
    HRESULT STDMETHODCALLTYPE GetBufferSize(UINT32* frames) override {
        return reportOnceInitialized(Call::IAudioClient_GetBufferSize, frames,
                                     &Endpoint::bufferFrames_);
    }
    HRESULT STDMETHODCALLTYPE GetStreamLatency(REFERENCE_TIME* latency) override {
        return reportOnceInitialized(Call::IAudioClient_GetStreamLatency, latency,
                                     &Endpoint::latency_);
    }
    // Takes values from paddingQueue_ first and falls back to the fixed padding_. With 480 and 0
    // queued and padding_ at 240, successive calls return 480, 0, 240, 240. Calls that fail take
    // nothing from the queue.
    HRESULT STDMETHODCALLTYPE GetCurrentPadding(UINT32* padding) override {
        CallGuard call(state(), Call::IAudioClient_GetCurrentPadding,
                       endpoint());
        if (!padding) return call.finish(E_POINTER);
        *padding = 0;
        if (call.injected()) return call.result();
        Endpoint& ep = *endpoint();
        std::lock_guard<std::mutex> lock(ep.mutex_);
        if (!stream_->initialized) return call.finish(kNotInitialized);
        if (!ep.paddingQueue_.empty()) {
            *padding = ep.paddingQueue_.front();
            ep.paddingQueue_.pop_front();
        } else {
            *padding = ep.padding_;
        }
        call.setArgument(*padding);
        return call.finish(S_OK);
    }
    HRESULT STDMETHODCALLTYPE IsFormatSupported(
        AUDCLNT_SHAREMODE shareMode, const WAVEFORMATEX* format,
        WAVEFORMATEX** closest) override {
        CallGuard call(state(), Call::IAudioClient_IsFormatSupported,
                       endpoint(), static_cast<uint64_t>(shareMode));
        if (closest) *closest = nullptr;
        if (call.injected()) return call.result();
        if (!format) return call.finish(E_POINTER);
        // Shared mode can answer with a closest match and so needs a place for it. The write to
        // *closest further down relies on this check.
        if (shareMode == AUDCLNT_SHAREMODE_SHARED && !closest)
            return call.finish(E_POINTER);
        Endpoint& ep = *endpoint();
        std::lock_guard<std::mutex> lock(ep.mutex_);
        // Queries that fail the pointer checks or meet an injected fault are not recorded.
        if (state().keepRecords.load(std::memory_order_relaxed))
            ep.formatQueries_.push_back(Format::copyOf(format));
        if (accepted(ep, format)) return call.finish(S_OK);
        // S_FALSE means the format is refused but a usable one is offered. The caller owns that
        // copy and frees it with CoTaskMemFree. Exclusive mode gets the plain refusal.
        if (!ep.closestMatch_.empty() && shareMode == AUDCLNT_SHAREMODE_SHARED) {
            *closest = ep.closestMatch_.toTaskMem();
            return call.finish(S_FALSE);
        }
        return call.finish(AUDCLNT_E_UNSUPPORTED_FORMAT);
    }
    // Works before Initialize, since a client needs the mix format to choose what to initialize
    // with. The copy is the caller's to free with CoTaskMemFree.
    HRESULT STDMETHODCALLTYPE GetMixFormat(WAVEFORMATEX** format) override {
        CallGuard call(state(), Call::IAudioClient_GetMixFormat, endpoint());
        if (!format) return call.finish(E_POINTER);
        *format = nullptr;
        if (call.injected()) return call.result();
        std::lock_guard<std::mutex> lock(endpoint()->mutex_);
        *format = endpoint()->mixFormat_.toTaskMem();
        return call.finish(*format ? S_OK : E_OUTOFMEMORY);
    }
    HRESULT STDMETHODCALLTYPE GetDevicePeriod(
        REFERENCE_TIME* defaultPeriod, REFERENCE_TIME* minimumPeriod) override {
        CallGuard call(state(), Call::IAudioClient_GetDevicePeriod,
                       endpoint());
        // Either pointer may be null, but not both.
        if (!defaultPeriod && !minimumPeriod) return call.finish(E_POINTER);
        if (defaultPeriod) *defaultPeriod = 0;
        if (minimumPeriod) *minimumPeriod = 0;
        if (call.injected()) return call.result();
        std::lock_guard<std::mutex> lock(endpoint()->mutex_);
        if (defaultPeriod) *defaultPeriod = endpoint()->defaultPeriod_;
        if (minimumPeriod) *minimumPeriod = endpoint()->minimumPeriod_;
        return call.finish(S_OK);
    }
    HRESULT STDMETHODCALLTYPE Start() override {
        CallGuard call(state(), Call::IAudioClient_Start, endpoint());
        if (call.injected()) return call.result();
        std::lock_guard<std::mutex> lock(endpoint()->mutex_);
        Stream& stream = *stream_;
        if (!stream.initialized) return call.finish(kNotInitialized);
        if (stream.running) return call.finish(AUDCLNT_E_NOT_STOPPED);
        // An event-driven stream needs its handle first, so the order is Initialize,
        // SetEventHandle, Start. A refused Start leaves both `running` and the count of starts as
        // they were.
        if ((stream.flags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK) && !stream.event)
            return call.finish(AUDCLNT_E_EVENTHANDLE_NOT_SET);
        stream.running = true;
        ++stream.starts;
        return call.finish(S_OK);
    }
    HRESULT STDMETHODCALLTYPE Stop() override {
        CallGuard call(state(), Call::IAudioClient_Stop, endpoint());
        if (call.injected()) return call.result();
        std::lock_guard<std::mutex> lock(endpoint()->mutex_);
        Stream& stream = *stream_;
        if (!stream.initialized) return call.finish(kNotInitialized);
        // Stopping a stopped stream is harmless and not counted, so `stops` counts real changes
        // from running to stopped.
        if (!stream.running) return call.finish(S_FALSE);
        stream.running = false;
        ++stream.stops;
        return call.finish(S_OK);
    }
    // Allowed on a stopped stream only. It counts the call and leaves queued packets and padding
    // untouched.
    HRESULT STDMETHODCALLTYPE Reset() override {
        CallGuard call(state(), Call::IAudioClient_Reset, endpoint());
        if (call.injected()) return call.result();
        std::lock_guard<std::mutex> lock(endpoint()->mutex_);
        Stream& stream = *stream_;
        if (!stream.initialized) return call.finish(kNotInitialized);
        if (stream.running) return call.finish(AUDCLNT_E_NOT_STOPPED);
        ++stream.resets;
        return call.finish(S_OK);
    }
    HRESULT STDMETHODCALLTYPE SetEventHandle(HANDLE event) override {
        CallGuard call(state(), Call::IAudioClient_SetEventHandle, endpoint(),
                       reinterpret_cast<uint64_t>(event));
        if (call.injected()) return call.result();
        std::lock_guard<std::mutex> lock(endpoint()->mutex_);
        Stream& stream = *stream_;
        if (!stream.initialized) return call.finish(kNotInitialized);
        if (!(stream.flags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK))
            return call.finish(AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED);
        if (!event || event == INVALID_HANDLE_VALUE)
            return call.finish(E_INVALIDARG);
        // Stored as given, without duplicating it: the caller still owns the handle and must keep
        // it open while the stream can signal it. A later call replaces it.
        stream.event = event;
        return call.finish(S_OK);
    }
    HRESULT STDMETHODCALLTYPE GetService(REFIID iid, void** out) override {
        CallGuard call(state(), Call::IAudioClient_GetService, endpoint());
        if (!out) return call.finish(E_POINTER);
        *out = nullptr;
        if (call.injected()) return call.result();
        bool capture;
        {
            std::lock_guard<std::mutex> lock(endpoint()->mutex_);
            if (!stream_->initialized) return call.finish(kNotInitialized);
            // A loopback stream records from a render endpoint, so it gets the capture service
            // although its flow is eRender. flow() is called under the endpoint's mutex here and
            // must not lock it.
            capture = endpoint()->flow() == eCapture || stream_->loopback;
        }
        // Each call makes a new service object on the same Stream. The cast to the interface comes
        // before the conversion to void*, so the caller can turn the pointer back into that
        // interface.
        if (IsEqualIID(iid, __uuidof(IAudioCaptureClient))) {
            if (!capture) return call.finish(AUDCLNT_E_WRONG_ENDPOINT_TYPE);
            *out = static_cast<IAudioCaptureClient*>(new FakeCaptureClient(
                sharedState(), sharedEndpoint(), stream_));
            return call.finish(S_OK);
        }
        if (IsEqualIID(iid, __uuidof(IAudioRenderClient))) {
            if (capture) return call.finish(AUDCLNT_E_WRONG_ENDPOINT_TYPE);
            *out = static_cast<IAudioRenderClient*>(new FakeRenderClient(
                sharedState(), sharedEndpoint(), stream_));
            return call.finish(S_OK);
        }
        return call.finish(E_NOINTERFACE);
    }

private:
    // A value of the endpoint that only an initialized stream reports: 0
    // in `out` on every failure.
    template <class T>
    HRESULT reportOnceInitialized(Call kind, T* out, T Endpoint::*value) {
        // The pointer to member picks the endpoint field, so GetBufferSize and GetStreamLatency
        // share one order of checks. The field is read after the lock is taken, not when the
        // caller names it.
        CallGuard call(state(), kind, endpoint());
        if (!out) return call.finish(E_POINTER);
        *out = 0;
        if (call.injected()) return call.result();
        std::lock_guard<std::mutex> lock(endpoint()->mutex_);
        if (!stream_->initialized) return call.finish(kNotInitialized);
        *out = endpoint()->*value;
        return call.finish(S_OK);
    }

    // An empty list accepts every format. Otherwise the format must equal an entry; the share mode
    // plays no part.
    static bool accepted(const Endpoint& ep, const WAVEFORMATEX* format) {
        if (ep.acceptedFormats_.empty()) return true;
        Format wanted = Format::copyOf(format);
        return std::find(ep.acceptedFormats_.begin(), ep.acceptedFormats_.end(),
                         wanted) != ep.acceptedFormats_.end();
    }

    // The result of an Initialize that no fault took; under the mutex.
    HRESULT decideInitialize(Endpoint& ep, DWORD flags,
                             const WAVEFORMATEX* format) {
        // These three checks come before the scripted results, so a call they refuse uses up none
        // of them.
        if (stream_->initialized) return AUDCLNT_E_ALREADY_INITIALIZED;
        if (!format) return E_POINTER;
        if ((flags & AUDCLNT_STREAMFLAGS_LOOPBACK) && ep.flow() != eRender)
            return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
        // A queued result overrides the format check, one per attempt. With E_FAIL and S_OK
        // queued, the first attempt fails, the second succeeds even with a format that is not in
        // acceptedFormats_, and a third on that client returns AUDCLNT_E_ALREADY_INITIALIZED.
        if (!ep.initializeResults_.empty()) {
            HRESULT hr = ep.initializeResults_.front();
            ep.initializeResults_.pop_front();
            return hr;
        }
        return accepted(ep, format) ? S_OK : AUDCLNT_E_UNSUPPORTED_FORMAT;
    }

    std::shared_ptr<Stream> stream_;
};

// Lets FakeDevice::Activate create a client without seeing the class. `out` must not be null; the
// caller checks it.
HRESULT activateAudioClient(std::shared_ptr<State> state,
                            std::shared_ptr<Endpoint> endpoint, void** out) {
    *out = static_cast<IAudioClient*>(
        new FakeAudioClient(std::move(state), std::move(endpoint)));
    return S_OK;
}

}  // namespace fake::detail
