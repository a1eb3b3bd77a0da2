#pragma once

#include <QList>
#include <QString>

#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/models/load_level.h"
#include "app/models/model_json.h"

// One entry of the server catalogue. A value: copies are replaced, never
// changed in place (copyWith makes the changed copy).
struct VpnServer {
    QString id{};
    QString flag{};
    QString host{};
    int port = 51820;
    int pingMs = 50;
    std::optional<QString> region{};
    std::optional<QString> country{};
    std::optional<QString> city{};
    QList<int> fallbackPorts{};  // primary port first, never empty when read
    bool isHealthy = true;
    int userCount = 0;
    std::optional<QString> ipv6{};
    int bestRank = 9999;
    int deviceCount = 0;

    // Reads one entry of a server list (the service's lists or the cache).
    // Throws JsonTypeError naming the key when a text key holds a non-text or
    // a truth key a non-bool; integer keys never fail. `map` must be an object
    // (a non-object reads as an empty one).
    static VpnServer fromJson(const nlohmann::json& map);
    static VpnServer fromJson(const nlohmann::ordered_json& map);

    // The cache form: "id", "flag", "host", "port", "pingMs", "region",
    // "fallbackPorts", "isHealthy", in this order. Country, city, load, IPv6,
    // rank and device count are not part of it.
    nlohmann::ordered_json toJson() const;

    VpnServer copyWith(bool isHealthy, std::optional<int> pingMs = std::nullopt) const;

    bool operator==(const VpnServer&) const = default;

    // The ports to try: primary first, then 443, 80, 444, 446, 445 as far as
    // present, then the others in the order given.
    static QList<int> _parseFallbackPorts(const nlohmann::json& map, int port);
    static QList<int> _parseFallbackPorts(const nlohmann::ordered_json& map, int port);
    static QString _getFlagFromRegion(const QString& text);
};

// The catalogue grouped by region name, regions in the order they were first
// met and servers in list order within each region.
using ServersByRegion = std::vector<std::pair<QString, QList<VpnServer>>>;

// The servers of `region` (exact name), or nullptr when the map has none.
const QList<VpnServer>* findRegion(const ServersByRegion& map, const QString& region);
