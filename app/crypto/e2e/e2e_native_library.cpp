/*
 * Locates the native library file, opens it with the dynamic loader and fills the table of
 * function pointers that the bridge calls through. bind is the entry point: under the mutex it
 * loads the file if there is no handle yet, then resolves the exports one by one, and later calls
 * return the finished table at once. A failed attempt raises but keeps what was already achieved,
 * so the next call resumes from there. The handle is never closed, which keeps the pointers valid.
 */
#include "crypto/e2e/e2e_native_library.h"

#include "crypto/e2e/e2e_exception.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QtDebug>

#include <dlfcn.h>

namespace ostrel {

namespace {

constexpr auto kInstalledLibraryDir = "../lib/ostrel";

// The zero character is refused because a C path ends there, so the file opened could differ from
// the one checked.
bool isBareFileName(const QString &name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
        && !name.contains(QLatin1Char('/')) && !name.contains(QChar(u'\0'));
}

// dlerror clears its message when read, so call this once per failure.
QString loaderError()
{
    const char *text = dlerror();
    return text ? QString::fromLocal8Bit(text) : QStringLiteral("E2E: dynamic loader error");
}

template<typename F>
void bindExport(void *library, const char *name, F &slot)
{
    // Slots filled by an earlier attempt are kept, so a retry after a missing export does not
    // repeat the lookups.
    if (slot)
        return;
    dlerror();
    void *symbol = dlsym(library, name);
    if (!symbol)
        throw E2eException(loaderError());
    slot = reinterpret_cast<F>(symbol);
}

} // namespace

E2eNativeLibrary::E2eNativeLibrary(QString fileName) : _fileName(std::move(fileName)) {}

// For an executable in /opt/app/bin this gives /opt/app/bin and then /opt/app/lib/ostrel. Without
// an application object the path is empty and nothing is searched.
QStringList E2eNativeLibrary::searchDirectories()
{
    const QString appDir = QCoreApplication::applicationDirPath();
    if (appDir.isEmpty())
        return {};
    return {appDir, QDir::cleanPath(appDir + QLatin1Char('/') + QLatin1String(kInstalledLibraryDir))};
}

bool E2eNativeLibrary::load()
{
    if (!isBareFileName(_fileName))
        return false;
    for (const QString &dir : searchDirectories()) {
        const QString path = QDir(dir).absoluteFilePath(_fileName);
        if (!QFileInfo(path).isFile())
            continue;
        // An absolute path: the loader opens exactly this file and searches nowhere else.
        void *handle = dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
        // A file that exists but cannot be opened is logged and the next directory is tried.
        // RTLD_NOW makes unresolved symbols fail here, not in the middle of a later call.
        if (handle) {
            _handle = handle;
            return true;
        }
        qWarning().noquote() << "[e2e] cannot load" << path << ":" << loaderError();
    }
    return false;
}

const E2eNativeFunctions &E2eNativeLibrary::bind()
{
    std::lock_guard lock(_mutex);
    if (_complete)
        return _functions;
    if (!_handle && !load())
        throw E2eException(QStringLiteral("E2E native library not available"));

    auto &f = _functions;
    bindExport(_handle, "ostrel_e2e_account_new", f.accountNew);
    bindExport(_handle, "ostrel_e2e_account_from_pickle", f.accountFromPickle);
    bindExport(_handle, "ostrel_e2e_account_pickle", f.accountPickle);
    bindExport(_handle, "ostrel_e2e_account_sign", f.accountSign);
    bindExport(_handle, "ostrel_e2e_account_generate_one_time_keys", f.accountGenerateOneTimeKeys);
    bindExport(_handle, "ostrel_e2e_account_one_time_keys", f.accountOneTimeKeys);
    bindExport(_handle, "ostrel_e2e_account_mark_keys_as_published", f.accountMarkKeysAsPublished);
    bindExport(_handle, "ostrel_e2e_account_generate_fallback_key", f.accountGenerateFallbackKey);
    bindExport(_handle, "ostrel_e2e_account_fallback_key", f.accountFallbackKey);
    bindExport(_handle, "ostrel_e2e_account_forget_fallback_key", f.accountForgetFallbackKey);
    bindExport(_handle, "ostrel_e2e_account_create_outbound_session", f.accountCreateOutboundSession);
    bindExport(_handle, "ostrel_e2e_account_create_inbound_session", f.accountCreateInboundSession);
    bindExport(_handle, "ostrel_e2e_account_free", f.accountFree);
    bindExport(_handle, "ostrel_e2e_session_encrypt", f.sessionEncrypt);
    bindExport(_handle, "ostrel_e2e_session_decrypt", f.sessionDecrypt);
    bindExport(_handle, "ostrel_e2e_session_id", f.sessionId);
    bindExport(_handle, "ostrel_e2e_session_has_received_message", f.sessionHasReceivedMessage);
    bindExport(_handle, "ostrel_e2e_session_pickle", f.sessionPickle);
    bindExport(_handle, "ostrel_e2e_session_from_pickle", f.sessionFromPickle);
    bindExport(_handle, "ostrel_e2e_session_free", f.sessionFree);
    bindExport(_handle, "ostrel_e2e_verify_signature", f.verifySignature);
    bindExport(_handle, "ostrel_e2e_pickle_version", f.pickleVersion);
    bindExport(_handle, "ostrel_e2e_free", f.free);
    // Set only after the last export, so a table with empty slots is never returned. From then on
    // the table is not written again, and callers may read it without the lock.
    _complete = true;
    return _functions;
}

} // namespace ostrel
