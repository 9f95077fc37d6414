/*
 * Runs a throwaway PostgreSQL cluster for tests. The constructor picks the server binaries, writes
 * password files and runs initdb. It optionally makes TLS certificates and configuration, then
 * starts the server on a Unix socket in the temporary folder, plus a free loopback TCP port when
 * asked, and creates the owner role and the test database. On the first failure it sets m_trouble
 * and stops. Under root every server tool runs as nobody through runuser, because PostgreSQL
 * refuses to run as root. All SQL goes through psql. freeze and thaw pause and resume the server's
 * whole process tree.
 */
#include "pgserver.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QUrl>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A TCP port on 127.0.0.1 that nothing listens on now.
int freePort() {
    // Binding to port 0 lets the kernel choose an unused loopback port, and getsockname reads it
    // back. The socket is closed again so that the server can bind the port. The result is 0 if
    // bind or getsockname fails.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// The processes whose parent is `parent`, from /proc.
QList<pid_t> children(pid_t parent) {
    // Scans every numeric /proc entry and skips entries whose stat file cannot be read, such as
    // those of processes that have just exited.
    QList<pid_t> found;
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const pid_t pid = entry.toInt(&number);
        if (!number) continue;
        QFile stat("/proc/" + entry + "/stat");
        if (!stat.open(QIODevice::ReadOnly)) continue;
        // "pid (name) state ppid ...": the name may hold spaces, so read after its ')'.
        const QByteArray line = stat.readAll();
        // lastIndexOf skips a ')' inside the name. For "123 (a) b) S 99 …", the text after ") " is
        // "S 99 …", so fields[0] is the state and fields[1] is the parent pid 99.
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields[1].toInt() == parent) found << pid;
    }
    return found;
}

// openssl's settings for the tests' certificates: no system configuration is read.
const char* const OpensslConfig = R"(
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca_cert]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[server_cert]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1
[client_cert]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = clientAuth
[ca]
default_ca = revocations
[revocations]
database = index.txt
crlnumber = crlnumber
default_md = sha256
default_crl_days = 30
)";

// Runs openssl in `folder`; its output when it failed.
std::optional<QString> openssl(const QString& folder, const QStringList& arguments) {
    // Runs in `folder` so that the config's relative index.txt and crlnumber resolve there.
    // Returns nullopt on success. On a timeout it reports only the subcommand and Qt's error; on a
    // failed exit it reports the whole command and its merged output.
    QProcess process;
    process.setWorkingDirectory(folder);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start("openssl", arguments);
    if (!process.waitForFinished(60000))
        return "openssl " + arguments.value(0) + ": " + process.errorString();
    if (process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0) return {};
    return "openssl " + arguments.join(' ') + ": " + QString::fromLocal8Bit(process.readAll());
}

} // namespace

PgServer::PgServer(Options options) : m_options(options) {
    // TLS implies TCP, because hostssl lines in pg_hba.conf match only TCP connections.
    if (m_options.tls) m_options.tcp = true;
    const QStringList found =
        QDir("/usr/lib/postgresql").entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    // The last version in name order that has initdb wins. With 14 and 16 installed, that is 16.
    for (const QString& version : found)
        if (QFile::exists(QStringLiteral("/usr/lib/postgresql/%1/bin/initdb").arg(version)))
            m_bin = QStringLiteral("/usr/lib/postgresql/%1/bin/").arg(version);
    if (m_bin.isEmpty()) {
        m_trouble = "PostgreSQL's server is not installed";
        return;
    }
    if (m_options.tcp && (m_port = freePort()) == 0) {
        m_trouble = "no free TCP port on 127.0.0.1";
        return;
    }
    // When running as root, the temporary folder is given to nobody so that the server can create
    // its data folder and socket in it.
    m_asOther = ::geteuid() == 0;
    if (m_asOther) {
        const passwd* nobody = ::getpwnam("nobody");
        if (!nobody) {
            m_trouble = "no user nobody to run the server as";
            return;
        }
        ::chown(QFile::encodeName(m_dir.path()).constData(), nobody->pw_uid, nobody->pw_gid);
    }
    // initdb reads the superuser's password from this file. Mode 0644 lets nobody read it.
    QFile pw(m_dir.filePath("initpw"));
    pw.open(QIODevice::WriteOnly);
    pw.write(Password);
    pw.close();
    ::chmod(QFile::encodeName(pw.fileName()).constData(), 0644);
    // Two pgpass files with the same lines but different passwords. A test can switch to the wrong
    // one to see a login refused. "*:*:*:" matches any host, port and database.
    for (const auto& [file, password] :
         {std::pair{passFile(), Password}, std::pair{wrongPassFile(), WrongPassword}}) {
        QFile pass(file);
        pass.open(QIODevice::WriteOnly);
        for (const char* user : {Superuser, Owner, Station, OtherStation, Engineer, Reader})
            pass.write(QByteArray("*:*:*:") + user + ":" + password + "\n");
        // Roles a test makes of its own have the same password.
        pass.write(QByteArray("*:*:*:*:") + password + "\n");
        pass.close();
        ::chmod(QFile::encodeName(file).constData(), 0600);
    }
    QString output;
    // scram-sha-256 makes every login need a password. --no-locale and UTF8 make the cluster the
    // same on any host.
    if (run({tool("initdb"), "-D", m_dir.filePath("data"), "-U", Superuser, "-A", "scram-sha-256",
             "--pwfile", pw.fileName(), "-E", "UTF8", "--no-locale"},
            &output) != 0) {
        m_trouble = "initdb failed: " + output;
        return;
    }
    // TLS files and settings must come after initdb, which creates postgresql.conf and
    // pg_hba.conf, and before start, since the server reads them at startup.
    if (m_options.tls && !(makeCertificates() && serveTls())) return;
    if (!start()) return;
    // The owner role has CREATEROLE and owns the test database that recreate makes next.
    if (!psql("postgres", {"-c", QStringLiteral("CREATE ROLE %1 LOGIN CREATEROLE PASSWORD '%2'")
                                     .arg(Owner, Password)}) ||
        !recreate())
        m_trouble = "cannot create the database";
}

PgServer::~PgServer() { stop(); }

QString PgServer::tool(const QString& name) const { return m_bin + name; }

// Returns -1 on a 60 s timeout or a crash, else the exit code. Output is merged stdout and stderr
// and is filled only when the process finished.
int PgServer::run(const QStringList& command, QString* output) const {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    QStringList full = command;
    if (m_asOther) full = QStringList{"runuser", "-u", "nobody", "--"} + command;
    process.start(full.first(), full.mid(1));
    if (!process.waitForFinished(60000)) return -1;
    if (output) *output = QString::fromLocal8Bit(process.readAll());
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

// The socket goes into the temporary folder (-k). An empty listen_addresses turns TCP off, and
// socket permissions 0777 let a client under any account connect to a server run as nobody. -w
// makes pg_ctl wait until the server accepts connections.
bool PgServer::start() {
    if (m_running) return true;
    QString output;
    QString options =
        QStringLiteral("-k %1 -p %2 -c listen_addresses='%3' -c unix_socket_permissions=0777")
            .arg(m_dir.path())
            .arg(m_port)
            .arg(m_options.tcp ? "127.0.0.1" : "");
    for (const QString& setting : m_options.settings)
        options += " -c " + setting;
    const int status = run({tool("pg_ctl"), "-D", m_dir.filePath("data"), "-l",
                            m_dir.filePath("server.log"), "-w", "-o", options, "start"},
                           &output);
    m_running = status == 0;
    if (!m_running) m_trouble = "the server did not start: " + output;
    return m_running;
}

// Thaws first: a stopped postmaster cannot handle the fast shutdown that pg_ctl -w waits for.
void PgServer::stop() {
    if (!m_running) return;
    thaw();
    run({tool("pg_ctl"), "-D", m_dir.filePath("data"), "-m", "fast", "-w", "stop"});
    m_running = false;
}

// The first line of postmaster.pid is the postmaster's pid. The result reports only the pid file
// and the postmaster's own signal; failures to signal children are not counted.
bool PgServer::signalAll(int signal) {
    QFile pidFile(m_dir.filePath("data/postmaster.pid"));
    if (!pidFile.open(QIODevice::ReadOnly)) return false;
    const pid_t postmaster = pidFile.readLine().trimmed().toInt();
    if (postmaster <= 0) return false;
    // The postmaster first when stopping, so that it starts no process meanwhile; last when
    // letting them go on.
    if (signal == SIGSTOP && ::kill(postmaster, signal) != 0) return false;
    for (const pid_t child : children(postmaster))
        ::kill(child, signal);
    if (signal == SIGCONT && ::kill(postmaster, signal) != 0) return false;
    return true;
}

bool PgServer::freeze() {
    if (!m_running || m_frozen) return false;
    // m_frozen stays false if the postmaster could not be stopped.
    m_frozen = signalAll(SIGSTOP);
    return m_frozen;
}

bool PgServer::thaw() {
    if (!m_frozen) return false;
    // If resuming the postmaster fails, m_frozen stays true so that a later thaw or stop tries
    // again.
    m_frozen = !signalAll(SIGCONT);
    return !m_frozen;
}

QString PgServer::connection(const QString& user) const {
    // The socket folder is percent-encoded into host, e.g. /tmp/x becomes host=%2Ftmp%2Fx; a host
    // starting with '/' names a socket folder to libpq. The port is added only when it differs
    // from libpq's default 5432.
    QString text = QStringLiteral("postgresql://%1@/zidari?host=%2")
                       .arg(user, QString::fromLatin1(QUrl::toPercentEncoding(m_dir.path())));
    if (m_port != 5432) text += QStringLiteral("&port=%1").arg(m_port);
    return text;
}

QString PgServer::tcpConnection(const QString& user) const {
    return QStringLiteral("postgresql://%1@127.0.0.1:%2/zidari").arg(user).arg(m_port);
}

QString PgServer::tlsFile(const QString& name) const { return m_dir.filePath("tls/" + name); }

QString PgServer::tlsConnection(const QString& user, const QString& certificate) const {
    const auto file = [this](const QString& name) {
        return QString::fromLatin1(QUrl::toPercentEncoding(tlsFile(name)));
    };
    QString text = tcpConnection(user) +
                   QStringLiteral("?sslmode=verify-full&sslrootcert=%1").arg(file("ca.crt"));
    if (!certificate.isEmpty())
        text += QStringLiteral("&sslcert=%1&sslkey=%2")
                    .arg(file(certificate + ".crt"), file(certificate + ".key"));
    return text;
}

bool PgServer::makeCertificates() {
    const QString folder = m_dir.filePath("tls");
    const auto fail = [this](const QString& why) {
        m_trouble = "the tests' certificates were not made: " + why;
        return false;
    };
    if (!QDir().mkpath(folder)) return fail("cannot make " + folder);
    ::chmod(QFile::encodeName(folder).constData(), 0755); // the server's account reads them
    QFile config(folder + "/openssl.cnf");
    // The openssl ca steps below need an empty index.txt and a crlnumber to revoke and to issue
    // the CRL.
    if (!config.open(QIODevice::WriteOnly) || config.write(OpensslConfig) < 0)
        return fail("cannot write " + config.fileName());
    config.close();
    QFile index(folder + "/index.txt"), crlNumber(folder + "/crlnumber");
    if (!index.open(QIODevice::WriteOnly) || !crlNumber.open(QIODevice::WriteOnly) ||
        crlNumber.write("01\n") != 3)
        return fail("cannot write the CA's files");
    index.close();
    crlNumber.close();

    // -nodes leaves the keys unencrypted, so the server starts without a passphrase.
    const QStringList key = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    const auto ca = [&](const QString& name, const QString& subject) {
        return openssl(folder,
                       QStringList{"req", "-config", "openssl.cnf", "-x509", "-new"} + key +
                           QStringList{"-keyout", name + ".key", "-out", name + ".crt", "-days",
                                       "30", "-subj", "/CN=" + subject, "-extensions", "ca_cert"});
    };
    // A certificate for `subject` signed by `issuer`, with the serial number `serial`.
    const auto signedBy = [&](const QString& name, const QString& subject, const QString& issuer,
                              const QString& kind, int serial) -> std::optional<QString> {
        if (auto failed =
                openssl(folder, QStringList{"req", "-config", "openssl.cnf", "-new"} + key +
                                    QStringList{"-keyout", name + ".key", "-out", name + ".csr",
                                                "-subj", "/CN=" + subject}))
            return failed;
        return openssl(folder,
                       {"x509", "-req", "-in", name + ".csr", "-CA", issuer + ".crt", "-CAkey",
                        issuer + ".key", "-set_serial", QString::number(serial), "-days", "30",
                        "-out", name + ".crt", "-extfile", "openssl.cnf", "-extensions", kind});
    };
    const QStringList withCa = {"-config", "openssl.cnf", "-keyfile", "ca.key", "-cert", "ca.crt"};
    // The elements of a braced list run left to right before the loop checks them, so every step
    // runs and only the first failure is reported. Serials 1 to 5 are distinct, so revoking serial
    // 3 hits only that certificate. It shares its CN with serial 2, and the other-CA one differs
    // only by issuer.
    for (const auto& failed : {
             ca("ca", "ZIDARI factory CA (tests)"),
             ca("other-ca", "Some other CA (tests)"),
             signedBy("server", "localhost", "ca", "server_cert", 1),
             signedBy(CertStation, CertStation, "ca", "client_cert", 2),
             signedBy(QStringLiteral("%1-revoked").arg(CertStation), CertStation, "ca",
                      "client_cert", 3),
             signedBy(QStringLiteral("%1-other-ca").arg(CertStation), CertStation, "other-ca",
                      "client_cert", 4),
             signedBy("line8", "line8", "ca", "client_cert", 5),
             openssl(folder,
                     QStringList{"ca"} + withCa +
                         QStringList{"-revoke", QStringLiteral("%1-revoked.crt").arg(CertStation)}),
             openssl(folder, QStringList{"ca"} + withCa + QStringList{"-gencrl", "-out", "ca.crl"}),
         })
        if (failed) return fail(*failed);
    // libpq and the server refuse a private key that its group or others can read.
    for (const QString& file : QDir(folder).entryList({"*.key"}, QDir::Files))
        ::chmod(QFile::encodeName(folder + "/" + file).constData(), 0600);
    for (const QString& file : QDir(folder).entryList({"*.crt", "*.crl"}, QDir::Files))
        ::chmod(QFile::encodeName(folder + "/" + file).constData(), 0644);
    if (m_asOther) {
        // The server reads its key only when it belongs to the server's own account.
        const passwd* nobody = ::getpwnam("nobody");
        ::chown(QFile::encodeName(folder + "/server.key").constData(), nobody->pw_uid,
                nobody->pw_gid);
    }
    return true;
}

bool PgServer::serveTls() {
    const auto quoted = [this](const QString& name) { return "'" + tlsFile(name) + "'"; };
    const auto fail = [this](const QFile& file) {
        m_trouble = "cannot write " + file.fileName();
        return false;
    };
    // Appended after initdb's defaults; the later value of a setting wins.
    QFile conf(m_dir.filePath("data/postgresql.conf"));
    if (!conf.open(QIODevice::Append)) return fail(conf);
    conf.write(
        QStringLiteral("\n# TLS, as the tests serve it\nssl = on\nssl_cert_file = %1\n"
                       "ssl_key_file = %2\nssl_ca_file = %3\nssl_crl_file = %4\n")
            .arg(quoted("server.crt"), quoted("server.key"), quoted("ca.crt"), quoted("ca.crl"))
            .toUtf8());
    conf.close();
    // Over TCP only with TLS: CertStation by its certificate (its CN is its role), everyone
    // else by password; the owner's tools come over the Unix socket.
    QFile hba(m_dir.filePath("data/pg_hba.conf"));
    // pg_hba.conf is rewritten whole because its first matching line decides.
    if (!hba.open(QIODevice::WriteOnly | QIODevice::Truncate)) return fail(hba);
    hba.write(QStringLiteral("local     all all scram-sha-256\n"
                             "hostssl   all %1 127.0.0.1/32 cert\n"
                             "hostssl   all all 127.0.0.1/32 scram-sha-256\n"
                             "hostnossl all all 127.0.0.1/32 reject\n")
                  .arg(CertStation)
                  .toUtf8());
    return true;
}

std::optional<QString> PgServer::psql(const QString& database, const QStringList& arguments,
                                      const QString& role, QString* error) const {
    // -X ignores any psqlrc. -At prints bare values, so "SELECT 1" yields "1". ON_ERROR_STOP turns
    // an SQL error into a nonzero exit. The password comes from the file with the correct
    // passwords. Stderr reaches `error` whether or not the run succeeded; nullopt means a timeout
    // after 120 s, a crash or a failure.
    QProcess psql;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("PGPASSFILE", passFile());
    psql.setProcessEnvironment(env);
    psql.start(tool("psql"),
               QStringList{"-X", "-h", m_dir.path(), "-p", QString::number(m_port), "-U", role,
                           "-d", database, "-At", "-v", "ON_ERROR_STOP=1"} +
                   arguments);
    const bool ran = psql.waitForFinished(120000) && psql.exitStatus() == QProcess::NormalExit &&
                     psql.exitCode() == 0;
    if (error) *error = QString::fromUtf8(psql.readAllStandardError()).trimmed();
    if (!ran) return std::nullopt;
    return QString::fromUtf8(psql.readAllStandardOutput()).trimmed();
}

std::optional<QString> PgServer::sql(const QString& statement) const {
    return psql("zidari", {"-c", statement});
}

std::optional<QString> PgServer::sqlAs(const QString& role, const QString& statement,
                                       QString* error) const {
    return psql("zidari", {"-c", statement}, role, error);
}

// -q drops command tags, so the result holds only what the script selects.
std::optional<QString> PgServer::sqlFile(const QString& role, const QString& path,
                                         QString* error) const {
    return psql("zidari", {"-q", "-f", path}, role, error);
}

// psql runs each -c on its own, which DROP DATABASE needs because it cannot run inside a
// transaction block. FORCE ends sessions that are still connected. template0 lets the encoding be
// set freely.
bool PgServer::recreate() {
    return psql("postgres", {"-c", "DROP DATABASE IF EXISTS zidari WITH (FORCE)", "-c",
                             QStringLiteral("CREATE DATABASE zidari OWNER %1 ENCODING 'UTF8' "
                                            "TEMPLATE template0")
                                 .arg(Owner)})
        .has_value();
}

// The first call builds the database fully and copies it to zidari_ready; later calls only clone
// that copy. After a failure m_templated stays false, so the next call builds again.
bool PgServer::reset() {
    if (m_templated)
        return psql("postgres",
                    {"-c", "DROP DATABASE IF EXISTS zidari WITH (FORCE)", "-c",
                     QStringLiteral("CREATE DATABASE zidari OWNER %1 TEMPLATE zidari_ready")
                         .arg(Owner)})
            .has_value();
    m_templated = recreate() && setup() &&
                  psql("postgres", {"-c", "DROP DATABASE IF EXISTS zidari_ready", "-c",
                                    "CREATE DATABASE zidari_ready TEMPLATE zidari"});
    return m_templated;
}

bool PgServer::setup() {
    // Runs the setup script as the owner first and stops if it fails.
    if (!sqlFile(Owner, ZIDARI_SETUP_PATH)) return false;
    // Login roles are the cluster's: made once, kept across recreate(). CertStation has no
    // password: it can log in by its certificate only.
    QString roles = QStringLiteral("IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = '%1') "
                                   "THEN CREATE ROLE %1 LOGIN IN ROLE zidari_station; END IF; ")
                        .arg(CertStation);
    // Roles belong to the cluster, not the database, so the IF NOT EXISTS checks let setup run
    // again after recreate without failing on roles that already exist.
    for (const auto& [user, group] :
         {std::pair{Station, "zidari_station"}, std::pair{OtherStation, "zidari_station"},
          std::pair{Engineer, "zidari_engineer"}, std::pair{Reader, "zidari_reader"}})
        roles += QStringLiteral("IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = '%1') THEN "
                                "CREATE ROLE %1 LOGIN PASSWORD '%2' IN ROLE %3; END IF; ")
                     .arg(user, Password, group);
    return sql("DO $$ BEGIN " + roles + "END $$").has_value();
}

PgServer* g_server = nullptr;
