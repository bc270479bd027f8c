// The one C entry between the host program and libApp.so.
#pragma once

#include <cstdint>

#define OSTREL_HOST_API_VERSION 1u
#define OSTREL_APP_ENTRY_SYMBOL "ostrel_app_main"

extern "C" {

// Passed by the host to the library's entry. `size` lets either side tell an older layout.
struct OstrelHostApi {
    uint32_t version;
    uint32_t size;
    int argc;
    char **argv;
    void *messenger;  // ostrel::engine::BinaryMessenger*, the library's end of the channel bus
    void *mainWindow; // QMainWindow*, owned by the host
};

// Returns 0 on success. The host keeps running its event loop afterwards.
typedef int (*OstrelAppEntry)(const OstrelHostApi *api);
}
