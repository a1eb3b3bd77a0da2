// The await that ends a superseded flow: `co_await alive(x)` and the flow's
// boundary, through nested tasks as the engine and the state holder nest them.

#include <gtest/gtest.h>

#include <QStringList>
#include <stdexcept>
#include <string>

#include "app/services/flag_guard.h"
#include "app/services/user_intent.h"
#include "async/task.h"
#include "async/virtual_scheduler.h"

using namespace std::chrono_literals;

namespace {

struct Bed {
    async::VirtualScheduler s;
    QStringList lines;
    UserIntent intent{[this](const QString& line) { lines << line; }};
    bool guarded = false;
    QStringList reached;  // the steps a flow got to
};

// The innermost wait: a pause on the scheduler, then a value or an error.
// Takes a string by value so that a frame with something to destroy unwinds.
async::Task<std::string> leaf(async::Scheduler& s, std::string text, bool fail) {
    co_await async::sleep(s, 1s);
    if (fail) throw std::runtime_error("leaf failed");
    co_return text;
}

// A step of the flow without a boundary of its own: its checked await ends
// it and its caller alike; its error handler must not see the stop.
async::Task<std::string> step(Bed& b, const UserIntent::Flow& alive, bool fail) {
    const std::string kept(64, 'k');
    try {
        std::string r = co_await alive(leaf(b.s, kept, fail));
        b.reached << QStringLiteral("step");
        co_return r;
    } catch (const std::exception&) {
        b.reached << QStringLiteral("step error");
        co_return std::string("error");
    }
}

// A flow as the engine writes one: declared first, guard beside it, the
// boundary the only place that catches the stop.
async::Task<int> flow(Bed& b, bool fail) try {
    const UserIntent::Flow alive(b.intent, QStringLiteral("Test flow"));
    const FlagGuard busy(b.guarded, b.intent);
    const std::string r = co_await step(b, alive, fail);
    b.reached << QStringLiteral("after step");
    co_await alive(async::sleep(b.s, 1s));
    b.reached << QStringLiteral("after sleep");
    co_return static_cast<int>(r.size());
} catch (const UserIntent::Stopped&) {
    co_return -1;
}

// A caller outside the flow sees only the flow's answer, as it does today.
async::Task<> caller(Bed& b, bool fail, int& out) {
    out = co_await flow(b, fail);
}

TEST(FlowAwait, ASupersededFlowEndsAtItsAwaitThroughNestedTasks) {
    struct Case {
        const char* name;
        bool fail;
        std::chrono::milliseconds supersedeAt;  // 0: never
        int answer;
        QStringList reached;
    };
    const Case cases[] = {
        {"wanted throughout", false, 0ms, 64, {"step", "after step", "after sleep"}},
        {"an error while wanted reaches the flow's handler", true, 0ms, 5, {"step error", "after step", "after sleep"}},
        {"superseded in the nested wait", false, 500ms, -1, {}},
        {"superseded while the nested task fails: the stop wins", true, 500ms, -1, {}},
        {"superseded in the flow's own sleep", false, 1500ms, -1, {"step", "after step"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bed b;
        int out = 0;
        auto t = caller(b, c.fail, out);
        EXPECT_TRUE(b.guarded);
        if (c.supersedeAt > 0ms) {
            b.s.advance(c.supersedeAt);
            b.intent.supersede(QStringLiteral("VPN was disconnected meanwhile"));
            EXPECT_FALSE(b.guarded) << "the stopped flow still turns the next wish away";
        }
        b.s.advance(5s);
        ASSERT_TRUE(t.isReady());
        EXPECT_EQ(out, c.answer);
        EXPECT_EQ(b.reached, c.reached);
        EXPECT_FALSE(b.guarded);
        EXPECT_EQ(b.intent.runningCount(), 0u);
        const QStringList expectedLines =
            c.supersedeAt > 0ms
                ? QStringList{QStringLiteral("🛑 Test flow cancelled — VPN was disconnected meanwhile")}
                : QStringList{};
        EXPECT_EQ(b.lines, expectedLines) << "the stop logs nothing beyond the supersede's line";
    }
}

// A task that is ready at once does not suspend; its await still tests the
// ticket, and a wait on a named completion works through it.
async::Task<int> readyThenCompletion(UserIntent& intent, async::Completion<int>& done, QStringList& reached) try {
    const UserIntent::Ticket alive = intent.ticket();
    const int first = co_await alive(async::run([]() -> async::Task<int> { co_return 1; }));
    reached << QStringLiteral("ready");
    const int second = co_await alive(done);
    reached << QStringLiteral("completion");
    co_return first + second;
} catch (const UserIntent::Stopped&) {
    co_return -1;
}

TEST(FlowAwait, ReadyTasksAndCompletionsAreCheckedToo) {
    for (const bool stale : {false, true}) {
        SCOPED_TRACE(stale ? "superseded before the completion" : "wanted");
        UserIntent intent;
        async::Completion<int> done;
        QStringList reached;
        int out = 0;
        auto t = async::run([&]() -> async::Task<> { out = co_await readyThenCompletion(intent, done, reached); });
        EXPECT_EQ(reached, QStringList{QStringLiteral("ready")});
        if (stale) intent.supersede();
        done.complete(2);
        ASSERT_TRUE(t.isReady());
        EXPECT_EQ(out, stale ? -1 : 3);
        EXPECT_EQ(reached.size(), stale ? 1 : 2);
    }

    UserIntent ended;
    async::Completion<int> never;
    QStringList reached;
    int out = 0;
    never.complete(5);
    ended.end();
    auto t = async::run([&]() -> async::Task<> { out = co_await readyThenCompletion(ended, never, reached); });
    EXPECT_EQ(out, -1) << "a ready task of a stale ticket went on";
    EXPECT_TRUE(reached.isEmpty());
}

}  // namespace
