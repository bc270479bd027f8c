// Texts chosen at their use site by the language of the active texts: Ukrainian, else Russian, else English.
#pragma once

#include "l10n/app_localizations.h"

#include <QString>

namespace ostrel {

[[nodiscard]] inline QString vomoPick(const AppLocalizations &texts, const char *en, const char *ru, const char *uk)
{
    switch (texts.language()) {
    case AppLanguage::Uk: return QString::fromUtf8(uk);
    case AppLanguage::Ru: return QString::fromUtf8(ru);
    case AppLanguage::En: break;
    }
    return QString::fromUtf8(en);
}

} // namespace ostrel
