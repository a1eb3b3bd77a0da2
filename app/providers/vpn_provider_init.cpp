// VpnProvider: the start-up driver. Every limit here only stops the waiting;
// the step goes on in the background and its late result is dropped.

#include <array>

#include "app/platform/preferences.h"
#include "app/platform/secure_store.h"
#include "app/providers/vpn_provider.h"
#include "app/services/vpn_service.h"

using namespace std::chrono_literals;

namespace {

QString truth(bool b) {
    return b ? QStringLiteral("true") : QStringLiteral("false");
}

// The limits of the single steps can add up to more than this. On the full path two checks with
// repairs, the disconnect and the last check may take 3 + 8 + 3 + 3 + 8 + 3 = 28 s, so the splash
// screen can close while start-up is still running.
constexpr auto kWatchdog = 20s;
constexpr auto kCheckLimit = 3s;
constexpr auto kRepairLimit = 8s;

const QString kCleanupSkipped =
    QStringLiteral("⏭️ Startup: a connection was asked for meanwhile — leftover-tunnel clean-up skipped");

// The connectivity check of start-up: at most 3 s, a late answer is dropped.
async::Task<bool> checkWithin(async::Scheduler& s, VpnService& vpn) {
    // No value means that the wait ran out, which counts as no network.
    const std::optional<bool> ok =
        co_await async::withTimeout(s, vpn.checkInternetConnectivity(kCheckLimit), kCheckLimit);
    co_return ok.value_or(false);
}

async::Task<> ignoreErrors(async::Task<bool> task) {
    try {
        co_await task;
    } catch (...) {
    }
}

}  // namespace

async::Task<> VpnProvider::_init() try {
    const UserIntent::Ticket alive = _session.lifetime();
    log(QStringLiteral("🚀 VpnProvider._init() started"));
    log(QStringLiteral("   isLoggedIn=%1, isInitializing=%2").arg(truth(_f.isLoggedIn), truth(_f.isInitializing)));
    async::Timer watchdog = _scheduler.singleShot(kWatchdog, [this, alive] {
        if (!alive || !_f.isInitializing) return;
        log(QStringLiteral("⚠️ Init timeout (20s) — forcing splash screen end"));
        _f.isInitializing = false;
        notifyListeners();
    });
    try {
        co_await alive(_initInternal());
    } catch (const std::exception&) {
        log(QStringLiteral("🔴 Init error: ") + _errorText(std::current_exception()));
    }
    watchdog.cancel();
    if (_f.isInitializing) {
        _f.isInitializing = false;
        log(QStringLiteral("✅ VpnProvider._init() done, isLoggedIn=%1").arg(truth(_f.isLoggedIn)));
        log(QStringLiteral("🖼️  Splash screen closing — main screen will now appear"));
        notifyListeners();
    }
} catch (const UserIntent::Stopped&) {
    co_return;
}

async::Task<> VpnProvider::_migrateSecureItems() try {
    static const std::array<const char*, 4> kSecureKeys{"saved_password", "auth_token", "refresh_token",
                                                        "cached_vpn_config"};
    const UserIntent::Ticket alive = _session.lifetime();
    for (const char* k : kSecureKeys) {
        const QString key = QString::fromLatin1(k);
        if (!_prefs.contains(key)) continue;
        const std::optional<QString> value = _prefs.getString(key);
        try {
            const std::optional<QString> held = co_await alive(_secure.read(key));
            if (value && (!held || held->isEmpty())) co_await alive(_secure.write(key, *value));
        } catch (const std::exception&) {
            // Keep the old copy: removing it now would lose the secret for good.
            log(QStringLiteral("⚠️ Could not move %1 to the secure store: %2")
                    .arg(key, _errorText(std::current_exception())));
            continue;
        }
        _prefs.remove(key);
        log(QStringLiteral("🔐 Moved %1 from preferences to the secure store").arg(key));
    }
} catch (const UserIntent::Stopped&) {
    co_return;
}

async::Task<> VpnProvider::_initInternal() try {
    log(QStringLiteral("🚀 VpnProvider._initInternal() started"));
    // Start-up works for the session it may sign in: the user's own sign-in
    // or a sign-out ends it wherever it waits.
    const UserIntent::Ticket alive = _session.ticket();
    // A connection the user asked for is never taken down as a leftover:
    // once the splash has gone, the user may connect before this is done.
    const UserIntent::Ticket noConnectYet = _vpn.intent().ticket();
    co_await alive(_migrateSecureItems());

    const std::optional<QString> savedToken = co_await alive(_readSecure(QStringLiteral("auth_token")));
    log(QStringLiteral("   saved auth_token present: ") + truth(savedToken && !savedToken->isEmpty()));

    _f.saveCredentials = _prefs.getBool(QStringLiteral("save_credentials")).value_or(false);

    const QString storedLanguage = _prefs.getString(QStringLiteral("language_code")).value_or(QString());
    _f.languageCode = storedLanguage.isEmpty() ? _detectSystemLanguage() : storedLanguage;
    log(QStringLiteral("   language: ") + _f.languageCode);

    try {
        std::optional<VpnConfig> cached = co_await alive(_readCachedVpnConfig());
        if (cached) {
            _f.vpnConfig = std::move(cached);
            log(QStringLiteral("✓ Cached VPN config loaded: %1:%2 (fresh=%3)")
                    .arg(_f.vpnConfig->serverHost())
                    .arg(_f.vpnConfig->serverPort())
                    .arg(truth(_cachedConfigIsFresh())));
        }
    } catch (const std::exception&) {
        log(QStringLiteral("⚠️ Failed to load cached VPN config: ") + _errorText(std::current_exception()));
    }

    _f.savedUsername = _prefs.getString(QStringLiteral("saved_username")).value_or(QString());
    const std::optional<QString> savedPassword = co_await alive(_readSecure(QStringLiteral("saved_password")));
    _f.savedPassword = savedPassword.value_or(QString());

    _f.saveSelectedServer = _prefs.getBool(QStringLiteral("save_selected_server")).value_or(false);
    _f.autoConnect = _prefs.getBool(QStringLiteral("auto_connect")).value_or(false);
    // Not waited for: the service may be slow or away, and the start must not.
    (void)_refreshLockdown();

    const bool fastLogin = _f.saveCredentials && !_f.savedUsername.isEmpty() && !_f.savedPassword.isEmpty();

    log(QStringLiteral("🔍 Startup: checking network first..."));
    try {
        const bool ok = co_await alive(checkWithin(_scheduler, _vpn));
        if (ok) {
            log(QStringLiteral("✓ Network OK on startup"));
        } else {
            log(QStringLiteral("⚠️ Network down on startup — running repairNetwork first"));
            try {
                const std::optional<bool> done =
                    co_await alive(async::withTimeout(_scheduler, _vpn.repairNetwork(), kRepairLimit));
                if (!done) log(QStringLiteral("⚠️ repairNetwork timed out"));
            } catch (const std::exception&) {
                log(QStringLiteral("⚠️ repairNetwork error: ") + _errorText(std::current_exception()));
            }
        }
    } catch (const std::exception&) {
        log(QStringLiteral("⚠️ Startup network check error: ") + _errorText(std::current_exception()));
    }

    if (fastLogin) {
        log(QStringLiteral("⚡ Auto-login saved — attempting login before full init"));
        try {
            co_await alive(_tryAutoLogin());
            if (_f.isLoggedIn) {
                log(QStringLiteral("✅ Fast auto-login OK — finishing full init before showing main screen"));
                co_await alive(_finishInitInBackground(noConnectYet));
                log(QStringLiteral("✅ VpnProvider._initInternal() fast path done"));
                co_return;
            }
            log(QStringLiteral("⚠️ Fast auto-login failed — proceeding with full init"));
        } catch (const std::exception&) {
            log(QStringLiteral("⚠️ Fast auto-login error: ") + _errorText(std::current_exception()));
        }
    }

    co_await alive(_loadCachedServers());
    if (_f.saveSelectedServer && !_f.servers.isEmpty()) {
        _restoreSelection(_prefs.getString(QStringLiteral("selected_server_id")));
        _f.serverCandidates = _getServerCandidates(_f.selection);
    }

    if (!noConnectYet) {
        log(kCleanupSkipped);
    } else {
        try {
            const bool done = co_await alive(async::withTimeout(_scheduler, _vpn.disconnect(), 3s));
            if (!done) log(QStringLiteral("⚠️ Startup disconnect timed out (3s) — proceeding"));
        } catch (const std::exception&) {
            log(QStringLiteral("⚠️ Startup disconnect failed: ") + _errorText(std::current_exception()));
        }
        log(QStringLiteral("✓ Startup VPN cleanup complete"));
    }

    log(QStringLiteral("🔍 Checking network state at app startup..."));
    try {
        const bool ok = co_await alive(checkWithin(_scheduler, _vpn));
        if (ok) {
            log(QStringLiteral("✓ Network OK at startup"));
        } else {
            log(QStringLiteral(
                "⚠️ Network not working at startup — running repairNetwork (WFP/routing cleanup)"));
            log(QStringLiteral("   This may be caused by a previous VPN session that ended unexpectedly."));
            bool repairFailed = false;
            try {
                const std::optional<bool> done =
                    co_await alive(async::withTimeout(_scheduler, _vpn.repairNetwork(), kRepairLimit));
                if (!done) log(QStringLiteral("⚠️ repairNetwork timed out at startup"));
            } catch (const std::exception&) {
                repairFailed = true;
                log(QStringLiteral("⚠️ repairNetwork failed at startup: ") + _errorText(std::current_exception()));
            }
            if (!repairFailed) {
                const bool after = co_await alive(checkWithin(_scheduler, _vpn));
                log(QStringLiteral("   After repair: network ") +
                    (after ? QStringLiteral("restored") : QStringLiteral("still not working")));
            }
        }
    } catch (const std::exception&) {
        log(QStringLiteral("⚠️ Startup network check error: ") + _errorText(std::current_exception()));
    }

    co_await alive(_vpn.initSplitTunnel());
    _startPeriodicServerUpdate();
    co_await alive(async::sleep(_scheduler, 800ms));
    if (!fastLogin) co_await alive(_tryAutoLogin());
    log(QStringLiteral("✅ VpnProvider._initInternal() done"));
} catch (const UserIntent::Stopped&) {
    co_return;
}

async::Task<> VpnProvider::_finishInitInBackground(UserIntent::Ticket noConnectYet) try {
    const UserIntent::Ticket alive = _session.ticket();
    try {
        std::optional<VpnConfig> cached = co_await alive(_readCachedVpnConfig());
        if (cached) _f.vpnConfig = std::move(cached);
    } catch (const std::exception&) {
    }

    try {
        co_await alive(_loadCachedServers());
        if (_f.saveSelectedServer && !_f.servers.isEmpty()) {
            _restoreSelection(_prefs.getString(QStringLiteral("selected_server_id")));
            _f.serverCandidates = _getServerCandidates(_f.selection);
        }

        if (!noConnectYet) {
            log(kCleanupSkipped);
        } else {
            log(QStringLiteral("🧹 Startup: cleaning up any leftover tunnel..."));
            try {
                (void)co_await alive(async::withTimeout(_scheduler, _vpn.disconnect(), 5s));
            } catch (const std::exception&) {
            }

            log(QStringLiteral("🔍 Startup: verifying network is fully restored..."));
            bool restored = false;
            for (int attempt = 0; attempt < 5; ++attempt) {
                restored = co_await alive(checkWithin(_scheduler, _vpn));
                if (restored) break;
                if (attempt == 1) {
                    log(QStringLiteral("🧹 Startup: network not ready — running repairNetwork"));
                    co_await alive(ignoreErrors(_vpn.repairNetwork()));
                }
                co_await alive(async::sleep(_scheduler, 2s));
            }
            log(QStringLiteral("✅ Startup: network ") +
                (restored ? QStringLiteral("fully restored") : QStringLiteral("not confirmed (proceeding anyway)")));
        }

        co_await alive(_vpn.initSplitTunnel(true));

        if (_f.servers.isEmpty()) {
            log(QStringLiteral("🔄 Fetching initial server list from API..."));
            try {
                const bool done = co_await alive(async::withTimeout(_scheduler, refreshServerList(true), 10s));
                if (!done) log(QStringLiteral("⚠️ Initial server list fetch timed out — using cached data"));
            } catch (const std::exception&) {
                log(QStringLiteral("⚠️ Initial server list fetch failed — using cached data: ") +
                    _errorText(std::current_exception()));
            }
        } else {
            log(QStringLiteral("📋 Server list already loaded from login — skipping initial fetch"));
        }

        _startPeriodicServerUpdate();
        log(QStringLiteral("✅ Background init complete — app ready"));
    } catch (const std::exception&) {
        log(QStringLiteral("⚠️ Background init error: ") + _errorText(std::current_exception()));
    }
} catch (const UserIntent::Stopped&) {
    co_return;
}
