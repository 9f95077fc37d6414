// The version a package takes from the firmware image it carries: every number of the release
// kept, so that apt sees a newer release as newer.
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include "image.h"

namespace {

QString versionFor(const QString& image) {
    QProcess cmake;
    cmake.start(QStringLiteral(CMAKE_COMMAND),
                {"-DIMAGE=" + image, "-DBASE=1.4", "-P", QStringLiteral(PACKAGE_VERSION_SCRIPT)});
    cmake.waitForFinished(30000);
    return QString::fromLocal8Bit(cmake.readAllStandardOutput()).trimmed();
}

bool dpkgSays(const QString& a, const char* relation, const QString& b) {
    return QProcess::execute("dpkg", {"--compare-versions", a, relation, b}) == 0;
}

} // namespace

class TestPackage : public QObject {
    Q_OBJECT

private slots:
    void releasesSortAsTheirNumbers() {
        if (QStandardPaths::findExecutable("dpkg").isEmpty()) QSKIP("dpkg is not installed");
        QTemporaryDir dir;
        const QStringList names = {"release-2.3.rad", "release-2.3.1.rad", "release-2.4.rad",
                                   "release-2.10.rad", "Release-3.0-beta.RAD"};
        QStringList versions;
        quint32 seed = 1;
        for (const QString& name : names) {
            QVERIFY(WriteFile(dir.filePath(name), MakeImage(1024, seed++)));
            versions << versionFor(dir.filePath(name));
        }
        QVERIFY2(versions[0].startsWith("1.4+fw.release.2.3+"), qPrintable(versions[0]));
        QVERIFY2(versions[4].startsWith("1.4+fw.release.3.0.beta+"), qPrintable(versions[4]));
        for (qsizetype i = 0; i + 1 < versions.size(); ++i)
            QVERIFY2(dpkgSays(versions[i], "lt", versions[i + 1]),
                     qPrintable(versions[i] + " < " + versions[i + 1]));
        // Above the package built without an image.
        QVERIFY(dpkgSays("1.4", "lt", versions[0]));
        // The same name with another image is another version.
        QVERIFY(WriteFile(dir.filePath(names[0]), MakeImage(1024, 99)));
        QVERIFY(versionFor(dir.filePath(names[0])) != versions[0]);
    }
};

QTEST_GUILESS_MAIN(TestPackage)
#include "tst_package.moc"
