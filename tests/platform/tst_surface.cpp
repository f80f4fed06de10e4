/*
 * Builds a test program whose class declares no tests.
 */
#include <QTest>

class TstSurface : public QObject
{
    Q_OBJECT
};

QTEST_GUILESS_MAIN(TstSurface)
#include "tst_surface.moc"
