// Result-code names, HRESULT texts, UTF-8 conversion and the common error
// message shape.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core/result.h"
#include "support/capture_stream.h"

namespace {

// Every named code against its literal name, and codes without a name
// (beside and between the named ones) against the fall-back text.
TEST(ErrorString, NamesEveryCodeAndNothingElse) {
    // Many of the unnamed rows sit directly beside a named code: -8 after -7, -99 before -100,
    // -108 after -107, -133 after -132. They catch a lookup that is off by one or treats a span as
    // contiguous. 2572 catches a lookup that ignores the sign of -2572. A newly named code needs
    // its own row here, and any fall-back row that used its number must go.
    struct Case {
        int32_t code;
        const char* name;
    } cases[] = {
        {0, "OK"},
        {-2, "COINITIALIZEEX"},
        {-3, "INIT_WAS_IMPL"},
        {-4, "NOTSUPPORTED"},
        {-5, "UNKNOWN_DEVICETYPE"},
        {-6, "BUFFER_TOO_SMALL"},
        {-7, "INVALID_PARAM"},
        {-16, "DEVICE_BUSY"},
        {-100, "GETTING_MMDEVICEENUMERATOR"},
        {-101, "GETTING_AUDIOENDPOINTS"},
        {-102, "GETTING_AUDIOENDPOINTCOUNT"},
        {-103, "GETTING_PROPERTY_VAR_NAME"},
        {-104, "GETTING_PROPERTY_STORE"},
        {-105, "GETTING_ID"},
        {-106, "GETTING_AUDIOENDPOINT"},
        {-107, "GETTING_DEFAULTAUDIOENDPOINT"},
        {-120, "DEVICE_ALREADY_OPEN"},
        {-121, "DEVICE_NOT_OPEN"},
        {-122, "DEVICE_GETBUFFER"},
        {-123, "DEVICE_ACTIVATE"},
        {-124, "GETTING_DEVICE"},
        {-125, "DEVICE_INITIALIZE"},
        {-126, "DEVICE_GETMIXFORMAT"},
        {-127, "DEVICE_SETHANDLE"},
        {-128, "GET_CAPTURECLIENT"},
        {-129, "GET_RENDERCLIENT"},
        {-130, "AUDIOCLIENT_START"},
        {-131, "AUDIOCLIENT_STOP"},
        {-132, "GETBUFFERSIZE"},
        {-140, "GETNEXTPACKETSIZE"},
        {-141, "GETBUFFER"},
        {-142, "RELEASEBUFFER"},
        {-143, "GET_CURRENT_PADDING"},
        {-144, "INVALID_CONTEXT_ID"},
        {-145, "GETTING_ENUMERATOR"},
        {-150, "SOUND_CHANNEL_COUNT_PROBLEM"},
        {-151, "SOUND_CONFIG_PROBLEM"},
        {-501, "UNKNOWN"},
        {-502, "CALL_OUT_OF_ORDER"},
        {-2572, "PERMISSIONS"},
        {-1, "unknown error"},
        {1, "unknown error"},
        {-8, "unknown error"},
        {-99, "unknown error"},
        {-108, "unknown error"},
        {-110, "unknown error"},
        {-133, "unknown error"},
        {-146, "unknown error"},
        {-152, "unknown error"},
        {-500, "unknown error"},
        {-503, "unknown error"},
        {-2571, "unknown error"},
        {2572, "unknown error"},
    };
    // STREQ compares the characters, not the pointers. A mismatch doesn't end the loop, so one run
    // reports every wrong row, each with its code.
    for (const Case& c : cases)
        EXPECT_STREQ(was::getErrorString(c.code), c.name) << c.code;
}

// The fixed texts: audio-client codes by name, the DirectSound texts, and
// the fall-backs for codes the system has no message for.
TEST(HResultString, FixedTexts) {
    // The codes are held unsigned because HRESULT is a signed 32-bit type: 0x88890001 would be a
    // narrowing error in this braced list. The cast in the loop turns them into the negative
    // values that the decimal parts show. In the last row, #1 is the distance of 0x80040201 from
    // 0x80040200.
    const struct {
        uint32_t code;
        const char* text;
    } cases[] = {
        {0x88890001, "AUDCLNT_E_NOT_INITIALIZED"},
        {0x8889000D, "AUDCLNT_E_NO_SINGLE_PROCESS"},
        {0x88890017, "AUDCLNT_E_CPUUSAGE_EXCEEDED"},
        {0x88780078, "No sound driver is available for use"},
        {0x887800BE, "Attempted to use DirectSound 8+ functionality on an older "
                     "DirectSound object"},
        {0x80040200, "Unknown error 0x80040200 (-2147220992)"},
        {0x80040201, "IDispatch error #1 (-2147220991)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(was::getHResultString(static_cast<HRESULT>(c.code)), c.text)
            << std::hex << c.code;
}

// Past the audio-client names, and inside the DirectSound span without a
// fixed text: the system message (or its fall-back), which always ends in
// the decimal value.
TEST(HResultString, CodesWithoutAFixedTextGoToTheSystemMessage) {
    // 0x88890018 is one past the last audio-client name tested above. Its decimal is the code read
    // as signed: 2290679832 - 4294967296 = -2004287464. Only this part is compared, since the
    // wording of a system message depends on the machine and its language.
    const struct {
        uint32_t code;
        const char* decimal;
    } cases[] = {{0x88890018, "(-2004287464)"}, {0x88780050, "(-2005401520)"}};
    for (const auto& c : cases) {
        const std::string text = was::getHResultString(static_cast<HRESULT>(c.code));
        EXPECT_NE(text.find(c.decimal), std::string::npos) << text;
    }
}

// Windows ends its system messages with a carriage return and line feed, which have to be removed
// before the decimal value is appended, or the break would land in the middle of the text.
// E_ACCESSDENIED is 0x80070005, hence -2147024891.
TEST(HResultString, SystemMessageHasNoTrailingLineBreak) {
    std::string text = was::getHResultString(E_ACCESSDENIED);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    EXPECT_EQ(text.find('\r'), std::string::npos) << text;
    EXPECT_NE(text.find(" (-2147024891)"), std::string::npos) << text;
}

TEST(ResultMessage, CommonShapeWithLowerCaseHex) {
    // The shape is result name, colon, HRESULT text, then the code in brackets. The A in
    // 0x8889000A is what proves the lower case.
    EXPECT_EQ(was::formatResultMessage(-125, static_cast<HRESULT>(0x8889000A)),
              "DEVICE_INITIALIZE: AUDCLNT_E_DEVICE_IN_USE (0x8889000a)");
    // A fall-back text already contains the code, and the closing hex is still added, so the code
    // appears twice.
    EXPECT_EQ(was::formatResultMessage(-4, static_cast<HRESULT>(0x80040200)),
              "NOTSUPPORTED: Unknown error 0x80040200 (-2147220992) "
              "(0x80040200)");
}

TEST(WideToUtf8, ExactCapacityFitsOneLessIsTooSmall) {
    // The two non-ASCII characters take 2 and 3 bytes in UTF-8, so a size counted in wide
    // characters would be too small.
    const wchar_t* text = L"Haut-parleurs_\u00DC_\u20AC";  // 14 + 2 + 1 + 3 bytes
    // The final 1 is the terminator, which counts towards both the capacity and the returned
    // length: 21 for 20 bytes of text.
    const int needed = 14 + 2 + 1 + 3 + 1;
    char out[64];
    EXPECT_EQ(was::wideToUtf8(text, out, needed), needed);
    EXPECT_STREQ(out, "Haut-parleurs_\xC3\x9C_\xE2\x82\xAC");

    test::CaptureStream err(stderr);
    // With 20 bytes the text alone would fit but its terminator would not, which must be reported
    // as a failure and not as a truncated success.
    EXPECT_EQ(was::wideToUtf8(text, out, needed - 1), BACKEND_BUFFER_TOO_SMALL);
    EXPECT_EQ(err.text(), "buffer too small\n");
}

TEST(WideToUtf8, NoStringIsAFailureWithTheLastErrorText) {
    char out[16];
    test::CaptureStream err(stderr);
    // A null source gives the general -1, which has no name in the table above, and not the
    // too-small code, so callers can tell the two failures apart.
    EXPECT_EQ(was::wideToUtf8(nullptr, out, sizeof out), -1);
    // rfind with position 0 can match only at the start, so this is a prefix test. The error
    // number is left open.
    EXPECT_EQ(err.text().rfind("error ", 0), 0u) << err.text();
}

// WideCharToMultiByte treats a capacity of 0 as a request for the needed size, which would be 4
// for this text. Passed through, that positive number would look like a successful conversion.
TEST(WideToUtf8, ZeroCapacityIsTooSmallNotAMeasurement) {
    char out[1] = {'x'};
    test::CaptureStream err(stderr);
    EXPECT_EQ(was::wideToUtf8(L"abc", out, 0), BACKEND_BUFFER_TOO_SMALL);
    // The marker put in beforehand shows that nothing was written.
    EXPECT_EQ(out[0], 'x');
}

TEST(LastErrorString, ErrorNumberAndSystemText) {
    // Nothing may come between this and the next call, because other Windows calls can overwrite
    // the thread's last error. ERROR_FILE_NOT_FOUND is 2.
    SetLastError(ERROR_FILE_NOT_FOUND);
    std::string text = was::getLastErrorString();
    EXPECT_EQ(text.rfind("error 2: ", 0), 0u) << text;
    // The system text varies with the language, so the test asks only that something follows the
    // prefix.
    EXPECT_GT(text.size(), std::string("error 2: ").size());
}

}  // namespace
