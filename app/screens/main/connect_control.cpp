/*
 * Keeps the decision apart from the action: the first function only reads the provider, so it can
 * be asked at will, and the second starts what the answer allows.
 */
#include "app/screens/main/connect_control.h"

#include "app/providers/vpn_provider.h"
#include "app/screens/main/vpn_screen_servers.h"

ConnectPress connectPressOutcome(const VpnProvider& provider, const async::Scheduler& scheduler) {
    // From the first moment of a sign-out the session is over for a connect.
    if (!provider.isLoggedIn() || provider.isSigningOut()) return ConnectPress::signedOut;
    if (provider.isQuitting()) return ConnectPress::busy;
    const VpnState state = provider.vpnState();
    // Comes before the subscription check, so a user whose plan has run out can still disconnect.
    if (state == VpnState::connected) return ConnectPress::disconnect;
    if (isActive(state)) return ConnectPress::busy;
    // A user not yet known is let through; only a known one without an active subscription is
    // refused.
    if (const auto& user = provider.user(); user && !user->hasActiveSubscription(scheduler))
        return ConnectPress::expired;
    // Finding no server is no refusal: the press still connects.
    const std::optional<VpnServer> server = provider._resolveSelectedServer();
    if (server && vpnscreen::isBusy(*server)) return ConnectPress::overloaded;
    return ConnectPress::connect;
}

ConnectPress pressConnectControl(VpnProvider& provider, const async::Scheduler& scheduler) {
    const ConnectPress outcome = connectPressOutcome(provider, scheduler);
    if (outcome == ConnectPress::connect)
        (void)provider.connectVpn();
    else if (outcome == ConnectPress::disconnect)
        (void)provider.disconnectVpn();
    return outcome;
}
