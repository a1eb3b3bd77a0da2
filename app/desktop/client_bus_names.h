#pragma once

// Where the running client answers on the session bus, shared by the client
// and the command line.
namespace clientbus {

inline constexpr const char* kService = "com.koruvpn.Client";
inline constexpr const char* kPath = "/com/koruvpn/Client";
inline constexpr const char* kInterface = "com.koruvpn.Client1";

// Refusals of a method that cannot run now.
inline constexpr const char* kErrorSignedOut = "com.koruvpn.Client1.Error.SignedOut";
inline constexpr const char* kErrorBusy = "com.koruvpn.Client1.Error.Busy";
inline constexpr const char* kErrorAlreadyConnected = "com.koruvpn.Client1.Error.AlreadyConnected";
inline constexpr const char* kErrorExpired = "com.koruvpn.Client1.Error.SubscriptionExpired";
inline constexpr const char* kErrorServerBusy = "com.koruvpn.Client1.Error.ServerBusy";
inline constexpr const char* kErrorUnknownSelection = "com.koruvpn.Client1.Error.UnknownSelection";

}  // namespace clientbus
