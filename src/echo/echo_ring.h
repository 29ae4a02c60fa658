// EchoRing: a byte ring of fixed capacity that always keeps the newest
// audio of the echo reference, in whole frames.
//
// The capacity is 40 ms of the stream format, four blocks of 10 ms:
// 4 x (nSamplesPerSec / 100) x nBlockAlign bytes. It is always a whole
// number of frames, and every write and read moves whole frames, so
// dropping the oldest bytes never splits a frame.
//
// Not thread-safe: the echo context guards its ring with its own lock.
#pragma once

#include <windows.h>
#include <mmreg.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace was {

class EchoRing {
public:
    // Bytes of 40 ms of `format` in whole frames; 0 when the format holds
    // no frame in 10 ms (a rate below 100 Hz or a zero frame size).
    static uint64_t capacityFor(const WAVEFORMATEX& format);

    // A zero-filled ring of `frames` x `frameBytes` bytes; null when either
    // is 0 or the storage cannot be had.
    static std::unique_ptr<EchoRing> create(size_t frames, size_t frameBytes);

    size_t capacity() const { return bytes_.size(); }
    size_t frameBytes() const { return frameBytes_; }
    // Bytes buffered now (whole frames), at most capacity().
    size_t count() const { return count_; }

    // Appends the whole frames of `n` bytes at `source` (a trailing partial
    // frame is ignored). Of a write longer than the capacity only its last
    // capacity() bytes are kept; when the ring overflows, the oldest frames
    // are dropped.
    void write(const BYTE* source, size_t n);

    // Moves the oldest min(n, count()) bytes, rounded down to whole frames,
    // to `out`; returns how many.
    size_t read(BYTE* out, size_t n);

private:
    EchoRing(size_t capacity, size_t frameBytes);

    size_t frameBytes_;
    size_t writePos_ = 0;  // where the next write starts
    size_t readPos_ = 0;   // the oldest buffered byte
    size_t count_ = 0;
    std::vector<BYTE> bytes_;
};

}  // namespace was
