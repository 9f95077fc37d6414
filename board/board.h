#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSet>
#include <QTimer>
#include <QWidget>

#include <memory>

#include "boardasker.h"
#include "factoryrecords.h"
#include "lineconfig.h"
#include "sounds.h"
#include "uploader.h"

class FixtureTile;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
struct UnitVerdict;

// The station board: one window that runs every fixture of a line at once, a tile each. The
// line (its image, rate and fixtures) is the line file's; the operator cannot change it here.
//
// The image is fixed for the shift: read once at the start, matched against the release's
// SHA-256 from the line file or confirmed by the operator from the work order (the first 8 hex
// digits of its SHA-256) before any tile starts; every unit gets exactly those bytes. Should
// the file change on disk, the tiles finish the unit in hand, take no new one, and the gate
// comes back for the new image.
class Board : public QWidget {
    Q_OBJECT

public:
    explicit Board(const LineConfig& line, QWidget* parent = nullptr);
    ~Board() override;

    void setAsker(std::unique_ptr<BoardAsker> asker) { m_asker = std::move(asker); }

    const QList<FixtureTile*>& tiles() const { return m_tiles; }
    bool gateOpen() const { return m_gateOpen; }
    QLineEdit* gateEntry() const { return m_gateEntry; }
    // Where the operator scans a unit's label (serials=required).
    QLineEdit* scanEntry() const { return m_scanEntry; }
    QString scanMessage() const;
    QString gateMessage() const;
    const QString& shift() const { return m_shift; }
    const QByteArray& imageSha256() const { return m_sha256; }
    Sounds& sounds() { return m_sounds; }

    // A new shift starts: recorded, and the counts start again from its records.
    void newShift();
    // Stops every run under way, as a confirmed close does (each record says `why`), and takes
    // no new unit.
    void stop(const QString& why);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // Reads the image for the shift and checks it; opens the gate when the line file vouches
    // for it, else asks the operator.
    void takeImage();
    void confirmPrefix();
    void openGate();
    void startTile(FixtureTile* tile);
    void tileEnded(FixtureTile* tile);
    void watchImage();
    void describeBindings();
    void unitDone(const UnitVerdict& verdict);
    void showGate(const QString& message, bool trouble);
    // A label was scanned: refused on the spot, or checked and given to the tile that asked
    // first.
    void scanned();
    void showScan(const QString& message, bool trouble);
    // What the records say of a scanned label decides: its tile asks first, or takes it.
    void decide(const QString& serial, FixtureTile* tile, const FactoryRecords::SerialCheck& check);
    // A message in words, red and bold when something is wrong; a screen reader hears it too.
    static void say(QLabel* label, const QString& message, bool trouble);

    const LineConfig m_line;
    std::unique_ptr<BoardAsker> m_asker;
    Sounds m_sounds;
    QList<FixtureTile*> m_tiles;
    QSet<FixtureTile*> m_restart; // to start again once their engine has ended
    QByteArray m_image;           // the shift's image, as read when the shift's gate opened
    QByteArray m_sha256;          // its SHA-256, hex
    bool m_gateOpen = false;
    bool m_closing = false;
    QString m_shift;
    QTimer m_watch, m_bindings;
    std::unique_ptr<Uploader> m_uploader;
    QList<FixtureTile*> m_asking; // tiles waiting for a label, the first to ask first
    // A label of theirs is being looked up, or asked about (it is claimed for them meanwhile).
    QHash<FixtureTile*, QString> m_deciding;

    QLabel* m_imageLabel;
    QLabel* m_gatePrompt;
    QLineEdit* m_gateEntry;
    QPushButton* m_gateButton;
    QLabel* m_gateMessage;
    QCheckBox* m_sound;
    QLabel* m_shiftLabel;
    QLineEdit* m_scanEntry;
    QLabel* m_scanMessage;
};
