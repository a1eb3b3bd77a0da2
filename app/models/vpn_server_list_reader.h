#pragma once

#include <QList>

#include <cstdint>
#include <exception>
#include <memory>
#include <string_view>

#include "app/models/vpn_server.h"

// A server list read straight from its JSON text, without a document in
// between: each element gives the entry VpnServer::fromJson gives for the same
// object of the document (every alternative key, the same type errors, and the
// last of duplicate keys, as the document keeps it).
//
// It takes the tokens of a whole text from model_json::TextReader (read() runs
// one), so that a caller that wants more of the same tokens (a log of the
// reply, say) can hand them on to both in the same pass.
class VpnServerListReader {
public:
    VpnServerListReader();
    ~VpnServerListReader();
    VpnServerListReader(const VpnServerListReader&) = delete;
    VpnServerListReader& operator=(const VpnServerListReader&) = delete;

    // Reads the whole text; false when it is not JSON (nothing is known then).
    bool read(std::string_view text);

    // The text was a list (the top value): only then are the rest meaningful.
    bool isList() const;
    // The number of elements of the list, objects or not.
    qsizetype size() const;

    // The first element that gave no entry: an element that is no object (its
    // type named as the document's type_name() names it), or an object whose
    // reading failed (a JsonTypeError). Elements after it are counted, not read.
    struct Failure {
        const char* notAnObject = nullptr;
        std::exception_ptr typeError;
        explicit operator bool() const { return notAnObject || typeError; }
    };
    const Failure& failure() const;

    // The entries in list order (all of them when there is no failure).
    QList<VpnServer> takeServers();

    // The tokens, as model_json::TextReader hands them.
    void null();
    void boolean(bool value);
    void number_integer(std::int64_t value);
    void number_unsigned(std::uint64_t value);
    void number_float(double value);
    void string(std::string_view value);
    void key(std::string_view name);
    void start_object();
    void end_object();
    void start_array();
    void end_array();

private:
    struct State;
    std::unique_ptr<State> _s;
};
