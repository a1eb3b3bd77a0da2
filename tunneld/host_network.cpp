#include "tunneld/host_network.h"

#include "tunneld/system_command.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cctype>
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
    // resolved lists every link's servers in its own file; resolvconf's
    // output is what /etc/resolv.conf shows (or links to).
    if (m.kind == Resolved) m.shown = "/run/systemd/resolve/resolv.conf";
    else if (m.kind == Resolvconf) m.shown = "/etc/resolv.conf";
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

// Records what is at `path` now, for the tunnel's end to put back: the
// link it is, or its content and mode; nothing when there is no file.
std::optional<QString> snapshotResolverFile(const QString& path, json& rec) {
    const QByteArray p = QFile::encodeName(path);
    rec.erase("symlink");
    rec.erase("content");
    rec.erase("perm");
    struct stat st {};
    if (::lstat(p.constData(), &st) != 0) return std::nullopt;
    if (S_ISLNK(st.st_mode)) {
        char target[4096] = {};
        const auto n = ::readlink(p.constData(), target, sizeof target - 1);
        if (n <= 0) return "cannot read the resolver link " + path;
        // The link is replaced only where it can be put back: a sandbox
        // may let us write its target but not the directory it is in.
        const QByteArray probe = p + ".koruvpn-new";
        ::unlink(probe.constData());
        if (::symlink(target, probe.constData()) != 0)
            return QStringLiteral("cannot replace the resolver link %1 (%2); not writing through it")
                .arg(path, lastError());
        ::unlink(probe.constData());
        rec["symlink"] = std::string(target, static_cast<std::size_t>(n));
        return std::nullopt;
    }
    const auto content = readFile(path);
    if (!content) return "cannot read " + path;
    rec["content"] = content->toBase64().toStdString();
    rec["perm"] = static_cast<int>(st.st_mode & 07777);
    return std::nullopt;
}

// Over a link, a new file renamed over it: the link's target stays untouched.
bool writeOurResolverFile(const QString& path, const QByteArray& ours, bool overLink) {
    if (!overLink) return writeFileInPlace(path, ours, 0644);
    const QByteArray next = QFile::encodeName(path) + ".koruvpn-new";
    const bool written =
        writeFileInPlace(path + ".koruvpn-new", ours, 0644) && ::rename(next.constData(), QFile::encodeName(path)) == 0;
    if (!written) ::unlink(next.constData());
    return written;
}

// Another program's file can hold anything: the log shows a short, plain
// form of what it names.
QString printable(const QByteArray& text) {
    QString out;
    for (const char c : text.left(128))
        if (std::isalnum(static_cast<unsigned char>(c)) || (c != '\0' && std::strchr("./:%_-", c))) out += QChar(c);
    return out;
}

// The servers a resolver file names, as written there.
QList<QByteArray> nameserversIn(const QByteArray& content) {
    QList<QByteArray> out;
    for (const auto& line : content.split('\n')) {
        const auto words = line.simplified().split(' ');
        if (words.size() >= 2 && words[0] == "nameserver") out << words[1];
    }
    return out;
}

QString namedServers(const QByteArray& content) {
    QStringList out;
    for (const auto& server : nameserversIn(content)) {
        if (out.size() == 4) {
            out << "…";
            break;
        }
        out << "nameserver " + printable(server);
    }
    return out.isEmpty() ? QStringLiteral("no nameserver") : out.join(", ");
}

// Whether `content` names every one of `servers` (as addresses: a resolver
// tool may write them in another form).
bool namesAll(const QByteArray& content, const std::vector<std::string>& servers) {
    const auto bytes = [](const QByteArray& text) -> std::optional<QByteArray> {
        unsigned char raw[16];
        const QByteArray address = text.left(text.indexOf('%') < 0 ? text.size() : text.indexOf('%'));
        if (::inet_pton(AF_INET, address.constData(), raw) == 1) return QByteArray(reinterpret_cast<char*>(raw), 4);
        if (::inet_pton(AF_INET6, address.constData(), raw) == 1) return QByteArray(reinterpret_cast<char*>(raw), 16);
        return std::nullopt;
    };
    QSet<QByteArray> named;
    for (const auto& server : nameserversIn(content))
        if (const auto b = bytes(server)) named.insert(*b);
    for (const auto& s : servers) {
        const auto b = bytes(QByteArray::fromStdString(s));
        if (!b || !named.contains(*b)) return false;
    }
    return true;
}

QByteArray nameserverLines(const TunnelSettings& s) {
    QByteArray out;
    for (const auto& d : s.dns) out += "nameserver " + QByteArray::fromStdString(d) + "\n";
    return out;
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

    // Checked again as the addresses go in: the machine's interfaces may have
    // changed since the start was accepted.
    if (const auto taken = takenAddress(s.addresses, LeakGuard::linkAddresses(), _if))
        return QString::fromStdString(*taken);
    for (const auto& a : s.addresses) {
        // Each address alone, its prefix only information: with the prefix
        // the kernel would make the whole range local (and a /1 would bring
        // a broadcast route for 255.255.255.255), so that the device answered
        // for hosts that are not its own. Routes come from the allowed IPs.
        const QString single = QString::fromStdString(a.address) + (a.family == AF_INET ? "/32" : "/128");
        QStringList args{a.family == AF_INET ? "-4" : "-6", "address", "add", single, "dev", _if};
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
    switch (_dns.kind) {
    case DnsMode::File: {
        const QByteArray ours = "# generated by koruvpn-tunneld\n" + nameserverLines(s);
        json rec{{"mode", "file"}, {"path", _dns.path.toStdString()}, {"written", ours.toBase64().toStdString()}};
        if (const auto failure = snapshotResolverFile(_dns.path, rec)) return "dns: " + *failure;
        record["dns"] = rec;
        persist(record);
        const bool written = writeOurResolverFile(_dns.path, ours, rec.contains("symlink"));
        // A part of ours may be in it: back to what was there.
        if (!written && !rec.contains("symlink")) undoResolverFile(rec, true);
        if (!written) {
            record.erase("dns");
            persist(record);
            return "dns: cannot write " + _dns.path;
        }
        return std::nullopt;
    }
    case DnsMode::Resolvconf:
        record["dns"] = {{"mode", "resolvconf"}, {"name", ("tun." + _if).toStdString()}};
        persist(record);
        return _runDnsTool(s);
    case DnsMode::Resolved:
        record["dns"] = {{"mode", "resolved"}, {"name", _if.toStdString()}};
        persist(record);
        return _runDnsTool(s);
    case DnsMode::None: break;
    }
    return std::nullopt;
}

std::optional<QString> HostNetwork::_runDnsTool(const TunnelSettings& s) const {
    if (_dns.kind == DnsMode::Resolvconf) {
        // Debian's interface-order ranks "tun*" records above every LAN's, and
        // openresolv takes -x as "use only these" (the name wg-quick uses too).
        const auto r = runCommand(findTool("resolvconf"), {"-a", "tun." + _if, "-m", "0", "-x"}, nameserverLines(s));
        if (!r.ok()) return "dns: resolvconf failed";
        return std::nullopt;
    }
    QStringList args{"dns", _if};
    for (const auto& d : s.dns) args << QString::fromStdString(d);
    if (!runCommand(findTool("resolvectl"), args).ok()) return "dns: resolvectl dns failed";
    // Without the routing domain the LAN's resolvers still answer: a leak.
    if (!runCommand(findTool("resolvectl"), {"domain", _if, "~."}).ok()) return "dns: resolvectl domain failed";
    return std::nullopt;
}

std::optional<QString> HostNetwork::dnsShownIn(const json& record) const {
    const auto dns = record.find("dns");
    if (dns == record.end() || !dns->is_object()) return std::nullopt;
    switch (_dns.kind) {
    case DnsMode::File: return _dns.path;
    case DnsMode::Resolvconf:
    case DnsMode::Resolved: return _dns.shown.isEmpty() ? std::nullopt : std::optional<QString>(_dns.shown);
    case DnsMode::None: break;
    }
    return std::nullopt;
}

std::optional<std::string> HostNetwork::takenAddress(const std::vector<Cidr>& addresses,
                                                     const std::vector<LeakGuard::LinkAddress>& links,
                                                     const QString& device) {
    const std::string own = device.toStdString();
    for (const auto& a : addresses) {
        for (const auto& link : links) {
            if (link.interfaceName == own || link.local.family != a.family) continue;
            if (link.local.address == a.address || link.address.address == a.address)
                return "addresses: " + a.address + " is an address of " + link.interfaceName;
            for (const Cidr* net : {&link.local, &link.address}) {
                if (Cidr{a.family, a.address, net->prefix}.network() == net->network())
                    return "addresses: " + a.address + " is on the link of " + link.interfaceName;
            }
        }
    }
    return std::nullopt;
}

bool HostNetwork::dnsInPlace(const TunnelSettings& s, const json& record) const {
    const auto shown = dnsShownIn(record);
    if (!shown) return true;
    if (_dns.kind == DnsMode::File) {
        // Ours is a file of its own: a link put there is someone else's.
        struct stat st {};
        if (::lstat(QFile::encodeName(*shown).constData(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
        const auto now = readFile(*shown);
        return now && now->toBase64().toStdString() == record.at("dns").value("written", "");
    }
    const auto now = readFile(*shown);
    return now && namesAll(*now, s.dns);
}

void HostNetwork::reapplyDns(const TunnelSettings& s, json& record, const Persist& persist) const {
    if (!dnsShownIn(record)) return;
    if (_dns.kind == DnsMode::File) {
        json rec = record["dns"];
        if (const auto failure = snapshotResolverFile(_dns.path, rec)) {
            qWarning().noquote() << "the resolver file" << _dns.path << "was replaced, and" << *failure;
            return;
        }
        QString replaced = QStringLiteral("removed");
        if (rec.contains("symlink"))
            replaced = "a link to " + printable(QByteArray::fromStdString(rec.value("symlink", "")));
        else if (rec.contains("content"))
            replaced = namedServers(QByteArray::fromBase64(QByteArray::fromStdString(rec.value("content", ""))));
        // What the other program wrote is the newer truth about the network:
        // the tunnel's end puts back that, not what was there before.
        record["dns"] = rec;
        persist(record);
        qInfo().noquote() << "the resolver file" << _dns.path << "was replaced (" + replaced + ");"
                          << "writing the tunnel's DNS again";
        const QByteArray ours = QByteArray::fromBase64(QByteArray::fromStdString(rec.value("written", "")));
        if (!writeOurResolverFile(_dns.path, ours, rec.contains("symlink"))) {
            qWarning().noquote() << "could not write the tunnel's DNS into" << _dns.path << ":" << lastError();
            if (!rec.contains("symlink")) undoResolverFile(rec, true);
        }
        return;
    }
    if (_dns.kind == DnsMode::Resolvconf)
        qInfo().noquote() << "resolvconf no longer lists the record tun." + _if + "; adding it again";
    else
        qInfo().noquote() << "the DNS of" << _if << "was reset; setting it and the domain ~. again";
    if (const auto failure = _runDnsTool(s)) qWarning().noquote() << *failure;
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
