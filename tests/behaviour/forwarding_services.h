// A backend object's services (core/backend_services.h) passed on to a
// real was::WAS, for a test that puts its own code in front of one or two
// of them: it derives from this and overrides those.
#pragma once

#include <cstdint>
#include <string>

#include "backend/backend.h"
#include "core/backend_services.h"

namespace test {

class ForwardingServices : public was::BackendServices {
public:
    explicit ForwardingServices(was::WAS& backend) : backend_(backend) {}
    const SoundBackendCallbacks& callbacks() const override { return backend_.callbacks(); }
    void log(const char* source, const std::string& message, LogLevel level) const override {
        backend_.log(source, message, level);
    }
    bool tryLockDSP() override { return backend_.tryLockDSP(); }
    int32_t unlockDSP() override { return backend_.unlockDSP(); }
    HANDLE dspFreeEvent() const override { return backend_.dspFreeEvent(); }
    void enterDspWait() override { backend_.enterDspWait(); }
    void leaveDspWait() override { backend_.leaveDspWait(); }
    void pushEvent(uint32_t kind, const char* id, uint32_t value) override {
        backend_.pushEvent(kind, id, value);
    }
    was::DeviceDeleteList& deleteList() override { return backend_.deleteList(); }
    bool windows7OrLater() const override { return backend_.windows7OrLater(); }

protected:
    was::WAS& backend_;
};

}  // namespace test
