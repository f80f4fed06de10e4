/*
 * Keeps the description as UTF-8 too, which what() points into.
 */
#include "joberror.h"

JobError::JobError(qint32 code, QString description)
    : m_code(code), m_description(std::move(description)), m_what(m_description.toUtf8())
{
}
