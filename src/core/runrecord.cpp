/*
 * Turns a RunRecord into one compact JSON line and appends it to the history file. toJsonLine
 * names the enums through OutcomeName, ReadBackName and failureCode. RunHistory::Keep calls
 * Append, which goes through AppendLine: AppendLine creates the folder, then passes the line to
 * HistoryFile::Append, which leaves its reason in m_error for Error() and for Keep's trouble line.
 */
#include "runrecord.h"

#include "historyfile.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#ifdef Q_OS_UNIX
#include <pwd.h>
#include <unistd.h>
#endif

QString RunRecord::CurrentUser() {
#ifdef Q_OS_UNIX
    // The system's account the program runs as: what the environment says may be anything.
    if (const passwd* account = ::getpwuid(::geteuid()))
        return QString::fromLocal8Bit(account->pw_name);
    // When the effective user id has no password entry, the number itself is returned, for example
    // "1000".
    return QString::number(::geteuid());
#else
    // Elsewhere the name comes from the USERNAME environment variable, which may be empty.
    return qEnvironmentVariable("USERNAME");
#endif
}

QString RunRecord::OutcomeName(Outcome outcome) {
    switch (outcome) {
    case Outcome::Flashed: return QStringLiteral("flashed");
    case Outcome::StepFailed: return QStringLiteral("step failed");
    case Outcome::PortFailed: return QStringLiteral("port failed");
    case Outcome::ImageRefused: return QStringLiteral("image refused");
    case Outcome::ImageUnreadable: return QStringLiteral("image unreadable");
    case Outcome::Aborted: return QStringLiteral("aborted");
    }
    return {};
}

QString RunRecord::ReadBackName(ReadBack readBack) {
    switch (readBack) {
    case ReadBack::NotAsked: return {};
    case ReadBack::NotReached: return QStringLiteral("not reached");
    case ReadBack::Matched: return QStringLiteral("matched");
    case ReadBack::Differs: return QStringLiteral("differs");
    case ReadBack::Unreadable: return QStringLiteral("unreadable");
    }
    return {};
}

QString RunRecord::failureCode() const {
    if (outcome == Outcome::Flashed) return {};
    // A run that ended without its step saying why failed all the same.
    return FailureCodeName(code == FailureCode::None ? FailureCode::Other : code);
}

QByteArray RunRecord::toJsonLine() const {
    QJsonObject image;
    image["name"] = imageName;
    // An unset value becomes JSON null rather than being left out, so each of these keys appears
    // in every line; a size of -1 means the image was not read.
    image["size"] = imageSize < 0 ? QJsonValue() : QJsonValue(double(imageSize));
    image["sha256"] = imageSha256.isEmpty() ? QJsonValue() : QJsonValue(QString(imageSha256));
    QJsonObject port;
    port["com"] = comNumber > 0 ? QJsonValue(comNumber) : QJsonValue();
    port["device"] = device;
    port["baud"] = baudRate > 0 ? QJsonValue(baudRate) : QJsonValue();

    QJsonObject record;
    record["start"] = started.toUTC().toString(Qt::ISODateWithMs);
    // Milliseconds become fractional seconds: 1500 gives 1.5.
    record["duration_s"] = double(durationMs) / 1000.0;
    record["version"] = version;
    record["port"] = port;
    record["image"] = image;
    record["outcome"] = OutcomeName(outcome);
    record["result"] = result;
    const QString readBackName = ReadBackName(readBack);
    record["read_back"] = readBackName.isEmpty() ? QJsonValue() : QJsonValue(readBackName);
    record["block_size"] = blockSize > 0 ? QJsonValue(blockSize) : QJsonValue();
    const auto orNull = [](const QString& text) {
        return text.isEmpty() ? QJsonValue() : QJsonValue(text);
    };
    record["line"] = orNull(line);
    record["fixture"] = orNull(fixture);
    record["shift"] = orNull(shift);
    record["record_id"] = orNull(QString::fromLatin1(id));
    record["serial"] = orNull(serial);
    record["attempt"] = attempt > 0 ? QJsonValue(attempt) : QJsonValue();
    record["computer"] = orNull(computer);
    record["user"] = orNull(user);
    // A flashed run gets a null stage, even when the stage field was left set.
    record["stage"] = orNull(outcome == Outcome::Flashed ? QString() : StageName(stage, block));
    record["code"] = orNull(failureCode());
    record["log"] = QJsonArray::fromStringList(log);
    // The release, again and chain objects are left out altogether when unset, unlike the keys
    // above, which become null.
    if (!releaseVia.isEmpty()) {
        QJsonObject release{{"sha256", QString::fromLatin1(imageSha256)},
                            {"confirmed", releaseConfirmed.toUTC().toString(Qt::ISODateWithMs)},
                            {"via", releaseVia}};
        if (releaseRecalled.isValid())
            release["recalled"] = releaseRecalled.toUTC().toString(Qt::ISODateWithMs);
        record["release"] = release;
    }
    if (!againWhy.isEmpty()) record["again"] = QJsonObject{{"why", againWhy}};
    // Only a chained record, with chainSeq from 1, gets this object; the first record in a chain
    // has a null prev.
    if (chainSeq > 0)
        record["chain"] =
            QJsonObject{{"id", QString::fromLatin1(chainId)},
                        {"seq", double(chainSeq)},
                        {"prev", chainPrev.isEmpty() ? QJsonValue()
                                                     : QJsonValue(QString::fromLatin1(chainPrev))}};
    return QJsonDocument(record).toJson(QJsonDocument::Compact);
}

QString RunHistory::DefaultPath() {
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    // A relative XDG_STATE_HOME is treated as unset, so the history never depends on the working
    // directory.
    if (state.isEmpty() || QDir::isRelativePath(state))
        state = QDir::homePath() + QStringLiteral("/.local/state");
    return state + QStringLiteral("/zidari-update/history.jsonl");
}

bool RunHistory::Append(const RunRecord& record) { return AppendLine(record.toJsonLine()); }

bool RunHistory::AppendLine(const QByteArray& line) {
    // Clearing first means Error() never shows an earlier call's reason after a success.
    m_error.clear();
    // mkpath also succeeds when the folder already exists; opening with O_CREAT creates the file
    // but not a missing folder.
    if (!QDir().mkpath(QFileInfo(m_path).absolutePath())) {
        m_error = QStringLiteral("cannot create the folder of %1").arg(m_path);
        return false;
    }
    return HistoryFile::Append(m_path, line, m_error);
}

RecordSink::Kept RunHistory::Keep(RunRecord& record) {
    Kept kept;
    if (!Append(record)) {
        kept.troubles << QStringLiteral("the history %1: %2").arg(m_path, m_error);
        // The history is this sink's only place, so a failed append leaves the record nowhere.
        // Keep leaves the chain fields untouched.
        kept.nowhere = true;
    }
    return kept;
}
