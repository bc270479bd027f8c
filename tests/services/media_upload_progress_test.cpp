/*
 * Writes a series of progress values to one store and checks, step by step, the value read back
 * and the running total of change signals.
 */
#include "data/services/media_upload_progress.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

#include <limits>

using namespace ostrel;

TEST(MediaUploadProgress, ClampsAndNotifiesOnlyOnChange)
{
    MediaUploadProgress progress;
    QSignalSpy changed(&progress, &MediaUploadProgress::changed);
    const QString id = QStringLiteral("local-1");

    progress.set(QString(), 0.5);
    EXPECT_EQ(changed.count(), 0);

    // The rows run in order on one id and the counts add up: 1.7 is stored as 1.0 and brings the
    // total to 3, so the next 1.0 adds nothing.
    const struct {
        double in;
        double stored;
        int notifications;
    } steps[] = {
        {0.0, 0.0, 1}, {0.0, 0.0, 1}, {0.25, 0.25, 2}, {1.7, 1.0, 3}, {1.0, 1.0, 3}, {-0.2, 0.0, 4},
        {std::numeric_limits<double>::quiet_NaN(), 0.0, 4},
    };
    for (const auto &s : steps) {
        progress.set(id, s.in);
        EXPECT_EQ(progress.of(id), s.stored) << s.in;
        EXPECT_EQ(changed.count(), s.notifications) << s.in;
    }

    progress.set(QStringLiteral("local-2"), 0.5);
    EXPECT_EQ(changed.count(), 5);
    progress.clear(id);
    EXPECT_EQ(changed.count(), 6);
    EXPECT_EQ(progress.of(id), std::nullopt);
    // Clearing an id that is already gone, or was never set, must not notify.
    progress.clear(id);
    progress.clear(QStringLiteral("never"));
    EXPECT_EQ(changed.count(), 6);
    EXPECT_EQ(progress.of(QStringLiteral("local-2")), 0.5);
    EXPECT_EQ(&MediaUploadProgress::instance(), &MediaUploadProgress::instance());
}
