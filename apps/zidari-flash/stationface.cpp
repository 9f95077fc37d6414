/*
 * Turns the events of a one-fixture Line and its Uploader into console lines, and reads scanned
 * labels from standard input. The constructor connects the line's and uploader's signals, and
 * started() connects each FixtureEngine as it starts. readInput() splits standard input into
 * labels; feed() hands them to the line while its gate is open and finishes the line once input
 * has ended and nothing waits. gateChanged, fixtureChanged and the engine's ImageRefused end set
 * m_notReleased, m_notRecorded and m_end, which ended() turns into the exit status. A verdict
 * whose record was kept nowhere holds its warning in m_unheardId until unspooledTried reports what
 * the database did with it.
 */
#include "stationface.h"

#include <QCoreApplication>

#include <algorithm>
#include <cstdio>

#include <unistd.h>

#include "fixture.h"
#include "flashexitstatus.h"
#include "harmless.h"
#include "stopsignals.h"
#include "uploader.h"

namespace {

// Formats the start of an earlier flash in local time, to the minute, for the Again and NotAgain
// messages.
QString at(const UnitHistory::Flashed& flashed) {
    return flashed.start.toLocalTime().toString(QStringLiteral("yyyy-MM-dd hh:mm"));
}

} // namespace

StationFace::StationFace(Line& line, Uploader& uploader)
    : ConsoleView(stdout, stderr), m_line(line), m_uploader(uploader) {
    const LineConfig::Fixture& fixture = line.fixture(0);
    // An explicit port name wins; otherwise the name is built from the COM number, e.g. comNumber
    // 3 gives "COM3".
    m_port = fixture.port.isEmpty() ? QStringLiteral("COM%1").arg(fixture.comNumber) : fixture.port;
    connect(&line, &Line::fixtureStarted, this,
            [this](int, FixtureEngine* engine) { started(engine); });
    connect(&line, &Line::labelEvent, this, &StationFace::labelEvent);
    connect(&line, &Line::labelsChanged, this, &StationFace::feed);
    connect(&line, &Line::gateChanged, this, &StationFace::gateChanged);
    connect(&line, &Line::fixtureChanged, this, &StationFace::fixtureChanged);
    connect(&line, &Line::ended, this, &StationFace::ended);
    connect(&uploader, &Uploader::stateChanged, this, &StationFace::showRecords);
    connect(&uploader, &Uploader::unspooledTried, this, &StationFace::unspooledTried);
}

// Each engine the line starts is connected here; m_everStarted tells gateChanged whether the
// program can exit at once or must finish through the line.
void StationFace::started(FixtureEngine* engine) {
    m_everStarted = true;
    connect(engine, &FixtureEngine::logLine, this,
            [this](const QByteArray& entry) { AddLogLine(entry); });
    connect(engine, &FixtureEngine::stageChanged, this, [this](RunStage stage, int) {
        if (stage == RunStage::WaitForUnit)
            Note(QStringLiteral("waiting for a unit on %1 ...").arg(m_port));
    });
    connect(engine, &FixtureEngine::progressed, this,
            [this](double percent) { ShowProgress(percent); });
    connect(engine, &FixtureEngine::countdown, this, [this](int left) { ShowCountdown(left); });
    connect(
        engine, &FixtureEngine::portTrouble, this,
        [this](const QString& port, const QString& reason) { ShowPortTrouble(0, port, reason); });
    connect(engine, &FixtureEngine::runEnded, this,
            [this](const RunRecord& record) { RunEnded(record); });
    connect(engine, &FixtureEngine::adapterAway, this,
            [this](const QString& port) { ShowAdapterAway(port); });
    connect(engine, &FixtureEngine::portBusy, this,
            [this](const QString& port, const QString& reason) { ShowPortBusy(port, reason); });
    connect(engine, &FixtureEngine::verdict, this, &StationFace::verdictCame);
    connect(engine, &FixtureEngine::takeOut, this,
            [this](int, const QString& port) { ShowTakeOut(m_units, port); });
    connect(engine, &FixtureEngine::unitGone, this, [this](int unit) { ShowUnitGone(unit); });
    connect(engine, &FixtureEngine::letGo, this, [this](const QString& why, bool stillIn) {
        Say(QStringLiteral("a unit was not flashed: %1").arg(why));
        if (stillIn) Note(QStringLiteral("take it out of %1 ...").arg(m_port));
    });
    // Only ImageRefused is kept in m_end and stops the line; any other end leaves m_end as it was.
    connect(engine, &FixtureEngine::ended, this, [this](Station::End end) {
        if (end == Station::End::ImageRefused) {
            m_end = end;
            m_line.Stop(QStringLiteral("the image was refused"));
        }
    });
}

// A record no store on this computer could take may have gone to the database straight from
// memory: the warning says which once the database has had its try.
void StationFace::verdictCame(const UnitVerdict& verdict) {
    // The station's units are counted from its start, whatever its line's engine went through.
    UnitVerdict said = verdict;
    // The counter grows by one on each verdict, so the station's first verdict is shown as unit 1.
    said.unit = ++m_units;
    // A record kept somewhere, or no uploader configured to try the database, means there is
    // nothing to wait for, so the verdict is shown as it came.
    if (!verdict.kept.nowhere || !m_uploader.configured()) {
        ShowVerdict(said);
        return;
    }
    // The verdict is shown without its kept state, and the warning about it waits for
    // unspooledTried.
    said.kept = {};
    ShowVerdict(said);
    // Only one pending id is held; a later verdict kept nowhere replaces an earlier one.
    m_unheardId = verdict.record.id;
    m_unheardKept = verdict.kept;
}

void StationFace::unspooledTried(const QByteArrayList& taken, const QByteArrayList& held) {
    if (m_unheardId.isEmpty()) return;
    // If the database took the record, the warning names it as where the record went; if it was
    // held, the warning is given without that. If the id is in neither list, the wait goes on.
    if (taken.contains(m_unheardId)) {
        WarnIfUnkept(m_unheardKept, QStringLiteral("the records database"));
        m_unheardId.clear();
    } else if (held.contains(m_unheardId)) {
        WarnIfUnkept(m_unheardKept);
        m_unheardId.clear();
    }
}

void StationFace::labelEvent(const LabelEvent& event) {
    const QString& serial = event.label;
    switch (event.kind) {
    case LabelEvent::Kind::Refused: Say(QStringLiteral("serial refused: %1").arg(event.why)); break;
    case LabelEvent::Kind::NotTaken:
        Say(QStringLiteral("serial %1 was not taken: %2").arg(serial, event.why));
        break;
    case LabelEvent::Kind::GivenBack:
        Say(QStringLiteral("serial %1 was given back: the station %2").arg(serial, event.why));
        break;
    case LabelEvent::Kind::AskFixture:
    case LabelEvent::Kind::Dropped: break; // a line of one fixture never asks
    case LabelEvent::Kind::Held:
        Say(QStringLiteral("serial %1 is held by %2 on this computer now: not taken")
                .arg(serial, event.why));
        break;
    case LabelEvent::Kind::ClaimTrouble:
        Say(QStringLiteral("serial %1 refused: %2").arg(serial, event.why));
        break;
    case LabelEvent::Kind::NotAsked:
        Say(QStringLiteral("[WARN] The records database was not asked (%1); serial %2 was "
                           "looked up in this computer's records only")
                .arg(event.why, serial));
        break;
    case LabelEvent::Kind::Update:
        Say(QStringLiteral("serial %1 was flashed with another image before: this is an update")
                .arg(serial));
        break;
    case LabelEvent::Kind::Again:
        Say(QStringLiteral("serial %1 was flashed with this image at %2: flashing it again "
                           "(--again)")
                .arg(serial, at(*event.flashed)));
        break;
    case LabelEvent::Kind::NotAgain:
        Say(QStringLiteral("serial %1 was flashed with this image at %2: not flashed again "
                           "(put it aside, or run with --again)")
                .arg(serial, at(*event.flashed)));
        break;
    case LabelEvent::Kind::Given:
        if (!event.unitIn) Say(QStringLiteral("serial %1: waiting for its unit").arg(serial));
        break;
    }
}

// The release's word, as the line heard it: a lease is warned of, anything that does not let
// the station flash ends it once the unit in hand is out.
void StationFace::gateChanged() {
    const ReleaseVerdict& release = m_line.release();
    // The lease warning is said once per release kind. It is said again only when the kind
    // changes, or when the previous release said did not come through a lease.
    if (m_line.gate() == Line::Gate::Open && release.mayFlash() && release.viaLease &&
        (!m_releaseSaid || release.kind != m_released.kind || !m_released.viaLease)) {
        Say(QStringLiteral("[WARN] ") + release.text());
        m_released = release;
        m_releaseSaid = true;
    }
    if (m_line.gate() == Line::Gate::Open) feed();
    // Only the first change to NotReleased is acted on; m_notReleased then also decides the exit
    // status in ended().
    if (m_line.gate() != Line::Gate::NotReleased || m_notReleased) return;
    m_notReleased = true;
    Say(QStringLiteral("[ERROR] %1: this station takes no more units").arg(release.text()));
    // If no run has started, there is no unit to finish, so the program exits at once with
    // NotReleased; otherwise Finish lets the line end and ended() reports the status.
    if (!m_everStarted) {
        QCoreApplication::exit(ExitStatus::NotReleased);
        return;
    }
    m_line.Finish();
}

void StationFace::fixtureChanged() {
    const FixtureStatus& status = m_line.status(0);
    if (status.state == FixtureStatus::State::WaitingForLabel)
        Note(QStringLiteral("scan the label of the unit in %1 ...").arg(m_port));
    // m_notRecorded makes the error and the stop happen once, and it also feeds the exit status in
    // ended().
    if (status.state == FixtureStatus::State::NotRecorded && !m_notRecorded) {
        m_notRecorded = true;
        Say(QStringLiteral("[ERROR] The station stopped: a unit's record could be kept nowhere, "
                           "and no unit is flashed without its record"));
        m_line.Stop(QStringLiteral("a unit's record could be kept nowhere"));
    }
    feed();
}

// A line per change of how the records stand, not one a minute.
void StationFace::showRecords(const RecordsState& state) {
    // A new non-empty reason warns; a reason that clears is stored silently, so its later return
    // warns again.
    const bool newTrouble = !state.reason.isEmpty() && state.reason != m_said.reason;
    // A growing set-aside count warns, e.g. 2 then 3; the same count again does not.
    const bool newSetAside = state.setAside > m_said.setAside;
    m_said = state;
    if (newTrouble || newSetAside)
        std::fprintf(stderr, "zidari-flash: warning: %s\n", qPrintable(Harmless(state.text())));
}

void StationFace::readSerials() {
    // The notifier fires whenever standard input is readable; each activation makes one read() in
    // readInput.
    m_input = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(m_input.get(), &QSocketNotifier::activated, this, &StationFace::readInput);
}

// A label ends with CR, LF or CR LF, as scanners are set up to send them: each ends a line, and
// the empty line between the two of CR LF is no label.
void StationFace::readInput() {
    char buffer[512];
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    // Zero means end of input and a negative value means a read error; both end the input. Any
    // unterminated rest is kept as a last line.
    if (got <= 0) {
        m_input->setEnabled(false);
        m_inputEnded = true;
        m_lines << QString::fromUtf8(m_pending);
        m_pending.clear();
        feed();
        return;
    }
    m_pending.append(buffer, got);
    for (;;) {
        const qsizetype lf = m_pending.indexOf('\n'), cr = m_pending.indexOf('\r');
        // The earlier of the two terminators ends the line, or -1 when neither is there. For
        // example, "A1\nB2\r" yields "A1" and then "B2", leaving nothing pending.
        const qsizetype end = lf < 0 ? cr : cr < 0 ? lf : std::min(cr, lf);
        if (end < 0) break;
        m_lines << QString::fromUtf8(m_pending.left(end));
        m_pending.remove(0, end + 1);
    }
    feed();
}

// Labels go to the line once it takes them (its image taken, and released where releases are
// required); at the end of the input, the station finishes once no label waits.
void StationFace::feed() {
    // While the gate is closed, labels stay queued in the order they were read; gateChanged and
    // fixtureChanged call feed again.
    if (m_line.gateOpen())
        while (!m_lines.isEmpty())
            m_line.Scan(m_lines.takeFirst());
    // At the end of input with the gate closed, nothing finishes here; a later gate change that
    // opens it calls feed, which finishes then.
    if (m_inputEnded && m_lines.isEmpty() && !m_line.labelsPending() && m_line.gateOpen())
        m_line.Finish();
}

void StationFace::stop(int signal) {
    m_line.Stop(QStringLiteral("stopped by %1").arg(SignalName(signal)));
}

void StationFace::ended() {
    const FixtureStatus& status = m_line.status(0);
    Say(QStringLiteral("%1 flashed, %2 failed").arg(status.flashed).arg(status.failed));
    // NotReleased takes precedence; otherwise the status comes from how the station ended, whether
    // a record went unkept, and the failed count.
    QCoreApplication::exit(m_notReleased
                               ? ExitStatus::NotReleased
                               : ExitStatus::ForStation(m_end, m_notRecorded, status.failed));
}
