// What a line computer keeps and knows of its own records, without a database: each record
// kept in the spool and the history each on its own, in one chain across programs; a label
// held by one unit at a time; and the interlock's answer from the history and the spool, read
// as records (labels with quotes and backslashes included).
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include <csignal>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "factoryrecords.h"
#include "factorysink.h"
#include "image.h"
#include "labelclaims.h"
#include "localrecords.h"
#include "recordchain.h"
#include "runrecord.h"
#include "simprocess.h"
#include "testenv.h"

namespace {

RunRecord record(const QString& serial, bool flashed, const QString& sha256 = "aa11") {
    static int n = 0;
    RunRecord r;
    r.id = QStringLiteral("00000000-0000-4000-8000-%1").arg(++n, 12, 10, QChar('0')).toLatin1();
    r.started = QDateTime::currentDateTimeUtc().addSecs(n);
    r.serial = serial;
    r.attempt = serial.isEmpty() ? 0 : 1;
    r.imageSha256 = sha256.toLatin1();
    r.outcome = flashed ? RunRecord::Outcome::Flashed : RunRecord::Outcome::StepFailed;
    r.fixture = "F1";
    return r;
}

QByteArray sha256(const QByteArray& bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

// A line computer's state folder of its own, and its sink.
struct Computer {
    QTemporaryDir dir;
    QString state() const { return dir.filePath("state"); }
    QString history() const { return dir.filePath("state/history.jsonl"); }
    RecordSpool spool() const { return RecordSpool(dir.filePath("state/unsent")); }
    RecordChain chain() const { return RecordChain(dir.filePath("state/chain.json")); }
    FactorySink sink(bool spooled = true) const {
        return FactorySink(history(), spooled, spool(), chain());
    }
};

} // namespace

class TestLocalRecords : public QObject {
    Q_OBJECT

private slots:
    // The history or the spool may be unable to take a record: the other still does, and the
    // sink says which did not and why. Only when neither does is the record nowhere.
    void aRecordGoesWhereverItCan_data() {
        QTest::addColumn<QString>("broken");
        QTest::addColumn<QString>("said");
        QTest::newRow("the history is a directory") << "history"
                                                    << "is not a regular file";
        QTest::newRow("the spool's folder is a file") << "spool"
                                                      << "cannot create";
        QTest::newRow("both") << "both"
                              << "";
    }
    void aRecordGoesWhereverItCan() {
        QFETCH(QString, broken);
        QFETCH(QString, said);
        Computer pc;
        QVERIFY(QDir().mkpath(pc.state()));
        if (broken != "spool") QVERIFY(QDir().mkpath(pc.history()));
        if (broken != "history") QVERIFY(WriteFile(pc.spool().Folder(), "not a folder"));
        FactorySink sink = pc.sink();
        int heard = 0;
        sink.setKeptHandler([&](const RunRecord&) { ++heard; });
        RunRecord r = record("ZD-1", true);
        const RecordSink::Kept kept = sink.Keep(r);
        QCOMPARE(kept.nowhere, broken == "both");
        QCOMPARE(heard, broken == "both" ? 0 : 1);
        const QString troubles = kept.troubles.join('\n');
        QVERIFY2(troubles.contains(said), qPrintable(troubles));
        if (broken == "history") {
            QVERIFY(troubles.contains("the history " + pc.history()));
            QCOMPARE(pc.spool().Pending().size(), 1);
            QCOMPARE(QJsonDocument::fromJson(ReadFile(pc.spool().Pending().first()))
                         .object()["serial"]
                         .toString(),
                     QString("ZD-1"));
        }
        if (broken == "spool") QCOMPARE(ReadJsonLines(pc.history()).size(), 1);
    }

    // A spool on a disk that cannot hold the record says so, and leaves no empty file that
    // would pass for a record.
    void aFullDiskIsNoRecord() {
        QTemporaryDir dir;
        QProcess writer;
        writer.setChildProcessModifier([] {
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{512, 512};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        });
        writer.start(QCoreApplication::applicationFilePath(), {"-spool-record", dir.path()});
        QVERIFY(writer.waitForFinished(30000));
        QCOMPARE(writer.exitCode(), 1);
        QVERIFY2(writer.readAllStandardOutput().contains(dir.path().toLocal8Bit()), "no reason");
        QVERIFY(RecordSpool(dir.path()).Pending().isEmpty());
    }

    // Every record names its place in the computer's chain: its number, and the SHA-256 of the
    // record before, as it was written; a second program on the computer goes on with the same
    // chain; the spool and the history hold the same bytes.
    void theRecordsFormAChain() {
        Computer pc;
        {
            FactorySink first = pc.sink();
            for (const char* serial : {"A", "B"}) {
                RunRecord r = record(serial, true);
                QVERIFY(first.Keep(r).complete());
            }
        }
        FactorySink second = pc.sink(); // another program, later
        RunRecord r = record("C", false);
        QVERIFY(second.Keep(r).complete());

        QFile file(pc.history());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = file.readAll().trimmed().split('\n');
        QCOMPARE(lines.size(), 3);
        QString id;
        for (int i = 0; i < 3; ++i) {
            const QJsonObject chain =
                QJsonDocument::fromJson(lines[i]).object()["chain"].toObject();
            QCOMPARE(chain["seq"].toInt(), i + 1);
            if (i == 0) {
                id = chain["id"].toString();
                QVERIFY(chain["prev"].isNull());
            } else {
                QCOMPARE(chain["id"].toString(), id);
                QCOMPARE(chain["prev"].toString(), QString(sha256(lines[i - 1])));
            }
        }
        for (const QString& spooled : pc.spool().Pending())
            QVERIFY(lines.contains(ReadFile(spooled).trimmed()));
    }

    // Runs made with no database set up (zidari-flash without ZIDARI_RECORDS) take places in a
    // chain of their own: the chain that reaches the database has no gap for them, which its
    // audit would name as records removed.
    void runsWithoutADatabaseHaveAChainOfTheirOwn() {
        const QString history = RunHistory::DefaultPath();
        const auto keep = [&](bool toDatabase, const char* serial) {
            FactorySink sink(history, toDatabase); // each run its own program, as they are
            RunRecord r = record(serial, true);
            QVERIFY(sink.Keep(r).complete());
        };
        keep(true, "D-1");
        keep(false, "L-1");
        keep(true, "D-2");
        keep(false, "L-2");
        keep(true, "D-3");
        QMap<QString, QList<int>> places; // each chain's places, by the serials' first letter
        QMap<QString, QString> chains;
        for (const QJsonObject& r : ReadJsonLines(history)) {
            const QString kind = r["serial"].toString().left(1);
            places[kind] << r["chain"]["seq"].toInt();
            chains[kind] = r["chain"]["id"].toString();
        }
        QCOMPARE(places["D"], (QList<int>{1, 2, 3}));
        QCOMPARE(places["L"], (QList<int>{1, 2}));
        QVERIFY(chains["D"] != chains["L"]);
        QCOMPARE(RecordSpool().Pending().size(), 3);
        QVERIFY(QFile::exists(RecordChain::DefaultPath()));
        QVERIFY(QFile::exists(RecordChain::OfflinePath()));
    }

    // Two programs keep records at once: the chain has no number twice and no gap.
    void twoProgramsShareTheChain() {
        Computer pc;
        const QString program = QCoreApplication::applicationFilePath();
        QList<QProcess*> writers;
        for (int n = 0; n < 2; ++n) {
            auto* writer = new QProcess(this);
            writer->start(program, {"-write-records", pc.state(), "25"});
            writers << writer;
        }
        for (QProcess* writer : writers) {
            QVERIFY(writer->waitForFinished(60000));
            QCOMPARE(writer->exitCode(), 0);
        }
        QList<int> numbers;
        for (const QJsonObject& r : ReadJsonLines(pc.history()))
            numbers << r["chain"]["seq"].toInt();
        std::sort(numbers.begin(), numbers.end());
        QCOMPARE(numbers.size(), 50);
        for (int i = 0; i < numbers.size(); ++i)
            QCOMPARE(numbers[i], i + 1);
    }

    // One label, one unit: a label held by a unit is refused to any other, in this program or
    // another, and says who holds it; given back, it can be claimed again; a program that dies
    // gives its labels back.
    void oneLabelGoesToOneUnit() {
        QTemporaryDir dir;
        LabelClaims board(dir.path()), station(dir.path());
        QString heldBy;
        QCOMPARE(board.Claim("ZD-7", "Fixture 1 of Line 2", heldBy), LabelClaims::Claimed::Yes);
        QCOMPARE(board.Claim("ZD-7", "Fixture 2 of Line 2", heldBy), LabelClaims::Claimed::Held);
        QCOMPARE(heldBy, QString("Fixture 1 of Line 2"));
        QCOMPARE(station.Claim("ZD-7", "zidari-flash", heldBy), LabelClaims::Claimed::Held);
        QCOMPARE(heldBy, QString("Fixture 1 of Line 2"));
        QCOMPARE(station.Claim("ZD-8", "zidari-flash", heldBy), LabelClaims::Claimed::Yes);
        board.Release("ZD-7");
        QCOMPARE(station.Claim("ZD-7", "zidari-flash", heldBy), LabelClaims::Claimed::Yes);

        QProcess holder;
        holder.start(QCoreApplication::applicationFilePath(), {"-hold-label", dir.path(), "ZD-9"});
        QVERIFY(holder.waitForReadyRead(30000));
        QCOMPARE(board.Claim("ZD-9", "Fixture 1 of Line 2", heldBy), LabelClaims::Claimed::Held);
        QCOMPARE(heldBy, QString("another board"));
        holder.kill();
        QVERIFY(holder.waitForFinished(30000));
        QCOMPARE(board.Claim("ZD-9", "Fixture 1 of Line 2", heldBy), LabelClaims::Claimed::Yes);

        // A folder where no claim can be made: no label is given at all.
        QVERIFY(WriteFile(dir.filePath("not-a-folder"), "x"));
        LabelClaims nowhere(dir.filePath("not-a-folder"));
        QCOMPARE(nowhere.Claim("ZD-10", "Fixture 1 of Line 2", heldBy),
                 LabelClaims::Claimed::Impossible);
        QVERIFY2(heldBy.contains(dir.filePath("not-a-folder")), qPrintable(heldBy));
    }

    // The interlock's answer from this computer's own records: a flashed run counts (the last
    // one is named), a failed one is an attempt and no obstacle, another image flashed is an
    // update (one that failed is not); labels are found as they are, quotes and backslashes
    // included; a record only in the spool counts, and so does one set aside there; a record
    // appended since the last question is seen.
    void theLocalRecordsAnswer_data() {
        QTest::addColumn<QString>("serial");
        QTest::newRow("plain") << "ZD-0042";
        QTest::newRow("quotes and a backslash") << "A\"B\\C'D";
        QTest::newRow("looks like JSON") << "\",\"serial\":\"X";
    }
    void theLocalRecordsAnswer() {
        QFETCH(QString, serial);
        Computer pc;
        FactorySink sink = pc.sink();
        LocalRecords local(pc.history(), pc.spool());
        QVERIFY(!local.Lookup(serial, "aa11").flashed);

        RunRecord failed = record(serial, false);
        QVERIFY(sink.Keep(failed).complete());
        UnitHistory known = local.Lookup(serial, "aa11");
        QVERIFY(!known.flashed);
        QCOMPARE(known.attempts, 1);

        RunRecord otherFailed = record(serial, false, "bb22");
        QVERIFY(sink.Keep(otherFailed).complete());
        QVERIFY(!local.Lookup(serial, "aa11").otherImages);

        RunRecord flashed = record(serial, true);
        QVERIFY(sink.Keep(flashed).complete());
        RunRecord again = record(serial, true);
        again.fixture = "F2";
        QVERIFY(sink.Keep(again).complete());
        RunRecord other = record(serial, true, "bb22");
        QVERIFY(sink.Keep(other).complete());
        known = local.Lookup(serial, "aa11");
        QVERIFY(known.flashed);
        QCOMPARE(known.flashed->fixture, QString("F2"));
        QCOMPARE(known.flashed->start, again.started);
        QCOMPARE(known.attempts, 3);
        QVERIFY(known.otherImages);
        QVERIFY(!local.Lookup(serial + "x", "aa11").flashed);

        // Records only in the spool (the history could not take them), and then set aside (the
        // database refused them).
        QFile::remove(pc.history());
        LocalRecords fresh(pc.history(), pc.spool());
        known = fresh.Lookup(serial, "aa11");
        QVERIFY(known.flashed);
        QCOMPARE(known.attempts, 3);
        RecordSpool spool = pc.spool();
        for (const QString& file : spool.Pending()) {
            QString trouble;
            QVERIFY2(spool.SetAside(file, "refused", trouble), qPrintable(trouble));
        }
        QVERIFY(spool.Pending().isEmpty());
        LocalRecords setAside(pc.history(), pc.spool());
        known = setAside.Lookup(serial, "aa11");
        QVERIFY(known.flashed);
        QCOMPARE(known.flashed->fixture, QString("F2"));
        QCOMPARE(known.attempts, 3);
    }
};

// Helpers run as programs of their own by the tests above.
int main(int argc, char* argv[]) {
    if (argc == 4 && QByteArray(argv[1]) == "-write-records") {
        QCoreApplication app(argc, argv);
        const QString state = QString::fromLocal8Bit(argv[2]);
        FactorySink sink(state + "/history.jsonl", true, RecordSpool(state + "/unsent"),
                         RecordChain(state + "/chain.json"));
        for (int n = 0; n < QByteArray(argv[3]).toInt(); ++n) {
            RunRecord r = record(QStringLiteral("P%1-%2").arg(::getpid()).arg(n), true);
            r.id = QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
            if (!sink.Keep(r).complete()) return 1;
        }
        return 0;
    }
    if (argc == 3 && QByteArray(argv[1]) == "-spool-record") {
        QCoreApplication app(argc, argv);
        RecordSpool spool(QString::fromLocal8Bit(argv[2]));
        RunRecord r = record("ZD-1", true);
        r.log = QStringList(40, QString(60, 'x'));
        QString error;
        if (spool.Add(r.id, r.toJsonLine(), error)) return 0;
        std::printf("%s\n", qPrintable(error));
        return 1;
    }
    if (argc == 4 && QByteArray(argv[1]) == "-hold-label") {
        QCoreApplication app(argc, argv);
        LabelClaims claims(QString::fromLocal8Bit(argv[2]));
        QString heldBy;
        if (claims.Claim(QString::fromLocal8Bit(argv[3]), "another board", heldBy) !=
            LabelClaims::Claimed::Yes)
            return 1;
        std::printf("held\n");
        std::fflush(stdout);
        return app.exec();
    }
    IsolatedHome home;
    QCoreApplication app(argc, argv);
    TestLocalRecords test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_localrecords.moc"
