#include "fixturetile.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "fixture.h"

namespace {

struct Look {
    const char* words;
    const char* colour; // of the state's band
};

Look lookOf(FixtureTile::State state) {
    using S = FixtureTile::State;
    switch (state) {
    case S::Idle: return {"NOT STARTED", "#9e9e9e"};
    case S::NoAdapter: return {"NO ADAPTER", "#757575"};
    case S::WaitingForUnit: return {"WAITING FOR A UNIT", "#1565c0"};
    case S::Flashing: return {"FLASHING", "#f9a825"};
    case S::ReadingBack: return {"READING BACK", "#f9a825"};
    case S::Pass: return {"PASS", "#2e7d32"};
    case S::Fail: return {"FAIL", "#c62828"};
    case S::TakeOut: return {"TAKE THE UNIT OUT", "#2e7d32"};
    case S::FixtureCheck: return {"FIXTURE CHECK", "#6a1b9a"};
    }
    return {"", "#000000"};
}

} // namespace

FixtureTile::FixtureTile(const LineConfig::Fixture& fixture, int failuresInARow, QWidget* parent)
    : QFrame(parent), m_fixture(fixture), m_failuresInARow(failuresInARow) {
    setObjectName(QStringLiteral("tile_%1").arg(fixture.section));
    setFrameShape(QFrame::StyledPanel);
    setFocusPolicy(Qt::StrongFocus);
    setMinimumSize(320, 240);
    setStyleSheet(QStringLiteral("FixtureTile:focus { border: 3px solid palette(highlight); }"));
    setAccessibleName(fixture.name);

    m_name = new QLabel(fixture.name);
    QFont big = m_name->font();
    big.setPointSizeF(big.pointSizeF() * 1.6);
    big.setBold(true);
    m_name->setFont(big);
    m_binding = new QLabel;
    m_binding->setObjectName(QStringLiteral("binding"));
    m_binding->setWordWrap(true);
    m_stateLabel = new QLabel;
    m_stateLabel->setAlignment(Qt::AlignCenter);
    m_stateLabel->setWordWrap(true);
    QFont huge = big;
    huge.setPointSizeF(big.pointSizeF() * 1.6);
    m_stateLabel->setFont(huge);
    m_stateLabel->setMinimumHeight(80);
    m_detailLabel = new QLabel;
    m_detailLabel->setWordWrap(true);
    m_progress = new QProgressBar;
    m_progress->setRange(0, 100);
    m_elapsed = new QLabel;
    m_counts = new QLabel;
    m_ack = new QPushButton(tr("Fixture checked: take units again"));
    m_ack->hide();
    connect(m_ack, &QPushButton::clicked, this, &FixtureTile::acknowledge);
    m_serial = new QLabel;
    m_serial->setObjectName(QStringLiteral("serial"));
    m_question = new QLabel;
    m_question->setWordWrap(true);
    m_question->hide();
    m_yes = new QPushButton(tr("&Flash again"));
    m_no = new QPushButton(tr("&Do not flash"));
    m_yes->setObjectName(QStringLiteral("flashAgain"));
    m_no->setObjectName(QStringLiteral("doNotFlash"));
    m_yes->hide();
    m_no->hide();

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_name);
    layout->addWidget(m_binding);
    layout->addWidget(m_stateLabel, 1);
    layout->addWidget(m_detailLabel);
    layout->addWidget(m_progress);
    layout->addWidget(m_elapsed);
    layout->addWidget(m_counts);
    layout->addWidget(m_ack);
    layout->addWidget(m_serial);
    layout->addWidget(m_question);
    auto* answers = new QHBoxLayout;
    answers->addWidget(m_yes);
    answers->addWidget(m_no);
    layout->addLayout(answers);

    m_ticker.setInterval(100);
    connect(&m_ticker, &QTimer::timeout, this, &FixtureTile::showElapsed);
    setState(State::Idle);
    showCounts();
}

FixtureTile::~FixtureTile() {
    // The engine stops and its thread ends before the face it reports to goes.
    m_engine.reset();
}

QString FixtureTile::stateText() const {
    if (m_state == State::TakeOut)
        return (m_passed ? tr("PASS") : tr("FAIL")) + QStringLiteral(" — ") +
               QString::fromLatin1(lookOf(m_state).words);
    return QString::fromLatin1(lookOf(m_state).words);
}

bool FixtureTile::running() const { return m_engine && m_engine->isRunning(); }

void FixtureTile::setBinding(const QString& binding, const QString& warning) {
    m_binding->setText(warning.isEmpty()
                           ? binding.toHtmlEscaped()
                           : QStringLiteral("%1<br><b style=\"color:#c62828\">%2</b>")
                                 .arg(binding.toHtmlEscaped(), warning.toHtmlEscaped()));
    m_binding->setToolTip(warning);
}

void FixtureTile::start(const UpdateRun::Options& options, RecordSink* sink) {
    m_engine.reset();
    m_engine = std::make_unique<Fixture>(options, sink, *this);
    connect(m_engine.get(), &Fixture::ended, this, [this] {
        if (m_state != State::FixtureCheck) setState(State::Idle);
        emit ended();
    });
    m_engine->Start();
}

void FixtureTile::finish() {
    if (m_engine) m_engine->Finish();
}

void FixtureTile::stop(const QString& why) {
    if (m_engine) m_engine->Stop(why);
}

void FixtureTile::newShift(const QString& shift) {
    m_shift = shift;
    m_records.clear();
    showCounts();
}

int FixtureTile::flashed() const {
    return int(std::count_if(m_records.begin(), m_records.end(), [](const RunRecord& r) {
        return r.outcome == RunRecord::Outcome::Flashed;
    }));
}

int FixtureTile::failed() const { return int(m_records.size()) - flashed(); }

void FixtureTile::setState(State state, const QString& detail) {
    // A fixture stopped for a check keeps saying so until the operator has seen to it.
    if (m_state == State::FixtureCheck && state != State::FixtureCheck && !m_ack->isHidden())
        return;
    const bool changed = state != m_state || detail != m_detail;
    m_state = state;
    m_detail = detail;
    // A unit waiting to be taken out keeps its verdict in large letters and its colour.
    const Look look =
        state == State::TakeOut ? lookOf(m_passed ? State::Pass : State::Fail) : lookOf(state);
    m_stateLabel->setText(QString::fromLatin1(look.words));
    m_stateLabel->setStyleSheet(
        QStringLiteral("QLabel { background: %1; color: white; padding: 6px; }").arg(look.colour));
    m_detailLabel->setText(detail);
    m_progress->setVisible(flashing());
    m_ack->setVisible(state == State::FixtureCheck);
    if (flashing() && !m_ticker.isActive()) m_ticker.start();
    if (!flashing()) m_ticker.stop();
    showElapsed();
    setAccessibleDescription(
        QStringLiteral("%1. %2. %3").arg(stateText(), detail, m_counts->text()));
    if (changed) emit stateChanged();
}

void FixtureTile::showCounts() {
    const int units = int(m_records.size());
    // A unit is a verdict: without its serial, each is its first pass.
    const QString yield =
        units == 0 ? QStringLiteral("-") : QStringLiteral("%1 %").arg(100 * flashed() / units);
    m_counts->setText(tr("This shift: %1 flashed, %2 failed, first-pass yield %3")
                          .arg(flashed())
                          .arg(failed())
                          .arg(yield));
}

void FixtureTile::showElapsed() {
    if (flashing())
        m_elapsed->setText(tr("Unit: %1 s").arg(double(m_unitClock.elapsed()) / 1000, 0, 'f', 1));
    else if (m_unitMs >= 0)
        m_elapsed->setText(tr("Last unit: %1 s").arg(double(m_unitMs) / 1000, 0, 'f', 1));
}

void FixtureTile::acknowledge() {
    m_failuresRow.clear();
    m_ack->hide(); // the check is over: the state may change again
    setState(State::Idle, tr("checked; starting again"));
    emit acknowledged();
}

void FixtureTile::mousePressEvent(QMouseEvent* event) {
    QFrame::mousePressEvent(event);
    emit logRequested();
}

void FixtureTile::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter ||
        event->key() == Qt::Key_Space) {
        emit logRequested();
        return;
    }
    QFrame::keyPressEvent(event);
}

void FixtureTile::AddLogLine(const QByteArray& entry) {
    for (const QString& line : LogLines(entry)) {
        m_log << line;
        if (!flashing() || line.isEmpty()) continue;
        if (line == QLatin1String("Reading back"))
            setState(State::ReadingBack, line);
        else if (!line.startsWith(QLatin1String("[ERROR]")))
            setState(m_state, line);
    }
}

void FixtureTile::ClearLog() { m_log.clear(); }

void FixtureTile::ShowProgress(double percent) { m_progress->setValue(ShownPercent(percent)); }

void FixtureTile::ShowPortTrouble(int, const QString&, const QString& reason) {
    if (!reason.isEmpty()) setState(State::NoAdapter, reason);
}

void FixtureTile::ShowWaiting(const QString& what) {
    if (!what.isEmpty()) {
        setState(State::WaitingForUnit, tr("Put the next unit in"));
        return;
    }
    // The wait for a unit is over: it answered.
    if (m_state == State::WaitingForUnit) {
        m_log.clear();
        m_progress->setValue(0);
        m_unitClock.start();
        setState(State::Flashing);
    }
}

void FixtureTile::ShowAdapterAway(const QString& port) {
    setState(State::NoAdapter, tr("Plug in the adapter of %1").arg(port));
}

void FixtureTile::ShowPortBusy(const QString&, const QString& reason) {
    setState(State::NoAdapter, tr("The adapter is back but will not open yet: %1").arg(reason));
}

void FixtureTile::ShowVerdict(const UnitVerdict& verdict) {
    const RunRecord& record = verdict.record;
    m_lastLog = record.log;
    m_unitMs = record.durationMs;
    if (record.shift == m_shift) m_records << record;
    showCounts();
    m_passed = verdict.passed();
    if (verdict.passed()) {
        m_failuresRow.clear();
        setState(State::Pass, tr("Flashed"));
    } else {
        m_failuresRow << record.failureKind();
        setState(State::Fail, record.result);
    }
    emit unitDone(verdict);
    if (m_failuresRow.size() >= m_failuresInARow) {
        QStringList kinds;
        for (RunRecord::FailureKind kind : m_failuresRow)
            if (!kinds.contains(RunRecord::FailureKindName(kind)))
                kinds << RunRecord::FailureKindName(kind);
        finish();
        setState(State::FixtureCheck,
                 tr("%1 failures in a row (%2): check the fixture, then acknowledge")
                     .arg(m_failuresRow.size())
                     .arg(kinds.join(QStringLiteral(", "))));
    }
}

void FixtureTile::giveSerial(const QString& serial, int attempt) {
    m_serial->setText(tr("Serial: %1").arg(serial));
    if (m_engine) m_engine->GiveSerial(serial, attempt);
}

void FixtureTile::askAgain(const QString& serial, int attempt, const QString& question) {
    m_question->setText(question);
    m_question->setAccessibleName(question);
    for (QWidget* w : {static_cast<QWidget*>(m_question), static_cast<QWidget*>(m_yes),
                       static_cast<QWidget*>(m_no)})
        w->show();
    m_yes->setFocus();
    const auto answered = [this, serial, attempt](bool again) {
        for (QWidget* w : {static_cast<QWidget*>(m_question), static_cast<QWidget*>(m_yes),
                           static_cast<QWidget*>(m_no)})
            w->hide();
        m_yes->disconnect(this);
        m_no->disconnect(this);
        if (again) giveSerial(serial, attempt);
        emit againAnswered(again);
    };
    connect(m_yes, &QPushButton::clicked, this, [answered] { answered(true); });
    connect(m_no, &QPushButton::clicked, this, [answered] { answered(false); });
}

void FixtureTile::AskSerial(const QString& serial) {
    if (!serial.isEmpty()) return; // the tile shows the label it gave
    m_serial->setText(tr("Scan the next unit's label"));
    setState(State::WaitingForUnit, tr("Scan the next unit's label, and put the unit in"));
    emit serialWanted();
}

void FixtureTile::ShowTakeOut(int, const QString&) {
    if (m_state != State::Pass && m_state != State::Fail) return;
    setState(State::TakeOut,
             m_passed ? tr("Take the unit out") : tr("%1. Take the unit out").arg(m_detail));
}
