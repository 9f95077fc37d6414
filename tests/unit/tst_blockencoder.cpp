// The block encoder: its worked examples, the shape of every block, a decode by an independent
// reader, and how it cuts an image into blocks.
#include <QRandomGenerator>
#include <QTest>

#include "blockencoder.h"
#include "uu.h"

namespace {

QByteArray randomBytes(int n, quint32 seed) {
    QRandomGenerator random(seed);
    QByteArray bytes(n, 0);
    for (char& b : bytes)
        b = char(random.bounded(256));
    return bytes;
}

} // namespace

class TestBlockEncoder : public QObject {
    Q_OBJECT

private slots:
    void workedExamples_data() {
        QTest::addColumn<char>("fill");
        QTest::addColumn<QByteArray>("fullLine");
        QTest::addColumn<QByteArray>("lastLine");
        QTest::addColumn<quint32>("checksum");
        QTest::newRow("zeros") << '\0' << "M" + QByteArray(60, '`')
                               << "1" + QByteArray(22, '`') + "#_" << 0u;
        QTest::newRow("0xFF") << '\xFF' << "M" + QByteArray(60, '_') << "1" + QByteArray(24, '_')
                              << 130560u;
    }
    void workedExamples() {
        QFETCH(char, fill);
        QFETCH(QByteArray, fullLine);
        QFETCH(QByteArray, lastLine);
        QFETCH(quint32, checksum);
        const BlockEncoder::Block block = BlockEncoder::Encode(QByteArray(512, fill));
        QByteArray expected;
        for (int i = 0; i < 11; ++i)
            expected += fullLine + "\r\n";
        QCOMPARE(block.text, expected + lastLine);
        QCOMPARE(block.checksum, checksum);
    }

    void everyBlockHasTheSameShapeAndDecodesToItsBytes() {
        for (quint32 seed = 1; seed <= 50; ++seed) {
            const QByteArray raw = randomBytes(512, seed);
            const BlockEncoder::Block block = BlockEncoder::Encode(raw);
            QCOMPARE(block.text.size(), 718);
            QCOMPARE(block.text.count("\r\n"), 11);
            QVERIFY(!block.text.endsWith("\r\n"));
            const QList<QByteArray> lines = block.text.split('\n');
            QByteArray decoded;
            for (int i = 0; i < 12; ++i) {
                QByteArray line = lines[i];
                if (i < 11) line.chop(1); // the CR
                QCOMPARE(line.size(), i < 11 ? 61 : 25);
                QCOMPARE(line[0], i < 11 ? 'M' : '1');
                for (char c : line)
                    QVERIFY2(c >= 33 && c <= 96, "a character outside ! to `");
                decoded += UuDecode(line);
            }
            QCOMPARE(decoded, raw);
            QCOMPARE(block.checksum, ByteSum(raw));
            // The pad byte 0xFF finishes the last group: its third value carries the low four
            // bits of byte 511 and its fourth is always 63.
            QCOMPARE(int(block.text[716]), 32 + (uchar(raw[511]) & 0x0F) * 4 + 3);
            QCOMPARE(block.text[717], '_');
        }
    }

    void anImageIsCutIntoBlocks_data() {
        QTest::addColumn<int>("size");
        QTest::newRow("a multiple of 512") << 1024;
        QTest::newRow("ends inside a block") << 700;
        QTest::newRow("ends in the last 17 bytes") << 1012;
        QTest::newRow("shorter than a block") << 100;
    }
    void anImageIsCutIntoBlocks() {
        QFETCH(int, size);
        const QByteArray image = randomBytes(size, quint32(size));
        for (int offset : {0, 512, 1024}) {
            std::uint32_t checksum = 1;
            const QByteArray text = EncodeBlock(image, offset, checksum);
            const QByteArray real = image.mid(offset, 512);
            // Past the end of the image the block is zeros, in the text and in the sum.
            QCOMPARE(text, BlockEncoder::Encode(real + QByteArray(512 - real.size(), 0)).text);
            QCOMPARE(checksum, ByteSum(real));
        }
    }
};

QTEST_GUILESS_MAIN(TestBlockEncoder)
#include "tst_blockencoder.moc"
