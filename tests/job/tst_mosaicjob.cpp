#include <QTest>

class TstMosaicjob : public QObject
{
    Q_OBJECT
};

QTEST_GUILESS_MAIN(TstMosaicjob)
#include "tst_mosaicjob.moc"
