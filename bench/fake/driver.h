// The thread that feeds the streams' fake endpoints.
#pragma once

#include <windows.h>
#include <process.h>

#include <cmath>
#include <vector>

#include "clock.h"
#include "raii/raii.h"
#include "stream.h"

namespace fakebench {

// Feeds streams from a thread of its own: every periodMs each stream gets
// one packet, or (periodMs 0: one stream, asFastAsPossible set before its
// loop started) the next one each time its loop found nothing left to do.
// Stops at the streams' capacity or on stop().
class Driver {
public:
    Driver(std::vector<Stream*> streams, DWORD periodMs)
        : streams_(std::move(streams)),
          periodMs_(periodMs),
          stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
        thread_.Reset(reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &Driver::entry, this, 0, nullptr)));
    }
    ~Driver() { stop(); }
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    bool running() const { return thread_.Valid(); }
    // Waits until every packet is queued (or `ms` passed).
    void waitQueued(DWORD ms) {
        if (thread_) WaitForSingleObject(thread_.Get(), ms);
    }
    void stop() {
        SetEvent(stop_.Get());
        if (thread_) WaitForSingleObject(thread_.Get(), INFINITE);
        thread_.Reset();
    }

private:
    static unsigned __stdcall entry(void* self) {
        static_cast<Driver*>(self)->run();
        return 0;
    }
    void run() {
        if (periodMs_ == 0) {
            Stream& s = *streams_.front();
            const HANDLE waits[2] = {stop_.Get(), s.wanted.Get()};
            while (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1)
                if (!s.feed()) return;
            return;
        }
        const int64_t period = static_cast<int64_t>(qpcFrequency() * periodMs_ / 1000);
        int64_t next = now();
        for (;;) {
            bool any = false;
            for (Stream* s : streams_) any = s->feed() || any;
            if (!any) return;
            next += period;
            const int64_t left = next - now();
            const DWORD ms = left <= 0 ? 0 : static_cast<DWORD>(std::ceil(left * 1000.0 / qpcFrequency()));
            if (WaitForSingleObject(stop_.Get(), ms) == WAIT_OBJECT_0) return;
        }
    }

    std::vector<Stream*> streams_;
    const DWORD periodMs_;
    was::Handle stop_;
    was::Handle thread_;
};

}  // namespace fakebench
