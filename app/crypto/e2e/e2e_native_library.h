// Finds libostrel_e2e and binds its exports. The library is looked for only in the program's own
// directories (the executable's directory, and ../lib/ostrel beside it for an install), never on
// the loader's search path or under the working directory. Once found it stays loaded; until then
// every call searches again.
#pragma once

#include <QString>

#include <cstdint>
#include <mutex>

namespace ostrel {

struct E2eNativeFunctions {
    using Reply = char *;
    using Handle = std::uint64_t;
    using Text = const char *;

    Reply (*accountNew)() = nullptr;
    Reply (*accountFromPickle)(Text, Text) = nullptr;
    Reply (*accountPickle)(Handle, Text) = nullptr;
    Reply (*accountSign)(Handle, Text) = nullptr;
    Reply (*accountGenerateOneTimeKeys)(Handle, std::uint64_t) = nullptr;
    Reply (*accountOneTimeKeys)(Handle) = nullptr;
    Reply (*accountMarkKeysAsPublished)(Handle) = nullptr;
    Reply (*accountGenerateFallbackKey)(Handle) = nullptr;
    Reply (*accountFallbackKey)(Handle) = nullptr;
    Reply (*accountForgetFallbackKey)(Handle) = nullptr;
    Reply (*accountCreateOutboundSession)(Handle, Text, Text) = nullptr;
    Reply (*accountCreateInboundSession)(Handle, Text, Text) = nullptr;
    Reply (*accountFree)(Handle) = nullptr;
    Reply (*sessionEncrypt)(Handle, Text) = nullptr;
    Reply (*sessionDecrypt)(Handle, std::uint64_t, Text) = nullptr;
    Reply (*sessionId)(Handle) = nullptr;
    Reply (*sessionHasReceivedMessage)(Handle) = nullptr;
    Reply (*sessionPickle)(Handle, Text) = nullptr;
    Reply (*sessionFromPickle)(Text, Text) = nullptr;
    Reply (*sessionFree)(Handle) = nullptr;
    Reply (*verifySignature)(Text, Text, Text) = nullptr;
    Reply (*pickleVersion)() = nullptr;
    void (*free)(Reply) = nullptr;
};

class E2eNativeLibrary {
public:
    static constexpr auto kDefaultFileName = "libostrel_e2e.so";

    // fileName is a bare file name; anything with a directory part is never loaded.
    explicit E2eNativeLibrary(QString fileName = QString::fromLatin1(kDefaultFileName));
    E2eNativeLibrary(const E2eNativeLibrary &) = delete;
    E2eNativeLibrary &operator=(const E2eNativeLibrary &) = delete;

    // Loads the library when needed and binds every export not bound yet, in a fixed order.
    // Throws E2eException when the library is not found or an export is missing.
    [[nodiscard]] const E2eNativeFunctions &bind();

    // The directories searched, in order.
    [[nodiscard]] static QStringList searchDirectories();

private:
    [[nodiscard]] bool load();

    const QString _fileName;
    std::mutex _mutex;
    void *_handle = nullptr;
    bool _complete = false;
    E2eNativeFunctions _functions;
};

} // namespace ostrel
