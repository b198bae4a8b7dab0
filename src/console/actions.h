// What the operator can do, shared by both console front ends. Every action
// runs on the loop thread and hands back the text the operator is shown, so
// the same checks and answers hold on the full screen and on command lines.
#pragma once
#include <cstddef>

constexpr size_t SERVER_TEXT_MAX = 255;       // characters of a server text
constexpr size_t INFO_CHAT_NAME_MAX = 10;     // the dialog's limit for a room name
constexpr size_t INFO_CHAT_FILE_MAX = 259;    // characters of a content file name
constexpr int LANGUAGE_NONE = -1;             // no language chosen

enum class BoxIcon { Information, Warning, Error };

// A message box: its text, caption and icon.
struct ActionBox {
    char text[320];
    const char* caption;
    BoxIcon icon;
};

// Broadcasts one MSG_SERVER_TEXT of 268 bytes holding `text` as given (line
// breaks already CR LF), cut to 255 characters. Returns "Message posted !".
const char* ryActionServerText(const char* text);
// A command line's text with each "\n" turned into CR LF, cut to 255
// characters; a break that no longer fits whole is left out.
void ryActionExpandBreaks(const char* text, char (&out)[SERVER_TEXT_MAX + 1]);

struct InfoChatAnswer {
    bool created;     // the room was added and every player told of it
    ActionBox box;    // the refusal, or the confirmation once created
    bool saveFailed;  // created, but the configuration could not be written
    ActionBox saveBox;
};

// Creates an info chat room as the dialog's CREATE does, checks in the
// dialog's order: name, content file, language (LANGUAGE_NONE when none is
// chosen), room table. With `save` the configuration file is written anew.
void ryActionCreateInfoChat(const char* name, const char* fileName, int language, bool save, InfoChatAnswer* answer);

// The F1 and F2 commands: the in-race UDP timeout back at its setting, or off.
const char* ryActionTimeoutOn();
const char* ryActionTimeoutOff();
// Refreshes the five status texts and points at them.
void ryActionStatus(const char* (&texts)[5]);
// Asks the loop to stop; the server then shuts down in order.
const char* ryActionQuit();

// The content loader's error boxes: captured while an action loads a file,
// otherwise shown by the console (on standard error until it runs).
void ryActionLoaderBox(void* owner, const char* text);
