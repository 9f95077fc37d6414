#pragma once

#include <QList>
#include <QString>

#include <optional>

// A production line as its engineer writes it down in the line file (INI): the line's name,
// its image and the release's SHA-256, the rate, the read-back, the block size, how many
// failures in a row stop a fixture, the labels, the records' database, and its fixtures, each
// bound to a device (a /dev/serial/by-path/ name binds it to the USB socket its adapter is
// plugged into).
//
// The file is read whole and strictly, since a setting the board did not take is a promise
// broken without a word: a key it does not know, a key or a section given twice, a section that
// is neither [line] nor [fixtureN] is refused with the file, its line and the key. A value is
// taken as written, commas included; " ;" starts a comment.
struct LineConfig {
    struct Fixture {
        QString section; // "fixture1", ...
        QString name;
        QString port;
        // The barcode on the fixture's frame, which an operator scans to say which fixture a
        // label is for: the line file's `barcode`, or the fixture's name.
        QString barcode;
        // The port as the window's list counts them (COM1 to COM8) where `port` is empty: a
        // station named by --com.
        int comNumber = 0;
    };

    // A station board's line, of its line file; or zidari-flash --station, a line of one
    // fixture made from its command line: its image is the file as it was when it started
    // (no digits are typed; a file changed later is said, and not taken), and its records name
    // no fixture and no shift.
    enum class Kind { Board, Station };
    Kind kind = Kind::Board;

    QString file;
    QString name;
    QString image;
    QString imageSha256; // lower-case hex; empty: the operator confirms the image
    int baud = 9600;
    bool verify = false;
    int blockSize = 512;
    int failuresInARow = 3; // 0: no guard
    // Send "[FLASH]" to hand a unit over to its boot loader (else units start in it).
    bool sendFlashCommand = true;
    // Each unit's label is scanned before it is flashed ("serials=required").
    bool serialsRequired = false;
    // A label flashed with this image before: a person is asked (the board), or it is refused,
    // or flashed again with `againWhy` for its record (zidari-flash --station, with --again).
    enum class FlashedBefore { Ask, Refuse, FlashAgain };
    FlashedBefore flashedBefore = FlashedBefore::Ask;
    QString againWhy;
    // The factory's records database, a connection string without a password; empty: none.
    QString records;
    // "releases=required": only an image the database says is released for this line is
    // flashed; while the database does not answer, one confirmed within the lease.
    bool releasesRequired = false;
    double leaseHours = 8;
    // Where the records go, in words without the user ("the records database zidari on db").
    QString recordsPlace;
    QList<Fixture> fixtures; // in the order of their numbers

    // $XDG_CONFIG_HOME/zidari-update/line.ini, with ~/.config when it is unset.
    static QString DefaultPath();
    // Reads and checks the line file at `path`. Nothing when it is missing or wrong, with
    // `error` naming the file, the line of it and what is wrong.
    static std::optional<LineConfig> Read(const QString& path, QString& error);

    // The settings the line runs with, in one line for its operators: the rate, the
    // read-back, the block size, the labels, the worn-fixture limit and the records.
    QString describe() const;
};
