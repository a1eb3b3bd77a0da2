#pragma once

#include <QImage>
#include <QList>

#include "app/services/vpn_types.h"

// What the tray icon shows. Each state has its own colour and its own mark,
// so that it reads without colour too.
enum class TrayIconState { disconnected, connecting, connected, blocked };

// `blocked`: the machine's traffic is held back while no tunnel carries it.
TrayIconState trayIconStateFor(VpnState state, bool blocked);

// The icon drawn for `size` × `size` pixels: a disc in the state's colour with
// a white mark, ringed in dark so that it stands out on a light panel as well
// as the disc does on a dark one.
QImage trayIconImage(TrayIconState state, int size);

// The sizes the tray is given, the small panel sizes first.
const QList<int>& trayIconSizes();
