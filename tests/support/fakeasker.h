#pragma once

#include <QStringList>

#include "asker.h"

// Answers the window's questions in place of a person and remembers what was asked.
class FakeAsker : public Asker {
public:
    explicit FakeAsker(QList<bool> answers = {}) : m_answers(std::move(answers)) {}
    bool ConfirmTerminate(QWidget*) override {
        ++questions;
        return m_answers.isEmpty() ? false : m_answers.takeFirst();
    }
    void ShowError(QWidget*, const QString& text) override { errors << text; }

    int questions = 0;
    QStringList errors;

private:
    QList<bool> m_answers;
};
