#include <QTest>

class TstScan : public QObject
{
    Q_OBJECT
};

QTEST_GUILESS_MAIN(TstScan)
#include "tst_scan.moc"
