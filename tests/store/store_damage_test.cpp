// The store against a full disk, damaged files and a process that ends with the store still open.
#include "store_test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdlib>

using namespace ostrel;
using namespace ostrel::test;
using namespace std::chrono_literals;

namespace {

// Stores that are never destroyed: the process ends with them open.
std::vector<ChatDatabase *> &leakedStores()
{
    static auto *stores = new std::vector<ChatDatabase *>;
    return *stores;
}

} // namespace

TEST(StoreProcessExit, ExitWithStoresOpenEndsWithStatusZero)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    const QString path = dir.path();
    EXPECT_EXIT(
        {
            for (int i = 0; i < 2; ++i) {
                auto store = openStore(path, QStringLiteral("ostrel_v2_exit%1").arg(i));
                // Enough pages that the log copier has run.
                std::vector<ChatMessage> rows;
                for (int n = 0; n < 3000; ++n)
                    rows.push_back(makeMessage("a@x", QStringLiteral("m%1").arg(n), n, QString(200, QLatin1Char('x'))));
                putRaw(*store, rows);
                settle(*store);
                leakedStores().push_back(store.release());
            }
            QDir(path).removeRecursively(); // this process never runs the destructor of its own TempDir
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}
