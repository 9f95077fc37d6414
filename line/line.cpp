#include "line.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QRegularExpression>
#include <QSysInfo>

#include "fixture.h"
#include "historyfile.h"
#include "runrecord.h"
#include "uploader.h"
#include "wornfixture.h"

using State = FixtureStatus::State;

struct Line::Slot {
    Slot(const LineConfig::Fixture& config, int failuresInARow)
        : config(config), worn(failuresInARow) {}

    LineConfig::Fixture config;
    std::unique_ptr<Fixture> engine;
    FixtureStatus status;
    WornFixture worn;
    bool unitIn = false; // a unit is done and waits to be taken out
    QString deciding;    // a label looked up for it, or asked about
    int decidingAttempt = 0;
    QString given; // a label given to its station that no recorded run has used yet
};

namespace {

qint64 now() { return QDateTime::currentMSecsSinceEpoch(); }

// What a fixture does in a stage, for its tile.
QString doing(RunStage stage, int block) {
    switch (stage) {
    case RunStage::HandOver: return QObject::tr("Handing over to the boot loader");
    case RunStage::Synchronisation: return QObject::tr("Synchronising");
    case RunStage::Crystal:
    case RunStage::EchoOff:
    case RunStage::BootVersion: return QObject::tr("Setting up the boot loader");
    case RunStage::PartCheck: return QObject::tr("Checking the part");
    case RunStage::Unlock: return QObject::tr("Unlocking");
    case RunStage::Erase: return QObject::tr("Erasing");
    case RunStage::BlankCheck: return QObject::tr("Checking the erase");
    case RunStage::Block: return QObject::tr("Writing block %1").arg(block);
    case RunStage::ReadBack: return QObject::tr("Reading the flash back");
    case RunStage::Done: return QObject::tr("Done");
    case RunStage::None:
    case RunStage::Image:
    case RunStage::Port:
    case RunStage::WaitForUnit: break;
    }
    return {};
}

// Why a unit failed, for its tile: the record's words, but another part by the id it answered.
QString failureText(const RunRecord& record) {
    if (record.code == FailureCode::WrongPart)
        return QObject::tr("Wrong part: the unit answered part id %1, not %2")
            .arg(record.partId, QString::fromLatin1(Lpc2103::PartId));
    return record.result;
}

} // namespace

Line::Line(const LineConfig& config, Uploader* uploader, QObject* parent)
    : QObject(parent), m_config(config),
      m_ownUploader(uploader
                        ? nullptr
                        : std::make_unique<Uploader>(RunHistory::DefaultPath(), config.records)),
      m_uploader(uploader ? uploader : m_ownUploader.get()), m_io(new QObject) {
    for (const LineConfig::Fixture& fixture : config.fixtures) {
        m_slots.push_back(std::make_unique<Slot>(fixture, config.failuresInARow));
        m_slots.back()->status.detail = tr("Waiting for the shift's image");
    }

    // The line's own thread reads the image and lists the ports; what it finds comes here.
    auto* image = new ImageWatch(config.image);
    auto* ports = new PortWatch(config.fixtures);
    for (QObject* worker : {static_cast<QObject*>(image), static_cast<QObject*>(ports), m_io}) {
        worker->moveToThread(&m_worker);
        connect(&m_worker, &QThread::finished, worker, &QObject::deleteLater);
    }
    connect(image, &ImageWatch::changed, this, &Line::imageRead);
    connect(ports, &PortWatch::described, this, [this](const QList<PortBinding>& bindings) {
        for (int i = 0; i < fixtureCount() && i < bindings.size(); ++i) {
            FixtureStatus& status = slot(i).status;
            if (status.binding == bindings[i].text && status.warning == bindings[i].warning)
                continue;
            status.binding = bindings[i].text;
            status.warning = bindings[i].warning;
            changed(i);
        }
    });
    m_worker.setObjectName(QStringLiteral("line"));
    m_worker.start();
    QMetaObject::invokeMethod(image, &ImageWatch::start, Qt::QueuedConnection);
    QMetaObject::invokeMethod(ports, &PortWatch::start, Qt::QueuedConnection);

    connect(m_uploader, &Uploader::releaseChanged, this, &Line::releaseDecided);
    m_records = m_uploader->state();
    connect(m_uploader, &Uploader::stateChanged, this, [this](const RecordsState& state) {
        m_records = state;
        emit recordsChanged();
    });
    m_gateMessage = tr("Reading the image %1 ...").arg(config.image);
    NewShift();
}

Line::~Line() {
    Stop(tr("stopped: the line was closed"));
    for (auto& s : m_slots)
        s->engine.reset(); // each waits for its thread, which keeps its record first
    m_worker.quit();
    m_worker.wait();
}

const LineConfig::Fixture& Line::fixture(int index) const { return m_slots[size_t(index)]->config; }

const FixtureStatus& Line::status(int index) const { return m_slots[size_t(index)]->status; }

void Line::changed(int index) { emit fixtureChanged(index); }

void Line::setState(int index, State state, const QString& detail) {
    FixtureStatus& status = slot(index).status;
    if (status.state == state && status.detail == detail) return;
    status.state = state;
    status.detail = detail;
    changed(index);
}

// --- The image and its gate ---------------------------------------------------------------

QString Line::imageText() const {
    const QFileInfo file(m_config.image);
    if (!m_image.usable() || m_image.bytes.isEmpty())
        return tr("Image: %1 (%2)").arg(file.fileName(), file.absolutePath());
    QString text = tr("Image: %1 (%2), %3 bytes, release %4")
                       .arg(file.fileName(), file.absolutePath())
                       .arg(m_image.bytes.size())
                       .arg(file.completeBaseName());
    if (gateOpen()) text += tr(", SHA-256 %1").arg(QString::fromLatin1(m_shiftSha256));
    return text;
}

void Line::imageRead(const ImageReading& reading) {
    const bool wasOpen = gateOpen();
    // The same bytes again (a copy of the same release over it): nothing changed.
    if (wasOpen && reading.usable() && reading.sha256 == m_shiftSha256) return;
    m_image = reading;
    if (wasOpen) finishAll();
    const QString inHand =
        wasOpen ? tr(" The fixtures finish the units in hand and take no new one.") : QString();
    if (!reading.usable()) {
        QString trouble = reading.trouble;
        trouble[0] = trouble[0].toUpper();
        closeGate(Gate::ImageTrouble,
                  tr("%1. No fixture starts until it can be used: it is read again as soon as "
                     "it changes.%2")
                      .arg(trouble, inHand),
                  true);
        return;
    }
    const auto pinnedMatches = [&] {
        return m_config.imageSha256.isEmpty() || reading.sha256 == m_config.imageSha256.toLatin1();
    };
    // Where the factory's releases decide, they decide for every image the gate sees: no digits
    // are typed, and nothing starts until the database (or, while it does not answer, the lease
    // of its last word) says the image is released for this line.
    if (m_config.releasesRequired && pinnedMatches()) {
        m_release = {};
        closeGate(Gate::Releasing,
                  tr("Asking the factory's releases whether %1 may flash this image ...%2")
                      .arg(m_config.name, inHand),
                  false);
        m_uploader->RequireRelease(QString::fromLatin1(reading.sha256), m_config.name,
                                   m_config.leaseHours);
        return;
    }
    if (!m_config.imageSha256.isEmpty()) {
        if (reading.sha256 == m_config.imageSha256.toLatin1()) {
            openGate(tr("The image is the release the line file names: every unit gets these "
                        "bytes."));
            return;
        }
        closeGate(Gate::Mismatch,
                  tr("The image %1 is not the release the line file names: its SHA-256 is %2, "
                     "the line file (%3) expects %4. No fixture starts until it is.%5")
                      .arg(m_config.image, QString::fromLatin1(reading.sha256), m_config.file,
                           m_config.imageSha256, inHand),
                  true);
        return;
    }
    // A person confirms every image the gate opens for, the one that came back included.
    QString message = tr("Type the first %1 hex digits of the image's SHA-256 from the work "
                         "order to start the shift.")
                          .arg(PrefixDigits);
    if (!m_shiftSha256.isEmpty())
        message = (reading.sha256 == m_shiftSha256 ? tr("The image can be used again.%1")
                                                   : tr("The image file changed on disk.%1"))
                      .arg(inHand) +
                  tr(" Type the first %1 hex digits of its SHA-256 from the work order to go "
                     "on.")
                      .arg(PrefixDigits);
    closeGate(Gate::AskDigits, message, !m_shiftSha256.isEmpty());
}

bool Line::ConfirmImage(const QString& digits) {
    if (m_gate != Gate::AskDigits) return false;
    const QString typed = digits.trimmed().toLower();
    static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{%1}$").arg(PrefixDigits));
    if (!hex.match(typed).hasMatch()) {
        sayGate(tr("Type all %1 hex digits of the image's SHA-256 from the work order.")
                    .arg(PrefixDigits),
                true);
        return false;
    }
    if (!m_image.sha256.startsWith(typed.toLatin1())) {
        sayGate(tr("%1 is not how this image's SHA-256 begins: the work order's image is not "
                   "the file %2. No fixture starts.")
                    .arg(typed, m_config.image),
                true);
        return false;
    }
    openGate(tr("Shift image confirmed: every unit gets these bytes."));
    return true;
}

void Line::sayGate(const QString& message, bool trouble) {
    m_gateMessage = message;
    m_gateTrouble = trouble;
    emit gateChanged();
}

void Line::releaseDecided(const ReleaseVerdict& verdict) {
    // A verdict of an image the gate is no longer for is no business of the line's.
    if (!m_config.releasesRequired || verdict.sha256.toLatin1() != m_image.sha256 ||
        (m_gate != Gate::Releasing && m_gate != Gate::NotReleased && m_gate != Gate::Open))
        return;
    m_release = verdict;
    if (verdict.mayFlash()) {
        const QString message =
            verdict.viaLease ? tr("The records database does not answer: %1.").arg(verdict.text())
                             : tr("The image is released for %1: every unit gets these "
                                  "bytes.")
                                   .arg(m_config.name);
        if (gateOpen())
            sayGate(message, verdict.viaLease);
        else
            openGate(message, verdict.viaLease);
        return;
    }
    // Recalled, withdrawn from the line, or no longer confirmed: the units in hand are finished,
    // and no fixture takes another.
    if (gateOpen()) finishAll();
    QString message = verdict.text();
    message[0] = message[0].toUpper();
    closeGate(Gate::NotReleased, message + tr(". No fixture takes a unit."), true);
}

void Line::showClosed(int index) {
    if (m_gate == Gate::NotReleased) {
        const bool recalled = m_release.kind == ReleaseVerdict::Kind::Recalled;
        setState(index, recalled ? State::Recalled : State::NotReleased,
                 recalled ? tr("Recalled by %1 at %2: %3")
                                .arg(m_release.recalledBy,
                                     m_release.recalledAt.toLocalTime().toString(
                                         QStringLiteral("yyyy-MM-dd hh:mm")),
                                     m_release.reason)
                          : m_gateMessage);
        return;
    }
    setState(index, State::NotStarted, tr("Waiting for the shift's image"));
}

void Line::closeGate(Gate gate, const QString& message, bool trouble) {
    m_gate = gate;
    m_gateMessage = message;
    for (int i = 0; i < fixtureCount(); ++i)
        if (!slot(i).engine && !slot(i).status.acknowledgeable) showClosed(i);
    sayGate(message, trouble);
}

void Line::openGate(const QString& message, bool trouble) {
    m_gate = Gate::Open;
    m_shiftSha256 = m_image.sha256;
    sayGate(message, trouble);
    // A fixture still finishing a unit of the image before starts when it has ended.
    for (int i = 0; i < fixtureCount(); ++i)
        if (!slot(i).engine) start(i);
}

void Line::finishAll() {
    for (auto& s : m_slots)
        if (s->engine) s->engine->Finish();
}

// --- The fixtures ---------------------------------------------------------------------------

void Line::start(int index) {
    Slot& s = slot(index);
    if (!gateOpen() || m_stopping || s.engine || s.worn.stopped() || s.status.acknowledgeable)
        return;
    UpdateRun::Options options;
    options.device = s.config.port;
    options.imagePath = m_config.image;
    options.imageBytes = m_image.bytes;
    options.baudRate = m_config.baud;
    options.verify = m_config.verify;
    options.blockSize = m_config.blockSize;
    options.waiting = Link::Waiting::OnArrival;
    options.line = m_config.name;
    options.fixture = s.config.name;
    options.shift = m_shift;
    options.askSerial = m_config.serialsRequired;
    s.engine = std::make_unique<Fixture>(options, &m_uploader->sink());
    s.unitIn = false;
    connectEngine(index, s.engine.get());
    setState(index, State::WaitingForUnit, tr("Starting"));
    s.engine->Start();
}

// Each event is heard here, on the line's thread, queued in the order the fixture told them;
// one from an engine that is no longer the fixture's is not heard.
void Line::connectEngine(int index, Fixture* engine) {
    const auto mine = [this, index, engine] { return slot(index).engine.get() == engine; };
    connect(engine, &Fixture::stageChanged, this, [=, this](RunStage stage, int block) {
        if (mine()) onStage(index, stage, block);
    });
    connect(engine, &Fixture::progressed, this, [=, this](double percent) {
        FixtureStatus& status = slot(index).status;
        if (!mine() || status.percent == ShownPercent(percent)) return;
        status.percent = ShownPercent(percent);
        changed(index);
    });
    connect(engine, &Fixture::verdict, this, [=, this](const UnitVerdict& verdict) {
        if (mine()) onVerdict(index, verdict);
    });
    connect(engine, &Fixture::takeOut, this, [=, this] {
        if (mine()) onTakeOut(index);
    });
    connect(engine, &Fixture::unitGone, this, [=, this] {
        if (mine()) slot(index).unitIn = false;
    });
    connect(engine, &Fixture::adapterAway, this, [=, this](const QString& port) {
        if (mine() && !slot(index).worn.stopped())
            setState(index, State::NoAdapter, tr("Plug in the adapter of %1").arg(port));
    });
    connect(engine, &Fixture::portBusy, this, [=, this](const QString& port, const QString& why) {
        if (mine() && !slot(index).worn.stopped())
            setState(index, State::PortTrouble,
                     tr("%1 will not open: %2. It is tried again every 2 s.").arg(port, why));
    });
    connect(engine, &Fixture::serialWanted, this, [=, this] {
        if (mine()) onSerialWanted(index);
    });
    connect(engine, &Fixture::ended, this, [=, this](Station::End end) {
        if (mine()) engineEnded(index, end);
    });
}

void Line::onStage(int index, RunStage stage, int block) {
    Slot& s = slot(index);
    if (s.worn.stopped()) return;
    switch (stage) {
    case RunStage::None:
    case RunStage::Image:
    case RunStage::Port: return;
    case RunStage::WaitForUnit:
        s.status.percent = 0;
        setState(index, State::WaitingForUnit,
                 s.given.isEmpty() ? tr("Put the next unit in")
                                   : tr("Put the unit labelled %1 in").arg(s.given));
        return;
    default: break;
    }
    // Any later stage: a unit is in a run.
    if (!s.status.flashing()) {
        s.status.unitStartedMs = now();
        s.status.percent = 0;
    }
    setState(index, stage == RunStage::ReadBack ? State::ReadingBack : State::Flashing,
             doing(stage, block));
}

void Line::onVerdict(int index, const UnitVerdict& verdict) {
    Slot& s = slot(index);
    const RunRecord& record = verdict.record;
    FixtureStatus& status = s.status;
    status.lastLog = record.log;
    status.lastUnitMs = record.durationMs;
    status.unitStartedMs = -1;
    status.lastPassed = verdict.passed();
    // A verdict of a unit the last shift started counts there, not here.
    if (record.shift == m_shift) (verdict.passed() ? status.flashed : status.failed) += 1;
    // The label went with its unit; its kept record gives its claim back.
    if (!record.serial.isEmpty() && record.serial == s.given) s.given.clear();
    status.label.clear();
    QString detail = verdict.passed() ? (record.readBack == RunRecord::ReadBack::Matched
                                             ? tr("Flashed and read back")
                                             : tr("Flashed"))
                                      : failureText(record);
    if (!verdict.kept.complete())
        detail += tr(" — the record is not kept everywhere: %1")
                      .arg(verdict.kept.troubles.join(QStringLiteral("; ")));
    status.state = verdict.passed() ? State::Pass : State::Fail;
    status.detail = detail;
    if (s.worn.take(verdict.passed(), record.code)) {
        if (s.engine) s.engine->Finish();
        status.state = State::FixtureCheck;
        status.acknowledgeable = true;
        status.detail = tr("%1 failures in a row (%2): check the fixture, then acknowledge")
                            .arg(s.worn.failuresInARow())
                            .arg(s.worn.kinds());
    }
    // The verdict's sound first, then the tile.
    emit unitDone(index, verdict.passed());
    changed(index);
}

void Line::onTakeOut(int index) {
    Slot& s = slot(index);
    s.unitIn = true;
    FixtureStatus& status = s.status;
    if (s.worn.stopped()) return;            // the check says more
    if (status.state == State::NotStarted) { // a check acknowledged before this came
        status.lastPassed = false;
        setState(index, State::TakeOut,
                 tr("Checked. Take the failed unit out: the fixture takes units again then"));
        return;
    }
    if (status.state != State::Pass && status.state != State::Fail) return;
    // The verdict's words stay, the record's trouble among them.
    setState(index, State::TakeOut, tr("%1. Take the unit out").arg(status.detail));
}

void Line::engineEnded(int index, Station::End end) {
    Slot& s = slot(index);
    s.engine.reset();
    s.unitIn = false;
    dropLabels(index);
    if (end == Station::End::NotRecorded) {
        s.status.acknowledgeable = true;
        setState(index, State::NotRecorded,
                 tr("A unit's record could be kept nowhere (see the last run), and no unit is "
                    "flashed without its record: see to the history and the spool, then "
                    "acknowledge"));
    } else if (end == Station::End::ImageRefused) {
        // Bytes the gate let through cannot be refused; should it happen, the fixture waits for
        // the gate's next image rather than try the same bytes again and again.
        setState(index, State::NotStarted, tr("The station refused the image"));
        if (!m_stopping) return;
    }
    if (m_stopping) {
        if (!s.status.acknowledgeable) setState(index, State::NotStarted, tr("Stopped"));
        if (stopped()) emit ended();
        return;
    }
    if (s.worn.stopped() || s.status.acknowledgeable) return;
    if (gateOpen())
        start(index);
    else
        showClosed(index);
}

void Line::Acknowledge(int index) {
    Slot& s = slot(index);
    if (!s.status.acknowledgeable) return;
    s.status.acknowledgeable = false;
    s.worn.acknowledge();
    if (!s.engine) {
        setState(index, State::NotStarted, tr("Checked"));
        start(index);
        return;
    }
    // The engine finishes the unit still in the fixture, and the fixture starts again when
    // it has been taken out.
    s.status.lastPassed = false;
    setState(index, s.unitIn ? State::TakeOut : State::NotStarted,
             s.unitIn ? tr("Checked. Take the failed unit out: the fixture takes units again then")
                      : tr("Checked; starting again"));
}

bool Line::flashing() const {
    return std::any_of(m_slots.begin(), m_slots.end(),
                       [](const auto& s) { return s->status.flashing(); });
}

void Line::Stop(const QString& why) {
    if (m_stopping) return;
    m_stopping = true;
    for (int i = 0; i < fixtureCount(); ++i) {
        Slot& s = slot(i);
        if (s.engine) s.engine->Stop(why);
        // A question nobody answered gives its label back; a given label waits for the stopped
        // run's record, which the engine keeps on its way out.
        if (!s.status.question.isEmpty()) {
            m_uploader->Unclaim(s.deciding);
            s.status.question.clear();
            changed(i);
        }
        s.deciding.clear();
    }
    m_asking.clear();
    if (stopped()) QMetaObject::invokeMethod(this, &Line::ended, Qt::QueuedConnection);
}

bool Line::stopped() const {
    return m_stopping && std::none_of(m_slots.begin(), m_slots.end(),
                                      [](const auto& s) { return bool(s->engine); });
}

// --- Labels ---------------------------------------------------------------------------------

void Line::sayScan(const QString& message, bool trouble) {
    m_scanMessage = message;
    m_scanTrouble = trouble;
    emit labelsChanged();
}

void Line::Scan(const QString& scanned) {
    const QString label = scanned.trimmed();
    if (label.isEmpty()) return;
    if (!m_config.serialsRequired) {
        sayScan(tr("This line takes no labels: %1 was not taken").arg(label), true);
        return;
    }
    if (const QString trouble = FactoryRecords::SerialTrouble(label); !trouble.isEmpty()) {
        sayScan(tr("Label refused: %1").arg(trouble), true);
        return;
    }
    if (!gateOpen() || m_stopping) {
        // The scan's message says why, as the gate does: a recall is no missing confirmation.
        const QString why = m_stopping                    ? tr("the board is stopping")
                            : m_gate == Gate::NotReleased ? m_gateMessage
                                                          : tr("the shift's image is not "
                                                               "confirmed yet");
        sayScan(tr("%1 was not taken: %2").arg(label, why), true);
        return;
    }
    // A label scanned twice is queued twice: its claim gives it to one unit, and the other
    // scan is refused then, with who holds it.
    m_queue << label;
    sayScan(tr("%1 waits for the next fixture that asks for a label").arg(label), false);
    dispatch();
}

void Line::onSerialWanted(int index) {
    Slot& s = slot(index);
    if (!m_asking.contains(index)) m_asking << index;
    s.status.label = tr("Scan the next unit's label");
    setState(index, State::WaitingForUnit, tr("Scan the next unit's label, and put the unit in"));
    dispatch();
}

// Each waiting label goes to the first fixture that asked and is not deciding about another:
// a label whose question stands is that fixture's alone, and the next scan is the next unit's.
void Line::dispatch() {
    while (!m_queue.isEmpty() && !m_stopping) {
        const auto free = std::find_if(m_asking.begin(), m_asking.end(), [this](int i) {
            const Slot& s = slot(i);
            return s.engine && s.deciding.isEmpty() && s.given.isEmpty();
        });
        if (free == m_asking.end()) break;
        const int index = *free;
        Slot& s = slot(index);
        const QString label = m_queue.takeFirst();
        s.deciding = label;
        // The records are asked off this thread: a database that is away costs the label its
        // time-out, never the line.
        QPointer<Line> self(this);
        const Fixture* engine = s.engine.get();
        m_uploader->Check(label, QString::fromLatin1(m_shiftSha256),
                          tr("%1 of %2").arg(s.config.name, m_config.name),
                          [self, index, label, engine](const FactoryRecords::SerialCheck& check) {
                              if (self) self->decided(index, label, engine, check);
                          });
    }
    emit labelsChanged();
}

void Line::decided(int index, const QString& label, const Fixture* engine,
                   const FactoryRecords::SerialCheck& check) {
    Slot& s = slot(index);
    if (s.deciding != label || s.engine.get() != engine || m_stopping) {
        // The fixture stopped taking units while its label was looked up.
        if (check.claimed) m_uploader->Unclaim(label);
        if (!m_stopping)
            sayScan(tr("%1 was given back (%2 stopped taking units): scan it again")
                        .arg(label, s.config.name),
                    true);
        return;
    }
    if (!check.claimed) {
        s.deciding.clear();
        sayScan(tr("%1 is held by %2 now: not taken").arg(label, check.heldBy), true);
        dispatch();
        return;
    }
    const QString notAsked =
        check.databaseAsked || !m_uploader->configured()
            ? QString()
            : tr(" (the records database was not asked: %1)").arg(check.whyNotAsked);
    if (check.flashed) {
        QStringList where;
        for (const QString& name : {check.flashed->line, check.flashed->fixture})
            if (!name.isEmpty()) where << name;
        if (where.isEmpty()) where << check.flashed->computer;
        s.decidingAttempt = check.attempts + 1;
        s.status.question =
            tr("%1: flashed with this image at %2 on %3: flash again?%4")
                .arg(label, check.flashed->start.toLocalTime().toString(QStringLiteral("hh:mm")),
                     where.join(QStringLiteral(", ")), notAsked);
        changed(index);
        sayScan(tr("%1 goes to %2, which asks first").arg(label, s.config.name), false);
        return;
    }
    give(index, label, check.attempts + 1);
    sayScan(tr("%1 goes to %2%3%4")
                .arg(label, s.config.name,
                     check.otherImages ? tr(": flashed with another image before, an update")
                                       : QString(),
                     notAsked),
            !notAsked.isEmpty());
}

void Line::give(int index, const QString& label, int attempt, const QString& againWhy) {
    Slot& s = slot(index);
    s.deciding.clear();
    s.status.question.clear();
    s.given = label;
    m_asking.removeAll(index);
    s.engine->GiveSerial(label, attempt, againWhy);
    s.status.label = tr("Serial: %1").arg(label);
    changed(index);
}

void Line::AnswerAgain(int index, bool again) {
    Slot& s = slot(index);
    if (s.status.question.isEmpty() || s.deciding.isEmpty() || !s.engine) return;
    const QString label = s.deciding;
    if (again) {
        give(index, label, s.decidingAttempt,
             tr("the operator of %1 answered \"Flash again\"").arg(s.config.name));
        sayScan(tr("%1 goes to %2: flashed again, attempt %3")
                    .arg(label, s.config.name)
                    .arg(s.decidingAttempt),
                false);
    } else {
        m_uploader->Unclaim(label);
        s.deciding.clear();
        s.status.question.clear();
        changed(index);
        sayScan(tr("%1 is not flashed again: put its unit aside").arg(label), false);
    }
    dispatch();
}

void Line::dropLabels(int index) {
    Slot& s = slot(index);
    m_asking.removeAll(index);
    QStringList back;
    if (!s.deciding.isEmpty() && !s.status.question.isEmpty()) {
        m_uploader->Unclaim(s.deciding);
        back << s.deciding;
    }
    // One still looked up is given back when its answer comes (decided()).
    s.deciding.clear();
    s.status.question.clear();
    if (!s.given.isEmpty()) {
        m_uploader->Unclaim(s.given);
        back << s.given;
        s.given.clear();
    }
    s.status.label.clear();
    if (!back.isEmpty() && !m_stopping)
        sayScan(tr("%1 was given back (%2 stopped taking units): scan it again")
                    .arg(back.join(QStringLiteral(", ")), s.config.name),
                true);
}

// --- The shift ------------------------------------------------------------------------------

void Line::NewShift() {
    m_shiftStarted = QDateTime::currentDateTime();
    m_shift = m_shiftStarted.toUTC().toString(Qt::ISODateWithMs);
    for (int i = 0; i < fixtureCount(); ++i) {
        FixtureStatus& status = slot(i).status;
        status.flashed = status.failed = 0;
        changed(i);
    }
    writeShift();
    // Runs under way keep the shift they started in; the next units get this one.
    for (auto& s : m_slots)
        if (s->engine && !s->worn.stopped()) s->engine->Finish();
    emit shiftChanged();
}

// The shift's start is on record beside the runs' history, written on the line's own thread.
void Line::writeShift() {
    QJsonObject record;
    record["shift"] = m_shift;
    record["line"] = m_config.name;
    record["computer"] = QSysInfo::machineHostName();
    record["user"] = RunRecord::CurrentUser();
    const QByteArray line = QJsonDocument(record).toJson(QJsonDocument::Compact);
    const QString folder = QFileInfo(RunHistory::DefaultPath()).absolutePath();
    QMetaObject::invokeMethod(
        m_io,
        [line, folder] {
            QString error;
            if (QDir().mkpath(folder))
                HistoryFile::Append(folder + QStringLiteral("/shifts.jsonl"), line, error);
        },
        Qt::QueuedConnection);
}
