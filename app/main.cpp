#include <QApplication>

#include "form1.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("ZOZARI Darivivava"));
    TForm1 Form1;
    Form1.show();
    return app.exec();
}
