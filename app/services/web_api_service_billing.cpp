// WebApiService: plans, subscriptions, checkout preparation and support
// inquiries. One exchange each: the screens show their failures directly.

#include <QLocale>

#include <cmath>

#include "app/services/web_api_service.h"

using namespace std::chrono_literals;
using Json = WebApiService::Json;

namespace {

// A list answer, or the list under one of two members of an object answer.
std::vector<Json> listOf(const Json& decoded, const char* key, const char* alternative) {
    // `list` points at the answer itself, at one of its members or at kEmpty, so nothing is copied
    // until the elements have been checked one by one.
    const Json* list = &decoded;
    static const Json kEmpty = Json::array();
    if (!decoded.is_array()) {
        if (!decoded.is_object())
            throw ApiTypeError(std::string("TypeError: expected a JSON list or object, got ") + decoded.type_name());
        // A null member is treated like a missing one, which lets the alternative name have its
        // turn.
        auto pick = [&](const char* k) -> const Json* {
            auto it = decoded.find(k);
            return (it == decoded.end() || it->is_null()) ? nullptr : &*it;
        };
        // The alternative is tried when the first name is absent or null, not when it holds the
        // wrong type. An object with neither name gives an empty list: {"total": 0} means no
        // entries, not a failure.
        list = pick(key);
        if (!list) list = pick(alternative);
        if (!list) list = &kEmpty;
        if (!list->is_array())
            throw ApiTypeError(std::string("TypeError: \"") + key + "\" must be a list, got " + list->type_name());
    }
    std::vector<Json> out;
    out.reserve(list->size());
    for (const auto& e : *list) {
        // One element of the wrong type fails the whole call, so callers can index the members of
        // each returned entry as an object.
        if (!e.is_object())
            throw ApiTypeError(std::string("TypeError: a list element must be an object, got ") + e.type_name());
        out.push_back(e);
    }
    return out;
}

// Turns a list, text or null answer into an ApiTypeError, so that the endpoints built on it return
// an object or throw.
Json requireObject(const Json& v) {
    if (!v.is_object()) throw ApiTypeError(std::string("TypeError: expected a JSON object, got ") + v.type_name());
    return v;
}

QString amountText(double amount) {
    // Whole amounts go through an integer because the 'g' format may switch to an exponent: 9900.0
    // gives "9900". The bound of 1e15 keeps the cast within long long, as converting a double
    // beyond that type's range is undefined.
    if (std::isfinite(amount) && amount == std::trunc(amount) && std::fabs(amount) < 1e15)
        return QString::number(static_cast<long long>(amount));
    // Shortest form that reads back as the same double, so 9.99 gives "9.99" with no trailing
    // digits.
    return QString::number(amount, 'g', QLocale::FloatingPointShortest);
}

// application/x-www-form-urlencoded, UTF-8: unreserved characters stay, a
// space is "+", everything else is percent-encoded.
QByteArray formEncode(const QString& value) {
    // The space is exempted from percent-encoding first and then turned into "+". A real "+" has
    // become %2B by that time, so the two cannot be confused: "a b+c" gives "a+b%2Bc".
    return QUrl::toPercentEncoding(value, " ").replace(' ', '+');
}

}  // namespace

async::Task<std::vector<Json>> WebApiService::getSubscriptionPlans(QString token, QString locale) {
    QByteArray address = apiUrl(QStringLiteral("/api/billing/plans")).toUtf8();
    // The query is encoded by hand and parsed with fromEncoded, so the escapes made by formEncode
    // are taken as they are and not encoded a second time.
    if (!locale.isEmpty()) address += "?locale=" + formEncode(locale);
    const QUrl url = QUrl::fromEncoded(address, QUrl::StrictMode);
    _logLine(QStringLiteral("🌐 [CDN API] GET ") + url.toString(QUrl::FullyEncoded));
    Headers headers = _jsonHeaders(token);
    // The locale is sent twice, as the query value and as the preferred language. An empty one
    // leaves out both.
    if (!locale.isEmpty()) headers.append(qMakePair(QByteArray("Accept-Language"), locale.toUtf8()));
    const Json decoded = co_await _singleJson(std::move(headers), "GET", url, std::nullopt, 8s);
    // Accepts a bare list, {"plans": [...]} or {"data": [...]}.
    co_return listOf(decoded, "plans", "data");
}

async::Task<Json> WebApiService::subscribePlan(int connections, int planId, QString token) {
    const QString url = apiUrl(QStringLiteral("/api/billing/subscribe"));
    _logLine(QStringLiteral("🌐 [CDN API] POST ") + url);
    Json body = Json::object();
    body["plan_id"] = planId;
    body["connections"] = connections;
    body["payment_method"] = std::string("stripe");
    // One exchange with an 8 s limit and no retry, so a slow answer does not make this code send
    // the subscription a second time.
    co_return requireObject(
        co_await _singleJson(_jsonHeaders(token), "POST", QUrl(url), QString::fromStdString(body.dump()), 8s));
}

async::Task<Json> WebApiService::confirmSubscription(int connections, QString merchantUid, int planId, QString token) {
    const QString url = apiUrl(QStringLiteral("/api/billing/subscribe/confirm"));
    _logLine(QStringLiteral("🌐 [CDN API] POST ") + url);
    Json body = Json::object();
    body["plan_id"] = planId;
    body["connections"] = connections;
    // The same plan and connection count as in subscribePlan, with the merchant's uid in place of
    // the payment method.
    body["merchant_uid"] = merchantUid.toStdString();
    co_return requireObject(
        co_await _singleJson(_jsonHeaders(token), "POST", QUrl(url), QString::fromStdString(body.dump()), 8s));
}

namespace {

QUrl checkoutUrl(double amount, const QString& baseUrl, const QString& currency, const QString& email,
                 const QString& lang, const QString& planCode, const QString& productName, int recurring,
                 const QString& userId) {
    // A list of pairs keeps the parameters in the order written here. These eight are sent even
    // when their value is empty.
    QList<QPair<QString, QString>> params{
        {QStringLiteral("store"), QStringLiteral("koruvpn")},
        {QStringLiteral("plan_id"), planCode},
        {QStringLiteral("product_name"), productName},
        {QStringLiteral("amount"), amountText(amount)},
        {QStringLiteral("user_id"), userId},
        {QStringLiteral("return_url"), QStringLiteral("koruvpn://pay/result")},
        {QStringLiteral("product"), QStringLiteral("vpn")},
        {QStringLiteral("recurring"), QString::number(recurring)},
    };
    // The optional parameters are left out when empty, so the service sees them as not given
    // instead of as blank.
    if (!email.isEmpty()) params.append({QStringLiteral("email"), email});
    if (!lang.isEmpty()) params.append({QStringLiteral("lang"), lang});
    if (!currency.isEmpty()) params.append({QStringLiteral("currency"), currency});
    QByteArray query;
    for (const auto& [k, v] : params) {
        if (!query.isEmpty()) query += '&';
        // Names and values are encoded separately before "=" and "&" join them, so a product name
        // such as "A&B" becomes "A%26B" and cannot split the query.
        query += formEncode(k) + '=' + formEncode(v);
    }
    // `baseUrl` comes from the caller and does not pass through apiUrl. It is joined as plain
    // text, so it should not end in "/", which would double the slash before the path.
    return QUrl::fromEncoded(baseUrl.toUtf8() + "/api/checkout/prepare?" + query, QUrl::StrictMode);
}

}  // namespace

async::Task<Json> WebApiService::prepareCheckout(double amount, QString baseUrl, QString currency, QString email,
                                                 QString lang, QString planCode, QString productName, int recurring,
                                                 QString userId) {
    const QUrl url = checkoutUrl(amount, baseUrl, currency, email, lang, planCode, productName, recurring, userId);
    _logLine(QStringLiteral("🌐 [Payment] GET ") + QString::fromUtf8(url.toEncoded()));
    // No token is sent, in contrast to the other calls here; the account is named by the `user_id`
    // parameter alone.
    Headers headers{qMakePair(QByteArray("Accept"), QByteArray("application/json"))};
    // This exchange gets 10 s, where the other billing and support calls get 8 s.
    co_return requireObject(co_await _singleJson(std::move(headers), "GET", url, std::nullopt, 10s));
}

async::Task<std::vector<Json>> WebApiService::getInquiryList(QString token) {
    const QString url = apiUrl(QStringLiteral("/api/support/inquiries"));
    _logLine(QStringLiteral("🌐 [CDN API] GET ") + url);
    const Json decoded = co_await _singleJson(_jsonHeaders(token), "GET", QUrl(url), std::nullopt, 8s);
    // Accepts a bare list, or the list under "inquiries" or "data".
    co_return listOf(decoded, "inquiries", "data");
}

async::Task<Json> WebApiService::submitInquiry(QString token, QString message, QString subject) {
    const QString url = apiUrl(QStringLiteral("/api/support/inquiries"));
    _logLine(QStringLiteral("🌐 [CDN API] POST ") + url);
    Json body = Json::object();
    body["subject"] = subject.toStdString();
    body["message"] = message.toStdString();
    // Posts to the path that getInquiryList reads with GET. The answer has to be an object,
    // otherwise the call throws although the request was sent.
    co_return requireObject(
        co_await _singleJson(_jsonHeaders(token), "POST", QUrl(url), QString::fromStdString(body.dump()), 8s));
}
