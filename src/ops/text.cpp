/*
 * Parses the words of operator command lines and builds answer text in caller-owned buffers. Every
 * writer checks the room left before writing. On overflow it keeps the text written before the
 * failing append, leaves it terminated, and refuses any further append through the overflow flag.
 */
#include "ops/text.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

const char* ryTextSkipBlanks(const char* p) {
    while (*p == ' ' || *p == '\t') ++p;
    return p;
}

const char* ryTextNextWord(const char* p, char* word, size_t size) {
    p = ryTextSkipBlanks(p);
    size_t n = 0;
    while (*p && *p != ' ' && *p != '\t') {
        // The word is cut to size - 1 bytes, but p still moves past the whole word, so the next
        // call starts after it.
        if (n + 1 < size) word[n++] = *p;
        ++p;
    }
    word[n] = 0;
    return p;
}

void ryTextBlankControls(char* text, size_t length) {
    for (size_t i = 0; i < length; ++i)
        if (static_cast<unsigned char>(text[i]) < 0x20 || text[i] == 0x7f) text[i] = ' ';
}

bool ryTextTakeRest(const char* p, char* out, size_t size) {
    p = ryTextSkipBlanks(p);
    size_t n = strlen(p);
    while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == '\t')) --n;
    out[0] = 0;
    if (n >= size) return false;
    // Only bytes below 0x20 become spaces here; DEL is kept.
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(p[i]) < 0x20 ? ' ' : p[i];
    out[n] = 0;
    return true;
}

bool ryTextIsBlank(const char* p) { return *ryTextSkipBlanks(p) == 0; }

bool ryTextJsonOption(const char* rest, bool* json) {
    char word[16];
    const char* after = ryTextNextWord(rest, word, sizeof word);
    *json = strcmp(word, "--json") == 0;
    // "" gives true with json false, "--json" gives true with json true, and "--json x" or "-j"
    // give false.
    return (*json || !word[0]) && ryTextIsBlank(after);
}

TextOut ryTextOut(char* buffer, size_t size) {
    buffer[0] = 0;
    return TextOut{buffer, size, 0, false};
}

void ryTextAppend(TextOut& out, const char* format, ...) {
    if (out.overflow) return;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(out.text + out.length, out.size - out.length, format, args);
    va_end(args);
    // A negative result, or one that reaches the space left, means the text was cut; the
    // terminator goes back to the old end so that no partial piece stays.
    if (n < 0 || static_cast<size_t>(n) >= out.size - out.length) {
        out.text[out.length] = 0;
        out.overflow = true;
        return;
    }
    out.length += static_cast<size_t>(n);
}

// Written byte by byte without a formatted print: a listing quotes every
// name of a full server, and it runs on the loop that relays datagrams.
void ryTextAppendQuoted(TextOut& out, const char* value, size_t length) {
    static constexpr char HEX[] = "0123456789abcdef";
    if (out.overflow) return;
    char* p = out.text + out.length;
    // The worst byte takes six characters; the quotes and terminator three.
    char* const last = out.text + out.size;
    auto room = [&](size_t n) { return static_cast<size_t>(last - p) > n; };
    // The opening quote, the closing quote and the terminator need three bytes, so more than two
    // must be left.
    if (!room(2)) {
        out.overflow = true;
        return;
    }
    *p++ = '"';
    for (size_t i = 0; i < length && value[i]; ++i) {
        auto c = static_cast<unsigned char>(value[i]);
        // An escape takes six bytes, plus the closing quote and the terminator: eight in all,
        // hence more than seven; on failure the opening quote is dropped as well.
        if (!room(7)) {
            out.text[out.length] = 0;
            out.overflow = true;
            return;
        }
        if (c == '"' || c == '\\') {
            *p++ = '\\';
            *p++ = static_cast<char>(c);
        } else if (c < 0x20 || c > 0x7E) {
            *p++ = '\\';
            *p++ = 'u';
            *p++ = '0';
            *p++ = '0';
            *p++ = HEX[c >> 4];
            *p++ = HEX[c & 15];
        } else {
            *p++ = static_cast<char>(c);
        }
    }
    *p++ = '"';
    *p = 0;
    out.length = static_cast<size_t>(p - out.text);
}

void ryTextAppendTime(TextOut& out, int64_t seconds) {
    time_t t = static_cast<time_t>(seconds);
    tm utc;
    // A time that gmtime_r cannot convert is written as its plain number of seconds.
    if (!gmtime_r(&t, &utc)) {
        ryTextAppend(out, "%lld", static_cast<long long>(seconds));
        return;
    }
    ryTextAppend(out, "%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                 utc.tm_min, utc.tm_sec);
}
