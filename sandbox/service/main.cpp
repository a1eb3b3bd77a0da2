// koruvpn-sandbox-service: the local stand-in for the VPN service.
//
//   koruvpn-sandbox-service --state-dir DIR [--bind 127.0.0.1] [--port 0]
//       [--control-port 0] [--fixture FILE] [--testbed PREFIX] [--api-name NAME]
//       [--exit-with-parent]
//
// Writes DIR/ca.pem (the throw-away CA to trust), DIR/settings.ini (a client
// settings file pointing at this service) and, once both servers listen,
// DIR/ready.json {"api_port", "control_port", "ca_file", "settings_file"}.

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <algorithm>
#include <httplib.h>

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "sandbox/service/sandbox_service.h"
#include "sandbox/service/test_ca.h"

using namespace sandbox;
namespace fs = std::filesystem;

namespace {

// What the command line can set; main fills it in one pass and checks stateDir, bind and apiName
// before anything is bound or written.
struct Options {
    std::string bind = "127.0.0.1";
    // Zero asks the system for a free port, and the port really bound is then published in
    // ready.json. The same goes for controlPort.
    int port = 0;
    int controlPort = 0;
    std::string fixture = KORU_SANDBOX_FIXTURE;
    std::string stateDir;
    // Empty means no test bed: connectInfo then answers with made-up servers only, and
    // testbedScript is not used.
    std::string testbedPrefix;
    // The host name clients are to reach the API by (its certificate names
    // it), where a resolver answers it with the bind address.
    std::string apiName;
    std::string testbedScript = KORU_TESTBED_SCRIPT;
    bool exitWithParent = false;
};

// ---- Small helpers ------------------------------------------------------------

void reply(httplib::Response& res, int status, const json& body) {
    // Handlers often write "return reply(...)" to answer and leave in one statement, which works
    // because both sides return void.
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

// The short error shape, with "detail" as plain text. Field errors use the list shape of
// missingField instead, so a client has to cope with both.
json detail(const std::string& text) { return json{{"detail", text}}; }

// The validation error shape of the service's framework: a list of objects.
json missingField(const std::string& field) {
    // missingField("email") gives {"detail": [{"loc": ["body", "email"], "msg": "field required",
    // "type": "value_error.missing"}]}.
    return json{{"detail", json::array({json{{"loc", json::array({"body", field})},
                                              {"msg", "field required"},
                                              {"type", "value_error.missing"}}})}};
}

// Gives the request's JSON object, or answers 400 itself and returns nullopt, so a caller only has
// to return. An empty body counts as {}, so a login without a body ends in the 422 of its first
// missing field, not in a 400.
std::optional<json> bodyObject(const httplib::Request& req, httplib::Response& res) {
    try {
        json b = json::parse(req.body.empty() ? std::string("{}") : req.body);
        // Valid JSON that is no object, such as [1], is thrown into the same catch as a parse
        // error. The handlers rely on getting an object, since they call value() and contains() on
        // it.
        if (!b.is_object()) throw std::runtime_error("not an object");
        return b;
    } catch (const std::exception&) {
        reply(res, 400, detail("Invalid JSON body"));
        return std::nullopt;
    }
}

// Gives a required text, or answers 422 itself and returns nullopt. Absent, not a string and ""
// are treated alike: {"user_id": 5} fails just as {} does. Since the first failing field writes
// the answer, a caller must return at once or a later one would overwrite it.
std::optional<std::string> textField(const json& body, const char* key, httplib::Response& res) {
    auto it = body.find(key);
    if (it == body.end() || !it->is_string() || it->get<std::string>().empty()) {
        reply(res, 422, missingField(key));
        return std::nullopt;
    }
    return it->get<std::string>();
}

// Writes UTC in the one time format this service stores and sends. The text is 20 characters for a
// four-digit year, well within the buffer, and gmtime_r fills a local struct because handlers can
// run on several threads.
std::string isoTime(std::time_t t) {
    char buf[32];
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// The inverse of isoTime. Reading stops after the seconds, so the closing "Z" is not looked at and
// the time is taken as UTC; text that does not match up to there gives nullopt.
std::optional<std::time_t> parseIso(const std::string& text) {
    std::tm tm{};
    if (!strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm)) return std::nullopt;
    // timegm reads the fields as UTC. mktime would apply the machine's time zone and shift each
    // subscription end by its offset.
    return timegm(&tm);
}

// Prices may stand in the fixture as numbers or as text: 9.9 and "9.90" both give 9.9. Text that
// std::stod rejects, null and other types give 0.
double number(const json& v) {
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) try {
            return std::stod(v.get<std::string>());
        } catch (...) {
        }
    return 0;
}

// Copies a fixed list of keys, so the password stored in the same account object stays out of the
// answers. A key the account lacks goes out as null, which keeps the shape the same for new and
// old accounts.
json userJson(const json& account) {
    json u = json::object();
    for (const char* k : {"id", "user_id", "email", "user_name", "max_devices", "product_name", "start_date", "end_date",
                          "has_used_free_trial"})
        u[k] = account.contains(k) ? account[k] : json(nullptr);
    // Starts as true, so an account with no end date, or with one parseIso cannot read, is
    // reported as expired. Only a readable end that is not yet past turns it false.
    bool expired = true;
    if (account.contains("end_date") && account["end_date"].is_string())
        if (auto end = parseIso(account["end_date"].get<std::string>())) expired = *end < std::time(nullptr);
    u["subscription_expired"] = expired;
    return u;
}

// Maps a region key to its display name, falling back to the key itself when the fixture has no
// name for it. The contains check comes first because operator[] on a const json must not be given
// a missing key.
std::string regionName(const State& s, const std::string& key) {
    const json& regions = s.fixture["regions"];
    return regions.contains(key) ? regions[key].get<std::string>() : key;
}

// Turns a fixture server into what clients see. The region is left out when the caller already
// groups by region, as the "region_map" answer does.
json serverEntry(const State& s, const json& srv, bool withRegion) {
    json e = json::object();
    e["server_id"] = srv["server_id"];
    if (withRegion) e["region"] = regionName(s, srv.value("region", ""));
    // Unlike userJson, this leaves a missing key out instead of sending null. Fixture-only keys
    // such as testbed_server are not in the list and so are not sent.
    for (const char* k : {"city", "host", "wg_port", "tcp_port", "open_ports", "best_rank", "latency", "load", "user_count"})
        if (srv.contains(k)) e[k] = srv[k];
    e["is_healthy"] = true;
    return e;
}

// Keeps the fixture's order. The caller holds the state's mutex.
json serverList(const State& s) {
    json list = json::array();
    for (const auto& srv : s.fixture["servers"]) list.push_back(serverEntry(s, srv, true));
    return list;
}

// Months added on the calendar, days as days; from the later of now and the
// current end, so a purchase always extends the subscription.
json extendSubscription(State& s, json& account, const json& plan) {
    // An end still in the future becomes the base, so the remaining days are kept; an expired or
    // unreadable end counts from now.
    std::time_t base = std::time(nullptr);
    if (account.contains("end_date") && account["end_date"].is_string())
        if (auto end = parseIso(account["end_date"].get<std::string>()); end && *end > base) base = *end;
    std::tm tm{};
    gmtime_r(&base, &tm);
    const int months = plan.value("period_months", 0);
    tm.tm_mon += months;
    // timegm also carries overflowing fields. November is month 10, so three months give 13, which
    // becomes February of the next year; 31 January plus one month is 31 February, which becomes 2
    // or 3 March.
    std::time_t end = timegm(&tm);
    // A plan may have months, days or both: 7 days add 604800 seconds on top of the calendar step,
    // and a missing value adds nothing.
    end += std::time_t(plan.value("days", 0)) * 86400;
    // The first start date is kept through later purchases, even after a lapse; only an account
    // without one starts now.
    const std::string start = (account.contains("start_date") && account["start_date"].is_string())
                                  ? account["start_date"].get<std::string>()
                                  : isoTime(std::time(nullptr));
    // The account is the stored object, so these writes are the purchase itself. The caller must
    // hold the state's mutex and must have decided that the plan may be granted.
    account["start_date"] = start;
    account["end_date"] = isoTime(end);
    account["product_name"] = plan.value("plan_name", plan.value("name", ""));
    (void)s;
    // The common part of the billing answers; each caller adds its own "success" and payment
    // fields.
    return json{{"plan_name", account["product_name"]}, {"start_date", start}, {"end_date", account["end_date"]}};
}

// Gives a pointer into the fixture, not a copy, or nullptr for an unknown id. The handlers read
// the plans but do not change them, so the pointer holds for the length of a request.
const json* planById(const State& s, int id) {
    for (const auto& p : s.fixture["plans"])
        if (p.value("id", -1) == id) return &p;
    return nullptr;
}

// A plan is free only if both prices are zero or less, and a missing price counts as 0. A plan at
// 0 KRW and 1.99 USD therefore still needs a payment.
bool isFreePlan(const json& p) { return number(p.value("price_krw", json(0))) <= 0 && number(p.value("price_usd", json(0))) <= 0; }

// ---- Connection information ------------------------------------------------------

struct WireGuard {
    // Set by main before the servers start; connectInfo reads the fixture and the allowed_ips
    // override through it without a null check.
    State* state = nullptr;
    // Filled by main only when --testbed is given. connectInfo asks enabled() before it uses the
    // facts.
    TestBedLink bed;
    std::map<std::string, std::string> fixtureServerKeys;  // server_id -> public key (no real server)
    // A running counter for the made-up client addresses. Like fixtureServerKeys it has no lock of
    // its own and depends on the caller holding the state's mutex.
    int nextClient = 2;

    // Builds the whole answer for one server: a fresh client key pair on each call, then either a
    // real test bed server with the client added as its peer, or made-up values. It throws when
    // the test bed refuses the peer, which the route turns into a 503.
    json connectInfo(const json& srv) {
        const WgKeyPair client = makeWgKeyPair();
        json server = json::object();
        json cfg = json::object();
        const std::string id = srv["server_id"];
        server["server_id"] = id;
        server["domain"] = "";
        server["tcp_port"] = srv.value("tcp_port", 443);
        // testbed_server counts from 1; 0 or a missing value means that no test bed server belongs
        // to this entry.
        const int k = srv.value("testbed_server", 0);
        // atoi gives 0 for an empty or unreadable count, so incomplete facts lead to the made-up
        // branch instead of to a server that is not there.
        const int count = bed.enabled() ? std::atoi(bed.facts["server_count"].c_str()) : 0;
        // With a server_count of 2, entries marked 1 and 2 use the test bed, while one marked 3
        // falls through to the made-up answer.
        if (k >= 1 && k <= count) {
            // The facts are flat keys with the server number inside, such as "server_2_endpoint4".
            const std::string p = "server_" + std::to_string(k) + "_";
            std::string endpoint = bed.facts[p + "endpoint4"];
            // The last colon parts host and port: "host:51820" is cut into "host" and 51820 below.
            const auto colon = endpoint.rfind(':');
            std::string tunnel4 = bed.facts[p + "tunnel_addr4"];
            // Drops the prefix length, "addr/24" becoming "addr". Without a slash find gives npos
            // and the text stays whole.
            tunnel4 = tunnel4.substr(0, tunnel4.find('/'));
            std::string endpoint6 = bed.facts[p + "endpoint6"];
            // Keeps only what stands between the brackets. In "[ab]:5" the closing bracket is at
            // index 3, so substr(1, 2) gives "ab".
            if (!endpoint6.empty() && endpoint6.front() == '[') endpoint6 = endpoint6.substr(1, endpoint6.find(']') - 1);
            // One text serves both as the peer's addresses on the server and as the client's
            // interface address. The two must agree, or WireGuard would drop the client's packets
            // for their source address.
            std::string addresses = bed.facts[p + "client_addr4"];
            if (!bed.facts[p + "client_addr6"].empty()) addresses += "," + bed.facts[p + "client_addr6"];
            // The server must know the client's key before the client gets the answer, since
            // WireGuard does not reply to the handshake of an unknown peer.
            if (!bed.addPeer(k, client.publicKey, addresses)) throw std::runtime_error("test bed refused the peer");
            server["server_ip"] = endpoint.substr(0, colon);
            server["wg_port"] = std::atoi(endpoint.substr(colon + 1).c_str());
            server["server_public_key"] = bed.facts[p + "pubkey"];
            server["ipv6_address"] = endpoint6;
            server["internal_ip"] = tunnel4;
            cfg["address"] = addresses;
            std::string dnsAddr = bed.facts[p + "tunnel_addr4"];
            // The server's own tunnel address, without its prefix length, is also the DNS server,
            // so name lookups go through the tunnel.
            cfg["dns"] = json::array({dnsAddr.substr(0, dnsAddr.find('/'))});
        } else {
            // No test bed server behind this entry: a well-formed answer
            // whose tunnel cannot come up.
            auto& key = fixtureServerKeys[id];
            // The reference points into the map, so the key made on the first request is stored
            // and later requests for this server get the same one. Only the public half is kept.
            if (key.empty()) key = makeWgKeyPair().publicKey;
            server["server_ip"] = srv.value("host", "");
            server["wg_port"] = srv.value("wg_port", 51820);
            server["server_public_key"] = key;
            server["internal_ip"] = "10.66.0.1";
            // The last number runs from 2 to 251 and repeats after 250 answers: the counter starts
            // at 2, which gives 4, then 249 gives 251 and 250 gives 2. That leaves out 0, 1 and
            // 255, and 1 is the number the server side uses here.
            cfg["address"] = state->fixture["wireguard"].value("client_addr_pool", "10.66.0.") +
                             std::to_string(nextClient++ % 250 + 2) + "/32";
            cfg["dns"] = state->fixture["wireguard"].value("dns", json::array({"10.66.0.1"}));
        }
        // The service makes the client's keys, so the private key has to travel in this answer; it
        // is not stored here.
        cfg["peer_private_key"] = client.privateKey;
        cfg["peer_public_key"] = client.publicKey;
        // A list set through /_control/config wins over the fixture's. Without either, all IPv4
        // traffic is sent into the tunnel.
        cfg["allowed_ips"] = state->allowedIps.is_array()
                                 ? state->allowedIps
                                 : state->fixture["wireguard"].value("allowed_ips", json::array({"0.0.0.0/0"}));
        cfg["persistent_keepalive"] = 25;
        cfg["open_ports"] = srv.value("open_ports", json::array());
        return json{{"server", server}, {"wg_config", cfg}};
    }
};

// ---- Misbehaviour ------------------------------------------------------------------

// Ends the TCP connection under the request with a reset: the client sees no
// answer at all.
void resetConnection(const httplib::Request& req) {
    // Only a TLS connection gives access to its socket here; a request without one is left alone.
    if (!req.ssl) return;
    const int fd = SSL_get_fd(req.ssl);
    if (fd < 0) return;
    // Lingering switched on with a time of zero makes a close send a reset instead of the normal
    // end of a connection.
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    sockaddr unspec{};
    unspec.sa_family = AF_UNSPEC;
    // On Linux, connecting a TCP socket to AF_UNSPEC drops its connection at once but leaves the
    // descriptor open. The server still owns the descriptor, and closing it here could let another
    // connection get the same number while the server goes on using it. If the call fails, both
    // directions are at least shut down.
    if (connect(fd, &unspec, sizeof unspec) != 0) shutdown(fd, SHUT_RDWR);
}

// Finds the first injection, in the order they were added, that fits the request, and uses up one
// of its runs. The path must match exactly, and an empty method fits any method.
std::optional<Injection> takeInjection(State& s, const httplib::Request& req) {
    std::lock_guard lock(s.mutex);
    for (auto it = s.injections.begin(); it != s.injections.end(); ++it) {
        if (it->path != req.path || (!it->method.empty() && it->method != req.method)) continue;
        // The copy is made before the erase below destroys the element. It also lets the lock go
        // before applyInjection sleeps, so a delayed request does not hold up the others.
        Injection copy = *it;
        // A count of 3 serves three requests and is gone after the third; a count of 0 still
        // serves one.
        if (--it->count <= 0) s.injections.erase(it);
        return copy;
    }
    return std::nullopt;
}

// Carries out one injection. The delay combines with whatever follows; after it the first that is
// set wins, in the order reset, oversized body, invalid UTF-8, then status or body. Handled ends
// the request here, so the real route does not run and changes no state.
httplib::Server::HandlerResponse applyInjection(const Injection& inj, const httplib::Request& req,
                                                httplib::Response& res) {
    if (inj.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(inj.delayMs));
    if (inj.reset) {
        resetConnection(req);
        // A client whose connection was reset cannot receive this status; recordRequest reads it
        // from the response when it logs the request.
        res.status = 599;
        return httplib::Server::HandlerResponse::Handled;
    }
    if (inj.oversizedBytes > 0) {
        // Incompressible filler, in case a client takes it compressed anyway.
        std::string big = "{\"pad\":\"";
        // The 16 spare bytes cover the opening eight characters and the closing two, so the text
        // does not grow while it is filled. The body ends up 10 bytes longer than asked for.
        big.reserve(size_t(inj.oversizedBytes) + 16);
        // A fixed seed for the xorshift steps below, so the same size always gives the same bytes.
        // It must not be zero, because xorshift would then produce zeros forever.
        std::uint64_t x = 0x9e3779b97f4a7c15ull;
        static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (long long i = 0; i < inj.oversizedBytes; ++i) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            // The low six bits give 0 to 63, one for each of the 64 characters, and none of those
            // needs escaping in JSON.
            big += alphabet[x & 63];
        }
        big += "\"}";
        // A status of 0 means that the injection names none.
        res.status = inj.status ? inj.status : 200;
        // Not a type the server compresses: the length goes out in the head.
        res.set_content(big, "application/octet-stream");
        return httplib::Server::HandlerResponse::Handled;
    }
    if (inj.invalidUtf8) {
        res.status = inj.status ? inj.status : 200;
        // The JSON frame is intact and only the text is broken: 0xC3 opens a two-byte sequence
        // that 0x28 cannot continue, and 0xFF does not occur in UTF-8 at all.
        res.set_content(std::string("{\"detail\":\"caf\xC3\x28 \xFF\"}"), "application/json");
        return httplib::Server::HandlerResponse::Handled;
    }
    // Either one is enough: a status alone gives an empty body, and a body alone goes out with
    // 200.
    if (inj.status || inj.body) {
        res.status = inj.status ? inj.status : 200;
        res.set_content(inj.body.value_or(""), inj.contentType.c_str());
        return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;  // only a delay
}

// Builds the entry that /_control/requests shows. It works on the request and response without the
// lock and takes the mutex only to append, so parsing a large body does not hold up other
// requests.
void recordRequest(State& s, const httplib::Request& req, const httplib::Response& res) {
    json entry = json::object();
    entry["method"] = req.method;
    entry["path"] = req.path;
    json query = json::object();
    // A parameter given twice keeps its last value here; "target" below still shows the request as
    // it was sent.
    for (const auto& [k, v] : req.params) query[k] = v;
    entry["query"] = query;
    entry["target"] = req.target;
    json headers = json::object();
    for (const auto& [k, v] : req.headers) {
        std::string lower = k;
        // The lower-case copy is only for comparing; the log keeps the client's spelling. The cast
        // to unsigned char matters because tolower is undefined for negative values.
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        // A token is masked but its scheme stays visible, so a test can see that "Bearer" was
        // sent. The four address and port names left out below are entries httplib adds itself,
        // not headers of the client.
        if (lower == "authorization")
            headers[k] = v.rfind("Bearer ", 0) == 0 ? "Bearer ***" : "***";
        else if (lower != "remote_addr" && lower != "remote_port" && lower != "local_addr" && lower != "local_port")
            headers[k] = v;
    }
    entry["headers"] = headers;
    try {
        // An empty or non-JSON body makes parse throw. It is then logged as null or by its length
        // alone, for example "(not JSON, 12 bytes)".
        entry["body"] = maskSecrets(json::parse(req.body));
    } catch (...) {
        entry["body"] = req.body.empty() ? json(nullptr) : json("(not JSON, " + std::to_string(req.body.size()) + " bytes)");
    }
    entry["status"] = res.status;
    std::lock_guard lock(s.mutex);
    s.requestLog.push_back(std::move(entry));
}

// ---- The routes -----------------------------------------------------------------------

void addRoutes(httplib::Server& api, State& s, WireGuard& wg, const std::string& publicBase) {
    // Finds the account behind the bearer token, or answers 401 itself and returns nullptr.
    // Callers must already hold the state's mutex, and may use the pointer only while they do,
    // because it leads into the shared accounts. A token whose account is no longer found also
    // gets the 401.
    auto authed = [&s](const httplib::Request& req, httplib::Response& res) -> json* {
        const std::string h = req.get_header_value("Authorization");
        if (h.rfind("Bearer ", 0) == 0) {
            // Seven is the length of "Bearer ", the space included.
            auto it = s.accessTokens.find(h.substr(7));
            if (it != s.accessTokens.end())
                if (json* a = s.accountByEmail(it->second)) return a;
        }
        reply(res, 401, detail("Not authenticated (401)"));
        return nullptr;
    };

    // The usual pattern of these handlers: read the body first, lock the state only then, and
    // return as soon as a helper has answered. The state and the WireGuard object are held by
    // reference, so they must outlive the server.
    api.Post("/api/auth/mlogin", [=, &s, &wg](const httplib::Request& req, httplib::Response& res) {
        auto b = bodyObject(req, res);
        if (!b) return;
        auto user = textField(*b, "user_id", res);
        if (!user) return;
        auto pw = textField(*b, "password", res);
        if (!pw) return;
        std::lock_guard lock(s.mutex);
        json* a = s.accountByEmail(*user);
        // An unknown user and a wrong password get the same answer. An account without a stored
        // password cannot match, because textField has already refused an empty one.
        if (!a || a->value("password", "") != *pw) return reply(res, 401, detail("Invalid user ID or password"));
        const std::string access = s.newToken("at_"), refresh = s.newToken("rt_");
        // Tokens map to the email, not to the account object, so they do not depend on where that
        // object is stored. Earlier tokens stay valid, which allows several sessions of one
        // account.
        s.accessTokens[access] = (*a)["email"];
        s.refreshTokens[refresh] = (*a)["email"];
        json out = json::object();
        out["access_token"] = access;
        out["refresh_token"] = refresh;
        out["token_type"] = "bearer";
        out["user"] = userJson(*a);
        out["vpn_list"] = serverList(s);
        out["message"] = "Login successful";
        reply(res, 200, out);
    });

    api.Post("/api/auth/refresh", [=, &s, &wg](const httplib::Request& req, httplib::Response& res) {
        auto b = bodyObject(req, res);
        if (!b) return;
        auto token = textField(*b, "refresh_token", res);
        if (!token) return;
        std::lock_guard lock(s.mutex);
        auto it = s.refreshTokens.find(*token);
        if (it == s.refreshTokens.end()) return reply(res, 401, detail("Invalid or expired refresh token (401)"));
        // Copied before the erase, which destroys the entry the text lives in.
        const std::string email = it->second;
        // A refresh token works once: it is replaced together with the access token, and using it
        // a second time gives 401. Access tokens issued earlier are left in place.
        s.refreshTokens.erase(it);
        const std::string access = s.newToken("at_"), refresh = s.newToken("rt_");
        s.accessTokens[access] = email;
        s.refreshTokens[refresh] = email;
        reply(res, 200, json{{"access_token", access}, {"refresh_token", refresh}, {"token_type", "bearer"}});
    });

    api.Get("/api/auth/me", [=, &s, &wg](const httplib::Request& req, httplib::Response& res) {
        // The lock comes before authed, which reads the token table and hands back a pointer into
        // the accounts.
        std::lock_guard lock(s.mutex);
        if (json* a = authed(req, res)) reply(res, 200, json{{"user", userJson(*a)}});
    });

    api.Get("/api/service/servers", [=, &s, &wg](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(s.mutex);
        if (!authed(req, res)) return;
        // The answer's shape is a setting, so that a client can be tried against each: a map by
        // region key, an object with a "servers" list, or, for any other value, the bare list.
        if (s.serverListShape == "region_map") {
            json byRegion = json::object();
            for (const auto& srv : s.fixture["servers"]) {
                const std::string key = srv.value("region", "");
                if (!byRegion.contains(key)) byRegion[key] = json::array();
                byRegion[key].push_back(serverEntry(s, srv, false));
            }
            return reply(res, 200, json{{"serversByRegion", byRegion}});
        }
        if (s.serverListShape == "servers_map") return reply(res, 200, json{{"servers", serverList(s)}});
        reply(res, 200, serverList(s));
    });

    api.Post("/api/service/server-connect-info", [=, &s, &wg](const httplib::Request& req, httplib::Response& res) {
        auto b = bodyObject(req, res);
        if (!b) return;
        std::lock_guard lock(s.mutex);
        if (!authed(req, res)) return;
        // A missing or empty id asks the service to choose the server.
        const std::string wanted = b->value("server_id", "");
        const json* chosen = nullptr;
        // Without an id the lowest best_rank wins, and a tie goes to the earlier entry: of the
        // ranks 3, 1, 1 the second is chosen. A server without a rank counts as 9999 but is still
        // taken if nothing better follows. With an id only an equal server_id matches.
        for (const auto& srv : s.fixture["servers"])
            if (wanted.empty() ? (!chosen || srv.value("best_rank", 9999) < (*chosen).value("best_rank", 9999))
                               : srv.value("server_id", "") == wanted)
                chosen = &srv;
        if (!chosen) return reply(res, 404, detail("Server not found"));
        try {
            // Runs under the lock, test bed call included, because connectInfo changes its counter
            // and key map. Other requests that need the state wait until the peer is added.
            json out = wg.connectInfo(*chosen);
            // Only a client that left the choice to the service gets the list along with the
            // answer.
            if (wanted.empty()) out["servers"] = serverList(s);
            reply(res, 200, out);
        } catch (const std::exception& e) {
            reply(res, 503, detail(std::string("Server unavailable: ") + e.what()));
        }
    });

    // Route handlers outlive this function: they hold copies of these helpers.
    // -- Sign-up and password reset: codes go to the test mailbox.
    auto sendCode = [&s](const std::string& kind, const std::string& email) {
        // The caller must hold the state's mutex. The kind is part of the key, so a sign-up code
        // cannot confirm a password reset, and a new code replaces the pending one of the same
        // kind and address.
        const std::string code = s.newCode();
        s.pendingCodes[kind + ":" + email] = code;
        s.mailbox[email].push_back(json{{"kind", kind}, {"code", code}, {"at", isoTime(std::time(nullptr))}});
        std::printf("📬 sandbox mail to %s: %s code %s\n", email.c_str(), kind.c_str(), code.c_str());
        // Output to a pipe is buffered in blocks, so without the flush a test reading it might
        // wait for a code that was already made.
        std::fflush(stdout);
    };
    auto validEmail = [](const std::string& e) {
        const auto at = e.find('@');
        return at != std::string::npos && at > 0 && e.find('.', at) != std::string::npos;
    };
    auto badEmail = json{{"detail", json::array({json{{"loc", json::array({"body", "email"})},
                                                      {"msg", "value is not a valid email address"},
                                                      {"type", "value_error.email"}}})}};

    // The first of three sign-up steps. The code moves from pendingCodes to verifiedSignup in
    // verify-code, and register accepts only an address found there.
    api.Post("/api/auth/signup-code", [=, &s, &wg](const httplib::Request& req, httplib::Response& res) {
        auto b = bodyObject(req, res);
        if (!b) return;
        auto email = textField(*b, "email", res);
        if (!email) return;
        if (!validEmail(*email)) return reply(res, 422, badEmail);
        std::lock_guard lock(s.mutex);
        if (s.accountByEmail(*email)) return reply(res, 400, detail("Email already registered"));
        sendCode("signup", *email);
        reply(res, 200, json{{"success", true}, {"message", "Verification code sent"}});
    });
    api.Post("/api/auth/verify-code", [=, &s, &wg](const httplib::Request& req, httplib::Response& res) {
        auto b = bodyObject(req, res);
        if (!b) return;
        auto email = textField(*b, "email", res);
        if (!email) return;
        auto code = textField(*b, "code", res);
        if (!code) return;
        std::lock_guard lock(s.mutex);
        auto it = s.pendingCodes.find("signup:" + *email);
        // A wrong code leaves the pending one in place, so the user can try again.
        if (it == s.pendingCodes.end() || it->second != *code)
            return reply(res, 400, detail("Invalid or expired verification code"));
        // A code works once; from here on the entry in verifiedSignup stands for it.
        s.pendingCodes.erase(it);
        s.verifiedSignup.insert(*email);
        reply(res, 200, json{{"verified", true}, {"message", "Email verified"}});
    });
    api.Post("/api/auth/register", [=, &s, &wg](const httplib::Request& req, httplib::Response& res) {
        auto b = bodyObject(req, res);
        if (!b) return;
        auto email = textField(*b, "email", res);
        if (!email) return;
        auto pw = textField(*b, "password", res);
        if (!pw) return;
        std::lock_guard lock(s.mutex);
        if (s.accountByEmail(*email)) return reply(res, 400, detail("Email already registered"));
        // Checked before the password length, and a password that is too short leaves the
        // verification standing, so the client can repeat this step without a new code.
        if (!s.verifiedSignup.count(*email)) return reply(res, 400, detail("Email not verified"));
        if (pw->size() < 6) return reply(res, 400, detail("Password must be at least 6 characters"));
        // The counter is shared with the support inquiries, so the two kinds never get the same
        // number from it.
        const int id = s.nextId++;
        json a = json::object();
        a["id"] = id;
        a["user_id"] = b->value("user_id", *email);
        a["email"] = *email;
        a["user_name"] = b->value("user_name", "");
        a["password"] = *pw;
        a["max_devices"] = 1;
        // Null until a plan is granted; userJson reports such an account as expired.
        a["product_name"] = nullptr;
        a["start_date"] = nullptr;
        a["end_date"] = nullptr;
        a["has_used_free_trial"] = false;
        s.accounts.push_back(a);
        // The verification is used up together with the account's creation.
        s.verifiedSignup.erase(*email);
        reply(res, 200, json{{"id", id}, {"user_id", a["user_id"]}, {"email", *email}, {"message", "Account created"}});
    });
    // Password reset follows the same three steps as sign-up, but with the "reset" kind and
    // verifiedReset, and it needs an account that exists.
    api.Post("/api/auth/reset-password/send-code", [=, &s, &wg](const httplib::Request& req, httplib::Response& res) {
        auto b = bodyObject(req, res);
        if (!b) return;
        auto email = textField(*b, "email", res);
        if (!email) return;
        std::lock_guard lock(s.mutex);
        if (!s.accountByEmail(*email)) return reply(res, 404, detail("Email not found"));
        sendCode("reset", *email);
        reply(res, 200, json{{"success", true}, {"message", "Reset code sent"}});
    });
    api.Post("/api/auth/reset-password/verify-code", [=, &s, &wg](const httplib::Request& req, httplib::Response& res) {
        auto b = bodyObject(req, res);
        if (!b) return;
        auto email = textField(*b, "email", res);
        if (!email) return;
        auto code = textField(*b, "code", res);
        if (!code) return;
        std::lock_guard lock(s.mutex);
        auto it = s.pendingCodes.find("reset:" + *email);
        if (it == s.pendingCodes.end() || it->second != *code)
            return reply(res, 400, detail("Invalid or expired verification code"));
        s.pendingCodes.erase(it);
        s.verifiedReset.insert(*email);
        reply(res, 200, json{{"success", true}});
    });
    api.Post("/api/auth/reset-password/confirm", [=, &s, &wg](const httplib::Request& req, httplib::Response& res) {
        auto b = bodyObject(req, res);
        if (!b) return;
        auto email = textField(*b, "email", res);
        if (!email) return;
        auto pw = textField(*b, "new_password", res);
        if (!pw) return;
        std::lock_guard lock(s.mutex);
        json* a = s.accountByEmail(*email);
        if (!a || !s.verifiedReset.count(*email)) return reply(res, 400, detail("Verification required"));
        if (pw->size() < 6) return reply(res, 400, detail("Password must be at least 6 characters"));
        (*a)["password"] = *pw;
        // One verification allows one change. The failing paths above return before this, so the
        // client can try another password.
        s.verifiedReset.erase(*email);
        // A new password ends every session of the account.
        for (auto it = s.accessTokens.begin(); it != s.accessTokens.end();)
            it = it->second == *email ? s.accessTokens.erase(it) : std::next(it);
        // The refresh tokens must go as well, or an old session could simply fetch a new access
        // token.
        for (auto it = s.refreshTokens.begin(); it != s.refreshTokens.end();)
            it = it->second == *email ? s.refreshTokens.erase(it) : std::next(it);
        reply(res, 200, json{{"success", true}, {"message", "Password updated"}});
    });

    // -- Billing
    api.Get("/api/billing/plans", [=, &s, &wg](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(s.mutex);
        if (!authed(req, res)) return;
        const std::string locale = req.get_param_value("locale");
        json out = json::object();
        out["plans"] = s.fixture["plans"];
        // Only the start of the locale counts, so "ko" and "ko-KR" both give KRW; no locale at all
        // gives USD.
        out["currency"] = locale.rfind("ko", 0) == 0 ? "KRW" : "USD";
        out["locale"] = locale;
        reply(res, 200, out);
    });
    // Grants free plans only. A plan with a price goes through the checkout route and is granted
    // by subscribe/confirm.
    api.Post("/api/billing/subscribe", [=, &s, &wg](const httplib::Request& req, httplib::Response& res) {
        auto b = bodyObject(req, res);
        if (!b) return;
        std::lock_guard lock(s.mutex);
        json* a = authed(req, res);
        if (!a) return;
        const json* plan = planById(s, b->value("plan_id", -1));
        if (!plan) return reply(res, 404, detail("Plan not found"));
        if (!isFreePlan(*plan)) return reply(res, 400, detail("Payment required for this plan"));
        const std::string email = (*a)["email"];
        // Either record is enough to refuse: the set remembers purchases made here, and the
        // account's own flag also covers accounts that came with it already set.
        if (s.usedFreePlan.count(email) || a->value("has_used_free_trial", false))
            return reply(res, 400, detail("free event plan can only be purchased once"));
        s.usedFreePlan.insert(email);
        json out = extendSubscription(s, *a, *plan);
        (*a)["has_used_free_trial"] = true;
        out["success"] = true;
        out["has_used_free_trial"] = true;
        reply(res, 200, out);
    });
    // Clients call this repeatedly until the payment settles. The account is extended on the first
    // call that finds it paid, not on the payment page.
    api.Post("/api/billing/subscribe/confirm", [=, &s, &wg](const httplib::Request& req, httplib::Response& res) {
        auto b = bodyObject(req, res);
        if (!b) return;
        std::lock_guard lock(s.mutex);
        json* a = authed(req, res);
        if (!a) return;
        auto it = s.payments.find(b->value("merchant_uid", ""));
        if (it == s.payments.end()) return reply(res, 404, detail("Payment not found"));
        Payment& p = it->second;
        // A payment already granted is answered from the account as it stands, so a repeated call
        // does not extend the subscription again.
        if (p.applied) {
            json out = json{{"success", true}, {"paid", true}, {"status", "PAID"}};
            out["plan_name"] = (*a)["product_name"];
            out["start_date"] = (*a)["start_date"];
            out["end_date"] = (*a)["end_date"];
            return reply(res, 200, out);
        }
        // With paymentPolls at 2, the first two calls get PENDING and the third gets the outcome;
        // with 0 the first call does. The setting is read on each call, so changing it also
        // affects payments already begun.
        if (++p.polls <= s.paymentPolls) return reply(res, 200, json{{"success", false}, {"paid", false}, {"status", "PENDING"}});
        // "failed" and "cancelled" are the two outcomes singled out; any other value goes on to be
        // granted as paid.
        if (p.outcome == "failed") return reply(res, 200, json{{"success", false}, {"paid", false}, {"status", "FAILED"}});
        if (p.outcome == "cancelled")
            return reply(res, 200, json{{"success", false}, {"paid", false}, {"status", "Cancelled"}});
        const json* plan = planById(s, p.planId);
        if (!plan) return reply(res, 404, detail("Plan not found"));
        // The device limit below only ever rises: a limit of 1 becomes 3 for a purchase of three
        // connections, while a limit of 5 stays.
        json out = extendSubscription(s, *a, *plan);
        (*a)["max_devices"] = std::max(a->value("max_devices", 1), p.connections);
        // Set only after the plan was found and applied, since it makes later calls take the short
        // way above.
        p.applied = true;
        out["success"] = true;
        out["paid"] = true;
        out["status"] = "PAID";
        reply(res, 200, out);
    });

    // -- Payment host
    // Under any base path: a plan's checkout address may carry one (its path
    // is kept on the payment host).
    api.Get(R"((?:/[A-Za-z0-9_.-]+)*/api/checkout/prepare)", [=, &s, &wg](const httplib::Request& req, httplib::Response& res) {
        // The first missing parameter is named in the answer. A parameter that is present but
        // empty passes this check.
        for (const char* k : {"store", "plan_id", "product_name", "amount", "user_id", "return_url", "product", "recurring"})
            if (!req.has_param(k))
                return reply(res, 400, json{{"success", false}, {"error", std::string("missing parameter: ") + k}});
        if (req.get_param_value("store") != "koruvpn")
            return reply(res, 400, json{{"success", false}, {"error", "unknown store"}});
        std::lock_guard lock(s.mutex);
        const std::string code = req.get_param_value("plan_id");  // "Name_3PC"
        // The last underscore counts, so a plan name may hold others: "Pro_Plus_3PC" gives
        // "Pro_Plus" and 3, as atoi stops at the letters. Without an underscore the whole text is
        // the name, and the connections are at least 1 in any case.
        const auto us = code.rfind('_');
        const std::string name = code.substr(0, us);
        const int connections = us == std::string::npos ? 1 : std::max(1, std::atoi(code.substr(us + 1).c_str()));
        const json* plan = nullptr;
        for (const auto& p : s.fixture["plans"])
            if (p.value("name", "") == name) plan = &p;
        if (!plan) return reply(res, 400, json{{"success", false}, {"error", "unknown plan " + code}});
        // This id becomes part of the /pay/ address, whose pattern takes only letters, digits and
        // underscores.
        const std::string uid = s.newToken("koru_");
        Payment p;
        p.email = req.get_param_value("user_id");
        p.planId = plan->value("id", 0);
        p.connections = connections;
        // Fixed when the payment is made, so a later change through /_control/config affects new
        // payments only.
        p.outcome = s.paymentOutcome;
        s.payments[uid] = p;
        // Amount and currency are echoed as the client sent them, not compared with the plan. The
        // currency is not among the required parameters and is empty when absent.
        reply(res, 200, json{{"success", true}, {"pay_url", publicBase + "/pay/" + uid}, {"merchant_uid", uid},
                             {"amount", req.get_param_value("amount")}, {"currency", req.get_param_value("currency")}});
    });
    api.Get(R"(/pay/([A-Za-z0-9_]+))", [=, &s, &wg](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(s.mutex);
        // The route's pattern admits only letters, digits and underscores, so the id holds no
        // character with a meaning in HTML and goes into the page unescaped.
        const std::string uid = req.matches[1];
        if (!s.payments.count(uid)) return reply(res, 404, detail("Payment not found"));
        res.set_content("<!doctype html><html><head><meta charset=\"utf-8\"><title>KORUvpn checkout</title></head>"
                        "<body><h1>KORUvpn checkout</h1><p>Order " + uid + "</p>"
                        "<form method=\"post\" action=\"/pay/" + uid + "/submit\">"
                        "<button id=\"pay\" type=\"submit\">Pay</button></form></body></html>",
                        "text/html; charset=utf-8");
    });
    api.Post(R"(/pay/([A-Za-z0-9_]+)/submit)", [=, &s, &wg](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(s.mutex);
        const std::string uid = req.matches[1];
        auto it = s.payments.find(uid);
        if (it == s.payments.end()) return reply(res, 404, detail("Payment not found"));
        it->second.payPageDone = true;
        // In redirect mode the browser is sent to the app's own URL scheme with the outcome as its
        // status. In the other modes the page just says it is done, and the client has to learn
        // the result through subscribe/confirm.
        if (s.payPageMode == "redirect") {
            res.status = 302;
            res.set_header("Location", "koruvpn://pay/result?merchant_uid=" + uid + "&status=" +
                                           (it->second.outcome == "paid" ? "paid" : it->second.outcome));
            return;
        }
        res.set_content("<!doctype html><html><body><h1>Payment completed</h1></body></html>", "text/html; charset=utf-8");
    });

    // -- Account web host
    api.Get("/me/subscription", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("<!doctype html><html><head><meta charset=\"utf-8\"><title>My subscription</title></head>"
                        "<body><h1>My subscription</h1><p>Sign in to manage your subscription.</p></body></html>",
                        "text/html; charset=utf-8");
    });

    // -- Support
    api.Get("/api/support/inquiries", [=, &s, &wg](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(s.mutex);
        json* a = authed(req, res);
        if (!a) return;
        json list = json::array();
        for (const auto& q : s.inquiries) {
            // An account sees its own inquiries only, matched by email.
            if (q.value("email", "") != (*a)["email"].get<std::string>()) continue;
            json e = json::object();
            for (const char* k : {"id", "subject", "message", "created_at"}) e[k] = q.value(k, json(nullptr));
            // The status is derived rather than stored: an inquiry is answered once it has a text
            // in "answer", which inquiry-reply sets.
            const bool answered = q.contains("answer") && q["answer"].is_string();
            e["status"] = answered ? "answered" : "pending";
            e["answer"] = answered ? q["answer"] : json(nullptr);
            e["replied_at"] = q.value("replied_at", json(nullptr));
            list.push_back(e);
        }
        reply(res, 200, json{{"inquiries", list}});
    });
    api.Post("/api/support/inquiries", [=, &s, &wg](const httplib::Request& req, httplib::Response& res) {
        auto b = bodyObject(req, res);
        if (!b) return;
        std::lock_guard lock(s.mutex);
        json* a = authed(req, res);
        if (!a) return;
        // The fields are checked after the token here, so a request without a valid token gets 401
        // even if its fields are missing too.
        auto subject = textField(*b, "subject", res);
        if (!subject) return;
        auto message = textField(*b, "message", res);
        if (!message) return;
        json q = json::object();
        q["id"] = s.nextId++;
        q["email"] = (*a)["email"];
        q["subject"] = *subject;
        q["message"] = *message;
        q["created_at"] = isoTime(std::time(nullptr));
        s.inquiries.push_back(q);
        reply(res, 200, json{{"success", true}, {"id", q["id"]}, {"status", "pending"}});
    });

    api.Get("/static/china_ip_list.txt", [=, &s, &wg](const httplib::Request&, httplib::Response& res) {
        std::string text;
        // One entry to a line, each ending in a line feed; a fixture without the list gives an
        // empty text.
        for (const auto& c : s.fixture.value("china_ip_list", json::array())) text += c.get<std::string>() + "\n";
        res.set_content(text, "text/plain; charset=utf-8");
    });
}

void addControls(httplib::Server& ctl, State& s) {
    ctl.Get("/_control/health", [](const httplib::Request&, httplib::Response& res) { reply(res, 200, json{{"ok", true}}); });
    ctl.Post("/_control/inject", [&](const httplib::Request& req, httplib::Response& res) {
        auto b = bodyObject(req, res);
        if (!b) return;
        Injection i;
        i.path = b->value("path", "");
        if (i.path.empty()) return reply(res, 422, missingField("path"));
        i.method = b->value("method", "");
        // An injection that gives no count is used for one request.
        i.count = b->value("count", 1);
        i.delayMs = b->value("delay_ms", 0);
        i.reset = b->value("reset", false);
        i.status = b->value("status", 0);
        // A text is sent just as it is, which allows bodies that are not JSON at all; any other
        // value is written out as JSON. Without the key the body stays unset, which applyInjection
        // tells apart from an empty one.
        if (b->contains("body")) i.body = (*b)["body"].is_string() ? (*b)["body"].get<std::string>() : (*b)["body"].dump();
        i.contentType = b->value("content_type", "application/json");
        i.oversizedBytes = b->value("oversized_bytes", 0LL);
        i.invalidUtf8 = b->value("invalid_utf8", false);
        std::lock_guard lock(s.mutex);
        // Added at the end, and takeInjection searches from the front, so several injections for
        // one path play out in the order they were sent.
        s.injections.push_back(i);
        reply(res, 200, json{{"ok", true}});
    });
    ctl.Post("/_control/clear", [&](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(s.mutex);
        // Clears injections and the log only; accounts, tokens, payments and settings stay as they
        // are.
        s.injections.clear();
        s.requestLog.clear();
        reply(res, 200, json{{"ok", true}});
    });
    ctl.Post("/_control/config", [&](const httplib::Request& req, httplib::Response& res) {
        auto b = bodyObject(req, res);
        if (!b) return;
        std::lock_guard lock(s.mutex);
        // A key that is absent keeps its present value, so posting {} or nothing just reads the
        // settings back.
        s.paymentPolls = b->value("payment_polls", s.paymentPolls);
        s.paymentOutcome = b->value("payment_outcome", s.paymentOutcome);
        s.payPageMode = b->value("pay_page_mode", s.payPageMode);
        s.serverListShape = b->value("server_list_shape", s.serverListShape);
        if (b->contains("allowed_ips")) {
            // Null is allowed and puts the fixture's own list back in force, because connectInfo
            // uses this value only when it is an array.
            const json& ips = (*b)["allowed_ips"];
            const bool valid =
                ips.is_null() ||
                (ips.is_array() && std::all_of(ips.begin(), ips.end(), [](const json& v) { return v.is_string(); }));
            if (!valid) return reply(res, 400, detail("allowed_ips must be a list of texts or null"));
            s.allowedIps = ips;
        }
        reply(res, 200, json{{"payment_polls", s.paymentPolls}, {"payment_outcome", s.paymentOutcome},
                             {"pay_page_mode", s.payPageMode}, {"server_list_shape", s.serverListShape},
                             {"allowed_ips", s.allowedIps}});
    });
    ctl.Get("/_control/requests", [&](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(s.mutex);
        reply(res, 200, json(s.requestLog));
    });
    ctl.Get("/_control/mailbox", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(s.mutex);
        const std::string email = req.get_param_value("email");
        auto it = s.mailbox.find(email);
        // An address without mail gives an empty list, not an error, so a test can poll until the
        // code arrives.
        reply(res, 200, json{{"email", email}, {"messages", it == s.mailbox.end() ? json::array() : json(it->second)}});
    });
    ctl.Post("/_control/expire-tokens", [&](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(s.mutex);
        // The refresh tokens stay, so the next call gets a 401 and the client can be seen renewing
        // its session.
        s.accessTokens.clear();
        reply(res, 200, json{{"ok", true}});
    });
    ctl.Post("/_control/inquiry-reply", [&](const httplib::Request& req, httplib::Response& res) {
        auto b = bodyObject(req, res);
        if (!b) return;
        std::lock_guard lock(s.mutex);
        // The two defaults differ on purpose: -1 for an inquiry without an id and -2 for a request
        // without one cannot match each other.
        for (auto& q : s.inquiries)
            if (q.value("id", -1) == b->value("id", -2)) {
                q["answer"] = b->value("answer", "");
                q["replied_at"] = isoTime(std::time(nullptr));
                return reply(res, 200, json{{"ok", true}});
            }
        reply(res, 404, detail("Inquiry not found"));
    });
}

// Writes next to the target and renames over it, so a reader sees the old file or the whole new
// one, never a part. Opening or writing errors give false, while the permission and rename calls
// throw.
bool writeAtomically(const fs::path& path, const std::string& text, fs::perms perms) {
    const fs::path tmp = path.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out << text;
        // Buffered text may fail only when it is written out, for instance on a full disk, so the
        // flush is checked before the rename. The block then closes the file.
        if (!out.flush()) return false;
    }
    // Set before the rename, so the file has its permissions from the moment its final name
    // appears.
    fs::permissions(tmp, perms);
    fs::rename(tmp, path);
    return true;
}

// Returns the exit code 2, so main can report and leave in one statement.
int usage(const char* why) {
    std::fprintf(stderr, "koruvpn-sandbox-service: %s\n", why);
    std::fprintf(stderr,
                 "usage: koruvpn-sandbox-service --state-dir DIR [--bind ADDR] [--port N] [--control-port N]"
                 " [--fixture FILE] [--testbed PREFIX] [--api-name NAME]\n");
    return 2;
}

}  // namespace

// The order matters: check the arguments, block the signals, bind both ports, build names and
// routes from the bound port, write the client's files, start the threads, and announce readiness
// last. Then main only waits for a signal and takes it all down.
int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the following argument and moves the loop past it. At the end of the line it gives
        // "", which makes a port 0 and leaves --state-dir to fail its check below.
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
        if (a == "--bind") o.bind = next();
        else if (a == "--port") o.port = std::atoi(next().c_str());
        else if (a == "--control-port") o.controlPort = std::atoi(next().c_str());
        else if (a == "--fixture") o.fixture = next();
        else if (a == "--state-dir") o.stateDir = next();
        else if (a == "--testbed") o.testbedPrefix = next();
        else if (a == "--testbed-script") o.testbedScript = next();
        else if (a == "--api-name") o.apiName = next();
        else if (a == "--exit-with-parent") o.exitWithParent = true;
        else return usage(("unknown argument " + a).c_str());
    }
    if (o.stateDir.empty()) return usage("--state-dir is required");
    // Checked before any socket is opened. Only the API uses this address; the control server has
    // its own.
    if (!isAllowedBindAddress(o.bind))
        return usage("refusing to listen on a non-loopback, non-test-bed address");
    // It goes into the certificate's names and the settings file as it is.
    if (!o.apiName.empty() &&
        (o.apiName.size() > 253 || o.apiName.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-") != std::string::npos))
        return usage("--api-name must be a lower-case host name");

    json fixture;
    try {
        std::ifstream in(o.fixture);
        // Parsing a stream that could not be opened fails too, so a missing file and a malformed
        // one end in the same message.
        fixture = json::parse(in);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "koruvpn-sandbox-service: cannot read fixture %s: %s\n", o.fixture.c_str(), e.what());
        return 1;
    }

    // Signals are taken by the main thread only.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Done before any thread starts, because threads inherit the mask. Otherwise a signal could be
    // delivered to a server thread and end the process without the clean-up after sigwait.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // Writing to a connection the client has closed then returns an error instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
    // A test that is killed must not leave its service behind.
    const pid_t parent = getppid();
    // The kernel will send SIGTERM when the parent ends, which takes the normal way out through
    // sigwait. If the parent ended before the request took effect, that signal would not come, so
    // its id is compared once more.
    if (o.exitWithParent && (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent)) return 1;

    // The handlers keep references to this object and to wg. Both are declared before the servers,
    // so they are destroyed after them.
    State state(std::move(fixture));
    WireGuard wg;
    wg.state = &state;
    if (!o.testbedPrefix.empty()) {
        std::string error;
        // The facts are read once, at the start; failing to get them ends the program rather than
        // quietly falling back to made-up servers.
        auto facts = TestBedLink::readFacts(o.testbedScript, o.testbedPrefix, &error);
        if (!facts) {
            std::fprintf(stderr, "koruvpn-sandbox-service: %s\n", error.c_str());
            return 1;
        }
        wg.bed = TestBedLink{o.testbedScript, o.testbedPrefix, *facts};
    }

    const bool v6 = o.bind.find(':') != std::string::npos;
    // The certificate must carry whatever name or address a client connects to, or its TLS check
    // fails; that is why a given API name is added too.
    std::vector<std::string> altNames{"IP:" + o.bind, "DNS:localhost"};
    if (!o.apiName.empty()) altNames.push_back("DNS:" + o.apiName);
    TestPki pki = TestPki::make(o.bind, altNames);
    httplib::SSLServer api(pki.serverCert.get(), pki.serverKey.get());
    if (!api.is_valid()) {
        std::fprintf(stderr, "koruvpn-sandbox-service: TLS set-up failed\n");
        return 1;
    }
    httplib::Server ctl;

    // Binding is separate from accepting requests because the real port goes into the payment
    // addresses, the settings and ready.json, all of them made before the threads start. A failure
    // shows as -1.
    const int apiPort = o.port ? (api.bind_to_port(o.bind, o.port) ? o.port : -1) : api.bind_to_any_port(o.bind);
    const int ctlPort =
        o.controlPort ? (ctl.bind_to_port("127.0.0.1", o.controlPort) ? o.controlPort : -1) : ctl.bind_to_any_port("127.0.0.1");
    if (apiPort <= 0 || ctlPort <= 0) {
        std::fprintf(stderr, "koruvpn-sandbox-service: cannot listen (api %d, control %d)\n", apiPort, ctlPort);
        return 1;
    }
    // The API name comes first if there is one. A bare IPv6 address needs brackets so that its
    // colons are not mixed up with the one before the port, as in "[v6]:8443".
    const std::string hostSpec =
        (!o.apiName.empty() ? o.apiName : v6 ? "[" + o.bind + "]" : o.bind) + ":" + std::to_string(apiPort);
    const std::string publicBase = "https://" + hostSpec;

    // Runs before a route is chosen, so an injection can replace any answer of the API. The
    // control server has no such handler and stays usable.
    api.set_pre_routing_handler([&state](const httplib::Request& req, httplib::Response& res) {
        if (auto inj = takeInjection(state, req)) return applyInjection(*inj, req, res);
        return httplib::Server::HandlerResponse::Unhandled;
    });
    api.set_logger([&state](const httplib::Request& req, const httplib::Response& res) { recordRequest(state, req, res); });
    // The routes are set before the threads start, so no request can meet a half-filled table.
    addRoutes(api, state, wg, publicBase);
    addControls(ctl, state);

    const fs::path dir(o.stateDir);
    fs::create_directories(dir);
    const fs::path caFile = dir / "ca.pem";
    const fs::path settingsFile = dir / "settings.ini";
    // The settings point the API, account and payment hosts at this one server, trust its CA and
    // choose the in-process tunnel double, so a client with this file needs no real tunnel
    // service.
    std::string settings = "# Written by koruvpn-sandbox-service: every host is this service.\n";
    settings += "api_host = " + hostSpec + "\naccount_web_host = " + hostSpec + "\npayment_host = " + hostSpec + "\n";
    settings += "product_web_site = localhost\nextra_ca_file = " + caFile.string() + "\n";
    settings += "probe_resolver_1 = 127.0.0.1\nprobe_resolver_2 = 127.0.0.2\nprobe_resolver_3 = 127.0.0.3\n";
    settings += "probe_web_host = localhost\ntunnel_provider = simulated\n";
    json ready{{"api_port", apiPort}, {"control_port", ctlPort}, {"ca_file", caFile.string()},
               {"settings_file", settingsFile.string()}, {"api_host", hostSpec}, {"pid", int(getpid())}};
    const auto pub = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
    // Both files must be in place before ready.json, which names them.
    if (!writeAtomically(caFile, pki.caPem(), pub) || !writeAtomically(settingsFile, settings, pub)) {
        std::fprintf(stderr, "koruvpn-sandbox-service: cannot write to %s\n", o.stateDir.c_str());
        return 1;
    }

    std::thread apiThread([&] { api.listen_after_bind(); });
    std::thread ctlThread([&] { ctl.listen_after_bind(); });
    // Written last, because a test waits for this file and then uses the ports and paths in it.
    writeAtomically(dir / "ready.json", ready.dump(), pub);
    std::printf("koruvpn-sandbox-service: API on https://%s, control on http://127.0.0.1:%d\n", hostSpec.c_str(), ctlPort);
    std::fflush(stdout);

    int sig = 0;
    // Waits here for SIGINT or SIGTERM, the one for an ended parent included. Both were blocked
    // above, which sigwait needs.
    sigwait(&signals, &sig);
    // Stopping makes both listen calls return so that the joins can finish; destroying a thread
    // that was not joined would abort the program.
    api.stop();
    ctl.stop();
    apiThread.join();
    ctlThread.join();
    // Removed so that a later start in the same directory is not taken for ready too early. The CA
    // and settings files stay.
    fs::remove(dir / "ready.json");
    return 0;
}
