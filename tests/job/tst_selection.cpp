#include <QTest>

class TstSelection : public QObject
{
    Q_OBJECT
};

QTEST_GUILESS_MAIN(TstSelection)
#include "tst_selection.moc"
