/*
 * Drives the testbed script, which sets up network namespaces with servers for the tests, and runs
 * programs inside them. Each bed has its own prefix, passed to every script call so that they all
 * act on the same bed. up() turns the script's key=value output into facts and then into the
 * server list, and down() or the destructor takes the bed away. Each command is a child process
 * that is waited for, within a time limit.
 */
#include "tests/support/testbed.h"

#include <unistd.h>

#include <QFile>
#include <QProcess>

#include <atomic>

namespace {

QString script() { return QStringLiteral(KORU_SOURCE_DIR "/sandbox/net/testbed"); }

TestBedResult run(const QString& program, const QStringList& args, const QByteArray& input = {},
                  int timeoutMs = 30000) {
    TestBedResult r;
    QProcess p;
    p.start(program, args);
    // A program that doesn't start, or is killed at the limit below, returns the result as
    // constructed, without any output.
    if (!p.waitForStarted(5000)) return r;
    if (!input.isEmpty()) p.write(input);
    // Signals the end of input; without it a program that reads stdin to its end, such as `wg
    // pubkey`, would wait until the limit.
    p.closeWriteChannel();
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(2000);
        return r;
    }
    r.output = p.readAllStandardOutput();
    r.errorOutput = p.readAllStandardError();
    // The exit code means nothing after a crash, so that case becomes -1.
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return r;
}

}  // namespace

TestBed::TestBed(int servers) : _serverCount(servers) {
    static std::atomic<int> counter{0};
    // The process id separates test processes and the counter separates beds within one: process
    // 4321 starts with "t4321x0", then "t4321x1". The two remainders keep the prefix to 11
    // characters at most.
    _prefix = QStringLiteral("t%1x%2").arg(::getpid() % 100000000).arg(counter++ % 10);
}

TestBed::~TestBed() { down(); }

bool TestBed::isRoot() { return ::geteuid() == 0; }

// `error` must not be null: it is written without a check on failure.
bool TestBed::up(QString* error) {
    const auto r = run(script(), {"up", _prefix, QString::number(_serverCount)});
    if (!r.ok()) {
        *error = "testbed up failed: " + QString::fromUtf8(r.errorOutput);
        return false;
    }
    _up = true;
    for (const auto& line : r.output.split('\n')) {
        const auto eq = line.indexOf('=');
        // Splits at the first '=' only, as a base64 key may end in one: "server_1_pubkey=abc="
        // gives the value "abc=". Lines without a key are passed over.
        if (eq > 0) _facts[QString::fromUtf8(line.left(eq))] = QString::fromUtf8(line.mid(eq + 1));
    }
    for (int k = 1; k <= _serverCount; ++k) {
        const QString s = QStringLiteral("server_%1_").arg(k);
        // The order must follow the fields of the server type. Servers count from 1 in the script,
        // so server k lands at index k - 1; a fact the script didn't print becomes an empty
        // string.
        _servers.push_back({fact(s + "ns"), fact(s + "if"), fact(s + "pubkey"), fact(s + "endpoint4"),
                            fact(s + "endpoint6"), fact(s + "addr4"), fact(s + "tunnel_addr4"),
                            fact(s + "tunnel_addr6"), fact(s + "client_addr4"), fact(s + "client_addr6")});
    }
    return true;
}

void TestBed::down() {
    // Makes a second call harmless, so a test may call down() itself before the destructor does.
    if (!_up) return;
    run(script(), {"down", _prefix});
    _up = false;
}

QString TestBed::fact(const QString& key) const {
    const auto it = _facts.find(key);
    return it == _facts.end() ? QString() : it->second;
}

TestBedResult TestBed::inNamespace(const QString& ns, const QString& program, const QStringList& args,
                                   int timeoutMs) {
    // `ip netns exec` replaces itself with the program, so the exit code is the program's own.
    return run("ip", QStringList{"netns", "exec", ns, program} + args, {}, timeoutMs);
}

TestBedResult TestBed::command(const QString& op, const QStringList& args) const {
    return run(script(), QStringList{op, _prefix} + args);
}

bool TestBed::addPeer(int k, const QString& publicKey, const QString& clientAddresses) const {
    return command("add-peer", {QString::number(k), publicKey, clientAddresses}).ok();
}

bool TestBed::traffic(int k, const QString& address, int count) const {
    return command("traffic", {QString::number(k), address, QString::number(count)}).ok();
}

// Expects two numbers with one space between them: "1200 3400" gives {1200, 3400}. Other output,
// such as the empty text of a failed command, gives zeros, the same as no traffic.
std::pair<std::uint64_t, std::uint64_t> TestBed::serverTransfer(int k) const {
    const auto parts = command("transfer", {QString::number(k)}).output.trimmed().split(' ');
    if (parts.size() != 2) return {0, 0};
    return {parts[0].toULongLong(), parts[1].toULongLong()};
}

// Gathers the rules and the routes of all tables, for IPv4 and IPv6, as text that can be compared
// before and after a change. The resolver file is read by this process directly, not from inside
// the namespace; if it can't be opened, only its heading appears.
QString TestBed::snapshot(const QString& ns, const QString& resolverFile) {
    QString out;
    for (const QStringList& args : {QStringList{"-4", "rule"}, QStringList{"-6", "rule"},
                                    QStringList{"-4", "route", "show", "table", "all"},
                                    QStringList{"-6", "route", "show", "table", "all"}}) {
        out += "## ip " + args.join(' ') + "\n" + QString::fromUtf8(inNamespace(ns, "ip", args).output);
    }
    if (!resolverFile.isEmpty()) {
        QFile f(resolverFile);
        out += "## " + resolverFile + "\n";
        if (f.open(QIODevice::ReadOnly)) out += QString::fromUtf8(f.readAll());
    }
    return out;
}

std::pair<QString, QString> TestBed::generateKeyPair() {
    const auto priv = run("wg", {"genkey"}).output.trimmed();
    // The private key goes in through stdin, which keeps it off the command line. The pair holds
    // the private key first.
    const auto pub = run("wg", {"pubkey"}, priv + "\n").output.trimmed();
    return {QString::fromUtf8(priv), QString::fromUtf8(pub)};
}

void TestBedTest::SetUp() {
    // Skipping or a failed assertion here also keeps the test body from running, so tests can
    // count on a bed that is up.
    if (!TestBed::isRoot()) GTEST_SKIP() << "skipped: needs root (network namespaces)";
    QString error;
    ASSERT_TRUE(_bed.up(&error)) << error.toStdString();
}
