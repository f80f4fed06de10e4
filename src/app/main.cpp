#include "form1.h"
#include "messageboxes.h"

#include <QApplication>
#include <QIcon>
#include <QPixmap>

#include "mosark-16.xpm"
#include "mosark.xpm"

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    // The desktop matches the window to its desktop entry, and so to the entry's icon, by this.
    QGuiApplication::setDesktopFileName(QStringLiteral(MOSARK_APP_ID));
    // Drawn for both sizes, so that neither the title bar nor the task bar scales one.
    QIcon icon;
    icon.addPixmap(QPixmap(mosark_16_xpm));
    icon.addPixmap(QPixmap(mosark_xpm));
    app.setWindowIcon(icon);

    QtMessageBoxes messages;
    SystemClock clock;
    Form1 window(messages, clock);
    window.show();
    return app.exec();
}
