#pragma once

#include "errorcodes.h"

#include <QString>

#include <exception>

/// The failure that ends a mosaic job: thrown where it happens, caught by the job's handler.
class JobError : public std::exception
{
public:
    JobError(qint32 code, QString description);

    qint32 code() const { return m_code; }
    const QString &description() const { return m_description; }
    const char *what() const noexcept override { return m_what.constData(); }

private:
    qint32 m_code;
    QString m_description;
    QByteArray m_what;
};
