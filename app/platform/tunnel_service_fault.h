#pragma once

#include <QString>
#include <optional>
#include <string>

// Why koruvpn-tunneld cannot be used from this session, as a fresh install
// meets it. The host answers "connect" with an error whose code is
// tunnelServiceFaultCode(); the engine gives up the whole connect on it, and
// the user is told which it is and how to fix it.
enum class TunnelServiceFault {
    notInstalled,  // no socket, and no koruvpn-tunneld program on the machine
    notRunning,    // no socket, or a socket nobody listens on
    refused,       // the socket or the service turns this user away
    otherUser,     // another user's tunnel holds the machine's one tunnel
};

std::string tunnelServiceFaultCode(TunnelServiceFault fault);
std::optional<TunnelServiceFault> tunnelServiceFaultFromCode(const std::string& code);

// The text shown under the connect button, in the main screen's language
// ("ko", "zh", "ja"; English otherwise).
QString tunnelServiceFaultMessage(TunnelServiceFault fault, const QString& languageCode);
