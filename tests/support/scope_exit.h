// Runs an action when the scope ends, also on an early return (a failed
// ASSERT). Tests declare one with the backend's finalize after the locals
// that their callback hooks use, so that every stream that could still
// call a hook has ended before those locals go.
#pragma once

#include <utility>

namespace test {

template <class Action>
class ScopeExit {
public:
    explicit ScopeExit(Action action) : action_(std::move(action)) {}
    ~ScopeExit() { action_(); }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

private:
    Action action_;
};

}  // namespace test
