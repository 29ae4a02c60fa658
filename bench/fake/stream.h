// One fake endpoint as the benchmark drives it: what the driver queued on it
// and what the host got from it; and the host's work on a packet or span,
// the same in the plug-in's callbacks and in the bare loop.
#pragma once

#include <windows.h>
#include <mmdeviceapi.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "clock.h"
#include "fake/fake_engine.h"
#include "raii/raii.h"
#include "scale.h"

namespace fakebench {

enum class Flow { Capture, Playback };

inline std::string narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// One fake endpoint (its index, from 1, is its context id): what the
// driver queued on it and what the host got from it. Driver fields are
// written by the driver thread (and the fake's hook on the loop thread),
// host fields by the loop thread only and read once it has ended.
struct Stream {
    Stream(fake::Engine& engine, Flow flow, int index, uint32_t capacity)
        : flow(flow),
          id(flow == Flow::Capture
                 ? L"{0.0.1.00000000}.{fake-mic-" + std::to_wstring(index) + L"}"
                 : L"{0.0.0.00000000}.{fake-speakers-" + std::to_wstring(index) + L"}"),
          idUtf8(narrow(id)),
          contextId(static_cast<uint32_t>(index)),
          capacity(capacity),
          queuedAt(new std::atomic<int64_t>[capacity]),
          wanted(CreateSemaphoreW(nullptr, 0, 1 << 30, nullptr)),
          done(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
        endpoint = engine.addEndpoint({.id = id,
                                       .flow = flow == Flow::Capture ? eCapture : eRender,
                                       .name = std::wstring(flow == Flow::Capture
                                                                ? L"Microphone "
                                                                : L"Speakers ") +
                                               std::to_wstring(index)});
        endpoint->setBufferFrames(kBufferFrames);
        endpoint->setPadding(kBufferFrames);  // playback: full until the driver says
        signalToCallbackUs.reserve(capacity);
        releaseToCallbackUs.reserve(capacity);
        endpoint->afterEachCall([this](const fake::CallRecord& call) { afterCall(call); });
    }
    // No call reaches the hook any more: every loop on the endpoint ended.
    ~Stream() { endpoint->afterEachCall(nullptr); }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // The started loop found nothing left to do: as fast as possible, the
    // driver queues the next packet (not for the look at the padding
    // before the start). The capture packet's release is stamped.
    void afterCall(const fake::CallRecord& call) {
        switch (call.call) {
            case fake::Call::IAudioClient_Start:
                started.store(true, std::memory_order_relaxed);
                break;
            case fake::Call::IAudioCaptureClient_GetNextPacketSize:
                if (call.argument == 0 && asFastAsPossible) ReleaseSemaphore(wanted.Get(), 1, nullptr);
                break;
            case fake::Call::IAudioClient_GetCurrentPadding:
                if (flow == Flow::Playback && call.argument == kBufferFrames && asFastAsPossible &&
                    started.load(std::memory_order_relaxed))
                    ReleaseSemaphore(wanted.Get(), 1, nullptr);
                break;
            case fake::Call::IAudioCaptureClient_ReleaseBuffer:
                releasedAt.store(now(), std::memory_order_relaxed);
                break;
            default: break;
        }
    }

    // Driver thread: queues the next packet (capture: its first sample is
    // its sequence number) or span (playback: a padding that leaves kFrames
    // free) and signals the stream's event. False once `capacity` are out.
    bool feed() {
        const uint32_t sequence = queued.load(std::memory_order_relaxed);
        if (sequence >= capacity) return false;
        fake::Endpoint::Packet packet;
        if (flow == Flow::Capture) {
            packet.frames = kFrames;
            packet.bytes.assign(kFrames * kChannels * sizeof(float), 0);
            const float first = static_cast<float>(sequence);
            std::memcpy(packet.bytes.data(), &first, sizeof first);
        }
        queuedAt[sequence].store(now(), std::memory_order_relaxed);
        if (flow == Flow::Capture)
            endpoint->queuePacket(std::move(packet));
        else
            endpoint->queuePadding({kBufferFrames - kFrames});
        queued.store(sequence + 1, std::memory_order_relaxed);
        endpoint->signalAudioEvent();
        return true;
    }

    // Host callbacks, on the loop thread: the stamps of one packet or span.
    void delivery(bool inOrder) {
        const int64_t at = now();
        const uint32_t sequence = delivered++;
        if (!inOrder) ++misordered;
        if (sequence < capacity) {
            signalToCallbackUs.push_back(
                static_cast<float>(microseconds(at - queuedAt[sequence].load(std::memory_order_relaxed))));
            if (flow == Flow::Capture)
                releaseToCallbackUs.push_back(static_cast<float>(
                    microseconds(at - releasedAt.load(std::memory_order_relaxed))));
        }
        if (marksWanted != 0 && sequence >= firstMark && (sequence - firstMark) % markEvery == 0 &&
            marks.size() < marksWanted) {
            marks.push_back(at);
            if (marks.size() == 1 || marks.size() == marksWanted) cpuMarks.push_back(threadCpu());
        }
        if (sequence + 1 == doneAt) SetEvent(done.Get());
    }

    const Flow flow;
    const std::wstring id;
    const std::string idUtf8;
    const uint32_t contextId;
    std::shared_ptr<fake::Endpoint> endpoint;

    // Driver side.
    const uint32_t capacity;
    std::unique_ptr<std::atomic<int64_t>[]> queuedAt;  // by sequence number
    std::atomic<uint32_t> queued{0};
    std::atomic<int64_t> releasedAt{0};
    bool asFastAsPossible = false;  // set before the loop starts
    std::atomic<bool> started{false};
    was::Handle wanted;             // a count of packets the loop is ready for

    // When the host stamps and when it says it is done (set before the
    // loop starts): marks at firstMark + k * markEvery, k < marksWanted,
    // the thread's CPU at the first and the last; `done` once doneAt
    // callbacks came.
    uint32_t firstMark = 0;
    uint32_t markEvery = 1;
    size_t marksWanted = 0;
    uint32_t doneAt = 0;
    was::Handle done;

    // Host side.
    uint32_t delivered = 0;
    uint32_t misordered = 0;  // capture packets that were not the one expected
    std::vector<float> signalToCallbackUs;
    std::vector<float> releaseToCallbackUs;
    std::vector<int64_t> marks;
    std::vector<uint64_t> cpuMarks;
    double energy = 0;
    uint32_t phase = 0;
};

// The host's work on a capture packet and on a playback span.
void hostCapture(Stream& s, const float* samples, uint32_t frames);
int32_t hostPlayback(Stream& s, float* out, uint32_t frames);

}  // namespace fakebench
