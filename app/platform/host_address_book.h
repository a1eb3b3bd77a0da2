#pragma once

#include <QHostAddress>
#include <QList>
#include <QString>

class Preferences;

// The addresses each host name last resolved to, for the whole process. While
// the tunnel service blocks everything outside a tunnel that is not up yet, no
// name lookup gets out: the client then reaches its own service by the
// addresses the name had (with the name still checked by TLS), and names those
// addresses to the block as the ones to let out.
class HostAddressBook {
public:
    static void remember(const QString& host, const QList<QHostAddress>& addresses);
    // Empty when the name was never resolved.
    static QList<QHostAddress> addresses(const QString& host);
    static void forgetAll();

    // Keeps the book in `store` from now on (null: no longer), beginning with
    // what the store holds: a start under the lockdown has no lookup to learn
    // from, only what an earlier run learnt.
    static void keepIn(Preferences* store);
};
