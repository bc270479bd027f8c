// The installed fonts, listed once per process on a worker: filling the font database reads every installed
// font, which would otherwise hold the UI thread where the first text is set up.
#pragma once

#include <QCoro/QCoroTask>

namespace ostrel::VomoFontList {

// Starts the listing; later calls do nothing.
void start();
// The listing has ended (false when it was never started).
[[nodiscard]] bool listed();
// Starts the listing if needed and resumes on the calling thread's event loop once it has ended.
QCoro::Task<> whenListed();

} // namespace ostrel::VomoFontList
