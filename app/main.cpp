#include <QApplication>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

#include <csignal>

#include "form1.h"

namespace {

// The icon is drawn in SVG. Rendering it here, rather than through Qt's SVG icon plug-in, ties
// the program to the SVG library it needs, so a package that carries it depends on it.
QIcon windowIcon() {
    QSvgRenderer svg(QStringLiteral(":/icons/zidari-update.svg"));
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64, 128}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        svg.render(&painter);
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

} // namespace

int main(int argc, char* argv[]) {
    // Under a file-size limit the history's write comes back short and is taken back; the
    // signal would end the program instead.
    std::signal(SIGXFSZ, SIG_IGN);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("ZOZARI Darivivava"));
    QApplication::setWindowIcon(windowIcon());
    TForm1 Form1;
    Form1.show();
    return app.exec();
}
