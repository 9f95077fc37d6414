#pragma once

#include <QList>
#include <QWidget>

#include <memory>

#include "boardasker.h"
#include "lineconfig.h"
#include "sounds.h"

class FixtureTile;
class FloorReporter;
class Line;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class ScanCatcher;

// The station board: one window that shows a Line, a tile for each of its fixtures, and passes
// on what its operator does (the image's digits from the work order, a scanned label, an
// acknowledgement, an answer, a new shift, closing). The line's rules live in the Line; the
// window's thread does no file, port or database work of its own.
//
// While the line requires labels, every scan reaches the line's labels whatever has the
// keyboard's focus (ScanCatcher); a scan never presses a button, toggles a box or opens a
// dialog.
class Board : public QWidget {
    Q_OBJECT

public:
    // The board of a Line of its own, made from `config`.
    explicit Board(const LineConfig& config, QWidget* parent = nullptr);
    // The board of `line`, which must outlive it.
    explicit Board(Line& line, QWidget* parent = nullptr);
    ~Board() override;

    void setAsker(std::unique_ptr<BoardAsker> asker) { m_asker = std::move(asker); }
    // Shows the floor's open alarms on their fixtures' tiles, and passes on a person's
    // acknowledgement of one; `floor` must outlive the board's use of it.
    void setFloor(FloorReporter* floor);

    Line& line() { return m_line; }
    const QList<FixtureTile*>& tiles() const { return m_tiles; }
    bool gateOpen() const;
    QLineEdit* gateEntry() const { return m_gateEntry; }
    QString gateMessage() const;
    // Where a person types a unit's label by hand (serials=required); a scanner's labels reach
    // the line from anywhere.
    QLineEdit* scanEntry() const { return m_scanEntry; }
    QString scanMessage() const;
    // The header as a person reads it: the image, the settings, the records, the shift.
    QString headerText() const;
    Sounds& sounds() { return m_sounds; }

    // Stops every run under way, as a confirmed close does (each record says `why`), and takes
    // no new unit (Line::Stop).
    void stop(const QString& why);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // With `own` the board keeps its line; without, it shows `line`.
    Board(std::unique_ptr<Line> own, Line* line, QWidget* parent);
    void showGate();
    void showLabels();
    void showShift();
    void showRecords();
    void confirm();
    // A message in words, red and bold when something is wrong; a screen reader hears it too.
    static void say(QLabel* label, const QString& message, bool trouble);

    std::unique_ptr<Line> m_ownLine;
    Line& m_line;
    std::unique_ptr<BoardAsker> m_asker;
    Sounds m_sounds;
    ScanCatcher* m_scans;
    QList<FixtureTile*> m_tiles;

    QLabel* m_settings;
    QLabel* m_records;
    QLabel* m_imageLabel;
    QLabel* m_gatePrompt;
    QLineEdit* m_gateEntry;
    QPushButton* m_gateButton;
    QLabel* m_gateMessage;
    QCheckBox* m_sound;
    QLabel* m_shiftLabel;
    QLineEdit* m_scanEntry;
    QLabel* m_scanMessage;
    QLabel* m_waiting;
    bool m_asking = false; // the gate asks for the image's digits
    FloorReporter* m_floor = nullptr;
};
