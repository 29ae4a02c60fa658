/*
 * Turns the ways a process can crash into one line on standard error and a fixed exit code.
 * Installing swaps in a top-level exception filter, a terminate handler and a SIGABRT handler, and
 * keeps the old ones in a single file-wide record that removal reads back. Each handler only
 * builds a description of the cause; all of them finish in the same function, which writes the
 * line and terminates the process, so none returns to the code that failed.
 */
#include "crashguard/crash_guard.h"

#include <windows.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>

namespace test {

namespace {

// Writes straight to the standard error handle: the crashing thread may
// hold the C runtime's stream locks.
void writeLine(const char* text) {
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    if (err == nullptr || err == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(err, text, static_cast<DWORD>(std::strlen(text)), &written, nullptr);
}

[[noreturn]] void endProcess(const char* what) {
    char line[512];
    std::snprintf(line, sizeof line, "%s%s on thread %lu; exit code %u\n",
                  kCrashMarker, what, GetCurrentThreadId(), kCrashExitCode);
    writeLine(line);
    // Ends the process without running atexit handlers or static destructors and without flushing
    // stdio, so a handler that wants buffered output kept has to flush it before it gets here.
    TerminateProcess(GetCurrentProcess(), kCrashExitCode);
    // TerminateProcess does not return for the current process.
    for (;;) Sleep(INFINITE);
}

const char* exceptionName(DWORD code) {
    switch (code) {
        case EXCEPTION_ACCESS_VIOLATION: return "access violation";
        case EXCEPTION_STACK_OVERFLOW: return "stack overflow";
        case EXCEPTION_ILLEGAL_INSTRUCTION: return "illegal instruction";
        case EXCEPTION_INT_DIVIDE_BY_ZERO: return "integer division by zero";
        case EXCEPTION_BREAKPOINT: return "breakpoint";
        case EXCEPTION_IN_PAGE_ERROR: return "in-page error";
        case EXCEPTION_PRIV_INSTRUCTION: return "privileged instruction";
        case 0xC0000409: return "stack buffer overrun or fail-fast";
        case 0xE06D7363: return "C++ exception";
        default: return "exception";
    }
}

// Needs no return value for the system, since endProcess never comes back.
LONG WINAPI onUnhandledException(EXCEPTION_POINTERS* info) {
    const EXCEPTION_RECORD* record = info->ExceptionRecord;
    // Module and offset, for addr2line.
    char module[MAX_PATH] = "?";
    HMODULE owner = nullptr;
    // FROM_ADDRESS makes the second argument an address inside the module instead of a name;
    // UNCHANGED_REFCOUNT means there is no module reference to release.
    if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                               GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCSTR>(record->ExceptionAddress), &owner)) {
        char path[MAX_PATH];
        if (GetModuleFileNameA(owner, path, MAX_PATH)) {
            const char* base = std::strrchr(path, '\\');
            std::snprintf(module, sizeof module, "%s", base ? base + 1 : path);
        }
    }
    const auto address = reinterpret_cast<uintptr_t>(record->ExceptionAddress);
    // An address of 0x140001234 in a module loaded at 0x140000000 gives 0x1234. With no owning
    // module the full address is printed after "?" instead.
    const auto offset = address - reinterpret_cast<uintptr_t>(owner);
    char what[768];
    std::snprintf(what, sizeof what,
                  "unhandled exception 0x%08lX (%s) at %s+0x%llx",
                  static_cast<unsigned long>(record->ExceptionCode),
                  exceptionName(record->ExceptionCode), module,
                  static_cast<unsigned long long>(owner ? offset : address));
    endProcess(what);
}

[[noreturn]] void onTerminate() {
    std::fflush(stdout);
    const char* what = "std::terminate called";
    char text[512];
    // Null when terminate was called with no exception being handled; the plain text then stands.
    if (std::exception_ptr current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            // Copied because `current` goes out of scope before endProcess reads the text.
            std::snprintf(text, sizeof text,
                          "std::terminate called with an exception: %s", e.what());
            what = text;
        } catch (...) {
            what = "std::terminate called with an exception that is no std::exception";
        }
    }
    endProcess(what);
}

void onAbort(int) {
    std::fflush(stdout);
    endProcess("abort called");
}

// Filled by installCrashGuard and read by removeCrashGuard. A second install without a removal
// between them would store the guard's own handlers here.
struct Previous {
    UINT errorMode = 0;
    LPTOP_LEVEL_EXCEPTION_FILTER filter = nullptr;
    std::terminate_handler terminate = nullptr;
    void (*abort)(int) = SIG_DFL;
};
Previous previous;

}  // namespace

void installCrashGuard() {
    // No dialog box for a crash or a missing drive.
    previous.errorMode = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX |
                                      SEM_NOOPENFILEERRORBOX);
    previous.filter = SetUnhandledExceptionFilter(&onUnhandledException);
    previous.terminate = std::set_terminate(&onTerminate);
    previous.abort = std::signal(SIGABRT, &onAbort);
#ifdef _MSC_VER
    // No message box and no error report before the abort handler runs.
    _set_abort_behavior(0, _WRITE_ABORT_MSG | _CALL_REPORTFAULT);
#endif
}

void removeCrashGuard() {
    SetErrorMode(previous.errorMode);
    SetUnhandledExceptionFilter(previous.filter);
    std::set_terminate(previous.terminate);
    std::signal(SIGABRT, previous.abort);
}

}  // namespace test
