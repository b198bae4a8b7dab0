#include "console/actions.h"

#include <cstring>

#include "clients/client.h"
#include "core/server.h"
#include "net/message.h"

void ryActionBroadcastText(const char* text) {
    uint8_t msg[268] = {};
    ryMsgSetHeader(msg, MSG_SERVER_TEXT, sizeof msg, 0);
    char* out = reinterpret_cast<char*>(msg + 12);
    size_t n = 0;
    for (const char* p = text; *p && n < 255; ++p) {
        if (p[0] == '\\' && p[1] == 'n') {
            if (n + 2 > 255) break;
            out[n++] = '\r';
            out[n++] = '\n';
            ++p;
        } else {
            out[n++] = *p;
        }
    }
    ryClientBroadcast(msg, 0);
}

void ryActionQuit() { ryServerRequestQuit(); }
