// Terminal input turned into keys without ever waiting: bytes are fed as
// they arrive and a sequence that is still incomplete is kept until its
// rest comes or a short pause shows it never will (a lone Escape).
#pragma once
#include <cstddef>
#include <cstdint>

// Printable characters 32-126 are their own code; the rest follow.
enum ConsoleKey : int {
    CK_NONE = 0,
    CK_ENTER = 0x100,
    CK_TAB,
    CK_BACKTAB,
    CK_BACKSPACE,
    CK_DELETE,
    CK_INSERT,
    CK_ESCAPE,
    CK_UP,
    CK_DOWN,
    CK_LEFT,
    CK_RIGHT,
    CK_HOME,
    CK_END,
    CK_PAGE_UP,
    CK_PAGE_DOWN,
    CK_CTRL_C,
    CK_MOUSE,
    CK_F1 = 0x200,  // CK_F1 + n - 1 is Fn, up to F12
    CK_F12 = CK_F1 + 11,
    CK_ALT = 0x10000,  // CK_ALT | character: the character typed with Alt
};

struct KeyEvent {
    int key;
    int mouseRow;  // CK_MOUSE: the cell pressed, from 0
    int mouseCol;
    bool mouseLeftPress;  // the left button went down (other reports are ignored)
};

constexpr uint32_t KEY_ESCAPE_WAIT_MS = 40;

struct KeyDecoder {
    uint8_t bytes[512];
    size_t length;
    uint32_t lastFeedMs;
    bool lastWasCarriageReturn;
};

void ryKeysReset(KeyDecoder* decoder);
// Room left for further bytes.
size_t ryKeysSpace(const KeyDecoder* decoder);
void ryKeysFeed(KeyDecoder* decoder, const uint8_t* bytes, size_t count, uint32_t nowMs);
// The next whole key, if any. An incomplete escape sequence is held back
// until KEY_ESCAPE_WAIT_MS have passed since the last bytes came.
bool ryKeysNext(KeyDecoder* decoder, uint32_t nowMs, KeyEvent* out);
// A sequence the terminal's description gives for a key (F1-F12, arrows...),
// tried before the built-in ones. Up to 48 sequences are kept.
void ryKeysAddSequence(const char* sequence, int key);
void ryKeysClearSequences();
