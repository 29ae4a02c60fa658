// Makes a program end with a non-zero status, and say why, on every road
// by which it can die: an unhandled structured exception on any thread (a
// page fault, a stack overflow, a breakpoint), std::terminate (an exception
// that leaves a thread, a throwing destructor) and the C runtime's abort.
//
// Under Wine a crash otherwise goes to the automatic debugger, which ends
// the process itself, sometimes with status 0: a crashed test then passes.
// The guard ends the process before any debugger is asked.
#pragma once

namespace test {

// The status a crashed program ends with.
constexpr unsigned kCrashExitCode = 3;

// The start of the line the guard writes to standard error; the rig's
// runners look for it.
constexpr const char kCrashMarker[] = "crash guard: ";

// Installs the guard for the whole process. Call first thing in main.
void installCrashGuard();

// Puts back what the process had before installCrashGuard: for the rig's
// own check of what is left without the guard.
void removeCrashGuard();

}  // namespace test
