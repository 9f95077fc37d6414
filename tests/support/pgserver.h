#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <optional>

#include "testenv.h"

// A PostgreSQL server of the tests' own: Debian's real one, a cluster made in a temporary
// folder by an unprivileged user (initdb refuses root), reached over a Unix socket in that folder
// and, when asked, over TCP on 127.0.0.1 at a free port, with password authentication, or with
// TLS and client certificates; stopped and removed with the object.
class PgServer {
public:
    struct Options {
        bool tcp = false; // also listen on 127.0.0.1 (tcpPort())
        // Also listen on 127.0.0.1 with TLS only (tcp implied), as a factory's IT sets it up:
        // the server's certificate for localhost and 127.0.0.1 from a CA made by openssl at
        // start; client certificates checked against that CA and its revocation list; TCP
        // without TLS refused; CertStation logs in with its client certificate alone (cert),
        // every other role with its password over TLS (scram-sha-256).
        bool tls = false;
        // More of the server's settings, each "name=value", as a benchmark's DBA would tune
        // them (shared_buffers=1GB).
        QStringList settings = {};
    };
    explicit PgServer(Options options);
    PgServer() : PgServer(Options{}) {}
    ~PgServer();

    bool running() const { return m_running; }
    // Why it did not start, when it did not.
    const QString& trouble() const { return m_trouble; }

    bool start();
    void stop();
    // Stops the server's processes where they stand (SIGSTOP to the postmaster and all its
    // children), as a silent network partition looks to a client; thaw() lets them go on.
    bool freeze();
    bool thaw();

    // The database "zidari" made anew, empty, as the README has its DBA make it: owned by Owner,
    // a login role with CREATEROLE and no more, in UTF-8.
    bool recreate();
    // Applies sql/setup.sql as Owner with psql, as its DBA would, and makes the tests' login
    // roles: station1 and station2 in zidari_station, engineer1 in zidari_engineer, reader1 in
    // zidari_reader, each with the password in passFile().
    bool setup();
    // recreate() and setup(): a fresh database with the schema. The first one's database is
    // kept as a template, and the next ones are copies of it, made in a fraction of the time.
    bool reset();

    // The cluster's superuser, which made it (initdb), and the database's owner, which sets the
    // schema up: a role with CREATEROLE, no superuser.
    static constexpr const char* Superuser = "postgres";
    static constexpr const char* Owner = "zidari";
    static constexpr const char* Station = "station1";
    static constexpr const char* OtherStation = "station2"; // another line computer's role
    static constexpr const char* Engineer = "engineer1";
    static constexpr const char* Reader = "reader1";
    // A line computer that has no password at all: in zidari_station, it logs in over TLS with
    // its client certificate (Options::tls), and nohow else.
    static constexpr const char* CertStation = "line7";

    // The connection string of the database "zidari" for `user` over the Unix socket, without
    // the password.
    QString connection(const QString& user = Owner) const;
    // The same over TCP to 127.0.0.1 (with Options::tcp).
    QString tcpConnection(const QString& user = Owner) const;
    int tcpPort() const { return m_port; }
    // With Options::tls, the files that openssl made, each a PEM file in one folder:
    //   ca.crt                      the factory's CA, which signed the server's certificate and
    //                               the line computers'
    //   other-ca.crt                a CA that has nothing to do with this server
    //   line7.crt, line7.key        CertStation's client certificate (CN line7) and its key
    //   line7-revoked.crt, .key     the same name, in the CA's revocation list
    //   line7-other-ca.crt, .key    the same name, signed by the other CA
    //   line8.crt, line8.key        another line computer's (CN line8)
    //   ca.crl                      the CA's revocation list (the server's ssl_crl_file)
    // Keys are readable by this account alone, as libpq demands.
    QString tlsFile(const QString& name) const;
    // The connection string over TLS to 127.0.0.1, the server verified against ca.crt
    // (sslmode=verify-full&sslrootcert=...), for `user`, with the client certificate
    // `certificate`.crt and its key when one is named.
    QString tlsConnection(const QString& user, const QString& certificate = {}) const;
    // A password file with the right password for every role (as ~/.pgpass; a role a test makes
    // has it too), and one with a wrong one.
    QString passFile() const { return m_dir.filePath("pgpass"); }
    QString wrongPassFile() const { return m_dir.filePath("pgpass-wrong"); }
    static constexpr const char* Password = "s3cret-Zidari-pw";
    static constexpr const char* WrongPassword = "not-the-Password-42";

    // Runs SQL as the cluster's superuser in database "zidari"; psql's output (unaligned, tuples
    // only), nothing when it failed.
    std::optional<QString> sql(const QString& statement) const;
    // The same as `role` (one with the password of passFile()); with `error`, psql's own words
    // when it failed.
    std::optional<QString> sqlAs(const QString& role, const QString& statement,
                                 QString* error = nullptr) const;
    // Runs a file of SQL (psql -f) as `role` in database "zidari", as sql() does.
    std::optional<QString> sqlFile(const QString& role, const QString& path,
                                   QString* error = nullptr) const;

private:
    QString tool(const QString& name) const;
    int run(const QStringList& command, QString* output = nullptr) const;
    std::optional<QString> psql(const QString& database, const QStringList& arguments,
                                const QString& role = Superuser, QString* error = nullptr) const;
    bool signalAll(int signal);
    bool makeCertificates();
    bool serveTls();

    Options m_options;
    QTemporaryDir m_dir;
    QString m_bin;
    int m_port = 5432;
    bool m_asOther = false; // root runs the server as "nobody"
    bool m_running = false;
    bool m_frozen = false;
    bool m_templated = false; // zidari_ready holds a database just set up
    QString m_trouble;
};

// The one server of a test program, made by its main (ZIDARI_PG_TEST_MAIN).
extern PgServer* g_server;

// Where the libpq of the test program looks for passwords: unset (as a computer without a
// password file), the server's own password file, or a file that is not there (a login works
// by its certificate or not at all).
enum class PgPasswords { Unset, ServersFile, None };

// QTEST_MAIN of a test program with a private PostgreSQL server (`options`, a PgServer::Options)
// in g_server: the home isolated first, then the application, the server and the passwords.
#define ZIDARI_PG_TEST_MAIN(Application, TestObject, options, passwords)                           \
    int main(int argc, char* argv[]) {                                                             \
        IsolatedHome home;                                                                         \
        Application app(argc, argv);                                                               \
        PgServer server(options);                                                                  \
        g_server = &server;                                                                        \
        std::optional<EnvGuard> passFile;                                                          \
        if ((passwords) != PgPasswords::Unset)                                                     \
            passFile.emplace("PGPASSFILE", (passwords) == PgPasswords::ServersFile                 \
                                               ? server.passFile()                                 \
                                               : home.path() + "/no-password-file");               \
        TestObject test;                                                                           \
        QTEST_SET_MAIN_SOURCE_PATH                                                                 \
        return QTest::qExec(&test, argc, argv);                                                    \
    }
