#include "form1.h"
#include "messageboxes.h"

#include <QApplication>
#include <QPixmap>

#include "mosark.xpm"

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    app.setWindowIcon(QPixmap(mosark_xpm));

    QtMessageBoxes messages;
    SystemClock clock;
    Form1 window(messages, clock);
    window.show();
    return app.exec();
}
