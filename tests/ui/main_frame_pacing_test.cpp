// How smoothly the status circle's logo and halo move, counted from the
// frames the real main screen paints: the App library started through its
// entry point on virtual time, signed in against the sandbox service over
// TLS on loopback, connected through the host's channels and VpnManager to
// the simulated tunnel. Each painted frame of the logo records the instant of
// its cycle; from them come the frames per second at each speed and the
// largest step an orbit node makes between two frames.

#include <QApplication>
#include <QDeadlineTimer>
#include <QLineEdit>
#include <QPaintEvent>
#include <QPushButton>
#include <QVBoxLayout>
#include <cmath>
#include <cstdio>
#include <memory>
#include <numbers>

#include "app/app_router.h"
#include "app/components/auth_common.h"
#include "app/components/koru_vpn_logo.h"
#include "app/components/status_circle.h"
#include "app/koru_vpn_app.h"
#include "app/platform/client_settings.h"
#include "app/screens/account/native_login_screen.h"
#include "app/screens/main/vpn_provider_holder.h"
#include "app/screens/main/vpn_screen.h"
#include "async/virtual_scheduler.h"
#include "channels/messenger.h"
#include "host/platform_channels.h"
#include "host/simulated_tunnel_provider.h"
#include "host/vpn_manager.h"
#include "tests/support/sandbox_service.h"

extern "C" int koruvpn_app_entry(channels::BinaryMessenger*, QWidget*, async::Scheduler*);

namespace {

using namespace std::chrono_literals;

// One painted frame of the logo (or of the halo under it).
struct Frame {
    async::TimePoint at;
    LogoSpeed speed;
    double t;      // the logo's place in its cycle
    double pulse;  // the halo's scale
};

class FrameRecorder : public QObject {
public:
    FrameRecorder(StatusCircle* circle, async::Scheduler& clock) : _circle(circle), _clock(clock) {
        circle->logo()->installEventFilter(this);
        circle->installEventFilter(this);
    }
    std::vector<Frame> logo;
    std::vector<Frame> halo;
    bool recording = false;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Paint || !recording) return false;
        KoruVpnLogo* l = _circle->logo();
        const Frame f{_clock.now(), l->speed(), l->t(), _circle->pulse()};
        const QRegion& region = static_cast<QPaintEvent*>(event)->region();
        if (watched == l) logo.push_back(f);
        // The halo is painted in whichever pass covers the disc: the circle's
        // own, or the logo's where the logo covers the circle.
        const QRect disc = _circle->discRect().toAlignedRect().translated(watched == l ? -l->pos() : QPoint(0, 0));
        if (_circle->isPulsing() && (QRegion(disc) - region).isEmpty()) halo.push_back(f);
        return false;
    }

private:
    StatusCircle* _circle;
    async::Scheduler& _clock;
};

class FramePacing : public SandboxSuiteTest {
protected:
    async::VirtualScheduler scheduler;

    // Real replies come in through the event loop while virtual time moves
    // on in small steps, slower than real time, so that no time-out of the
    // client's falls due before the sandbox could answer.
    bool pumpUntil(const std::function<bool()>& done, int limitMs = 30000) {
        QDeadlineTimer deadline(limitMs);
        while (!done()) {
            if (deadline.hasExpired()) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            scheduler.advance(2ms);
        }
        return true;
    }
    // Virtual time on as the display sees it: each millisecond the event
    // loop paints what was asked for, and the frames painted meanwhile are
    // recorded.
    void play(FrameRecorder& frames, async::Duration d) {
        frames.recording = true;
        const async::TimePoint end = scheduler.now() + d;
        while (scheduler.now() < end) {
            scheduler.advance(1ms);
            QCoreApplication::processEvents();
        }
        frames.recording = false;
    }
};

// The frames of one speed: per second of virtual time, and the largest
// distance an outer node moved between two of them, in pixels of the screen.
struct Pace {
    double perSecond = 0;
    double largestStep = 0;
    double largestHaloStep = 0;
};

Pace paceOf(const std::vector<Frame>& frames, LogoSpeed speed, double logoSide, double discSize) {
    Pace pace;
    // The outer ring: radius 80 on the 200 grid; a node turns with the cycle.
    const double radius = 80 * logoSide / 200;
    const double halo = discSize * 1.09 / 2;
    double seconds = 0;
    int steps = 0;
    for (std::size_t i = 1; i < frames.size(); ++i) {
        const Frame& a = frames[i - 1];
        const Frame& b = frames[i];
        // Only frames that follow each other within one stretch of this speed.
        if (a.speed != speed || b.speed != speed || b.at - a.at > 200ms) continue;
        seconds += std::chrono::duration<double>(b.at - a.at).count();
        ++steps;
        double dt = std::abs(b.t - a.t);
        dt = std::min(dt, 1 - dt);
        pace.largestStep = std::max(pace.largestStep, 2 * radius * std::sin(std::numbers::pi * dt));
        pace.largestHaloStep = std::max(pace.largestHaloStep, halo * std::abs(b.pulse - a.pulse));
    }
    if (seconds > 0) pace.perSecond = steps / seconds;
    return pace;
}

TEST_F(FramePacing, TheLogoPaintsThirtyFramesASecondAtEverySpeedAndItsNodesNeverJump) {
    ASSERT_NE(sandbox, nullptr) << startError.toStdString();
    ClientSettings::setCurrent(sandbox->settings());
    channels::InProcessMessenger messenger(scheduler);
    host::VpnManager manager(std::make_shared<host::SimulatedTunnelProvider>(scheduler), scheduler);
    auto platform = std::make_shared<host::PlatformChannels>(manager);
    platform->setupChannels(messenger.hostSide());
    manager.setDelegate(platform);

    auto window = std::make_unique<QWidget>();
    auto* content = new QWidget(window.get());
    (new QVBoxLayout(window.get()))->addWidget(content);
    window->layout()->setContentsMargins(0, 0, 0, 0);
    ASSERT_EQ(koruvpn_app_entry(&messenger.appSide(), content, &scheduler), 0);
    auto* root = content->findChild<KoruVpnApp*>();
    ASSERT_NE(root, nullptr);
    ASSERT_TRUE(pumpUntil([&] {
        return root->router()->currentKey().startsWith(QStringLiteral("login_")) && !root->router()->isTransitioning();
    }));

    auto* login = qobject_cast<NativeLoginScreen*>(root->router()->currentScreen());
    ASSERT_NE(login, nullptr);
    login->emailField()->lineEdit()->setText(QStringLiteral("alice@koruvpn.test"));
    login->passwordField()->lineEdit()->setText(QStringLiteral("alice-pass-1"));
    login->signInButton()->click();
    VpnScreen* main = nullptr;
    ASSERT_TRUE(pumpUntil([&] {
        main = qobject_cast<VpnScreen*>(root->router()->currentScreen());
        return main && !root->router()->isTransitioning();
    })) << "no main screen after signing in";
    VpnProvider& provider = static_cast<VpnProviderHolder&>(root->provider()).provider();

    StatusCircle* circle = main->statusCircle();
    const double logoSide = circle->logo()->logoSize();
    FrameRecorder frames(circle, scheduler);
    play(frames, 2s);  // disconnected: the slow cycle

    main->connectButton()->click();
    ASSERT_TRUE(pumpUntil([&] { return provider.vpnState() == VpnState::connected; }))
        << "state " << vpnStateName(provider.vpnState()).toStdString();
    play(frames, 3s);  // connected: the fast cycle, with the halo
    // The normal cycle belongs to "connecting", which the simulated tunnel
    // passes through in a moment: shown on its own for as long.
    circle->setState(VpnState::connecting);
    play(frames, 2s);
    circle->setState(provider.vpnState());

    for (const LogoSpeed speed : {LogoSpeed::slow, LogoSpeed::normal, LogoSpeed::fast}) {
        SCOPED_TRACE(static_cast<int>(speed));
        const Pace pace = paceOf(frames.logo, speed, logoSide, circle->discSize());
        RecordProperty(("frames_per_second_speed" + std::to_string(static_cast<int>(speed))).c_str(),
                       std::to_string(pace.perSecond));
        RecordProperty(("largest_node_step_px_speed" + std::to_string(static_cast<int>(speed))).c_str(),
                       std::to_string(pace.largestStep));
        std::printf("frame pacing: speed %d, %.1f frames a second, largest node step %.2f px\n",
                    static_cast<int>(speed), pace.perSecond, pace.largestStep);
        EXPECT_GE(pace.perSecond, 29.5);
        EXPECT_LE(pace.largestStep, 3.0);
    }
    // The halo moves in the frames of the fast logo, as smoothly.
    const Pace halo = paceOf(frames.halo, LogoSpeed::fast, logoSide, circle->discSize());
    RecordProperty("halo_frames_per_second", std::to_string(halo.perSecond));
    RecordProperty("largest_halo_step_px", std::to_string(halo.largestHaloStep));
    std::printf("frame pacing: halo %.1f frames a second, largest step %.2f px\n", halo.perSecond,
                halo.largestHaloStep);
    EXPECT_GE(halo.perSecond, 29.5);
    EXPECT_LE(halo.largestHaloStep, 1.0);

    // Hidden, nothing is painted and nothing waits to paint.
    window->hide();
    const std::size_t painted = frames.logo.size();
    play(frames, 1s);
    EXPECT_EQ(frames.logo.size(), painted);

    window.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace
