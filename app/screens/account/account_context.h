#pragma once

#include <QString>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <optional>

#include "async/scheduler.h"
#include "async/task.h"

class Preferences;
class SecureStore;
class VpnProvider;
class WebApiService;
struct Facilities;

// Opens addresses in the user's browser. canOpen answers whether the system
// has something to open the address with.
struct UrlOpener {
    std::function<bool(const QUrl&)> canOpen;
    std::function<bool(const QUrl&)> open;
    // QDesktopServices.
    static UrlOpener system();
};

// What the account screens need: their endpoints, the stores the sign-in
// screen remembers credentials in, and the state holder's session operations.
// The application builds it from its VpnProvider; tests give their own.
struct AccountScreenContext {
    async::Scheduler* scheduler = nullptr;
    WebApiService* api = nullptr;
    Preferences* preferences = nullptr;
    SecureStore* secureStore = nullptr;

    // "https://{account web host}" and the product web site shown as a caption.
    QString accountWebBaseUrl;
    QString productWebSite;

    // The state holder's session operations.
    // `newAccount`: the first sign-in of a sign-up, taken over though the
    // account has no plan yet.
    std::function<async::Task<>(QString loginJson, bool newAccount)> handleWebLoginSuccess;
    std::function<async::Task<>(QString username, QString password)> setSaveCredentials;
    std::function<bool()> isLoggedIn;
    // The holder's message for a sign-in it could not take over.
    std::function<std::optional<QString>()> sessionError;

    // The subscription screen a new account goes to; none: the sign-up page
    // just closes.
    std::function<QWidget*(QWidget* parent)> subscriptionScreen;

    UrlOpener urlOpener = UrlOpener::system();
    // Ends the process (the sign-in screen's close icon and window close).
    std::function<void(int status)> exitProcess;

    // The application's context: the provider's API client and the
    // facilities' stores and settings.
    static AccountScreenContext forProvider(VpnProvider& provider, const Facilities& facilities);
};
