// Console input and output of the reference host.
//
// Every text of the tool is UTF-8. Output goes out as bytes, one WriteFile
// per call on the standard handle under one lock, so that lines from
// different threads never interleave, a pipe sees each line when it is
// written and a console gets whole UTF-8 characters. The console's output
// code page is UTF-8 for as long as the tool runs, so that names with
// non-ASCII characters show right in a console as well as in a pipe or file.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace refhost {

// Writes the bytes to standard output / standard error and flushes.
// Safe to call from any thread; never throws.
void writeOut(std::string_view text) noexcept;
void writeErr(std::string_view text) noexcept;

// Quiet (-q): no progress lines and no notices (what runs, what is
// converted); results, warnings and errors still show. Set once, by main.
void setQuiet(bool quiet);
bool isQuiet();
// A notice on standard error, unless quiet.
void writeNotice(std::string_view text) noexcept;

// UTF-16 <-> UTF-8. Invalid input is replaced, never an error.
std::string toUtf8(std::wstring_view text);
std::wstring toWide(std::string_view text);

// "12.3" with `decimals` decimals.
std::string fixed(double value, int decimals);

// The text of a Windows error code, without its trailing end-of-line, its
// inserts ("%1") filled with `subject` (a file name, say), else "it".
std::string systemMessage(DWORD error, std::string_view subject = {});

// Puts the console into UTF-8 output and binary stdout/stderr (lines end in
// "\n") for the scope of main; restores the console's code page at the end.
class ConsoleSetup {
public:
    ConsoleSetup();
    ~ConsoleSetup();
    ConsoleSetup(const ConsoleSetup&) = delete;
    ConsoleSetup& operator=(const ConsoleSetup&) = delete;

private:
    UINT previousOutputCp_;
};

// Ctrl+C, Ctrl+Break and closing the console set one manual-reset event
// while a StopSignal exists. Only one may exist at a time.
class StopSignal {
public:
    StopSignal();
    ~StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    // False when the event or the handler could not be set up; the reason
    // has been written to standard error.
    bool ready() const { return ready_; }
    // Waits up to `milliseconds` (INFINITE for no limit); true once stopped.
    bool wait(DWORD milliseconds) const;
    bool stopped() const { return wait(0); }
    HANDLE event() const;

private:
    bool ready_ = false;
};

// Seconds since the first call (high-resolution, monotonic).
double secondsSinceStart();

}  // namespace refhost
