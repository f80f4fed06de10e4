#pragma once

#include <immintrin.h>

#include <cmath>

/// What each metric adds up per sub-grid cell, from the three channels' differences. Every
/// comparison in a metric, plain or vectorised, gives these values to the bit.
struct RgbDistance
{
    static double of(double d0, double d1, double d2)
    {
        return (std::fabs(d0) + std::fabs(d1) + std::fabs(d2)) / 3;
    }
};
struct YiqDistance
{
    static double of(double d0, double d1, double d2)
    {
        return std::fabs(d0) + std::fabs(d1) + std::fabs(d2);
    }
};
struct LabDistance
{
    static double of(double d0, double d1, double d2)
    {
        return std::sqrt(d0 * d0 + d1 * d1 + d2 * d2);
    }
};

/// RgbDistance, with its division by three as a product and two fused corrections: as the
/// reciprocal is rounded to nearest and the product lies within an ulp of the quotient, the
/// corrected product is the correctly rounded quotient (Markstein's theorem), which the division
/// gives, for a fraction of the time of a divider that takes a lane every few cycles. Built only
/// where the processor fuses multiplications and additions.
struct FusedRgbDistance
{
    [[gnu::always_inline]] static double of(double d0, double d1, double d2)
    {
        constexpr double third = 1.0 / 3;
        const double sum = std::fabs(d0) + std::fabs(d1) + std::fabs(d2);
        const double product = sum * third;
        return std::fma(std::fma(-product, 3.0, sum), third, product);
    }
};

/// FusedRgbDistance::of(), and so RgbDistance::of(), for four candidates at once.
[[gnu::always_inline]] __attribute__((target("avx2,fma"))) inline __m256d
fusedRgbDistances(__m256d d0, __m256d d1, __m256d d2)
{
    const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFF));
    const __m256d third = _mm256_set1_pd(1.0 / 3);
    const __m256d sum =
        _mm256_add_pd(_mm256_add_pd(_mm256_and_pd(d0, magnitude), _mm256_and_pd(d1, magnitude)),
                      _mm256_and_pd(d2, magnitude));
    const __m256d product = _mm256_mul_pd(sum, third);
    return _mm256_fmadd_pd(_mm256_fnmadd_pd(product, _mm256_set1_pd(3.0), sum), third, product);
}
