// The info chat loader's error boxes, caught as texts instead of shown.
#pragma once
#include <string>
#include <vector>

#include "chat/infochat.h"

// The texts caught so far, oldest first.
inline std::vector<std::string>& boxes() {
    static std::vector<std::string> list;
    return list;
}
inline void captureBox(void*, const char* text) { boxes().push_back(text); }
// From now on boxes are caught, starting from none.
inline void catchBoxes() {
    boxes().clear();
    ryInfoChatSetErrorBox(captureBox);
}
