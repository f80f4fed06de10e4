#pragma once

#include <QString>

#include <exception>

/// Fixed codes of the failures that the platform's operations raise, so that a code means
/// the same everywhere in the program.
namespace ErrorCode {
constexpr qint32 Overflow = 6;
constexpr qint32 OutOfMemory = 7;
constexpr qint32 IndexOutOfRange = 9;
constexpr qint32 DivisionByZero = 11;
constexpr qint32 InternalError = 51;
constexpr qint32 TypeMismatch = 13;
constexpr qint32 FileNotFound = 53;
constexpr qint32 PathFileAccess = 75;
constexpr qint32 SurfaceTooLarge = 480;
constexpr qint32 NotAPicture = 481;
} // namespace ErrorCode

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
