#include "presentation/widgets/vomo_texts.h"

namespace ostrel::VomoTexts {

QString dismiss() { return QStringLiteral("Dismiss"); }
QString logoLabel() { return QStringLiteral("Ostrel"); }

} // namespace ostrel::VomoTexts
