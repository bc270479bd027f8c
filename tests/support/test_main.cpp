// Shared main for every test binary: a QApplication on the offscreen platform, then GoogleTest.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "support/prosody_fixture.h"

namespace {

// The fonts the tests are drawn with, whatever else the machine has installed.
constexpr char kFontConfig[] = R"(<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
  <include ignore_missing="yes">/etc/fonts/fonts.conf</include>
  <selectfont>
    <acceptfont>
      <glob>/usr/share/fonts</glob>
      <glob>/usr/share/fonts/opentype</glob>
      <glob>/usr/share/fonts/truetype</glob>
      <glob>/usr/share/fonts/truetype/noto</glob>
      <glob>/usr/share/fonts/opentype/inter</glob>
      <glob>/usr/share/fonts/opentype/inter/*</glob>
      <glob>/usr/share/fonts/truetype/dejavu</glob>
      <glob>/usr/share/fonts/truetype/dejavu/*</glob>
      <glob>/usr/share/fonts/truetype/jetbrains-mono</glob>
      <glob>/usr/share/fonts/truetype/jetbrains-mono/*</glob>
      <glob>/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf</glob>
    </acceptfont>
    <rejectfont><glob>*</glob></rejectfont>
  </selectfont>
</fontconfig>
)";

// Nothing of the user's desktop session reaches a test: a private runtime folder (no sound server, Wayland or
// portal sockets of the desktop's), no sound server at all unless the caller set up its own, the desktop's
// platform theme and style left out, and only the fonts the project depends on.
void ownTheDesktopEnvironment(const QString &home)
{
    const QString run = home + QStringLiteral("/run");
    QDir().mkpath(run);
    QFile::setPermissions(run, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", run.toUtf8());
    // An explicit server that is not there: the sound library neither finds the user's server nor starts one.
    if (qEnvironmentVariableIsEmpty("PULSE_SERVER"))
        qputenv("PULSE_SERVER", ("unix:" + run + QStringLiteral("/no-sound-server")).toUtf8());
    for (const char *name : {"QT_QPA_PLATFORMTHEME", "QT_STYLE_OVERRIDE", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION",
                             "WAYLAND_DISPLAY", "GTK_USE_PORTAL"})
        qunsetenv(name);
    QFile fonts(home + QStringLiteral("/fonts.conf"));
    if (fonts.open(QIODevice::WriteOnly) && fonts.write(kFontConfig) > 0) {
        fonts.close();
        qputenv("FONTCONFIG_FILE", fonts.fileName().toUtf8());
    }
}

} // namespace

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
    ownTheDesktopEnvironment(home.path());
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
