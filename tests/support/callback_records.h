// What a host's callback saw, one record a call in the order they came,
// with waits that end on the records (never on a clock alone) and a hook
// that runs inside each call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "support/wait_limit.h"

namespace test {

template <class Record>
class CallbackRecords {
public:
    using Hook = std::function<void(const Record&)>;

    // Runs inside every callback, after its record is added.
    void onEach(Hook hook) {
        std::lock_guard<std::mutex> guard(mutex_);
        hook_ = std::move(hook);
    }

    std::vector<Record> all() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return records_;
    }
    size_t count() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return records_.size();
    }
    bool waitFor(size_t count, std::chrono::milliseconds timeout =
                                   kWaitLimit) {
        return waitUntil([&] { return records_.size() >= count; }, timeout);
    }
    // Until `count` records satisfy `matches`.
    template <class Matches>
    bool waitForMatching(size_t count, Matches matches,
                         std::chrono::milliseconds timeout = kWaitLimit) {
        return waitUntil(
            [&] {
                size_t found = 0;
                for (const Record& record : records_) found += matches(record);
                return found >= count;
            },
            timeout);
    }
    // Waits until `condition` holds; it is checked after every record and
    // every notify(), under the records' lock.
    template <class Condition>
    bool waitUntil(Condition condition, std::chrono::milliseconds timeout =
                                            kWaitLimit) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, condition);
    }
    // Wakes waitUntil to look again at what its condition depends on.
    void notify() {
        { std::lock_guard<std::mutex> guard(mutex_); }
        changed_.notify_all();
    }

    // Called from the callback: adds the record, wakes the waits, then runs
    // the hook outside the lock.
    void add(const Record& record) {
        Hook hook;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            records_.push_back(record);
            hook = hook_;
        }
        changed_.notify_all();
        if (hook) hook(record);
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Record> records_;
    Hook hook_;
};

}  // namespace test
