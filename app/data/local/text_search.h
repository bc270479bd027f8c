#pragma once

#include "data/local/sqlite_db.h"

namespace ostrel {

// Registers ostrel_contains(haystack, needle): 1 when the needle occurs in the haystack ignoring letter case
// across Unicode (Cyrillic included); "%" and "_" have no special meaning. NULL haystacks never match.
void registerTextSearch(SqliteDb &db);

} // namespace ostrel
