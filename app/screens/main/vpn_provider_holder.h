#pragma once

#include <memory>

#include "app/app_router.h"
#include "app/koru_vpn_app.h"
#include "app/providers/vpn_provider.h"
#include "app/screens/main/vpn_screen.h"

// The application's VpnProvider as the shell's state holder: the router reads
// the two routing facts and rebuilds on every notification of the provider.
class VpnProviderHolder final : public AppStateHolder {
    Q_OBJECT
public:
    explicit VpnProviderHolder(std::unique_ptr<VpnProvider> provider);
    ~VpnProviderHolder() override;

    VpnProvider& provider() const { return *_provider; }
    bool isInitializing() const override { return _provider->isInitializing(); }
    bool isLoggedIn() const override { return _provider->isLoggedIn(); }

private:
    std::unique_ptr<VpnProvider> _provider;
    VpnProvider::Subscription _subscription;
};

// The router's "vpn" screen: the main screen on the application's provider.
// While the application's state holder is not a VpnProviderHolder (before the
// provider exists) an empty page stands in.
KoruVpnApp::AppScreenFactory vpnScreenRoute(VpnScreenEnvironment environment);
