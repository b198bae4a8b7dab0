// The admin socket end to end: the real binary, driven through its socket by
// the admin client library and by zubctl; the folder lock that keeps a
// second server out.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "client/zubadmin.h"
#include "ops/admin.h"
#include "support/e2e.h"
#include "support/messages.h"
#include "support/tool.h"

namespace {

// Fixture on LiveServer that runs the real server binary in dir and reaches its admin socket, by
// default dir/zubserver.sock.
class AdminSocket : public LiveServer {
protected:
    std::string socketPath() const { return dir + "/zubserver.sock"; }
    // The server makes its socket just after its ports listen, which is
    // when start() returns: the first connection may wait for it.
    void connectAdmin(AdminConnection& admin, const std::string& path = "") {
        std::string why;
        // Retries connect until it succeeds or 5000 pass, keeping the last failure reason in why
        // for the assertion message. An empty path means the default socket.
        ASSERT_TRUE(waitFor([&] { return admin.connect(path.empty() ? socketPath() : path, &why); }, 5000)) << why;
    }
    // One command on a connection of its own.
    AdminReply run(const std::string& line) {
        // Each call uses a connection of its own, so a command never shares state with an earlier
        // connection.
        AdminConnection admin;
        AdminReply reply;
        connectAdmin(admin);
        EXPECT_TRUE(admin.command(line, reply)) << line;
        return reply;
    }
    // Name, size and modification time of every file of a folder.
    static std::map<std::string, std::string> snapshot(const std::string& folder) {
        std::map<std::string, std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            struct stat info;
            // lstat records a symlink or socket as itself. An entry that vanishes between listing
            // and lstat is skipped.
            if (lstat(entry.path().c_str(), &info) != 0) continue;
            // The value joins size and nanosecond modification time, like "12/100.5". Comparing
            // two snapshots therefore catches any rewrite, even one within the same second.
            files[entry.path().filename()] = std::to_string(info.st_size) + "/" + std::to_string(info.st_mtim.tv_sec) +
                                             "." + std::to_string(info.st_mtim.tv_nsec);
        }
        return files;
    }
    // A socket file nobody listens on, as a server that died leaves it.
    static void leaveStaleSocket(const std::string& path) {
        // bind makes the socket file, and closing without listen leaves a file on disk that
        // refuses connections. The server has to recognise such a file and replace it.
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        // snprintf cuts the path to fit sun_path instead of writing past it.
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
};

TEST_F(AdminSocket, CommandsAnswerWithOutputThenOkOrError) {
    ASSERT_TRUE(start());
    AdminConnection admin;
    ASSERT_NO_FATAL_FAILURE(connectAdmin(admin));
    AdminReply reply;

    ASSERT_TRUE(admin.command("status", reply));
    EXPECT_TRUE(reply.ok) << reply.error;
    // status answers with five lines. The second starts with the current connection count, zero
    // here because no player has logged in.
    ASSERT_EQ(reply.lines.size(), 5u);
    EXPECT_EQ(reply.lines[1].rfind("Connect: curr: 0", 0), 0u) << reply.lines[1];

    ASSERT_TRUE(admin.command("help", reply));
    EXPECT_TRUE(reply.ok);
    bool listsMessage = false;
    // The help output must mention the message command somewhere.
    for (const auto& line : reply.lines) listsMessage |= line.find("message") != std::string::npos;
    EXPECT_TRUE(listsMessage);

    // A failed command leaves the connection usable; CR LF ends a line too.
    ASSERT_TRUE(admin.command("frobnicate now", reply));
    EXPECT_FALSE(reply.ok);
    // complete shows the closing error line arrived, so the connection is still in step for the
    // next command.
    EXPECT_TRUE(reply.complete);
    EXPECT_FALSE(reply.error.empty());
    // Upper case is accepted and the trailing CR is dropped, so this runs as status.
    ASSERT_TRUE(admin.command("STATUS\r", reply));
    EXPECT_TRUE(reply.ok);
    // A blank line is a command that does nothing.
    ASSERT_TRUE(admin.command("", reply));
    EXPECT_TRUE(reply.ok);
    EXPECT_TRUE(reply.lines.empty());
}

TEST_F(AdminSocket, MessageReachesPlayersAndIsLoggedWithThePeersIdentity) {
    ASSERT_TRUE(start());
    ZubClient alice;
    ASSERT_TRUE(loginAs(alice, "Alice").ok);
    // The backslash-n written on the admin line reaches players as CR LF.
    AdminReply reply = run("message Race at nine\\nBe there");
    EXPECT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.lines, std::vector<std::string>{"Message posted !"});
    Message m;
    ASSERT_TRUE(alice.await(MSG_SERVER_TEXT, m));
    ASSERT_NO_FATAL_FAILURE(expectServerText(m, "Race at nine\r\nBe there"));

    // This process is the peer; reading changes nothing and is not logged.
    run("status");
    // The peer's uid and pid are those of this test process, because run connects from here. Only
    // the message command is logged; the status just run adds no line.
    std::vector<std::string> expected = {"Admin command from uid " + std::to_string(getuid()) + " pid " +
                                         std::to_string(getpid()) + " : message Race at nine\\nBe there -> ok"};
    EXPECT_EQ(logTexts("ryZubServerAdmin.log"), expected);
    // The pattern count confirms there is exactly one message entry.
    EXPECT_EQ(logLines(readFile("ryZubServerAdmin.log"), "Admin command from uid \\d+ pid \\d+ : message .*"), 1);
}

TEST_F(AdminSocket, QuitStopsTheServerAndRemovesTheSocket) {
    ASSERT_TRUE(start());
    AdminReply reply = run("quit");
    EXPECT_TRUE(reply.ok) << reply.error;
    // The server must exit with code 0 within 10000 and remove its socket file on the way out.
    EXPECT_EQ(server.wait(10000), 0);
    EXPECT_FALSE(fileExists(socketPath()));
    // The quit command itself is logged once.
    EXPECT_EQ(countPrefix("ryZubServerAdmin.log", "Admin command from uid "), 1);
}

// Parameters for the mode test: a name shown by gtest, the extra command-line arguments, and the
// permission bits expected on the socket.
struct ModeCase {
    const char* name;
    std::vector<std::string> arguments;
    unsigned mode;
};
// gtest then shows the case name instead of raw bytes in its messages.
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class AdminSocketMode : public AdminSocket, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(AdminSocketMode, SocketIsMadeWithTheMode) {
    server.setExtraArguments(GetParam().arguments);
    ASSERT_TRUE(start());
    // The socket file is waited for before lstat, in case it appears slightly after start()
    // returns.
    ASSERT_TRUE(waitFor([&] { return fileExists(socketPath()); }, 5000));
    struct stat info;
    ASSERT_EQ(lstat(socketPath().c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
    // file-type bits.
    EXPECT_EQ(info.st_mode & 07777, GetParam().mode);
    EXPECT_TRUE(run("status").ok);
}

INSTANTIATE_TEST_SUITE_P(Modes, AdminSocketMode,
                         ::testing::Values(ModeCase{"Default", {}, 0600},
                                           ModeCase{"Group", {"--admin-mode", "0660"}, 0660},
                                           ModeCase{"GroupWithoutLeadingZero", {"--admin-mode", "660"}, 0660}),
                         [](const ::testing::TestParamInfo<ModeCase>& info) { return info.param.name; });

TEST_F(AdminSocket, BadAdminModeIsAUsageErrorAndTouchesNothing) {
    ASSERT_TRUE(folder.make("zubmode"));
    dir = folder.path();
    // Refused modes cover a world bit, a missing owner bit, a non-octal digit, non-digits, empty
    // text, a fifth digit and trailing text.
    for (const char* mode : {"0666", "0777", "0606", "0400", "0800", "abc", "", "01600", "0600x"}) {
        int status = -1;
        // stderr is merged into the captured output and stdin is closed, so the server cannot wait
        // for input.
        std::string errors = runCommand(std::string(ZUB_SERVER_BINARY) + " --headless --dir " + dir +
                                            " --admin-mode '" + mode + "' 2>&1 </dev/null",
                                        &status);
        // Exit status 2 marks a usage error, and the message must quote the bad value as given.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << mode << ": " << status;
        EXPECT_NE(errors.find("--admin-mode '" + std::string(mode) + "'"), std::string::npos) << errors;
    }
    // The folder stays empty, so the mode is refused before any lock, log or socket file is made.
    EXPECT_TRUE(std::filesystem::is_empty(dir));
}

TEST_F(AdminSocket, ServerKilledAndRestartedReplacesItsStaleSocket) {
    ASSERT_TRUE(start());
    EXPECT_TRUE(run("status").ok);
    // A killed server does no cleanup, so its socket file stays behind. The restart on the same
    // port must replace that file.
    server.kill();
    ASSERT_TRUE(fileExists(socketPath())) << "a killed server leaves its socket";
    ASSERT_TRUE(server.start(ZUB_SERVER_BINARY, dir, "", tcpPort));
    EXPECT_TRUE(run("status").ok);
}

TEST_F(AdminSocket, StaleSocketFileIsReplaced) {
    ASSERT_TRUE(folder.make("zubstale"));
    dir = folder.path();
    ASSERT_NO_FATAL_FAILURE(leaveStaleSocket(socketPath()));
    // The fixture's start() is not used here, so ports and config are set up by hand.
    tcpPort = freePort(false);
    udpPort = freePort(true);
    ASSERT_TRUE(server.start(ZUB_SERVER_BINARY, dir, testConfig(tcpPort, udpPort), tcpPort));
    EXPECT_TRUE(run("status").ok);
}

TEST_F(AdminSocket, SecondServerOnTheSameFolderIsRefusedAndTouchesNothing) {
    ASSERT_TRUE(start());
    ZubClient alice;
    ASSERT_TRUE(loginAs(alice, "Alice").ok);
    ASSERT_TRUE(run("status").ok);
    auto before = snapshot(dir);
    // The lock file already exists while the first server runs.
    ASSERT_TRUE(before.count("ZubServer.lock"));

    ServerProcess second;
    second.captureStderr(true);
    // Its own free port: start() returns only when it ends or listens.
    EXPECT_FALSE(second.start(ZUB_SERVER_BINARY, dir, "", freePort(false)));
    // Exit code 1, with a message naming the first server's pid and the folder.
    EXPECT_EQ(second.startExitCode(), 1);
    std::string errors = second.errorOutput();
    EXPECT_NE(errors.find("another server (process " + std::to_string(server.pid()) + ") is running in the folder '" +
                          dir + "'"),
              std::string::npos)
        << errors;
    // The refused server changed no file's size or time, not even the lock's.
    EXPECT_EQ(snapshot(dir), before);
    // The first one goes on as before.
    EXPECT_TRUE(run("status").ok);
    EXPECT_TRUE(run("message still here").ok);
    Message m;
    // The player still receives the message, so the first server kept working.
    ASSERT_TRUE(alice.await(MSG_SERVER_TEXT, m));
}

TEST_F(AdminSocket, LiveSocketOfAnotherServerIsRefused) {
    ASSERT_TRUE(start());
    std::string shared = dir + "/shared.sock";
    server.kill();
    // The first server is restarted with its admin socket at a path other than the default name.
    server.setExtraArguments({"--admin-socket", shared});
    ASSERT_TRUE(server.start(ZUB_SERVER_BINARY, dir, "", tcpPort));
    AdminConnection admin;
    ASSERT_NO_FATAL_FAILURE(connectAdmin(admin, shared));

    // The second server runs in another folder, so the folder lock does not stop it. Only the live
    // socket at shared does.
    TempFolder other;
    ASSERT_TRUE(other.make("zubother"));
    ServerProcess second;
    second.captureStderr(true);
    second.setExtraArguments({"--admin-socket", shared});
    uint16_t otherPort = freePort(false);
    // start() waits on a port the server never opens: it returns when the
    // server ends, not in the moment between binding its ports and failing.
    EXPECT_FALSE(second.start(ZUB_SERVER_BINARY, other.path(), testConfig(otherPort, freePort(true)), freePort(false)));
    EXPECT_EQ(second.startExitCode(), 1);
    EXPECT_NE(second.errorOutput().find("ERROR: another server answers on the admin socket '" + shared + "'"),
              std::string::npos)
        << second.errorOutput();
    AdminReply reply;
    ASSERT_TRUE(admin.command("status", reply));
    EXPECT_TRUE(reply.ok);
    other.remove();
}

TEST_F(AdminSocket, SomethingElseAtThePathIsLeftAloneAndStartUpFails) {
    ASSERT_TRUE(folder.make("zubnotsock"));
    dir = folder.path();
    // A regular file sits at the socket's path, and it must survive the failed start-up.
    writeFile(socketPath(), "precious\n");
    server.captureStderr(true);
    tcpPort = freePort(false);
    EXPECT_FALSE(server.start(ZUB_SERVER_BINARY, dir, testConfig(tcpPort, freePort(true)), freePort(false)));
    EXPECT_EQ(server.startExitCode(), 1);
    // The error names the socket by its file name only, not the full path.
    EXPECT_NE(server.errorOutput().find("ERROR: '" + std::string("zubserver.sock") +
                                        "' exists and is not a socket; the admin socket can't be made there"),
              std::string::npos)
        << server.errorOutput();
    EXPECT_EQ(::readFile(socketPath()), "precious\n");
}

TEST_F(AdminSocket, PathLongerThanASocketAddressFailsStartUp) {
    ASSERT_TRUE(folder.make("zublongpath"));
    dir = folder.path();
    // A 120-byte path is over the 107-byte limit the error message gives.
    server.setExtraArguments({"--admin-socket", std::string(120, 'p')});
    server.captureStderr(true);
    EXPECT_FALSE(
        server.start(ZUB_SERVER_BINARY, dir, testConfig(freePort(false), freePort(true)), freePort(false)));
    EXPECT_EQ(server.startExitCode(), 1);
    EXPECT_NE(server.errorOutput().find("is empty or longer than 107 bytes"), std::string::npos)
        << server.errorOutput();
}

TEST_F(AdminSocket, SeventeenthConnectionIsToldAndClosed) {
    ASSERT_TRUE(start());
    // Every place is filled with a connection that has been served, so ADMIN_CONNECTIONS_MAX are
    // open.
    std::vector<AdminConnection> admins(ADMIN_CONNECTIONS_MAX);
    AdminReply reply;
    for (auto& admin : admins) {
        ASSERT_NO_FATAL_FAILURE(connectAdmin(admin));
        ASSERT_TRUE(admin.command("status", reply));
        ASSERT_TRUE(reply.ok);
    }
    AdminConnection extra;
    ASSERT_NO_FATAL_FAILURE(connectAdmin(extra));
    // The one over the limit is accepted only long enough to be told why, then closed.
    ASSERT_TRUE(extra.readReply(reply));
    EXPECT_EQ(reply.error, "too many admin connections");
    EXPECT_TRUE(extra.closedWithin(3000));

    // A place that frees up is taken again.
    admins.back().close();
    AdminConnection late;
    ASSERT_NO_FATAL_FAILURE(connectAdmin(late));
    // The server may not have seen the freed place when late connects, so late can be refused. It
    // reconnects each round until a status succeeds.
    bool served = LiveServer::waitFor(
        [&] {
            AdminReply r;
            if (late.command("status", r) && r.ok) return true;
            late.connect(socketPath());
            return false;
        },
        3000);
    EXPECT_TRUE(served);
    // Connections that are still open keep being served; a closed one has a negative fd and is
    // skipped.
    for (auto& admin : admins) {
        if (admin.fd() < 0) continue;
        ASSERT_TRUE(admin.command("status", reply));
        EXPECT_TRUE(reply.ok);
    }
}

struct LongLineCase {
    const char* name;
    std::string bytes;
    bool closes;
};
void PrintTo(const LongLineCase& c, std::ostream* os) { *os << c.name; }

class AdminLongLine : public AdminSocket, public ::testing::WithParamInterface<LongLineCase> {};

TEST_P(AdminLongLine, LongerThanTheLimitIsRefusedAndClosed) {
    ASSERT_TRUE(start());
    AdminConnection admin;
    ASSERT_NO_FATAL_FAILURE(connectAdmin(admin));
    // Raw bytes bypass the line framing that command() adds.
    ASSERT_TRUE(admin.sendRaw(GetParam().bytes.data(), GetParam().bytes.size()));
    AdminReply reply;
    ASSERT_TRUE(admin.readReply(reply));
    EXPECT_FALSE(reply.ok);
    // Passing ADMIN_LINE_MAX closes the connection. Otherwise the reply is an error of another
    // kind and the connection goes on.
    if (GetParam().closes) {
        EXPECT_EQ(reply.error, "line too long");
        EXPECT_TRUE(admin.closedWithin(3000));
    } else {
        EXPECT_NE(reply.error, "line too long");
        ASSERT_TRUE(admin.command("status", reply));
        EXPECT_TRUE(reply.ok);
    }
    // A new connection is still served after the long line.
    EXPECT_TRUE(run("status").ok);
}

// ADMIN_LINE_MAX bytes followed by CR LF is within the limit, so the line break is not counted.
// Its error comes from the unknown command "aaa…", not from the length. One byte more with LF is
// over, and so is 10000 bytes with no break.
INSTANTIATE_TEST_SUITE_P(
    Lines, AdminLongLine,
    ::testing::Values(LongLineCase{"NoLineBreakAtAll", std::string(10000, 'a'), true},
                      LongLineCase{"OneByteOver", std::string(ADMIN_LINE_MAX + 1, 'a') + "\n", true},
                      LongLineCase{"AtTheLimitWithCrLf", std::string(ADMIN_LINE_MAX, 'a') + "\r\n", false}),
    [](const ::testing::TestParamInfo<LongLineCase>& info) { return info.param.name; });

TEST_F(AdminSocket, BadInputIsAnErrorAndTheServerGoesOn) {
    ASSERT_TRUE(start());
    ZubClient alice;
    ASSERT_TRUE(loginAs(alice, "Alice").ok);
    struct Case {
        std::string line;
        std::string reason;  // empty: any reason
    };
    // Each bad line is refused with its stated reason. The last three get past the byte checks and
    // are refused by the commands themselves, with any reason. The explicit length keeps the NUL
    // byte a C string would end at.
    const Case cases[] = {
        {std::string("sta\0tus", 7), "NUL byte in the line"},
        {std::string("message a\0b", 11), "NUL byte in the line"},
        {"message \xff\xfe garbage", "the line is not UTF-8 text"},
        {"message \xc0\xaf overlong", "the line is not UTF-8 text"},
        {"message \xed\xa0\x80 surrogate", "the line is not UTF-8 text"},
        {"message cut \xe2\x82", "the line is not UTF-8 text"},
        {"message \x1b[2J", "control character in the line"},
        {"\x01\x02\x03\x04", "control character in the line"},
        {"nosuchcommand", ""},
        {"timeout", ""},
        {"timeout sideways", ""},
    };
    AdminConnection admin;
    ASSERT_NO_FATAL_FAILURE(connectAdmin(admin));
    for (const Case& c : cases) {
        AdminReply reply;
        ASSERT_TRUE(admin.command(c.line, reply)) << c.line;
        EXPECT_FALSE(reply.ok) << c.line;
        if (!c.reason.empty()) {
            EXPECT_EQ(reply.error, c.reason) << c.line;
        }
    }
    // Text in other scripts is fine.
    AdminReply reply;
    // Valid UTF-8 in other scripts passes the checks and reaches players unchanged.
    ASSERT_TRUE(admin.command("message Grüße, 日本", reply));
    EXPECT_TRUE(reply.ok) << reply.error;
    Message m;
    ASSERT_TRUE(alice.await(MSG_SERVER_TEXT, m));
    EXPECT_EQ(m.text(12, 256), "Grüße, 日本");
    // Players are still served, old and new.
    ZubClient bob;
    ASSERT_TRUE(loginAs(bob, "Bob").ok);
    // Byte-level refusals and the unknown command are not logged; the two timeout lines and the
    // message are.
    EXPECT_EQ(countPrefix("ryZubServerAdmin.log", "Admin command from uid "), 3)
        << "the two refused timeout switches and the message";
}

TEST_F(AdminSocket, ReaderThatDoesNotReadIsClosedWithItsOutputBounded) {
    ASSERT_TRUE(start());
    AdminConnection sink;
    ASSERT_NO_FATAL_FAILURE(connectAdmin(sink));
    std::string many;
    // 3000 help commands produce far more output than the server keeps for a peer that never
    // reads.
    for (int i = 0; i < 3000; ++i) many += "help\n";
    ASSERT_TRUE(sink.sendRaw(many.data(), many.size()));
    // Without reading a byte, the end of the connection shows as a hang-up.
    bool hungUp = LiveServer::waitFor(
        [&] {
            // With no events requested, poll still reports POLLHUP, which shows the server closed
            // its end.
            pollfd p = {sink.fd(), 0, 0};
            return poll(&p, 1, 0) == 1 && (p.revents & POLLHUP);
        },
        10000);
    ASSERT_TRUE(hungUp);
    // What it was sent stops short of the 3000 answers.
    int answers = 0;
    AdminReply reply;
    while (sink.readReply(reply, 1000)) answers += reply.ok;
    EXPECT_GT(answers, 0);
    // Fewer than 3000 answers shows the server stopped writing for this peer instead of buffering
    // everything.
    EXPECT_LT(answers, 3000);
    EXPECT_TRUE(run("status").ok);
}

#ifdef ZUB_CTL_BINARY
TEST_F(AdminSocket, ZubctlExitCodes) {
    ASSERT_TRUE(start());
    struct Case {
        std::string arguments;
        int code;
        std::string out;  // found on standard output
        std::string err;  // found on standard error
    };
    const std::string nowhere = dir + "/nowhere.sock";
    // Exit code 0 on success, 1 on a command error or bad usage, 2 when no socket can be reached.
    // --dir looks for zubserver.sock inside the folder.
    const Case cases[] = {
        {"--socket " + socketPath() + " status", 0, "Connect: curr: 0", ""},
        {"--dir " + dir + " message hello there", 0, "Message posted !", ""},
        {"--socket " + socketPath() + " frobnicate", 1, "", "error: "},
        {"--socket " + socketPath() + " timeout", 1, "", "error: "},
        {"--socket " + nowhere + " status", 2, "", "zubctl: can't connect to '" + nowhere + "'"},
        {"--dir " + dir + "/missing status", 2, "", "'" + dir + "/missing/zubserver.sock'"},
        {"--bogus status", 1, "", "usage: zubctl"},
    };
    for (const Case& c : cases) {
        // stderr goes to a file, so standard output and error are checked apart.
        std::string errorFile = dir + "/zubctl.err";
        int status = -1;
        std::string out =
            runCommand(std::string(ZUB_CTL_BINARY) + " " + c.arguments + " 2>" + errorFile + " </dev/null", &status);
        std::string err = ::readFile(errorFile);
        EXPECT_TRUE(WIFEXITED(status)) << c.arguments;
        EXPECT_EQ(WEXITSTATUS(status), c.code) << c.arguments << "\n" << out << err;
        if (!c.out.empty()) {
            EXPECT_NE(out.find(c.out), std::string::npos) << c.arguments << ": " << out;
        }
        if (!c.err.empty()) {
            EXPECT_NE(err.find(c.err), std::string::npos) << c.arguments << ": " << err;
        }
    }
    // Without a command: lines from its input, answered in turn.
    int status = -1;
    // With no command argument, zubctl reads lines from stdin and answers each in turn.
    std::string out =
        runCommand("printf 'status\\nmessage piped\\n' | " + std::string(ZUB_CTL_BINARY) + " --dir " + dir, &status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(out.find("Connect: curr: 0"), std::string::npos) << out;
    EXPECT_NE(out.find("Message posted !"), std::string::npos) << out;
}

// Without --socket or --dir: the current folder's socket, then the service's;
// --instance names a service instance's socket. Every path tried is reported.
TEST_F(AdminSocket, ZubctlFindsItsSocket) {
    ASSERT_TRUE(start());
    const std::string empty = dir + "/empty";
    ASSERT_EQ(mkdir(empty.c_str(), 0700), 0);
    struct Case {
        std::string folder;  // where zubctl runs
        std::string arguments;
        int code;
        std::vector<std::string> err;  // each found on standard error
    };
    // In a folder with no socket, zubctl tries ./zubserver.sock, then /run/zubserver/admin.sock,
    // and names both. --instance picks /run/zubserver/NAME/admin.sock. Names with .. or /, and
    // --instance together with --dir, are usage errors with exit 1.
    const Case cases[] = {
        {dir, "status", 0, {}},
        {empty, "status", 2, {"'./zubserver.sock'", "'/run/zubserver/admin.sock'"}},
        {empty, "--instance second status", 2, {"'/run/zubserver/second/admin.sock'"}},
        {empty, "--instance ../x status", 1, {"not an instance name"}},
        {empty, "--instance a/b status", 1, {"not an instance name"}},
        {empty, "--instance second --dir " + dir + " status", 1, {"usage: zubctl"}},
    };
    for (const Case& c : cases) {
        // A real service on this machine would answer in place of the missing sockets.
        if (c.code == 2 && access("/run/zubserver", F_OK) == 0) continue;
        std::string errorFile = dir + "/zubctl.err";
        int status = -1;
        // cd into the case's folder so the relative ./zubserver.sock is looked up there.
        std::string out = runCommand("cd " + c.folder + " && " + std::string(ZUB_CTL_BINARY) + " " + c.arguments +
                                         " 2>" + errorFile + " </dev/null",
                                     &status);
        std::string err = ::readFile(errorFile);
        EXPECT_TRUE(WIFEXITED(status)) << c.arguments;
        EXPECT_EQ(WEXITSTATUS(status), c.code) << c.folder << ": " << c.arguments << "\n" << out << err;
        for (const std::string& text : c.err) EXPECT_NE(err.find(text), std::string::npos) << c.arguments << ": " << err;
    }
}
#endif

}  // namespace
