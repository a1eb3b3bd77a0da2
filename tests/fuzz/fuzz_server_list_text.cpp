// A server list reply's text, read by the text reader, gives what the document
// route gives for the same text: the same verdict on whether it is JSON, the
// same entries, the same first bad element, and the same log text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/models/vpn_server_list_reader.h"
#include "app/services/web_api_service.h"

namespace {

using Json = WebApiService::Json;

void require(bool ok) {
    if (!ok) __builtin_trap();
}

// The key of a JsonTypeError, "" for anything else.
std::string keyOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const JsonTypeError& e) {
        return e.key();
    } catch (...) {
    }
    return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const Json document = Json::parse(text, nullptr, false);

    VpnServerListReader reader;
    const bool read = reader.read(text);
    require(read == !document.is_discarded());
    if (!read) return 0;
    require(reader.isList() == document.is_array());

    const auto reply = WebApiService::_decodeServerList(text, true);
    require(reply.logText == WebApiService::logText(document));
    if (!reader.isList()) return 0;

    require(reader.size() == qsizetype(document.size()));
    const VpnServerListReader::Failure& failure = reader.failure();
    const QList<VpnServer> servers = reader.takeServers();
    qsizetype at = 0;
    for (const auto& element : document) {
        if (!element.is_object()) {
            require(failure.notAnObject && std::string(failure.notAnObject) == element.type_name());
            break;
        }
        std::exception_ptr error;
        try {
            const VpnServer expected = VpnServer::fromJson(element);
            require(at < servers.size() && servers[at] == expected);
        } catch (const JsonTypeError&) {
            error = std::current_exception();
        }
        if (error) {
            require(failure.typeError && keyOf(failure.typeError) == keyOf(error));
            break;
        }
        ++at;
    }
    require(at == servers.size());
    require(bool(failure) == (at < qsizetype(document.size())));
    return 0;
}
