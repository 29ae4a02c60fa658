// Owners of Windows resources: one small type per kind, used by the plug-in,
// the tools, the benchmarks and the tests (a header-only library, `wasraii`,
// that needs only Windows headers; the plug-in adds its HeapBlock in
// src/core/raii.h).
//
//   ComRef<T>        one COM reference
//   Handle           one kernel handle (0 and INVALID_HANDLE_VALUE mean none)
//   CriticalSection  a Windows critical section, plus CsGuard for a scope
//                    and CsUnguard for a stretch without it inside one
//   CoTaskMem<T>     a block of COM task memory
//   PropVariant      a PROPVARIANT cleared with PropVariantClear
//   ComApartment     CoInitializeEx balanced only when it returned S_OK/S_FALSE
//   MmcssTask        a thread's registration as an MMCSS task, reverted
//
// Each has Reset() for the places where the order of release matters.
#pragma once

#include <windows.h>
#include <avrt.h>
#include <objbase.h>
#include <propidl.h>

#include <atomic>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace was {

// A programming error found at run time (an owner used the wrong way).
// By default one line goes to standard error and debug builds stop at an
// assertion; the behaviour tests install a handler that fails the test.
using MisuseHandler = void (*)(const char* what);
inline std::atomic<MisuseHandler>& misuseHandler() {
    static std::atomic<MisuseHandler> handler{nullptr};
    return handler;
}
// nullptr restores the default.
inline void setMisuseHandler(MisuseHandler handler) { misuseHandler().store(handler); }
inline void reportMisuse(const char* what) {
    if (MisuseHandler handler = misuseHandler().load()) {
        handler(what);
        return;
    }
    std::fprintf(stderr, "%s\n", what);
    std::fflush(stderr);
    assert(!"misuse of an owner");
}

template <class T>
class ComRef {
public:
    ComRef() = default;
    // Adopts a reference the caller already owns.
    explicit ComRef(T* adopted) : p_(adopted) {}
    ComRef(const ComRef&) = delete;
    ComRef& operator=(const ComRef&) = delete;
    ComRef(ComRef&& other) noexcept : p_(other.Detach()) {}
    ComRef& operator=(ComRef&& other) noexcept {
        if (this != &other) Reset(other.Detach());
        return *this;
    }
    ~ComRef() { Reset(); }

    T* Get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

    // Out-parameter for a call that produces a new reference. Only an
    // empty ComRef may be filled: a held reference is a programming error,
    // reported (reportMisuse), then released so that nothing leaks.
    T** Put() {
        if (p_) reportMisuse("ComRef::Put on a ComRef that holds a reference");
        Reset();
        return &p_;
    }
    void** PutVoid() { return reinterpret_cast<void**>(Put()); }

    // Releases the held reference (if any) and adopts `adopted`.
    void Reset(T* adopted = nullptr) {
        T* old = p_;
        p_ = adopted;
        if (old) old->Release();
    }
    T* Detach() {
        T* p = p_;
        p_ = nullptr;
        return p;
    }
    // Takes a new reference to `p` (AddRef).
    void Share(T* p) {
        if (p) p->AddRef();
        Reset(p);
    }

private:
    T* p_ = nullptr;
};

inline bool isValidHandle(HANDLE h) {
    return h != nullptr && h != INVALID_HANDLE_VALUE;
}

class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle(Handle&& other) noexcept : h_(other.Detach()) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) Reset(other.Detach());
        return *this;
    }
    ~Handle() { Reset(); }

    HANDLE Get() const { return h_; }
    bool Valid() const { return isValidHandle(h_); }
    explicit operator bool() const { return Valid(); }

    // Closes the held handle (if valid) before taking `h`.
    void Reset(HANDLE h = nullptr) {
        HANDLE old = h_;
        h_ = h;
        if (isValidHandle(old)) CloseHandle(old);
    }
    HANDLE Detach() {
        HANDLE h = h_;
        h_ = nullptr;
        return h;
    }

private:
    HANDLE h_ = nullptr;
};

class CriticalSection {
public:
    CriticalSection() { InitializeCriticalSection(&cs_); }
    ~CriticalSection() { DeleteCriticalSection(&cs_); }
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    void Enter() { EnterCriticalSection(&cs_); }
    bool TryEnter() { return TryEnterCriticalSection(&cs_) != FALSE; }
    void Leave() { LeaveCriticalSection(&cs_); }

private:
    friend class ConditionVariable;
    CRITICAL_SECTION cs_;
};

// A condition variable used with a CriticalSection; it holds nothing to
// release.
class ConditionVariable {
public:
    ConditionVariable() { InitializeConditionVariable(&cv_); }
    ConditionVariable(const ConditionVariable&) = delete;
    ConditionVariable& operator=(const ConditionVariable&) = delete;

    // Called with `cs` entered: leaves it while asleep, enters it again
    // before it returns. It may return without a wake: check the condition.
    void Sleep(CriticalSection& cs) {
        SleepConditionVariableCS(&cv_, &cs.cs_, INFINITE);
    }
    void WakeAll() { WakeAllConditionVariable(&cv_); }

private:
    CONDITION_VARIABLE cv_;
};

class CsGuard {
public:
    explicit CsGuard(CriticalSection& cs) : cs_(cs) { cs_.Enter(); }
    ~CsGuard() { cs_.Leave(); }
    CsGuard(const CsGuard&) = delete;
    CsGuard& operator=(const CsGuard&) = delete;

private:
    CriticalSection& cs_;
};

// Inside a CsGuard's scope: leaves the section for its own scope and
// enters it again at the end, for the steps that drop a lock to call out
// (the host, a destructor) and take it again.
class CsUnguard {
public:
    explicit CsUnguard(CriticalSection& cs) : cs_(cs) { cs_.Leave(); }
    ~CsUnguard() { cs_.Enter(); }
    CsUnguard(const CsUnguard&) = delete;
    CsUnguard& operator=(const CsUnguard&) = delete;

private:
    CriticalSection& cs_;
};

template <class T>
class CoTaskMem {
public:
    CoTaskMem() = default;
    explicit CoTaskMem(T* adopted) : p_(adopted) {}
    CoTaskMem(const CoTaskMem&) = delete;
    CoTaskMem& operator=(const CoTaskMem&) = delete;
    CoTaskMem(CoTaskMem&& other) noexcept : p_(other.Detach()) {}
    CoTaskMem& operator=(CoTaskMem&& other) noexcept {
        if (this != &other) Reset(other.Detach());
        return *this;
    }
    ~CoTaskMem() { Reset(); }

    T* Get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    T** Put() {
        Reset();
        return &p_;
    }
    void Reset(T* adopted = nullptr) {
        T* old = p_;
        p_ = adopted;
        if (old) CoTaskMemFree(old);
    }
    T* Detach() {
        T* p = p_;
        p_ = nullptr;
        return p;
    }

private:
    T* p_ = nullptr;
};

class PropVariant {
public:
    PropVariant() { PropVariantInit(&pv_); }
    ~PropVariant() { Reset(); }
    PropVariant(const PropVariant&) = delete;
    PropVariant& operator=(const PropVariant&) = delete;

    PROPVARIANT* Put() {
        Reset();
        return &pv_;
    }
    const PROPVARIANT& Get() const { return pv_; }
    void Reset() { PropVariantClear(&pv_); }

private:
    PROPVARIANT pv_;
};

class ComApartment {
public:
    explicit ComApartment(DWORD model) : hr_(CoInitializeEx(nullptr, model)) {}
    // The same behind a test seam: when faultHit(point) (found by the
    // point's type, the plug-in's fault points) says so, COM is not
    // initialised and Result() is RPC_E_CHANGED_MODE.
    template <class Seam>
    ComApartment(DWORD model, Seam point)
        : hr_(faultHit(point) ? RPC_E_CHANGED_MODE : CoInitializeEx(nullptr, model)) {}
    ~ComApartment() { Reset(); }
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;

    HRESULT Result() const { return hr_; }
    bool Initialized() const { return hr_ == S_OK || hr_ == S_FALSE; }
    void Reset() {
        if (Initialized()) CoUninitialize();
        hr_ = E_FAIL;
    }

private:
    HRESULT hr_;
};

// The calling thread registered as an MMCSS task (AvSetMmThreadCharacteristics)
// for its lifetime; the registration is reverted when the owner goes. A
// failed registration is no error: the thread runs without it.
class MmcssTask {
public:
    explicit MmcssTask(const char* task) {
        DWORD index = 0;
        handle_ = AvSetMmThreadCharacteristicsA(task, &index);
    }
    ~MmcssTask() {
        if (handle_) AvRevertMmThreadCharacteristics(handle_);
    }
    MmcssTask(const MmcssTask&) = delete;
    MmcssTask& operator=(const MmcssTask&) = delete;

private:
    HANDLE handle_ = nullptr;
};

}  // namespace was
