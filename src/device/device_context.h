// DeviceContext: the common base of every open stream (capture, playback,
// and the loopback echo reference of a capture device): its device thread,
// the open/start/stop handshake with the controllers and the state machine
// behind it (DeviceState). The loop a running stream runs is
// StreamLoopContext's (stream_loop.h); how an owner deletes a context,
// ContextOwner (context_owner.h).
//
// Threads:
//   - The device thread (threadEntry/threadMain) is the only thread that
//     touches the endpoint's WASAPI objects: it opens the stream (openStream
//     and initAudioClient), starts it (startStream, prepareStart), runs it
//     (runStream), stops it (stopStream) and releases it (releaseStream),
//     all inside its own single-threaded COM apartment. It runs at
//     time-critical priority in the "Pro Audio" task.
//   - Controllers (a host thread inside WAS::openDevice/startDevice/
//     stopDevice, the thread that attaches an echo reference, the capture
//     thread that starts its echo reference, the deletion worker, the
//     finalising thread) call open(), start(), stop() and shutdown(). They
//     never call WASAPI for the context; they drive the device thread
//     through commandEvent_ (controller -> device thread) and replyEvent_
//     (device thread -> controller).
//
// Locks and fields:
//   - lock_ guards state_, lastError_, streamFailed_ and isHeadphones_ and
//     orders the use of the two events. The device thread holds it for the
//     whole of openStream, startStream and stopStream, never while
//     runStream runs, so stop() and shutdown() reach a running stream at
//     any time.
//   - friendlyName_, device_, audioClient_ and format_ are written by the
//     device thread before it answers the open request and are read by
//     other threads only after that answer (format_ never changes again).
//   - stopRequested_ (atomic) is set under lock_ with commandEvent_ by
//     stop() and shutdown(); the device thread reads it without lock_
//     (stopRequested()) once it holds the DSP lock, and calls the host no
//     more once it is set.
//   - thread_ is written by open() and read by shutdown() and the
//     destructor, all on controller threads that do not overlap.
//
// The handshake never waits for a partner that is not there: open() fails
// with lastError() (-501 until a step fails) when an event or the thread
// could not be created, and every wait for replyEvent_ also ends when the
// device thread has ended (for instance because its COM initialisation
// failed).
#pragma once

#include <windows.h>
#include <audioclient.h>
#include <mmdeviceapi.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "core/backend_services.h"
#include "core/raii.h"
#include "sound_backend.h"

namespace was {

enum class DeviceState : uint8_t {
    Created = 0,
    Opened = 1,
    Running = 2,
    Stopped = 3,
    Closing = 4,
    Failed = 5,
};

class DeviceContext {
public:
    DeviceContext(const char* deviceId, uint32_t contextId, BackendServices* backend);
    // Releases what the context still holds; neither stops nor waits for
    // the device thread: shutdown() comes first whenever open() was called.
    virtual ~DeviceContext();
    DeviceContext(const DeviceContext&) = delete;
    DeviceContext& operator=(const DeviceContext&) = delete;

    // Controller side.
    // Starts the device thread and has it open the stream; on success
    // reports the negotiated format and the channel-mask code. The four
    // outputs are never null (the caller checks).
    int32_t open(uint32_t* channels, uint32_t* bitsPerSample,
                 uint32_t* sampleRate, uint32_t* channelMask);
    // Has the device thread start the stream; returns once it answered:
    // 0 while the stream runs, else lastError (the failed step's code, or
    // the loop's when it failed before the answer was looked at).
    int32_t start();
    // Asks a running loop to stop; does not wait; always 0.
    int32_t stop();
    // Moves the context to Closing, wakes the device thread and waits until
    // it has ended. Returns at once when no thread runs.
    void shutdown();
    // The context is closed: queued for deletion or being shut down. From
    // then on its own thread's calls that would wait for its end are
    // refused (thread_mark.h). Any thread; never undone.
    void markClosed() { closed_.store(true); }

    uint32_t contextId() const { return contextId_; }
    const std::string& deviceId() const { return deviceId_; }
    // Written by the device thread while it opens the stream; read by
    // other threads only after open() returned.
    const std::string& friendlyName() const { return friendlyName_; }
    // Source of the context's own log lines: the friendly name once known,
    // else the endpoint id.
    const char* displayName() const;
    DeviceState state();
    int32_t lastError();

protected:
    // The running stream, entered in Running without lock_. Returns 0 as
    // soon as it sees commandEvent_ signalled (without resetting it), a
    // negative result when the stream fails. Each direction sets up what
    // it needs and runs the one stream loop (StreamLoopContext::runLoop).
    virtual int32_t runStream() = 0;
    // The device thread's description ("WAS capture", ...), set when the
    // thread begins: thread listings and debuggers tell the plug-in's
    // device threads from the engine's own by it.
    virtual const wchar_t* threadDescription() const { return L"WAS device"; }

    // initAudioClient and the stream's service client; under lock_.
    virtual int32_t openStream() = 0;
    // Releases the stream's COM objects on the device thread.
    virtual void releaseStream();
    virtual int32_t startStream();
    virtual int32_t stopStream();
    // Called by startStream between SetEventHandle and Start.
    virtual int32_t prepareStart();

    // Audio-client set-up (audio_client.cpp), the stream format negotiated
    // by negotiateFormat (format_negotiation.h); format_ is the accepted one.
    int32_t initAudioClient(bool loopback);

    void log(const std::string& message, LogLevel level) const;
    // Logs tag + the common message for (code, hr) at the error level and
    // returns code.
    int32_t logFailure(const char* tag, int32_t code, HRESULT hr) const;

    BackendServices* backend() const { return backend_; }
    HANDLE commandEvent() const { return commandEvent_.Get(); }
    // Whether stop() or shutdown() was called; read without lock_.
    bool stopRequested() const { return stopRequested_.load(); }

    // Fields shared with the subclasses. device_, audioClient_ and format_
    // belong to the device thread until it has answered the open request.
    ComRef<IMMDevice> device_;
    ComRef<IAudioClient> audioClient_;
    CoTaskMem<WAVEFORMATEX> format_;
    // Auto-reset; the engine signals it when the endpoint needs service.
    // The echo reference puts its waitable timer in its place.
    Handle audioEvent_;
    // Set by a playback context in openStream for headphone and headset
    // endpoints; read by open() under lock_.
    bool isHeadphones_ = false;

private:
    // After an exception on the device thread: the thread ends as after a
    // failed Windows call (one line; a running stream is stopped and
    // reported as failed). Allocates nothing.
    void endAfterException() noexcept;

    // Format negotiation's NegotiationClient on audioClient_
    // (audio_client.cpp).
    class NegotiationOnClient;

    static unsigned __stdcall threadEntry(void* context);
    void threadMain();
    // One step of the open/start handshake on the device thread: waits for
    // commandEvent_, runs `step` under lock_, answers on replyEvent_ and
    // moves to `next`. False when the thread is to end: Closing, or the
    // step failed (state Failed, lastError_ set).
    bool handshakeStep(int32_t (DeviceContext::*step)(), DeviceState next);
    // Waits for replyEvent_ or for the end of the device thread.
    void waitForReply();
    // The channel-mask code of the negotiated format, or -150/-151.
    int32_t channelMaskCode(uint32_t* channelMask) const;

    // A newly activated audioClient_ in place of the one there was (also
    // after a refused Initialize of the format negotiation).
    int32_t activateAudioClient();
    // audioClient_'s GetMixFormat into `mix`; BACKEND_DEVICE_GETMIXFORMAT
    // (logged, `mix` empty) when it fails.
    int32_t readMixFormat(CoTaskMem<WAVEFORMATEX>& mix);

    uint32_t contextId_;
    std::string deviceId_;
    std::string friendlyName_;
    BackendServices* backend_;
    Handle thread_;
    Handle commandEvent_;  // manual reset
    Handle replyEvent_;    // manual reset
    CriticalSection lock_;
    DeviceState state_ = DeviceState::Created;
    int32_t lastError_ = BACKEND_UNKNOWN;
    bool streamFailed_ = false;
    std::atomic<bool> closed_{false};
    // Set by stop() and shutdown() (under lock_) along with commandEvent_;
    // read by the device thread once it holds the DSP lock, where looking
    // at the event would cost a server round trip for every packet.
    std::atomic<bool> stopRequested_{false};
};

}  // namespace was
