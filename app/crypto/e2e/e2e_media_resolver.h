// Turns a media address and the message's key and nonce into plain bytes or a plain local file. Decrypted
// files live in "e2e_plaintext" under the documents directory, named by the address's 8-digit FNV-1a key and
// its extension, with the full address kept beside each file ("<name>.url") so that two addresses whose keys
// collide never answer with each other's media. A file is written under a temporary name and gets its name
// only when it is complete and authenticated. One decryption runs per file; later callers join it.
//
// Addresses: "http://" and "https://" go through the image cache and the remote media cache; anything else
// is a local path, accepted only inside the application's own directories or when registered as own media.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace ostrel {

struct E2eMediaSources {
    // The file the image cache already holds for an address, without downloading; none when it has none.
    std::function<std::optional<QString>(const QString &url)> cachedImageFile;
    // The remote media cache: a local file for an http(s) address, downloaded when needed; failures raise.
    std::function<QCoro::Task<QString>(QString url)> ensureLocal;
};

class E2eMediaResolver {
public:
    static constexpr auto kPlaintextFolder = "e2e_plaintext";
    static constexpr auto kAddressSuffix = ".url";

    // `plaintextDirectory` empty: "e2e_plaintext" under the documents directory, resolved on first use.
    // `localRoots`: directories whose files may be read as local media besides the documents directory
    // (for example the private temporary directory of outgoing copies).
    explicit E2eMediaResolver(E2eMediaSources sources, QString plaintextDirectory = {}, QStringList localRoots = {});

    // Plain bytes: a local file as it is; a remote one as downloaded when `key` is none or empty, else
    // decrypted. A failure (download, missing nonce, authentication) raises; raw bytes are never given
    // in place of media that should have been decrypted.
    [[nodiscard]] QCoro::Task<QByteArray> bytes(QString url, std::optional<QString> key, std::optional<QString> nonce);

    // A local file holding the plain media. An empty key gives the remote media cache's copy.
    [[nodiscard]] QCoro::Task<QString> localPath(QString url, QString key, std::optional<QString> nonce,
                                                 std::optional<QString> extension = std::nullopt);

    // Lets a file outside the application's directories be read as media: the user's own outgoing file.
    void allowOwnMedia(const QString &path);

    // The 8-digit lower-case FNV-1a key of the address's UTF-16 code units.
    [[nodiscard]] static QString _key(const QString &url);
    // ".xyz" from the last path segment, lower-cased, at most 8 characters with the dot; else ".bin".
    [[nodiscard]] static QString _extFromUrl(const QString &url);

    // Not an http(s) address (the test is case-sensitive, as the message rows make it).
    [[nodiscard]] static bool isLocalMediaPath(const QString &url);

    // Makes the process-wide resolver over the process-wide image cache and remote media cache, with the
    // private temporary folder (outgoing copies) as a local root, and installs it as the one the attachment
    // opener, the players, thumbnails, waveforms and drag-out ask (setEncryptedMediaResolver).
    static void installProcessWide();

private:
    struct State;

    [[nodiscard]] static QCoro::Task<QString> plaintextDirectory(std::shared_ptr<State> state);
    [[nodiscard]] static QCoro::Task<QString> allowedLocalFile(std::shared_ptr<State> state, QString url);
    [[nodiscard]] static QCoro::Task<QString> rawFile(std::shared_ptr<State> state, QString url);
    static QCoro::Task<> decryptInto(std::shared_ptr<State> state, QString path, QString url, QString key,
                                     QString nonce);

    std::shared_ptr<State> _state;
};

} // namespace ostrel
