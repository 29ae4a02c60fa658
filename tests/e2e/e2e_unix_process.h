// Unix programs seen from the Windows side: Wine runs a Unix program given
// by its Z: path but hands back no process handle, so a script started
// through /bin/sh reports through files, and the test polls for them.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "signal/samples.h"
#include "support/wait_limit.h"

namespace e2e {

// Runs `script` with /bin/sh -c; it must hold no double quote.
inline bool runShell(const std::string& script) {
    std::wstring command = L"/bin/sh -c \"" +
                           std::wstring(script.begin(), script.end()) + L"\"";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(L"Z:\\bin\\sh", command.data(), nullptr, nullptr,
                        FALSE, 0, nullptr, nullptr, &startup, &process))
        return false;
    if (process.hThread) CloseHandle(process.hThread);
    if (process.hProcess) CloseHandle(process.hProcess);
    return true;
}

inline std::wstring dosPath(const std::string& unixPath) {
    std::wstring path = L"Z:";
    for (char c : unixPath) path += c == '/' ? L'\\' : static_cast<wchar_t>(c);
    return path;
}

// Size of a file, -1 when it does not exist.
inline long long fileSize(const std::string& unixPath) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(dosPath(unixPath).c_str(), GetFileExInfoStandard,
                              &data))
        return -1;
    return (static_cast<long long>(data.nFileSizeHigh) << 32) |
           data.nFileSizeLow;
}

// True when the Unix program at `dosPath` (e.g. L"Z:\\usr\\bin\\parec")
// is there.
inline bool installed(const wchar_t* dosPath) {
    return GetFileAttributesW(dosPath) != INVALID_FILE_ATTRIBUTES;
}

// Polls `condition` every 20 ms (each look at a file is a call to Wine's
// server): the only way to learn what a Unix process did.
template <class Condition>
bool pollUntil(Condition condition, std::chrono::milliseconds limit = test::kWaitLimit) {
    return test::pollUntil(condition, limit, std::chrono::milliseconds(20));
}

// Runs `script` with /bin/sh and waits up to `timeoutMs` for it to end;
// its exit status, or -1 when it could not be started or did not end.
// `tag` names its status file in /tmp.
inline int runUnix(const std::string& script, const std::string& tag,
                   DWORD timeoutMs) {
    const std::string status = "/tmp/" + tag + "-" +
                               std::to_string(GetCurrentProcessId()) + ".status";
    DeleteFileW(dosPath(status).c_str());
    // Written whole under another name, then renamed: never read half-done.
    if (!runShell("(" + script + "); echo $? > " + status + ".new; mv " +
                  status + ".new " + status))
        return -1;
    if (!pollUntil([&] { return fileSize(status) > 0; },
                   std::chrono::milliseconds(timeoutMs)))
        return -1;
    int code = -1;
    if (FILE* file = _wfopen(dosPath(status).c_str(), L"r")) {
        if (std::fscanf(file, "%d", &code) != 1) code = -1;
        std::fclose(file);
    }
    DeleteFileW(dosPath(status).c_str());
    return code;
}

// Records a sink's monitor with parec as 32-bit float stereo, outside the
// plug-in. `tag` names its files in /tmp.
class MonitorRecorder {
public:
    explicit MonitorRecorder(const std::string& tag) {
        const std::string base =
            "/tmp/" + tag + "-" + std::to_string(GetCurrentProcessId());
        raw_ = base + ".raw";
        pid_ = base + ".pid";
        done_ = base + ".done";
    }
    ~MonitorRecorder() {
        stop();
        for (const std::string& path : {raw_, pid_, done_})
            DeleteFileW(dosPath(path).c_str());
    }
    MonitorRecorder(const MonitorRecorder&) = delete;
    MonitorRecorder& operator=(const MonitorRecorder&) = delete;

    // Starts parec on "<sink>.monitor" and returns once it writes audio;
    // "" or what failed.
    std::string start(const std::string& sink, uint32_t rate,
                      unsigned latencyMs) {
        // timeout: a test that dies leaves no recorder behind for long.
        const std::string script =
            "timeout 120 parec --device=" + sink + ".monitor" +
            " --format=float32le --channels=2 --rate=" + std::to_string(rate) +
            " --latency-msec=" + std::to_string(latencyMs) + " --raw " + raw_ +
            " & echo $! > " + pid_ + "; wait; touch " + done_;
        if (!runShell(script)) return "cannot start /bin/sh for parec";
        started_ = true;
        if (!pollUntil([&] { return fileSize(raw_) > 0 && fileSize(pid_) > 0; }))
            return "parec wrote nothing within 30 s";
        rate_ = rate;
        return "";
    }

    // Ends parec (SIGINT, which it forwards) and waits until it has ended;
    // true at once when it does not run.
    bool stop() {
        if (!started_) return true;
        started_ = false;
        if (!runShell("kill -INT $(cat " + pid_ + ")")) return false;
        return pollUntil([&] { return fileSize(done_) >= 0; });
    }

    // Returns once parec has written `ms` more of audio than it had
    // (however long that takes it); false after the wait limit.
    bool waitForMore(unsigned ms) {
        const long long more = static_cast<long long>(rate_) * ms / 1000 * kFrameBytes;
        const long long from = fileSize(raw_);
        return pollUntil([&] { return fileSize(raw_) >= from + more; });
    }

    // Channel 0 of the recording.
    std::vector<float> channel0() const {
        std::vector<float> samples;
        FILE* file = _wfopen(dosPath(raw_).c_str(), L"rb");
        if (!file) return samples;
        uint8_t frame[kFrameBytes];
        while (std::fread(frame, sizeof frame, 1, file) == 1) {
            float first;
            sig::decodeSamples(frame, sig::SampleType::Float32, 1, &first);
            samples.push_back(first);
        }
        std::fclose(file);
        return samples;
    }

private:
    static constexpr long long kFrameBytes = 8;  // float32le, two channels
    std::string raw_, pid_, done_;
    bool started_ = false;
    uint32_t rate_ = 0;
};

}  // namespace e2e
