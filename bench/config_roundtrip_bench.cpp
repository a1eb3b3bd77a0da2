// The configuration path of one connect: the service's JSON read into a
// configuration, rendered as wg-quick text, parsed by the host and built into
// the device body. Target: under 20 µs per round trip (BM_ConfigRoundTripUdp).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "app/models/vpn_config.h"
#include "host/host_log.h"
#include "host/wg_quick.h"

namespace {

// A typical connect-info configuration; made-up keys.
const char* const kConnectInfo = R"({
  "server_id": "kr-seoul-3", "server_domain": "kr3.vpn.test", "server_ip": "203.0.113.5",
  "server_ipv6": "2001:db8::5", "wg_port": 51820,
  "server_public_key": "ERERERERERERERERERERERERERERERERERERERERERE=",
  "peer_private_key": "IiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiI=",
  "peer_public_key": "MzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzM=",
  "assigned_ip": "10.8.0.7", "dns": "1.1.1.1, 9.9.9.9", "allowed_ips": ["0.0.0.0/0", "::/0"],
  "persistent_keepalive": 25, "internal_ip": "10.8.0.1",
  "fallback_endpoints": [{"port": 443}, {"port": 80}, "51821"], "user_count": 12
})";

std::string connectInfo(bool tcp) {
    std::string input = kConnectInfo;
    if (tcp) input.insert(input.rfind('}'), R"(, "use_tcp": true, "tcp_port": 0)");
    return input;
}

// From the map the service's reply was parsed into (the reply's JSON text is
// parsed once by the HTTP client, the cached copy once by its reader).
void roundTrip(benchmark::State& state, bool tcp) {
    const auto previous = hostlog::setSink([](hostlog::Channel, const QString&) {});
    const nlohmann::json map = nlohmann::json::parse(connectInfo(tcp));
    for (auto _ : state) {
        const VpnConfig config = VpnConfig::fromJson(map);
        const QString text = config.toWireGuardConf();
        const QString body = wgquick::buildWgConfig(wgquick::parseWgQuickConfig(text));
        benchmark::DoNotOptimize(body);
    }
    hostlog::setSink(previous);
}

// The same from the JSON text, parsing included.
void roundTripFromText(benchmark::State& state, bool tcp) {
    const auto previous = hostlog::setSink([](hostlog::Channel, const QString&) {});
    const std::string input = connectInfo(tcp);
    for (auto _ : state) {
        const VpnConfig config = VpnConfig::fromJson(nlohmann::json::parse(input));
        const QString text = config.toWireGuardConf();
        const QString body = wgquick::buildWgConfig(wgquick::parseWgQuickConfig(text));
        benchmark::DoNotOptimize(body);
    }
    hostlog::setSink(previous);
}

void BM_ConfigRoundTripUdp(benchmark::State& state) {
    roundTrip(state, false);
}
void BM_ConfigRoundTripTcp(benchmark::State& state) {
    roundTrip(state, true);
}
void BM_ConfigRoundTripFromTextUdp(benchmark::State& state) {
    roundTripFromText(state, false);
}
void BM_ConfigRoundTripFromTextTcp(benchmark::State& state) {
    roundTripFromText(state, true);
}

// The stages on their own, to see where a round trip goes.
void BM_StageJsonParse(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(kConnectInfo));
}
void BM_StageFromJson(benchmark::State& state) {
    const auto map = nlohmann::json::parse(kConnectInfo);
    for (auto _ : state) benchmark::DoNotOptimize(VpnConfig::fromJson(map));
}
void BM_StageRender(benchmark::State& state) {
    const VpnConfig config = VpnConfig::fromJson(nlohmann::json::parse(kConnectInfo));
    for (auto _ : state) benchmark::DoNotOptimize(config.toWireGuardConf());
}
void BM_StageParseWgQuick(benchmark::State& state) {
    const QString text = VpnConfig::fromJson(nlohmann::json::parse(kConnectInfo)).toWireGuardConf();
    for (auto _ : state) benchmark::DoNotOptimize(wgquick::parseWgQuickConfig(text));
}
void BM_StageBuildDevice(benchmark::State& state) {
    const auto previous = hostlog::setSink([](hostlog::Channel, const QString&) {});
    const auto settings =
        wgquick::parseWgQuickConfig(VpnConfig::fromJson(nlohmann::json::parse(kConnectInfo)).toWireGuardConf());
    for (auto _ : state) benchmark::DoNotOptimize(wgquick::buildWgConfig(settings));
    hostlog::setSink(previous);
}

}  // namespace

BENCHMARK(BM_StageJsonParse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StageFromJson)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StageRender)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StageParseWgQuick)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StageBuildDevice)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConfigRoundTripUdp)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConfigRoundTripTcp)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConfigRoundTripFromTextUdp)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConfigRoundTripFromTextTcp)->Unit(benchmark::kMicrosecond);
