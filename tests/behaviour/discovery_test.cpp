// Listing endpoints and the default endpoint on the fake engine.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "fake/fake_fixture.h"
#include "sound_backend.h"
#include "support/capture_stream.h"
#include "support/host_recorder.h"

namespace {

// Checks the sound backend's device listing and default-device lookup against a fake audio engine
// that each test fills with endpoints, default roles and failures. The fixture initializes a
// backend with the recorder's callbacks. Its list helper turns the C callback into a vector of
// copied records, which the tests compare along with the result code. Failures are judged by code,
// by the records already delivered and by where the report went: host log, standard output or
// standard error.
struct Listed {
    std::string id;
    std::string name;
    int idLength;
    int nameLength;
    bool reservedZero;
};

// Runs once per listed endpoint. It copies both texts into strings and folds the reserved bytes
// into one flag, so nothing in a Listed points back into the info record after the callback
// returns.
void collect(const SoundDeviceInfo* info, void* user) {
    bool zero = true;
    for (uint8_t byte : info->reserved) zero = zero && byte == 0;
    static_cast<std::vector<Listed>*>(user)->push_back(
        {info->id, info->name, info->idLength, info->nameLength, zero});
}

class Discovery : public fake::EngineTest {
protected:
    void SetUp() override {
        ASSERT_EQ(kvosoundbackend_initialize(&backend, &host.callbacks()), 0);
    }
    // The backend is finalized before the base fixture is torn down and while host still exists,
    // since initialize was given host's callbacks.
    void TearDown() override {
        EXPECT_EQ(kvosoundbackend_finalize(backend), 0);
        EngineTest::TearDown();
    }
    // Returns the records delivered, which may be some even when *result is an error. The callback
    // receives the address of a local vector, so this relies on enumDevices making its calls
    // before it returns.
    std::vector<Listed> list(DeviceDirection direction, int32_t* result) {
        std::vector<Listed> seen;
        *result = kvosoundbackend_enumDevices(backend, direction, &collect, &seen);
        return seen;
    }

    test::HostRecorder host;
    void* backend = nullptr;
};

TEST_F(Discovery, ListsActiveEndpointsOfOneFlowInOrder) {
    engine.addEndpoint({.id = L"{0.0.0.00000000}.{a}", .flow = eRender,
                        .name = std::wstring(L"Speakers")});
    engine.addEndpoint({.id = L"{0.0.1.00000000}.{m}", .flow = eCapture,
                        .name = std::wstring(L"Microphone")});
    // Placed between the two active render endpoints, so the checks below cover both the skipping
    // and the order of those that remain.
    engine.addEndpoint({.id = L"{0.0.0.00000000}.{off}", .flow = eRender,
                        .state = DEVICE_STATE_DISABLED,
                        .name = std::wstring(L"Disabled")});
    engine.addEndpoint({.id = L"{0.0.0.00000000}.{b}", .flow = eRender,
                        .name = std::wstring(L"Haut-parleurs_\u00DC_\u20AC")});

    int32_t result = 1;
    std::vector<Listed> seen = list(DEVICE_DIRECTION_PLAYBACK, &result);
    EXPECT_EQ(result, 0);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].id, "{0.0.0.00000000}.{a}");
    EXPECT_EQ(seen[0].name, "Speakers");
    EXPECT_EQ(seen[0].idLength, 20);
    EXPECT_EQ(seen[0].nameLength, 8);
    EXPECT_EQ(seen[1].name, "Haut-parleurs_\xC3\x9C_\xE2\x82\xAC");
    // Lengths count UTF-8 bytes, not characters: the name has 17 characters, but Ü takes two bytes
    // and the euro sign three, which gives 20.
    EXPECT_EQ(seen[1].nameLength, 20);
    for (const Listed& l : seen) EXPECT_TRUE(l.reservedZero);

    seen = list(DEVICE_DIRECTION_CAPTURE, &result);
    EXPECT_EQ(result, 0);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].name, "Microphone");
    // The engine itself is asked for active endpoints only, so the disabled one is filtered out by
    // the request.
    for (const fake::CallRecord& call :
         engine.calls(fake::Call::IMMDeviceEnumerator_EnumAudioEndpoints))
        EXPECT_EQ(call.argument, static_cast<uint64_t>(DEVICE_STATE_ACTIVE));
}

TEST_F(Discovery, NoEndpointsAndBadDirections) {
    int32_t result = 1;
    EXPECT_TRUE(list(DEVICE_DIRECTION_CAPTURE, &result).empty());
    EXPECT_EQ(result, 0);
    // With a capture endpoint present, the empty lists below come from the bad direction and not
    // from an empty engine.
    engine.addEndpoint({.id = L"x", .flow = eCapture});
    for (DeviceDirection direction : {DeviceDirection(0), DeviceDirection(3),
                                      DeviceDirection(-1)}) {
        EXPECT_TRUE(list(direction, &result).empty());
        EXPECT_EQ(result, BACKEND_UNKNOWN_DEVICETYPE);
    }
}

TEST_F(Discovery, NameOf247BytesFitsAndOf248StopsTheListing) {
    engine.addEndpoint({.id = L"first", .flow = eRender,
                        .name = std::wstring(247, L'n')});
    // Only 124 characters, but é is two bytes in UTF-8, so this shows that the limit applies to
    // the converted text. The first endpoint has already been delivered by then, and the third is
    // never reached.
    engine.addEndpoint({.id = L"second", .flow = eRender,
                        .name = std::wstring(124, L'\u00E9')});  // 248 bytes
    engine.addEndpoint({.id = L"third", .flow = eRender});
    int32_t result = 1;
    std::vector<Listed> seen;
    {
        test::CaptureStream err(stderr);
        seen = list(DEVICE_DIRECTION_PLAYBACK, &result);
        EXPECT_EQ(err.text(), "buffer too small\n");
    }
    EXPECT_EQ(result, BACKEND_BUFFER_TOO_SMALL);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].nameLength, 247);
    EXPECT_EQ(seen[0].name.size(), 247u);
}

TEST_F(Discovery, OverlongIdIsTooSmallToo) {
    // The id has the same limit as the name. As this is the first endpoint, nothing is delivered
    // before the failure.
    engine.addEndpoint({.id = std::wstring(248, L'i'), .flow = eCapture});
    int32_t result = 1;
    test::CaptureStream err(stderr);
    EXPECT_TRUE(list(DEVICE_DIRECTION_CAPTURE, &result).empty());
    EXPECT_EQ(result, BACKEND_BUFFER_TOO_SMALL);
    EXPECT_EQ(err.text(), "buffer too small\n");
}

// A name that is missing or not a wide string is never read as a pointer:
// the conversion fails with -1 and its report on standard error.
TEST_F(Discovery, NameThatIsNoStringFailsTheListing) {
    const fake::PropertyValue values[] = {std::monostate{}, UINT32{0x41414141}};
    for (const fake::PropertyValue& value : values) {
        auto endpoint = engine.addEndpoint({.id = L"odd", .flow = eRender, .name = value});
        int32_t result = 1;
        test::CaptureStream err(stderr);
        EXPECT_TRUE(list(DEVICE_DIRECTION_PLAYBACK, &result).empty());
        EXPECT_EQ(result, -1);
        // rfind with position 0 matches only at the start, so this is a prefix test.
        EXPECT_EQ(err.text().rfind("error ", 0), 0u) << err.text();
        // Without the removal, the endpoint of the first case would still be listed in the second
        // round and could cause the -1 by itself.
        engine.removeEndpoint(endpoint);
    }
}

// One row per engine call on the way to a listed endpoint. Each has its own result code, and
// toHostLog picks the one place where the report may appear.
struct EnumFault {
    fake::Call call;
    int32_t code;
    const char* codeName;  // the first word of its report
    bool toHostLog;        // else standard output
};

class DiscoveryFault : public Discovery,
                       public ::testing::WithParamInterface<EnumFault> {};

TEST_P(DiscoveryFault, FailedCallGivesItsCodeAndOneReport) {
    const EnumFault fault = GetParam();
    // A single endpoint is enough to reach the per-device calls, from Item to GetValue.
    engine.addEndpoint({.id = L"one", .flow = eCapture});
    engine.failOn(fault.call, E_OUTOFMEMORY);
    int32_t result = 1;
    std::string out;
    {
        // The capture is confined to this block because GoogleTest prints its own failures to
        // standard output; the text is copied out for the checks that follow.
        test::CaptureStream stdoutText(stdout);
        EXPECT_TRUE(list(DEVICE_DIRECTION_CAPTURE, &result).empty());
        out = stdoutText.text();
    }
    EXPECT_EQ(result, fault.code);
    const std::string expected = std::string(fault.codeName) + ": ";
    if (fault.toHostLog) {
        std::vector<test::LogLine> lines = host.logsStartingWith(expected);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, LOG_LEVEL_ERROR);
        EXPECT_EQ(lines[0].source, "(null)");
        // 0x8007000e is E_OUTOFMEMORY, the injected failure, so the report must carry the engine's
        // code as well as the backend's name for the step.
        EXPECT_NE(lines[0].message.find("(0x8007000e)"), std::string::npos)
            << lines[0].message;
        EXPECT_EQ(out, "");
    } else {
        EXPECT_EQ(out.rfind(expected, 0), 0u) << out;
        EXPECT_NE(out.find("(0x8007000e)\n"), std::string::npos) << out;
        EXPECT_TRUE(host.logs().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, DiscoveryFault,
    ::testing::Values(
        EnumFault{fake::Call::IMMDeviceEnumerator_EnumAudioEndpoints, -101,
                  "GETTING_AUDIOENDPOINTS", true},
        EnumFault{fake::Call::IMMDeviceCollection_GetCount, -102,
                  "GETTING_AUDIOENDPOINTCOUNT", true},
        EnumFault{fake::Call::IMMDeviceCollection_Item, -106, "GETTING_AUDIOENDPOINT",
                  true},
        EnumFault{fake::Call::IMMDevice_GetId, -105, "GETTING_ID", false},
        EnumFault{fake::Call::IMMDevice_OpenPropertyStore, -104, "GETTING_PROPERTY_STORE",
                  false},
        EnumFault{fake::Call::IPropertyStore_GetValue, -103, "GETTING_PROPERTY_VAR_NAME",
                  false}),
    [](const ::testing::TestParamInfo<EnumFault>& info) {
        std::string name = fake::callName(info.param.call);
        // GoogleTest accepts only letters, digits and underscores in parameter names. The cast
        // matters because isalnum is undefined for negative char values.
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });

TEST_F(Discovery, DefaultPrefersTheCommunicationsEndpoint) {
    auto console = engine.addEndpoint({.id = L"console", .flow = eRender,
                                       .name = std::wstring(L"Console")});
    auto comms = engine.addEndpoint({.id = L"comms", .flow = eRender,
                                     .name = std::wstring(L"Comms")});
    engine.setDefault(console);
    // Set after the general default, so that only the communications role differs from it.
    engine.setDefault(eRender, eCommunications, comms);

    SoundDeviceInfo info;
    // Filling the record with 0x77 proves that the zeros in reserved are written by the call.
    std::memset(&info, 0x77, sizeof info);
    EXPECT_EQ(kvosoundbackend_getDefaultDevice(backend, DEVICE_DIRECTION_PLAYBACK, &info), 0);
    EXPECT_STREQ(info.id, "comms");
    EXPECT_STREQ(info.name, "Comms");
    EXPECT_EQ(info.idLength, 5);
    for (uint8_t byte : info.reserved) EXPECT_EQ(byte, 0);

    // Without a communications default the multimedia one is next.
    engine.setNoDefault(eRender, eCommunications);
    EXPECT_EQ(kvosoundbackend_getDefaultDevice(backend, DEVICE_DIRECTION_PLAYBACK, &info), 0);
    EXPECT_STREQ(info.id, "console");
}

TEST_F(Discovery, NoDefaultForAnyRoleLeavesTheRecordAlone) {
    engine.addEndpoint({.id = L"mic", .flow = eCapture});
    engine.setNoDefault(eCapture, eCommunications, E_FAIL);
    engine.setNoDefault(eCapture, eMultimedia, E_FAIL);
    // This role fails with a different code from the other two, so the single log line shows that
    // the console role's failure is the one reported.
    engine.setNoDefault(eCapture, eConsole, E_OUTOFMEMORY);
    SoundDeviceInfo info;
    std::memset(&info, 0x77, sizeof info);
    EXPECT_EQ(kvosoundbackend_getDefaultDevice(backend, DEVICE_DIRECTION_CAPTURE, &info),
              BACKEND_GETTING_DEFAULTAUDIOENDPOINT);
    // The length field is one byte wide, so the fill reads back as 0x77; an untouched record is
    // the sign that nothing was written on failure.
    EXPECT_EQ(info.idLength, 0x77);
    EXPECT_EQ(info.reserved[0], 0x77);
    std::vector<test::LogLine> lines = host.logsStartingWith("GETTING_DEFAULTAUDIOENDPOINT: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].message.find("(0x8007000e)"), std::string::npos);  // eConsole's
    EXPECT_EQ(lines[0].level, LOG_LEVEL_ERROR);
}

TEST_F(Discovery, DefaultDescriptionFailureIsReturned) {
    auto mic = engine.addEndpoint({.id = L"mic", .flow = eCapture,
                                   .name = std::monostate{}});
    engine.setDefault(mic);
    SoundDeviceInfo info;
    // Keeps the conversion's report out of the test output; its text is not checked here.
    test::CaptureStream err(stderr);
    EXPECT_EQ(kvosoundbackend_getDefaultDevice(backend, DEVICE_DIRECTION_CAPTURE, &info), -1);
    // The id was written before the name failed.
    EXPECT_STREQ(info.id, "mic");
}

TEST_F(Discovery, DefaultWithAPositiveResultIsNoDefault) {
    auto mic = engine.addEndpoint({.id = L"mic", .flow = eCapture});
    engine.setDefault(mic);
    // S_FALSE is 1, which passes SUCCEEDED(), so a backend testing only for negative results would
    // go on as if it had a default endpoint.
    engine.failOn(fake::Call::IMMDeviceEnumerator_GetDefaultAudioEndpoint, S_FALSE);
    SoundDeviceInfo info;
    EXPECT_EQ(kvosoundbackend_getDefaultDevice(backend, DEVICE_DIRECTION_CAPTURE, &info),
              BACKEND_GETTING_DEFAULTAUDIOENDPOINT);
}

}  // namespace
