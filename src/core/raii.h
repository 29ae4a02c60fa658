// The plug-in's owners: every owner of the RAII library (raii/raii.h, in
// lib/raii), and the heap block of the audio copies, which goes through the
// plug-in's AllocateBuffer fault point.
#pragma once

#include <cstdlib>
#include <utility>

#include "core/platform.h"
#include "raii/raii.h"

namespace was {

// A block of the C heap (malloc/free): the copies of packets and spans the
// host gets. allocate() goes through the AllocateBuffer fault point and
// never asks malloc for 0 bytes.
class HeapBlock {
public:
    HeapBlock() = default;
    HeapBlock(const HeapBlock&) = delete;
    HeapBlock& operator=(const HeapBlock&) = delete;
    HeapBlock(HeapBlock&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    HeapBlock& operator=(HeapBlock&& other) noexcept {
        if (this != &other) {
            Reset();
            std::swap(p_, other.p_);
        }
        return *this;
    }
    ~HeapBlock() { Reset(); }

    // Empty when the memory cannot be had.
    static HeapBlock allocate(size_t bytes) {
        HeapBlock block;
        if (!faultHit(FaultPoint::AllocateBuffer))
            block.p_ = static_cast<BYTE*>(std::malloc(bytes ? bytes : 1));
        return block;
    }

    BYTE* Get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    void Reset() {
        std::free(p_);
        p_ = nullptr;
    }

private:
    BYTE* p_ = nullptr;
};

}  // namespace was
