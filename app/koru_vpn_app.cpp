/*
 * Builds the root widget around a router and supplies the state holder that the router and its
 * screens share. The holder is made lazily through provider(), so constructing the application
 * alone does not call the state factory. Below it, an adapter turns each notification of a
 * VpnProvider into the changed() signal.
 */
#include "app/koru_vpn_app.h"

#include <QVBoxLayout>
#include <stdexcept>

#include "app/splash_screen.h"

KoruVpnApp::KoruVpnApp(async::Scheduler& scheduler, StateFactory stateFactory, Screens screens, QWidget* parent)
    : QWidget(parent), _scheduler(scheduler), _stateFactory(std::move(stateFactory)) {
    auto bind = [this](AppScreenFactory f) -> ScreenFactory {
        // An empty factory stays empty; wrapped, it would look set and throw
        // std::bad_function_call when called.
        if (!f) return {};
        return [this, f = std::move(f)](QWidget* parent) { return f(*this, parent); };
    };
    RouterScreens routes;
    routes.splash =
        screens.splash
            ? bind(std::move(screens.splash))
            : ScreenFactory([this](QWidget* parent) -> QWidget* { return new SplashScreen(_scheduler, parent); });
    routes.vpn = bind(std::move(screens.vpn));
    routes.login = bind(std::move(screens.login));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    _router = new AppRouter(
        _scheduler, [this]() -> AppStateHolder& { return provider(); }, std::move(routes), this);
    layout->addWidget(_router);
}

// The router and its screens go first: they may still hold the state holder.
KoruVpnApp::~KoruVpnApp() {
    // Left to QWidget's destructor, the router would outlive _provider, since members are
    // destroyed before the base class deletes its children.
    delete _router;
    _router = nullptr;
}

AppStateHolder& KoruVpnApp::provider() {
    if (!_provider) {
        if (!_stateFactory) throw std::logic_error("KoruVpnApp has no state holder factory");
        // If the factory throws or answers null, _provider stays empty and the next call tries
        // again.
        _provider = _stateFactory();
        if (!_provider) throw std::logic_error("KoruVpnApp state holder factory answered none");
    }
    return *_provider;
}

VpnProviderStateHolder::VpnProviderStateHolder(std::unique_ptr<VpnProvider> provider)
    : _provider(std::move(provider)), _listening(_provider->addListener([this] { emit changed(); })) {}

// The subscription ends before the provider goes.
VpnProviderStateHolder::~VpnProviderStateHolder() {
    _listening = {};
}
