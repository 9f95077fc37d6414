#pragma once

#include <QJsonObject>
#include <QList>
#include <QStringList>
#include <QTest>

#include <functional>
#include <memory>
#include <vector>

#include "linefile.h"
#include "runrecord.h"
#include "simprocess.h"

// A line of simulated fixtures on a line file of its own: a zidari-sim a fixture (each with
// `--no-pace` and its own arguments), the fixtures on their links. What a test of a Line and a
// test of a board over one share.
struct SimLine : LineFile {
    SimLine(const QList<QStringList>& fixtures, const QString& lineExtra, const QByteArray& image,
            const QString& name)
        : LineFile(image) {
        QStringList ports;
        for (const QStringList& arguments : fixtures) {
            sims.push_back(std::make_unique<SimProcess>(QStringList{"--no-pace"} + arguments));
            ports << sims.back()->link();
        }
        write(ports, lineExtra, name);
    }
    bool started() const {
        for (const auto& sim : sims)
            if (!sim->started()) return false;
        return true;
    }
    // The operator takes the unit out of fixture `n` and puts the next one in, once the
    // fixture has told it noticed the unit go (`noticed`): a unit swapped before would be taken
    // for the one still in.
    bool nextUnit(int n, const std::function<bool()>& noticed) {
        sims[size_t(n - 1)]->removeUnit();
        const bool seen = QTest::qWaitFor(noticed, 30000);
        sims[size_t(n - 1)]->plugNextUnit();
        return seen;
    }
    QList<QJsonObject> history() const { return ReadJsonLines(RunHistory::DefaultPath()); }

    std::vector<std::unique_ptr<SimProcess>> sims;
};
