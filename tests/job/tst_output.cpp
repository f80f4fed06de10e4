#include <QTest>

class TstOutput : public QObject
{
    Q_OBJECT
};

QTEST_GUILESS_MAIN(TstOutput)
#include "tst_output.moc"
