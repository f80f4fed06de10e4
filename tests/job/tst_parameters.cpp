#include <QTest>

class TstParameters : public QObject
{
    Q_OBJECT
};

QTEST_GUILESS_MAIN(TstParameters)
#include "tst_parameters.moc"
