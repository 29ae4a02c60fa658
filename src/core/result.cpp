/*
 * Turns result codes and HRESULTs into UTF-8 text for messages. formatResultMessage joins the name
 * from getErrorString with the text from getHResultString, which tries the fixed tables, then
 * systemMessage, then a numeric fallback. The result passes through wideToUtf8, which reports its
 * own failures on standard error. getLastErrorString converts by itself instead of calling
 * wideToUtf8, so a failing conversion cannot send the two into recursion.
 */
#include "core/result.h"

#include <cstdio>
#include <cwchar>
#include <vector>

namespace was {

namespace {

struct CodeName {
    int32_t code;
    const char* name;
};

// Each code with its name: the name of its macro after "BACKEND_".
constexpr CodeName kCodeNames[] = {
#define WAS_CODE_NAME(name) {BACKEND_##name, #name},
    SOUND_BACKEND_RESULT_CODES(WAS_CODE_NAME)
#undef WAS_CODE_NAME
};

constexpr const char* kUnknownError = "unknown error";

// Names of 0x88890001 .. 0x88890017, in order.
constexpr const char* kAudioClientErrors[] = {
    "AUDCLNT_E_NOT_INITIALIZED",
    "AUDCLNT_E_ALREADY_INITIALIZED",
    "AUDCLNT_E_WRONG_ENDPOINT_TYPE",
    "AUDCLNT_E_DEVICE_INVALIDATED",
    "AUDCLNT_E_NOT_STOPPED",
    "AUDCLNT_E_BUFFER_TOO_LARGE",
    "AUDCLNT_E_OUT_OF_ORDER",
    "AUDCLNT_E_UNSUPPORTED_FORMAT",
    "AUDCLNT_E_INVALID_SIZE",
    "AUDCLNT_E_DEVICE_IN_USE",
    "AUDCLNT_E_BUFFER_OPERATION_PENDING",
    "AUDCLNT_E_THREAD_NOT_REGISTERED",
    "AUDCLNT_E_NO_SINGLE_PROCESS",
    "AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED",
    "AUDCLNT_E_ENDPOINT_CREATE_FAILED",
    "AUDCLNT_E_SERVICE_NOT_RUNNING",
    "AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED",
    "AUDCLNT_E_EXCLUSIVE_MODE_ONLY",
    "AUDCLNT_E_BUFDURATION_PERIOD_NOT_EQUAL",
    "AUDCLNT_E_EVENTHANDLE_NOT_SET",
    "AUDCLNT_E_INCORRECT_BUFFER_SIZE",
    "AUDCLNT_E_BUFFER_SIZE_ERROR",
    "AUDCLNT_E_CPUUSAGE_EXCEEDED",
};

struct FixedText {
    uint32_t hr;
    const char* text;
};

constexpr FixedText kDirectSoundErrors[] = {
    {0x8878001E, "The requested control is not available"},
    {0x88780032, "The call is not valid for the current state of this object"},
    {0x88780046, "The function requires a higher priority level"},
    {0x88780064, "The specified wave format is not supported"},
    {0x88780078, "No sound driver is available for use"},
    {0x88780096, "Buffer memory has been lost, and must be restored"},
    {0x887800A0,
     "Another dsound app has focus, preventing this call from succeeding"},
    {0x887800AA, "This object has not been initialized"},
    {0x887800BE,
     "Attempted to use DirectSound 8+ functionality on an older DirectSound "
     "object"},
};

}  // namespace

const char* getErrorString(int32_t code) {
    for (const CodeName& entry : kCodeNames)
        if (entry.code == code) return entry.name;
    return kUnknownError;
}

void writeStdout(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void writeStderr(const std::string& line) {
    std::fputs(line.c_str(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

std::wstring systemMessage(DWORD code) {
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and writes its address through the buffer
    // argument, hence the cast of &buffer; LocalFree must release it after the copy.
    // IGNORE_INSERTS leaves placeholders such as %1 as they are, since no arguments are passed for
    // them.
    DWORD length = FormatMessageW(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
            FORMAT_MESSAGE_ALLOCATE_BUFFER,
        nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
        reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text;
    if (length != 0 && buffer) text.assign(buffer, length);
    if (buffer) LocalFree(buffer);
    return text;
}

int32_t wideToUtf8(const wchar_t* wide, char* out, int capacity) {
    if (capacity <= 0) {
        // A capacity of 0 would make the system measure instead of convert.
        writeStderr("buffer too small");
        return BACKEND_BUFFER_TOO_SMALL;
    }
    // Length -1 converts up to and including the NUL, so the count covers it: "abc" returns 4 and
    // an empty string 1.
    int written = WideCharToMultiByte(CP_UTF8, 0, wide, -1, out, capacity,
                                      nullptr, nullptr);
    if (written > 0) return written;
    if (GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
        writeStderr("buffer too small");
        return BACKEND_BUFFER_TOO_SMALL;
    }
    // The argument is evaluated before anything is written, so it still reads the error left by
    // the conversion.
    writeStderr(getLastErrorString());
    return kResultConversionFailed;
}

std::string getHResultString(HRESULT hr) {
    const uint32_t bits = static_cast<uint32_t>(hr);
    // The bounds must match the table's 23 entries. 0x88890004 gives index 3,
    // AUDCLNT_E_DEVICE_INVALIDATED. Texts from either fixed table return here without the decimal
    // suffix that system messages get.
    if (bits >= 0x88890001u && bits <= 0x88890017u)
        return kAudioClientErrors[bits - 0x88890001u];
    for (const FixedText& entry : kDirectSoundErrors)
        if (entry.hr == bits) return entry.text;

    std::wstring text = systemMessage(bits);
    if (!text.empty()) {
        // System messages usually end in "\r\n", which would split the log line; one such break is
        // removed.
        if (text.size() >= 2 && text.back() == L'\n') {
            text.pop_back();
            if (!text.empty() && text.back() == L'\r') text.pop_back();
        }
    } else {
        wchar_t fallback[32];
        // The number is the offset from 0x80040200, so 0x80040205 becomes "IDispatch error #5".
        // The longest text of either form is 24 characters, which fits the 32 units with its NUL.
        if (bits >= 0x80040201u && bits <= 0x8004FFFFu)
            std::swprintf(fallback, 32, L"IDispatch error #%d",
                          static_cast<int>(bits - 0x80040200u));
        else
            std::swprintf(fallback, 32, L"Unknown error 0x%0lX",
                          static_cast<unsigned long>(bits));
        text = fallback;
    }

    // One UTF-16 unit needs at most three UTF-8 bytes, so four per unit plus the NUL is always
    // room enough.
    std::vector<char> utf8(text.size() * 4 + 1);
    int32_t written =
        wideToUtf8(text.c_str(), utf8.data(), static_cast<int>(utf8.size()));
    const std::string decimal = std::to_string(static_cast<int32_t>(bits));
    if (written <= 0)
        return "Error in utf16 conversion of com error message for HRESULT " +
               decimal;
    // `written` counts the NUL, which is dropped here. The code follows as a signed decimal:
    // 0x80070005 ends in "(-2147024891)".
    return std::string(utf8.data(), static_cast<size_t>(written - 1)) + " (" +
           decimal + ")";
}

std::string getLastErrorString() {
    // Read first, because the calls below may overwrite the thread's last error.
    const DWORD code = GetLastError();
    const std::wstring message = systemMessage(code);
    // "error ", a signed number of up to 11 characters, ": " and the NUL take 20 units, so 40
    // extra leave room to spare.
    std::vector<wchar_t> formatted(message.size() + 40);
    std::swprintf(formatted.data(), formatted.size(), L"error %d: %ls",
                  static_cast<int>(code), message.c_str());
    // The first call, with no output buffer, only measures, NUL included; the second converts into
    // exactly that size.
    int needed = WideCharToMultiByte(CP_UTF8, 0, formatted.data(), -1, nullptr,
                                     0, nullptr, nullptr);
    if (needed <= 0) return std::string();
    std::vector<char> utf8(static_cast<size_t>(needed));
    WideCharToMultiByte(CP_UTF8, 0, formatted.data(), -1, utf8.data(), needed,
                        nullptr, nullptr);
    return std::string(utf8.data());
}

std::string formatResultMessage(int32_t code, HRESULT hr) {
    char hex[16];
    // Eight hex digits and the NUL fit easily. For 0x88890004 the message ends in
    // "AUDCLNT_E_DEVICE_INVALIDATED (0x88890004)".
    std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(hr));
    return std::string(getErrorString(code)) + ": " + getHResultString(hr) +
           " (0x" + hex + ")";
}

}  // namespace was
