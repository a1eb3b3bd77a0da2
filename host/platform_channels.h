#pragma once

#include <QString>
#include <functional>
#include <memory>

#include "channels/event_channel.h"
#include "channels/messenger.h"
#include "channels/method_channel.h"
#include "host/vpn_manager.h"

namespace host {

inline constexpr const char* kVpnChannel = "diz.ezidozi.zid/vpn";
inline constexpr const char* kVpnStateChannel = "diz.ezidozi.zid/vpn_state";
inline constexpr const char* kVpnStatsChannel = "diz.ezidozi.zid/vpn_stats";

// A stream handler that only reports who listens: the callback gets the new
// sink on listen and none on cancel.
class SinkStreamHandler {
public:
    using Callback = std::function<void(std::unique_ptr<channels::EventSink> sink)>;
    explicit SinkStreamHandler(Callback onListenCallback) : onListenCallback(std::move(onListenCallback)) {}
    SinkStreamHandler() = delete;

    std::optional<channels::StreamError> onListen(const channels::Value& arguments,
                                                  std::unique_ptr<channels::EventSink> sink);
    std::optional<channels::StreamError> onCancel(const channels::Value& arguments);
    // The form the event channel takes; it shares this handler.
    static channels::StreamHandler install(std::shared_ptr<SinkStreamHandler> handler);

    Callback onListenCallback;
};

class VpnStateStreamHandler final : public SinkStreamHandler {
public:
    using SinkStreamHandler::SinkStreamHandler;
};
class VpnStatsStreamHandler final : public SinkStreamHandler {
public:
    using SinkStreamHandler::SinkStreamHandler;
};

// The host end of the three channels between App and the host, and the
// tunnel manager's delegate. Owned by the main window; the channel handlers
// and the tunnel manager hold it weakly.
class PlatformChannels final : public VpnManagerDelegate, public std::enable_shared_from_this<PlatformChannels> {
public:
    explicit PlatformChannels(VpnManager& vpnManager) : _vpnManager(vpnManager) {}

    // Opens the command, state and statistics channels, in that order.
    void setupChannels(channels::BinaryMessenger& messenger);

    void handleMethodCall(const channels::MethodCall& call, std::unique_ptr<channels::MethodResult> result);

    void vpnStateDidChange(const QString& state) override;
    void vpnStatsDidUpdate(quint64 bytesIn, quint64 bytesOut, quint64 latestHandshakeEpochSeconds) override;

    bool hasStateListener() const { return stateSink != nullptr; }
    bool hasStatsListener() const { return statsSink != nullptr; }

private:
    VpnManager& _vpnManager;
    std::unique_ptr<channels::MethodChannel> methodChannel;
    std::unique_ptr<channels::EventChannel> stateEventChannel;
    std::unique_ptr<channels::EventChannel> statsEventChannel;
    std::unique_ptr<channels::EventSink> stateSink;
    std::unique_ptr<channels::EventSink> statsSink;
};

// The statistics map of the command and statistics channels; the "getStats"
// reply also says when the tunnel's leak protection is on.
channels::Value statsValue(quint64 bytesIn, quint64 bytesOut, quint64 latestHandshakeEpochSeconds,
                           bool leakProtection = false);

}  // namespace host
