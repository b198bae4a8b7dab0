// Micro-benchmarks of the server's hot paths, run on the server library in
// this process: the checksum, the reassembly of one full TCP read, a chat
// line relayed to a room of 16, a dynamics datagram relayed to 3 racers, and
// the durable save of the record files.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "chat/chat.h"
#include "chat/infochat.h"
#include "clients/client.h"
#include "clients/dispatch.h"
#include "console/config.h"
#include "core/bytes.h"
#include "core/clock.h"
#include "core/hooks.h"
#include "core/server.h"
#include "game/game.h"
#include "game/race.h"
#include "game/relay.h"
#include "net/checksum.h"
#include "net/framing.h"
#include "net/message.h"
#include "net/socket.h"
#include "records/records.h"
#include "records/stats.h"

namespace {
// ------------------------------------------------------------ checksum

void BM_Checksum(benchmark::State& state) {
    std::vector<uint8_t> block(static_cast<size_t>(state.range(0)));
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7 + 3);
    for (auto _ : state) {
        uint32_t sum = ryChecksumBlock(block.data(), static_cast<int>(block.size()));
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Checksum)->Arg(64)->Arg(1024)->Arg(10240);

// ------------------------------------------------------------ reassembly

void countMessage(uint8_t*, void* user) { ++*static_cast<uint64_t*>(user); }

// A stream of stamped messages of one size, read 10240 bytes at a time. The
// stream repeats after lcm(size, 10240) bytes, so every read continues the
// one before, leftovers included, as a real connection's reads do.
void BM_Reassembly10240(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    size_t period = RECEIVE_BUFFER_SIZE;
    while (period % size != 0) period += RECEIVE_BUFFER_SIZE;
    std::vector<uint8_t> stream(period);
    for (size_t at = 0; at < period; at += size) {
        uint8_t* msg = stream.data() + at;
        ryMsgSetHeader(msg, MSG_CHAT_TEXT, static_cast<uint16_t>(size), 7);
        for (size_t k = 12; k < size; ++k) msg[k] = static_cast<uint8_t>('a' + k % 26);
        ryMsgStamp(msg);
    }
    auto* channel = new TcpChannel{};
    channel->socket = 3;
    uint64_t messages = 0;
    const size_t reads = period / RECEIVE_BUFFER_SIZE;
    size_t next = 0;
    for (auto _ : state) {
        int r = ryTcpReassemble(channel, stream.data() + next * RECEIVE_BUFFER_SIZE, RECEIVE_BUFFER_SIZE,
                                countMessage, &messages);
        if (r < 0) {
            state.SkipWithError("the stream was taken for corrupt");
            break;
        }
        next = next + 1 == reads ? 0 : next + 1;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * RECEIVE_BUFFER_SIZE);
    state.SetItemsProcessed(static_cast<int64_t>(messages));
    delete channel;
}
BENCHMARK(BM_Reassembly10240)->Arg(64)->Arg(100)->Arg(1000);

// ------------------------------------------------------------ in-process server

uint16_t freePort(int type) {
    int fd = socket(AF_INET, type, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// A server started in a folder of its own on free ports; its clients are
// logged in through the real login callback on sockets whose far ends this
// process holds.
class Server {
public:
    bool start(int capacity) {
        char pattern[] = "/tmp/zubmicro.XXXXXX";
        if (!mkdtemp(pattern)) return false;
        dir_ = pattern;
        char old[4096];
        if (!getcwd(old, sizeof old) || chdir(dir_.c_str()) != 0) return false;
        oldDir_ = old;
        FILE* f = fopen(CONFIG_FILE_NAME, "wb");
        if (!f) return false;
        fprintf(f, "TCP_Port:%u\r\nUDP_Port:%u\r\nNbPlayers:%d\r\nNbGames:64\r\nNbChats:64\r\n",
                freePort(SOCK_STREAM), freePort(SOCK_DGRAM), capacity);
        fclose(f);
        ryConfigReset();
        ryInfoChatReset();
        ryClockAdvance();
        started_ = ryServerInit() != 0;
        return started_;
    }

    ~Server() {
        if (started_) {
            ryServerSetClosingPause(0);
            ryServerShutdown();
            ryServerSetClosingPause(3000);
        }
        ryChatPoolDestroy();
        ryInfoChatReset();
        ryHooksClear();
        ryConfigReset();
        // The pools are gone; the connections they held are closed here.
        for (int fd : nearEnds_) close(fd);
        for (int fd : farEnds_) close(fd);
        if (!oldDir_.empty() && chdir(oldDir_.c_str()) != 0) perror("chdir");
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }

    // A client over a socket pair: enough for clients that are sent little.
    Client* loginPair(const std::string& name) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv) != 0) return nullptr;
        farEnds_.push_back(sv[1]);
        return login(sv[0], name);
    }

    // A client over loopback TCP, as in production; the far end is returned.
    Client* loginTcp(const std::string& name, int* farEnd) {
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 1) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return nullptr;
        int far = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(far, reinterpret_cast<sockaddr*>(&a), sizeof a);
        int near = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
        close(listener);
        if (near < 0) return nullptr;
        farEnds_.push_back(far);
        *farEnd = far;
        return login(near, name);
    }

    static void drain(int fd) {
        uint8_t scrap[65536];
        while (recv(fd, scrap, sizeof scrap, MSG_DONTWAIT) > 0) {
        }
    }
    void drainAll() {
        for (int fd : farEnds_) drain(fd);
    }

private:
    Client* login(int fd, const std::string& name) {
        uint8_t msg[44] = {};
        ryMsgSetHeader(msg, MSG_LOGIN, sizeof msg, 0);
        ryCopyName(reinterpret_cast<char*>(msg + 12), 16, name.c_str(), name.size());
        ryStore32(msg, 28, PROTOCOL_VERSION);
        nearEnds_.push_back(fd);
        if (!ryServerLoginCallback(fd, htonl(INADDR_LOOPBACK), htons(40000), msg)) return nullptr;
        return ryClientFind(ryMsgId(msg));
    }

    std::string dir_, oldDir_;
    bool started_ = false;
    std::vector<int> nearEnds_, farEnds_;
};

// How often the far ends are emptied, outside the timed part.
constexpr int64_t DRAIN_EVERY = 16;

// One 64-byte chat line from a member of a room of 16, through the
// dispatcher: routed, then sent to the 15 others (checksum and send each).
void BM_ChatRelay16(benchmark::State& state) {
    Server server;
    if (!server.start(64)) {
        state.SkipWithError("the server did not start");
        return;
    }
    std::vector<Client*> members;
    std::vector<int> ends(16);
    for (int k = 0; k < 16; ++k) members.push_back(server.loginTcp("chat" + std::to_string(k), &ends[k]));
    if (std::count(members.begin(), members.end(), nullptr) > 0) {
        state.SkipWithError("login failed");
        return;
    }
    ChatRoom* room = ryChatCreate(members[0], "bench");
    for (int k = 1; k < 16; ++k) ryChatJoin(members[static_cast<size_t>(k)], room->header.id);
    server.drainAll();
    uint8_t line[64] = {};
    ryMsgSetHeader(line, MSG_CHAT_TEXT, sizeof line, members[0]->header.id);
    std::memcpy(line + 12, "a line of chat, as long as most of them are", 44);
    ryMsgStamp(line);
    int64_t n = 0;
    for (auto _ : state) {
        ryClientDispatch(line, members[0]);
        if (++n % DRAIN_EVERY == 0) {
            state.PauseTiming();
            for (int fd : ends) Server::drain(fd);
            state.ResumeTiming();
        }
    }
    for (Client* c : members)
        if (!ryClientIsLive(c)) state.SkipWithError("a member was disconnected: its output overflowed");
    state.SetItemsProcessed(state.iterations() * 15);
}
BENCHMARK(BM_ChatRelay16);

// One 64-byte dynamics datagram as the UDP drain hands it over: split and
// checked, its sender found by id among `range(0)` logged-in clients, then
// sent to the 3 other racers. The racers sit in the middle of the client
// list, so the lookup walks half of it, as it does on average.
void BM_DynamicsRelay3(benchmark::State& state) {
    const int clients = static_cast<int>(state.range(0));
    Server server;
    if (!server.start(clients + 8)) {
        state.SkipWithError("the server did not start");
        return;
    }
    for (int k = 0; k < (clients - 4) / 2; ++k) server.loginPair("early" + std::to_string(k));
    std::vector<Client*> racers;
    std::vector<int> sinks;
    for (int k = 0; k < 4; ++k) {
        Client* c = server.loginPair("racer" + std::to_string(k));
        int sink = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        int big = 4 << 20;
        setsockopt(sink, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(sink, reinterpret_cast<sockaddr*>(&a), sizeof a);
        getsockname(sink, reinterpret_cast<sockaddr*>(&a), &len);
        if (c) c->udpPort = ntohs(a.sin_port);
        racers.push_back(c);
        sinks.push_back(sink);
    }
    for (int k = 0; k < clients - 4 - (clients - 4) / 2; ++k) server.loginPair("late" + std::to_string(k));
    if (std::count(racers.begin(), racers.end(), nullptr) > 0 || clientPool.usedCount != clients) {
        state.SkipWithError("login failed");
        return;
    }
    uint8_t settingsBytes[4] = {};
    GameRoom* room = ryGameCreate(racers[0], "bench", 4, settingsBytes);
    for (int k = 1; k < 4; ++k) ryGameJoin(racers[static_cast<size_t>(k)], room->header.id);
    uint8_t launch[16] = {};
    ryMsgSetHeader(launch, MSG_RACE_LAUNCH, sizeof launch, 0);
    launch[14] = 4;
    ryGameLaunch(racers[0], launch);
    for (Client* c : racers) ryGameLoaded(c);
    ryGameTryStart(room);
    server.drainAll();
    if (room->roomState != ROOM_RUNNING) {
        state.SkipWithError("the race did not start");
        return;
    }
    uint8_t datagram[64] = {};
    ryMsgSetHeader(datagram, MSG_RACE_DYNAMICS, sizeof datagram, racers[0]->header.id);
    ryStore32(datagram, 12, room->raceNumber);
    ryMsgStamp(datagram);
    DatagramSource from = {racers[0]->peerAddress, racers[0]->udpPort};
    const uint32_t sentBefore = socketLayer.udpMessagesSent;
    int64_t n = 0;
    for (auto _ : state) {
        ryDatagramSplit(socketLayer.udpSocket, datagram, sizeof datagram, ryGameUdpReceive, &from);
        if (++n % DRAIN_EVERY == 0) {
            state.PauseTiming();
            for (int fd : sinks) Server::drain(fd);
            state.ResumeTiming();
        }
    }
    if (socketLayer.udpMessagesSent - sentBefore != static_cast<uint32_t>(3 * state.iterations()))
        state.SkipWithError("not every datagram was relayed to the 3 others");
    for (int fd : sinks) close(fd);
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(std::to_string(clients) + " clients logged in");
}
BENCHMARK(BM_DynamicsRelay3)->Arg(4)->Arg(256)->Arg(1024);

// ------------------------------------------------------------ record save

// What a falling race record costs: the two record files and the two
// reports, each written whole and flushed to the disk with its folder. Run
// in a fresh folder under the current one, so the figure is that of the
// disk the server's folder would be on.
void BM_RecordSave(benchmark::State& state) {
    char folder[] = "zubmicro-save.XXXXXX";
    char previous[4096];
    if (!mkdtemp(folder) || !getcwd(previous, sizeof previous) || chdir(folder) != 0) {
        state.SkipWithError("no folder to write in");
        return;
    }
    ryRecordsReset();
    ryStore32(raceRecords, raceBestTimeAt(0), 61000);
    const uint32_t failedBefore = stats.fileWriteFailures;
    for (auto _ : state) ryRecordsSaveAll(0);
    if (stats.fileWriteFailures != failedBefore) state.SkipWithError("a file could not be written");
    if (chdir(previous) != 0) state.SkipWithError("cannot go back");
    std::filesystem::remove_all(folder);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordSave)->Unit(benchmark::kMicrosecond);
}  // namespace

BENCHMARK_MAIN();
