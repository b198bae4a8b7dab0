// Helpers for end-to-end tests of chat rooms and game rooms: seated players,
// a barrier that tells exactly what a client has received, and builders for
// the room requests.
#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "net/checksum.h"
#include "support/e2e.h"
#include "support/messages.h"

// Kept in a namespace of their own: every test file is linked into one
// binary, and other files have helpers of the same names.
namespace rooms {

// The whole message, checksum included, equals `expected` (stamped here);
// the first differing offset is reported.
inline ::testing::AssertionResult sameBytes(const Message& got, std::vector<uint8_t> expected) {
    ryMsgStamp(expected.data());
    if (got.bytes.size() != expected.size())
        return ::testing::AssertionFailure() << "size " << got.bytes.size() << ", expected " << expected.size();
    for (size_t i = 0; i < expected.size(); ++i)
        if (got.bytes[i] != expected[i])
            return ::testing::AssertionFailure() << "byte " << i << " is " << int(got.bytes[i]) << ", expected "
                                                 << int(expected[i]);
    return ::testing::AssertionSuccess();
}

// A logged-in player.
struct Player {
    ZubClient client;
    uint32_t id = 0;
    std::string name;
    std::vector<Message> atLogin;  // what followed the login reply
    // Read while looking for an answer, not yet looked at by the test;
    // sync() and until() hand these out first.
    std::deque<Message> pending;
};

// A game room request whose bytes 28, 30 and 31, not read by the server,
// stand out.
inline std::vector<uint8_t> markedGameCreateMsg(const std::string& name, uint8_t maxPlayers,
                                                std::array<uint8_t, 4> settings = {0, 0, 0, 0},
                                                uint16_t length = 36) {
    auto msg = gameCreateMsg(name, maxPlayers, settings, length);
    if (length >= 36) msg[28] = msg[30] = msg[31] = 0xEE;
    return msg;
}

// The notice to a room's members that `joinerId` joined: MSG_CHAT_JOIN or
// MSG_GAME_JOIN with the joiner's name.
inline std::vector<uint8_t> joinNotice(uint16_t type, uint32_t joinerId, const std::string& name) {
    auto m = buildMessage(type, 28, joinerId);
    putName(m, 12, name);
    return m;
}

class RoomServer : public LiveServer {
protected:
    void SetUp() override { ASSERT_TRUE(start(extraConfig())); }
    virtual std::string extraConfig() { return ""; }

    // Logs in under `name`, answers keep-alive pings by itself, and keeps
    // what followed the login reply (room lists) in `atLogin`.
    bool seat(Player& p, const std::string& name, uint16_t language = 0) {
        LoginReply reply = loginAs(p.client, name, 0, language);
        if (!reply.ok) return false;
        p.id = reply.clientId;
        p.name = reply.name;
        p.client.setAutoPong(true);
        p.atLogin = sync(p);
        return true;
    }
    // The players in order as Alice, Bob, Carol, Dave, Eve; false at the
    // first that did not get in.
    bool seatAll(std::initializer_list<Player*> players) {
        static const char* const names[] = {"Alice", "Bob", "Carol", "Dave", "Eve"};
        size_t n = 0;
        for (Player* p : players) {
            if (n == std::size(names) || !seat(*p, names[n])) {
                ADD_FAILURE() << "player " << n + 1 << " not seated";
                return false;
            }
            ++n;
        }
        return true;
    }
    // `count` players named <prefix>1, <prefix>2, ...
    std::vector<std::unique_ptr<Player>> seatMany(int count, const std::string& prefix = "P") {
        std::vector<std::unique_ptr<Player>> players;
        for (int i = 0; i < count; ++i) {
            players.push_back(std::make_unique<Player>());
            EXPECT_TRUE(seat(*players.back(), prefix + std::to_string(i + 1))) << "login " << i + 1;
        }
        return players;
    }

    // Everything the client received up to now: its own ping goes to the
    // server and comes back after whatever the server had sent it before.
    // Effects of another client's request are all in when that client has
    // had its answer or its own sync.
    std::vector<Message> sync(Player& p, int timeoutMs = 3000) {
        std::vector<Message> got = takePending(p);
        const uint32_t marker = 0x5EED0000u + ++syncCount_;
        if (!p.client.sendStandard(MSG_PING, marker)) {
            ADD_FAILURE() << p.name << ": barrier ping not sent";
            return got;
        }
        auto isMarker = [marker](const Message& m) { return m.type() == MSG_PING && m.id() == marker; };
        if (readUntil(p, got, isMarker, false, timeoutMs)) return got;
        ADD_FAILURE() << p.name << ": barrier ping did not come back";
        return got;
    }
    Tags syncTags(Player& p) { return tagsOf(sync(p)); }

    // Messages in arrival order up to and including the first of that type
    // and id, for effects that come in a later pass of the server.
    std::vector<Message> until(Player& p, uint16_t type, uint32_t id, int timeoutMs = 3000) {
        auto isLast = [type, id](const Message& m) { return m.type() == type && m.id() == id; };
        std::vector<Message> got;
        while (!p.pending.empty()) {
            bool last = isLast(p.pending.front());
            got.push_back(std::move(p.pending.front()));
            p.pending.pop_front();
            if (last) return got;
        }
        if (readUntil(p, got, isLast, true, timeoutMs)) return got;
        ADD_FAILURE() << p.name << ": no " << tag(type, id) << " within " << timeoutMs << " ms";
        return got;
    }
    Tags untilTags(Player& p, uint16_t type, uint32_t id) { return tagsOf(until(p, type, id)); }

    // A request answered by a message of `answerType`; returns that answer.
    // Messages that came before it (another client's doing) are kept for
    // the next sync() or until(), in order. Join notices share their type
    // with the join answer but not its length.
    Message ask(Player& p, std::vector<uint8_t> msg, uint16_t answerType) {
        Message m;
        EXPECT_TRUE(p.client.send(std::move(msg))) << p.name;
        for (int i = 0; i < 1000; ++i) {
            if (!p.client.next(m, 3000)) break;
            bool notice = (m.type() == MSG_CHAT_JOIN || m.type() == MSG_GAME_JOIN) && m.length() != MSG_HEADER_SIZE;
            if (m.type() == answerType && !notice) return m;
            p.pending.push_back(std::move(m));
        }
        ADD_FAILURE() << p.name << ": no answer of type " << answerType;
        return Message{};
    }
    Message askStandard(Player& p, uint16_t type, uint32_t value, uint16_t answerType) {
        return ask(p, buildMessage(type, 12, value), answerType);
    }

    uint32_t createChat(Player& p, const std::string& name) {
        return ask(p, chatCreateMsg(name), MSG_CHAT_CREATE).id();
    }
    // Joins a chat room; the answer and member list are consumed.
    bool joinChat(Player& p, uint32_t roomId) {
        Message answer = askStandard(p, MSG_CHAT_JOIN, roomId, MSG_CHAT_JOIN);
        Message members;
        return answer.id() == roomId && p.client.next(members, 3000) && members.type() == MSG_CHAT_MEMBERS &&
               members.id() == roomId;
    }
    uint32_t createGame(Player& p, const std::string& name, uint8_t maxPlayers,
                        std::array<uint8_t, 4> settings = {0, 0, 0, 0}) {
        return ask(p, markedGameCreateMsg(name, maxPlayers, settings), MSG_GAME_CREATE).id();
    }
    // Joins a game room; the answer and room description are consumed.
    bool joinGame(Player& p, uint32_t roomId) {
        Message answer = askStandard(p, MSG_GAME_JOIN, roomId, MSG_GAME_JOIN);
        Message info;
        return answer.id() == roomId && p.client.next(info, 3000) && info.type() == MSG_GAME_INFO &&
               info.id() == roomId;
    }
    // A chat room made by the first player and joined by the others in
    // order; its id, or 0 when a step failed.
    uint32_t chatRoomOf(std::initializer_list<Player*> members, const std::string& name) {
        const uint32_t roomId = createChat(**members.begin(), name);
        for (auto p = members.begin() + 1; p != members.end() && roomId != 0; ++p)
            if (!joinChat(**p, roomId)) return 0;
        return roomId;
    }
    // The same for a game room.
    uint32_t gameRoomOf(std::initializer_list<Player*> members, const std::string& name, uint8_t maxPlayers,
                        std::array<uint8_t, 4> settings = {0, 0, 0, 0}) {
        const uint32_t roomId = createGame(**members.begin(), name, maxPlayers, settings);
        for (auto p = members.begin() + 1; p != members.end() && roomId != 0; ++p)
            if (!joinGame(**p, roomId)) return 0;
        return roomId;
    }
    Message chatMembers(Player& p, uint32_t roomId) {
        return askStandard(p, MSG_CHAT_MEMBERS, roomId, MSG_CHAT_MEMBERS);
    }
    Message gameInfo(Player& p, uint32_t roomId) { return askStandard(p, MSG_GAME_INFO, roomId, MSG_GAME_INFO); }
    // Every message of a list answer (chat or game list).
    std::vector<Message> listOf(Player& p, uint16_t listType) {
        EXPECT_TRUE(p.client.sendStandard(listType, 0));
        return sync(p);
    }

    // A header-only create request of `type` (chat or game) that ends
    // exactly where one full read of the server ends, behind a filler of an
    // ignored type, sent three times: nothing of the name may be read beyond
    // it, so each is refused.
    void expectCreateAtTheEndOfAFullReadRefused(Player& p, uint16_t type) {
        auto bytes = stamped(buildMessage(44, 10240 - 12, 0));
        auto create = stamped(buildMessage(type, 12, 0));
        bytes.insert(bytes.end(), create.begin(), create.end());
        ASSERT_EQ(bytes.size(), 10240u);
        for (int round = 0; round < 3; ++round) {
            ASSERT_TRUE(p.client.sendRaw(bytes.data(), bytes.size()));
            Message answer;
            ASSERT_TRUE(p.client.next(answer, 3000)) << round;
            EXPECT_EQ(tagOf(answer), tag(type, 0)) << round;
        }
    }

    // Drops what every player received so far.
    void syncAll(std::vector<std::unique_ptr<Player>>& players) {
        for (auto& p : players) sync(*p);
    }
    void syncAll(std::initializer_list<Player*> players) {
        for (Player* p : players) sync(*p);
    }

private:
    // Reads on until a message that `isLast` picks, within timeoutMs; what
    // came before it goes to `got`, and that one too when `keepLast`. False
    // when none came.
    template <typename IsLast>
    static bool readUntil(Player& p, std::vector<Message>& got, IsLast isLast, bool keepLast, int timeoutMs) {
        Message m;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            deadline - std::chrono::steady_clock::now())
                                            .count());
            if (!p.client.next(m, left > 0 ? left : 1)) break;
            const bool last = isLast(m);
            if (!last || keepLast) got.push_back(std::move(m));
            if (last) return true;
        }
        return false;
    }
    static std::vector<Message> takePending(Player& p) {
        std::vector<Message> got(std::make_move_iterator(p.pending.begin()), std::make_move_iterator(p.pending.end()));
        p.pending.clear();
        return got;
    }
    uint32_t syncCount_ = 0;
};

}  // namespace rooms
