#include <gtest/gtest.h>

#include "app/screens/main/main_texts.h"
#include "app/screens/main/vpn_screen_servers.h"

using namespace vpnscreen;
using namespace std::chrono_literals;

namespace {
// Fields other than these three keep their defaults; tests that need a city, country or health
// flag set it afterwards. A missing region is not the same as a named one: it lets the country
// stand in for a label and puts the server under "other" in the region order.
VpnServer srv(const QString& id, std::optional<QString> region = std::nullopt, int users = 0) {
    VpnServer s;
    s.id = id;
    s.region = region;
    s.userCount = users;
    return s;
}
// No port is set here, so the 51820 expected in the debug text does not come from the test's
// input.
VpnConfig config(const QString& host, bool tcp, bool direct) {
    VpnConfig::Fields f;
    f.serverHost = host;
    f.useTcp = tcp;
    f.useDirectUdp = direct;
    return VpnConfig(f);
}
// Dividers become "-", so their positions are compared together with the labels. The trailing text
// is dropped, which is why the language code needs its own check.
QStringList labels(const QList<MenuEntry>& entries) {
    QStringList out;
    for (const MenuEntry& e : entries) out << (e.isDivider() ? QStringLiteral("-") : e.label);
    return out;
}
}  // namespace

TEST(MainFormatting, BytesAreWholeUnitsRoundedHalfUp) {
    // The unit is chosen before rounding: 1048575 bytes are still below 1 MB, so they are shown as
    // "1024 KB". Halves go up: 1535 / 1024 is 1.499 and gives 1, 1536 / 1024 is 1.5 and gives 2.
    // The last count does not fit in 32 bits.
    const std::pair<qint64, const char*> cases[] = {
        {0, "0 B"},           {1023, "1023 B"},       {1024, "1 KB"},
        {1535, "1 KB"},       {1536, "2 KB"},         {1048575, "1024 KB"},
        {1048576, "1 MB"},    {1572864, "2 MB"},      {1073741823, "1024 MB"},
        {1073741824, "1 GB"}, {5368709120LL, "5 GB"},
    };
    for (const auto& [count, text] : cases) EXPECT_EQ(_formatBytes(count), QString::fromUtf8(text)) << count;
}

TEST(MainFormatting, DurationsPadAndNeverWrapHours) {
    EXPECT_EQ(_formatDuration(59s), QStringLiteral("00:59"));
    // Parts of a second are cut off, not rounded, or this would read 04:10. The hours field
    // appears from 3600 s on, and it grows past 24 and past two digits instead of turning into
    // days.
    EXPECT_EQ(_formatDuration(4min + 9s + 999ms), QStringLiteral("04:09"));
    EXPECT_EQ(_formatDuration(3600s), QStringLiteral("01:00:00"));
    EXPECT_EQ(_formatDuration(27h + 13min + 5s), QStringLiteral("27:13:05"));
    EXPECT_EQ(_formatDuration(100h), QStringLiteral("100:00:00"));
}

TEST(MainFormatting, ProtocolLabelNamesTransportAndFamily) {
    EXPECT_EQ(_buildProtocolLabel(std::nullopt), QStringLiteral("KORUvpn"));
    // The suffix is "t" or "u" for the transport, then 4 or 6 from the form of the host address.
    // Only UDP labels add a third letter, "d" with the direct flag and "r" without it; the first
    // row sets the flag with TCP and gets no letter.
    struct Case {
        const char* host;
        bool tcp, direct;
        const char* label;
    } cases[] = {
        {"10.0.0.1", true, true, "KORUvpn_t4"},   {"fd00::1", true, false, "KORUvpn_t6"},
        {"10.0.0.1", false, true, "KORUvpn_u4d"}, {"10.0.0.1", false, false, "KORUvpn_u4r"},
        {"fd00::1", false, true, "KORUvpn_u6d"},  {"fd00::1", false, false, "KORUvpn_u6r"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(_buildProtocolLabel(config(QString::fromLatin1(c.host), c.tcp, c.direct)),
                  QString::fromLatin1(c.label));
}

TEST(MainFormatting, EmailPrefixAndWelcomeName) {
    EXPECT_EQ(_getEmailPrefix(QStringLiteral("bob@example.test")), QStringLiteral("bob"));
    EXPECT_EQ(_getEmailPrefix(QStringLiteral("no-at-sign")), QStringLiteral("no-at-sign"));
    EXPECT_EQ(_getEmailPrefix(QString()), QString());
    // No e-mail is set, so the user id is used and cut at the "@" in the same way. With neither,
    // or with no user at all, the name is empty and not a placeholder.
    AuthUser u;
    u.userId = QStringLiteral("u17@x");
    EXPECT_EQ(welcomeName(u), QStringLiteral("u17")) << "the user id stands in for a missing e-mail";
    u.userId.clear();
    EXPECT_EQ(welcomeName(u), QString());
    EXPECT_EQ(welcomeName(std::nullopt), QString());
}

TEST(MainFormatting, PeriodShortensBothDates) {
    // Each side is handled alone: the first ten characters are kept and "-" becomes "/". A date
    // written with dots keeps them, and both an empty and a missing date read "N/A".
    EXPECT_EQ(_formatPeriod(QStringLiteral("2025-01-31T10:00:00Z"), QStringLiteral("2025-02-28 23:59:59")),
              QStringLiteral("2025/01/31 ~ 2025/02/28"));
    EXPECT_EQ(_formatPeriod(QString(), QStringLiteral("2025.02.28")), QStringLiteral("N/A ~ 2025.02.28"));
    EXPECT_EQ(_formatPeriod(std::nullopt, std::nullopt), QStringLiteral("N/A ~ N/A"));
    // A text shorter than a date comes back whole, so the "T" in it is not taken as the start of a
    // time. Anything after the tenth character is dropped, even with no separator before it.
    EXPECT_EQ(_formatPeriod(QStringLiteral("T1"), QStringLiteral("2025-03-01extra")),
              QStringLiteral("T1 ~ 2025/03/01"));
}

TEST(MainTexts, MenuFollowsTheLanguageRule) {
    EXPECT_EQ(labels(topBarMenu(QStringLiteral("ja"))),
              (QStringList{QStringLiteral("マイ情報"), QStringLiteral("サブスクリプション"), QStringLiteral("言語"),
                           QStringLiteral("設定"), QStringLiteral("-"), QStringLiteral("ヘルプセンター"),
                           QStringLiteral("-"), QStringLiteral("ログアウト")}));
    EXPECT_EQ(labels(topBarMenu(QStringLiteral("de"))),
              (QStringList{QStringLiteral("My Info"), QStringLiteral("Purchase Plan"), QStringLiteral("Language"),
                           QStringLiteral("Settings"), QStringLiteral("-"), QStringLiteral("FAQ / Contact"),
                           QStringLiteral("-"), QStringLiteral("Sign Out")}));
    EXPECT_EQ(topBarMenu(QStringLiteral("de"))[2].trailing, QStringLiteral("DE"));
    QStringList keys;
    for (const MenuEntry& e : topBarMenu(QStringLiteral("en"))) keys << e.key;
    EXPECT_EQ(keys, (QStringList{QStringLiteral("my_info"),
                                 QStringLiteral("extend"),
                                 QStringLiteral("language"),
                                 QStringLiteral("settings"),
                                 {},
                                 QStringLiteral("support"),
                                 {},
                                 QStringLiteral("sign_out")}));
    EXPECT_EQ(textProduct(QStringLiteral("ja")), QStringLiteral("プラン"));
    EXPECT_EQ(textSelectLanguage(QStringLiteral("zh")), QStringLiteral("选择语言"));
    EXPECT_EQ(textMaxDevices(QStringLiteral("de")), QStringLiteral("Max Devices"));
}

TEST(MainTexts, ProductValue) {
    AuthUser u;
    // A product name that was never set gives "N/A", but one that is set and empty stays empty.
    // The device limit is added in the chosen language once a name and a limit are both there.
    EXPECT_EQ(productValue(QStringLiteral("ko"), u), QStringLiteral("N/A"));
    u.productName = QString();
    EXPECT_EQ(productValue(QStringLiteral("ko"), u), QString());
    u.productName = QStringLiteral("Premium");
    u.maxDevices = 5;
    EXPECT_EQ(productValue(QStringLiteral("ko"), u), QStringLiteral("Premium (최대 등록 기기: 5)"));
}

TEST(MainTexts, ConnectionRows) {
    // The intermediate state is shown under the same word as connecting, and an error leaves the
    // row blank.
    EXPECT_EQ(statusRowText(VpnState::verifying), QStringLiteral("Connecting"));
    EXPECT_EQ(statusRowText(VpnState::error), QString());
    EXPECT_EQ(bestServerText({}), QStringLiteral("N/A"));
    // The unhealthy server is first in the list, so taking the first entry blindly would give
    // "a_1". The short name keeps the first and last parts of the id: "kr_server_2" becomes
    // "kr_2".
    VpnServer sick = srv(QStringLiteral("a_server_1"));
    sick.isHealthy = false;
    EXPECT_EQ(bestServerText({sick, srv(QStringLiteral("kr_server_2"))}), QStringLiteral("kr_2"));
    EXPECT_EQ(bestServerText({sick}), QStringLiteral("a_1")) << "no healthy server: the first one";
}

TEST(MainTexts, DebugInfoWithoutConfiguration) {
    DebugInfoInput in;
    in.apiServer = QStringLiteral("https://127.0.0.1:8443");
    in.apiDomain = QStringLiteral("https://127.0.0.1:8444");
    // The whole text is compared, blank lines included, so a change of layout or row order fails
    // here. Without a configuration the mode is the bare name and there are no configuration rows.
    const QString text = debugInfoText(in);
    EXPECT_EQ(text,
              QStringLiteral("=== DEBUG INFO ===\n\nAPI Server: https://127.0.0.1:8443\n"
                             "API Domain: https://127.0.0.1:8444\n\nServer Count: 0\nSelected: None\nHost: -\n"
                             "Port: -\nRegion: -\n\nVPN State: VpnState.disconnected\nMode: KORUvpn\n\nError: None\n"));
    // With a configuration the mode turns into the full protocol label, and three rows are put
    // between it and the error.
    in.config = config(QStringLiteral("10.0.0.9"), true, false);
    in.errorMessage = QStringLiteral("boom");
    EXPECT_TRUE(debugInfoText(in).contains(
        QStringLiteral("Mode: KORUvpn_t4\nConfig Host: 10.0.0.9\nConfig Port: 51820\nProtocol: TCP\n\nError: boom\n")));
}

TEST(MainTexts, ExpiredDialogTexts) {
    // The value is noon UTC, 31 days after the end date below, so the time zone in which the date
    // is read cannot change the result.
    const auto now = async::WallTime(std::chrono::milliseconds(1780315200000LL));  // 2026-06-01
    AuthUser u;
    u.productName = QStringLiteral("Basic");
    u.endDate = QStringLiteral("2026-05-01");
    const ExpiredDialogTexts ended = expiredDialogTexts(u, now);
    EXPECT_EQ(ended.title, QStringLiteral("Subscription Expired"));
    EXPECT_EQ(ended.mainButton, QStringLiteral("Renew"));
    EXPECT_EQ(ended.details, (QStringList{QStringLiteral("Plan: Basic"), QStringLiteral("Expired: 2026-05-01")}));
    // A user with neither a product nor an end date is treated as one who never had a plan: other
    // title, other button and no detail rows.
    AuthUser none;
    const ExpiredDialogTexts never = expiredDialogTexts(none, now);
    EXPECT_EQ(never.title, QStringLiteral("No Active Subscription"));
    EXPECT_EQ(never.text, QStringLiteral("You don't have an active subscription. Purchase a plan to use KORUvpn."));
    EXPECT_EQ(never.mainButton, QStringLiteral("Purchase Plan"));
    EXPECT_TRUE(never.details.isEmpty());
    // A date that cannot be read does not count as expired. The flag on the user is enough by
    // itself, whatever the date says.
    u.endDate = QStringLiteral("not a date");
    EXPECT_FALSE(isSubscriptionExpired(u, now));
    u.subscriptionExpired = true;
    EXPECT_TRUE(isSubscriptionExpired(u, now));
}

TEST(MainServerNames, LabelsAndNumbers) {
    // With a known region the label is its code and the id's number padded to three digits. An id
    // that starts with "node" is only put in capitals, and "edge7" gets NODE because the short
    // region "jp" is not recognised. The 27-character id is cut to 17 characters plus three dots,
    // 20 in all.
    struct Case {
        VpnServer s;
        const char* label;
    } cases[] = {
        {srv(QStringLiteral("kr-seoul-2"), QStringLiteral("Korea")), "KR_002"},
        {srv(QStringLiteral("kr-seoul-3"), QStringLiteral("Korea")), "KR_003"},
        {srv(QStringLiteral("kr-seoul-10"), QStringLiteral("Korea")), "KR_010"},
        {srv(QStringLiteral("node_korea_1"), QStringLiteral("Korea")), "NODE_KOREA_1"},
        {srv(QStringLiteral("edge7"), QStringLiteral("jp")), "NODE_007"},
        {srv(QStringLiteral("jp_1234")), "JP_1234"},
        {srv(QStringLiteral("abcdefghij-klmnopqrst-uvwxy")), "abcdefghij-klmnop..."},
        {srv(QStringLiteral("relay"), QStringLiteral("other")), "RELAY"},
        {srv(QString()), "Unknown"},
    };
    for (const Case& c : cases) EXPECT_EQ(_formatServerId(c.s), QString::fromLatin1(c.label)) << c.s.id.toStdString();
    // The id has no number, so the city takes its place after the region code.
    VpnServer withCity = srv(QStringLiteral("us-east"), QStringLiteral("USA"));
    withCity.city = QStringLiteral("Ashburn");
    EXPECT_EQ(_formatServerId(withCity), QStringLiteral("US Ashburn"));
    VpnServer byCountry = srv(QStringLiteral("x5"));
    byCountry.country = QStringLiteral("Germany");
    EXPECT_EQ(_formatServerId(byCountry), QStringLiteral("DE_005")) << "the country stands in for a missing region";
    EXPECT_EQ(_extractServerNumber(QStringLiteral("kr-seoul-10")), 10);
    // An id without digits gets a high number instead of an error, which puts it behind servers
    // with ordinary numbers when sorting.
    EXPECT_EQ(_extractServerNumber(QStringLiteral("relay")), 9999);
}

TEST(MainServerNames, RegionCodesCountriesAndDisplayNames) {
    EXPECT_EQ(_getRegionCode(QStringLiteral("srv1"), QStringLiteral("kr")), QStringLiteral("KR"))
        << "only Korea matches a short key after the blank";
    EXPECT_EQ(_getRegionCode(QStringLiteral("srv1"), QStringLiteral("jp")), QString());
    EXPECT_EQ(_getRegionCode(QStringLiteral("x"), QStringLiteral("Europe")), QStringLiteral("EU"));
    EXPECT_EQ(_getCountryCode(QStringLiteral("Korea_server")), QStringLiteral("KR"));
    EXPECT_EQ(_getCountryCode(QStringLiteral("uk_london")), QStringLiteral("GB"));
    EXPECT_EQ(_getCountryCode(QStringLiteral("North_America")), QStringLiteral("??"));
    EXPECT_EQ(_getFlagForRegion(QStringLiteral("North_America")), QStringLiteral("🌎"));
    EXPECT_EQ(_getFlagForRegion(QStringLiteral("Asia_Pacific")), QStringLiteral("🌏"));
    EXPECT_EQ(_getFlagForRegion(QStringLiteral("Mars")), QStringLiteral("🌐"));
    EXPECT_EQ(_getDisplayName(QStringLiteral("USA")), QStringLiteral("N_America"));
    // A trailing "_server" is removed before the name is looked up. An unknown name only has its
    // underscores turned into spaces and keeps its case, and a name that is nothing but the suffix
    // is returned unchanged.
    EXPECT_EQ(_getDisplayName(QStringLiteral("hong_kong_server")), QStringLiteral("Hong Kong"));
    EXPECT_EQ(_getDisplayName(QStringLiteral("new_zealand")), QStringLiteral("new zealand"));
    EXPECT_EQ(_getDisplayName(QStringLiteral("_server")), QStringLiteral("_server"));
}

TEST(MainServerOrder, PriorityPinsAndGlobal) {
    // Korea stands third here and must still come out first. The server with the region "global"
    // adds no region to the result, and the one without a region is listed as "other".
    const QList<VpnServer> servers = {
        srv(QStringLiteral("a1"), QStringLiteral("Japan")),  srv(QStringLiteral("a2"), QStringLiteral("USA")),
        srv(QStringLiteral("a3"), QStringLiteral("Korea")),  srv(QStringLiteral("a4"), QStringLiteral("Brazil")),
        srv(QStringLiteral("a5"), QStringLiteral("global")), srv(QStringLiteral("a6"))};
    const auto order = [&](QStringList pins) { return _orderedRegions(servers, pins).join(QLatin1Char(',')); };
    EXPECT_EQ(order({}), QStringLiteral("Korea,Japan,USA,Brazil,other"));
    EXPECT_EQ(order({QStringLiteral("Brazil")}), QStringLiteral("Brazil,Korea,Japan,USA,other"));
    // Pinned regions move to the front but keep their usual order among themselves: pinning Japan
    // before Korea still gives Korea first.
    EXPECT_EQ(order({QStringLiteral("Japan"), QStringLiteral("Korea")}),
              QStringLiteral("Korea,Japan,USA,Brazil,other"));
    EXPECT_EQ(order({QStringLiteral("other"), QStringLiteral("Brazil")}),
              QStringLiteral("Brazil,other,Korea,Japan,USA"));
    // A pin matches without regard to case and also as part of a longer region name.
    EXPECT_TRUE(isRegionPinned(QStringLiteral("South Korea"), {QStringLiteral("korea")}));
}

TEST(MainServerOrder, GroupsAreSortedByNumber) {
    // Sorted as text, "kr-seoul-10" would come before "kr-seoul-2", so this input tells number
    // order from text order.
    const QList<VpnServer> servers = {srv(QStringLiteral("kr-seoul-3"), QStringLiteral("Korea")),
                                      srv(QStringLiteral("kr-seoul-10"), QStringLiteral("Korea")),
                                      srv(QStringLiteral("jp-9"), QStringLiteral("Japan")),
                                      srv(QStringLiteral("kr-seoul-2"), QStringLiteral("Korea"))};
    const auto groups = groupForCard(servers, _orderedRegions(servers, {}));
    // Stops the test before the group is indexed, since reading a missing entry would be
    // undefined.
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].first, QStringLiteral("Korea"));
    QStringList ids;
    for (const VpnServer& s : groups[0].second) ids << s.id;
    EXPECT_EQ(ids,
              (QStringList{QStringLiteral("kr-seoul-2"), QStringLiteral("kr-seoul-3"), QStringLiteral("kr-seoul-10")}));
}

TEST(MainServerLoad, DotsAndBusyBound) {
    // The upper bound of a level belongs to it: 100 users are still in the first level and 101 are
    // in the second. Likewise 600 and 601 fall on different sides.
    const std::pair<int, QRgb> cases[] = {{100, 0xFF4CAF50}, {101, 0xFF4FC3F7}, {500, 0xFF4FC3F7},
                                          {600, 0xFFFFC107}, {601, 0xFFF44336}, {1000, 0xFFF44336}};
    for (const auto& [users, colour] : cases) EXPECT_EQ(loadDotColor(loadLevelFor(users)), colour) << users;
    // One user below and one exactly at the limit: 999 can be selected, 1000 cannot. The error
    // state counts as having no tunnel, so selection stays open there.
    const VpnServer a = srv(QStringLiteral("a"), QStringLiteral("Korea"), 999);
    const VpnServer b = srv(QStringLiteral("b"), QStringLiteral("Korea"), 1000);
    EXPECT_TRUE(isSelectEnabled(a, std::nullopt, VpnState::error));
    EXPECT_FALSE(isSelectEnabled(b, std::nullopt, VpnState::disconnected));
    EXPECT_FALSE(isSelectEnabled(a, b, VpnState::connected)) << "during a tunnel only the connect server";
    EXPECT_TRUE(isSelectEnabled(a, a, VpnState::connecting));
}

TEST(MainTray, TooltipAndCloseDialog) {
    EXPECT_EQ(trayToolTip(true), QStringLiteral("KORUvpn - Connected"));
    EXPECT_EQ(closeDialogFor(false).buttons.size(), 2);
    EXPECT_EQ(closeDialogFor(true).buttons.last(),
              std::make_pair(QStringLiteral("Minimize to Tray"), QStringLiteral("tray")));
    // Without a tray nothing promises one, in each language.
    struct Case {
        const char* lang;
        const char* text;
        const char* minimise;
    } cases[] = {{"en", "VPN connection will remain active.\nThe app window will be minimized.", "Minimize"},
                 {"ko", "VPN 연결은 유지됩니다.\n앱 창이 최소화됩니다.", "최소화"},
                 {"ja", "VPN 接続は維持されます。\nアプリのウィンドウは最小化されます。", "最小化"},
                 {"zh", "VPN 连接将保持。\n应用窗口将被最小化。", "最小化"},
                 {"fr", "VPN connection will remain active.\nThe app window will be minimized.", "Minimize"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lang);
        const CloseDialogSpec spec = closeDialogFor(true, false, QString::fromLatin1(c.lang));
        EXPECT_EQ(spec.text, QString::fromUtf8(c.text));
        ASSERT_EQ(spec.buttons.size(), 3);
        EXPECT_EQ(spec.buttons.last(), std::make_pair(QString::fromUtf8(c.minimise), QStringLiteral("tray")));
        EXPECT_FALSE(spec.text.contains(QStringLiteral("tray"), Qt::CaseInsensitive));
    }
    EXPECT_EQ(closeDialogFor(false, false, QStringLiteral("ko")).text, closeDialogFor(false).text);
}
