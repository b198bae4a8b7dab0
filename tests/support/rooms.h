// Helpers for end-to-end tests of chat rooms and game rooms: seated players,
// a barrier that tells exactly what a client has received, and builders for
// the room requests.
#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "net/checksum.h"
#include "support/e2e.h"

// Kept in a namespace of their own: every test file is linked into one
// binary, and other files have helpers of the same names.
namespace rooms {

// One message in a compact form for whole-sequence comparisons:
// "type:id" for a header-only message, "type:id#length" for longer ones.
inline std::string tagOf(const Message& m) {
    std::string tag = std::to_string(m.type()) + ":" + std::to_string(m.id());
    if (m.length() != MSG_HEADER_SIZE) tag += "#" + std::to_string(m.length());
    return tag;
}
using Tags = std::vector<std::string>;
inline Tags tagsOf(const std::vector<Message>& messages) {
    Tags tags;
    for (const auto& m : messages) tags.push_back(tagOf(m));
    return tags;
}
inline std::string tag(uint16_t type, uint32_t id) { return std::to_string(type) + ":" + std::to_string(id); }
inline std::string tag(uint16_t type, uint32_t id, uint16_t length) {
    return tag(type, id) + "#" + std::to_string(length);
}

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

// Request builders.
inline std::vector<uint8_t> chatCreateMsg(const std::string& name, uint16_t length = 28) {
    auto msg = buildMessage(MSG_CHAT_CREATE, length, 0);
    if (length >= 28) putName(msg, 12, name);
    return msg;
}
inline std::vector<uint8_t> gameCreateMsg(const std::string& name, uint8_t maxPlayers,
                                          std::array<uint8_t, 4> settings = {0, 0, 0, 0}, uint16_t length = 36) {
    auto msg = buildMessage(MSG_GAME_CREATE, length, 0);
    if (length >= 36) {
        putName(msg, 12, name);
        // Bytes 28, 30 and 31 are not read: make them stand out.
        msg[28] = 0xEE;
        msg[29] = maxPlayers;
        msg[30] = 0xEE;
        msg[31] = 0xEE;
        for (size_t i = 0; i < 4; ++i) msg[32 + i] = settings[i];
    }
    return msg;
}
inline std::vector<uint8_t> chatTextMsg(const std::string& text, uint32_t id, uint16_t length) {
    auto msg = buildMessage(MSG_CHAT_TEXT, length, id);
    for (size_t i = 0; i < text.size() && 12 + i < msg.size(); ++i) msg[12 + i] = static_cast<uint8_t>(text[i]);
    return msg;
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
        Message m;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            deadline - std::chrono::steady_clock::now())
                                            .count());
            if (!p.client.next(m, left > 0 ? left : 1)) break;
            if (m.type() == MSG_PING && m.id() == marker) return got;
            got.push_back(std::move(m));
        }
        ADD_FAILURE() << p.name << ": barrier ping did not come back";
        return got;
    }
    Tags syncTags(Player& p) { return tagsOf(sync(p)); }

    // Messages in arrival order up to and including the first of that type
    // and id, for effects that come in a later pass of the server.
    std::vector<Message> until(Player& p, uint16_t type, uint32_t id, int timeoutMs = 3000) {
        std::vector<Message> got;
        while (!p.pending.empty()) {
            bool last = p.pending.front().type() == type && p.pending.front().id() == id;
            got.push_back(std::move(p.pending.front()));
            p.pending.pop_front();
            if (last) return got;
        }
        Message m;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            deadline - std::chrono::steady_clock::now())
                                            .count());
            if (!p.client.next(m, left > 0 ? left : 1)) break;
            bool last = m.type() == type && m.id() == id;
            got.push_back(std::move(m));
            if (last) return got;
        }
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
        return ask(p, gameCreateMsg(name, maxPlayers, settings), MSG_GAME_CREATE).id();
    }
    // Joins a game room; the answer and room description are consumed.
    bool joinGame(Player& p, uint32_t roomId) {
        Message answer = askStandard(p, MSG_GAME_JOIN, roomId, MSG_GAME_JOIN);
        Message info;
        return answer.id() == roomId && p.client.next(info, 3000) && info.type() == MSG_GAME_INFO &&
               info.id() == roomId;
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

    // Drops what every player received so far.
    void syncAll(std::vector<std::unique_ptr<Player>>& players) {
        for (auto& p : players) sync(*p);
    }

private:
    static std::vector<Message> takePending(Player& p) {
        std::vector<Message> got(std::make_move_iterator(p.pending.begin()), std::make_move_iterator(p.pending.end()));
        p.pending.clear();
        return got;
    }
    uint32_t syncCount_ = 0;
};

}  // namespace rooms
