/*
 * Extends ConsoleView with what a --station run needs on the console: it shows a Fixture's signals
 * as lines, notes and progress. It also takes unit labels from standard input and has each one
 * checked and claimed in the records through an Uploader before it is handed to the fixture. The
 * order is: setFixture wires the fixture, and readSerials starts listening. The fixture's
 * serialWanted sets m_asked. takeNext sends one queued label at a time to be checked, guarded by
 * m_checking. decide then either gives the label with GiveSerial, which clears m_asked, or moves
 * on to the next label. Once input ends and nothing is queued or being checked, the fixture is
 * told to Finish.
 */
#include "stationface.h"

#include <cstdio>

#include <unistd.h>

#include "fixture.h"
#include "recordsconfig.h"

// The uploader takes its records setting from the environment, and each change in how the records
// stand goes to showRecords.
StationFace::StationFace(const QString& history, const QString& imageSha256, bool again)
    : ConsoleView(stdout, stderr), m_uploader(history, RecordsConfig::FromEnvironment()),
      m_sha256(imageSha256), m_again(again) {
    QObject::connect(&m_uploader, &Uploader::stateChanged, this, &StationFace::showRecords);
}

void StationFace::setFixture(Fixture* fixture) {
    m_fixture = fixture;
    // The port name is read once and captured, so the waiting note names the port the fixture had
    // when it was set.
    const QString port = fixture->portName();
    connect(fixture, &Fixture::logLine, this,
            [this](const QByteArray& entry) { AddLogLine(entry); });
    connect(fixture, &Fixture::stageChanged, this, [this, port](RunStage stage, int) {
        // Only the wait for a unit gets a note here; other stages show nothing from this handler.
        if (stage == RunStage::WaitForUnit)
            Note(QStringLiteral("waiting for a unit on %1 ...").arg(port));
    });
    connect(fixture, &Fixture::progressed, this, [this](double percent) { ShowProgress(percent); });
    connect(fixture, &Fixture::countdown, this, [this](int left) { ShowCountdown(left); });
    connect(
        fixture, &Fixture::portTrouble, this,
        [this](const QString& port, const QString& reason) { ShowPortTrouble(0, port, reason); });
    connect(fixture, &Fixture::runEnded, this,
            [this](const RunRecord& record) { RunEnded(record); });
    connect(fixture, &Fixture::adapterAway, this,
            [this](const QString& port) { ShowAdapterAway(port); });
    connect(fixture, &Fixture::portBusy, this,
            [this](const QString& port, const QString& reason) { ShowPortBusy(port, reason); });
    connect(fixture, &Fixture::verdict, this,
            [this](const UnitVerdict& verdict) { ShowVerdict(verdict); });
    connect(fixture, &Fixture::takeOut, this,
            [this](int unit, const QString& port) { ShowTakeOut(unit, port); });
    connect(fixture, &Fixture::unitGone, this, [this](int unit) { ShowUnitGone(unit); });
    // serialWanted asks for a label. serialTaken only reports the label the fixture holds and asks
    // for nothing.
    connect(fixture, &Fixture::serialWanted, this, [this] { AskSerial({}); });
    connect(fixture, &Fixture::serialTaken, this,
            [this](const QString& serial) { AskSerial(serial); });
}

// A line per change of how the records stand, not one a minute.
void StationFace::showRecords(const RecordsState& state) {
    // A reason counts as new only when it is non-empty and differs from the last one seen;
    // set-aside records count only when their number rises. With the same reason and counts 2, 2,
    // 3, one warning is printed, at 3.
    const bool newTrouble = !state.reason.isEmpty() && state.reason != m_said.reason;
    const bool newSetAside = state.setAside > m_said.setAside;
    m_said = state;
    if (newTrouble || newSetAside)
        std::fprintf(stderr, "zidari-flash: warning: %s\n", qPrintable(state.text()));
}

void StationFace::readSerials() {
    // The notifier fires both when stdin has bytes and when it reaches its end; readInput tells
    // the two apart by what read returns.
    m_input = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(m_input.get(), &QSocketNotifier::activated, this, &StationFace::readInput);
}

void StationFace::readInput() {
    char buffer[512];
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    // End of input or a read error: the notifier is disabled so it fires no more. A last line
    // without a newline still counts as a label.
    if (got <= 0) {
        // No more labels will come: the unit in hand is finished, and the station ends.
        m_input->setEnabled(false);
        m_inputEnded = true;
        if (!m_pending.trimmed().isEmpty()) m_lines << QString::fromUtf8(m_pending.trimmed());
        m_pending.clear();
        if (m_asked) takeNext();
        // Finish is called here only when nothing is queued or being checked. Otherwise takeNext
        // calls it once the queue runs dry while a label is asked for.
        if (m_lines.isEmpty() && !m_checking && m_fixture) m_fixture->Finish();
        return;
    }
    m_pending.append(buffer, got);
    // Each complete line becomes a label, with carriage returns removed. A partial line waits in
    // m_pending: reading "A1\r\nB2" queues A1 and keeps B2.
    for (qsizetype end; (end = m_pending.indexOf('\n')) >= 0;) {
        m_lines << QString::fromUtf8(m_pending.left(end)).remove('\r');
        m_pending.remove(0, end + 1);
    }
    // Labels that come before one is asked for stay queued in m_lines.
    if (m_asked) takeNext();
}

void StationFace::AskSerial(const QString& serial) {
    if (!serial.isEmpty()) {
        Say(QStringLiteral("serial %1: waiting for its unit").arg(serial));
        return;
    }
    m_asked = true;
    takeNext();
}

// The next label typed: refused on the spot when it is no label, else looked up and claimed
// (off this thread) and decided on when the answer comes.
void StationFace::takeNext() {
    // One label at a time: the loop stops while a check is out. Empty lines and labels that
    // SerialTrouble finds fault with are dropped, the latter with a message.
    while (m_asked && !m_checking && !m_lines.isEmpty()) {
        const QString serial = m_lines.takeFirst().trimmed();
        if (serial.isEmpty()) continue;
        if (const QString trouble = FactoryRecords::SerialTrouble(serial); !trouble.isEmpty()) {
            Say(QStringLiteral("serial refused: %1").arg(trouble));
            continue;
        }
        m_checking = true;
        // The check calls back later, and takeNext returns at once. The callback clears m_checking
        // before decide, so decide's own call to takeNext can carry on with the queue.
        m_uploader.Check(serial, m_sha256, QStringLiteral("zidari-flash --station"),
                         [this, serial](const FactoryRecords::SerialCheck& check) {
                             m_checking = false;
                             decide(serial, check);
                         });
        return;
    }
    // Reached with the queue empty and a label wanted: the fixture finishes if input has ended,
    // otherwise the operator is prompted.
    if (!m_asked || m_checking) return;
    if (m_inputEnded) {
        if (m_fixture) m_fixture->Finish();
        return;
    }
    Note(QStringLiteral("scan the next unit's label ..."));
}

// A label held by another unit, or flashed with this image before, is not given; any other
// goes to the station for its next unit.
void StationFace::decide(const QString& serial, const FactoryRecords::SerialCheck& check) {
    // A claim trouble or a label held elsewhere goes straight on to the next label. m_asked stays
    // set, so the fixture is still waiting for one.
    if (!check.claimTrouble.isEmpty()) {
        Say(QStringLiteral("serial %1 refused: %2").arg(serial, check.claimTrouble));
        takeNext();
        return;
    }
    if (!check.claimed) {
        Say(QStringLiteral("serial %1 is held by %2 on this computer now: not taken")
                .arg(serial, check.heldBy));
        takeNext();
        return;
    }
    if (!check.databaseAsked && m_uploader.configured())
        Say(QStringLiteral("[WARN] The records database was not asked (%1); serial %2 was "
                           "looked up in this computer's records only")
                .arg(check.whyNotAsked, serial));
    // When the unit already has this image and --again was not given, the claim just made is
    // released, so the label is free again.
    if (check.flashed && !m_again) {
        Say(QStringLiteral("serial %1 was flashed with this image at %2: not flashed again "
                           "(put it aside, or run with --again)")
                .arg(serial, check.flashed->start.toLocalTime().toString(
                                 QStringLiteral("yyyy-MM-dd hh:mm"))));
        m_uploader.Unclaim(serial);
        takeNext();
        return;
    }
    if (check.otherImages && !check.flashed)
        Say(QStringLiteral("serial %1 was flashed with another image before: this is an update")
                .arg(serial));
    // Clearing m_asked before GiveSerial keeps later input queued until the fixture asks again.
    m_asked = false;
    // The attempt is one past the earlier runs. A label flashed before is given with --again named
    // as the reason it goes ahead.
    if (m_fixture)
        m_fixture->GiveSerial(serial, check.attempts + 1,
                              check.flashed ? QStringLiteral("--again on the command line")
                                            : QString());
}
