/*
 * Checks that AppLoader accepts a bare file name and refuses names that carry a path, using the
 * running test binary as a file that surely exists.
 */
#include "engine/app_loader.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <gtest/gtest.h>

using namespace ostrel::engine;

TEST(AppLoader, NamesWithAPathAreRefusedEvenWhenTheyLeadToARealFile)
{
    // Each of these reaches this very test binary, which exists: only the refusal keeps them out.
    const QFileInfo self(QCoreApplication::applicationFilePath());
    // For a binary at /b/tests/t the second name becomes ../tests/t, which leaves the directory
    // and comes back to the same file.
    const QString dirName = self.dir().dirName();
    const QStringList names = {
        QStringLiteral("./") + self.fileName(),
        QStringLiteral("../") + dirName + QLatin1Char('/') + self.fileName(),
        self.absoluteFilePath(),
        QStringLiteral(".//") + self.fileName(),
    };
    // Without this control, the empty results below could simply mean that locate never finds this
    // file.
    ASSERT_EQ(AppLoader::locate(self.fileName()), self.absoluteFilePath()) << "the bare name is found";
    for (const QString &name : names) {
        EXPECT_TRUE(AppLoader::locate(name).isEmpty()) << name.toStdString();
        AppLoader loader;
        const OstrelHostApi api{};
        EXPECT_FALSE(loader.run(api, name)) << name.toStdString();
        EXPECT_FALSE(loader.error().isEmpty());
    }
    EXPECT_TRUE(AppLoader::locate(QString()).isEmpty());
}
