// Race records: merging high-score reports, the two record files, the two
// text reports, loading, time texts and vehicle names.
#include "records/records.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "chat/chat.h"
#include "chat/infochat.h"
#include "console/config.h"
#include "core/bytes.h"
#include "core/hooks.h"
#include "core/server.h"
#include "net/message.h"
#include "support/boxes.h"
#include "support/counters.h"
#include "support/files.h"

namespace {

// Lists the current folder without "." and "..", in readdir order, so callers compare the result
// as a set or by count. If the folder cannot be opened, the list is empty.
std::vector<std::string> folderEntries() {
    std::vector<std::string> names;
    if (DIR* d = opendir(".")) {
        while (dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

// Writes the least significant byte first, the byte order the tests expect for the time fields on
// disk.
void put32At(std::string& image, size_t offset, uint32_t v) {
    for (int i = 0; i < 4; ++i) image[offset + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
// Overwrites in place rather than inserting, so the image keeps its size as long as the bytes fit.
void putRaw(std::string& image, size_t offset, const std::string& bytes) { image.replace(offset, bytes.size(), bytes); }

// One race's slot in a high-score report.
struct Entry {
    int race;  // 0..7
    uint32_t time;
    std::string name;  // copied raw, at most 16 bytes (16 leaves no terminator)
    uint8_t vehicle;
};

// A MSG_HIGH_SCORES of `length` bytes; the fields the server does not read
// are filled with junk so that reading them shows.
std::vector<uint8_t> highScores(std::initializer_list<Entry> entries, const std::string& note, uint16_t length = 472) {
    // The buffer starts zeroed, so every race not listed carries time 0 and an empty name and
    // vehicle.
    std::vector<uint8_t> msg(length, 0);
    ryMsgSetHeader(msg.data(), MSG_HIGH_SCORES, length, 0x5A5A5A5A);
    // Layout: times at 12 + 4r, names at 44 + 16r, vehicles at 172 + r and the note at 348. Bytes
    // 180..347 and everything from 358 on are not meant to be read, so junk there would show in
    // the files.
    for (size_t i = 180; i < 348 && i < length; ++i) msg[i] = 0xAB;
    for (size_t i = 358; i < length; ++i) msg[i] = 0xCD;
    for (const Entry& e : entries) {
        ryStore32(msg.data(), 12 + 4 * static_cast<size_t>(e.race), e.time);
        // The name is copied without a terminator; the zeroed buffer ends shorter names, but a
        // 16-byte name runs straight into the next field.
        std::memcpy(msg.data() + 44 + 16 * e.race, e.name.data(), e.name.size());
        msg[172 + e.race] = e.vehicle;
    }
    // There is one note per report, with a 10-byte field; a 10-character note fills it and has no
    // terminator.
    std::memcpy(msg.data() + 348, note.data(), note.size());
    return msg;
}

// The expected 248-byte image of "ZubServer.hs" built from the file layout.
struct RaceImage {
    // File layout: eight 4-byte times (0..31), eight 16-byte holders (32..159), eight vehicle
    // bytes (160..167) and eight 10-byte notes (168..247). For example, race 2 has its time at 8,
    // holder at 64, vehicle at 162 and note at 188.
    std::string bytes = std::string(248, '\0');
    void set(int r, uint32_t time, const std::string& holder, uint8_t vehicle, const std::string& note) {
        put32At(bytes, 4 * r, time);
        std::string h = holder;
        // Padding with zeros to the field size cuts a longer text and zero-fills a shorter one,
        // matching a field that holds nothing else.
        h.resize(16, '\0');
        putRaw(bytes, 32 + 16 * r, h);
        bytes[160 + r] = static_cast<char>(vehicle);
        std::string n = note;
        n.resize(10, '\0');
        putRaw(bytes, 168 + 10 * r, n);
    }
};

// Each test runs in a fresh temporary folder, with the server state reset before and after, so
// files and tables never carry over between tests.
class RecordsFiles : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder.enter("zubrecords"));
        ryServerStateReset();
        catchBoxes();
    }
    void TearDown() override {
        ryServerStateReset();
        ASSERT_TRUE(folder.leave());
        folder.remove();
    }
    void merge(const std::vector<uint8_t>& msg) { ryRecordsMerge(msg.data()); }
    // Unlinks the four output files, ignoring any that are missing, so a later check sees only
    // what the following call writes.
    void removeReports() {
        for (const char* name : {RACE_RECORDS_FILE, LAP_RECORDS_FILE, HIGH_SCORES_TEXT_FILE, HIGH_SCORES_CHAT_FILE})
            unlink(name);
    }

    TempFolder folder;
};

// The line for a race with no record: time 0, vehicle 0 printed as Pickup, and an empty name and
// note.
const char* const EMPTY_TXT_LINE_FORMAT = "RACE %d : 0:00:00 on Pickup     : '' ()\r\n";

std::string emptyTxtLine(int race) {
    char line[80];
    snprintf(line, sizeof line, EMPTY_TXT_LINE_FORMAT, race);
    return line;
}

// A single report on empty tables writes all four files; the lap file is written all zeros even
// though no lap changed.
TEST_F(RecordsFiles, FirstReportOnEmptyTablesWritesAllFourFiles) {
    ryRecordsLoad();  // no files: both tables empty
    merge(highScores({{2, 83456, "Carol", 13}}, "hello"));

    RaceImage expected;
    expected.set(2, 83456, "Carol", 13, "hello");
    std::string hs = readFile("ZubServer.hs");
    ASSERT_EQ(hs.size(), 248u);
    EXPECT_EQ(hs, expected.bytes);
    EXPECT_EQ(readFile("ZubServer.lap"), std::string(2240, '\0'));

    std::string txt;
    // Race index 2 prints as "RACE 3", since the text numbers races from 1. Its 83456 ms prints as
    // 1:23:45, and vehicle 13 halves to 6, Tiger.
    for (int race = 1; race <= 8; ++race)
        txt += race == 3 ? "RACE 3 : 1:23:45 on Tiger      : 'Carol' (hello)\r\n" : emptyTxtLine(race);
    EXPECT_EQ(readFile("ZubHighScores.txt"), txt);

    // Races 0..3 are listed under NORMAL MODE and 4..7 under REVERSE MODE, with a lone space line
    // between the groups.
    EXPECT_EQ(readFile("ZubHighScores.cht"),
              "NORMAL MODE\r\n"
              "Race 1 : 0:00:00 by '' on Pickup    \r\n"
              "Race 2 : 0:00:00 by '' on Pickup    \r\n"
              "Race 3 : 1:23:45 by 'Carol' on Tiger     \r\n"
              "Race 4 : 0:00:00 by '' on Pickup    \r\n"
              " \r\n"
              "REVERSE MODE\r\n"
              "Race 1 : 0:00:00 by '' on Pickup    \r\n"
              "Race 2 : 0:00:00 by '' on Pickup    \r\n"
              "Race 3 : 0:00:00 by '' on Pickup    \r\n"
              "Race 4 : 0:00:00 by '' on Pickup    \r\n");
}

// One race entry: the record before, the report's time, and whether the
// report takes the record (and so writes the files).
struct MergeCase {
    const char* what;
    uint32_t prior;  // 0: no record before
    uint32_t report;
    bool taken;
};
void PrintTo(const MergeCase& c, std::ostream* out) { *out << c.what; }

class RecordsMergeDecision : public RecordsFiles, public ::testing::WithParamInterface<MergeCase> {};

TEST_P(RecordsMergeDecision, TakesOnlySmallerNonZeroTimes) {
    const MergeCase& c = GetParam();
    // The first merge sets the earlier record on race 4. The reports are then removed, so the file
    // checks below see only the second merge.
    if (c.prior != 0) merge(highScores({{4, c.prior, "Old", 3}}, "before"));
    removeReports();
    merge(highScores({{4, c.report, "New", 22}}, "after"));

    RaceImage expected;
    if (c.taken)
        expected.set(4, c.report, "New", 22, "after");
    else if (c.prior != 0)
        expected.set(4, c.prior, "Old", 3, "before");
    // The table in memory must match too: a report that is not taken leaves the earlier entry, or
    // zeros, byte for byte.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(raceRecords), RACE_RECORDS_SIZE), expected.bytes);
    // Files are written only when a record changed.
    for (const char* name : {"ZubServer.hs", "ZubServer.lap", "ZubHighScores.txt", "ZubHighScores.cht"})
        EXPECT_EQ(fileExists(name), c.taken) << name;
    if (c.taken) {
        EXPECT_EQ(readFile("ZubServer.hs"), expected.bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordsMergeDecision,
    ::testing::Values(MergeCase{"first record", 0, 500, true}, MergeCase{"equal time", 500, 500, false},
                      MergeCase{"one ms better", 500, 499, true}, MergeCase{"worse", 500, 501, false},
                      MergeCase{"zero never replaces", 700, 0, false}, MergeCase{"zero on empty", 0, 0, false},
                      MergeCase{"unsigned: high bit is large", 1000, 0x80000000u, false},
                      MergeCase{"unsigned: beats a high-bit record", 0x90000000u, 5, true}),
    [](const ::testing::TestParamInfo<MergeCase>& info) {
        // Characters other than letters and digits become underscores, so "one ms better" becomes
        // one_ms_better, a name the test framework accepts.
        std::string name;
        for (const char* p = info.param.what; *p; ++p)
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

TEST_F(RecordsFiles, ReportForRaces1And6ChangesExactlyEntries0And5) {
    merge(highScores({{0, 90000, "Old0", 1},
                      {1, 90000, "Old1", 1},
                      {2, 90000, "Old2", 1},
                      {3, 90000, "Old3", 1},
                      {4, 90000, "Old4", 1},
                      {5, 90000, "Old5", 1},
                      {6, 90000, "Old6", 1},
                      {7, 90000, "Old7", 1}},
                     "old"));
    // Race 2 is worse than its record and must not move; the others carry no time.
    merge(highScores({{0, 80000, "New0", 4}, {1, 95000, "Slow", 9}, {5, 70000, "New5", 6}}, "shared"));

    RaceImage expected;
    for (int r = 0; r < 8; ++r) expected.set(r, 90000, "Old" + std::to_string(r), 1, "old");
    expected.set(0, 80000, "New0", 4, "shared");
    expected.set(5, 70000, "New5", 6, "shared");
    EXPECT_EQ(readFile("ZubServer.hs"), expected.bytes);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(raceRecords), RACE_RECORDS_SIZE), expected.bytes);
}

TEST_F(RecordsFiles, ReportsPrintEveryEntryWithCrLf) {
    merge(highScores({{0, 83456, "Alice", 10}, {5, 600000, "Bob", 27}, {7, 59999, "Zed", 1}}, "fast"));

    // 600000 ms is 10:00:00, with minutes not wrapping at 60; 59999 ms is 0:59:99. Vehicle 27
    // halves to 13, Trakthor.
    EXPECT_EQ(readFile("ZubHighScores.txt"),
              "RACE 1 : 1:23:45 on Buggy      : 'Alice' (fast)\r\n"
              "RACE 2 : 0:00:00 on Pickup     : '' ()\r\n"
              "RACE 3 : 0:00:00 on Pickup     : '' ()\r\n"
              "RACE 4 : 0:00:00 on Pickup     : '' ()\r\n"
              "RACE 5 : 0:00:00 on Pickup     : '' ()\r\n"
              "RACE 6 : 10:00:00 on Trakthor   : 'Bob' (fast)\r\n"
              "RACE 7 : 0:00:00 on Pickup     : '' ()\r\n"
              "RACE 8 : 0:59:99 on Pickup     : 'Zed' (fast)\r\n");
    std::string cht = readFile("ZubHighScores.cht");
    // Race index 5 is the second race of the reverse group.
    EXPECT_EQ(cht,
              "NORMAL MODE\r\n"
              "Race 1 : 1:23:45 by 'Alice' on Buggy     \r\n"
              "Race 2 : 0:00:00 by '' on Pickup    \r\n"
              "Race 3 : 0:00:00 by '' on Pickup    \r\n"
              "Race 4 : 0:00:00 by '' on Pickup    \r\n"
              " \r\n"
              "REVERSE MODE\r\n"
              "Race 1 : 0:00:00 by '' on Pickup    \r\n"
              "Race 2 : 10:00:00 by 'Bob' on Trakthor  \r\n"
              "Race 3 : 0:00:00 by '' on Pickup    \r\n"
              "Race 4 : 0:59:99 by 'Zed' on Pickup    \r\n");
    size_t lines = 0;
    // Each line ends with CRLF, the space separator included: 4 + 1 + 1 + 4 plus the first heading
    // makes 11.
    for (size_t at = cht.find("\r\n"); at != std::string::npos; at = cht.find("\r\n", at + 2)) ++lines;
    EXPECT_EQ(lines, 11u);
}

// A name or note that fills its field prints as that field alone, even when
// the next field in the image holds text; an unknown vehicle prints as "?".
TEST_F(RecordsFiles, FullFieldsAndUnknownVehiclePrintWithinTheirFields) {
    // Race 1's holder field (48..63) right after race 0's, and race 0's note field followed by
    // race 1's note "XYZ" at 178, give the full fields below a neighbour holding text.
    merge(highScores({{1, 70000, "Next", 2}}, "XYZ"));
    // Race 8's note is the last field of the image.
    merge(highScores({{0, 60000, "ABCDEFGHIJKLMNOP", 200}, {7, 5000, "Last", 26}}, "0123456789"));

    std::string hs = readFile("ZubServer.hs");
    ASSERT_EQ(hs.size(), 248u);
    EXPECT_EQ(hs.substr(32, 16), "ABCDEFGHIJKLMNOP");
    EXPECT_EQ(hs.substr(48, 5), std::string("Next\0", 5));
    // Vehicle 200 is above the 28 known indexes and still goes into the file unchanged.
    EXPECT_EQ(static_cast<uint8_t>(hs[160]), 200);
    EXPECT_EQ(hs.substr(168, 10), "0123456789");
    EXPECT_EQ(hs.substr(178, 4), std::string("XYZ\0", 4));
    EXPECT_EQ(hs.substr(238, 10), "0123456789");

    std::string txt = readFile("ZubHighScores.txt");
    EXPECT_EQ(txt.substr(0, txt.find("\r\n") + 2), "RACE 1 : 1:00:00 on ?          : 'ABCDEFGHIJKLMNOP' (0123456789)\r\n");
    // 70000 ms is 1:10:00, and vehicle 2 halves to 1, VBL.
    EXPECT_NE(txt.find("RACE 2 : 1:10:00 on VBL        : 'Next' (XYZ)\r\n"), std::string::npos);
    EXPECT_EQ(txt.substr(txt.rfind("RACE 8")), "RACE 8 : 0:05:00 on Trakthor   : 'Last' (0123456789)\r\n");
    std::string cht = readFile("ZubHighScores.cht");
    EXPECT_NE(cht.find("\r\nRace 1 : 1:00:00 by 'ABCDEFGHIJKLMNOP' on ?         \r\n"), std::string::npos);
}

TEST_F(RecordsFiles, HighScoreRoomShowsTheNewRecordAfterAMerge) {
    ASSERT_TRUE(ryChatPoolCreate(8));
    ASSERT_EQ(ryInfoChatCreateHighScores(), 1);
    const InfoChatRoom* room = ryInfoChatAt(0);
    ASSERT_NE(room, nullptr);
    EXPECT_EQ(room->id, 1u);
    // The room reads the chat report without its CRLFs: 11 lines, the sixth being the lone space.
    ASSERT_EQ(room->lineCount, 11);
    EXPECT_STREQ(room->lines[1], "Race 1 : 0:00:00 by '' on Pickup    ");
    EXPECT_STREQ(room->lines[5], " ");

    merge(highScores({{0, 83456, "Alice", 10}, {4, 61000, "Dora", 8}}, "n"));
    // The same room pointer shows the new lines, so a merge refreshes the room in place.
    ASSERT_EQ(room->lineCount, 11);
    EXPECT_STREQ(room->lines[0], "NORMAL MODE");
    EXPECT_STREQ(room->lines[1], "Race 1 : 1:23:45 by 'Alice' on Buggy     ");
    EXPECT_STREQ(room->lines[6], "REVERSE MODE");
    // Race index 4 is reverse race 1; 61000 ms is 1:01:00, and vehicle 8 halves to 4, WRC.
    EXPECT_STREQ(room->lines[7], "Race 1 : 1:01:00 by 'Dora' on WRC       ");
    EXPECT_TRUE(boxes().empty());
}

// The high-score room's file is written at its creation only when missing;
// that writes the record files and the other report too.
TEST_F(RecordsFiles, MissingChatReportIsWrittenWhenTheHighScoreRoomIsMade) {
    ASSERT_TRUE(ryChatPoolCreate(8));
    // With no chat report on disk, creating the room writes both record tables, all zeros, and the
    // text report of eight empty lines.
    ASSERT_EQ(ryInfoChatCreateHighScores(), 1);
    EXPECT_EQ(readFile("ZubServer.hs"), std::string(248, '\0'));
    EXPECT_EQ(readFile("ZubServer.lap"), std::string(2240, '\0'));
    EXPECT_EQ(readFile("ZubHighScores.txt").size(), 8 * emptyTxtLine(1).size());

    ryInfoChatReset();
    ryChatPoolDestroy();
    removeReports();
    // An existing chat report is taken as it stands: no other file is written, and its one line
    // appears without the CRLF.
    writeFile("ZubHighScores.cht", "kept as it is\r\n");
    ASSERT_TRUE(ryChatPoolCreate(8));
    ASSERT_EQ(ryInfoChatCreateHighScores(), 1);
    EXPECT_FALSE(fileExists("ZubServer.hs"));
    EXPECT_EQ(ryInfoChatAt(0)->lineCount, 1);
    EXPECT_STREQ(ryInfoChatAt(0)->lines[0], "kept as it is");
}

// Files go through a temporary file renamed over the old one: nothing else
// is left in the folder, and a file that cannot be replaced is skipped
// without stopping the others.
TEST_F(RecordsFiles, WritesLeaveNoTemporaryFilesAndSkipWhatCannotBeWritten) {
    // The older, longer lap file must come back at exactly 2240 bytes, not 5000 with the old tail
    // left over.
    writeFile("ZubServer.lap", std::string(5000, 'x'));  // an old, longer file is replaced whole
    merge(highScores({{3, 1234, "Eve", 5}}, "t"));
    std::set<std::string> names;
    for (const std::string& n : folderEntries()) names.insert(n);
    // Only the four reports remain; a temporary file left behind would show up here.
    EXPECT_EQ(names, (std::set<std::string>{"ZubServer.hs", "ZubServer.lap", "ZubHighScores.txt", "ZubHighScores.cht"}));
    EXPECT_EQ(readFile("ZubServer.lap"), std::string(2240, '\0'));

    removeReports();
    // A directory at the record file's path cannot be replaced by a file, so that save fails while
    // the other three still go through.
    ASSERT_EQ(mkdir("ZubServer.hs", 0755), 0);
    merge(highScores({{3, 1000, "Fay", 5}}, "t"));
    struct stat st;
    ASSERT_EQ(stat("ZubServer.hs", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(readFile("ZubServer.lap").size(), 2240u);
    EXPECT_NE(readFile("ZubHighScores.txt").find("RACE 4 : 0:01:00 on Willys     : 'Fay' (t)\r\n"), std::string::npos);
    EXPECT_NE(readFile("ZubHighScores.cht").find("Race 4 : 0:01:00 by 'Fay' on Willys    \r\n"), std::string::npos);
    // Nothing is left behind but the failure's line in the game log.
    EXPECT_EQ(folderEntries().size(), 5u);
    // The failure line names the file, gives the system error text and ends with CRLF.
    EXPECT_NE(readFile("ryZubServerGame.log").find("Can't Save File 'ZubServer.hs' !!! : Is a directory\r\n"),
              std::string::npos);
    // The table in memory holds the record all the same.
    EXPECT_EQ(ryLoad32(raceRecords, 12), 1000u);
}

// Each race record taken counts once, saved or not; a report that takes
// none counts nothing.
TEST_F(RecordsFiles, EveryRaceRecordTakenCountsOnceSavedOrNot) {
    struct Report {
        const char* what;
        std::vector<uint8_t> msg;
        uint64_t taken;
        bool unwritable;  // the record file cannot be replaced
    };
    // The reports run in order on one table. The second takes 4999 over 5000 but not 7001 over
    // 7000; the third takes nothing, since an equal time and a zero never win. The last sets a
    // first record on race 3 whose file cannot be written.
    const Report reports[] = {
        {"two first records", highScores({{0, 5000, "Ann", 1}, {6, 7000, "Ben", 2}}, "a"), 2, false},
        {"one better, one worse", highScores({{0, 4999, "Cy", 1}, {6, 7001, "Di", 2}}, "b"), 1, false},
        {"nothing better", highScores({{0, 4999, "Ed", 1}, {6, 0, "Flo", 2}}, "c"), 0, false},
        {"file cannot be written", highScores({{3, 1000, "Gus", 5}}, "d"), 1, true},
    };
    for (const Report& r : reports) {
        SCOPED_TRACE(r.what);
        if (r.unwritable) {
            removeReports();
            ASSERT_EQ(mkdir(RACE_RECORDS_FILE, 0755), 0);
        }
        // The failure count is taken before each merge so that only a rise caused by that merge
        // counts.
        const uint32_t failures = stats.fileWriteFailures;
        Counters expected = Counters::now();
        expected.raceRecords += r.taken;
        merge(r.msg);
        EXPECT_EQ(Counters::now(), expected);
        EXPECT_EQ(stats.fileWriteFailures > failures, r.unwritable);
    }
}

// What is on disk comes back exactly; short files fill the beginning, long
// ones are read only up to the table's size.
struct LoadCase {
    const char* what;
    size_t hsBytes;   // 0: no file
    size_t lapBytes;  // 0: no file
};
void PrintTo(const LoadCase& c, std::ostream* out) { *out << c.what; }

class RecordsLoad : public RecordsFiles, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(RecordsLoad, ReadsUpToEachTableSize) {
    const LoadCase& c = GetParam();
    std::string hs(c.hsBytes, '\0'), lap(c.lapBytes, '\0');
    // Different multipliers give each byte position its own value in each file, so a shifted or
    // partial read shows.
    for (size_t i = 0; i < hs.size(); ++i) hs[i] = static_cast<char>(i * 7 + 1);
    for (size_t i = 0; i < lap.size(); ++i) lap[i] = static_cast<char>(i * 13 + 3);
    // Something in the race table already: loading starts it from zero.
    merge(highScores({{7, 1, "Stale", 1}}, "stale"));
    removeReports();
    if (c.hsBytes) writeFile("ZubServer.hs", hs);
    if (c.lapBytes) writeFile("ZubServer.lap", lap);
    ryRecordsLoad();

    // Expected: the first 248 bytes of the file, zero-filled when the file is shorter. For
    // example, 10 bytes on disk leave 238 zeros after them.
    std::string wantHs = hs.substr(0, 248);
    wantHs.resize(248, '\0');
    std::string wantLap = lap.substr(0, 2240);
    wantLap.resize(2240, '\0');
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(raceRecords), RACE_RECORDS_SIZE), wantHs);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(lapRecords), LAP_RECORDS_SIZE), wantLap);
}

INSTANTIATE_TEST_SUITE_P(Cases, RecordsLoad,
                         ::testing::Values(LoadCase{"none", 0, 0}, LoadCase{"exact", 248, 2240},
                                           LoadCase{"short", 10, 21}, LoadCase{"long", 300, 5000},
                                           LoadCase{"only_laps", 0, 2240}),
                         [](const ::testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.what); });

TEST_F(RecordsFiles, SavedTablesLoadBackUnchanged) {
    merge(highScores({{0, 83456, "Alice", 10}, {6, 4242, "ABCDEFGHIJKLMNOP", 27}}, "0123456789"));
    ryStore32(lapRecords, lapEntryAt(6, 5), 777);
    // Seven bytes copy the terminator as well as the six letters.
    std::memcpy(lapRecords + lapEntryAt(6, 5) + 4, "Lapper", 7);
    ryRecordsSaveAll(0);
    std::string race(reinterpret_cast<const char*>(raceRecords), RACE_RECORDS_SIZE);
    std::string laps(reinterpret_cast<const char*>(lapRecords), LAP_RECORDS_SIZE);
    // Resetting clears both tables, so whatever matches afterwards can only have come from the
    // saved files.
    ryRecordsReset();
    ryRecordsLoad();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(raceRecords), RACE_RECORDS_SIZE), race);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(lapRecords), LAP_RECORDS_SIZE), laps);
    // lapEntryAt(6, 5) must equal 20 * (6 * 14 + 5) = 1780, the offset checked here.
    EXPECT_EQ(ryLoad32(lapRecords, 20 * (6 * 14 + 5)), 777u);
}

TEST(RecordsTimeText, MinutesSecondsHundredths) {
    struct Case {
        uint32_t ms;
        const char* text;
    } cases[] = {{83456, "1:23:45"},  {600000, "10:00:00"}, {0, "0:00:00"},           {9, "0:00:00"},
                 {10, "0:00:01"},     {59999, "0:59:99"},   {60000, "1:00:00"},       {61005, "1:01:00"},
                 {3599990, "59:59:99"}, {6000000, "100:00:00"}, {0xFFFFFFFFu, "71582:47:29"}};
    for (const Case& c : cases) {
        // The widest text, "71582:47:29", takes 11 characters plus the terminator, well within 32.
        char out[32];
        ryRecordsTimeText(out, sizeof out, c.ms);
        EXPECT_STREQ(out, c.text) << c.ms;
    }
}

TEST(RecordsVehicleNames, TwoIndexesPerNameAndQuestionMarkBeyond) {
    const char* const names[14] = {"Pickup    ", "VBL       ", "Willys    ", "F1        ", "WRC       ",
                                   "Buggy     ", "Tiger     ", "Sherman   ", "Bulldozer ", "Taxi      ",
                                   "Combi     ", "Transport ", "ToothMobil", "Trakthor  "};
    // Indexes 2k and 2k + 1 share name k, each padded with spaces to 10 characters.
    for (uint32_t i = 0; i < 28; ++i) EXPECT_STREQ(ryRecordsVehicleName(i), names[i / 2]) << i;
    // Any index from 28 up, up to the largest 32-bit value, gives "?" padded to the same 10
    // characters.
    for (uint32_t i : {28u, 29u, 100u, 255u, 0xFFFFFFFFu}) EXPECT_STREQ(ryRecordsVehicleName(i), "?         ") << i;
}

}  // namespace
