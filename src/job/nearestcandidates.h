#pragma once

#include "signatures.h"

#include <QtGlobal>

#include <memory>
#include <optional>
#include <vector>

/// The candidate a cell takes, and its difference.
struct CellChoice
{
    qint32 candidate = 0;
    double difference = 0;
};

/// The candidates as NearestCandidates keeps them, sorted by key. Their bounds are swept
/// SweepSize at a time and their differences worked out GroupSize at a time; the last sweep
/// is filled up with candidate 0, which is never taken and lies beyond every bound.
struct SortedCandidates
{
    static constexpr std::size_t GroupSize = 4;
    static constexpr std::size_t SweepSize = 16;
    /// The sub-grid cells in BlockSplit × BlockSplit blocks, whose totals bound the difference
    /// more tightly than the whole tile's.
    static constexpr std::size_t BlockSplit = 2;
    static constexpr std::size_t Blocks = BlockSplit * BlockSplit;
    /// The whole tile's three channel totals, then each block's.
    static constexpr std::size_t Totals = 3 + 3 * Blocks;

    ColourMetric metric = ColourMetric::Rgb;
    std::size_t subgridCells = 0;
    /// What a sum of distances between totals of means is to the difference it bounds.
    double totalsPerDifference = 0;
    double meanFactor = 0;
    std::vector<std::size_t> blockOf; // the block of each sub-grid cell
    /// A total of means times this, rounded, is a whole number of 15 bits.
    double totalScale = 0;
    std::size_t sweeps = 0;
    std::vector<qint32> candidates; // by position
    std::vector<double> keys;       // by position: the three channel totals' sum
    /// Total t of the candidate at position p, times totalScale, rounded and at most 32767:
    /// at (p / SweepSize × Totals + t) × SweepSize + p % SweepSize.
    std::vector<qint16> totals;
    /// Channel c of sub-grid cell k at p alike, a mean rather than a total: at (p / SweepSize ×
    /// 3 × cells + 3k + c) × SweepSize + p % SweepSize. Their distances to the cell's bound its
    /// difference from below and, unlike the totals', from above as well.
    std::vector<qint16> means;
    /// By position: all ones for a candidate that does not decode (or none), whose means lie
    /// beyond 15 bits and so bound nothing from above; 0 for the others.
    std::vector<qint16> corrupt;
    /// Channel c of sub-grid cell k at p: at ((p / GroupSize × cells + k) × 3 + c) × GroupSize
    /// + p % GroupSize.
    std::vector<quint16> sums;
};

/// Finds a cell's choice in RGB or YIQ while comparing it exactly with only the few candidates
/// that can still be chosen. A candidate's difference in RGB is the mean over the sub-grid
/// cells of (|dr| + |dg| + |db|) / 3, which is never below (|ΣR| + |ΣG| + |ΣB|) / (3 × cells)
/// for the whole tile's channel totals, nor below the same summed over blocks of the sub-grid
/// (and alike in YIQ, which adds up its channels' distances as well): a
/// candidate whose bound lies beyond both the threshold and the best difference found so far
/// cannot be taken, and is passed over. The sub-grid cells' means, rounded to 15 bits, bound
/// the difference from both sides, so that the search also passes over a candidate whose
/// difference lies neither at or below the best so far nor between the largest found at or
/// below the threshold and the threshold. The candidates are kept sorted by their totals' sum,
/// which the bound also limits, so that a cell looks only at the stretch around its own sum,
/// nearest first.
class NearestCandidates
{
public:
    /// How the search runs; every way gives the same choices, only their time differs.
    enum class Mode {
        Fastest,  ///< with AVX2 where the processor has it (the default)
        Portable, ///< without AVX2, as where the processor lacks it
        Off,      ///< no search: every cell is compared with every candidate
    };
    /// For the whole program, from the next search made on.
    static void setMode(Mode mode);

    /// Nothing where the search would not be exact (CIELAB, signatures not kept as 16-bit
    /// sums, means beyond a pixel's) or is off.
    static std::unique_ptr<NearestCandidates> of(const PictureComparer &comparer);

    /// The candidate that pictureUnderThreshold(differences, threshold) takes from the
    /// differences PictureComparer::compare() gives the cell, with its difference, to the bit; a
    /// threshold of minus infinity asks for the best alone. Nothing when the cell's means (in the
    /// metric's space) are beyond a pixel's, where the bound does not hold.
    std::optional<CellChoice> choose(const CellSignatures &cell, double threshold) const;

private:
    NearestCandidates() = default;

    bool m_fused = false;
    SortedCandidates m_sorted;
};
