// Captures what the process writes to stdout or stderr (the C runtime's
// stream, which the plug-in's standard-stream reports use) while in scope.
#pragma once

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <string>

namespace test {

class CaptureStream {
public:
    explicit CaptureStream(FILE* stream) : stream_(stream) {
        std::fflush(stream_);
        char dir[MAX_PATH];
        GetTempPathA(MAX_PATH, dir);
        GetTempFileNameA(dir, "cap", 0, path_);
        fd_ = _fileno(stream_);
        saved_ = _dup(fd_);
        int file = _open(path_, _O_WRONLY | _O_TRUNC | _O_BINARY);
        _dup2(file, fd_);
        _close(file);
    }
    ~CaptureStream() {
        restore();
        DeleteFileA(path_);
    }
    CaptureStream(const CaptureStream&) = delete;
    CaptureStream& operator=(const CaptureStream&) = delete;

    // Everything written so far; stops the capture.
    std::string text() {
        restore();
        std::string content;
        if (FILE* file = std::fopen(path_, "rb")) {
            char buffer[4096];
            size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
                content.append(buffer, n);
            std::fclose(file);
        }
        text_ += content;
        // Keep the file empty for a second call.
        if (FILE* file = std::fopen(path_, "wb")) std::fclose(file);
        return text_;
    }

private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stream_);
        _dup2(saved_, fd_);
        _close(saved_);
        saved_ = -1;
    }

    FILE* stream_;
    int fd_ = -1;
    int saved_ = -1;
    char path_[MAX_PATH] = {};
    std::string text_;
};

}  // namespace test
