#pragma once

// Processes by their parent links in /proc: what a process started, and
// whether they have ended.

#include <QDir>
#include <QFile>
#include <QList>
#include <QMap>

namespace process_tree {

struct Entry {
    qint64 parent = 0;
    char state = '?';
    QByteArray name;  // at most 15 bytes, as the kernel keeps it
};

// "pid (comm) state ppid ...": the name may hold spaces and brackets, the
// state follows its last ")".
inline bool read(qint64 pid, Entry* out) {
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return false;
    const QByteArray stat = f.readAll();
    const qsizetype open = stat.indexOf('(');
    const qsizetype close = stat.lastIndexOf(')');
    if (open < 0 || close < open) return false;
    out->name = stat.mid(open + 1, close - open - 1);
    const QList<QByteArray> rest = stat.mid(close + 2).split(' ');
    if (rest.size() < 2 || rest[0].isEmpty()) return false;
    out->state = rest[0][0];
    out->parent = rest[1].toLongLong();
    return true;
}

// The descendants of `root`, at any depth, not `root` itself.
inline QList<qint64> descendants(qint64 root) {
    QMap<qint64, qint64> parent;
    for (const QString& name : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool ok = false;
        const qint64 pid = name.toLongLong(&ok);
        Entry e;
        if (ok && read(pid, &e)) parent[pid] = e.parent;
    }
    QList<qint64> out;
    for (auto it = parent.cbegin(); it != parent.cend(); ++it) {
        qint64 p = it.value();
        for (int depth = 0; depth < 16 && p > 1; ++depth) {
            if (p == root) {
                out.append(it.key());
                break;
            }
            p = parent.value(p, 0);
        }
    }
    return out;
}

// Gone, or a zombie nobody has collected yet: it runs no more.
inline bool ended(qint64 pid) {
    Entry e;
    return !read(pid, &e) || e.state == 'Z' || e.state == 'X';
}

inline QList<qint64> running(const QList<qint64>& pids) {
    QList<qint64> out;
    for (qint64 pid : pids)
        if (!ended(pid)) out.append(pid);
    return out;
}

}  // namespace process_tree
