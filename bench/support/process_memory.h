#pragma once

#include <malloc.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace ostrel::bench {

// A field of /proc/self/status ("VmRSS", "VmHWM", ...) in KiB; 0 when absent.
inline long statusKib(const char *field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(prefix, 0) == 0)
            return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
    }
    return 0;
}

// Resets the peak resident set, so that VmHWM shows the next step's own peak.
inline void resetPeakRss()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

// Large blocks straight from mmap and back on free, so the resident set follows what is live.
inline bool tuneMallocForRss()
{
    mallopt(M_MMAP_THRESHOLD, 64 * 1024);
    mallopt(M_TRIM_THRESHOLD, 128 * 1024);
    return true;
}

} // namespace ostrel::bench
