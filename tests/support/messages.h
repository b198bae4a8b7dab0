// Messages as tests look at them: a compact form for whole-sequence
// comparisons, and checks of a message that tests reach by different ways.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "client/zubclient.h"
#include "net/message.h"

// "type:id" for a header-only message, "type:id#length" for longer ones.
using Tags = std::vector<std::string>;

inline std::string tagOf(const Message& m) {
    std::string tag = std::to_string(m.type()) + ":" + std::to_string(m.id());
    if (m.length() != MSG_HEADER_SIZE) tag += "#" + std::to_string(m.length());
    return tag;
}
inline Tags tagsOf(const std::vector<Message>& messages) {
    Tags tags;
    for (const auto& m : messages) tags.push_back(tagOf(m));
    return tags;
}
inline std::string tag(uint16_t type, uint32_t id) { return std::to_string(type) + ":" + std::to_string(id); }
inline std::string tag(uint16_t type, uint32_t id, uint16_t length) {
    return tag(type, id) + "#" + std::to_string(length);
}

// MSG_SERVER_TEXT: 268 bytes whatever the text, id 0, the text at 12 and
// zeros after it.
inline void expectServerText(const Message& m, const std::string& text) {
    ASSERT_EQ(m.bytes.size(), 268u);
    EXPECT_EQ(m.length(), 268);
    EXPECT_EQ(m.id(), 0u);
    EXPECT_EQ(m.text(12, 256), text);
    for (size_t i = 12 + text.size(); i < 268; ++i) ASSERT_EQ(m.u8(i), 0) << "byte " << i;
}
