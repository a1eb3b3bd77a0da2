#pragma once

#include <QList>
#include <QString>

#include <optional>

#include <nlohmann/json.hpp>

#include "app/models/auth_user.h"
#include "app/models/vpn_config.h"
#include "app/models/vpn_server.h"

// The decoded answer of a sign-in: tokens, the account, and optionally a
// server list and a connection configuration sent along with it.
struct LoginResponse {
    std::optional<QString> token{};
    std::optional<QString> accessToken{};
    std::optional<QString> refreshToken{};
    std::optional<AuthUser> user{};
    std::optional<QList<VpnServer>> servers{};
    std::optional<VpnConfig> config{};
    std::optional<QString> message{};

    // Throws JsonTypeError when "user" or a server list element is not an
    // object or a text key holds a non-text, whatever VpnServer::fromJson and
    // AuthUser::fromJson throw, and ConfigFormatError from VpnConfig::fromJson.
    static LoginResponse fromJson(const nlohmann::json& map);
    static LoginResponse fromJson(const nlohmann::ordered_json& map);
};
