#include <QTest>

class TstLayout : public QObject
{
    Q_OBJECT
};

QTEST_GUILESS_MAIN(TstLayout)
#include "tst_layout.moc"
