#include "enginelog.h"

#include "failurelog.h"
#include "log.h"
#include "support/qtmessages.h"

#include <gtest/gtest.h>

namespace {

// The engine's errors say why an unpack or a patch failed: they reach the
// Qt messages as failure lines, which also go to standard error; its notes
// become debug lines for the log file. Each entry arrives once, as the
// engine wrote it, without the engine's own line header.
TEST(EngineLogTest, EngineEntriesBecomeOneQtMessageEachErrorsAsFailureLines)
{
    forwardEngineLog();
    forwardEngineLog(); // a second call adds no second sink
    const struct
    {
        int level;
        const char* message;
        const char* line;
        bool failure;
    } rows[] = {
        {LogLevel_ERROR, "could not open lzma file", "warning: Patch engine: could not open lzma file", true},
        {LogLevel_ERROR, "two\nlines", "warning: Patch engine: two\nlines", true},
        {LogLevel_WARNING, "a note", "debug: Patch engine: a note", false},
        {LogLevel_DEVEL, "Printing Trace:", "debug: Patch engine: Printing Trace:", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.message);
        QtMessageCapture messages;
        log(row.message, row.level, "", 0);
        EXPECT_EQ(QtMessageCapture::lines(), QStringList{QString::fromUtf8(row.line)});
        ASSERT_EQ(QtMessageCapture::categories().size(), 1);
        EXPECT_EQ(isFailureCategory(QtMessageCapture::categories().at(0).toLatin1().constData()), row.failure);
    }
}

} // namespace
