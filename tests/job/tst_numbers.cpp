#include <QTest>

class TstNumbers : public QObject
{
    Q_OBJECT
};

QTEST_GUILESS_MAIN(TstNumbers)
#include "tst_numbers.moc"
