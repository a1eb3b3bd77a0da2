#pragma once

// The test bed as the koruvpn-tunneld tests use it: server 1 knows a key of
// the client's own, the service writes its resolver settings to a stand-in
// file (so the machine's own network is never touched), and the client
// namespace's routes, rules and resolver file are recorded before the test.
// TunneldOnBed adds the service in the client namespace and the host's side
// (VpnManager on a TunneldProvider, the platform channels) on this process's
// messenger.

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <memory>

#include "async/qt_scheduler.h"
#include "channels/messenger.h"
#include "host/host_log.h"
#include "host/platform_channels.h"
#include "host/tunneld_provider.h"
#include "host/vpn_manager.h"
#include "tests/support/testbed.h"
#include "tests/support/tunneld_process.h"

using realtime::waitFor;

class BedWithClientKey : public TestBedTest {
protected:
    void SetUp() override {
        TestBedTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(_dir.isValid());
        _resolver = _dir.filePath("resolv.conf");
        QFile f(_resolver);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("nameserver 10.99.0.1\noptions edns0\n");
        f.close();
        const auto keys = TestBed::generateKeyPair();
        _clientPrivate = keys.first;
        ASSERT_TRUE(bed().addPeer(1, keys.second, "10.7.1.2"));
        _before = TestBed::snapshot(bed().clientNs(), _resolver);
    }

    QTemporaryDir _dir;
    QString _resolver, _clientPrivate, _before;
};

class TunneldOnBed : public BedWithClientKey {
protected:
    void SetUp() override {
        BedWithClientKey::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(_tunneld.start(_dir.path(), "kh" + bed().prefix().right(10), _resolver, bed().clientNs()))
            << _tunneld.error().toStdString();
    }
    void TearDown() override {
        _platform.reset();
        _vpn.reset();
        _tunneld.stop();
        TestBedTest::TearDown();
    }

    void startHost(host::VpnManager::Options options = {}) {
        _vpn = std::make_unique<host::VpnManager>(
            std::make_shared<host::TunneldProvider>(_tunneld.socketPath(), _sched), _sched, options);
        _platform = std::make_shared<host::PlatformChannels>(*_vpn);
        _platform->setupChannels(_messenger.hostSide());
        _vpn->setDelegate(_platform);
    }

    TunneldProcess _tunneld;
    hostlog::Capture _log;
    async::QtScheduler _sched;
    channels::InProcessMessenger _messenger{_sched};
    std::unique_ptr<host::VpnManager> _vpn;
    std::shared_ptr<host::PlatformChannels> _platform;
};
