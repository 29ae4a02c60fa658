// Time for behaviour tests. While a TestTime lives, the plug-in's long
// waits (was::waitLong) time out only when the test says so, and its clock
// (was::performanceCounter) stands still until the test moves it: a test
// of a 5 s time-out or of a slow host section runs in no time and always
// the same way.
//
//   test::TestTime time;             // before anything that streams
//   time.expireLongWait();           // the wait in progress (or the next) times out
//   time.expireLongWaitOf(thread);   // the same, for one thread's waits only
//   host callback: time.advance(40); // the host section "took" 40 ms
//
// A thread still inside a long wait when the TestTime goes keeps waiting
// for its own handles; new waits are the platform's again.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "core/platform.h"

namespace test {

class TestTime {
public:
    TestTime() {
        clearPending();
        was::setCounter(&TestTime::counter, 1000);  // one tick per millisecond
        was::setLongWait(&TestTime::wait);
    }
    ~TestTime() {
        was::setLongWait(nullptr);
        was::setCounter(nullptr, 0);
        clearPending();
    }
    TestTime(const TestTime&) = delete;
    TestTime& operator=(const TestTime&) = delete;

    // One long wait times out: the one in progress, or else the next.
    void expireLongWait() { SetEvent(tick()); }
    // The long wait of thread `threadId` times out: the one it is in, or
    // else its next. Where several threads wait, this is the one that
    // reaches the thread the test means.
    void expireLongWaitOf(DWORD threadId) {
        Targets& targets = waiters();
        std::lock_guard<std::mutex> lock(targets.mutex);
        auto waiting = targets.waiting.find(threadId);
        if (waiting != targets.waiting.end())
            SetEvent(waiting->second);
        else
            targets.pending.insert(threadId);
    }
    void advance(int64_t ms) { now() += ms; }

private:
    // The threads in a long wait, each with an event of its own (made and
    // closed by the wait itself), and the threads whose next wait is to
    // time out.
    struct Targets {
        std::mutex mutex;
        std::map<DWORD, HANDLE> waiting;
        std::set<DWORD> pending;
    };
    static Targets& waiters() {
        static Targets targets;
        return targets;
    }
    // Never closed: a thread may still wait on it after the TestTime went.
    static HANDLE tick() {
        static const HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        return event;
    }
    static std::atomic<int64_t>& now() {
        static std::atomic<int64_t> value{0};
        return value;
    }
    static void clearPending() {
        std::lock_guard<std::mutex> lock(waiters().mutex);
        waiters().pending.clear();
    }
    static int64_t counter() { return now().load(); }
    static DWORD wait(DWORD count, const HANDLE* handles) {
        const DWORD self = GetCurrentThreadId();
        const HANDLE own = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        Targets& targets = waiters();
        {
            std::lock_guard<std::mutex> lock(targets.mutex);
            targets.waiting[self] = own;
            if (targets.pending.erase(self) != 0) SetEvent(own);
        }
        std::vector<HANDLE> all(handles, handles + count);
        all.push_back(tick());
        all.push_back(own);
        const DWORD waited = WaitForMultipleObjects(static_cast<DWORD>(all.size()),
                                                    all.data(), FALSE, INFINITE);
        {
            std::lock_guard<std::mutex> lock(targets.mutex);
            targets.waiting.erase(self);
            // Expired after one of its own handles ended the wait: the next.
            if (waited != WAIT_OBJECT_0 + count + 1 &&
                WaitForSingleObject(own, 0) == WAIT_OBJECT_0)
                targets.pending.insert(self);
        }
        CloseHandle(own);
        return waited == WAIT_OBJECT_0 + count || waited == WAIT_OBJECT_0 + count + 1
                   ? WAIT_TIMEOUT
                   : waited;
    }
};

}  // namespace test
