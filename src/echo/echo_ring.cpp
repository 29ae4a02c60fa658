/*
 * Copies audio bytes into and out of a circular buffer. A write and a read each take at most two
 * memcpy calls, one up to the end of the storage and one from its start. Both positions wrap at
 * the capacity, so they are equal when the ring is empty and also when it is full; only count_
 * tells the two apart.
 */
#include "echo/echo_ring.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace was {

uint64_t EchoRing::capacityFor(const WAVEFORMATEX& format) {
    // Four blocks of 10 ms, each a whole number of frames.
    const uint64_t framesPer10ms = format.nSamplesPerSec / 100;
    return 4 * framesPer10ms * format.nBlockAlign;
}

std::unique_ptr<EchoRing> EchoRing::create(size_t frames, size_t frameBytes) {
    // The division tests the product without computing it, so the multiplication below cannot
    // wrap.
    if (frames == 0 || frameBytes == 0 || frames > SIZE_MAX / frameBytes)
        return nullptr;
    try {
        return std::unique_ptr<EchoRing>(
            new EchoRing(frames * frameBytes, frameBytes));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

EchoRing::EchoRing(size_t capacity, size_t frameBytes)
    : frameBytes_(frameBytes), bytes_(capacity, 0) {}

void EchoRing::write(const BYTE* source, size_t n) {
    n -= n % frameBytes_;
    if (n == 0) return;
    const size_t c = bytes_.size();
    if (n > c) {
        // Only the newest capacity bytes of the packet can be kept.
        source += n - c;
        n = c;
    }
    // With c = 8, writePos_ = 6 and n = 4, two bytes go to the end, two to the start, and
    // writePos_ becomes 2.
    const size_t first = std::min(n, c - writePos_);
    std::memcpy(bytes_.data() + writePos_, source, first);
    std::memcpy(bytes_.data(), source + first, n - first);
    writePos_ = (writePos_ + n) % c;
    count_ += n;
    if (count_ > c) {
        // Both are whole frames, so is what is dropped.
        readPos_ = (readPos_ + (count_ - c)) % c;
        count_ = c;
    }
}

size_t EchoRing::read(BYTE* out, size_t n) {
    n = std::min(n, count_);
    n -= n % frameBytes_;
    if (n == 0) return 0;
    const size_t c = bytes_.size();
    const size_t first = std::min(n, c - readPos_);
    std::memcpy(out, bytes_.data() + readPos_, first);
    std::memcpy(out + first, bytes_.data(), n - first);
    readPos_ = (readPos_ + n) % c;
    count_ -= n;
    return n;
}

}  // namespace was
