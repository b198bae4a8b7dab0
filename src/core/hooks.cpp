/*
 * A global table of hook slots that starts empty; ryHooksClear sets every slot back to null, and
 * each setter fills one slot.
 */
#include "core/hooks.h"

#include <cstring>

HookTable hooks = {};

void ryHooksClear() { std::memset(&hooks, 0, sizeof hooks); }
void rySetOnLogin(LoginHook h) { hooks.onLogin = h; }
void rySetOnClientConnected(ClientHook h) { hooks.onClientConnected = h; }
void rySetOnClientDisconnected(ClientHook h) { hooks.onClientDisconnected = h; }
void rySetOnChatCreated(ChatHook h) { hooks.onChatCreated = h; }
void rySetOnGameCreated(GameHook h) { hooks.onGameCreated = h; }
void rySetOnHighScores(HighScoresHook h) { hooks.onHighScores = h; }
