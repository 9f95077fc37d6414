// One update run in a process of its own, for the fault campaign: the window (offscreen) with
// DUZIZU.rad beside this program, COM1 from ZIDARI_COM1, the button pressed once. Prints what
// the window shows at the end as one JSON object.
#include <QApplication>
#include <QJsonDocument>

#include "windowfixture.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    WindowFixture window(qEnvironmentVariable("ZIDARI_COM1"));
    window.press();
    std::printf("%s\n", QJsonDocument(window.outcome()).toJson(QJsonDocument::Compact).constData());
    return 0;
}
