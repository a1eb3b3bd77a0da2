// The split-tunnel setting and the country address-range list: loaded from
// the preferences, refreshed weekly from the service, and passed through.

#include "app/platform/client_settings.h"
#include "app/platform/http_client.h"
#include "app/platform/preferences.h"
#include "app/services/vpn_service.h"

using namespace std::chrono_literals;

namespace {
// Seven days in milliseconds: 7 × 24 × 60 × 60 × 1000. The unit has to stay that of wallMillis(),
// since the two are compared directly.
constexpr qint64 kCidrMaxAgeMs = 604'800'000;  // 7 days
const QString kEnabledKey = QStringLiteral("split_tunnel_enabled");
const QString kListKey = QStringLiteral("china_cidr_list");
const QString kUpdatedKey = QStringLiteral("china_cidr_updated_at");
}  // namespace

// Loads the stored setting first and then decides whether the list needs a refresh, so the members
// hold usable values even if the refresh fails or is put off.
async::Task<> VpnService::initSplitTunnel(bool waitForRefresh) try {
    const UserIntent::Ticket alive = _intent.lifetime();
    Preferences& prefs = *_facilities.preferences;
    // With nothing stored, the setting counts as on, the list is empty and the time is 0. The
    // empty list alone is then enough to ask for a refresh below.
    _splitTunnelEnabled = prefs.getBool(kEnabledKey).value_or(true);
    _chinaCidrList = prefs.getStringList(kListKey).value_or(QStringList{});
    _chinaCidrUpdatedAt = prefs.getInt(kUpdatedKey).value_or(0);
    log(QStringLiteral("📋 Split tunnel: enabled=%1, cidrCount=%2")
            .arg(_splitTunnelEnabled ? QStringLiteral("true") : QStringLiteral("false"))
            .arg(_chinaCidrList.size()));
    // A list saved 6 days ago has an age of 518'400'000 ms and is kept; one of 8 days, 691'200'000
    // ms, is refreshed. An age of exactly 7 days still counts as fresh.
    if (!_chinaCidrList.isEmpty() && _scheduler.wallMillis() - _chinaCidrUpdatedAt <= kCidrMaxAgeMs) co_return;

    if (waitForRefresh) {
        log(QStringLiteral("📋 China CIDR refresh needed — waiting for completion before splash end"));
        co_await alive(_refreshChinaCidrList());
    } else {
        // The caller does not wait here. The task is dropped, so the outcome of this refresh shows
        // in the log, the members and the preferences, not in a result.
        _cidrRefreshTimer = _scheduler.singleShot(5s, [this] { (void)_refreshChinaCidrList(); });
    }
} catch (const UserIntent::Stopped&) {
    co_return;
}

// Replaces the list only after a 200 reply with at least one usable line. On other outcomes the
// old list and its timestamp stay, so the next start finds it just as old and tries again.
async::Task<> VpnService::_refreshChinaCidrList() try {
    const UserIntent::Ticket alive = _intent.lifetime();
    log(QStringLiteral("🔄 Refreshing China CIDR list from server..."));
    // Declared outside the try so that the close at the end also covers a failed request. It is
    // still null when create() itself threw.
    std::unique_ptr<HttpClient> client;
    try {
        client = _facilities.http->create(15s, 15s);
        HttpRequest request;
        request.url = QUrl(_facilities.settings->apiBaseUrl() + QStringLiteral("/static/china_ip_list.txt"));
        request.headers.append(qMakePair(QByteArray("Accept"), QByteArray("text/plain")));
        request.headTimeout = 15s;
        request.bodyTimeout = 15s;
        // The limits for head and body could add up to 30 s. This outer one holds the whole
        // exchange to 15 s, and an empty result means it ran out.
        const auto response = co_await alive(async::withTimeout(_scheduler, client->send(std::move(request)), 15s));
        if (!response) throw VpnTimeoutError("China CIDR list not received within 15s");

        if (response->status == 200 && !response->body.isEmpty()) {
            QStringList cidrs;
            for (const QString& raw : QString::fromUtf8(response->body).split(QLatin1Char('\n'))) {
                const QString line = raw.trimmed();
                if (line.isEmpty() || line.startsWith(QLatin1Char('#')) || !line.contains(QLatin1Char('/'))) continue;
                cidrs << line;
            }
            if (!cidrs.isEmpty()) {
                // One clock reading serves both the preferences and the member, so the two ages
                // agree.
                const qint64 now = _scheduler.wallMillis();
                _facilities.preferences->setStringList(kListKey, cidrs);
                _facilities.preferences->setInt(kUpdatedKey, now);
                _chinaCidrList = cidrs;
                _chinaCidrUpdatedAt = now;
                log(QStringLiteral("✅ China CIDR list refreshed: %1 CIDRs").arg(cidrs.size()));
                client->close();
                co_return;
            }
        }
        if (response->status == 404)
            log(QStringLiteral("📋 China CIDR list not available on server (404) — using cached/default"));
        else
            log(QStringLiteral("⚠️ Failed to refresh China CIDR list: status=%1").arg(response->status));
    } catch (const std::exception&) {
        log(QStringLiteral("📋 China CIDR list refresh skipped: ") + _errorText(std::current_exception()));
    }
    if (client) client->close();
} catch (const UserIntent::Stopped&) {
    co_return;
}

// Returns the ranges unchanged in both modes. The flag picks the log line: a count for split mode,
// the ranges themselves for full mode.
QStringList VpnService::_applySplitTunnel(const QStringList& allowedIPs) {
    if (_splitTunnelEnabled)
        log(QStringLiteral("📋 Split tunnel mode (%1 CIDRs)").arg(allowedIPs.size()));
    else
        log(QStringLiteral("📋 Full tunnel mode (%1)").arg(allowedIPs.join(QStringLiteral(", "))));
    return allowedIPs;
}
