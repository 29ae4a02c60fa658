// How every owner of a device context (the backend's open devices, the
// deletion list, a capture context's echo reference) deletes it:
// shutdown() first, so that the device thread has ended, then the context
// goes. The deleter runs on whichever thread lets go of the owner.
#pragma once

#include <memory>

namespace was {

class DeviceContext;

struct ShutDownAndDelete {
    void operator()(DeviceContext* context) const;
};
template <class Context = DeviceContext>
using ContextOwner = std::unique_ptr<Context, ShutDownAndDelete>;

}  // namespace was
