#include <QTest>

class TstSignatures : public QObject
{
    Q_OBJECT
};

QTEST_GUILESS_MAIN(TstSignatures)
#include "tst_signatures.moc"
