#include "refhost/console.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "raii/raii.h"

namespace refhost {

namespace {

// One lock for both streams, so that a line is never split by another.
was::CriticalSection g_outputLock;

// Straight to the handle, in one piece: the C runtime would hand a console
// one byte at a time, which splits every multi-byte UTF-8 character.
void writeTo(DWORD which, FILE* stream, std::string_view text) noexcept {
    was::CsGuard guard(g_outputLock);
    fflush(stream);  // whatever the C runtime holds goes first
    HANDLE handle = GetStdHandle(which);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        DWORD chunk = left > 0x10000 ? 0x10000 : static_cast<DWORD>(left);
        DWORD written = 0;
        if (!WriteFile(handle, data, chunk, &written, nullptr) ||
            written == 0) {
            return;
        }
        data += written;
        left -= written;
    }
}

// The event behind StopSignal; the console handler only sets it.
was::Handle g_stopEvent;

BOOL WINAPI consoleHandler(DWORD type) {
    switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
        if (g_stopEvent) SetEvent(g_stopEvent.Get());
        return TRUE;
    default:
        return FALSE;
    }
}

bool g_quiet = false;

}  // namespace

void writeOut(std::string_view text) noexcept {
    writeTo(STD_OUTPUT_HANDLE, stdout, text);
}
void writeErr(std::string_view text) noexcept {
    writeTo(STD_ERROR_HANDLE, stderr, text);
}

void setQuiet(bool quiet) { g_quiet = quiet; }
bool isQuiet() { return g_quiet; }
void writeNotice(std::string_view text) noexcept {
    if (!g_quiet) writeErr(text);
}

std::string toUtf8(std::wstring_view text) {
    if (text.empty()) return {};
    int size = WideCharToMultiByte(CP_UTF8, 0, text.data(),
                                   static_cast<int>(text.size()), nullptr, 0,
                                   nullptr, nullptr);
    if (size <= 0) return {};
    std::string result(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                        result.data(), size, nullptr, nullptr);
    return result;
}

std::wstring toWide(std::string_view text) {
    if (text.empty()) return {};
    int size = MultiByteToWideChar(CP_UTF8, 0, text.data(),
                                   static_cast<int>(text.size()), nullptr, 0);
    if (size <= 0) return {};
    std::wstring result(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                        result.data(), size);
    return result;
}

std::string fixed(double value, int decimals) {
    char text[64];
    snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string systemMessage(DWORD error, std::string_view subject) {
    wchar_t buffer[512];
    DWORD length = FormatMessageW(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        error, 0, buffer, static_cast<DWORD>(sizeof buffer / sizeof buffer[0]),
        nullptr);
    while (length > 0 && (buffer[length - 1] == L'\n' ||
                          buffer[length - 1] == L'\r' ||
                          buffer[length - 1] == L' ' ||
                          buffer[length - 1] == L'.')) {
        --length;
    }
    if (length == 0) return "error " + std::to_string(error);
    // The inserts (%1 ... %99) name what the call was about: the subject,
    // else "it". "%%" and "%n" are a percent sign and a line break.
    const std::string text = toUtf8(std::wstring_view(buffer, length));
    const std::string insert = subject.empty() ? "it" : std::string(subject);
    std::string result;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%' || i + 1 == text.size()) {
            result += text[i];
        } else if (text[i + 1] >= '1' && text[i + 1] <= '9') {
            ++i;
            while (i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9') ++i;
            result += insert;
        } else {
            ++i;
            result += text[i] == 'n' ? ' ' : text[i];
        }
    }
    return result;
}

ConsoleSetup::ConsoleSetup() : previousOutputCp_(GetConsoleOutputCP()) {
    // The tool writes its own lines to the handles; lines that the plug-in
    // prints through the C runtime end in "\n" as well.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    SetConsoleOutputCP(CP_UTF8);  // fails harmlessly without a console
}

ConsoleSetup::~ConsoleSetup() {
    if (previousOutputCp_ != 0) SetConsoleOutputCP(previousOutputCp_);
}

StopSignal::StopSignal() {
    // The event lives until the process ends, so that a handler that runs
    // while a StopSignal goes away never sees it closed.
    if (!g_stopEvent) {
        g_stopEvent.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    } else {
        ResetEvent(g_stopEvent.Get());
    }
    if (!g_stopEvent) {
        writeErr("wasrefhost: cannot create the stop event: " +
                 systemMessage(GetLastError()) + "\n");
        return;
    }
    if (!SetConsoleCtrlHandler(consoleHandler, TRUE)) {
        writeErr("wasrefhost: cannot install the Ctrl+C handler: " +
                 systemMessage(GetLastError()) + "\n");
        return;
    }
    ready_ = true;
}

StopSignal::~StopSignal() {
    if (ready_) SetConsoleCtrlHandler(consoleHandler, FALSE);
}

bool StopSignal::wait(DWORD milliseconds) const {
    if (!ready_) return true;
    return WaitForSingleObject(g_stopEvent.Get(), milliseconds) ==
           WAIT_OBJECT_0;
}

HANDLE StopSignal::event() const { return g_stopEvent.Get(); }

double secondsSinceStart() {
    static const LARGE_INTEGER start = [] {
        LARGE_INTEGER now;
        QueryPerformanceCounter(&now);
        return now;
    }();
    static const double frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<double>(f.QuadPart);
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart - start.QuadPart) / frequency;
}

}  // namespace refhost
