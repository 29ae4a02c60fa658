// The owners of core/raii.h, where a mistake would show nowhere else; and
// the behaviour tests' handler for a misused owner, which fails the run.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/platform.h"
#include "core/raii.h"

namespace {

// Every misuse anywhere in the plug-in ends the test program (through
// abort, which the crash guard reports).
[[noreturn]] void failOnMisuse(const char* what) {
    std::fprintf(stderr, "misused owner: %s\n", what);
    std::fflush(stderr);
    std::abort();
}
const bool kMisuseFails = (was::setMisuseHandler(&failOnMisuse), true);

// An IUnknown that counts its references.
class Counted : public IUnknown {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    std::atomic<ULONG> refs{0};
};

TEST(Owners, PutOnAHeldReferenceIsReportedAndReleasesIt) {
    ASSERT_TRUE(kMisuseFails);
    static std::atomic<int> reported{0};
    reported = 0;
    was::setMisuseHandler([](const char*) { ++reported; });
    Counted first, second;
    {
        was::ComRef<IUnknown> ref;
        first.AddRef();
        *ref.Put() = &first;  // an empty ComRef: no report
        EXPECT_EQ(reported.load(), 0);
        second.AddRef();
        *ref.Put() = &second;
        EXPECT_EQ(reported.load(), 1);
        EXPECT_EQ(first.refs.load(), 0u);  // not leaked
    }
    EXPECT_EQ(second.refs.load(), 0u);
    was::setMisuseHandler(&failOnMisuse);
}

TEST(Owners, HeapBlockGoesThroughTheAllocationFaultPoint) {
    was::armFault(was::FaultPoint::AllocateBuffer);
    EXPECT_FALSE(was::HeapBlock::allocate(64));
    was::HeapBlock block = was::HeapBlock::allocate(64);
    ASSERT_TRUE(block);
    // A zero-byte block is still a block, never a null the host would get.
    EXPECT_TRUE(was::HeapBlock::allocate(0));
    was::HeapBlock moved = std::move(block);
    EXPECT_FALSE(block);
    EXPECT_TRUE(moved);
    was::disarmAllFaults();
}

TEST(Owners, UnguardLeavesTheSectionForItsScopeOnly) {
    was::CriticalSection section;
    auto takenElsewhere = [&] {
        bool taken = false;
        std::thread([&] {
            taken = section.TryEnter();
            if (taken) section.Leave();
        }).join();
        return taken;
    };
    was::CsGuard guard(section);
    EXPECT_FALSE(takenElsewhere());
    {
        was::CsUnguard unlocked(section);
        EXPECT_TRUE(takenElsewhere());
    }
    EXPECT_FALSE(takenElsewhere());
}

TEST(Owners, ApartmentBehindItsFaultPointIsNotInitialised) {
    was::armFault(was::FaultPoint::DeviceThreadCoInit);
    std::thread([] {
        was::ComApartment refused(COINIT_MULTITHREADED, was::FaultPoint::DeviceThreadCoInit);
        EXPECT_FALSE(refused.Initialized());
        EXPECT_EQ(refused.Result(), RPC_E_CHANGED_MODE);
        was::ComApartment apartment(COINIT_MULTITHREADED, was::FaultPoint::DeviceThreadCoInit);
        EXPECT_TRUE(apartment.Initialized());
    }).join();
    was::disarmAllFaults();
}

}  // namespace
