#include "line.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QRegularExpression>
#include <QSysInfo>

#include <algorithm>
#include <limits>

#include "fixture.h"
#include "historyfile.h"
#include "runrecord.h"
#include "uploader.h"
#include "wornfixture.h"

using State = FixtureStatus::State;
using Verdict = FixtureStatus::Verdict;

struct Line::Slot {
    Slot(const LineConfig::Fixture& config, int failuresInARow)
        : config(config), worn(failuresInARow) {}

    LineConfig::Fixture config;
    std::unique_ptr<FixtureEngine> engine;
    FixtureStatus status;
    WornFixture worn;

    Phase phase = Phase::Idle;
    QString doing; // the step of the unit in a run
    bool readingBack = false;
    QString trouble;          // why its port will not open
    QString port;             // its port, as its adapter's absence is said
    bool adapterAway = false; // while a verdict, or a unit let go, stands
    QString portShut;         // why its port will not open, while a verdict stands
    bool unitOut = false;     // the unit of the standing verdict has been seen gone
    QString verdictDetail;
    QByteArray verdictSha; // of the image the standing verdict's unit got
    QString letGoWhy;
    bool checked = false; // a check acknowledged while its failed unit is still in

    // The labels, from the scan to the unit: bound here and not looked up yet (in scan order),
    // looked up now or asked about, with the engine for its next unit, and the unit's own.
    QStringList labels;
    QString deciding;
    bool asking = false; // the question on `deciding` stands
    int decidingAttempt = 0;
    QString question;
    QString given;
    QString withdrawWhy; // why `given` was asked back
    QString inUnit;
    // When the fixture last looked into itself and found no unit it had not told of.
    qint64 lookedAt = std::numeric_limits<qint64>::min();

    // A record kept nowhere on this computer: the database's word on it is waited for.
    QByteArray unheard;
    bool notRecorded = false;
};

namespace {

qint64 now() { return QDateTime::currentMSecsSinceEpoch(); }
// The clock of a fixture's looks and of the scans, which no change of the time of day moves.
qint64 steadyNow() { return QDeadlineTimer::current().deadline(); }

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

LabelEvent made(LabelEvent::Kind kind, const QString& label, int fixture, const QString& why = {}) {
    LabelEvent event;
    event.kind = kind;
    event.label = label;
    event.fixture = fixture;
    event.why = why;
    return event;
}

// `text`, and then `sentence`: a question's mark ends it as well as a full stop.
QString then(const QString& text, const QString& sentence) {
    if (sentence.isEmpty()) return text;
    if (text.isEmpty()) return sentence;
    const bool ended = text.endsWith('.') || text.endsWith('?') || text.endsWith('!');
    return text + (ended ? QStringLiteral(" ") : QStringLiteral(". ")) + sentence;
}

QString at(const QDateTime& time, const QString& format) {
    return time.toLocalTime().toString(format);
}

} // namespace

Line::Line(const LineConfig& config, Uploader* uploader, FixtureFactory* fixtures, QObject* parent)
    : QObject(parent), m_config(config), m_fixtures(fixtures ? *fixtures : Fixture::Factory()),
      m_ownUploader(uploader
                        ? nullptr
                        : std::make_unique<Uploader>(RunHistory::DefaultPath(), config.records)),
      m_uploader(uploader ? uploader : m_ownUploader.get()), m_io(new QObject) {
    for (const LineConfig::Fixture& fixture : config.fixtures) {
        m_slots.push_back(std::make_unique<Slot>(fixture, config.failuresInARow));
        m_slots.back()->status.detail = tr("Waiting for the shift's image");
        m_slots.back()->port =
            fixture.port.isEmpty() ? QStringLiteral("COM%1").arg(fixture.comNumber) : fixture.port;
    }

    // The line's own thread reads the image and lists the ports; what it finds comes here. A
    // station has no tiles to show its binding on: its ports are not listed.
    auto* image = new ImageWatch(config.image);
    auto* ports = config.kind == LineConfig::Kind::Board ? new PortWatch(config.fixtures) : nullptr;
    for (QObject* worker : {static_cast<QObject*>(image), static_cast<QObject*>(ports), m_io}) {
        if (!worker) continue;
        worker->moveToThread(&m_worker);
        connect(&m_worker, &QThread::finished, worker, &QObject::deleteLater);
    }
    connect(image, &ImageWatch::changed, this, &Line::imageRead);
    if (ports)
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
    if (ports) QMetaObject::invokeMethod(ports, &PortWatch::start, Qt::QueuedConnection);

    connect(m_uploader, &Uploader::releaseChanged, this, &Line::releaseDecided);
    connect(m_uploader, &Uploader::unspooledTried, this, &Line::unspooledTried);
    m_records = m_uploader->state();
    connect(m_uploader, &Uploader::stateChanged, this, [this](const RecordsState& state) {
        m_records = state;
        emit recordsChanged();
    });
    m_leaseEnd.setSingleShot(true);
    m_leaseEnd.setTimerType(Qt::PreciseTimer);
    connect(&m_leaseEnd, &QTimer::timeout, this, &Line::leaseEnded);
    m_placeLimit.setSingleShot(true);
    connect(&m_placeLimit, &QTimer::timeout, this, &Line::place);
    m_gateMessage = tr("Reading the image %1 ...").arg(config.image);
    // A station's records name no shift: it is the station's run from start to end.
    if (m_config.kind == LineConfig::Kind::Station)
        m_shiftStarted = QDateTime::currentDateTime();
    else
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

void Line::changed(int index) {
    emit fixtureChanged(index);
    // What a fixture holds may tell where a label scanned meanwhile goes.
    if (!m_placing.isEmpty()) placeSoon();
}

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
    if (m_config.kind == LineConfig::Kind::Station) {
        // A station's image is the file as it was when the station started; a change later is
        // said by each run, and not taken. One that cannot be used is refused by the first
        // run, which says why.
        if (m_imageTaken) return;
        m_imageTaken = true;
        m_image = reading;
        if (reading.usable() && m_config.releasesRequired) {
            closeGate(Gate::Releasing,
                      tr("Asking the factory's releases whether %1 may flash this image ...")
                          .arg(m_config.name),
                      false);
            m_uploader->RequireRelease(QString::fromLatin1(reading.sha256), m_config.name,
                                       m_config.leaseHours);
        } else {
            openGate(QString());
        }
        return;
    }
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
    const bool pinnedMatches =
        m_config.imageSha256.isEmpty() || reading.sha256 == m_config.imageSha256.toLatin1();
    if (!pinnedMatches) {
        closeGate(Gate::Mismatch,
                  tr("The image %1 is not the release the line file names: its SHA-256 is %2, "
                     "the line file (%3) expects %4. No fixture starts until it is.%5")
                      .arg(m_config.image, QString::fromLatin1(reading.sha256), m_config.file,
                           m_config.imageSha256, inHand),
                  true);
        return;
    }
    // Where the factory's releases decide, they decide for every image the gate sees: no digits
    // are typed, and nothing starts until the database (or, while it does not answer, the lease
    // of its last word) says the image is released for this line.
    if (m_config.releasesRequired) {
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
        openGate(tr("The image is the release the line file names: every unit gets these "
                    "bytes."));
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
    // A lease ends when it ends: from then on no unit is offered the hand-over, whatever the
    // line's thread is busy with, and the gate closes.
    m_takeUntil = verdict.mayFlash() && verdict.viaLease ? verdict.leaseEnds : QDateTime();
    if (m_takeUntil.isValid())
        m_leaseEnd.start(int(std::clamp<qint64>(m_takeUntil.toMSecsSinceEpoch() - now(), 0,
                                                std::numeric_limits<int>::max())));
    else
        m_leaseEnd.stop();
    for (auto& s : m_slots)
        if (s->engine) s->engine->setTakeUntil(m_takeUntil);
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
    // A unit flashed with the image now recalled is not to be used, whatever its tile said.
    if (verdict.kind == ReleaseVerdict::Kind::Recalled)
        for (int i = 0; i < fixtureCount(); ++i) {
            Slot& s = slot(i);
            if (s.status.verdict == Verdict::Pass && s.verdictSha == verdict.sha256.toLatin1() &&
                (s.phase == Phase::Verdict || s.phase == Phase::TakeOut)) {
                s.status.verdict = Verdict::Recalled;
                show(i);
            }
        }
}

void Line::leaseEnded() {
    if (!m_release.viaLease || !m_release.mayFlash()) return;
    // A lease longer than a timer reaches is waited for in steps.
    if (const qint64 left = m_takeUntil.toMSecsSinceEpoch() - now(); left > 0) {
        m_leaseEnd.start(int(std::min<qint64>(left, std::numeric_limits<int>::max())));
        return;
    }
    ReleaseVerdict ended = m_release;
    ended.kind = ReleaseVerdict::Kind::LeaseEnded;
    ended.viaLease = false;
    releaseDecided(ended);
}

void Line::showClosed(int index) {
    if (m_gate == Gate::NotReleased) {
        const bool recalled = m_release.kind == ReleaseVerdict::Kind::Recalled;
        setState(index, recalled ? State::Recalled : State::NotReleased,
                 recalled ? tr("Recalled by %1 at %2: %3")
                                .arg(m_release.recalledBy,
                                     at(m_release.recalledAt, QStringLiteral("yyyy-MM-dd hh:mm")),
                                     m_release.reason)
                          : m_gateMessage);
        return;
    }
    setState(index, State::NotStarted, tr("Waiting for the shift's image"));
}

void Line::closeGate(Gate gate, const QString& message, bool trouble) {
    m_gate = gate;
    m_gateMessage = message;
    stopAsking();
    for (int i = 0; i < fixtureCount(); ++i)
        if (!slot(i).engine && !slot(i).status.acknowledgeable && slot(i).unheard.isEmpty())
            showClosed(i);
    sayGate(message, trouble);
}

void Line::openGate(const QString& message, bool trouble) {
    m_gate = Gate::Open;
    m_shiftSha256 = m_image.sha256;
    // A label refused while the gate was closed is of the past now.
    if (m_scanTrouble) sayScan(QString(), false);
    // A fixture still finishing a unit of the image before starts when it has ended. The
    // fixtures are there to take labels when the gate is said open.
    for (int i = 0; i < fixtureCount(); ++i)
        if (!slot(i).engine) start(i);
    sayGate(message, trouble);
}

void Line::finishAll() {
    for (auto& s : m_slots)
        if (s->engine) s->engine->Finish();
}

// --- The fixtures ---------------------------------------------------------------------------

void Line::start(int index) {
    Slot& s = slot(index);
    if (!gateOpen() || m_stopping || s.engine || s.worn.stopped() || s.status.acknowledgeable ||
        !s.unheard.isEmpty())
        return;
    const bool station = m_config.kind == LineConfig::Kind::Station;
    UpdateRun::Options options;
    options.device = s.config.port;
    if (s.config.port.isEmpty()) options.comNumber = s.config.comNumber;
    options.imagePath = m_config.image;
    options.imageBytes = m_image.bytes;
    options.sendFlashCommand = m_config.sendFlashCommand;
    options.baudRate = m_config.baud;
    options.verify = m_config.verify;
    options.blockSize = m_config.blockSize;
    options.waiting = Link::Waiting::OnArrival;
    options.line = m_config.name;
    if (!station) {
        options.fixture = s.config.name;
        options.shift = m_shift;
    }
    options.askSerial = m_config.serialsRequired;
    s.engine = m_fixtures.Make(options, &m_uploader->sink());
    s.engine->setTakeUntil(m_takeUntil);
    s.phase = Phase::Starting;
    s.adapterAway = false;
    s.portShut.clear();
    s.unitOut = false;
    s.checked = false;
    s.inUnit.clear();
    connectEngine(index, s.engine.get());
    emit fixtureStarted(index, s.engine.get());
    show(index);
    s.engine->Start();
}

// Each event is heard here, on the line's thread, queued in the order the fixture told them;
// one from an engine that is no longer the fixture's is not heard.
void Line::connectEngine(int index, FixtureEngine* engine) {
    const auto mine = [this, index, engine] { return slot(index).engine.get() == engine; };
    connect(engine, &FixtureEngine::stageChanged, this, [=, this](RunStage stage, int block) {
        if (mine()) onStage(index, stage, block);
    });
    connect(engine, &FixtureEngine::progressed, this, [=, this](double percent) {
        FixtureStatus& status = slot(index).status;
        if (!mine() || status.percent == ShownPercent(percent)) return;
        status.percent = ShownPercent(percent);
        changed(index);
    });
    connect(engine, &FixtureEngine::unitIn, this, [=, this](const QString& serial) {
        if (mine()) onUnitIn(index, serial);
    });
    connect(engine, &FixtureEngine::looked, this, [=, this](qint64 at) {
        if (!mine()) return;
        slot(index).lookedAt = at;
        if (!m_placing.isEmpty()) placeSoon();
    });
    connect(engine, &FixtureEngine::awaitingLabel, this, [=, this] {
        if (!mine()) return;
        slot(index).phase = Phase::Holding;
        show(index);
    });
    connect(engine, &FixtureEngine::verdict, this, [=, this](const UnitVerdict& verdict) {
        if (mine()) onVerdict(index, verdict);
    });
    connect(engine, &FixtureEngine::takeOut, this, [=, this] {
        if (mine()) onTakeOut(index);
    });
    connect(engine, &FixtureEngine::unitGone, this, [=, this] {
        if (!mine()) return;
        Slot& s = slot(index);
        s.adapterAway = false;
        s.letGoWhy.clear();
        // The fixture is between units now; its verdict stands until it is ready for the next.
        s.unitOut = true;
    });
    connect(engine, &FixtureEngine::letGo, this, [=, this](const QString& why, bool stillIn) {
        if (mine()) onLetGo(index, why, stillIn);
    });
    connect(engine, &FixtureEngine::serialBack, this, [=, this](const QString& serial) {
        if (mine()) onSerialBack(index, serial);
    });
    connect(engine, &FixtureEngine::adapterAway, this, [=, this](const QString& port) {
        if (mine()) onAdapterAway(index, port);
    });
    connect(engine, &FixtureEngine::portBusy, this, [=, this](const QString& port, const QString& why) {
        if (!mine()) return;
        Slot& s = slot(index);
        s.trouble = tr("%1 will not open: %2. It is tried again every 2 s.").arg(port, why);
        // As with an adapter that went: the verdict stands until the fixture is ready again,
        // and the unit in it when the port opens may be any.
        if (verdictStands(index)) {
            s.portShut = tr("%1 will not open: %2; it is tried again every 2 s").arg(port, why);
            giveBackLabels(index, tr("cannot open its port"));
            show(index);
            return;
        }
        s.phase = Phase::PortTrouble;
        giveBackLabels(index, tr("cannot open its port"));
        show(index);
    });
    connect(engine, &FixtureEngine::ended, this, [=, this](Station::End end) {
        if (mine()) engineEnded(index, end);
    });
}

void Line::onStage(int index, RunStage stage, int block) {
    Slot& s = slot(index);
    switch (stage) {
    case RunStage::None:
    case RunStage::Image:
    case RunStage::Port: return;
    case RunStage::WaitForUnit:
        // The unit before is out, and the port open: the fixture is ready for the next.
        s.phase = Phase::Waiting;
        s.adapterAway = false;
        s.portShut.clear();
        s.unitOut = false;
        s.status.percent = 0;
        s.status.verdict = Verdict::None;
        show(index);
        serve(index);
        return;
    case RunStage::HandOver:
    case RunStage::Synchronisation:
    case RunStage::Crystal:
    case RunStage::EchoOff:
    case RunStage::BootVersion:
    case RunStage::PartCheck:
        if (s.phase != Phase::Identifying) {
            s.phase = Phase::Identifying;
            s.status.unitStartedMs = now();
            s.status.percent = 0;
        }
        break;
    default:
        // Anything later: the unit was taken, and is flashed.
        if (s.phase != Phase::Running) {
            if (s.phase == Phase::Holding) s.status.unitStartedMs = now();
            s.phase = Phase::Running;
        }
        break;
    }
    s.doing = doing(stage, block);
    s.readingBack = stage == RunStage::ReadBack;
    show(index);
}

void Line::onUnitIn(int index, const QString& serial) {
    Slot& s = slot(index);
    if (serial.isEmpty()) return; // identified first; it is held for its label then
    s.inUnit = serial;
    if (s.given == serial) s.given.clear();
    // The fixture's next unit may have its label looked up now.
    serve(index);
    show(index);
    emit labelsChanged();
}

void Line::onVerdict(int index, const UnitVerdict& verdict) {
    Slot& s = slot(index);
    const RunRecord& record = verdict.record;
    FixtureStatus& status = s.status;
    status.lastLog = record.log;
    status.lastUnitMs = record.durationMs;
    status.unitStartedMs = -1;
    status.lastSerial = record.serial;
    s.inUnit.clear();
    s.phase = Phase::Verdict;
    s.adapterAway = false;
    s.portShut.clear();
    s.unitOut = false;
    s.verdictSha = record.imageSha256;
    // A unit flashed with an image recalled meanwhile is not to be used.
    const bool recalled = m_gate == Gate::NotReleased &&
                          m_release.kind == ReleaseVerdict::Kind::Recalled &&
                          m_release.sha256.toLatin1() == record.imageSha256;
    status.verdict = !verdict.passed() ? Verdict::Fail
                     : recalled        ? Verdict::Recalled
                                       : Verdict::Pass;
    // A verdict of a unit the last shift started counts there, not here.
    if (record.shift == m_shift) (verdict.passed() ? status.flashed : status.failed) += 1;
    QString detail = verdict.passed() ? (record.readBack == RunRecord::ReadBack::Matched
                                             ? tr("Flashed and read back")
                                             : tr("Flashed"))
                                      : failureText(record);
    if (recalled) detail += tr(", with an image recalled since: set the unit aside");
    if (!verdict.kept.complete())
        detail += tr(" — the record is not kept everywhere: %1")
                      .arg(verdict.kept.troubles.join(QStringLiteral("; ")));
    s.verdictDetail = detail;
    // A record kept nowhere on this computer: no unit is flashed after it until its record is
    // known to be somewhere. With a database, it may have gone there straight from memory.
    if (verdict.kept.nowhere) {
        if (s.engine) s.engine->Finish();
        if (m_uploader->configured()) {
            s.unheard = record.id;
            m_uploader->SendNow();
        } else {
            s.notRecorded = true;
        }
    }
    if (s.worn.take(verdict.passed(), record.code)) {
        if (s.engine) s.engine->Finish();
        status.state = State::FixtureCheck;
        status.acknowledgeable = true;
        status.detail = tr("%1 failures in a row (%2): check the fixture, then acknowledge")
                            .arg(s.worn.failuresInARow())
                            .arg(s.worn.kinds());
        status.question.clear();
    } else {
        show(index);
    }
    // The verdict's sound first, then the tile.
    emit unitDone(index, status.verdict == Verdict::Pass);
    changed(index);
}

void Line::onTakeOut(int index) {
    Slot& s = slot(index);
    s.phase = Phase::TakeOut;
    s.adapterAway = false;
    s.portShut.clear();
    s.unitOut = false;
    show(index);
}

void Line::onLetGo(int index, const QString& why, bool stillIn) {
    Slot& s = slot(index);
    s.inUnit.clear();
    s.letGoWhy = why;
    s.adapterAway = false;
    s.portShut.clear();
    s.unitOut = false;
    if (!stillIn) return; // the next wait for a unit shows
    s.phase = Phase::LetGo;
    s.status.verdict = Verdict::None;
    s.status.lastSerial.clear();
    s.status.unitStartedMs = -1;
    show(index);
}

void Line::onAdapterAway(int index, const QString& port) {
    Slot& s = slot(index);
    s.port = port;
    // A verdict stands until the unit is out and the fixture ready again: the unit may still be
    // in the fixture when its adapter comes back.
    if (verdictStands(index)) {
        s.adapterAway = true;
        giveBackLabels(index, tr("has no adapter"));
        show(index);
        return;
    }
    s.phase = Phase::NoAdapter;
    giveBackLabels(index, tr("has no adapter"));
    show(index);
}

void Line::engineEnded(int index, Station::End end) {
    Slot& s = slot(index);
    s.engine.reset();
    s.phase = Phase::Idle;
    s.inUnit.clear();
    s.adapterAway = false;
    s.portShut.clear();
    s.unitOut = false;
    giveBackLabels(index, tr("stopped taking units"), true);
    s.status.choosable = s.status.labelsWaiting = false;
    s.status.question.clear();
    s.status.label.clear();
    if (end == Station::End::ImageRefused) {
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
    if (!s.unheard.isEmpty()) {
        setState(index, State::NotStarted,
                 tr("A unit's record could be kept nowhere on this computer: waiting for the "
                    "records database to take it"));
        return;
    }
    if (s.notRecorded) {
        s.status.acknowledgeable = true;
        setState(index, State::NotRecorded,
                 tr("A unit's record could be kept nowhere (see the last run), and no unit is "
                    "flashed without its record: see to the history and the spool, then "
                    "acknowledge"));
        return;
    }
    if (s.worn.stopped() || s.status.acknowledgeable) return;
    if (gateOpen())
        start(index);
    else
        showClosed(index);
}

void Line::unspooledTried(const QByteArrayList& taken, const QByteArrayList& held) {
    for (int i = 0; i < fixtureCount(); ++i) {
        Slot& s = slot(i);
        if (s.unheard.isEmpty()) continue;
        if (taken.contains(s.unheard)) {
            s.unheard.clear();
            // Its record is kept now: its label is given back, as any kept record's.
            if (!s.status.lastSerial.isEmpty()) m_uploader->Unclaim(s.status.lastSerial);
            s.verdictDetail += tr(" (it is in the records database)");
            if (s.engine)
                show(i);
            else if (gateOpen())
                start(i);
            else
                showClosed(i);
        } else if (held.contains(s.unheard)) {
            s.unheard.clear();
            s.notRecorded = true;
            if (!s.engine) engineEnded(i, Station::End::Stopped);
        }
    }
}

void Line::Acknowledge(int index) {
    Slot& s = slot(index);
    if (!s.status.acknowledgeable) return;
    s.status.acknowledgeable = false;
    s.notRecorded = false;
    s.worn.acknowledge();
    if (!s.engine) {
        setState(index, State::NotStarted, tr("Checked"));
        start(index);
        return;
    }
    // The engine finishes the unit still in the fixture, and the fixture starts again when
    // it has been taken out.
    s.checked = true;
    show(index);
}

bool Line::flashing() const {
    return std::any_of(m_slots.begin(), m_slots.end(),
                       [](const auto& s) { return s->status.flashing(); });
}

void Line::Stop(const QString& why) {
    if (m_stopping && !m_finishing) return;
    m_stopping = true;
    m_finishing = false;
    stopAsking();
    m_placing.clear();
    for (int i = 0; i < fixtureCount(); ++i) {
        Slot& s = slot(i);
        if (s.engine) s.engine->Stop(why);
        // A question nobody answered gives its label back; a given label waits for the stopped
        // run's record, which the engine keeps on its way out.
        if (s.asking) m_uploader->Unclaim(s.deciding);
        s.asking = false;
        s.deciding.clear();
        s.labels.clear();
        s.status.question.clear();
        changed(i);
    }
    if (stopped()) QMetaObject::invokeMethod(this, &Line::ended, Qt::QueuedConnection);
}

void Line::Finish() {
    if (m_stopping) return;
    m_stopping = m_finishing = true;
    stopAsking();
    m_placing.clear();
    for (int i = 0; i < fixtureCount(); ++i) {
        Slot& s = slot(i);
        if (s.engine) s.engine->Finish();
        if (s.asking) m_uploader->Unclaim(s.deciding);
        s.asking = false;
        s.deciding.clear();
        s.labels.clear();
        s.status.question.clear();
        changed(i);
    }
    if (stopped()) QMetaObject::invokeMethod(this, &Line::ended, Qt::QueuedConnection);
}

bool Line::stopped() const {
    return m_stopping && std::none_of(m_slots.begin(), m_slots.end(),
                                      [](const auto& s) { return bool(s->engine); });
}

// --- What a tile shows ----------------------------------------------------------------------

void Line::show(int index) {
    Slot& s = slot(index);
    FixtureStatus& status = s.status;
    status.choosable = !m_pending.isEmpty() && takesLabels(index);
    const bool unitIn =
        s.phase == Phase::Identifying || s.phase == Phase::Holding || s.phase == Phase::Running;
    status.labelsWaiting = !unitIn && s.engine && labelOnItsWay(index);
    status.question = s.asking ? s.question : QString();
    // The label of the unit in the fixture, else of its next unit, else the request for one.
    if (unitIn && !s.inUnit.isEmpty())
        status.label = tr("Serial: %1").arg(s.inUnit);
    else if (!s.given.isEmpty())
        status.label = tr("Next unit: %1").arg(s.given);
    else if (!s.deciding.isEmpty() && !s.asking)
        status.label = tr("Checking the label %1 ...").arg(s.deciding);
    else if (m_config.serialsRequired && s.engine &&
             (s.phase == Phase::Waiting || s.phase == Phase::Holding) && !s.asking)
        status.label = s.phase == Phase::Holding ? tr("Scan the label of the unit in it")
                                                 : tr("Scan the next unit's label");
    else
        status.label.clear();
    if (status.acknowledgeable) {
        changed(index);
        return;
    }
    const QString adapter =
        s.adapterAway ? tr("The adapter of %1 went away: plug it back in").arg(s.port) : s.portShut;
    QString detail;
    State state = State::NotStarted;
    switch (s.phase) {
    case Phase::Idle: changed(index); return;
    case Phase::Starting:
        state = State::NotStarted;
        detail = tr("Starting");
        break;
    case Phase::NoAdapter:
        state = State::NoAdapter;
        detail = tr("Plug in the adapter of %1").arg(s.port);
        break;
    case Phase::PortTrouble:
        state = State::PortTrouble;
        detail = s.trouble;
        break;
    case Phase::Waiting:
        state = s.asking ? State::AskAgain : State::WaitingForUnit;
        detail = s.asking             ? s.question
                 : !s.given.isEmpty() ? tr("Put the unit labelled %1 in").arg(s.given)
                                      : tr("Put the next unit in");
        break;
    case Phase::Identifying:
        state = State::Flashing;
        detail = s.doing;
        break;
    case Phase::Holding:
        state = s.asking ? State::AskAgain : State::WaitingForLabel;
        detail = s.asking                ? s.question
                 : !s.deciding.isEmpty() ? tr("Checking the label %1 ...").arg(s.deciding)
                                         : tr("A unit is in, nothing written yet: scan its label");
        break;
    case Phase::Running:
        state = s.readingBack ? State::ReadingBack : State::Flashing;
        detail = s.doing;
        break;
    case Phase::TakeOut:
        if (!s.unitOut) {
            state = State::TakeOut;
            detail = s.checked
                         ? tr("Checked. Take the failed unit out: the fixture takes units "
                              "again then")
                         : then(then(s.verdictDetail, adapter), status.verdict == Verdict::Recalled
                                                                    ? tr("Set the unit aside")
                                                                    : tr("Take the unit out"));
            break;
        }
        // The unit is out, and the fixture not ready yet: its verdict stands, nothing to take.
        [[fallthrough]];
    case Phase::Verdict:
        state = status.verdict == Verdict::Recalled ? State::TakeOut
                : status.verdict == Verdict::Pass   ? State::Pass
                                                    : State::Fail;
        detail = then(s.verdictDetail, adapter);
        break;
    case Phase::LetGo:
        state = State::TakeOut;
        status.verdict = Verdict::None;
        detail =
            then(then(tr("Not flashed: %1").arg(s.letGoWhy), adapter), tr("Take the unit out"));
        break;
    }
    status.state = state;
    status.detail = detail;
    changed(index);
}

// --- Labels ---------------------------------------------------------------------------------

void Line::sayScan(const QString& message, bool trouble) {
    m_scanMessage = message;
    m_scanTrouble = trouble;
    emit labelsChanged();
}

void Line::tell(LabelEvent event) { emit labelEvent(event); }

bool Line::takesLabels(int index) const {
    const Slot& s = slot(index);
    return s.engine && !m_stopping && gateOpen() && s.phase != Phase::NoAdapter && !s.adapterAway &&
           s.portShut.isEmpty() && s.phase != Phase::PortTrouble && !s.status.acknowledgeable &&
           !s.worn.stopped() && s.unheard.isEmpty() && !s.notRecorded;
}

bool Line::verdictStands(int index) const {
    const Slot& s = slot(index);
    // A unit let go leaves no verdict: once it is out, the fixture is only between units.
    return s.phase == Phase::Verdict || s.phase == Phase::TakeOut ||
           (s.phase == Phase::LetGo && !s.unitOut);
}

bool Line::labelOnItsWay(int index) const {
    const Slot& s = slot(index);
    return !s.labels.isEmpty() || !s.deciding.isEmpty() || !s.given.isEmpty();
}

bool Line::labelsPending() const {
    if (!m_pending.isEmpty() || !m_placing.isEmpty()) return true;
    for (int i = 0; i < fixtureCount(); ++i)
        if (!slot(i).labels.isEmpty() || !slot(i).deciding.isEmpty()) return true;
    return false;
}

QStringList Line::waitingLabels() const {
    QStringList waiting;
    for (int i = 0; i < fixtureCount(); ++i) {
        const Slot& s = slot(i);
        // One decided on for the unit in the fixture waits for no unit.
        const bool forUnitIn =
            (s.phase == Phase::Identifying || s.phase == Phase::Holding) && s.inUnit.isEmpty();
        QStringList labels = s.labels;
        if (!s.deciding.isEmpty() && !forUnitIn) labels.prepend(s.deciding);
        if (!s.given.isEmpty()) labels.prepend(s.given);
        for (const QString& label : labels)
            waiting << tr("%1 (%2)").arg(label, s.config.name);
    }
    return waiting;
}

void Line::Scan(const QString& scanned) {
    const QString label = scanned.trimmed();
    if (label.isEmpty()) return;
    const auto notTaken = [&](const QString& why) {
        sayScan(tr("%1 was not taken: %2").arg(label, why), true);
        tell(made(LabelEvent::Kind::NotTaken, label, -1, why));
    };
    if (!m_config.serialsRequired) {
        sayScan(tr("This line takes no labels: %1 was not taken").arg(label), true);
        tell(made(LabelEvent::Kind::NotTaken, label, -1, tr("this line takes no labels")));
        return;
    }
    if (const QString trouble = FactoryRecords::SerialTrouble(label); !trouble.isEmpty()) {
        sayScan(tr("Label refused: %1").arg(trouble), true);
        tell(made(LabelEvent::Kind::Refused, label, -1, trouble));
        return;
    }
    if (!gateOpen() || m_stopping) {
        // The scan's message says why, as the gate does: a recall is no missing confirmation.
        notTaken(m_stopping                    ? tr("the line is stopping")
                 : m_gate == Gate::NotReleased ? m_gateMessage
                                               : tr("the shift's image is not confirmed yet"));
        return;
    }
    // A fixture's own barcode names the fixture for the label the line asks about, or for the
    // one scanned just before.
    for (int i = 0; i < fixtureCount(); ++i)
        if (label == fixture(i).barcode) {
            if (m_pending.isEmpty() && m_placing.isEmpty())
                sayScan(tr("%1 is the barcode of %2: scan a unit's label first, then the "
                           "fixture's")
                            .arg(label, fixture(i).name),
                        true);
            else
                ChooseFixture(i);
            return;
        }
    // A scanner that read the same label twice: once is enough.
    if (std::any_of(m_placing.begin(), m_placing.end(),
                    [&](const Scanned& scanned) { return scanned.label == label; }))
        return;
    if (!m_pending.isEmpty()) {
        // The operator went on to another unit: the label asked about goes nowhere.
        tell(made(LabelEvent::Kind::Dropped, m_pending, -1));
        stopAsking();
    }
    m_placing << Scanned{label, steadyNow()};
    place();
    if (!m_placing.isEmpty())
        sayScan(tr("%1: finding the fixture its unit is in ...").arg(label), false);
}

int Line::placeFor(qint64 scannedAt, bool late) const {
    QList<int> holding, ready;
    bool taking = false, unseen = false;
    for (int i = 0; i < fixtureCount(); ++i) {
        if (!takesLabels(i)) continue;
        taking = true;
        const Slot& s = slot(i);
        if (labelOnItsWay(i)) continue;
        if ((s.phase == Phase::Identifying || s.phase == Phase::Holding) && s.inUnit.isEmpty())
            holding << i;
        else if (s.phase == Phase::Starting || s.phase == Phase::Waiting)
            ready << i;
        // A unit put in shortly before the scan has not answered yet, and one swapped for
        // another has not been missed yet: a fixture tells neither before it has looked again.
        if (s.phase != Phase::Identifying && s.phase != Phase::Running && s.lookedAt <= scannedAt)
            unseen = true;
    }
    if (!taking) return NoFixture;
    // A line of one fixture has nowhere else for it: its unit, or its next one.
    if (fixtureCount() == 1) return 0;
    // Two units without labels: no unit that comes to light tells which this is.
    if (holding.size() >= 2) return Ask;
    if (unseen) return late ? Ask : Wait;
    // The one unit without a label is the label's; with none, the one fixture ready for a unit
    // is. Anything else is a guess.
    if (holding.size() == 1) return holding.first();
    if (holding.isEmpty() && ready.size() == 1) return ready.first();
    return Ask;
}

void Line::placeSoon() {
    if (m_placeQueued) return;
    m_placeQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_placeQueued = false;
            place();
        },
        Qt::QueuedConnection);
}

void Line::place() {
    if (m_placingNow) return;
    m_placingNow = true;
    while (!m_placing.isEmpty()) {
        const Scanned scanned = m_placing.first();
        const qint64 waited = steadyNow() - scanned.at;
        const int where = placeFor(scanned.at, waited >= PlaceWithinMs);
        if (where == Wait) {
            m_placeLimit.start(int(PlaceWithinMs - waited));
            break;
        }
        m_placing.removeFirst();
        if (where == NoFixture) {
            sayScan(tr("%1 was not taken: no fixture takes a label now").arg(scanned.label), true);
            tell(made(LabelEvent::Kind::NotTaken, scanned.label, -1,
                      tr("no fixture takes a label now")));
        } else if (where == Ask) {
            if (!m_pending.isEmpty()) {
                tell(made(LabelEvent::Kind::Dropped, m_pending, -1));
                stopAsking();
            }
            ask(scanned.label);
        } else {
            bind(where, scanned.label);
        }
    }
    if (m_placing.isEmpty()) m_placeLimit.stop();
    m_placingNow = false;
}

void Line::ask(const QString& label) {
    m_pending = label;
    sayScan(tr("%1: which fixture is its unit in? Scan the barcode on the fixture's frame, or "
               "touch its tile")
                .arg(label),
            false);
    tell(made(LabelEvent::Kind::AskFixture, label, -1));
    for (int i = 0; i < fixtureCount(); ++i)
        show(i);
}

void Line::ChooseFixture(int index) {
    if (index < 0 || index >= fixtureCount()) return;
    // The label the line asks about, else the one scanned last and not placed yet.
    const QString label = !m_pending.isEmpty()   ? m_pending
                          : !m_placing.isEmpty() ? m_placing.last().label
                                                 : QString();
    if (label.isEmpty()) return;
    if (!takesLabels(index)) {
        sayScan(tr("%1 takes no label now: which fixture is the unit of %2 in?")
                    .arg(fixture(index).name, label),
                true);
        if (m_pending.isEmpty()) {
            // It was being placed: now the line asks.
            m_placing.removeLast();
            ask(label);
        }
        return;
    }
    if (!m_pending.isEmpty())
        stopAsking();
    else
        m_placing.removeLast();
    bind(index, label);
    place();
}

void Line::stopAsking() {
    if (m_pending.isEmpty()) return;
    m_pending.clear();
    for (int i = 0; i < fixtureCount(); ++i)
        if (slot(i).status.choosable) show(i);
}

void Line::bind(int index, const QString& label) {
    Slot& s = slot(index);
    s.labels << label;
    sayScan(tr("%1 is for %2").arg(label, s.config.name), false);
    serve(index);
    show(index);
    emit labelsChanged();
}

// Labels bound to a fixture go to its units in the order they were scanned, one looked up at a
// time, while the engine holds none for its next unit.
void Line::serve(int index) {
    Slot& s = slot(index);
    if (!takesLabels(index) || !s.deciding.isEmpty() || !s.given.isEmpty() || s.labels.isEmpty())
        return;
    const QString label = s.labels.takeFirst();
    s.deciding = label;
    s.asking = false;
    // The records are asked off this thread, each label on its own: a database that is away
    // costs the label its time-out, never the line nor another label.
    QPointer<Line> self(this);
    const FixtureEngine* engine = s.engine.get();
    const QString holder = m_config.kind == LineConfig::Kind::Station
                               ? s.config.name
                               : tr("%1 of %2").arg(s.config.name, m_config.name);
    m_uploader->Check(label, QString::fromLatin1(m_shiftSha256), holder,
                      [self, index, label, engine](const FactoryRecords::SerialCheck& check) {
                          if (self) self->decided(index, label, engine, check);
                      });
    show(index);
}

void Line::decided(int index, const QString& label, const FixtureEngine* engine,
                   const FactoryRecords::SerialCheck& check) {
    Slot& s = slot(index);
    if (s.deciding != label || s.engine.get() != engine || m_stopping || !takesLabels(index)) {
        // The fixture stopped taking labels while this one was looked up.
        if (check.claimed) m_uploader->Unclaim(label);
        if (s.deciding == label) s.deciding.clear();
        if (!m_stopping) {
            sayScan(tr("%1 was given back (%2 takes no label now): scan it again")
                        .arg(label, s.config.name),
                    true);
            tell(made(LabelEvent::Kind::GivenBack, label, index, tr("takes no label now")));
        }
        return;
    }
    const auto next = [&] {
        s.deciding.clear();
        serve(index);
        show(index);
    };
    if (!check.claimTrouble.isEmpty()) {
        sayScan(tr("%1 refused: %2").arg(label, check.claimTrouble), true);
        tell(made(LabelEvent::Kind::ClaimTrouble, label, index, check.claimTrouble));
        next();
        return;
    }
    if (!check.claimed) {
        sayScan(tr("%1 is held by %2 now: not taken").arg(label, check.heldBy), true);
        tell(made(LabelEvent::Kind::Held, label, index, check.heldBy));
        next();
        return;
    }
    const bool notAsked = !check.databaseAsked && m_uploader->configured();
    if (notAsked) tell(made(LabelEvent::Kind::NotAsked, label, index, check.whyNotAsked));
    const QString notAskedText =
        notAsked ? tr(" (the records database was not asked: %1)").arg(check.whyNotAsked)
                 : QString();
    if (check.flashed) {
        LabelEvent again = made(LabelEvent::Kind::Again, label, index);
        again.flashed = check.flashed;
        switch (m_config.flashedBefore) {
        case LineConfig::FlashedBefore::Refuse:
            m_uploader->Unclaim(label);
            again.kind = LabelEvent::Kind::NotAgain;
            tell(again);
            sayScan(tr("%1 was flashed with this image before: not flashed again").arg(label),
                    true);
            next();
            return;
        case LineConfig::FlashedBefore::FlashAgain:
            tell(again);
            give(index, label, check.attempts + 1, m_config.againWhy);
            return;
        case LineConfig::FlashedBefore::Ask: break;
        }
        QStringList where;
        for (const QString& name : {check.flashed->line, check.flashed->fixture})
            if (!name.isEmpty()) where << name;
        if (where.isEmpty()) where << check.flashed->computer;
        s.decidingAttempt = check.attempts + 1;
        s.asking = true;
        s.question = tr("%1: flashed with this image at %2 on %3: flash again?%4")
                         .arg(label, at(check.flashed->start, QStringLiteral("hh:mm")),
                              where.join(QStringLiteral(", ")), notAskedText);
        tell(again);
        sayScan(tr("%1 is for %2, which asks first").arg(label, s.config.name), false);
        show(index);
        return;
    }
    if (check.otherImages) tell(made(LabelEvent::Kind::Update, label, index));
    give(index, label, check.attempts + 1);
    sayScan(tr("%1 goes to %2%3%4")
                .arg(label, s.config.name,
                     check.otherImages ? tr(": flashed with another image before, an update")
                                       : QString(),
                     notAskedText),
            notAsked);
}

void Line::give(int index, const QString& label, int attempt, const QString& againWhy) {
    Slot& s = slot(index);
    s.deciding.clear();
    s.asking = false;
    s.question.clear();
    s.given = label;
    s.engine->GiveSerial(label, attempt, againWhy);
    LabelEvent given = made(LabelEvent::Kind::Given, label, index);
    given.unitIn = s.phase == Phase::Identifying || s.phase == Phase::Holding;
    tell(given);
    show(index);
    emit labelsChanged();
}

void Line::AnswerAgain(int index, bool again) {
    Slot& s = slot(index);
    if (!s.asking || s.deciding.isEmpty() || !s.engine) return;
    const QString label = s.deciding;
    if (again) {
        give(index, label, s.decidingAttempt,
             tr("the operator of %1 answered \"Flash again\"").arg(s.config.name));
        sayScan(tr("%1 goes to %2: flashed again, attempt %3")
                    .arg(label, s.config.name)
                    .arg(s.decidingAttempt),
                false);
        return;
    }
    m_uploader->Unclaim(label);
    s.asking = false;
    s.question.clear();
    sayScan(tr("%1 is not flashed again: put its unit aside").arg(label), false);
    s.deciding.clear();
    serve(index);
    show(index);
}

void Line::GiveBack(int index) {
    Slot& s = slot(index);
    const bool unitIn =
        s.phase == Phase::Identifying || s.phase == Phase::Holding || s.phase == Phase::Running;
    if (unitIn || !labelOnItsWay(index)) return;
    giveBackLabels(index, tr("was asked for it back"));
    show(index);
}

void Line::giveBackLabels(int index, const QString& why, bool engineGone) {
    Slot& s = slot(index);
    QStringList back = s.labels;
    s.labels.clear();
    if (!s.deciding.isEmpty()) {
        // One still looked up is given back when its answer comes (decided()).
        if (s.asking) {
            m_uploader->Unclaim(s.deciding);
            back << s.deciding;
        }
        s.deciding.clear();
        s.asking = false;
        s.question.clear();
    }
    if (!s.given.isEmpty()) {
        if (engineGone) {
            m_uploader->Unclaim(s.given);
            back << s.given;
            s.given.clear();
        } else if (s.engine) {
            // The engine gives it back unless its unit has taken it meanwhile.
            s.withdrawWhy = why;
            s.engine->WithdrawSerial();
        }
    }
    if (back.isEmpty() || m_stopping) return;
    for (const QString& label : back)
        tell(made(LabelEvent::Kind::GivenBack, label, index, why));
    sayScan(tr("%1 was given back (%2 %3): scan it again")
                .arg(back.join(QStringLiteral(", ")), s.config.name, why),
            true);
}

void Line::onSerialBack(int index, const QString& serial) {
    Slot& s = slot(index);
    if (s.given == serial) s.given.clear();
    m_uploader->Unclaim(serial);
    const QString why = s.withdrawWhy.isEmpty() ? tr("takes no label now") : s.withdrawWhy;
    s.withdrawWhy.clear();
    if (!m_stopping) {
        tell(made(LabelEvent::Kind::GivenBack, serial, index, why));
        sayScan(tr("%1 was given back (%2 %3): scan it again").arg(serial, s.config.name, why),
                true);
    }
    serve(index);
    show(index);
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
    // Units under way keep the shift they started in; the next units get this one.
    for (auto& s : m_slots)
        if (s->engine) s->engine->setShift(m_shift);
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
