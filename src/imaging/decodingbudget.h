#pragma once

#include <QtGlobal>

/// The memory that decoding pictures may take at once, one budget for the whole program, so
/// that more cores mean more pictures decoded together only while they fit: memory does not
/// grow with the number of cores. With the program's own memory besides (some 80 MiB for a
/// camera-size job, with the main picture stretched and the file blocks kept for reuse while
/// the sources decode), a job stays under 256 MiB however many cores decode.
constexpr qint64 DecodingBudgetBytes = qint64(160) << 20;

/// A share of the decoding budget, held while one picture is decoded. A picture larger than the
/// whole budget waits until nothing else is decoding and then decodes alone. Shares are granted
/// in the order they are asked for, except that a later one that fits may go ahead of one that
/// does not yet, so that the threads keep busy: a few times only, so that no picture waits for
/// ever.
class DecodingAdmission
{
public:
    /// Waits until bytes fit in the budget.
    explicit DecodingAdmission(qint64 bytes);
    ~DecodingAdmission();

    DecodingAdmission(const DecodingAdmission &) = delete;
    DecodingAdmission &operator=(const DecodingAdmission &) = delete;

private:
    qint64 m_bytes;
};
