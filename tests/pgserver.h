#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <optional>

// A PostgreSQL server of the tests' own: Debian's real one, a cluster made in a temporary
// folder by an unprivileged user (initdb refuses root), reached over a Unix socket in that folder
// and no TCP port, with password authentication; stopped and removed with the object.
class PgServer {
public:
    PgServer();
    ~PgServer();

    bool running() const { return m_running; }
    // Why it did not start, when it did not.
    const QString& trouble() const { return m_trouble; }

    bool start();
    void stop();

    // The connection string of its database "zidari" for user "zidari", without the password.
    QString connection() const;
    // A password file with the right password (as ~/.pgpass), and one with a wrong one.
    QString passFile() const { return m_dir.filePath("pgpass"); }
    QString wrongPassFile() const { return m_dir.filePath("pgpass-wrong"); }
    static constexpr const char* Password = "s3cret-Zidari-pw";
    static constexpr const char* WrongPassword = "not-the-Password-42";

    // Runs SQL as the server's owner; psql's output (unaligned, tuples only), nothing when it
    // failed.
    std::optional<QString> sql(const QString& statement) const;

private:
    QString tool(const QString& name) const;
    int run(const QStringList& command, QString* output = nullptr) const;

    QTemporaryDir m_dir;
    QString m_bin;
    bool m_asOther = false; // root runs the server as "nobody"
    bool m_running = false;
    QString m_trouble;
};
