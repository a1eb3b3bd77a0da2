#pragma once

#include <QString>

// What the screens say about the tunnel service's block, in the main screen's
// language ("ko", "zh", "ja"; English otherwise).
namespace blocktexts {

// Under the status, while the client brings a full tunnel back.
QString reconnectingBlocked(const QString& languageCode);
// Under the status, while disconnected with the lockdown on.
QString lockdownBlocking(const QString& languageCode);
// Under the button, when the client gave up and the block lifted.
QString gaveUpUnblocked(const QString& languageCode);
// The lockdown switch and its explanation.
QString lockdownSwitch(const QString& languageCode);
QString lockdownSwitchDetail(const QString& languageCode);
QString lockdownFailed(const QString& languageCode);

}  // namespace blocktexts
