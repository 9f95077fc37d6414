#pragma once

#include <QHash>
#include <QString>

#include <map>
#include <memory>

class QLockFile;

// The labels given to units on this computer right now. A label is claimed when it is given to a
// unit and stays claimed until that unit's record is kept, so that one label goes to one unit,
// whichever fixture, board or zidari-flash on this computer asks for it. A claim is a lock file
// in a folder beside the spool, named by the label's SHA-256 (a label never becomes a path); a
// program that dies gives its claims back with it.
//
// Not thread-safe: one thread of a program asks.
class LabelClaims {
public:
    explicit LabelClaims(QString folder = DefaultFolder());
    ~LabelClaims();

    // $XDG_STATE_HOME/zidari-update/claims.
    static QString DefaultFolder();

    // Claims `serial` for `holder` (a fixture's name, say). Held: another unit holds it, in this
    // program or another, and `why` says by whom ("Fixture 2", or "zidari-flash, process
    // 4242"). Impossible: no claim can be made here (the folder cannot be written), and `why`
    // says so; a label that cannot be claimed must not be given to a unit.
    enum class Claimed { Yes, Held, Impossible };
    Claimed Claim(const QString& serial, const QString& holder, QString& why);
    // Gives a claim of this program's back; nothing when it holds none.
    void Release(const QString& serial);
    bool Holds(const QString& serial) const { return m_held.count(serial) > 0; }

private:
    QString pathOf(const QString& serial) const;

    QString m_folder;
    std::map<QString, std::unique_ptr<QLockFile>> m_held;
    QHash<QString, QString> m_holders;
};
