/*
 * Makes the factory for the sign-in page, which fills each facility the caller left unset from
 * those the provider was built with.
 */
#include "app/screens/account/login_route.h"

#include "app/screens/account/native_login_screen.h"
#include "app/screens/main/vpn_provider_holder.h"

KoruVpnApp::AppScreenFactory loginScreenRoute(LoginRouteOptions options) {
    return [options](KoruVpnApp& app, QWidget* parent) -> QWidget* {
        auto* holder = dynamic_cast<VpnProviderHolder*>(&app.provider());
        if (!holder) return new QWidget(parent);
        VpnProvider& provider = holder->provider();
        Facilities f = options.facilities;
        const Facilities& built = provider._facilities;
        // Only the scheduler has a second fallback, the application's own, because the login page
        // dereferences it while it builds its logo. The other three stay unset in f when the
        // provider has none either.
        if (!f.scheduler) f.scheduler = built.scheduler ? built.scheduler : &app.scheduler();
        if (!f.preferences) f.preferences = built.preferences;
        if (!f.secureStore) f.secureStore = built.secureStore;
        if (!f.settings) f.settings = built.settings;
        AccountScreenContext context = AccountScreenContext::forProvider(provider, f);
        context.subscriptionScreen = options.subscriptionScreen;
        context.exitProcess = options.exitProcess;
        context.urlOpener = options.urlOpener;
        return new NativeLoginScreen(std::move(context), parent);
    };
}
