// The shell's hooks over the real account: the administration service, the stored alert level, system
// notifications through the host and the feedback report.
#pragma once

#include "presentation/shell/shell_ports.h"

namespace ostrel {

class ChatDatabase;
class XmppService;

[[nodiscard]] ShellHooks standardShellHooks(XmppService *xmpp, ChatDatabase *db, const QString &defaultDomain);

} // namespace ostrel
