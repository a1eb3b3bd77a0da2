#include "app/screens/main/vpn_provider_holder.h"

VpnProviderHolder::VpnProviderHolder(std::unique_ptr<VpnProvider> provider) : _provider(std::move(provider)) {
    _subscription = _provider->addListener([this] { emit changed(); });
}

VpnProviderHolder::~VpnProviderHolder() {
    _subscription.cancel();
}

KoruVpnApp::AppScreenFactory vpnScreenRoute(VpnScreenEnvironment environment) {
    return [environment](KoruVpnApp& app, QWidget* parent) -> QWidget* {
        auto* holder = dynamic_cast<VpnProviderHolder*>(&app.provider());
        if (!holder) return new QWidget(parent);
        VpnScreenEnvironment env = environment;
        if (!env.scheduler) env.scheduler = &app.scheduler();
        return new VpnScreen(holder->provider(), env, parent);
    };
}
