/*
 * Answers the window's questions with modal message boxes titled with the application's name: a
 * critical Yes/No terminate question, and a critical error notice.
 */
#include "asker.h"

#include <QCoreApplication>
#include <QMessageBox>

bool MessageBoxAsker::ConfirmTerminate(QWidget* parent) {
    QMessageBox box(QMessageBox::Critical, QCoreApplication::applicationName(),
                    QStringLiteral("Programming in process, really terminate?"),
                    QMessageBox::Yes | QMessageBox::No, parent);
    // exec blocks until the box closes; any answer but Yes gives false.
    return box.exec() == QMessageBox::Yes;
}

void MessageBoxAsker::ShowError(QWidget* parent, const QString& text) {
    QMessageBox::critical(parent, QCoreApplication::applicationName(), text);
}
