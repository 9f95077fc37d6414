/*
 * Runs every fixture of a line from one window. The constructor builds a tile per fixture, starts
 * and records the shift, and reads the image. The gate stays closed until the image's SHA-256
 * matches the line file's or the operator types its first digits; only then does startTile hand
 * each tile the confirmed bytes. Two timers recheck the setup: watchImage re-hashes the file and
 * closes the gate when it changes, and describeBindings looks again at which serial device each
 * port is. Tiles still running when they should start go into m_restart and start from tileEnded,
 * while scanned labels go to the first tile in m_asking and are held in m_deciding while the
 * records decide.
 */
#include "board.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QSysInfo>
#include <QVBoxLayout>

#include <cmath>

#include "comport.h"
#include "firmwareimage.h"
#include "fixturetile.h"
#include "historyfile.h"
#include "lpc2103.h"
#include "runrecord.h"

namespace {

// Eight hex digits are the first 32 bits of the digest; the same count sets the entry's length,
// its validator and the check in confirmPrefix.
constexpr int PrefixDigits = 8;
// How often watchImage re-hashes the image file while the gate is open.
constexpr int WatchMs = 2000;
// How often describeBindings looks again at the serial devices, so an adapter plugged in or out
// shows within five seconds.
constexpr int BindingsMs = 5000;

} // namespace

Board::Board(const LineConfig& line, QWidget* parent)
    : QWidget(parent), m_line(line), m_asker(std::make_unique<DialogAsker>()) {
    setWindowTitle(tr("ZIDARI station board: %1").arg(line.name));
    setAccessibleName(windowTitle());

    // The shift's image and its gate.
    m_imageLabel = new QLabel;
    m_imageLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_imageLabel->setWordWrap(true);
    m_gatePrompt = new QLabel(tr("First %1 hex digits of the image's SHA-256 from the work "
                                 "order:")
                                  .arg(PrefixDigits));
    m_gateEntry = new QLineEdit;
    m_gateEntry->setObjectName(QStringLiteral("gateEntry"));
    m_gateEntry->setMaxLength(PrefixDigits);
    // Allows zero to eight hex digits so a partial entry is accepted while typing; confirmPrefix
    // then insists on all eight.
    m_gateEntry->setValidator(new QRegularExpressionValidator(
        QRegularExpression(QStringLiteral("[0-9a-fA-F]{0,%1}").arg(PrefixDigits)), m_gateEntry));
    m_gateEntry->setAccessibleName(m_gatePrompt->text());
    m_gatePrompt->setBuddy(m_gateEntry);
    m_gateButton = new QPushButton(tr("&Start the shift"));
    m_gateMessage = new QLabel;
    m_gateMessage->setWordWrap(true);
    m_gateMessage->setObjectName(QStringLiteral("gateMessage"));
    // Enter in the field and the button both run the same check, which does nothing once the gate
    // is open.
    connect(m_gateEntry, &QLineEdit::returnPressed, this, &Board::confirmPrefix);
    connect(m_gateButton, &QPushButton::clicked, this, &Board::confirmPrefix);

    m_sound = new QCheckBox(tr("S&ound"));
    m_sound->setChecked(true);
    // Unticking mutes the sounds that unitDone plays for each verdict.
    connect(m_sound, &QCheckBox::toggled, this, [this](bool on) { m_sounds.setMuted(!on); });
    auto* newShiftButton = new QPushButton(tr("&New shift"));
    connect(newShiftButton, &QPushButton::clicked, this, &Board::newShift);
    m_shiftLabel = new QLabel;

    // Labels, when the line wants them: a scan goes to the tile that asked first.
    m_scanEntry = new QLineEdit;
    m_scanEntry->setObjectName(QStringLiteral("scanEntry"));
    m_scanEntry->setPlaceholderText(tr("Scan the unit's label"));
    m_scanEntry->setAccessibleName(tr("The unit's label"));
    m_scanMessage = new QLabel;
    m_scanMessage->setWordWrap(true);
    connect(m_scanEntry, &QLineEdit::returnPressed, this, &Board::scanned);
    // Without serials required the scan field and its message stay hidden, and no label is taken
    // from this window.
    m_scanEntry->setVisible(line.serialsRequired);
    m_scanMessage->setVisible(line.serialsRequired);

    auto* header = new QGridLayout;
    auto* title = new QLabel(line.name);
    QFont big = title->font();
    big.setPointSizeF(big.pointSizeF() * 1.8);
    big.setBold(true);
    title->setFont(big);
    header->addWidget(title, 0, 0);
    header->addWidget(m_shiftLabel, 0, 1);
    header->addWidget(m_sound, 0, 2);
    header->addWidget(newShiftButton, 0, 3);
    header->addWidget(m_imageLabel, 1, 0, 1, 4);
    auto* gate = new QHBoxLayout;
    gate->addWidget(m_gatePrompt);
    gate->addWidget(m_gateEntry);
    gate->addWidget(m_gateButton);
    gate->addStretch();
    header->addLayout(gate, 2, 0, 1, 4);
    header->addWidget(m_gateMessage, 3, 0, 1, 4);
    header->addWidget(m_scanEntry, 4, 0, 1, 2);
    header->addWidget(m_scanMessage, 4, 2, 1, 2);

    // The tiles, in as square a grid as their number allows.
    auto* grid = new QGridLayout;
    // For 5 fixtures sqrt 5 is about 2.24, so 3 columns; the max keeps one column when the line
    // has no fixtures.
    const int columns = std::max(1, int(std::ceil(std::sqrt(double(line.fixtures.size())))));
    for (const LineConfig::Fixture& fixture : line.fixtures) {
        auto* tile = new FixtureTile(fixture, line.failuresInARow);
        // Placed by the count so far: with 3 columns the fourth tile (index 3) goes to row 1,
        // column 0.
        grid->addWidget(tile, int(m_tiles.size()) / columns, int(m_tiles.size()) % columns);
        connect(tile, &FixtureTile::unitDone, this, &Board::unitDone);
        connect(tile, &FixtureTile::ended, this, [this, tile] { tileEnded(tile); });
        connect(tile, &FixtureTile::acknowledged, this, [this, tile] {
            // An acknowledgment while the gate is closed starts nothing; a tile still running
            // waits in m_restart for tileEnded.
            if (!m_gateOpen) return;
            if (tile->running())
                m_restart << tile;
            else
                startTile(tile);
        });
        connect(tile, &FixtureTile::serialWanted, this, [this, tile] {
            // First come, first served; a tile asking again keeps its place rather than going to
            // the back.
            if (!m_asking.contains(tile)) m_asking << tile;
        });
        connect(tile, &FixtureTile::againAnswered, this, [this, tile](bool again) {
            // take removes the tile's pending label. Flashing again keeps the claim and the tile
            // stops waiting; refusing releases the claim and leaves the tile in m_asking, first in
            // line for the next scan. Focus returns to the scan field because the answer buttons
            // never take it.
            const QString serial = m_deciding.take(tile);
            if (again)
                m_asking.removeAll(tile);
            else
                m_uploader->Unclaim(serial);
            m_scanEntry->setFocus();
        });
        connect(tile, &FixtureTile::logRequested, this, [this, tile] {
            m_asker->ShowLog(this, tr("%1: the last run's log").arg(tile->fixture().name),
                             tile->lastLog());
        });
        m_tiles << tile;
    }
    // Every tile the same size, readable alike from across the bench.
    for (int c = 0; c < columns; ++c)
        grid->setColumnStretch(c, 1);
    // One row per started group of columns: 5 tiles in 3 columns give rows 0 and 1.
    for (int r = 0; r * columns < int(m_tiles.size()); ++r)
        grid->setRowStretch(r, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(header);
    layout->addLayout(grid, 1);

    // The factory's records: this computer's history and spool first, the database when it is
    // there.
    m_uploader = std::make_unique<Uploader>(RunHistory::DefaultPath(), line.records);

    // Runs while the gate is still closed, so it only sets and records the shift; no tile is
    // restarted.
    newShift();
    describeBindings();
    m_bindings.setInterval(BindingsMs);
    connect(&m_bindings, &QTimer::timeout, this, &Board::describeBindings);
    m_bindings.start();
    m_watch.setInterval(WatchMs);
    connect(&m_watch, &QTimer::timeout, this, &Board::watchImage);
    m_watch.start();
    // Last, so every tile exists when the gate opens here and starts them.
    takeImage();
}

Board::~Board() {
    // stop sets m_closing, so tiles that end while being destroyed are not started again by
    // tileEnded.
    stop(tr("stopped: the board closed"));
    // The tiles go first, each waiting for its fixture's thread, which keeps its last record
    // in the uploader's sink: the uploader must outlive them.
    qDeleteAll(m_tiles);
    m_tiles.clear();
}

void Board::stop(const QString& why) {
    // Set first so no ended tile restarts; nothing clears it, so the board takes no new unit after
    // a stop.
    m_closing = true;
    for (FixtureTile* tile : m_tiles)
        tile->stop(why);
}

QString Board::scanMessage() const { return m_scanMessage->text(); }

void Board::showScan(const QString& message, bool trouble) { say(m_scanMessage, message, trouble); }

void Board::say(QLabel* label, const QString& message, bool trouble) {
    label->setText(message);
    // An empty style sheet returns the label to the window's own colours.
    label->setStyleSheet(trouble ? QStringLiteral("color: #c62828; font-weight: bold;")
                                 : QString());
    label->setAccessibleName(message);
}

void Board::scanned() {
    // Cleared at once so the next scan does not append to this one, even when this one is refused.
    const QString serial = m_scanEntry->text().trimmed();
    m_scanEntry->clear();
    // Refused by the label's own form, before any tile or record is involved.
    if (const QString trouble = FactoryRecords::SerialTrouble(serial); !trouble.isEmpty()) {
        showScan(tr("Label refused: %1").arg(trouble), true);
        return;
    }
    // The first tile that asked, and is not deciding about another label.
    FixtureTile* tile = nullptr;
    // A tile no longer running, or already deciding on a label, is passed over but keeps its place
    // in m_asking.
    for (FixtureTile* asking : m_asking)
        if (asking->running() && !m_deciding.contains(asking)) {
            tile = asking;
            break;
        }
    if (!tile) {
        showScan(tr("No fixture waits for a label now: %1 was not taken").arg(serial), true);
        return;
    }
    // Recorded before the check so a second scan during the look-up goes to another tile.
    m_deciding.insert(tile, serial);
    // The records are asked off the window's thread: a database that is away costs the scan its
    // time-out, never the window.
    m_uploader->Check(serial, QString::fromLatin1(m_sha256),
                      QStringLiteral("%1 of %2").arg(tile->fixture().name, m_line.name),
                      [this, serial, tile](const auto& check) {
                          // The board may have dropped its tiles by the time the answer comes; the
                          // answer is then ignored.
                          if (m_tiles.contains(tile)) decide(serial, tile, check);
                      });
}

void Board::decide(const QString& serial, FixtureTile* tile,
                   const FactoryRecords::SerialCheck& check) {
    // Not claimed: the label is held elsewhere. The tile stays in m_asking and gets the next scan.
    if (!check.claimed) {
        m_deciding.remove(tile);
        showScan(tr("%1 is held by %2 now: not taken").arg(serial, check.heldBy), true);
        return;
    }
    // The note names the reason only when a database is configured and was not asked; with none
    // configured it stays empty.
    const QString notAsked =
        check.databaseAsked || !m_uploader->configured()
            ? QString()
            : tr(" (the records database was not asked: %1)").arg(check.whyNotAsked);
    if (check.flashed) {
        QStringList where;
        for (const QString& name : {check.flashed->line, check.flashed->fixture})
            if (!name.isEmpty()) where << name;
        if (where.isEmpty()) where << check.flashed->computer;
        // The tile stays in m_deciding, with the label claimed, until againAnswered; attempts
        // counts this one too, so a label flashed twice before comes as attempt 3.
        tile->askAgain(
            serial, check.attempts + 1,
            tr("%1: flashed with this image at %2 on %3: flash again?%4")
                .arg(serial, check.flashed->start.toLocalTime().toString(QStringLiteral("hh:mm")),
                     where.join(QStringLiteral(", ")), notAsked));
        showScan(tr("%1 goes to %2, which asks first").arg(serial, tile->fixture().name), false);
        return;
    }
    // A new label, or one flashed only with other images: the tile takes it at once and stops
    // waiting.
    m_deciding.remove(tile);
    m_asking.removeAll(tile);
    tile->giveSerial(serial, check.attempts + 1);
    // Shown as trouble only when the database was not asked, though the label is still given.
    showScan(tr("%1 goes to %2%3%4")
                 .arg(serial, tile->fixture().name,
                      check.otherImages ? tr(": flashed with another image before, an update")
                                        : QString(),
                      notAsked),
             !notAsked.isEmpty());
}

QString Board::gateMessage() const { return m_gateMessage->text(); }

void Board::showGate(const QString& message, bool trouble) { say(m_gateMessage, message, trouble); }

void Board::takeImage() {
    // Closed and emptied first, so any failure below leaves no image that startTile or
    // confirmPrefix could use.
    m_gateOpen = false;
    m_image.clear();
    m_sha256.clear();
    const QString path = m_line.image;
    FirmwareImage::Snapshot image;
    try {
        // Bounded by the chip's flash size; a failed read arrives as an exception, a readable but
        // unfit image as a refusal.
        image = FirmwareImage::Read(path, Lpc2103::FlashSize);
    } catch (const std::exception& error) {
        m_imageLabel->setText(tr("Image: %1").arg(path));
        showGate(tr("The image cannot be read: %1. No fixture starts.")
                     .arg(QString::fromLocal8Bit(error.what())),
                 true);
        return;
    }
    if (const auto refusal = FirmwareImage::Refusal(image)) {
        m_imageLabel->setText(tr("Image: %1").arg(path));
        showGate(tr("The image %1 is refused: %2. No fixture starts.")
                     .arg(path, QString::fromLocal8Bit(*refusal)),
                 true);
        return;
    }
    // startTile hands these bytes to every run, and watchImage compares the file on disk against
    // this digest.
    m_image = image.bytes;
    m_sha256 = FirmwareImage::Sha256(m_image);
    const QFileInfo file(path);
    // The release is the file's name up to its last suffix: "fw-1.4.bin" shows release "fw-1.4".
    m_imageLabel->setText(tr("Image: %1 (%2), %3 bytes, release %4, SHA-256 %5")
                              .arg(file.fileName(), file.absolutePath())
                              .arg(m_image.size())
                              .arg(file.completeBaseName(), QString::fromLatin1(m_sha256)));
    m_imageLabel->setAccessibleName(m_imageLabel->text());
    // A digest in the line file replaces the operator's confirmation: the entry is hidden and the
    // gate opens only on an exact match of the hex text.
    if (!m_line.imageSha256.isEmpty()) {
        m_gatePrompt->hide();
        m_gateEntry->hide();
        m_gateButton->hide();
        if (m_sha256 != m_line.imageSha256.toLatin1()) {
            showGate(tr("The image %1 is not the release the line file names: its SHA-256 is "
                        "%2, the line file (%3) expects %4. No fixture starts.")
                         .arg(path, QString::fromLatin1(m_sha256), m_line.file, m_line.imageSha256),
                     true);
            return;
        }
        openGate();
        return;
    }
    // No digest in the line file: the operator must confirm, so the entry is shown, emptied and
    // focused for a scanner.
    m_gatePrompt->show();
    m_gateEntry->show();
    m_gateButton->show();
    m_gateEntry->clear();
    m_gateEntry->setEnabled(true);
    m_gateButton->setEnabled(true);
    m_gateEntry->setFocus();
    showGate(tr("Type or scan the first %1 hex digits of the image's SHA-256 from the work "
                "order to start the shift.")
                 .arg(PrefixDigits),
             false);
}

void Board::confirmPrefix() {
    // Ignored once open, and while there is no readable image to compare against.
    if (m_gateOpen || m_image.isEmpty()) return;
    // Lowered, then compared with the stored digest's text as it is.
    const QString typed = m_gateEntry->text().trimmed().toLower();
    // The validator lets shorter entries through: "3fa9" has 4 digits and is refused here.
    if (typed.size() != PrefixDigits) {
        showGate(tr("Type all %1 hex digits.").arg(PrefixDigits), true);
        return;
    }
    if (!m_sha256.startsWith(typed.toLatin1())) {
        showGate(tr("%1 is not this image's: its SHA-256 begins %2. The work order's image is "
                    "not the file %3; no fixture starts.")
                     .arg(typed, QString::fromLatin1(m_sha256.left(PrefixDigits)), m_line.image),
                 true);
        // Selected so the next scan or typing replaces the wrong digits.
        m_gateEntry->selectAll();
        return;
    }
    openGate();
}

void Board::openGate() {
    m_gateOpen = true;
    m_gateEntry->setEnabled(false);
    m_gateButton->setEnabled(false);
    showGate(tr("Shift image confirmed: every unit gets these bytes."), false);
    for (FixtureTile* tile : m_tiles) {
        // Tiles waiting for the fixture check are left alone; their acknowledgment starts them.
        if (tile->state() == FixtureTile::State::FixtureCheck) continue;
        // A running tile is queued and started by tileEnded when its run ends.
        if (tile->running())
            m_restart << tile; // still finishing a unit of the image before
        else
            startTile(tile);
    }
}

void Board::startTile(FixtureTile* tile) {
    // Taken out of the queue so tileEnded will not start it a second time.
    m_restart.remove(tile);
    UpdateRun::Options options;
    options.device = tile->fixture().port;
    options.imagePath = m_line.image;
    options.imageBytes = m_image;
    options.baudRate = m_line.baud;
    options.verify = m_line.verify;
    options.blockSize = m_line.blockSize;
    options.waiting = Link::Waiting::OnArrival;
    options.line = m_line.name;
    options.fixture = tile->fixture().name;
    options.shift = m_shift;
    options.askSerial = m_line.serialsRequired;
    // The record sink belongs to the uploader, which the destructor keeps alive until the tiles
    // are gone.
    tile->start(options, &m_uploader->sink());
}

void Board::tileEnded(FixtureTile* tile) {
    // While closing nothing restarts; otherwise a queued tile starts only if the gate is open, and
    // stays queued while it is closed.
    if (m_closing) return;
    if (m_gateOpen && m_restart.contains(tile)) startTile(tile);
}

void Board::watchImage() {
    // Only a confirmed image is watched; while the gate is closed, takeImage's own check stands.
    if (!m_gateOpen) return;
    QByteArray now;
    try {
        now = FirmwareImage::Sha256(FirmwareImage::Read(m_line.image, Lpc2103::FlashSize).bytes);
    } catch (const std::exception&) {
        // A failed read counts as a change: this text is not a hex digest, so it cannot match
        // m_sha256.
        now = "unreadable";
    }
    if (now == m_sha256) return;
    // The shift's image is gone from disk: no new unit gets the old bytes nor the new ones
    // before the new image is confirmed.
    const QByteArray was = m_sha256;
    // Every tile finishes its unit in hand; all but those waiting for a fixture check are queued
    // to start again once the new image is confirmed.
    for (FixtureTile* tile : m_tiles) {
        tile->finish();
        if (tile->state() != FixtureTile::State::FixtureCheck) m_restart << tile;
    }
    // Reads and checks the file again; it closes the gate and reopens it only if the file read now
    // passes.
    takeImage();
    // Puts the first eight digits of the old and new digests in front of the message takeImage
    // left.
    if (!m_gateOpen)
        showGate(tr("The image file changed on disk (SHA-256 %1 when the shift started, now "
                    "%2): the fixtures finish the units in hand and take no new one. %3")
                     .arg(QString::fromLatin1(was.left(PrefixDigits)),
                          QString::fromLatin1(now.left(PrefixDigits)), m_gateMessage->text()),
                 true);
}

void Board::describeBindings() {
    // The system's port list is read once and shared by every tile's lookup.
    const QList<SerialPortInfo> system = SerialPlatform::SystemPorts();
    QList<SerialPortInfo> infos;
    QStringList canonical;
    for (FixtureTile* tile : m_tiles) {
        infos << ComPort::Describe(tile->fixture().port, system);
        // Resolves links, so a /dev/serial/by-path/ name and the device it points to compare
        // equal; empty for a port that does not exist.
        canonical << QFileInfo(tile->fixture().port).canonicalFilePath();
    }
    for (qsizetype i = 0; i < m_tiles.size(); ++i) {
        const SerialPortInfo& info = infos[i];
        QString binding = tr("Port: %1").arg(m_tiles[i]->fixture().port);
        if (!QFileInfo::exists(info.device))
            binding += tr(" (not plugged in)");
        else if (!info.serialNumber.isEmpty())
            binding += tr(", adapter serial number %1").arg(info.serialNumber);
        QStringList warnings;
        for (qsizetype j = 0; j < m_tiles.size(); ++j) {
            if (j == i) continue;
            const QString other = m_tiles[j]->fixture().name;
            // The empty check keeps two unplugged ports, both empty, from counting as the same
            // device.
            if (m_tiles[i]->fixture().port == m_tiles[j]->fixture().port ||
                (!canonical[i].isEmpty() && canonical[i] == canonical[j]))
                warnings << tr("the same device as %1").arg(other);
            else if (!info.serialNumber.isEmpty() && info.serialNumber == infos[j].serialNumber)
                warnings << tr("the same adapter serial number as %1 (cheap adapters may share "
                               "one: bind fixtures by USB socket, /dev/serial/by-path/)")
                                .arg(other);
        }
        m_tiles[i]->setBinding(binding, warnings.join(QStringLiteral("; ")));
    }
}

void Board::unitDone(const UnitVerdict& verdict) { m_sounds.Play(verdict.passed()); }

void Board::newShift() {
    // The shift's key is UTC with milliseconds, so two shifts started in the same minute stay
    // distinct; the label shows local time to the minute.
    m_shift = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
    m_shiftLabel->setText(
        tr("Shift since %1")
            .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm"))));
    for (FixtureTile* tile : m_tiles)
        tile->newShift(m_shift);
    // The shift's start is on record beside the runs' history.
    QJsonObject record;
    record["shift"] = m_shift;
    record["line"] = m_line.name;
    record["computer"] = QSysInfo::machineHostName();
    record["user"] = RunRecord::CurrentUser();
    const QString folder = QFileInfo(RunHistory::DefaultPath()).absolutePath();
    QString error;
    // Written beside the run history, one compact JSON line per shift; the folder is made first if
    // missing.
    if (QDir().mkpath(folder))
        HistoryFile::Append(folder + QStringLiteral("/shifts.jsonl"),
                            QJsonDocument(record).toJson(QJsonDocument::Compact), error);
    // Runs already under way keep the shift they started in; the next units get this one.
    if (m_gateOpen)
        for (FixtureTile* tile : m_tiles)
            if (tile->running() && tile->state() != FixtureTile::State::FixtureCheck) {
                tile->finish();
                m_restart << tile;
            }
}

void Board::closeEvent(QCloseEvent* event) {
    // Only a tile that is flashing makes the close ask; idle or waiting tiles close without a
    // question.
    const bool flashing =
        std::any_of(m_tiles.begin(), m_tiles.end(), [](FixtureTile* t) { return t->flashing(); });
    if (flashing && !m_asker->ConfirmClose(this)) {
        event->ignore();
        return;
    }
    // A refused close leaves everything running; an accepted one stops every tile first, and
    // m_closing keeps them from restarting.
    stop(tr("stopped by the operator closing the board"));
    event->accept();
}
