// Running under a service manager: the test plays its part with a datagram
// socket named in NOTIFY_SOCKET and checks what the server reports there
// (ready, status, watchdog pings, reload, stopping), what SIGHUP reloads,
// the second stop signal that cuts the closing pause, and --log-stdout.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <regex>

#include "support/ports.h"
#include "support/rooms.h"

namespace {

using namespace rooms;

// The manager's end: an abstract datagram socket, so nothing is left on disk.
class NotifyListener {
public:
    using Clock = std::chrono::steady_clock;
    struct Note {
        Clock::time_point at;
        std::string text;
    };

    NotifyListener() {
        static int serial = 0;
        name_ = "@zubnotify-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        // Abstract: a leading zero byte instead of the '@'.
        std::memcpy(address.sun_path + 1, name_.data() + 1, name_.size() - 1);
        socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~NotifyListener() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    std::string environment() const { return "NOTIFY_SOCKET=" + name_; }

    // Reads what arrives for up to timeoutMs; stops early at a note that
    // holds `text` (an empty text reads the whole time). True if one came.
    bool await(const std::string& text, int timeoutMs = 5000) {
        for (size_t i = seen_; i < notes.size(); ++i)
            if (!text.empty() && notes[i].text.find(text) != std::string::npos) {
                seen_ = i + 1;
                return true;
            }
        seen_ = notes.size();
        auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char buffer[1024];
            ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) continue;
            notes.push_back({Clock::now(), std::string(buffer, static_cast<size_t>(n))});
            seen_ = notes.size();
            if (!text.empty() && notes.back().text.find(text) != std::string::npos) return true;
        }
    }
    int count(const std::string& text) const {
        int n = 0;
        for (const Note& note : notes) n += note.text == text;
        return n;
    }

    std::vector<Note> notes;

private:
    std::string name_;
    int fd_ = -1;
    size_t seen_ = 0;
};

class ServiceE2E : public LiveServer {
protected:
    void SetUp() override {
        ASSERT_TRUE(manager.ok());
        server.setEnvironment({manager.environment(), "WATCHDOG_USEC=200000"});
    }
    NotifyListener manager;
};

TEST_F(ServiceE2E, ReadyOnceBothPortsAreBoundThenStatusPingsAndStopping) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(manager.await("READY=1"));
    // Both ports were bound and logged before the server said it was ready.
    const std::string log = readFile("ryZubServerSocket.log");
    EXPECT_NE(log.find("Socket is now listening..."), std::string::npos) << log;
    EXPECT_NE(log.find(") successfuly bind to port " + std::to_string(udpPort)), std::string::npos) << log;
    ZubClient client;
    EXPECT_TRUE(client.connect(tcpPort));

    // 200 ms asked: a ping about every 100 ms; a loaded machine may be slow,
    // so only a few are required within a second.
    manager.await("", 1000);
    EXPECT_GE(manager.count("WATCHDOG=1"), 3);

    std::regex status("STATUS=(\\d+) players, (\\d+) rooms, (\\d+) races");
    bool sawStatus = false;
    for (const auto& note : manager.notes) sawStatus = sawStatus || std::regex_match(note.text, status);
    EXPECT_TRUE(sawStatus);
    ZubClient player;
    ASSERT_TRUE(loginAs(player, "Alice").ok);
    EXPECT_TRUE(manager.await("STATUS=1 players,", 3000)) << "the status follows the players";

    ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
    EXPECT_TRUE(manager.await("STOPPING=1"));
    EXPECT_EQ(server.wait(10000), 0);
    EXPECT_EQ(manager.count("READY=1"), 1);
}

TEST_F(ServiceE2E, NoReadyWhenThePortIsTaken) {
    folder.make("zubtest");
    dir = folder.path();
    tcpPort = freePort(false);
    udpPort = freePort(true);
    int holder = holdTcpPort(INADDR_ANY, tcpPort);
    ASSERT_GE(holder, 0);
    server.captureStderr(true);
    // The taken port accepts, so start() may or may not see the server end.
    bool started = server.start(ZUB_SERVER_BINARY, dir, testConfig(tcpPort, udpPort), tcpPort);
    int code = started ? server.wait(10000) : server.startExitCode();
    ::close(holder);
    EXPECT_NE(code, 0);
    EXPECT_NE(code, -1) << "the server should have ended by itself";
    manager.await("", 300);
    EXPECT_EQ(manager.count("READY=1"), 0);
}

// Either stop signal, asked twice: the second cuts the 3-second pause short.
class DoubleStopE2E : public ServiceE2E, public ::testing::WithParamInterface<std::pair<int, int>> {};

TEST_P(DoubleStopE2E, SecondSignalDuringTheClosingPauseEndsAtOnceAfterTheDayLine) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(manager.await("READY=1"));
    ZubClient client;
    ASSERT_TRUE(loginAs(client, "Alice").ok);
    ASSERT_EQ(::kill(server.pid(), GetParam().first), 0);
    // STOPPING is told just before the day's line and the pause.
    ASSERT_TRUE(manager.await("STOPPING=1"));
    ASSERT_TRUE(waitFor([&] { return !readFile("ZubServer.sta").empty(); }, 2000));
    auto second = Clock::now();
    ASSERT_EQ(::kill(server.pid(), GetParam().second), 0);
    EXPECT_EQ(server.wait(10000), 0);
    EXPECT_LT(msSince(second), 2000) << "the pause is 3 seconds; the second signal should cut it";
    std::string day = readFile("ZubServer.sta");
    EXPECT_TRUE(std::regex_match(day, std::regex("\\d\\d/\\d\\d/\\d{4};(\\d+;){6}\r\n"))) << day;
    EXPECT_NE(readFile("ryZubServerSocket.log").find("Winsock released"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Signals, DoubleStopE2E,
                         ::testing::Values(std::make_pair(SIGTERM, SIGTERM), std::make_pair(SIGINT, SIGINT),
                                           std::make_pair(SIGTERM, SIGINT)));

// "News" (id 2) read from a file that is rewritten, then removed.
class HangupE2E : public RoomServer {
protected:
    void SetUp() override {
        ASSERT_TRUE(manager.ok());
        ASSERT_TRUE(news_.written());
        server.setEnvironment({manager.environment()});
        server.setExtraArguments({"--log-stdout"});
        RoomServer::SetUp();
    }
    std::string extraConfig() override {
        return "info_Chat_list_nb:1\r\ninfo_Chat_list_start:\r\nNews,ge," + news_.path() + "\r\ninfo_Chat_list_end:\r\n";
    }
    // The lines of News as a join request gets them.
    std::vector<std::string> newsLines(Player& p) {
        std::vector<std::string> texts;
        if (!p.client.sendStandard(MSG_CHAT_JOIN, 2)) return texts;
        for (const Message& m : sync(p))
            if (m.type() == MSG_CHAT_TEXT) texts.push_back(m.text(12, 256));
        return texts;
    }
    NotifyListener manager;
    ContentFile news_{"Old news\r\n"};
};

TEST_F(HangupE2E, ReloadsInfoTextsKeepsTheRoomAndGoesOn) {
    ASSERT_TRUE(manager.await("READY=1"));
    Player a;
    ASSERT_TRUE(seatAll({&a}));
    EXPECT_EQ(newsLines(a), std::vector<std::string>{"Old news"});

    writeFile(news_.path(), "Fresh news\r\nand more\r\n");
    ASSERT_EQ(::kill(server.pid(), SIGHUP), 0);
    ASSERT_TRUE(manager.await("RELOADING=1\nMONOTONIC_USEC="));
    ASSERT_TRUE(manager.await("READY=1"));
    EXPECT_TRUE(waitLog("ryZubServerChat.log", "Info chat room 'News' (ID=2) reloaded : 2 lines."));
    EXPECT_EQ(newsLines(a), (std::vector<std::string>{"Fresh news", "and more"}));

    // A file that can't be read leaves the text as it was.
    std::remove(news_.path().c_str());
    ASSERT_EQ(::kill(server.pid(), SIGHUP), 0);
    ASSERT_TRUE(manager.await("RELOADING=1"));
    ASSERT_TRUE(manager.await("READY=1"));
    const std::string kept =
        "ERROR : info chat room 'News' (ID=2) kept its text, '" + news_.path() + "' not reloaded : Can't open file.";
    EXPECT_TRUE(waitLog("ryZubServerChat.log", kept));
    EXPECT_EQ(newsLines(a), (std::vector<std::string>{"Fresh news", "and more"}));

    // Standard output carried the same lines with channel and priority; the
    // files kept their plain form.
    EXPECT_TRUE(server.waitOutput("<3>chat: " + kept + "\n"));
    EXPECT_TRUE(server.waitOutput("<6>chat: Info chat room 'News' (ID=2) reloaded : 2 lines.\n"));
    EXPECT_TRUE(server.waitOutput("<6>socket: " + std::string(86, '*') + "\n"));
    EXPECT_EQ(readFile("ryZubServerChat.log").find("<6>"), std::string::npos);
}

}  // namespace
