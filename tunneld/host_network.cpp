#include "tunneld/host_network.h"

#include "tunneld/system_command.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <netinet/in.h>

namespace koruvpn::tunneld {

using nlohmann::json;

std::optional<DnsMode> DnsMode::parse(const QString& text) {
    DnsMode m;
    if (text == "resolved") m.kind = Resolved;
    else if (text == "resolvconf") m.kind = Resolvconf;
    else if (text == "none") m.kind = None;
    else if (text.startsWith("file:") && text.size() > 5 && text.at(5) == '/') {
        m.kind = File;
        m.path = text.mid(5);
    } else if (text == "auto" || text.isEmpty()) {
        if (QFileInfo::exists("/run/systemd/resolve/io.systemd.Resolve")) m.kind = Resolved;
        else if (findTool("resolvconf") != "resolvconf") m.kind = Resolvconf;
        else {
            m.kind = File;
            m.path = "/etc/resolv.conf";
        }
    } else {
        return std::nullopt;
    }
    return m;
}

QString DnsMode::describe() const {
    switch (kind) {
    case Resolved: return "resolved";
    case Resolvconf: return "resolvconf";
    case File: return "file:" + path;
    case None: break;
    }
    return "none";
}

namespace {

QStringList toArgs(const json& a) {
    QStringList out;
    for (const auto& s : a) out << QString::fromStdString(s.get<std::string>());
    return out;
}

json fromArgs(const QStringList& a) {
    json out = json::array();
    for (const auto& s : a) out.push_back(s.toStdString());
    return out;
}

bool ip(const QStringList& args, QString* error = nullptr) {
    const auto r = runCommand(findTool("ip"), args);
    if (!r.ok() && error) *error = QString::fromUtf8(r.errorOutput).trimmed();
    return r.ok();
}

std::optional<QByteArray> readFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    return f.readAll();
}

// Never through a link: a link put there meanwhile is not ours to follow.
bool writeFileInPlace(const QString& path, const QByteArray& content, mode_t mode) {
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return false;
    qsizetype done = 0;
    while (done < content.size()) {
        const auto n = ::write(fd, content.constData() + done, std::size_t(content.size() - done));
        if (n <= 0) break;
        done += n;
    }
    ::fchmod(fd, mode);
    return ::close(fd) == 0 && done == content.size();
}

QString lastError() {
    return QString::fromLocal8Bit(std::strerror(errno));
}

// Puts back what the file mode of `_applyDns` replaced, unless someone wrote
// the file since: then theirs is newer than what we saved. A record that does
// not say what we wrote (an older version's) cannot tell, so the file is kept.
// `force`: the file is known to be ours (a write that just failed).
void undoResolverFile(const json& dns, bool force = false) {
    const QString path = QString::fromStdString(dns.value("path", ""));
    const QByteArray p = QFile::encodeName(path);
    if (!force) {
        struct stat st {};
        const bool isLink = ::lstat(p.constData(), &st) == 0 && S_ISLNK(st.st_mode);
        const auto now = isLink ? std::nullopt : readFile(path);
        const auto written = dns.find("written");
        if (!now || written == dns.end() || !written->is_string() ||
            *now != QByteArray::fromBase64(QByteArray::fromStdString(written->get<std::string>()))) {
            qWarning().noquote() << "the resolver file" << path << "changed since the tunnel wrote it; keeping it";
            return;
        }
    }
    if (dns.contains("symlink")) {
        // Renamed over the file, so there is never a moment without one.
        const QByteArray next = p + ".koruvpn-new";
        ::unlink(next.constData());
        if (::symlink(dns.value("symlink", "").c_str(), next.constData()) != 0 ||
            ::rename(next.constData(), p.constData()) != 0) {
            qWarning().noquote() << "could not restore the resolver link" << path << ":" << lastError();
            ::unlink(next.constData());
        }
    } else if (dns.contains("content")) {
        const auto content = QByteArray::fromBase64(QByteArray::fromStdString(dns.value("content", "")));
        if (!writeFileInPlace(path, content, static_cast<mode_t>(dns.value("perm", 0644))))
            qWarning().noquote() << "could not restore" << path;
    } else {
        ::unlink(p.constData());
    }
}

}  // namespace

int HostNetwork::pickTable() const {
    for (int t = 51820; t < 51920; ++t) {
        const auto v4 = runCommand(findTool("ip"), {"-4", "route", "show", "table", QString::number(t)});
        const auto v6 = runCommand(findTool("ip"), {"-6", "route", "show", "table", QString::number(t)});
        if (v4.output.trimmed().isEmpty() && v6.output.trimmed().isEmpty()) return t;
    }
    return 51820;
}

std::optional<QString> HostNetwork::apply(const TunnelSettings& s, int table, json& record, const Persist& persist) {
    record["interface"] = _if.toStdString();
    if (!record.contains("rules")) record["rules"] = json::array();
    if (!record.contains("sysctl")) record["sysctl"] = json::array();
    QString err;

    for (const auto& a : s.addresses) {
        // No prefix route: an address such as fd00::5/1 would otherwise route
        // half the address space to the device, past the allowed IPs. Routes
        // come from the allowed IPs alone.
        QStringList args{a.family == AF_INET ? "-4" : "-6",
                         "address",
                         "add",
                         QString::fromStdString(a.text()),
                         "dev",
                         _if,
                         "noprefixroute"};
        if (a.family == AF_INET6) args << "nodad";
        if (!ip(args, &err)) return "address: " + err;
    }
    if (!ip({"link", "set", "dev", _if, "mtu", QString::number(s.mtu), "up"}, &err)) return "link: " + err;

    QByteArray batch;
    QSet<QByteArray> lines;
    // A family the ranges cover whole goes through the tunnel's own table
    // like a default route, so that the marked packets to the endpoint still
    // take the machine's routes instead of looping into the device.
    const bool defaultV4 = coversFamily(s.allowedIps, AF_INET), defaultV6 = coversFamily(s.allowedIps, AF_INET6);
    for (const auto& r : s.allowedIps) {
        if (r.family == AF_INET ? defaultV4 : defaultV6) continue;
        // Ranges come from the validator, so each line is "route add CIDR dev
        // NAME" (a batch line takes no options such as -4; the range names its
        // family). "add", never "replace": a route of the machine's own for the
        // same range would be lost with the tunnel's device.
        const QByteArray line = "route add " + QByteArray::fromStdString(r.network()) + " dev " + _if.toUtf8() + "\n";
        if (!lines.contains(line)) batch += line;
        lines.insert(line);
    }
    if (!batch.isEmpty()) {
        // A range left out would send its traffic past the tunnel: the start fails.
        const auto r = runCommand(findTool("ip"), {"-batch", "-"}, batch, 60000);
        if (!r.ok()) return "routes: " + QString::fromUtf8(r.errorOutput).trimmed();
    }

    const QString t = QString::number(table);
    for (const auto& [on, fam] : {std::pair{defaultV4, QString("-4")}, std::pair{defaultV6, QString("-6")}}) {
        if (!on) continue;
        const QString any = fam == "-4" ? "0.0.0.0/0" : "::/0";
        if (!ip({fam, "route", "add", any, "dev", _if, "table", t}, &err)) return "default route: " + err;
        const QStringList rules[] = {
            {fam, "rule", "add", "not", "fwmark", t, "table", t},
            {fam, "rule", "add", "table", "main", "suppress_prefixlength", "0"},
        };
        for (const auto& rule : rules) {
            record["rules"].push_back(fromArgs(rule));
            persist(record);
            if (!ip(rule, &err)) return "rule: " + err;
        }
        if (fam == "-4") {
            // Replies to the marked tunnel packets must pass reverse-path checks.
            const QString path = "/proc/sys/net/ipv4/conf/all/src_valid_mark";
            const auto prev = readFile(path);
            if (prev && prev->trimmed() != "1") {
                record["sysctl"].push_back({{"path", path.toStdString()}, {"value", prev->trimmed().toStdString()}});
                persist(record);
                writeFileInPlace(path, "1\n", 0644);
            }
        }
    }
    return _applyDns(s, record, persist);
}

std::optional<QString> HostNetwork::_applyDns(const TunnelSettings& s, json& record, const Persist& persist) {
    if (s.dns.empty() || _dns.kind == DnsMode::None) return std::nullopt;
    QByteArray servers;
    for (const auto& d : s.dns) servers += "nameserver " + QByteArray::fromStdString(d) + "\n";
    switch (_dns.kind) {
    case DnsMode::File: {
        const QByteArray path = QFile::encodeName(_dns.path);
        const QByteArray ours = "# generated by koruvpn-tunneld\n" + servers;
        json rec{{"mode", "file"}, {"path", _dns.path.toStdString()}, {"written", ours.toBase64().toStdString()}};
        struct stat st {};
        if (::lstat(path.constData(), &st) == 0) {
            if (S_ISLNK(st.st_mode)) {
                char target[4096] = {};
                const auto n = ::readlink(path.constData(), target, sizeof target - 1);
                if (n <= 0) return "dns: cannot read the resolver link " + _dns.path;
                // The link is replaced only where it can be put back: a sandbox
                // may let us write its target but not the directory it is in.
                const QByteArray probe = path + ".koruvpn-new";
                ::unlink(probe.constData());
                if (::symlink(target, probe.constData()) != 0)
                    return QStringLiteral("dns: cannot replace the resolver link %1 (%2); not writing through it")
                        .arg(_dns.path, lastError());
                ::unlink(probe.constData());
                rec["symlink"] = std::string(target, static_cast<std::size_t>(n));
            } else {
                const auto content = readFile(_dns.path);
                if (!content) return "dns: cannot read " + _dns.path;
                rec["content"] = content->toBase64().toStdString();
                rec["perm"] = static_cast<int>(st.st_mode & 07777);
            }
        }
        record["dns"] = rec;
        persist(record);
        bool written = false;
        if (rec.contains("symlink")) {
            // A new file renamed over the link: the link's target stays untouched.
            const QByteArray next = path + ".koruvpn-new";
            written = writeFileInPlace(_dns.path + ".koruvpn-new", ours, 0644) &&
                      ::rename(next.constData(), path.constData()) == 0;
            if (!written) ::unlink(next.constData());
        } else {
            written = writeFileInPlace(_dns.path, ours, 0644);
            // A part of ours may be in it: back to what was there.
            if (!written) undoResolverFile(rec, true);
        }
        if (!written) {
            record.erase("dns");
            persist(record);
            return "dns: cannot write " + _dns.path;
        }
        return std::nullopt;
    }
    case DnsMode::Resolvconf: {
        // Debian's interface-order ranks "tun*" records above every LAN's, and
        // openresolv takes -x as "use only these" (the name wg-quick uses too).
        const QString name = "tun." + _if;
        record["dns"] = {{"mode", "resolvconf"}, {"name", name.toStdString()}};
        persist(record);
        const auto r = runCommand(findTool("resolvconf"), {"-a", name, "-m", "0", "-x"}, servers);
        if (!r.ok()) return "dns: resolvconf failed";
        return std::nullopt;
    }
    case DnsMode::Resolved: {
        record["dns"] = {{"mode", "resolved"}, {"name", _if.toStdString()}};
        persist(record);
        QStringList args{"dns", _if};
        for (const auto& d : s.dns) args << QString::fromStdString(d);
        if (!runCommand(findTool("resolvectl"), args).ok()) return "dns: resolvectl dns failed";
        // Without the routing domain the LAN's resolvers still answer: a leak.
        if (!runCommand(findTool("resolvectl"), {"domain", _if, "~."}).ok()) return "dns: resolvectl domain failed";
        return std::nullopt;
    }
    case DnsMode::None: break;
    }
    return std::nullopt;
}

void HostNetwork::undo(const json& record) {
    if (!record.is_object()) return;
    if (const auto dns = record.find("dns"); dns != record.end() && dns->is_object()) {
        const auto mode = dns->value("mode", "");
        if (mode == "file") {
            undoResolverFile(*dns);
        } else if (mode == "resolvconf") {
            runCommand(findTool("resolvconf"), {"-d", QString::fromStdString(dns->value("name", "")), "-f"});
        } else if (mode == "resolved") {
            runCommand(findTool("resolvectl"), {"revert", QString::fromStdString(dns->value("name", ""))});
        }
    }
    if (const auto rules = record.find("rules"); rules != record.end() && rules->is_array()) {
        for (auto it = rules->rbegin(); it != rules->rend(); ++it) {
            QStringList args = toArgs(*it);
            const auto add = args.indexOf("add");
            if (add < 0) continue;
            args[add] = "del";
            ip(args);
        }
    }
    if (const auto sys = record.find("sysctl"); sys != record.end() && sys->is_array()) {
        for (const auto& s : *sys) {
            const QString path = QString::fromStdString(s.value("path", ""));
            if (!path.startsWith("/proc/sys/net/")) continue;
            writeFileInPlace(path, QByteArray::fromStdString(s.value("value", "0")) + "\n", 0644);
        }
    }
    // The device's own routes and addresses go with it.
    if (const auto name = record.value("interface", ""); !name.empty()) {
        const QString ifName = QString::fromStdString(name);
        if (isValidInterfaceName(name) && QFileInfo::exists("/sys/class/net/" + ifName))
            ip({"link", "del", "dev", ifName});
    }
}

}  // namespace koruvpn::tunneld
