// A single-producer single-consumer ring of fixed capacity, allocated once
// before the audio starts. The producer is an audio callback, the consumer
// the main thread; neither blocks nor allocates.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <vector>

namespace refhost {

template <class T>
class SpscRing {
    static_assert(std::is_trivially_copyable_v<T>, "plain data only");

public:
    SpscRing() = default;
    SpscRing(const SpscRing&) = delete;
    SpscRing& operator=(const SpscRing&) = delete;

    // Main thread, before any producer runs.
    void allocate(size_t capacity) {
        buffer_.assign(std::max<size_t>(capacity, 1), T{});
        head_.store(0);
        tail_.store(0);
    }
    size_t capacity() const { return buffer_.size(); }

    // Producer: writes all `count` items or none; false when they do not
    // fit (the caller counts a drop).
    bool writeAll(const T* items, size_t count) {
        const size_t head = head_.load(std::memory_order_relaxed);
        const size_t tail = tail_.load(std::memory_order_acquire);
        if (buffer_.size() - (head - tail) < count) return false;
        copyIn(head, items, count);
        head_.store(head + count, std::memory_order_release);
        return true;
    }
    // Producer: writes as many as fit; returns how many.
    size_t writeSome(const T* items, size_t count) {
        const size_t head = head_.load(std::memory_order_relaxed);
        const size_t tail = tail_.load(std::memory_order_acquire);
        count = std::min(count, buffer_.size() - (head - tail));
        copyIn(head, items, count);
        head_.store(head + count, std::memory_order_release);
        return count;
    }

    // Consumer: how many items are ready.
    size_t readable() const {
        return head_.load(std::memory_order_acquire) -
               tail_.load(std::memory_order_relaxed);
    }
    // Consumer: takes up to `count` items; returns how many.
    size_t read(T* out, size_t count) {
        const size_t tail = tail_.load(std::memory_order_relaxed);
        const size_t head = head_.load(std::memory_order_acquire);
        count = std::min(count, head - tail);
        const size_t size = buffer_.size();
        const size_t start = tail % size;
        const size_t first = std::min(count, size - start);
        std::copy_n(buffer_.data() + start, first, out);
        std::copy_n(buffer_.data(), count - first, out + first);
        tail_.store(tail + count, std::memory_order_release);
        return count;
    }
    // Consumer: appends everything that is ready to `out`.
    size_t drainInto(std::vector<T>& out) {
        size_t ready = readable();
        size_t old = out.size();
        out.resize(old + ready);
        return read(out.data() + old, ready);
    }

private:
    void copyIn(size_t head, const T* items, size_t count) {
        const size_t size = buffer_.size();
        const size_t start = head % size;
        const size_t first = std::min(count, size - start);
        std::copy_n(items, first, buffer_.data() + start);
        std::copy_n(items + first, count - first, buffer_.data());
    }

    std::vector<T> buffer_;
    std::atomic<size_t> head_{0};  // items ever written
    std::atomic<size_t> tail_{0};  // items ever read
};

}  // namespace refhost
