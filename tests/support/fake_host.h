#pragma once

// A stand-in for the host program on the host side of an InProcessMessenger.
// It serves the command channel "diz.ezidozi.zid/vpn" the way the real host
// does ("connect", "disconnect", "getStats"; every other method gets the
// not-implemented reply) on top of a scripted tunnel, and records every call.
//
//   async::VirtualScheduler scheduler;
//   channels::InProcessMessenger messenger{scheduler};
//   FakeHost host{messenger.hostSide(), scheduler};
//   host.script = FakeHost::tunnel(1s, {{3s, 2048}});   // handshake after 1 s, 2 KB by 3 s
//   host.queue("connect", FakeHost::Answer::refuse(4s));  // first connect refused after 4 s
//   host.answers["updateEndpointPort"] = FakeHost::Answer::with(true);
//
// Answers are taken, per method, from the queue first, then from `answers`,
// then from the built-in behaviour. Every answer may be delayed, and one of
// them (never()) is not given at all while the host lives.

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/scheduler.h"
#include "channels/messenger.h"
#include "channels/method_channel.h"

class FakeHost {
public:
    using Duration = async::Duration;

    struct Answer {
        enum class Kind { builtIn, value, error, notImplemented, never };
        Kind kind = Kind::builtIn;
        channels::Value value;       // Kind::value
        std::string code = "ERROR";  // Kind::error
        std::string message;
        Duration delay{0};
        // For "connect": whether an answered call also brings the tunnel up
        // (the real host starts the tunnel whatever it later turns out to be).
        bool startsTunnel = true;

        static Answer builtIn(Duration delay = Duration{0});
        static Answer with(channels::Value v, Duration delay = Duration{0});
        static Answer refuse(Duration delay = Duration{0}) { return with(false, delay); }
        static Answer error(std::string code, std::string message, Duration delay = Duration{0});
        static Answer notImplemented(Duration delay = Duration{0});
        static Answer never();
    };

    // The tunnel the host reports on. A "connect" that is answered true
    // brings it up (counters and handshake cleared); "disconnect" takes it down.
    struct Tunnel {
        bool up = false;
        async::TimePoint upSince{};
        qint64 rx = 0;
        qint64 tx = 0;
        qint64 handshakeEpochSeconds = 0;  // 0 = none yet
        std::string config;                // the wg-quick text of the last accepted connect
    };
    // Runs before every built-in "getStats" answer while the tunnel is up, with
    // the time since it came up; it sets the counters and the handshake.
    using Script = std::function<void(Tunnel& tunnel, Duration sinceUp, FakeHost& host)>;

    struct Call {
        std::string method;
        channels::Value arguments;
        async::TimePoint at;
    };

    FakeHost(channels::BinaryMessenger& hostSide, async::Scheduler& scheduler,
             std::string channel = "diz.ezidozi.zid/vpn");
    ~FakeHost();
    FakeHost(const FakeHost&) = delete;
    FakeHost& operator=(const FakeHost&) = delete;

    // A tunnel that reports a handshake `handshakeAfter` after it came up (none:
    // never) and, at each listed time, the received total given there; tx
    // follows rx at a quarter of it (keep-alives and requests).
    static Script tunnel(std::optional<Duration> handshakeAfter, std::vector<std::pair<Duration, qint64>> rxAt = {});

    void queue(const std::string& method, Answer answer) { _queued[method].push_back(std::move(answer)); }
    std::map<std::string, Answer> answers;
    // How long every answer without a delay of its own takes.
    Duration delay{0};
    // How long after its answer a built-in "connect" or "disconnect" takes
    // effect on the tunnel: the real host answers first and works later.
    // Effects land in the order of the calls, as the real host orders them.
    Duration applyDelay{0};
    Script script;
    Tunnel state;
    std::vector<Call> calls;

    int count(const std::string& method) const;
    std::vector<Call> callsTo(const std::string& method) const;
    // Seconds since 1970 on the scheduler's wall clock.
    qint64 wallSeconds() const;
    async::Scheduler& scheduler() { return _scheduler; }
    // Answers every call still held by never() with the not-implemented reply.
    void releaseHeld();

private:
    void handle(const channels::MethodCall& call, std::unique_ptr<channels::MethodResult> result);
    void answer(const channels::MethodCall& call, const Answer& a, channels::MethodResult& result);
    void apply(std::function<void()> effect);

    channels::BinaryMessenger& _messenger;
    async::Scheduler& _scheduler;
    std::unique_ptr<channels::MethodChannel> _channel;
    std::map<std::string, std::deque<Answer>> _queued;
    std::vector<std::unique_ptr<channels::MethodResult>> _held;
    std::vector<async::Timer> _timers;
    async::TimePoint _lastApply{};
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};
