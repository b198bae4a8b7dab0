// The server process as a whole: start-up on a configuration, its logs, and
// the ways it stops.
#include <signal.h>

#include <string>
#include <vector>

#include "support/e2e.h"

namespace {
// Splits on CRLF and keeps a last piece that has no CRLF, so "a\r\nb" gives {"a", "b"}, while
// "a\r\n" gives {"a"} with no empty line after it, and an empty text gives no lines at all.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find("\r\n", pos);
        if (end == std::string::npos) {
            out.push_back(text.substr(pos));
            break;
        }
        out.push_back(text.substr(pos, end - pos));
        pos = end + 2;
    }
    return out;
}

// "MM/DD/YY - hh:mm:ss > "
bool hasLogPrefix(const std::string& line) {
    // Each '0' in the shape accepts any digit and every other character must match exactly; the
    // shape is 22 characters long, which textOf and the banner length check rely on.
    const std::string shape = "00/00/00 - 00:00:00 > ";
    if (line.size() < shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == '0' ? (line[i] < '0' || line[i] > '9') : line[i] != shape[i]) return false;
    }
    return true;
}

// A line without the prefix comes back marked, so an equality check on it fails and prints the
// whole line.
std::string textOf(const std::string& line) { return hasLogPrefix(line) ? line.substr(22) : "<malformed> " + line; }

size_t indexOf(const std::vector<std::string>& texts, const std::string& text) {
    for (size_t i = 0; i < texts.size(); ++i)
        if (texts[i] == text) return i;
    // Returning texts.size() when nothing matches lets ASSERT_LT(index, texts.size()) stand for
    // "found" and makes an absent line sort after any present one.
    return texts.size();
}
}  // namespace

TEST_F(LiveServer, StartsOnItsPortsWithBannersInEveryLog) {
    ASSERT_TRUE(start());
    ZubClient client;
    ASSERT_TRUE(client.connect(tcpPort));
    Message greeting;
    ASSERT_TRUE(client.next(greeting));
    EXPECT_EQ(greeting.type(), MSG_PING);
    EXPECT_EQ(greeting.length(), 12);

    // Each of the four logs must open with a stamped banner of 86 stars, 22 + 86 = 108 characters
    // in all.
    const std::string stars(86, '*');
    for (const char* name : {"ryZubServerSocket.log", "ryZubServerClient.log", "ryZubServerGame.log",
                             "ryZubServerChat.log"}) {
        std::vector<std::string> log = lines(readFile(name));
        ASSERT_FALSE(log.empty()) << name;
        EXPECT_TRUE(hasLogPrefix(log[0])) << name << ": " << log[0];
        EXPECT_EQ(textOf(log[0]), stars) << name;
        EXPECT_EQ(log[0].size(), 22u + 86u) << name;
    }

    std::vector<std::string> texts;
    for (const std::string& line : lines(readFile("ryZubServerSocket.log"))) texts.push_back(textOf(line));
    // The TCP bind line must follow the network start-up line and be followed at once by the
    // listening line.
    const std::string tcpLine = "Listening socket successfuly bind to port " + std::to_string(tcpPort) + " on any local IP.";
    size_t listening = indexOf(texts, tcpLine);
    ASSERT_LT(listening, texts.size()) << tcpLine;
    EXPECT_LT(indexOf(texts, "Winsock successfuly initialized"), listening);
    ASSERT_LT(listening + 1, texts.size());
    EXPECT_EQ(texts[listening + 1], "Socket is now listening...");

    // Scans every line, so the last UDP bind line naming udpPort is the one kept; it must come
    // after the TCP listening line.
    size_t udpBind = texts.size();
    const std::string udpTail = ") successfuly bind to port " + std::to_string(udpPort) + " on any local IP.";
    for (size_t i = 0; i < texts.size(); ++i)
        if (texts[i].rfind("UDP Socket (", 0) == 0 && texts[i].size() > udpTail.size() &&
            texts[i].compare(texts[i].size() - udpTail.size(), udpTail.size(), udpTail) == 0)
            udpBind = i;
    ASSERT_LT(udpBind, texts.size()) << "no UDP bind line for port " << udpPort;
    EXPECT_GT(udpBind, listening);
    // The same handle in the creation line just before.
    std::string handle = texts[udpBind].substr(12, texts[udpBind].find(')') - 12);
    EXPECT_EQ(texts[udpBind - 1], "UDP Socket (" + handle + ") successfuly created.");
}

TEST_F(LiveServer, QuitOnTheConsoleExitsWithZero) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(server.command("quit"));
    EXPECT_EQ(server.wait(10000), 0);
}

TEST_F(LiveServer, SigtermExitsWithZero) {
    ASSERT_TRUE(start());
    ZubClient client;
    ASSERT_TRUE(client.connect(tcpPort));
    ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
    EXPECT_EQ(server.wait(10000), 0);
    // The stop was orderly: the listening socket was closed and logged.
    std::string log = readFile("ryZubServerSocket.log");
    EXPECT_NE(log.find("Winsock released"), std::string::npos);
}

TEST_F(LiveServer, PortWithBlankAfterColonFailsStartUp) {
    server.captureStderr(true);
    // The blank after the colon makes reading the configuration fail, and start() is expected to
    // report that the server did not come up.
    EXPECT_FALSE(start("TCP_Port: 900\r\n"));
    int code = server.startExitCode();
    EXPECT_NE(code, -1) << "the server should have ended by itself";
    EXPECT_NE(code, 0);
    std::string errors = server.errorOutput();
    // Both errors must reach standard error, the read error first.
    size_t readError = errors.find("ERROR reading CFG file");
    size_t networkError = errors.find("Can't initialize network !");
    ASSERT_NE(readError, std::string::npos) << errors;
    ASSERT_NE(networkError, std::string::npos) << errors;
    EXPECT_LT(readError, networkError);
    // Nothing was opened: the socket log holds the banner only.
    std::vector<std::string> log = lines(readFile("ryZubServerSocket.log"));
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(textOf(log[0]), std::string(86, '*'));
}
