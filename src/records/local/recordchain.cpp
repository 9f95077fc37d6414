#include "recordchain.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QUuid>

#include "runrecord.h"
#include "wholefile.h"

namespace {

// A program that holds the chain longer than this is stuck: the record goes on outside it
// rather than wait.
constexpr int LockMs = 3000;

} // namespace

RecordChain::RecordChain(QString path) : m_path(std::move(path)) {}

QString RecordChain::DefaultPath() {
    return QFileInfo(RunHistory::DefaultPath()).absolutePath() + QStringLiteral("/chain.json");
}

QString RecordChain::OfflinePath() {
    return QFileInfo(RunHistory::DefaultPath()).absolutePath() +
           QStringLiteral("/chain-offline.json");
}

bool RecordChain::Append(RunRecord& record, const std::function<bool(const QByteArray& line)>& keep,
                         QString& error) {
    const auto outside = [&](const QString& why) {
        error = QStringLiteral("the chain of records %1: %2").arg(m_path, why);
        record.chainId.clear();
        record.chainSeq = 0;
        record.chainPrev.clear();
        keep(record.toJsonLine());
        return false;
    };
    if (!QDir().mkpath(QFileInfo(m_path).absolutePath()))
        return outside(QStringLiteral("cannot create its folder"));
    QLockFile lock(m_path + QStringLiteral(".lock"));
    if (!lock.tryLock(LockMs))
        return outside(lock.error() == QLockFile::LockFailedError
                           ? QStringLiteral("another program holds it")
                           : QStringLiteral("cannot lock it"));

    QFile file(m_path);
    QJsonObject head;
    if (file.open(QIODevice::ReadOnly)) head = QJsonDocument::fromJson(file.readAll()).object();
    file.close();
    // A head that is gone or unreadable starts a chain of its own: the check of the chains
    // then shows where one ended and the next began.
    QByteArray id = head["id"].toString().toLatin1();
    qint64 seq = qint64(head["seq"].toDouble());
    if (QUuid::fromString(QLatin1String(id)).isNull() || seq < 0) {
        id = QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
        seq = 0;
        head = {};
    }
    record.chainId = id;
    record.chainSeq = seq + 1;
    record.chainPrev = head["last"].toString().toLatin1();
    const QByteArray line = record.toJsonLine();
    if (!keep(line)) return false; // kept nowhere: the chain stays where it was

    const QByteArray text =
        QJsonDocument(
            QJsonObject{
                {"id", QString::fromLatin1(id)},
                {"seq", double(seq + 1)},
                {"last", QString::fromLatin1(
                             QCryptographicHash::hash(line, QCryptographicHash::Sha256).toHex())}})
            .toJson(QJsonDocument::Compact);
    QString trouble;
    if (!WriteWholeFile(m_path, text, trouble)) {
        error = QStringLiteral("the chain of records %1").arg(trouble);
        return false;
    }
    return true;
}
