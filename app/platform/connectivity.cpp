/*
 * Turns a ConnectivityKind into its fixed lower-case name through one switch.
 */
#include "app/platform/connectivity.h"

QString connectivityKindName(ConnectivityKind k) {
    switch (k) {
        case ConnectivityKind::wifi: return QStringLiteral("wifi");
        case ConnectivityKind::mobile: return QStringLiteral("mobile");
        case ConnectivityKind::ethernet: return QStringLiteral("ethernet");
        case ConnectivityKind::vpn: return QStringLiteral("vpn");
        case ConnectivityKind::bluetooth: return QStringLiteral("bluetooth");
        case ConnectivityKind::other: return QStringLiteral("other");
        case ConnectivityKind::none: return QStringLiteral("none");
    }
    // Reached only by a value outside the enumerators, since the switch covers all seven and has
    // no default.
    return QStringLiteral("other");
}
