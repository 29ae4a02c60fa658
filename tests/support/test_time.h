// Time for behaviour tests. While a TestTime lives, the plug-in's long
// waits (was::waitLong) time out only when the test says so, and its clock
// (was::performanceCounter) stands still until the test moves it: a test
// of a 5 s time-out or of a slow host section runs in no time and always
// the same way.
//
//   test::TestTime time;             // before anything that streams
//   time.expireLongWait();           // the wait in progress (or the next) times out
//   host callback: time.advance(40); // the host section "took" 40 ms
//
// A thread still inside a long wait when the TestTime goes keeps waiting
// for its own handles; new waits are the platform's again.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "core/platform.h"

namespace test {

class TestTime {
public:
    TestTime() {
        was::setCounter(&TestTime::counter, 1000);  // one tick per millisecond
        was::setLongWait(&TestTime::wait);
    }
    ~TestTime() {
        was::setLongWait(nullptr);
        was::setCounter(nullptr, 0);
    }
    TestTime(const TestTime&) = delete;
    TestTime& operator=(const TestTime&) = delete;

    // One long wait times out: the one in progress, or else the next.
    void expireLongWait() { SetEvent(tick()); }
    void advance(int64_t ms) { now() += ms; }

private:
    // Never closed: a thread may still wait on it after the TestTime went.
    static HANDLE tick() {
        static const HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        return event;
    }
    static std::atomic<int64_t>& now() {
        static std::atomic<int64_t> value{0};
        return value;
    }
    static int64_t counter() { return now().load(); }
    static DWORD wait(DWORD count, const HANDLE* handles) {
        std::vector<HANDLE> all(handles, handles + count);
        all.push_back(tick());
        const DWORD waited = WaitForMultipleObjects(static_cast<DWORD>(all.size()),
                                                    all.data(), FALSE, INFINITE);
        return waited == WAIT_OBJECT_0 + count ? WAIT_TIMEOUT : waited;
    }
};

}  // namespace test
