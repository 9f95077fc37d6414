/*
 * Builds the station board window around one Line: a header with the line's name, shift, sound
 * switch, settings, records, the image and its digit gate, the label entry and the waiting labels,
 * above a grid with one FixtureTile per fixture. Operator actions go one way, as calls into the
 * Line (ConfirmImage, Scan, Acknowledge, AnswerAgain, ChooseFixture, GiveBack, NewShift). The
 * Line's change signals come back the other way into the show* methods, which read the Line's
 * state again and rewrite the labels. The constructor wires everything first and then calls each
 * show* once, so the window opens in step with the line. A floor reporter, when given, adds alarms
 * to tiles by fixture name.
 */
#include "board.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include <cmath>

#include "fixturetile.h"
#include "floorreporter.h"
#include "harmless.h"
#include "line.h"
#include "scancatcher.h"

// Hands the delegating constructor a new Line to own, so m_line ends up referring to that owned
// object.
Board::Board(const LineConfig& config, QWidget* parent)
    : Board(std::make_unique<Line>(config), nullptr, parent) {}

// Passes no owned line, so m_line binds to the caller's line, which must outlive the board.
Board::Board(Line& line, QWidget* parent) : Board(nullptr, &line, parent) {}

// m_ownLine is declared before m_line, so it is already set when m_line binds to *m_ownLine;
// reordering those members would bind to a null pointer. The public constructors always pass
// exactly one of `own` and `line`.
Board::Board(std::unique_ptr<Line> own, Line* line, QWidget* parent)
    : QWidget(parent), m_ownLine(std::move(own)), m_line(line ? *line : *m_ownLine),
      m_asker(std::make_unique<DialogAsker>()), m_scans(new ScanCatcher(this)) {
    const LineConfig& config = m_line.config();
    setWindowTitle(tr("ZIDARI station board: %1").arg(Harmless(config.name)));
    setAccessibleName(windowTitle());

    auto* title = new QLabel(Harmless(config.name));
    QFont big = title->font();
    big.setPointSizeF(big.pointSizeF() * 1.8);
    big.setBold(true);
    title->setFont(big);
    // What the line runs with, as its line file says: nobody guesses at a setting.
    m_settings = new QLabel(tr("Settings: %1").arg(Harmless(config.describe())));
    m_settings->setObjectName(QStringLiteral("settings"));
    m_settings->setWordWrap(true);
    // The settings text is set only here, so its accessible name is set only once.
    m_settings->setAccessibleName(m_settings->text());
    m_records = new QLabel;
    m_records->setObjectName(QStringLiteral("records"));
    m_records->setWordWrap(true); // a long reason wraps; the window never outgrows the screen

    // The shift's image and its gate.
    m_imageLabel = new QLabel;
    m_imageLabel->setObjectName(QStringLiteral("image"));
    m_imageLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_imageLabel->setWordWrap(true);
    // The prompt's digit count, the entry's maximum length and the validator's pattern all come
    // from Line::PrefixDigits, so they cannot disagree.
    m_gatePrompt = new QLabel(tr("First %1 hex digits of the image's SHA-256 from the work "
                                 "order:")
                                  .arg(Line::PrefixDigits));
    m_gateEntry = new QLineEdit;
    m_gateEntry->setObjectName(QStringLiteral("gateEntry"));
    m_gateEntry->setMaxLength(Line::PrefixDigits);
    // Accepts only hex digits of either case, from none up to PrefixDigits of them; the lower
    // bound of zero lets the field be empty or half typed while the person is still entering it.
    m_gateEntry->setValidator(new QRegularExpressionValidator(
        QRegularExpression(QStringLiteral("[0-9a-fA-F]{0,%1}").arg(Line::PrefixDigits)),
        m_gateEntry));
    m_gateEntry->setAccessibleName(m_gatePrompt->text());
    m_gatePrompt->setBuddy(m_gateEntry);
    m_gateButton = new QPushButton(tr("&Start the shift"));
    m_gateMessage = new QLabel;
    m_gateMessage->setWordWrap(true);
    m_gateMessage->setObjectName(QStringLiteral("gateMessage"));
    // Enter in the field and the button both go through confirm.
    connect(m_gateEntry, &QLineEdit::returnPressed, this, &Board::confirm);
    connect(m_gateButton, &QPushButton::clicked, this, &Board::confirm);

    m_sound = new QCheckBox(tr("S&ound"));
    m_sound->setChecked(true);
    // The box starts checked, so sounds play until someone unchecks it.
    connect(m_sound, &QCheckBox::toggled, this, [this](bool on) { m_sounds.setMuted(!on); });
    auto* newShiftButton = new QPushButton(tr("&New shift"));
    // The board does nothing itself here; it redraws the shift when the line emits shiftChanged.
    connect(newShiftButton, &QPushButton::clicked, &m_line, &Line::NewShift);
    m_shiftLabel = new QLabel;

    // Labels, when the line wants them: typed here by a person, or scanned anywhere.
    m_scanEntry = new QLineEdit;
    m_scanEntry->setObjectName(QStringLiteral("scanEntry"));
    m_scanEntry->setPlaceholderText(tr("Scan the unit's label"));
    m_scanEntry->setAccessibleName(tr("The unit's label"));
    m_scanMessage = new QLabel;
    m_scanMessage->setWordWrap(true);
    m_waiting = new QLabel;
    m_waiting->setObjectName(QStringLiteral("waitingLabels"));
    m_waiting->setWordWrap(true);
    // Reads the text before clearing the field, so the field is empty for the next label whatever
    // the line makes of this one.
    connect(m_scanEntry, &QLineEdit::returnPressed, this, [this] {
        const QString label = m_scanEntry->text();
        m_scanEntry->clear();
        m_line.Scan(label);
    });
    // Labels caught by the ScanCatcher take the same path into Line::Scan as typed ones.
    connect(m_scans, &ScanCatcher::scanned, &m_line, &Line::Scan);
    // Shown only when the line requires labels; showLabels later decides m_waiting's visibility
    // again by whether any labels are waiting.
    for (QWidget* w : {static_cast<QWidget*>(m_scanEntry), static_cast<QWidget*>(m_scanMessage),
                       static_cast<QWidget*>(m_waiting)})
        w->setVisible(config.serialsRequired);
    // The catcher listens only when the line requires labels.
    m_scans->setActive(config.serialsRequired);

    // Row 0 holds the title, shift, sound and new shift; rows 1 to 3 and 5 span all four columns;
    // row 4 is the gate; row 6 splits the entry and its message; row 7 lists the waiting labels.
    auto* header = new QGridLayout;
    header->addWidget(title, 0, 0);
    header->addWidget(m_shiftLabel, 0, 1);
    header->addWidget(m_sound, 0, 2);
    header->addWidget(newShiftButton, 0, 3);
    header->addWidget(m_settings, 1, 0, 1, 4);
    header->addWidget(m_records, 2, 0, 1, 4);
    header->addWidget(m_imageLabel, 3, 0, 1, 4);
    auto* gate = new QHBoxLayout;
    gate->addWidget(m_gatePrompt);
    gate->addWidget(m_gateEntry);
    gate->addWidget(m_gateButton);
    gate->addStretch();
    header->addLayout(gate, 4, 0, 1, 4);
    header->addWidget(m_gateMessage, 5, 0, 1, 4);
    header->addWidget(m_scanEntry, 6, 0, 1, 2);
    header->addWidget(m_scanMessage, 6, 2, 1, 2);
    header->addWidget(m_waiting, 7, 0, 1, 4);

    // The tiles in rows on a landscape screen: two rows of four for eight fixtures, which fits a
    // line screen of 1024x600 as well as a large one.
    auto* grid = new QGridLayout;
    grid->setSpacing(4);
    const int count = m_line.fixtureCount();
    // Worked cases: 3 fixtures give 3 columns in one row; 4 give 2x2; 6 give 3 columns; 8 give
    // (8+1)/2 = 4, so two rows of four; 7 give 4 columns with rows of 4 and 3; 12 give
    // ceil(sqrt(19.2)) = 5 columns with rows of 5, 5 and 2. With 0 fixtures columns is 0, but none
    // of the loops below runs, so nothing divides by it.
    const int columns = count <= 3   ? count
                        : count == 4 ? 2
                        : count <= 8 ? (count + 1) / 2
                                     : int(std::ceil(std::sqrt(double(count) * 1.6)));
    for (int i = 0; i < count; ++i) {
        // Tile i goes to row i / columns and column i % columns; with 4 columns tile 5 sits at row
        // 1, column 1.
        auto* tile = new FixtureTile(m_line.fixture(i));
        grid->addWidget(tile, i / columns, i % columns);
        // Shows the fixture's current status before any change arrives.
        tile->showStatus(m_line.status(i));
        // Each lambda captures its index, so a tile's signal reaches the line for its own fixture;
        // the line is the connection's context.
        connect(tile, &FixtureTile::acknowledged, &m_line, [this, i] { m_line.Acknowledge(i); });
        connect(tile, &FixtureTile::againAnswered, &m_line,
                [this, i](bool again) { m_line.AnswerAgain(i, again); });
        connect(tile, &FixtureTile::chosen, &m_line, [this, i] { m_line.ChooseFixture(i); });
        connect(tile, &FixtureTile::givenBack, &m_line, [this, i] { m_line.GiveBack(i); });
        // The log comes from the tile's own last run, with the fixture's name in the title.
        connect(tile, &FixtureTile::logRequested, this, [this, tile] {
            m_asker->ShowLog(this, tr("%1: the last run's log").arg(tile->fixture().name),
                             tile->lastLog());
        });
        m_tiles << tile;
    }
    for (int c = 0; c < columns; ++c)
        grid->setColumnStretch(c, 1);
    // Counts rows while r * columns < count; 7 tiles in 4 columns give rows 0 and 1.
    for (int r = 0; r * columns < count; ++r)
        grid->setRowStretch(r, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(header);
    // Stretch 1 gives the tiles all the spare height, leaving the header at its natural size.
    layout->addLayout(grid, 1);
    // Names, reasons and labels come from line files, the database and scanners: shown as
    // they are, never read as markup.
    for (QLabel* label : findChildren<QLabel*>())
        label->setTextFormat(Qt::PlainText);

    // Uses the signal's index straight into m_tiles, which relies on the tiles being built in
    // fixture order.
    connect(&m_line, &Line::fixtureChanged, this,
            [this](int i) { m_tiles[i]->showStatus(m_line.status(i)); });
    // Only the verdict matters here; the fixture index is dropped.
    connect(&m_line, &Line::unitDone, this, [this](int, bool passed) { m_sounds.Play(passed); });
    connect(&m_line, &Line::gateChanged, this, &Board::showGate);
    connect(&m_line, &Line::labelsChanged, this, &Board::showLabels);
    connect(&m_line, &Line::shiftChanged, this, &Board::showShift);
    connect(&m_line, &Line::recordsChanged, this, &Board::showRecords);
    // Brings every part of the window up to the line's current state before the first signal.
    showGate();
    showLabels();
    showShift();
    showRecords();
    // A person who must type labels can start typing at once.
    if (config.serialsRequired) m_scanEntry->setFocus();
}

// The line (when it is the board's) stops its fixtures and waits for them as it goes, each
// keeping its last record; the board hears nothing of it any more.
Board::~Board() { disconnect(&m_line, nullptr, this, nullptr); }

// Goes straight to the line; the board updates through the line's signals.
void Board::stop(const QString& why) { m_line.Stop(why); }

bool Board::gateOpen() const { return m_line.gateOpen(); }

QString Board::gateMessage() const { return m_gateMessage->text(); }

QString Board::scanMessage() const { return m_scanMessage->text(); }

// Joins four labels in a fixed order with newlines: the image, the settings, the records, the
// shift.
QString Board::headerText() const {
    return QStringList{m_imageLabel->text(), m_settings->text(), m_records->text(),
                       m_shiftLabel->text()}
        .join('\n');
}

// Runs every message through Harmless first; an empty style sheet puts back the default look once
// trouble is over.
void Board::say(QLabel* label, const QString& message, bool trouble) {
    const QString shown = Harmless(message);
    label->setText(shown);
    label->setStyleSheet(trouble ? QStringLiteral("color: #c62828; font-weight: bold;")
                                 : QString());
    label->setAccessibleName(shown);
}

// m_asking remembers the previous state, so focus moves only when the gate starts or stops asking,
// never on every update.
void Board::showGate() {
    m_imageLabel->setText(Harmless(m_line.imageText()));
    m_imageLabel->setAccessibleName(m_imageLabel->text());
    const bool asking = m_line.gate() == Line::Gate::AskDigits;
    for (QWidget* w : {static_cast<QWidget*>(m_gatePrompt), static_cast<QWidget*>(m_gateEntry),
                       static_cast<QWidget*>(m_gateButton)})
        w->setVisible(asking);
    m_gateEntry->setEnabled(asking);
    m_gateButton->setEnabled(asking);
    // Once the gate is open the typed digits are cleared and do not stay on screen.
    if (m_line.gateOpen()) m_gateEntry->clear();
    // The keyboard goes where a person is asked to type: to the gate while it asks, then to the
    // label field when labels are required (a scanner's labels reach the line from anywhere).
    if (asking && !m_asking) m_gateEntry->setFocus();
    // Moves focus only on the change from asking to not asking, and only when labels are required.
    if (!asking && m_asking && m_line.config().serialsRequired) m_scanEntry->setFocus();
    m_asking = asking;
    say(m_gateMessage, m_line.gateMessage(), m_line.gateTrouble());
}

// On a false return the whole entry is selected, so the next keystroke replaces it.
void Board::confirm() {
    // A wrong entry stays for the person to mend; the line's message says it is wrong, never
    // what is right.
    if (!m_line.ConfirmImage(m_gateEntry->text())) m_gateEntry->selectAll();
}

// Two waiting labels A1 and A2 read "Labels waiting for their units: A1, A2"; an empty list gives
// empty text and hides the label.
void Board::showLabels() {
    say(m_scanMessage, m_line.scanMessage(), m_line.scanTrouble());
    const QStringList waiting = m_line.waitingLabels();
    m_waiting->setText(
        waiting.isEmpty()
            ? QString()
            : tr("Labels waiting for their units: %1").arg(waiting.join(QStringLiteral(", "))));
    m_waiting->setVisible(!waiting.isEmpty());
    m_waiting->setAccessibleName(m_waiting->text());
}

// The start is shown to the minute, with a 24-hour hour.
void Board::showShift() {
    m_shiftLabel->setText(
        tr("Shift since %1")
            .arg(m_line.shiftStarted().toString(QStringLiteral("yyyy-MM-dd hh:mm"))));
}

// The records count as trouble when they carry a reason or when more than zero units were set
// aside.
void Board::showRecords() {
    say(m_records, m_line.records().text(),
        !m_line.records().reason.isEmpty() || m_line.records().setAside > 0);
    setAccessibleDescription(
        QStringList{m_settings->text(), m_records->text()}.join(QStringLiteral(". ")));
}

// Asks only while units are being flashed. A No ignores the event, so the window stays open;
// otherwise every run is stopped with the operator's reason before the close is accepted.
void Board::closeEvent(QCloseEvent* event) {
    if (m_line.flashing() && !m_asker->ConfirmClose(this)) {
        event->ignore();
        return;
    }
    stop(tr("stopped by the operator closing the board"));
    event->accept();
}

// The show lambda checks every alarm for each tile; when several match, the last one's text wins,
// and an empty string clears the tile's alarm. It runs once now and again on each alarmsChanged.
void Board::setFloor(FloorReporter* floor) {
    m_floor = floor;
    const auto show = [this] {
        for (FixtureTile* tile : m_tiles) {
            QString what;
            for (const FloorAlarm& alarm : m_floor->alarms())
                if (alarm.fixture == tile->fixture().name) what = alarm.what;
            tile->showAlarm(what);
        }
    };
    connect(floor, &FloorReporter::alarmsChanged, this, show);
    show();
    for (FixtureTile* tile : m_tiles)
        connect(tile, &FixtureTile::alarmAcknowledged, this, [this, tile] {
            // The first open alarm for this fixture is the one acknowledged, and the return ends
            // the loop after it, whatever the person answers.
            for (const FloorAlarm& alarm : m_floor->alarms()) {
                if (alarm.fixture != tile->fixture().name) continue;
                // The acknowledgement goes to the floor only when the asker returns both a name
                // and a reason.
                if (const auto said = m_asker->AcknowledgeAlarm(this, alarm.what))
                    m_floor->Acknowledge(alarm.id, said->who, said->why);
                return;
            }
        });
}
