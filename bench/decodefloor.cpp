// mosark-decodefloor: what decoding every JPEG of a folder once costs, with nothing else
// done, as the floor below the job's examination of source pictures. Each file is read and
// decoded to RGB by libjpeg-turbo at the given scale, on the given number of threads that take
// the files one after another; the wall-clock seconds of every run are printed, then the
// median.

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDirIterator>
#include <QFile>

#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

namespace {

// One set of counts for one decodeAll call, shared by its worker threads; the members are atomic
// because the workers add to them at the same time. The counts only grow, so separate runs need
// separate objects.
struct Totals
{
    // Pixels as decoded, at the reduced scale, not at the size the file states.
    std::atomic<qint64> pixels{0};
    // A file adds one here whether it could not be opened, its header could not be read or its
    // decoding failed.
    std::atomic<int> failures{0};
};

// The name filters ignore letter case, as QDirIterator does by default, so .JPG files are found as
// well.
QStringList jpegsUnder(const QString &folder)
{
    QStringList paths;
    QDirIterator it(folder, {QStringLiteral("*.jpg"), QStringLiteral("*.jpeg")},
                    QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
        paths << it.next();
    // The iterator promises no order; sorting gives the same list, and so the same hand-out order,
    // whenever the folder is unchanged.
    paths.sort();
    return paths;
}

/// Decodes paths[k] for every k that next hands out, at 1/denominator of the full size.
void decodeFrom(const QStringList &paths, std::atomic<qsizetype> &next, int denominator,
                Totals &totals)
{
    // Each thread makes its own decoder, since one TurboJPEG handle must not be used by two
    // threads at once. The unique_ptr destroys it when the thread's work ends.
    const std::unique_ptr<void, int (*)(tjhandle)> decoder(tjInitDecompress(), &tjDestroy);
    // Kept across files, so that memory is allocated again only when a picture needs more than the
    // ones before it.
    std::vector<unsigned char> pixels;
    // The atomic increment gives every index to exactly one thread. Each thread also draws one
    // index past the end before it stops: with 10 files and 4 threads, next ends at 14.
    for (qsizetype k = next++; k < paths.size(); k = next++) {
        QFile file(paths[k]);
        if (!file.open(QIODevice::ReadOnly)) {
            ++totals.failures;
            continue;
        }
        // The data pointer below points into these bytes, so they must live until the decoding is
        // done.
        const QByteArray bytes = file.readAll();
        const auto *data = reinterpret_cast<const unsigned char *>(bytes.constData());
        int width = 0, height = 0, subsampling = 0, colourSpace = 0;
        if (tjDecompressHeader3(decoder.get(), data, bytes.size(), &width, &height, &subsampling,
                                &colourSpace) != 0) {
            ++totals.failures;
            continue;
        }
        // Rounded up, as libjpeg-turbo sizes its scaled pictures: a width of 1001 at 1/8 gives
        // (1001 + 7) / 8 = 126. Rounded down to 125, the target would be too small for that scale.
        const int scaledWidth = (width + denominator - 1) / denominator;
        const int scaledHeight = (height + denominator - 1) / denominator;
        // Three bytes a pixel for TJPF_RGB; the conversion to size_t comes first so that the
        // product is not computed in int.
        pixels.resize(std::size_t(scaledWidth) * scaledHeight * 3);
        if (tjDecompress2(decoder.get(), data, bytes.size(), pixels.data(), scaledWidth, 0,
                          scaledHeight, TJPF_RGB, 0) != 0) {
            ++totals.failures;
            continue;
        }
        totals.pixels += qint64(scaledWidth) * scaledHeight;
    }
}

double decodeAll(const QStringList &paths, int denominator, int threads, Totals &totals)
{
    // Starts at 0 for each call, so every run decodes the whole list again.
    std::atomic<qsizetype> next{0};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back(decodeFrom, std::cref(paths), std::ref(next), denominator,
                             std::ref(totals));
    // All workers must have ended before the clock is read, and before next, to which they hold
    // references, goes out of scope.
    for (std::thread &worker : workers)
        worker.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Times decoding every JPEG under a folder once, and nothing else."));
    parser.addHelpOption();
    parser.addOptions({
        {QStringLiteral("scale"), QStringLiteral("Decode at 1/N of the full size: 1, 2, 4 or 8."),
         QStringLiteral("N"), QStringLiteral("1")},
        {QStringLiteral("threads"), QStringLiteral("Decoding threads (default all cores)."),
         QStringLiteral("N"), QString::number(std::thread::hardware_concurrency())},
        {QStringLiteral("runs"), QStringLiteral("Timed runs after one untimed (default 5)."),
         QStringLiteral("N"), QStringLiteral("5")},
    });
    parser.addPositionalArgument(
        QStringLiteral("folder"),
        QStringLiteral("The folder searched, with every folder below it."));
    parser.process(application);

    // Text that is no number becomes 0, which the check below refuses for all three options.
    const int denominator = parser.value(QStringLiteral("scale")).toInt();
    const int threads = parser.value(QStringLiteral("threads")).toInt();
    const int runs = parser.value(QStringLiteral("runs")).toInt();
    if (parser.positionalArguments().size() != 1 ||
        !std::ranges::count(std::initializer_list<int>{1, 2, 4, 8}, denominator) || threads < 1 ||
        runs < 1)
        parser.showHelp(2);

    const QStringList paths = jpegsUnder(parser.positionalArguments().first());
    // The untimed run brings the files into the page cache and counts what decodes.
    Totals totals;
    decodeAll(paths, denominator, threads, totals);
    std::printf("%lld JPEG files, %d not decoded, %.1f Mpixel at 1/%d scale, %d threads\n",
                qlonglong(paths.size()), totals.failures.load(), totals.pixels.load() / 1e6,
                denominator, threads);

    std::vector<double> seconds;
    for (int run = 0; run < runs; ++run) {
        // Counted apart, so that the line printed above and the exit code rest on the untimed run
        // alone.
        Totals ignored;
        seconds.push_back(decodeAll(paths, denominator, threads, ignored));
        std::printf("run %d: %.3f s\n", run + 1, seconds.back());
    }
    std::ranges::sort(seconds);
    // The third of 5 sorted times; with an even number of runs, the upper of the two middle ones.
    std::printf("median %.3f s\n", seconds[seconds.size() / 2]);
    return totals.failures.load() == 0 ? 0 : 1;
}
