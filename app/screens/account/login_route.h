#pragma once

#include <QWidget>

#include <functional>

#include "app/koru_vpn_app.h"
#include "app/platform/facilities.h"
#include "app/screens/account/account_context.h"

struct LoginRouteOptions {
    // The stores and settings; unset members: those the provider was built
    // with, so the screen remembers credentials where the automatic sign-in
    // reads them.
    Facilities facilities;
    // The page a new account goes to after sign-up (the subscription screen).
    std::function<QWidget*(QWidget* parent)> subscriptionScreen;
    // Ends the process; unset: the event loop is left with the status.
    std::function<void(int status)> exitProcess;
    UrlOpener urlOpener = UrlOpener::system();
};

// The router's sign-in screen on the application's provider. While the
// application's state holder is not the provider's (before it exists) an
// empty page stands in.
KoruVpnApp::AppScreenFactory loginScreenRoute(LoginRouteOptions options = {});
