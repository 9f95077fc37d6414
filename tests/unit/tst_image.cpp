// The firmware image before a run: which file is the image, how it is read, and which images
// are refused before the unit is touched.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "firmwareimage.h"
#include "image.h"
#include "lpc2103.h"

namespace {

// Makes `name` in `dir` as the kind of entry `kind` names.
bool make(const QTemporaryDir& dir, const QString& name, const QString& kind) {
    // Every kind is made at this one path; a kind not listed below makes nothing and returns
    // false, which fails the caller's QVERIFY.
    const QString path = dir.filePath(name);
    if (kind == "file") return WriteFile(path, MakeImage(1024));
    if (kind == "dir") return QDir().mkdir(path);
    if (kind == "fifo") return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
    // The target release.bin is written first so the link resolves to a regular file; the && skips
    // the link if that write fails.
    if (kind == "link to file")
        return WriteFile(dir.filePath("release.bin"), MakeImage(1024)) &&
               QFile::link(dir.filePath("release.bin"), path);
    // gone.bin is never created, so this link points at nothing.
    if (kind == "dangling link") return QFile::link(dir.filePath("gone.bin"), path);
    return false;
}

} // namespace

// Each test makes its entries in its own QTemporaryDir, which is removed at the end of that test,
// so no test sees another's files.
class TestImage : public QObject {
    Q_OBJECT

private slots:
    // Find must name a regular file or nothing, while Locate names a path to try in every row:
    // where Find finds nothing, Locate gives the entry's own name, or DUZIZU.rad when the
    // directory is empty.
    void theImageIsARegularFileNamedInAnyCase_data() {
        QTest::addColumn<QStringList>("entries"); // "name=kind"
        QTest::addColumn<QString>("found");       // empty: no image
        QTest::addColumn<QString>("located");     // what a run would try to read
        QTest::newRow("exact name") << QStringList{"DUZIZU.rad=file"} << "DUZIZU.rad"
                                    << "DUZIZU.rad";
        QTest::newRow("copied from a Windows share")
            << QStringList{"DUZIZU.RAD=file"} << "DUZIZU.RAD"
            << "DUZIZU.RAD";
        QTest::newRow("the exact name wins over other spellings")
            << QStringList{"DUZIZU.RAD=file", "duzizu.rad=file", "DUZIZU.rad=file"} << "DUZIZU.rad"
            << "DUZIZU.rad";
        // No spelling is exact here, so the first in byte order wins: upper-case letters sort
        // before lower-case ones, which puts DUZIZU.RAD ahead of Duzizu.Rad and duzizu.rad.
        QTest::newRow("else the first in byte order")
            << QStringList{"duzizu.rad=file", "Duzizu.Rad=file", "DUZIZU.RAD=file"} << "DUZIZU.RAD"
            << "DUZIZU.RAD";
        QTest::newRow("a link to a file") << QStringList{"DUZIZU.rad=link to file"} << "DUZIZU.rad"
                                          << "DUZIZU.rad";
        QTest::newRow("a named pipe is no image") << QStringList{"DUZIZU.rad=fifo"} << ""
                                                  << "DUZIZU.rad";
        QTest::newRow("a directory is no image") << QStringList{"duzizu.rad=dir"} << ""
                                                 << "duzizu.rad";
        // The pipe holds the exact name yet loses to a file in another case, and Locate then
        // follows Find rather than the exact name.
        QTest::newRow("a file beats a pipe of the exact name")
            << QStringList{"DUZIZU.rad=fifo", "duzizu.RAD=file"} << "duzizu.RAD"
            << "duzizu.RAD";
        QTest::newRow("a dangling link is no image")
            << QStringList{"DUZIZU.rad=dangling link"} << ""
            << "DUZIZU.rad";
        QTest::newRow("nothing") << QStringList{} << ""
                                 << "DUZIZU.rad";
    }
    void theImageIsARegularFileNamedInAnyCase() {
        QFETCH(QStringList, entries);
        QFETCH(QString, found);
        QFETCH(QString, located);
        QTemporaryDir dir;
        // section splits each entry at its first '=' into name and kind; the QVERIFY fails the
        // test if an entry cannot be created.
        for (const QString& entry : entries)
            QVERIFY(make(dir, entry.section('=', 0, 0), entry.section('=', 1)));
        // An empty found column means no image, which Find reports as a null QString; otherwise
        // the full path within the directory is expected.
        QCOMPARE(FirmwareImage::Find(dir.path()),
                 found.isEmpty() ? QString() : dir.filePath(found));
        QCOMPARE(FirmwareImage::Locate(dir.path()), dir.filePath(located));
    }

    void theWholeImageIsReadOnce() {
        QTemporaryDir dir;
        const QByteArray image = MakeImage(32768, 3);
        QVERIFY(WriteFile(dir.filePath("DUZIZU.rad"), image));
        // The whole file comes back in one snapshot with its size; the file is then rewritten, and
        // the snapshot must still hold the first contents.
        const FirmwareImage::Snapshot snapshot =
            FirmwareImage::Read(dir.filePath("DUZIZU.rad"), Lpc2103::FlashSize);
        QCOMPARE(snapshot.bytes, image);
        QCOMPARE(snapshot.size, 32768);
        QVERIFY(!FirmwareImage::Refusal(snapshot));
        // What happens to the file afterwards changes nothing already read.
        QVERIFY(WriteFile(dir.filePath("DUZIZU.rad"), MakeImage(32768, 4)));
        QCOMPARE(snapshot.bytes, image);
    }

    void whatCannotBeReadRaisesAnErrorNamingTheFile_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("why");
        // Two failures at different steps: a missing directory fails the open with ENOENT, while
        // /proc/self/mem opens but reading it from offset 0 fails with EIO. Either message must
        // name the path and the system's reason.
        QTest::newRow("missing") << QDir::temp().filePath("no-such-dir/DUZIZU.rad")
                                 << "No such file or directory";
        QTest::newRow("a read error after opening") << "/proc/self/mem"
                                                    << "Input/output error";
    }
    void whatCannotBeReadRaisesAnErrorNamingTheFile() {
        QFETCH(QString, path);
        QFETCH(QString, why);
        try {
            FirmwareImage::Read(path, Lpc2103::FlashSize);
            QFAIL("no error raised");
        } catch (const std::runtime_error& error) {
            const QString text = QString::fromLocal8Bit(error.what());
            QVERIFY2(text.contains(path) && text.contains(why), qPrintable(text));
        }
    }

    void aPipeIsNeitherWaitedForNorRead() {
        QTemporaryDir dir;
        QVERIFY(make(dir, "DUZIZU.rad", "fifo"));
        // Opening a pipe for reading would block until a writer comes; none ever does here.
        const FirmwareImage::Snapshot snapshot =
            FirmwareImage::Read(dir.filePath("DUZIZU.rad"), Lpc2103::FlashSize);
        QCOMPARE(snapshot.kind, QString("a named pipe"));
        QCOMPARE(FirmwareImage::Refusal(snapshot).value_or(""),
                 QByteArray("DUZIZU.rad is a named pipe, not a file: it cannot be the firmware "
                            "image"));
    }

    void imagesThatCannotBeWrittenOrStartedAreRefused_data() {
        QTest::addColumn<QByteArray>("image");
        QTest::addColumn<QByteArray>("refusal"); // empty: accepted
        // Lpc2103::FlashSize is 32768 here, as the expected messages show, so valid is exactly a
        // full flash and valid plus one byte is one byte over.
        const QByteArray valid = MakeImage(32768, 8);
        QByteArray noChecksumWord = MakeImage(4096, 9);
        // Zeroing the four bytes at 0x14 keeps the rest of the build, and the row below expects
        // that image refused as one the unit would not start.
        noChecksumWord.replace(0x14, 4, QByteArray(4, 0));
        QTest::newRow("the whole flash") << valid << QByteArray();
        QTest::newRow("one byte more")
            << valid + "x"
            << QByteArray("The firmware image DUZIZU.rad is 32769 bytes, more than the unit's "
                          "flash of 32768 bytes");
        QTest::newRow("64 KiB") << valid + valid
                                << QByteArray("The firmware image DUZIZU.rad is 65536 bytes, "
                                              "more than the unit's flash of 32768 bytes");
        const QByteArray wontStart =
            "The firmware image DUZIZU.rad has no valid vector table: the unit would not start it";
        // A single 0x01 byte is refused while five zero bytes further down pass, so the check goes
        // by the byte's value, not only by the short length.
        QTest::newRow("one byte") << QByteArray("\x01") << wontStart;
        QTest::newRow("all 0xFF") << QByteArray(4096, '\xFF') << wontStart;
        QTest::newRow("a build without the checksum word") << noChecksumWord << wontStart;
        // Empty gets its own message although, read as zero-filled, its vectors would sum to 0
        // like the five-zero row.
        QTest::newRow("empty") << QByteArray()
                               << QByteArray("The firmware image DUZIZU.rad is empty (0 bytes)");
        // Eight zero vectors add up to 0: a short image is read as if zero-filled.
        QTest::newRow("shorter than the vectors, zeros") << QByteArray(5, 0) << QByteArray();
    }
    void imagesThatCannotBeWrittenOrStartedAreRefused() {
        QFETCH(QByteArray, image);
        QFETCH(QByteArray, refusal);
        QTemporaryDir dir;
        QVERIFY(WriteFile(dir.filePath("DUZIZU.rad"), image));
        const FirmwareImage::Snapshot snapshot =
            FirmwareImage::Read(dir.filePath("DUZIZU.rad"), Lpc2103::FlashSize);
        // The size is checked even for refused images, so the size a refusal names is the file's.
        QCOMPARE(snapshot.size, image.size());
        QCOMPARE(FirmwareImage::Refusal(snapshot).value_or(QByteArray()), refusal);
    }
};

QTEST_GUILESS_MAIN(TestImage)
#include "tst_image.moc"
