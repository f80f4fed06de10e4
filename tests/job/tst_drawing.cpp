#include <QTest>

class TstDrawing : public QObject
{
    Q_OBJECT
};

QTEST_GUILESS_MAIN(TstDrawing)
#include "tst_drawing.moc"
