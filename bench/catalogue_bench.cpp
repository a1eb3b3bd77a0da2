// The catalogue path of a large service: a 10,000-server list read entry by
// entry, grouped into regions and put into health order, as a refresh does.
// Targets, against the group-and-sort floor of the same run
// (BM_CatalogueGroupSortOnly): reading the document's entries included at most
// twice the floor (BM_CatalogueReadGroupSort), and from the reply's text,
// reading included, at most four times (BM_CatalogueFromTextGroupSort);
// BM_CatalogueInTurns times the three in turns for the report's ratios.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/models/vpn_server.h"
#include "app/providers/vpn_provider.h"
#include "app/services/web_api_service.h"

namespace {

constexpr int kServers = 10000;

// A list as the service sends it, held as the service client holds a reply
// (members in the order received): a few dozen regions, some servers without a
// region (grouped by their id), ranks and pings spread out, some unhealthy.
nlohmann::ordered_json serverList() {
    static const char* const regions[] = {"kr", "jp", "us", "sg", "hk", "tw", "de", "uk", "fr", "nl", "se", "br"};
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (int i = 0; i < kServers; ++i) {
        nlohmann::ordered_json s = {{"id", "node-" + std::to_string(i)},
                                    {"host", "n" + std::to_string(i) + ".vpn.test"},
                                    {"port", 51820},
                                    {"fallback_ports", {443, 80, 51820}},
                                    {"best_rank", (i * 7919) % 500},
                                    {"ping", (i * 104729) % 300},
                                    {"user_count", (i * 31) % 900},
                                    {"is_healthy", i % 13 != 0}};
        if (i % 10 != 0)
            s["region"] = regions[(i / 3) % 12];
        else
            s["id"] = std::string(i % 20 == 0 ? "sg-" : "us-") + std::to_string(i);
        list.push_back(std::move(s));
    }
    return list;
}

// What the state holder does with a fresh list: group into regions, sort,
// pick the candidates.
void groupSort(QList<VpnServer> servers) {
    const ServersByRegion byRegion = buildServersByRegion(servers);
    sortByHealthRankPing(servers);
    const QList<VpnServer> candidates = serverCandidatesFor(servers, ServerSelection::forRegion("kr"));
    benchmark::DoNotOptimize(byRegion.size());
    benchmark::DoNotOptimize(candidates.size());
}

// Each entry of the document read, as the service client reads a reply's list.
QList<VpnServer> readEntries(const nlohmann::ordered_json& list) {
    QList<VpnServer> servers;
    servers.reserve(qsizetype(list.size()));
    for (const auto& entry : list) servers.append(VpnServer::fromJson(entry));
    return servers;
}

void readGroupSort(const nlohmann::ordered_json& list) {
    groupSort(readEntries(list));
}

// The floor: grouping and sorting entries already read.
void floorOnce(const QList<VpnServer>& read) {
    QList<VpnServer> servers = read;
    const ServersByRegion byRegion = buildServersByRegion(servers);
    sortByHealthRankPing(servers);
    benchmark::DoNotOptimize(byRegion.size());
}

void BM_CatalogueReadGroupSort(benchmark::State& state) {
    const nlohmann::ordered_json list = serverList();
    for (auto _ : state) {
        readGroupSort(list);
    }
    state.SetItemsProcessed(state.iterations() * kServers);
}
BENCHMARK(BM_CatalogueReadGroupSort)->Unit(benchmark::kMillisecond);

// The same from the reply's text, as the service client decodes it: read
// straight into entries, no document in between.
void BM_CatalogueFromTextGroupSort(benchmark::State& state) {
    const std::string text = serverList().dump();
    for (auto _ : state) groupSort(WebApiService::_decodeServerList(text, false).servers);
    state.SetItemsProcessed(state.iterations() * kServers);
    state.counters["bytes"] = double(text.size());
}
BENCHMARK(BM_CatalogueFromTextGroupSort)->Unit(benchmark::kMillisecond);

// The text read into entries alone, and with the log's text of the reply
// written in the same pass, as the client does when it logs.
void BM_CatalogueTextReadOnly(benchmark::State& state) {
    const std::string text = serverList().dump();
    for (auto _ : state) benchmark::DoNotOptimize(WebApiService::_decodeServerList(text, false).servers.size());
}
BENCHMARK(BM_CatalogueTextReadOnly)->Unit(benchmark::kMillisecond);

void BM_CatalogueTextReadWithLog(benchmark::State& state) {
    const std::string text = serverList().dump();
    for (auto _ : state) benchmark::DoNotOptimize(WebApiService::_decodeServerList(text, true).logText.size());
}
BENCHMARK(BM_CatalogueTextReadWithLog)->Unit(benchmark::kMillisecond);

// The document parse alone, which the text reader does without.
void BM_CatalogueParseOnly(benchmark::State& state) {
    const std::string text = serverList().dump();
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::ordered_json::parse(text).size());
}
BENCHMARK(BM_CatalogueParseOnly)->Unit(benchmark::kMillisecond);

// The reading alone, and the candidates alone, for telling the parts apart.
void BM_CatalogueReadOnly(benchmark::State& state) {
    const nlohmann::ordered_json list = serverList();
    for (auto _ : state) benchmark::DoNotOptimize(readEntries(list).size());
}
BENCHMARK(BM_CatalogueReadOnly)->Unit(benchmark::kMillisecond);

void BM_CatalogueCandidatesOnly(benchmark::State& state) {
    QList<VpnServer> servers = readEntries(serverList());
    sortByHealthRankPing(servers);
    for (auto _ : state)
        benchmark::DoNotOptimize(serverCandidatesFor(servers, ServerSelection::forRegion("kr")).size());
}
BENCHMARK(BM_CatalogueCandidatesOnly)->Unit(benchmark::kMillisecond);

// The grouping and sorting alone, for telling them apart from the reading.
void BM_CatalogueGroupSortOnly(benchmark::State& state) {
    const QList<VpnServer> read = readEntries(serverList());
    for (auto _ : state) floorOnce(read);
}
BENCHMARK(BM_CatalogueGroupSortOnly)->Unit(benchmark::kMillisecond);

// The floor and both targets' figures taken in turns within one loop, so that
// both sides of each ratio meet the same load on a shared machine, where
// benchmarks run one after another may not: per turn, the medians of the floor
// ("floor_ms"), of reading the document's entries with grouping, sorting and
// candidates ("read_ms"), and of the same from the reply's text ("text_ms").
void BM_CatalogueInTurns(benchmark::State& state) {
    const nlohmann::ordered_json list = serverList();
    const std::string text = list.dump();
    const QList<VpnServer> read = readEntries(list);
    std::vector<double> floor, fromDocument, fromText;
    auto timed = [](std::vector<double>& into, const auto& step) {
        const auto start = std::chrono::steady_clock::now();
        step();
        into.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    };
    for (auto _ : state) {
        timed(floor, [&] { floorOnce(read); });
        timed(fromDocument, [&] { readGroupSort(list); });
        timed(fromText, [&] { groupSort(WebApiService::_decodeServerList(text, false).servers); });
    }
    auto median = [](std::vector<double> v) {
        std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(v.size() / 2), v.end());
        return v[v.size() / 2];
    };
    state.counters["floor_ms"] = median(floor);
    state.counters["read_ms"] = median(fromDocument);
    state.counters["text_ms"] = median(fromText);
}
BENCHMARK(BM_CatalogueInTurns)->Unit(benchmark::kMillisecond);

}  // namespace
