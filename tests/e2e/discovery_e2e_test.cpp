// Discovery on Wine's real WASAPI and the private PulseAudio server of
// scripts/audio-env.sh: the endpoints Wine makes of the virtual sinks and
// sources reach the host with their exact UTF-8 names and well-formed ids,
// the defaults are among them, and a name that does not fit the device
// record ends the enumeration with "buffer too small".
//
// The test lists the endpoints through WASAPI itself as well (the
// reference listing, names converted without a length limit) and checks
// that the plug-in reported exactly those before the first one that does
// not fit, in the same order. audio-env.sh loads the sink with the long
// description last and resets Wine's endpoint list, so that every other
// virtual device comes before it.
#include <gtest/gtest.h>

#include <windows.h>
#include <mmdeviceapi.h>
// PKEY_Device_FriendlyName, defined in this file (no GUID library).
#include <initguid.h>
#include <functiondiscoverykeys_devpkey.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "e2e/e2e_support.h"
#include "raii/raii.h"

namespace {

using e2e::collect;
using e2e::Plugin;
using was::ComRef;

constexpr size_t kMaxText = SOUND_DEVICE_TEXT_CAPACITY - 1;  // 247 bytes

struct Endpoint {
    std::string id;
    std::string name;
};

std::string toUtf8(const wchar_t* wide) {
    if (!wide) return {};
    int size = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr,
                                   nullptr);
    if (size <= 0) return {};
    std::string text(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, text.data(), size, nullptr,
                        nullptr);
    text.resize(static_cast<size_t>(size - 1));
    return text;
}

// The active endpoints of one flow as WASAPI lists them, in its order.
std::vector<Endpoint> wasapiListing(EDataFlow flow, std::string* error) {
    std::vector<Endpoint> endpoints;
    was::ComApartment apartment(COINIT_MULTITHREADED);
    ComRef<IMMDeviceEnumerator> enumerator;
    HRESULT hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr,
                                  CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                                  enumerator.PutVoid());
    ComRef<IMMDeviceCollection> collection;
    if (SUCCEEDED(hr))
        hr = enumerator->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE,
                                            collection.Put());
    UINT count = 0;
    if (SUCCEEDED(hr)) hr = collection->GetCount(&count);
    for (UINT i = 0; SUCCEEDED(hr) && i < count; ++i) {
        ComRef<IMMDevice> device;
        was::CoTaskMem<wchar_t> id;
        ComRef<IPropertyStore> store;
        was::PropVariant name;
        hr = collection->Item(i, device.Put());
        if (SUCCEEDED(hr)) hr = device->GetId(id.Put());
        if (SUCCEEDED(hr)) hr = device->OpenPropertyStore(STGM_READ, store.Put());
        if (SUCCEEDED(hr)) hr = store->GetValue(PKEY_Device_FriendlyName, name.Put());
        // A name of another type than VT_LPWSTR is never read as a pointer.
        if (SUCCEEDED(hr))
            endpoints.push_back({toUtf8(id.Get()), toUtf8(name.Get().vt == VT_LPWSTR
                                                              ? name.Get().pwszVal
                                                              : nullptr)});
    }
    if (FAILED(hr)) {
        char text[64];
        std::snprintf(text, sizeof text, "WASAPI listing failed: 0x%08lx",
                      static_cast<unsigned long>(hr));
        *error = text;
    }
    return endpoints;
}

std::string describe(const std::vector<Endpoint>& endpoints) {
    std::string text;
    for (const Endpoint& e : endpoints) {
        std::string name = e.name.size() > 60
                               ? e.name.substr(0, 40) + "... (" +
                                     std::to_string(e.name.size()) + " bytes)"
                               : e.name;
        text += "\n  " + e.id + "  \"" + name + "\"";
    }
    return text;
}

bool hasName(const std::vector<Endpoint>& endpoints, const std::string& name) {
    return std::any_of(endpoints.begin(), endpoints.end(),
                       [&](const Endpoint& e) { return e.name == name; });
}

// What the plug-in's enumeration reported.
struct Listing {
    int32_t result = 1;
    std::vector<SoundDeviceInfo> records;
    std::vector<Endpoint> endpoints;
    std::string errors;  // what the process wrote to standard error
};

// A record is well-formed: lengths match the texts, reserved bytes are
// zero, and the id has the shape Wine gives endpoints of the direction.
void expectWellFormed(const SoundDeviceInfo& record, DeviceDirection direction) {
    const size_t idSize = strnlen(record.id, sizeof record.id);
    const size_t nameSize = strnlen(record.name, sizeof record.name);
    ASSERT_LT(idSize, sizeof record.id) << "id without NUL";
    ASSERT_LT(nameSize, sizeof record.name) << "name without NUL";
    const std::string id(record.id);
    SCOPED_TRACE("endpoint \"" + std::string(record.name) + "\" " + id);
    EXPECT_EQ(static_cast<size_t>(record.idLength), idSize);
    EXPECT_EQ(static_cast<size_t>(record.nameLength), nameSize);
    for (uint8_t byte : record.reserved) EXPECT_EQ(static_cast<int>(byte), 0);
    static const std::regex render(
        R"(\{0\.0\.0\.00000000\}\.\{[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\})");
    static const std::regex capture(
        R"(\{0\.0\.1\.00000000\}\.\{[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\})");
    EXPECT_TRUE(std::regex_match(
        id, direction == DEVICE_DIRECTION_PLAYBACK ? render : capture))
        << "id " << id;
}

class Discovery : public e2e::PluginTest {
protected:
    void SetUp() override {
        e2e::PluginTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_EQ(plugin_.initialize(&backend_, &callbacks_), BACKEND_OK);
        ASSERT_NE(backend_, nullptr);
    }

    Listing enumerate(DeviceDirection direction) {
        Listing listing;
        e2e::StderrCapture errors;
        EXPECT_TRUE(errors.active()) << "standard error not redirected";
        listing.result = plugin_.enumDevices(backend_, direction, collect,
                                             &listing.records);
        listing.errors = errors.text();
        for (const SoundDeviceInfo& r : listing.records)
            listing.endpoints.push_back({std::string(r.id), std::string(r.name)});
        return listing;
    }

};

TEST_F(Discovery, WineWasapiIsSupported) {
    EXPECT_EQ(plugin_.isSupported(), BACKEND_OK);
}

struct DirectionCase {
    const char* label;
    DeviceDirection direction;
    EDataFlow flow;
    std::vector<std::string> names;  // virtual devices that fit a record
    std::string overlong;            // the one that does not
};

std::vector<DirectionCase> directionCases() {
    return {
        {"playback", DEVICE_DIRECTION_PLAYBACK, eRender,
         {e2e::kSpeakers, e2e::kHeadset, e2e::kNonAscii},
         e2e::longDescription()},
        {"capture", DEVICE_DIRECTION_CAPTURE, eCapture,
         {e2e::kMicrophone, e2e::monitorOf(e2e::kSpeakers),
          e2e::monitorOf(e2e::kHeadset), e2e::monitorOf(e2e::kNonAscii)},
         e2e::monitorOf(e2e::longDescription())},
    };
}

// Every endpoint before the first overlong one is reported byte for byte
// as WASAPI names it, in WASAPI's order; the overlong one ends the
// enumeration with -6 and "buffer too small" on standard error.
TEST_F(Discovery, ReportsEveryEndpointUpToTheFirstOverlongName) {
    ASSERT_GT(e2e::longDescription().size(), kMaxText);
    for (const DirectionCase& c : directionCases()) {
        SCOPED_TRACE(c.label);
        std::string error;
        const std::vector<Endpoint> reference = wasapiListing(c.flow, &error);
        ASSERT_EQ(error, "");
        for (const std::string& name : c.names)
            ASSERT_TRUE(hasName(reference, name))
                << "WASAPI does not list \"" << name << "\":" << describe(reference);
        ASSERT_TRUE(hasName(reference, c.overlong)) << describe(reference);

        size_t fitting = 0;
        while (fitting < reference.size() &&
               reference[fitting].id.size() <= kMaxText &&
               reference[fitting].name.size() <= kMaxText)
            ++fitting;

        const Listing listing = enumerate(c.direction);
        std::printf("%s endpoints (plug-in, result %d):%s\n", c.label,
                    listing.result, describe(listing.endpoints).c_str());
        EXPECT_EQ(listing.result, BACKEND_BUFFER_TOO_SMALL);
        EXPECT_NE(listing.errors.find("buffer too small"), std::string::npos)
            << "standard error: " << listing.errors;
        ASSERT_EQ(listing.endpoints.size(), fitting)
            << "plug-in:" << describe(listing.endpoints)
            << "\nWASAPI:" << describe(reference);
        std::set<std::string> ids;
        for (size_t i = 0; i < fitting; ++i) {
            EXPECT_EQ(listing.endpoints[i].id, reference[i].id);
            EXPECT_EQ(listing.endpoints[i].name, reference[i].name);
            expectWellFormed(listing.records[i], c.direction);
            EXPECT_TRUE(ids.insert(listing.endpoints[i].id).second)
                << "id twice: " << listing.endpoints[i].id;
        }
        // With the overlong device listed last, the host sees all others.
        for (const std::string& name : c.names)
            EXPECT_TRUE(hasName(listing.endpoints, name))
                << "\"" << name << "\" not reported (listed after the overlong "
                << "one?):" << describe(reference);
    }
}

// The default of each direction is a listed endpoint, described in full,
// with the reserved bytes cleared in the host's record.
TEST_F(Discovery, DefaultEndpointOfEachDirectionIsAListedOne) {
    for (const DirectionCase& c : directionCases()) {
        SCOPED_TRACE(c.label);
        const Listing listing = enumerate(c.direction);
        SoundDeviceInfo device;
        std::memset(&device, 0xA5, sizeof device);
        ASSERT_EQ(plugin_.getDefaultDevice(backend_, c.direction, &device),
                  BACKEND_OK);
        expectWellFormed(device, c.direction);
        std::printf("%s default: %s \"%s\"\n", c.label, device.id, device.name);
        const auto match = std::find_if(
            listing.endpoints.begin(), listing.endpoints.end(),
            [&](const Endpoint& e) { return e.id == device.id; });
        ASSERT_NE(match, listing.endpoints.end())
            << "default " << device.id << " not among" << describe(listing.endpoints);
        EXPECT_EQ(match->name, device.name);
    }
}

// A host may enumerate from a thread of its own, without COM, while
// another thread holds the DSP lock: enumeration takes no plug-in lock.
DWORD WINAPI enumerateOnOwnThread(void* context) {
    auto* args = static_cast<std::pair<Plugin*, void*>*>(context);
    std::vector<SoundDeviceInfo> records;
    const int32_t result = args->first->enumDevices(
        args->second, DEVICE_DIRECTION_PLAYBACK, collect, &records);
    return records.empty() ? 1000 : static_cast<DWORD>(-result);
}

TEST_F(Discovery, DspLockIsRecursiveAndDoesNotBlockEnumeration) {
    EXPECT_EQ(plugin_.lockDSP(backend_), BACKEND_OK);
    EXPECT_EQ(plugin_.lockDSP(backend_), BACKEND_OK);

    std::pair<Plugin*, void*> args{&plugin_, backend_};
    e2e::StderrCapture errors;  // "buffer too small" of the overlong sink
    was::Handle thread(CreateThread(nullptr, 0, enumerateOnOwnThread, &args, 0,
                                    nullptr));
    ASSERT_TRUE(thread.Valid());
    ASSERT_EQ(WaitForSingleObject(thread.Get(), 30000), WAIT_OBJECT_0)
        << "enumeration blocked while the DSP lock was held";
    DWORD code = 0;
    GetExitCodeThread(thread.Get(), &code);
    // -6: the overlong sink ends the enumeration, after the others.
    EXPECT_EQ(code, static_cast<DWORD>(-BACKEND_BUFFER_TOO_SMALL));

    EXPECT_EQ(plugin_.unlockDSP(backend_), BACKEND_OK);
    EXPECT_EQ(plugin_.unlockDSP(backend_), BACKEND_OK);
    // One unlock too many changes nothing; the lock is free again.
    EXPECT_EQ(plugin_.unlockDSP(backend_), BACKEND_OK);
    EXPECT_EQ(plugin_.lockDSP(backend_), BACKEND_OK);
    EXPECT_EQ(plugin_.unlockDSP(backend_), BACKEND_OK);
}

// Backends come and go on real WASAPI: a second one while the first lives,
// then a new one after both are gone, each listing the same endpoints.
TEST_F(Discovery, BackendsInitialiseAndFinaliseRepeatedly) {
    const Listing first = enumerate(DEVICE_DIRECTION_CAPTURE);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        void* other = reinterpret_cast<void*>(1);
        SoundBackendCallbacks callbacks{};
        ASSERT_EQ(plugin_.initialize(&other, &callbacks), BACKEND_OK);
        ASSERT_NE(other, nullptr);
        ASSERT_NE(other, backend_);
        std::vector<SoundDeviceInfo> records;
        e2e::StderrCapture errors;
        EXPECT_EQ(plugin_.enumDevices(other, DEVICE_DIRECTION_CAPTURE, collect,
                                      &records),
                  first.result);
        EXPECT_EQ(records.size(), first.records.size());
        EXPECT_EQ(plugin_.lockDSP(other), BACKEND_OK);
        EXPECT_EQ(plugin_.unlockDSP(other), BACKEND_OK);
        EXPECT_EQ(plugin_.finalize(other), BACKEND_OK);
    }
    EXPECT_EQ(plugin_.finalize(nullptr), BACKEND_OK);
}

}  // namespace
