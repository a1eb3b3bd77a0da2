/*
 * Turns an environment into a screen factory for the router; a null scheduler is replaced by the
 * application's in a copy made per call.
 */
#include "app/screens/main/vpn_provider_holder.h"

KoruVpnApp::AppScreenFactory vpnScreenRoute(VpnScreenEnvironment environment) {
    return [environment](KoruVpnApp& app, QWidget* parent) -> QWidget* {
        auto* holder = dynamic_cast<VpnProviderHolder*>(&app.provider());
        if (!holder) return new QWidget(parent);
        VpnScreenEnvironment env = environment;
        if (!env.scheduler) env.scheduler = &app.scheduler();
        return new VpnScreen(holder->provider(), env, parent);
    };
}
