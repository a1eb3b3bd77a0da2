// koruvpn-tunneld against real WireGuard servers in network namespaces. The
// service runs inside the test bed's client namespace and writes its resolver
// settings to a file in a temporary directory, so the machine's own network
// is never touched.

#include "tests/e2e/tunneld_test_fixture.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <cstring>

using nlohmann::json;
namespace td = koruvpn::tunneld;

namespace {

using namespace tunneld_e2e;

TEST_F(TunneldTest, StartConnectsFullTunnelCountsTrafficAndStopRestoresEverything) {
    startService();
    Client c(socketPath());
    ASSERT_TRUE(c.connected());
    connect(c);
    EXPECT_NE(after(), _before.toStdString()) << "the tunnel changed nothing";
    EXPECT_TRUE(QFile(_resolver).open(QIODevice::ReadOnly));

    // Traffic towards the client: a handshake and growing counters within a second.
    const json first = stats(c);
    ASSERT_TRUE(first.is_object()) << first.dump();
    ASSERT_TRUE(bed().traffic(1, "10.7.1.2", 5));
    QElapsedTimer clock;
    clock.start();
    json now = stats(c);
    // Polls every 50 ms for up to a second, because the counters need not have moved by the first
    // reading. A missing `rx` counts as 0, so an incomplete reply keeps the loop going and then
    // fails the checks below.
    while (clock.elapsed() < 1000 && now.value("rx", 0ull) <= first.value("rx", 0ull)) {
        QThread::msleep(50);
        now = stats(c);
    }
    EXPECT_GT(now.value("latest_handshake", 0ull), 0ull) << now.dump();
    EXPECT_GT(now.value("rx", 0ull), first.value("rx", 0ull)) << now.dump();

    // Full tunnel: an internet address goes through the server, whose own
    // endpoint is reached directly by the marked tunnel packets.
    const auto serverBefore = bed().serverTransfer(1);
    const auto web = TestBed::inNamespace(bed().clientNs(), "python3",
                                          {"-c",
                                           "import urllib.request;"
                                           "print(urllib.request.urlopen('http://198.18.0.10/',timeout=3).read())"});
    EXPECT_TRUE(web.ok()) << web.errorOutput.toStdString();
    // A successful fetch does not show which way it went. The growth of the server's own transfer
    // counter does.
    EXPECT_GT(bed().serverTransfer(1).first, serverBefore.first + 100);
    const auto viaTunnel = TestBed::inNamespace(bed().clientNs(), "ip", {"route", "get", "198.18.0.10"});
    EXPECT_TRUE(viaTunnel.output.contains("dev " + _iface.toUtf8())) << viaTunnel.output.toStdString();
    const QByteArray runtimeText = readRuntime();
    // The raw text is searched before parsing, so the key is found in whatever field it might sit.
    EXPECT_FALSE(runtimeText.contains(keyHex(_clientPrivate).toLatin1())) << "the key reached the runtime record";
    const json runtime = json::parse(runtimeText.toStdString(), nullptr, false);
    // The routing table's number also serves as the packet mark. Looking up the server's address
    // with that mark asks the kernel where the tunnel's own encrypted packets go. They must leave
    // by c0, or they would be routed back into the tunnel.
    const QString mark = QString::number(runtime.value("table", 0));
    const auto endpoint =
        TestBed::inNamespace(bed().clientNs(), "ip", {"route", "get", bed().server(1).addr4, "mark", mark});
    EXPECT_TRUE(endpoint.output.contains("dev c0")) << endpoint.output.toStdString();

    const json stop = c.call({{"op", "stop"}});
    EXPECT_TRUE(stop.value("ok", false));
    ASSERT_TRUE(c.waitStatus(1));
    // Equality covers the whole history, so a repeated, missing or extra status fails too: 3 is
    // reached through 2, and 1 through 5.
    EXPECT_EQ(c.statuses(), (std::vector<int>{2, 3, 5, 1}));
    EXPECT_EQ(after(), _before.toStdString());
    EXPECT_EQ(c.call({{"op", "status"}})["result"].value("status", -1), 1);
}

TEST_F(TunneldTest, SplitRoutesTakeOnlyTheirRangesThroughTheTunnel) {
    startService();
    Client c(socketPath());
    // A range listed twice is one route.
    connect(c, {"198.18.0.10/32", "fd00:18::10/128", "198.18.0.10/32"});
    // `ip route get` asks the kernel for its decision without sending a packet. The second call in
    // each check below builds the failure message and runs only if the check fails.
    const auto route = [&](const char* family, const QString& to) {
        return TestBed::inNamespace(bed().clientNs(), "ip", {family, "route", "get", to}).output;
    };
    const QByteArray tunnel = "dev " + _iface.toUtf8();
    EXPECT_TRUE(route("-4", "198.18.0.10").contains(tunnel)) << route("-4", "198.18.0.10").toStdString();
    EXPECT_TRUE(route("-6", "fd00:18::10").contains(tunnel)) << route("-6", "fd00:18::10").toStdString();
    EXPECT_TRUE(route("-4", "198.18.0.1").contains("dev c0")) << route("-4", "198.18.0.1").toStdString();

    ASSERT_TRUE(c.call({{"op", "stop"}}).value("ok", false));
    ASSERT_TRUE(c.waitStatus(1));
    EXPECT_EQ(after(), _before.toStdString());

    // A range the machine routes itself already: the start fails (its traffic
    // would pass the tunnel), and the machine's own route outlives it.
    const QStringList own{"198.18.0.10/32", "via", "10.99.0.1", "dev", "c0"};
    ASSERT_TRUE(TestBed::inNamespace(bed().clientNs(), "ip", QStringList{"route", "add"} + own).ok());
    // A new baseline is needed here: `_before` lacks the route just added, and the failed start
    // must leave exactly that route in place.
    const std::string withOwn = after();
    Client again(socketPath());
    const json saved = again.call({{"op", "save"}, {"configuration", configuration({"198.18.0.10/32"})}});
    ASSERT_TRUE(saved.value("ok", false)) << saved.dump();
    // The reply is not checked. The collision shows up in the pushed statuses, which must end at
    // 1.
    again.call({{"op", "start"}, {"configId", saved["result"].value("configId", "")}});
    EXPECT_TRUE(again.waitStatus(1));
    const auto seen = again.statuses();
    // The whole history is searched, so even a brief 3 before the failure is caught.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 3), 0) << "a tunnel without all its routes reported connected";
    EXPECT_EQ(after(), withOwn);
    // The delete succeeds only if the route is still there, which shows that undoing the failed
    // start did not take it away.
    ASSERT_TRUE(TestBed::inNamespace(bed().clientNs(), "ip", QStringList{"route", "del"} + own).ok());
    EXPECT_EQ(after(), _before.toStdString());
}

// The same loss has two outcomes. A full tunnel goes to status 4 and needs an explicit stop to
// reach 1, while a split tunnel goes to 1 by itself and is undone without a request.
TEST_F(TunneldTest, DeviceProcessKilledUndoesEverything) {
    startService();
    Client c(socketPath());
    connect(c);
    const int pid = json::parse(readRuntime().toStdString(), nullptr, false).value("wgPid", 0);
    // Guards the kill below: a missing `wgPid` reads as 0, and kill with pid 0 would signal the
    // test's own process group.
    ASSERT_GT(pid, 1);
    ::kill(pid, SIGKILL);
    // A full tunnel's block outlives the device until the client stops it.
    ASSERT_TRUE(c.waitStatus(4));
    ASSERT_TRUE(c.call({{"op", "stop"}}).value("ok", false));
    ASSERT_TRUE(c.waitStatus(1));
    EXPECT_EQ(after(), _before.toStdString());
    Client split(socketPath());
    connect(split, {"198.18.0.10/32"});
    const int splitPid = json::parse(readRuntime().toStdString(), nullptr, false).value("wgPid", 0);
    ASSERT_GT(splitPid, 1);
    ::kill(splitPid, SIGKILL);
    ASSERT_TRUE(split.waitStatus(1));
    EXPECT_EQ(after(), _before.toStdString());
    // The connection opened before both kills is still served, and a message for a device that is
    // gone gets an error code.
    EXPECT_EQ(c.call({{"op", "sendProviderMessage"}, {"message", "Z2V0U3RhdHM="}})["error"].value("code", ""),
              "not_running");
}

TEST_F(TunneldTest, ServiceKilledIsCleanedUpByItsRestart) {
    startService();
    std::string id;
    {
        Client c(socketPath());
        // The id leaves the block and the client does not, so its connection is closed before the
        // service is killed.
        id = connect(c);
    }
    killService();
    // Without this check the comparison after the restart could pass with nothing to clean up.
    EXPECT_NE(after(), _before.toStdString()) << "a killed service should leave its changes for the restart";
    startService();
    EXPECT_EQ(after(), _before.toStdString());
    Client c(socketPath());
    const json loaded = c.call({{"op", "loadAll"}});
    ASSERT_EQ(loaded["result"]["configurations"].size(), 1u) << "saved configurations survive a restart";
    EXPECT_EQ(loaded["result"]["configurations"][0].value("configId", ""), id);
    // The configuration is kept but the tunnel is not resumed: its status is 1 after the restart.
    EXPECT_EQ(c.call({{"op", "status"}, {"configId", id}})["result"].value("status", -1), 1);
}

// Connects as another uid; returns the first frame's error code ("" when the
// reply was a success).
std::string codeAs(uid_t uid, const QString& path) {
    Client c(path, uid);
    if (!c.connected()) return "connect";
    const json r = c.call({{"op", "status"}});
    // Folds every outcome into one string: "none" for no reply, "" for success, "?" for an error
    // without a code.
    std::string out = r.is_null() ? "none" : (r.value("ok", false) ? "" : r["error"].value("code", "?"));
    // A refusal must also close the connection. If it stays open the result becomes
    // "forbidden+open", which does not equal the expected "forbidden".
    if (!out.empty() && !c.eof()) out += "+open";
    return out;
}

TEST_F(TunneldTest, OnlyAllowedPeersAreServed) {
    startForUsers();
    EXPECT_EQ(codeAs(kStranger, socketPath()), "forbidden");
    EXPECT_EQ(codeAs(kUserA, socketPath()), "");
}

// Puts a 4-byte big-endian length before the payload: 300 bytes get 00 00 01 2c. It takes raw
// bytes, so payloads that are not JSON can be framed; an empty one gives four zero bytes.
QByteArray frameOf(const QByteArray& payload) {
    QByteArray f(4, '\0');
    const auto n = static_cast<std::uint32_t>(payload.size());
    f[0] = char(n >> 24), f[1] = char(n >> 16), f[2] = char(n >> 8), f[3] = char(n);
    return f + payload;
}

TEST_F(TunneldTest, BadMessagesGetErrorsAndTheServiceGoesOn) {
    startService();
    json bad = configuration();
    bad["providerConfiguration"]["mtu"] = 100;
    json fwmark = configuration();
    fwmark["providerConfiguration"]["wgConfig"] =
        fwmark["providerConfiguration"]["wgConfig"].get<std::string>() + "\nfwmark=1";
    json named = configuration();
    named["providerConfiguration"]["dns"] = {"8.8.8.8; rm -rf /"};
    const struct {
        QByteArray frame;
        const char* code;
    } cases[] = {
        {frameOf(""), "bad_frame"},
        {frameOf("not json"), "bad_json"},
        {frameOf("[1,2]"), "bad_json"},
        {frameOf(R"({"op":"status"})"), "bad_request"},
        {frameOf(R"({"id":-1,"op":"status"})"), "bad_request"},
        {frameOf(R"({"id":1,"op":"format"})"), "unknown_op"},
        {frameOf(R"({"id":1,"op":"start","configId":"nope"})"), "not_found"},
        {td::encodeFrame({{"id", 1}, {"op", "save"}, {"configuration", bad}}), "invalid_config"},
        {td::encodeFrame({{"id", 1}, {"op", "save"}, {"configuration", fwmark}}), "invalid_config"},
        {td::encodeFrame({{"id", 1}, {"op", "save"}, {"configuration", named}}), "invalid_config"},
        {frameOf(R"({"id":1,"op":"sendProviderMessage","message":"Z2V0U3RhdHM="})"), "not_running"},
    };
    // One connection carries all the cases, so each error must leave it usable for the next frame.
    Client c(socketPath());
    for (const auto& tc : cases) {
        c.sendRaw(tc.frame);
        const json r = c.next();
        ASSERT_TRUE(r.is_object()) << tc.code;
        // The default is true, so a reply without `ok` fails as well.
        EXPECT_FALSE(r.value("ok", true)) << tc.code;
        EXPECT_EQ(r["error"].value("code", ""), tc.code) << r.dump();
    }
    {
        Client truncated(socketPath());
        // Sends the 4-byte prefix and 6 of the 22 payload bytes it announces. Only the write side
        // is then closed, so the error can still be read.
        truncated.sendRaw(frameOf(R"({"id":1,"op":"status"})").left(10));
        truncated.shutdownWrite();
        EXPECT_EQ(truncated.next()["error"].value("code", ""), "truncated");
        EXPECT_TRUE(truncated.eof());
    }
    {
        Client oversized(socketPath());
        // The prefix announces 2147483647 bytes and only 1000 follow, so the refusal has to come
        // from the length alone, without waiting for the rest.
        oversized.sendRaw(QByteArray::fromHex("7fffffff") + QByteArray(1000, 'x'));
        EXPECT_EQ(oversized.next()["error"].value("code", ""), "too_large");
        EXPECT_TRUE(oversized.eof());
    }
    // Both the old connection and a new one are still served.
    EXPECT_TRUE(c.call({{"op", "status"}}).value("ok", false));
    Client fresh(socketPath());
    EXPECT_TRUE(fresh.call({{"op", "loadAll"}}).value("ok", false));
}

}  // namespace

namespace {

// resolvconf and resolvectl stand-ins that record their arguments and fail
// the step named in `failing` (empty: none).
QString fakeResolverTools(const QString& dir, const QString& failing) {
    const QString bin = dir + "/fakebin";
    QDir().mkpath(bin);
    for (const char* tool : {"resolvconf", "resolvectl"}) {
        QFile f(bin + "/" + tool);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // Each script appends its name and arguments to `calls`, then drains standard input so
        // that a caller piping a record in can finish writing. With `failing` set to "domain", the
        // call `domain <iface>` matches "domain "* and exits 1. With it empty, the patterns match
        // no call that has a first argument.
        f.write(QStringLiteral("#!/bin/sh\necho \"%1 $*\" >>%2/calls\ncat >/dev/null\n"
                               "case \"$1 $2\" in \"%3 \"*|\"%3\") exit 1;; esac\nexit 0\n")
                    .arg(tool, dir, failing)
                    .toUtf8());
        f.close();
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    return bin;
}

}  // namespace

TEST_F(TunneldTest, ResolverToolsGetTheirRecordAndAFailedStepFailsTheStartAndUndoesIt) {
    const QString calls = _dir.filePath("calls");
    const auto callsMade = [&] {
        QFile f(calls);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    };
    const struct {
        const char* mode;
        const char* failing;   // first arguments of the call that fails
        QStringList expected;  // calls, in order
    } cases[] = {
        {"resolvconf", "", {"resolvconf -a tun.%1 -m 0 -x", "resolvconf -d tun.%1 -f"}},
        {"resolvconf", "-a", {"resolvconf -a tun.%1 -m 0 -x", "resolvconf -d tun.%1 -f"}},
        {"resolved", "domain", {"resolvectl dns %1 10.7.1.1", "resolvectl domain %1 ~.", "resolvectl revert %1"}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(std::string(tc.mode) + " failing " + tc.failing);
        // The scripts only append, so the log of the previous case has to go first.
        QFile::remove(calls);
        const QString bin = fakeResolverTools(_dir.path(), tc.failing);
        _service.setWrapper({"env", "PATH=" + bin + ":" + qEnvironmentVariable("PATH")});
        startService({"--dns-mode", tc.mode});
        Client c(socketPath());
        const json saved = c.call({{"op", "save"}, {"configuration", configuration()}});
        c.call({{"op", "start"}, {"configId", saved["result"].value("configId", "")}});
        const bool fails = *tc.failing != '\0';
        ASSERT_TRUE(c.waitStatus(fails ? 1 : 3));
        if (!fails) {
            c.call({{"op", "stop"}});
            ASSERT_TRUE(c.waitStatus(1));
        }
        const auto seen = c.statuses();
        EXPECT_EQ(std::count(seen.begin(), seen.end(), 3), fails ? 0 : 1);
        QStringList expected;
        for (const auto& e : tc.expected) expected << e.arg(_iface);
        // The exact list shows the undo as well: the failing `-a` is still followed by `-d`, and a
        // failing `domain` by `revert`. An empty log splits into one empty string, so it cannot
        // pass.
        EXPECT_EQ(callsMade().trimmed().split('\n'), expected);
        EXPECT_EQ(after(), _before.toStdString());
        // The next case needs a new process, because the DNS mode and the wrapper are given at
        // start.
        stopService();
    }
}
