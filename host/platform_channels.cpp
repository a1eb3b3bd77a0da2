/*
 * Carries calls and events between the app's channels and the VPN manager. A command arrives in
 * handleMethodCall, which turns its arguments into a manager call and answers through the result
 * object, either directly or from the manager's callback. In the other direction the manager
 * reports state and statistics through the delegate methods, which pass them to the sink of
 * whoever listens. The sinks come and go through SinkStreamHandler, so setupChannels has to run
 * before a listener can arrive, and an event without a listener is dropped.
 */
#include "host/platform_channels.h"

#include "host/host_log.h"

namespace host {

using channels::Value;
using channels::ValueMap;

// The callback takes ownership of the sink. No error is returned, so listening is accepted even
// when no callback is set; the sink then dies with this call.
std::optional<channels::StreamError> SinkStreamHandler::onListen(const Value&,
                                                                 std::unique_ptr<channels::EventSink> sink) {
    if (onListenCallback) onListenCallback(std::move(sink));
    return std::nullopt;
}

// Cancel reaches the same callback with a null sink, which empties the slot that onListen filled.
std::optional<channels::StreamError> SinkStreamHandler::onCancel(const Value&) {
    if (onListenCallback) onListenCallback(nullptr);
    return std::nullopt;
}

// Both closures hold the shared pointer, so the handler lives as long as a copy of the returned
// struct and needs no other owner.
channels::StreamHandler SinkStreamHandler::install(std::shared_ptr<SinkStreamHandler> handler) {
    channels::StreamHandler h;
    h.onListen = [handler](const Value& arguments, std::unique_ptr<channels::EventSink> sink) {
        return handler->onListen(arguments, std::move(sink));
    };
    h.onCancel = [handler](const Value& arguments) { return handler->onCancel(arguments); };
    return h;
}

// A count of 2^64 - 1 arrives as -1, and the reader has to turn it back. The leakProtection key is
// present only when true, so its absence means off or, in an event, not told.
Value statsValue(quint64 bytesIn, quint64 bytesOut, quint64 latestHandshakeEpochSeconds, bool leakProtection) {
    // The codec has no unsigned integers; 64-bit values travel as their bit
    // pattern in a signed 64-bit integer.
    ValueMap m;
    m.emplace(Value("bytesIn"), Value(static_cast<std::int64_t>(bytesIn)));
    m.emplace(Value("bytesOut"), Value(static_cast<std::int64_t>(bytesOut)));
    m.emplace(Value("latestHandshakeEpochSeconds"), Value(static_cast<std::int64_t>(latestHandshakeEpochSeconds)));
    if (leakProtection) m.emplace(Value("leakProtection"), Value(true));
    return Value(std::move(m));
}

void PlatformChannels::setupChannels(channels::BinaryMessenger& messenger) {
    // The object must already be owned by a shared_ptr: otherwise this pointer is empty and the
    // handlers below do nothing. A strong pointer in them could let the channels this object owns
    // keep it alive in turn.
    std::weak_ptr<PlatformChannels> weak = weak_from_this();

    methodChannel = std::make_unique<channels::MethodChannel>(messenger, kVpnChannel);
    methodChannel->setMethodCallHandler(
        [weak](const channels::MethodCall& call, std::unique_ptr<channels::MethodResult> result) {
            if (auto self = weak.lock()) self->handleMethodCall(call, std::move(result));
        });

    stateEventChannel = std::make_unique<channels::EventChannel>(messenger, kVpnStateChannel);
    stateEventChannel->setStreamHandler(SinkStreamHandler::install(
        std::make_shared<VpnStateStreamHandler>([weak](std::unique_ptr<channels::EventSink> sink) {
            if (auto self = weak.lock()) self->stateSink = std::move(sink);
        })));

    statsEventChannel = std::make_unique<channels::EventChannel>(messenger, kVpnStatsChannel);
    statsEventChannel->setStreamHandler(SinkStreamHandler::install(
        std::make_shared<VpnStatsStreamHandler>([weak](std::unique_ptr<channels::EventSink> sink) {
            if (auto self = weak.lock()) self->statsSink = std::move(sink);
        })));
}

// Success for connect, disconnect, holdBlock and releaseBlock means that the request was handed to
// the manager, not that it took effect; tunnel states arrive separately through vpnStateDidChange.
void PlatformChannels::handleMethodCall(const channels::MethodCall& call,
                                        std::unique_ptr<channels::MethodResult> result) {
    if (call.method == "connect") {
        // Checked first, so that a fault the user can fix is answered under its own code and no
        // connect is attempted.
        if (const auto problem = _vpnManager.tunnelServiceProblem()) {
            hostlog::plain(problem->description);
            result->error(tunnelServiceFaultCode(problem->fault), problem->description.toStdString(), Value());
            return;
        }
        const auto* text = call.arguments["config"].getIf<std::string>();
        _vpnManager.connect(text ? QString::fromStdString(*text) : QString());
        result->success(Value(true));
    } else if (call.method == "disconnect") {
        hostlog::unified(QStringLiteral("KORUvpnDisconnect requested"));
        _vpnManager.disconnect();
        result->success(Value(true));
    } else if (call.method == "holdBlock") {
        BlockAllowance allowance;
        // Anything but a list gives no targets, and an entry without a text address or an integer
        // port is skipped. The udp argument decides when an entry names no protocol: port 443
        // without one becomes UDP among the endpoints and TCP among the probes.
        const auto targets = [](const Value& list, bool udp) {
            std::vector<BlockAllowance::Target> out;
            if (const auto* items = list.getIf<channels::ValueList>()) {
                for (const auto& item : *items) {
                    const auto* address = item["address"].getIf<std::string>();
                    if (!address || !item["port"].isInt()) continue;
                    const auto* protocol = item["protocol"].getIf<std::string>();
                    out.push_back({QString::fromStdString(*address), int(item["port"].asInt()),
                                   protocol ? *protocol == "udp" : udp});
                }
            }
            return out;
        };
        allowance.endpoints = targets(call.arguments["endpoints"], true);
        allowance.probes = targets(call.arguments["probes"], false);
        if (const auto* api = call.arguments["api"].getIf<channels::ValueList>())
            for (const auto& a : *api)
                if (const auto* text = a.getIf<std::string>()) allowance.api << QString::fromStdString(*text);
        _vpnManager.setBlockWish(std::move(allowance));
        result->success(Value(true));
    } else if (call.method == "releaseBlock") {
        _vpnManager.setBlockWish(std::nullopt);
        result->success(Value(true));
    } else if (call.method == "lockdown") {
        // Stays empty when the argument is missing or not a boolean, which asks for the lockdown
        // state instead of setting it.
        std::optional<bool> enable;
        if (const auto* b = call.arguments["enabled"].getIf<bool>()) enable = *b;
        // A lambda holding the unique_ptr could not be copied, which std::function requires; a
        // shared owner can, and it keeps the result alive until the answer comes.
        std::shared_ptr<channels::MethodResult> shared(std::move(result));
        _vpnManager.lockdown(enable, [shared](std::optional<bool> enabled, TunnelError error) {
            if (enabled)
                shared->success(Value(*enabled));
            else
                shared->error("lockdown", error.value_or(QString()).toStdString(), Value());
        });
    } else if (call.method == "getStats") {
        std::shared_ptr<channels::MethodResult> shared(std::move(result));
        // Leak protection is read when the counters arrive, not when they were asked for. The
        // manager is held by reference and must outlive the request.
        _vpnManager.getStatsAsync([shared, &vpn = _vpnManager](quint64 rx, quint64 tx, quint64 hs) {
            shared->success(statsValue(rx, tx, hs, vpn.isLeakProtected()));
        });
    } else {
        result->notImplemented();
    }
}

// A state reported while nobody listens is lost; nothing here keeps it for a later listener.
void PlatformChannels::vpnStateDidChange(const QString& state) {
    if (stateSink) stateSink->success(Value(state.toStdString()));
}

void PlatformChannels::vpnStatsDidUpdate(quint64 bytesIn, quint64 bytesOut, quint64 latestHandshakeEpochSeconds) {
    if (!statsSink) return;
    statsSink->success(statsValue(bytesIn, bytesOut, latestHandshakeEpochSeconds));
}

}  // namespace host
