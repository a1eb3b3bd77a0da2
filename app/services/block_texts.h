#pragma once

#include <QString>

// What the screens say under the connect button about the tunnel service's
// block and about a tunnel that did not come, in the main screen's language
// ("ko", "zh", "ja"; English otherwise).
namespace blocktexts {

// Under the status, while the client brings a full tunnel back.
QString reconnectingBlocked(const QString& languageCode);
// Under the status, while disconnected with the lockdown on.
QString lockdownBlocking(const QString& languageCode);
// Under the button, when the client gave up and the block lifted.
QString gaveUpUnblocked(const QString& languageCode);
// Under the button, when a connect ended without a tunnel: the server never
// answered the handshake, answered but passed no traffic, or the tunnel
// could not be started at all.
QString serverDidNotAnswer(const QString& languageCode);
QString serverPassedNoTraffic(const QString& languageCode);
QString tunnelNotStarted(const QString& languageCode);
// Under the button, when a tunnel that was up went away and nothing brought it back.
QString connectionLost(const QString& languageCode);
// After one of those reasons, when the give-up lifted the block.
QString noLongerBlocked(const QString& languageCode);
// The lockdown switch and its explanation.
QString lockdownSwitch(const QString& languageCode);
QString lockdownSwitchDetail(const QString& languageCode);
QString lockdownFailed(const QString& languageCode);

}  // namespace blocktexts
