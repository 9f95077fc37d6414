#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

struct RunRecord;

// This computer's chain of records: every record carries its number in the chain and the
// SHA-256 of the record before it, so that a record removed from the factory's database, edited
// there or slipped in later shows when the chains are checked. The chain's head (its id, the
// last number and the last record's SHA-256) lives in a small file beside the spool; every
// program on this computer that keeps records takes its turn at it under a lock file, so one
// chain runs through all of them.
class RecordChain {
public:
    explicit RecordChain(QString path = DefaultPath());

    // $XDG_STATE_HOME/zidari-update/chain.json: the chain of the records that go to the
    // factory's database.
    static QString DefaultPath();
    // $XDG_STATE_HOME/zidari-update/chain-offline.json: the chain of the records of runs with no
    // database set up, which never reach one. Kept apart, so that the places they take are not
    // missing from the chain the database checks.
    static QString OfflinePath();

    // Gives `record` its place after the chain's head, then calls `keep` with the record's line
    // (written once, with its place in it). When `keep` says the line was kept somewhere, the
    // head moves on to it. False, with `error`, when the chain could not be taken or moved on;
    // the record is then kept all the same, outside the chain, and a check of the chains shows
    // the gap.
    bool Append(RunRecord& record, const std::function<bool(const QByteArray& line)>& keep,
                QString& error);

    const QString& path() const { return m_path; }

private:
    QString m_path;
};
