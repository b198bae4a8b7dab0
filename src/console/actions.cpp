/*
 * Carries out operator actions and turns each outcome into the text or message box the console
 * shows. Creating an info chat room fills the shared staging room one check at a time and stops at
 * the first refusal. While the content file loads, loaderCapture points at the answer's box, so
 * the loader's error box lands in that answer. The timeout, status and quit actions pass straight
 * on to the race, stats and server code.
 */
#include "console/actions.h"

#include <cstdio>
#include <cstring>

#include "chat/infochat.h"
#include "clients/client.h"
#include "console/config.h"
#include "console/console.h"
#include "core/bytes.h"
#include "core/server.h"
#include "game/race.h"
#include "net/message.h"
#include "records/stats.h"

// The header, the 255 characters and the terminating zero fill a server text message exactly, so
// this limit and the message size cannot drift apart.
static_assert(SERVER_TEXT_MAX == SERVER_TEXT_LENGTH - MSG_HEADER_SIZE - 1);

namespace {

// Where the loader's box goes while an action loads a content file.
ActionBox* loaderCapture = nullptr;

void setBox(ActionBox* box, const char* text, const char* caption, BoxIcon icon) {
    snprintf(box->text, sizeof box->text, "%s", text);
    box->caption = caption;
    box->icon = icon;
}

// Always returns false, so a caller can set the warning box and fail in one statement.
bool refuse(InfoChatAnswer* answer, const char* text, const char* caption) {
    setBox(&answer->box, text, caption, BoxIcon::Warning);
    return false;
}
}  // namespace

const char* ryActionServerText(const char* text) {
    uint8_t msg[SERVER_TEXT_LENGTH];
    ryClientBuildServerText(msg, text);
    ryClientBroadcast(msg, 0);
    return "Message posted !";
}

// For example, "a\nb" becomes a, CR, LF, b. At n = 254 a break needs 256 characters, more than the
// 255 allowed, so the loop stops and leaves the text one character short rather than half a break.
void ryActionExpandBreaks(const char* text, char (&out)[SERVER_TEXT_MAX + 1]) {
    size_t n = 0;
    for (const char* p = text; *p && n < SERVER_TEXT_MAX; ++p) {
        if (p[0] == '\\' && p[1] == 'n') {
            if (n + 2 > SERVER_TEXT_MAX) break;
            out[n++] = '\r';
            out[n++] = '\n';
            ++p;
        } else {
            out[n++] = *p;
        }
    }
    out[n] = 0;
}

void ryActionLoaderBox(void* owner, const char* text) {
    // A box is caught only when its owner is the capture set for the current load. Any other box,
    // or one sent when no action is loading, goes to the console.
    if (loaderCapture && owner == loaderCapture) {
        setBox(loaderCapture, text, "ERROR", BoxIcon::Warning);
        return;
    }
    ryConsoleErrorBox(text);
}

void ryActionCreateInfoChat(const char* name, const char* fileName, int language, bool save, InfoChatAnswer* answer) {
    std::memset(answer, 0, sizeof *answer);
    InfoChatRoom* staging = &infoChatStaging;
    if (!name) name = "";
    if (!fileName) fileName = "";

    // The dialog's edit boxes hold at most 10 and 259 characters; a command
    // line has no such limit, so it is refused here instead of cut short.
    size_t nameLength = strlen(name);
    if (nameLength > INFO_CHAT_NAME_MAX) {
        refuse(answer, "A name has at most 10 characters !!!", "ERROR");
        return;
    }
    // The name is copied before the empty and comma checks, so a refused name can be left in the
    // staging room. The room is added only after every check passes.
    ryCopyName(staging->name, sizeof staging->name, name, nameLength + 1);
    if (nameLength == 0) {
        refuse(answer, "Enter a name, please !!!", "ERROR");
        return;
    }
    // The configuration file separates an entry's fields with commas and
    // could not read such a name back.
    if (strchr(name, ',')) {
        refuse(answer, "A name can't hold a comma !!!", "ERROR");
        return;
    }

    size_t fileLength = strlen(fileName);
    if (fileLength > INFO_CHAT_FILE_MAX) {
        refuse(answer, "A file name has at most 259 characters !!!", "ERROR");
        return;
    }
    ryCopyName(staging->fileName, sizeof staging->fileName, fileName, fileLength + 1);

    // The loader reports its own refusal; its box is caught into the answer.
    ryInfoChatSetErrorBox(ryActionLoaderBox);
    loaderCapture = &answer->box;
    int loaded = ryInfoChatLoadFile(loaderCapture, staging->fileName);
    // Clearing the capture straight after the load sends later, unrelated loader boxes to the
    // console again.
    loaderCapture = nullptr;
    if (!loaded) return;

    // Valid languages run from 0 to 4. LANGUAGE_NONE (-1) is refused here, after the file check,
    // in the dialog's order.
    if (language < 0 || language > 4) {
        refuse(answer, "Choose a language !!!", "Info Chat ERROR");
        return;
    }
    staging->language = static_cast<uint32_t>(language);

    if (!ryInfoChatAdd(staging)) {
        refuse(answer, "Can't create info chat room !!!", "Info Chat ERROR");
        return;
    }
    answer->created = true;
    char confirmation[64];
    snprintf(confirmation, sizeof confirmation, "Info Chat room '%.15s' created !", staging->name);
    setBox(&answer->box, confirmation, "New Info Chat Room", BoxIcon::Information);

    // The room stays created even when the save fails; the second box reports only the save.
    if (save && !ryConfigWrite(CONFIG_FILE_NAME)) {
        answer->saveFailed = true;
        setBox(&answer->saveBox, "Can't Save CFG File !!!", "ERROR", BoxIcon::Error);
    }
}

const char* ryActionTimeoutOn() {
    ryGameSetUdpTimeout(static_cast<uint32_t>(settings.udpTimeOut));
    // The text is kept in a static buffer, so each call overwrites the previous answer.
    static char text[64];
    if (settings.udpTimeOut == 0)
        snprintf(text, sizeof text, "UDP timeout stays off (UDP_time_out is 0).");
    else
        snprintf(text, sizeof text, "UDP timeout on: %u ms.", static_cast<uint32_t>(settings.udpTimeOut));
    return text;
}

const char* ryActionTimeoutOff() {
    ryGameSetUdpTimeout(0);
    return "UDP timeout off.";
}

void ryActionStatus(const char* (&texts)[5]) {
    ryStatsShowStatus();
    // The pointers refer to statusTexts itself and show whatever the next refresh writes there.
    for (int i = 0; i < 5; ++i) texts[i] = statusTexts[i];
}

const char* ryActionQuit() {
    ryServerRequestQuit();
    return "Stopping the server.";
}
