/*
 * Builds the label strings and the palette key sequence on each call; only the dismiss label goes
 * through the localisation scope to pick its language.
 */
#include "presentation/widgets/vomo_texts.h"

#include "presentation/common/vomo_localized.h"

namespace ostrel::VomoTexts {

QString dismiss() { return vomoPick(AppLocalizationScope::instance().texts(), "Dismiss", "Закрыть", "Закрити"); }
QString logoLabel() { return QStringLiteral("Ostrel"); }

QString keyHint(const QKeySequence &keys) { return keys.toString(QKeySequence::NativeText); }
QKeySequence paletteKeys() { return QKeySequence(Qt::CTRL | Qt::Key_K); }

} // namespace ostrel::VomoTexts
