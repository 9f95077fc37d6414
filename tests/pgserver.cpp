/*
 * Builds a private PostgreSQL cluster in a temporary folder and runs its tools for the tests. The
 * constructor sets everything up in a fixed order, and the first failing step stores its reason in
 * m_trouble and stops there: find the server binaries, write the password files, run initdb, start
 * the server, create the database. Every server tool goes through run(), which switches to the
 * user nobody when the tests run as root. sql() uses psql with the right password file, and the
 * destructor stops the server.
 */
#include "pgserver.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QUrl>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

PgServer::PgServer() {
    const QStringList found =
        QDir("/usr/lib/postgresql").entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    // Every version folder that has initdb overwrites m_bin, so the last folder in name order
    // wins.
    for (const QString& version : found)
        if (QFile::exists(QStringLiteral("/usr/lib/postgresql/%1/bin/initdb").arg(version)))
            m_bin = QStringLiteral("/usr/lib/postgresql/%1/bin/").arg(version);
    if (m_bin.isEmpty()) {
        m_trouble = "PostgreSQL's server is not installed";
        return;
    }
    // As root, the data folder and every server command are handed to nobody, so the temporary
    // folder must belong to that user as well.
    m_asOther = ::geteuid() == 0;
    if (m_asOther) {
        const passwd* nobody = ::getpwnam("nobody");
        if (!nobody) {
            m_trouble = "no user nobody to run the server as";
            return;
        }
        ::chown(QFile::encodeName(m_dir.path()).constData(), nobody->pw_uid, nobody->pw_gid);
    }
    // initdb reads the superuser's password from this file as nobody, which is why it is made
    // readable by everyone (0644).
    QFile pw(m_dir.filePath("initpw"));
    pw.open(QIODevice::WriteOnly);
    pw.write(Password);
    pw.close();
    ::chmod(QFile::encodeName(pw.fileName()).constData(), 0644);
    // Each line matches any host, port and database for user zidari. Mode 0600 is needed because
    // libpq ignores a password file that others can read.
    for (const auto& [file, password] :
         {std::pair{passFile(), Password}, std::pair{wrongPassFile(), WrongPassword}}) {
        QFile pass(file);
        pass.open(QIODevice::WriteOnly);
        pass.write(QByteArray("*:*:*:zidari:") + password + "\n");
        pass.close();
        ::chmod(QFile::encodeName(file).constData(), 0600);
    }
    QString output;
    if (run({tool("initdb"), "-D", m_dir.filePath("data"), "-U", "zidari", "-A", "scram-sha-256",
             "--pwfile", pw.fileName(), "-E", "UTF8", "--no-locale"},
            &output) != 0) {
        m_trouble = "initdb failed: " + output;
        return;
    }
    // When start() fails, it has already set m_trouble.
    if (!start()) return;
    if (!sql("CREATE DATABASE zidari")) m_trouble = "cannot create the database";
}

PgServer::~PgServer() { stop(); }

QString PgServer::tool(const QString& name) const { return m_bin + name; }

// Merges stdout and stderr into one output. Returns -1 if the command runs past 60 s or crashes,
// and its exit code otherwise.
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

// -w makes pg_ctl wait until the server accepts connections. The socket sits in the temporary
// folder, and an empty listen_addresses means no TCP port. Socket mode 0777 lets the tests connect
// when the server runs as nobody.
bool PgServer::start() {
    if (m_running) return true;
    QString output;
    const int status =
        run({tool("pg_ctl"), "-D", m_dir.filePath("data"), "-l", m_dir.filePath("server.log"), "-w",
             "-o",
             QStringLiteral("-k %1 -c listen_addresses='' -c unix_socket_permissions=0777")
                 .arg(m_dir.path()),
             "start"},
            &output);
    m_running = status == 0;
    if (!m_running) m_trouble = "the server did not start: " + output;
    return m_running;
}

void PgServer::stop() {
    // Fast mode ends client sessions instead of waiting for them to close.
    if (!m_running) return;
    run({tool("pg_ctl"), "-D", m_dir.filePath("data"), "-m", "fast", "-w", "stop"});
    m_running = false;
}

// libpq reads the socket folder from host=, percent-encoded. For example, "/tmp/x" becomes
// "%2Ftmp%2Fx".
QString PgServer::connection() const {
    return QStringLiteral("postgresql://zidari@/zidari?host=%1")
        .arg(QString::fromLatin1(QUrl::toPercentEncoding(m_dir.path())));
}

std::optional<QString> PgServer::sql(const QString& statement) const {
    QProcess psql;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("PGPASSFILE", passFile());
    psql.setProcessEnvironment(env);
    // CREATE DATABASE has to connect to "postgres", because "zidari" may not exist yet.
    // ON_ERROR_STOP makes an SQL error show up as a nonzero exit.
    psql.start(tool("psql"), {"-h", m_dir.path(), "-U", "zidari", "-d",
                              statement.startsWith("CREATE DATABASE") ? "postgres" : "zidari",
                              "-At", "-v", "ON_ERROR_STOP=1", "-c", statement});
    // Returns nothing after 30 s without an exit, or on any nonzero exit code.
    if (!psql.waitForFinished(30000) || psql.exitCode() != 0) return std::nullopt;
    return QString::fromUtf8(psql.readAllStandardOutput()).trimmed();
}
