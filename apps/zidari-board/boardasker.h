#pragma once

#include <QString>
#include <QStringList>

#include <optional>

class QWidget;

// The board's questions to its operator, asked through this so that a test can answer them.
class BoardAsker {
public:
    virtual ~BoardAsker() = default;
    // Units are being flashed: close all the same (every run under way stops)?
    virtual bool ConfirmClose(QWidget* parent) = 0;
    // Shows a fixture's last run's log.
    virtual void ShowLog(QWidget* parent, const QString& title, const QStringList& lines) = 0;
    // A person acknowledges an alarm of the floor's watch (`what` it says): who they are and
    // what they did about it; nothing when they did not say both.
    struct Acknowledgement {
        QString who, why;
    };
    virtual std::optional<Acknowledgement> AcknowledgeAlarm(QWidget* parent, const QString& what) {
        (void)parent;
        (void)what;
        return std::nullopt;
    }
};

// The questions as dialogs.
class DialogAsker : public BoardAsker {
public:
    bool ConfirmClose(QWidget* parent) override;
    void ShowLog(QWidget* parent, const QString& title, const QStringList& lines) override;
    std::optional<Acknowledgement> AcknowledgeAlarm(QWidget* parent, const QString& what) override;
};
