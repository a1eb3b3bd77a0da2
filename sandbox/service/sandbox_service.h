#pragma once

// A local stand-in for the VPN service: the HTTPS API, the payment host's
// checkout and pay pages, the account page and the split-tunnel list, with a
// plain-HTTP control endpoint on loopback for tests. Never shipped.

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sandbox {

using json = nlohmann::ordered_json;

// One scripted misbehaviour for the next `count` requests to `path`
// (and `method`, when given).
struct Injection {
    std::string path;
    std::string method;  // empty: any
    int count = 1;
    int delayMs = 0;     // before anything else
    bool reset = false;  // drop the connection without an answer
    int status = 0;      // 0: leave the answer to the route
    std::optional<std::string> body;
    std::string contentType = "application/json";
    long long oversizedBytes = 0;  // answer with this many bytes of JSON
    bool invalidUtf8 = false;      // answer with a body that is not UTF-8
};

struct Payment {
    std::string email;
    int planId = 0;
    int connections = 1;
    int polls = 0;
    std::string outcome;  // paid, failed, cancelled
    bool payPageDone = false;
    bool applied = false;
};

// Everything the service knows. All members are guarded by `mutex`.
class State {
public:
    explicit State(json fixture);

    std::mutex mutex;
    json fixture;
    std::vector<json> accounts;  // fixture accounts plus the signed-up ones
    std::map<std::string, std::string> accessTokens;   // token -> email
    std::map<std::string, std::string> refreshTokens;  // token -> email
    std::map<std::string, std::vector<json>> mailbox;  // email -> [{"kind", "code", "at"}]
    std::map<std::string, std::string> pendingCodes;   // "signup:email" / "reset:email" -> code
    std::set<std::string> verifiedSignup, verifiedReset;
    std::map<std::string, Payment> payments;  // merchant_uid -> payment
    std::set<std::string> usedFreePlan;
    std::vector<json> inquiries;
    std::vector<json> requestLog;
    std::deque<Injection> injections;
    int nextId = 100;

    // Test controls.
    int paymentPolls = 2;                 // pending answers before the outcome
    std::string paymentOutcome = "paid";  // or failed, cancelled
    std::string payPageMode = "redirect";  // or completed
    std::string serverListShape = "flat";  // or region_map, servers_map
    json allowedIps;                       // the tunnels' routes; null: the fixture's

    json* accountByEmail(const std::string& email);
    std::string newToken(const char* kind);
    std::string newCode();
};

struct TestBedLink {
    std::string script;  // sandbox/net/testbed
    std::string prefix;
    std::map<std::string, std::string> facts;
    bool enabled() const { return !prefix.empty(); }
    // Lets a client key in on server k; answers whether the bed accepted it.
    bool addPeer(int k, const std::string& publicKey, const std::string& addresses) const;
    static std::optional<std::map<std::string, std::string>> readFacts(const std::string& script,
                                                                       const std::string& prefix, std::string* error);
};

// Replaces the value of every member whose key mentions a token, a password
// or a private key, at any depth.
json maskSecrets(const json& value);

// True for an address the service may listen on: loopback, or the private
// ranges the namespace test bed uses.
bool isAllowedBindAddress(const std::string& address);

}  // namespace sandbox
