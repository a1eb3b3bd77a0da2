// koruvpn-tunneld's socket server in this process: how it shares its turns
// between connections and keeps every reply tied to its request.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include "tests/support/spin_until.h"
#include "tunneld/socket_server.h"

namespace {

using namespace koruvpn::tunneld;
using nlohmann::json;
using namespace std::chrono_literals;

// A non-blocking client; the server answers while the test spins the loop.
class Peer {
public:
    explicit Peer(const QString& path) {
        _fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const QByteArray p = path.toLocal8Bit();
        std::memcpy(addr.sun_path, p.constData(), std::size_t(p.size()));
        // Succeeds before the server has accepted anything, since a listening local socket queues
        // the connection; the server takes it up once the loop runs.
        EXPECT_EQ(::connect(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    ~Peer() { ::close(_fd); }
    void send(const QByteArray& bytes) {
        for (qsizetype done = 0; done < bytes.size();) {
            const auto n = ::send(_fd, bytes.constData() + done, std::size_t(bytes.size() - done), MSG_NOSIGNAL);
            if (n > 0)
                done += n;
            else
                QCoreApplication::processEvents();
        }
    }
    // The replies received after spinning until `count` arrived (or 5 s).
    std::vector<json> replies(std::size_t count) {
        // The count includes replies returned by earlier calls. On a timeout fewer come back, so
        // callers check the size.
        spinUntil([&] { return received().size() >= count; }, 5000);
        return _replies;
    }
    // The replies received so far, without waiting.
    const std::vector<json>& received() {
        // Reads until nothing is waiting, then takes out the complete frames. Part of a frame
        // stays in the decoder for the next call.
        char buf[65536];
        for (;;) {
            const auto n = ::recv(_fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            _decoder.feed(buf, std::size_t(n));
        }
        QByteArray payload;
        while (_decoder.next(payload) == FrameDecoder::Result::Frame)
            _replies.push_back(json::parse(payload.toStdString()));
        return _replies;
    }

private:
    int _fd = -1;
    FrameDecoder _decoder;
    std::vector<json> _replies;
};

// Joins the frames of ids from `from` to `from + count - 1` into one block of bytes, so that a
// client can send many requests without waiting for a reply.
QByteArray requests(int from, int count, const char* op = "status") {
    QByteArray out;
    for (int i = from; i < from + count; ++i) out += encodeFrame({{"id", i}, {"op", op}});
    return out;
}

// A server on a socket in its own temporary directory, admitting the uid that runs the test. It
// notes the order of requests before passing each to the test's answer function.
struct Served {
    QTemporaryDir dir;
    std::vector<std::int64_t> order;  // request ids as the handler saw them
    std::vector<SocketServer::Respond> later;
    std::unique_ptr<SocketServer> server;

    explicit Served(std::function<std::optional<json>(const Request&, SocketServer::Respond)> answer) {
        server = std::make_unique<SocketServer>(
            AccessPolicy{{::getuid()}, std::nullopt},
            [this, answer](const Request& r, const ucred&, SocketServer::Respond respond) {
                order.push_back(r.id.value_or(-1));
                // An empty optional means that the reply comes later through `respond`; a value is
                // the reply itself.
                return answer(r, std::move(respond));
            });
        QString error;
        EXPECT_TRUE(server->listen(path(), &error)) << error.toStdString();
    }
    QString path() const { return dir.filePath("s.sock"); }
};

TEST(TunneldSocketServer, AConnectionsPipelinedRequestsWaitTheirTurnBehindAnothersOne) {
    Served s([](const Request& r, SocketServer::Respond) { return makeResult(r.id, json::object()); });
    Peer flood(s.path()), other(s.path());
    // Both are in the sockets before the service looks.
    flood.send(requests(1, 200));
    other.send(requests(1000, 1));
    // Waiting for the single request first runs the loop; the flood's 200 replies are collected
    // afterwards.
    ASSERT_EQ(other.replies(1).size(), 1u);
    ASSERT_EQ(flood.replies(200).size(), 200u);
    // The position of id 1000 is the number of the flood's requests handled before it, and one
    // turn's share is the most it may wait.
    const auto at = std::find(s.order.begin(), s.order.end(), 1000) - s.order.begin();
    EXPECT_LE(at, SocketServer::kRequestsPerTurn) << "served after " << at << " of the flood's requests";
    for (std::size_t i = 0; i < 200; ++i) EXPECT_EQ(flood.replies(200)[i].value("id", -1), std::int64_t(i) + 1);
}

TEST(TunneldSocketServer, RepliesGivenLaterKeepRequestOrderAndEveryReplyCarriesItsId) {
    // Captures `s` while it is still being constructed. The handler runs only when the loop spins,
    // and by then `s` is complete.
    Served s([&](const Request& r, SocketServer::Respond respond) -> std::optional<json> {
        if (r.op == "save") {
            s.later.push_back(std::move(respond));
            return std::nullopt;
        }
        // The blob alone fills the largest frame, so with the JSON around it the reply cannot fit
        // and an error must go out under the same id.
        if (r.op == "loadAll") return makeResult(r.id, {{"blob", std::string(kMaxFrameSize, 'x')}});
        return makeResult(r.id, json::object());
    });
    Peer c(s.path());
    c.send(requests(1, 1, "save") + requests(2, 1, "status") + requests(3, 1, "save") + requests(4, 1, "loadAll"));
    // The requests behind a reply still to come are taken up meanwhile; a
    // reply given at once goes out at once, so nothing is on its way.
    ASSERT_TRUE(spinUntil([&] { return s.order.size() == 4; }, 5000));
    EXPECT_EQ(s.order, (std::vector<std::int64_t>{1, 2, 3, 4}));
    EXPECT_TRUE(c.received().empty()) << "a reply overtook the one before it";
    ASSERT_EQ(s.later.size(), 2u);
    // Request 3 is answered while 1 is still open, so its reply has to be held, just as those to 2
    // and 4 already are.
    s.later[1](makeResult(3, {{"second", true}}));
    EXPECT_TRUE(c.received().empty()) << "a reply overtook the one before it";
    // Answering request 1 frees the whole queue, and the replies leave as 1, 2, 3, 4.
    s.later[0](makeResult(1, {{"first", true}}));
    const auto replies = c.replies(4);
    ASSERT_EQ(replies.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(replies[i].value("id", -1), std::int64_t(i) + 1) << replies[i].dump();
    EXPECT_EQ(replies[3]["error"].value("message", ""), "reply too large");
}

TEST(RateLimit, ABurstThenSoManyASecondForEachUidAlone) {
    // A burst of 3, then 2 a second, which is one more request every 500 ms.
    RateLimit limit(3, 2);
    const auto t0 = RateLimit::Clock::now();
    // The steps run in order on one limit. Uid 1 uses its burst at 0 ms, while uid 2 has its own.
    // At 400 ms only 0.8 of a request has come back, at 500 ms a whole one. By 10 s about 19 would
    // have gathered, but the burst caps them at 3, so the fourth is refused.
    const struct {
        std::chrono::milliseconds at;
        uid_t uid;
        bool allowed;
    } steps[] = {
        {0ms, 1, true},   {0ms, 1, true},    {0ms, 1, true}, {0ms, 1, false}, {0ms, 2, true}, {400ms, 1, false},
        {500ms, 1, true}, {500ms, 1, false}, {10s, 1, true}, {10s, 1, true},  {10s, 1, true}, {10s, 1, false},
    };
    for (const auto& step : steps)
        EXPECT_EQ(limit.take(step.uid, t0 + step.at), step.allowed) << step.at.count() << " ms, uid " << step.uid;
}

}  // namespace
