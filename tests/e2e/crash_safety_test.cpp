// The server killed outright (SIGKILL) at random moments while it rewrites
// its record files, their reports and its configuration, and started again
// in the same folder each time. Every file it leaves must be one whole
// version that the requests sent could have produced (never cut, empty or
// a mix of two), leftover temporary files must not matter, and the server
// started again reads what it left and serves.
#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t RACE_RECORDS_SIZE = 248;
constexpr size_t LAP_RECORDS_SIZE = 2240;
constexpr int ROUNDS = 20;
constexpr int ROUNDS_TIME_MS = 30000;
constexpr int KILL_WITHIN_MS = 250;
// The info chat table holds 50 rooms, the high-score room among them.
constexpr int INFO_ROOMS_WANTED = 45;

const char* const VEHICLE_NAMES[28] = {
    "Pickup    ", "Pickup    ", "VBL       ", "VBL       ", "Willys    ", "Willys    ", "F1        ",
    "F1        ", "WRC       ", "WRC       ", "Buggy     ", "Buggy     ", "Tiger     ", "Tiger     ",
    "Sherman   ", "Sherman   ", "Bulldozer ", "Bulldozer ", "Taxi      ", "Taxi      ", "Combi     ",
    "Combi     ", "Transport ", "Transport ", "ToothMobil", "ToothMobil", "Trakthor  ", "Trakthor  "};
const char* const PLANTED = "\x01\x02half a wri";
const char* const LANGUAGE_CODES[5] = {"en", "fr", "ge", "sp", "it"};
const char* const WRITTEN_FILES[] = {"ZubServer.hs", "ZubServer.lap", "ZubHighScores.txt", "ZubHighScores.cht",
                                     "ZubServer.cfg"};

uint32_t load32(const Bytes& b, size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v |= static_cast<uint32_t>(b[at + i]) << (8 * i);
    return v;
}
void store32(Bytes& b, size_t at, uint32_t v) {
    for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
std::string fieldText(const Bytes& b, size_t at, size_t width) {
    std::string s;
    for (size_t i = at; i < at + width && b[i] != 0; ++i) s.push_back(static_cast<char>(b[i]));
    return s;
}
std::string timeText(uint32_t ms) {
    char t[32];
    snprintf(t, sizeof t, "%d:%02d:%02d", static_cast<int>(ms / 60000), static_cast<int>(ms / 1000 % 60),
             static_cast<int>(ms / 10 % 100));
    return t;
}
Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// ---------------------------------------------------------------- race records

// Report j improves race j % 8 alone, with a time below every earlier one,
// so each report rewrites the files, and a table that was not read back at
// start-up shows in the next file written.
struct Report {
    int race;
    uint32_t time;
    std::string holder;
    uint8_t vehicle;
    std::string note;
};
Report reportNumber(int j) {
    return {j % 8, 2000000000u - 1013u * static_cast<uint32_t>(j), "Hold" + std::to_string(j),
            static_cast<uint8_t>(j % 28), "n" + std::to_string(j)};
}
std::vector<uint8_t> reportMsg(const Report& r) {
    auto msg = buildMessage(MSG_HIGH_SCORES, 472, 0);
    put32(msg, 12 + 4 * static_cast<size_t>(r.race), r.time);
    putName(msg, 44 + 16 * static_cast<size_t>(r.race), r.holder);
    msg[172 + static_cast<size_t>(r.race)] = r.vehicle;
    putName(msg, 348, r.note, 10);
    return msg;
}
// "ZubServer.hs" after the report: time at 4r, holder at 32 + 16r, vehicle
// at 160 + r, note at 168 + 10r.
Bytes withReport(Bytes table, const Report& r) {
    const size_t k = static_cast<size_t>(r.race);
    store32(table, 4 * k, r.time);
    for (size_t i = 0; i < 16; ++i) table[32 + 16 * k + i] = i < r.holder.size() ? r.holder[i] : 0;
    table[160 + k] = r.vehicle;
    for (size_t i = 0; i < 10; ++i) table[168 + 10 * k + i] = i < r.note.size() ? r.note[i] : 0;
    return table;
}
const char* vehicleName(uint8_t v) { return v < 28 ? VEHICLE_NAMES[v] : "?"; }
// "ZubHighScores.txt" of a table.
std::string scoresText(const Bytes& t) {
    std::string text;
    for (size_t r = 0; r < 8; ++r) {
        char line[160];
        snprintf(line, sizeof line, "RACE %d : %s on %s : '%s' (%s)\r\n", static_cast<int>(r + 1),
                 timeText(load32(t, 4 * r)).c_str(), vehicleName(t[160 + r]), fieldText(t, 32 + 16 * r, 16).c_str(),
                 fieldText(t, 168 + 10 * r, 10).c_str());
        text += line;
    }
    return text;
}
// "ZubHighScores.cht" of a table.
std::string scoresChat(const Bytes& t) {
    std::string text = "NORMAL MODE\r\n";
    for (size_t r = 0; r < 8; ++r) {
        if (r == 4) text += " \r\nREVERSE MODE\r\n";
        char line[160];
        snprintf(line, sizeof line, "Race %d : %s by '%s' on %s\r\n", static_cast<int>(r < 4 ? r + 1 : r - 3),
                 timeText(load32(t, 4 * r)).c_str(), fieldText(t, 32 + 16 * r, 16).c_str(), vehicleName(t[160 + r]));
        text += line;
    }
    return text;
}

// ---------------------------------------------------------------- lap records

// Race k of round n: track-mode n % 8, vehicle k % 28, and a best lap below
// every earlier one, so each race sets a record.
std::array<uint8_t, 4> lapSettings(int round) {
    const int trackMode = round % 8;
    return {0, static_cast<uint8_t>(trackMode >= 4 ? 0x08 : 0), 0, static_cast<uint8_t>(trackMode % 4)};
}
uint8_t lapVehicle(int k) { return static_cast<uint8_t>(k % 28); }
uint32_t lapTime(int k) { return 2000000000u - 97u * static_cast<uint32_t>(k); }
Bytes withLap(Bytes table, int round, int k, const std::string& holder) {
    const size_t at = 20 * static_cast<size_t>((round % 8) * 14 + lapVehicle(k) / 2);
    store32(table, at, lapTime(k));
    for (size_t i = 0; i < 16; ++i) table[at + 4 + i] = i < holder.size() ? holder[i] : 0;
    return table;
}

// ---------------------------------------------------------------- configuration

struct InfoRoom {
    std::string name;
    int language;
    std::string file;
};

// The configuration as the server writes it, with the test's settings.
std::string configText(uint16_t tcpPort, uint16_t udpPort, const std::vector<InfoRoom>& rooms) {
    std::string text = "TCP_Port:" + std::to_string(tcpPort) + "\r\nUDP_Port:" + std::to_string(udpPort) +
                       "\r\nNbPlayers:1024\r\nNbGames:512\r\nNbChats:512\r\nCommand_paquets_per_sec:8\r\n"
                       "Dynamix_paquets_per_sec:6\r\nclient_UDP_time_out:7000\r\nUDP_time_out:5000\r\n"
                       "info_Chat_list_nb:" +
                       std::to_string(rooms.size()) + "\r\n";
    if (rooms.empty()) return text;
    text += "info_Chat_list_start:\r\n";
    for (const InfoRoom& r : rooms) text += r.name + "," + LANGUAGE_CODES[r.language] + "," + r.file + "\r\n";
    return text + "info_Chat_list_end:\r\n";
}

// What a file may hold: the version on disk when the round began, then one
// more for each request sent that rewrites it. Versions up to `confirmed`
// were written for sure; later ones only perhaps.
template <typename T>
struct Versions {
    std::vector<T> list;
    size_t confirmed = 0;
    void add(T v) { list.push_back(std::move(v)); }
    void confirmAll() { confirmed = list.size() - 1; }
    // The version the file holds, looked for among those it may hold.
    template <typename Match>
    int find(Match matches, size_t upTo) const {
        for (size_t i = confirmed; i <= upTo && i < list.size(); ++i)
            if (matches(list[i])) return static_cast<int>(i);
        return -1;
    }
    void keepOnly(size_t i) {
        T v = list[i];
        list = {std::move(v)};
        confirmed = 0;
    }
};

struct ConfigVersion {
    std::string text;
    std::vector<InfoRoom> rooms;
};

class CrashSafety : public LiveServer {
protected:
    void SetUp() override { previousPipe_ = signal(SIGPIPE, SIG_IGN); }
    void TearDown() override {
        LiveServer::TearDown();
        signal(SIGPIPE, previousPipe_);
    }

    // Reads up to the echo of a ping of this value: what was sent before it
    // has been served.
    static bool barrier(ZubClient& c, uint32_t marker, std::vector<Message>* before = nullptr) {
        if (!c.sendStandard(MSG_PING, marker)) return false;
        Message m;
        while (c.next(m, 3000)) {
            if (m.type() == MSG_PING && m.id() == marker) return true;
            if (before) before->push_back(m);
        }
        return false;
    }

    // One race of the lap driver alone in its room; false when the
    // connection is gone. Its lap is added to the versions before the
    // finish goes out.
    bool lapRace(ZubClient& lapper, int round) {
        const int k = lapsRun_++;
        if (!lapper.send(vehicleMsg(lapVehicle(k))) || !lapper.send(launchMsg(1)) ||
            !lapper.sendStandard(MSG_RACE_LOADED, 0))
            return false;
        Message m;
        if (!lapper.await(MSG_RACE_GO, m)) return false;
        // The go comes a pass after the last race's end: its lap is written.
        laps_.confirmAll();
        laps_.add(withLap(laps_.list.back(), round, k, "Lapper"));
        if (!lapper.send(finishMsg(60000, lapTime(k), 0, 0))) return false;
        if (!lapper.await(MSG_CHAT_TEXT, m)) return false;
        EXPECT_EQ(m.text(12, m.length() - 12),
                  "Congratulation ! You've made a new BEST LAP !!! " + timeText(lapTime(k)));
        return lapper.await(MSG_POINTS, m);
    }

    bool report(ZubClient& reporter) {
        Report r = reportNumber(reportsSent_++);
        scores_.add(withReport(scores_.list.back(), r));
        return reporter.send(reportMsg(r));
    }

    // An info chat room from a content file of its own, saved in the
    // configuration; its name is returned.
    std::string infoChat(int round) {
        const int n = roomsMade_++;
        InfoRoom room{"R" + std::to_string(round) + "k" + std::to_string(n), n % 5, ""};
        // A long path, so that the configuration takes a while to write.
        room.file = dir;
        for (int i = 0; i < 50; ++i) room.file += "/.";
        room.file += "/info" + std::to_string(n) + ".txt";
        writeFile(dir + "/info" + std::to_string(n) + ".txt", "Line of room " + std::to_string(n) + "\r\n");
        ConfigVersion next = config_.list.back();
        next.rooms.push_back(room);
        next.text = configText(tcpPort, udpPort, next.rooms);
        config_.add(next);
        server.command(std::string("infochat ") + room.name + " " + LANGUAGE_CODES[room.language] + " " + room.file);
        return room.name;
    }
    static std::string createdAnswer(const std::string& name) { return "Info Chat room '" + name + "' created !\n"; }

    // The info chat rooms a client is told of at login: (id, name,
    // language + 256) in id order.
    static std::vector<std::string> infoRoomsOf(const std::vector<Message>& messages) {
        std::vector<std::pair<uint32_t, std::string>> rooms;
        for (const Message& m : messages) {
            if (m.type() != MSG_CHAT_LIST) continue;
            for (uint32_t n = 0; n < m.u32(12) && n < 8; ++n)
                if (m.u16(176 + 2 * n) >= 256)
                    rooms.push_back({m.u32(144 + 4 * n), m.text(16 + 16 * n, 16) + "/" +
                                                             std::to_string(m.u16(176 + 2 * n) - 256)});
        }
        std::sort(rooms.begin(), rooms.end());
        std::vector<std::string> out;
        for (const auto& r : rooms) out.push_back(std::to_string(r.first) + ":" + r.second);
        return out;
    }
    static std::vector<std::string> expectedInfoRooms(const std::vector<InfoRoom>& rooms) {
        std::vector<std::string> out{"1:High Scores/0"};
        for (size_t i = 0; i < rooms.size(); ++i)
            out.push_back(std::to_string(i + 2) + ":" + rooms[i].name + "/" + std::to_string(rooms[i].language));
        return out;
    }

    // Files of the folder whose names end in ".tmp".
    std::vector<std::string> temporaryFiles() const {
        std::vector<std::string> names;
        if (DIR* d = opendir(dir.c_str())) {
            while (dirent* e = readdir(d)) {
                std::string name = e->d_name;
                if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) names.push_back(name);
            }
            closedir(d);
        }
        return names;
    }

    // After a kill: each file is one whole version that may have been
    // written; the versions found become what the next round starts from.
    void checkFilesLeft(int round, size_t cfgAnswered) {
        SCOPED_TRACE("round " + std::to_string(round));
        const Bytes hs = bytesOf(readFile("ZubServer.hs"));
        const int hsAt = scores_.find([&](const Bytes& v) { return v == hs; }, scores_.list.size() - 1);
        ASSERT_GE(hsAt, 0) << "ZubServer.hs is no version that was sent: " << hs.size() << " bytes; versions "
                           << scores_.confirmed << " to " << scores_.list.size() - 1;
        // The reports of a table are written after it, and only then the
        // next table: each is of a version up to the table's.
        const std::string txt = readFile("ZubHighScores.txt");
        const int txtAt = scores_.find([&](const Bytes& v) { return scoresText(v) == txt; }, static_cast<size_t>(hsAt));
        EXPECT_GE(txtAt, 0) << "ZubHighScores.txt:\n" << txt;
        const std::string cht = readFile("ZubHighScores.cht");
        const int chtAt = scores_.find([&](const Bytes& v) { return scoresChat(v) == cht; },
                                       static_cast<size_t>(txtAt >= 0 ? txtAt : hsAt));
        EXPECT_GE(chtAt, 0) << "ZubHighScores.cht:\n" << cht;

        const Bytes lap = bytesOf(readFile("ZubServer.lap"));
        const int lapAt = laps_.find([&](const Bytes& v) { return v == lap; }, laps_.list.size() - 1);
        ASSERT_GE(lapAt, 0) << "ZubServer.lap is no version that was sent: " << lap.size() << " bytes; versions "
                            << laps_.confirmed << " to " << laps_.list.size() - 1;

        config_.confirmed = std::max(config_.confirmed, cfgAnswered);
        const std::string cfg = readFile("ZubServer.cfg");
        const int cfgAt = config_.find([&](const ConfigVersion& v) { return v.text == cfg; }, config_.list.size() - 1);
        ASSERT_GE(cfgAt, 0) << "ZubServer.cfg is no version that was sent (versions " << config_.confirmed << " to "
                            << config_.list.size() - 1 << "):\n"
                            << cfg;

        for (const std::string& name : temporaryFiles()) {
            bool known = false;
            for (const char* f : WRITTEN_FILES) known = known || name == std::string(f) + ".tmp";
            EXPECT_TRUE(known) << name;
            leftovers_ += readFile(name) != PLANTED;
        }
        cutWrites_ += (hsAt > 0 && static_cast<size_t>(hsAt) + 1 < scores_.list.size()) ||
                      (lapAt > 0 && static_cast<size_t>(lapAt) + 1 < laps_.list.size());
        scores_.keepOnly(static_cast<size_t>(hsAt));
        laps_.keepOnly(static_cast<size_t>(lapAt));
        config_.keepOnly(static_cast<size_t>(cfgAt));
    }

    // Stale temporary files, as a kill in the middle of a write leaves them.
    void plantTemporaryFiles() {
        for (const char* f : WRITTEN_FILES) writeFile(dir + "/" + f + ".tmp", PLANTED);
    }

    Versions<Bytes> scores_;
    Versions<Bytes> laps_;
    Versions<ConfigVersion> config_;
    int reportsSent_ = 0;
    int lapsRun_ = 0;
    int roomsMade_ = 0;
    int leftovers_ = 0;
    int cutWrites_ = 0;

private:
    void (*previousPipe_)(int) = SIG_DFL;
};

TEST_F(CrashSafety, FilesLeftByAKilledServerAreWholeAndReadBack) {
    ASSERT_TRUE(start());
    scores_.add(Bytes(RACE_RECORDS_SIZE, 0));
    laps_.add(Bytes(LAP_RECORDS_SIZE, 0));
    config_.add({readFile("ZubServer.cfg"), {}});
    std::mt19937 rng(20240611u);
    const auto began = Clock::now();
    int rounds = 0;
    for (int round = 0; round < ROUNDS && msSince(began) < ROUNDS_TIME_MS; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ++rounds;
        if (round > 0) {
            ASSERT_TRUE(server.start(ZUB_SERVER_BINARY, dir, "", tcpPort)) << "restart";
        }
        const size_t outputMark = server.output().size();

        // The server serves, and read the configuration it left: its info
        // chat rooms are those of the file.
        ZubClient reporter, lapper;
        ASSERT_TRUE(loginAs(reporter, "Reporter").ok);
        std::vector<Message> atLogin;
        ASSERT_TRUE(barrier(reporter, 0xC0DE, &atLogin));
        EXPECT_EQ(infoRoomsOf(atLogin), expectedInfoRooms(config_.list.back().rooms));
        ASSERT_TRUE(loginAs(lapper, "Lapper").ok);
        ASSERT_NE(createGameRoom(lapper, "Laps", lapSettings(round)), 0u);

        // One write of each file for sure: each then shows whether the
        // tables were read back at the start.
        ASSERT_TRUE(lapRace(lapper, round));
        ASSERT_TRUE(barrier(lapper, 0x1A9));
        laps_.confirmAll();
        ASSERT_TRUE(report(reporter));
        ASSERT_TRUE(barrier(reporter, 0x5C0));
        scores_.confirmAll();
        std::vector<std::string> names;
        if (roomsMade_ < INFO_ROOMS_WANTED) {
            names.push_back(infoChat(round));
            ASSERT_TRUE(server.waitOutput(createdAnswer(names.back()))) << server.output().substr(outputMark);
            config_.confirmAll();
        }

        // Requests go on until the kill, which falls at a random moment.
        std::atomic<bool> killed{false};
        const auto delay = std::chrono::milliseconds(rng() % KILL_WITHIN_MS);
        std::thread killer([pid = server.pid(), delay, &killed] {
            std::this_thread::sleep_for(delay);
            ::kill(pid, SIGKILL);
            killed = true;
        });
        for (int step = 0; !killed; ++step) {
            bool ok = true;
            const int reports = 1 + static_cast<int>(rng() % 6);
            for (int i = 0; i < reports && ok; ++i) ok = report(reporter);
            // One more configuration in the middle, so that the rooms last
            // for all the rounds.
            if (ok && step == 1 && roomsMade_ < INFO_ROOMS_WANTED) names.push_back(infoChat(round));
            ok = ok && lapRace(lapper, round);
            reporter.pump(0);
            if (!ok) break;
        }
        killer.join();
        EXPECT_EQ(server.wait(5000), 128 + SIGKILL) << "the server ended before it was killed";
        const std::string said = server.output().substr(outputMark);
        server.kill();
        size_t answered = 0;
        while (answered < names.size() && said.find(createdAnswer(names[answered])) != std::string::npos) ++answered;

        ASSERT_NO_FATAL_FAILURE(checkFilesLeft(round, answered));
        if (round % 3 == 1) plantTemporaryFiles();
    }

    // Once more: started on what the last kill left, it serves and ends in
    // order.
    ASSERT_TRUE(server.start(ZUB_SERVER_BINARY, dir, "", tcpPort));
    ZubClient last;
    ASSERT_TRUE(loginAs(last, "Last").ok);
    std::vector<Message> atLogin;
    ASSERT_TRUE(barrier(last, 0xE17D, &atLogin));
    EXPECT_EQ(infoRoomsOf(atLogin), expectedInfoRooms(config_.list.back().rooms));
    ASSERT_TRUE(report(last));
    ASSERT_TRUE(barrier(last, 0xE17E));
    EXPECT_EQ(bytesOf(readFile("ZubServer.hs")), scores_.list.back()) << "the table was not read back";
    ASSERT_TRUE(server.command("quit"));
    EXPECT_EQ(server.wait(10000), 0);

    RecordProperty("rounds", rounds);
    RecordProperty("reports", reportsSent_);
    RecordProperty("laps", lapsRun_);
    RecordProperty("info_rooms", roomsMade_);
    RecordProperty("temporary_files_left_by_kills", leftovers_);
    RecordProperty("kills_after_requests_not_yet_written", cutWrites_);
}

// The statistics file is only ever appended to. A line cut short (which a
// machine that stops in the middle of the append could leave) stays as it
// is, and the next line is appended whole behind it.
TEST_F(CrashSafety, StatisticsFileEndingInAPartLineIsOnlyAppendedTo) {
    ASSERT_TRUE(folder.make("zubtest"));
    dir = folder.path();
    tcpPort = freePort(false);
    udpPort = freePort(true);
    const std::string cut = "12/07/2023;5;1;0;300;20;0;\r\n12/08/20";
    writeFile(dir + "/ZubServer.sta", cut);
    ASSERT_TRUE(server.start(ZUB_SERVER_BINARY, dir, testConfig(tcpPort, udpPort), tcpPort));
    ZubClient c;
    ASSERT_TRUE(loginAs(c, "Counted").ok);
    ASSERT_TRUE(server.command("quit"));
    ASSERT_EQ(server.wait(10000), 0);

    const std::string now = readFile("ZubServer.sta");
    ASSERT_GT(now.size(), cut.size());
    EXPECT_EQ(now.substr(0, cut.size()), cut) << "what was there was changed";
    // The day's line: one login, still connected at the end, so no seconds.
    const std::string added = now.substr(cut.size());
    EXPECT_TRUE(std::regex_match(added, std::regex("\\d\\d/\\d\\d/\\d{4};1;0;0;0;0;0;\r\n"))) << added;
}

}  // namespace
