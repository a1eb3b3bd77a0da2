#pragma once

#include <QWidget>
#include <functional>
#include <memory>

#include "app/app_router.h"
#include "app/providers/vpn_provider.h"

namespace async {
class Scheduler;
}

// The root of the application's widgets: owns the one state holder, made when
// the first screen asks for it (the router does, on its first build), and the
// router below it. Everything App shows lives inside it.
class KoruVpnApp : public QWidget {
    Q_OBJECT
public:
    using StateFactory = std::function<std::unique_ptr<AppStateHolder>()>;
    // A screen of the router, given the application so it can reach the state holder.
    using AppScreenFactory = std::function<QWidget*(KoruVpnApp& app, QWidget* parent)>;

    struct Screens {
        AppScreenFactory vpn;
        AppScreenFactory login;
        // The splash is the application's own unless a test replaces it.
        AppScreenFactory splash;
    };

    KoruVpnApp(async::Scheduler& scheduler, StateFactory stateFactory, Screens screens, QWidget* parent = nullptr);
    ~KoruVpnApp() override;

    // The one state holder; made on first use, kept as long as the application.
    AppStateHolder& provider();
    bool hasProvider() const { return static_cast<bool>(_provider); }
    AppRouter* router() const { return _router; }
    async::Scheduler& scheduler() const { return _scheduler; }

private:
    async::Scheduler& _scheduler;
    StateFactory _stateFactory;
    std::unique_ptr<AppStateHolder> _provider;
    AppRouter* _router = nullptr;
};

// The application's VpnProvider as the shell's state holder: routes by its
// session and start-up flags and passes on every notification.
class VpnProviderStateHolder final : public AppStateHolder {
public:
    explicit VpnProviderStateHolder(std::unique_ptr<VpnProvider> provider);
    ~VpnProviderStateHolder() override;

    bool isInitializing() const override { return _provider->isInitializing(); }
    bool isLoggedIn() const override { return _provider->isLoggedIn(); }
    VpnProvider& vpnProvider() const { return *_provider; }
    VpnProvider& provider() const { return *_provider; }

private:
    std::unique_ptr<VpnProvider> _provider;
    VpnProvider::Subscription _listening;
};
