#pragma once

#include <QByteArray>
#include <QObject>
#include <QSocketNotifier>
#include <QStringList>

#include <memory>

#include "consoleview.h"
#include "factoryrecords.h"
#include "uploader.h"

class Fixture;

// zidari-flash --station's face: the console's lines and notes, the records' way to the
// factory's database (its trouble said once a change), and, with --ask-serial, one label a unit
// read from standard input (a barcode scanner types it and Enter), checked and claimed before
// the unit is flashed.
class StationFace : public QObject, public ConsoleView {
    Q_OBJECT

public:
    // `imageSha256`: of the image every unit gets, for the check of each label.
    StationFace(const QString& history, const QString& imageSha256, bool again);
    // Where the station's fixture keeps each unit's record.
    RecordSink& sink() { return m_uploader.sink(); }
    Uploader& uploader() { return m_uploader; }
    // The station's fixture: this face hears its events from now on, and gives it its labels.
    void setFixture(Fixture* fixture);
    // Reads labels from standard input from now on.
    void readSerials();

    void AskSerial(const QString& serial) override;

private:
    void readInput();
    void takeNext();
    void decide(const QString& serial, const FactoryRecords::SerialCheck& check);
    void showRecords(const RecordsState& state);

    Uploader m_uploader;
    QString m_sha256;
    bool m_again;
    Fixture* m_fixture = nullptr;
    std::unique_ptr<QSocketNotifier> m_input;
    QByteArray m_pending;
    QStringList m_lines;
    bool m_asked = false;
    bool m_checking = false; // a label is being looked up
    bool m_inputEnded = false;
    RecordsState m_said; // what was said last about the records
};
