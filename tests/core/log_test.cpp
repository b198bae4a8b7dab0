/*
 * Tests the event log: the stamped line format taken from local calendar time, one file per
 * channel plus an admin file, appending, literal text, ignored out-of-range channels, ryTimeText's
 * shared buffer, the failure rule and the stdout copy. EventLog sets the zone to UTC and installs
 * a fixed calendar source, so lines start with a known date and time prefix that tests move by
 * changing calendarNow.
 */
#include "core/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "core/clock.h"
#include "support/calendar.h"
#include "support/files.h"
#include "support/inprocess.h"

namespace {
// Seconds returned through fixedCalendar; tests change it between calls to move the stamped time.
time_t calendarNow = 0;
time_t fixedCalendar() { return calendarNow; }

// Indexed by channel number. EachChannelHasItsOwnFile writes channel i and reads LOG_FILES[i], so
// the order matters.
const char* const LOG_FILES[4] = {"ryZubServerSocket.log", "ryZubServerClient.log", "ryZubServerGame.log",
                                  "ryZubServerChat.log"};
}  // namespace

class EventLog : public InProcess {
protected:
    void SetUp() override {
        InProcess::SetUp();
        TimeZone::use("UTC");
        // Gives the "03/07/14 - 09:05:02 > " prefix expected in most tests: month/day/year, then
        // the time.
        calendarNow = utc(2014, 3, 7, 9, 5, 2);
        ryClockSetCalendarSource(fixedCalendar);
    }
    void TearDown() override {
        zone.restore();
        InProcess::TearDown();
    }
    static void useZone(const char* name) { TimeZone::use(name); }
    TimeZone zone;
};

TEST_F(EventLog, LineIsDateTimeTextAndCrLf) {
    ryLog(LOG_SOCKET, "Socket %d closed", 412);
    EXPECT_EQ(readFile("ryZubServerSocket.log"), "03/07/14 - 09:05:02 > Socket 412 closed\r\n");
}

// Only the last two digits of the year are kept, so 2000 gives 00, 1999 gives 99 and 2031 gives
// 31.
TEST_F(EventLog, DateAndTimeFieldsAreTwoDigitsWithYearModulo100) {
    struct Case {
        time_t when;
        const char* prefix;
    };
    const Case cases[] = {
        {utc(2000, 1, 1, 0, 0, 0), "01/01/00 - 00:00:00 > "},
        {utc(1999, 12, 31, 23, 59, 59), "12/31/99 - 23:59:59 > "},
        {utc(2009, 10, 5, 7, 8, 9), "10/05/09 - 07:08:09 > "},
        {utc(2031, 6, 30, 13, 0, 1), "06/30/31 - 13:00:01 > "},
    };
    std::string expected;
    for (const Case& c : cases) {
        calendarNow = c.when;
        ryLogLine(LOG_GAME, "x");
        expected += std::string(c.prefix) + "x\r\n";
    }
    EXPECT_EQ(readFile("ryZubServerGame.log"), expected);
}

TEST_F(EventLog, UsesLocalCalendarTime) {
    // Two hours east of UTC: late evening in UTC is already the next day.
    useZone("ZUB-2");
    calendarNow = utc(2014, 3, 7, 23, 30, 0);
    ryLogLine(LOG_CHAT, "late");
    EXPECT_EQ(readFile("ryZubServerChat.log"), "03/08/14 - 01:30:00 > late\r\n");
    // 10:00 UTC shows as 12:00:00, so ryTimeText also uses the local zone.
    EXPECT_STREQ(ryTimeText(static_cast<int32_t>(utc(2014, 3, 7, 10, 0, 0))), "12:00:00");
}

TEST_F(EventLog, EachChannelHasItsOwnFile) {
    for (int channel = 0; channel < 4; ++channel) ryLog(channel, "channel %d", channel);
    for (int channel = 0; channel < 4; ++channel)
        EXPECT_EQ(readFile(LOG_FILES[channel]), "03/07/14 - 09:05:02 > channel " + std::to_string(channel) + "\r\n")
            << LOG_FILES[channel];
}

TEST_F(EventLog, AdminLogHasTheSameLineFormatInAFileOfItsOwn) {
    ryLogAdminLine("Admin command from uid 1000 pid 42 : quit -> ok");
    EXPECT_EQ(readFile("ryZubServerAdmin.log"), "03/07/14 - 09:05:02 > Admin command from uid 1000 pid 42 : quit -> ok\r\n");
    for (const char* name : LOG_FILES) EXPECT_FALSE(fileExists(name)) << name;
}

TEST_F(EventLog, MissingFileIsCreatedAndExistingOneAppendedTo) {
    ASSERT_FALSE(fileExists("ryZubServerClient.log"));
    ryLog(LOG_CLIENT, "first");
    ASSERT_TRUE(fileExists("ryZubServerClient.log"));
    // Adding 61 seconds moves 09:05:02 to 09:06:03, so the two lines can be told apart.
    calendarNow += 61;
    ryLog(LOG_CLIENT, "second");
    EXPECT_EQ(readFile("ryZubServerClient.log"),
              "03/07/14 - 09:05:02 > first\r\n"
              "03/07/14 - 09:06:03 > second\r\n");

    // The planted text stays ahead of the new line, which shows the file is appended to rather
    // than truncated.
    writeFile("ryZubServerGame.log", "kept from before\r\n");
    ryLog(LOG_GAME, "after");
    EXPECT_EQ(readFile("ryZubServerGame.log"), "kept from before\r\n03/07/14 - 09:06:03 > after\r\n");
}

TEST_F(EventLog, PercentInAnArgumentIsWrittenUnchanged) {
    // The argument's percent signs are copied as they are; only the format string is expanded.
    ryLog(LOG_CLIENT, "Client '%s' logged in", "50%d%s%n%%");
    EXPECT_EQ(readFile("ryZubServerClient.log"), "03/07/14 - 09:05:02 > Client '50%d%s%n%%' logged in\r\n");
}

TEST_F(EventLog, LogLineWritesItsTextLiterally) {
    // ryLogLine does not treat its text as a format, so the specifiers stay verbatim.
    ryLogLine(LOG_SOCKET, "100% %d %s");
    EXPECT_EQ(readFile("ryZubServerSocket.log"), "03/07/14 - 09:05:02 > 100% %d %s\r\n");
}

TEST_F(EventLog, ChannelOutOfRangeWritesNothingAndCreatesNoFile) {
    // Channels below 0 or above 3; neither ryLog nor ryLogLine may create any file in the test
    // folder.
    for (int channel : {4, -1, 5, 1000, -1000}) {
        ryLog(channel, "lost %d", channel);
        ryLogLine(channel, "lost");
    }
    std::error_code error;
    EXPECT_TRUE(std::filesystem::is_empty(dir, error)) << "the folder should hold no file";
}

TEST_F(EventLog, TimeTextOfAGivenTimeAndOfNow) {
    struct Case {
        time_t when;
        const char* text;
    };
    const Case cases[] = {
        {utc(2014, 3, 7, 13, 7, 9), "13:07:09"},
        {utc(1999, 12, 31, 23, 59, 59), "23:59:59"},
        {utc(2020, 2, 29, 0, 0, 1), "00:00:01"},
    };
    for (const Case& c : cases) EXPECT_STREQ(ryTimeText(static_cast<int32_t>(c.when)), c.text);
    // 0 stands for the current calendar time.
    EXPECT_STREQ(ryTimeText(0), "09:05:02");
}

TEST_F(EventLog, TimeTextBufferIsReusedButSafeAsALogArgument) {
    // Both calls return the same pointer, so the first text is overwritten with 06:01:02.
    const char* first = ryTimeText(static_cast<int32_t>(utc(2014, 3, 7, 18, 30, 0)));
    EXPECT_EQ(ryTimeText(static_cast<int32_t>(utc(2014, 3, 7, 6, 1, 2))), first);
    EXPECT_STREQ(first, "06:01:02");
    // The argument is formatted before the line takes its own time text.
    ryLog(LOG_CHAT, "Chat room created at %s", ryTimeText(static_cast<int32_t>(utc(2014, 3, 7, 18, 30, 0))));
    EXPECT_EQ(readFile("ryZubServerChat.log"), "03/07/14 - 09:05:02 > Chat room created at 18:30:00\r\n");
}

TEST_F(EventLog, LongestTextFitsWhole) {
    // The socket facility's description may run to 256 characters.
    std::string description(256, 'd');
    // The prefix, label and 256 characters must all reach the file untruncated.
    ryLog(LOG_SOCKET, "Winsock description : %s", description.c_str());
    EXPECT_EQ(readFile("ryZubServerSocket.log"), "03/07/14 - 09:05:02 > Winsock description : " + description + "\r\n");
}

// The rule that picks the journal priority, one line of each kind the
// server writes, and lines that only look alike.
TEST(LogFailureRule, FailureLinesAreTheOnesWithTheFailureWords) {
    const struct {
        const char* text;
        bool failure;
    } cases[] = {
        {"ERROR : can't read ZubServer.ban", true},
        {"!!! Banned address !!! : 127.0.0.2 , 4000 on socket 7 is rejected (spam)", true},
        {"!!!TIMEOUT : client 'Bob' (ID=3) UDP timeout !", true},
        {"Connection ERROR from : 127.0.0.1 , 4000 on socket 5", true},
        {"ERROR : rySocketTcpSend() failed -> send(5) error ", true},
        {"Can't Save File 'ZubServer.rec' !!! : No space left on device", true},
        {"Socket is now listening...", false},
        {"Client 'Ann' (ID=2) logged in.", false},
        {"ZubServer.ban reloaded : 1 bans.", false},
        {"Terror of the track", true},  // a plain substring: inside a word too
        {"", false},
        {"!! two marks", false},
    };
    // A line with three exclamation marks counts as a failure and one with two does not. "Terror"
    // shows that the match also finds the word inside another word.
    for (const auto& c : cases) EXPECT_EQ(ryLogIsFailure(c.text), c.failure) << c.text;
}

// Standard output is swapped for a pipe around the calls and restored afterwards. It is flushed
// first so earlier buffered output does not land in the pipe.
TEST_F(EventLog, StdoutCopyHasPriorityAndChannelAndTheFileStaysPlain) {
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(dup2(pipeEnds[1], STDOUT_FILENO), STDOUT_FILENO);
    ryLogSetStdout(true);
    ryLogLine(LOG_GAME, "Game room 'Track' (ID=4) created.");
    // The newline, carriage return and 0x01 each appear as a space in the copy, while the file
    // keeps the raw bytes.
    ryLogLine(LOG_SOCKET, "ERROR : bad\nmessage\r\x01");
    ryLogSetStdout(false);
    // Written after copying is turned off, so it must be absent from the pipe.
    ryLogLine(LOG_CHAT, "not copied");
    dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(pipeEnds[1]);
    char buffer[512];
    ssize_t n = read(pipeEnds[0], buffer, sizeof buffer);
    ::close(pipeEnds[0]);
    ASSERT_GT(n, 0);
    // Priority 6 for ordinary lines and 3 for failure lines, followed by the channel name.
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)),
              "<6>game: Game room 'Track' (ID=4) created.\n<3>socket: ERROR : bad message  \n");
    EXPECT_EQ(readFile("ryZubServerGame.log").find("<6>"), std::string::npos);
    EXPECT_NE(readFile("ryZubServerSocket.log").find("ERROR : bad\nmessage\r\x01"), std::string::npos);
}
