// The one stream loop of every streaming context, its packet reader and
// its host section (stream_loop.h). Runs on the device thread only.
#include "device/stream_loop.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/backend_services.h"

namespace was {

int32_t StreamLoopContext::runLoop(const LoopTable& table, DWORD pauseMs) {
    const LoopPolicy& policy = table.policy;
    const LoopTexts& texts = table.texts;
    // commandEvent_ first: a wait result of 0 always means stop.
    const HANDLE waits[2] = {commandEvent(), audioEvent_.Get()};
    uint8_t timeouts = 0;
    for (;;) {
        int32_t code = BACKEND_OK;
        switch (serviceStream(&code)) {
            case Round::Stop: return BACKEND_OK;
            case Round::Failed: return code;
            case Round::Wait: break;
        }

        if (!audioEvent_) {
            // Nothing to wait for but a stop: poll every pauseMs.
            if (WaitForSingleObject(commandEvent(), pauseMs) == WAIT_OBJECT_0)
                return BACKEND_OK;
            continue;
        }
        const DWORD waited = waitLong(2, waits);
        if (waited == WAIT_OBJECT_0) return BACKEND_OK;
        if (waited == WAIT_OBJECT_0 + 1) {
            timeouts = 0;
            continue;
        }
        if (waited == WAIT_TIMEOUT) {
            log(table, texts.waitExceeded + std::to_string(waited), LOG_LEVEL_ERROR);
            // Packets fetched after a time-out do not reset the count.
            if (policy.timeoutsBeforeFailure != 0 &&
                ++timeouts >= policy.timeoutsBeforeFailure)
                return policy.waitFailureCode;
            continue;
        }
        log(table, texts.waitFailed + std::to_string(waited), LOG_LEVEL_ERROR);
        switch (policy.onWaitFailure) {
            case WaitFailure::FailStream: return policy.waitFailureCode;
            case WaitFailure::GoOn: break;
            case WaitFailure::PauseThenGoOn:
                // A wait that fails at once would otherwise turn into a spin.
                if (WaitForSingleObject(commandEvent(), pauseMs) == WAIT_OBJECT_0)
                    return BACKEND_OK;
                break;
        }
    }
}

int32_t StreamLoopContext::getCaptureClient(
    const char* tag, ComRef<IAudioCaptureClient>* client) {
    const HRESULT hr =
        audioClient_->GetService(__uuidof(IAudioCaptureClient), client->PutVoid());
    if (hr != S_OK) {
        client->Reset();
        return logFailure(tag, BACKEND_GET_CAPTURECLIENT, hr);
    }
    return *client ? BACKEND_OK : BACKEND_GET_CAPTURECLIENT;
}

StreamLoopContext::PacketRead StreamLoopContext::readPacket(
    IAudioCaptureClient* client, const LoopTable& table, size_t keepBytes,
    Packet* packet, int32_t* code) {
    const uint64_t tenSeconds = 10ull * format_->nSamplesPerSec;

    UINT32 packetLength = 0;
    HRESULT hr = client->GetNextPacketSize(&packetLength);
    if (table.policy.packetSizeFailureFails) {
        if (hr != S_OK) {
            *code = logFailure(table.texts.tag, BACKEND_GETNEXTPACKETSIZE, hr);
            return PacketRead::Failed;
        }
    } else if (FAILED(hr)) {
        return PacketRead::None;  // not logged: the loop waits and asks again
    }
    if (packetLength == 0) return PacketRead::None;
    if (packetLength > tenSeconds)
        log(table, table.texts.packetTooLarge + std::to_string(packetLength),
            LOG_LEVEL_CRITICAL);

    BYTE* data = nullptr;
    UINT32 frames = 0;
    DWORD flags = 0;
    hr = client->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
    if (hr != S_OK) {
        *code = logFailure(table.texts.tag, BACKEND_GETBUFFER, hr);
        return PacketRead::Failed;
    }
    if (frames > tenSeconds)
        log(table, table.texts.framesTooLarge + std::to_string(frames), LOG_LEVEL_CRITICAL);
    if (frames != packetLength)
        log(table, table.texts.framesMismatch + std::to_string(frames) + " " +
                std::to_string(packetLength),
            LOG_LEVEL_ERROR);

    const size_t bytes = static_cast<size_t>(frames) * format_->nBlockAlign;
    const size_t kept = std::min(bytes, keepBytes);
    packet->copy = HeapBlock::allocate(kept);
    packet->frames = frames;
    packet->bytes = kept;
    if (packet->copy) {
        if (flags & AUDCLNT_BUFFERFLAGS_SILENT)
            std::memset(packet->copy.Get(), 0, kept);
        else if (kept != 0)
            std::memcpy(packet->copy.Get(), data + (bytes - kept), kept);
    }
    hr = client->ReleaseBuffer(frames);
    if (hr != S_OK) {
        packet->copy.Reset();
        *code = logFailure(table.texts.tag, BACKEND_RELEASEBUFFER, hr);
        return PacketRead::Failed;
    }
    if (!packet->copy) {
        log(table, table.texts.packetDropped + std::to_string(frames) + " frames dropped",
            LOG_LEVEL_ERROR);
        return PacketRead::Dropped;
    }
    return PacketRead::Ready;
}

bool StreamLoopContext::lockForHostSection(const LoopTable& table) {
    // callbackWaits2: commandEvent and the backend's dspFreeEvent.
    if (acquireDspLock(*backend(), commandEvent(), displayName(),
                       DspWaitNames{table.texts.dspWait, table.policy.dspAttemptLimit}) !=
        DspAcquisition::Locked)
        return false;
    // The lock's tries do not look at commandEvent: a stop made while the
    // loop tried (or from the host's callback before this packet) is seen
    // here, so that the host gets no call after its stopDevice returned.
    if (stopRequested()) {
        backend()->unlockDSP();
        return false;
    }
    return true;
}

void StreamLoopContext::reportHostSection(const LoopTable& table, int64_t start) {
    const int64_t took = millisecondsSince(start);
    if (took > table.policy.sectionBudgetMs)
        log(table, table.texts.sectionLong + std::to_string(took),
            LOG_LEVEL_DEBUG);
}

}  // namespace was
