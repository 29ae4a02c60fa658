// A test's own code at one of the plug-in's hook points (core/platform.h),
// for the life of the object: it runs on the plug-in's thread, there and
// then, to hold that thread or to count its passes.
//
//   test::ScopedHook hook(was::HookPoint::EventThreadWoke, [&] { ++wakes; });
//
// Made before the plug-in threads that pass the point, gone after them.
#pragma once

#include <functional>
#include <utility>

#include "core/platform.h"

namespace test {

class ScopedHook {
public:
    ScopedHook(was::HookPoint point, std::function<void()> body)
        : point_(point), body_(std::move(body)) {
        was::setHook(point_, &ScopedHook::run, this);
    }
    ~ScopedHook() { was::setHook(point_, nullptr, nullptr); }
    ScopedHook(const ScopedHook&) = delete;
    ScopedHook& operator=(const ScopedHook&) = delete;

private:
    static void run(void* self) { static_cast<ScopedHook*>(self)->body_(); }

    was::HookPoint point_;
    std::function<void()> body_;
};

}  // namespace test
