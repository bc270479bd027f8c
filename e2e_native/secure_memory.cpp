/*
 * Wipes memory in a way the compiler may not drop, and fills self-wiping buffers from the kernel's
 * random source.
 */
#include "secure_memory.h"

#include "e2e_error.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace ostrel::e2e {

void wipe(void *data, std::size_t size)
{
    if (data && size)
        explicit_bzero(data, size);
}

SecureBytes randomBytes(std::size_t size)
{
    SecureBytes out(size);
    std::size_t filled = 0;
    while (filled < size) {
        const ssize_t got = getrandom(out.data() + filled, size - filled, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw E2eError("E2E: no random bytes available");
        }
        // getrandom may return less than asked: 40 of 64 bytes leaves 24 for the next round.
        filled += static_cast<std::size_t>(got);
    }
    return out;
}

} // namespace ostrel::e2e
