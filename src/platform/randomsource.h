#pragma once

#include <QtGlobal>

/// The program's random generator (xoshiro256** with a splitmix64 seeding): a fixed initial
/// state, kept from one job to the next, and a reseed that folds in the bits of a 32-bit float.
class RandomSource
{
public:
    RandomSource();

    /// Starts a new sequence from the seed's bit pattern.
    void reseed(float seed);

    /// Uniform in [0, 1), 53 random bits.
    double next();

    /// Uniform in [0, 1) as a 32-bit float (24 random bits, so it never rounds up to 1).
    float nextFloat();

private:
    quint64 nextBits();

    quint64 m_state[4];
};
