/*
 * Produces random numbers from four words of state: the constructor and reseed() fill them through
 * splitMix(), and each draw advances them through nextBits(). The same seed and order of calls
 * give the same numbers.
 */
#include "randomsource.h"

#include <bit>

namespace {

quint64 splitMix(quint64 &x)
{
    quint64 z = (x += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

quint64 rotl(quint64 x, int k)
{
    return (x << k) | (x >> (64 - k));
}

constexpr quint64 InitialSeed = 0x4d6f7361726b2e30ull;

} // namespace

RandomSource::RandomSource()
{
    quint64 x = InitialSeed;
    for (quint64 &word : m_state)
        word = splitMix(x);
}

void RandomSource::reseed(float seed)
{
    // The float's bits change only the low half of the initial seed; 0.0f, all bits zero, restarts
    // the constructor's sequence.
    quint64 x = InitialSeed ^ std::bit_cast<quint32>(seed);
    for (quint64 &word : m_state)
        word = splitMix(x);
}

quint64 RandomSource::nextBits()
{
    const quint64 result = rotl(m_state[1] * 5, 7) * 9;
    const quint64 t = m_state[1] << 17;
    m_state[2] ^= m_state[0];
    m_state[3] ^= m_state[1];
    m_state[1] ^= m_state[2];
    m_state[0] ^= m_state[3];
    m_state[2] ^= t;
    m_state[3] = rotl(m_state[3], 45);
    return result;
}

double RandomSource::next()
{
    return double(nextBits() >> 11) * 0x1.0p-53;
}

float RandomSource::nextFloat()
{
    return float(nextBits() >> 40) * 0x1.0p-24f;
}
