/*
 * Keeps each block's requested size in a header in front of the pointer handed out, so delete
 * subtracts exactly what new added to the shared atomic total.
 */
#include "HeapCounter.h"

#include <stdlib.h>

#include <atomic>
#include <cstddef>
#include <new>

namespace {

std::atomic<long long> inUse(0);
std::atomic<long long> peak(0);

// Room in front of each block for its size, kept at the strictest
// alignment that operator new promises.
const size_t kHeader = alignof(std::max_align_t);

}  // namespace

namespace qelbench {

long long heapInUse() {
    return inUse.load();
}

long long heapPeak() {
    return peak.load();
}

void resetHeapPeak() {
    peak = inUse.load();
}

}  // namespace qelbench

void* operator new(size_t size) {
    // With a 16-byte header, a request for 100 bytes allocates 116 but counts as 100.
    char* block = static_cast<char*>(malloc(size + kHeader));
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    *reinterpret_cast<size_t*>(block) = size;
    const long long now = inUse += static_cast<long long>(size);
    long long highest = peak.load();
    // A failed exchange reloads highest, so the loop also ends once another thread has stored a
    // peak of at least now.
    while (now > highest && !peak.compare_exchange_weak(highest, now)) {
    }
    return block + kHeader;
}

void operator delete(void* pointer) noexcept {
    if (pointer != nullptr) {
        char* block = static_cast<char*>(pointer) - kHeader;
        inUse -= static_cast<long long>(*reinterpret_cast<size_t*>(block));
        free(block);
    }
}

// The size argument is ignored because the header already holds it.
void operator delete(void* pointer, size_t) noexcept {
    operator delete(pointer);
}
