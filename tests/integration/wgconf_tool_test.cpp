// The koruvpn-wgconf tool as a user runs it: exit codes, standard output
// byte-exact to the functions it wraps, one-line problems on standard error.
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QProcess>

#include <nlohmann/json.hpp>

#include "app/models/vpn_config.h"
#include "host/host_log.h"
#include "host/wg_quick.h"
#include "tests/support/test_paths.h"

namespace {

// Bytes rather than QString: the comparisons are exact, and decoding could hide a difference.
struct ToolRun {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Runs the built tool as a separate process with `input` on its standard input. The helper itself
// checks that the tool starts, ends within ten seconds and does not crash, since an exit code
// means something only after a normal exit.
ToolRun wgconf(const QStringList& args, const QByteArray& input) {
    const QString tool = testBinaryPath(QStringLiteral("tools/koruvpn-wgconf"));
    EXPECT_TRUE(QFileInfo(tool).isExecutable()) << tool.toStdString();
    QProcess p;
    p.start(tool, args);
    EXPECT_TRUE(p.waitForStarted(10000));
    p.write(input);
    // Sends end of file once the input is written. A tool that reads to the end would otherwise
    // wait until the time limit.
    p.closeWriteChannel();
    EXPECT_TRUE(p.waitForFinished(10000));
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    return {p.exitCode(), p.readAllStandardOutput(), p.readAllStandardError()};
}

// Made-up keys of the right shape; never real secrets.
const std::string kServerKey = QByteArray(32, '\x31').toBase64().toStdString();
// 32 equal bytes make 44 base64 characters. The two keys differ, so swapping them would change the
// output.
const std::string kClientKey = QByteArray(32, '\x32').toBase64().toStdString();

}  // namespace

// The map mixes camel case and snake case names and gives lists as strings. The expected text
// comes from the same VpnConfig calls made in this process, so what is tested is the tool's
// reading and printing, not the rendering.
TEST(WgconfTool, RenderPrintsTheWgQuickText) {
    const nlohmann::json map = {{"serverPublicKey", kServerKey},
                                {"peer_private_key", kClientKey},
                                {"serverHost", "vpn.test"},
                                {"server_ip", "203.0.113.5"},
                                {"address", "10.8.0.7"},
                                {"dns", "1.1.1.1, 9.9.9.9"},
                                {"use_tcp", true},
                                {"ports", "443 80"}};
    const ToolRun r = wgconf({"render"}, QByteArray::fromStdString(map.dump()));
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(r.out, VpnConfig::fromJson(map).toWireGuardConf().toUtf8());
    EXPECT_TRUE(r.err.isEmpty()) << r.err.toStdString();
}

// Builds the configuration text in-process, gives it to the tool, and expects the body on standard
// output and the log line on standard error, so that the body can be piped on without the log in
// it.
TEST(WgconfTool, DevicePrintsTheBodyAndLogsOnStandardError) {
    const nlohmann::json map = {{"serverPublicKey", kServerKey},
                                {"clientPrivateKey", kClientKey},
                                {"serverIp", "203.0.113.5"},
                                {"allowedIPs", {"0.0.0.0/0", "::/0"}}};
    const QString text = VpnConfig::fromJson(map).toWireGuardConf();
    QString expected;
    {
        // Keeps the log of the in-process call out of the test's output; the block ends the
        // capture before the tool runs.
        hostlog::Capture quiet;
        expected = wgquick::buildWgConfig(wgquick::parseWgQuickConfig(text));
    }
    const ToolRun r = wgconf({"device"}, text.toUtf8());
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(r.out, expected.toUtf8());
    // The body is printed without a closing newline, so whoever sends it to a device adds the line
    // ends the protocol needs.
    EXPECT_FALSE(r.out.endsWith('\n'));
    // Compares the whole stream, so a second log line would fail too.
    EXPECT_EQ(r.err, "VpnManager: IPC config lines=7\n");
}

TEST(WgconfTool, UnreadableInputExitsTwoWithOneLine) {
    // Two usable keys, so that in the cases built on them the field added after them is the only
    // fault.
    const std::string keys = "\"serverPublicKey\":\"" + kServerKey + "\",\"clientPrivateKey\":\"" + kClientKey + "\"";
    struct Case {
        QStringList args;
        QByteArray input;
        const char* named;  // part of the problem line
    };
    // The render cases go from text that does not parse, through missing keys and wrong types, to
    // valid JSON that is not a map. 1e999 is well-formed but overflows a double, which the parser
    // refuses. The device cases share one message for a short private key, an absent peer and a
    // bad public key; the rest are wrong command lines.
    const std::vector<Case> cases = {
        {{"render"}, "not json", "not JSON"},
        {{"render"}, "", "not JSON"},
        {{"render"}, "{\"serverPublicKey\": \"x\",}", "not JSON"},
        {{"render"}, "{\"clientPrivateKey\": \"x\"}", "\"serverPublicKey\""},
        {{"render"}, "{\"serverPublicKey\": \"x\"}", "\"clientPrivateKey\""},
        {{"render"}, QByteArray::fromStdString("{" + keys + ",\"id\":7}"), "\"id\""},
        {{"render"}, QByteArray::fromStdString("{" + keys + ",\"serverHost\":[]}"), "\"serverHost\""},
        {{"render"}, "[1,2]", "not a map"},
        {{"render"}, QByteArray::fromStdString("{" + keys + ",\"serverPort\":1e999}"), "not JSON"},
        {{"device"},
         "[Interface]\nPrivateKey = short\n[Peer]\nPublicKey = " + QByteArray::fromStdString(kServerKey),
         "invalid wg-quick config (missing key/peer)"},
        {{"device"},
         "[Interface]\nPrivateKey = " + QByteArray::fromStdString(kClientKey) + "\n",
         "invalid wg-quick config (missing key/peer)"},
        {{"device"},
         "[Interface]\nPrivateKey = " + QByteArray::fromStdString(kClientKey) + "\n[Peer]\nPublicKey = nope\n",
         "invalid wg-quick config (missing key/peer)"},
        {{}, "", "usage:"},
        {{"frobnicate"}, "", "unknown command"},
        {{"render", "extra"}, "", "usage:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((c.args.join(u' ') + u' ' + QString::fromUtf8(c.input)).toStdString());
        const ToolRun r = wgconf(c.args, c.input);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString();
        // Splitting "problem\n" gives two pieces, the text and an empty rest. So the last real
        // line is at size() - 2, and a size of 2 means exactly one line.
        const QList<QByteArray> lines = r.err.split('\n');
        ASSERT_FALSE(lines.isEmpty());
        EXPECT_TRUE(r.err.endsWith('\n'));
        // The problem is the last line (device mode logs before it).
        const QByteArray problem = lines.at(lines.size() - 2);
        EXPECT_TRUE(problem.startsWith("koruvpn-wgconf: ")) << r.err.toStdString();
        EXPECT_TRUE(problem.contains(c.named)) << r.err.toStdString();
        // value(0) yields an empty string for the case without arguments, where at(0) would be out
        // of range.
        if (c.args.value(0) == "render") {
            EXPECT_EQ(lines.size(), 2) << r.err.toStdString();
        }
        EXPECT_FALSE(r.err.contains(QByteArray::fromStdString(kClientKey))) << "a key reached the console";
    }
}
