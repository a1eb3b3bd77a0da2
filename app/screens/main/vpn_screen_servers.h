#pragma once

// Naming, ordering and load classes of the server list, free of widgets.

#include <QList>
#include <QRgb>
#include <QString>
#include <QStringList>
#include <optional>
#include <utility>
#include <vector>

#include "app/models/load_level.h"
#include "app/models/vpn_server.h"
#include "app/services/vpn_types.h"

namespace vpnscreen {

// The user count from which a server is too crowded to select or connect to.
inline constexpr int kBusyUserCount = 1000;

QString _formatServerId(const VpnServer& server);
QString _getRegionCode(const QString& id, const QString& region);
// Digits at the end of the id; 9999 when there are none.
int _extractServerNumber(const QString& id);
QString _getCountryCode(const QString& region);
QString _getFlagForRegion(const QString& region);
QString _getDisplayName(const QString& region);

// The region a server is listed under: its own, "other" without one.
QString listedRegion(const VpnServer& server);
// Whether the region counts as pinned: its name contains a pinned name
// (both lower-cased).
bool isRegionPinned(const QString& region, const QStringList& pinnedRegions);
// Pinned first (priority, then name), then the first region of each priority
// name, then the rest by name; "global" is left out.
QStringList _orderedRegions(const QList<VpnServer>& servers, const QStringList& pinnedRegions);
// The servers of each listed region, ordered by their number.
std::vector<std::pair<QString, QList<VpnServer>>> groupForCard(const QList<VpnServer>& servers,
                                                               const QStringList& order);

LoadLevel loadLevelFor(int userCount);
QRgb loadDotColor(LoadLevel level);
bool isBusy(const VpnServer& server);
// "Select" works for a server that is not busy while no tunnel is up or being
// set up; during one only for the connect server itself.
bool isSelectEnabled(const VpnServer& server, const std::optional<VpnServer>& connectServer, VpnState state);

}  // namespace vpnscreen
