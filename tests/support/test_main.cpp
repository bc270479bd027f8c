// Shared main for every test binary: a QApplication on the offscreen platform, then GoogleTest.
#include <QApplication>
#include <QDir>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "support/prosody_fixture.h"

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Keep every test away from the real user's data: a throwaway HOME and XDG tree per binary
    // unless the caller (scripts/test) already set one up.
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/ostrel-test-home-XXXXXX"));
    if (qEnvironmentVariableIsEmpty("OSTREL_TEST_KEEP_HOME")) {
        qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/data")).toUtf8());
        qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toUtf8());
        qputenv("XDG_CACHE_HOME", (home.path() + QStringLiteral("/cache")).toUtf8());
    }
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
        const QString run = home.path() + QStringLiteral("/run");
        QDir().mkpath(run);
        QFile::setPermissions(run, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", run.toUtf8());
    }
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("ostrel-tests"));
    QCoreApplication::setApplicationName(QStringLiteral("ostrel"));
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    ostrel::test::ProsodyServer::stopShared();
    // The verdict is in: end here, so that what a test left winding down (worker threads, singletons) cannot
    // turn a finished run into a crash during static destruction.
    home.remove();
    std::fflush(nullptr);
    std::_Exit(rc);
}
