/*
 * Holds the support screen's wording as literals and builds Qt strings for one language on
 * request, with no state kept between calls. faqList branches on the language code and builds a
 * single language, while the notice and the terms build all four variants and let pick keep one.
 * File-local helpers turn literals into strings, bulleted lines and question and answer pairs.
 * faqList compares the code itself instead of going through pick, so a new language has to be
 * added in both places.
 */
#include "app/screens/support/support_texts.h"

#include <QStringList>

namespace support_texts {

namespace {

// Reads the bytes as UTF-8 up to the terminating zero. The Korean, Japanese and Chinese texts come
// out right only if the compiler also stores narrow literals as UTF-8; under another execution
// character set they would show garbled.
QString u(const char* text) {
    return QString::fromUtf8(text);
}

// Puts a line break between items and none after the last, so two items give one break and an
// empty list gives an empty string. The bullet belongs to the item's own text. Only a comma starts
// a new item: adjacent literals without one merge into a single item, so a lost comma would run
// two bullets together on one line.
QString lines(std::initializer_list<const char*> list) {
    QStringList out;
    for (const char* l : list) out << u(l);
    return out.join(QLatin1Char('\n'));
}

// Keeps the pairs in the order written. Line breaks inside an answer are already in its literal
// and pass through unchanged.
QList<FaqEntry> entries(std::initializer_list<std::pair<const char*, const char*>> list) {
    QList<FaqEntry> out;
    // FaqEntry is filled by position, so this relies on question being declared before answer;
    // both are QString, and a swap would still compile.
    for (const auto& [q, a] : list) out.append({u(q), u(a)});
    return out;
}

}  // namespace

// Returns by value because callers pass temporaries that die with the calling expression; a
// returned reference would dangle. The four texts share one type, so the compiler can't catch
// swapped arguments.
QString pick(const QString& lang, const QString& ko, const QString& en, const QString& ja, const QString& zh) {
    // The match is exact and case-sensitive: "ko" gives Korean, while "KO", "ko_KR" and an empty
    // string fall through to English. The same holds for the codes below, so "zh_TW" reads English
    // too.
    if (lang == QLatin1String("ko")) return ko;
    if (lang == QLatin1String("zh")) return zh;
    if (lang == QLatin1String("ja")) return ja;
    return en;
}

// Chooses the language before building anything, so a call converts nine pairs, 18 strings,
// instead of the 72 that all four languages would take. The four lists hold the same questions in
// the same order; an entry added or moved in one belongs at the same place in the others.
QList<FaqEntry> faqList(const QString& lang) {
    // The answers state product facts as plain text, such as the 1-5 devices or the green status
    // circle. Nothing here follows when those change, so the wording must be edited in all four
    // lists.
    if (lang == QLatin1String("ko"))
        return entries({
            {"KORUvpn은 무엇인가요?",
             "KORUvpn은 인터넷 연결과 개인정보를 보호하는 안전한 VPN 서비스입니다. 트래픽을 암호화하여 당사 서버를 "
             "거쳐 전달하므로 공용 Wi-Fi에서도 집에서도 데이터를 안전하게 지킬 수 있습니다."},
            {"VPN에 어떻게 연결하나요?",
             "목록에서 서버를 선택한 뒤 메인 화면 가운데의 큰 연결 버튼을 누르세요. 연결되면 상태 원이 초록색으로 "
             "바뀝니다."},
            {"연결이 되지 않습니다. 어떻게 해야 하나요?",
             "1. 인터넷 연결이 정상인지 확인하세요.\n2. 목록에서 다른 서버를 선택해 보세요.\n3. 앱을 다시 시작한 후 "
             "다시 시도하세요.\n4. 문제가 계속되면 문의 탭으로 연락해 주세요."},
            {"VPN 사용 후 인터넷이 되지 않습니다.",
             "네트워크 문제나 예기치 않은 종료로 KORUvpn이 정상적으로 종료되지 않은 경우 발생할 수 있습니다. KORUvpn "
             "앱을 다시 실행한 뒤 정상적으로 종료하면 네트워크 설정이 초기화되어 원래의 인터넷 연결이 복구됩니다."},
            {"기기는 몇 대까지 등록할 수 있나요?",
             "구독 플랜에 따라 다릅니다. 플랜 구매 시 등록 기기 수(1-5대)를 선택할 수 있으며, 기기를 많이 선택할수록 "
             "할인율이 높아집니다."},
            {"최대 기기 수를 초과했습니다.",
             "모든 기기 슬롯이 사용 중일 때 새 기기에서 로그인하면 가장 오래된 기기가 자동으로 로그아웃됩니다.\n\n1. "
             "사용하려는 기기에서 다시 로그인하세요.\n2. 문제가 계속되면 비밀번호를 재설정해 보세요(모든 기기에서 "
             "로그아웃됩니다)."},
            {"나중에 플랜을 변경할 수 있나요?",
             "네, 언제든지 업그레이드하거나 기간을 추가로 구매할 수 있습니다. 같은 플랜을 구매하면 구독 기간이 "
             "연장됩니다. 기기 수 변경은 현재 기간이 끝난 후 적용됩니다."},
            {"구독은 어떻게 취소하나요?",
             "일회성 구매는 정기 결제가 없으며 기간이 끝나면 이용이 종료됩니다. 정기 구독은 고객 지원에 문의하여 "
             "취소해 주세요."},
            {"내 데이터가 기록되거나 저장되나요?",
             "당사는 엄격한 무기록 정책을 운영합니다. 브라우징 활동, DNS 조회, 연결 시각을 추적하거나 저장하거나 "
             "공유하지 않습니다."},
        });
    // Wrapped sentences are joined without a space, since Japanese puts none between words; a
    // space added at the edge of a piece would show up in the text.
    if (lang == QLatin1String("ja"))
        return entries({
            {"KORUvpnとは何ですか？",
             "KORUvpnは、インターネット接続とプライバシーを守る安全なVPNサービスです。通信を暗号化して当社のサーバー"
             "経由で送るため、公衆Wi-Fiでも自宅でもデータを安全に保てます。"},
            {"VPNにはどうやって接続しますか？",
             "リストからサーバーを選び、メイン画面中央の大きな接続ボタンを押してください。接続されるとステータスの円"
             "が緑色になります。"},
            {"接続できません。どうすればよいですか？",
             "1. インターネット接続が機能しているか確認してください。\n2. リストから別のサーバーを試してください。\n3. "
             "アプリを再起動してもう一度お試しください。\n4. 問題が続く場合は、お問い合わせタブからご連絡ください。"},
            {"VPNを使った後、インターネットが使えなくなりました。",
             "ネットワークの問題や予期しない終了により、KORUvpnが正しく終了しなかった場合に起こることがあります。"
             "KORUvpnアプリをもう一度起動して通常どおり終了すると、ネットワーク設定がリセットされ元のインターネット"
             "接続が戻ります。"},
            {"デバイスは何台まで登録できますか？",
             "ご契約のプランによります。プラン購入時に登録デバイス数（1〜5台）を選べます。選ぶ台数が多いほど割引率が"
             "高くなります。"},
            {"デバイスの上限を超えました。",
             "すべての枠が使用中のときに新しいデバイスでサインインすると、最も古いデバイスが自動的にサインアウト"
             "されます。\n\n1. 使いたいデバイスでもう一度サインインしてください。\n2. 問題が続く場合はパスワードを"
             "リセットしてください（すべてのデバイスからサインアウトされます）。"},
            {"後でプランを変更できますか？",
             "はい、いつでもアップグレードや期間の追加購入ができます。同じプランを購入すると期間が延長されます。"
             "デバイス数の変更は現在の期間終了後に適用されます。"},
            {"サブスクリプションを解約するには？",
             "一回払いの購入には継続課金はなく、期間の終了とともに利用が終わります。定期購読の解約はサポートまで"
             "ご連絡ください。"},
            {"データは記録・保存されますか？",
             "当社は厳格なノーログポリシーを運用しています。閲覧履歴、DNSクエリ、接続時刻を追跡・保存・共有すること"
             "はありません。"},
        });
    // Where a literal is split has no effect on display. In the device limit answer "1. " ends one
    // piece and its sentence begins the next, yet they form one line; only a written \n breaks it.
    if (lang == QLatin1String("zh"))
        return entries({
            {"KORUvpn是什么？",
             "KORUvpn是一项保护您的网络连接和隐私的安全VPN服务。它会加密您的流量并通过我们的服务器转发，让您在公共"
             "Wi-Fi和家中都能保证数据安全。"},
            {"如何连接VPN？", "从列表中选择一个服务器，然后点击主界面中央的大连接按钮。连接成功后状态圆圈会变成绿色。"},
            {"无法连接，该怎么办？",
             "1. 检查您的网络连接是否正常。\n2. 尝试列表中的其他服务器。\n3. 重启应用后再试一次。\n4. "
             "如果问题仍然存在，请通过联系标签页与我们联系。"},
            {"使用VPN后无法上网。",
             "如果由于网络问题或意外崩溃导致KORUvpn未能正常关闭，就可能出现这种情况。只需再次启动KORUvpn应用并正常"
             "关闭，即可重置网络设置并恢复原来的网络连接。"},
            {"可以注册多少台设备？",
             "这取决于您的订阅套餐。购买套餐时可以选择注册设备数（1-5台），选择的设备越多，折扣越高。"},
            {"超出了最大设备数。",
             "当所有设备名额都在使用时，在新设备上登录会自动注销最早的设备。\n\n1. "
             "在您要使用的设备上重新登录即可。\n2. 如果问题仍然存在，请尝试重置密码（这会注销所有设备）。"},
            {"以后可以更改套餐吗？",
             "可以，您可以随时升级或购买额外的时长。购买相同套餐会延长您的订阅期。设备数的变更将在当前周期结束后"
             "生效。"},
            {"如何取消订阅？", "一次性购买没有自动续费，期限结束后访问即终止。自动续订的订阅请联系客服取消。"},
            {"我的数据会被记录或存储吗？",
             "我们执行严格的无日志政策。我们不会跟踪、存储或分享您的浏览活动、DNS查询或连接时间。"},
        });
    // Reached for "en" and for codes that matched no branch, so the result is never an empty list.
    // Wrapped pieces must keep their trailing space, as in "encrypts your " before "traffic", or
    // two words would run together.
    return entries({
        {"What is KORUvpn?",
         "KORUvpn is a secure VPN service that protects your internet connection and privacy. It encrypts your "
         "traffic and routes it through our servers to keep your data safe on public Wi-Fi and at home."},
        {"How do I connect to the VPN?",
         "Simply select a server from the list and tap the large Connect button in the center of the main screen. "
         "The status circle will turn green when the connection is established."},
        {"I can't connect. What should I do?",
         "1. Check your internet connection is working.\n2. Try a different server from the list.\n3. Restart the "
         "app and try again.\n4. If the problem persists, please contact us via the Contact tab."},
        {"My internet stops working after using VPN.",
         "This can happen if KORUvpn was not shut down properly due to network issues or an unexpected crash. To "
         "restore your internet, simply launch the KORUvpn app again and close it normally — this will reset your "
         "network settings and restore your original internet connection."},
        {"How many devices can I register?",
         "It depends on your subscription plan. You can choose the number of registered devices when purchasing a "
         "plan (1-5 devices). The more devices you select, the higher the volume discount."},
        {"I exceeded the maximum number of devices.",
         "If you sign in from a new device when all device slots are in use, the oldest device will be "
         "automatically signed out.\n\n1. Simply sign in again on the device you want to use.\n2. If the problem "
         "persists, try resetting your password (this will sign you out from all devices)."},
        {"Can I change my plan later?",
         "Yes, you can upgrade or purchase additional time at any point. If you purchase the same plan, your "
         "subscription period will be extended. Changes to the device limit take effect after your current period "
         "ends."},
        {"How do I cancel my subscription?",
         "For one-time purchases, there is no recurring charge — your access simply expires at the end of the "
         "period. For recurring subscriptions, please contact support to cancel."},
        {"Is my data logged or stored?",
         "We operate a strict no-logs policy. We do not track, store, or share your browsing activity, DNS queries, "
         "or connection timestamps."},
    });
}

QString noticeTitle(const QString& lang) {
    // C++ evaluates the arguments first, so all four titles are converted and three are dropped.
    return pick(lang, u("주요 확인 사항"), u("Important Notice"), u("重要な注意事項"), u("重要注意事项"));
}

QString noticeBody(const QString& lang) {
    // A variant is two bullets with one break between them. The Korean one is written as three
    // literals but has a single separating comma, so the last two form one bullet.
    return pick(lang,
                lines({"• VPN 접속 정보는 서비스 개선을 위해 주기적으로 변경될 수 있습니다.",
                       "• 공유기, 모바일 데이터, 국제 네트워크 환경 등 네트워크 상황에 따라 접속 품질이 달라질 수 "
                       "있습니다."}),
                lines({"• VPN connection information is subject to change periodically for service improvement.",
                       "• Connection quality may vary depending on network conditions such as routers, mobile data, "
                       "and international network environments."}),
                lines({"• VPN接続情報はサービス改善のため定期的に変更される場合があります。",
                       "• ルーター、モバイルデータ、国際ネットワーク環境などのネットワーク状況により、接続品質が異なる"
                       "場合があります。"}),
                lines({"• 为改进服务，VPN连接信息可能会定期变更。",
                       "• 连接质量可能因路由器、移动数据和国际网络环境等网络状况而有所不同。"}));
}

// The section order is fixed here, and only the texts vary with the language. A call builds 3
// sections x 2 texts x 4 languages = 24 strings and keeps 6, so a caller that needs the result
// repeatedly does better to hold on to it.
QList<TermsSection> termsSections(const QString& lang) {
    // Sections are filled by position, title then body, with the same lang passed to both picks so
    // that they agree. The bodies have six, five and four bullets in each language; a changed
    // rule, such as the 20% fee or the 3 days, has to be changed in all four variants.
    return {
        {pick(lang, u("취소 및 환불 정책"), u("Cancellation & Refund Policy"), u("キャンセル・返金ポリシー"),
              u("取消及退款政策")),
         pick(lang,
              lines({"• 구매 후 3일 이내 미사용 상품은 전액 환불됩니다.",
                     "• 이용 기간이 1개월 미만인 경우 환불되지 않습니다.",
                     "• 취소 또는 환불 시 총 금액의 20%(시스템 설정비)는 환불되지 않습니다.",
                     "• 남은 금액은 사용한 일수를 제외하고 환불됩니다.",
                     "• 월 정기결제의 경우 해당 월의 요금은 환불되지 않습니다.",
                     "• 서비스를 이용하지 않을 경우 시스템에서 미리 구독을 해지해야 합니다."}),
              lines({"• A full refund is provided for unused products within 3 days of purchase.",
                     "• No refund is provided if the usage period is less than 1 month.",
                     "• Upon cancellation or refund, 20% of the total amount (system setup fee) is non-refundable.",
                     "• The remaining amount will be refunded minus the number of days used.",
                     "• For monthly recurring payments, the current month's fee is non-refundable.",
                     "• If you do not intend to use the service, you must cancel your subscription in advance "
                     "through the system."}),
              lines({"• 購入後3日以内の未使用の商品は全額返金されます。",
                     "• 利用期間が1か月未満の場合は返金されません。",
                     "• キャンセルまたは返金の際、総額の20%（システム設定費）は返金されません。",
                     "• 残額は利用日数分を差し引いて返金されます。",
                     "• 月額定期課金の場合、当月分の料金は返金されません。",
                     "• サービスを利用しない場合は、事前にシステムからサブスクリプションを解約する必要があります。"}),
              lines({"• 购买后3天内未使用的产品可全额退款。", "• 使用期限不足1个月的，不予退款。",
                     "• 取消或退款时，总金额的20%（系统设置费）不予退还。", "• 剩余金额扣除已使用天数后退还。",
                     "• 按月自动续费的，当月费用不予退还。", "• 如不打算继续使用服务，须提前通过系统取消订阅。"}))},
        {pick(lang, u("서비스 이용 약관"), u("Terms of Service"), u("サービス利用規約"), u("服务使用条款")),
         pick(lang,
              lines({"• 본 서비스는 가상 사설망(VPN)을 제공합니다.",
                     "• 이용자는 본 서비스를 불법적인 목적으로 사용할 수 없습니다.",
                     "• 서비스 이용으로 발생하는 문제에 대해 당사는 책임지지 않습니다.",
                     "• 당사는 사전 통지 없이 서비스를 변경하거나 중단할 수 있습니다.",
                     "• 이용자는 계정 정보를 타인과 공유할 수 없습니다."}),
              lines({"• This service provides a virtual private network (VPN).",
                     "• Users may not use this service for illegal purposes.",
                     "• We are not responsible for any issues arising from service use.",
                     "• We may modify or discontinue the service without prior notice.",
                     "• Users may not share account information with others."}),
              lines({"• 本サービスは仮想プライベートネットワーク（VPN）を提供します。",
                     "• 利用者は本サービスを違法な目的で使用してはなりません。",
                     "• サービスの利用により生じた問題について、当社は責任を負いません。",
                     "• 当社は事前の通知なくサービスを変更または中止することがあります。",
                     "• 利用者はアカウント情報を他人と共有してはなりません。"}),
              lines({"• 本服务提供虚拟专用网络（VPN）。", "• 用户不得将本服务用于非法目的。",
                     "• 对于因使用服务而产生的任何问题，我们不承担责任。",
                     "• 我们可能在不事先通知的情况下修改或终止服务。", "• 用户不得与他人共享账户信息。"}))},
        {pick(lang, u("개인정보 처리방침"), u("Privacy Policy"), u("プライバシーポリシー"), u("个人信息处理方针")),
         pick(lang,
              lines({"• 서비스에 필요한 최소한의 개인정보만 수집합니다.",
                     "• 수집된 정보는 서비스 제공 이외의 목적으로 사용되지 않습니다.",
                     "• 이용자는 언제든지 자신의 개인정보 열람, 수정, 삭제를 요청할 수 있습니다.",
                     "• 이용자 정보는 안전하게 관리되며 관련 법령에 따라 보관됩니다."}),
              lines({"• We collect only the minimum personal information necessary for the service.",
                     "• Collected information is not used for purposes other than service provision.",
                     "• Users may request to view, modify, or delete their personal information at any time.",
                     "• We securely manage user information and retain it in accordance with applicable laws."}),
              lines({"• サービスに必要な最小限の個人情報のみを収集します。",
                     "• 収集した情報はサービス提供以外の目的には使用しません。",
                     "• 利用者はいつでも自身の個人情報の閲覧、修正、削除を請求できます。",
                     "• 利用者の情報は安全に管理し、関連法令に従って保管します。"}),
              lines({"• 我们仅收集提供服务所需的最少个人信息。", "• 收集的信息不会用于提供服务以外的目的。",
                     "• 用户可随时要求查看、修改或删除其个人信息。",
                     "• 我们会安全地管理用户信息，并依照相关法律法规予以保存。"}))},
    };
}

}  // namespace support_texts
