#include "core/server.h"

#include <signal.h>

#include <cstdio>
#include <ctime>

#include "chat/chat.h"
#include "chat/infochat.h"
#include "clients/client.h"
#include "clients/waiting.h"
#include "console/config.h"
#include "console/console.h"
#include "core/clock.h"
#include "core/hooks.h"
#include "core/log.h"
#include "game/game.h"
#include "game/race.h"
#include "game/relay.h"
#include "net/message.h"
#include "net/socket.h"
#include "ops/admin.h"
#include "ops/bans.h"
#include "ops/metrics.h"
#include "ops/notify.h"
#include "records/records.h"
#include "records/stats.h"

uint32_t loopRate = 0;
uint32_t nextSecondTime = 0;

namespace {
constexpr int LOOP_WAIT_MS = 5;
constexpr uint32_t CLOSING_PAUSE_MS = 3000;
// Set from signal handlers: whole-word stores only.
volatile sig_atomic_t quitRequested = 0;
volatile sig_atomic_t quitAgain = 0;
volatile sig_atomic_t reloadRequested = 0;
uint64_t lastCounterReading = 0;
uint64_t lastPassEndNs = 0;
uint32_t closingPauseMs = CLOSING_PAUSE_MS;
bool timeTicks = false;

int localDayOfMonth() {
    time_t now = ryCalendarNow();
    tm local;
    localtime_r(&now, &local);
    return local.tm_mday;
}
// Everything an operator may change without a restart: the bans and the
// info chat rooms' texts. The rest of the configuration is read once.
void reload() {
    ryNotifyReloading();
    ryBanReloadFile();
    ryInfoChatReloadAll();
    ryNotifyReady();
}
}  // namespace

int ryServerInit() {
    ryStatsResetSinceStart();
    ryStatsDayStart();
    char banner[87];
    for (int i = 0; i < 86; ++i) banner[i] = '*';
    banner[86] = 0;
    for (int channel = 0; channel < 4; ++channel) ryLogLine(channel, banner);
    ryRecordsLoad();
    ryBanLoad();
    if (FILE* f = fopen(CONFIG_FILE_NAME, "rb")) {
        fclose(f);
        if (!ryConfigRead(CONFIG_FILE_NAME)) {
            ryConsoleErrorBox("ERROR reading CFG file");
            return 0;
        }
    } else {
        if (!ryChatPoolCreate(settings.nbChats)) return 0;
        if (!ryInfoChatCreateHighScores()) return 0;
    }
    if (!ryClientPoolCreate(settings.nbPlayers)) return 0;
    if (!ryGamePoolCreate(settings.nbGames)) return 0;
    rySetOnLogin(ryServerLoginCallback);
    if (!ryServerSocketInit(settings.tcpPort, settings.udpPort)) return 0;
    ryGameSetUdpTimeout(static_cast<uint32_t>(settings.udpTimeOut));
    rySetOnClientConnected(ryStatsOnClientConnected);
    rySetOnClientDisconnected(ryStatsOnClientDisconnected);
    rySetOnChatCreated(ryStatsOnChatCreated);
    rySetOnChatDeleted(ryStatsOnChatDeleted);
    rySetOnGameCreated(ryStatsOnGameCreated);
    rySetOnGameDeleted(ryStatsOnGameDeleted);
    rySetOnRaceFinished(ryRecordsRaceFinished);
    rySetOnHighScores(ryRecordsMerge);
    return 1;
}

void ryServerTick() {
    if (reloadRequested) {
        reloadRequested = 0;
        reload();
    }
    ryServerManageConnections();
    ryServerManageLogin();
    ryClientManage();
    ryChatManage();
    ryGameManage();
    // Compared as a wrapping difference, so the status keeps its pace when
    // the 32-bit clock wraps.
    if (nextSecondTime == 0 || ryClockPassed(nextSecondTime)) {
        ryStatsShowStatus();
        ryConsoleStatusChanged();
        ryNotifyStatus(stats.connectionsCurrent, stats.chatsCurrent, stats.gamesCurrent);
        nextSecondTime = serverTime + 1000;
        if (static_cast<uint32_t>(localDayOfMonth()) != stats.statsDay) ryStatsWriteDay();
    }
}

void ryServerShutdown() {
    ryMetricsStop();
    ryNotifyStopping();
    ryStatsWriteDay();
    ryClientBroadcastClosing();
    // The pause only lets what was said reach the clients: output buffers
    // are flushed, nothing else is served.
    uint32_t start = ryClockReadMs();
    for (;;) {
        uint32_t waited = ryClockReadMs() - start;
        // A second stop request means the operator won't wait: the day's
        // line is written, the sockets are closed below.
        if (waited >= closingPauseMs || quitAgain) break;
        uint32_t left = closingPauseMs - waited;
        rySocketPoll(static_cast<int>(left < 50 ? left : 50));
    }
    ryServerSocketRelease();
    rySocketCloseAllNow();
    ryChatPoolDestroy();
    ryGamePoolDestroy();
    ryClientPoolDestroy();
}

void ryServerMeasureLoopRate() {
    uint64_t reading = ryClockReadNs();
    if (lastCounterReading != 0) {
        uint64_t elapsed = reading - lastCounterReading;
        loopRate = elapsed == 0 ? 0 : static_cast<uint32_t>(1000000000ull / elapsed);
    }
    lastCounterReading = reading;
}

namespace {
// The wait between passes. Datagrams that arrive meanwhile are relayed the
// moment they come, without a whole tick over every client and room for
// each; anything else that becomes ready ends the wait.
void waitForWork(int waitMs) {
    const uint64_t start = ryClockReadNs();
    int left = waitMs;
    for (;;) {
        rySocketPoll(left);
        if (!rySocketPollSawOnlyDatagrams() || quitRequested) return;
        ryClockAdvance();
        ryGameUdpDrain();
        uint64_t waited = (ryClockReadNs() - start) / 1000000u;
        if (waited >= static_cast<uint64_t>(waitMs)) return;
        left = waitMs - static_cast<int>(waited);
    }
}
}  // namespace

void ryServerPass(int waitMs) {
    if (!ryConsoleTakeEvent()) {
        ryClockAdvance();
        const uint64_t start = timeTicks ? ryClockReadNs() : 0;
        ryServerTick();
        if (timeTicks) ryHistogramObserveSince(&stats.tickDuration, start, ryClockReadNs());
        ryServerMeasureLoopRate();
    }
    ryAdminService();
    ryMetricsService();
    ryNotifyPass();
    waitForWork(waitMs);
    // Only the health check reads it, and only while the loop is timed.
    if (timeTicks) lastPassEndNs = ryClockReadNs();
}

uint64_t ryServerLastPassNs() { return lastPassEndNs; }

void ryServerRun() {
    while (!quitRequested) ryServerPass(LOOP_WAIT_MS);
}

void ryServerStateReset() {
    ryConsoleReset();
    ryAdminStop();
    ryMetricsStop();
    ryRelayTimingEnable(false);
    timeTicks = false;
    ryBanReset();
    rySocketReset();
    ryWaitingClear();
    ryClientPoolDestroy();
    ryChatPoolDestroy();
    ryInfoChatReset();
    ryInfoChatSetErrorBox(nullptr);
    ryGamePoolDestroy();
    ryRaceReset();
    ryRecordsReset();
    ryStatsReset();
    ryConfigReset();
    ryHooksClear();
    ryLogSetTap(nullptr);
    ryLogSetStdout(false);
    ryClockSetSource(nullptr);
    ryClockSetCalendarSource(nullptr);
    ryClockReset();
    loopRate = 0;
    nextSecondTime = 0;
    quitRequested = 0;
    quitAgain = 0;
    reloadRequested = 0;
    lastCounterReading = 0;
    lastPassEndNs = 0;
    closingPauseMs = CLOSING_PAUSE_MS;
}

void ryServerRequestQuit() {
    if (quitRequested) quitAgain = 1;
    quitRequested = 1;
}
bool ryServerQuitRequested() { return quitRequested != 0; }
void ryServerRequestReload() { reloadRequested = 1; }
void ryServerTimeTicks(bool on) { timeTicks = on; }
void ryServerSetClosingPause(uint32_t ms) { closingPauseMs = ms; }
