#pragma once

// The namespace test bed (sandbox/net/testbed) from C++ tests.
//
//   class MyTest : public TestBedTest { ... };      // up in SetUp, down in TearDown
//   TEST_F(MyTest, X) { bed().addPeer(1, pub, "10.7.1.2"); ... }
//
// Every run gets its own prefix (pid + counter), so parallel tests never share
// a namespace. Without root the fixture skips with "skipped: needs root".

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

struct TestBedResult {
    int exitCode = -1;
    QByteArray output;
    QByteArray errorOutput;
    bool ok() const { return exitCode == 0; }
};

class TestBed {
public:
    struct Server {
        QString ns, iface, publicKey;  // publicKey in base64
        QString endpoint4, endpoint6;  // "10.99.11.2:51820", "[fd00:99:1::2]:51820"
        QString addr4, tunnelAddr4, tunnelAddr6;
        QString clientAddr4, clientAddr6;  // with prefix length, for the test's client
    };

    explicit TestBed(int servers = 1);
    ~TestBed();  // down, if up
    TestBed(const TestBed&) = delete;
    TestBed& operator=(const TestBed&) = delete;

    static bool isRoot();
    bool up(QString* error);
    void down();

    const QString& prefix() const { return _prefix; }
    QString clientNs() const { return fact("client_ns"); }
    QString internetNs() const { return fact("internet_ns"); }
    QString fact(const QString& key) const;  // any key printed by "testbed info"
    const Server& server(int k) const { return _servers.at(static_cast<std::size_t>(k - 1)); }

    // A program with an argument vector inside a namespace (no shell).
    static TestBedResult inNamespace(const QString& ns, const QString& program, const QStringList& args,
                                     int timeoutMs = 10000);
    // One testbed subcommand for this run ("break", {"1"}).
    TestBedResult command(const QString& op, const QStringList& args = {}) const;

    bool addPeer(int k, const QString& publicKey, const QString& clientAddresses) const;
    bool breakServer(int k) const { return command("break", {QString::number(k)}).ok(); }
    bool restoreServer(int k) const { return command("restore", {QString::number(k)}).ok(); }
    bool cutLink() const { return command("cut-link").ok(); }
    bool restoreLink() const { return command("restore-link").ok(); }
    bool addLink() const { return command("add-link").ok(); }
    // UDP datagrams from server k towards `address` (through its tunnel when
    // the address is a client's tunnel address).
    bool traffic(int k, const QString& address, int count = 10) const;
    // Bytes server k received from / sent to its peers.
    std::pair<std::uint64_t, std::uint64_t> serverTransfer(int k) const;

    // `ip rule`, `ip -6 rule`, `ip route show table all` (both families) of a
    // namespace and the content of `resolverFile` (if given), for comparing
    // the state before and after.
    static QString snapshot(const QString& ns, const QString& resolverFile = {});

    // A fresh key pair from `wg` (base64): {private, public}.
    static std::pair<QString, QString> generateKeyPair();

private:
    int _serverCount;
    QString _prefix;
    bool _up = false;
    std::map<QString, QString> _facts;
    std::vector<Server> _servers;
};

class TestBedTest : public ::testing::Test {
protected:
    explicit TestBedTest(int servers = 1) : _bed(servers) {}
    void SetUp() override;
    void TearDown() override { _bed.down(); }
    TestBed& bed() { return _bed; }
    const TestBed& bed() const { return _bed; }

private:
    TestBed _bed;
};
