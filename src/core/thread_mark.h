// What the plug-in knows of the thread it runs on: one of its own threads
// (a device thread, the event thread, the deletion worker) or a host
// thread, and what a plug-in thread is doing while it calls the host. The
// entry points read it to refuse, at once, a call back into the plug-in
// that would wait for the very thread it runs on (or for a thread that
// waits for it); see "Calling back into the plug-in" in sound_backend.h.
//
// A thread's mark lives on its own stack (a ThreadMarkScope in the thread's
// entry routine, or in the outermost entry point on a host thread) and is
// found through one Windows TLS slot; only that thread reads or writes it.
// No thread_local: its emulation in a DLL costs handles that an unload
// does not give back.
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

// This thread's mark; a thread without one (a host thread outside every
// entry point) reads as a host thread's.
const ThreadMark& threadMark();
// The mark installed on this thread, for its writers; null when none is.
ThreadMark* installedMark();

// Installs a mark of `kind` as this thread's for the scope, unless the
// thread has one already (then that one stays, and is what mark() gives).
class ThreadMarkScope {
public:
    explicit ThreadMarkScope(ThreadKind kind);
    ~ThreadMarkScope();
    ThreadMarkScope(const ThreadMarkScope&) = delete;
    ThreadMarkScope& operator=(const ThreadMarkScope&) = delete;

    ThreadMark& mark() { return *mark_; }

private:
    ThreadMark own_;
    ThreadMark* mark_;
    bool installed_ = false;
};

// Sets one flag of this thread's mark for a scope.
class MarkFlag {
public:
    explicit MarkFlag(bool ThreadMark::*flag) : mark_(installedMark()), flag_(flag) {
        if (mark_) mark_->*flag_ = true;
    }
    ~MarkFlag() {
        if (mark_) mark_->*flag_ = false;
    }
    MarkFlag(const MarkFlag&) = delete;
    MarkFlag& operator=(const MarkFlag&) = delete;

private:
    ThreadMark* mark_;
    bool ThreadMark::*flag_;
};

}  // namespace was
