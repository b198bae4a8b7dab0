/*
 * Turns raw terminal bytes into key events. ryKeysFeed appends bytes to a decoder's buffer and
 * stamps the time, and ryKeysNext takes one event at a time from the buffer's front. Plain bytes
 * map straight to keys. An ESC is first matched against the sequences registered with
 * ryKeysAddSequence, then decoded as a CSI, SS3, mouse report or Alt chord. An unfinished sequence
 * waits until KEY_ESCAPE_WAIT_MS has passed since the last feed, then becomes Escape, an Alt key,
 * or nothing. Every decoder shares the one registered table.
 */
#include "console/keys.h"

#include <cstring>

namespace {
constexpr uint8_t ESC = 0x1b;
// The longest sequence that can be registered, and the length past which an unterminated CSI is
// dropped instead of waited on.
constexpr size_t MAX_SEQUENCE = 32;

struct Sequence {
    char bytes[MAX_SEQUENCE + 1];
    size_t length;
    int key;
};
// Holds at most 48 entries; ryKeysAddSequence ignores any beyond that.
Sequence sequences[48];
size_t sequenceCount = 0;

enum class Match { None, Partial, Whole };

// Drops n bytes from the front, clamped to what the buffer holds.
void consume(KeyDecoder* d, size_t n) {
    if (n > d->length) n = d->length;
    std::memmove(d->bytes, d->bytes + n, d->length - n);
    d->length -= n;
}

// Is the buffer's start one of the terminal's own sequences, or the
// beginning of one?
Match matchSequences(const KeyDecoder* d, int* key, size_t* length) {
    // The first whole match in table order wins. Partial means the buffer so far is a proper
    // prefix of some longer registered sequence.
    Match best = Match::None;
    for (size_t i = 0; i < sequenceCount; ++i) {
        const Sequence& s = sequences[i];
        if (d->length >= s.length) {
            if (std::memcmp(d->bytes, s.bytes, s.length) == 0) {
                *key = s.key;
                *length = s.length;
                return Match::Whole;
            }
        } else if (std::memcmp(d->bytes, s.bytes, d->length) == 0) {
            best = Match::Partial;
        }
    }
    return best;
}

int tildeKey(int n) {
    switch (n) {
        case 1: case 7: return CK_HOME;
        case 2: return CK_INSERT;
        case 3: return CK_DELETE;
        case 4: case 8: return CK_END;
        case 5: return CK_PAGE_UP;
        case 6: return CK_PAGE_DOWN;
        // For example, ESC [ 1 5 ~ gives CK_F1 + 4 (F5) and ESC [ 1 7 ~ gives CK_F1 + 5 (F6); the
        // numbers 16 and 22 map to no key.
        case 11: case 12: case 13: case 14: case 15: return CK_F1 + (n - 11);
        case 17: case 18: case 19: case 20: case 21: return CK_F1 + 5 + (n - 17);
        case 23: case 24: return CK_F1 + 10 + (n - 23);
        default: return CK_NONE;
    }
}

int finalKey(uint8_t final) {
    switch (final) {
        case 'A': return CK_UP;
        case 'B': return CK_DOWN;
        case 'C': return CK_RIGHT;
        case 'D': return CK_LEFT;
        case 'H': return CK_HOME;
        case 'F': return CK_END;
        // SS3 P to S and CSI P to S are F1 to F4.
        case 'P': case 'Q': case 'R': case 'S': return CK_F1 + (final - 'P');
        case 'Z': return CK_BACKTAB;
        case 'M': return CK_ENTER;  // the keypad's Enter in application mode
        default: return CK_NONE;
    }
}

// The numbers of a parameter string "n;m;k" (absent ones are 0).
int readParameters(const uint8_t* p, size_t n, int* values, int most) {
    int count = 0;
    int value = 0;
    bool any = false;
    for (size_t i = 0; i < n; ++i) {
        if (p[i] >= '0' && p[i] <= '9') {
            // The cap keeps a long digit run from overflowing; a value never exceeds 999999.
            if (value < 100000) value = value * 10 + (p[i] - '0');
            any = true;
        } else if (p[i] == ';') {
            if (count < most) values[count++] = value;
            value = 0;
            any = true;
        }
    }
    // A final value is stored only if something was seen, so an empty string yields none, while
    // "5;" yields 5 and 0.
    if (any && count < most) values[count++] = value;
    return count;
}

// Decodes the escape sequence at the buffer's start. Returns the bytes it
// takes, or 0 while it is incomplete.
size_t decodeEscape(const KeyDecoder* d, KeyEvent* out) {
    const uint8_t* b = d->bytes;
    size_t n = d->length;
    out->key = CK_NONE;
    if (n < 2) return 0;
    uint8_t second = b[1];
    if (second == '[') {
        if (n < 3) return 0;
        if (b[2] == '[') {  // the Linux console's F1-F5
            if (n < 4) return 0;
            if (b[3] >= 'A' && b[3] <= 'E') out->key = CK_F1 + (b[3] - 'A');
            return 4;
        }
        if (b[2] == 'M') {  // a mouse report in the old form: three raw bytes
            if (n < 6) return 0;
            // This form adds 32 to the button and 33 to each coordinate, so the columns and rows
            // come out 0-based. A left press has low bits 0 and neither the motion bit (32) nor
            // the wheel bit (64).
            int button = b[3] - 32;
            out->key = CK_MOUSE;
            out->mouseCol = b[4] - 33;
            out->mouseRow = b[5] - 33;
            out->mouseLeftPress = (button & 3) == 0 && (button & (32 | 64)) == 0;
            return 6;
        }
        size_t i = 2;
        while (i < n && b[i] >= 0x30 && b[i] <= 0x3f) ++i;
        while (i < n && b[i] >= 0x20 && b[i] <= 0x2f) ++i;
        // The sequence is unfinished. It waits unless it already runs past MAX_SEQUENCE, in which
        // case every scanned byte is dropped.
        if (i >= n) return i > MAX_SEQUENCE ? i : 0;
        uint8_t final = b[i];
        if (final < 0x40 || final > 0x7e) return i;  // not a sequence: dropped
        int values[4] = {};
        if (b[2] == '<') {  // a mouse report: ESC [ < button ; column ; row M|m
            int count = readParameters(b + 3, i - 3, values, 4);
            if (count >= 3 && (final == 'M' || final == 'm')) {
                out->key = CK_MOUSE;
                out->mouseCol = values[1] - 1;
                out->mouseRow = values[2] - 1;
                // A final 'm' reports a release, so it is never a press.
                out->mouseLeftPress = final == 'M' && (values[0] & 3) == 0 && (values[0] & (32 | 64)) == 0;
            }
            return i + 1;
        }
        // Only the final byte picks the key, so modifier parameters such as ESC [ 1 ; 5 A still
        // give CK_UP.
        int count = readParameters(b + 2, i - 2, values, 4);
        if (final == '~')
            out->key = count > 0 ? tildeKey(values[0]) : CK_NONE;
        else
            out->key = finalKey(final);
        return i + 1;
    }
    if (second == 'O') {
        if (n < 3) return 0;
        out->key = finalKey(b[2]);
        return 3;
    }
    // ESC ESC: the first byte becomes a lone Escape, and the second starts a new sequence on the
    // next pass.
    if (second == ESC) {
        out->key = CK_ESCAPE;
        return 1;
    }
    if (second >= 32 && second <= 126) {
        out->key = CK_ALT | second;
        return 2;
    }
    // An ESC followed by a control byte or an 8-bit byte is a plain Escape; the next byte is read
    // again on its own.
    out->key = CK_ESCAPE;
    return 1;
}

// What the pause resolves an incomplete sequence into.
size_t resolveStale(const KeyDecoder* d, KeyEvent* out) {
    if (d->length == 1) {
        out->key = CK_ESCAPE;
        return 1;
    }
    uint8_t second = d->bytes[1];
    if (d->length == 2 && second >= 32 && second <= 126) {
        out->key = CK_ALT | second;
        return 2;
    }
    // A sequence cut short: nothing a key can be made of.
    out->key = CK_NONE;
    // Nothing in the buffer can make a key, so all of it is discarded.
    return d->length;
}
}  // namespace

void ryKeysReset(KeyDecoder* decoder) { std::memset(decoder, 0, sizeof *decoder); }

size_t ryKeysSpace(const KeyDecoder* decoder) { return sizeof decoder->bytes - decoder->length; }

void ryKeysFeed(KeyDecoder* decoder, const uint8_t* bytes, size_t count, uint32_t nowMs) {
    size_t room = ryKeysSpace(decoder);
    // Bytes beyond the free space are lost, so callers can check ryKeysSpace before feeding.
    if (count > room) count = room;
    std::memcpy(decoder->bytes + decoder->length, bytes, count);
    decoder->length += count;
    // The time is stamped only when bytes arrive, so the escape pause counts from the last real
    // input.
    if (count > 0) decoder->lastFeedMs = nowMs;
}

bool ryKeysNext(KeyDecoder* d, uint32_t nowMs, KeyEvent* out) {
    *out = KeyEvent{};
    while (d->length > 0) {
        uint8_t b = d->bytes[0];
        if (b != ESC) {
            // Remembers a CR so that a following LF is swallowed.
            bool wasCarriageReturn = d->lastWasCarriageReturn;
            d->lastWasCarriageReturn = b == '\r';
            consume(d, 1);
            if (b == '\r') {
                out->key = CK_ENTER;
            } else if (b == '\n') {
                if (wasCarriageReturn) continue;  // CR LF is one Enter
                out->key = CK_ENTER;
            } else if (b == '\t') {
                out->key = CK_TAB;
            } else if (b == 127 || b == 8) {
                out->key = CK_BACKSPACE;
            } else if (b == 3) {
                out->key = CK_CTRL_C;
            } else if (b >= 32 && b <= 126) {
                out->key = b;
            } else {
                continue;  // other control characters and 8-bit bytes mean nothing here
            }
            return true;
        }
        d->lastWasCarriageReturn = false;
        // Unsigned subtraction keeps this right across a wrap of the millisecond counter.
        bool stale = nowMs - d->lastFeedMs >= KEY_ESCAPE_WAIT_MS;
        int key = CK_NONE;
        size_t length = 0;
        Match match = matchSequences(d, &key, &length);
        if (match == Match::Whole) {
            consume(d, length);
            out->key = key;
            return true;
        }
        size_t taken = decodeEscape(d, out);
        if (taken == 0) {
            if (!stale) return false;
            taken = resolveStale(d, out);
        } else if (match == Match::Partial && !stale && out->key == CK_NONE) {
            return false;
        }
        consume(d, taken);
        // A dropped sequence yields no key, so the loop goes on with the bytes after it.
        if (out->key != CK_NONE) return true;
    }
    return false;
}

void ryKeysAddSequence(const char* sequence, int key) {
    if (!sequence || sequenceCount >= sizeof sequences / sizeof sequences[0]) return;
    size_t n = strlen(sequence);
    // Only escape sequences: a terminal whose backspace is a plain byte is
    // already understood.
    if (n < 2 || n > MAX_SEQUENCE || static_cast<uint8_t>(sequence[0]) != ESC) return;
    Sequence& s = sequences[sequenceCount++];
    // Copies the terminator too, n + 1 bytes.
    std::memcpy(s.bytes, sequence, n + 1);
    s.length = n;
    s.key = key;
}

// Forgets every registered sequence; decoders that already exist use the empty table from the next
// call.
void ryKeysClearSequences() { sequenceCount = 0; }
