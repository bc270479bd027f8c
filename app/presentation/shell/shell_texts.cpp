/*
 * Decodes the text for the language active at the call, with English as the fallback, so callers
 * must ask again after a change.
 */
#include "presentation/shell/shell_texts.h"

#include "l10n/app_localizations.h"

namespace ostrel {

QString pickText(ShellText en, ShellText ru, ShellText uk)
{
    switch (AppLocalizations::of().language()) {
    case AppLanguage::Uk: return QString::fromUtf8(uk.utf8);
    case AppLanguage::Ru: return QString::fromUtf8(ru.utf8);
    case AppLanguage::En: break;
    }
    return QString::fromUtf8(en.utf8);
}

} // namespace ostrel
