#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

// zidari-release as a release engineer or the database's owner runs it: a process whose
// $ZIDARI_RECORDS names the records database as one role, with that role's password file (as
// ~/.pgpass). The tests' and the benchmark's one way to run it; a target that includes this
// defines ZIDARI_RELEASE_PATH.
class ReleaseProcess {
public:
    ReleaseProcess(const QString& connection, const QString& passFile) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("PGUSER");
        env.insert("ZIDARI_RECORDS", connection);
        env.insert("PGPASSFILE", passFile);
        process.setProcessEnvironment(env);
        process.setProgram(QStringLiteral(ZIDARI_RELEASE_PATH));
    }

    // Runs it to the end; the exit status, or -1 when it crashed or did not end.
    int run(const QStringList& arguments) {
        process.setArguments(arguments);
        process.start();
        if (!process.waitForFinished(600000) || process.exitStatus() != QProcess::NormalExit)
            return -1;
        out = QString::fromUtf8(process.readAllStandardOutput());
        err = QString::fromUtf8(process.readAllStandardError());
        return process.exitCode();
    }

    QProcess process;
    QString out, err;
};
