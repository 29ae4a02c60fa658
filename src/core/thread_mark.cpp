/*
 * Finds the running thread's mark through a TLS slot that points into a ThreadMarkScope. The
 * outermost scope installs its own mark, and nested scopes share it. Only the installer clears the
 * slot, so an inner scope's end leaves the mark in place.
 */
#include "core/thread_mark.h"

#include <windows.h>

namespace was {

namespace {

// One TLS slot for the life of the module, given back when it unloads.
class MarkSlot {
public:
    MarkSlot() : index_(TlsAlloc()) {}
    ~MarkSlot() {
        if (index_ != TLS_OUT_OF_INDEXES) TlsFree(index_);
    }
    MarkSlot(const MarkSlot&) = delete;
    MarkSlot& operator=(const MarkSlot&) = delete;

    ThreadMark* get() const {
        if (index_ == TLS_OUT_OF_INDEXES) return nullptr;
        return static_cast<ThreadMark*>(TlsGetValue(index_));
    }
    bool set(ThreadMark* mark) const {
        return index_ != TLS_OUT_OF_INDEXES && TlsSetValue(index_, mark);
    }

private:
    DWORD index_;
};

const MarkSlot slot;

}  // namespace

const ThreadMark& threadMark() {
    static const ThreadMark none;
    const ThreadMark* mark = slot.get();
    return mark ? *mark : none;
}

ThreadMark* installedMark() { return slot.get(); }

ThreadMarkScope::ThreadMarkScope(ThreadKind kind) {
    own_.kind = kind;
    mark_ = slot.get();
    if (!mark_) {
        installed_ = slot.set(&own_);
        // Set even when the slot could not be written: mark() stays usable, though installedMark()
        // then returns null.
        mark_ = &own_;
    }
}

ThreadMarkScope::~ThreadMarkScope() {
    if (installed_) slot.set(nullptr);
}

}  // namespace was
