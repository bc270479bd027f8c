#include "presentation/shell/settings_contract.h"

namespace ostrel::VomoSettingsTabs {

bool isAdminTab(VomoSettingsTab tab)
{
    switch (tab) {
    case VomoSettingsTab::adminUsers:
    case VomoSettingsTab::adminRequests:
    case VomoSettingsTab::adminOnline:
    case VomoSettingsTab::adminArchive:
    case VomoSettingsTab::adminHost: return true;
    default: return false;
    }
}

QString name(VomoSettingsTab tab)
{
    switch (tab) {
    case VomoSettingsTab::connection: return QStringLiteral("connection");
    case VomoSettingsTab::profile: return QStringLiteral("profile");
    case VomoSettingsTab::appearance: return QStringLiteral("appearance");
    case VomoSettingsTab::notifications: return QStringLiteral("notifications");
    case VomoSettingsTab::privacy: return QStringLiteral("privacy");
    case VomoSettingsTab::about: return QStringLiteral("about");
    case VomoSettingsTab::adminUsers: return QStringLiteral("adminUsers");
    case VomoSettingsTab::adminRequests: return QStringLiteral("adminRequests");
    case VomoSettingsTab::adminOnline: return QStringLiteral("adminOnline");
    case VomoSettingsTab::adminArchive: return QStringLiteral("adminArchive");
    case VomoSettingsTab::adminHost: return QStringLiteral("adminHost");
    }
    return {};
}

} // namespace ostrel::VomoSettingsTabs
