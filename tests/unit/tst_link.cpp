// The link layer against a real pseudo-terminal: polls, budgets, removal of what a wait
// consumed, retries, early returns, and the rule that tells return codes apart.
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <mutex>
#include <thread>

#include "comport.h"
#include "link.h"
#include "ptypair.h"
#include "updatestate.h"

namespace {

// The device end of the cable on a thread of its own: it answers the n-th arrival of a
// command (counted from 1) with `answers[n - 1]` and notes when each arrived.
class Device {
public:
    Device(PtyPair& pty, QByteArray command, QList<QByteArray> answers)
        : m_thread([this, &pty, command, answers] {
              QByteArray seen;
              QElapsedTimer clock;
              clock.start();
              while (!m_stop) {
                  seen += pty.read(2);
                  while (seen.contains(command)) {
                      seen.remove(0, seen.indexOf(command) + command.size());
                      qsizetype n = 0;
                      {
                          const std::lock_guard<std::mutex> lock(m_mutex);
                          m_arrivals.push_back(clock.elapsed());
                          n = qsizetype(m_arrivals.size());
                      }
                      if (n <= answers.size()) pty.write(answers[n - 1]);
                  }
              }
          }) {}
    ~Device() {
        m_stop = true;
        m_thread.join();
    }
    // When each sending arrived, in milliseconds from the device's start.
    std::vector<qint64> arrivals() const {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_arrivals;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<qint64> m_arrivals;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace

class TestLink : public QObject {
    Q_OBJECT

    std::unique_ptr<PtyPair> pty;
    std::unique_ptr<UpdateState> state;
    std::unique_ptr<ComPort> port;
    std::unique_ptr<Link> link;
    std::int32_t budget = 150;

    // Lets what the device wrote reach RxText.
    void deliver(const QByteArray& bytes) {
        const qsizetype before = state->RxText.size();
        pty->write(bytes);
        QTRY_COMPARE(state->RxText.size(), before + bytes.size());
    }

private slots:
    void init() {
        pty = std::make_unique<PtyPair>();
        qputenv("ZIDARI_COM1", pty->slavePath().toLocal8Bit());
        state = std::make_unique<UpdateState>();
        budget = 150;
        port = std::make_unique<ComPort>();
        link = std::make_unique<Link>(*state, *port);
        port->setOpen(true);
    }
    void cleanup() {
        link.reset();
        port.reset();
        state.reset();
        pty.reset();
    }

    void receivedBytesOfEveryValueCollectInOrder() {
        QByteArray all;
        for (int i = 0; i < 256; ++i)
            all.append(char(i));
        deliver(all);
        QCOMPARE(state->RxText, all);
        link->TriggerAvail(port.get(), 0);
        QCOMPARE(state->RxText, all);
    }

    void aReplyAlreadyThereCostsOnePoll() {
        state->RxText = "\r\n0\r\ncd";
        QSignalSpy polls(link.get(), &Link::countdown);
        QVERIFY(link->WaitForReply("0\r\n", budget));
        QCOMPARE(polls.size(), 1);
        QCOMPARE(polls.first().first().toInt(), 100);
        QCOMPARE(state->RxText, QByteArray("cd"));
    }

    void onlyTheFirstOccurrenceIsConsumed() {
        state->RxText = "xOK\r\nOK\r\n";
        QVERIFY(link->WaitForReply("OK\r\n", budget));
        QCOMPARE(state->RxText, QByteArray("OK\r\n"));
    }

    void bytesOfValueZeroTakePartInTheSearch() {
        deliver(QByteArray("x\0Synch\0\r\ny", 11));
        QVERIFY(link->WaitForReply(QByteArray("Synch\0\r\n", 8), budget));
        QCOMPARE(state->RxText, QByteArray("y"));
    }

    void aWaitThatFindsNothingRunsOutItsBudget() {
        state->RxText = "unrelated";
        QSignalSpy polls(link.get(), &Link::countdown);
        QElapsedTimer clock;
        clock.start();
        QVERIFY(!link->WaitForReply("OK\r\n", budget));
        QCOMPARE(polls.size(), 151);
        QCOMPARE(polls.first().first().toInt(), 100);
        QCOMPARE(polls.last().first().toInt(), 0);
        QCOMPARE(state->RxText, QByteArray("unrelated"));
        QVERIFY(clock.elapsed() >= 151 * 6); // each poll lasts more than 5 ticks
    }

    void aReplyArrivingDuringTheWaitEndsIt() {
        QTimer::singleShot(100, this, [this] { pty->write("Synchronized\r\nOK"); });
        QSignalSpy polls(link.get(), &Link::countdown);
        QVERIFY(link->WaitForReply("Synchronized\r\n", budget));
        QVERIFY(polls.size() < 151); // ended by the reply, not by the budget
        QCOMPARE(state->RxText, QByteArray("OK"));
    }

    void returnCodesAreToldApart_data() {
        QTest::addColumn<QByteArray>("received");
        QTest::addColumn<bool>("found");
        QTest::addColumn<QByteArray>("left");
        QTest::newRow("the code") << QByteArray("0\r\n") << true << QByteArray();
        QTest::newRow("echo, then the code") << QByteArray("A 0\r\n0\r\n") << true << QByteArray();
        QTest::newRow("code before the echoed LF")
            << QByteArray("A 0\r0\r\n\n") << true << QByteArray("\n");
        QTest::newRow("the id after J's code") << QByteArray("327441\r\n") << true << QByteArray();
        QTest::newRow("compare error at offset 0")
            << QByteArray("10\r\n0\r\n") << false << QByteArray();
        QTest::newRow("not blank, offset, word")
            << QByteArray("8\r\n0\r\n4294967295\r\n") << false << QByteArray();
        QTest::newRow("late lines of an earlier reply")
            << QByteArray("2\r\n12\r\n0\r\n") << false << QByteArray();
        QTest::newRow("an incomplete line") << QByteArray("0\r") << false << QByteArray();
    }
    void returnCodesAreToldApart() {
        QFETCH(QByteArray, received);
        QFETCH(bool, found);
        QFETCH(QByteArray, left);
        const QByteArray expected = received.startsWith("327441") ? "327441\r\n" : "0\r\n";
        budget = 10;
        deliver(received);
        QCOMPARE(link->WaitForReply(expected, budget), found);
        QCOMPARE(state->RxText, found ? left : received);
    }

    void aPartIdentificationMustMatchWhole_data() {
        QTest::addColumn<QByteArray>("received");
        QTest::newRow("a digit more in front") << QByteArray("1327441\r\n");
        QTest::newRow("a digit more behind") << QByteArray("3274410\r\n");
    }
    void aPartIdentificationMustMatchWhole() {
        QFETCH(QByteArray, received);
        budget = 5;
        deliver(received);
        QVERIFY(!link->WaitForReply("327441\r\n", budget));
    }

    void otherWaitsKeepTheSubstringRule() {
        state->RxText = "A 0\r\n"; // "0\r\n" inside an echo counts for a text that is no number
        QVERIFY(link->WaitForReply(" 0\r\n", budget));
        state->RxText = "(FLASH)\r";
        QVERIFY(link->WaitForReply("(FLASH)\r", budget));
    }

    void transactSendsAgainUntilTheReplyComes() {
        Device device(*pty, "K\r\n", {"", "", "0\r\n"});
        budget = 20;
        QVERIFY(link->Transact("K\r\n", "0\r\n", budget));
        QTRY_COMPARE(device.arrivals().size(), size_t(3));
        // Before the second and third sending: a full wait, then more than 100 ms of pause.
        const std::vector<qint64> arrivals = device.arrivals();
        QVERIFY(arrivals[1] - arrivals[0] > 100 + 20 * 5);
        QVERIFY(arrivals[2] - arrivals[1] > 100 + 20 * 5);
        QCOMPARE(state->LastCommand, QByteArray("K\r\n"));
    }

    void lateLinesOfAnEarlierReplyAreRecoveredByTheRetry() {
        Device device(*pty, "P 0 7\r\n", {"2\r\n12\r\n0\r\n", "0\r\n"});
        budget = 20;
        QVERIFY(link->Transact("P 0 7\r\n", "0\r\n", budget));
        QTRY_COMPARE(device.arrivals().size(), size_t(2));
    }

    void transactGivesUpAfterThreeSendings() {
        Device device(*pty, "J\r\n", {});
        budget = 5;
        QVERIFY(!link->Transact("J\r\n", "0\r\n", budget));
        QTRY_COMPARE(device.arrivals().size(), size_t(3));
        QTest::qWait(300); // nothing happens: no fourth try comes
        QCOMPARE(device.arrivals().size(), size_t(3));
    }

    void failedAndAbortedMakeEverythingReturnAtOnce_data() {
        QTest::addColumn<bool>("failed");
        QTest::newRow("Failed") << true;
        QTest::newRow("AbortRequested") << false;
    }
    void failedAndAbortedMakeEverythingReturnAtOnce() {
        QFETCH(bool, failed);
        state->LastCommand = "before";
        state->RxText = "0\r\n";
        (failed ? state->Failed : state->AbortRequested) = true;
        QSignalSpy polls(link.get(), &Link::countdown);
        // Whether the pauses processed events: under Failed they return before they do.
        bool eventsProcessed = false;
        QObject scope; // a timer that never fired dies with the test, not later
        QTimer::singleShot(0, &scope, [&] { eventsProcessed = true; });

        link->SendCommand("J\r\n");
        QVERIFY(!link->WaitForReply("0\r\n", budget));
        QElapsedTimer clock;
        clock.start();
        QVERIFY(!link->Transact("J\r\n", "0\r\n", budget));

        QCOMPARE(eventsProcessed, !failed);
        if (!failed) QVERIFY(clock.elapsed() >= 200); // an abort does not shorten the pauses
        QCOMPARE(polls.size(), 0);
        QCOMPARE(state->LastCommand, QByteArray("before"));
        QCOMPARE(state->RxText, QByteArray("0\r\n"));
        QCOMPARE(pty->read(100), QByteArray());
    }

    void transactSendsAtOnceAndPausesOnlyBetweenSendings() {
        // The first event the link processes comes in the first poll's pause, after the first
        // sending: a pause before it would process the event with nothing sent yet.
        QByteArray sentAtFirstEvent = "(no event)";
        QObject scope;
        QTimer::singleShot(0, &scope, [&] { sentAtFirstEvent = state->LastCommand; });
        budget = 2;
        QVERIFY(!link->Transact("K\r\n", "0\r\n", budget));
        QCOMPARE(sentAtFirstEvent, QByteArray("K\r\n"));
    }

    void anAbortStopsARunningWaitAfterItsPoll() {
        QSignalSpy polls(link.get(), &Link::countdown);
        qsizetype pollsBeforeAbort = -1;
        QObject scope;
        QTimer::singleShot(50, &scope, [&] {
            state->AbortRequested = true;
            pollsBeforeAbort = polls.size();
        });
        QVERIFY(!link->WaitForReply("never\r\n", budget));
        QVERIFY(pollsBeforeAbort >= 0);
        QCOMPARE(polls.size(), pollsBeforeAbort); // the poll under way was the last
    }

    // Without a window a wait sleeps until bytes arrive; its budget is the time its polls
    // would at least have taken.
    void aWaitOnArrivalKeepsTheBudget() {
        link->setWaiting(Link::Waiting::OnArrival);
        state->RxText = "unrelated";
        QElapsedTimer clock;
        clock.start();
        QVERIFY(!link->WaitForReply("OK\r\n", budget));
        QVERIFY(clock.elapsed() >= 151 * Link::PollMs);
        QCOMPARE(state->RxText, QByteArray("unrelated"));
        QTimer::singleShot(50, this, [this] { pty->write("xx0\r\nOK\r\nmore"); });
        QVERIFY(link->WaitForReply("OK\r\n", budget));
        QCOMPARE(state->RxText, QByteArray("more"));
    }

    void anInterruptEndsAWaitOnArrival() {
        link->setWaiting(Link::Waiting::OnArrival);
        budget = 100000; // ten minutes
        QSignalSpy countdown(link.get(), &Link::countdown);
        QObject scope;
        QTimer::singleShot(50, &scope, [this] {
            state->AbortRequested = true;
            link->Interrupt();
        });
        QVERIFY(!link->WaitForReply("never\r\n", budget));
        QVERIFY(!countdown.isEmpty());
        QCOMPARE(countdown.last().first().toInt(), 100); // next to none of the budget used
    }

    // Without a window, another complete reply than the awaited one ends the wait at once; the
    // text stays for whoever reads it. A number still coming in does not.
    void anotherReplyEndsAWaitOnArrival() {
        link->setWaiting(Link::Waiting::OnArrival);
        budget = 100000; // ten minutes
        QSignalSpy countdown(link.get(), &Link::countdown);
        QObject scope;
        QTimer::singleShot(50, &scope, [this] { pty->write("1"); });
        QTimer::singleShot(150, &scope, [this] { pty->write("0\r\n5\r\n"); });
        QVERIFY(!link->WaitForReply("0\r\n", budget));
        QCOMPARE(state->RxText, QByteArray("10\r\n5\r\n"));
        QCOMPARE(countdown.last().first().toInt(), 100); // next to none of the budget used
    }

    // An answer of many lines may take longer than a reply's budget to come in: the budget
    // starts again with every arrival, and runs out only when the line falls silent.
    void linesTrickleInLongerThanTheBudget_data() {
        QTest::addColumn<bool>("onArrival");
        QTest::newRow("polled") << false;
        QTest::newRow("on arrival") << true;
    }
    void linesTrickleInLongerThanTheBudget() {
        QFETCH(bool, onArrival);
        if (onArrival) link->setWaiting(Link::Waiting::OnArrival);
        budget = 20; // more than 120 ms
        QObject scope;
        for (int i = 0; i < 4; ++i)
            QTimer::singleShot(50 + 60 * i, &scope,
                               [this, i] { pty->write("line " + QByteArray::number(i) + "\r\n"); });
        QList<QByteArray> lines;
        QVERIFY(link->WaitForLines(3, lines, budget));
        QCOMPARE(lines, QList<QByteArray>({"line 0", "line 1", "line 2"}));
        QVERIFY(!link->WaitForLines(2, lines, budget)); // one more line, then silence
        QTRY_COMPARE(state->RxText, QByteArray("line 3\r\n"));
    }

    void anAnswerKeepsTheCommandItAnswers() {
        link->SendCommand("R 64 448\r\n");
        state->RxText = "left over";
        link->SendAnswer("RESEND\r\n");
        QCOMPARE(state->LastCommand, QByteArray("R 64 448\r\n"));
        QVERIFY(state->RxText.isEmpty());
        QByteArray sent; // the port writes as events are served
        QTRY_VERIFY((sent += pty->read(5)).contains("RESEND\r\n"));
        QCOMPARE(sent, QByteArray("R 64 448\r\nRESEND\r\n"));
    }

    void pumpDelayLastsLongerThanAskedUnlessAStepFailed() {
        QElapsedTimer clock;
        clock.start();
        link->PumpDelay(30);
        QVERIFY(clock.elapsed() >= 30);
        state->Failed = true;
        bool eventsProcessed = false;
        QObject scope; // a timer that never fired dies with the test, not later
        QTimer::singleShot(0, &scope, [&] { eventsProcessed = true; });
        link->PumpDelay(1000);
        QVERIFY(!eventsProcessed); // returned before its first pass
    }
};

QTEST_GUILESS_MAIN(TestLink)
#include "tst_link.moc"
