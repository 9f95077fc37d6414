// A line computer's side of the floor view, on a real PostgreSQL of the test's own: every
// state a fixture can show is one the database takes; a line reports each of its fixtures as
// its line computer, and all of them stopped when it closes; its open alarms reach it, and a
// person there acknowledges one, into the audit table; on the board, the alarm shows on its
// fixture's tile, and the person at it acknowledges it there.
#include <QApplication>
#include <QFile>
#include <QPushButton>
#include <QSignalSpy>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>

#include "board.h"
#include "fixturetile.h"
#include "floorreporter.h"
#include "line.h"
#include "lineconfig.h"
#include "pgconnection.h"
#include "pgserver.h"
#include "testenv.h"

namespace {

RecordsConfig As(const QString& role) {
    QString error;
    const auto config = RecordsConfig::Parse(g_server->connection(role), error);
    if (!config) qFatal("%s", qPrintable(error));
    return *config;
}

QString Sql(const QString& statement) { return g_server->sql(statement).value_or("(failed)"); }

// A line file of two fixtures whose adapters are not there, recording to the test's database.
std::optional<LineConfig> TwoFixtures(const QTemporaryDir& dir) {
    QFile file(dir.filePath("line.ini"));
    if (!file.open(QIODevice::WriteOnly)) return std::nullopt;
    file.write(QStringLiteral("[line]\nname=Line 5\nimage=%1\nrecords=%2\n"
                              "[fixture1]\nname=F1\nport=/dev/serial/by-path/absent-1\n"
                              "[fixture2]\nname=F2\nport=/dev/serial/by-path/absent-2\n")
                   .arg(dir.filePath("missing.rad"), g_server->connection(PgServer::Station))
                   .toUtf8());
    file.close();
    QString error;
    return LineConfig::Read(file.fileName(), error);
}

bool RaiseAlarm(const QString& line, const QString& fixture, const QString& what) {
    return g_server
        ->sql(QStringLiteral("INSERT INTO zidari.alarms (kind, line, fixture, raised_at, what, "
                             "statistic, decision_limit, units, said_at) VALUES ('failures', "
                             "'%1', '%2', now(), '%3', 3.6, 3.5, 180, now())")
                  .arg(line, fixture, what))
        .has_value();
}

// The person at the board, as the test has them answer.
class Person : public BoardAsker {
public:
    bool ConfirmClose(QWidget*) override { return true; }
    void ShowLog(QWidget*, const QString&, const QStringList&) override {}
    std::optional<Acknowledgement> AcknowledgeAlarm(QWidget*, const QString& what) override {
        asked << what;
        return Acknowledgement{"bob", "pogo pins replaced"};
    }
    QStringList asked;
};

} // namespace

class TestFloorReporter : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        if (!g_server->running()) QFAIL(qPrintable("no PostgreSQL server: " + g_server->trouble()));
    }
    void init() { QVERIFY(g_server->reset()); }

    // The database is the one home of the states' words and their E10 classes: every state a
    // tile can show is reported in a word it takes.
    void everyStateIsOneTheDatabaseTakes() {
        PgConnection station(As(PgServer::Station));
        QStringList words;
        for (int s = int(FixtureStatus::State::NotStarted);
             s <= int(FixtureStatus::State::Recalled); ++s) {
            const QString word = FloorReporter::Word(FixtureStatus::State(s));
            QVERIFY2(!word.isEmpty() && !words.contains(word), qPrintable(word));
            words << word;
            PgError error;
            QVERIFY2(station
                         .Query("SELECT zidari.report_state('pc1', 'Line 5', $1, $2, NULL)",
                                {QString::number(s), word}, QDeadlineTimer(20000), error)
                         .has_value(),
                     qPrintable(word + ": " + error.message));
        }
        QCOMPARE(Sql("SELECT count(*) FROM zidari.fixture_states WHERE zidari.e10_class(state) "
                     "IS NOT NULL"),
                 QString::number(words.size()));
    }

    // A line's fixtures reported as this computer, as they stand; all of them stopped when the
    // line closes. Its open alarm reaches it; a person acknowledges it there.
    void aLineReportsItsFixturesAndHearsItsAlarms() {
        QTemporaryDir dir;
        const auto config = TwoFixtures(dir);
        QVERIFY(config);
        const QString computer = QSysInfo::machineHostName();
        {
            Line line(*config);
            FloorReporter reporter(&line, As(PgServer::Station));
            QTRY_COMPARE_WITH_TIMEOUT(
                Sql("SELECT string_agg(fixture || ' ' || state || ' ' || computer, ', ' ORDER BY "
                    "fixture) FROM zidari.fixture_states WHERE line = 'Line 5'"),
                QStringLiteral("F1 not started %1, F2 not started %1").arg(computer), 20000);

            QVERIFY(RaiseAlarm("Line 5", "F2", "F2 fails") &&
                    RaiseAlarm("Line 9", "F1", "not ours"));
            QSignalSpy heard(&reporter, &FloorReporter::alarmsChanged);
            QVERIFY(heard.wait(30000));
            QCOMPARE(reporter.alarms().size(), 1);
            const FloorAlarm alarm = reporter.alarms().first();
            QCOMPARE(alarm.fixture, QString("F2"));
            QCOMPARE(alarm.what, QString("F2 fails"));

            QSignalSpy acknowledged(&reporter, &FloorReporter::acknowledged);
            reporter.Acknowledge(alarm.id, "bob", "pogo pins replaced");
            QVERIFY(acknowledged.wait(30000));
            QCOMPARE(acknowledged.first().at(1).toString(), QString());
            QTRY_COMPARE_WITH_TIMEOUT(reporter.alarms().size(), 0, 30000);
            QCOMPARE(Sql("SELECT account || ': ' || why FROM zidari.audit WHERE kind = "
                         "'acknowledgement'"),
                     QString("bob: pogo pins replaced"));
            // Twice is refused, in the database's words.
            acknowledged.clear();
            reporter.Acknowledge(alarm.id, "eve", "again");
            QVERIFY(acknowledged.wait(30000));
            QVERIFY(acknowledged.first().at(1).toString().contains("acknowledged already"));
        }
        QCOMPARE(Sql("SELECT string_agg(state, ',') FROM zidari.fixture_states WHERE line = "
                     "'Line 5'"),
                 QString("stopped,stopped"));
    }

    // On the board: the alarm shows on its fixture's tile (and what a screen reader hears of
    // it), not on the other; the person at it says who and what was done, and it goes.
    void theBoardShowsTheAlarmOnItsTile() {
        QTemporaryDir dir;
        const auto config = TwoFixtures(dir);
        QVERIFY(config);
        Board board(*config);
        auto person = std::make_unique<Person>();
        Person* asked = person.get();
        board.setAsker(std::move(person));
        FloorReporter floor(&board.line(), As(PgServer::Station));
        board.setFloor(&floor);
        board.show();
        QTRY_COMPARE_WITH_TIMEOUT(
            Sql("SELECT count(*) FROM zidari.fixture_states WHERE line = 'Line 5'"), QString("2"),
            20000);
        QVERIFY(RaiseAlarm("Line 5", "F2", "F2 on Line 5 fails more often than its baseline"));
        FixtureTile* f1 = board.tiles()[0];
        FixtureTile* f2 = board.tiles()[1];
        QTRY_VERIFY_WITH_TIMEOUT(!f2->alarm().isEmpty(), 30000);
        QVERIFY(f1->alarm().isEmpty());
        QVERIFY(f2->accessibleDescription().contains("Alarm: F2 on Line 5 fails"));
        auto* button = f2->findChild<QPushButton*>("acknowledgeAlarm");
        QVERIFY(button && button->isVisible());
        QVERIFY(!f1->findChild<QPushButton*>("acknowledgeAlarm")->isVisible());
        button->click();
        QCOMPARE(asked->asked, QStringList{"F2 on Line 5 fails more often than its baseline"});
        QTRY_VERIFY_WITH_TIMEOUT(f2->alarm().isEmpty(), 30000);
        QVERIFY(!button->isVisible());
        QCOMPARE(Sql("SELECT account || ': ' || why || ' as ' || role FROM zidari.audit WHERE "
                     "kind = 'acknowledgement'"),
                 QString("bob: pogo pins replaced as station1"));
    }
};

ZIDARI_PG_TEST_MAIN(QApplication, TestFloorReporter, (PgServer::Options{}),
                    PgPasswords::ServersFile)

#include "tst_floor_reporter.moc"
