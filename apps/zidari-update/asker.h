#pragma once

#include <QString>

class QWidget;

// The questions and messages the window puts to the user. The window asks through this seam
// so that a test can answer in place of a person; the program uses message boxes.
class Asker {
public:
    virtual ~Asker() = default;
    // "Programming in process, really terminate?" with Yes and No; true for Yes.
    virtual bool ConfirmTerminate(QWidget* parent) = 0;
    // An error that nothing else handled, shown with the application's title.
    virtual void ShowError(QWidget* parent, const QString& text) = 0;
};

class MessageBoxAsker : public Asker {
public:
    bool ConfirmTerminate(QWidget* parent) override;
    void ShowError(QWidget* parent, const QString& text) override;
};
