/*
 * Tests the socket layer's ry* functions against real loopback sockets, with a plain Peer socket
 * at the other end of each connection or datagram. The tests check the exact log lines, the byte
 * and message counters in socketLayer, the close that finishes in the background, UDP batch reads
 * with each datagram's source and arrival stamp, and the mapping of error codes to sentences.
 * Reads only see a socket after rySocketPoll has reported it ready, so most tests poll through
 * pollUntilReady before reading. SocketLayerTest initialises the layer for each test and tears
 * down the UDP socket, the listener and every other socket. Datagrams handed over by a batch read
 * go through recordDatagram into the shared `received` vector, which SetUp empties.
 */
#include "net/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "clients/waiting.h"
#include "net/checksum.h"
#include "net/framing.h"
#include "net/message.h"
#include "support/inprocess.h"

namespace {
sockaddr_in loopbackAddress(uint16_t port) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A plain peer socket on loopback, closed when it goes out of scope.
struct Peer {
    // -1 means no socket; closeNow and the destructor test for it, so an explicit close followed
    // by the destructor closes only once.
    int fd = -1;
    ~Peer() { closeNow(); }
    // Resetting fd to -1 after the close makes a second call, or the destructor after this one, do
    // nothing.
    void closeNow() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    // fd keeps the new descriptor even when connect fails, so the destructor still closes it.
    bool connectTcp(uint16_t port) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopbackAddress(port);
        return fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    // Binding to port 0 on loopback lets the kernel pick the port; port() reads it back for the
    // layer's checks of the source.
    bool openUdp() {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopbackAddress(0);
        return fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    // The getsockname result is not checked: if it fails, `a` stays zeroed and the method returns
    // 0.
    uint16_t port() const {
        sockaddr_in a = {};
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }
    // True only when sendto reports the whole length; for a zero-length datagram that means a
    // return of 0.
    bool sendTo(uint16_t port, const void* bytes, size_t n) {
        sockaddr_in a = loopbackAddress(port);
        return sendto(fd, bytes, n, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) == static_cast<ssize_t>(n);
    }
    // Up to `max` bytes, waiting at most timeoutMs; -1 on timeout.
    ssize_t receive(void* buffer, size_t max, int timeoutMs = 2000) {
        // A poll timeout (0) or error (negative) both give -1; otherwise recv's own result, which
        // is 0 once the other side has shut down its sending side.
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) return -1;
        return recv(fd, buffer, max, 0);
    }
};

// Bounded: the loop waits on the socket layer's own readiness set.
bool pollUntilReady(int fd) {
    // Readiness is checked through rySocketIsReady rather than the kernel, because the layer's
    // reads only act on sockets its last poll reported; the loop gives up after 300 rounds.
    for (int i = 0; i < 300; ++i) {
        rySocketPoll(10);
        if (rySocketIsReady(fd)) return true;
    }
    return false;
}

// fromEnd counts back from the last line: 0 gives the last, 1 the one before it. The placeholder
// keeps a too-short log from indexing out of range and makes the failing comparison readable.
std::string lastOf(const std::vector<std::string>& lines, size_t fromEnd = 0) {
    return lines.size() > fromEnd ? lines[lines.size() - 1 - fromEnd] : std::string("<no line>");
}

// What rySocketUdpReadBatch handed over, in order.
struct Datagram {
    std::string bytes;
    DatagramSource from;
};
// Shared by every test through recordDatagram; SetUp clears it, so each test starts with nothing
// received.
std::vector<Datagram> received;
// Copies `count` bytes into a std::string, so each record keeps its own bytes after the callback
// returns.
void recordDatagram(uint8_t* bytes, int count, DatagramSource from) {
    received.push_back({std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(count)), from});
}
// The i-th datagram handed over carries `bytes` and came from `peer`.
void expectReceived(size_t i, const std::string& bytes, const Peer& peer) {
    ASSERT_GT(received.size(), i);
    EXPECT_EQ(received[i].bytes, bytes) << i;
    EXPECT_EQ(received[i].from.address, htonl(INADDR_LOOPBACK)) << i;
    EXPECT_EQ(received[i].from.port, peer.port()) << i;
}

// Returns the last n lines, or all of them when there are fewer. Callers compare the result whole,
// so a short log fails on its size.
std::vector<std::string> tail(const std::vector<std::string>& lines, size_t n) {
    if (lines.size() < n) return lines;
    return std::vector<std::string>(lines.end() - static_cast<long>(n), lines.end());
}
}  // namespace

// Runs each test on an initialised socket layer and adds helpers that open its TCP and UDP sockets
// together with the Peer sockets that talk to them.
class SocketLayerTest : public InProcess {
protected:
    // `received` is emptied before rySocketInit, and a failed init stops the test. The init's
    // start-up lines are the first lines of LOG_SOCKET.
    void SetUp() override {
        InProcess::SetUp();
        received.clear();
        ASSERT_EQ(rySocketInit(), 1);
    }
    void TearDown() override {
        // Each handle is compared with -1 first, so one a test already closed is skipped.
        // rySocketCloseAllNow then takes whatever is left, closing sockets still in the background
        // close too.
        if (socketLayer.udpSocket != -1) rySocketClose(&socketLayer.udpSocket);
        if (socketLayer.listeningSocket != -1) ryServerStopListening();
        rySocketCloseAllNow();
        InProcess::TearDown();
    }
    // A connection accepted through the layer, with the peer's end.
    int32_t acceptFrom(Peer& peer) {
        uint16_t port = freePort(false);
        if (ryServerStartListening(port) != 1) return -1;
        if (!peer.connectTcp(port)) return -1;
        // rySocketAccept is called right after this loop, so the loop first polls until the layer
        // reports the listener ready, for at most 300 rounds.
        for (int i = 0; i < 300 && !rySocketListenerReady(); ++i) rySocketPoll(10);
        uint32_t address = 0;
        uint16_t peerPort = 0;
        int32_t fd = rySocketAccept(&address, &peerPort);
        // EXPECT rather than ASSERT, since a gtest ASSERT can only sit in a function returning
        // void. The address comes back in network order, and the port is converted with ntohs
        // before it is compared.
        EXPECT_EQ(address, htonl(INADDR_LOOPBACK));
        EXPECT_EQ(ntohs(peerPort), peer.port());
        return fd;
    }
    int32_t openUdp() {
        uint16_t port = freePort(true);
        int32_t fd = rySocketUdpInit(port);
        // The handle is stored in socketLayer.udpSocket even when it is -1, so TearDown closes it.
        // udpPortUsed keeps the port that peers send to.
        socketLayer.udpSocket = fd;
        udpPortUsed = port;
        return fd;
    }
    // The layer's UDP socket and a peer socket to send to it; -1 when either fails.
    int32_t openUdpWithPeer(Peer& peer) {
        int32_t fd = openUdp();
        // The peer socket is opened only after the layer's socket succeeded, because of the
        // short-circuit of &&.
        return fd != -1 && peer.openUdp() ? fd : -1;
    }
    uint16_t udpPortUsed = 0;

    // Small kernel buffers at both ends, so that output has to wait early.
    static void narrowBuffers(int32_t fd, const Peer& peer) {
        // 4096 bytes at each end is small enough that a few 1 KiB sends fill the path, so further
        // output has to wait in a TcpOutput. The kernel may round these sizes.
        int small = 4096;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        setsockopt(peer.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    // A channel on `fd`, with `output` as its buffer when one is given.
    static std::unique_ptr<TcpChannel> channelOn(int32_t fd, TcpOutput* output = nullptr) {
        auto channel = std::make_unique<TcpChannel>();
        // Zeroes every field of the channel, leftoverLength included, before the socket is set.
        std::memset(channel.get(), 0, sizeof *channel);
        channel->socket = fd;
        // Without an output attached, the channel has nowhere to keep what the kernel does not
        // take, which FailedSendTellsAnOverflowFromAnError relies on.
        if (output) rySocketAttachOutput(channel.get(), output);
        return channel;
    }
};

TEST_F(SocketLayerTest, StartUpLinesDescribeTheFacility) {
    // Only the lines from rySocketInit in SetUp are in the log at this point, so there are exactly
    // four.
    std::vector<std::string> lines = logTexts(LOG_SOCKET);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "Winsock successfuly initialized");
    EXPECT_EQ(lines[1], "Winsock version : 2.0");
    // rfind(prefix, 0) == 0 is a starts-with test; the rest of these two lines depends on the
    // system.
    EXPECT_EQ(lines[2].rfind("Winsock description : ", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3].rfind("Winsock status : ", 0), 0u) << lines[3];
}

TEST_F(SocketLayerTest, ListeningAndUdpLinesNameHandlesAndPorts) {
    uint16_t port = freePort(false);
    ASSERT_EQ(ryServerStartListening(port), 1);
    // Read after listening starts, so the expected lines can name the listener's handle.
    int32_t listener = socketLayer.listeningSocket;
    ASSERT_NE(listener, -1);
    int32_t udp = openUdp();
    ASSERT_NE(udp, -1);
    std::vector<std::string> expected = {
        "Listening socket successfuly created = " + std::to_string(listener) + ".",
        "Listening socket successfuly bind to port " + std::to_string(port) + " on any local IP.",
        "Socket is now listening...",
        "UDP Socket (" + std::to_string(udp) + ") successfuly created.",
        "UDP Socket (" + std::to_string(udp) + ") successfuly bind to port " + std::to_string(udpPortUsed) +
            " on any local IP.",
    };
    // The last five lines: three from starting to listen and two from the UDP init, in the order
    // the calls were made.
    EXPECT_EQ(tail(logTexts(LOG_SOCKET), 5), expected);
}

TEST_F(SocketLayerTest, PeerThatClosesReadsMinus2WithTheDisconnectionLine) {
    Peer peer;
    int32_t fd = acceptFrom(peer);
    ASSERT_GE(fd, 0);
    // The peer closes, so the next read after the poll sees the end of the stream.
    peer.closeNow();
    ASSERT_TRUE(pollUntilReady(fd));
    // 99 shows that the read wrote count itself and did not leave it untouched.
    int count = 99;
    EXPECT_EQ(rySocketRead(fd, &count), nullptr);
    EXPECT_EQ(count, -2);
    EXPECT_EQ(lastOf(logTexts(LOG_SOCKET)),
              "!!! rySocketRead()->recv(" + std::to_string(fd) + ") 0 byte received : disconnection");
    // rySocketClose writes -1 through its pointer, so it gets a copy of the handle.
    int32_t handle = fd;
    rySocketClose(&handle);
}

TEST_F(SocketLayerTest, SocketIsReadOnlyAfterThePollReportedIt) {
    Peer peer;
    int32_t fd = acceptFrom(peer);
    ASSERT_GE(fd, 0);
    const char text[] = "twenty bytes exactly";
    ASSERT_EQ(send(peer.fd, text, 20, 0), 20);
    // After 20 ms the bytes have had time to reach the kernel, yet the read still returns null
    // with count 0, because no poll has reported the socket.
    usleep(20000);
    int count = 99;
    EXPECT_EQ(rySocketRead(fd, &count), nullptr);
    EXPECT_EQ(count, 0) << "nothing counts as waiting before the poll reported the socket";

    ASSERT_TRUE(pollUntilReady(fd));
    // Once the poll has reported the socket, a single read returns all 20 bytes.
    uint8_t* data = rySocketRead(fd, &count);
    ASSERT_NE(data, nullptr);
    ASSERT_EQ(count, 20);
    EXPECT_EQ(std::memcmp(data, text, 20), 0);

    // A third read without a new poll is back to nothing waiting: null with count 0, not an error.
    EXPECT_EQ(rySocketRead(fd, &count), nullptr);
    EXPECT_EQ(count, 0);
    int32_t handle = fd;
    rySocketClose(&handle);
}

TEST_F(SocketLayerTest, ReadOfNoSocketIsAnError) {
    int count = 99;
    // No socket gives count -1, apart from 0 for nothing waiting and -2 for a disconnection.
    EXPECT_EQ(rySocketRead(-1, &count), nullptr);
    EXPECT_EQ(count, -1);
}

TEST_F(SocketLayerTest, CloseLogsOnceAndLeavesMinus1) {
    size_t before = logTexts(LOG_SOCKET).size();
    int32_t none = -1;
    // Closing a handle that is already -1 leaves it at -1 and logs nothing.
    rySocketClose(&none);
    EXPECT_EQ(none, -1);
    EXPECT_EQ(logTexts(LOG_SOCKET).size(), before) << "closing nothing logs nothing";

    Peer peer;
    int32_t fd = acceptFrom(peer);
    ASSERT_GE(fd, 0);
    const std::string closedLine = "Socket " + std::to_string(fd) + " closed";
    int32_t handle = fd;
    rySocketClose(&handle);
    EXPECT_EQ(handle, -1);
    EXPECT_EQ(countLog(LOG_SOCKET, closedLine), 1);
    EXPECT_EQ(lastOf(logTexts(LOG_SOCKET)), closedLine);
    size_t after = logTexts(LOG_SOCKET).size();
    // The handle is -1 after the first close, so a second close adds no line.
    rySocketClose(&handle);
    EXPECT_EQ(handle, -1);
    EXPECT_EQ(logTexts(LOG_SOCKET).size(), after);

    // The sending side was shut down: the peer reads the end of the stream.
    char scrap[16];
    // A 0 means the peer reads the end of the stream, while rySocketClosingCount below shows the
    // layer still holding the socket.
    EXPECT_EQ(peer.receive(scrap, sizeof scrap), 0);
    // Once the peer closes too, the background close finishes.
    peer.closeNow();
    // Up to 300 polls for the background close to end after the peer's close.
    for (int i = 0; i < 300 && rySocketClosingCount() > 0; ++i) rySocketPoll(10);
    EXPECT_EQ(rySocketClosingCount(), 0);
}

TEST_F(SocketLayerTest, CloseOfASilentPeerEndsAt500MillisecondsOfServerTime) {
    Peer peer;
    int32_t fd = acceptFrom(peer);
    ASSERT_GE(fd, 0);
    // fakeMs followed by ryClockAdvance sets the layer's server time; the close starts at 1000.
    fakeMs = 1000;
    ryClockAdvance();
    int32_t handle = fd;
    rySocketClose(&handle);
    ASSERT_EQ(rySocketClosingCount(), 1);
    // 1499 is 499 ms after the close, so the socket is still closing. At 1500, exactly 500 ms
    // later, the next poll finishes the close.
    fakeMs = 1499;
    ryClockAdvance();
    rySocketPoll(0);
    EXPECT_EQ(rySocketClosingCount(), 1);
    fakeMs = 1500;
    ryClockAdvance();
    rySocketPoll(0);
    EXPECT_EQ(rySocketClosingCount(), 0);
    // The close that ended in the background still logged its line exactly once.
    EXPECT_EQ(countLog(LOG_SOCKET, "Socket " + std::to_string(fd) + " closed"), 1);
}

TEST_F(SocketLayerTest, EmptyDatagramIsSkippedWithTheDisconnectionLine) {
    Peer peer;
    int32_t udp = openUdpWithPeer(peer);
    ASSERT_NE(udp, -1);
    // A zero-length datagram.
    ASSERT_TRUE(peer.sendTo(udpPortUsed, "", 0));
    ASSERT_TRUE(pollUntilReady(udp));
    // The empty datagram counts as read, so the batch returns 1, but nothing reaches the callback.
    // It is logged with the same disconnection line as a TCP read.
    EXPECT_EQ(rySocketUdpReadBatch(udp, recordDatagram), 1);
    EXPECT_TRUE(received.empty());
    EXPECT_EQ(lastOf(logTexts(LOG_SOCKET)),
              "!!! rySocketRead()->recv(" + std::to_string(udp) + ") 0 byte received : disconnection");

    // The socket stays usable: the next datagram reads whole, with its source.
    const char text[] = "0123456789abcdefghij";
    ASSERT_TRUE(peer.sendTo(udpPortUsed, text, 20));
    // Polls and reads until the callback has received something, for at most 300 rounds.
    for (int i = 0; i < 300 && received.empty(); ++i) {
        rySocketPoll(10);
        rySocketUdpReadBatch(udp, recordDatagram);
    }
    ASSERT_EQ(received.size(), 1u);
    expectReceived(0, std::string(text, 20), peer);
}

TEST_F(SocketLayerTest, DatagramLargerThanTheBufferIsSkippedWithMessageSizeSentence) {
    Peer peer;
    int32_t udp = openUdpWithPeer(peer);
    ASSERT_NE(udp, -1);
    // 12000 bytes is more than the layer's receive buffer holds.
    std::vector<uint8_t> big(12000, 0x42);
    ASSERT_TRUE(peer.sendTo(udpPortUsed, big.data(), big.size()));
    ASSERT_TRUE(peer.sendTo(udpPortUsed, "after", 5));
    ASSERT_TRUE(pollUntilReady(udp));
    // Both datagrams count as read. The oversized one is skipped and logged as two lines, an error
    // header with the handle followed by the sentence for a message too large.
    EXPECT_EQ(rySocketUdpReadBatch(udp, recordDatagram), 2);
    std::vector<std::string> expected = {
        "ERROR : rySocketRead()->recv(" + std::to_string(udp) + ") error : ",
        "The socket is message oriented, and the message is larger than the maximum supported by the underlying "
        "transport."};
    EXPECT_EQ(tail(logTexts(LOG_SOCKET), 2), expected);
    ASSERT_EQ(received.size(), 1u) << "the datagram after the oversized one is still handed over";
    expectReceived(0, "after", peer);
}

TEST_F(SocketLayerTest, BatchHandsOverEachDatagramWithItsOwnSource) {
    // Two separate peer sockets, so the source of each datagram can be told apart.
    Peer ann, ben;
    int32_t udp = openUdpWithPeer(ann);
    ASSERT_NE(udp, -1);
    ASSERT_TRUE(ben.openUdp());
    // Three interleaved datagrams. Each one handed over keeps its arrival order and its own
    // sender.
    ASSERT_TRUE(ann.sendTo(udpPortUsed, "ann 1", 5));
    ASSERT_TRUE(ben.sendTo(udpPortUsed, "ben 1", 5));
    ASSERT_TRUE(ann.sendTo(udpPortUsed, "ann 2", 5));
    ASSERT_TRUE(pollUntilReady(udp));
    EXPECT_EQ(rySocketUdpReadBatch(udp, recordDatagram), 3);
    ASSERT_EQ(received.size(), 3u);
    expectReceived(0, "ann 1", ann);
    expectReceived(1, "ben 1", ben);
    expectReceived(2, "ann 2", ann);

    // Emptied: the next read finds nothing, and a datagram that arrives
    // later waits for the poll that reports it.
    received.clear();
    // With the queue empty, the batch returns 0, not -1.
    EXPECT_EQ(rySocketUdpReadBatch(udp, recordDatagram), 0);
    ASSERT_TRUE(ben.sendTo(udpPortUsed, "ben 2", 5));
    // The datagram is already sent, but no poll has reported it since, so the batch still returns
    // 0.
    EXPECT_EQ(rySocketUdpReadBatch(udp, recordDatagram), 0);
    EXPECT_TRUE(received.empty());
    ASSERT_TRUE(pollUntilReady(udp));
    EXPECT_EQ(rySocketUdpReadBatch(udp, recordDatagram), 1);
    ASSERT_EQ(received.size(), 1u);
    expectReceived(0, "ben 2", ben);
}

TEST_F(SocketLayerTest, BatchReadsAtMostItsBound) {
    Peer peer;
    int32_t udp = openUdpWithPeer(peer);
    ASSERT_NE(udp, -1);
    // Eight more than the bound. The first call reads exactly UDP_READ_BATCH, and the second reads
    // the remaining 8 without a new poll, unlike the emptied queue in
    // BatchHandsOverEachDatagramWithItsOwnSource.
    constexpr int sent = UDP_READ_BATCH + 8;
    for (int i = 0; i < sent; ++i) {
        const std::string text = std::to_string(i);
        ASSERT_TRUE(peer.sendTo(udpPortUsed, text.data(), text.size()));
    }
    ASSERT_TRUE(pollUntilReady(udp));
    EXPECT_EQ(rySocketUdpReadBatch(udp, recordDatagram), UDP_READ_BATCH);
    ASSERT_EQ(received.size(), static_cast<size_t>(UDP_READ_BATCH));
    EXPECT_EQ(rySocketUdpReadBatch(udp, recordDatagram), sent - UDP_READ_BATCH);
    ASSERT_EQ(received.size(), static_cast<size_t>(sent));
    for (int i = 0; i < sent; ++i) expectReceived(static_cast<size_t>(i), std::to_string(i), peer);
    // All sent datagrams are read, so the next call returns 0.
    EXPECT_EQ(rySocketUdpReadBatch(udp, recordDatagram), 0);
}

TEST_F(SocketLayerTest, BatchOfAnIdleSocketIsEmptyAndOfNoSocketAnError) {
    int32_t udp = openUdp();
    ASSERT_NE(udp, -1);
    // A poll with nothing sent leaves the socket unreported, so the batch returns 0. A handle of
    // -1 returns -1, and neither call reaches the callback.
    rySocketPoll(0);
    EXPECT_FALSE(rySocketIsReady(udp));
    EXPECT_EQ(rySocketUdpReadBatch(udp, recordDatagram), 0);
    EXPECT_EQ(rySocketUdpReadBatch(-1, recordDatagram), -1);
    EXPECT_TRUE(received.empty());
}

// Arrival stamps: asked for only while stamping is on, whether it was
// switched on before the socket was opened or after.
struct StampCase {
    const char* name;
    // onBeforeOpen and onAfterOpen switch stamping on through the layer before or after openUdp;
    // stamped is the outcome the case expects.
    bool onBeforeOpen;
    bool onAfterOpen;
    bool optionByHand;  // SO_TIMESTAMPNS set on the socket behind the layer's back
    bool stamped;
};

// gtest prints each case in messages by its name.
void PrintTo(const StampCase& c, std::ostream* os) { *os << c.name; }

class ArrivalStamps : public SocketLayerTest, public ::testing::WithParamInterface<StampCase> {};

TEST_P(ArrivalStamps, DatagramCarriesTheKernelsStampOnlyWhileOn) {
    const StampCase& tc = GetParam();
    if (tc.onBeforeOpen) rySocketUdpStampArrivals(true);
    Peer peer;
    int32_t udp = openUdpWithPeer(peer);
    ASSERT_NE(udp, -1);
    if (tc.onAfterOpen) rySocketUdpStampArrivals(true);
    // Turning the option on directly while the layer's switch is off still gives no stamp, so the
    // layer's switch decides whether the stamp is read.
    if (tc.optionByHand) {
        int on = 1;
        ASSERT_EQ(setsockopt(udp, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on), 0);
    }
    // The kernel's stamp must fall between the two readings taken around the send and the read.
    const uint64_t before = ryClockReadRealtimeNs();
    ASSERT_TRUE(peer.sendTo(udpPortUsed, "stamp me", 8));
    ASSERT_TRUE(pollUntilReady(udp));
    EXPECT_EQ(rySocketUdpReadBatch(udp, recordDatagram), 1);
    const uint64_t after = ryClockReadRealtimeNs();
    ASSERT_EQ(received.size(), 1u);
    expectReceived(0, "stamp me", peer);
    if (tc.stamped) {
        EXPECT_GE(received[0].from.arrivalNs, before);
        EXPECT_LE(received[0].from.arrivalNs, after);
    } else {
        // Unstamped datagrams carry an arrivalNs of 0.
        EXPECT_EQ(received[0].from.arrivalNs, 0u);
    }
}

// The last argument names each instance after its case.
INSTANTIATE_TEST_SUITE_P(
    Switch, ArrivalStamps,
    ::testing::Values(StampCase{"Off", false, false, false, false},
                      StampCase{"OffWithTheOptionSetByHand", false, false, true, false},
                      StampCase{"OnBeforeTheSocketOpens", true, false, false, true},
                      StampCase{"OnWhileTheSocketIsOpen", false, true, false, true}),
    [](const ::testing::TestParamInfo<StampCase>& info) { return info.param.name; });

// Switched off, the socket stops stamping; the layer's reset switches it off.
TEST_F(SocketLayerTest, StampingOffAgainAndAfterReset) {
    // Switched on before the socket opens, so the socket starts with SO_TIMESTAMPNS set. Switching
    // off then clears the option on the socket that is already open.
    rySocketUdpStampArrivals(true);
    Peer peer;
    int32_t udp = openUdpWithPeer(peer);
    ASSERT_NE(udp, -1);
    rySocketUdpStampArrivals(false);
    EXPECT_FALSE(rySocketUdpStampsArrivals());
    int value = -1;
    socklen_t size = sizeof value;
    ASSERT_EQ(getsockopt(udp, SOL_SOCKET, SO_TIMESTAMPNS, &value, &size), 0);
    EXPECT_EQ(value, 0);

    // Switching on again sets the option on the open socket as well.
    rySocketUdpStampArrivals(true);
    ASSERT_EQ(getsockopt(udp, SOL_SOCKET, SO_TIMESTAMPNS, &value, &size), 0);
    EXPECT_NE(value, 0);
    // rySocketReset turns the switch off. rySocketInit is called again before a new socket is
    // opened, and that socket comes up without the option.
    rySocketReset();
    EXPECT_FALSE(rySocketUdpStampsArrivals());
    ASSERT_EQ(rySocketInit(), 1);
    udp = openUdp();
    ASSERT_NE(udp, -1);
    ASSERT_EQ(getsockopt(udp, SOL_SOCKET, SO_TIMESTAMPNS, &value, &size), 0);
    EXPECT_EQ(value, 0);
}

TEST_F(SocketLayerTest, BindFailuresLogTwoLinesAndCloseTheSocket) {
    Peer holder;
    ASSERT_TRUE(holder.openUdp());
    // holder keeps this UDP port bound, so the layer's bind to it fails and rySocketUdpInit
    // returns -1.
    uint16_t busyUdp = holder.port();
    ASSERT_EQ(rySocketUdpInit(busyUdp), -1);
    std::vector<std::string> lines = tail(logTexts(LOG_SOCKET), 4);
    ASSERT_EQ(lines.size(), 4u);
    ASSERT_EQ(lines[0].rfind("UDP Socket (", 0), 0u) << lines[0];
    // "UDP Socket (" is 12 characters, so taking from offset 12 up to ')' leaves just the handle's
    // digits.
    std::string handle = lines[0].substr(12, lines[0].find(')') - 12);
    // The socket is created, its bind fails with the address-in-use sentence, and the layer closes
    // it again, in that order.
    std::vector<std::string> expected = {
        "UDP Socket (" + handle + ") successfuly created.",
        "ERROR : rySocketUdpInit() failed -> bind(" + handle + ") error :",
        "A process on the machine is already bound to the same fully-qualified address and the socket has not been "
        "marked to allow address re-use ",
        "Socket " + handle + " closed",
    };
    EXPECT_EQ(lines, expected);

    Peer listener;
    listener.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopbackAddress(0);
    // Any address on this port, so the layer's listener, which binds on any local IP, collides
    // with it.
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(listener.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener.fd, 4), 0);
    uint16_t busyTcp = listener.port();
    // A failed listen returns 0 here (the UDP init returns -1) and leaves listeningSocket at -1.
    ASSERT_EQ(ryServerStartListening(busyTcp), 0);
    EXPECT_EQ(socketLayer.listeningSocket, -1);
    lines = tail(logTexts(LOG_SOCKET), 3);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].rfind("Listening socket successfuly created = ", 0), 0u) << lines[0];
    // The TCP bind error names the port rather than the handle, and the same sentence follows.
    EXPECT_EQ(lines[1], "ERROR : ryServerStartListening() failed -> bind() error (port " + std::to_string(busyTcp) + ") : ");
    EXPECT_EQ(lines[2], expected[2]);
}

TEST_F(SocketLayerTest, SendsStampTheChecksumAndCount) {
    Peer peer;
    int32_t fd = acceptFrom(peer);
    ASSERT_GE(fd, 0);
    uint32_t tcpBefore = socketLayer.tcpMessagesSent;
    // A standard message is 12 bytes on the wire, and each one sent adds one to tcpMessagesSent.
    ASSERT_EQ(rySocketTcpSendStandardMsg(fd, MSG_PING, 0), 1);
    uint8_t got[64];
    ASSERT_EQ(peer.receive(got, 12), 12);
    // The exact twelve bytes the peer must see for this ping, checksum included.
    const uint8_t ping[12] = {0x02, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x00, 0xA6, 0x68, 0x8D, 0x4B};
    EXPECT_EQ(std::memcmp(got, ping, 12), 0);
    EXPECT_EQ(socketLayer.tcpMessagesSent, tcpBefore + 1);
    // No socket returns 0, and the counter stays where it was.
    EXPECT_EQ(rySocketTcpSendStandardMsg(-1, MSG_PING, 0), 0);
    EXPECT_EQ(socketLayer.tcpMessagesSent, tcpBefore + 1);

    auto channel = std::make_unique<TcpChannel>();
    std::memset(channel.get(), 0, sizeof *channel);
    channel->socket = fd;
    uint8_t text[16] = {};
    ryMsgSetHeader(text, MSG_CHAT_TEXT, 16, 7);
    std::memcpy(text + 12, "abcd", 4);
    ryStore32(text, MSG_CHECKSUM, 0x12345678);  // stale: replaced on the way out
    ASSERT_EQ(rySocketTcpSendMsg(channel.get(), text), 1);
    ASSERT_EQ(peer.receive(got, 16), 16);
    // The peer gets the checksum of the message's own bytes, not the value left in the field.
    EXPECT_EQ(ryLoad32(got, MSG_CHECKSUM), 0x7811A8A5u);
    EXPECT_EQ(socketLayer.tcpMessagesSent, tcpBefore + 2);
    // A channel whose socket is -1 sends nothing and returns 0.
    channel->socket = -1;
    EXPECT_EQ(rySocketTcpSendMsg(channel.get(), text), 0);

    int32_t udp = openUdp();
    ASSERT_NE(udp, -1);
    Peer udpPeer;
    ASSERT_TRUE(udpPeer.openUdp());
    uint32_t udpBefore = socketLayer.udpMessagesSent;
    // The field is zeroed this time, and the UDP send still yields the same checksum as the TCP
    // send of the same bytes.
    ryStore32(text, MSG_CHECKSUM, 0);
    // The address is passed in network order, and the port as Peer::port returns it.
    ASSERT_EQ(rySocketUdpSendMsg(udp, htonl(INADDR_LOOPBACK), udpPeer.port(), text), 1);
    ASSERT_EQ(udpPeer.receive(got, sizeof got), 16);
    EXPECT_EQ(ryLoad32(got, MSG_CHECKSUM), 0x7811A8A5u);
    EXPECT_EQ(socketLayer.udpMessagesSent, udpBefore + 1);

    int32_t handle = fd;
    rySocketClose(&handle);
}

TEST_F(SocketLayerTest, TcpReadOfMessagesGoesThroughTheLayer) {
    Peer peer;
    int32_t fd = acceptFrom(peer);
    ASSERT_GE(fd, 0);
    auto channel = std::make_unique<TcpChannel>();
    std::memset(channel.get(), 0, sizeof *channel);
    channel->socket = fd;
    // Static, because the lambda captures nothing and must be usable as a plain function pointer;
    // it is reset for each run.
    static int handled;
    handled = 0;
    auto handler = [](uint8_t* msg, void*) { handled += ryMsgType(msg) == MSG_PING; };
    // No poll has reported the socket yet, so nothing is read and the call returns 0.
    EXPECT_EQ(rySocketTcpReadMsgs(channel.get(), handler, nullptr), 0);  // nothing waiting

    uint8_t two[24];
    ryBuildStandardMsg(two, MSG_PING, 1);
    ryBuildStandardMsg(two + 12, MSG_PING, 2);
    // 20 bytes are one whole 12-byte ping plus the first 8 of the next. The call returns 20,
    // handles one ping and keeps 8 bytes as leftover.
    ASSERT_EQ(send(peer.fd, two, 20, 0), 20);
    ASSERT_TRUE(pollUntilReady(fd));
    EXPECT_EQ(rySocketTcpReadMsgs(channel.get(), handler, nullptr), 20);
    EXPECT_EQ(handled, 1);
    EXPECT_EQ(channel->leftoverLength, 8u);
    // The last 4 bytes complete the second ping: 8 leftover plus 4 new makes 12, the value the
    // call returns, and the handler count rises to 2.
    ASSERT_EQ(send(peer.fd, two + 20, 4, 0), 4);
    ASSERT_TRUE(pollUntilReady(fd));
    EXPECT_EQ(rySocketTcpReadMsgs(channel.get(), handler, nullptr), 12);
    EXPECT_EQ(handled, 2);

    peer.closeNow();
    ASSERT_TRUE(pollUntilReady(fd));
    // After the peer's close, the read reports -2, as rySocketRead does.
    EXPECT_EQ(rySocketTcpReadMsgs(channel.get(), handler, nullptr), -2);
    // Passing the channel's own field leaves channel->socket at -1.
    rySocketClose(&channel->socket);
}

namespace {
struct Sentence {
    int code;
    const char* text;
};
// Each code paired with the sentence rySocketLogError must log for it.
const Sentence SENTENCES[] = {
    {10004, "A blocking Windows Socket 1.1 call was canceled through WSACancelBlockingCall."},
    {10009, "For Windows CE AF_IRDA sockets only: the shared serial port is busy."},
    {10014, "Param error"},
    {10022, "Invalid parameters."},
    {10024, "No more socket descriptors are available."},
    {10035, "The socket is marked as nonblocking and no connections are present to be accepted."},
    {10036, "A blocking Windows Sockets 1.1 call is in progress, or the service provider is still processing a "
            "callback function."},
    {10037, "The socket is already connecting."},
    {10038, "The descriptor is not a socket."},
    {10040, "The socket is message oriented, and the message is larger than the maximum supported by the underlying "
            "transport."},
    {10041, "The specified protocol (IPPROTO_TCP) is the wrong type for this socket."},
    {10043, "The specified protocol (IPPROTO_TCP) is not supported."},
    {10044, "The specified socket type (SOCK_STREAM) is not supported in this address family."},
    {10045, "Operation not supported by referenced socket."},
    {10047, "The specified address family (AF_INET) is not supported."},
    {10048, "A process on the machine is already bound to the same fully-qualified address and the socket has not "
            "been marked to allow address re-use "},
    {10049, "The specified address is not a valid address for this machine."},
    {10050, "The network subsystem or the associated service provider has failed."},
    {10051, "The network cannot be reached from this host at this time."},
    {10052, "The connection has been broken due to the keep-alive activity detecting a failure while the operation "
            "was in progress."},
    {10053, "The virtual circuit was terminated due to a time-out or other failure. The application should close the "
            "socket as it is no longer usable."},
    {10054, "Connection reset by peer."},
    {10055, "Not enough buffers available or too many connections."},
    {10056, "The socket is already connected."},
    {10057, "Socket not connected"},
    {10058, "The socket has been shut down."},
    {10060, "Timeout."},
    {10061, "The attempt to connect was forcefully rejected."},
    {10065, "The remote host cannot be reached from this host at this time."},
    {10067, "Limit on the number of tasks supported by the Windows Sockets implementation has been reached"},
    {10091, "The underlying network subsystem is not ready for network communication"},
    {10092, "The version of Windows Sockets support requested (1.1) is not provided by this particular Windows "
            "Sockets implementation"},
    {10093, "A successful WSAStartup call must occur before using this function."},
};
}  // namespace

// No SetUp of its own, so the layer is not initialised and the log starts empty, without start-up
// lines.
class SocketErrors : public InProcess {};

TEST_F(SocketErrors, EveryCodeLogsItsSentence) {
    std::vector<std::string> expected;
    for (const Sentence& s : SENTENCES) {
        // One log line per code, in table order.
        rySocketLogError(s.code);
        expected.emplace_back(s.text);
    }
    EXPECT_EQ(logTexts(LOG_SOCKET), expected);
}

TEST_F(SocketErrors, UnmappedCodeLogsItsNumber) {
    // Codes just outside the table, zero and a negative value all fall back to their number.
    for (int code : {12345, 0, -7, 10000, 10094}) rySocketLogError(code);
    std::vector<std::string> expected = {"Unknown error # 12345.", "Unknown error # 0.", "Unknown error # -7.",
                                         "Unknown error # 10000.", "Unknown error # 10094."};
    EXPECT_EQ(logTexts(LOG_SOCKET), expected);
}

TEST_F(SocketErrors, ErrnoValuesMapOntoTheTable) {
    struct Mapping {
        int errnoValue;
        int code;
    };
    // Each errno value must translate to the table code whose sentence matches it.
    const Mapping mappings[] = {
        {ECONNRESET, 10054}, {EADDRINUSE, 10048}, {ETIMEDOUT, 10060}, {ENOTCONN, 10057},
        {EMSGSIZE, 10040},   {ECONNREFUSED, 10061}, {EAFNOSUPPORT, 10047},
    };
    for (const Mapping& m : mappings) EXPECT_EQ(rySocketErrorCode(m.errnoValue), m.code) << m.errnoValue;
    // An errno without a sentence keeps its own number.
    rySocketLogError(rySocketErrorCode(EDOM));
    EXPECT_EQ(logTexts(LOG_SOCKET), std::vector<std::string>{"Unknown error # " + std::to_string(EDOM) + "."});
}

// A datagram the system refuses for a reason other than a full buffer (here
// port 0, refused as an invalid argument) is not sent and not logged; the
// "select ... return 0" line is kept for a send that would wait. In a send to
// several peers the refusal of one says nothing about the others.
TEST_F(SocketLayerTest, RefusedDatagramAmongSeveralIsNotLoggedAsBlocked) {
    int32_t udp = openUdp();
    ASSERT_NE(udp, -1);
    Peer first, last;
    ASSERT_TRUE(first.openUdp());
    ASSERT_TRUE(last.openUdp());
    uint8_t msg[16] = {};
    ryMsgSetHeader(msg, MSG_RACE_DYNAMICS, 16, 3);
    ryMsgStamp(msg);
    const uint32_t addresses[3] = {htonl(INADDR_LOOPBACK), htonl(INADDR_LOOPBACK), htonl(INADDR_LOOPBACK)};
    // The middle port is 0, so only that datagram is refused.
    const uint16_t ports[3] = {first.port(), 0, last.port()};
    // Preset to 9, so every entry shows that the send wrote a 1 or a 0.
    uint8_t sent[3] = {9, 9, 9};
    const uint32_t before = socketLayer.udpMessagesSent;
    const size_t linesBefore = logTexts(LOG_SOCKET).size();
    // What an earlier read that found nothing waiting leaves behind.
    errno = EAGAIN;
    // Two of the three go out: the flags are 1, 0, 1, the counter rises by 2 and no log line is
    // added.
    EXPECT_EQ(rySocketUdpSendMany(udp, msg, sizeof msg, addresses, ports, 3, sent), 2);
    EXPECT_EQ(sent[0], 1);
    EXPECT_EQ(sent[1], 0);
    EXPECT_EQ(sent[2], 1);
    EXPECT_EQ(socketLayer.udpMessagesSent, before + 2);
    EXPECT_EQ(logTexts(LOG_SOCKET).size(), linesBefore);
    uint8_t got[64];
    EXPECT_EQ(first.receive(got, sizeof got), 16);
    EXPECT_EQ(last.receive(got, sizeof got), 16);

    errno = EAGAIN;
    // A single send to port 0 returns 0 and logs nothing either.
    EXPECT_EQ(rySocketUdpSend(udp, msg, sizeof msg, htonl(INADDR_LOOPBACK), 0), 0);
    EXPECT_EQ(logTexts(LOG_SOCKET).size(), linesBefore);
}

// Bytes still waiting in a connection's output when it is closed can no
// longer go out once the sending side is shut: the closing socket must not
// keep asking to be written to, or every wait of the loop would end at once
// until the drain is over.
TEST_F(SocketLayerTest, ClosingSocketWithUnsentOutputDoesNotWakeTheWait) {
    Peer peer;
    int32_t fd = acceptFrom(peer);
    ASSERT_GE(fd, 0);
    // Narrow buffers make the peer stop taking bytes after a few blocks.
    narrowBuffers(fd, peer);
    auto output = std::make_unique<TcpOutput>();
    auto channel = channelOn(fd, output.get());
    std::vector<uint8_t> block(1024, 0x5A);
    // Each send returns 1 even when part of it has to wait. The loop stops at the first block that
    // leaves bytes in the output, or after 200.
    for (int i = 0; i < 200 && output->length == 0; ++i)
        ASSERT_EQ(rySocketTcpSend(channel.get(), block.data(), static_cast<uint32_t>(block.size())), 1);
    ASSERT_GT(output->length, 0u) << "the peer never stopped taking bytes";
    // Closed with output still waiting, so the socket goes into the background close.
    rySocketClose(&channel->socket);
    ASSERT_EQ(rySocketClosingCount(), 1);
    // The peer neither reads nor closes: nothing is left to report.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(rySocketPoll(0), 0) << "poll " << i;
    EXPECT_EQ(rySocketClosingCount(), 1);
}

// The byte counters follow what the kernel gave and took on every path: a
// read, a header-only message, a direct send, and output that waited and
// was flushed when the peer read.
TEST_F(SocketLayerTest, ByteCountersFollowWhatTheKernelGaveAndTook) {
    Peer peer;
    int32_t fd = acceptFrom(peer);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> sent(37, 0x11);
    // 37 bytes from the peer. Reading them adds 37 to tcpBytesReceived and leaves tcpBytesSent at
    // 0.
    ASSERT_EQ(send(peer.fd, sent.data(), sent.size(), 0), 37);
    ASSERT_TRUE(pollUntilReady(fd));
    int count = 0;
    ASSERT_NE(rySocketRead(fd, &count), nullptr);
    EXPECT_EQ(count, 37);
    EXPECT_EQ(socketLayer.tcpBytesReceived, 37u);
    EXPECT_EQ(socketLayer.tcpBytesSent, 0u);

    // The 12-byte ping adds 12 to tcpBytesSent.
    ASSERT_EQ(rySocketTcpSendStandardMsg(fd, MSG_PING, 0), 1);
    EXPECT_EQ(socketLayer.tcpBytesSent, 12u);

    narrowBuffers(fd, peer);
    auto output = std::make_unique<TcpOutput>();
    auto channel = channelOn(fd, output.get());
    std::vector<uint8_t> block(1024, 0x5A);
    // handed starts at 12 so it covers every byte given to the layer, the ping included. The
    // counter must equal handed minus what still waits in the output.
    uint64_t handed = 12;
    for (int i = 0; i < 200 && output->length == 0; ++i) {
        ASSERT_EQ(rySocketTcpSend(channel.get(), block.data(), static_cast<uint32_t>(block.size())), 1);
        handed += block.size();
    }
    ASSERT_GT(output->length, 0u) << "the peer never stopped taking bytes";
    EXPECT_EQ(socketLayer.tcpBytesSent, handed - output->length) << "only what the kernel took";

    // The peer reads everything; the waiting output goes out as it does.
    uint64_t got = 0;
    uint8_t buffer[8192];
    // Each round polls the layer, which flushes waiting output as the socket drains, and then
    // reads for up to 10 ms; the loop is bounded at 1000 rounds.
    for (int i = 0; i < 1000 && got < handed; ++i) {
        rySocketPoll(0);
        ssize_t n = peer.receive(buffer, sizeof buffer, 10);
        if (n > 0) got += static_cast<uint64_t>(n);
    }
    EXPECT_EQ(got, handed);
    EXPECT_EQ(output->length, 0u);
    // Once the output has drained, tcpBytesSent equals every byte handed over, and the receive
    // count is unchanged.
    EXPECT_EQ(socketLayer.tcpBytesSent, handed);
    EXPECT_EQ(socketLayer.tcpBytesReceived, 37u);
}

// A failed send says whether the output buffer could not take the rest or
// the send itself failed; the result stays 0 for both.
TEST_F(SocketLayerTest, FailedSendTellsAnOverflowFromAnError) {
    Peer peer;
    int32_t fd = acceptFrom(peer);
    ASSERT_GE(fd, 0);
    narrowBuffers(fd, peer);
    // Starts with no socket; the channel is given one later.
    auto channel = channelOn(-1);
    std::vector<uint8_t> block(TCP_OUTPUT_SIZE, 0x5A);
    const uint32_t size = static_cast<uint32_t>(block.size());

    TcpSendFault fault = TCP_SEND_OVERFLOW;
    // The fault is preset to the other value, so each check sees what the send wrote. With no
    // socket, the send fails.
    EXPECT_EQ(rySocketTcpSend(channel.get(), block.data(), 12, &fault), 0);
    EXPECT_EQ(fault, TCP_SEND_FAILED) << "no socket";

    // Without an output buffer, a send the kernel takes only in part.
    channel->socket = fd;
    fault = TCP_SEND_FAILED;
    // A whole TCP_OUTPUT_SIZE block in one send is more than the narrowed kernel buffers take.
    // Without an output, the rest cannot wait, so the send reports an overflow.
    EXPECT_EQ(rySocketTcpSend(channel.get(), block.data(), size, &fault), 0);
    EXPECT_EQ(fault, TCP_SEND_OVERFLOW) << "no output buffer";

    // With one: 64 KiB more than the kernel holds cannot wait whole.
    auto output = std::make_unique<TcpOutput>();
    rySocketAttachOutput(channel.get(), output.get());
    fault = TCP_SEND_FAILED;
    int k = 0;
    // Repeats the large send until one returns 0, at most 10 times; the buffer then reports it is
    // full.
    while (k++ < 10 && rySocketTcpSend(channel.get(), block.data(), size, &fault)) {
    }
    EXPECT_EQ(fault, TCP_SEND_OVERFLOW) << "output buffer full";

    // A peer that reset the connection: the send itself fails.
    Peer other;
    // A fresh connection for the same channel, with the output attached to it again.
    channel->socket = acceptFrom(other);
    ASSERT_GE(channel->socket, 0);
    rySocketAttachOutput(channel.get(), output.get());
    // SO_LINGER on with a zero timeout makes the close send a reset instead of an orderly end of
    // stream.
    linger abort = {1, 0};
    setsockopt(other.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    other.closeNow();
    fault = TCP_SEND_OVERFLOW;
    k = 0;
    // Keeps sending small messages until the reset has arrived and a send fails, at most 20 times.
    while (k++ < 20 && rySocketTcpSend(channel.get(), block.data(), 12, &fault)) {
    }
    EXPECT_EQ(fault, TCP_SEND_FAILED) << "peer reset";
}

// Every datagram the batch returns counts, the empty and the oversized
// ones too; the oversized count apart.
TEST_F(SocketLayerTest, DatagramCountersCountEveryDatagramReadAndTheOversized) {
    Peer peer;
    int32_t udp = openUdpWithPeer(peer);
    ASSERT_NE(udp, -1);
    // One byte more than RECEIVE_BUFFER_SIZE; `largest` below fills the buffer exactly and is
    // still handed over.
    std::vector<uint8_t> big(RECEIVE_BUFFER_SIZE + 1, 0x42);
    ASSERT_TRUE(peer.sendTo(udpPortUsed, "", 0));
    ASSERT_TRUE(peer.sendTo(udpPortUsed, big.data(), big.size()));
    ASSERT_TRUE(peer.sendTo(udpPortUsed, "after", 5));
    std::vector<uint8_t> largest(RECEIVE_BUFFER_SIZE, 0x43);
    ASSERT_TRUE(peer.sendTo(udpPortUsed, largest.data(), largest.size()));
    int read = 0;
    // The four datagrams may come back across several polls, so each batch's count is added up.
    for (int i = 0; i < 300 && read < 4; ++i) {
        rySocketPoll(10);
        int n = rySocketUdpReadBatch(udp, recordDatagram);
        if (n > 0) read += n;
    }
    ASSERT_EQ(read, 4);
    // Only "after" and the largest datagram reach the callback, but all four count as received and
    // one as oversized. The batch read leaves the bad-length and bad-checksum counters at 0.
    EXPECT_EQ(received.size(), 2u);
    EXPECT_EQ(socketLayer.datagramsReceived, 4u);
    EXPECT_EQ(socketLayer.datagramsOversize, 1u);
    EXPECT_EQ(socketLayer.datagramsBadLength, 0u);
    EXPECT_EQ(socketLayer.datagramsBadChecksum, 0u);
}
