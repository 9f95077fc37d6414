#pragma once

#include <csignal>
#include <cstdint>
#include <deque>
#include <random>
#include <string>

#include "unit.h"

// Faults of the cable itself, drawn from the seed.
struct CableFaults {
    double rxCorrupt = 0; // chance that a byte from the host arrives with a bit flipped
    double txDrop = 0;    // chance that a byte to the host is lost
    double txCorrupt = 0; // chance that a byte to the host arrives with a bit flipped
    double noise = 0;     // chance that a stray byte follows a byte to the host
};

struct CableConfig {
    std::string link; // the symlink to the host's side of the cable
    bool pace = true;
    std::uint64_t seed = 1;
    CableFaults faults;
    // A device plugged back in is held by another program (a modem probe, udev) this long.
    double busyOnPlugSeconds = 0;
};

// The cable: a pseudo-terminal whose slave side the host opens as its serial port. The host's
// rate is what it set on its side of the terminal; the unit's is its own UART's. Each byte
// crosses at the rate of its sender, 8N1 (ten bits a byte), unless pacing is off; a byte whose
// receiver listens at a rate too far from the sender's arrives garbled, as a UART would sample
// it. The simulator keeps the slave side open itself, so that the host may close and reopen
// its port as often as it likes and still find the same cable.
class Cable : public UnitOutput {
public:
    explicit Cable(const CableConfig& config);
    ~Cable() override;

    // The unit at the far end; none while the fixture is empty (the host then hears nothing).
    void attach(Unit* unit);
    // One turn: hands the unit what has arrived, sends what is due, then waits for the host for
    // at most `maxWait` seconds, or until the next byte is due. A signal ends the wait early.
    void turn(double maxWait);
    // Nothing waits to be sent to the host.
    bool idle() const { return m_out.empty(); }

    // The adapter pulled (its device and link gone) and plugged in again (a new device behind
    // the same link).
    void unplug();
    void plugIn();
    bool pluggedIn() const { return m_master >= 0; }

    void send(std::string_view bytes) override;
    void busy(double seconds) override;
    void discard() override;
    void vanish() override;

    std::uint64_t bytesReceived() const { return m_bytesIn; }
    std::uint64_t bytesSent() const { return m_bytesOut; }
    double busySeconds() const { return m_busyTotal; }
    // The time every byte that crossed took at its sender's rate, both ways together.
    double lineSeconds() const { return m_lineSeconds; }
    double now() const;

private:
    struct Timed {
        std::uint8_t byte;
        double due;
        double rate; // the sender's
    };
    // The rate the host set on its side, as a number of bits a second.
    double hostRate() const;
    double byteTime(double rate) const { return m_config.pace ? 10.0 / rate : 0.0; }
    void open();
    void close();
    void readHost();
    void deliverInput();
    void writeDue();
    std::uint8_t flipBit(std::uint8_t byte);

    CableConfig m_config;
    Unit* m_unit = nullptr;
    int m_master = -1, m_slave = -1;
    double m_start;
    std::deque<Timed> m_in, m_out;
    double m_lastIn = 0, m_lastOut = 0, m_busyUntil = 0, m_busyTotal = 0, m_lineSeconds = 0;
    // The moment the byte the unit is working on arrived: its replies are timed from there,
    // not from when this process came round to it.
    double m_unitNow = 0;
    std::uint64_t m_bytesIn = 0, m_bytesOut = 0;
    std::mt19937_64 m_random;
    bool m_vanished = false;
    double m_heldUntil = 0; // while the device is held by "another program"; 0: it is not
};
