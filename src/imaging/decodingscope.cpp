/*
 * Keeps a pointer per thread to the innermost scope's path; nested scopes must end in reverse
 * order.
 */
#include "decodingscope.h"

namespace {

thread_local const QString *decodedPath = nullptr;

} // namespace

DecodingScope::DecodingScope(const QString &path) : m_path(path), m_outer(decodedPath)
{
    decodedPath = &m_path;
}

DecodingScope::~DecodingScope()
{
    decodedPath = m_outer;
}

QString DecodingScope::currentPicture()
{
    return decodedPath ? *decodedPath : QString();
}
