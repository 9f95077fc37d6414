#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

class QKeyEvent;
class QWidget;

// Tells a barcode scanner's typing from a person's, whatever has the keyboard focus. A scanner
// types a label's characters within milliseconds of each other and ends it with Enter; a person
// leaves more than GapMs between keys. So each printable key is held back for up to GapMs: keys
// that keep coming that fast and end with Enter are a scan, taken whole as one label (they
// never reach a button, a box, a tile or a dialog); keys that stop coming are a person's, and
// go on to where they were typed, a moment late.
//
// It watches the whole application (every window and dialog) while it is active.
class ScanCatcher : public QObject {
    Q_OBJECT

public:
    explicit ScanCatcher(QObject* parent = nullptr);
    ~ScanCatcher() override;

    // The longest pause between a scanner's keys.
    static constexpr int GapMs = 50;

    void setActive(bool active);
    bool active() const { return m_active; }

signals:
    void scanned(const QString& label);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Held {
        int key;
        int modifiers;
        QString text;
        bool released = false;
    };
    static bool printable(const QKeyEvent& key);
    static bool isEnter(const QKeyEvent& key);
    static bool modifierOnly(const QKeyEvent& key);
    // Hands the held keys on to where they were typed: a person typed them.
    void release();

    bool m_active = false;
    QList<Held> m_held;
    QPointer<QWidget> m_target; // where the held keys were typed
    QElapsedTimer m_last;       // since the last key held
    QTimer m_gap;
    bool m_replaying = false;
    int m_eatReleases = 0; // of the Enter that ended a scan
};
