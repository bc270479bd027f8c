// Deletes everything of the program on this machine: the host's native state, every secure-store item, the
// program's own entries in the documents directory, the image cache and local media copies in the temporary
// directory. Each step catches its own failure, prints it and goes on.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

namespace ostrel {

class SecureStore;

struct WipeEnvironment {
    std::shared_ptr<SecureStore> secureStore;
    std::chrono::milliseconds vaultTimeout{10000};
    // The documents directory (not an instance profile's data root); resolved when empty.
    QString documentsDir;
    // The private temporary directory; resolved when empty.
    QString tempDir;
    // The host's native state (shared store, notifications); the push bridge's when empty.
    std::function<QCoro::Task<>()> wipeNativeState;
};

class WipeService {
public:
    WipeService() = delete;

    static constexpr auto kImageCacheFolder = "ostrel_images";
    static constexpr auto kUploadCopyPrefix = "ostrel_up_";

    // The labels of the steps that succeeded, joined by ", ": "native", "vault", "data", "cache".
    static QCoro::Task<QString> wipeEverything(WipeEnvironment environment);

    // Whether a direct entry of a data folder is one of the program's own.
    [[nodiscard]] static bool isOwnEntry(const QString &name);
    static void _wipeAppFiles(const QString &directory);
    static void _wipeDirRecursive(const QString &path);
};

} // namespace ostrel
