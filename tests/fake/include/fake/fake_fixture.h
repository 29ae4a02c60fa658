// GoogleTest helpers for behaviour tests on the fake engine. Header-only, so
// that the fake library itself needs no GoogleTest.
//
//   class MyTest : public fake::EngineTest {};
//   TEST_F(MyTest, Lists) { auto ep = engine.addEndpoint({...}); ... }
//
// EngineTest::TearDown checks that no fake object, reference or
// notification registration is left. A fixture that finalises a backend
// in its own TearDown does so first, then calls EngineTest::TearDown().
#pragma once

#include <gtest/gtest.h>

#include "core/platform.h"
#include "fake/fake_engine.h"

namespace fake {

// EXPECT_TRUE(fake::noLeaks(engine)) prints what is left.
inline ::testing::AssertionResult noLeaks(Engine& engine) {
    engine.waitForNotifications();
    if (engine.liveObjects() == 0 && engine.references() == 0 &&
        engine.registeredClients() == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << engine.liveObjects() << " fake object(s), "
           << engine.references() << " reference(s) left:\n"
           << engine.leakReport();
}

class EngineTest : public ::testing::Test {
protected:
    void TearDown() override {
        was::disarmAllFaults();
        if (checkLeaks_) {
            EXPECT_TRUE(noLeaks(engine));
        }
    }
    // For a test that keeps fake objects on purpose.
    void skipLeakCheck() { checkLeaks_ = false; }

    Engine engine;

private:
    bool checkLeaks_ = true;
};

}  // namespace fake
