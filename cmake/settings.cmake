# Build-time defaults of the client's settings. The release profile carries the
# public service; the demo and every test override them with a settings file
# named in KORUVPN_SETTINGS that points only at loopback or test-bed hosts.
set(KORU_API_HOST          "api.koruvpn.com"   CACHE STRING "Service API host[:port]")
set(KORU_ACCOUNT_WEB_HOST  "my.koruvpn.com"    CACHE STRING "Account web host[:port]")
set(KORU_PAYMENT_HOST      "pay.koruvpn.com"   CACHE STRING "Payment host[:port]")
set(KORU_PRODUCT_WEB_SITE  "koruvpn.com"       CACHE STRING "Product web site")
set(KORU_PROBE_RESOLVER_1  "114.114.114.114"   CACHE STRING "First IPv4 reachability target")
set(KORU_PROBE_RESOLVER_2  "119.29.29.29"      CACHE STRING "Second IPv4 reachability target")
set(KORU_PROBE_RESOLVER_3  "223.5.5.5"         CACHE STRING "Third IPv4 reachability target")
set(KORU_PROBE_WEB_HOST    "www.baidu.com"     CACHE STRING "Public web host name of the reachability probe")
set(KORU_DEBUG_UNLOCK_CODE "Zxcv5678#"         CACHE STRING "Debug panel unlock code")
set(KORU_EXTRA_CA_FILE     ""                  CACHE STRING "Extra trusted CA certificate file (PEM)")
set(KORU_TUNNEL_SOCKET     "/run/koruvpn/tunneld.sock" CACHE STRING "Socket of koruvpn-tunneld")
set(KORU_TUNNEL_PROVIDER   "tunneld"           CACHE STRING "Tunnel provider: tunneld or simulated")
# Read when KORUVPN_SETTINGS is unset, so that a site can point an installed
# client elsewhere without rebuilding it; a missing file means the defaults.
set(KORU_SYSTEM_SETTINGS_FILE "/etc/koruvpn/client.ini" CACHE STRING "Site settings file of an installed client")
