// koruvpn-tunneld on a machine with several accounts: clients of other uids
// (connected by children that dropped to those uids) against the service in
// the test bed's client namespace.

#include "tests/e2e/tunneld_test_fixture.h"
#include "tunneld/socket_server.h"

#include "host/tunnel_service_check.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <mutex>
#include <thread>

namespace {

using namespace tunneld_e2e;
using namespace std::chrono_literals;

// A file that can't be opened reads as empty, so the /proc helpers below see no match and answer
// -1 instead of failing here.
QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The ASSERT leaves only this helper, not the calling test, so a failed open marks the test as
// failed while its later lines still run. The QFile closes at the end of the scope, so the content
// is written out before the next reader opens the path.
void writeFile(const QString& path, const QByteArray& content) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(content);
}

// Keeps three outcomes apart in a failed comparison: "no reply" when nothing usable came back,
// "none" for a reply without an error, otherwise the service's own code. contains() has to come
// first, since indexing a const json with an absent key is undefined.
std::string errorCode(const json& reply) {
    if (!reply.is_object()) return "no reply";
    return reply.contains("error") ? reply["error"].value("code", "") : "none";
}

// Here a missing reply and a reply without an error both give "", so use errorCode first where the
// difference matters.
std::string errorMessage(const json& reply) {
    return reply.is_object() && reply.contains("error") ? reply["error"].value("message", "") : "";
}

// Resident size in kB, or -1 if the process is gone. A -1 sample can't raise a peak kept with
// std::max, but a baseline has to be checked as above 0.
long residentKb(qint64 pid) {
    const QByteArray status = readFile(QStringLiteral("/proc/%1/status").arg(pid));
    const auto m = QRegularExpression(QStringLiteral("VmRSS:\\s+(\\d+) kB")).match(QString::fromLatin1(status));
    return m.hasMatch() ? m.captured(1).toLong() : -1;
}

// A third member of the group, for a flood of its own.
constexpr uid_t kUserC = 4244;

// What the service handed to the disk so far (its threads included).
long long diskWrites(qint64 pid) {
    const QByteArray io = readFile(QStringLiteral("/proc/%1/io").arg(pid));
    // The anchors matter: the same file has a "cancelled_write_bytes:" line, which an unanchored
    // pattern could match. MultilineOption makes ^ and $ apply to each line rather than to the
    // whole text.
    const auto m = QRegularExpression(QStringLiteral("^write_bytes: (\\d+)$"), QRegularExpression::MultilineOption)
                       .match(QString::fromLatin1(io));
    return m.hasMatch() ? m.captured(1).toLongLong() : -1;
}

// Another user's `status` calls, timed, on a thread of their own while the
// test floods the service.
class StatusSampler {
public:
    // The thread starts inside the initializer list and borrows `client`, which must outlive the
    // sampler and be left alone by the test until stop() returns.
    explicit StatusSampler(Client& client)
        : _thread([this, &client] {
              // The flag is read between calls only, so stop() waits for the call on its way.
              // There is no pause between calls: a slow service yields fewer samples, each of them
              // longer.
              while (!_stop) {
                  QElapsedTimer t;
                  t.start();
                  const bool ok = client.call({{"op", "status"}}).value("ok", false);
                  const qint64 us = t.nsecsElapsed() / 1000;
                  // Taken after the call, so the lock covers the push_back and not the wait for
                  // the service. Failed calls are timed in a list of their own and don't colour
                  // the percentiles.
                  std::lock_guard lock(_mutex);
                  (ok ? _micros : _failures).push_back(us);
              }
          }) {}
    // Joins even when a test leaves early; destroying a thread that is still joinable would
    // terminate the whole program.
    ~StatusSampler() { stop(); }
    // May be called twice, as measureFlood and then the destructor do: after the first join the
    // thread is no longer joinable.
    void stop() {
        _stop = true;
        if (_thread.joinable()) _thread.join();
    }
    // This and the other readers take no lock, so they are for use after stop(), when nothing adds
    // samples any more.
    std::size_t failures() const { return _failures.size(); }
    std::size_t count() const { return _micros.size(); }
    // Without a single sample the answer is a huge 1e9, so an upper bound on it fails instead of
    // passing on no data.
    double maxMs() const {
        return _micros.empty() ? 1e9 : double(*std::max_element(_micros.begin(), _micros.end())) / 1000;
    }
    // Sorts the samples in place, which is why it isn't const. The index is p times the count,
    // held to the last element: 150 samples at p = 0.99 give 148.5, so index 148, the second
    // largest. The stored microseconds are answered as milliseconds.
    double percentileMs(double p) {
        if (_micros.empty()) return 1e9;
        std::sort(_micros.begin(), _micros.end());
        return double(_micros[std::min(_micros.size() - 1, std::size_t(p * double(_micros.size())))]) / 1000;
    }

private:
    // Atomic because the test's thread sets it while the sampling thread reads it.
    std::atomic<bool> _stop{false};
    std::mutex _mutex;
    std::vector<qint64> _micros, _failures;
    // Must stay the last member: members are built in order of declaration, and the thread uses
    // the flag, the mutex and both lists as soon as it runs.
    std::thread _thread;
};

// A non-blocking connection that streams requests and counts what comes back.
struct Flooder {
    // Empty after default construction; it has to be set before pump() or awaitAny() sees this
    // flood.
    std::unique_ptr<Client> client;
    QByteArray out;
    // Bytes of `out` the socket has taken. Equal to out.size() means that all is written and `out`
    // may be replaced, with this set back to 0.
    qsizetype sent = 0;
    td::FrameDecoder decoder;
    // Counts refusals as well as successes, but no events, so it can be compared with the number
    // of requests sent.
    int replies = 0;
    std::map<std::string, int> codes;  // "ok" or the error's code
    // 0 stands for "none yet", which works because the tests number their requests from 1.
    std::int64_t lastOk = 0;           // the id of the last request answered "ok"

    // One round without blocking: a single attempt to send, then everything that has arrived is
    // read and decoded. The caller repeats it, with awaitAny() in between, until its own condition
    // or time limit ends the flood.
    void pump() {
        const int fd = client->fd();
        if (sent < out.size()) {
            // A full socket takes part of the data or none; `sent` moves by what was taken, so the
            // next round may resume in the middle of a frame. MSG_NOSIGNAL turns a closed peer
            // into an error instead of a SIGPIPE that would end the test program.
            const auto n =
                ::send(fd, out.constData() + sent, std::size_t(out.size() - sent), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) sent += n;
        }
        char buf[65536];
        for (;;) {
            const auto n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            // Nothing waiting, an error and a closed connection all end the loop alike, so a
            // caller waiting for replies needs a time limit of its own.
            if (n <= 0) break;
            decoder.feed(buf, std::size_t(n));
        }
        QByteArray payload;
        // A frame cut off by the end of the data stays in the decoder and is completed by a later
        // round.
        while (decoder.next(payload) == td::FrameDecoder::Result::Frame) {
            const json m = json::parse(payload.toStdString(), nullptr, false);
            // Events come unasked between replies; counting them would make `replies` reach its
            // target too early.
            if (m.contains("event")) continue;
            ++replies;
            const bool ok = m.value("ok", false);
            ++codes[ok ? "ok" : m["error"].value("code", "?")];
            if (ok) lastOk = m.value("id", std::int64_t(0));
        }
    }
};

// Waits (10 ms at most) until one of the floods can send or has a reply, so
// the test leaves the processor to the service.
void awaitAny(const std::vector<Flooder>& floods) {
    // POLLOUT is asked for only while something is unsent: a socket with room is writable at once,
    // so a finished flood would make poll return immediately and the loop spin. A timeout needs no
    // handling, since pump() then just finds nothing to do.
    std::vector<pollfd> fds;
    for (const auto& f : floods)
        fds.push_back({f.client->fd(), short(POLLIN | (f.sent < f.out.size() ? POLLOUT : 0)), 0});
    ::poll(fds.data(), fds.size(), 10);
}

// In the order of the map's keys: {"ok": 3, "rate_limited": 2} gives "3 ok, 2 rate_limited".
std::string describe(const std::map<std::string, int>& codes) {
    std::string out;
    for (const auto& [code, n] : codes) out += (out.empty() ? "" : ", ") + std::to_string(n) + " " + code;
    return out;
}

// Runs `step` (given the milliseconds so far; false once the flood is over)
// while `other`'s status calls are timed, prints the figures and holds them
// to the targets: another user's p99 within 50 ms, the service's disk writes
// within 1 MB/s. Answers the floods' replies by code.
std::map<std::string, int> measureFlood(const char* name, qint64 servicePid, Client& other,
                                        const std::vector<Flooder>& floods, const std::function<bool(qint64)>& step) {
    // The counter runs from the start of the process, so only the difference over the flood says
    // anything.
    const long long writtenBefore = diskWrites(servicePid);
    QElapsedTimer clock;
    clock.start();
    // From here to stop() `other` belongs to the sampler's thread; `step` must not use it.
    StatusSampler sampler(other);
    while (step(clock.elapsed())) {
    }
    // Comes before any figure is read, since the sampler's readers take no lock. The clock is read
    // afterwards, so the last status call is part of the measured time.
    sampler.stop();
    const double seconds = double(clock.elapsed()) / 1000;
    const double perSecond = double(diskWrites(servicePid) - writtenBefore) / seconds;
    std::map<std::string, int> codes;
    for (const auto& f : floods)
        for (const auto& [code, n] : f.codes) codes[code] += n;
    std::cout << name << ": " << describe(codes) << " in " << seconds << " s; another user's status p50 "
              << sampler.percentileMs(0.5) << " ms, p99 " << sampler.percentileMs(0.99) << " ms, max "
              << sampler.maxMs() << " ms over " << sampler.count() << " calls; disk " << perSecond / 1e6 << " MB/s"
              << std::endl;
    // EXPECT and not ASSERT, because ASSERT can't be used in a function that returns a value; the
    // caller gets the codes even when a target is missed.
    EXPECT_EQ(sampler.failures(), 0u) << name;
    EXPECT_LE(sampler.percentileMs(0.99), 50) << name;
    EXPECT_LE(perSecond, 1e6) << name;
    return codes;
}

// Adds what these tests share: configurations as large as the service stores, a way to fill a
// user's quota with them, and a view of the client namespace's routes.
class SharedMachineTest : public TunneldTest {
protected:
    // A configuration of exactly the stored size limit; `salt` keeps them apart.
    json bigConfiguration(int salt) const {
        QStringList ranges;
        const auto range = [&](int i) {
            return QStringLiteral("10.%1.%2.0/24").arg((i + salt * 7) % 250).arg(i % 256);
        };
        // A first block added without measuring; the loop below then counts bytes by arithmetic,
        // so the whole configuration isn't serialized again for each line.
        for (int i = 0; i < 2000; ++i) ranges << range(i);
        // A line costs "\\nallowed_ip=" (13 bytes of JSON) and its range.
        for (auto size = configuration(ranges).dump().size(); size + 60 < td::kMaxConfigurationBytes;) {
            ranges << range(int(ranges.size()));
            size += 13 + std::size_t(ranges.back().size());
        }
        json c = configuration(ranges);
        // The longest range has 15 characters, so a step adds at most 28 bytes and the loop stops
        // with 33 to 60 bytes to spare: the subtraction can't wrap below zero. An 'x' needs no
        // escaping in JSON, so each one adds exactly one byte.
        c["localizedDescription"] = c["localizedDescription"].get<std::string>() +
                                    std::string(td::kMaxConfigurationBytes - c.dump().size(), 'x');
        EXPECT_EQ(c.dump().size(), td::kMaxConfigurationBytes);
        return c;
    }
    // Fills `uid`'s quota with large configurations, all sent at once (they
    // share a write of the state file); their ids.
    std::vector<std::string> fillQuota(uid_t uid, int salt) {
        // Closed on return, which gives the connection's slot back to the uid before a test opens
        // its own.
        Client c(socketPath(), uid);
        for (std::size_t i = 0; i < td::kMaxConfigurationsPerUid; ++i)
            c.send({{"id", i + 1}, {"op", "save"}, {"configuration", bigConfiguration(salt + int(i))}});
        std::vector<std::string> ids;
        // A null message ends the loop, and the count below then reports the shortfall. Events of
        // other changes may be mixed in and are passed over.
        while (ids.size() < td::kMaxConfigurationsPerUid) {
            const json saved = c.next();
            if (saved.is_null()) break;
            if (saved.contains("event")) continue;
            EXPECT_TRUE(saved.value("ok", false)) << saved.dump();
            // The requests carry ids 1, 2, 3 and so on, so the next reply's id has to be one more
            // than the ids gathered so far. Callers rely on this order: ids[i] is the
            // configuration made with salt + i.
            EXPECT_EQ(saved.value("id", 0u), ids.size() + 1) << "replies out of order";
            ids.push_back(saved["result"].value("configId", ""));
        }
        EXPECT_EQ(ids.size(), td::kMaxConfigurationsPerUid);
        return ids;
    }
    std::string routes() const {
        // All tables, not just the main one, so a route placed in a table of its own is seen too.
        return (TestBed::inNamespace(bed().clientNs(), "ip", {"-6", "route", "show", "table", "all"}).output +
                TestBed::inNamespace(bed().clientNs(), "ip", {"-4", "route", "show", "table", "all"}).output)
            .toStdString();
    }
};

// A runs a tunnel while B tries each operation on it, first by A's id and then without one. A's
// own view at the end shows that none of it had an effect.
TEST_F(SharedMachineTest, AUserSeesAndTouchesOnlyTheirOwnConfigurationAndTunnel) {
    startForUsers();
    Client a(socketPath(), kUserA), b(socketPath(), kUserB);
    ASSERT_TRUE(a.connected() && b.connected());
    // The address's /1 would have routed half of IPv6 to the device.
    json wide = configuration();
    wide["providerConfiguration"]["addresses"] = {"10.7.1.2/32", "fd00:7::2/1"};
    const std::string id = connectWith(a, wide);
    ASSERT_FALSE(id.empty());
    // fd00:: has its top bit set, so masked to /1 it becomes 8000::/1. The space in the next
    // check's "::/1 " keeps longer prefixes such as ::/128 from matching.
    EXPECT_EQ(routes().find("8000::/1"), std::string::npos) << routes();
    EXPECT_EQ(routes().find("::/1 "), std::string::npos) << routes();

    EXPECT_TRUE(b.call({{"op", "loadAll"}})["result"]["configurations"].empty());
    const json other = {{"configId", id}};
    for (const char* op : {"load", "remove", "start"}) {
        json request = other;
        request["op"] = op;
        // The answer is "not_found" and not a refusal, so it doesn't tell B that the id exists.
        EXPECT_EQ(errorCode(b.call(request)), "not_found") << op;
    }
    // A save with an id replaces a stored configuration; if this went through, B could change the
    // ranges of A's tunnel.
    EXPECT_EQ(errorCode(b.call({{"op", "save"}, {"configId", id}, {"configuration", configuration({"10.0.0.0/8"})}})),
              "not_found");
    // Stopping with no tunnel of one's own is answered "ok", so the reply proves nothing; the
    // status below shows that A's tunnel is still up.
    EXPECT_TRUE(b.call({{"op", "stop"}}).value("ok", false));
    EXPECT_EQ(errorCode(b.call({{"op", "sendProviderMessage"}, {"message", "Z2V0U3RhdHM="}})), "not_running");
    const json seenByB = b.call({{"op", "status"}})["result"];
    // Without an id the status is that of the machine's tunnel, 3 while it is up, with the
    // configId left null for B. Asked about A's id, B gets 0, as for a configuration that doesn't
    // exist.
    EXPECT_EQ(seenByB.value("status", -1), 3) << "another user's stop ended the tunnel";
    EXPECT_TRUE(seenByB["configId"].is_null()) << seenByB.dump();
    EXPECT_EQ(b.call({{"op", "status"}, {"configId", id}})["result"].value("status", -1), 0);

    // One tunnel on the machine: B's own start is refused while A's runs.
    const json saved = b.call({{"op", "save"}, {"configuration", configuration()}});
    ASSERT_TRUE(saved.value("ok", false)) << saved.dump();
    const std::string idB = saved["result"].value("configId", "");
    EXPECT_EQ(errorCode(b.call({{"op", "start"}, {"configId", idB}})), "busy");

    // B heard that the machine's tunnel changed, never whose it is.
    ASSERT_FALSE(b.events().empty());
    for (const auto& e : b.events()) EXPECT_TRUE(e["configId"].is_null()) << e.dump();
    // Searches the raw data and not chosen fields, so the key would be found wherever in a message
    // it stood.
    EXPECT_FALSE(b.raw().contains(keyHex(_clientPrivate).toLatin1()));

    Client root(socketPath());
    // Root's list holds A's configuration and B's; A's own list stays at one.
    EXPECT_EQ(root.call({{"op", "loadAll"}})["result"]["configurations"].size(), 2u);
    EXPECT_EQ(a.call({{"op", "loadAll"}})["result"]["configurations"].size(), 1u);
    EXPECT_EQ(a.call({{"op", "status"}})["result"].value("configId", ""), id);

    ASSERT_TRUE(a.call({{"op", "stop"}}).value("ok", false));
    // The comparison with the state before is only meaningful once status 1 has arrived, since the
    // reply to "stop" alone doesn't say that the tunnel is down.
    ASSERT_TRUE(a.waitStatus(1));
    EXPECT_EQ(after(), _before.toStdString());
    // Once A's tunnel is down, B's start goes ahead.
    EXPECT_TRUE(b.call({{"op", "start"}, {"configId", idB}}).value("ok", false));
    EXPECT_TRUE(b.waitStatus(3));
}

// Goes through the ways one user could use the service up: refused connections, held slots, large
// frames, unread replies and a frame left unfinished. User B has to be served throughout.
TEST_F(SharedMachineTest, OneUsersConnectionsNeitherLockOutNorBloatTheService) {
    startForUsers();
    // A stranger hammering the socket is refused every time, in a few log lines.
    for (int i = 0; i < 60; ++i)
        EXPECT_EQ(Client(socketPath(), kStranger).next(2000)["error"].value("code", ""), "forbidden");

    // A's connections each hold 3 bytes of a length prefix: the cap per uid
    // is reached, B is still served.
    const QByteArray junk(1 << 20, 'x');
    // The length in big-endian order: 0x00100000 is 1048576, exactly the size of `junk`.
    const QByteArray prefix = QByteArray::fromHex("00100000");
    std::vector<std::unique_ptr<Client>> hogs;
    for (int i = 0; i < 8; ++i) {
        hogs.push_back(std::make_unique<Client>(socketPath(), kUserA));
        ASSERT_TRUE(hogs.back()->connected());
        // Three of the four bytes, so the service can't know the length yet and has to keep the
        // connection waiting.
        hogs.back()->sendRaw(prefix.left(3));
    }
    // The ninth connection of the uid. It sends nothing: the refusal comes by itself, and next()
    // just reads it.
    EXPECT_EQ(errorCode(Client(socketPath(), kUserA).next()), "too_many_connections");
    Client b(socketPath(), kUserB);
    EXPECT_TRUE(b.call({{"op", "status"}}).value("ok", false));

    // Then they send 1 MiB junk frames as fast as the service takes them;
    // half of them read their replies, half never do.
    const long before = residentKb(_service.pid());
    ASSERT_GT(before, 0);
    // Starts with the one prefix byte held back above, so the frames line up: 1 + 1048576 bytes
    // finish the first frame, and two whole frames of 1048580 bytes follow, 3145737 in all.
    const QByteArray stream = prefix.right(1) + junk + prefix + junk + prefix + junk;
    const QByteArray frame = prefix + junk;
    // Bytes taken from each connection since the flood began, without the three sent before it.
    std::vector<qsizetype> sent(hogs.size(), 0);
    for (auto& h : hogs) ::fcntl(h->fd(), F_SETFL, ::fcntl(h->fd(), F_GETFL) | O_NONBLOCK);
    long peak = before;
    qint64 slowest = 0;
    QElapsedTimer flood, sample;
    flood.start();
    sample.start();
    char sink[65536];
    while (flood.elapsed() < 3000) {
        for (std::size_t i = 0; i < hogs.size(); ++i) {
            const int fd = hogs[i]->fd();
            // After the first frame the stream repeats whole frames.
            const QByteArray& data = sent[i] < stream.size() ? stream : frame;
            // Past the opening stream the position wraps within one frame: 1048590 bytes beyond it
            // is offset 10 of the frame, as a frame has 1048580 bytes. A send stops at the end of
            // its buffer, so the switch from one to the other falls on a frame boundary.
            const qsizetype at = sent[i] < stream.size() ? sent[i] : (sent[i] - stream.size()) % frame.size();
            const auto n =
                ::send(fd, data.constData() + at, std::size_t(data.size() - at), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) sent[i] += n;
            // The odd connections never read, so their replies pile up on the service's side; that
            // is what the limit on resident size below puts to the test.
            if (i % 2 == 0)
                while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
                }
        }
        // Sampled four times a second at most, since the status call holds up the sending loop for
        // as long as it takes.
        if (sample.elapsed() >= 250) {
            sample.restart();
            peak = std::max(peak, residentKb(_service.pid()));
            QElapsedTimer call;
            call.start();
            EXPECT_TRUE(b.call({{"op", "status"}}).value("ok", false)) << "B was not served during the flood";
            slowest = std::max(slowest, call.elapsed());
        }
    }
    qint64 total = 0;
    for (auto s : sent) total += s;
    std::cout << "flood: " << total / (1 << 20) << " MiB sent; service resident " << before / 1024 << " MiB before, "
              << peak / 1024 << " MiB at most; slowest status " << slowest << " ms" << std::endl;
    // Guards the figures below: with little sent, a small resident size would prove nothing.
    EXPECT_GT(total, qint64(8) << 20) << "the flood did not get going";
    // One frame in and one reply out per connection, whatever is sent.
    EXPECT_LT(peak, 64 * 1024) << "the service's resident size passed 64 MiB";
    EXPECT_LT(slowest, 1000);
    // Closes the eight connections, so that user A can connect again further down.
    hogs.clear();

    // A frame begun and never finished is dropped after its limit.
    Client stalled(socketPath(), kUserB);
    stalled.sendRaw(prefix.left(3));
    // The error comes without a whole request ever having been sent, so next() waits for it, 8
    // seconds at most; after it the service closes the connection.
    EXPECT_EQ(errorCode(stalled.next(8000)), "timeout");
    EXPECT_TRUE(stalled.eof());
    EXPECT_TRUE(Client(socketPath(), kUserA).call({{"op", "status"}}).value("ok", false));

    const auto refusalLines = [&] { return _service.log().count(QStringLiteral("refused peer uid=65534")); };
    // Sixty refusals were made above, but no more than five may show as lines of their own. The
    // count of the rest is logged later, hence the long wait below.
    EXPECT_LE(refusalLines(), 5) << _service.log().toStdString();
    EXPECT_GE(refusalLines(), 1);
    EXPECT_TRUE(
        waitFor([&] { return _service.log().contains(QRegularExpression("suppressed \\d+ similar lines")); }, 12000))
        << _service.log().toStdString();
}

// Each refusal is checked for its code and for the part of the message that tells the user which
// limit was met.
TEST_F(SharedMachineTest, CapsAndPrivilegedPortsAnswerClearErrors) {
    startForUsers();
    Client a(socketPath(), kUserA), b(socketPath(), kUserB), root(socketPath());
    for (std::size_t i = 0; i < td::kMaxConfigurationsPerUid; ++i)
        ASSERT_TRUE(a.call({{"op", "save"}, {"configuration", configuration()}}).value("ok", false)) << i;
    const json ninth = a.call({{"op", "save"}, {"configuration", configuration()}});
    EXPECT_EQ(errorCode(ninth), "quota");
    EXPECT_NE(ninth["error"].value("message", "").find("at most 8"), std::string::npos) << ninth.dump();
    EXPECT_TRUE(b.call({{"op", "save"}, {"configuration", configuration()}}).value("ok", false))
        << "A's quota is not B's";

    // Within the userspace-configuration limits, beyond the stored size.
    QStringList ranges;
    for (int i = 0; i < 4000; ++i) ranges << QStringLiteral("10.%1.%2.0/24").arg(i / 256).arg(i % 256);
    const json big = b.call({{"op", "save"}, {"configuration", configuration(ranges)}});
    EXPECT_EQ(errorCode(big), "invalid_config");
    EXPECT_NE(big["error"].value("message", "").find("65536"), std::string::npos) << big.dump();

    json lowPort = configuration();
    // Put in front as a line of its own; the rest of the configuration stays valid, so the port
    // alone can be the reason for the refusal.
    lowPort["providerConfiguration"]["wgConfig"] =
        "listen_port=53\n" + lowPort["providerConfiguration"]["wgConfig"].get<std::string>();
    const json refused = b.call({{"op", "save"}, {"configuration", lowPort}});
    EXPECT_EQ(errorCode(refused), "invalid_config");
    EXPECT_NE(refused["error"].value("message", "").find("listen_port below 1024"), std::string::npos)
        << refused.dump();
    // The same configuration is accepted from root: the rule on low ports depends on who asks.
    EXPECT_TRUE(root.call({{"op", "save"}, {"configuration", lowPort}}).value("ok", false));

    // Every user's own list still fits a reply.
    EXPECT_EQ(a.call({{"op", "loadAll"}})["result"]["configurations"].size(), td::kMaxConfigurationsPerUid);
}

// A listener answering every connection to ADDR:PORT with WORD (argv 1-3),
// and a connection that prints what it is answered (argv 1-2).
const char* kAnswerWith =
    "import socket,sys\n"
    "a,p,w=sys.argv[1],int(sys.argv[2]),sys.argv[3].encode()\n"
    "s=socket.socket(socket.AF_INET6 if ':' in a else socket.AF_INET)\n"
    "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
    "s.bind((a,p)); s.listen(8); print('listening',flush=True)\n"
    "while True:\n"
    "  c,_=s.accept(); c.sendall(w); c.close()\n";
// The 2 seconds apply to connecting and to reading. Past them Python raises and no word is
// printed, so a comparison with "router" fails and the test doesn't hang.
const char* kReadFrom =
    "import socket,sys\n"
    "c=socket.create_connection((sys.argv[1],int(sys.argv[2])),2)\n"
    "print(c.recv(64).decode())\n";

// The supplementary groups have to be cleared explicitly: changing uid and gid alone would leave
// the process with those of the root test.
QStringList asUser(uid_t uid, const QStringList& command) {
    return QStringList{"--reuid=" + QString::number(uid), "--regid=" + QString::number(uid), "--clear-groups"} +
           command;
}

// Shows that a member can't have the tunnel take over an address that others on the machine talk
// to. What B reaches is checked along with the error text.
TEST_F(SharedMachineTest, AnAddressOfAnotherHostIsNotTheTunnelsToTake) {
    startForUsers();
    // The LAN's router answers on 8080 in its own namespace; a member listens
    // on every address of the client machine, the router's among them should
    // it ever become local.
    std::vector<std::unique_ptr<QProcess>> listeners;
    const auto listen = [&](const QString& ns, uid_t uid, const QString& address, const QString& word) {
        auto p = std::make_unique<QProcess>();
        // setpriv runs inside `ip netns exec`, because entering the namespace still needs root.
        // Both replace themselves with the next command, so the later kill() hits the Python
        // process itself.
        p->start("ip", QStringList{"netns", "exec", ns, "setpriv"} +
                           asUser(uid, {"/usr/bin/python3", "-c", kAnswerWith, address, "8080", word}));
        // The script prints "listening" only after listen(), so the first output means that
        // connections are taken; going on earlier would be a race.
        EXPECT_TRUE(p->waitForReadyRead(5000)) << "listener " << word.toStdString() << " did not start";
        // The list owns the processes: destroying a QProcess ends its program, so the listeners
        // last as long as the test.
        listeners.push_back(std::move(p));
    };
    listen(bed().internetNs(), kStranger, "10.99.0.1", "router");
    listen(bed().internetNs(), kStranger, "fd00:99::1", "router");
    listen(bed().clientNs(), kUserA, "::", "attacker");
    // What user B's connection to the router reaches.
    const auto reached = [&](const QString& address) {
        return TestBed::inNamespace(bed().clientNs(), "setpriv",
                                    asUser(kUserB, {"/usr/bin/python3", "-c", kReadFrom, address, "8080"}))
            .output.trimmed()
            .toStdString();
    };
    // The baseline: without it, a router that can't be reached at all would look like a failure of
    // the checks below.
    ASSERT_EQ(reached("10.99.0.1"), "router");
    ASSERT_EQ(reached("fd00:99::1"), "router");

    Client a(socketPath(), kUserA);
    const struct {
        const char* address;
        const char* message;
    } taken[] = {
        {"10.99.0.1/32", "addresses: 10.99.0.1 is on the link of c0"},
        {"fd00:99::1/128", "addresses: fd00:99::1 is on the link of c0"},
        {"10.99.0.2/32", "addresses: 10.99.0.2 is an address of c0"},
    };
    for (const auto& t : taken) {
        SCOPED_TRACE(t.address);
        // A split configuration: no block of its own stands in the way.
        json cfg = configuration({"10.7.1.0/24"});
        cfg["providerConfiguration"]["addresses"] = {t.address};
        const json saved = a.call({{"op", "save"}, {"configuration", cfg}});
        // The save has to succeed: the addresses are compared with the machine's interfaces at the
        // start, not when the configuration is stored.
        ASSERT_TRUE(saved.value("ok", false)) << saved.dump();
        const json started = a.call({{"op", "start"}, {"configId", saved["result"]["configId"]}});
        EXPECT_EQ(errorCode(started), "invalid_config") << started.dump();
        EXPECT_EQ(errorMessage(started), t.message);
        // Runs only if the start was wrongly accepted: it waits for the tunnel, so the connections
        // below meet the taken address, and the stop after them clears the way for the next case.
        if (started.value("ok", false)) a.waitStatus(3);
        EXPECT_EQ(reached("10.99.0.1"), "router");
        EXPECT_EQ(reached("fd00:99::1"), "router");
        if (started.value("ok", false)) {
            a.call({{"op", "stop"}});
            a.waitStatus(1);
        }
    }

    // A wide prefix is only information: the address alone is local, and no
    // broadcast route comes with it.
    json wide = configuration({"10.7.1.0/24"});
    wide["providerConfiguration"]["addresses"] = {"10.7.1.2/1", "fd00:7:1::2/1"};
    connectWith(a, wide);
    // Reads the kernel's local table for both families, where an address becomes the machine's own
    // and where broadcast routes would show.
    const QString local = QString::fromUtf8(
        TestBed::inNamespace(bed().clientNs(), "ip", {"route", "show", "table", "local", "dev", _iface}).output +
        TestBed::inNamespace(bed().clientNs(), "ip", {"-6", "route", "show", "table", "local", "dev", _iface}).output);
    EXPECT_TRUE(local.contains("local 10.7.1.2 ")) << local.toStdString();
    EXPECT_TRUE(local.contains("local fd00:7:1::2 ")) << local.toStdString();
    EXPECT_FALSE(local.contains("broadcast")) << local.toStdString();
    const QString addresses = QString::fromUtf8(
        TestBed::inNamespace(bed().clientNs(), "ip", {"-o", "address", "show", "dev", _iface}).output);
    // The /1 of the configuration must have become /32, and /128 for IPv6.
    EXPECT_TRUE(addresses.contains("inet 10.7.1.2/32 ")) << addresses.toStdString();
    EXPECT_TRUE(addresses.contains("inet6 fd00:7:1::2/128 ")) << addresses.toStdString();
    EXPECT_EQ(reached("10.99.0.1"), "router");
    ASSERT_TRUE(a.call({{"op", "stop"}}).value("ok", false));
    ASSERT_TRUE(a.waitStatus(1));
    for (auto& p : listeners) {
        p->kill();
        p->waitForFinished(2000);
    }
    EXPECT_EQ(after(), _before.toStdString());
}

// Each case holds one deviation in an otherwise valid configuration, and the exact message shows
// that this one was found.
TEST_F(SharedMachineTest, ASecondValueForAKeyOrANumberInAnotherFormIsRefused) {
    startForUsers();
    Client b(socketPath(), kUserB);
    // The expected line numbers depend on this text: six lines, the keepalive last and no line
    // break at the end. A change to the fixture's configuration may shift them.
    const std::string body = configuration()["providerConfiguration"]["wgConfig"];
    const auto withWg = [&](const std::string& wg) {
        json cfg = configuration();
        cfg["providerConfiguration"]["wgConfig"] = wg;
        return cfg;
    };
    json negativePrefix = configuration();
    // "-0" is 0 to a lenient number parser, so a check of the range alone would let it pass; the
    // written form itself has to be refused.
    negativePrefix["providerConfiguration"]["addresses"] = {"10.7.1.2/-0"};
    const struct {
        const char* what;
        json configuration;
        const char* message;
    } cases[] = {
        // The low-port rule saw only the last line, the device applied both.
        {"a second listen_port", withWg("listen_port=53\nlisten_port=-0\n" + body),
         "wgConfig line 2: listen_port given twice"},
        {"listen_port -0", withWg("listen_port=-0\n" + body), "wgConfig line 1: bad listen_port"},
        {"keepalive -0", withWg(QString::fromStdString(body).replace("interval=25", "interval=-0").toStdString()),
         "wgConfig line 6: bad persistent_keepalive_interval"},
        {"a second endpoint", withWg(body + "\nendpoint=10.99.0.1:53"), "wgConfig line 7: endpoint given twice"},
        {"an address prefix -0", negativePrefix, "addresses: not a CIDR address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const json reply = b.call({{"op", "save"}, {"configuration", c.configuration}});
        EXPECT_EQ(errorCode(reply), "invalid_config") << reply.dump();
        EXPECT_EQ(errorMessage(reply), c.message);
    }
    // The refusals also have to leave nothing behind in the store.
    EXPECT_TRUE(b.call({{"op", "loadAll"}})["result"]["configurations"].empty());
}

// A start is answered before the tunnel is up, so a second request can overtake it. Whichever
// follows, no device, route or status 3 may be left.
TEST_F(SharedMachineTest, RemoveOrStopPipelinedAfterAStartLeavesNoTunnel) {
    startForUsers();
    Client a(socketPath(), kUserA);
    for (const char* second : {"remove", "stop"}) {
        SCOPED_TRACE(second);
        const json saved = a.call({{"op", "save"}, {"configuration", configuration()}});
        ASSERT_TRUE(saved.value("ok", false)) << saved.dump();
        const std::string id = saved["result"]["configId"];
        // Both in one write: the second arrives while the start is queued.
        a.sendRaw(td::encodeFrame({{"id", 101}, {"op", "start"}, {"configId", id}}) +
                  td::encodeFrame({{"id", 102}, {"op", second}, {"configId", id}}));
        std::vector<json> replies;
        while (replies.size() < 2) {
            const json m = a.next();
            // Ends the test when no message comes; the loop would otherwise wait for a second
            // reply for ever.
            ASSERT_FALSE(m.is_null()) << "no reply";
            if (!m.contains("event")) replies.push_back(m);
        }
        // Replies come in the order of the requests, so the first is the start's. Its "ok" means
        // that the start was accepted, not that a tunnel exists.
        EXPECT_TRUE(replies[0].value("ok", false)) << replies[0].dump();
        EXPECT_TRUE(replies[1].value("ok", false)) << replies[1].dump();
        // Success here is a timeout: status 3 must not arrive within the 3 seconds.
        EXPECT_FALSE(a.waitStatus(3, 3000)) << "the tunnel came up";
        const json status = a.call({{"op", "status"}})["result"];
        EXPECT_NE(status.value("status", -1), 3) << status.dump();
        // A removed configuration is unknown and reports 0, a stopped one still exists and reports
        // 1.
        EXPECT_EQ(a.call({{"op", "status"}, {"configId", id}})["result"].value("status", -1),
                  std::string(second) == "remove" ? 0 : 1);
        // `ip link show` fails for a device that doesn't exist, which is what is wanted.
        EXPECT_FALSE(TestBed::inNamespace(bed().clientNs(), "ip", {"link", "show", "dev", _iface}).ok());
        EXPECT_EQ(after(), _before.toStdString());
    }
}

// Two floods, one of many small saves and one of few large ones, each by a user of its own so that
// the first can't use up what the second is allowed.
TEST_F(SharedMachineTest, FloodsOfSavesNeitherStallOtherUsersNorTheDisk) {
    startForUsers({"--allow-uid", QString::number(kUserC)});
    Client b(socketPath(), kUserB);
    ASSERT_TRUE(b.call({{"op", "status"}}).value("ok", false));
    const auto connections = [&](uid_t uid) {
        // Eight connections are all that a uid may hold, so no other client of that uid can be
        // open while these are.
        std::vector<Flooder> out(8);
        for (auto& f : out) {
            f.client = std::make_unique<Client>(socketPath(), uid);
            EXPECT_TRUE(f.client->connected());
        }
        return out;
    };

    // Eight connections re-save one small configuration 450 times each, every
    // request written at once.
    {
        // The client is a temporary and closes at the end of the statement, which leaves all eight
        // slots to the flood.
        const json saved = Client(socketPath(), kUserC).call({{"op", "save"}, {"configuration", configuration()}});
        ASSERT_TRUE(saved.value("ok", false)) << saved.dump();
        const std::string id = saved["result"].value("configId", "");
        auto floods = connections(kUserC);
        // Counts on across the connections, so an id occurs once in the 3600 requests of the
        // flood.
        std::int64_t requestId = 0;
        for (auto& f : floods)
            for (int i = 0; i < 450; ++i)
                f.out += td::encodeFrame(
                    {{"id", ++requestId}, {"op", "save"}, {"configId", id}, {"configuration", configuration()}});
        const auto done = [&] {
            // Replies of every code count, so a refused save is finished too; what matters is that
            // each request was answered.
            return std::all_of(floods.begin(), floods.end(), [](const Flooder& f) { return f.replies == 450; });
        };
        const auto codes = measureFlood("pipelined saves", _service.pid(), b, floods, [&](qint64 ms) {
            awaitAny(floods);
            for (auto& f : floods) f.pump();
            // The 30 seconds end the flood if replies stay away, and the check on done() below
            // then fails with the codes so far.
            return !done() && ms < 30000;
        });
        EXPECT_TRUE(done()) << describe(codes);
        EXPECT_GT(codes.count("rate_limited"), 0u);
    }

    // Eight connections re-save eight configurations of 64 KiB in a loop,
    // two requests on the way each.
    {
        const auto ids = fillQuota(kUserA, 0);
        auto floods = connections(kUserA);
        std::vector<int> asked(floods.size(), 0);
        std::int64_t requestId = 0;
        // What each request carried, by its id, so that the content of the last acknowledged save
        // can be found again after the crash.
        std::map<std::int64_t, json> sentWith;
        const auto codes = measureFlood("large saves in a loop", _service.pid(), b, floods, [&](qint64 ms) {
            awaitAny(floods);
            for (std::size_t i = 0; i < floods.size(); ++i) {
                auto& f = floods[i];
                // `out` is replaced below, so the request before must be fully written; the second
                // condition keeps at most two unanswered per connection.
                if (f.sent == f.out.size() && asked[i] - f.replies < 2) {
                    // Two salts take turns, so a save differs from the one before it: connection 3
                    // sends salts 3, 4, 3, 4 and so on.
                    sentWith[++requestId] = bigConfiguration(int(i) + asked[i] % 2);
                    f.out = td::encodeFrame({{"id", requestId},
                                             {"op", "save"},
                                             {"configId", ids[i]},
                                             {"configuration", sentWith[requestId]}});
                    f.sent = 0;
                    ++asked[i];
                }
                f.pump();
            }
            return ms < 3000;
        });
        EXPECT_GT(codes.count("ok"), 0u);

        // Every save answered "ok" survives a crash right after its reply.
        ASSERT_TRUE(waitFor(
            [&] {
                // Goes on pumping until every request is answered, which also finishes those half
                // written. A save stored but not yet acknowledged could otherwise be newer than
                // lastOk and look like a loss.
                awaitAny(floods);
                for (std::size_t i = 0; i < floods.size(); ++i) floods[i].pump();
                for (std::size_t i = 0; i < floods.size(); ++i)
                    if (floods[i].replies < asked[i]) return false;
                return true;
            },
            10000));
        killService();
        // The same arguments as at first, so the new process serves the same users from the stored
        // state.
        startForUsers({"--allow-uid", QString::number(kUserC)});
        Client again(socketPath(), kUserA);
        for (std::size_t i = 0; i < floods.size(); ++i) {
            const json loaded = again.call({{"op", "load"}, {"configId", ids[i]}});
            // The two branches differ in kind, so the result is a temporary copy, which the const
            // reference keeps alive to the end of the loop's round. A refused save doesn't move
            // lastOk, so the content before it is what must be found.
            const json& acknowledged =
                floods[i].lastOk ? sentWith[floods[i].lastOk] : bigConfiguration(int(i));  // fillQuota's
            EXPECT_EQ(loaded["result"]["configuration"]["providerConfiguration"].value("wgConfig", ""),
                      acknowledged["providerConfiguration"].value("wgConfig", ""))
                << "configuration " << i << " lost its last acknowledged save";
        }
    }
}

// Checks the paging twice: by hand through "next" and "from", then through the host's own
// provider.
TEST_F(SharedMachineTest, RootsListOfEveryonesConfigurationsComesInPagesEachWithItsId) {
    startForUsers();
    Client a(socketPath(), kUserA), root(socketPath());
    auto ids = fillQuota(kUserA, 0);
    // The salts are far from A's, so the configurations of the two users differ.
    const auto idsB = fillQuota(kUserB, 100);
    ids.insert(ids.end(), idsB.begin(), idsB.end());
    const json rootsOwn = root.call({{"op", "save"}, {"configuration", bigConfiguration(200)}});
    ASSERT_TRUE(rootsOwn.value("ok", false)) << rootsOwn.dump();
    // The 17 ids are kept in the order of saving, and the list is expected in that order. At 65536
    // bytes each the configurations alone come to 1114112 bytes.
    ids.push_back(rootsOwn["result"].value("configId", ""));

    // Two full quotas and root's own are more than one frame.
    std::vector<std::string> seen;
    json request = {{"op", "loadAll"}};
    // The bound ends the loop should "next" never stop coming; the comparison below would then
    // fail.
    for (int page = 0; page < 20; ++page) {
        const json reply = root.call(request);
        ASSERT_TRUE(reply.value("ok", false)) << reply.dump().substr(0, 300);
        EXPECT_TRUE(reply["id"].is_number_integer()) << "a reply without its request's id";
        for (const auto& e : reply["result"]["configurations"]) seen.push_back(e.value("configId", ""));
        if (!reply["result"].contains("next")) break;
        // Passed back as it came, without being interpreted: the service alone decides where a
        // page begins.
        request["from"] = reply["result"]["next"];
    }
    // Comparing whole lists finds a gap or a repeat at a page's edge as well as a wrong order; the
    // count alone would miss some of these.
    EXPECT_EQ(seen, ids);
    // A user's own list is one page.
    const json own = a.call({{"op", "loadAll"}});
    EXPECT_EQ(own["result"]["configurations"].size(), td::kMaxConfigurationsPerUid);
    EXPECT_FALSE(own["result"].contains("next"));

    // Root's host reads them all through the pages.
    async::QtScheduler sched;
    host::TunneldProvider provider(socketPath(), sched);
    // Empty until the callback has run, so an answer with no configurations differs from no answer
    // yet.
    std::optional<std::size_t> found;
    provider.loadAllFromPreferences([&](host::TunnelManagerList list, host::TunnelError error) {
        EXPECT_FALSE(error) << error->toStdString();
        found = list.size();
    });
    // ASSERT, because the value is read right after it.
    ASSERT_TRUE(waitFor([&] { return found.has_value(); }, 10000));
    EXPECT_EQ(*found, ids.size());
}

// All eight slots of user A are taken by connections that never read, so A is locked out until the
// service closes one of them.
TEST_F(SharedMachineTest, ConnectionsThatNeverReadAreClosedAndGiveTheirSlotsBack) {
    startForUsers();
    // Makes the replies large: eight configurations of 65536 bytes are 524288 bytes for each
    // connection.
    fillQuota(kUserA, 0);
    // Each asks for half a megabyte and takes none of it; one also leaves a
    // frame unfinished behind it.
    std::vector<std::unique_ptr<Client>> hogs;
    for (int i = 0; i < 8; ++i) {
        hogs.push_back(std::make_unique<Client>(socketPath(), kUserA));
        ASSERT_TRUE(hogs.back()->connected());
        hogs.back()->send({{"id", 1}, {"op", "loadAll"}});
    }
    hogs.back()->sendRaw(QByteArray::fromHex("000010"));
    QElapsedTimer clock;
    clock.start();
    std::string last;
    const bool served = waitFor(
        [&] {
            // Connects anew on each try, since a connection refused for the cap is of no further
            // use. It succeeds once one of the eight slots is free.
            const json r = Client(socketPath(), kUserA).call({{"op", "status"}});
            last = r.dump();
            return r.value("ok", false);
        },
        20000);
    std::cout << "a uid whose connections never read was served again after " << clock.elapsed() << " ms" << std::endl;
    EXPECT_TRUE(served) << last;
    EXPECT_LE(clock.elapsed(), (td::SocketServer::kWriteLimit + 3s).count() * 1000);
    // One free slot was enough for the check above; this one requires that all eight connections
    // are closed.
    for (auto& h : hogs) EXPECT_TRUE(waitFor([&] { return h->eof(); }, 5000)) << "a hog's connection stayed open";
    EXPECT_TRUE(_service.log().contains("took nothing of its replies")) << _service.log().toStdString();
}

TEST_F(SharedMachineTest, AnotherUsersTunnelOrConnectIsToldBeforeAStart) {
    startForUsers();
    Client a(socketPath(), kUserA), root(socketPath());
    // An absent field counts as not busy.
    const auto busy = [](Client& c) { return c.call({{"op", "status"}})["result"].value("busy", false); };
    const json saved = a.call({{"op", "save"}, {"configuration", configuration()}});
    ASSERT_TRUE(saved.value("ok", false)) << saved.dump();
    EXPECT_FALSE(busy(a));
    EXPECT_FALSE(host::checkTunnelServiceBusy(socketPath()));
    {
        Client b(socketPath(), kUserB);
        // B's connect: its wish for a full tunnel first, then the tunnel.
        ASSERT_TRUE(b.call({{"op", "hold"}, {"allow", json::object()}}).value("ok", false));
        // No tunnel exists yet: B's hold alone makes the machine busy for others, root among them,
        // but not for B itself.
        EXPECT_TRUE(busy(a));
        EXPECT_TRUE(busy(root));
        EXPECT_FALSE(busy(b));
        connect(b);
        EXPECT_TRUE(busy(a));
        // What the host asks before a connect: the reason, and no start.
        const auto problem = host::checkTunnelServiceBusy(socketPath());
        ASSERT_TRUE(problem);
        EXPECT_EQ(problem->fault, TunnelServiceFault::otherUser);
        // The start is refused for the same reason that the check gave beforehand, so the two
        // answers agree.
        EXPECT_EQ(errorCode(a.call({{"op", "start"}, {"configId", saved["result"]["configId"]}})), "busy");
        ASSERT_TRUE(b.call({{"op", "stop"}}).value("ok", false));
        ASSERT_TRUE(b.waitStatus(1));
        // The stop ends the tunnel and the release ends the hold; only after both is the machine
        // expected to be free for A.
        ASSERT_TRUE(b.call({{"op", "release"}}).value("ok", false));
    }
    EXPECT_FALSE(busy(a));
    EXPECT_FALSE(host::checkTunnelServiceBusy(socketPath()));
    EXPECT_EQ(after(), _before.toStdString());
}

// After a crash the service has to undo its own changes without overwriting what someone else has
// written since.
TEST_F(SharedMachineTest, AResolverFileWrittenSinceACrashIsKept) {
    // Kept so that the test can put the file back itself, as the service is expected to leave it
    // alone this time.
    const QByteArray original = readFile(_resolver);
    startService();
    {
        Client c(socketPath());
        connect(c);
    }
    // The client is already gone here: closing its connection doesn't end the tunnel, so its
    // resolver entry is still in place when the service is killed.
    EXPECT_TRUE(readFile(_resolver).contains("nameserver 10.7.1.1"));
    killService();
    // What a DHCP client wrote while the service was gone is newer than the
    // snapshot in the journal.
    const QByteArray newer = "nameserver 198.51.100.99\n";
    writeFile(_resolver, newer);
    startService();
    EXPECT_EQ(readFile(_resolver), newer);
    EXPECT_TRUE(_service.log().contains("changed since the tunnel wrote it; keeping it"))
        << _service.log().toStdString();
    // Without this the newer content would make the comparison below fail, although the service
    // did as it should.
    writeFile(_resolver, original);
    EXPECT_EQ(after(), _before.toStdString()) << "everything else was undone";
}

// The capabilities the shipped unit keeps, as setpriv takes them.
QStringList unitCapabilityWrapper() {
    // Read from the unit itself, so a change to its capabilities reaches the test without a second
    // list to maintain.
    const QByteArray unit = readFile(QStringLiteral(KORU_SOURCE_DIR "/packaging/koruvpn-tunneld.service"));
    const auto m = QRegularExpression("^CapabilityBoundingSet=(.*)$", QRegularExpression::MultilineOption)
                       .match(QString::fromUtf8(unit));
    if (!m.hasMatch()) return {};
    QString set = "-all";
    // Turns systemd's names into setpriv's by lowering the case and dropping the four characters
    // of "cap_": CAP_NET_ADMIN becomes "+net_admin", so the set reads "-all,+net_admin".
    for (const auto& cap : m.captured(1).split(' ', Qt::SkipEmptyParts)) set += ",+" + cap.toLower().mid(4);
    return {"setpriv", "--bounding-set=" + set, "--inh-caps=-all", "--no-new-privs", "--"};
}

// With root's usual capabilities the service could write anywhere, so both halves of this test
// depend on the wrapper: first a link that can be replaced and restored, then one that can't.
TEST_F(SharedMachineTest, WithTheUnitsCapabilitiesALinkedResolverFileIsRestoredOrTheStartRefused) {
    const QStringList wrapper = unitCapabilityWrapper();
    ASSERT_FALSE(wrapper.isEmpty());
    // Has to be set before the service starts, as it wraps the command that starts it.
    _service.setWrapper(wrapper);
    // The resolver file is a link, as resolvconf and resolved leave it.
    const QString target = _dir.filePath("resolv.target");
    const QByteArray original = readFile(_resolver);
    writeFile(target, original);
    ASSERT_TRUE(QFile::remove(_resolver));
    ASSERT_TRUE(QFile::link("resolv.target", _resolver));
    startService();
    const qint64 pid = _service.pid();
    const QByteArray caps = readFile(QStringLiteral("/proc/%1/status").arg(pid));
    // Just bit 12, which Linux numbers as CAP_NET_ADMIN. The override of file permissions is
    // absent, so even uid 0 is held to them, as the locked directory below requires.
    EXPECT_TRUE(caps.contains("CapEff:\t0000000000001000")) << caps.toStdString();

    Client c(socketPath());
    const std::string id = connect(c);
    // While the tunnel is up an ordinary file stands in the link's place, so the target keeps its
    // content.
    EXPECT_FALSE(QFileInfo(_resolver).isSymLink());
    EXPECT_TRUE(readFile(_resolver).contains("nameserver 10.7.1.1"));
    EXPECT_EQ(readFile(target), original) << "the tunnel's DNS went through the link";
    ASSERT_TRUE(c.call({{"op", "stop"}}).value("ok", false));
    ASSERT_TRUE(c.waitStatus(1));
    // Qt answers a link's target as an absolute path even for a relative link, hence the absolute
    // path on the other side.
    EXPECT_EQ(QFileInfo(_resolver).symLinkTarget(), QFileInfo(target).absoluteFilePath());
    EXPECT_EQ(readFile(target), original);

    // A link in a directory the service may not write (as under the unit's
    // read-only /etc): the start fails and leaves link and network alone.
    const QString locked = _dir.filePath("etc");
    ASSERT_TRUE(QDir().mkdir(locked));
    const QString lockedLink = locked + "/resolv.conf";
    ASSERT_TRUE(QFile::link(target, lockedLink));
    // lchown changes the link itself; chown would follow it and change the owner of the target.
    ASSERT_EQ(::lchown(QFile::encodeName(lockedLink).constData(), kStranger, kStranger), 0);
    // Owned by another uid, the directory gives the service no write access, so it can neither
    // remove the link nor put a file in its place.
    ASSERT_EQ(::chown(QFile::encodeName(locked).constData(), kStranger, kStranger), 0);
    stopService();
    // Set between the stop and the start, so that the new process works with the locked link.
    _resolver = lockedLink;
    startService();
    Client again(socketPath());
    const json started = again.call({{"op", "start"}, {"configId", id}});
    // Again "ok" only means accepted; the failure shows in the status, which goes to 1 without
    // ever being 3.
    ASSERT_TRUE(started.value("ok", false)) << started.dump();
    EXPECT_TRUE(again.waitStatus(1));
    const auto seen = again.statuses();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 3), 0);
    EXPECT_TRUE(QFileInfo(lockedLink).isSymLink());
    EXPECT_EQ(readFile(target), original);
    EXPECT_TRUE(_service.log().contains("cannot replace the resolver link")) << _service.log().toStdString();
    // Back to the usual path before the state is compared with the one taken at the beginning.
    _resolver = _dir.filePath("resolv.conf");
    EXPECT_EQ(after(), _before.toStdString());
}

// Needs no running service: systemd's own tools judge the unit file, first for its exposure and
// then for mistakes.
TEST(TunneldUnit, ExposureIsAtMost2_5AndTheUnitVerifiesClean) {
    const QString unit = QStringLiteral(KORU_SOURCE_DIR "/packaging/koruvpn-tunneld.service");
    QProcess analyze;
    // Offline, the tool rates the file given and doesn't ask the system manager about a loaded
    // unit.
    analyze.start("systemd-analyze", {"security", "--offline=yes", unit});
    ASSERT_TRUE(analyze.waitForFinished(30000) && analyze.exitStatus() == QProcess::NormalExit)
        << "systemd-analyze did not run (scripts/deps installs it)";
    const QString out = QString::fromUtf8(analyze.readAllStandardOutput());
    const auto m = QRegularExpression("Overall exposure level for koruvpn-tunneld.service: ([0-9.]+)").match(out);
    ASSERT_TRUE(m.hasMatch()) << out.toStdString();
    std::cout << "koruvpn-tunneld unit exposure: " << m.captured(1).toStdString() << std::endl;
    EXPECT_LE(m.captured(1).toDouble(), 2.5);

    // verify wants the program to exist: the built one stands in for the installed one.
    QTemporaryDir dir;
    QString text = QString::fromUtf8(readFile(unit));
    text.replace("/usr/bin/koruvpn-tunneld", TunneldProcess::program());
    // The copy keeps the unit's file name, since systemd takes the name of the unit from it.
    writeFile(dir.filePath("koruvpn-tunneld.service"), text.toUtf8());
    QProcess verify;
    // Merges the error output into what readAll() returns, so warnings printed there are seen as
    // well.
    verify.setProcessChannelMode(QProcess::MergedChannels);
    verify.start("systemd-analyze", {"verify", dir.filePath("koruvpn-tunneld.service")});
    ASSERT_TRUE(verify.waitForFinished(30000));
    EXPECT_EQ(verify.exitCode(), 0) << verify.readAll().toStdString();
    // A warning may leave the exit code at 0, so the output has to be empty too.
    EXPECT_TRUE(verify.readAll().trimmed().isEmpty());
}

}  // namespace
