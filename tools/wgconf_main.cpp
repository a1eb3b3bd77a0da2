// koruvpn-wgconf: the client's configuration path as a command.
//   koruvpn-wgconf render < config.json   prints the wg-quick text
//   koruvpn-wgconf device < wg-quick.conf prints the device configuration body
// Exit 0 on success; 2 with one line on standard error, and nothing on
// standard output, when the input cannot be read or the arguments are wrong.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include "app/models/vpn_config.h"
#include "host/host_log.h"
#include "host/wg_quick.h"

namespace {

constexpr int kUnreadable = 2;

int fail(const std::string& problem) {
    std::cerr << "koruvpn-wgconf: " << problem << '\n';
    return kUnreadable;
}

void writeOut(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

std::string readStdin() {
    return std::string(std::istreambuf_iterator<char>(std::cin), {});
}

int render() {
    const std::string input = readStdin();
    nlohmann::json map;
    try {
        map = nlohmann::json::parse(input);
    } catch (const nlohmann::json::parse_error& e) {
        return fail("input is not JSON (at byte " + std::to_string(e.byte) + ")");
    } catch (const nlohmann::json::exception&) {
        return fail("input is not JSON (a number out of range)");
    }
    try {
        writeOut(VpnConfig::fromJson(map).toWireGuardConf());
    } catch (const ConfigFormatError& e) {
        return fail(e.what());
    }
    return 0;
}

int device() {
    const std::string input = readStdin();
    const QString text = QString::fromUtf8(input.data(), static_cast<qsizetype>(input.size()));
    const wgquick::Settings settings = wgquick::parseWgQuickConfig(text);
    const QString body = wgquick::buildWgConfig(settings);
    // The checks the tunnel manager makes before it uses the body: a private
    // key and a first peer whose public key both converted.
    const QStringList lines = body.split(u'\n');
    const auto firstPeer = std::find_if(lines.begin(), lines.end(),
                                        [](const QString& l) { return l.startsWith(QStringLiteral("public_key=")); });
    if (lines.first() == QStringLiteral("private_key=") || firstPeer == lines.end() ||
        *firstPeer == QStringLiteral("public_key="))
        return fail("invalid wg-quick config (missing key/peer)");
    writeOut(body);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string usage = "usage: koruvpn-wgconf render < config.json | koruvpn-wgconf device < wg-quick.conf";
    if (argc != 2) return fail(usage);
    const std::string command = argv[1];
    if (command == "render") return render();
    if (command == "device") return device();
    if (command == "-h" || command == "--help") {
        std::cout << usage << '\n';
        return 0;
    }
    return fail("unknown command \"" + command + "\"; " + usage);
}
