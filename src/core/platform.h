// The few places where the plug-in reaches the platform through a seam of
// its own, so that the behaviour tests can run it on the fake engine and
// make single platform calls fail. The DLL never changes either setting:
// the default factory is CoCreateInstance and no fault is armed.
#pragma once

#include <windows.h>
#include <mmdeviceapi.h>

#include <cstdint>

namespace was {

// Creates the endpoint enumerator with the class context the call site
// names. Every IMMDeviceEnumerator of the plug-in comes from here.
HRESULT createDeviceEnumerator(DWORD classContext, IMMDeviceEnumerator** out);

using EnumeratorFactory = HRESULT (*)(DWORD classContext,
                                      IMMDeviceEnumerator** out);
// nullptr restores CoCreateInstance.
void setEnumeratorFactory(EnumeratorFactory factory);

// Platform calls that the tests can make fail. Each point fails when armed,
// then disarms itself (one failure per arming).
enum class FaultPoint : int {
    CreateEventWake,       // the backend's event-thread wake event
    CreateEventDspFree,    // the backend's DSP-free event
    CreateEventThread,     // the backend's event thread
    CreateDeleteListEvent, // the deletion list's events
    CreateDeleteWorker,    // the deletion list's worker thread
    DeleteWorkerCoInit,    // COM initialisation of the deletion worker
    CreateDeviceEvent,     // a device context's command or reply event
    CreateDeviceThread,    // a device context's thread
    DeviceThreadCoInit,    // COM initialisation of a device thread
    AllocateBuffer,        // a streaming loop's copy or transfer buffer
    CreateEchoTimer,       // the echo reference loop's waitable timer
    QueueEventThrows,      // an event the queue cannot take (bad_alloc)
    QueueDeleteThrows,     // a context the deletion list cannot take
    DeletionPassThrows,    // a pass of the deletion worker (bad_alloc)
    CopyFormat,            // a stream format's copy in COM task memory
    Count
};

void armFault(FaultPoint point, int afterCalls = 0);
void disarmAllFaults();
// True when this call at `point` is to fail.
bool faultHit(FaultPoint point);

// Time. The streaming loops' long waits and the clock that times their host
// sections go through here, so that behaviour tests decide when a wait
// times out and how long a host section took, instead of sleeping.
//
// A long wait: WaitForMultipleObjects(count, handles, FALSE, kLongWaitMs),
// or what a test installed in its place (it must keep the meaning: the
// index of the first signalled handle, WAIT_TIMEOUT, or WAIT_FAILED).
constexpr DWORD kLongWaitMs = 5000;
using LongWait = DWORD (*)(DWORD count, const HANDLE* handles);
DWORD waitLong(DWORD count, const HANDLE* handles);
// The performance counter (QueryPerformanceCounter and its frequency), or
// a test's counter in ticks of `frequency` per second.
using Counter = int64_t (*)();
int64_t performanceCounter();
int64_t performanceFrequency();
// nullptr restores the platform's own.
void setLongWait(LongWait wait);
void setCounter(Counter counter, int64_t frequency);

// Points where a behaviour test runs code of its own on a thread of the
// plug-in: to hold it there, and so order it against another thread as
// timing alone would seldom do, or to count its passes. The DLL never sets
// one; a point without a hook costs one atomic load.
enum class HookPoint : int {
    DspReleaseDecided,  // unlockDSP: the last release has read the waiter
                        // count and still holds both locks
    EventThreadWoke,    // the event thread's wait has returned
    StartAnswered,      // DeviceContext::start: the device thread has
                        // answered, the controller has not looked yet
    Count
};
using Hook = void (*)(void* context);
// nullptr clears the point. Set and cleared while no plug-in thread can
// pass the point.
void setHook(HookPoint point, Hook hook, void* context);
void runHook(HookPoint point);

// CreateEventW / _beginthreadex behind a fault point.
HANDLE createEvent(FaultPoint point, bool manualReset);
HANDLE beginThread(FaultPoint point, unsigned(__stdcall* entry)(void*),
                   void* argument);
// Gives the calling thread a description (SetThreadDescription), which
// debuggers and thread listings show. Looked up at run time: where the
// system has no such call (before Windows 10 1607) the thread stays
// unnamed.
void describeCurrentThread(const wchar_t* description);

}  // namespace was
