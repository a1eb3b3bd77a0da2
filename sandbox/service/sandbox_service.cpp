/*
 * Keeps the sandbox's in-memory state, seeded from a JSON fixture, and drives the test bed through
 * an external script. Random tokens and codes come from OpenSSL. Two free functions stand alone:
 * one masks secrets in JSON, the other decides which addresses may be bound. Both test bed calls
 * go through one process runner, which blocks until the child ends and reports its exit code and
 * standard output.
 */
#include "sandbox/service/sandbox_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <sstream>

extern char** environ;

namespace sandbox {

State::State(json f) : fixture(std::move(f)) {
    for (const auto& a : fixture.value("accounts", json::array())) accounts.push_back(a);
    for (const auto& i : fixture.value("inquiries", json::array())) {
        json q = i;
        // Ids follow fixture order and replace any id the fixture entry already carried.
        q["id"] = nextId++;
        inquiries.push_back(q);
    }
}

// Matches either the email or the user_id. The result points into accounts, so writes through it
// change the state, and it is valid only while that element stays in place.
json* State::accountByEmail(const std::string& email) {
    for (auto& a : accounts)
        if (a.value("email", "") == email || a.value("user_id", "") == email) return &a;
    return nullptr;
}

std::string State::newToken(const char* kind) {
    unsigned char raw[24];
    RAND_bytes(raw, sizeof raw);
    std::string out = kind;
    static const char* hex = "0123456789abcdef";
    for (unsigned char c : raw) {
        // High nibble first, two digits a byte, so 24 bytes add 48 characters after the kind
        // prefix.
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

std::string State::newCode() {
    unsigned int n = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&n), sizeof n);
    // The remainder is 0 to 899999, so the code runs from 100000 to 999999 and has six digits with
    // no padding.
    std::string code = std::to_string(100000 + n % 900000);
    return code;
}

json maskSecrets(const json& value) {
    if (value.is_object()) {
        json out = json::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            std::string key = it.key();
            std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return char(std::tolower(c)); });
            const bool secret = key.find("token") != std::string::npos || key.find("password") != std::string::npos ||
                                key.find("private") != std::string::npos;
            // A matching key hides its whole value, even a nested object, while the key keeps its
            // original case: "AccessToken" stays and its value becomes "***".
            out[it.key()] = secret ? json("***") : maskSecrets(it.value());
        }
        return out;
    }
    if (value.is_array()) {
        json out = json::array();
        for (const auto& e : value) out.push_back(maskSecrets(e));
        return out;
    }
    return value;
}

bool isAllowedBindAddress(const std::string& address) {
    in_addr v4{};
    // inet_pton takes numeric addresses only, so host names and empty text end up refused.
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
        const uint32_t a = ntohl(v4.s_addr);
        if ((a >> 24) == 127) return true;                       // loopback
        if ((a >> 16) == ((10u << 8) | 99u)) return true;        // 10.99.0.0/16, test bed links
        if ((a >> 16) == ((10u << 8) | 98u)) return true;        // 10.98.0.0/16, second uplink
        // A /15 leaves out the lowest bit of the second octet, so 18 and 19 both shift to 9 and
        // match.
        if ((a >> 17) == ((198u << 7) | (18u >> 1))) return true;  // 198.18.0.0/15, benchmark range
        return false;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
        return v6.s6_addr[0] == 0xfd && v6.s6_addr[1] == 0x00;  // fd00::/16, test bed ULA
    }
    return false;
}

namespace {

struct RunResult {
    // Stays -1 if the pipe or spawn fails, or if a signal ends the child.
    int code = -1;
    std::string out;
};

// A program with an argument vector, never a shell.
RunResult run(const std::vector<std::string>& argv) {
    RunResult r;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return r;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write end, or the read loop would never see end of file.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return r;
    }
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    // Waiting comes after draining, since a child blocked on a full pipe would never exit.
    waitpid(pid, &status, 0);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

}  // namespace

std::optional<std::map<std::string, std::string>> TestBedLink::readFacts(const std::string& script,
                                                                         const std::string& prefix, std::string* error) {
    const RunResult r = run({script, "info", prefix});
    if (r.code != 0) {
        if (error) *error = "testbed info " + prefix + " failed (exit " + std::to_string(r.code) + ")";
        return std::nullopt;
    }
    std::map<std::string, std::string> facts;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        // Splits at the first equals sign, so "a=b=c" stores "b=c" under "a". Lines without one
        // are skipped, and a repeated key keeps its last value.
        if (eq != std::string::npos) facts[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return facts;
}

bool TestBedLink::addPeer(int k, const std::string& publicKey, const std::string& addresses) const {
    return run({script, "add-peer", prefix, std::to_string(k), publicKey, addresses}).code == 0;
}

}  // namespace sandbox
