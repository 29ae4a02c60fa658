// DeviceContext's state machine: the controllers' side of the handshake
// (open, start, stop, shutdown) and the device thread's (threadEntry,
// threadMain), and the deleter of its owners (context_owner.h).
#include "device/device_context.h"

#include <string>

#include "core/backend_services.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/result.h"
#include "core/thread_mark.h"
#include "device/context_owner.h"
#include "device/wave_format.h"

namespace was {

DeviceContext::DeviceContext(const char* deviceId, uint32_t contextId,
                             BackendServices* backend)
    : contextId_(contextId),
      deviceId_(deviceId ? deviceId : ""),
      backend_(backend) {
    // The two handshake events stay signalled until they are reset, so a side that begins to wait
    // late still sees the signal. audioEvent_ resets itself with each wait it ends.
    commandEvent_.Reset(createEvent(FaultPoint::CreateDeviceEvent, true));
    replyEvent_.Reset(createEvent(FaultPoint::CreateDeviceEvent, true));
    audioEvent_.Reset(createEvent(FaultPoint::CreateDeviceEvent, false));
    // open() fails without any of the three; each is reported alike.
    if (!commandEvent_ || !replyEvent_ || !audioEvent_) writeStderr(kCreateEventError);
}

// Closing thread_ only drops the handle and does not end the thread, which must be gone by now
// because it uses these members.
DeviceContext::~DeviceContext() {
    replyEvent_.Reset();
    commandEvent_.Reset();
    thread_.Reset();
    format_.Reset();
    // Normally released already by releaseStream on the device thread.
    audioClient_.Reset();
    device_.Reset();
    audioEvent_.Reset();
}

// The pointer is into one of the context's own strings. It must not be kept while the stream is
// being opened, when friendlyName_ is filled.
const char* DeviceContext::displayName() const {
    return friendlyName_.empty() ? deviceId_.c_str() : friendlyName_.c_str();
}

DeviceState DeviceContext::state() {
    CsGuard guard(lock_);
    return state_;
}

int32_t DeviceContext::lastError() {
    CsGuard guard(lock_);
    return lastError_;
}

void DeviceContext::log(const std::string& message, LogLevel level) const {
    backend_->log(displayName(), message, level);
}

int32_t DeviceContext::logFailure(const char* tag, int32_t code,
                                  HRESULT hr) const {
    // The qualifier is needed because the member function hides the free function of the same
    // name.
    return was::logFailure(backend_->callbacks(), displayName(), tag, code,
                           hr);
}

// ---- Controller side ---------------------------------------------------

void DeviceContext::waitForReply() {
    HANDLE waits[2] = {replyEvent_.Get(), thread_.Get()};
    // A null handle in the array would make the wait fail, so the count leaves it out. The caller
    // learns from state_ or stepResult_ how the wait ended.
    const DWORD count = thread_.Valid() ? 2 : 1;
    WaitForMultipleObjects(count, waits, FALSE, INFINITE);
}

int32_t DeviceContext::open(uint32_t* channels, uint32_t* bitsPerSample,
                            uint32_t* sampleRate, uint32_t* channelMask) {
    {
        CsGuard guard(lock_);
        if (state_ != DeviceState::Created) return BACKEND_CALL_OUT_OF_ORDER;
        // Without its events the handshake has no partner to talk to.
        if (!commandEvent_ || !replyEvent_ || !audioEvent_) return lastError_;
    }
    thread_.Reset(beginThread(FaultPoint::CreateDeviceThread,
                              &DeviceContext::threadEntry, this));
    if (!thread_) {
        writeStderr("Error creating the device thread");
        return lastError();
    }

    {
        CsGuard guard(lock_);
        SetEvent(commandEvent_.Get());
    }
    waitForReply();

    CsGuard guard(lock_);
    ResetEvent(replyEvent_.Get());
    if (state_ != DeviceState::Opened) return lastError_;
    const WAVEFORMATEX* format = format_.Get();
    if (!format) return BACKEND_SOUND_CONFIG_PROBLEM;
    *channels = format->nChannels;
    *bitsPerSample = format->wBitsPerSample;
    *sampleRate = format->nSamplesPerSec;
    return channelMaskCode(channelMask);
}

// Writes *channelMask only when it returns BACKEND_OK.
int32_t DeviceContext::channelMaskCode(uint32_t* channelMask) const {
    const WAVEFORMATEX* format = format_.Get();
    // No frame can be delivered in a format without a frame size.
    if (format->nBlockAlign == 0) {
        backend_->log(nullptr, "p_wfx->nBlockAlign == 0", LOG_LEVEL_ERROR);
        return BACKEND_SOUND_CONFIG_PROBLEM;
    }
    const WORD tag = format->wFormatTag;
    if (tag == WAVE_FORMAT_EXTENSIBLE) {
        if (const WAVEFORMATEXTENSIBLE* extensible = asExtensible(format)) {
            // Mask 3 is front left and front right. On headphones it is reported as
            // CHANNELMASK_PLAIN_STEREO; another mask, such as 0x3F, passes through unchanged.
            const DWORD mask = extensible->dwChannelMask;
            *channelMask = (isHeadphones_ && mask == 3)
                               ? CHANNELMASK_PLAIN_STEREO
                               : static_cast<uint32_t>(mask);
            return BACKEND_OK;
        }
        // Too short to carry a channel mask: treated as an unknown tag.
    } else if (tag == WAVE_FORMAT_PCM ||
               (tag == WAVE_FORMAT_IEEE_FLOAT &&
                format->wBitsPerSample == 32)) {
        // These formats carry no channel mask, so a layout is assumed only for one and two
        // channels. Six channels of PCM end in the channel-count error.
        if (format->nChannels == 1) {
            *channelMask = CHANNELMASK_PLAIN_MONO;
            return BACKEND_OK;
        }
        if (format->nChannels == 2) {
            *channelMask = CHANNELMASK_PLAIN_STEREO;
            return BACKEND_OK;
        }
        backend_->log(nullptr,
                      "p_wfx->wFormatTag == 1 but channels== " +
                          std::to_string(format->nChannels),
                      LOG_LEVEL_ERROR);
        return BACKEND_SOUND_CHANNEL_COUNT_PROBLEM;
    } else if (tag == WAVE_FORMAT_IEEE_FLOAT) {
        backend_->log(nullptr,
                      "p_wfx->wFormatTag == WAVE_FORMAT_IEEE_FLOAT && "
                      "p_wfx->wBitsPerSample != 32",
                      LOG_LEVEL_ERROR);
        return BACKEND_SOUND_CONFIG_PROBLEM;
    }
    // Also reached by a WAVE_FORMAT_EXTENSIBLE format that is too short, which logs 65534.
    backend_->log(nullptr, "p_wfx->wFormatTag == " + std::to_string(tag),
                  LOG_LEVEL_ERROR);
    return BACKEND_SOUND_CONFIG_PROBLEM;
}

int32_t DeviceContext::start() {
    {
        CsGuard guard(lock_);
        if (state_ != DeviceState::Opened) return BACKEND_CALL_OUT_OF_ORDER;
        SetEvent(commandEvent_.Get());
    }
    waitForReply();
    runHook(HookPoint::StartAnswered);

    CsGuard guard(lock_);
    ResetEvent(replyEvent_.Get());
    // A loop that failed at once, before this look, has left the context
    // Failed with its own code: the start returns that code.
    return state_ == DeviceState::Running ? BACKEND_OK : lastError_;
}

int32_t DeviceContext::stop() {
    CsGuard guard(lock_);
    if (state_ == DeviceState::Running) {
        stopRequested_ = true;
        SetEvent(commandEvent_.Get());
    }
    return BACKEND_OK;
}

void ShutDownAndDelete::operator()(DeviceContext* context) const {
    context->shutdown();
    delete context;
}

void DeviceContext::shutdown() {
    markClosed();
    if (replyEvent_) ResetEvent(replyEvent_.Get());
    {
        CsGuard guard(lock_);
        state_ = DeviceState::Closing;
        stopRequested_ = true;
        if (commandEvent_) SetEvent(commandEvent_.Get());
    }
    if (thread_) WaitForSingleObject(thread_.Get(), INFINITE);
}

// ---- Device thread -----------------------------------------------------

unsigned __stdcall DeviceContext::threadEntry(void* context) {
    DeviceContext* self = static_cast<DeviceContext*>(context);
    ThreadMarkScope marked(ThreadKind::Device);
    marked.mark().contextClosed = &self->closed_;
    describeCurrentThread(self->threadDescription());
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
    // Reverted when the thread ends; a failed registration does not matter.
    MmcssTask task("Pro Audio");

    ComApartment apartment(COINIT_APARTMENTTHREADED, FaultPoint::DeviceThreadCoInit);
    if (!apartment.Initialized()) {
        // Ends without answering: the controller's wait ends with the
        // thread and reads lastError.
        writeStderr(getHResultString(apartment.Result()));
        return 0;
    }

    // No exception may leave the thread: under memory exhaustion a log
    // line or a copy can throw, and the stream then ends like a failed call.
    try {
        self->threadMain();
    } catch (...) {
        self->endAfterException();
    }
    // The stream's COM objects go in the apartment that created them.
    self->releaseStream();
    apartment.Reset();
    if (self->streamFailed_)
        self->backend_->pushEvent(DEVICE_EVENT_DEVICE_STATE_CHANGED,
                                  self->deviceId_.c_str(),
                                  DEVICE_STATE_VALUE_FORMAT_CHANGED);
    return 0;
}

bool DeviceContext::handshakeStep(int32_t (DeviceContext::*step)(),
                                  DeviceState next) {
    const HANDLE command = commandEvent_.Get();
    WaitForSingleObject(command, INFINITE);
    CsGuard guard(lock_);
    if (state_ == DeviceState::Closing) return false;
    ResetEvent(command);
    int32_t result;
    {
        // A controller waits for the answer (and may hold the DSP lock).
        const MarkFlag handshake(&ThreadMark::inHandshake);
        result = (this->*step)();
    }
    SetEvent(replyEvent_.Get());
    if (result != BACKEND_OK) {
        lastError_ = result;
        state_ = DeviceState::Failed;
        return false;
    }
    state_ = next;
    return true;
}

void DeviceContext::threadMain() {
    const HANDLE command = commandEvent_.Get();
    const HANDLE reply = replyEvent_.Get();

    // Created -> Opened
    if (!handshakeStep(&DeviceContext::openStream, DeviceState::Opened)) return;
    // Opened -> Running
    if (!handshakeStep(&DeviceContext::startStream, DeviceState::Running))
        return;

    int32_t result = runStream();

    CsGuard guard(lock_);
    if (result != BACKEND_OK) {
        lastError_ = result;
        state_ = DeviceState::Failed;
        streamFailed_ = true;
    }
    if (state_ == DeviceState::Closing || state_ == DeviceState::Failed) {
        stopStream();
        return;
    }
    // Running -> Stopped, on stop().
    ResetEvent(command);
    result = stopStream();
    SetEvent(reply);
    if (result != BACKEND_OK) {
        lastError_ = result;
        state_ = DeviceState::Failed;
    } else {
        state_ = DeviceState::Stopped;
    }
}

void DeviceContext::endAfterException() noexcept {
    // Calls logText with a fixed text because log() takes a std::string, and building one could
    // throw again. An exception that left this noexcept function would end the process.
    logText(backend_->callbacks(), displayName(),
            "Out of memory: the device thread ends", LOG_LEVEL_ERROR);
    bool running = false;
    {
        CsGuard guard(lock_);
        // Read before state_ is overwritten, since only a stream that was running is reported as
        // failed. Closing is kept because a shutdown is already under way.
        running = state_ == DeviceState::Running;
        lastError_ = BACKEND_UNKNOWN;
        if (state_ != DeviceState::Closing) state_ = DeviceState::Failed;
        // Reported like a stream that failed while it ran.
        if (running) streamFailed_ = true;
    }
    // A started client is stopped before it is released; its own lines may
    // not be had either.
    if (audioClient_) {
        try {
            // stopStream can throw while it builds its failure line; the handler then calls Stop
            // directly, which needs no text.
            stopStream();
        } catch (...) {
            audioClient_->Stop();
        }
    }
}

}  // namespace was
