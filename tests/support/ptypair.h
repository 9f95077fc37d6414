#pragma once

#include <QByteArray>
#include <QString>

// A pseudo-terminal pair standing in for a serial cable: the code under test opens slavePath()
// as its port, the test plays the device on the master side.
class PtyPair {
public:
    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    QString slavePath() const { return m_slavePath; }
    void write(const QByteArray& bytes);
    // Bytes written to the device end that no program has read from it yet.
    int waitingForSlave() const;
    // Everything that arrives within `ms` milliseconds (reading stops early at `until`).
    QByteArray read(int ms, const QByteArray& until = {});

private:
    int m_master = -1;
    int m_slave = -1; // held so that the master never sees a hang-up between openings
    QString m_slavePath;
};
