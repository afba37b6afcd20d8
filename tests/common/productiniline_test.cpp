#include "productiniline.h"

#include <gtest/gtest.h>

namespace {

const QString h = QString(128, QLatin1Char('a'));
const QString H = QString(128, QLatin1Char('F'));

// How the one reader of file and patch lines takes each value: the shape,
// whether the updater reads its sizes and digests, and the file it installs
// for the key "k".
TEST(ProductIniLineTest, ReadsEachValueAsTheUpdaterDoes)
{
    const struct
    {
        const char* label;
        QString value;
        int parts;
        bool fileLine, sizes, digests;
        const char* installs; // the installed name for the key "k"
        QString installedHash;
        quint64 installedSize;
    } rows[] = {
        {"Whole", h + "::12", 2, true, true, true, "k", h, 12},
        {"Packed", h + "::5::" + H + "::40::bin/a", 5, true, true, true, "bin/a", H, 40},
        {"PackedWithoutTargetIsServedAsItIs", h + "::5::" + H + "::40::", 5, true, true, true, "k", h, 5},
        {"EmptyDigestsAskForASignature", "::7", 2, true, true, true, "k", QString(), 7},
        {"EmptyPartsAreKept", "::::::::", 5, true, false, true, "k", QString(), 0},
        {"ThreeParts", h + "::1::x", 3, false, false, false, "k", h, 0},
        {"OnePart", h, 1, false, false, false, "k", h, 0},
        {"SizeWithSign", h + "::+12", 2, true, false, true, "k", h, 0},
        {"SizeWithSpace", h + ":: 12", 2, true, false, true, "k", h, 0},
        {"NegativeSize", h + "::-1", 2, true, false, true, "k", h, 0},
        {"EmptySize", h + "::", 2, true, false, true, "k", h, 0},
        {"LargestSize", h + "::9223372036854775807", 2, true, true, true, "k", h, 9223372036854775807ull},
        {"SizeAboveASignedLength", h + "::9223372036854775808", 2, true, false, true, "k", h, 0},
        {"BadSecondSize", h + "::5::" + h + "::4x::t", 5, true, false, true, "t", h, 0},
        {"ShortDigest", h.left(127) + "::1", 2, true, true, false, "k", h.left(127), 1},
        {"NotHex", QString(128, QLatin1Char('g')) + "::1", 2, true, true, false, "k", QString(128, QLatin1Char('g')),
         1},
        {"BadSecondDigest", h + "::1::" + h.left(10) + "::2::t", 5, true, true, false, "t", h.left(10), 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const ProductIniLine line(row.value);
        EXPECT_EQ(line.partCount(), row.parts);
        EXPECT_EQ(line.isFileLine(), row.fileLine);
        EXPECT_EQ(line.sizesValid(), row.sizes);
        EXPECT_EQ(line.digestsValid(), row.digests);
        const ProductIniLine::Installed installed = line.installed(QStringLiteral("k"));
        EXPECT_EQ(installed.name, QString::fromLatin1(row.installs));
        EXPECT_EQ(installed.hash, row.installedHash);
        EXPECT_EQ(installed.size, row.installedSize);
    }
}

} // namespace
