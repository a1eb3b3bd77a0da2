/*
 * Checks the message codec on its own, then method and event channels on top of it. The channel
 * tests join an app side and a host side through an in-process messenger that delivers through a
 * virtual scheduler, so a call, reply or event arrives only once runUntilIdle() drains the queue.
 * Two channel objects belong together when they carry the same name on opposite sides. On the host
 * side, ownership of a MethodResult or EventSink passes to the handler, and several tests keep
 * that object to answer late, twice or after the listener has gone.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "async/virtual_scheduler.h"
#include "channels/codec.h"
#include "channels/event_channel.h"
#include "channels/method_channel.h"

using namespace channels;
using async::Task;

namespace {
Value map(std::initializer_list<std::pair<const Value, Value>> items) { return Value(ValueMap(items)); }
}  // namespace

TEST(StandardCodec, RoundTripsEveryKindOfValue) {
    // The integers reach both 32-bit and 64-bit limits, and 1 << 40 no longer fits 32 bits. The
    // strings go from empty through non-ASCII text to lengths that need wider size fields, and the
    // containers include empty and nested ones.
    const std::vector<Value> cases = {
        Value(),
        Value(true),
        Value(false),
        Value(std::int32_t{0}),
        Value(std::numeric_limits<std::int32_t>::min()),
        Value(std::int64_t{1} << 40),
        Value(std::numeric_limits<std::int64_t>::max()),
        Value(3.25),
        Value(-0.0),
        Value(""),
        Value("héllo ✓ 한국"),
        Value(std::string(300, 'x')),      // two-byte size
        Value(std::string(70000, 'y')),    // four-byte size
        Value(ByteList{0, 1, 255}),
        Value(ValueList{Value(1), Value("a"), Value(2.5), Value(ValueList{})}),
        map({{Value("rx"), Value(std::int64_t{123})}, {Value("nested"), map({{Value(1), Value()}})}}),
    };
    for (const auto& v : cases) {
        // Cut to 60 characters so that a failure on the 70000-character string doesn't flood the
        // log.
        SCOPED_TRACE(toDebugString(v).substr(0, 60));
        EXPECT_EQ(codec::decode(codec::encode(v)), v);
    }
}

TEST(StandardCodec, DoublesAreAlignedWithinTheMessage) {
    // The expected size adds up as 3 bytes for "m" plus the double's tag, 4 of padding and 8 for
    // the double itself. Without padding it would be 12.
    const Bytes b = codec::encodeMethodCall({"m", Value(1.5)});
    // "m" takes tag+size+1 byte; the double's tag follows, then padding to 8.
    ASSERT_EQ(b.size(), 4u + 4u + 8u);
    EXPECT_EQ(codec::decodeMethodCall(b).arguments, Value(1.5));
}

TEST(StandardCodec, MalformedInputIsAnErrorNeverAnOverread) {
    const Bytes valid = codec::encode(map({{Value("k"), Value(ValueList{Value("abc"), Value(2.0)})}}));
    // Cutting at each length, starting from the empty message, puts the end inside tags, sizes,
    // padding and payloads in turn. A shortened message must throw and never decode to a partial
    // value.
    for (std::size_t n = 0; n < valid.size(); ++n) {
        Bytes cut(valid.begin(), valid.begin() + static_cast<long>(n));
        EXPECT_THROW(codec::decode(cut), CodecError) << "prefix " << n;
    }
    const std::vector<Bytes> bad = {
        {99},                         // unknown tag
        {7, 255, 0xff, 0xff, 0xff, 0x7f},  // string longer than the message
        {12, 254, 0xff, 0xff},        // list longer than the message
        {13, 200},                    // map longer than the message
        {0, 0},                       // trailing bytes
    };
    for (const auto& b : bad) EXPECT_THROW(codec::decode(b), CodecError);
    Bytes deep(200, 12);  // lists nested beyond any sane depth
    for (auto& x : deep) x = 12;
    // Each turn adds a list holding one element, and the final byte closes the innermost one with
    // a complete value. The message is thus well formed, and only a limit on nesting depth can
    // refuse it.
    Bytes nested;
    for (int i = 0; i < 200; ++i) {
        nested.push_back(12);
        nested.push_back(1);
    }
    nested.push_back(0);
    EXPECT_THROW(codec::decode(nested), CodecError);
    EXPECT_THROW(codec::decodeEnvelope({2}), CodecError);
    // A well-formed value is still refused when it isn't a method call.
    EXPECT_THROW(codec::decodeMethodCall(codec::encode(Value(5))), CodecError);
}

// Supplies both ends of one method channel over a shared messenger. The members are declared in
// the order they depend on each other: the messenger uses the scheduler and the channels use the
// messenger, so construction goes forwards and destruction backwards. Reordering them would hand
// out references to objects not yet built.
class ChannelsTest : public ::testing::Test {
protected:
    async::VirtualScheduler scheduler;
    InProcessMessenger messenger{scheduler};
    MethodChannel appChannel{messenger.appSide(), "diz.ezidozi.zid/vpn"};
    MethodChannel hostChannel{messenger.hostSide(), "diz.ezidozi.zid/vpn"};

    // Runs an invoke to completion and answers the result or the error text.
    std::string call(const std::string& method, Value args = Value()) {
        // Remains "<pending>" if no reply ever arrives, which keeps a lost answer distinct from
        // both "ok:" and "err:" texts. The coroutine writes it by reference, so the queue is
        // drained before the function returns.
        std::string out = "<pending>";
        auto t = async::run([&]() -> Task<> {
            try {
                out = "ok:" + toDebugString(co_await appChannel.invokeMethod(method, args));
            } catch (const std::exception& e) {
                out = std::string("err:") + e.what();
            }
        });
        scheduler.runUntilIdle();
        return out;
    }
};

TEST_F(ChannelsTest, RepliesAreDeliveredAsynchronously) {
    // The handler receives the result object as its own and echoes the method name and port, which
    // shows that both survive encoding.
    hostChannel.setMethodCallHandler([](const MethodCall& c, std::unique_ptr<MethodResult> r) {
        r->success(Value(c.method + ":" + toDebugString(c.arguments["port"])));
    });
    bool done = false;
    const Value args = map({{Value("port"), Value(51820)}});
    const std::string method = "x";
    auto t = async::run([&]() -> Task<> {
        co_await appChannel.invokeMethod(method, args);
        done = true;
    });
    EXPECT_FALSE(done);  // nothing runs inside the caller
    scheduler.runUntilIdle();
    EXPECT_TRUE(done);
    EXPECT_EQ(call("connect", map({{Value("port"), Value(443)}})), "ok:connect:443");
}

TEST_F(ChannelsTest, ErrorAndNotImplementedReplies) {
    hostChannel.setMethodCallHandler([](const MethodCall& c, std::unique_ptr<MethodResult> r) {
        if (c.method == "fail") r->error("E1", "went wrong", Value(5));
        else if (c.method == "later") return;  // dropped unanswered
        else r->notImplemented();
    });
    EXPECT_EQ(call("fail"), "err:PlatformException(E1, went wrong, 5)");
    EXPECT_EQ(call("repairNetwork"),
              "err:MissingPluginException(No implementation found for method repairNetwork on channel diz.ezidozi.zid/vpn)");
    // Returning without an answer destroys the result, and its destructor replies "not
    // implemented". The caller thus gets an exception and doesn't wait forever.
    EXPECT_EQ(call("later").rfind("err:MissingPluginException", 0), 0u);
    // Removing the handler gives callers the same kind of exception as a method the handler
    // doesn't know.
    hostChannel.setMethodCallHandler(nullptr);
    EXPECT_EQ(call("connect").rfind("err:MissingPluginException", 0), 0u);
}

TEST_F(ChannelsTest, AResultIsAnsweredExactlyOnce) {
    std::unique_ptr<MethodResult> kept;
    // Moving the result out of the handler keeps the call open, so the test can answer it after
    // the handler has returned.
    hostChannel.setMethodCallHandler([&](const MethodCall&, std::unique_ptr<MethodResult> r) { kept = std::move(r); });
    int replies = 0;
    Value got;
    auto t = async::run([&]() -> Task<> {
        got = co_await appChannel.invokeMethod("getStats");
        ++replies;
    });
    scheduler.runUntilIdle();
    ASSERT_TRUE(kept);
    // Only this first answer counts. The later success and error calls are ignored without
    // throwing, so the caller resumes once with 1.
    kept->success(Value(1));
    kept->success(Value(2));
    kept->error("late");
    kept.reset();  // no second (not-implemented) reply from the destructor
    scheduler.runUntilIdle();
    EXPECT_EQ(replies, 1);
    EXPECT_EQ(got, Value(1));
}

TEST_F(ChannelsTest, EventChannelListenCancelAndReplace) {
    EventChannel host(messenger.hostSide(), "diz.ezidozi.zid/vpn_state");
    EventChannel app(messenger.appSide(), "diz.ezidozi.zid/vpn_state");
    std::unique_ptr<EventSink> sink;
    int listens = 0, cancels = 0;
    // The first callback runs on a listen and takes over the new sink; the second runs on a
    // cancel. Returning nullopt reports that there was no error.
    host.setStreamHandler({[&](const Value&, std::unique_ptr<EventSink> s) -> std::optional<StreamError> {
                               ++listens;
                               sink = std::move(s);
                               return std::nullopt;
                           },
                           [&](const Value&) -> std::optional<StreamError> {
                               ++cancels;
                               return std::nullopt;
                           }});
    std::vector<std::string> events;
    bool ended = false;
    auto sub = app.listen(Value(), [&](const Value& v) { events.push_back(v.as<std::string>()); }, {},
                          [&] { ended = true; });
    scheduler.runUntilIdle();
    ASSERT_EQ(listens, 1);
    // Taken out of the shared variable because the next listen overwrites it, and the old sink is
    // still needed to show that it has gone quiet.
    auto first = std::move(sink);
    first->success(Value("connecting"));
    scheduler.runUntilIdle();

    // A second listen replaces the first sink, which goes quiet.
    auto sub2 = app.listen(Value(), [&](const Value& v) { events.push_back("2:" + v.as<std::string>()); });
    scheduler.runUntilIdle();
    EXPECT_EQ(listens, 2);
    // The host sees a cancel for the replaced stream although the test never cancelled sub itself.
    EXPECT_EQ(cancels, 1);
    EXPECT_FALSE(first->isActive());
    first->success(Value("stale"));
    sink->success(Value("connected"));
    scheduler.runUntilIdle();
    // A plain "connected" here would mean that the first listener was still attached, and
    // "2:stale" that the old sink could still send.
    EXPECT_EQ(events, (std::vector<std::string>{"connecting", "2:connected"}));

    sub2.cancel();
    scheduler.runUntilIdle();
    EXPECT_EQ(cancels, 2);
    EXPECT_FALSE(sink->isActive());
    // Cancelling, or being replaced, does not run the done callback; the endOfStream() below does.
    EXPECT_FALSE(ended);

    auto sub3 = app.listen(Value(), [&](const Value&) {}, {}, [&] { ended = true; });
    scheduler.runUntilIdle();
    sink->endOfStream();
    scheduler.runUntilIdle();
    EXPECT_TRUE(ended);
}

TEST_F(ChannelsTest, ReassigningASubscriptionKeepsTheNewListener) {
    EventChannel host(messenger.hostSide(), "diz.ezidozi.zid/vpn_state");
    EventChannel app(messenger.appSide(), "diz.ezidozi.zid/vpn_state");
    std::unique_ptr<EventSink> sink;
    host.setStreamHandler({[&](const Value&, std::unique_ptr<EventSink> s) -> std::optional<StreamError> {
                               sink = std::move(s);
                               return std::nullopt;
                           },
                           {}});
    std::vector<std::string> events;
    EventChannel::Subscription sub = app.listen(Value(), [&](const Value& v) { events.push_back("old:" + v.as<std::string>()); });
    scheduler.runUntilIdle();
    // The right-hand side runs first, so the new listen is already in place when the assignment
    // releases the old subscription. That late release must not take the new listener with it.
    sub = app.listen(Value(), [&](const Value& v) { events.push_back("new:" + v.as<std::string>()); });
    scheduler.runUntilIdle();
    ASSERT_TRUE(sink);
    sink->success(Value("connected"));
    scheduler.runUntilIdle();
    EXPECT_EQ(events, (std::vector<std::string>{"new:connected"}));
}

TEST_F(ChannelsTest, EventsWithoutAListenerAreDropped) {
    EventChannel host(messenger.hostSide(), "diz.ezidozi.zid/vpn_stats");
    std::unique_ptr<EventSink> sink;
    host.setStreamHandler({[&](const Value&, std::unique_ptr<EventSink> s) -> std::optional<StreamError> {
                               sink = std::move(s);
                               return std::nullopt;
                           },
                           {}});
    EXPECT_EQ(sink, nullptr);  // nothing to send to before a listen
    EventChannel app(messenger.appSide(), "diz.ezidozi.zid/vpn_stats");
    int n = 0;
    {
        // Leaving the scope destroys the subscription, which ends the listen. The drain after the
        // block lets the host side hear of it before anything is sent.
        auto sub = app.listen(Value(), [&](const Value&) { ++n; });
        scheduler.runUntilIdle();
    }
    scheduler.runUntilIdle();
    ASSERT_TRUE(sink);
    // The host still owns a sink object, so sending remains possible, but the event reaches
    // nobody.
    sink->success(Value(1));
    scheduler.runUntilIdle();
    EXPECT_EQ(n, 0);
}
