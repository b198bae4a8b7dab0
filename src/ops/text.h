// Words of an operator command line, and answer text built in fixed buffers:
// names and reasons can hold any byte, so they are always written quoted and
// escaped (the same form in plain lines and in JSON), which keeps one answer
// on one line and every JSON document valid.
#pragma once
#include <cstddef>
#include <cstdint>

// The next blank-separated word of `p` into `word` (cut to fit); returns
// what follows it. An empty word means the line has none left.
const char* ryTextNextWord(const char* p, char* word, size_t size);
const char* ryTextSkipBlanks(const char* p);
// The rest of the line without its outer blanks into `out`, control bytes
// turned into spaces (a reason never breaks a line of a file or an answer).
// False, with `out` empty, when it holds more than size - 1 characters.
bool ryTextTakeRest(const char* p, char* out, size_t size);
// Control bytes and DEL in the first `length` bytes become spaces, so that a
// text from outside stays on its one line of a log or an answer.
void ryTextBlankControls(char* text, size_t length);
// The only option of the listings: nothing, or "--json". False when the
// rest of the line is anything else.
bool ryTextJsonOption(const char* rest, bool* json);
// True when nothing but blanks is left.
bool ryTextIsBlank(const char* p);

// Appends to a fixed buffer; once something does not fit the buffer keeps
// what came before, stays terminated and `overflow` is set.
struct TextOut {
    char* text;
    size_t size;
    size_t length;
    bool overflow;
};
TextOut ryTextOut(char* buffer, size_t size);
void ryTextAppend(TextOut& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
// `value` (at most `length` bytes, up to its terminator) in double quotes:
// quote and backslash escaped, control bytes and bytes above 0x7E as \u00XX.
void ryTextAppendQuoted(TextOut& out, const char* value, size_t length = SIZE_MAX);
// Seconds since 1970 as "YYYY-MM-DDThh:mm:ssZ".
void ryTextAppendTime(TextOut& out, int64_t seconds);
