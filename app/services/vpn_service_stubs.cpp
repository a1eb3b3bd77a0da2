// Placeholders for health monitoring and network change handling, so that the
// engine links and its callers run while those parts are being written. Each
// does the least that keeps the engine's own invariants: stopping cancels.

#include "app/services/vpn_service.h"

// Each half steps aside as soon as its real source is in the tree.
#if !__has_include("app/services/vpn_service_health.cpp")

void VpnService::_startInternalHealthCheck() {}

void VpnService::_stopInternalHealthCheck() { _healthTimer.cancel(); }

void VpnService::_runHealthCheck() {}

async::Task<bool> VpnService::_checkInternalHealth() { co_return false; }

async::Task<> VpnService::_handleEndpointFailure() { co_return; }

#endif

#if !__has_include("app/services/vpn_service_network.cpp")
void VpnService::startNetworkMonitoring() {}

void VpnService::_stopNetworkMonitoring() {
    _connectivitySubscription.cancel();
    _networkLossTimer.cancel();
    _networkChangeTimer.cancel();
}

void VpnService::_onConnectivityChanged(const ConnectivityKinds&) {}

async::Task<> VpnService::_onNetworkChangeTimerExpired() { co_return; }

async::Task<> VpnService::_verifyNetworkLostAndTeardown() { co_return; }

void VpnService::_onNetworkLost() {}

void VpnService::_onNetworkRestored() {}

async::Task<> VpnService::_handleNetworkSwitchReconnect() { co_return; }
#endif
