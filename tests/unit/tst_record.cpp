// The record of a run and the history file it goes into: where it lives, what a record says,
// and that a record is appended whole, on a line of its own, or not at all.
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>

#include "runrecord.h"
#include "simprocess.h"
#include "testenv.h"

namespace {

RunRecord sample(int n) {
    RunRecord record;
    record.started = QDateTime::currentDateTimeUtc();
    record.durationMs = 1500;
    record.version = "1.4";
    record.device = "/dev/ttyUSB0";
    record.result = QStringLiteral("record %1").arg(n);
    record.log = QStringList{"Initalizing", QString(200, 'x')};
    return record;
}

QByteArray contents(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestRecord : public QObject {
    Q_OBJECT

private slots:
    void theStateFolderDecidesWhereTheHistoryLives() {
        QTemporaryDir dir;
        {
            const EnvGuard state("XDG_STATE_HOME", dir.filePath("state"));
            QCOMPARE(RunHistory::DefaultPath(),
                     dir.filePath("state") + "/zidari-update/history.jsonl");
        }
        const EnvGuard home("HOME", dir.path());
        for (const QByteArray& state : {QByteArray(), QByteArray("relative/state")}) {
            const EnvGuard unusable("XDG_STATE_HOME", state);
            QCOMPARE(RunHistory::DefaultPath(),
                     dir.path() + "/.local/state/zidari-update/history.jsonl");
        }
    }

    void aRecordSaysHowTheRunEnded() {
        RunRecord record = sample(1);
        record.baudRate = 38400;
        record.readBack = RunRecord::ReadBack::Matched;
        const QJsonObject json = QJsonDocument::fromJson(record.toJsonLine()).object();
        QCOMPARE(json["duration_s"].toDouble(), 1.5); // seconds
        QCOMPARE(json["port"].toObject()["baud"].toInt(), 38400);
        QCOMPARE(json["read_back"].toString(), QString("matched"));
        QVERIFY(json["port"].toObject()["com"].isNull());
        record.readBack = RunRecord::ReadBack::NotAsked;
        QVERIFY(QJsonDocument::fromJson(record.toJsonLine()).object()["read_back"].isNull());
        // Every outcome has a word of its own.
        QStringList words;
        for (auto outcome : {RunRecord::Outcome::Flashed, RunRecord::Outcome::StepFailed,
                             RunRecord::Outcome::PortFailed, RunRecord::Outcome::ImageRefused,
                             RunRecord::Outcome::ImageUnreadable, RunRecord::Outcome::Aborted})
            words << RunRecord::OutcomeName(outcome);
        QCOMPARE(words, QStringList({"flashed", "step failed", "port failed", "image refused",
                                     "image unreadable", "aborted"}));
    }

    // A half line that another program left at the end: the next record goes on a line of its
    // own, and every other line stays a record.
    void aRecordStartsOnALineOfItsOwn() {
        QTemporaryDir dir;
        const QString path = dir.filePath("history.jsonl");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(sample(0).toJsonLine() + "\n{\"start\":\"2026-");
        file.close();
        RunHistory history(path);
        QVERIFY(history.Append(sample(1)));
        QVERIFY(history.Append(sample(2)));
        const QList<QByteArray> lines = contents(path).split('\n');
        QCOMPARE(lines.size(), 5);
        QCOMPARE(lines[1], QByteArray("{\"start\":\"2026-"));
        QCOMPARE(QJsonDocument::fromJson(lines[2])["result"].toString(), QString("record 1"));
        QCOMPARE(QJsonDocument::fromJson(lines[3])["result"].toString(), QString("record 2"));
        QCOMPARE(lines[4], QByteArray());
    }

    // Runs that end together: every record whole and present.
    void severalWritersAtOnce() {
        QTemporaryDir dir;
        const QString path = dir.filePath("history.jsonl");
        constexpr int Writers = 8, Records = 40;
        std::vector<std::thread> writers;
        for (int w = 0; w < Writers; ++w)
            writers.emplace_back([&, w] {
                RunHistory history(path);
                for (int r = 0; r < Records; ++r)
                    history.Append(sample(w * 1000 + r));
            });
        for (std::thread& writer : writers)
            writer.join();
        QSet<QString> results;
        for (const QJsonObject& record : ReadJsonLines(path))
            results << record["result"].toString();
        QCOMPARE(results.size(), Writers * Records);
        QCOMPARE(contents(path).count('\n'), Writers * Records);
    }

    // A record that does not fit leaves nothing of itself, and says why as the system does.
    void aRecordThatCannotBeWrittenWholeLeavesNothing() {
        QTemporaryDir dir;
        const QString path = dir.filePath("history.jsonl");
        RunHistory history(path);
        QVERIFY(history.Append(sample(1)));
        const QByteArray before = contents(path);

        rlimit saved{};
        QCOMPARE(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        const auto previous = std::signal(SIGXFSZ, SIG_IGN);
        rlimit tight = saved;
        tight.rlim_cur = rlim_t(before.size() + 100); // room for part of a record
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &tight), 0);
        const bool appended = history.Append(sample(2));
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previous);

        QVERIFY(!appended);
        QCOMPARE(history.Error(), QString("File too large"));
        QCOMPARE(contents(path), before);
    }

    // A history that is no regular file is refused at once, a named pipe without waiting for
    // a reader.
    void whatIsNoFileIsRefused() {
        QTemporaryDir dir;
        const QString fifo = dir.filePath("fifo");
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        for (const QString& path : {fifo, dir.path()}) {
            RunHistory history(path);
            QVERIFY(!history.Append(sample(1)));
            QCOMPARE(history.Error(), path + " is not a regular file");
        }
    }
};

ZIDARI_TEST_MAIN_WITH(QCoreApplication, TestRecord)
#include "tst_record.moc"
