/*
 * Connects the account screens to the rest of the application by wrapping the provider's session
 * operations in callbacks and supplying a way to open web addresses. The callbacks hold a plain
 * pointer to the provider, so it must outlive the context and its copies. What forProvider does
 * not set, such as subscriptionScreen and exitProcess, keeps the header's default.
 */
#include "app/screens/account/account_context.h"

#include <QDesktopServices>

#include "app/platform/client_settings.h"
#include "app/platform/facilities.h"
#include "app/providers/vpn_provider.h"

UrlOpener UrlOpener::system() {
    UrlOpener o;
    // The desktop has no way to ask ahead; a well-formed web address is
    // taken as openable and the opening itself reports failure.
    o.canOpen = [](const QUrl& url) {
        return url.isValid() && (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http"));
    };
    o.open = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    return o;
}

AccountScreenContext AccountScreenContext::forProvider(VpnProvider& provider, const Facilities& facilities) {
    // Facilities without settings fall back to the current ones.
    const ClientSettings& settings = facilities.settings ? *facilities.settings : ClientSettings::current();
    AccountScreenContext c;
    c.scheduler = facilities.scheduler;
    c.api = &provider.webApi();
    c.preferences = facilities.preferences;
    c.secureStore = facilities.secureStore;
    c.accountWebBaseUrl = settings.accountWebBaseUrl();
    c.productWebSite = settings.productWebSite;
    VpnProvider* p = &provider;
    c.handleWebLoginSuccess = [p](QString loginJson, bool newAccount) {
        return p->handleWebLoginSuccess(
            std::move(loginJson), false,
            newAccount ? VpnProvider::LoginOrigin::newAccount : VpnProvider::LoginOrigin::signIn);
    };
    c.setSaveCredentials = [p](QString username, QString password) {
        return p->setSaveCredentials(std::move(username), std::move(password));
    };
    c.isLoggedIn = [p] { return p->isLoggedIn(); };
    c.sessionError = [p] { return p->errorMessage(); };
    return c;
}
