#include "labelclaims.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>

#include "runrecord.h"
#include "wholefile.h"

LabelClaims::LabelClaims(QString folder) : m_folder(std::move(folder)) {}

LabelClaims::~LabelClaims() {
    // Given back with the program: a claim's word of who holds it goes with it.
    while (!m_held.empty())
        Release(m_held.begin()->first);
}

QString LabelClaims::DefaultFolder() {
    return QFileInfo(RunHistory::DefaultPath()).absolutePath() + QStringLiteral("/claims");
}

QString LabelClaims::pathOf(const QString& serial) const {
    return m_folder + '/' +
           QString::fromLatin1(
               QCryptographicHash::hash(serial.toUtf8(), QCryptographicHash::Sha256).toHex()) +
           QStringLiteral(".lock");
}

LabelClaims::Claimed LabelClaims::Claim(const QString& serial, const QString& holder,
                                        QString& heldBy) {
    if (Holds(serial)) {
        heldBy = m_holders.value(serial);
        return Claimed::Held;
    }
    if (!QDir().mkpath(m_folder)) {
        heldBy = QStringLiteral("cannot create %1").arg(m_folder);
        return Claimed::Impossible;
    }
    const QString path = pathOf(serial);
    auto lock = std::make_unique<QLockFile>(path);
    // A claim lasts as long as its unit's run, however long: only a claim whose program has
    // died is stale.
    lock->setStaleLockTime(0);
    if (!lock->tryLock(0)) {
        if (lock->error() != QLockFile::LockFailedError) {
            heldBy = QStringLiteral("cannot lock a file in %1").arg(m_folder);
            return Claimed::Impossible;
        }
        QFile who(path + QStringLiteral(".holder"));
        qint64 pid = 0;
        QString host, application;
        lock->getLockInfo(&pid, &host, &application);
        heldBy =
            who.open(QIODevice::ReadOnly) ? QString::fromUtf8(who.readAll()).trimmed() : QString();
        if (heldBy.isEmpty()) heldBy = QStringLiteral("%1, process %2").arg(application).arg(pid);
        return Claimed::Held;
    }
    // Who holds it, for another program's operator; a stale word here is harmless, since it is
    // read only while the lock is held.
    QString error;
    WriteWholeFile(path + QStringLiteral(".holder"), holder.toUtf8(), error);
    m_held[serial] = std::move(lock);
    m_holders.insert(serial, holder);
    return Claimed::Yes;
}

void LabelClaims::Release(const QString& serial) {
    const auto held = m_held.find(serial);
    if (held == m_held.end()) return;
    QFile::remove(pathOf(serial) + QStringLiteral(".holder"));
    m_held.erase(held); // unlocks
    m_holders.remove(serial);
}
