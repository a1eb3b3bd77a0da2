// Two desktop users' hosts on one machine, each a VpnManager on its own
// koruvpn-tunneld client, against one service in the test bed's client
// namespace; and a host facing a socket that is not root's.

#include "tests/e2e/tunneld_test_fixture.h"

#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>

#include "channels/event_channel.h"
#include "channels/method_channel.h"

#include <gtest/gtest.h>

namespace {

using namespace tunneld_e2e;
using channels::Value;
using channels::ValueMap;

// The service reads the peer's effective uid at connect time: a host's
// connection, opened by its first request, is made as `uid` while this lives.
class AsUser {
public:
    // The group goes first, because once the effective uid is no longer root's the process may not
    // change its group to an arbitrary one. The real uid stays root's, which makes the way back
    // possible. With glibc the change holds for the whole process, not just this thread.
    explicit AsUser(uid_t uid) {
        EXPECT_EQ(::setegid(uid), 0);
        EXPECT_EQ(::seteuid(uid), 0);
    }
    // The reverse order: root's uid has to be back before the group may be set to 0.
    ~AsUser() {
        EXPECT_EQ(::seteuid(0), 0);
        EXPECT_EQ(::setegid(0), 0);
    }
};

// One user's host: VpnManager, its platform channels and App's side of them.
struct DesktopHost {
    // The host's side of the channels is set up before App's side starts to listen, so the
    // listener finds a handler.
    DesktopHost(const QString& socket, async::QtScheduler& sched)
        : provider(std::make_shared<host::TunneldProvider>(socket, sched)),
          vpn(std::make_unique<host::VpnManager>(provider, sched)),
          messenger(sched),
          platform(std::make_shared<host::PlatformChannels>(*vpn)) {
        platform->setupChannels(messenger.hostSide());
        vpn->setDelegate(platform);
        stateSub =
            state.listen(Value(), [this](const Value& v) { states << QString::fromStdString(v.as<std::string>()); });
    }
    // `platform` was built on *vpn, so this reference to it goes first. Left to the member order,
    // `vpn` would be destroyed after `messenger`; resetting it here ends it while the messenger
    // and the provider still exist.
    ~DesktopHost() {
        platform.reset();
        vpn.reset();
    }

    // A failure is a test failure unless `error` is given to hold its text.
    Value call(std::string method, Value arguments = Value(), std::string* error = nullptr) {
        auto done = std::make_shared<std::optional<Value>>();
        auto task = async::run([this, done, method, arguments, error]() -> async::Task<> {
            Value v;
            try {
                v = co_await vpnChannel.invokeMethod(method, arguments);
            } catch (const std::exception& e) {
                if (error)
                    *error = e.what();
                else
                    ADD_FAILURE() << method << ": " << e.what();
            }
            *done = v;
        });
        EXPECT_TRUE(waitFor([&] { return done->has_value(); }, 15000)) << method;
        return done->value_or(Value());
    }

    // The configurations this user's host finds saved.
    std::vector<QString> saved() {
        // Stays unset until the callback has run, so a user with nothing saved (an empty list)
        // differs from a request that was not answered.
        std::optional<std::vector<QString>> ids;
        provider->loadAllFromPreferences([&](host::TunnelManagerList list, host::TunnelError error) {
            EXPECT_FALSE(error) << error->toStdString();
            std::vector<QString> out;
            // An entry without a protocol configuration is listed as an empty string instead of
            // being left out, so it still upsets an exact comparison.
            for (const auto& m : list)
                out.push_back(m->protocolConfiguration ? m->protocolConfiguration->serverAddress : QString());
            ids = out;
        });
        EXPECT_TRUE(waitFor([&] { return ids.has_value(); }, 10000));
        return ids.value_or(std::vector<QString>{});
    }

    // The order matters: members are initialised as declared, so the provider must precede `vpn`,
    // `vpn` must precede `platform`, and the messenger must precede the two channels built from
    // its App side.
    std::shared_ptr<host::TunneldProvider> provider;
    std::unique_ptr<host::VpnManager> vpn;
    channels::InProcessMessenger messenger;
    std::shared_ptr<host::PlatformChannels> platform;
    channels::MethodChannel vpnChannel{messenger.appSide(), host::kVpnChannel};
    channels::EventChannel state{messenger.appSide(), host::kVpnStateChannel};
    channels::EventChannel::Subscription stateSub;
    QStringList states;
};

class TwoDesktopUsers : public TunneldTest {
protected:
    void SetUp() override {
        TunneldTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        startForUsers();
    }

    // The endpoint is a parameter because it is how the tests tell the users' entries apart:
    // saved() lists each entry's server address.
    QString wgQuick(const QString& endpoint) const {
        return QStringLiteral(
                   "[Interface]\nPrivateKey = %1\nAddress = 10.7.1.2/32\nDNS = 10.7.1.1\nMTU = 1280\n\n"
                   "[Peer]\nPublicKey = %2\nEndpoint = %3\nAllowedIPs = 0.0.0.0/0\nPersistentKeepalive = 25\n")
            .arg(_clientPrivate, bed().server(1).publicKey, endpoint);
    }
    static Value connectArgs(const QString& config) {
        ValueMap args;
        args.emplace(Value("config"), Value(config.toStdString()));
        return Value(args);
    }

    hostlog::Capture _log;
    async::QtScheduler _sched;
};

TEST_F(TwoDesktopUsers, EachHostSeesOnlyItsOwnConfigurationAndTheSecondIsToldTheTunnelIsTaken) {
    // Each host's first request (made as it starts) opens the connection it
    // keeps, as its user.
    const auto hostOf = [&](uid_t uid) {
        AsUser as(uid);
        auto h = std::make_unique<DesktopHost>(socketPath(), _sched);
        EXPECT_TRUE(h->saved().empty());
        return h;
    };
    const auto hostA = hostOf(kUserA), hostB = hostOf(kUserB);
    DesktopHost &a = *hostA, &b = *hostB;
    EXPECT_EQ(a.call("connect", connectArgs(wgQuick(bed().server(1).endpoint4))), Value(true));
    ASSERT_TRUE(waitFor([&] { return a.states.contains("connected"); }, 20000)) << a.states.join(',').toStdString();

    // B's host neither finds nor reuses A's entry, and is told before it
    // saves or starts anything that A's tunnel holds the machine.
    const QString endpointB = bed().server(1).addr4 + ":51999";
    std::string refused;
    b.call("connect", connectArgs(wgQuick(endpointB)), &refused);
    EXPECT_NE(refused.find("tunnel_service_busy"), std::string::npos) << refused;
    EXPECT_FALSE(b.states.contains("connected"));

    EXPECT_EQ(a.saved(), std::vector<QString>{bed().server(1).endpoint4});
    EXPECT_TRUE(b.saved().empty());
    EXPECT_TRUE(a.states.contains("connected") && !a.states.contains("disconnected"))
        << a.states.join(',').toStdString();

    EXPECT_EQ(a.call("disconnect"), Value(true));
    ASSERT_TRUE(waitFor([&] { return a.states.contains("disconnected"); }, 20000));
    EXPECT_EQ(after(), _before.toStdString());
}

TEST(TunneldHostTrust, NothingIsSentToASocketThatIsNotRoots) {
    if (::getuid() != 0) GTEST_SKIP() << "skipped: needs root (runs a listener as another user)";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // QTemporaryDir lets only its owner in, here root; the listener runs as another user and has
    // to create its socket in the directory.
    QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther |
                                          QFile::WriteOther | QFile::ExeOther);
    const QString path = dir.filePath("tunneld.sock");
    // A user's listener on the path, counting what reaches it.
    int report[2];
    // Brings the child's findings back: first one byte once it is listening, then the eight-byte
    // total of what it received.
    ASSERT_EQ(::pipe(report), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(report[0]);
        // Group before user, since after setuid the right to change the group is gone. The child
        // leaves with _exit throughout, so the parent's exit handlers and buffered output are not
        // run or written twice.
        if (::setgid(kStranger) != 0 || ::setuid(kStranger) != 0) ::_exit(1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.toLocal8Bit().constData(), std::size_t(path.toLocal8Bit().size()));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) ::_exit(1);
        (void)::write(report[1], "L", 1);
        const int c = ::accept(fd, nullptr, nullptr);
        // A fake service would answer at once; nothing it says may count.
        const QByteArray reply = td::encodeFrame(td::makeResult(1, {{"configurations", json::array()}}));
        (void)::send(c, reply.constData(), std::size_t(reply.size()), MSG_NOSIGNAL);
        std::uint64_t total = 0;
        char buf[4096];
        pollfd pfd{c, POLLIN, 0};
        // Counting ends when the host closes the connection (recv gives 0) or has been silent for
        // 2 s, so a host that keeps the connection open cannot hold the child here.
        while (::poll(&pfd, 1, 2000) > 0) {
            const auto n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            total += std::uint64_t(n);
        }
        (void)::write(report[1], &total, sizeof total);
        ::_exit(0);
    }
    ::close(report[1]);
    char ready = 0;
    // Holds the provider back until the socket is listening. The parent has closed its own write
    // end, so a child that fails early gives end of file and a failed assertion here instead of an
    // endless read.
    ASSERT_EQ(::read(report[0], &ready, 1), 1);

    async::QtScheduler sched;
    host::TunneldProvider provider(path, sched);
    // Two layers: the outer optional says that the callback has run, the inner one whether it
    // brought an error. Both must be set for the test to go on.
    std::optional<host::TunnelError> outcome;
    provider.loadAllFromPreferences([&](host::TunnelManagerList, host::TunnelError error) { outcome = error; });
    ASSERT_TRUE(waitFor([&] { return outcome.has_value(); }, 10000));
    ASSERT_TRUE(outcome->has_value()) << "a user's socket was believed";
    EXPECT_TRUE((*outcome)->contains("is not served by root's koruvpn-tunneld (owner uid 65534)"))
        << (*outcome)->toStdString();

    // Starts at 1 so that a read that brings nothing cannot pass for a count of zero.
    std::uint64_t received = 1;
    EXPECT_EQ(::read(report[0], &received, sizeof received), ssize_t(sizeof received));
    EXPECT_EQ(received, 0u) << "bytes reached a socket that is not root's";
    ::close(report[0]);
    ::waitpid(pid, nullptr, 0);
}

}  // namespace
