// VpnProvider: construction, change notification, the language table and
// the end of the provider's life.

#include "app/providers/vpn_provider.h"

#include <QLocale>

#include "app/platform/preferences.h"
#include "app/platform/secure_store.h"
#include "app/services/server_storage_service.h"
#include "app/services/vpn_service.h"
#include "app/services/web_api_service.h"

namespace {

SupportedLanguage language(const char* code, const char* name) {
    const QString n = QString::fromUtf8(name);
    return {QString::fromLatin1(code), n, n};
}

}  // namespace

const QList<SupportedLanguage> supportedLanguages{
    language("ko", "한국어"),        language("en", "English"),          language("zh", "中文"),
    language("ja", "日本語"),        language("ar", "العربية"),          language("cs", "Čeština"),
    language("de", "Deutsch"),       language("es", "Español"),          language("fr", "Français"),
    language("hi", "हिन्दी"),         language("id", "Bahasa Indonesia"), language("it", "Italiano"),
    language("ms", "Bahasa Melayu"), language("nl", "Nederlands"),       language("pl", "Polski"),
    language("pt", "Português"),     language("ru", "Русский"),          language("sv", "Svenska"),
    language("th", "ไทย"),           language("tr", "Türkçe"),           language("uk", "Українська"),
    language("vi", "Tiếng Việt"),
};

// Leaves localeName unset and runStartup at its default, so the system locale is used and start-up
// runs. The pointers refer to process-wide instances that the provider does not own.
VpnProvider::Dependencies VpnProvider::applicationDependencies(const Facilities& facilities) {
    Dependencies d;
    d.facilities = facilities;
    d.vpn = &VpnService::instance();
    d.api = &WebApiService::instance();
    d.storage = &ServerStorageService::instance();
    return d;
}

// The scheduler, preferences, secure store, engine, API client and cache are dereferenced without
// a check, so these pointers must be set and must outlive the provider.
VpnProvider::VpnProvider(Dependencies d)
    : _scheduler(*d.facilities.scheduler),
      _facilities(d.facilities),
      _prefs(*d.facilities.preferences),
      _secure(*d.facilities.secureStore),
      _vpn(*d.vpn),
      _api(*d.api),
      _storage(*d.storage),
      _localeNameFn(std::move(d.localeName)) {
    // Subscribed before the engine's listeners are started below, so that what they report first
    // already finds its handler.
    _stateSubscription = _vpn.stateStream().subscribe([this](const VpnState& s) { _onVpnState(s); });
    _statsSubscription = _vpn.statsStream().subscribe([this](const VpnStats& s) { _onStats(s); });
    // The debug panel reads the log itself.
    _logSubscription = _vpn.logStream().subscribe([](const QString&) {});
    _networkSubscription =
        _vpn.networkAvailabilityStream().subscribe([this](const bool& a) { _onNetworkAvailability(a); });
    // The engine can hold this callback longer than the provider lives, so the ticket is tested
    // before the provider is touched.
    _vpn.onAutoReconnectFailed = [this, alive = _session.lifetime()] {
        if (alive) onAutoReconnectFailed();
    };
    _vpn.startNativeLogListener();
    _vpn.startHostStateListener();
    _vpn.startNetworkMonitoring();
    // Comes last because start-up relies on the members and subscriptions above. A constructor
    // cannot await it, so it goes on by itself.
    if (d.runStartup) (void)_init();
}

VpnProvider::~VpnProvider() {
    // The engine outlives the provider: what it runs goes on and keeps it
    // usable, while the provider's own flows, bound to its life, stop.
    _session.end();
    _stateSubscription.cancel();
    _statsSubscription.cancel();
    _logSubscription.cancel();
    _networkSubscription.cancel();
    // After dispose() the callback stays with the engine, where its ticket, stale since end()
    // above, turns a late call into nothing.
    if (!_disposed) _vpn.onAutoReconnectFailed = nullptr;
}

VpnProvider::Subscription VpnProvider::addListener(std::function<void()> listener) {
    return _listeners.subscribe([l = std::move(listener)](const int&) { l(); });
}

void VpnProvider::notifyListeners() {
    _listeners.add(0);
}

void VpnProvider::log(const QString& message) {
    _vpn.log(message);
}

QString VpnProvider::_errorText(std::exception_ptr error) {
    return VpnService::_errorText(std::move(error));
}

bool VpnProvider::_isSessionRejected(std::exception_ptr error) {
    return WebApiService::isSessionRejected(error);
}

std::optional<QString> VpnProvider::_localeName() const {
    // A supplied function has the last word: when it answers none, the system locale is not tried.
    if (_localeNameFn) return _localeNameFn();
    const QString name = QLocale::system().name();
    if (name.isEmpty()) return std::nullopt;
    return name;
}

void VpnProvider::_onStats(const VpnStats& stats) {
    _f.stats = stats;
    notifyListeners();
}

void VpnProvider::dispose() {
    if (_disposed) return;
    _disposed = true;
    _f.reconnectTimer.cancel();
    _f.serverUpdateTimer.cancel();
    // The subscriptions go before the engine is disposed, so that state changes it makes while
    // closing do not come back into this object.
    _stateSubscription.cancel();
    _statsSubscription.cancel();
    _logSubscription.cancel();
    _networkSubscription.cancel();
    _vpn.dispose();
    _listeners.close();
}

// Answers none both for an absent item and for a failed read; the log tells them apart. The ticket
// follows the provider's life, not the sign-in, so a sign-out does not cut the read short. If the
// provider ends meanwhile, the outer handler answers without touching a member.
async::Task<std::optional<QString>> VpnProvider::_readSecure(QString key) try {
    const UserIntent::Ticket alive = _session.lifetime();
    try {
        co_return co_await alive(_secure.read(key));
    } catch (const std::exception&) {
        log(QStringLiteral("⚠️ Secure store read failed (%1): %2").arg(key, _errorText(std::current_exception())));
    }
    co_return std::nullopt;
} catch (const UserIntent::Stopped&) {
    co_return std::nullopt;
}

async::Task<bool> VpnProvider::_writeSecure(QString key, QString value) try {
    const UserIntent::Ticket alive = _session.lifetime();
    try {
        // False means not known to be stored: the store refused, or the provider ended while the
        // write was still under way.
        co_await alive(_secure.write(key, value));
        co_return true;
    } catch (const std::exception&) {
    }
    co_return false;
} catch (const UserIntent::Stopped&) {
    co_return false;
}

// The caller is not told of a failure, so it must not take the return as proof that the item is
// gone.
async::Task<> VpnProvider::_removeSecure(QString key) try {
    const UserIntent::Ticket alive = _session.lifetime();
    try {
        co_await alive(_secure.remove(key));
    } catch (const std::exception&) {
        log(QStringLiteral("⚠️ Secure store remove failed (%1): %2")
                .arg(key, _errorText(std::current_exception())));
    }
} catch (const UserIntent::Stopped&) {
    co_return;
}
