// The koruvpn-tunneld client under VpnManager against a stand-in service on a
// Unix socket of the test's own: a service that is missing, refuses us, stays
// silent, or answers and notifies.

#include <gtest/gtest.h>

#include <unistd.h>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>

#include "async/virtual_scheduler.h"
#include "host/host_log.h"
#include "host/tunneld_provider.h"
#include "host/vpn_manager.h"
#include "tunneld/protocol.h"

using namespace std::chrono_literals;
using nlohmann::json;
namespace td = koruvpn::tunneld;

namespace {

// The process id keeps two test runs on one machine apart, and the counter keeps calls within one
// run apart. The third call in process 4242, made with "silent", yields
// koruvpn-host-silent-4242-3.sock.
QString uniquePath(const char* name) {
    static int counter = 0;
    return QDir::temp().filePath(QStringLiteral("koruvpn-host-%1-%2-%3.sock").arg(name).arg(::getpid()).arg(++counter));
}

// Answers each request with `answer` (null: no reply); `onAccept` may speak first.
class StandInService {
public:
    explicit StandInService(const QString& path) {
        // A run that crashed can leave its socket file behind, and listen() would then fail
        // because the name is taken.
        QLocalServer::removeServer(path);
        EXPECT_TRUE(_server.listen(path)) << _server.errorString().toStdString();
        QObject::connect(&_server, &QLocalServer::newConnection, &_server, [this] {
            while (auto* s = _server.nextPendingConnection()) {
                _client = s;
                // The decoder is shared with the readyRead handler and belongs to one connection,
                // so a frame cut in two by the socket is completed on the next read.
                auto decoder = std::make_shared<td::FrameDecoder>();
                QObject::connect(s, &QLocalSocket::readyRead, s, [this, s, decoder] {
                    decoder->feed(s->readAll());
                    QByteArray payload;
                    // One read may carry several frames, so they are drained until the decoder
                    // reports something other than a whole frame.
                    while (decoder->next(payload) == td::FrameDecoder::Result::Frame) {
                        const json request = json::parse(payload.toStdString());
                        // Recorded before the reply is decided, so a test can wait for a request
                        // that will get no answer.
                        requests.push_back(request);
                        // Only a null result suppresses the reply. An empty object is not null and
                        // goes out as a normal, empty result.
                        const json result = answer ? answer(request) : json();
                        if (!result.is_null())
                            s->write(td::encodeFrame(td::makeResult(request["id"].get<std::int64_t>(), result)));
                    }
                });
                // Runs after the read handler is in place and before any request has been read, so
                // the callback can write or close first.
                if (onAccept) onAccept(s);
            }
        });
    }
    // Sends an event that no request asked for, to the connection accepted last. The status is the
    // raw protocol number, and before a client has connected the call does nothing.
    void notify(int status, const std::string& configId) {
        if (_client)
            _client->write(td::encodeFrame(td::makeStatusEvent(configId, static_cast<td::TunnelStatus>(status))));
    }

    std::function<json(const json&)> answer;
    std::function<void(QLocalSocket*)> onAccept;
    std::vector<json> requests;

private:
    QLocalServer _server;
    // Not owned here: a pending connection is a child of the server object and is deleted with it.
    QLocalSocket* _client = nullptr;
};

class HostTunneldClient : public ::testing::Test {
protected:
    // The provider and the manager share the fixture's virtual scheduler, so their timeouts pass
    // only when a test advances it. Tests reset `vpn` before calling this again, since the new
    // manager is built before the assignment destroys the old one.
    void startHost(const QString& path) {
        // The stand-in runs as this test's own user.
        vpn =
            std::make_unique<host::VpnManager>(std::make_shared<host::TunneldProvider>(path, sched, ::getuid()), sched);
    }
    // Socket I/O runs on the event loop, time on the virtual clock.
    bool settleUntil(const std::function<bool()>& done) {
        // The limit is 10 s of real time, independent of the virtual clock. Each round serves the
        // sockets first and then the scheduler, because a frame just read can queue work there,
        // and that work can write to the socket again.
        QElapsedTimer t;
        t.start();
        while (!done()) {
            if (t.elapsed() > 10'000) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            sched.runUntilIdle();
        }
        return true;
    }
    // Matches the start of a line only, so a test can leave out a tail that varies.
    bool logged(const QString& start) const {
        for (const auto& l : log.lines())
            if (l.startsWith(start)) return true;
        return false;
    }
    // Turns the callback into a return value. The optional tells "not called yet" from a real
    // answer of three zeros; on a timeout the expectation fails and zeros are returned.
    std::array<quint64, 3> getStats() {
        std::optional<std::array<quint64, 3>> r;
        vpn->getStatsAsync([&](quint64 a, quint64 b, quint64 c) { r = std::array<quint64, 3>{a, b, c}; });
        EXPECT_TRUE(settleUntil([&] { return r.has_value(); }));
        return r.value_or(std::array<quint64, 3>{});
    }

    // Members are destroyed in reverse order, so the manager goes before the scheduler it was
    // built on, and the capture outlives both.
    hostlog::Capture log;
    async::VirtualScheduler sched;
    std::unique_ptr<host::VpnManager> vpn;
};

TEST_F(HostTunneldClient, AServiceThatIsMissingRefusesOrIsSilentEndsTheRequestWithAReason) {
    startHost(uniquePath("missing"));
    ASSERT_TRUE(settleUntil([&] {
        return logged("VpnManager: loadAllFromPreferences error: koruvpn-tunneld is not reachable");
    })) << log.lines().join('\n').toStdString();
    EXPECT_EQ(vpn->currentManager(), nullptr);
    // With no manager loaded, the callback must still arrive, carrying zeros, and the reason goes
    // to the unified channel.
    EXPECT_EQ(getStats(), (std::array<quint64, 3>{0, 0, 0}));
    EXPECT_TRUE(log.lines(hostlog::Channel::Unified).contains("KORUvpnAppStats no-session"));
    // The old manager has to be gone before the log is cleared, or a late line of its own could
    // satisfy the next phase's search.
    vpn.reset();

    const QString refusing = uniquePath("refusing");
    StandInService refuser(refusing);
    // The error carries no request id, because it is sent on accept, before any request has been
    // read.
    refuser.onAccept = [](QLocalSocket* s) {
        s->write(td::encodeFrame(td::makeError(std::nullopt, td::code::kForbidden, "uid 1000 is not allowed")));
        s->flush();
        s->disconnectFromServer();
    };
    log.clear();
    startHost(refusing);
    // The refusal ends the request; its reason may be read before the close
    // or be lost with it.
    ASSERT_TRUE(settleUntil([&] { return logged("VpnManager: loadAllFromPreferences error: koruvpn-tunneld"); }))
        << log.lines().join('\n').toStdString();
    EXPECT_EQ(vpn->currentManager(), nullptr);
    vpn.reset();

    const QString silentPath = uniquePath("silent");
    StandInService silent(silentPath);
    log.clear();
    startHost(silentPath);
    // Seeing the request arrive shows that the connection worked, so the error that follows comes
    // from the silence. The whole limit then passes on the virtual clock without a real wait.
    ASSERT_TRUE(settleUntil([&] { return silent.requests.size() == 1; }));
    sched.advance(host::TunneldProvider::kRequestLimit);
    ASSERT_TRUE(settleUntil([&] { return logged("VpnManager: loadAllFromPreferences error: "); }));
    EXPECT_TRUE(
        log.lines().contains("VpnManager: loadAllFromPreferences error: koruvpn-tunneld did not answer in time"));
}

TEST_F(HostTunneldClient, SavedTunnelStatusNotificationsAndProviderMessagesTravelTheSocket) {
    const QString path = uniquePath("service");
    StandInService service(path);
    const json saved = {{"providerBundleIdentifier", "der.ozovori.koruvpnApp.tunnel"},
                        {"serverAddress", "203.0.113.7:51820"},
                        {"providerConfiguration", {{"mtu", 1280}, {"dns", {"10.8.0.1"}}}},
                        {"localizedDescription", "KORUvpn"},
                        {"enabled", true}};
    // Plays a service with one saved tunnel, c-1. Operations not listed, such as stop, get an
    // empty result, so they count as answered.
    service.answer = [&](const json& r) -> json {
        const std::string op = r["op"];
        if (op == "loadAll") return {{"configurations", {{{"configId", "c-1"}, {"configuration", saved}}}}};
        if (op == "status") return {{"status", 3}, {"configId", "c-1"}};
        if (op == "sendProviderMessage") {
            EXPECT_EQ(r.value("message", ""), "Z2V0U3RhdHM=");
            EXPECT_EQ(r.value("configId", ""), "c-1");
            // The reply is JSON text wrapped in base64. Its rx is the largest unsigned 64-bit
            // value, which a signed integer or a double on the way could not carry exactly.
            return {{"reply", QByteArray(R"({"rx":18446744073709551615,"tx":7,"latest_handshake":1700000000})")
                                  .toBase64()
                                  .toStdString()}};
        }
        return json::object();
    };
    startHost(path);
    ASSERT_TRUE(settleUntil([&] { return vpn->currentManager() != nullptr; }));
    const auto& p = vpn->currentManager()->protocolConfiguration;
    ASSERT_TRUE(p);
    EXPECT_EQ(p->serverAddress, "203.0.113.7:51820");
    EXPECT_EQ(p->providerConfiguration["dns"].toStringList(), QStringList{"10.8.0.1"});
    EXPECT_EQ(vpn->currentManager()->connection()->status(), host::TunnelStatus::connected);

    EXPECT_EQ(getStats(), (std::array<quint64, 3>{18446744073709551615ull, 7, 1'700'000'000}));

    // Each state is awaited before the next is sent, because lastState() shows just the latest one
    // and "disconnecting" could otherwise be overwritten unseen.
    service.notify(5, "c-1");
    ASSERT_TRUE(settleUntil([&] { return vpn->lastState() == "disconnecting"; }));
    service.notify(1, "c-1");
    ASSERT_TRUE(settleUntil([&] { return vpn->lastState() == "disconnected"; }));

    vpn->currentManager()->connection()->stopVPNTunnel();
    // back() needs a non-empty list, which holds here: the manager could not have loaded without
    // an earlier recorded request.
    ASSERT_TRUE(settleUntil([&] { return service.requests.back().value("op", "") == "stop"; }));
    EXPECT_EQ(service.requests.back().value("configId", ""), "c-1");
}

}  // namespace
