// The server catalogue: regions, candidates, the health probe in batches,
// periodic refresh and the user's choice of server.

#include "tests/sim/vpn_provider_fixture.h"

namespace {

// Feeds server lists to a provider whose start-up driver is left out, then checks the region
// groups, ranked candidates, probe results, selection and stored choice that come of them. Lists
// arrive in three ways: setServers writes the provider's fields directly, a refresh fetches the
// scripted catalogue, and the cache test reads them back from storage. SetUp leaves the provider
// signed out, so the tests that fetch call signIn first. Virtual time moves when the scheduler is
// advanced, directly or through finish, so delays and batch limits can be checked exactly.
class Catalogue : public ProviderTest {
protected:
    void SetUp() override {
        // The base must come first: make() hands the provider the engine, API client and storage
        // that are created there.
        ProviderTest::SetUp();
        make(false);
    }
    // Sets the list and the region map together, because they are separate fields and the provider
    // reads both. Setting one alone would leave candidates and region selections working from
    // different servers.
    void setServers(const QList<VpnServer>& list) {
        provider->_f.servers = list;
        provider->_f.serversByRegion = buildServersByRegion(list);
    }
};

TEST(RegionGrouping, ResolvesRegionsAndKeepsFirstSeenOrder) {
    auto s = [](const QString& id, std::optional<QString> region, std::optional<QString> country = std::nullopt) {
        VpnServer v;
        v.id = id;
        v.region = std::move(region);
        v.country = std::move(country);
        return v;
    };
    // A region on the server wins over its country ("Seoul" over "US"), the country comes next
    // ("DE"), and then the id is searched regardless of case. With both "us" and "uk" in the id
    // the answer is USA, and an empty region on a server named "x" ends as "Other".
    const std::vector<std::pair<VpnServer, QString>> cases{
        {s("sg-01", std::nullopt), "Singapore"}, {s("node7", std::nullopt), "Other"},
        {s("us-uk-1", std::nullopt), "USA"},     {s("KR", std::nullopt), "Korea"},
        {s("x_jp", std::nullopt), "Japan"},      {s("london-uk", std::nullopt), "UK"},
        {s("EU-west", std::nullopt), "Europe"},  {s("x", ""), "Other"},
        {s("x", std::nullopt, "DE"), "DE"},      {s("us-1", "Seoul", "US"), "Seoul"},
    };
    for (const auto& [server, region] : cases) EXPECT_EQ(resolveRegion(server), region) << server.id.toStdString();

    // Grouping compares the region text exactly, so "KR" and "kr" become two groups. Groups stand
    // in the order their first server appears, and "c" joins "a" although "b" lies between them.
    const ServersByRegion map = buildServersByRegion({s("a", "KR"), s("b", "kr"), s("c", "KR"), s("d", "jp")});
    ASSERT_EQ(map.size(), 3u);
    EXPECT_EQ(map[0].first, QString("KR"));
    EXPECT_EQ(map[0].second.size(), 2);
    EXPECT_EQ(map[0].second[1].id, QString("c"));
    EXPECT_EQ(map[1].first, QString("kr"));
    EXPECT_EQ(map[2].first, QString("jp"));
}

TEST_F(Catalogue, CandidatesOfARegionIgnoreCaseAndUseOnlyTheServersOwnRegion) {
    setServers({server("a", "KR", 3), server("b", "kr", 1), server("c", std::nullopt, 0), server("d", "kr", 2, 0, false),
                server("e", "us", 1)});
    const auto inRegion = provider->_getServerCandidates(ServerSelection::forRegion("kr"));
    // Sorted by rank, b (1) comes before a (3). The unhealthy d is left out despite its rank of 2,
    // and c has no region to match.
    EXPECT_EQ(serverIds(inRegion), (std::vector<QString>{"b", "a"}));
    const auto best = provider->_getServerCandidates(ServerSelection::best());
    // Without a region filter c leads with rank 0. The servers b and e tie on rank and users and
    // stay in list order.
    EXPECT_EQ(serverIds(best), (std::vector<QString>{"c", "b", "e", "a"}));
    EXPECT_EQ(provider->servers().first().id, QString("a"));  // the catalogue itself is not reordered
}

TEST_F(Catalogue, EqualRanksGoByUsersAsCandidatesButByPingAfterAHealthTest) {
    catalogue = Json::array({serverEntry("p", "kr", 1, 50, 10), serverEntry("q", "kr", 1, 5, 90), serverEntry("r", "kr", 0, 99, 99)});
    resolveAll();
    signIn();
    // Sign-in has already filled the list. Emptying it ensures that the order checked below was
    // produced by this refresh.
    provider->_f.servers.clear();
    ASSERT_TRUE(finish(provider->refreshServerList(true)));
    EXPECT_EQ(serverIds(provider->servers()), (std::vector<QString>{"r", "p", "q"}));
    // The users break the tie between p and q here: 5 on q beat 50 on p, the reverse of the stored
    // list above. The rank still decides first, so r leads in both although it has the most users.
    EXPECT_EQ(serverIds(provider->_getServerCandidates(ServerSelection::best())), (std::vector<QString>{"r", "q", "p"}));
}

TEST_F(Catalogue, DefaultRegionByLanguage) {
    // The language is matched regardless of case, and one that has no region of its own, or is
    // empty, gets "us".
    const std::vector<std::pair<QString, QString>> cases{{"ko", "kr"}, {"ja", "jp"}, {"ZH", "asia"}, {"zh", "asia"},
                                                         {"fr", "us"}, {"en", "us"}, {"", "us"}};
    for (const auto& [language, region] : cases)
        EXPECT_EQ(VpnProvider::_getDefaultRegionForLanguage(language), region) << language.toStdString();

    // The healthy k2 sits in the separate "KR" group and does not save the "kr" choice, although a
    // candidate search for "kr" would ignore case.
    setServers({server("k1", "kr", 1, 0, false), server("k2", "KR", 1, 0, true), server("u1", "us", 1)});
    provider->_selectDefaultServerByLanguage("ko");  // "kr" group exists, all unhealthy
    EXPECT_TRUE(provider->selection().isBest());
    EXPECT_TRUE(logged("⚠️ No servers for region kr, falling back to BEST"));
    provider->_selectDefaultServerByLanguage("en");
    EXPECT_EQ(provider->selection(), ServerSelection::forRegion("us"));
    EXPECT_TRUE(logged("✅ Selected region by language: us"));
    EXPECT_EQ(serverIds(provider->serverCandidates()), (std::vector<QString>{"u1"}));
}

TEST_F(Catalogue, SelectionsAndTheirRestoring) {
    setServers({server("a", "kr"), server("b", "Japan"), server("c", "us", 1, 0, false)});
    const auto selections = provider->serverSelections();
    // There are three entries and not four: "us" is not offered, because its one server is
    // unhealthy.
    ASSERT_EQ(selections.size(), 3);
    EXPECT_TRUE(selections[0].isBest());
    EXPECT_EQ(selections[1].id, QString("Japan"));  // upper case sorts first
    EXPECT_EQ(selections[2].id, QString("kr"));

    // A stored id is restored when it exactly equals an offered selection. "KR" differs in case,
    // "a" is a server id, and "us" is not on offer. As "KR" runs straight after "kr", its result
    // also shows that a failed restore resets to best instead of keeping the previous selection.
    const std::vector<std::pair<std::optional<QString>, QString>> cases{
        {std::nullopt, "best"}, {"best", "best"}, {"kr", "kr"}, {"KR", "best"}, {"a", "best"}, {"us", "best"}};
    for (const auto& [id, expected] : cases) {
        provider->_restoreSelection(id);
        EXPECT_EQ(provider->selection().id, expected) << id.value_or("none").toStdString();
    }
}

TEST_F(Catalogue, HealthTestProbesInBatchesOfFiveAndSortsTheResult) {
    QList<VpnServer> list;
    // The rank falls as the index rises, from 10 for s0 to 4 for s6, so the sorted result has to
    // reverse the list order.
    for (int i = 0; i < 7; ++i) list.append(server(QStringLiteral("s%1").arg(i), "kr", 10 - i));
    setServers(list);
    for (const VpnServer& s : list) resolve(s.host);
    net.lookups["s0.test"].delay = 2s;                 // slows its whole batch
    // s5 and s6 belong to the second batch, so their failures cannot appear until the first batch
    // has ended.
    resolve("s5.test", false);                         // no records
    net.lookups["s6.test"].error = "NXDOMAIN lookup failure";
    net.lookups["s1.test"].delay = 10s;                // beyond the 3-s limit

    (void)provider->_testAllServerHealth();
    scheduler.advance(1s);
    auto lookups = [&] {
        return std::count_if(net.attempts.begin(), net.attempts.end(), [](const QString& a) { return a.startsWith("lookup "); });
    };
    // The batch s0 to s4 starts together, and s5 has to wait although three of the five lookups
    // have no delay.
    EXPECT_EQ(lookups(), 5);
    scheduler.advance(1900ms);  // s0 answered at 2 s; s1 still waits for its limit
    EXPECT_EQ(lookups(), 5);
    scheduler.advance(200ms);  // s1's limit at 3 s ended the batch
    EXPECT_EQ(lookups(), 7);
    scheduler.advance(5s);

    EXPECT_EQ(provider->serverHealth().at("s1"), false);
    EXPECT_EQ(provider->serverHealth().at("s5"), false);
    EXPECT_EQ(provider->serverHealth().at("s6"), false);
    EXPECT_EQ(provider->serverHealth().at("s0"), true);
    // A lookup that yields no address and one that runs out of time give the same message. A
    // lookup that reports an error has its own text logged, with host and port.
    EXPECT_TRUE(logged("✗ s5 - DNS resolve failed"));
    EXPECT_TRUE(logged("✗ s1 - DNS resolve failed"));
    EXPECT_TRUE(logged("✗ s6 (s6.test:51820) - NXDOMAIN lookup failure"));
    // The scripted lookup delay makes up 2000 of these 2200 ms, so the logged time includes the
    // name lookup.
    EXPECT_TRUE(logged("✓ s0 (s0.test:51820) - 2200ms"));
    EXPECT_NE(std::find(net.attempts.begin(), net.attempts.end(), QString("udp 127.0.0.1:51820")), net.attempts.end());
    // Healthy by rank first, the failed ones last; the region map is not rebuilt.
    EXPECT_EQ(serverIds(provider->servers()), (std::vector<QString>{"s4", "s3", "s2", "s0", "s6", "s5", "s1"}));
    // Entry 1 is s1, which has just failed in the list. The map holds its own copies, so its entry
    // still says healthy.
    EXPECT_TRUE(provider->serversByRegion()[0].second[1].isHealthy);
}

TEST_F(Catalogue, RefreshWithoutHealthTestKeepsKnownHealthAndPing) {
    signIn();
    // The values differ from the reply below in health, ping (321 against 50) and users (5 against
    // 7), so each assertion can tell which side a field came from.
    provider->_f.servers = {server("kr-1", "kr", 1, 5, false, 321)};
    catalogue = Json::array({serverEntry("kr-1", "kr", 1, 7, 50), serverEntry("jp-1", "jp", 3, 0, 60)});
    resolveAll();
    const auto lookupsBefore = net.attempts.size();
    ASSERT_TRUE(finish(provider->refreshServerList(false)));
    ASSERT_EQ(provider->servers().size(), 2);
    EXPECT_EQ(provider->servers()[0].id, QString("kr-1"));
    EXPECT_FALSE(provider->servers()[0].isHealthy);
    EXPECT_EQ(provider->servers()[0].pingMs, 321);
    EXPECT_EQ(provider->servers()[0].userCount, 7);  // the rest comes from the new list
    // jp-1 was not known before, so there is no ping to keep and it takes the 60 from the reply.
    EXPECT_EQ(provider->servers()[1].pingMs, 60);
    EXPECT_EQ(net.attempts.size(), lookupsBefore);  // no probe
    EXPECT_TRUE(logged("✓ Server list refreshed (2 servers)"));

    // An empty or failed fetch keeps the catalogue.
    catalogue = Json::array();
    // A true result says no more than that the task ended. The size check after it shows that the
    // empty reply did not replace the two servers.
    ASSERT_TRUE(finish(provider->refreshServerList(true)));
    EXPECT_EQ(provider->servers().size(), 2);
}

TEST_F(Catalogue, PeriodicRefreshOnlyWhileDisconnected) {
    signIn();
    provider->_startPeriodicServerUpdate();
    const auto fetches = [&] { return http.sentTo("/api/service/servers").size(); };
    // Signing in may fetch the catalogue itself, so the count is compared with this starting value
    // and not with zero.
    const auto before = fetches();
    provider->_f.vpnState = VpnState::connected;
    scheduler.advance(30min);
    EXPECT_EQ(fetches(), before);
    scheduler.advance(30min);
    EXPECT_EQ(fetches(), before);
    provider->_f.vpnState = VpnState::disconnected;
    scheduler.advance(30min);
    // The timer keeps running while connected and skips its fetch. Two ticks were skipped and one
    // fetch follows, so they are not made up for later.
    EXPECT_EQ(fetches(), before + 1);
}

TEST_F(Catalogue, ChoosingAServerSetsItsRegionAndIsRemembered) {
    setServers({server("kr-1", "kr"), server("jp-1", "Japan"), server("x-1", std::nullopt)});
    provider->_f.saveSelectedServer = true;
    provider->selectIndividualServer("jp-1");
    EXPECT_EQ(provider->preferredServerId(), std::optional<QString>("jp-1"));
    EXPECT_EQ(provider->selection(), ServerSelection::forRegion("Japan"));
    // The chosen server is the sole candidate, ahead of anything the region selection would give.
    EXPECT_EQ(serverIds(provider->serverCandidates()), (std::vector<QString>{"jp-1"}));
    EXPECT_EQ(prefs.getString("selected_server_id"), std::optional<QString>("jp-1"));
    scheduler.advance(5s);
    EXPECT_EQ(host.count("disconnect"), 1);

    ASSERT_TRUE(finish(provider->setSaveSelectedServer()));
    // The same key can hold a server id or a region: saving again replaces "jp-1" with the id of
    // the current selection.
    EXPECT_EQ(prefs.getString("selected_server_id"), std::optional<QString>("Japan"));
    EXPECT_EQ(prefs.getBool("save_selected_server"), std::optional<bool>(true));

    // A server without a region keeps the selection; an unknown id takes the first server's.
    provider->setPreferredServer("x-1");
    EXPECT_EQ(provider->selection(), ServerSelection::forRegion("Japan"));
    provider->setPreferredServer("gone");
    EXPECT_EQ(provider->selection(), ServerSelection::forRegion("kr"));
    EXPECT_EQ(host.count("disconnect"), 1);  // only selectIndividualServer disconnects
}

TEST_F(Catalogue, CachedServersAtStartUp) {
    // The list and its map are written to the temporary directory first, so loading needs neither
    // a sign-in nor a request.
    storage->saveServersNow({server("kr-1", "kr")}, buildServersByRegion({server("kr-1", "kr")}));
    ASSERT_TRUE(finish(provider->_loadCachedServers()));
    EXPECT_EQ(provider->servers().size(), 1);
    EXPECT_EQ(provider->serversByRegion().size(), 1u);
    EXPECT_TRUE(logged("✓ Loaded 1 cached servers"));
}

}  // namespace
