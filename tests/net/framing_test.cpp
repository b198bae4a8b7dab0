/*
 * Drives the TCP reassembler and the datagram splitter with bytes built from pieces: stamped
 * messages, messages with a flipped checksum bit, bare headers with any length field, truncated
 * messages and stray bytes. TCP cases feed the stream in reads of given sizes and check the return
 * value, the number of messages handed over and the channel's leftover after every read. Datagram
 * cases pass all the bytes in one call. Handed messages are compared byte for byte with the pieces
 * as built. Further tests check the log lines and fault counters for bad input, and what a handler
 * may change.
 */
#include "net/framing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "net/checksum.h"
#include "net/message.h"
#include "support/inprocess.h"

namespace {
// One piece of a byte stream: a stamped message, one with a wrong checksum,
// a lone header whose length field says anything, a message cut short, or
// stray bytes.
struct Piece {
    enum Kind { Good, BadCrc, Header, Cut, Stray } kind;
    uint16_t type;
    uint16_t length;  // the length field (Stray: the number of bytes)
    uint32_t id;
    uint32_t cutTo = 0;  // Cut: bytes kept
};

Piece good(uint16_t type, uint16_t length, uint32_t id) { return {Piece::Good, type, length, id}; }
Piece badCrc(uint16_t type, uint16_t length, uint32_t id) { return {Piece::BadCrc, type, length, id}; }
Piece header(uint16_t lengthField, uint32_t id) { return {Piece::Header, MSG_CHAT_TEXT, lengthField, id}; }
Piece cut(uint16_t length, uint32_t id, uint32_t keep) { return {Piece::Cut, MSG_RACE_DYNAMICS, length, id, keep}; }
Piece stray(uint16_t count) { return {Piece::Stray, 0, count, 0}; }

std::vector<uint8_t> bytesOf(const Piece& p) {
    if (p.kind == Piece::Stray) return std::vector<uint8_t>(p.length, 0xEE);
    // A bare header is only MSG_HEADER_SIZE bytes, whatever its length field says. Every other
    // kind allocates its full length, which must then be at least the header size.
    size_t size = p.kind == Piece::Header ? MSG_HEADER_SIZE : p.length;
    std::vector<uint8_t> m(size);
    ryMsgSetHeader(m.data(), p.type, p.length, p.id);
    // The payload depends on position and id, so messages of the same length still differ: byte 12
    // of id 1 is 12*7+1 = 85.
    for (size_t i = MSG_HEADER_SIZE; i < size; ++i) m[i] = static_cast<uint8_t>(i * 7 + p.id);
    if (p.kind == Piece::Header) {
        // A bare header gets the checksum of its own first 8 bytes, so only its length field can
        // make the framing reject it; the fault-counter rows show it counted as a bad length and
        // not as a bad checksum.
        ryStore32(m.data(), MSG_CHECKSUM, ryChecksumBlock(m.data(), 8));
        return m;
    }
    ryMsgStamp(m.data());
    // Flipping one bit after stamping makes the stored checksum disagree with the contents while
    // the length and id stay intact.
    if (p.kind == Piece::BadCrc) m[MSG_CHECKSUM] ^= 0x01;
    // The cut message keeps its stamped header, so its length field still claims more bytes than
    // are present.
    if (p.kind == Piece::Cut) m.resize(p.cutTo);
    return m;
}

struct Recorder {
    std::vector<std::vector<uint8_t>> messages;
    // Copies by the message's length field, since the handler is given only a pointer.
    static void handler(uint8_t* msg, void* user) {
        auto* self = static_cast<Recorder*>(user);
        self->messages.emplace_back(msg, msg + ryMsgLength(msg));
    }
};

// One read of a TCP case. The expected result is the leftover plus the new bytes, or -3 on a
// framing fault. In LeftoverOf100JoinedTo300 the first 100 bytes of a 150-byte message are kept
// and 100 is returned; 300 more make 400, both messages go out and nothing is left.
struct Read {
    int newBytes;
    int result;
    size_t handledSoFar;
    uint32_t leftoverAfter;
};

struct TcpCase {
    const char* name;
    std::vector<Piece> pieces;
    std::vector<Read> reads;
    std::vector<size_t> handled;  // indices of the pieces handed over, in order
};

void PrintTo(const TcpCase& c, std::ostream* os) { *os << c.name; }

// A fault empties the leftover and drops the rest of that read, so in BadChecksumInSecondOfThree
// the third message never arrives. Lengths 0, 11, 10241 and 65535 are rejected while 12 and 10240
// pass. A length is judged only once all 12 header bytes are in: LengthField11 first keeps 6 bytes
// and returns 6. TwoLargestMessages puts a 10239-byte leftover and 10240 new bytes, 20479 in all,
// through one call.
const TcpCase TCP_CASES[] = {
    {"OneMessageOverThreeReads", {good(MSG_CHAT_TEXT, 40, 7)}, {{5, 5, 0, 5}, {10, 15, 0, 15}, {25, 40, 1, 0}}, {0}},
    {"HeaderSplitByteByByte",
     {good(MSG_PING, 12, 3)},
     {{1, 1, 0, 1}, {1, 2, 0, 2}, {9, 11, 0, 11}, {1, 12, 1, 0}},
     {0}},
    {"SeveralInOneReadInOrder",
     {good(MSG_CHAT_TEXT, 12, 1), good(MSG_CHAT_TEXT, 30, 2), good(MSG_GAME_INFO, 13, 3), good(MSG_PING, 100, 4)},
     {{155, 155, 4, 0}},
     {0, 1, 2, 3}},
    {"ShortHeaderKeptAsLeftover",
     {good(MSG_CHAT_TEXT, 20, 1), good(MSG_PING, 12, 2)},
     {{27, 27, 1, 7}, {5, 12, 2, 0}},
     {0, 1}},
    {"WholeMessagesBeforeAnIncompleteOne",
     {good(MSG_CHAT_TEXT, 20, 1), good(MSG_CHAT_TEXT, 20, 2), good(MSG_CHAT_TEXT, 50, 3)},
     {{60, 60, 2, 20}, {29, 49, 2, 49}, {1, 50, 3, 0}},
     {0, 1, 2}},
    {"LeftoverOf100JoinedTo300",
     {good(MSG_CHAT_TEXT, 150, 1), good(MSG_CHAT_TEXT, 250, 2)},
     {{100, 100, 0, 100}, {300, 400, 2, 0}},
     {0, 1}},
    {"BadChecksumInSecondOfThree",
     {good(MSG_CHAT_TEXT, 20, 1), badCrc(MSG_CHAT_TEXT, 20, 2), good(MSG_CHAT_TEXT, 20, 3)},
     {{60, -3, 1, 0}},
     {0}},
    {"BadChecksumAfterAJoin",
     {good(MSG_CHAT_TEXT, 20, 1), badCrc(MSG_CHAT_TEXT, 20, 2), good(MSG_CHAT_TEXT, 20, 3)},
     {{30, 30, 1, 10}, {30, -3, 1, 0}},
     {0}},
    {"LengthFieldZero", {header(0, 5)}, {{12, -3, 0, 0}}, {}},
    {"LengthFieldZeroAfterAGoodMessage", {good(MSG_PING, 12, 1), header(0, 5)}, {{24, -3, 1, 0}}, {0}},
    {"LengthField11CompletedByASecondRead", {header(11, 5)}, {{6, 6, 0, 6}, {6, -3, 0, 0}}, {}},
    {"LengthField10241", {header(10241, 5)}, {{12, -3, 0, 0}}, {}},
    {"LengthField65535", {header(65535, 5)}, {{12, -3, 0, 0}}, {}},
    {"LargestMessageAcrossReads",
     {good(MSG_CHAT_TEXT, 10240, 9)},
     {{4000, 4000, 0, 4000}, {4000, 8000, 0, 8000}, {2240, 10240, 1, 0}},
     {0}},
    {"TwoLargestMessagesThroughAFullWorkBuffer",
     {good(MSG_CHAT_TEXT, 10240, 1), good(MSG_CHAT_TEXT, 10240, 2)},
     {{10239, 10239, 0, 10239}, {10240, 20479, 1, 10239}, {1, 10240, 2, 0}},
     {0, 1}},
};

std::string caseName(const ::testing::TestParamInfo<TcpCase>& info) { return info.param.name; }
}  // namespace

class Reassembly : public InProcess, public ::testing::WithParamInterface<TcpCase> {
protected:
    // Zeroing the channel gives it an empty leftover before the first read; the socket number
    // shows up in log lines.
    void SetUp() override {
        InProcess::SetUp();
        channel = std::make_unique<TcpChannel>();
        std::memset(channel.get(), 0, sizeof *channel);
        channel->socket = 77;
    }
    std::unique_ptr<TcpChannel> channel;
    Recorder recorder;
};

TEST_P(Reassembly, Reads) {
    const TcpCase& c = GetParam();
    // The pieces are joined into one stream, then cut into reads of the table's sizes without
    // regard to message boundaries.
    std::vector<uint8_t> stream;
    for (const Piece& p : c.pieces) {
        std::vector<uint8_t> b = bytesOf(p);
        stream.insert(stream.end(), b.begin(), b.end());
    }
    size_t pos = 0;
    for (size_t r = 0; r < c.reads.size(); ++r) {
        const Read& read = c.reads[r];
        // Catches a read table that asks for more bytes than the pieces produce.
        ASSERT_LE(pos + static_cast<size_t>(read.newBytes), stream.size()) << "table error";
        // The bytes arrive in a buffer of their own, like the socket layer's.
        std::vector<uint8_t> data(stream.begin() + static_cast<long>(pos),
                                  stream.begin() + static_cast<long>(pos) + read.newBytes);
        pos += static_cast<size_t>(read.newBytes);
        EXPECT_EQ(ryTcpReassemble(channel.get(), data.data(), read.newBytes, Recorder::handler, &recorder),
                  read.result)
            << "read " << r;
        EXPECT_EQ(recorder.messages.size(), read.handledSoFar) << "read " << r;
        // ASSERT stops the case here, because the comparison below reads leftoverAfter bytes from
        // the channel.
        ASSERT_EQ(channel->leftoverLength, read.leftoverAfter) << "read " << r;
        // The leftover holds the stream's last bytes not handed over.
        if (read.leftoverAfter > 0) {
            EXPECT_EQ(std::memcmp(channel->leftover, stream.data() + pos - read.leftoverAfter, read.leftoverAfter), 0)
                << "read " << r;
        }
    }
    // Handed messages must match their pieces whole, header and stamped checksum included.
    ASSERT_EQ(recorder.messages.size(), c.handled.size());
    for (size_t i = 0; i < c.handled.size(); ++i)
        EXPECT_EQ(recorder.messages[i], bytesOf(c.pieces[c.handled[i]])) << "message " << i;
}

INSTANTIATE_TEST_SUITE_P(Tcp, Reassembly, ::testing::ValuesIn(TCP_CASES), caseName);

namespace {
// The pieces form one datagram, passed in a single call.
struct DatagramCase {
    const char* name;
    std::vector<Piece> pieces;
    int result;
    std::vector<size_t> handled;
};
void PrintTo(const DatagramCase& c, std::ostream* os) { *os << c.name; }

// Without a fault, the expected return is the datagram's full size, even when it ends in stray
// bytes or a cut message: 40+28+5 gives 73 and 40+30 gives 70. A bare header whose length of 10241
// exceeds the 12 bytes left also just ends the split, returning 24. Length 0 or 11 and a bad
// checksum return -3, and no later message is handed over.
const DatagramCase DATAGRAM_CASES[] = {
    {"TwoMessagesAndFiveStrayBytes",
     {good(MSG_RACE_DYNAMICS, 40, 1), good(MSG_RACE_DYNAMICS, 28, 2), stray(5)},
     73,
     {0, 1}},
    {"OneMessage", {good(MSG_RACE_DYNAMICS, 64, 1)}, 64, {0}},
    {"TrailingMessageCutShortIsDiscarded", {good(MSG_RACE_DYNAMICS, 40, 1), cut(40, 2, 30)}, 70, {0}},
    {"LengthAboveTheLeftoverSizeIsJustTooLong", {good(MSG_PING, 12, 1), header(10241, 2)}, 24, {0}},
    {"BadChecksumInSecondOfThree",
     {good(MSG_RACE_DYNAMICS, 20, 1), badCrc(MSG_RACE_DYNAMICS, 20, 2), good(MSG_RACE_DYNAMICS, 20, 3)},
     -3,
     {0}},
    {"LengthFieldZero", {good(MSG_PING, 12, 1), header(0, 2), good(MSG_PING, 12, 3)}, -3, {0}},
    {"LengthField11", {header(11, 2)}, -3, {}},
};
std::string datagramName(const ::testing::TestParamInfo<DatagramCase>& info) { return info.param.name; }
}  // namespace

class DatagramSplit : public InProcess, public ::testing::WithParamInterface<DatagramCase> {};

TEST_P(DatagramSplit, Splits) {
    const DatagramCase& c = GetParam();
    std::vector<uint8_t> datagram;
    for (const Piece& p : c.pieces) {
        std::vector<uint8_t> b = bytesOf(p);
        datagram.insert(datagram.end(), b.begin(), b.end());
    }
    Recorder recorder;
    // The 9 is the socket number that a datagram fault's log line names.
    EXPECT_EQ(ryDatagramSplit(9, datagram.data(), static_cast<int>(datagram.size()), Recorder::handler, &recorder),
              c.result);
    ASSERT_EQ(recorder.messages.size(), c.handled.size());
    for (size_t i = 0; i < c.handled.size(); ++i)
        EXPECT_EQ(recorder.messages[i], bytesOf(c.pieces[c.handled[i]])) << "message " << i;
}

INSTANTIATE_TEST_SUITE_P(Udp, DatagramSplit, ::testing::ValuesIn(DATAGRAM_CASES), datagramName);

class FramingLog : public InProcess {};

TEST_F(FramingLog, BadChecksumIsLoggedWithSocketIdAndType) {
    auto channel = std::make_unique<TcpChannel>();
    std::memset(channel.get(), 0, sizeof *channel);
    channel->socket = 412;
    std::vector<uint8_t> stream = bytesOf(good(MSG_CHAT_TEXT, 20, 1));
    // An id above 2^31 shows how the log prints ids: 3000000000 comes out as 3000000000 -
    // 4294967296 = -1294967296.
    std::vector<uint8_t> bad = bytesOf(badCrc(MSG_GAME_INFO, 16, 3000000000u));
    stream.insert(stream.end(), bad.begin(), bad.end());
    Recorder recorder;
    ASSERT_EQ(ryTcpReassemble(channel.get(), stream.data(), static_cast<int>(stream.size()), Recorder::handler,
                              &recorder),
              -3);
    // The id is printed as the signed number the line has always shown.
    std::vector<std::string> expected = {"Bad CRC in paquet from socket 412, msg ID = -1294967296, Msg type = 22"};
    EXPECT_EQ(logTexts(LOG_SOCKET), expected);

    // A datagram fault adds a line naming the socket passed to the split, and the bad message is
    // not handed over: the one recorded message is still the stream's first.
    std::vector<uint8_t> datagram = bytesOf(badCrc(MSG_RACE_DYNAMICS, 24, 5));
    EXPECT_EQ(ryDatagramSplit(9, datagram.data(), static_cast<int>(datagram.size()), Recorder::handler, &recorder),
              -3);
    expected.push_back("Bad CRC in paquet from socket 9, msg ID = 5, Msg type = 36");
    EXPECT_EQ(logTexts(LOG_SOCKET), expected);
    EXPECT_EQ(recorder.messages.size(), 1u);
}

// A datagram's bad length and bad checksum count apart; the same faults in
// a TCP stream are the read result only and count in neither.
TEST_F(FramingLog, DatagramFaultsCountApartAndStreamFaultsNot) {
    struct Row {
        const char* what;
        std::vector<Piece> pieces;
        uint64_t badLength, badChecksum;
    };
    // Each row gives the expected rise in the bad-length and bad-checksum counters from the
    // datagram split; a trailing message cut short counts as neither.
    const Row rows[] = {
        {"good", {good(MSG_RACE_DYNAMICS, 40, 1), good(MSG_PING, 12, 2)}, 0, 0},
        {"cut short", {good(MSG_RACE_DYNAMICS, 40, 1), cut(40, 2, 30)}, 0, 0},
        {"bad checksum", {good(MSG_RACE_DYNAMICS, 20, 1), badCrc(MSG_RACE_DYNAMICS, 20, 2)}, 0, 1},
        {"length zero", {header(0, 2), good(MSG_PING, 12, 3)}, 1, 0},
        {"length 11", {good(MSG_PING, 12, 1), header(11, 2)}, 1, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<uint8_t> bytes;
        for (const Piece& p : r.pieces) {
            std::vector<uint8_t> b = bytesOf(p);
            bytes.insert(bytes.end(), b.begin(), b.end());
        }
        // The counters are compared as differences, so their starting values don't matter.
        const uint64_t badLength = socketLayer.datagramsBadLength;
        const uint64_t badChecksum = socketLayer.datagramsBadChecksum;
        Recorder recorder;
        // The split gets its own copy, so the stream pass below starts from the same bytes.
        std::vector<uint8_t> datagram = bytes;
        ryDatagramSplit(9, datagram.data(), static_cast<int>(datagram.size()), Recorder::handler, &recorder);
        EXPECT_EQ(socketLayer.datagramsBadLength - badLength, r.badLength);
        EXPECT_EQ(socketLayer.datagramsBadChecksum - badChecksum, r.badChecksum);

        // A fresh channel for each row keeps an earlier row's leftover from joining these bytes.
        auto channel = std::make_unique<TcpChannel>();
        std::memset(channel.get(), 0, sizeof *channel);
        channel->socket = 77;
        ryTcpReassemble(channel.get(), bytes.data(), static_cast<int>(bytes.size()), Recorder::handler, &recorder);
        EXPECT_EQ(socketLayer.datagramsBadLength - badLength, r.badLength) << "counted from a stream";
        EXPECT_EQ(socketLayer.datagramsBadChecksum - badChecksum, r.badChecksum) << "counted from a stream";
    }
}

namespace {
// A handler may rewrite the message it is handed; the split goes on at the
// length the message had.
void scribbler(uint8_t* msg, void* user) {
    static_cast<Recorder*>(user)->messages.emplace_back(msg, msg + ryMsgLength(msg));
    // The rewrite comes after recording, so the record keeps the message as it was handed over.
    std::memset(msg + MSG_HEADER_SIZE, 0xAB, ryMsgLength(msg) - MSG_HEADER_SIZE);
    ryStore32(msg, MSG_ID, 999);
}
}  // namespace

TEST_F(FramingLog, HandlerMayRewriteTheMessage) {
    auto channel = std::make_unique<TcpChannel>();
    std::memset(channel.get(), 0, sizeof *channel);
    channel->socket = 5;
    std::vector<uint8_t> stream = bytesOf(good(MSG_CHAT_TEXT, 30, 1));
    std::vector<uint8_t> second = bytesOf(good(MSG_CHAT_TEXT, 18, 2));
    stream.insert(stream.end(), second.begin(), second.end());
    Recorder recorder;
    // 48 is 30 + 18: both messages are handed over, and the second arrives byte-equal to its piece
    // although the first was rewritten in the buffer before it.
    EXPECT_EQ(ryTcpReassemble(channel.get(), stream.data(), static_cast<int>(stream.size()), scribbler, &recorder), 48);
    ASSERT_EQ(recorder.messages.size(), 2u);
    EXPECT_EQ(recorder.messages[1], second);
}

namespace {
// A handler that takes the socket away from the channel, as a login hands
// a waiting connection's socket over to its new client.
void handOver(uint8_t* msg, void* user) {
    // The user pointer is the channel itself, so the -1 is in place before the reassembler meets
    // the next message.
    auto* channel = static_cast<TcpChannel*>(user);
    (void)msg;
    channel->socket = -1;
}
}  // namespace

// The line names the channel's socket as it is when the faulty message is
// met: after a hand-over in the same read, that is -1.
TEST_F(FramingLog, BadChecksumAfterTheSocketWasHandedOverNamesMinus1) {
    auto channel = std::make_unique<TcpChannel>();
    std::memset(channel.get(), 0, sizeof *channel);
    channel->socket = 412;
    std::vector<uint8_t> stream = bytesOf(good(MSG_LOGIN, 60, 0));
    std::vector<uint8_t> bad = bytesOf(badCrc(MSG_CHAT_TEXT, 20, 8));
    stream.insert(stream.end(), bad.begin(), bad.end());
    // The login message is handed over first, so handOver runs once before the bad checksum is
    // found.
    ASSERT_EQ(ryTcpReassemble(channel.get(), stream.data(), static_cast<int>(stream.size()), handOver, channel.get()),
              -3);
    const std::vector<std::string> expected = {"Bad CRC in paquet from socket -1, msg ID = 8, Msg type = 14"};
    EXPECT_EQ(logTexts(LOG_SOCKET), expected);
}
