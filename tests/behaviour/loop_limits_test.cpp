// The numbers of the streaming loops that the tests otherwise keep behind
// the time seam, as the DLL has them: the long wait's 5 s, the time-outs
// in a row that end a stream, the budget of one host section, and the
// attempts of a DSP wait before its "looped" line. Each is checked at its
// boundary, per direction.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "behaviour/playback_fixture.h"
#include "core/platform.h"
#include "core/raii.h"

namespace {

using devtest::DspHold;
using pbtest::kBuffer;

// The platform's own long wait, with no seam set: 5 s on handles that never
// come. Only a lower bound: a loaded machine makes a wait longer, never
// shorter.
TEST(LongWait, WithoutASeamTimesOutAfterFiveSeconds) {
    was::setLongWait(nullptr);
    was::Handle first(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    was::Handle second(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    const HANDLE handles[2] = {first.Get(), second.Get()};
    const ULONGLONG start = GetTickCount64();
    EXPECT_EQ(was::waitLong(2, handles), DWORD(WAIT_TIMEOUT));
    EXPECT_GE(GetTickCount64() - start, 4900u);
}

// One row per direction: its device, the start of its lines, its numbers.
struct LoopNumbers {
    const char* name;
    DeviceDirection direction;
    const char* tag;              // "[Capture] CaptureDeviceContext "
    int64_t sectionBudgetMs;      // "inner loop lasted > N ms"
    unsigned attemptLimit;        // "callbackWaits2 wait looped N times"
    unsigned timeoutsToFail;      // long waits in a row that end it; 0: none
};
void PrintTo(const LoopNumbers& row, std::ostream* out) { *out << row.name; }

const LoopNumbers kDirections[] = {
    {"Capture", DEVICE_DIRECTION_CAPTURE, "[Capture] CaptureDeviceContext ", 25, 10000, 3},
    {"Playback", DEVICE_DIRECTION_PLAYBACK, "[Playback] RenderDeviceContext ", 20, 1000, 0},
};

// The DSP wait's long waits, counted: each ends at once as if the lock had
// been let go, while the test still holds it. Every other long wait is the
// platform's without a time-out.
std::atomic<HANDLE> gFreeEvent{nullptr};
std::atomic<unsigned> gFreeWaits{0};
DWORD freeAtOnce(DWORD count, const HANDLE* handles) {
    if (count == 2 && handles[1] == gFreeEvent.load()) {
        ++gFreeWaits;
        return WAIT_OBJECT_0 + 1;
    }
    return WaitForMultipleObjects(count, handles, FALSE, INFINITE);
}

class LoopLimits : public pbtest::PlaybackTest,
                   public ::testing::WithParamInterface<LoopNumbers> {
protected:
    void SetUp() override {
        mic = engine.addEndpoint({.id = devtest::kMicWide,
                                  .flow = eCapture,
                                  .name = std::wstring(L"Microphone")});
        PlaybackTest::SetUp();
    }
    bool capture() const { return GetParam().direction == DEVICE_DIRECTION_CAPTURE; }
    void openAndStartRow() {
        if (!capture()) return openAndStart();
        ASSERT_EQ(openDevice(DEVICE_DIRECTION_CAPTURE, devtest::kMic, devtest::kContext).result,
                  BACKEND_OK);
        ASSERT_EQ(startDevice(DEVICE_DIRECTION_CAPTURE, devtest::kMic, devtest::kContext),
                  BACKEND_OK);
    }
    // One packet or one span for the host.
    void wakeRow() {
        if (capture()) {
            mic->queuePacket(fake::Endpoint::Packet{8, 0, devtest::ramp(8 * 8)});
            mic->signalAudioEvent();
        } else {
            speakers->queuePadding({kBuffer - 480});
            speakers->signalAudioEvent();
        }
    }
    size_t hostCalls() const { return capture() ? host.deliveryCount() : host.offerCount(); }
    bool waitForHostCalls(size_t count) {
        return capture() ? host.waitForDeliveries(count) : host.waitForOffers(count);
    }
    void onEachHostCall(std::function<void()> body) {
        host.onEachDelivery([body](const devtest::Delivery&) { body(); });
        host.answer([body](AudioBufferRecord* record) {
            body();
            return int32_t(record->frameCount);
        });
    }
    std::vector<test::LogLine> lines(const std::string& prefix) const {
        return host.logsStartingWith(prefix);
    }

    std::shared_ptr<fake::Endpoint> mic;
};

// A host section of exactly the budget is not noted; one millisecond more
// is, with the time it took.
TEST_P(LoopLimits, AHostSectionIsNotedOnlyOverItsBudget) {
    const LoopNumbers& row = GetParam();
    const std::string notice = std::string(row.tag) + "inner loop lasted > " +
                               std::to_string(row.sectionBudgetMs) + " ms ";
    // The first section takes the budget, every later one a millisecond more.
    std::atomic<int> sections{0};
    onEachHostCall([&] { time.advance(row.sectionBudgetMs + (sections++ == 0 ? 0 : 1)); });
    openAndStartRow();
    wakeRow();
    ASSERT_TRUE(waitForHostCalls(1));
    wakeRow();
    ASSERT_TRUE(host.waitForLog(notice));
    const std::vector<test::LogLine> noted = lines(notice);
    ASSERT_EQ(noted.size(), 1u);
    EXPECT_EQ(noted[0].message.substr(notice.size()), std::to_string(row.sectionBudgetMs + 1));
    EXPECT_EQ(noted[0].level, LOG_LEVEL_DEBUG);
}

// Long waits that time out one after the other: the stream ends at the
// direction's count, and not before; a direction without one goes on
// after more time-outs than any count has (here five) and serves the next
// wake.
TEST_P(LoopLimits, TimeOutsInARowEndTheStreamAtTheDirectionsCount) {
    const LoopNumbers& row = GetParam();
    const std::string exceeded = std::string(row.tag) + "callbackWaits1 wait exceeded 5 secs 258";
    openAndStartRow();
    const unsigned expiries = row.timeoutsToFail != 0 ? row.timeoutsToFail : 5;
    for (unsigned i = 1; i <= expiries; ++i) {
        time.expireLongWait();
        ASSERT_TRUE(host.waitForLogs(exceeded, i));
        if (i < expiries) {
            EXPECT_TRUE(host.events().empty()) << "after " << i;
        }
    }
    if (row.timeoutsToFail != 0) {
        ASSERT_TRUE(host.waitForEvents(1));
        EXPECT_EQ(lines(exceeded).size(), row.timeoutsToFail);
    } else {
        wakeRow();
        ASSERT_TRUE(waitForHostCalls(1));
        EXPECT_TRUE(host.events().empty());
    }
}

// While the host holds the DSP lock, the loop's attempts at it are
// counted: the line comes after attemptLimit + 1 of them, and the count
// starts again. Of each attemptLimit + 1 attempts every hundredth is a
// 1 ms poll of the command event alone instead of a long wait: the
// long waits counted at each line say both numbers exactly.
TEST_P(LoopLimits, TheLoopedLineComesAfterTheLimitPlusOneAttempts) {
    const LoopNumbers& row = GetParam();
    const std::string looped = std::string(row.tag) + "callbackWaits2 wait looped " +
                               std::to_string(row.attemptLimit) + " times";
    std::mutex mutex;
    std::vector<unsigned> waitsAtLine;
    host.onEachLog([&](const test::LogLine& line) {
        if (line.message != looped) return;
        std::lock_guard<std::mutex> guard(mutex);
        waitsAtLine.push_back(gFreeWaits.load());
    });
    openAndStartRow();
    gFreeEvent = was()->dspFreeEvent();
    gFreeWaits = 0;
    // In place of the fixture's test time until the end of the test.
    was::setLongWait(&freeAtOnce);
    {
        DspHold hold(backend);
        wakeRow();
        ASSERT_TRUE(host.waitForLogs(looped, 2, std::chrono::seconds(60)));
        EXPECT_EQ(hostCalls(), 0u);
    }
    ASSERT_TRUE(waitForHostCalls(1));
    const unsigned attempts = row.attemptLimit + 1;
    const unsigned longWaits = attempts - attempts / 100;
    std::lock_guard<std::mutex> guard(mutex);
    ASSERT_GE(waitsAtLine.size(), 2u);
    EXPECT_EQ(waitsAtLine[0], longWaits);
    EXPECT_EQ(waitsAtLine[1], 2 * longWaits);
    EXPECT_TRUE(lines(std::string(row.tag) + "callbackWaits2 wait exceeded").empty());
}

INSTANTIATE_TEST_SUITE_P(Directions, LoopLimits, ::testing::ValuesIn(kDirections),
                         [](const ::testing::TestParamInfo<LoopNumbers>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
