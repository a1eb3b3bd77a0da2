#pragma once

#include <memory>

#include "app/app_router.h"
#include "app/koru_vpn_app.h"
#include "app/providers/vpn_provider.h"
#include "app/screens/main/vpn_screen.h"

// The main screen reaches the provider through the shell's adapter.
using VpnProviderHolder = VpnProviderStateHolder;

// The router's "vpn" screen: the main screen on the application's provider.
// While the application's state holder is not the provider's adapter (before
// the provider exists) an empty page stands in.
KoruVpnApp::AppScreenFactory vpnScreenRoute(VpnScreenEnvironment environment);
