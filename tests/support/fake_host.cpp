/*
 * Answers the calls of one method channel from scripted replies or a small built-in host, keeping
 * a simulated tunnel between calls. Each call is recorded, matched with an answer, then replied to
 * at once, from a scheduler timer, or held back. Built-in connects and disconnects change the
 * tunnel through one ordered path, and a built-in stats call runs the script on it before reading
 * the counters.
 */
#include "tests/support/fake_host.h"

#include <algorithm>

using channels::Value;
using channels::ValueMap;

FakeHost::Answer FakeHost::Answer::builtIn(Duration delay) {
    Answer a;
    a.delay = delay;
    return a;
}

FakeHost::Answer FakeHost::Answer::with(Value v, Duration delay) {
    Answer a;
    a.kind = Kind::value;
    a.value = std::move(v);
    a.delay = delay;
    return a;
}

FakeHost::Answer FakeHost::Answer::error(std::string code, std::string message, Duration delay) {
    Answer a;
    a.kind = Kind::error;
    a.code = std::move(code);
    a.message = std::move(message);
    a.delay = delay;
    return a;
}

FakeHost::Answer FakeHost::Answer::notImplemented(Duration delay) {
    Answer a;
    a.kind = Kind::notImplemented;
    a.delay = delay;
    return a;
}

FakeHost::Answer FakeHost::Answer::never() {
    Answer a;
    a.kind = Kind::never;
    return a;
}

FakeHost::FakeHost(channels::BinaryMessenger& hostSide, async::Scheduler& scheduler, std::string channel)
    : _messenger(hostSide), _scheduler(scheduler) {
    _channel = std::make_unique<channels::MethodChannel>(_messenger, std::move(channel));
    _channel->setMethodCallHandler(
        [this](const channels::MethodCall& call, std::unique_ptr<channels::MethodResult> result) {
            handle(call, std::move(result));
        });
}

FakeHost::~FakeHost() {
    *_alive = false;
    _timers.clear();
    // The handler captures this, so it comes off the channel before the members go.
    _channel->setMethodCallHandler(nullptr);
}

FakeHost::Script FakeHost::tunnel(std::optional<Duration> handshakeAfter,
                                  std::vector<std::pair<Duration, qint64>> rxAt) {
    return [handshakeAfter, rxAt](Tunnel& t, Duration sinceUp, FakeHost& host) {
        // The script runs only when stats are asked for, so the handshake is backdated: due at 1s
        // and first asked at 5s, it is stamped 4 seconds ago. The zero check keeps that stamp
        // until a new connect clears it.
        if (handshakeAfter && sinceUp >= *handshakeAfter && t.handshakeEpochSeconds == 0) {
            const auto ago = std::chrono::duration_cast<std::chrono::seconds>(sinceUp - *handshakeAfter).count();
            t.handshakeEpochSeconds = host.wallSeconds() - ago;
        }
        // The last entry whose time has come wins, so the list must be in ascending time. With
        // {3s, 2048} and {10s, 8192}, 12s gives rx 8192 and tx 2048.
        for (const auto& [at, rx] : rxAt)
            if (sinceUp >= at) {
                t.rx = rx;
                t.tx = rx / 4;
            }
    };
}

int FakeHost::count(const std::string& method) const {
    int n = 0;
    for (const auto& c : calls)
        if (c.method == method) ++n;
    return n;
}

std::vector<FakeHost::Call> FakeHost::callsTo(const std::string& method) const {
    std::vector<Call> out;
    for (const auto& c : calls)
        if (c.method == method) out.push_back(c);
    return out;
}

qint64 FakeHost::wallSeconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(_scheduler.wallNow().time_since_epoch()).count();
}

void FakeHost::releaseHeld() {
    // Moved out first, so a call held while these replies go out lands in the emptied list, not
    // the one being walked.
    auto held = std::move(_held);
    _held.clear();
    for (auto& r : held) r->notImplemented();
}

void FakeHost::apply(std::function<void()> effect) {
    // Even without a delay, an effect must queue while an earlier one is pending: if a connect
    // lands at 12s, a disconnect at 11s lands a microsecond after it.
    if (applyDelay <= Duration{0} && _lastApply <= _scheduler.now()) {
        effect();
        return;
    }
    // Never before an effect of an earlier call.
    const async::TimePoint at = std::max(_scheduler.now() + applyDelay, _lastApply + std::chrono::microseconds(1));
    _lastApply = at;
    std::weak_ptr<bool> alive = _alive;
    _timers.push_back(_scheduler.singleShot(at - _scheduler.now(), [alive, effect = std::move(effect)] {
        if (!alive.expired()) effect();
    }));
}

void FakeHost::handle(const channels::MethodCall& call, std::unique_ptr<channels::MethodResult> result) {
    calls.push_back({call.method, call.arguments, _scheduler.now()});
    Answer a;
    auto q = _queued.find(call.method);
    if (q != _queued.end() && !q->second.empty()) {
        // A queued answer serves one call, while an entry in answers serves every call that
        // reaches it.
        a = q->second.front();
        q->second.pop_front();
    } else if (auto d = answers.find(call.method); d != answers.end()) {
        a = d->second;
    }
    if (a.kind == Answer::Kind::never) {
        _held.push_back(std::move(result));
        return;
    }
    // Zero means no delay of its own, so an answer cannot opt out of a host-wide delay.
    if (a.delay <= Duration{0}) a.delay = delay;
    if (a.delay <= Duration{0}) {
        answer(call, a, *result);
        return;
    }
    // Shared ownership keeps the lambda copyable and the reply alive until the timer fires. The
    // answer is chosen now but carried out then, so a delayed getStats reports the tunnel as it is
    // at delivery.
    std::shared_ptr<channels::MethodResult> shared(std::move(result));
    std::weak_ptr<bool> alive = _alive;
    _timers.push_back(_scheduler.singleShot(a.delay, [this, alive, call, a, shared] {
        if (alive.expired()) return;
        answer(call, a, *shared);
    }));
}

void FakeHost::answer(const channels::MethodCall& call, const Answer& a, channels::MethodResult& result) {
    switch (a.kind) {
        case Answer::Kind::never:
            return;
        case Answer::Kind::notImplemented:
            result.notImplemented();
            return;
        case Answer::Kind::error:
            result.error(a.code, a.message);
            return;
        case Answer::Kind::value:
            // A scripted true goes on to the built-in connect below; a refusal, or true with
            // startsTunnel off, is only replied.
            if (call.method == "connect" && a.startsTunnel && a.value == Value(true)) break;
            if (call.method == "disconnect") state.up = false;
            result.success(a.value);
            return;
        case Answer::Kind::builtIn:
            break;
    }
    if (call.method == "connect") {
        std::string config;
        if (const auto* text = call.arguments["config"].getIf<std::string>()) config = *text;
        // The config is captured by value because the effect may run after this call has returned.
        // Uptime counts from when the effect lands, not from the reply.
        apply([this, config] {
            state = Tunnel{};
            state.up = true;
            state.upSince = _scheduler.now();
            state.config = config;
        });
        result.success(true);
    } else if (call.method == "disconnect") {
        apply([this] { state.up = false; });
        result.success(true);
    } else if (call.method == "getStats") {
        if (state.up && script) script(state, _scheduler.now() - state.upSince, *this);
        // Disconnecting clears only the up flag, so the zeros for a tunnel that is down are
        // supplied here.
        ValueMap m;
        m[Value("bytesIn")] = Value(static_cast<std::int64_t>(state.up ? state.rx : 0));
        m[Value("bytesOut")] = Value(static_cast<std::int64_t>(state.up ? state.tx : 0));
        m[Value("latestHandshakeEpochSeconds")] =
            Value(static_cast<std::int64_t>(state.up ? state.handshakeEpochSeconds : 0));
        result.success(Value(std::move(m)));
    } else {
        result.notImplemented();
    }
}
