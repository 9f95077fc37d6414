// The stop signals: the first one that came is the one the program ends on, however many come
// after it and however long the event loop takes to hear them.
#include <QSignalSpy>
#include <QTest>

#include <csignal>

#include "stopsignals.h"

class TestStopSignals : public QObject {
    Q_OBJECT

private slots:
    // Signals raised on the event loop's own thread while it is busy elsewhere: a shutdown that
    // sends signal after signal. Each handler must return at once even when thousands wait
    // unread, or the thread that is to read them waits forever in its own handler.
    void theFirstOfAStormIsTheOneTaken_data() {
        QTest::addColumn<int>("first");
        QTest::addColumn<QList<int>>("storm");
        QTest::addColumn<int>("times");
        QTest::newRow("SIGHUP alone") << SIGHUP << QList<int>{} << 0;
        QTest::newRow("SIGTERM, then SIGINT and SIGHUP by the thousand")
            << SIGTERM << QList<int>{SIGINT, SIGHUP} << 20000;
    }
    void theFirstOfAStormIsTheOneTaken() {
        QFETCH(int, first);
        QFETCH(QList<int>, storm);
        QFETCH(int, times);
        StopSignals stops;
        QSignalSpy heard(&stops, &StopSignals::stopRequested);
        ::raise(first);
        for (int n = 0; n < times; ++n)
            for (int signal : storm)
                ::raise(signal);
        QVERIFY(heard.wait(10000) || !heard.isEmpty());
        QCOMPARE(heard.first().first().toInt(), first);
        QCOMPARE(stops.first(), first);
    }
};

QTEST_GUILESS_MAIN(TestStopSignals)
#include "tst_stopsignals.moc"
