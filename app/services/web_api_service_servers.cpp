// WebApiService: the server catalogue and the connection information of one
// server.

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "app/models/model_json.h"
#include "app/models/model_json_text.h"
#include "app/models/region_names.h"
#include "app/models/vpn_server_list_reader.h"
#include "app/services/web_api_service.h"

using Json = WebApiService::Json;

namespace {

// Gives nullptr for a missing member, a null one, and a parent that is no object, so lookups need
// no checks of their own. The pointer refers into `obj` and must not outlive or survive a change
// of it.
const Json* nonNull(const Json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return (it == obj.end() || it->is_null()) ? nullptr : &*it;
}

QList<VpnServer> serversOf(const Json& list) {
    QList<VpnServer> out;
    out.reserve(qsizetype(list.size()));
    for (const auto& e : list) {
        // Strict: one entry of the wrong type throws and the entries converted so far are dropped.
        // The per-region route in _extractServersFromMap skips such entries instead.
        if (!e.is_object())
            throw ApiTypeError(std::string("TypeError: a server entry must be an object, got ") + e.type_name());
        out.append(VpnServer::fromJson(e));
    }
    return out;
}

// A member that has to be an object when it is given.
const Json* objectOrNull(const Json& obj, const char* key) {
    // Absent and null both give nullptr; any other value that is no object is an error, not a
    // reason to look elsewhere.
    const Json* v = nonNull(obj, key);
    if (v && !v->is_object())
        throw ApiTypeError(std::string("TypeError: \"") + key + "\" must be an object, got " + v->type_name());
    return v;
}

// The log's text of a reply written from its tokens, as WebApiService::logText
// writes the document of the same text: compact, the values of secret keys
// masked. A key given twice in one object, which the document keeps once with
// the last value, is only noticed (`duplicateKey`): the caller then takes the
// document's route.
class LogTextWriter {
public:
    std::string out;
    bool duplicateKey = false;

    void null() {
        if (scalar()) out += "null";
    }
    void boolean(bool value) {
        if (scalar()) out += value ? "true" : "false";
    }
    void number_integer(std::int64_t value) {
        if (scalar()) integer(value);
    }
    void number_unsigned(std::uint64_t value) {
        if (scalar()) integer(value);
    }
    void number_float(double value) {
        if (scalar()) out += Json(value).dump();  // the document's own form of reals
    }
    void string(std::string_view value) {
        if (scalar()) text(value);
    }
    void key(std::string_view name) {
        // Inside a masked value keys are dropped as well, since their names would otherwise appear
        // behind the mask.
        if (_skipDepth) return;
        // Needs an open object: with _depth at 0 the index would wrap around. The reader delivers
        // keys between start_object and end_object, which keeps this true.
        Open& o = _open[_depth - 1];
        // In an object the comma is written here, before the key, and not before the value as in a
        // list.
        if (!o.first) out += ',';
        o.first = false;
        // An object of more keys than an entry has is left to the document's
        // route too, rather than searched key by key.
        if (o.keys.size() == kMaxKeys || std::find(o.keys.begin(), o.keys.end(), name) != o.keys.end())
            duplicateKey = true;
        else
            o.keys.push_back(name);
        text(name);
        out += ':';
        // The mask is written at once as the member's value, and _maskNext then drops the real
        // value whatever its kind. With a secret key k, {"k":[1,2]} comes out as {"k":"***"}.
        if (WebApiService::isSecretKey(name)) {
            text(WebApiService::kMask);
            _maskNext = true;
        }
    }
    void start_object() { open('{'); }
    void end_object() { close('}'); }
    void start_array() { open('['); }
    void end_array() { close(']'); }

private:
    // Bounds the linear search for repeated keys. A 65th key in one object sets duplicateKey even
    // if it is new, which costs a second parse but not correctness.
    static constexpr std::size_t kMaxKeys = 64;

    struct Open {
        bool object = false;
        bool first = true;
        std::vector<std::string_view> keys;  // the reader keeps them valid
    };

    // Before a value: whether it is written, with the comma that goes before it.
    bool scalar() {
        if (_skipDepth) return false;
        // The flag covers exactly one value, so it is cleared as soon as that value is dropped.
        // The member after it is written normally.
        if (_maskNext) {
            _maskNext = false;
            return false;
        }
        // A comma is due only between list elements: object members got theirs in key(), and a
        // value at the top level has none. [1,2] writes "1", then ",2".
        if (_depth > 0 && !_open[_depth - 1].object) {
            if (!_open[_depth - 1].first) out += ',';
            _open[_depth - 1].first = false;
        }
        return true;
    }
    void open(char bracket) {
        // A secret value that is itself an object or list is skipped by counting brackets. For a
        // secret k, {"k":[1,{"a":2}],"b":3} takes _skipDepth through 1, 2, 1, 0 and writes
        // {"k":"***","b":3}.
        if (_skipDepth || _maskNext) {
            _maskNext = false;
            ++_skipDepth;
            return;
        }
        // Called for the comma alone. Its result can be ignored, because the test above has
        // already ruled out both cases in which it returns false.
        scalar();
        out += bracket;
        // The entries of a list all open objects at one depth: their key
        // lists keep their room from one entry to the next.
        if (_open.size() == _depth) _open.emplace_back();
        // The reference is taken after emplace_back, which may move the entries. Those at _depth
        // and beyond are leftovers for reuse, so each field is reset before the entry serves
        // again.
        Open& o = _open[_depth++];
        o.object = bracket == '{';
        o.first = true;
        o.keys.clear();
    }
    void close(char bracket) {
        // Brackets within a masked value only count down. The one that brings the count to 0
        // belongs to the masked value itself and is not written either.
        if (_skipDepth) {
            --_skipDepth;
            return;
        }
        --_depth;
        out += bracket;
    }
    template <typename Int>
    void integer(Int value) {
        // 24 characters hold any 64-bit integer, whose longest form takes 20 including the sign,
        // so to_chars cannot run out of room and its error code needs no check.
        char digits[24];
        out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
    }
    // Escaped as the document's writer escapes: the two that must be, the
    // short forms, and other control characters as \u00xx.
    void text(std::string_view s) {
        out += '"';
        std::size_t plain = 0;  // the start of the run not yet written
        for (std::size_t i = 0; i < s.size(); ++i) {
            // The cast matters where char is signed: bytes of multi-byte UTF-8 would be negative,
            // fall below 0x20 and be escaped as control characters.
            const auto c = static_cast<unsigned char>(s[i]);
            if (c >= 0x20 && c != '"' && c != '\\') continue;
            // Plain characters are copied a run at a time. For a"b the run "a" is written, then
            // the escaped quote, and the run starting at "b" follows after the loop.
            out.append(s.data() + plain, i - plain);
            plain = i + 1;
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                default: {
                    static constexpr char hex[] = "0123456789abcdef";
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 0xF];
                }
            }
        }
        out.append(s.data() + plain, s.size() - plain);
        out += '"';
    }

    // A stack whose live part is the first _depth entries. The vector does not shrink when a level
    // closes, so size() is not the nesting depth.
    std::vector<Open> _open;
    std::size_t _depth = 0;
    int _skipDepth = 0;      // within a masked value
    bool _maskNext = false;  // the next value is a secret key's
};

// The tokens to both readers of a list reply.
struct ListAndLog {
    // The list reader is required, while `log` is null when no log text is wanted.
    VpnServerListReader& list;
    LogTextWriter* log;

    void null() {
        each([](auto& h) { h.null(); });
    }
    void boolean(bool v) {
        each([&](auto& h) { h.boolean(v); });
    }
    void number_integer(std::int64_t v) {
        each([&](auto& h) { h.number_integer(v); });
    }
    void number_unsigned(std::uint64_t v) {
        each([&](auto& h) { h.number_unsigned(v); });
    }
    void number_float(double v) {
        each([&](auto& h) { h.number_float(v); });
    }
    void string(std::string_view v) {
        each([&](auto& h) { h.string(v); });
    }
    void key(std::string_view v) {
        each([&](auto& h) { h.key(v); });
    }
    void start_object() {
        each([](auto& h) { h.start_object(); });
    }
    void end_object() {
        each([](auto& h) { h.end_object(); });
    }
    void start_array() {
        each([](auto& h) { h.start_array(); });
    }
    void end_array() {
        each([](auto& h) { h.end_array(); });
    }

    // A template because the two readers share no base class; the generic lambdas are compiled
    // once for each. Both get the tokens in the same order, the list reader first.
    template <typename F>
    void each(F f) {
        f(list);
        if (log) f(*log);
    }
};

// Whether the text's value is a list: its first token, past a byte-order
// mark and white space, opens one.
bool startsAList(std::string_view text) {
    // The mark is skipped for this test only; the readers get the text as it came. An empty or
    // blank text finds no first character and gives false, which leaves the error to the document
    // parser.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    const std::size_t first = text.find_first_not_of(" \t\n\r");
    return first != std::string_view::npos && text[first] == '[';
}

}  // namespace

// A list is read straight from its tokens, building entries and log text side by side. Anything
// else, and any list text the token reader refuses, goes through a full document, which reports
// the position of a syntax error.
WebApiService::ServerListReply WebApiService::_decodeServerList(const std::string& text, bool forLog) {
    ServerListReply reply;
    if (startsAList(text)) {
        VpnServerListReader list;
        LogTextWriter log;
        if (forLog) log.out.reserve(text.size());
        ListAndLog both{list, forLog ? &log : nullptr};
        model_json::TextReader reader(text);
        // When read() fails, `reply` is still untouched and the half-filled readers are dropped,
        // so the document route below starts afresh.
        if (reader.read(both)) {
            reply.isList = true;
            reply.size = list.size();
            reply.servers = list.takeServers();
            // A bad entry is stored in the reply, not thrown, so the caller can log the list's
            // size first. If no entry failed, `typeError` is what `error` becomes, and
            // getServerList treats a null one as success.
            if (const auto& failure = list.failure(); failure.notAnObject)
                reply.error = std::make_exception_ptr(ApiTypeError(
                    std::string("TypeError: a server entry must be an object, got ") + failure.notAnObject));
            else
                reply.error = failure.typeError;
            // A flagged key means the streamed text may differ from the document's, which keeps
            // the last of two equal keys. The text is then parsed again and its log form made from
            // the document.
            if (forLog)
                reply.logText = log.duplicateKey ? logText(_parseJson(text))
                                                 : QString::fromUtf8(log.out.data(), qsizetype(log.out.size()));
            return reply;
        }
        // Not JSON: the document parser says where.
    }
    // Throws an ApiFormatError for a text that is not JSON, so past this line the reply holds a
    // valid document.
    reply.document = _parseJson(text);
    if (forLog) reply.logText = logText(reply.document);
    if (reply.document.is_array()) {
        reply.isList = true;
        reply.size = qsizetype(reply.document.size());
        try {
            reply.servers = serversOf(reply.document);
        } catch (...) {
            reply.error = std::current_exception();
        }
    }
    return reply;
}

// Looks for a flat list under several names, then for lists grouped by region. A map that has
// neither gives an empty list, not an error.
QList<VpnServer> WebApiService::_extractServersFromMap(const Json& map) const {
    for (const char* key : {"servers", "vpn_list", "serverList", "vpn_servers", "nodes"}) {
        // The first name with a non-null value decides. If that value is no list, the remaining
        // names are not tried: {"servers": {}, "nodes": [...]} goes on to the region groups.
        if (const Json* v = nonNull(map, key)) {
            if (v->is_array()) return serversOf(*v);
            break;
        }
    }
    const Json* byRegion = nonNull(map, "serversByRegion");
    if (!byRegion) byRegion = nonNull(map, "servers_by_region");
    if (!byRegion || !byRegion->is_object()) return {};
    QList<VpnServer> out;
    for (auto it = byRegion->begin(); it != byRegion->end(); ++it) {
        // Grouped data is read leniently: a region that is no list, or an entry that is no object,
        // is skipped and the rest is kept.
        if (!it.value().is_array()) continue;
        const QString regionKey = QString::fromStdString(it.key());
        for (const auto& e : it.value()) {
            if (!e.is_object()) continue;
            Json copy = e;
            // The group's key supplies the region only when the entry has none or null; an entry's
            // own region is left as it is. The copy is needed because the reply is const.
            if (!nonNull(copy, "region")) copy["region"] = regionKeyToName(regionKey).toStdString();
            out.append(VpnServer::fromJson(copy));
        }
    }
    return out;
}

// Tries the list endpoint first and, if that throws or answers with neither list nor object, asks
// the connect-info endpoint. An empty list counts as an answer and does not start the fallback.
async::Task<QList<VpnServer>> WebApiService::getServerList(QString token) {
    std::exception_ptr primaryError;
    try {
        auto get = _apiGet(token);
        ServerListReply reply = co_await std::move(get);
        const Json& response = reply.document;
        if (reply.isList) {
            _logLine(QStringLiteral("✓ [API] Server list: %1 servers (flat array)").arg(reply.size));
            // Thrown inside the try block on purpose of the flow: a list with a bad entry is given
            // up whole and leads to the fallback like a network failure.
            if (reply.error) std::rethrow_exception(reply.error);
            QList<VpnServer> list = std::move(reply.servers);
            for (qsizetype i = 0; i < list.size() && i < 3; ++i) {
                const VpnServer& s = list.at(i);
                _logLine(QStringLiteral("   → %1 %2 %3 rank=%4 v6=%5")
                             .arg(s.id, s.region.value_or(QString()), s.host, QString::number(s.bestRank),
                                  (s.ipv6 && !s.ipv6->isEmpty()) ? QStringLiteral("Y") : QStringLiteral("N")));
            }
            if (list.size() > 3) _logLine(QStringLiteral("   ... and %1 more").arg(list.size() - 3));
            co_return list;
        }
        if (response.is_object()) {
            _logLine(QStringLiteral("✓ [API] Server list: map response, extracting..."));
            QList<VpnServer> list = _extractServersFromMap(response);
            _logLine(QStringLiteral("✓ [API] Extracted %1 servers from map").arg(list.size()));
            co_return list;
        }
        _logLine(
            QStringLiteral("⚠️ [API] Unexpected response type: %1").arg(QString::fromUtf8(response.type_name())));
    } catch (...) {
        // The error is only noted here, because C++ does not allow co_await inside a catch handler
        // and the fallback has to await its own request.
        primaryError = std::current_exception();
    }
    // Null when the reply was merely of an unexpected type, which has been logged above.
    if (primaryError) _logLine(QStringLiteral("✗ [API] GET /api/service/servers failed: ") + errorText(primaryError));

    _logLine(
        QStringLiteral("🌐 [API] POST %1 (fallback)").arg(apiUrl(QStringLiteral("/api/service/server-connect-info"))));
    std::exception_ptr fallbackError;
    try {
        const Json response =
            co_await _apiFetch(Json::object(), QStringLiteral("/api/service/server-connect-info"), token);
        QList<VpnServer> list = _extractServersFromMap(response);
        _logLine(QStringLiteral("✓ [API] Fallback server list: %1 servers").arg(list.size()));
        co_return list;
    } catch (...) {
        fallbackError = std::current_exception();
    }
    _logLine(QStringLiteral("✗ [API] Fallback server list failed: ") + errorText(fallbackError));
    // If both requests fail, the caller sees the second failure; the first one is found in the log
    // alone.
    std::rethrow_exception(fallbackError);
}

async::Task<VpnConfig> WebApiService::getServerConnectInfo(QString token, QString serverId) {
    Json body = Json::object();
    // Without an id the member is left out, so the request does not name a server.
    if (!serverId.isEmpty()) body["server_id"] = serverId.toStdString();
    const Json response =
        co_await _apiFetch(std::move(body), QStringLiteral("/api/service/server-connect-info"), token);

    const Json* configPart = nullptr;
    // The first name holding an object wins. One that holds another type throws in objectOrNull
    // and does not fall through to the next name.
    for (const char* key : {"wg_config", "wireguard_config", "vpn_config"}) {
        if (const Json* v = objectOrNull(response, key)) {
            configPart = v;
            break;
        }
    }
    // A reply without a nested configuration is taken as the configuration itself. Both references
    // point into `response`, which has to stay alive and unchanged until `merged` is finished.
    const Json& config = configPart ? *configPart : response;
    const Json* server = objectOrNull(response, "server");
    static const Json kEmpty = Json::object();
    const Json& srv = server ? *server : kEmpty;

    const QString domain = model_json::text(srv, {"domain"}).value_or(QString());
    // The server object's address goes first; the configuration's `server_ip` or `host` is
    // consulted only if it has none.
    std::optional<QString> address = model_json::text(srv, {"server_ip"});
    if (!address) address = model_json::text(config, {"server_ip", "host"});

    // Takes the first member that exists and can be read as an integer. An unreadable value passes
    // the turn on to the next place, and the fallback applies when none is left.
    auto firstInt = [](std::initializer_list<std::pair<const Json*, const char*>> keys, int fallback) {
        for (const auto& [obj, key] : keys)
            if (const Json* v = model_json::member(*obj, key))
                if (auto i = model_json::lenientInt(*v)) return *i;
        return fallback;
    };
    // If only the configuration's `port` is given, say 51999, that is the result; with no usable
    // member it is 51820.
    const int wgPort = firstInt({{&srv, "wg_port"}, {&config, "wg_port"}, {&config, "port"}}, 51820);
    const int tcpPort = firstInt({{&srv, "tcp_port"}, {&config, "tcp_port"}}, 443);

    // Starts as a copy of the configuration, so members not named below pass through, while those
    // set below replace the configuration's own.
    Json merged = config;
    // The name is preferred for connecting: the service may move the address.
    merged["server_ip"] = (!domain.isEmpty() ? domain : address.value_or(QString())).toStdString();
    // Keeps the plain address beside the preferred name. With domain "d" and address "a",
    // `server_ip` is "d" and this is "a"; without a domain both are "a".
    merged["server_ip_raw"] = address.value_or(QString()).toStdString();
    merged["server_domain"] = domain.toStdString();
    merged["wg_port"] = wgPort;
    merged["tcp_port"] = tcpPort;
    // Set to 15 whatever value the service sent.
    merged["persistent_keepalive"] = 15;
    // Without a server object these members stay as the configuration gave them, and are not
    // overwritten with blanks.
    if (server) {
        const Json* id = nonNull(srv, "server_id");
        if (!id) id = nonNull(srv, "id");
        merged["server_id"] = id ? *id : Json("");
        const Json* internal = nonNull(srv, "internal_ip");
        merged["internal_ip"] = internal ? *internal : Json(nullptr);
        // The server object's key is preferred and the configuration's is the second choice; null
        // is written when neither has one.
        const Json* key = nonNull(srv, "server_public_key");
        if (!key) key = nonNull(config, "server_public_key");
        merged["server_public_key"] = key ? *key : Json(nullptr);
        const Json* v6 = nonNull(srv, "ipv6_address");
        if (!v6) v6 = nonNull(srv, "server_ipv6");
        merged["server_ipv6"] = v6 ? *v6 : Json("");
    }
    co_return VpnConfig::fromJson(merged);
}
