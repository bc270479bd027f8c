// Counts the heap through replacement operator new/delete, for measuring what one call of the
// native library allocates. Include it in exactly one source file of a binary: it defines the
// global allocation functions, which then serve the library loaded into that binary as well.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

namespace ostrel::test::heap {

inline std::atomic<std::size_t> live{0};
inline std::atomic<std::size_t> peak{0};
inline std::atomic<bool> counting{false};

// Each block carries its size in front so that delete can take it off the count.
constexpr std::size_t kHeader = alignof(std::max_align_t);

inline void *allocate(std::size_t size)
{
    auto *block = static_cast<unsigned char *>(std::malloc(size + kHeader));
    if (!block)
        throw std::bad_alloc();
    std::memcpy(block, &size, sizeof size);
    if (counting) {
        const std::size_t now = live += size;
        std::size_t seen = peak;
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
    }
    return block + kHeader;
}

inline void release(void *pointer)
{
    if (!pointer)
        return;
    auto *block = static_cast<unsigned char *>(pointer) - kHeader;
    std::size_t size = 0;
    std::memcpy(&size, block, sizeof size);
    if (counting)
        live -= std::min<std::size_t>(size, live);
    std::free(block);
}

// Peak of operator-new bytes live while body runs (blocks from before it are not counted).
template<typename Body>
std::size_t peakDuring(Body &&body)
{
    live = 0;
    peak = 0;
    counting = true;
    body();
    counting = false;
    return peak;
}

} // namespace ostrel::test::heap

void *operator new(std::size_t size) { return ostrel::test::heap::allocate(size); }
void *operator new[](std::size_t size) { return ostrel::test::heap::allocate(size); }
void operator delete(void *pointer) noexcept { ostrel::test::heap::release(pointer); }
void operator delete[](void *pointer) noexcept { ostrel::test::heap::release(pointer); }
void operator delete(void *pointer, std::size_t) noexcept { ostrel::test::heap::release(pointer); }
void operator delete[](void *pointer, std::size_t) noexcept { ostrel::test::heap::release(pointer); }
