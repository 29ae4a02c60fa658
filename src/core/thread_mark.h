// What the plug-in knows of the thread it runs on: one of its own threads
// (a device thread, the event thread, the deletion worker) or a host
// thread, and what a plug-in thread is doing while it calls the host. The
// entry points read it to refuse, at once, a call back into the plug-in
// that would wait for the very thread it runs on (or for a thread that
// waits for it); see "Calling back into the plug-in" in sound_backend.h.
//
// Each thread has its own mark (thread_local); only that thread writes it.
#pragma once

#include <atomic>
#include <cstdint>

namespace was {

enum class ThreadKind : uint8_t { Host, Device, Event, DeleteWorker };

struct ThreadMark {
    ThreadKind kind = ThreadKind::Host;
    // Device threads: set once the thread's context is closed (queued for
    // deletion or being shut down); owned by the context.
    const std::atomic<bool>* contextClosed = nullptr;
    // Device threads: inside an open or start step, while a controller
    // waits for the answer.
    bool inHandshake = false;
    // Device threads: inside the host section under the plug-in's own hold
    // of the DSP lock (an audio callback, an echo store).
    bool inHostSection = false;
    // Entry points of a backend in progress on this thread (a log callback
    // inside one may call another).
    int entryDepth = 0;

    bool pluginThread() const { return kind != ThreadKind::Host; }
    bool deviceClosed() const {
        return contextClosed && contextClosed->load();
    }
};

inline ThreadMark& threadMark() {
    static thread_local ThreadMark mark;
    return mark;
}

// Sets one flag of this thread's mark for a scope.
class MarkFlag {
public:
    explicit MarkFlag(bool ThreadMark::*flag) : flag_(flag) {
        threadMark().*flag_ = true;
    }
    ~MarkFlag() { threadMark().*flag_ = false; }
    MarkFlag(const MarkFlag&) = delete;
    MarkFlag& operator=(const MarkFlag&) = delete;

private:
    bool ThreadMark::*flag_;
};

}  // namespace was
