// WebApiService: sign-in, token renewal, the account, and the code-confirmed
// sign-up and password-reset flows.

#include "app/models/model_json.h"
#include "app/services/web_api_service.h"

using namespace std::chrono_literals;
using Json = WebApiService::Json;

namespace {

// These values are the `kind` that _codeCall takes as a plain int. Each accepts `"success": true`;
// kVerifiedOrSuccess also accepts `"verified": true`, and kAccountOrSuccess also accepts a
// non-null `user_id` or `id`.
enum SuccessTest { kSuccess = 0, kVerifiedOrSuccess = 1, kAccountOrSuccess = 2 };

// Strict on purpose of the type test: the text "true" or the number 1 does not count. is_boolean()
// has to come before get<bool>(), which throws on a value of another type.
bool isTrue(const Json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_boolean() && it->get<bool>();
}

// A member given as JSON null counts as absent, so it neither proves success nor supplies an error
// message.
bool presentNotNull(const Json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && !it->is_null();
}

}  // namespace

// Signs in and hands the whole reply to the caller. The members looked at on the way are read for
// the log, but the list checks among them can also fail the sign-in.
async::Task<Json> WebApiService::directLogin(QString userId, QString password) {
    _logLine(QStringLiteral("🌐 [API] POST %1 (user_id: %2)").arg(apiUrl(QStringLiteral("/api/auth/mlogin")), userId));
    Json body = Json::object();
    body["user_id"] = userId.toStdString();
    body["password"] = password.toStdString();
    std::exception_ptr error;
    try {
        // Two attempts and a 15 s limit here, in place of the defaults of three and 8 s. The token
        // is empty because the credentials travel in the body.
        Json response = co_await _apiFetchHttp(std::move(body), QStringLiteral("/api/auth/mlogin"), QString(), 2, 15s);
        QStringList keys;
        // Just the member names are gathered, which keeps the values, tokens among them, out of
        // this log line.
        for (auto it = response.begin(); it != response.end(); ++it) keys << QString::fromStdString(it.key());
        _logLine(QStringLiteral("✓ [API] Login response keys: [%1]").arg(keys.join(QStringLiteral(", "))));
        // The pointer refers into `response`, so it stays usable as long as that object is neither
        // changed nor moved.
        auto present = [&](const char* key) -> const Json* {
            auto it = response.find(key);
            return (it == response.end() || it->is_null()) ? nullptr : &*it;
        };
        // Runs for members that are present and not null. A `vpn_list` of [1,2] logs "2 items",
        // while one that is an object throws and ends the sign-in with an ApiTypeError.
        auto listSize = [](const Json& v, const char* key) {
            if (!v.is_array())
                throw ApiTypeError(std::string("TypeError: \"") + key + "\" must be a list, got " + v.type_name());
            return QString::number(v.size());
        };
        // The account object is shown masked: it is the service's to extend.
        if (const Json* u = present("user")) _logLine(QStringLiteral("   user: ") + textForm(maskSecrets(*u)));
        if (present("access_token")) _logLine(QStringLiteral("   access_token: present"));
        if (const Json* v = present("vpn_list")) _logLine(QStringLiteral("   vpn_list: %1 items").arg(listSize(*v, "vpn_list")));
        if (const Json* v = present("servers")) _logLine(QStringLiteral("   servers: %1 items").arg(listSize(*v, "servers")));
        if (present("serversByRegion")) _logLine(QStringLiteral("   serversByRegion present"));
        if (present("wg_config")) _logLine(QStringLiteral("   wg_config present"));
        if (present("wireguard_config")) _logLine(QStringLiteral("   wireguard_config present"));
        co_return response;
    } catch (...) {
        // The failure is kept and rethrown after the log line with its own type, so a caller can
        // still catch an ApiError and read its status.
        error = std::current_exception();
    }
    _logLine(QStringLiteral("✗ [API] Login failed: ") + errorText(error));
    std::rethrow_exception(error);
}

async::Task<QMap<QString, QString>> WebApiService::refreshAuthToken(QString refreshToken) {
    Json body = Json::object();
    body["refresh_token"] = refreshToken.toStdString();
    // The refresh token goes in the body and the token argument stays empty: renewing does not
    // depend on an access token.
    const Json response = co_await _apiFetch(std::move(body), QStringLiteral("/api/auth/refresh"), QString());
    QMap<QString, QString> out;
    // Both spellings of a member name are accepted. A value that is not found becomes an empty
    // string instead of an error, so callers have to test for emptiness before storing it.
    out.insert(QStringLiteral("access_token"), model_json::text(response, {"access_token", "accessToken"}).value_or(QString()));
    out.insert(QStringLiteral("refresh_token"),
               model_json::text(response, {"refresh_token", "refreshToken"}).value_or(QString()));
    co_return out;
}

async::Task<Json> WebApiService::getUserInfo(QString accessToken) {
    const QString url = apiUrl(QStringLiteral("/api/auth/me"));
    _logLine(QStringLiteral("🌐 [CDN API] GET ") + url);
    const Json decoded = co_await _singleJson(_jsonHeaders(accessToken), "GET", QUrl(url), std::nullopt, 8s);
    // An answer that is valid JSON but no object gives an empty object, not an exception.
    if (!decoded.is_object()) co_return Json::object();
    // The account may come wrapped. {"user": {"id": 7}} gives {"id": 7}; "user" is tried before
    // "data", and a wrapper that is not an object is passed over. Without a usable wrapper the
    // whole answer is taken as the account.
    for (const char* key : {"user", "data"}) {
        auto it = decoded.find(key);
        if (it != decoded.end() && it->is_object()) co_return *it;
    }
    co_return decoded;
}

// The shared end of the sign-up and password-reset calls. The result is true or an exception;
// false is not returned, so callers learn of a refusal by catching.
async::Task<bool> WebApiService::_codeCall(QString path, Json body, int kind, QString fallbackMessage) {
    const Json r = co_await _cdnPost(path, std::move(body));
    bool ok = isTrue(r, "success");
    if (kind == kVerifiedOrSuccess) ok = ok || isTrue(r, "verified");
    if (kind == kAccountOrSuccess) ok = ok || presentNotNull(r, "user_id") || presentNotNull(r, "id");
    if (ok) co_return true;
    QString message = fallbackMessage;
    // `detail` wins over `message`, and the caller's fallback text stays when both are missing or
    // null. The presence test also guards the lookup: operator[] on a const document requires the
    // key to exist.
    if (presentNotNull(r, "detail"))
        message = textForm(r["detail"]);
    else if (presentNotNull(r, "message"))
        message = textForm(r["message"]);
    throw async::Exception(message.toStdString());
}

async::Task<bool> WebApiService::signupSendCode(QString email) {
    Json body = Json::object();
    body["email"] = email.toStdString();
    co_return co_await _codeCall(QStringLiteral("/api/auth/signup-code"), std::move(body), kSuccess,
                                 QStringLiteral("Failed to send code"));
}

async::Task<bool> WebApiService::signupVerifyCode(QString email, QString code) {
    Json body = Json::object();
    body["email"] = email.toStdString();
    body["code"] = code.toStdString();
    co_return co_await _codeCall(QStringLiteral("/api/auth/verify-code"), std::move(body), kVerifiedOrSuccess,
                                 QStringLiteral("Verification failed"));
}

async::Task<bool> WebApiService::signupComplete(QString email, QString password) {
    // The name is the part before the first "@": "a@b" gives "a", and a text without "@" is used
    // whole.
    const qsizetype at = email.indexOf(QLatin1Char('@'));
    const QString userName = at < 0 ? email : email.left(at);
    Json body = Json::object();
    body["email"] = email.toStdString();
    // The e-mail address doubles as the account's user id.
    body["user_id"] = email.toStdString();
    body["user_name"] = userName.toStdString();
    body["password"] = password.toStdString();
    // A reply that carries the new account's id passes even without a `success` member.
    co_return co_await _codeCall(QStringLiteral("/api/auth/register"), std::move(body), kAccountOrSuccess,
                                 QStringLiteral("Signup failed"));
}

async::Task<bool> WebApiService::resetPasswordSendCode(QString email) {
    Json body = Json::object();
    body["email"] = email.toStdString();
    co_return co_await _codeCall(QStringLiteral("/api/auth/reset-password/send-code"), std::move(body), kSuccess,
                                 QStringLiteral("Failed to send code"));
}

async::Task<bool> WebApiService::resetPasswordVerifyCode(QString email, QString code) {
    Json body = Json::object();
    body["email"] = email.toStdString();
    body["code"] = code.toStdString();
    // Unlike the sign-up check, `"verified": true` alone is not enough here; the reply has to say
    // `"success": true`.
    co_return co_await _codeCall(QStringLiteral("/api/auth/reset-password/verify-code"), std::move(body), kSuccess,
                                 QStringLiteral("Verification failed"));
}

async::Task<bool> WebApiService::resetPasswordSetNew(QString email, QString newPassword) {
    Json body = Json::object();
    body["email"] = email.toStdString();
    body["new_password"] = newPassword.toStdString();
    co_return co_await _codeCall(QStringLiteral("/api/auth/reset-password/confirm"), std::move(body), kSuccess,
                                 QStringLiteral("Failed to reset password"));
}
