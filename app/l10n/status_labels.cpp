/*
 * Turns a status id into its caption, checking the id against the status table before building a
 * text key from it, so an unknown id gets the fallback caption rather than a raw key on screen.
 */
#include "l10n/status_labels.h"

#include "data/local/status_tables.h"
#include "l10n/app_localizations.h"

namespace ostrel {

QString stdStatusLabel(const AppLocalizations &texts, const QString &id)
{
    for (const StandardStatus &row : standardStatuses()) {
        if (row.id == id)
            return texts.text(("status.standard." + id).toStdString());
    }
    return texts.text("status.standard.online");
}

QString xStatusLabel(const AppLocalizations &texts, const QString &id)
{
    for (const XStatusAsset &row : xStatusAssets()) {
        if (row.id == id)
            return texts.text(("status.x." + id).toStdString());
    }
    return texts.text("status.x.unknown");
}

} // namespace ostrel
